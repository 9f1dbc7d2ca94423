// DTLS 1.2 over ICE (RFC 6347, RFC 8261) with the SRTP extension (RFC 5764).
// We always offer "actpass" and the browser answers "active", so this side is
// normally the DTLS server. The peer's certificate must match the fingerprint
// of the remote description (RFC 8827 section 6.5); a mismatch or any
// handshake failure sends an alert and ends in State::kFailed with its reason.
//
//   ASSIGN_OR_RETURN(auto cert, rtc::Certificate::Generate());
//   rtc::DtlsTransport dtls(&ice, {cert, rtc::DtlsRole::kServer, remoteFingerprint});
//   dtls.OnStateChange(...);  dtls.OnRecv(...);  // SCTP above
//   dtls.SetMediaSink([](rtc::ByteView p) { srtp.Incoming(p); });
//   RETURN_IF_ERROR(dtls.Start());
//
// Packets from below are told apart by their first byte (RFC 7983): 20..63
// DTLS, 128..191 RTP/RTCP to the media sink, anything else counted and dropped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/rtc/certificate.h"
#include "internal/rtc/transport.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace rtc {

enum class DtlsRole { kServer, kClient };

struct DtlsOptions {
  std::shared_ptr<const Certificate> certificate;
  DtlsRole role = DtlsRole::kServer;
  // "sha-256 AB:CD:..." from the remote description: algorithm, a space, hex.
  std::string remoteFingerprint;
  size_t mtu = 1200;
};

class DtlsTransport : public Transport {
 public:
  DtlsTransport(Transport* lower, DtlsOptions options);
  ~DtlsTransport() override;

  base::Error Start() override;  // the client sends its ClientHello here; an error once stopped
  void Stop() override;          // sends close_notify when connected; nothing is sent after it
  // Application data (SCTP packets); false if not connected or refused.
  bool Send(ByteView data) override;
  void Incoming(ByteView data) override;

  // Media half: sends one SRTP/SRTCP packet straight to the lower layer.
  bool SendMedia(ByteView packet);
  // Receives every RTP/RTCP packet from the peer. Set before Start; clearing
  // it waits out a packet being handed over.
  void SetMediaSink(std::function<void(ByteView)> sink);
  // RFC 5705 exporter, e.g. ("EXTRACTOR-dtls_srtp", 2 * (16 + 14)) for SRTP keys.
  // Only once connected.
  base::Result<Bytes> ExportKeyingMaterial(std::string_view label, size_t length) const;
  // The negotiated SRTP protection profile id (1 = AES_CM_128_HMAC_SHA1_80,
  // 7 = AEAD_AES_128_GCM), 0 when none was negotiated.
  int SrtpProfile() const;
  DtlsRole Role() const { return options_.role; }
  // Why the transport failed or closed ("" while fine).
  std::string Reason() const;
  uint64_t DroppedPackets() const { return dropped_.load(); }

 private:
  // What a step of the handshake or a read produced, acted on outside mu_.
  struct Outcome {
    std::vector<Bytes> data;
    bool connected = false;
    bool closed = false;
    std::string failure;
  };
  static int verifyCertificate(X509_STORE_CTX* store, void* arg);
  void step(Outcome& out);  // caller holds mu_: advances the handshake, reads records
  void finish(Outcome& out);
  void timerLoop(std::stop_token stop);
  static int bioWrite(BIO* bio, const char* data, int len);
  static long bioCtrl(BIO* bio, int cmd, long num, void* ptr);

  const DtlsOptions options_;
  mutable std::mutex mu_;  // guards ssl_ and everything below
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // memory BIO, owned by ssl_
  BIO* out_ = nullptr;  // our BIO_METHOD writing to lower_, owned by ssl_
  bool handshakeDone_ = false;
  std::string reason_;
  std::mutex sinkMu_;
  std::function<void(ByteView)> mediaSink_;  // guarded by sinkMu_
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> stopped_{false};
  // Held by Start and Stop: a Stop on another thread waits for a Start under
  // way. Recursive: a callback during Start may stop this layer.
  std::recursive_mutex lifeMu_;
  bool verifyFailed_ = false;   // guarded by mu_
  std::condition_variable_any timerCv_;
  std::jthread timer_;  // retransmits the handshake; ends once it is done
};

}  // namespace rtc
