// Offers, answers, candidates, ICE restarts, the connection-state timers and
// Stop, on the fake stack in virtual time.
#include "internal/session/negotiation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/session/session_internal.h"
#include "internal/session/session_test_fixture.h"

namespace session {
namespace {

using ::testing::ElementsAre;
using std::chrono::milliseconds;
using std::chrono::seconds;
using S = rtc::IceConnectionState;

// Reads back what reached the fake stack, in arrival order. A candidate the session still holds,
// or has refused, does not show up here.
std::vector<std::string> candidateTexts(const FakePeer& p) {
  std::vector<std::string> out;
  for (const auto& c : p.candidates) out.push_back(c.candidate);
  return out;
}

base::Json candidate(const std::string& text) { return base::Json{{"type", "ice-candidate"}, {"candidate", text}}; }

// The session handles stack events on its loop, so without the drain a caller's next check would
// run before the session had seen the new state.
void ice(SessionRig& r, S state) {
  r.peer().FireICEState(state);
  r.loop.Drain();
}

// Adds the flag as 0 or 1. A message without "restart" counts as 0, so the first offer of a
// session is not included.
int restartOffers(const SessionRig& r) {
  int n = 0;
  for (const auto& m : r.signals) n += m.value("restart", false);
  return n;
}

TEST(AnsweredCodec, Table) {
  struct Row {
    const char* name;
    std::vector<std::string> formats;
    // Empty means the row expects no codec; pt and params are then not compared.
    std::optional<std::string> codec;
    int pt = 0;
    std::map<std::string, std::string> params;
  };
  // In the third row the parameters are split at ";": "a=1 " is trimmed, "b=x=y" is cut at its
  // first "=" and gives b the value "x=y", the later "a=2" replaces a, and "flag", having no "=",
  // leaves no entry.
  std::vector<Row> rows = {
      {"first real codec", {"96 VP8", "98 VP9 profile-id=0"}, "VP8", 96, {}},
      {"red, rtx and ulpfec skipped",
       {"120 red", "121 rtx apt=120", "122 ulpfec", "123 flexfec-03", "104 VP9 profile-id=0"},
       "VP9",
       104,
       {{"profile-id", "0"}}},
      {"fmtp trimmed, cut at first =, last value wins",
       {"102 H264  a=1 ; b=x=y;a=2; flag ;"},
       "H264",
       102,
       {{"a", "2"}, {"b", "x=y"}}},
      {"only repair formats", {"120 red", "121 rtx apt=120"}, std::nullopt},
      {"no video", {}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = answeredCodec(FakeAnswer(row.formats));
    // This has to be an ASSERT: the lines below dereference both optionals, and the rows where
    // both are empty leave through the continue.
    ASSERT_EQ(got.has_value(), row.codec.has_value());
    if (!got) continue;
    EXPECT_EQ(got->name, *row.codec);
    EXPECT_EQ(got->payloadType, row.pt);
    EXPECT_EQ(got->parameters, row.params);
  }
  EXPECT_FALSE(answeredCodec("not sdp").has_value());
}

TEST(Negotiation, CandidatesBeforeTheAnswerAreFlushedInOrder) {
  SessionRig r;
  r.Start();
  r.s->HandleSignal(candidate("candidate:1"));
  r.s->HandleSignal(candidate(""));  // ignored
  // A negative line index costs only the index: the candidate itself is kept, and its sdpMid is
  // passed on.
  r.s->HandleSignal(base::Json{{"type", "ice-candidate"}, {"candidate", "candidate:2"}, {"sdpMid", "0"},
                               {"sdpMLineIndex", -1}});
  // Nothing may be handed to the stack before the remote description is set, so the session holds
  // the candidates until the answer.
  EXPECT_TRUE(r.peer().candidates.empty());
  r.Answer();
  EXPECT_THAT(candidateTexts(r.peer()), ElementsAre("candidate:1", "candidate:2"));
  EXPECT_EQ(r.peer().candidates[1].sdpMid, "0");
  EXPECT_FALSE(r.peer().candidates[1].sdpMLineIndex.has_value());
  // With the answer applied, a candidate goes straight to the stack. A fractional index is cut,
  // not rounded: 1.9 becomes 1.
  r.s->HandleSignal(base::Json{{"type", "ice-candidate"}, {"candidate", "candidate:3"}, {"sdpMLineIndex", 1.9}});
  EXPECT_EQ(r.peer().candidates[2].sdpMLineIndex, 1);
}

TEST(Negotiation, CandidatesBeforeTheAnswerAreBounded) {
  SessionRig r;
  r.Start();
  // The <= sends one more than the queue takes: indices 0 to kMaxPendingCandidates, of which the
  // last is refused. That is why the last text kept ends in kMaxPendingCandidates - 1.
  for (size_t i = 0; i <= kMaxPendingCandidates; ++i) r.s->HandleSignal(candidate("candidate:" + std::to_string(i)));
  // The prefix "candidate:" is 10 bytes, so this text is exactly kMaxCandidateBytes long and one
  // more "x" puts it over.
  const std::string longest = "candidate:" + std::string(kMaxCandidateBytes - 10, 'x');
  r.s->HandleSignal(candidate(longest + "x"));
  // The byte limit covers sdpMid as well, so a short candidate text does not save a message with
  // an over-long mid.
  r.s->HandleSignal(base::Json{{"type", "ice-candidate"}, {"candidate", "candidate:mid"},
                               {"sdpMid", std::string(kMaxCandidateBytes + 1, 'm')}});
  r.Answer();
  // The first ones are kept in order; the one past the count and the
  // over-long ones never reach the stack.
  auto texts = candidateTexts(r.peer());
  ASSERT_EQ(texts.size(), kMaxPendingCandidates);
  EXPECT_EQ(texts.back(), "candidate:" + std::to_string(kMaxPendingCandidates - 1));
  // Going over a limit drops the candidate but does not end the session.
  EXPECT_FALSE(r.s->Stopped());
  // Over-long ones are ignored after the answer too, and the longest taken is taken.
  r.s->HandleSignal(candidate(longest + "x"));
  // The pending count no longer matters once the answer is in, so here the length alone decides:
  // the text of exactly the limit is added and the one a byte longer is not.
  r.s->HandleSignal(candidate(longest));
  EXPECT_EQ(r.peer().candidates.size(), kMaxPendingCandidates + 1);
  EXPECT_EQ(r.peer().candidates.back().candidate, longest);
}

TEST(ChannelSend, MessagesAboveTheStacksLimitAreRefused) {
  auto ch = std::make_shared<FakeChannel>("qz.control.v1", rtc::DataChannelInit{});
  ch->Open();
  // The size of the message around an empty text. Taking it off the limit gives the longest plain
  // text whose whole serialized message still fits.
  const size_t overhead = base::DumpCompact(base::Json{{"type", "t"}, {"text", ""}}).size();
  const std::string fits(rtc::DataChannel::kMaxMessageSize - overhead, 'x');
  EXPECT_TRUE(channelSendJSON(ch, base::Json{{"type", "t"}, {"text", fits}}));
  // One byte more (escaping counts: a control character takes six).
  EXPECT_FALSE(channelSendJSON(ch, base::Json{{"type", "t"}, {"text", fits + "x"}}));
  // Dropping five characters and adding one that is escaped to six bytes makes the message one
  // byte too long, although the raw text is four characters shorter. The limit therefore applies
  // to the serialized form.
  EXPECT_FALSE(channelSendJSON(ch, base::Json{{"type", "t"}, {"text", fits.substr(5) + "\x01"}}));
  // Only the message that fitted was sent; a refused one is not cut short or sent in part.
  EXPECT_EQ(ch->texts.size(), 1u);
}

TEST(Negotiation, AnswerSelectsCodecAndPreferredPayloadType) {
  SessionRig r;
  r.Start();
  // The red entry is passed over and VP9 at 104 wins over H264 at 102 because it comes first in
  // the answer, not because of its number.
  r.Answer({"120 red", "104 VP9 profile-id=0", "102 H264 profile-level-id=42e01f"});
  EXPECT_TRUE(r.fakes.log->Has("track.preferPayloadType 104"));
  // Compares positions in the shared log: the preference must be in place before the track binds.
  EXPECT_LT(r.fakes.log->Index("track.preferPayloadType 104"), r.fakes.log->Index("track.bind 104"));
  EXPECT_TRUE(r.fakes.log->Has("quality.apply "));
  // A second plain answer is ignored.
  r.Answer({"102 H264"});
  // Outside a restart only the first answer is applied. An answer that follows a restart offer
  // does add a second description, as CandidatesDuringARestartWaitForItsAnswer shows.
  EXPECT_EQ(r.peer().remoteDescriptions.size(), 1u);
}

TEST(Negotiation, AnswerWithoutVideoCodecEnds) {
  SessionRig r;
  r.Start();
  r.Answer({"120 red"});
  // The whole event list is compared, so this also fixes the order: the end with its reason is
  // reported before the state change.
  EXPECT_THAT(r.events, ElementsAre("signal offer", "end session.failed negotiation-failed", "state false"));
  EXPECT_EQ(r.endMessage,
            "This browser can't play video from this computer. Update the browser or try a different one, then "
            "connect again.");
}

TEST(Negotiation, RefusedCandidateEndsOnlyBeforeAnyRestart) {
  SessionRig r;
  r.Start();
  r.Answer();
  // Set after the answer, so the next candidate goes directly to the stack and meets the error
  // instead of being queued.
  r.peer().addCandidateError = base::Error::New("bad");
  r.s->HandleSignal(candidate("candidate:x"));
  EXPECT_EQ(r.Count("end session.failed negotiation-failed"), 1);

  SessionRig q;
  q.Start();
  q.Answer();
  ice(q, S::kConnected);
  q.Control(base::Json{{"type", "picture.stalled"}});  // before acceptance: dropped
  ice(q, S::kDisconnected);
  // Two seconds of disconnection trigger the recovery restart. The stalled message above was
  // dropped, so this is the one restart counted below.
  q.loop.Advance(seconds(2));
  ASSERT_EQ(restartOffers(q), 1);
  // The restart must be answered first. Until then the candidate would only be queued and would
  // never meet the error set below.
  q.s->HandleSignal(base::Json{{"type", "answer"}, {"sdp", FakeAnswer({"102 H264"})}});
  q.peer().addCandidateError = base::Error::New("bad");
  q.s->HandleSignal(candidate("candidate:x"));
  // Once a restart has happened, a refused candidate is no longer fatal.
  EXPECT_FALSE(q.s->Stopped());
}

TEST(Negotiation, LocalCandidatesAreSentWithDefaults) {
  SessionRig r;
  r.Start();
  r.peer().FireCandidate({"candidate:a", std::nullopt, std::nullopt, std::nullopt});
  r.loop.Drain();
  ASSERT_EQ(r.signals.size(), 2u);
  // Index 0 of the signals is the offer. The absent mid and line index are sent as "" and 0 rather
  // than left out.
  EXPECT_EQ(r.signals[1], (base::Json{{"type", "ice-candidate"}, {"candidate", "candidate:a"}, {"sdpMid", ""},
                                      {"sdpMLineIndex", 0}}));
}

TEST(Negotiation, StartupCheckRestartsAtMostFourTimes) {
  SessionRig r;
  r.Start();
  r.peer().pairs = {{.state = "failed"}, {.state = "failed"}};
  r.Answer();
  // Six rounds give the check more chances than it may use: the first four each bring a restart
  // offer, the last two none.
  for (int i = 0; i < 6; i++) {
    r.loop.Advance(milliseconds(200));
    // Every restart needs its answer here, because an outstanding one holds back the next for 10 s
    // and the count would stay at 1.
    r.s->HandleSignal(base::Json{{"type", "answer"}, {"sdp", FakeAnswer({"102 H264"})}});
    r.loop.Drain();
  }
  EXPECT_EQ(restartOffers(r), 4);
  // A pair with a response stops it.
  SessionRig q;
  q.Start();
  // One failed pair is not enough to restart while another has had a response.
  q.peer().pairs = {{.state = "failed"}, {.state = "failed", .responsesReceived = 1}};
  q.Answer();
  q.loop.Advance(seconds(2));
  EXPECT_EQ(restartOffers(q), 0);
}

TEST(Negotiation, CandidatesDuringARestartWaitForItsAnswer) {
  SessionRig r;
  r.Start();
  r.Answer();
  ice(r, S::kConnected);
  ice(r, S::kDisconnected);
  r.loop.Advance(seconds(2));
  ASSERT_EQ(restartOffers(r), 1);
  r.s->HandleSignal(candidate("candidate:r1"));
  r.s->HandleSignal(candidate("candidate:r2"));
  // The first answer is already applied, yet these candidates belong to the restart offer and are
  // held again until that offer is answered.
  EXPECT_TRUE(r.peer().candidates.empty());
  // An answer during a restart is the restart answer.
  r.s->HandleSignal(base::Json{{"type", "answer"}, {"sdp", FakeAnswer({"102 H264"})}});
  EXPECT_THAT(candidateTexts(r.peer()), ElementsAre("candidate:r1", "candidate:r2"));
  EXPECT_EQ(r.peer().remoteDescriptions.size(), 2u);
}

// Times from the first restart offer: disconnected at 5 s, the recovery restart held back at 7 s,
// connected again at 7 s, and a new request at 11 s, which is past the 10 s wait and so makes a
// second offer.
TEST(Negotiation, LostRestartAnswerDoesNotBlockLaterRestarts) {
  SessionRig r;
  r.Accept();
  ice(r, S::kConnected);
  r.Control(base::Json{{"type", "picture.stalled"}});
  ASSERT_EQ(restartOffers(r), 1);
  r.s->HandleSignal(candidate("candidate:for-the-lost-answer"));
  // Within 10 s the recovery restart waits for the outstanding answer.
  r.loop.Advance(seconds(5));
  ice(r, S::kDisconnected);
  r.loop.Advance(seconds(2));
  EXPECT_EQ(restartOffers(r), 1);
  ice(r, S::kConnected);
  // 10 s on, the next request makes a new offer; the old queue is dropped.
  r.loop.Advance(seconds(4));
  r.Control(base::Json{{"type", "picture.stalled"}});
  EXPECT_EQ(restartOffers(r), 2);
  r.s->HandleSignal(base::Json{{"type", "answer"}, {"sdp", FakeAnswer({"102 H264"})}});
  // The candidate queued under the first restart offer was discarded when the second was made, so
  // this answer has nothing to flush.
  EXPECT_TRUE(r.peer().candidates.empty());
  EXPECT_FALSE(r.s->Stopped());
}

TEST(Negotiation, LostStartupRestartAnswerIsRetried) {
  SessionRig r;
  r.Start();
  r.peer().pairs = {{.state = "failed"}};
  r.Answer();
  r.loop.Advance(milliseconds(200));
  ASSERT_EQ(restartOffers(r), 1);
  r.loop.Advance(seconds(9));
  EXPECT_EQ(restartOffers(r), 1);
  // The 10 s run from the offer made at 200 ms: at 9.2 s there is still one offer, and at 10.2 s
  // the second is due.
  r.loop.Advance(seconds(1));
  EXPECT_EQ(restartOffers(r), 2);
}

TEST(ConnectionState, Table) {
  struct Row {
    const char* name;
    std::function<void(SessionRig&)> run;
    std::vector<std::string> wantTail;  // the last events
    int restarts;
  };
  std::vector<Row> rows = {
      {"disconnected then connected within 8 s",
       [](SessionRig& r) {
         ice(r, S::kDisconnected);
         r.loop.Advance(seconds(2));
         r.s->HandleSignal(base::Json{{"type", "answer"}, {"sdp", FakeAnswer({"102 H264"})}});
         r.loop.Advance(seconds(3));
         ice(r, S::kConnected);
         // Runs well past the 8 s limit to show that reconnecting cancelled it.
         r.loop.Advance(seconds(10));
       },
       {"signal session.recovering", "signal offer", "signal session.started"},
       1},
      {"no reconnect within 8 s",
       [](SessionRig& r) {
         ice(r, S::kDisconnected);
         // It does send session.recovering again, hence two in the expected tail, but the restart
         // count stays at 1.
         ice(r, S::kDisconnected);  // a second one arms nothing
         // The restart offer goes out at 2 s, and with no reconnect the session ends at 8 s.
         r.loop.Advance(seconds(8));
       },
       {"signal session.recovering", "signal session.recovering", "signal offer",
        "end session.failed media-timeout", "state false"},
       1},
      {"closed ends after 2 s",
       [](SessionRig& r) {
         ice(r, S::kClosed);
         r.loop.Advance(milliseconds(1999));
         EXPECT_FALSE(r.s->Stopped());
         r.loop.Advance(milliseconds(1));
       },
       {"end session.failed media-failed", "state false"},
       0},
      {"failed then connected within 2 s",
       [](SessionRig& r) {
         // The expected tail has two session.started in a row, so the failure itself signalled
         // nothing, and the wait after reconnecting shows that its timer was cancelled.
         ice(r, S::kFailed);
         r.loop.Advance(seconds(1));
         ice(r, S::kConnected);
         r.loop.Advance(seconds(5));
       },
       {"signal session.started", "signal session.started"},
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SessionRig r;
    r.Accept();
    // Each row starts from an accepted, connected session; the events of this setup are not
    // compared unless a row's tail reaches back to them.
    ice(r, S::kConnected);
    row.run(r);
    // Guards the subtraction below, which would step before the first event if fewer had been
    // recorded.
    ASSERT_GE(r.events.size(), row.wantTail.size());
    std::vector<std::string> tail(r.events.end() - row.wantTail.size(), r.events.end());
    EXPECT_EQ(tail, row.wantTail);
    EXPECT_EQ(restartOffers(r), row.restarts);
  }
}

TEST(ConnectionState, HiddenViewerWaitsTwoMinutes) {
  SessionRig r;
  r.Accept();
  ice(r, S::kConnected);
  r.Control(base::Json{{"type", "capabilities"}, {"hiddenRecovery", true}});
  // Together with the hiddenRecovery capability this selects the long wait. The sequence number 3
  // is what makes the later 1 stale.
  r.Control(base::Json{{"type", "viewer.state"}, {"visible", false}, {"visibilitySeq", 3}});
  ice(r, S::kDisconnected);
  ASSERT_EQ(r.signals.back(), (base::Json{{"type", "session.recovering"}, {"viewerHidden", true}}));
  ice(r, S::kFailed);  // ignored while waiting for the hidden viewer
  // Far beyond the 8 s that end a session with a visible viewer, and no restart is made while the
  // viewer is hidden.
  r.loop.Advance(seconds(60));
  EXPECT_FALSE(r.s->Stopped());
  EXPECT_EQ(restartOffers(r), 0);
  // A stale sequence number leaves it hidden but still restarts.
  r.s->HandleSignal(base::Json{{"type", "viewer.returned"}, {"visibilitySeq", 1}});
  EXPECT_EQ(restartOffers(r), 1);
  EXPECT_FALSE(r.fakes.log->Has("quality.setViewerVisible true 1"));
  // This makes 121 s since the disconnect. The restart above did not extend the two minutes.
  r.loop.Advance(seconds(61));
  EXPECT_EQ(r.Count("end session.failed viewer-hidden-timeout"), 1);
}

// The session is started but not accepted, so the pipeline learns of the connection while no
// keyframe is asked for.
TEST(ConnectionState, PeerConnectedSetsPipelineAndKeyframeWhenAuthenticated) {
  SessionRig r;
  r.Start();
  r.peer().FirePeerState(rtc::PeerConnectionState::kConnected);
  r.loop.Drain();
  EXPECT_TRUE(r.fakes.pipeline->settings().connected);
  EXPECT_EQ(r.fakes.pipeline->keyframes(), 0);
}

TEST(ConnectionState, ClosedControlChannelEndsTheSession) {
  for (bool accepted : {false, true}) {
    SCOPED_TRACE(accepted ? "after acceptance" : "before acceptance");
    SessionRig r;
    if (accepted) {
      r.Accept();
    } else {
      r.Start();
      r.Answer();
      // Opens the channels without accepting, so the control channel can close on a session that
      // was never accepted.
      r.OpenAll();
    }
    r.ch("qz.control.v1")->CloseRemote();
    r.loop.Advance(std::chrono::milliseconds(1999));
    EXPECT_FALSE(r.s->Stopped());  // a departure told through the server may still come
    r.loop.Advance(std::chrono::milliseconds(1));
    EXPECT_EQ(r.Count("end session.failed control-closed"), 1);
    EXPECT_EQ(r.endMessage,
              "The browser closed its control connection, so the session ended. Reconnect from the browser.");
    EXPECT_TRUE(r.s->Stopped());
  }
  // Stopped within the grace: nothing more is reported.
  {
    SessionRig r;
    r.Accept();
    r.ch("qz.control.v1")->CloseRemote();
    // Lets the session handle the close and start its grace period before Stop, so that Stop has a
    // timer to cancel.
    r.loop.Drain();
    r.s->Stop();
    r.loop.Advance(std::chrono::seconds(5));
    EXPECT_EQ(r.Count("end session.failed control-closed"), 0);
    EXPECT_EQ(r.loop.PendingTimers(), 0u);
  }
  // Other channels closing leave the session running.
  SessionRig r;
  r.Accept();
  r.ch("qz.files.v1")->CloseRemote();
  r.ch("qz.terminal.v1")->CloseRemote();
  r.loop.Advance(std::chrono::seconds(5));
  EXPECT_FALSE(r.s->Stopped());
}

TEST(Stop, OrderedAndIdempotent) {
  SessionRig r;
  r.Accept();
  r.desk.SetScreen({1280, 800, "main", true, 1});  // only the desktop says resized
  // Drops the startup entries, so the exact list below holds only what Stop does.
  r.fakes.log->Clear();
  r.s->Stop();
  r.s->Stop();
  auto log = r.fakes.log->Entries();
  // ElementsAre allows no extra entries, so this checks both the shutdown order and that the
  // second Stop repeated none of it.
  EXPECT_THAT(log, ElementsAre("status.audio stopped", "clipboard.clearIn", "clipboard.discardOut", "status.stop",
                               "cursor.stop", "pipeline.stop", "audio.stop", "guard.close"));
  EXPECT_EQ(r.desk.Count("RestoreSize"), 1);
  EXPECT_EQ(r.Count("state false"), 1);
  EXPECT_EQ(r.events.back(), "state false");
  EXPECT_EQ(r.loop.PendingTimers(), 0u);
}

TEST(Stop, BeforeStartStillReportsState) {
  SessionRig r;
  r.Make(r.BaseOptions());
  r.s->Stop();
  // Without a Start there is no offer and no end to report, but the state change is still sent.
  EXPECT_THAT(r.events, ElementsAre("state false"));
}

TEST(Stop, LateStackEventsAreDropped) {
  SessionRig r;
  r.Start();
  auto& peer = r.peer();
  r.s->Stop();
  // Taken after Stop, so the events of Stop itself are already counted and any growth comes from
  // the late callbacks.
  size_t before = r.events.size();
  peer.FireCandidate({"candidate:late", std::nullopt, std::nullopt, std::nullopt});
  peer.FireICEState(S::kDisconnected);
  r.loop.Drain();
  EXPECT_EQ(r.events.size(), before);
}

// A connection may still be closing, and its threads reporting, after the
// loop that ran the session is gone: nothing reaches the loop after Stop.
TEST(Stop, NothingIsPostedAfterwards) {
  SessionRig r;
  Options o = r.BaseOptions();
  int posts = 0;
  // Counts and still forwards, since the session needs its posted work to run in order to start
  // and be answered.
  o.Post = [&](std::function<void()> fn) {
    posts++;
    r.loop.Post(std::move(fn));
  };
  r.Start(std::move(o));
  r.Answer();
  r.OpenAll();
  auto& peer = r.peer();
  auto control = r.ch("qz.control.v1");
  r.s->Stop();
  // Runs whatever was posted up to and during Stop, so the count taken next is settled.
  r.loop.Drain();
  int before = posts;
  peer.FireCandidate({"candidate:late", std::nullopt, std::nullopt, std::nullopt});
  peer.FireICEState(S::kFailed);
  peer.FirePeerState(rtc::PeerConnectionState::kClosed);
  control->Receive(R"({"type":"identity.accept"})");
  control->CloseRemote();
  // The loop is not drained first: the post itself must not happen, because in real use the loop
  // may be gone by then.
  EXPECT_EQ(posts, before);
}

}  // namespace
}  // namespace session
