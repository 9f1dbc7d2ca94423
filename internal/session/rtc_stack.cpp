// The session's stack interface over internal/rtc.
#include "internal/rtc/peer_connection.h"
#include "internal/rtc/rtp_transceiver.h"
#include "internal/session/stack.h"

namespace session {

namespace {

class RtcChannel : public Channel {
 public:
  explicit RtcChannel(std::shared_ptr<rtc::DataChannel> ch) : ch_(std::move(ch)) {}
  const std::string& Label() const override { return ch_->Label(); }
  bool IsOpen() const override { return ch_->ReadyState() == rtc::DataChannelState::kOpen; }
  uint64_t BufferedAmount() const override { return ch_->BufferedAmount(); }
  base::Error SendText(std::string_view text) override { return ch_->SendText(text); }
  base::Error SendBinary(std::string_view bytes) override {
    return ch_->Send(rtc::ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  void Close() override { ch_->Close(); }
  void OnOpen(std::function<void()> cb) override { ch_->OnOpen(std::move(cb)); }
  void OnClose(std::function<void()> cb) override { ch_->OnClose(std::move(cb)); }
  void OnMessage(std::function<void(bool, std::string)> cb) override {
    ch_->OnMessage([cb = std::move(cb)](const rtc::DataChannelMessage& m) {
      cb(m.isString, std::string(m.data.begin(), m.data.end()));
    });
  }

 private:
  std::shared_ptr<rtc::DataChannel> ch_;
};

class RtcSenderReader : public RtcpReader {
 public:
  explicit RtcSenderReader(std::shared_ptr<rtc::RtpSender> s) : sender_(std::move(s)) {}
  base::Result<std::vector<rtc::RtcpPacket>> ReadRTCP() override { return sender_->ReadRTCP(); }

 private:
  std::shared_ptr<rtc::RtpSender> sender_;
};

class RtcPeer : public Peer {
 public:
  explicit RtcPeer(std::shared_ptr<rtc::PeerConnection> pc) : pc_(std::move(pc)) {}
  base::Result<std::string> CreateOffer(bool iceRestart) override {
    auto offer = pc_->CreateOffer({.iceRestart = iceRestart});
    if (!offer.ok()) return offer.error();
    return offer->sdp;
  }
  base::Error SetLocalDescription(const std::string& sdp) override {
    return pc_->SetLocalDescription({rtc::SdpType::kOffer, sdp});
  }
  base::Error SetRemoteDescription(const std::string& sdp) override {
    return pc_->SetRemoteDescription({rtc::SdpType::kAnswer, sdp});
  }
  std::optional<std::string> LocalDescription() const override {
    auto d = pc_->LocalDescription();
    if (!d) return std::nullopt;
    return d->sdp;
  }
  std::optional<std::string> RemoteDescription() const override {
    auto d = pc_->RemoteDescription();
    if (!d) return std::nullopt;
    return d->sdp;
  }
  base::Error AddICECandidate(const rtc::IceCandidateInit& c) override { return pc_->AddICECandidate(c); }
  base::Result<std::shared_ptr<Channel>> CreateDataChannel(const std::string& label,
                                                           const rtc::DataChannelInit& init) override {
    auto ch = pc_->CreateDataChannel(label, init);
    if (!ch.ok()) return ch.error();
    return std::shared_ptr<Channel>(std::make_shared<RtcChannel>(*ch));
  }
  base::Result<std::shared_ptr<RtcpReader>> AddTrack(std::shared_ptr<rtc::TrackLocal> track) override {
    auto tr = pc_->AddTransceiverFromTrack(std::move(track), rtc::RtpTransceiverDirection::kSendonly);
    if (!tr.ok()) return tr.error();
    return std::shared_ptr<RtcpReader>(std::make_shared<RtcSenderReader>((*tr)->Sender()));
  }
  std::vector<rtc::CandidatePairStats> CandidatePairs() const override { return pc_->GetStats().candidatePairs; }
  std::vector<rtc::OutboundRtpStats> OutboundRtp() const override { return pc_->GetStats().outboundRtp; }
  void OnICECandidate(std::function<void(const rtc::IceCandidateInit&)> cb) override {
    pc_->OnICECandidate(std::move(cb));
  }
  void OnICEConnectionStateChange(std::function<void(rtc::IceConnectionState)> cb) override {
    pc_->OnICEConnectionStateChange(std::move(cb));
  }
  void OnConnectionStateChange(std::function<void(rtc::PeerConnectionState)> cb) override {
    pc_->OnConnectionStateChange(std::move(cb));
  }
  void Close() override { (void)pc_->Close(); }

 private:
  std::shared_ptr<rtc::PeerConnection> pc_;
};

class RtcStack : public Stack {
 public:
  explicit RtcStack(base::Clock& clock) : clock_(clock) {}
  base::Result<std::shared_ptr<Peer>> NewPeer(const PeerSetup& setup, const rtc::Configuration& config) override {
    rtc::APIOptions o;
    o.mediaEngine = setup.engine;
    o.interceptors = setup.interceptors;
    o.settings = setup.settings;
    o.clock = &clock_;
    rtc::API api(std::move(o));
    auto pc = api.NewPeerConnection(config);
    if (!pc.ok()) return pc.error();
    return std::shared_ptr<Peer>(std::make_shared<RtcPeer>(*pc));
  }

 private:
  base::Clock& clock_;
};

}  // namespace

std::shared_ptr<Stack> NewRtcStack(base::Clock& clock) { return std::make_shared<RtcStack>(clock); }

}  // namespace session
