/*
 * Keeps a session's traffic in memory: calls the session makes are recorded in public members or
 * refused with a preset error, and events a test raises run the callback the session registered.
 * NewPeer publishes the peer it hands out, and that peer keeps the channels and RTCP readers it
 * creates, so a test reaches the same objects the session holds. Only the descriptions and the
 * RTCP queue are behind mutexes; reading the other records while another thread writes needs
 * outside synchronization.
 */
#include "internal/session/fake_stack.h"

#include <sstream>

#include "internal/base/format.h"

namespace session {

base::Error FakeChannel::SendText(std::string_view text) {
  // A refused send leaves no record, so texts holds accepted messages only. The open flag is not
  // consulted: sends before Open are accepted too.
  if (sendError) return sendError;
  texts.emplace_back(text);
  return {};
}

base::Error FakeChannel::SendBinary(std::string_view bytes) {
  if (sendError) return sendError;
  binaries.emplace_back(bytes);
  return {};
}

void FakeChannel::Open() {
  // Set before the callback runs, so a handler that asks IsOpen already sees an open channel.
  open = true;
  if (onOpen_) onOpen_();
}

void FakeChannel::CloseRemote() {
  open = false;
  if (onClose_) onClose_();
}

void FakeChannel::Receive(std::string text) {
  // The flag tells text from binary. With no handler set the message is dropped, not kept for a
  // later OnMessage.
  if (onMessage_) onMessage_(true, std::move(text));
}

void FakeChannel::ReceiveBinary(std::string bytes) {
  if (onMessage_) onMessage_(false, std::move(bytes));
}

std::vector<base::Json> FakeChannel::SentJSON() const {
  std::vector<base::Json> out;
  for (const auto& t : texts) {
    auto j = base::ParseJson(t);
    // Text that does not parse is skipped, so positions here can differ from those in texts.
    if (j.ok()) out.push_back(*j);
  }
  return out;
}

std::vector<base::Json> FakeChannel::SentOfType(std::string_view type) const {
  std::vector<base::Json> out;
  for (auto& j : SentJSON()) {
    if (base::GetString(j, "type").value_or("") == type) out.push_back(j);
  }
  return out;
}

base::Result<std::vector<rtc::RtcpPacket>> FakeRtcpReader::ReadRTCP() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  // Queued batches come before the closed flag: after two pushes and a Close, two reads return
  // batches and the third returns the error.
  if (!queue_.empty()) {
    auto batch = std::move(queue_.front());
    queue_.pop_front();
    return batch;
  }
  return base::Error::New("sender closed");
}

void FakeRtcpReader::Push(std::vector<rtc::RtcpPacket> batch) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(batch));
  cv_.notify_all();
}

void FakeRtcpReader::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

base::Result<std::string> FakePeer::CreateOffer(bool iceRestart) {
  // Recorded before the error checks, so failed attempts count too. The count feeds the origin
  // line and the ufrag: a first offer carries u1 and a restart after it u2, so the restart shows a
  // changed ufrag.
  offers.push_back(iceRestart);
  if (iceRestart && restartOfferError) return restartOfferError;
  if (!iceRestart && offerError) return offerError;
  return base::Sprintf(
      "v=0\r\no=- 1 %d IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\na=fingerprint:%s\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\na=ice-ufrag:u%d\r\n",
      offers.size(), localFingerprint, offers.size());
}

base::Error FakePeer::SetLocalDescription(const std::string& sdp) {
  if (setLocalError) return setLocalError;
  std::lock_guard lock(mu_);
  local_ = sdp;
  return {};
}

base::Error FakePeer::SetRemoteDescription(const std::string& answerSdp) {
  // The answer is recorded even when it is then refused; remote_ changes only on success.
  remoteDescriptions.push_back(answerSdp);
  if (setRemoteError) return setRemoteError;
  {
    // The lock ends with this block, so the track code below runs without mu_ held.
    std::lock_guard lock(mu_);
    remote_ = answerSdp;
  }
  // Binds the video tracks with the engine's codecs, as the real stack does
  // with the negotiated ones.
  if (setup.engine) {
    rtc::TrackLocalContext ctx;
    ctx.id = "fake";
    ctx.codecs = setup.engine->Codecs(rtc::MediaKind::kVideo);
    for (auto& t : tracks) {
      if (t->Kind() == rtc::MediaKind::kVideo) (void)t->Bind(ctx);
    }
  }
  return {};
}

std::optional<std::string> FakePeer::LocalDescription() const {
  std::lock_guard lock(mu_);
  return local_;
}

std::optional<std::string> FakePeer::RemoteDescription() const {
  std::lock_guard lock(mu_);
  return remote_;
}

base::Error FakePeer::AddICECandidate(const rtc::IceCandidateInit& candidate) {
  candidates.push_back(candidate);
  return addCandidateError;
}

base::Result<std::shared_ptr<Channel>> FakePeer::CreateDataChannel(const std::string& label,
                                                                   const rtc::DataChannelInit& init) {
  // An entry holding an unset error counts as success, so a test can clear a failure without
  // erasing the label.
  if (auto it = channelErrors.find(label); it != channelErrors.end() && it->second) return it->second;
  auto ch = std::make_shared<FakeChannel>(label, init);
  channels.push_back(ch);
  return std::shared_ptr<Channel>(ch);
}

base::Result<std::shared_ptr<RtcpReader>> FakePeer::AddTrack(std::shared_ptr<rtc::TrackLocal> track) {
  bool video = track->Kind() == rtc::MediaKind::kVideo;
  if (video && videoTrackError) return videoTrackError;
  if (!video && audioTrackError) return audioTrackError;
  tracks.push_back(track);
  // A typed pointer stays with the peer, so a test can push packets and Close can wake a thread
  // blocked in ReadRTCP.
  auto reader = std::make_shared<FakeRtcpReader>();
  (video ? videoRtcp : audioRtcp) = reader;
  return std::shared_ptr<RtcpReader>(reader);
}

std::vector<rtc::CandidatePairStats> FakePeer::CandidatePairs() const { return pairs; }

void FakePeer::OnICECandidate(std::function<void(const rtc::IceCandidateInit&)> cb) { onCandidate_ = std::move(cb); }
void FakePeer::OnICEConnectionStateChange(std::function<void(rtc::IceConnectionState)> cb) { onICE_ = std::move(cb); }
void FakePeer::OnConnectionStateChange(std::function<void(rtc::PeerConnectionState)> cb) { onPeer_ = std::move(cb); }

void FakePeer::Close() {
  closed = true;
  if (videoRtcp) videoRtcp->Close();
  if (audioRtcp) audioRtcp->Close();
}

void FakePeer::FireCandidate(const rtc::IceCandidateInit& c) {
  if (onCandidate_) onCandidate_(c);
}
void FakePeer::FireICEState(rtc::IceConnectionState s) {
  if (onICE_) onICE_(s);
}
void FakePeer::FirePeerState(rtc::PeerConnectionState s) {
  if (onPeer_) onPeer_(s);
}

std::shared_ptr<FakeChannel> FakePeer::channel(std::string_view label) const {
  for (const auto& c : channels) {
    if (c->Label() == label) return c;
  }
  return nullptr;
}

base::Result<std::shared_ptr<Peer>> FakeStack::NewPeer(const PeerSetup& setup, const rtc::Configuration& config) {
  if (newPeerError) return newPeerError;
  // Replaces the pointer to any earlier peer; a failed call leaves it as it was.
  peer = std::make_shared<FakePeer>(setup, config);
  return std::shared_ptr<Peer>(peer);
}

std::string FakeAnswer(const std::vector<std::string>& videoFormats, const std::string& fingerprint) {
  std::string pts, lines;
  // A row "96 H264 packetization-mode=1" adds " 96" to the format list, then the lines a=rtpmap:96
  // H264/90000 and a=fmtp:96 packetization-mode=1. Row order becomes the order on the m= line,
  // which in SDP is the order of preference.
  for (const std::string& row : videoFormats) {
    std::istringstream in(row);
    std::string pt, name, fmtp;
    in >> pt >> name;
    std::getline(in, fmtp);
    // getline keeps the space that separated the name from the parameters; spaces inside the
    // parameters stay.
    if (!fmtp.empty() && fmtp[0] == ' ') fmtp.erase(0, 1);
    pts += " " + pt;
    lines += "a=rtpmap:" + pt + " " + name + "/90000\r\n";
    if (!fmtp.empty()) lines += "a=fmtp:" + pt + " " + fmtp + "\r\n";
  }
  return "v=0\r\no=- 2 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\na=fingerprint:" + fingerprint +
         "\r\nm=video 9 UDP/TLS/RTP/SAVPF" + pts + "\r\na=mid:0\r\n" + lines +
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:1\r\n";
}

}  // namespace session
