/*
 * Seals and opens RTP and RTCP packets through libsrtp, with one context for each direction.
 * Create initializes the library, splits the keying material into a client and a server half and
 * hands them to the two contexts by role. The four packet methods run through apply, which copies
 * the packet and lets libsrtp rewrite the copy in place under that direction's mutex. RTP and RTCP
 * of one direction share a context, hence also its lock.
 */
#include "internal/rtc/srtp_session.h"

#include <srtp2/srtp.h>

#include <cstring>
#include <mutex>

#include "internal/base/format.h"

namespace rtc {
namespace {

struct Sizes {
  size_t key, salt;
};

bool sizesFor(int profile, Sizes& s) {
  if (profile == kSrtpAes128CmSha1_80) {
    s = {16, 14};
    return true;
  }
  if (profile == kSrtpAeadAes128Gcm) {
    s = {16, 12};
    return true;
  }
  return false;
}

base::Error srtpError(const char* what, srtp_err_status_t st) {
  return base::Errorf("%s: libsrtp error %d", what, static_cast<int>(st));
}

// The status is static as well, so a failed srtp_init is reported again to later callers and not
// retried.
base::Error initOnce() {
  static std::once_flag once;
  static srtp_err_status_t status = srtp_err_status_ok;
  std::call_once(once, [] { status = srtp_init(); });
  return status == srtp_err_status_ok ? base::Error() : srtpError("srtp init", status);
}

// Expects a profile that sizesFor accepts, since anything but the SHA1-80 one is taken as GCM
// here, and keySalt as the key followed by the salt; libsrtp is given no length for it. On success
// the caller owns the context.
base::Result<srtp_t> newContext(int profile, const std::vector<uint8_t>& keySalt, bool outbound) {
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof policy);
  srtp_profile_t p = profile == kSrtpAes128CmSha1_80 ? srtp_profile_aes128_cm_sha1_80 : srtp_profile_aead_aes_128_gcm;
  if (srtp_crypto_policy_set_from_profile_for_rtp(&policy.rtp, p) != srtp_err_status_ok ||
      srtp_crypto_policy_set_from_profile_for_rtcp(&policy.rtcp, p) != srtp_err_status_ok) {
    return base::Errorf("srtp profile %d is not supported", profile);
  }
  policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
  policy.key = const_cast<unsigned char*>(keySalt.data());
  policy.window_size = 1024;
  policy.allow_repeat_tx = 1;  // NACK resends reuse the sequence number
  srtp_t ctx = nullptr;
  if (srtp_err_status_t st = srtp_create(&ctx, &policy); st != srtp_err_status_ok) {
    return srtpError("srtp create", st);
  }
  return ctx;
}

}  // namespace

size_t SrtpKeyingLength(int profile) {
  Sizes s;
  return sizesFor(profile, s) ? 2 * (s.key + s.salt) : 0;
}

base::Result<std::unique_ptr<SrtpSession>> SrtpSession::Create(int profile, ByteView km, bool isClient) {
  RETURN_IF_ERROR(initOnce());
  Sizes s;
  if (!sizesFor(profile, s)) return base::Errorf("srtp profile %d is not supported", profile);
  if (km.size() != 2 * (s.key + s.salt)) {
    return base::Errorf("srtp keying material of %d bytes, want %d", km.size(), 2 * (s.key + s.salt));
  }
  // Key and salt of one side, index 0 for the client and 1 for the server. With 16 and 14 bytes,
  // part(1) joins bytes 16-31 and, from saltAt = 32 + 14, bytes 46-59.
  auto part = [&](size_t keyIndex) {
    std::vector<uint8_t> ks(km.begin() + static_cast<long>(keyIndex * s.key),
                            km.begin() + static_cast<long>((keyIndex + 1) * s.key));
    size_t saltAt = 2 * s.key + keyIndex * s.salt;
    ks.insert(ks.end(), km.begin() + static_cast<long>(saltAt), km.begin() + static_cast<long>(saltAt + s.salt));
    return ks;
  };
  std::vector<uint8_t> client = part(0), server = part(1);
  std::unique_ptr<SrtpSession> session(new SrtpSession());
  auto out = newContext(profile, isClient ? client : server, true);
  if (!out.ok()) return out.error();
  // Stored before the inbound context is made, so that a failure there frees this one through the
  // destructor.
  session->out_ = *out;
  auto in = newContext(profile, isClient ? server : client, false);
  if (!in.ok()) return in.error();
  session->in_ = *in;
  std::memset(client.data(), 0, client.size());
  std::memset(server.data(), 0, server.size());
  return session;
}

SrtpSession::~SrtpSession() {
  if (out_) srtp_dealloc(static_cast<srtp_t>(out_));
  if (in_) srtp_dealloc(static_cast<srtp_t>(in_));
}

namespace {
using Fn = srtp_err_status_t (*)(srtp_t, void*, int*);

base::Result<Bytes> apply(std::mutex& mu, void* ctx, Fn fn, ByteView packet, size_t extra, const char* what) {
  // Protecting appends to the packet inside this buffer, so the room must exist beforehand. len
  // goes in as the packet size and comes back as the result's: 112 bytes of RTP plus the 10-byte
  // SHA1-80 tag give 122.
  Bytes buf(packet.size() + extra);
  std::memcpy(buf.data(), packet.data(), packet.size());
  int len = static_cast<int>(packet.size());
  srtp_err_status_t st;
  {
    std::lock_guard lock(mu);
    st = fn(static_cast<srtp_t>(ctx), buf.data(), &len);
  }
  if (st != srtp_err_status_ok) return srtpError(what, st);
  buf.resize(static_cast<size_t>(len));
  return buf;
}
}  // namespace

base::Result<Bytes> SrtpSession::ProtectRtp(ByteView p) {
  return apply(outMu_, out_, srtp_protect, p, SRTP_MAX_TRAILER_LEN, "srtp protect");
}
// The 4 bytes more are for the SRTCP index word, which SRTP packets do not carry.
base::Result<Bytes> SrtpSession::ProtectRtcp(ByteView p) {
  return apply(outMu_, out_, srtp_protect_rtcp, p, SRTP_MAX_TRAILER_LEN + 4, "srtcp protect");
}
base::Result<Bytes> SrtpSession::UnprotectRtp(ByteView p) {
  return apply(inMu_, in_, srtp_unprotect, p, 0, "srtp unprotect");
}
base::Result<Bytes> SrtpSession::UnprotectRtcp(ByteView p) {
  return apply(inMu_, in_, srtp_unprotect_rtcp, p, 0, "srtcp unprotect");
}

}  // namespace rtc
