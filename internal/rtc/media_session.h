// The media half of one peer connection: its transceivers, the interceptor
// chain, SRTP and the RTCP routing. The peer connection reaches it through
// MediaHooks; AddTransceiverFromTrack makes it on first use.
//
// Offer: one send-only section per transceiver with the engine's codecs,
// feedback and header extensions, msid "tavilo <track id>" and the SSRC.
// Answer: each track is bound with the codecs the answer kept, in the
// answer's order, and a writer into the chain; Bind runs with no lock of
// ours held. Close unbinds every track and ends the senders' ReadRTCP.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/rtc/interceptor.h"
#include "internal/rtc/media_engine.h"
#include "internal/rtc/media_hooks.h"
#include "internal/rtc/rtp_transceiver.h"
#include "internal/rtc/srtp_session.h"

namespace rtc {

class MediaSession : public MediaHooks, public std::enable_shared_from_this<MediaSession> {
 public:
  static base::Result<std::shared_ptr<MediaSession>> Create(std::shared_ptr<MediaEngine> engine,
                                                            const std::shared_ptr<InterceptorRegistry>& registry,
                                                            base::Clock& clock);
  ~MediaSession() override;

  base::Result<std::shared_ptr<RtpTransceiver>> AddTrack(std::shared_ptr<TrackLocal> track);

  std::vector<MediaSectionOffer> OfferSections() override;
  base::Error ApplyAnswer(const Sdp& answer) override;
  void OnSecureTransport(DtlsTransport& dtls) override;
  void OnPacket(ByteView packet) override;
  void FillStats(StatsReport& report) override;
  void OnClose() override;

  // For the tests: a filter on outgoing RTP after the interceptors (false drops).
  void SetSendFilter(std::function<bool(const RtpHeader&)> filter);

 private:
  struct Binding;
  MediaSession(std::shared_ptr<MediaEngine> engine, std::shared_ptr<InterceptorChain> chain, base::Clock& clock);
  base::Error sendRtp(const RtpHeader& h, std::span<const uint8_t> payload, MediaKind kind);
  base::Error sendRtcp(std::span<const RtcpPacket> packets);
  void tick();
  void wakeTicker();

  const std::shared_ptr<MediaEngine> engine_;
  const std::shared_ptr<InterceptorChain> chain_;
  base::Clock& clock_;
  std::mutex mu_;
  std::vector<std::shared_ptr<RtpTransceiver>> transceivers_;  // guarded by mu_
  std::vector<std::shared_ptr<Binding>> bindings_;             // guarded by mu_
  bool closed_ = false;                                        // guarded by mu_
  std::mutex sendMu_;
  DtlsTransport* dtls_ = nullptr;              // guarded by sendMu_
  std::unique_ptr<SrtpSession> srtp_;          // guarded by sendMu_ (set once)
  std::function<bool(const RtpHeader&)> sendFilter_;  // guarded by sendMu_
  std::mutex statsMu_;
  std::map<uint32_t, OutboundRtpStats> outbound_;  // guarded by statsMu_
  std::condition_variable tickCv_;
  std::mutex tickMu_;
  bool tickWoken_ = false;  // guarded by tickMu_
  bool tickStop_ = false;   // guarded by tickMu_
  std::jthread ticker_;
};

}  // namespace rtc
