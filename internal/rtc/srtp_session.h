// SRTP and SRTCP (RFC 3711) with libsrtp2, keyed from the DTLS-SRTP exporter
// (RFC 5764 4.2): the keying material is client key, server key, client
// salt, server salt; each side writes with its own role's key.
//
//   ASSIGN_OR_RETURN(Bytes km, dtls.ExportKeyingMaterial("EXTRACTOR-dtls_srtp", rtc::SrtpKeyingLength(profile)));
//   ASSIGN_OR_RETURN(auto srtp, rtc::SrtpSession::Create(profile, km, /*isClient=*/false));
//   ASSIGN_OR_RETURN(Bytes wire, srtp->ProtectRtp(plain));
//
// Protect and Unprotect may be called from different threads; each direction
// has its own lock. Resending a packet with the same sequence number is
// allowed (NACK responses on the same SSRC).
#pragma once

#include <memory>
#include <mutex>

#include "internal/base/error.h"
#include "internal/rtc/transport.h"

namespace rtc {

// Protection profiles (RFC 5764, RFC 7714) by their DTLS ids.
constexpr int kSrtpAes128CmSha1_80 = 1;
constexpr int kSrtpAeadAes128Gcm = 7;

// Bytes to export for the profile; 0 for an unknown one.
size_t SrtpKeyingLength(int profile);

class SrtpSession {
 public:
  static base::Result<std::unique_ptr<SrtpSession>> Create(int profile, ByteView keyingMaterial, bool isClient);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  base::Result<Bytes> ProtectRtp(ByteView packet);
  base::Result<Bytes> ProtectRtcp(ByteView packet);
  base::Result<Bytes> UnprotectRtp(ByteView packet);
  base::Result<Bytes> UnprotectRtcp(ByteView packet);

 private:
  SrtpSession() = default;
  std::mutex outMu_, inMu_;
  void* out_ = nullptr;  // srtp_t for what we send; guarded by outMu_
  void* in_ = nullptr;   // srtp_t for what the peer sends; guarded by inMu_
};

}  // namespace rtc
