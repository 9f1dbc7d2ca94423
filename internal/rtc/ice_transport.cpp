/*
 * Carries datagrams to a peer through a libnice agent that runs on its own GLib thread. Gather
 * only records a request; a resolver thread looks up the relay hosts and posts startStream to the
 * GLib thread, which replaces the old stream and starts gathering. Remote credentials and
 * candidates that arrive before the stream exists wait under mu_ and are handed over then.
 * Received packets set lastRecvNs_, from which a timer on the same loop and Send judge whether the
 * peer is still there. Start must come before Gather, and Stop ends the resolver first, then the
 * agent, then the loop.
 */
#include "internal/rtc/ice_transport.h"

#include <agent.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <sstream>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/rtc/tls_forwarder.h"
#include "internal/rtc/turn_url.h"

namespace rtc {
namespace {

constexpr std::chrono::milliseconds kTick{100};
constexpr guint kCloseStunTimeoutMs = 200;
constexpr guint kCloseDeadlineMs = 3000;

int64_t nowNs(base::Clock& c) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(c.Now().time_since_epoch()).count();
}

// This text doubles as the candidate's id: onSelectedPair finds a remote candidate by comparing
// these strings, so both sides of the comparison must be made here.
std::string addressKey(const NiceAddress& a) {
  char ip[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&a, ip);
  return base::Sprintf("%s:%d", ip, nice_address_get_port(&a));
}

const char* typeName(NiceCandidateType t) {
  switch (t) {
    case NICE_CANDIDATE_TYPE_HOST: return "host";
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: return "srflx";
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: return "prflx";
    case NICE_CANDIDATE_TYPE_RELAYED: return "relay";
  }
  return "unknown";
}

std::vector<std::string> lookUp(const std::string& host) {
  std::vector<std::string> out;
  addrinfo hints{};
  hints.ai_family = AF_INET;  // the relays this stack allocates are IPv4
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char ip[NI_MAXHOST];
    if (getnameinfo(a->ai_addr, a->ai_addrlen, ip, sizeof ip, nullptr, 0, NI_NUMERICHOST) == 0) {
      std::string s(ip);
      // Keeps the order of the answer and drops repeats; runResolver uses the first entry only.
      if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    }
  }
  freeaddrinfo(res);
  return out;
}

// runFunction and deleteFunction fit a std::function into GLib's callback pair: the source runs it
// once and removes itself, and the destroy notify frees it even if the context goes away before it
// ran.
gboolean runFunction(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void deleteFunction(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

IceTransport::IceTransport(IceOptions options) : options_(std::move(options)) {}

IceTransport::~IceTransport() { Stop(); }

base::Error IceTransport::Start() {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  // Consent is kept by onTick, not by libnice's checks (see the header).
  agent_ = nice_agent_new_full(context_, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_ICE_TRICKLE);
  if (!agent_) return base::Error::New("ice: libnice agent could not be made");
  for (const std::string& ip : options_.localAddresses) {
    NiceAddress a;
    nice_address_init(&a);
    if (!nice_address_set_from_string(&a, ip.c_str()) || !nice_agent_add_local_address(agent_, &a))
      return base::Errorf("ice: local address %q is not usable", ip);
  }
  // We always offer, so we control (RFC 8445 section 6.1.1).
  g_object_set(agent_, "controlling-mode", TRUE, "force-relay", options_.relayOnly ? TRUE : FALSE, "upnp", FALSE,
               "ice-tcp", TRUE, nullptr);
  g_signal_connect(agent_, "new-candidate-full", G_CALLBACK(&IceTransport::onCandidate), this);
  g_signal_connect(agent_, "component-state-changed", G_CALLBACK(&IceTransport::onComponentState), this);
  g_signal_connect(agent_, "new-selected-pair-full", G_CALLBACK(&IceTransport::onSelectedPair), this);
  armTick(kTick);
  glib_ = std::jthread([this] {
    // Makes this context the default for the thread, so that the completion of
    // nice_agent_close_async, called on this thread, is delivered to this loop and not to the
    // global one.
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  resolver_ = std::jthread([this](std::stop_token stop) { runResolver(stop); });
  return Transport::Start();
}

void IceTransport::invokeAndWait(std::function<void()> fn) {
  // On the loop's own thread, waiting would block the very loop that must run fn, so it is called
  // directly.
  if (std::this_thread::get_id() == glib_.get_id()) {
    fn();
    return;
  }
  std::promise<void> done;
  auto* call = new std::function<void()>([&] {
    fn();
    done.set_value();
  });
  g_main_context_invoke_full(context_, G_PRIORITY_HIGH, &runFunction, call, &deleteFunction);
  done.get_future().wait();
}

void IceTransport::Stop() {
  // The first caller does the work; without a context Start has not run and there is nothing to
  // undo.
  if (stopped_.exchange(true) || !context_) return;
  // Waits out a name lookup under way; nothing is posted after it.
  resolver_.request_stop();
  resolveCv_.notify_all();
  if (resolver_.joinable()) resolver_.join();
  // Nothing libnice's thread may touch is freed before the loop ends.
  invokeAndWait([this] {
    unsigned stream;
    {
      std::lock_guard lock(mu_);
      stream = streamId_;
      // From here Send finds no stream, and the callbacks that compare streamId_ ignore what still
      // comes.
      streamId_ = 0;
    }
    g_signal_handlers_disconnect_by_data(agent_, this);
    // Finds the tick by its user data. This must happen before the deadline source is attached
    // below with the same user data, or the lookup could return that one.
    if (GSource* s = g_main_context_find_source_by_user_data(context_, this)) g_source_destroy(s);
    if (stream) nice_agent_attach_recv(agent_, stream, 1, context_, nullptr, nullptr);
    // The TURN allocations are released (refreshes of lifetime 0) before the
    // agent goes; short STUN timers bound how long a dead server can hold that.
    g_object_set(agent_, "stun-initial-timeout", kCloseStunTimeoutMs, "stun-max-retransmissions", 2u,
                 "stun-reliable-timeout", kCloseStunTimeoutMs * 4, nullptr);
    nice_agent_close_async(agent_, &IceTransport::onClosed, this);
    // The reference is kept in closeDeadline_ so that onClosed can cancel the timer; whichever of
    // the two handlers runs first releases it and quits the loop.
    closeDeadline_ = g_timeout_source_new(kCloseDeadlineMs);
    g_source_set_callback(closeDeadline_, &IceTransport::onCloseDeadline, this, nullptr);
    g_source_attach(closeDeadline_, context_);
  });
  glib_.join();
  {
    std::lock_guard lock(mu_);
    // Only now: releasing an allocation made through a TLS forwarder needs that forwarder, so they
    // outlive the loop.
    forwarders_.clear();
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
  loop_ = nullptr;
  context_ = nullptr;
  Transport::Stop();
  // A failure stays visible after Stop. The value is stored directly, without setIceState, so no
  // state callback runs for kClosed.
  if (iceState_.load() != IceConnectionState::kFailed) iceState_ = IceConnectionState::kClosed;
}

void IceTransport::onClosed(GObject*, GAsyncResult*, void* p) {
  auto* self = static_cast<IceTransport*>(p);
  if (self->closeDeadline_) {
    g_source_destroy(self->closeDeadline_);
    g_source_unref(self->closeDeadline_);
    self->closeDeadline_ = nullptr;
  }
  self->releaseAgent();
  g_main_loop_quit(self->loop_);
}

int IceTransport::onCloseDeadline(void* p) {
  auto* self = static_cast<IceTransport*>(p);
  // The pending close keeps the agent alive; it is given up with the loop.
  base::Logf("ice: TURN allocations not released within %d ms", kCloseDeadlineMs);
  g_source_unref(self->closeDeadline_);
  self->closeDeadline_ = nullptr;
  self->releaseAgent();
  g_main_loop_quit(self->loop_);
  return G_SOURCE_REMOVE;
}

base::Error IceTransport::Gather(const std::string& ufrag, const std::string& pwd) {
  if (stopped_.load() || !context_) return base::Error::New("ice: closed");
  if (options_.servers.empty() && options_.relayOnly) return base::Error::New("ice: relay-only without a TURN server");
  unsigned gen;
  {
    std::lock_guard lock(mu_);
    // Each call gets a new number; startStream compares it and drops work for a number that is no
    // longer the latest.
    gen = ++generation_;
    localUfrag_ = ufrag;
    localPwd_ = pwd;
    // The remote side is forgotten, so SetRemoteCredentials and AddRemoteCandidate for this
    // session must come after Gather, or their values are lost.
    remoteUfrag_.clear();
    remotePwd_.clear();
    pendingRemote_.clear();
    remoteCount_ = 0;
  }
  {
    std::lock_guard lock(resolveMu_);
    // One slot, not a queue: if 4 still waits when 5 is written, only 5 is resolved. Zero means no
    // request.
    resolveRequest_ = gen;
  }
  resolveCv_.notify_one();
  return {};
}

// Host names are resolved here, away from both the callers and libnice's
// thread; a gathering that a later one replaced while it waited is skipped.
void IceTransport::runResolver(std::stop_token stop) {
  while (true) {
    unsigned gen;
    {
      std::unique_lock lock(resolveMu_);
      if (!resolveCv_.wait(lock, stop, [&] { return resolveRequest_ != 0; })) return;
      gen = std::exchange(resolveRequest_, 0);
    }
    std::vector<std::pair<IceServer, std::vector<std::string>>> resolved;
    for (const IceServer& s : options_.servers) {
      std::vector<std::string> ips;
      for (const std::string& url : s.urls) {
        // A lookup cannot be interrupted, so stopping is checked between names and Stop waits for
        // at most the one in progress.
        if (stop.stop_requested()) return;
        auto u = ParseTurnUrl(url);
        if (!u.ok()) {
          base::Logf("%v", u.error());
          continue;
        }
        auto found = options_.resolve ? options_.resolve(u->host) : lookUp(u->host);
        if (found.empty()) base::Logf("ice server %s: host name %q did not resolve", url, u->host);
        ips.push_back(found.empty() ? "" : found.front());
      }
      resolved.emplace_back(s, std::move(ips));
    }
    if (stop.stop_requested() || stopped_.load()) return;
    // Posted to the loop because startStream uses agent_ without mu_, and releaseAgent clears it
    // on that same thread.
    auto* call = new std::function<void()>(
        [this, gen, resolved = std::move(resolved)]() mutable { startStream(gen, std::move(resolved)); });
    g_main_context_invoke_full(context_, G_PRIORITY_DEFAULT, &runFunction, call, &deleteFunction);
  }
}

void IceTransport::startStream(unsigned gen, std::vector<std::pair<IceServer, std::vector<std::string>>> resolved) {
  if (stopped_.load() || !agent_) return;
  unsigned old;
  std::string ufrag, pwd;
  std::vector<std::unique_ptr<TlsForwarder>> oldForwarders;
  {
    std::lock_guard lock(mu_);
    // Another Gather may have come while names were resolved; its own call will follow.
    if (gen != generation_) return;
    old = streamId_;
    streamId_ = 0;
    ufrag = localUfrag_;
    pwd = localPwd_;
    // Moved out so that the old forwarders are destroyed after mu_ is released.
    oldForwarders = std::move(forwarders_);
    forwarders_.clear();
    locals_.clear();
    remotes_.clear();
    selectedLocal_.clear();
    selectedRemote_.clear();
    everConnected_ = false;
    componentFailed_ = false;
  }
  // Send is refused from here until the new stream connects, and a consent loss on the old one no
  // longer counts.
  live_ = false;
  consentLost_ = false;
  if (old) {
    // A null callback detaches the receiver, so no packet of the old stream reaches onRecv, which
    // does not check the stream.
    nice_agent_attach_recv(agent_, old, 1, context_, nullptr, nullptr);
    nice_agent_remove_stream(agent_, old);
  }
  oldForwarders.clear();
  unsigned stream = nice_agent_add_stream(agent_, 1);
  if (stream == 0) {
    base::Logf("ice: libnice refused a new stream");
    setIceState(IceConnectionState::kFailed);
    return;
  }
  // Replaces the credentials libnice made up for the stream with the ones given to Gather, which
  // the caller knows.
  nice_agent_set_local_credentials(agent_, stream, ufrag.c_str(), pwd.c_str());
  // libnice never gathers on loopback; a relay on loopback (a local TURN
  // server) is only reachable from a loopback base, so give it one.
  bool loopbackRelay = false;
  for (auto& [server, ips] : resolved)
    for (const auto& ip : ips) loopbackRelay |= ip.rfind("127.", 0) == 0;
  if (loopbackRelay && options_.relayOnly && !loopbackAdded_) {
    NiceAddress lo;
    nice_address_init(&lo);
    if (nice_address_set_from_string(&lo, "127.0.0.1")) loopbackAdded_ = nice_agent_add_local_address(agent_, &lo);
  }
  std::vector<std::unique_ptr<TlsForwarder>> forwarders;
  for (auto& [server, ips] : resolved) {
    for (size_t i = 0; i < server.urls.size() && i < ips.size(); i++) {
      if (ips[i].empty()) continue;
      auto u = ParseTurnUrl(server.urls[i]);
      if (!u.ok()) continue;
      std::string ip = ips[i];
      unsigned port = u->port;
      NiceRelayType type = u->tcp ? NICE_RELAY_TYPE_TURN_TCP : NICE_RELAY_TYPE_TURN_UDP;
      if (u->secure) {
        // libnice's own TLS relay type is plain TCP outside its Google/MSOC modes.
        auto fwd = TlsForwarder::Start({u->host, ip, u->port, options_.tlsCaFile});
        if (!fwd.ok()) {
          base::Logf("ice server %s: %v", server.urls[i], fwd.error());
          continue;
        }
        ip = "127.0.0.1";
        port = (*fwd)->Port();
        forwarders.push_back(std::move(*fwd));
      }
      if (!nice_agent_set_relay_info(agent_, stream, 1, ip.c_str(), port, server.username.c_str(),
                                     server.credential.c_str(), type))
        base::Logf("ice server %s: libnice refused the relay %s:%d", server.urls[i], ip, port);
    }
  }
  nice_agent_attach_recv(agent_, stream, 1, context_, &IceTransport::onRecv, this);
  std::vector<std::string> pending;
  std::string rufrag, rpwd;
  {
    std::lock_guard lock(mu_);
    // The stream is published before gathering, since onCandidate drops candidates whose stream is
    // not streamId_. Taking the waiting candidates under the same lock means none is missed: one
    // that arrives now is either in the list or finds the new stream.
    streamId_ = stream;
    forwarders_ = std::move(forwarders);
    pending = std::move(pendingRemote_);
    pendingRemote_.clear();
    rufrag = remoteUfrag_;
    rpwd = remotePwd_;
  }
  if (!nice_agent_gather_candidates(agent_, stream)) {
    base::Logf("ice: gathering could not start");
    setIceState(IceConnectionState::kFailed);
    return;
  }
  if (!rufrag.empty()) nice_agent_set_remote_credentials(agent_, stream, rufrag.c_str(), rpwd.c_str());
  for (const auto& line : pending) {
    if (base::Error err = addToAgent(stream, line)) base::Logf("ice: %v", err);
  }
}

base::Error IceTransport::SetRemoteCredentials(const std::string& ufrag, const std::string& pwd) {
  if (ufrag.empty() || pwd.empty()) return base::Error::New("ice: remote description has no ice-ufrag or ice-pwd");
  unsigned stream;
  std::vector<std::string> pending;
  {
    std::lock_guard lock(mu_);
    remoteUfrag_ = ufrag;
    remotePwd_ = pwd;
    stream = streamId_;
    if (stream) pending = std::exchange(pendingRemote_, {});
  }
  if (AgentRef agent = agentRef(); stream && agent)
    nice_agent_set_remote_credentials(agent.get(), stream, ufrag.c_str(), pwd.c_str());
  for (const auto& line : pending) {
    if (base::Error err = addToAgent(stream, line)) base::Logf("ice: %v", err);
  }
  // Only the first step out of kNew is made here; a connected or failed state is left alone.
  if (iceState_.load() == IceConnectionState::kNew) setIceState(IceConnectionState::kChecking);
  return {};
}

base::Error IceTransport::AddRemoteCandidate(const std::string& input) {
  std::string line = input.rfind("a=", 0) == 0 ? input.substr(2) : input;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.pop_back();
  std::istringstream in(line);
  std::vector<std::string> t;
  for (std::string w; in >> w;) t.push_back(w);
  // The words were split on whitespace: t[1] is the component, t[2] the transport, t[4] the
  // address, t[6] the word typ and t[7] the type. Anything after these eight is allowed and passed
  // on.
  if (t.size() < 8 || t[0].rfind("candidate:", 0) != 0 || t[6] != "typ")
    return base::Errorf("ice candidate %q: not of the form \"candidate:<foundation> <component> <transport> "
                        "<priority> <address> <port> typ <type>\"", line.substr(0, 120));
  std::string transport = t[2];
  std::transform(transport.begin(), transport.end(), transport.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::string& address = t[4];
  std::string lowerAddr = address;
  std::transform(lowerAddr.begin(), lowerAddr.end(), lowerAddr.begin(), [](unsigned char c) { return std::tolower(c); });
  // Needs more than the six characters of .local, so that there is a name before it. The
  // lower-case copy also catches .LOCAL and FE80:.
  bool mdns = lowerAddr.size() > 6 && lowerAddr.compare(lowerAddr.size() - 6, 6, ".local") == 0;
  bool linkLocal = lowerAddr.rfind("fe80:", 0) == 0;
  // Returns before the count below, so ignored candidates do not use up the limit.
  if (transport != "udp" || mdns || linkLocal || t[1] != "1") return {};  // unusable here: ignored
  unsigned stream;
  {
    std::lock_guard lock(mu_);
    if (remoteCount_ >= kMaxRemoteCandidates)
      return base::Errorf("ice: more than %d remote candidates", kMaxRemoteCandidates);
    // Counts waiting candidates too, so the limit bounds pendingRemote_ as well as what libnice
    // gets.
    remoteCount_++;
    stream = streamId_;
    if (!stream || remoteUfrag_.empty()) {
      pendingRemote_.push_back(line);
      return {};
    }
  }
  return addToAgent(stream, line);
}

base::Error IceTransport::addToAgent(unsigned stream, const std::string& line) {
  AgentRef agent = agentRef();
  if (!agent) return base::Error::New("ice: closed");
  std::string sdp = "a=" + line;
  NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(agent.get(), stream, sdp.c_str());
  if (!c) return base::Errorf("ice candidate %q: not understood", line.substr(0, 120));
  // A one-element list on the stack. The address and type are copied out before the candidate is
  // freed.
  GSList list{c, nullptr};
  int added = nice_agent_set_remote_candidates(agent.get(), stream, 1, &list);
  std::string key = addressKey(c->addr);
  std::string type = typeName(c->type);
  nice_candidate_free(c);
  if (added < 0) return base::Errorf("ice candidate %q: refused by the agent", line.substr(0, 120));
  std::lock_guard lock(mu_);
  // The stream may have been replaced during the call; its candidate must not appear in the new
  // one's stats.
  if (stream == streamId_) remotes_.push_back({key, type, line});
  return {};
}

void IceTransport::releaseAgent() {
  NiceAgent* agent;
  {
    std::lock_guard lock(mu_);
    agent = std::exchange(agent_, nullptr);
  }
  if (agent) g_object_unref(agent);
}

// Callers on other threads hold their own reference, so the agent stays alive through their call
// even when releaseAgent runs meanwhile.
IceTransport::AgentRef IceTransport::agentRef() const {
  std::lock_guard lock(mu_);
  return AgentRef(agent_ ? static_cast<NiceAgent*>(g_object_ref(agent_)) : nullptr, [](NiceAgent* a) { g_object_unref(a); });
}

bool IceTransport::Send(ByteView data) {
  // A packet the filter holds back is reported as sent, so the layer above sees loss on the way
  // and not a refusal.
  if (options_.packetFilter && !options_.packetFilter(PacketDirection::kOutbound, data)) return true;
  unsigned stream;
  {
    std::lock_guard lock(mu_);
    stream = streamId_;
  }
  if (!stream || !live_.load() || consentExpired()) return false;
  AgentRef agent = agentRef();
  if (!agent) return false;
  int n = nice_agent_send(agent.get(), stream, 1, static_cast<guint>(data.size()), reinterpret_cast<const gchar*>(data.data()));
  if (n < 0) return false;
  bytesSent_ += data.size();
  return true;
}

void IceTransport::OnLocalCandidate(std::function<void(const std::string&)> cb) {
  std::lock_guard lock(mu_);
  onLocal_ = std::move(cb);
}

void IceTransport::OnIceState(std::function<void(IceConnectionState)> cb) {
  std::lock_guard lock(mu_);
  onState_ = std::move(cb);
}

void IceTransport::setIceState(IceConnectionState s) {
  // Repeating the current state calls nobody. The callback is copied and run without mu_, so it
  // may call back into methods that lock it.
  if (iceState_.exchange(s) == s) return;
  std::function<void(IceConnectionState)> cb;
  {
    std::lock_guard lock(mu_);
    cb = onState_;
  }
  if (cb) cb(s);
}

void IceTransport::onRecv(NiceAgent*, unsigned stream, unsigned, unsigned len, char* buf, void* p) {
  auto* self = static_cast<IceTransport*>(p);
  ByteView data(reinterpret_cast<const uint8_t*>(buf), len);
  // A filtered packet does not count as a sign of life: lastRecvNs_ stays as it was.
  if (self->options_.packetFilter && !self->options_.packetFilter(PacketDirection::kInbound, data)) return;
  self->lastRecvNs_ = nowNs(self->clock());
  self->bytesReceived_ += len;
  // A packet brings a disconnected transport back at once, without waiting for the tick. One that
  // has reached kFailed is not revived here.
  if (self->iceState_.load() == IceConnectionState::kDisconnected && self->live_.load())
    self->setIceState(IceConnectionState::kConnected);
  self->Recv(data);
}

void IceTransport::onCandidate(NiceAgent* agent, NiceCandidate* cand, void* p) {
  auto* self = static_cast<IceTransport*>(p);
  // With relayOnly, host and reflexive addresses are neither told to the callback nor listed in
  // the stats.
  if (self->options_.relayOnly && cand->type != NICE_CANDIDATE_TYPE_RELAYED) return;
  if (cand->transport != NICE_CANDIDATE_TRANSPORT_UDP) return;
  gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, cand);
  if (!sdp) return;
  std::string line(sdp);
  g_free(sdp);
  if (line.rfind("a=", 0) == 0) line = line.substr(2);
  std::function<void(const std::string&)> cb;
  {
    std::lock_guard lock(self->mu_);
    if (cand->stream_id != self->streamId_) return;
    self->locals_.push_back({addressKey(cand->addr), typeName(cand->type), line});
    cb = self->onLocal_;
  }
  if (cb) cb(line);
}

void IceTransport::onComponentState(NiceAgent*, unsigned stream, unsigned, unsigned state, void* p) {
  auto* self = static_cast<IceTransport*>(p);
  {
    std::lock_guard lock(self->mu_);
    if (stream != self->streamId_) return;
    if (state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY) self->everConnected_ = true;
    if (state == NICE_COMPONENT_STATE_FAILED) self->componentFailed_ = true;
  }
  switch (state) {
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY:
      // The silence clock starts at the connection; otherwise the next tick would measure from an
      // older packet or the initial value.
      self->lastRecvNs_ = nowNs(self->clock());
      self->live_ = true;
      self->setIceState(IceConnectionState::kConnected);
      self->ChangeState(State::kConnected);
      break;
    case NICE_COMPONENT_STATE_FAILED:
      self->live_ = false;
      self->setIceState(IceConnectionState::kFailed);
      self->ChangeState(State::kFailed);
      break;
    default:
      break;
  }
}

void IceTransport::onSelectedPair(NiceAgent*, unsigned stream, unsigned, NiceCandidate* local, NiceCandidate* remote,
                                  void* p) {
  auto* self = static_cast<IceTransport*>(p);
  std::lock_guard lock(self->mu_);
  if (stream != self->streamId_) return;
  self->selectedLocal_ = addressKey(local->addr);
  self->selectedRemote_ = addressKey(remote->addr);
  bool known = false;
  // A peer-reflexive candidate was never signalled, so it is added here with an empty line;
  // otherwise the selected pair would be absent from CandidatePairs.
  for (const auto& r : self->remotes_) known |= r.id == self->selectedRemote_;
  if (!known) self->remotes_.push_back({self->selectedRemote_, typeName(remote->type), ""});
}

// The loss is latched: packets that arrive later do not restore it, only startStream clears it.
// Both Send and the tick call this, and the exchange makes sure that just one of them logs.
bool IceTransport::consentExpired() {
  if (consentLost_.load()) return true;
  if (std::chrono::nanoseconds(nowNs(clock()) - lastRecvNs_.load()) < kConsentTimeout) return false;
  if (!consentLost_.exchange(true))
    base::Logf("ice: nothing came from the peer for %d s: consent to send is lost", kConsentTimeout.count());
  return true;
}

// Gives the wait until the earliest moment at which silence could matter. With 5 s as the smallest
// limit and the last packet 1.2 s ago, the next check is due in 3800 ms. While not connected, or
// once the limit has passed, checks run at kTick.
std::chrono::milliseconds IceTickDelay(IceConnectionState state, bool live, std::chrono::nanoseconds sinceRecv,
                                       std::chrono::milliseconds disconnectedTimeout,
                                       std::chrono::milliseconds failedTimeout) {
  if (!live || state != IceConnectionState::kConnected) return kTick;
  const std::chrono::nanoseconds first =
      std::min<std::chrono::nanoseconds>({disconnectedTimeout, failedTimeout, kConsentTimeout});
  if (sinceRecv >= first) return kTick;
  // Rounded up: a tick a little early would only find nothing due.
  return std::chrono::ceil<std::chrono::milliseconds>(first - sinceRecv);
}

void IceTransport::armTick(std::chrono::milliseconds delay) {
  tickDelayMs_ = delay.count();
  GSource* tick = g_timeout_source_new(static_cast<guint>(delay.count()));
  g_source_set_callback(tick, &IceTransport::onTick, this, nullptr);
  g_source_attach(tick, context_);
  g_source_unref(tick);  // the context holds it; destroyed with the context
}

int IceTransport::onTick(void* p) {
  auto* self = static_cast<IceTransport*>(p);
  self->checkState();
  std::chrono::milliseconds next = kTick;
  // A replaced clock can jump without real time passing, so a long real wait computed from it
  // could miss its deadlines; kTick is kept then.
  if (&self->clock() == &base::RealClock()) {
    next = IceTickDelay(self->iceState_.load(), self->live_.load(),
                        std::chrono::nanoseconds(nowNs(self->clock()) - self->lastRecvNs_.load()),
                        self->options_.disconnectedTimeout, self->options_.failedTimeout);
  }
  // A GLib timeout keeps its period, so a new delay needs a new source. Returning G_SOURCE_REMOVE
  // ends the old one, which leaves a single tick.
  if (next.count() == self->tickDelayMs_.load()) return G_SOURCE_CONTINUE;
  self->armTick(next);
  return G_SOURCE_REMOVE;
}

void IceTransport::checkState() {
  if (!live_.load()) return;
  if (consentExpired()) {
    live_ = false;
    setIceState(IceConnectionState::kFailed);
    return;
  }
  auto state = iceState_.load();
  if (state != IceConnectionState::kConnected && state != IceConnectionState::kDisconnected) return;
  auto since = std::chrono::nanoseconds(nowNs(clock()) - lastRecvNs_.load());
  if (since >= options_.failedTimeout) {
    live_ = false;
    setIceState(IceConnectionState::kFailed);
  } else if (since >= options_.disconnectedTimeout && state == IceConnectionState::kConnected) {
    setIceState(IceConnectionState::kDisconnected);
  } else if (state == IceConnectionState::kDisconnected && ++silentTicks_ % 2 == 0 && options_.onSilence) {
    // While disconnected the tick is 100 ms, and every second one gets here, so onSilence runs
    // about every 200 ms.
    options_.onSilence();
  }
}

size_t IceTransport::RemoteCandidateCount() const {
  std::lock_guard lock(mu_);
  return remotes_.size();
}

std::vector<CandidatePairStats> IceTransport::CandidatePairs() const {
  std::vector<CandidatePairStats> out;
  std::lock_guard lock(mu_);
  // Each local is paired with each remote, so 2 locals and 3 remotes give 6 entries; libnice is
  // not asked for its own check list.
  for (size_t i = 0; i < locals_.size(); i++) {
    for (size_t j = 0; j < remotes_.size(); j++) {
      CandidatePairStats s;
      s.localCandidateId = "L" + locals_[i].id;
      s.remoteCandidateId = "R" + remotes_[j].id;
      s.id = s.localCandidateId + "_" + s.remoteCandidateId;
      s.localCandidateType = locals_[i].type;
      s.remoteCandidateType = remotes_[j].type;
      bool selected = locals_[i].id == selectedLocal_ && remotes_[j].id == selectedRemote_;
      if (selected && everConnected_) {
        s.state = "succeeded";
        s.nominated = true;
        s.responsesReceived = 1;
        s.requestsSent = 1;
        // The byte counts are the transport's totals and appear on the selected pair alone.
        s.bytesSent = bytesSent_.load();
        s.bytesReceived = bytesReceived_.load();
      } else if (componentFailed_) {
        s.state = "failed";
      } else {
        s.state = "in-progress";
      }
      out.push_back(std::move(s));
    }
  }
  return out;
}

}  // namespace rtc
