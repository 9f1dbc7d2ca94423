// The seam between the peer connection and the media half (RTP, SRTP, tracks).
// The media half installs one MediaHooks per peer connection with
// PeerConnection::SetMediaHooks, typically from AddTransceiverFromTrack.
//
// Threads: OfferSections and ApplyAnswer run on the thread that calls
// CreateOffer / SetRemoteDescription, with no peer connection lock held (so
// Bind may take track locks). OnSecureTransport and OnPacket run on the
// network thread. OnClose runs once, from Close.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/rtc/peer_connection.h"
#include "internal/rtc/sdp.h"
#include "internal/rtc/transport.h"

namespace rtc {

class DtlsTransport;

struct MediaSectionOffer {
  std::string mid;
  // From "m=" through its last attribute, each line ending in CRLF. Without the
  // transport attributes the peer connection adds (c=, ice-ufrag, ice-pwd,
  // ice-options, fingerprint, setup, mid, rtcp-mux, candidates).
  std::string lines;
};

class MediaHooks {
 public:
  virtual ~MediaHooks() = default;
  // Media sections, in order, placed before the application section.
  virtual std::vector<MediaSectionOffer> OfferSections() = 0;
  // The remote answer was parsed and accepted by the transport side.
  virtual base::Error ApplyAnswer(const Sdp& answer) = 0;
  // DTLS is up: keying material can be exported and media sent with
  // dtls.SendMedia. The transport outlives every call until OnClose.
  virtual void OnSecureTransport(DtlsTransport& dtls) = 0;
  // One SRTP or SRTCP packet from the peer (first byte 128..191).
  virtual void OnPacket(ByteView packet) = 0;
  virtual void FillStats(StatsReport& report) = 0;
  virtual void OnClose() = 0;
};

}  // namespace rtc
