// A WebRTC peer connection that always offers: ICE through TURN (libnice),
// DTLS with a fresh certificate, SCTP data channels, and the media sections
// the media half adds. The browser answers.
//
//   rtc::API api(rtc::APIOptions{});  // media engine and interceptors optional
//   rtc::Configuration config;
//   config.iceServers = {{{"turn:turn.example:3478?transport=udp"}, "user", "pass"}};
//   ASSIGN_OR_RETURN(auto pc, api.NewPeerConnection(config));
//   pc->OnICECandidate([&](const rtc::IceCandidateInit& c) { signal(c); });
//   ASSIGN_OR_RETURN(auto control, pc->CreateDataChannel("qz.control.v1", {}));
//   ASSIGN_OR_RETURN(auto offer, pc->CreateOffer({}));
//   RETURN_IF_ERROR(pc->SetLocalDescription(offer));
//   ... send offer.sdp, then on the answer:
//   RETURN_IF_ERROR(pc->SetRemoteDescription({rtc::SdpType::kAnswer, answerText}));
//
// Every operation may be called from any thread and none blocks on the
// network; Close may take a moment (run it off the event loop). Callbacks run
// on stack threads, never under a lock the caller's operations take, and are
// not called once Close has returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/rtc/data_channel.h"
#include "internal/rtc/transport.h"

namespace rtc {

class MediaEngine;          // media half: codecs and header extensions
class InterceptorRegistry;  // media half: the RTP/RTCP interceptor chain
class TrackLocal;           // media half: a track of the program's own
class RtpTransceiver;       // media half
class MediaHooks;           // media_hooks.h
class PeerConnectionImpl;

struct IceServer {
  std::vector<std::string> urls;  // "turn:host:3478?transport=udp", "turns:host:5349?transport=tcp"
  std::string username;
  std::string credential;
};

enum class IceTransportPolicy { kAll, kRelay };
enum class BundlePolicy { kMaxBundle };
enum class RtcpMuxPolicy { kRequire };

struct Configuration {
  std::vector<IceServer> iceServers;
  IceTransportPolicy iceTransportPolicy = IceTransportPolicy::kRelay;
  BundlePolicy bundlePolicy = BundlePolicy::kMaxBundle;
  RtcpMuxPolicy rtcpMuxPolicy = RtcpMuxPolicy::kRequire;
};

// Which way a packet travels past the test filter.
enum class PacketDirection { kInbound, kOutbound };

// Timing of ICE liveness and SCTP retransmission.
struct Settings {
  std::chrono::milliseconds iceDisconnectedTimeout{4000};
  std::chrono::milliseconds iceFailedTimeout{20000};
  std::chrono::milliseconds iceKeepAliveInterval{1000};
  std::chrono::milliseconds sctpMaxRetransmissionTimeout{3000};
  // Under a relay policy a relay pair is taken with no minimum wait.
  std::chrono::milliseconds relayAcceptanceMinWait{0};
  // PEM trust anchors for turns: servers; empty: the system's store.
  std::string turnTrustFile;
  // Test hook: sees every packet on the selected pair; false drops it. Empty in
  // production.
  std::function<bool(PacketDirection, ByteView)> packetFilter;
};

struct APIOptions {
  std::shared_ptr<MediaEngine> mediaEngine;            // may be empty (no media)
  std::shared_ptr<InterceptorRegistry> interceptors;   // may be empty
  Settings settings;
  base::Clock* clock = nullptr;  // null: base::RealClock()
};

enum class SdpType { kOffer, kAnswer };

struct SessionDescription {
  SdpType type = SdpType::kOffer;
  std::string sdp;
};

struct OfferOptions {
  bool iceRestart = false;  // new ICE credentials and a fresh gathering
};

// The JSON form of a candidate: {candidate, sdpMid?, sdpMLineIndex?, usernameFragment?}.
struct IceCandidateInit {
  std::string candidate;  // "candidate:..." as in SDP, without "a="
  std::optional<std::string> sdpMid;
  std::optional<uint16_t> sdpMLineIndex;
  std::optional<std::string> usernameFragment;
};

enum class IceConnectionState { kNew, kChecking, kConnected, kCompleted, kDisconnected, kFailed, kClosed };
enum class PeerConnectionState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };
enum class IceGatheringState { kNew, kGathering, kComplete };
// W3C names: "new", "checking", "connected", ...
const char* IceConnectionStateName(IceConnectionState s);
const char* PeerConnectionStateName(PeerConnectionState s);

enum class RtpTransceiverDirection { kSendrecv, kSendonly, kRecvonly, kInactive };

struct CandidatePairStats {
  std::string id;
  std::string localCandidateId;
  std::string remoteCandidateId;
  std::string localCandidateType;   // "host", "srflx", "relay"
  std::string remoteCandidateType;
  std::string state;  // "frozen", "waiting", "in-progress", "succeeded", "failed"
  bool nominated = false;
  uint64_t requestsSent = 0;
  uint64_t responsesReceived = 0;
  uint64_t bytesSent = 0;
  uint64_t bytesReceived = 0;
};

struct OutboundRtpStats {
  std::string kind;  // "audio", "video"
  uint32_t ssrc = 0;
  uint64_t packetsSent = 0;
  uint64_t bytesSent = 0;
};

struct DataChannelStats {
  std::string label;
  std::string state;
  uint64_t messagesSent = 0, bytesSent = 0, messagesReceived = 0, bytesReceived = 0;
};

struct StatsReport {
  std::vector<CandidatePairStats> candidatePairs;
  std::vector<OutboundRtpStats> outboundRtp;
  std::vector<DataChannelStats> dataChannels;
};

class PeerConnection {
 public:
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // An offer with every data channel's application section and the media
  // sections of the bound transceivers. An earlier offer that is still
  // unanswered is replaced by the next SetLocalDescription.
  base::Result<SessionDescription> CreateOffer(const OfferOptions& options);
  base::Error SetLocalDescription(const SessionDescription& offer);
  std::optional<SessionDescription> LocalDescription() const;
  base::Error SetRemoteDescription(const SessionDescription& answer);
  std::optional<SessionDescription> RemoteDescription() const;

  // Candidates this stack can't use (".local" names, TCP, link-local IPv6)
  // are ignored without an error; a candidate that does not parse is an error.
  base::Error AddICECandidate(const IceCandidateInit& candidate);

  base::Result<std::shared_ptr<DataChannel>> CreateDataChannel(const std::string& label,
                                                               const DataChannelInit& init);

  // Media half (implemented beside the tracks).
  base::Result<std::shared_ptr<RtpTransceiver>> AddTransceiverFromTrack(
      std::shared_ptr<TrackLocal> track, RtpTransceiverDirection direction);

  // Gathered local candidates; the end of gathering is not reported.
  void OnICECandidate(std::function<void(const IceCandidateInit&)> cb);
  void OnICEConnectionStateChange(std::function<void(IceConnectionState)> cb);
  void OnConnectionStateChange(std::function<void(PeerConnectionState)> cb);

  IceConnectionState ICEConnectionState() const;
  PeerConnectionState ConnectionState() const;
  StatsReport GetStats() const;

  // Ends everything; harmless when repeated. Blocks until the stack's threads
  // no longer touch this connection.
  base::Error Close();

  // For the media half: its hook into offers, answers and SRTP packets.
  void SetMediaHooks(std::shared_ptr<MediaHooks> hooks);
  const std::shared_ptr<MediaEngine>& mediaEngine() const;
  const std::shared_ptr<InterceptorRegistry>& interceptors() const;
  const Settings& settings() const;
  base::Clock& clock() const;

 private:
  friend class API;
  explicit PeerConnection(std::shared_ptr<PeerConnectionImpl> impl);
  std::shared_ptr<PeerConnectionImpl> impl_;
};

class API {
 public:
  explicit API(APIOptions options);
  // Checks the configuration (at least one usable ICE server URL, user name
  // and credential for TURN) and makes a connection; nothing is sent yet.
  base::Result<std::shared_ptr<PeerConnection>> NewPeerConnection(const Configuration& config) const;

 private:
  APIOptions options_;
};

}  // namespace rtc
