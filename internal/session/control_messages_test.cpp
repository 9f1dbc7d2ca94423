// Routing of data-channel messages, the capability exchange and input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/session/session_internal.h"
#include "internal/session/session_test_fixture.h"

namespace session {
namespace {

using ::testing::ElementsAre;

// Builds a pointer message with the fields that most cases need; the default position is the
// middle of the screen. A test that needs "button" or "clientTime" adds it to the returned object,
// and one that needs a missing or mistyped field writes its own JSON.
base::Json pointer(int64_t seq, const std::string& kind, double x = 0.5, double y = 0.5) {
  return base::Json{{"type", "pointer"}, {"seq", seq}, {"kind", kind}, {"x", x}, {"y", y}};
}

// Gives the acknowledged sequence numbers in sending order. Pointer messages come in on
// qz.pointer.v1, but their acknowledgements go out on the control channel, so that is where this
// looks.
std::vector<int64_t> acks(SessionRig& r) {
  std::vector<int64_t> out;
  for (const auto& m : r.ch("qz.control.v1")->SentOfType("input-ack")) out.push_back(m["seq"]);
  return out;
}

// What a browser sends before it is verified reaches the debug log bounded:
// a short type as sent, a long one by its length, and nothing past the first
// twenty messages.
TEST(Routing, PreIdentityNotesAreBounded) {
  EXPECT_EQ(preIdentityNote("identity.challenge", 0), "control message identity.challenge before identity");
  EXPECT_EQ(preIdentityNote(std::string(kMaxNotedTypeBytes, 'a'), 1),
            "control message " + std::string(kMaxNotedTypeBytes, 'a') + " before identity");
  EXPECT_EQ(preIdentityNote(std::string(kMaxNotedTypeBytes + 1, 'a'), 2),
            "control message with a " + std::to_string(kMaxNotedTypeBytes + 1) + "-byte type before identity");
  // The second argument counts from zero, so kMaxPreIdentityNotes - 1 is the last message that
  // gets a note and kMaxPreIdentityNotes the first that gets none.
  EXPECT_TRUE(preIdentityNote("key", kMaxPreIdentityNotes - 1));
  EXPECT_FALSE(preIdentityNote("key", kMaxPreIdentityNotes));
}

TEST(Routing, ChannelsBeforeAndAfterAcceptance) {
  SessionRig r;
  Options o = r.BaseOptions();
  // The log is shared between the test and the fake transport. The session owns the transport once
  // the factory has returned it, and the test can still read what was called on it.
  auto files = std::make_shared<transfer::FakeFileTransport::Log>();
  o.NewFileTransport = [files](auto, auto, auto) { return std::make_unique<transfer::FakeFileTransport>(files); };
  r.Start(std::move(o));
  r.Answer();
  r.OpenAll();
  // Drops what start-up and channel opening logged, so that the emptiness check below covers just
  // the messages received before identity.
  files->calls.clear();
  r.ch("qz.files.v1")->Receive(R"({"type":"file-offer"})");
  r.ch("qz.files.v1")->ReceiveBinary("abc");
  r.ch("qz.terminal.v1")->Receive(R"({"type":"terminal.list"})");
  r.loop.Drain();
  EXPECT_TRUE(files->calls.empty());
  EXPECT_TRUE(r.ch("qz.terminal.v1")->texts.empty());

  // Acceptance takes two messages in this order: the challenge, then "identity.accept". After them
  // the same file and terminal messages as above are expected to get through.
  r.Control(r.Challenge(false));
  r.Control(base::Json{{"type", "identity.accept"}});
  r.ch("qz.files.v1")->Receive(R"({"type":"file-offer"})");
  r.ch("qz.files.v1")->ReceiveBinary("abc");
  r.ch("qz.files.v1")->Receive("not json");
  r.ch("qz.terminal.v1")->Receive(R"({"type":"terminal.list"})");
  r.loop.Drain();
  // One "handle" and one "binary" entry, although each message was sent twice: what arrived before
  // acceptance was dropped, not kept for later. The text that is not JSON adds no entry either.
  EXPECT_THAT(files->calls, ElementsAre(R"(handle {"type":"file-offer"})", "binary 3"));
  // No terminal transport in this session.
  EXPECT_THAT(r.ch("qz.terminal.v1")->SentJSON(),
              ElementsAre(base::Json{{"type", "terminal.error"}, {"message", "Terminal access is unavailable."}}));
}

TEST(Routing, StoppedSessionDropsPostedMessages) {
  SessionRig r;
  r.Accept();
  r.ch("qz.control.v1")->Receive(R"({"type":"key","code":"KeyA","down":true})");
  // The key message is still waiting in the loop when the session stops. Draining before Stop()
  // would deliver it and defeat the test.
  r.s->Stop();
  r.loop.Drain();
  EXPECT_EQ(r.desk.Count("Key"), 0);
}

TEST(Pointer, SequenceAcknowledgementAndMapping) {
  SessionRig r;
  r.Accept();
  auto p = r.ch("qz.pointer.v1");
  auto send = [&](const base::Json& m) {
    p->Receive(base::DumpCompact(m));
    r.loop.Drain();
  };
  // Sequence 7 becomes the latest, which makes the move numbered 5 after it stale.
  send(pointer(7, "move"));
  send(pointer(5, "move"));  // stale: nothing at all
  // This press carries the same old number 5 as the stale move but is applied and acknowledged:
  // staleness drops moves, not button changes. Losing a press or release would leave the button in
  // the wrong state.
  base::Json down = pointer(5, "down");
  down["button"] = 0;
  down["clientTime"] = "t-1";
  send(down);
  send(pointer(60, "move", 1, 1));
  send(pointer(61, "move", 1.0001, 0.5));  // out of range: no input, still a cursor update
  // Without "y" the release has no usable position, so it reaches the desktop neither as a move
  // nor as a button change. It is still acknowledged and still leads to a cursor update.
  base::Json noY{{"type", "pointer"}, {"seq", 62}, {"kind", "up"}, {"x", 0.1}, {"clientTime", 12.5}};
  send(noY);
  send(base::Json{{"type", "pointer"}, {"seq", "63"}});  // seq not a number: dropped

  // The presses and releases numbered 5 and 62 are acknowledged at once. Of the moves, 60 is
  // acknowledged and 7 is not, as moves get an acknowledgement now and then; the out-of-range 61
  // gets none.
  EXPECT_THAT(acks(r), ElementsAre(5, 60, 62));
  auto ackMsgs = r.ch("qz.control.v1")->SentOfType("input-ack");
  // The client time comes back with the type it was sent with, text or number, and is left out
  // when the message had none, as for sequence 60.
  EXPECT_EQ(ackMsgs[0]["clientTime"], "t-1");
  EXPECT_FALSE(ackMsgs[1].contains("clientTime"));
  EXPECT_EQ(ackMsgs[2]["clientTime"], 12.5);
  EXPECT_THAT(r.fakes.log->With("cursor.update"),
              ElementsAre("cursor.update 7", "cursor.update 5", "cursor.update 60", "cursor.update 61",
                          "cursor.update 62"));
  // The three moves are those of sequences 7, 5 and 60: a press first moves the pointer to its
  // position. The single button change is the press, since the release lacked "y".
  EXPECT_EQ(r.desk.Count("MovePointer"), 3);
  EXPECT_EQ(r.desk.Count("Button"), 1);
  auto calls = r.desk.Calls();
  EXPECT_THAT(calls, ::testing::Contains("move 1919 1079"));  // x = 1 is the last column
}

// Text of a pointer press whose "clientTime" is nested the given depth.
std::string pressWithNestedClientTime(int seq, size_t depth) {
  // The object around the arrays is a level of its own, so a depth of base::kMaxJsonDepth - 1
  // lands exactly on the parser's bound and base::kMaxJsonDepth is one past it. A depth of 2 gives
  // "clientTime":[[]].
  return R"({"type":"pointer","seq":)" + std::to_string(seq) + R"(,"kind":"down","x":0.5,"y":0.5,"clientTime":)" +
         std::string(depth, '[') + std::string(depth, ']') + "}";
}

// Each row sends one message to a new session and checks the button change, the acknowledgement
// and that the session goes on. The messages are raw text so that huge numbers and deep nesting
// reach the parser just as written.
TEST(Pointer, HostileSequenceNumbersAndClientTimes) {
  struct Row {
    const char* name;
    std::string text;
    int buttons;                     // presses applied
    std::optional<base::Json> seq;   // the acknowledged seq; none: no acknowledgement
    std::optional<base::Json> clientTime;  // none: left out of the acknowledgement
  };
  const std::string longTime(257, 't');
  // Numbers outside the 64-bit range are clamped: 1e300 is acknowledged as INT64_MAX and -1e300 as
  // INT64_MIN. A client time that is too long or of another type is left out, but the press still
  // counts. 2^53 + 2 lies beyond the range where a double holds each integer, yet must come back
  // exactly.
  const std::vector<Row> rows = {
      {"seq 2^53 + 2", R"({"type":"pointer","seq":9007199254740994,"kind":"down","x":0.5,"y":0.5})", 1,
       int64_t{9007199254740994}, std::nullopt},
      {"seq past 2^63", R"({"type":"pointer","seq":1e300,"kind":"up","x":0.5,"y":0.5})", 1, INT64_MAX,
       std::nullopt},
      {"seq below -2^63", R"({"type":"pointer","seq":-1e300,"kind":"down","x":0.5,"y":0.5})", 1, INT64_MIN,
       std::nullopt},
      {"clientTime a number", R"({"type":"pointer","seq":3,"kind":"down","x":0.5,"y":0.5,"clientTime":12.5})", 1,
       3, 12.5},
      {"clientTime text at 256 bytes",
       R"({"type":"pointer","seq":3,"kind":"down","x":0.5,"y":0.5,"clientTime":")" + std::string(256, 't') + "\"}",
       1, 3, std::string(256, 't')},
      {"clientTime text one past",
       R"({"type":"pointer","seq":3,"kind":"down","x":0.5,"y":0.5,"clientTime":")" + longTime + "\"}", 1, 3,
       std::nullopt},
      {"clientTime an object", R"({"type":"pointer","seq":3,"kind":"down","x":0.5,"y":0.5,"clientTime":{"a":1}})",
       1, 3, std::nullopt},
      {"clientTime nested at the bound", pressWithNestedClientTime(3, base::kMaxJsonDepth - 1), 1, 3,
       std::nullopt},
      // Past the bound the message is not read at all.
      {"clientTime nested one past", pressWithNestedClientTime(3, base::kMaxJsonDepth), 0, std::nullopt,
       std::nullopt},
      {"clientTime nested 60,000 deep", pressWithNestedClientTime(3, 60000), 0, std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SessionRig r;
    r.Accept();
    r.ch("qz.pointer.v1")->Receive(row.text);
    r.loop.Drain();
    // "Button" counts releases as well as presses: the row with a sequence past 2^63 sends an "up"
    // and expects 1.
    EXPECT_EQ(r.desk.Count("Button"), row.buttons);
    auto sent = r.ch("qz.control.v1")->SentOfType("input-ack");
    // This has to be an ASSERT, as the lines below index sent[0].
    ASSERT_EQ(sent.size(), row.seq ? 1u : 0u);
    if (row.seq) {
      EXPECT_EQ(sent[0]["seq"], *row.seq);
      EXPECT_EQ(sent[0].contains("clientTime"), row.clientTime.has_value());
      if (row.clientTime) { EXPECT_EQ(sent[0]["clientTime"], *row.clientTime); }
    }
    // Even a message that cannot be read leaves the session running.
    EXPECT_FALSE(r.s->Stopped());
  }
}

TEST(Pointer, FloodOfMovesIsBoundedByAcknowledgement) {
  SessionRig r;
  r.Accept();
  auto p = r.ch("qz.pointer.v1");
  // All 6000 messages are queued before the loop runs, so the session meets them as one burst.
  for (int seq = 1; seq <= 3000; seq++) p->Receive(base::DumpCompact(pointer(seq, "move")));
  // Replayed old moves change nothing.
  for (int seq = 1; seq <= 3000; seq++) p->Receive(base::DumpCompact(pointer(seq, "move")));
  r.loop.Drain();
  // 3000 new moves give 100 acknowledgements, one for 30 moves, and the replay adds none. This
  // keeps a flood of moves from causing an equal flood on the control channel.
  EXPECT_EQ(acks(r).size(), 100u);
  // In the replay even sequence 3000 is dropped, so a move must be newer than the latest one; an
  // equal number counts as stale.
  EXPECT_EQ(r.desk.Count("MovePointer"), 3000);
}

TEST(Input, BadInputTable) {
  struct Row {
    const char* name;
    base::Json message;
    std::string operation;  // the desktop operation counted
    int want;
  };
  // The size limits are inclusive: 8192 bytes of text and 1 MiB of clipboard pass, one byte more
  // does not. Scroll is the lenient case, where a delta of the wrong type does not drop the
  // message. The last two rows count "Key" merely as an operation that must not happen.
  std::vector<Row> rows = {
      {"key", {{"type", "key"}, {"code", "KeyA"}, {"down", true}}, "Key", 1},
      {"key without code", {{"type", "key"}, {"down", true}}, "Key", 0},
      {"key code of wrong type", {{"type", "key"}, {"code", 5}, {"down", true}}, "Key", 0},
      {"text at 8192 bytes", {{"type", "text"}, {"text", std::string(8192, 'a')}}, "TypeText", 1},
      {"text at 8193 bytes", {{"type", "text"}, {"text", std::string(8193, 'a')}}, "TypeText", 0},
      {"scroll", {{"type", "scroll"}, {"deltaX", 1.5}}, "Scroll", 1},
      {"scroll with text deltas", {{"type", "scroll"}, {"deltaX", "x"}}, "Scroll", 1},
      {"clipboard at 1 MiB", {{"type", "clipboard"}, {"text", std::string(1 << 20, 'c')}}, "SetClipboard", 1},
      {"clipboard over 1 MiB", {{"type", "clipboard"}, {"text", std::string((1 << 20) + 1, 'c')}}, "SetClipboard",
       0},
      {"clipboard without text", {{"type", "clipboard"}}, "SetClipboard", 0},
      {"button out of int range", {{"type", "pointer"}, {"seq", 1}, {"kind", "down"}, {"x", 0}, {"y", 0},
                                   {"button", 1e300}}, "Button", 0},
      {"unknown type", {{"type", "format-disk"}}, "Key", 0},
      {"type not a string", {{"type", 7}}, "Key", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SessionRig r;
    r.Accept();
    r.Control(row.message);
    EXPECT_EQ(r.desk.Count(row.operation), row.want);
    // Bad input is ignored; it does not end the session.
    EXPECT_FALSE(r.s->Stopped());
  }
}

TEST(Input, KeyModifiers) {
  SessionRig r;
  r.Accept();
  r.Control(base::Json{{"type", "key"}, {"code", "KeyC"}, {"down", true}, {"ctrl", true}, {"shift", "yes"},
                       {"numLock", false}});
  r.Control(base::Json{{"type", "key"}, {"code", "KeyC"}, {"down", false}});
  auto calls = r.desk.Calls();
  std::vector<std::string> keys;
  for (auto& c : calls) {
    // rfind with position 0 matches at the start alone, so this keeps the entries that begin with
    // "key ".
    if (c.rfind("key ", 0) == 0) keys.push_back(c);
  }
  // A "shift" that is not a boolean does not drop the key event: both messages must reach the
  // desktop.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_NE(keys[0], keys[1]);
  // Key input is also reported to the quality handler.
  EXPECT_TRUE(r.fakes.log->Has("quality.noteText keyboard"));
}

TEST(Capabilities, ReplyAndViewerAnnouncement) {
  SessionRig r;
  Options o = r.BaseOptions();
  auto files = std::make_shared<transfer::FakeFileTransport::Log>();
  o.NewFileTransport = [files](auto, auto, auto) { return std::make_unique<transfer::FakeFileTransport>(files); };
  r.Start(std::move(o));
  r.Answer();
  r.OpenAll();
  r.Control(r.Challenge(false));
  r.Control(base::Json{{"type", "identity.accept"}});
  files->calls.clear();
  r.Control(base::Json{{"type", "capabilities"}, {"binaryFile", true}, {"fileProtocol", 1.5},
                       {"clipboardProtocol", 2}, {"cursorChannel", true}, {"cursorShapes", true}});
  r.Control(base::Json{{"type", "capabilities"}, {"fileProtocol", 2.0}, {"clipboardProtocol", 1}});
  // The first message turns binary files on, but its protocol 1.5 is not a whole number and is not
  // passed on. The second has no "binaryFile", which counts as off, and its 2.0 is accepted as 2.
  EXPECT_THAT(files->calls, ElementsAre("binary-enabled 1", "binary-enabled 0", "protocol 2"));
  EXPECT_TRUE(r.fakes.log->Has("cursor.enable"));
  auto replies = r.ch("qz.control.v1")->SentOfType("capabilities");
  ASSERT_EQ(replies.size(), 2u);
  // Pins the number of fields in the reply, so adding or removing one means changing this line
  // too.
  EXPECT_EQ(replies[0].size(), 16u);
  // 1 TiB. The shift is done in 64 bits because 1 << 40 does not fit an int.
  EXPECT_EQ(replies[0]["maximumFileBytes"], int64_t{1} << 40);
  EXPECT_EQ(replies[0]["typeText"], true);
  EXPECT_EQ(replies[0]["secureAttention"], true);
  EXPECT_EQ(replies[0]["matchedDisplay"], false);
  // clipboardProtocol never lowers.
  EXPECT_EQ(r.fakes.clipboard->ctx.state->clipboardProtocol, 2);
}

TEST(Capabilities, RestrictedChangeReachesTransportAndClipboard) {
  SessionRig r;
  Options o = r.BaseOptions();
  auto files = std::make_shared<transfer::FakeFileTransport::Log>();
  o.NewFileTransport = [files](auto, auto, auto) { return std::make_unique<transfer::FakeFileTransport>(files); };
  r.Start(std::move(o));
  r.Answer();
  r.OpenAll();
  r.Control(r.Challenge(false));
  r.Control(base::Json{{"type", "identity.accept"}});
  files->calls.clear();
  // Both logs are emptied after acceptance, so the entries checked below come from the change of
  // capabilities.
  r.fakes.log->Clear();
  desktop::Capabilities c;
  // TypesText is set as well, so the text below is refused because the desktop is restricted and
  // not because it cannot type.
  c.Screen = c.Input = c.TypesText = c.Restricted = true;
  r.desk.SetCapabilities(c);
  r.Control(base::Json{{"type", "text"}, {"text", "hi"}});
  EXPECT_THAT(files->calls, ElementsAre("restricted 1"));
  // The clipboard handler drops its transfers and answers a request it held.
  EXPECT_TRUE(r.fakes.log->Has("clipboard.unavailable"));
  EXPECT_EQ(r.desk.Count("TypeText"), 0);  // restricted desktops type no text
  // The viewer sent no "capabilities" message in this test, so this one was sent because of the
  // change. It withdraws file transfer.
  EXPECT_EQ(r.ch("qz.control.v1")->SentOfType("capabilities").back()["files"], false);
}

TEST(Control, PictureStalledRestartsAtMostEveryTenSeconds) {
  SessionRig r;
  r.Accept();
  r.peer().FireICEState(rtc::IceConnectionState::kConnected);
  r.loop.Drain();
  auto restarts = [&] {
    int n = 0;
    // Signals without a "restart" field count as false and add 0.
    for (auto& m : r.signals) n += m.value("restart", false);
    return n;
  };
  r.Control(base::Json{{"type", "picture.stalled"}});
  // Answers the offer of the first restart, so that an unanswered offer is not what holds back the
  // next one.
  r.s->HandleSignal(base::Json{{"type", "answer"}, {"sdp", FakeAnswer({"102 H264"})}});
  r.loop.Advance(std::chrono::seconds(3));
  r.Control(base::Json{{"type", "picture.stalled"}});
  EXPECT_EQ(restarts(), 1);
  // 3 + 7 seconds is exactly ten since the first restart, and that is enough. The request refused
  // at 3 seconds must not start the interval anew, or this one would be refused as well.
  r.loop.Advance(std::chrono::seconds(7));
  r.Control(base::Json{{"type", "picture.stalled"}});
  EXPECT_EQ(restarts(), 2);
}

TEST(Control, Replies) {
  SessionRig r;
  r.Accept();
  r.Control(base::Json{{"type", "input-status-request"}});
  r.Control(base::Json{{"type", "secure-attention"}});
  r.Control(base::Json{{"type", "clipboard-shortcut"}, {"operation", "cut"}, {"shift", true}});
  r.Control(base::Json{{"type", "measurement.request"}});
  auto ch = r.ch("qz.control.v1");
  EXPECT_EQ(ch->SentOfType("input-status").size(), 2u);
  // Compares the whole object: success is a result with no "error" field.
  EXPECT_EQ(ch->SentOfType("secure-attention-result")[0], (base::Json{{"type", "secure-attention-result"}}));
  EXPECT_TRUE(r.fakes.log->Has("clipboard.read true true true"));
  EXPECT_TRUE(r.fakes.log->Has("status.measurement"));

  // A desktop without the operation says so.
  SessionRig bare;
  desktop::FakeBareDesktop plain;
  desktop::Capabilities c;
  c.Screen = c.Input = true;
  plain.SetCapabilities(c);
  plain.SetScreen({800, 600, "main", false, 1});
  Options o = bare.BaseOptions();
  o.Desktop = &plain;
  bare.Start(std::move(o));
  bare.Answer();
  bare.OpenAll();
  bare.Control(bare.Challenge(false));
  bare.Control(base::Json{{"type", "identity.accept"}});
  bare.Control(base::Json{{"type", "secure-attention"}});
  // The refusal has the same message type as success and differs by its "error" text, so a viewer
  // must look at that field.
  EXPECT_EQ(bare.ch("qz.control.v1")->SentOfType("secure-attention-result")[0]["error"],
            "This computer does not support a remote secure attention request.");
}

TEST(Control, ChallengeAfterAcceptanceEnds) {
  SessionRig r;
  r.Accept();
  r.Control(r.Challenge(false));
  // Identity is settled once a session. A further challenge ends it, and the end is reported
  // exactly once.
  EXPECT_EQ(r.Count("end session.failed identity-failed"), 1);
}

}  // namespace
}  // namespace session
