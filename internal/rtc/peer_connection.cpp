/*
 * Runs the offering side of a WebRTC connection over one shared transport stack: ICE at the
 * bottom, DTLS on it, then SCTP for data channels and hooks for media. NewPeerConnection builds
 * and starts ICE, SetLocalDescription begins gathering, and the first answer creates DTLS, whose
 * connected state hands over the media keys and starts SCTP. Transport events come back through
 * weak references and are folded into two reported states. Shared state sits in PeerConnectionImpl
 * under mu, while cbMu and upMu let Close wait for running callbacks and for DTLS start-up before
 * it takes the stack down from the top.
 */
#include "internal/rtc/peer_connection.h"

#include <openssl/rand.h>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/rtc/certificate.h"
#include "internal/rtc/dtls_transport.h"
#include "internal/rtc/ice_transport.h"
#include "internal/rtc/media_hooks.h"
#include "internal/rtc/sctp_transport.h"
#include "internal/rtc/sdp.h"
#include "internal/rtc/turn_url.h"

namespace rtc {
namespace {

// Makes ICE user fragments and passwords. The alphabet is the 64 characters ICE allows in both, so
// the text can go into SDP unescaped.
std::string randomText(size_t n) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) {
    for (auto& x : b) x = static_cast<uint8_t>(std::rand());
  }
  std::string s(n, 'A');
  // 256 is a multiple of 64, so the remainder favours no character: byte 0 and byte 64 both give
  // 'A', and four byte values map to each letter. A shorter alphabet would need another mapping to
  // stay even.
  for (size_t i = 0; i < n; i++) s[i] = kChars[b[i] % 64];
  return s;
}

uint64_t randomId() {
  uint64_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v & 0x3fffffffffffffffull;  // fits a signed 64-bit o= field
}

}  // namespace

// State shared by the public handle and the transport threads. Where locks nest, upMu or cbMu is
// taken first and mu inside it; taking either of them while holding mu could deadlock against
// update or secureTransportUp.
class PeerConnectionImpl : public std::enable_shared_from_this<PeerConnectionImpl> {
 public:
  APIOptions options;
  Configuration config;
  std::shared_ptr<const Certificate> cert;
  // DtlsTransport is given a raw pointer to this object, and SctpTransport one to the
  // DtlsTransport. Members are destroyed in reverse order, so sctp lets go first, then dtls, then
  // ice; keep the three declared in this order.
  std::unique_ptr<IceTransport> ice;   // set before the connection is handed out
  std::unique_ptr<DtlsTransport> dtls;  // guarded by mu: set once by the first answer
  std::shared_ptr<SctpTransport> sctp;  // guarded by mu: set once DTLS is up

  // Held while DTLS coming up installs the media keys and starts SCTP, so
  // Close finds both done or neither begun.
  std::mutex upMu;
  mutable std::mutex mu;
  bool closed = false;                       // guarded by mu
  std::shared_ptr<MediaHooks> hooks;         // guarded by mu
  std::vector<std::shared_ptr<DataChannel>> channels;  // guarded by mu
  // The remote half is emptied again when a local offer brings new ICE credentials, so it being
  // set means the current generation has its answer.
  std::optional<SessionDescription> local, remote;     // guarded by mu
  std::string ufrag, pwd;                    // guarded by mu: of the local description
  std::string pendingUfrag, pendingPwd;      // guarded by mu: of the last offer made
  std::string firstMid = "0";                // guarded by mu
  std::string remoteFingerprint;             // guarded by mu
  std::string remoteUfrag;                   // guarded by mu
  uint64_t sessionId = randomId();
  uint64_t version = 1;                      // guarded by mu
  uint16_t remoteSctpPort = 5000;            // guarded by mu
  size_t remoteMaxMessage = 65536;           // guarded by mu
  IceConnectionState iceState = IceConnectionState::kNew;       // guarded by mu
  PeerConnectionState connState = PeerConnectionState::kNew;    // guarded by mu
  // Both latch: update sets them and nothing clears them, so a later good ICE state can't hide
  // that DTLS has ended.
  bool dtlsFailed = false, dtlsClosed = false;                  // guarded by mu

  // Not recursive, and also locked by Close and by the setters of the callbacks below, so a
  // callback body must not call those on the same connection.
  std::mutex cbMu;  // held while a callback runs, so Close can wait them out
  std::function<void(const IceCandidateInit&)> onCandidate;     // guarded by cbMu
  std::function<void(IceConnectionState)> onIceState;           // guarded by cbMu
  std::function<void(PeerConnectionState)> onConnState;         // guarded by cbMu

  bool isClosed() const {
    std::lock_guard l(mu);
    return closed;
  }

  // Runs for each local candidate that ICE reports. The candidate is labelled with the first media
  // section, index 0, because all sections share one transport, and with the local user fragment
  // so the peer can tell which ICE generation it belongs to.
  void emitCandidate(const std::string& line) {
    IceCandidateInit c;
    c.candidate = line;
    {
      std::lock_guard l(mu);
      if (closed) return;
      c.sdpMid = firstMid;
      c.sdpMLineIndex = 0;
      c.usernameFragment = ufrag;
    }
    std::lock_guard l(cbMu);
    // The closed flag is read again under cbMu. Close sets it before passing through cbMu, so
    // either this call sees it and stays silent, or Close waits until the callback has returned.
    if (onCandidate && !isClosed()) onCandidate(c);
  }

  // Recomputes both W3C states from ICE and DTLS and reports the changes.
  void update() {
    IceConnectionState ice_ = ice->IceState();
    IceConnectionState newIce;
    PeerConnectionState newConn;
    bool iceChanged, connChanged;
    {
      std::lock_guard l(mu);
      if (closed) return;
      // Before the first answer there is no DTLS transport, which counts as disconnected. ICE
      // reaching connected then gives a connection state of connecting, not connected.
      Transport::State d = dtls ? dtls->state() : Transport::State::kDisconnected;
      if (d == Transport::State::kFailed) dtlsFailed = true;
      if (d == Transport::State::kClosed) dtlsClosed = true;
      newIce = ice_ == IceConnectionState::kClosed ? IceConnectionState::kClosed : ice_;
      // A DTLS failure outranks whatever ICE says, and a DTLS close outranks all but that failure.
      // With ICE connected and DTLS failed, both reported states become failed.
      if (dtlsFailed) newIce = IceConnectionState::kFailed;
      else if (dtlsClosed) newIce = IceConnectionState::kClosed;
      switch (newIce) {
        case IceConnectionState::kNew: newConn = PeerConnectionState::kNew; break;
        case IceConnectionState::kChecking: newConn = PeerConnectionState::kConnecting; break;
        case IceConnectionState::kConnected:
        case IceConnectionState::kCompleted:
          // Connected needs both layers: ICE with a working pair and DTLS past its handshake. ICE
          // alone leaves the connection at connecting.
          newConn = d == Transport::State::kConnected ? PeerConnectionState::kConnected : PeerConnectionState::kConnecting;
          break;
        case IceConnectionState::kDisconnected: newConn = PeerConnectionState::kDisconnected; break;
        case IceConnectionState::kFailed: newConn = PeerConnectionState::kFailed; break;
        case IceConnectionState::kClosed: newConn = PeerConnectionState::kClosed; break;
        default: newConn = PeerConnectionState::kNew;
      }
      iceChanged = newIce != iceState;
      connChanged = newConn != connState;
      iceState = newIce;
      connState = newConn;
    }
    // mu is released before the callbacks run, so they can call operations that take it, such as
    // ConnectionState or CreateOffer.
    std::lock_guard l(cbMu);
    if (isClosed()) return;
    if (iceChanged && onIceState) onIceState(newIce);
    if (connChanged && onConnState) onConnState(newConn);
  }

  // DTLS is up (its thread): the media half gets its keys and SCTP starts.
  void secureTransportUp() {
    std::lock_guard up(upMu);
    std::shared_ptr<MediaHooks> h;
    std::vector<std::shared_ptr<DataChannel>> chans;
    DtlsTransport* d;
    SctpOptions so;
    {
      std::lock_guard l(mu);
      // A set sctp means an earlier connected event did this work already, so a repeated one does
      // nothing. Once closed, nothing new is started that Close would have to stop.
      if (closed || sctp || !dtls) return;
      h = hooks;
      chans = channels;
      // The raw pointer stays good after mu is released, since dtls is set once and never replaced
      // while this object lives.
      d = dtls.get();
      so.remotePort = remoteSctpPort;
      so.remoteMaxMessageSize = remoteMaxMessage;
    }
    // The media half gets its keys before SCTP starts and before update can report connected, as
    // the DTLS handler calls update only after this method.
    if (h) h->OnSecureTransport(*d);
    so.dtlsClient = d->Role() == DtlsRole::kClient;
    so.maxRetransmissionTimeout = options.settings.sctpMaxRetransmissionTimeout;
    so.heartbeatInterval = options.settings.iceKeepAliveInterval;
    auto s = SctpTransport::New(d, so);
    for (auto& ch : chans) (void)s->AddChannel(ch);
    {
      std::lock_guard l(mu);
      // Stored before Start, so Close, which waits on upMu, finds the association and stops it
      // even when Start fails; a failure is only logged.
      sctp = s;
    }
    if (base::Error err = s->Start()) base::Logf("sctp: %v", err);
  }
};

PeerConnection::PeerConnection(std::shared_ptr<PeerConnectionImpl> impl) : impl_(std::move(impl)) {}

// Dropping the last handle closes the connection. A transport callback may briefly keep the
// implementation alive longer, but it finds closed set.
PeerConnection::~PeerConnection() { (void)Close(); }

// Builds an offer without changing the active ICE credentials. Those change only when
// SetLocalDescription reads them out of the offer's text, so an offer that is made and thrown away
// does not disturb a running connection.
base::Result<SessionDescription> PeerConnection::CreateOffer(const OfferOptions& options) {
  std::shared_ptr<MediaHooks> hooks;
  OfferTransport t;
  {
    std::lock_guard l(impl_->mu);
    if (impl_->closed) return base::Error::New("create offer: peer connection is closed");
    // The active fragment is empty until a local description is set, so each offer before that
    // gets fresh credentials. Later offers repeat the active pair unless a restart is asked for,
    // and repeating it is what keeps SetLocalDescription from gathering again.
    if (options.iceRestart || impl_->ufrag.empty()) {
      impl_->pendingUfrag = randomText(8);
      impl_->pendingPwd = randomText(24);
    } else {
      impl_->pendingUfrag = impl_->ufrag;
      impl_->pendingPwd = impl_->pwd;
    }
    hooks = impl_->hooks;
    t.iceUfrag = impl_->pendingUfrag;
    t.icePwd = impl_->pendingPwd;
    t.fingerprint = impl_->cert->Fingerprint();
    t.sessionId = impl_->sessionId;
    // The counter starts at 1, so the first offer carries version 2 and the next one 3. SDP uses
    // the rising number to mark a changed description within one session.
    t.sessionVersion = ++impl_->version;
    t.maxMessageSize = DataChannel::kMaxMessageSize;
  }
  std::vector<OfferMediaSection> media;
  if (hooks)
    for (auto& s : hooks->OfferSections()) media.push_back({s.mid, s.lines});
  // The data section's mid is the number of media sections: "2" after two of them, "0" when there
  // is no media.
  std::string appMid = std::to_string(media.size());
  {
    std::lock_guard l(impl_->mu);
    // Candidates go out with line index 0, so their mid must name whichever section comes first:
    // the first media section, or the data section if it is alone.
    impl_->firstMid = media.empty() ? appMid : media.front().mid;
  }
  return SessionDescription{SdpType::kOffer, WriteOffer(t, media, appMid)};
}

// Makes the offer current and starts gathering if its ICE credentials are new. Everything that can
// be checked is checked before any state changes, so a rejected offer leaves the previous
// description in place.
base::Error PeerConnection::SetLocalDescription(const SessionDescription& offer) {
  if (offer.type != SdpType::kOffer) return base::Error::New("set local description: this side only offers");
  ASSIGN_OR_RETURN(Sdp sdp, ParseSdp(offer.sdp));
  if (sdp.media.empty()) return base::Error::New("set local description: the offer has no media section");
  auto ufrag = sdp.MediaOrSessionAttribute(0, "ice-ufrag"), pwd = sdp.MediaOrSessionAttribute(0, "ice-pwd");
  auto fp = sdp.MediaOrSessionAttribute(0, "fingerprint");
  if (!ufrag || !pwd) return base::Error::New("set local description: the offer has no ICE credentials");
  bool gather;
  {
    std::lock_guard l(impl_->mu);
    if (impl_->closed) return base::Error::New("set local description: peer connection is closed");
    // The DTLS handshake will present this certificate, and a peer told another fingerprint would
    // refuse it, so a mismatch is caught here.
    if (!fp || *fp != impl_->cert->Fingerprint())
      return base::Error::New("set local description: the offer's fingerprint is not this connection's certificate");
    // A changed user fragment is the sign of a new ICE generation. The first offer always differs
    // from the empty initial value; setting the same offer twice gathers once.
    gather = *ufrag != impl_->ufrag;
    impl_->ufrag = *ufrag;
    impl_->pwd = *pwd;
    impl_->local = offer;
    if (gather) impl_->remote.reset();  // a restart waits for its own answer
  }
  // Called after the new fragment is stored, so candidates found now carry it, and with mu
  // released, because emitCandidate takes mu.
  if (gather) RETURN_IF_ERROR(impl_->ice->Gather(*ufrag, *pwd));
  return {};
}

std::optional<SessionDescription> PeerConnection::LocalDescription() const {
  std::lock_guard l(impl_->mu);
  return impl_->local;
}

// Applies the browser's answer. The first one also creates and starts DTLS; later ones, after a
// renegotiation or ICE restart, only refresh credentials, candidates and media, and keep the
// existing DTLS transport.
base::Error PeerConnection::SetRemoteDescription(const SessionDescription& answer) {
  if (answer.type != SdpType::kAnswer) return base::Error::New("set remote description: only answers are taken");
  ASSIGN_OR_RETURN(Sdp sdp, ParseSdp(answer.sdp));
  // The section count stands for "no application section". Otherwise app ends at the last such
  // section, and the credentials are read from it; without one they come from section 0.
  size_t app = sdp.media.size();
  for (size_t i = 0; i < sdp.media.size(); i++)
    if (sdp.media[i].media == "application") app = i;
  if (sdp.media.empty()) return base::Error::New("set remote description: the answer has no media section");
  size_t idx = app < sdp.media.size() ? app : 0;
  auto ufrag = sdp.MediaOrSessionAttribute(idx, "ice-ufrag"), pwd = sdp.MediaOrSessionAttribute(idx, "ice-pwd");
  auto fp = sdp.MediaOrSessionAttribute(idx, "fingerprint"), setup = sdp.MediaOrSessionAttribute(idx, "setup");
  if (!ufrag || !pwd) return base::Error::New("set remote description: the answer has no ICE credentials");
  if (!fp || fp->find(' ') == std::string::npos)
    return base::Error::New("set remote description: the answer has no usable fingerprint");
  DtlsRole role;
  // The roles are mirrored: a peer that is active opens the handshake, so this side serves. A
  // missing attribute is taken as active.
  if (!setup || *setup == "active") role = DtlsRole::kServer;
  else if (*setup == "passive") role = DtlsRole::kClient;
  else return base::Errorf("set remote description: a=setup:%s is not an answer's role", *setup);
  std::shared_ptr<MediaHooks> hooks;
  bool first;
  {
    std::lock_guard l(impl_->mu);
    if (impl_->closed) return base::Error::New("set remote description: peer connection is closed");
    if (!impl_->local) return base::Error::New("set remote description: no offer was made");
    // An accepted fingerprint holds at least the space checked above, so an empty stored value can
    // only mean that no answer was taken yet.
    first = impl_->remoteFingerprint.empty();
    // One DTLS association lasts through ICE restarts, and it was set up for the first
    // fingerprint, so a different one can't belong to it.
    if (!first && *fp != impl_->remoteFingerprint)
      return base::Error::New("set remote description: the answer's fingerprint changed");
    // secureTransportUp copies these values when it starts SCTP, so they have to be stored before
    // DTLS starts. Later answers do not alter a running association.
    if (app < sdp.media.size()) {
      impl_->remoteSctpPort = RemoteSctpPort(sdp.media[app]);
      impl_->remoteMaxMessage = RemoteMaxMessageSize(sdp.media[app]);
    }
    impl_->remoteFingerprint = *fp;
    impl_->remoteUfrag = *ufrag;
    impl_->remote = answer;
    hooks = impl_->hooks;
  }
  RETURN_IF_ERROR(impl_->ice->SetRemoteCredentials(*ufrag, *pwd));
  if (first) {
    DtlsTransport* dtls;
    {
      std::lock_guard l(impl_->mu);
      // Checked again because mu was released in between: a Close that ran meanwhile saw no DTLS
      // transport and would not stop one made now.
      if (impl_->closed) return base::Error::New("set remote description: peer connection is closed");
      impl_->dtls = std::make_unique<DtlsTransport>(impl_->ice.get(), DtlsOptions{impl_->cert, role, *fp});
      dtls = impl_->dtls.get();
    }
    // The implementation owns the transport and the transport owns this handler, so a strong
    // pointer would keep both alive for good.
    std::weak_ptr<PeerConnectionImpl> weak = impl_;
    // Handler and media sink are installed before Start, so neither the first state change nor an
    // early packet is missed.
    dtls->OnStateChange([weak](Transport::State s) {
      auto self = weak.lock();
      if (!self) return;
      if (s == Transport::State::kConnected) self->secureTransportUp();
      self->update();
    });
    if (hooks) dtls->SetMediaSink([hooks](ByteView p) { hooks->OnPacket(p); });
    // Fails when Close has stopped it meanwhile.
    RETURN_IF_ERROR(dtls->Start());
  }
  // One line for what the agent refused, however many the answer carried.
  size_t refused = 0;
  base::Error firstRefusal;
  // Candidates are taken from all sections. One that ICE refuses does not fail the answer, since
  // others may still connect. The counter is tested before it is raised, so with three refusals
  // only the first error is kept and the count ends at 3.
  for (const SdpMedia& m : sdp.media)
    for (const std::string& c : m.Attributes("candidate"))
      if (base::Error err = impl_->ice->AddRemoteCandidate("candidate:" + c); err && !refused++) firstRefusal = err;
  if (refused) base::Logf("answer candidates: %d refused, the first: %v", refused, firstRefusal);
  if (hooks) RETURN_IF_ERROR(hooks->ApplyAnswer(sdp));
  impl_->update();
  return {};
}

std::optional<SessionDescription> PeerConnection::RemoteDescription() const {
  std::lock_guard l(impl_->mu);
  return impl_->remote;
}

// Needs a remote description, and after a restart the new answer, because setting the restart
// offer clears the old one. A candidate with another generation's fragment is dropped and reported
// as success; one without a fragment is passed on.
base::Error PeerConnection::AddICECandidate(const IceCandidateInit& candidate) {
  {
    std::lock_guard l(impl_->mu);
    if (impl_->closed) return base::Error::New("add ice candidate: peer connection is closed");
    if (!impl_->remote) return base::Error::New("add ice candidate: no remote description");
    // A candidate of an earlier ICE generation has nothing to pair with.
    if (candidate.usernameFragment && !candidate.usernameFragment->empty() &&
        *candidate.usernameFragment != impl_->remoteUfrag)
      return {};
  }
  if (candidate.candidate.empty()) return {};  // end of candidates: nothing waits for it
  return impl_->ice->AddRemoteCandidate(candidate.candidate);
}

base::Result<std::shared_ptr<DataChannel>> PeerConnection::CreateDataChannel(const std::string& label,
                                                                           const DataChannelInit& init) {
  // The message that opens a channel in-band stores the label length in 16 bits, so 65535 is the
  // largest it can express.
  if (label.size() > 65535) return base::Error::New("create data channel: label longer than 65535 bytes");
  // That message has a single reliability parameter, so a channel can limit retransmissions or
  // lifetime, not both.
  if (init.maxRetransmits && init.maxPacketLifeTime)
    return base::Error::New("create data channel: maxRetransmits and maxPacketLifeTime both set");
  auto ch = std::make_shared<DataChannel>(label, init);
  std::shared_ptr<SctpTransport> sctp;
  {
    std::lock_guard l(impl_->mu);
    if (impl_->closed) return base::Error::New("create data channel: peer connection is closed");
    // A channel made before DTLS is up just waits in this list, from which secureTransportUp takes
    // it. Entries are never removed, so GetStats and Close also cover channels that have ended.
    impl_->channels.push_back(ch);
    sctp = impl_->sctp;
  }
  // Opened in-band on the running association: no renegotiation.
  if (sctp) RETURN_IF_ERROR(sctp->AddChannel(ch));
  return ch;
}

// Waits for a callback in flight, so the old one no longer runs once this returns. Nothing is
// replayed: candidates reported while no callback is set are lost, so register before
// SetLocalDescription starts gathering. The two state setters below work the same way.
void PeerConnection::OnICECandidate(std::function<void(const IceCandidateInit&)> cb) {
  std::lock_guard l(impl_->cbMu);
  impl_->onCandidate = std::move(cb);
}
void PeerConnection::OnICEConnectionStateChange(std::function<void(IceConnectionState)> cb) {
  std::lock_guard l(impl_->cbMu);
  impl_->onIceState = std::move(cb);
}
void PeerConnection::OnConnectionStateChange(std::function<void(PeerConnectionState)> cb) {
  std::lock_guard l(impl_->cbMu);
  impl_->onConnState = std::move(cb);
}

// update stops recording once closed is set, so the stored state freezes at its last value and the
// flag has to override it here and in ConnectionState.
IceConnectionState PeerConnection::ICEConnectionState() const {
  std::lock_guard l(impl_->mu);
  return impl_->closed ? IceConnectionState::kClosed : impl_->iceState;
}

PeerConnectionState PeerConnection::ConnectionState() const {
  std::lock_guard l(impl_->mu);
  return impl_->closed ? PeerConnectionState::kClosed : impl_->connState;
}

StatsReport PeerConnection::GetStats() const {
  StatsReport r;
  r.candidatePairs = impl_->ice->CandidatePairs();
  std::shared_ptr<MediaHooks> hooks;
  std::vector<std::shared_ptr<DataChannel>> chans;
  {
    // Only the shared pointers are copied under mu; the channels and the media hook are then
    // queried without it, so a slow answer doesn't hold up other operations.
    std::lock_guard l(impl_->mu);
    hooks = impl_->hooks;
    chans = impl_->channels;
  }
  for (auto& ch : chans) r.dataChannels.push_back({ch->Label(), DataChannelStateName(ch->ReadyState())});
  if (hooks) hooks->FillStats(r);
  return r;
}

// The order matters: mark closed, wait out callbacks, wait out DTLS start-up, and only then
// collect what there is to stop. A repeated call returns at once, even if the first is still at
// work.
base::Error PeerConnection::Close() {
  {
    std::lock_guard l(impl_->mu);
    if (impl_->closed) return {};
    impl_->closed = true;
  }
  {
    // Waits out a callback in flight; none starts after this.
    std::lock_guard l(impl_->cbMu);
  }
  {
    // Waits out DTLS coming up on its thread; it does nothing once closed.
    std::lock_guard up(impl_->upMu);
  }
  std::shared_ptr<MediaHooks> hooks;
  std::shared_ptr<SctpTransport> sctp;
  DtlsTransport* dtls;
  std::vector<std::shared_ptr<DataChannel>> chans;
  {
    // After the waits above, sctp and dtls are final, since their setters check closed under mu.
    // The stops run with mu released because the transports' handlers take it.
    std::lock_guard l(impl_->mu);
    hooks = impl_->hooks;
    sctp = impl_->sctp;
    dtls = impl_->dtls.get();
    chans = impl_->channels;
  }
  // Media first: no packet reaches it from now on (this waits out one being
  // handed over), and its pacer and timers stop sending while the transports
  // below still carry them. Then top down, so the ABORT and close_notify
  // still reach the peer.
  if (dtls) dtls->SetMediaSink(nullptr);
  if (hooks) hooks->OnClose();
  if (sctp) sctp->Stop();
  if (dtls) dtls->Stop();
  impl_->ice->Stop();
  for (auto& ch : chans) ch->setClosed();
  return {};
}

// Set this before the first answer: the packet sink is bound to the hooks present then, and the
// keys go to those present when DTLS connects. Later hooks would see offers and answers but no
// packets.
void PeerConnection::SetMediaHooks(std::shared_ptr<MediaHooks> hooks) {
  std::lock_guard l(impl_->mu);
  impl_->hooks = std::move(hooks);
}
const std::shared_ptr<MediaEngine>& PeerConnection::mediaEngine() const { return impl_->options.mediaEngine; }
const std::shared_ptr<InterceptorRegistry>& PeerConnection::interceptors() const {
  return impl_->options.interceptors;
}
const Settings& PeerConnection::settings() const { return impl_->options.settings; }
base::Clock& PeerConnection::clock() const {
  return impl_->options.clock ? *impl_->options.clock : base::RealClock();
}

API::API(APIOptions options) : options_(std::move(options)) {}

// Validates the whole configuration before creating anything, then wires ICE to the
// implementation. Each listed server must have at least one URL, all of which parse as TURN, and
// both credentials.
base::Result<std::shared_ptr<PeerConnection>> API::NewPeerConnection(const Configuration& config) const {
  for (const IceServer& s : config.iceServers) {
    if (s.urls.empty()) return base::Error::New("peer connection: an ICE server has no URL");
    for (const std::string& url : s.urls) {
      auto u = ParseTurnUrl(url);
      if (!u.ok()) return base::Errorf("peer connection: %w", u.error());
    }
    if (s.username.empty() || s.credential.empty())
      return base::Error::New("peer connection: a TURN server needs a user name and a credential");
  }
  // The default policy is relay, so a default Configuration without servers is refused here. An
  // empty list passes only with kAll.
  if (config.iceServers.empty() && config.iceTransportPolicy == IceTransportPolicy::kRelay)
    return base::Error::New("peer connection: relay-only without an ICE server");
  // Done here, not when DTLS comes up: the first association of a process
  // that set the library up then, with the browser's INIT crossing ours,
  // sometimes came up without the browser ever sending on its channels.
  SctpTransport::Prepare();
  auto impl = std::make_shared<PeerConnectionImpl>();
  impl->options = options_;
  impl->config = config;
  ASSIGN_OR_RETURN(impl->cert, Certificate::Generate());
  IceOptions io;
  io.servers = config.iceServers;
  io.relayOnly = config.iceTransportPolicy != IceTransportPolicy::kAll;
  io.disconnectedTimeout = options_.settings.iceDisconnectedTimeout;
  io.failedTimeout = options_.settings.iceFailedTimeout;
  io.tlsCaFile = options_.settings.turnTrustFile;
  io.packetFilter = options_.settings.packetFilter;
  io.clock = options_.clock;
  // ICE is owned by the implementation and keeps the three handlers below, so they hold it weakly;
  // strong pointers would form a cycle that never frees.
  std::weak_ptr<PeerConnectionImpl> weak = impl;
  io.onSilence = [weak] {
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<SctpTransport> sctp;
    {
      std::lock_guard l(self->mu);
      sctp = self->sctp;
    }
    // Requested after mu is released, on a shared copy that keeps the association alive for the
    // call. Before SCTP exists there is nothing to probe.
    if (sctp) sctp->RequestHeartbeat();
  };
  impl->ice = std::make_unique<IceTransport>(std::move(io));
  impl->ice->OnLocalCandidate([weak](const std::string& line) {
    if (auto self = weak.lock()) self->emitCandidate(line);
  });
  // The state passed in is ignored: update asks ICE for its current one and combines it with DTLS.
  // Both handlers are set before Start so no event goes unheard.
  impl->ice->OnIceState([weak](IceConnectionState) {
    if (auto self = weak.lock()) self->update();
  });
  RETURN_IF_ERROR(impl->ice->Start());
  // The constructor is private to PeerConnection and its friend API, so std::make_shared could not
  // call it.
  return std::shared_ptr<PeerConnection>(new PeerConnection(impl));
}

// The switch has no default, so a compiler that warns about unhandled enumerators points at a
// newly added state. The last return serves values outside the enum. PeerConnectionStateName
// follows the same pattern.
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
