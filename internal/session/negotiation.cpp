/*
 * Runs the connection side of a session: it sends the offer, takes in the browser's answer and
 * candidates, watches the connection, and tears everything down at the end. Messages enter through
 * HandleSignal and leave through OnSignal, while peer and channel callbacks drive the recovery
 * timers. Remote candidates wait in a queue until remoteReady says a remote description is in
 * place, and local ones are held back while a restart offer is being made. Each cancel field
 * doubles as the mark that its timer is armed, and timer callbacks hold only weak references to
 * the session. Failures go through finish, which reports the end and then calls Stop; once
 * st.stopped is set, late callbacks return without effect.
 */
#include "internal/session/negotiation.h"

#include <charconv>
#include <list>
#include <mutex>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/rtc/sdp.h"
#include "internal/session/session.h"
#include "internal/session/session_internal.h"

namespace session {

namespace {

// Gives an empty string when the input is empty or all whitespace; without that check, b would be
// npos and substr would throw.
std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::string lower(std::string s) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold for non-ASCII bytes.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The 8 seconds named here are set separately, by the recovery timer in iceStateChanged. Change
// both together.
constexpr const char* kMediaTimeoutMessage =
    "The network dropped for more than 8 seconds, so the session ended. Reconnect from the browser once the "
    "network is back.";
// The 2 minutes must match the 120-second timer in iceStateChanged.
constexpr const char* kHiddenTimeoutMessage =
    "The browser stayed in the background for more than 2 minutes, so the session ended. Reconnect from the "
    "browser.";
constexpr const char* kMediaFailedMessage =
    "The connection to the browser failed, so the session ended. Reconnect from the browser.";

}  // namespace

// Finds the codec the browser settled on: the first format of a video section that has an rtpmap
// and is not a retransmission or error-correction format. With formats "97 96", where 97 is rtx
// and 96 is VP8, the result is VP8 with payload type 96. Gives nullopt when the SDP can't be
// parsed or no such format exists.
std::optional<AnsweredCodec> answeredCodec(std::string_view sdp) {
  auto parsed = rtc::ParseSdp(sdp);
  if (!parsed.ok()) return std::nullopt;
  for (const rtc::SdpMedia& m : parsed->media) {
    if (m.media != "video") continue;
    for (const std::string& format : m.formats) {
      int pt = 0;
      auto [end, ec] = std::from_chars(format.data(), format.data() + format.size(), pt);
      // The whole token has to be a number: "96" passes, while "96x" stops early and is skipped.
      if (ec != std::errc() || end != format.data() + format.size()) continue;
      auto rtpmap = m.rtpmaps.find(pt);
      if (rtpmap == m.rtpmaps.end()) continue;
      std::string mime = "video/" + lower(rtpmap->second.encoding);
      if (mime == "video/red" || mime == "video/rtx" || mime == "video/ulpfec" || mime == "video/flexfec-03") {
        continue;
      }
      AnsweredCodec out;
      out.name = rtpmap->second.encoding;
      out.payloadType = pt;
      if (auto fmtp = m.fmtps.find(pt); fmtp != m.fmtps.end()) {
        std::string_view line = fmtp->second;
        // Cuts the fmtp line at semicolons. "a=1; b=2;c" gives a→1 and b→2; the piece "c" has no
        // equals sign and is dropped. Only the first equals sign splits, so a value may contain
        // more of them.
        while (!line.empty()) {
          size_t semi = line.find(';');
          std::string piece = trim(line.substr(0, semi));
          // When no semicolon is left, the view becomes empty and ends the loop.
          line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
          size_t eq = piece.find('=');
          if (eq == std::string::npos) continue;
          out.parameters[piece.substr(0, eq)] = piece.substr(eq + 1);
        }
      }
      return out;
    }
  }
  return std::nullopt;
}

// True means the channel took the message, not that the browser received it. A missing or closed
// channel, an oversized message and a send error all give false.
bool channelSendJSON(const std::shared_ptr<Channel>& ch, const base::Json& message) {
  if (!ch || !ch->IsOpen()) return false;
  const std::string text = base::DumpCompact(message);
  if (text.size() > rtc::DataChannel::kMaxMessageSize) {
    // The caller answers for what it could not send; this says why.
    base::Logf("%s: %s message of %d bytes is above the %d-byte limit: not sent", ch->Label(),
               base::GetString(message, "type").value_or("untyped"), text.size(),
               rtc::DataChannel::kMaxMessageSize);
    return false;
  }
  return !ch->SendText(text);
}

bool channelSendBinary(const std::shared_ptr<Channel>& ch, std::string_view bytes) {
  // Refuses once the send buffer has reached kBinaryRefuseBytes, so a slow connection can't make
  // it grow without end. The caller has to deal with the refused bytes.
  if (!ch || !ch->IsOpen() || ch->BufferedAmount() >= kBinaryRefuseBytes) return false;
  return !ch->SendBinary(bytes);
}

namespace {

// Owns the threads that close peer connections, so none is detached; each is
// joined by the next call once finished, and the rest at exit.
class Closer {
 public:
  void Run(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    // Erasing an entry joins its thread. Only entries whose flag is set are erased, and by then fn
    // has returned, so the join doesn't hold up the caller for long while mu_ is held.
    threads_.remove_if([](const Entry& e) { return e.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::jthread([fn = std::move(fn), done] {
                          fn();
                          // Set after fn returns. Set any earlier, the next Run could block on
                          // work still in progress.
                          done->store(true);
                        }),
                        done});
  }

 private:
  struct Entry {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Entry> threads_;  // guarded by mu_
};

}  // namespace

void closeInBackground(std::function<void()> fn) {
  static Closer closer;
  closer.Run(std::move(fn));
}

// Empties the field before calling the cancel function, so code reached from that call already
// sees the timer as not armed. The explicit nullptr matters because a moved-from std::function has
// an unspecified value.
void Session::cancelTimer(std::function<void()>& cancel) {
  if (cancel) {
    auto c = std::move(cancel);
    cancel = nullptr;
    c();
  }
}

bool Session::sendJSON(const std::shared_ptr<Channel>& ch, const base::Json& message) {
  return channelSendJSON(ch, message);
}

bool Session::sendBinary(const std::shared_ptr<Channel>& ch, std::string_view bytes) {
  return channelSendBinary(ch, bytes);
}

void Session::requestKeyframe() {
  if (st.pipe) st.pipe->requestKeyframe();
}

base::Json Session::hostCapabilities() {
  // Returns before opts.Encoders is used, as a terminal-only session has nothing to say about
  // video.
  if (opts.TerminalOnly) return base::Json{{"terminal", true}};
  std::vector<Codec> codecs = opts.Encoders->Codecs();
  base::Json mimeTypes = base::Json::array();
  // Lists each known type once, in this fixed order, however many encoder entries share it. Two
  // H264 entries with different parameters and one VP8 give two MIME types here but three entries
  // in encoderCodecs below.
  for (const char* mime : {"video/av1", "video/h264", "video/vp8", "video/vp9"}) {
    for (const Codec& c : codecs) {
      if ("video/" + lower(c.Name) == mime) {
        mimeTypes.push_back(mime);
        break;
      }
    }
  }
  base::Json list = base::Json::array();
  for (const Codec& c : codecs) {
    base::Json params = base::Json::object();
    for (const auto& [k, v] : c.Parameters) params[k] = v;
    list.push_back(base::Json{{"mimeType", "video/" + lower(c.Name)}, {"parameters", params}});
  }
  return base::Json{
      {"display", {{"width", st.screen.Width}, {"height", st.screen.Height}}},
      {"maxCapture", {{"width", 3840}, {"height", 2400}}},
      {"encoderMimeTypes", mimeTypes},
      {"encoderCodecs", list},
      {"softwareEncodeMaxPixels", opts.Encoders->SoftwareMaxPixels()},
      {"secureAttention", dynamic_cast<desktop::SecureAttentionSender*>(desktop) != nullptr},
  };
}

void Session::createOffer() {
  if (st.stopped) return;
  auto offer = peer->CreateOffer(false);
  if (!offer.ok()) {
    failNegotiation(base::Sprintf("offer: %v", offer.error()));
    return;
  }
  if (base::Error err = peer->SetLocalDescription(*offer)) {
    failNegotiation(base::Sprintf("offer: %v", err));
    return;
  }
  OnSignal(base::Json{{"type", "offer"}, {"sdp", *offer}, {"hostCapabilities", hostCapabilities()}});
  logStage("offer sent", clock.WallNow());
}

void Session::HandleSignal(const base::Json& message) {
  auto type = base::GetString(message, "type");
  if (!type || !peer || st.stopped) return;
  std::shared_ptr<Session> self = weak_from_this().lock();  // OnEnd may drop the owner's reference
  if (*type == "answer") {
    std::string sdp = base::GetString(message, "sdp").value_or("");
    // An answer while a restart is pending belongs to the restart offer. This must be checked
    // before answerAccepted, which is already true by then and would discard the answer.
    if (restartPending) {
      restartPending = false;
      if (base::Error err = peer->SetRemoteDescription(sdp)) {
        failNegotiation(base::Sprintf("restart answer: %v", err));
        return;
      }
      remoteReady = true;
      scheduleStartupRestart();
      flushCandidates();
      return;
    }
    // A repeated answer outside a restart is ignored. The flag is set before the answer is
    // examined, so an unusable first answer gets no second try.
    if (answerAccepted) return;
    answerAccepted = true;
    if (opts.TerminalOnly) {
      if (base::Error err = peer->SetRemoteDescription(sdp)) {
        failNegotiation(base::Sprintf("answer: %v", err));
        return;
      }
      remoteReady = true;
      scheduleStartupRestart();
      flushCandidates();
      return;
    }
    auto codec = answeredCodec(sdp);
    if (!codec) {
      finish("session.failed",
             "This browser can't play video from this computer. Update the browser or try a different one, then "
             "connect again.",
             "negotiation-failed", "answer negotiated no video codec");
      return;
    }
    // The preference has to be in place before the remote description is applied, since a track
    // chooses its codec when it is bound, and applying the description can lead to that.
    track->preferPayloadType(codec->payloadType);
    if (base::Error err = peer->SetRemoteDescription(sdp)) {
      failNegotiation(base::Sprintf("answer: %v", err));
      return;
    }
    remoteReady = true;
    scheduleStartupRestart();
    st.codec = Codec{codec->name, codec->parameters};
    std::string params;
    // Joins the parameters for the log line as "a:1 b:2", with no leading space.
    for (const auto& [k, v] : codec->parameters) params += (params.empty() ? "" : " ") + k + ":" + v;
    base::Logf("answer selected %s map[%s] (payload type %d)", codec->name, params, codec->payloadType);
    quality->applyQuality("");
    // The encoder is made while the connection and the identity check go
    // on; the first picture waits for neither.
    if (st.pipe) st.pipe->prepare();
    flushCandidates();
    return;
  }
  if (*type == "viewer.returned") {
    auto it = message.find("visibilitySeq");
    if (it != message.end() && it->is_number()) {
      double seq = it->get<double>();
      // Drops visibility news older than what is known: with 5 stored, 4 is ignored while 5 and 6
      // count. A message without a number is applied unconditionally.
      if (seq >= st.visibilitySeq) {
        st.visibilitySeq = seq;
        quality->setViewerVisible(true, seq);
      }
    } else {
      quality->setViewerVisible(true, std::nullopt);
    }
    // Runs even if the sequence number was stale: while a hidden viewer is being waited for,
    // iceStateChanged arms no automatic restart, so this message is what triggers one.
    if (hiddenWait) restartICE();
    return;
  }
  if (*type == "ice-candidate") {
    std::string text = base::GetString(message, "candidate").value_or("");
    if (text.empty()) return;
    rtc::IceCandidateInit c;
    c.sdpMid = base::GetString(message, "sdpMid");
    // The limit covers the media id too, as both strings come from the browser and may sit in the
    // queue.
    if (text.size() > kMaxCandidateBytes || (c.sdpMid && c.sdpMid->size() > kMaxCandidateBytes)) {
      base::Logf("remote candidate of %d bytes (media id %d bytes) ignored: above %d bytes", text.size(),
                 c.sdpMid ? c.sdpMid->size() : 0, kMaxCandidateBytes);
      return;
    }
    c.candidate = std::move(text);
    auto idx = message.find("sdpMLineIndex");
    if (idx != message.end() && idx->is_number()) {
      double v = idx->get<double>();
      // Cut toward zero; an index out of range for an m-line counts as absent.
      if (v >= 0 && v < 65536) c.sdpMLineIndex = static_cast<uint16_t>(v);
    }
    if (remoteReady) {
      addCandidate(c);
    } else if (pendingCandidates.size() < kMaxPendingCandidates) {
      pendingCandidates.push_back(std::move(c));
    } else if (pendingDropped++ == 0) {
      // Once per wait: a browser gathers a few dozen at most.
      base::Logf("more than %d remote candidates before the answer: the rest are ignored", kMaxPendingCandidates);
    }
  }
}

// Called once a remote description is set. The queue is moved out first, so the loop doesn't walk
// a list that could change under it, and the dropped count is reset so that a later wait can log
// its own overflow.
void Session::flushCandidates() {
  std::vector<rtc::IceCandidateInit> list = std::move(pendingCandidates);
  pendingCandidates.clear();
  pendingDropped = 0;
  for (const auto& c : list) {
    // A candidate that fails can end the session, so the rest are then left alone.
    if (st.stopped) return;
    addCandidate(c);
  }
}

void Session::addCandidate(const rtc::IceCandidateInit& candidate) {
  base::Error err = peer->AddICECandidate(candidate);
  // After a restart, candidates from before it may still arrive and no longer fit the current
  // description, so errors no longer end the session from then on.
  if (err && !iceRestarted) failNegotiation(base::Sprintf("add candidate: %v", err));
}

void Session::localCandidate(const std::shared_ptr<Peer>& from, const rtc::IceCandidateInit& c) {
  // Also drops candidates from a peer that is not the session's current one.
  if (st.stopped || !from || from != peer) return;
  base::Json m{{"type", "ice-candidate"},
               {"candidate", c.candidate},
               {"sdpMid", c.sdpMid.value_or("")},
               {"sdpMLineIndex", c.sdpMLineIndex.value_or(0)}};
  if (holdCandidates) {
    heldCandidates.push_back(std::move(m));
  } else {
    OnSignal(std::move(m));
  }
}

void Session::restartICE() {
  cancelTimer(cancelRestart);
  if (st.stopped || !peer) return;
  if (restartPending) {
    // The answer to the last restart offer may be lost; after a while a new
    // offer replaces it, and candidates queued for the lost answer go.
    if (clock.Now() - restartOfferedAt < kRestartAnswerWait) return;
    pendingCandidates.clear();
    pendingDropped = 0;
  } else if (!remoteReady) {
    return;
  }
  // This state is set before the offer is made. With remoteReady false, incoming candidates are
  // queued for the new answer. With holdCandidates true, local candidates that turn up during
  // SetLocalDescription wait, so the browser gets the offer before the candidates that belong to
  // it.
  restartPending = true;
  iceRestarted = true;
  remoteReady = false;
  holdCandidates = true;
  restartOfferedAt = clock.Now();
  auto offer = peer->CreateOffer(true);
  base::Error err = offer.ok() ? peer->SetLocalDescription(*offer) : offer.error();
  if (err) {
    holdCandidates = false;
    failNegotiation(base::Sprintf("restart offer: %v", err));
    return;
  }
  OnSignal(base::Json{{"type", "offer"}, {"sdp", *offer}, {"restart", true}});
  std::vector<base::Json> held = std::move(heldCandidates);
  heldCandidates.clear();
  holdCandidates = false;
  for (auto& m : held) OnSignal(std::move(m));
  // Keeps the start-up check alive should this offer go unanswered.
  if (!st.connected && !cancelStartupRestart) scheduleStartupRestart();
}

// Checks every 200 ms, until the connection is up, whether the start has stalled. It restarts ICE
// when the last restart offer went unanswered for kRestartAnswerWait or when every candidate pair
// failed without a response. After four restarts counted here it no longer arms itself.
void Session::scheduleStartupRestart() {
  if (st.connected || startupRestarts >= 4) return;
  cancelTimer(cancelStartupRestart);
  std::weak_ptr<Session> weak = weak_from_this();
  cancelStartupRestart = opts.After(std::chrono::milliseconds(200), [weak] {
    auto s = weak.lock();
    if (!s) return;
    // The timer has fired, so its mark is cleared. restartICE relies on this to see that no check
    // is armed and to schedule the next one.
    s->cancelStartupRestart = nullptr;
    if (s->st.stopped || s->st.connected) return;
    bool answerLost = s->restartPending && s->clock.Now() - s->restartOfferedAt >= kRestartAnswerWait;
    if (s->restartPending && !answerLost) {
      s->scheduleStartupRestart();
      return;
    }
    // No answer has been applied and no overdue restart is pending, so there is nothing to judge
    // and the polling ends.
    if (!s->remoteReady && !answerLost) return;
    if (answerLost || s->peerChecksUnanswered()) {
      s->startupRestarts++;
      s->restartICE();
    } else {
      s->scheduleStartupRestart();
    }
  });
}

// True only if there are pairs and each one failed with no response at all. Two failed pairs of
// which one got a single response give false, as does an empty list. The checksUnanswered hook,
// when set, decides instead.
bool Session::peerChecksUnanswered() {
  if (checksUnanswered) return checksUnanswered();
  std::vector<rtc::CandidatePairStats> pairs = peer->CandidatePairs();
  if (pairs.empty()) return false;
  for (const auto& p : pairs) {
    if (p.state != "failed" || p.responsesReceived != 0) return false;
  }
  return true;
}

void Session::iceStateChanged(const std::shared_ptr<Peer>& from, rtc::IceConnectionState state) {
  if (st.stopped || !from || from != peer) return;
  using S = rtc::IceConnectionState;
  std::weak_ptr<Session> weak = weak_from_this();
  switch (state) {
    case S::kConnected:
    case S::kCompleted:
      // Has to come before hiddenWait is cleared below, so that a viewer coming back from the
      // background gets a fresh full picture.
      if (hiddenWait) requestKeyframe();
      if (!st.connected && !everConnected) logStage("ICE connected", clock.WallNow());
      everConnected = true;
      st.connected = true;
      hiddenWait = false;
      cancelTimer(cancelFailure);
      cancelTimer(cancelRecovery);
      cancelTimer(cancelRestart);
      cancelTimer(cancelStartupRestart);
      // Sent for both connected and completed, and again after a recovery, so the browser may
      // receive it more than once.
      if (st.authenticated) OnSignal(base::Json{{"type", "session.started"}});
      return;
    case S::kDisconnected: {
      if (desktop) desktop->ReleaseAll();
      // A second disconnect while the recovery timer runs doesn't extend the deadline or change
      // the kind of wait: drops at 0 s and 5 s with no connection in between still end the session
      // at 8 s. The browser is told each time all the same.
      bool arm = !cancelRecovery;
      if (arm) hiddenWait = viewerReturns && !st.viewerVisible;
      base::Json m{{"type", "session.recovering"}};
      if (hiddenWait) m["viewerHidden"] = true;
      OnSignal(std::move(m));
      if (!arm) return;
      if (hiddenWait) {
        cancelRecovery = opts.After(std::chrono::seconds(120), [weak] {
          if (auto s = weak.lock()) {
            s->cancelRecovery = nullptr;
            s->finish("session.failed", kHiddenTimeoutMessage, "viewer-hidden-timeout",
                      "the hidden browser didn't come back within 2 minutes");
          }
        });
      } else {
        // For a visible viewer the session ends after 8 seconds, with an ICE restart tried at 2
        // seconds, which leaves it about 6 to succeed.
        cancelRecovery = opts.After(std::chrono::seconds(8), [weak] {
          if (auto s = weak.lock()) {
            s->cancelRecovery = nullptr;
            s->finish("session.failed", kMediaTimeoutMessage, "media-timeout",
                      "media stayed disconnected for 8 seconds");
          }
        });
        cancelRestart = opts.After(std::chrono::seconds(2), [weak] {
          if (auto s = weak.lock()) s->restartICE();
        });
      }
      return;
    }
    case S::kFailed:
    case S::kClosed: {
      // While a hidden viewer is awaited, a failed connection is expected and the 2-minute timer
      // decides. A closed one still counts. Otherwise the 2-second delay gives a connection that
      // comes back time to cancel the failure.
      if (cancelFailure || (state == S::kFailed && hiddenWait)) return;
      std::string name = rtc::IceConnectionStateName(state);
      cancelFailure = opts.After(std::chrono::seconds(2), [weak, name] {
        if (auto s = weak.lock()) {
          s->cancelFailure = nullptr;
          s->finish("session.failed", kMediaFailedMessage, "media-failed",
                    base::Sprintf("connection state %s", name));
        }
      });
      return;
    }
    default:
      return;
  }
}

void Session::peerStateChanged(const std::shared_ptr<Peer>& from, rtc::PeerConnectionState state) {
  if (st.stopped || !from || from != peer || state != rtc::PeerConnectionState::kConnected) return;
  // A terminal-only session has no pipeline.
  if (!st.pipe) return;
  // Acts on the state of the whole peer connection rather than on ICE alone, because media can't
  // flow until DTLS is up as well.
  st.pipe->update([](MediaSettings& m) { m.connected = true; });
  if (st.authenticated) st.pipe->requestKeyframe();
}

void Session::channelOpened(const std::shared_ptr<Channel>& ch) {
  if (!st.stopped && !st.authenticated) logStage(ch->Label() + " open", clock.WallNow());
  if (st.stopped) return;
  if (ch == control) {
    watchForChallenge();
    return;
  }
  // The second test keeps the branch from being taken when the cursor field is null.
  if (ch == cursor && cursor) {
    if (!st.authenticated) return;
    // bakeCursor is off while cursor updates travel on their own channel; channelClosed turns it
    // back on.
    if (st.pipe) st.pipe->update([](MediaSettings& m) { m.bakeCursor = false; });
    cursorHandler->startCursorUpdates();
  } else if (ch == terminal) {
    if (!st.authenticated) return;
    if (terminalConnection) {
      terminalConnection->State();
    } else {
      // With no terminal connection, the browser is still told so rather than left waiting for a
      // state.
      sendJSON(terminal, base::Json{{"type", "terminal.state"}, {"allowed", false}, {"shells", base::Json::array()}});
    }
  }
}

// Chromium can drop a message sent on a channel the computer opened as soon
// as the page sees it open; the session then sits silent until its identity
// window ends. One line says where it stands, and what the viewer can do.
void Session::watchForChallenge() {
  if (cancelChallengeWait || identityChallenged || st.authenticated) return;
  std::weak_ptr<Session> weak = weak_from_this();
  cancelChallengeWait = opts.After(kChallengeWait, [weak] {
    auto s = weak.lock();
    if (!s) return;
    s->cancelChallengeWait = nullptr;
    if (s->st.stopped || s->identityChallenged || s->st.authenticated) return;
    base::Logf("session %s: the control channel has been open for %d s and the browser has sent no identity "
               "challenge. A viewer should send on a channel this computer opened only once the browser's "
               "statistics (getStats) report that channel open: Chromium may drop a message sent earlier "
               "without a word. Unless the identity is accepted, the session ends %d minutes after it began.",
               s->opts.SessionID, int64_t(kChallengeWait.count()), int64_t(kIdentityWindow.count()));
  });
}

void Session::channelClosed(const std::shared_ptr<Channel>& ch) {
  if (st.stopped) return;
  if (ch == cursor && cursor) {
    cursorHandler->stopCursorUpdates();
    if (st.pipe) st.pipe->update([](MediaSettings& m) { m.bakeCursor = true; });
    cursor = nullptr;  // the viewer may ask for it again
  } else if (ch == files) {
    if (transfers) transfers->Close();
  } else if (ch == terminal) {
    if (terminalConnection) terminalConnection->Detach();
  } else if (ch == control && control && !cancelControlClosed) {
    // Nothing can reach the browser any more, nor it us: identity, input
    // acknowledgements and every report travel here. A browser that is
    // leaving says so through the server within the grace; otherwise the
    // session ends itself.
    std::weak_ptr<Session> weak = weak_from_this();
    cancelControlClosed = opts.After(kControlClosedGrace, [weak] {
      if (auto s = weak.lock()) {
        s->cancelControlClosed = nullptr;
        s->finish("session.failed", kControlClosedMessage, "control-closed",
                  "the browser closed the control channel");
      }
    });
  }
}

void Session::finish(const std::string& type, const std::string& message, const std::string& reason,
                     const std::string& detail) {
  if (st.stopped) return;
  std::shared_ptr<Session> self = weak_from_this().lock();  // OnEnd may drop the owner's reference
  if (!detail.empty()) base::Logf("session %s (%s): %s", type, reason, detail);
  // The owner hears of the end before the teardown. If OnEnd calls Stop itself, the Stop below
  // returns at once.
  if (OnEnd) OnEnd(type, message, reason);
  Stop();
}

void Session::Stop() {
  if (st.stopped) return;
  std::shared_ptr<Session> self = weak_from_this().lock();  // OnState may drop the owner's reference
  if (audio) {
    // The last audio status goes out before st.stopped is set and while the channels have not been
    // torn down.
    st.audioState = "stopped";
    st.audioReason.clear();
    status->sendAudioStatus();
  }
  // Set before the teardown, so that channel, ICE and candidate callbacks set off by it return
  // early instead of arming new timers or sending signals.
  st.stopped = true;
  // A new timer field has to be added to this list, or its callback could still fire on a stopped
  // session that someone keeps alive.
  for (auto* c : {&cancelDeadline, &cancelIdentity, &cancelRecovery, &cancelRestart, &cancelStartupRestart,
                  &cancelDemotion, &cancelDebounce, &cancelSettle, &cancelFailure, &cancelControlClosed,
                  &cancelChallengeWait}) {
    cancelTimer(*c);
  }
  clipboard->clearClipboardIn();
  clipboard->discardClipboardOut();
  status->stopStatusUpdates();
  cursorHandler->stopCursorUpdates();
  if (desktop) desktop->ReleaseAll();
  if (terminalConnection) terminalConnection->Detach();
  if (transfers) transfers->Close();
  if (st.pipe) st.pipe->stop();
  if (audio) audio->stop();
  if (st.guard) st.guard->close();
  // Checks both the recorded screen and the current one, so a resize known to only one of them is
  // undone too. A failed restore is logged and the teardown goes on.
  if (desktop && (st.screen.Resized || desktop->Screen().Resized)) {
    if (base::Error err = desktop->RestoreSize()) base::Logf("restore desktop size: %v", err);
  }
  if (peer) {
    // Closing may take a moment; the RTCP readers end with it.
    auto readers = std::make_shared<std::pair<std::jthread, std::jthread>>(std::move(readRTCPThread),
                                                                           std::move(drainRTCPThread));
    closeInBackground([p = peer, readers] {
      // Close comes first, since the readers end only with it; joining them before would wait
      // forever. The captured peer stays alive until this work is done, even if the session is
      // gone.
      p->Close();
      if (readers->first.joinable()) readers->first.join();
      if (readers->second.joinable()) readers->second.join();
    });
  }
  pipeSlot->set(nullptr);
  if (OnState) OnState(false);
  shutPosts();
}

}  // namespace session
