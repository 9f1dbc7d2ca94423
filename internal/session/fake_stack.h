// A scriptable stack for session tests: records offers, descriptions,
// candidates and channel sends; fails chosen calls; fires ICE and peer
// states, gathered candidates, channel opens and messages on demand.
//
//   auto stack = std::make_shared<FakeStack>();
//   opts.Stack = stack;
//   session->Start();
//   FakePeer& peer = *stack->peer;
//   peer.FireICEState(rtc::IceConnectionState::kDisconnected);
//   peer.channel("qz.control.v1")->Open();
//   peer.channel("qz.control.v1")->Receive(R"({"type":"identity.accept"})");
//
// Callbacks are called on the calling thread, as a stack thread would.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/rtc/media_engine.h"
#include "internal/session/stack.h"

namespace session {

class FakeChannel : public Channel {
 public:
  FakeChannel(std::string label, rtc::DataChannelInit init) : label_(std::move(label)), init(std::move(init)) {}
  const std::string& Label() const override { return label_; }
  bool IsOpen() const override { return open; }
  uint64_t BufferedAmount() const override { return buffered; }
  base::Error SendText(std::string_view text) override;
  base::Error SendBinary(std::string_view bytes) override;
  void Close() override { closedByUs = true; }
  void OnOpen(std::function<void()> cb) override { onOpen_ = std::move(cb); }
  void OnClose(std::function<void()> cb) override { onClose_ = std::move(cb); }
  void OnMessage(std::function<void(bool, std::string)> cb) override { onMessage_ = std::move(cb); }

  // Script.
  void Open();
  void CloseRemote();
  void Receive(std::string text);
  void ReceiveBinary(std::string bytes);
  // Sent texts parsed as JSON; those of one type.
  std::vector<base::Json> SentJSON() const;
  std::vector<base::Json> SentOfType(std::string_view type) const;

  const std::string label_;
  const rtc::DataChannelInit init;
  bool open = false;
  uint64_t buffered = 0;
  bool closedByUs = false;
  base::Error sendError;
  std::vector<std::string> texts, binaries;

 private:
  std::function<void()> onOpen_, onClose_;
  std::function<void(bool, std::string)> onMessage_;
};

class FakeRtcpReader : public RtcpReader {
 public:
  base::Result<std::vector<rtc::RtcpPacket>> ReadRTCP() override;
  void Push(std::vector<rtc::RtcpPacket> batch);
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<rtc::RtcpPacket>> queue_;  // guarded by mu_
  bool closed_ = false;                              // guarded by mu_
};

class FakePeer : public Peer {
 public:
  explicit FakePeer(PeerSetup setup, rtc::Configuration config)
      : setup(std::move(setup)), config(std::move(config)) {}
  base::Result<std::string> CreateOffer(bool iceRestart) override;
  base::Error SetLocalDescription(const std::string& sdp) override;
  base::Error SetRemoteDescription(const std::string& answerSdp) override;
  std::optional<std::string> LocalDescription() const override;
  std::optional<std::string> RemoteDescription() const override;
  base::Error AddICECandidate(const rtc::IceCandidateInit& candidate) override;
  base::Result<std::shared_ptr<Channel>> CreateDataChannel(const std::string& label,
                                                           const rtc::DataChannelInit& init) override;
  base::Result<std::shared_ptr<RtcpReader>> AddTrack(std::shared_ptr<rtc::TrackLocal> track) override;
  std::vector<rtc::CandidatePairStats> CandidatePairs() const override;
  void OnICECandidate(std::function<void(const rtc::IceCandidateInit&)> cb) override;
  void OnICEConnectionStateChange(std::function<void(rtc::IceConnectionState)> cb) override;
  void OnConnectionStateChange(std::function<void(rtc::PeerConnectionState)> cb) override;
  void Close() override;

  // Script.
  void FireCandidate(const rtc::IceCandidateInit& c);
  void FireICEState(rtc::IceConnectionState s);
  void FirePeerState(rtc::PeerConnectionState s);
  // The channel with that label, or null.
  std::shared_ptr<FakeChannel> channel(std::string_view label) const;

  const PeerSetup setup;
  const rtc::Configuration config;
  // The local description's SHA-256 fingerprint line value.
  std::string localFingerprint =
      "sha-256 AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99";
  // Errors of the next calls; kept until cleared.
  base::Error offerError, restartOfferError, setLocalError, setRemoteError, addCandidateError;
  std::map<std::string, base::Error> channelErrors;  // by label
  base::Error videoTrackError, audioTrackError;
  std::vector<rtc::CandidatePairStats> pairs;

  // Record.
  std::vector<bool> offers;  // each CreateOffer: its restart flag
  std::vector<std::string> remoteDescriptions;
  std::vector<rtc::IceCandidateInit> candidates;
  std::vector<std::shared_ptr<FakeChannel>> channels;
  std::vector<std::shared_ptr<rtc::TrackLocal>> tracks;
  std::shared_ptr<FakeRtcpReader> videoRtcp, audioRtcp;
  bool closed = false;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> local_, remote_;
  std::function<void(const rtc::IceCandidateInit&)> onCandidate_;
  std::function<void(rtc::IceConnectionState)> onICE_;
  std::function<void(rtc::PeerConnectionState)> onPeer_;
};

class FakeStack : public Stack {
 public:
  base::Result<std::shared_ptr<Peer>> NewPeer(const PeerSetup& setup, const rtc::Configuration& config) override;

  base::Error newPeerError;
  std::shared_ptr<FakePeer> peer;  // the last one made
};

// A browser-shaped answer: a video section whose formats are given as
// "pt name [fmtp]" rows in order, with the fingerprint given.
std::string FakeAnswer(const std::vector<std::string>& videoFormats,
                       const std::string& fingerprint =
                           "sha-256 11:22:33:44:55:66:77:88:99:00:AA:BB:CC:DD:EE:FF:11:22:33:44:55:66:77:88:99:00:"
                           "AA:BB:CC:DD:EE:FF");

}  // namespace session
