#include "internal/consolewindows/channel.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "internal/consolewindows/worker.h"

namespace consolewindows {

const base::Error ErrRecordCheck = base::Error::New("console-host record failed its check");

namespace {

constexpr std::string_view kClientToHost = "tavilo console-host client to host";
constexpr std::string_view kHostToClient = "tavilo console-host host to client";
// Sealed and opened in pieces this size, so each piece is still in the cache
// when the socket copies it.
constexpr size_t kChunk = 256 * 1024;
// A sent open span this long is authenticated on the direction's worker
// while it is written (the writer is the slower end of the socket, and a
// 1080p picture's 8 MB cost it about 0.7 ms in line); a shorter one costs
// less than the handover.
constexpr size_t kAsideFrom = 1024 * 1024;
// A received open span of kAsideFrom or more is checked on the direction's
// worker, which follows the reads, this much at a time, so the reader only
// reads (checked in line, 8 MB added about 0.8 ms to a 2 ms transfer); a
// shorter one is checked once it is in.
constexpr size_t kReadPiece = 256 * 1024;
// Authenticated in pieces this size, each read while it is in the cache.
constexpr size_t kCheckPiece = 64 * 1024;
// How long the worker spins for the next piece before it sleeps: pieces
// come every 0.1 ms or so, and waking a sleeping thread can take longer.
constexpr std::chrono::microseconds kFollowSpin{500};
// The length and the open span's place.
constexpr size_t kFrameHeader = 4 + kOpenSpanHeaderBytes;

using Key = std::array<uint8_t, 32>;

base::Error deriveKey(std::string_view token, std::span<const uint8_t> salt, std::string_view label, Key& out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return base::Error::New("console-host keys: no HKDF");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (!ctx) return base::Error::New("console-host keys: no HKDF");
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(token.data()), token.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(label.data()), label.size()),
      OSSL_PARAM_construct_end()};
  int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) return base::Error::New("console-host keys: derivation failed");
  return {};
}

void putU32BE(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t getU32BE(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Feeds `n` bytes at `p` to the record's authentication only (ChaCha20-
// Poly1305's additional data), in pieces that fit its int length.
bool authenticate(EVP_CIPHER_CTX* c, bool seal, const uint8_t* p, size_t n) {
  for (size_t off = 0; off < n;) {
    const int take = static_cast<int>(std::min(n - off, kCheckPiece));
    int len = 0;
    if ((seal ? EVP_EncryptUpdate(c, nullptr, &len, p + off, take)
              : EVP_DecryptUpdate(c, nullptr, &len, p + off, take)) != 1) {
      return false;
    }
    off += static_cast<size_t>(take);
  }
  return true;
}

// One direction: its cipher context, keyed once, and how many records
// it has sealed or opened (the nonce of the next).
struct direction {
  EVP_CIPHER_CTX* ctx = nullptr;
  uint64_t count = 0;
  std::unique_ptr<Worker> worker;  // made by the first long open span sent

  ~direction() {
    worker.reset();  // it may have held ctx
    EVP_CIPHER_CTX_free(ctx);
  }

  Worker& aside() {
    if (!worker) worker = std::make_unique<Worker>();
    return *worker;
  }

  base::Error init(const Key& key, bool seal) {
    ctx = EVP_CIPHER_CTX_new();
    // ChaCha20-Poly1305: its authentication alone runs at about 11 GB/s
    // here, AES-GCM's at 7, and the open span is authenticated only.
    const EVP_CIPHER* aead = EVP_chacha20_poly1305();
    int ok = ctx ? (seal ? EVP_EncryptInit_ex(ctx, aead, nullptr, key.data(), nullptr)
                         : EVP_DecryptInit_ex(ctx, aead, nullptr, key.data(), nullptr))
                 : 0;
    if (ok != 1) return base::Error::New("console-host keys: no ChaCha20-Poly1305");
    return {};
  }

  // The next record's 12-byte nonce; false once the count is spent.
  bool nextNonce(std::array<uint8_t, 12>& iv) {
    if (count == UINT64_MAX) return false;
    iv.fill(0);
    for (int i = 0; i < 8; i++) iv[4 + i] = static_cast<uint8_t>(count >> (56 - 8 * i));
    count++;
    return true;
  }
};

}  // namespace

struct Channel::keys {
  direction send;
  direction recv;
};

Channel::Channel() = default;
Channel::Channel(Conn conn) : conn_(std::move(conn)) {}
Channel::Channel(Channel&&) noexcept = default;
Channel& Channel::operator=(Channel&&) noexcept = default;
Channel::~Channel() = default;

base::Error Channel::SetKeys(std::string_view token, const base::Nonce& client, const base::Nonce& host,
                             bool isClient) {
  std::array<uint8_t, 64> salt{};
  std::memcpy(salt.data(), client.data(), client.size());
  std::memcpy(salt.data() + client.size(), host.data(), host.size());
  Key toHost{}, toClient{};
  RETURN_IF_ERROR(deriveKey(token, salt, kClientToHost, toHost));
  RETURN_IF_ERROR(deriveKey(token, salt, kHostToClient, toClient));
  auto k = std::make_unique<keys>();
  RETURN_IF_ERROR(k->send.init(isClient ? toHost : toClient, true));
  RETURN_IF_ERROR(k->recv.init(isClient ? toClient : toHost, false));
  OPENSSL_cleanse(toHost.data(), toHost.size());
  OPENSSL_cleanse(toClient.data(), toClient.size());
  keys_ = std::move(k);
  return {};
}

base::Error Channel::WriteRecord(std::span<const std::span<const uint8_t>> parts, uint32_t maxBytes,
                                 std::string_view tooLarge, std::optional<size_t> open) {
  uint64_t total = 0, openAt = 0;
  for (size_t i = 0; i < parts.size(); i++) {
    if (open && i < *open) openAt += parts[i].size();
    total += parts[i].size();
  }
  if (total > maxBytes) return base::Error::New(std::string(tooLarge));
  if (!keys_) return base::Error::New("console-host connection is not authenticated");
  const std::span<const uint8_t> openPart = open && *open < parts.size() ? parts[*open] : std::span<const uint8_t>();
  if (openPart.empty()) openAt = 0;
  direction& d = keys_->send;
  std::array<uint8_t, 12> iv{};
  if (!d.nextNonce(iv)) return base::Error::New("console-host connection used up its records");
  const auto failed = [] { return base::Error::New("console-host record: sealing failed"); };
  scratch_.resize(kFrameHeader + kChunk + kSealTagBytes);
  uint8_t* out = scratch_.data();
  putU32BE(out, static_cast<uint32_t>(kOpenSpanHeaderBytes + total + kSealTagBytes));
  putU32BE(out + 4, static_cast<uint32_t>(openAt));
  putU32BE(out + 8, static_cast<uint32_t>(openPart.size()));
  int n = 0;
  if (EVP_EncryptInit_ex(d.ctx, nullptr, nullptr, nullptr, iv.data()) != 1 ||
      EVP_EncryptUpdate(d.ctx, nullptr, &n, out, kFrameHeader) != 1) {
    return failed();
  }
  size_t at = kFrameHeader;
  // The open span goes first, straight from the caller's memory. A long one
  // is authenticated beside its write; a short one a piece at a time, each
  // just before it is sent.
  if (openPart.size() >= kAsideFrom) {
    Worker::Task task(d.aside(), [c = d.ctx, openPart](const std::atomic<bool>& cancelled) {
      for (size_t off = 0; off < openPart.size() && !cancelled.load(); off += kChunk) {
        if (!authenticate(c, true, openPart.data() + off, std::min(openPart.size() - off, kChunk))) return false;
      }
      return true;
    });
    std::span<const uint8_t> pieces[2] = {{out, at}, openPart};
    RETURN_IF_ERROR(conn_.Write(pieces));
    if (!task.Wait()) return failed();
    at = 0;
  } else {
    for (size_t off = 0; off < openPart.size();) {
      size_t take = std::min(openPart.size() - off, kChunk);
      if (!authenticate(d.ctx, true, openPart.data() + off, take)) return failed();
      std::span<const uint8_t> pieces[2] = {{out, at}, openPart.subspan(off, take)};
      RETURN_IF_ERROR(conn_.Write(pieces));
      at = 0;
      off += take;
    }
  }
  const size_t end = kFrameHeader + kChunk;
  for (size_t i = 0; i < parts.size(); i++) {
    if (open && i == *open) continue;
    std::span<const uint8_t> p = parts[i];
    for (size_t off = 0; off < p.size();) {
      size_t take = std::min(p.size() - off, end - at);
      if (EVP_EncryptUpdate(d.ctx, out + at, &n, p.data() + off, static_cast<int>(take)) != 1) return failed();
      at += static_cast<size_t>(n);
      off += take;
      if (at == end) {
        RETURN_IF_ERROR(conn_.Write({out, at}));
        at = 0;
      }
    }
  }
  if (EVP_EncryptFinal_ex(d.ctx, out + at, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(d.ctx, EVP_CTRL_AEAD_GET_TAG, kSealTagBytes, out + at + n) != 1) {
    return failed();
  }
  at += static_cast<size_t>(n) + kSealTagBytes;
  return conn_.Write({out, at});
}

base::Result<size_t> Channel::ReadRecord(std::vector<uint8_t>& buf, uint32_t maxBytes, std::string_view badLength,
                                         size_t* got, bool allowOpen) {
  size_t arrived = 0;
  auto count = [&](base::Error err, size_t n) {
    arrived += n;
    if (got) *got = arrived;
    return err;
  };
  uint8_t head[kFrameHeader];
  size_t n = 0;
  RETURN_IF_ERROR(count(conn_.ReadFull({head, 4}, &n), n));
  const uint32_t framed = getU32BE(head);
  constexpr uint32_t kOverhead = kOpenSpanHeaderBytes + kSealTagBytes;
  if (framed <= kOverhead || framed - kOverhead > maxBytes) return base::Error::New(std::string(badLength));
  if (!keys_) return base::Error::New("console-host connection is not authenticated");
  const size_t size = framed - kOverhead;
  RETURN_IF_ERROR(count(conn_.ReadFull({head + 4, kOpenSpanHeaderBytes}, &n), n));
  const size_t openAt = getU32BE(head + 4), openLen = getU32BE(head + 8);
  // The header is checked with the tag; a span that doesn't fit the record
  // or has no business there can only be a relay's.
  if ((openLen > 0 && !allowOpen) || openAt > size || openLen > size - openAt) return ErrRecordCheck;
  direction& d = keys_->recv;
  std::array<uint8_t, 12> iv{};
  int outLen = 0;
  if (!d.nextNonce(iv) || EVP_DecryptInit_ex(d.ctx, nullptr, nullptr, nullptr, iv.data()) != 1 ||
      EVP_DecryptUpdate(d.ctx, nullptr, &outLen, head, kFrameHeader) != 1) {
    return ErrRecordCheck;
  }
  if (buf.size() < size) buf.resize(size);
  uint8_t* const span = buf.data() + openAt;
  if (openLen >= kAsideFrom) {
    // How far the span has arrived, for the worker that follows it; kGone
    // once the reader has given up, so that the worker stops waiting.
    constexpr size_t kGone = SIZE_MAX;
    std::atomic<size_t> arrived{0};
    Worker::Task task(d.aside(), [&arrived, openLen, span, c = d.ctx](const std::atomic<bool>&) {
      for (size_t checked = 0; checked < openLen;) {
        size_t upto = arrived.load(std::memory_order_acquire);
        const auto until = std::chrono::steady_clock::now() + kFollowSpin;
        for (unsigned i = 1; upto == checked; i++) {
          Relax();
          upto = arrived.load(std::memory_order_acquire);
          if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
        }
        if (upto == checked) {
          arrived.wait(upto, std::memory_order_acquire);
          continue;
        }
        if (upto == kGone) return false;
        if (!authenticate(c, false, span + checked, upto - checked)) return false;
        checked = upto;
      }
      return true;
    });
    struct abandon {
      std::atomic<size_t>& at;
      ~abandon() {
        at.store(kGone, std::memory_order_release);
        at.notify_one();
      }
    } guard{arrived};  // before the task's own end, which waits for the worker
    for (size_t in = 0; in < openLen;) {
      const size_t take = std::min(openLen - in, kReadPiece);
      RETURN_IF_ERROR(count(conn_.ReadFull({span + in, take}, &n), n));
      in += take;
      arrived.store(in, std::memory_order_release);
      arrived.notify_one();
    }
    if (!task.Wait()) return ErrRecordCheck;
  } else if (openLen > 0) {
    RETURN_IF_ERROR(count(conn_.ReadFull({span, openLen}, &n), n));
    if (!authenticate(d.ctx, false, span, openLen)) return ErrRecordCheck;
  }
  for (size_t off = 0; off < size;) {
    if (off == openAt && openLen > 0) {
      off += openLen;
      continue;
    }
    size_t stop = off < openAt ? openAt : size;
    size_t take = std::min(stop - off, kChunk);
    RETURN_IF_ERROR(count(conn_.ReadFull({buf.data() + off, take}, &n), n));
    if (EVP_DecryptUpdate(d.ctx, buf.data() + off, &outLen, buf.data() + off, static_cast<int>(take)) != 1) {
      return ErrRecordCheck;
    }
    off += take;
  }
  uint8_t tag[kSealTagBytes];
  RETURN_IF_ERROR(count(conn_.ReadFull(tag, &n), n));
  if (EVP_CIPHER_CTX_ctrl(d.ctx, EVP_CTRL_AEAD_SET_TAG, kSealTagBytes, tag) != 1 ||
      EVP_DecryptFinal_ex(d.ctx, buf.data() + size, &outLen) != 1) {
    return ErrRecordCheck;
  }
  return size;
}

}  // namespace consolewindows
