// What a session needs of the WebRTC stack: one peer connection that offers,
// its data channels and send-only tracks. rtc_stack.cpp adapts the real
// internal/rtc stack; fake_stack.h is a scriptable fake for tests.
//
//   std::shared_ptr<Stack> stack = NewRtcStack(base::RealClock());
//   PeerSetup setup{engine, registry, settings};
//   ASSIGN_OR_RETURN(auto peer, stack->NewPeer(setup, config));
//   peer->OnICECandidate([&](const rtc::IceCandidateInit& c) { post(...); });
//   ASSIGN_OR_RETURN(auto control, peer->CreateDataChannel("qz.control.v1", {}));
//   ASSIGN_OR_RETURN(std::string offer, peer->CreateOffer(false));
//   RETURN_IF_ERROR(peer->SetLocalDescription(offer));
//
// Callbacks run on stack threads and must only post to the loop. Every
// operation may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/rtc/data_channel.h"
#include "internal/rtc/peer_connection.h"
#include "internal/rtc/rtcp.h"
#include "internal/rtc/track.h"

namespace session {

class Channel {
 public:
  virtual ~Channel() = default;
  virtual const std::string& Label() const = 0;
  virtual bool IsOpen() const = 0;
  // Bytes queued and not yet sent.
  virtual uint64_t BufferedAmount() const = 0;
  virtual base::Error SendText(std::string_view text) = 0;
  virtual base::Error SendBinary(std::string_view bytes) = 0;
  virtual void Close() = 0;
  virtual void OnOpen(std::function<void()> cb) = 0;
  virtual void OnClose(std::function<void()> cb) = 0;
  virtual void OnMessage(std::function<void(bool isText, std::string data)> cb) = 0;
};

// The RTCP about one sender's stream.
class RtcpReader {
 public:
  virtual ~RtcpReader() = default;
  // Blocks for the next batch; fails once the connection is closed.
  virtual base::Result<std::vector<rtc::RtcpPacket>> ReadRTCP() = 0;
};

// The media engine and interceptors the session built, and the stack's
// timing. Both pointers are null in a terminal-only session.
struct PeerSetup {
  std::shared_ptr<rtc::MediaEngine> engine;
  std::shared_ptr<rtc::InterceptorRegistry> interceptors;
  rtc::Settings settings;
};

class Peer {
 public:
  virtual ~Peer() = default;
  // The SDP of a new offer; iceRestart asks for new ICE credentials.
  virtual base::Result<std::string> CreateOffer(bool iceRestart) = 0;
  virtual base::Error SetLocalDescription(const std::string& sdp) = 0;
  virtual base::Error SetRemoteDescription(const std::string& answerSdp) = 0;
  virtual std::optional<std::string> LocalDescription() const = 0;
  virtual std::optional<std::string> RemoteDescription() const = 0;
  virtual base::Error AddICECandidate(const rtc::IceCandidateInit& candidate) = 0;
  virtual base::Result<std::shared_ptr<Channel>> CreateDataChannel(const std::string& label,
                                                                   const rtc::DataChannelInit& init) = 0;
  // A send-only transceiver carrying the track; gives its sender's RTCP.
  virtual base::Result<std::shared_ptr<RtcpReader>> AddTrack(std::shared_ptr<rtc::TrackLocal> track) = 0;
  virtual std::vector<rtc::CandidatePairStats> CandidatePairs() const = 0;
  // The outbound RTP streams of the statistics; may take a moment.
  virtual std::vector<rtc::OutboundRtpStats> OutboundRtp() const { return {}; }
  virtual void OnICECandidate(std::function<void(const rtc::IceCandidateInit&)> cb) = 0;
  virtual void OnICEConnectionStateChange(std::function<void(rtc::IceConnectionState)> cb) = 0;
  virtual void OnConnectionStateChange(std::function<void(rtc::PeerConnectionState)> cb) = 0;
  // May take a moment; the session runs it off the loop.
  virtual void Close() = 0;
};

class Stack {
 public:
  virtual ~Stack() = default;
  virtual base::Result<std::shared_ptr<Peer>> NewPeer(const PeerSetup& setup,
                                                      const rtc::Configuration& config) = 0;
};

// The internal/rtc stack.
std::shared_ptr<Stack> NewRtcStack(base::Clock& clock);

}  // namespace session
