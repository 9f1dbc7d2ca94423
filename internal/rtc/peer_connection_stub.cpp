// Placeholder until the connection is wired; keeps the public API linkable.
#include "internal/rtc/media_hooks.h"
#include "internal/rtc/peer_connection.h"

namespace rtc {

// State behind a PeerConnection. API::NewPeerConnection makes it before the connection, so the
// accessors below dereference `impl_` without a null check.
class PeerConnectionImpl {
 public:
  APIOptions options;
  // Empty until SetMediaHooks runs. The session map in peer_connection_media.cpp holds only weak
  // pointers, so this strong reference lets a media session outlive the AddTransceiverFromTrack
  // call that made it.
  std::shared_ptr<MediaHooks> hooks;
};

namespace {
const base::Error kNotReady = base::Error::New("peer connection: not implemented yet");
}

PeerConnection::PeerConnection(std::shared_ptr<PeerConnectionImpl> impl) : impl_(std::move(impl)) {}
PeerConnection::~PeerConnection() = default;
// The negotiation calls ignore their arguments and store nothing, which is why both description
// getters return nullopt.
base::Result<SessionDescription> PeerConnection::CreateOffer(const OfferOptions&) { return kNotReady; }
base::Error PeerConnection::SetLocalDescription(const SessionDescription&) { return kNotReady; }
std::optional<SessionDescription> PeerConnection::LocalDescription() const { return std::nullopt; }
base::Error PeerConnection::SetRemoteDescription(const SessionDescription&) { return kNotReady; }
std::optional<SessionDescription> PeerConnection::RemoteDescription() const { return std::nullopt; }
base::Error PeerConnection::AddICECandidate(const IceCandidateInit&) { return kNotReady; }
base::Result<std::shared_ptr<DataChannel>> PeerConnection::CreateDataChannel(const std::string&,
                                                                           const DataChannelInit&) {
  return kNotReady;
}
// The callback is dropped on return, so registering one has no effect.
void PeerConnection::OnICECandidate(std::function<void(const IceCandidateInit&)>) {}
void PeerConnection::OnICEConnectionStateChange(std::function<void(IceConnectionState)>) {}
void PeerConnection::OnConnectionStateChange(std::function<void(PeerConnectionState)>) {}
// Constant, as no call here moves the connection to another state; after Close it is still kNew.
IceConnectionState PeerConnection::ICEConnectionState() const { return IceConnectionState::kNew; }
PeerConnectionState PeerConnection::ConnectionState() const { return PeerConnectionState::kNew; }
StatsReport PeerConnection::GetStats() const { return {}; }
base::Error PeerConnection::Close() { return {}; }
// Replaces earlier hooks and drops this object's reference to them. AddTransceiverFromTrack calls
// it while holding sessionsMu.
void PeerConnection::SetMediaHooks(std::shared_ptr<MediaHooks> hooks) { impl_->hooks = std::move(hooks); }
const std::shared_ptr<MediaEngine>& PeerConnection::mediaEngine() const { return impl_->options.mediaEngine; }
const std::shared_ptr<InterceptorRegistry>& PeerConnection::interceptors() const {
  return impl_->options.interceptors;
}
const Settings& PeerConnection::settings() const { return impl_->options.settings; }
// A null clock in the options selects the real one.
base::Clock& PeerConnection::clock() const {
  return impl_->options.clock ? *impl_->options.clock : base::RealClock();
}

API::API(APIOptions options) : options_(std::move(options)) {}
// Each connection gets its own copy of the options, but the media engine and interceptor registry
// in them are shared pointers, so connections from one API share those objects. The configuration
// is not read.
base::Result<std::shared_ptr<PeerConnection>> API::NewPeerConnection(const Configuration&) const {
  auto impl = std::make_shared<PeerConnectionImpl>();
  impl->options = options_;
  return std::shared_ptr<PeerConnection>(new PeerConnection(impl));
}

// With no default case, a compiler that checks enum switches can point out an enumerator without a
// name; the final return handles values outside the enum.
const char* IceConnectionStateName(IceConnectionState s) {
  switch (s) {
    case IceConnectionState::kNew: return "new";
    case IceConnectionState::kChecking: return "checking";
    case IceConnectionState::kConnected: return "connected";
    case IceConnectionState::kCompleted: return "completed";
    case IceConnectionState::kDisconnected: return "disconnected";
    case IceConnectionState::kFailed: return "failed";
    case IceConnectionState::kClosed: return "closed";
  }
  return "unknown";
}

const char* PeerConnectionStateName(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::kNew: return "new";
    case PeerConnectionState::kConnecting: return "connecting";
    case PeerConnectionState::kConnected: return "connected";
    case PeerConnectionState::kDisconnected: return "disconnected";
    case PeerConnectionState::kFailed: return "failed";
    case PeerConnectionState::kClosed: return "closed";
  }
  return "unknown";
}

}  // namespace rtc
