// One browser viewer's WebRTC connection to this computer. The model makes a
// session with New when the agent server relays "viewer-ready", sets its
// callbacks and calls Start; from then on the session lives on the agent loop
// until Stop. A session is either a desktop session (screen, sound, input,
// clipboard, files and consoles) or a terminal-only one (consoles only).
//
//   session::Options opts;
//   opts.IceServers = session::ParseIceServers(msg["iceServers"]);
//   opts.Desktop = desktop; opts.Encoders = encoders;
//   opts.Post = [&](auto fn) { loop.Post(std::move(fn)); };
//   opts.After = [&](auto d, auto fn) { return loop.After(d, std::move(fn)); };
//   opts.IdentityKey = key; opts.DeviceID = deviceID; opts.SessionID = id;
//   auto s = session::New(std::move(opts));
//   s->OnSignal = [&](base::Json m) { m["sessionID"] = id; signaling.Send(m); };
//   s->OnEnd = [&](auto type, auto message, auto reason) { ... };
//   s->Start();                   // sends the offer, or ends through OnEnd
//   s->HandleSignal(answer);      // "answer", "ice-candidate", "viewer.returned"
//   s->ApproveIdentity("1A2B-...");
//   s->Stop();                    // OnState(false) comes last
//
// Every operation runs on the agent loop. Stack and pipeline threads only post
// closures, which hold the session weakly and are dropped once it has stopped
// or when the peer connection or pipeline they came from is no longer its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/types.h>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/desktop/desktop.h"
#include "internal/session/encoder_factory.h"
#include "internal/session/media_parts.h"
#include "internal/session/policy.h"
#include "internal/session/stack.h"
#include "internal/terminal/terminal.h"
#include "internal/transfer/transfer.h"

namespace rtc {
class SampleTrack;
}

namespace session {

struct Host {
  std::string OS;
  std::string Architecture;
  std::string AgentVersion;
};

using PostFunc = std::function<void(std::function<void()>)>;
// Runs the closure on the loop after the delay; gives its cancel operation.
using AfterFunc = std::function<std::function<void()>(std::chrono::nanoseconds, std::function<void()>)>;
using FileTransportFactory = transfer::FileTransportFactory;
using TerminalTransportFactory = terminal::TerminalTransportFactory;
using IdentityKeyPtr = std::shared_ptr<EVP_PKEY>;

struct Options {
  std::vector<IceServer> IceServers;  // ParseIceServers (policy.h); empty ends the session at Start
  std::string IceTransportPolicy;     // "all"; anything else is relay only
  base::Json Surface;                 // the raw "surface" of "viewer-ready"
  desktop::Desktop* Desktop = nullptr;  // borrowed; may be absent
  std::shared_ptr<EncoderFactory> Encoders;
  session::Host Host;
  PostFunc Post;
  AfterFunc After;
  std::string TransferDirectory;
  std::string TransferDisplay;
  transfer::PickFileFunc PickFile;
  transfer::PickFilesFunc PickFiles;
  FileTransportFactory NewFileTransport;  // may be empty
  OpenAudioFunc OpenAudio;                // may be empty
  std::function<bool()> AudioAllowed;     // may be empty
  IdentityKeyPtr IdentityKey;             // P-256; may be absent
  std::string DeviceID;
  std::string SessionID;
  bool TerminalOnly = false;
  std::shared_ptr<terminal::Manager> Terminal;   // may be absent
  TerminalTransportFactory NewTerminalTransport;  // may be empty

  // Makes the built-in file transfer when NewFileTransport gives none;
  // empty: a transfer::Controller.
  std::function<std::unique_ptr<transfer::FileTransport>(transfer::ControllerOptions)> NewController;
  // The media parts and handlers; empty factories get DefaultMediaParts()'s,
  // then inert stand-ins.
  MediaParts Parts;
  // The WebRTC stack; null: the internal/rtc one.
  std::shared_ptr<session::Stack> Stack;
  base::Clock* Clock = nullptr;  // null: the real clock
  // PEM trust anchors for turns: servers; empty: the system's store.
  std::string TurnTrustFile;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Required.
  std::function<void(base::Json)> OnSignal;
  // True right before "session.started" at acceptance, false at the end of Stop.
  std::function<void(bool active)> OnState;
  // The session ended itself; Stop follows.
  std::function<void(const std::string& type, const std::string& message, const std::string& reason)> OnEnd;
  // A pairing code waits until the expiry; the empty code and a zero time
  // when it no longer waits.
  std::function<void(const std::string& code, base::WallTime expiry)> OnIdentity;
  // Terminal transport messages for the agent server; empty: OnSignal.
  std::function<void(base::Json)> OnTerminalSignal;

  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Builds the connection and sends the offer, or ends the session. Once.
  void Start();
  // "answer", "ice-candidate" and "viewer.returned" from the browser.
  void HandleSignal(const base::Json& message);
  // Ends the session without a report; OnState(false) comes last. Harmless
  // when repeated.
  void Stop();
  // The local approval of the pairing code the browser shows.
  base::Error ApproveIdentity(const std::string& code);

  bool TerminalOnly() const { return opts.TerminalOnly; }
  const std::string& SessionID() const { return opts.SessionID; }
  bool Stopped() const { return st.stopped; }
  bool Authenticated() const { return st.authenticated; }

 private:
  friend std::shared_ptr<Session> New(Options options);
  explicit Session(Options options);

  // --- creation (session.cpp)
  base::Result<PeerSetup> newAPI();
  rtc::Settings iceSettings(bool relay) const;
  std::shared_ptr<Channel> channel(const std::string& label, const rtc::DataChannelInit& init);
  void wirePipeline(const std::shared_ptr<Pipeline>& pipe);
  void prepareInitialDisplay();
  base::Error resizeMatched();
  void sendTerminalSignal(const base::Json& message);
  void failNegotiation(const std::string& detail);
  HandlerContext handlerContext();

  // --- negotiation (negotiation.cpp)
  void createOffer();
  base::Json hostCapabilities();
  void restartICE();
  void scheduleStartupRestart();
  bool peerChecksUnanswered();
  void addCandidate(const rtc::IceCandidateInit& candidate);
  void flushCandidates();
  void localCandidate(const std::shared_ptr<Peer>& from, const rtc::IceCandidateInit& candidate);
  void iceStateChanged(const std::shared_ptr<Peer>& from, rtc::IceConnectionState state);
  void peerStateChanged(const std::shared_ptr<Peer>& from, rtc::PeerConnectionState state);
  void channelOpened(const std::shared_ptr<Channel>& ch);
  void watchForChallenge();
  void channelClosed(const std::shared_ptr<Channel>& ch);
  void finish(const std::string& type, const std::string& message, const std::string& reason,
              const std::string& detail);
  bool sendJSON(const std::shared_ptr<Channel>& ch, const base::Json& message);
  bool sendBinary(const std::shared_ptr<Channel>& ch, std::string_view bytes);
  void requestKeyframe();
  static void cancelTimer(std::function<void()>& cancel);

  // --- identity (identity.cpp)
  void handleIdentityChallenge(const base::Json& message);
  void acceptIdentity();
  bool sendIdentityProof(bool approved);
  void failIdentity(const std::string& detail);

  // --- messages and input (control_messages.cpp, input.cpp)
  void receive(const std::shared_ptr<Channel>& ch, bool isText, const std::string& data);
  void dispatch(const std::string& type, const base::Json& message);
  void handlePointer(const base::Json& message);
  void handleKey(const base::Json& message);
  void handleText(const base::Json& message);
  void handleScroll(const base::Json& message);
  void handleCapabilities(const base::Json& message);
  void refreshCapabilities();
  void sendCapabilities();

  Options opts;
  base::Clock& clock;
  MediaParts parts;
  desktop::Desktop* desktop;
  SessionState st;  // shared with the handlers

  std::shared_ptr<Peer> peer;
  std::shared_ptr<VideoTrack> track;
  std::shared_ptr<rtc::SampleTrack> audioTrack;
  std::shared_ptr<AudioPipeline> audio;
  std::unique_ptr<transfer::FileTransport> transfers;
  std::shared_ptr<Channel> control, pointer, files, cursor, terminal;
  std::unique_ptr<terminal::TerminalTransport> terminalConnection;
  std::unique_ptr<QualityHandler> quality;
  std::unique_ptr<DisplayHandler> display;
  std::unique_ptr<StatusReporter> status;
  std::unique_ptr<CursorHandler> cursorHandler;
  std::unique_ptr<ClipboardHandler> clipboard;
  HandlerSet handlerSet;  // the five above, for the handlers themselves
  std::jthread readRTCPThread, drainRTCPThread;
  // The pipeline as the stack's threads see it (estimate publisher, bind).
  std::shared_ptr<struct PipeSlot> pipeSlot;

  // Shuts the gate every post of the session goes through; Stop's last step.
  std::function<void()> shutPosts;

  // Remote candidates before the remote description, at most
  // kMaxPendingCandidates; the count of those ignored past it.
  std::vector<rtc::IceCandidateInit> pendingCandidates;
  size_t pendingDropped = 0;
  bool started = false;
  bool remoteReady = false, answerAccepted = false, restartPending = false, iceRestarted = false;
  // When the unanswered restart offer went out.
  base::SteadyTime restartOfferedAt{};
  int startupRestarts = 0;
  std::vector<base::Json> heldCandidates;
  bool holdCandidates = false;
  std::function<bool()> checksUnanswered;
  bool viewerReturns = false;
  bool hiddenWait = false;
  bool everConnected = false;  // ICE was connected once: its start-up moment is logged
  std::function<void()> cancelDeadline, cancelIdentity, cancelRecovery, cancelRestart, cancelStartupRestart,
      cancelDemotion, cancelDebounce, cancelSettle, cancelFailure, cancelChallengeWait;
  // The control channel closed: the session ends once the grace has passed.
  std::function<void()> cancelControlClosed;
  base::SteadyTime stallRestartAt{};
  bool stallRestarted = false;

  bool identityChallenged = false, identityApproved = false, identityPairing = false;
  int preIdentityMessages = 0;  // control messages before acceptance, for the debug log
  std::string identityTranscript, identityCode, identityPublicKeyText;
  // Start plus 5 minutes: the one deadline of the identity proof.
  base::SteadyTime identityDeadline{};
  base::WallTime identityExpiresWall{};
};

// Cannot fail; runs on the loop.
std::shared_ptr<Session> New(Options options);

}  // namespace session
