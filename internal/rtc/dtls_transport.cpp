/*
 * Runs a DTLS session over a lower transport, with OpenSSL reading from a memory BIO and writing
 * straight to that transport. Incoming sorts packets by first byte: media goes to the sink, DTLS
 * records go to step, which advances the handshake and reads data under mu_ and notes the results
 * in an Outcome. finish acts on that Outcome after mu_ is unlocked, because state changes and
 * received data can lead back into Send. A timer thread handles retransmission and the time limit
 * until the handshake ends. A stopped transport cannot be started again.
 */
#include "internal/rtc/dtls_transport.h"

#include <openssl/err.h>
#include <openssl/srtp.h>

#include <cstring>
#include <strings.h>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/rtc/openssl_util.h"

namespace rtc {
namespace {

constexpr auto kHandshakeTimeout = std::chrono::seconds(30);

// The method table is built once, on the first call, and shared by later sessions; the arguments
// of later calls are not used. Per-session state therefore lives in the BIO's data pointer.
BIO_METHOD* outMethod(int (*write)(BIO*, const char*, int), long (*ctrl)(BIO*, int, long, void*)) {
  static BIO_METHOD* method = [&] {
    BIO_METHOD* m = BIO_meth_new(BIO_TYPE_BIO, "tavilo-dtls-out");
    if (!m) return m;
    BIO_meth_set_write(m, write);
    BIO_meth_set_ctrl(m, ctrl);
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    BIO_meth_set_destroy(m, [](BIO*) { return 1; });
    return m;
  }();
  return method;
}

bool sameFingerprint(std::string_view a, std::string_view b) {
  // Hex digits and the algorithm name match in either case. The sizes are compared first because
  // strncasecmp is bounded by the length of a alone.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

DtlsTransport::DtlsTransport(Transport* lower, DtlsOptions options)
    : Transport(lower), options_(std::move(options)) {}

DtlsTransport::~DtlsTransport() {
  // Stop joins the timer thread, which uses ssl_, so it has to come before the frees.
  Stop();
  if (ssl_) SSL_free(ssl_);  // frees both BIOs
  if (ctx_) SSL_CTX_free(ctx_);
}

base::Error DtlsTransport::Start() {
  // A Stop from another thread waits for this; once stopped, never started again.
  std::lock_guard life(lifeMu_);
  if (stopped_.load()) return base::Error::New("dtls: stopped");
  if (!options_.certificate) return base::Error::New("dtls: no certificate");
  // The expected form is an algorithm, a space and the digest; verifyCertificate splits at the
  // same space.
  auto space = options_.remoteFingerprint.find(' ');
  if (space == std::string::npos) return base::Errorf("dtls: malformed remote fingerprint %q", options_.remoteFingerprint);
  {
    std::lock_guard lock(mu_);
    ctx_ = SSL_CTX_new(DTLS_method());
    RETURN_IF_ERROR(openssl::Check(ctx_ != nullptr, "dtls context"));
    bool ok = SSL_CTX_use_certificate(ctx_, options_.certificate->x509()) == 1 &&
              SSL_CTX_use_PrivateKey(ctx_, options_.certificate->key()) == 1 &&
              SSL_CTX_check_private_key(ctx_) == 1 &&
              SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION) == 1 &&
              SSL_CTX_set_cipher_list(ctx_, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                                            "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256") == 1 &&
              // Returns 0 on success.
              SSL_CTX_set_tlsext_use_srtp(ctx_, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80") == 0;
    RETURN_IF_ERROR(openssl::Check(ok, "dtls context setup"));
    // The peer's certificate is self-signed; what proves it is the fingerprint
    // in the signalled description (RFC 8827 section 6.5), checked here.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx_, &DtlsTransport::verifyCertificate, this);
    SSL_CTX_set_options(ctx_, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
    SSL_CTX_set_read_ahead(ctx_, 1);

    ssl_ = SSL_new(ctx_);
    RETURN_IF_ERROR(openssl::Check(ssl_ != nullptr, "dtls session"));
    in_ = BIO_new(BIO_s_mem());
    BIO_METHOD* method = outMethod(&DtlsTransport::bioWrite, &DtlsTransport::bioCtrl);
    out_ = method ? BIO_new(method) : nullptr;
    if (!in_ || !out_) {
      // Until SSL_set_bio the session does not own the BIOs, so they are freed here. BIO_free
      // accepts null, which covers the case where just one was created.
      BIO_free(in_);
      BIO_free(out_);
      in_ = out_ = nullptr;
      return base::Errorf("dtls bio: %s", openssl::ErrorText());
    }
    // Makes an empty input BIO report "try again" instead of end of file; otherwise waiting for
    // the next datagram would look like a failed connection.
    BIO_set_mem_eof_return(in_, -1);
    BIO_set_data(out_, this);
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_mtu(ssl_, static_cast<long>(options_.mtu));
    DTLS_set_link_mtu(ssl_, static_cast<long>(options_.mtu));
    if (options_.role == DtlsRole::kServer) SSL_set_accept_state(ssl_);
    else SSL_set_connect_state(ssl_);
  }
  // The session is complete before the lower layer starts, because Incoming drops packets that
  // arrive while ssl_ is null.
  RETURN_IF_ERROR(Transport::Start());
  ChangeState(State::kConnecting);
  Outcome out;
  {
    std::lock_guard lock(mu_);
    step(out);  // the client's ClientHello
  }
  finish(out);
  if (stopped_.load()) return base::Error::New("dtls: stopped");  // by a callback of this start
  timer_ = std::jthread([this](std::stop_token stop) { timerLoop(stop); });
  return {};
}

void DtlsTransport::Stop() {
  // Set before lifeMu_ is taken, so a Start still in progress sees it at its last check and does
  // not launch the timer.
  if (stopped_.exchange(true)) return;
  std::lock_guard life(lifeMu_);
  timer_.request_stop();
  timerCv_.notify_all();
  if (timer_.joinable()) timer_.join();
  {
    std::lock_guard lock(mu_);
    // Has to precede Transport::Stop, since the alert leaves through the lower transport.
    if (ssl_ && handshakeDone_ && state() == State::kConnected) SSL_shutdown(ssl_);  // close_notify
  }
  Transport::Stop();
  // Taking sinkMu_ waits for a media packet that is being delivered, so the sink is no longer
  // running when it is dropped.
  std::lock_guard lock(sinkMu_);
  mediaSink_ = nullptr;
}

void DtlsTransport::SetMediaSink(std::function<void(ByteView)> sink) {
  std::lock_guard lock(sinkMu_);
  mediaSink_ = std::move(sink);
}

bool DtlsTransport::Send(ByteView data) {
  if (stopped_.load() || state() != State::kConnected || data.empty()) return false;
  std::lock_guard lock(mu_);
  if (!ssl_) return false;
  int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
  if (n <= 0) {
    // The error queue belongs to the thread; a leftover entry could make a later SSL_get_error on
    // this thread report a failure that is not its own.
    ERR_clear_error();
    return false;
  }
  return true;
}

bool DtlsTransport::SendMedia(ByteView packet) {
  if (stopped_.load() || state() != State::kConnected) return false;
  // Goes past the DTLS session unencrypted by it, so the caller must pass packets that are already
  // SRTP-protected.
  return Outgoing(packet);
}

void DtlsTransport::Incoming(ByteView data) {
  if (data.empty() || stopped_.load()) return;
  uint8_t first = data[0];
  // RTP version 2 sets the top two bits to 10, which gives first bytes from 0x80 to 0xBF. The sink
  // runs with sinkMu_ held, so it must not call SetMediaSink or Stop.
  if (first >= 128 && first <= 191) {  // RFC 7983: RTP/RTCP
    std::lock_guard lock(sinkMu_);
    if (mediaSink_) mediaSink_(data);
    else dropped_++;
    return;
  }
  if (first < 20 || first > 63) {  // STUN is consumed by ICE; anything else is noise
    dropped_++;
    return;
  }
  Outcome out;
  {
    std::lock_guard lock(mu_);
    if (!ssl_ || state() == State::kFailed || state() == State::kClosed) return;
    if (BIO_write(in_, data.data(), static_cast<int>(data.size())) != static_cast<int>(data.size())) {
      dropped_++;
      return;
    }
    step(out);
  }
  finish(out);
  timerCv_.notify_all();
}

// The caller holds mu_ and has checked or created ssl_. Nothing is reported from here; the caller
// passes the Outcome to finish once mu_ is free.
void DtlsTransport::step(Outcome& out) {
  if (!handshakeDone_) {
    int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      handshakeDone_ = true;
      out.connected = true;
    } else {
      int err = SSL_get_error(ssl_, r);
      // The normal result while the handshake waits for the peer's next flight.
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return;
      if (verifyFailed_) {
        ERR_clear_error();
        out.failure = "dtls handshake: remote certificate does not match the fingerprint of the remote description";
      } else {
        out.failure = "dtls handshake: " + openssl::ErrorText();
      }
      return;
    }
  }
  // Also reached right after the handshake completes, as application records may already be
  // waiting. Each SSL_read returns data from one record, so each entry in out.data keeps its
  // message boundary.
  uint8_t buf[65536];
  for (;;) {
    int n = SSL_read(ssl_, buf, sizeof buf);
    if (n > 0) {
      out.data.emplace_back(buf, buf + n);
      continue;
    }
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return;
    // The peer sent close_notify, which is an orderly end and not a failure.
    if (err == SSL_ERROR_ZERO_RETURN) {
      out.closed = true;
      return;
    }
    out.failure = "dtls read: " + openssl::ErrorText();
    return;
  }
}

void DtlsTransport::finish(Outcome& out) {
  if (out.connected) {
    // Application data must not flow before the SRTP profile is known (RFC 5764 4.1.2).
    ChangeState(State::kConnected);
  }
  // Data read before a failure or close is delivered first, while the state still allows it.
  for (auto& d : out.data) Recv(d);
  if (!out.failure.empty()) {
    {
      std::lock_guard lock(mu_);
      // Stored before ChangeState, so a state listener that calls Reason finds the cause. The lock
      // ends first because Reason takes mu_ too.
      reason_ = out.failure;
    }
    base::Logf("%s", out.failure);
    ChangeState(State::kFailed);
  } else if (out.closed) {
    {
      std::lock_guard lock(mu_);
      reason_ = "dtls: closed by the peer";
    }
    ChangeState(State::kClosed);
  }
}

void DtlsTransport::timerLoop(std::stop_token stop) {
  auto deadline = std::chrono::steady_clock::now() + kHandshakeTimeout;
  std::mutex m;
  std::unique_lock lk(m);
  while (!stop.stop_requested()) {
    std::chrono::milliseconds wait(200);
    Outcome out;
    {
      std::lock_guard lock(mu_);
      // The thread serves the handshake alone and ends once that has succeeded, failed or been
      // closed.
      if (handshakeDone_ || state() == State::kFailed || state() == State::kClosed) return;
      timeval tv{};
      if (DTLSv1_get_timeout(ssl_, &tv) == 1) {
        auto ms = std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000);
        if (ms.count() == 0) {
          if (DTLSv1_handle_timeout(ssl_) < 0) out.failure = "dtls retransmit: " + openssl::ErrorText();
        } else {
          // Sleeps until the retransmission is due, but at most 200 ms: with 1 s left it waits 200
          // ms, with 150 ms left it waits 150 ms. Zero left means the flight is due now.
          wait = std::min(wait, ms);
        }
      }
      if (out.failure.empty() && std::chrono::steady_clock::now() > deadline)
        out.failure = "dtls handshake: timed out";
    }
    if (!out.failure.empty()) {
      finish(out);
      return;
    }
    // A stop request cuts this wait short, so Stop can join without sitting out the interval.
    timerCv_.wait_for(lk, stop, wait, [] { return false; });
  }
}

int DtlsTransport::verifyCertificate(X509_STORE_CTX* store, void* arg) {
  auto* self = static_cast<DtlsTransport*>(arg);
  X509* cert = X509_STORE_CTX_get0_cert(store);
  const std::string& want = self->options_.remoteFingerprint;
  // For "sha-256 AB:CD" this is "sha-256". The certificate is hashed with that algorithm and the
  // whole string is compared; if no fingerprint can be computed, the certificate is rejected.
  std::string algorithm = want.substr(0, want.find(' '));
  bool ok = false;
  if (cert) {
    auto got = FingerprintOf(cert, algorithm);
    ok = got.ok() && sameFingerprint(*got, want);
  }
  // Called inside SSL_do_handshake, so mu_ is held by this thread.
  if (!ok) {
    // Lets step report the mismatch in plain words instead of OpenSSL's general error text.
    self->verifyFailed_ = true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  }
  return ok ? 1 : 0;
}

// Called by OpenSSL from within calls made under mu_, so sending here must not lead back into Send
// on the same thread.
int DtlsTransport::bioWrite(BIO* bio, const char* data, int len) {
  auto* self = static_cast<DtlsTransport*>(BIO_get_data(bio));
  if (len <= 0) return 0;
  // A lost datagram is the network's business; DTLS retransmits flights.
  self->Outgoing(ByteView(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len)));
  return len;
}

long DtlsTransport::bioCtrl(BIO* bio, int cmd, long num, void* ptr) {
  auto* self = static_cast<DtlsTransport*>(BIO_get_data(bio));
  switch (cmd) {
    // Writes leave at once, so a flush has nothing to do, but it must report success or OpenSSL
    // treats the handshake write as failed. For the same reason the pending counts below are 0.
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU: return self ? static_cast<long>(self->options_.mtu) : 1200;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING: return 0;
    default: return 0;
  }
}

base::Result<Bytes> DtlsTransport::ExportKeyingMaterial(std::string_view label, size_t length) const {
  std::lock_guard lock(mu_);
  // The exported bytes derive from the session's master secret, which is settled only by a
  // finished handshake.
  if (!ssl_ || !handshakeDone_) return base::Error::New("dtls: keying material before the handshake finished");
  Bytes out(length);
  std::string l(label);
  int ok = SSL_export_keying_material(ssl_, out.data(), out.size(), l.data(), l.size(), nullptr, 0, 0);
  RETURN_IF_ERROR(openssl::Check(ok == 1, "dtls export keying material"));
  return out;
}

int DtlsTransport::SrtpProfile() const {
  std::lock_guard lock(mu_);
  if (!ssl_ || !handshakeDone_) return 0;
  SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(ssl_);
  // 0 stands for no profile, whether the handshake is unfinished or the peers agreed on none.
  return p ? static_cast<int>(p->id) : 0;
}

std::string DtlsTransport::Reason() const {
  std::lock_guard lock(mu_);
  return reason_;
}

}  // namespace rtc
