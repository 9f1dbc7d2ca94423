// ICE (RFC 8445) over libnice, always through TURN unless the policy is "all".
// libnice runs its GLib main context on a thread of its own; every operation
// here only posts to it or calls libnice's thread-safe API, so none blocks.
//
//   rtc::IceTransport ice({servers, /*relayOnly=*/true, ...});
//   ice.OnLocalCandidate([](const std::string& c) { trickle(c); });  // "candidate:..."
//   RETURN_IF_ERROR(ice.Start());
//   RETURN_IF_ERROR(ice.Gather(ufrag, pwd));          // again for an ICE restart
//   ice.SetRemoteCredentials(remoteUfrag, remotePwd);
//   RETURN_IF_ERROR(ice.AddRemoteCandidate("candidate:1 1 udp ..."));
//
// libnice has no "disconnected" state and fixed timers, so the W3C state is
// derived here: each packet received on the selected pair counts as life; the
// disconnected time-out without one gives "disconnected", the next packet
// "connected" again, the failed time-out "failed"; libnice's component
// failure gives "failed" at once. Callbacks run on the GLib thread.
//
// Consent (RFC 7675's 30 s): nothing is sent on a pair from which nothing
// came for kConsentTimeout, whatever the time-outs above say: consent is lost
// for good and the state becomes "failed" (an ICE restart makes a new pair).
// Only a remote candidate that passed its checks gets data through libnice,
// so the peer's own traffic is what keeps consent. libnice's consent checks
// stay off: they fail the component after one or two unanswered checks, which
// a congested link drops now and then while the peer's media still arrives.
//
// Bounds: at most kMaxRemoteCandidates remote candidates per gathering
// (waiting or handed to the agent); more are refused with an error.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/rtc/peer_connection.h"
#include "internal/rtc/transport.h"

typedef struct _NiceAgent NiceAgent;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _NiceCandidate NiceCandidate;
typedef struct _GObject GObject;
typedef struct _GAsyncResult GAsyncResult;
typedef struct _GSource GSource;

namespace rtc {

class TlsForwarder;

constexpr size_t kMaxRemoteCandidates = 256;
constexpr std::chrono::seconds kConsentTimeout{30};

// When the state tick must look next, `sinceRecv` after the last packet on
// the selected pair: every 100 ms unless "connected" (while "disconnected"
// it asks for an answer every other tick); while "connected" at the first
// time-out (disconnected, failed or consent) the packets so far would
// reach, as a packet arriving meanwhile only moves them later.
std::chrono::milliseconds IceTickDelay(IceConnectionState state, bool live, std::chrono::nanoseconds sinceRecv,
                                       std::chrono::milliseconds disconnectedTimeout,
                                       std::chrono::milliseconds failedTimeout);

struct IceOptions {
  std::vector<IceServer> servers;
  bool relayOnly = true;
  // Host addresses to gather on; empty: those of every interface.
  std::vector<std::string> localAddresses;
  // The IPv4 addresses of a TURN host name; empty: getaddrinfo. Runs on the
  // resolver thread and may block.
  std::function<std::vector<std::string>(const std::string& host)> resolve;
  std::chrono::milliseconds disconnectedTimeout{4000};
  std::chrono::milliseconds failedTimeout{20000};
  std::string tlsCaFile;  // trust anchors for turns: servers; empty: the system store
  std::function<bool(PacketDirection, ByteView)> packetFilter;
  // Null: the real clock. Another one (a test's) can't wake GLib's poll, so
  // with it the state tick looks every 100 ms instead of resting until a
  // time-out; the real clock passed by name rests as null does.
  base::Clock* clock = nullptr;
  // Called about every 200 ms while "disconnected" (GLib thread), so the layer
  // above can provoke an answer that shows the path is back.
  std::function<void()> onSilence;
};

class IceTransport : public Transport {
 public:
  explicit IceTransport(IceOptions options);
  ~IceTransport() override;

  base::Error Start() override;  // starts the GLib thread and the agent
  // Detaches, releases the TURN allocations (a few seconds at most when a
  // server is gone), ends the GLib thread and frees the agent.
  void Stop() override;
  bool Send(ByteView data) override;

  // Starts a gathering with these local credentials on a fresh stream (new
  // TURN allocations). Never blocks: host names are resolved on a thread of
  // the transport's own, for the latest gathering only; the candidates are
  // reported as they come. A second call is an ICE restart.
  base::Error Gather(const std::string& ufrag, const std::string& pwd);
  base::Error SetRemoteCredentials(const std::string& ufrag, const std::string& pwd);
  // "candidate:..." (an "a=" prefix is allowed). Candidates this agent can't
  // use (".local" names, TCP, link-local IPv6, other components) are ignored
  // and give no error; a line that does not parse is an error.
  base::Error AddRemoteCandidate(const std::string& line);

  void OnLocalCandidate(std::function<void(const std::string&)> cb);
  void OnIceState(std::function<void(IceConnectionState)> cb);
  IceConnectionState IceState() const { return iceState_.load(); }
  std::vector<CandidatePairStats> CandidatePairs() const;
  // Remote candidates the agent has for the current stream.
  size_t RemoteCandidateCount() const;
  // How long the connection state's tick now waits; for tests.
  std::chrono::milliseconds TickDelay() const { return std::chrono::milliseconds(tickDelayMs_.load()); }

 private:
  struct Stream;
  static void onRecv(NiceAgent*, unsigned stream, unsigned component, unsigned len, char* buf, void* self);
  static void onCandidate(NiceAgent*, NiceCandidate* cand, void* self);
  static void onComponentState(NiceAgent*, unsigned stream, unsigned component, unsigned state, void* self);
  static void onSelectedPair(NiceAgent*, unsigned stream, unsigned component, NiceCandidate* local,
                             NiceCandidate* remote, void* self);
  static int onTick(void* self);
  void armTick(std::chrono::milliseconds delay);  // GLib thread
  void checkState();  // GLib thread: the time-outs and consent, at each tick
  static void onClosed(GObject*, GAsyncResult*, void* self);
  static int onCloseDeadline(void* self);
  // Runs `fn` on the GLib thread and waits for it.
  void invokeAndWait(std::function<void()> fn);
  void startStream(unsigned generation, std::vector<std::pair<IceServer, std::vector<std::string>>> resolved);
  void runResolver(std::stop_token stop);
  base::Error addToAgent(unsigned stream, const std::string& line);
  // True once nothing came over the pair for kConsentTimeout (sticky).
  bool consentExpired();
  void setIceState(IceConnectionState s);
  void releaseAgent();  // GLib thread: drops our reference once the agent has closed
  // Callers on other threads than the GLib one, which frees the agent, hold a
  // reference for their call; null once closed.
  using AgentRef = std::unique_ptr<NiceAgent, void (*)(NiceAgent*)>;
  AgentRef agentRef() const;
  base::Clock& clock() const { return options_.clock ? *options_.clock : base::RealClock(); }

  const IceOptions options_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  NiceAgent* agent_ = nullptr;  // written under mu_ (other threads read it there)
  std::jthread glib_;
  std::jthread resolver_;  // resolves TURN host names for the latest gathering

  std::mutex resolveMu_;
  std::condition_variable_any resolveCv_;
  unsigned resolveRequest_ = 0;  // guarded by resolveMu_: a gathering waiting for its names, 0 for none

  mutable std::mutex mu_;
  unsigned streamId_ = 0;       // guarded by mu_: the current libnice stream, 0 before gathering
  unsigned generation_ = 0;     // guarded by mu_: bumped by each Gather
  std::string localUfrag_, localPwd_, remoteUfrag_, remotePwd_;  // guarded by mu_
  std::vector<std::string> pendingRemote_;  // guarded by mu_: remote candidates before the stream exists
  size_t remoteCount_ = 0;  // guarded by mu_: remote candidates taken for this gathering, waiting ones included
  std::vector<std::unique_ptr<TlsForwarder>> forwarders_;  // guarded by mu_
  struct Candidate {
    std::string id, type, line;
  };
  std::vector<Candidate> locals_, remotes_;  // guarded by mu_: of the current stream
  std::string selectedLocal_, selectedRemote_;  // guarded by mu_
  bool everConnected_ = false;   // guarded by mu_: of the current stream
  bool componentFailed_ = false; // guarded by mu_
  std::function<void(const std::string&)> onLocal_;  // guarded by mu_
  std::function<void(IceConnectionState)> onState_;  // guarded by mu_

  std::atomic<IceConnectionState> iceState_{IceConnectionState::kNew};
  std::atomic<int64_t> lastRecvNs_{0};  // clock time of the last packet on the selected pair
  std::atomic<bool> live_{false};       // libnice reports the component connected
  std::atomic<bool> consentLost_{false};  // of the current stream
  std::atomic<uint64_t> bytesSent_{0}, bytesReceived_{0};
  std::atomic<bool> stopped_{false};
  bool loopbackAdded_ = false;  // GLib thread only
  int silentTicks_ = 0;         // GLib thread only
  std::atomic<int64_t> tickDelayMs_{0};  // of the armed tick; written on the GLib thread
  GSource* closeDeadline_ = nullptr;  // GLib thread only: while the agent closes
};

}  // namespace rtc
