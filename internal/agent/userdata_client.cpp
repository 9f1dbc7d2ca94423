/*
 * Each request takes an id, is parked in pending_ and written under writeMu_, and its caller then
 * sleeps on cv_ until the reader thread fills in the reply with the same id. mu_ guards that
 * table, the relays and closed_; it is apart from writeMu_, so a slow write does not hold up
 * incoming replies. A failed read or write ends in Close, and a closed client stays closed.
 * Clipboard items larger than one chunk become a row of such requests, each sent after the last
 * was answered.
 */
#include "internal/agent/userdata_client.h"

#include "internal/base/file.h"
#include "internal/agent/userdata_auth.h"
#include "internal/agent/userdata_clipboard.h"
#include "internal/terminal/utf8.h"

namespace agent {

namespace {

const base::Error& errDisconnected() {
  static const base::Error e = base::Error::New("owner helper disconnected");
  return e;
}

// Digits come out lowest first, so each goes in at the front: 71 gives z (71 % 36 = 35), then 1,
// for "1z". The do loop turns 0 into "0" and not into an empty string, which would mean no
// transfer.
std::string base36(uint64_t v) {
  const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), digits[v % 36]);
    v /= 36;
  } while (v);
  return out;
}

}  // namespace

OwnerDataClient::OwnerDataClient(consolewindows::Conn reader, consolewindows::Conn writer, const ClientOptions& options)
    : clock_(options.clock ? *options.clock : base::RealClock()),
      reader_(std::move(reader)),
      writer_(std::move(writer)),
      readerThread_([this] { readLoop(); }) {}

OwnerDataClient::~OwnerDataClient() {
  Close();
  readerThread_.join();
}

void OwnerDataClient::Close() {
  std::call_once(closeOnce_, [&] {
    {
      std::lock_guard l(mu_);
      // Set under mu_, so a caller between testing its condition and going to sleep cannot miss
      // the notify that follows.
      closed_ = true;
    }
    cv_.notify_all();
    reader_.Shutdown();
  });
}

bool OwnerDataClient::Closed() {
  std::lock_guard l(mu_);
  return closed_;
}

base::Error OwnerDataClient::send(const Record& r) {
  base::Error err;
  {
    std::lock_guard l(writeMu_);
    writer_.SetDeadline(kSendTimeout);
    err = writeUserData(writer_, r);
    writer_.SetDeadline(std::nullopt);
  }
  // After a failed write the helper may hold part of a record, so the stream cannot carry another
  // one.
  if (err) Close();
  return err;
}

OwnerCallResult OwnerDataClient::callMessage(Record r) {
  r.id = nextID();
  auto p = std::make_shared<pending>();
  {
    std::lock_guard l(mu_);
    if (closed_) return {{}, errDisconnected()};
    // Registered before the send, because the reply may arrive before send returns and readLoop
    // throws away ids it does not find. The shared_ptr keeps the slot alive for this caller once
    // readLoop has erased the entry.
    pending_[r.id] = p;
  }
  auto forget = [&] {
    std::lock_guard l(mu_);
    pending_.erase(r.id);
  };
  if (base::Error err = send(r)) {
    forget();
    return {{}, err};
  }
  std::unique_lock l(mu_);
  // All callers share cv_, so each wakes on any reply and looks at its own slot. The wait is
  // counted from the end of the send, which has its own time limit.
  clock_.WaitUntil(cv_, l, clock_.Now() + kReplyTimeout, [&] { return p->reply || closed_; });
  if (!p->reply) {
    pending_.erase(r.id);
    return {{}, closed_ ? errDisconnected() : base::Error::New("owner helper timed out")};
  }
  Record reply = std::move(*p->reply);
  l.unlock();
  base::Error err;
  if (!reply.error.empty()) err = base::Error::New(reply.error);
  return {std::move(reply), err};
}

void OwnerDataClient::readLoop() {
  for (;;) {
    Record r;
    if (readUserDataBounded(reader_, r, kMaxRecordBytes)) break;
    // Ids start at 1, so 0 marks a record the helper sent by itself.
    if (r.id) {
      std::lock_guard l(mu_);
      auto it = pending_.find(r.id);
      if (it == pending_.end()) continue;  // late, or never asked for
      it->second->reply = std::move(r);
      pending_.erase(it);
      cv_.notify_all();
      continue;
    }
    // Copied under mu_ but called without it, so a relay may use the client's setters. A relay
    // that waited for a reply here would block the very thread that has to deliver it.
    JsonRelay fileJSON, terminalJSON, terminalSignal;
    BinaryRelay fileBinary;
    {
      std::lock_guard l(mu_);
      fileJSON = fileJSON_;
      fileBinary = fileBinary_;
      terminalJSON = terminalJSON_;
      terminalSignal = terminalSignal_;
    }
    if (r.type == "file-json" && fileJSON && r.object) {
      fileJSON(*r.object);
    } else if (r.type == "file-binary" && fileBinary) {
      fileBinary(std::move(r.binary));
    } else if (r.type == "terminal-json" && terminalJSON && r.object) {
      terminalJSON(*r.object);
    } else if (r.type == "terminal-signal" && terminalSignal && r.object) {
      terminalSignal(*r.object);
    }
  }
  Close();
}

void OwnerDataClient::SetFileRelays(JsonRelay json, BinaryRelay binary) {
  std::lock_guard l(mu_);
  fileJSON_ = std::move(json);
  fileBinary_ = std::move(binary);
}

void OwnerDataClient::SetTerminalRelays(JsonRelay json, JsonRelay signal) {
  std::lock_guard l(mu_);
  terminalJSON_ = std::move(json);
  terminalSignal_ = std::move(signal);
}

bool OwnerDataClient::Available() {
  Record r;
  r.type = "status";
  OwnerCallResult c = callMessage(r);
  return !c.err && c.reply.available;
}

std::optional<std::string> OwnerDataClient::Clipboard(std::chrono::milliseconds) {
  Record r;
  r.type = "clipboard-get";
  OwnerCallResult c = callMessage(r);
  if (c.err) return std::nullopt;
  return c.reply.text;
}

uint64_t OwnerDataClient::ClipboardSerial() {
  Record r;
  r.type = "clipboard-serial";
  OwnerCallResult c = callMessage(r);
  return c.err ? 0 : c.reply.serial;
}

base::Error OwnerDataClient::SetClipboard(std::string_view text) {
  if (!validClipboardText(text)) return base::Error::New("clipboard text is too large");
  Record r;
  r.type = "clipboard-set";
  r.text = std::string(text);
  return callMessage(r).err;
}

base::Error OwnerDataClient::SetClipboardData(std::string_view type, std::span<const uint8_t> data) {
  std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  bool ok = (type == "text/plain" && validClipboardText(bytes)) ||
            (type == "image/png" && !data.empty() && data.size() <= kMaxClipboardImage);
  if (!ok) return base::Error::New("invalid clipboard data");
  std::string transfer = base36(nextID());
  // The loop below sends nothing for zero bytes, so empty text, the one empty item let through
  // above, goes as a single final record.
  if (data.empty()) {
    Record r;
    r.type = "clipboard-data-set";
    r.transfer = transfer;
    r.mime = std::string(type);
    r.final = true;
    return callMessage(r).err;
  }
  for (size_t at = 0; at < data.size(); at += kClipboardChunk) {
    size_t n = std::min(kClipboardChunk, data.size() - at);
    Record r;
    r.type = "clipboard-data-set";
    r.transfer = transfer;
    r.mime = std::string(type);
    r.offset = static_cast<int64_t>(at);
    r.total = static_cast<int64_t>(data.size());
    r.binary = std::string(bytes.substr(at, n));
    // With a chunk size of 4, 10 bytes go out at offsets 0, 4 and 8 with lengths 4, 4 and 2; only
    // the last has 8 + 2 == 10 and is final.
    r.final = at + n == data.size();
    RETURN_IF_ERROR(callMessage(r).err);
  }
  return {};
}

std::optional<desktop::ClipboardItem> OwnerDataClient::ClipboardData() {
  std::string transfer = base36(nextID());
  std::string mime;
  int64_t total = -1;
  std::string bytes;
  for (;;) {
    Record r;
    r.type = "clipboard-data-get";
    r.transfer = transfer;
    r.offset = static_cast<int64_t>(bytes.size());
    OwnerCallResult c = callMessage(r);
    const Record& a = c.reply;
    // The reply must echo this transfer and offset. The limit is 0 for an unknown type, so such an
    // item fails here or at the chunk checks below.
    if (c.err || a.transfer != transfer || a.offset != r.offset || a.total < 0 ||
        static_cast<uint64_t>(a.total) > clipboardLimit(a.mime)) {
      return std::nullopt;
    }
    bool emptyText = bytes.empty() && total < 0 && a.mime == "text/plain" && a.total == 0 &&
                     a.binary.empty() && a.final;
    if (!emptyText) {
      if (a.binary.empty() || a.binary.size() > kClipboardChunk ||
          a.offset + static_cast<int64_t>(a.binary.size()) > a.total) {
        return std::nullopt;
      }
    }
    if (total < 0) {
      if (a.mime.empty()) return std::nullopt;
      mime = a.mime;
      total = a.total;
      bytes.reserve(static_cast<size_t>(total));
    } else if (a.mime != mime || a.total != total) {
      return std::nullopt;
    }
    // A chunk that is not empty brings bytes closer to total, and final has to agree with reaching
    // it, so the loop ends.
    if (a.final != (a.offset + static_cast<int64_t>(a.binary.size()) == a.total)) return std::nullopt;
    bytes.append(a.binary);
    if (a.final) {
      if (mime == "text/plain" && !terminal::ValidUTF8(bytes)) return std::nullopt;
      return desktop::ClipboardItem{mime, std::vector<uint8_t>(bytes.begin(), bytes.end())};
    }
  }
}

bool validEndpoint(std::string_view endpoint) {
  constexpr std::string_view kHost = "127.0.0.1:";
  if (endpoint.substr(0, kHost.size()) != kHost) return false;
  std::string_view port = endpoint.substr(kHost.size());
  // The leading zero test turns away 0 as well as 080. Five digits reach at most 99999, so v
  // cannot overflow before the range check.
  if (port.empty() || port.size() > 5 || port[0] == '0') return false;
  uint32_t v = 0;
  for (char ch : port) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + static_cast<uint32_t>(ch - '0');
  }
  return v >= 1 && v <= 65535;
}

base::Result<std::shared_ptr<OwnerDataClient>> DialOwnerData(const env::Environment& e,
                                                             const ClientOptions& options) {
  auto [endpointPath, tokenPath] = userDataPaths(e);
  ASSIGN_OR_RETURN(std::string endpoint, base::ReadFileNoFollow(endpointPath, 64));
  ASSIGN_OR_RETURN(std::string token, base::ReadFileNoFollow(tokenPath, 256));
  if (!validEndpoint(endpoint)) return base::Error::New("owner helper endpoint is invalid");
  ASSIGN_OR_RETURN(consolewindows::Conn conn, consolewindows::Dial(endpoint, kDialTimeout));
  RETURN_IF_ERROR(authenticateToHelper(conn, token, options.authTimeout));
  ASSIGN_OR_RETURN(consolewindows::Conn writer, conn.Duplicate());
  return std::make_shared<OwnerDataClient>(std::move(conn), std::move(writer), options);
}

}  // namespace agent
