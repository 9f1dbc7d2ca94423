#include "internal/consolewindows/host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "internal/consolewindows/test_host.h"
#include "internal/consolewindows/test_intruder.h"
#include "internal/platform/td/fake_notice.h"
#include "internal/desktop/windows.h"
#include "internal/platform/td/td.h"

namespace consolewindows {
namespace {

using ::testing::HasSubstr;

constexpr char kNotVisible[] = "remote-session notice is not visible";

bool pressedSpace(const std::vector<td::fake::InputEvent>& events) {
  return std::any_of(events.begin(), events.end(), [](const td::fake::InputEvent& e) {
    return !e.mouse && e.scan == 0x39 && !(e.flags & TD_KEYEVENTF_KEYUP);
  });
}

bool releasedKey(const std::vector<td::fake::InputEvent>& events, uint16_t scan) {
  return std::any_of(events.begin(), events.end(), [&](const td::fake::InputEvent& e) {
    return !e.mouse && e.scan == scan && (e.flags & TD_KEYEVENTF_KEYUP);
  });
}

// A host serving one raw connection on which a session has begun.
class InSession : public ::testing::Test {
 protected:
  void SetUp() override {
    host.Start();
    c = host.Raw();
    ASSERT_EQ(Ask(c, Method("session-begin")), "");
  }
  RunningHost host;
  Channel c;
};

TEST(ServeUntil, RefusesAnEmptyTokenAtOnce) {
  auto l = Listen();
  ASSERT_TRUE(l.ok());
  StopSignal stop;
  EXPECT_EQ(ServeUntil(*l, "", stop).Text(), "empty console-host token");
}

TEST(ServeUntil, StopDuringAConnectionEndsItAndTheListener) {
  RunningHost host;
  host.Start();
  Channel c = host.Raw();
  EXPECT_EQ(Ask(c, Method("screen")), "");
  host.StopSignalForTest().Close();
  // The served connection is closed and the next accept fails.
  uint8_t b;
  EXPECT_TRUE(c.Transport().ReadFull({&b, 1}));
  EXPECT_TRUE(base::Is(host.Stop(), ErrClosed));
}

TEST(Handshake, AgainstTheHost) {
  RunningHost host;
  host.Start();
  {
    auto c = Dial(host.Address(), std::chrono::seconds(5));
    ASSERT_TRUE(c.ok());
    Channel ch(std::move(*c));
    EXPECT_EQ(ClientHandshake(ch, "wrong token").Text(), "console-host authentication rejected");
  }
  // The host drops that connection and serves the next one.
  Channel good = host.Raw();
  EXPECT_EQ(Ask(good, Method("input-desktop")), "");
}

TEST(RequestFrame, HostEndsTheConnectionOnABadLength) {
  RunningHost host;
  host.Start();
  // A sealed frame's length is the record's plus the open span's place and
  // the 16-byte tag.
  for (uint32_t length : {0u, 24u, 65536u + 25u}) {
    SCOPED_TRACE(length);
    Channel c = host.Raw();
    uint8_t frame[4] = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                        static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    ASSERT_FALSE(c.Transport().Write(frame));
    uint8_t b;
    EXPECT_TRUE(base::Is(c.Transport().ReadFull({&b, 1}), ErrEOF));
  }
  // 65,536 bytes, all of it JSON: read and answered.
  Channel c = host.Raw();
  std::string text = EncodeRequest(Method("input-desktop"));
  text.insert(text.size() - 1, std::string(kMaxRequestBytes - text.size(), ' '));
  ASSERT_EQ(text.size(), kMaxRequestBytes);
  Response res;
  EXPECT_EQ(AskText(c, text, &res), "");
  EXPECT_EQ(res.Text, "Default");
}

TEST(NoticeGate, ScreenAndInputOnlyWhileTheNoticeIsUp) {
  RunningHost host;
  host.Start();
  auto proxy = host.Dial();
  ASSERT_TRUE(proxy.ok()) << proxy.error().Text();
  Proxy& p = **proxy;

  // Before the session: the picture is refused, the description served.
  EXPECT_EQ(p.Capture().error().Text(), kNotVisible);
  EXPECT_EQ(p.MovePointer(1, 1).Text(), kNotVisible);
  EXPECT_TRUE(p.Capabilities().Screen);
  EXPECT_EQ(p.Screen().Width, 64);
  EXPECT_EQ(p.Displays().size(), 1u);

  ASSERT_FALSE(p.BeginRemoteSession());
  EXPECT_TRUE(td::fake::Notice().shown);
  auto frame = p.Capture();
  ASSERT_TRUE(frame.ok()) << frame.error().Text();
  EXPECT_EQ(frame->Width, 64);
  ASSERT_FALSE(p.Key("KeyA", true, {}));
  (void)td::fake::TakeEvents();

  // The person presses Disconnect on the notice.
  td::fake::ClickNotice();
  desktop::Capabilities caps = p.Capabilities();
  EXPECT_FALSE(caps.Screen);
  EXPECT_FALSE(caps.Input);
  EXPECT_TRUE(caps.Restricted);
  EXPECT_EQ(caps.Problem, "The local connection notice is not visible.");
  EXPECT_TRUE(releasedKey(td::fake::TakeEvents(), 0x1E)) << "KeyA is still held";
  EXPECT_EQ(p.Capture().error().Text(), kNotVisible);
  // A new session puts the notice up again.
  p.EndRemoteSession();
  ASSERT_FALSE(p.BeginRemoteSession());
  EXPECT_TRUE(p.Capture().ok());
}

TEST(NoticeGate, UnknownMethodAndReleaseDependOnTheNotice) {
  RunningHost host;
  host.Start();
  Channel c = host.Raw();
  EXPECT_EQ(Ask(c, Method("no-such-method")), kNotVisible);
  EXPECT_EQ(Ask(c, Method("release")), kNotVisible);
  Response res;
  EXPECT_EQ(Ask(c, Method("input-desktop"), &res), "");
  EXPECT_EQ(res.Text, "Default");
  EXPECT_EQ(Ask(c, Method("session-begin")), "");
  EXPECT_EQ(Ask(c, Method("no-such-method")), "unknown console-host method");
  EXPECT_EQ(Ask(c, Method("release")), "");
}

TEST(NoticeGate, ConnectionEndHidesTheNoticeAndReleasesInput) {
  RunningHost host;
  host.Start();
  {
    Channel c = host.Raw();
    ASSERT_EQ(Ask(c, Method("session-begin")), "");
    Request key = Method("key");
    key.Code = "ShiftLeft";
    key.Down = true;
    ASSERT_EQ(Ask(c, key), "");
    (void)td::fake::TakeEvents();
  }
  EXPECT_TRUE(td::fake::WaitNotice([](const td::fake::NoticeWindowState& n) { return !n.exists; }));
  EXPECT_TRUE(releasedKey(td::fake::TakeEvents(), 0x2A));
}

TEST_F(InSession, OutOfBoundFieldsAreRefusedWhateverTheMethod) {
  struct Case {
    const char* name;
    std::function<void(Request&)> set;
    bool refused;
  };
  const Case cases[] = {
      {"X 1,000,001", [](Request& r) { r.X = 1000001; }, true},
      {"X -1,000,001", [](Request& r) { r.X = -1000001; }, true},
      {"X 1,000,000", [](Request& r) { r.X = 1000000; }, false},
      {"Y -1,000,001", [](Request& r) { r.Y = -1000001; }, true},
      {"Width -1", [](Request& r) { r.Width = -1; }, true},
      {"Width 32768", [](Request& r) { r.Width = 32768; }, false},
      {"Height 32769", [](Request& r) { r.Height = 32769; }, true},
      {"Method of 33 bytes", [](Request& r) { r.Method.resize(33, ' '); }, true},
      {"Code of 65 bytes", [](Request& r) { r.Code = std::string(65, 'K'); }, true},
      {"Code of 64 bytes", [](Request& r) { r.Code = std::string(64, 'K'); }, false},
  };
  for (const char* method : {"capabilities", "move", "capture"}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(method) + ": " + k.name);
      Request r = Method(method);
      k.set(r);
      std::string got = Ask(c, r);
      if (k.refused) {
        EXPECT_EQ(got, "invalid console-host request");
      } else {
        EXPECT_NE(got, "invalid console-host request");
      }
    }
  }
  EXPECT_EQ(Ask(c, Method("release")), "");
}

TEST(RequestRecord, OneThatDoesNotDecodeEndsTheConnection) {
  RunningHost host;
  host.Start();
  struct Case {
    const char* name;
    std::string text;
  };
  std::string missing = EncodeRequest(Method("text"));
  missing.replace(missing.find("\"Code\":\"\","), 10, "");
  std::string huge = EncodeRequest(Method("scroll"));
  huge.replace(huge.find("\"DeltaY\":0.0"), 12, "\"DeltaY\":1e999");
  const Case cases[] = {
      {"not JSON", "text hunter2"},
      {"a key missing", missing},
      {"a key of another type", "{\"Method\":[\"text\"]}"},
      {"a delta beyond a double", huge},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Channel c = host.Raw();
    ASSERT_EQ(Ask(c, Method("session-begin")), "");
    (void)td::fake::TakeEvents();
    EXPECT_THAT(AskText(c, k.text), HasSubstr("read: "));
    EXPECT_TRUE(td::fake::TakeEvents().empty());
    // The session ended with the connection.
    EXPECT_TRUE(td::fake::WaitNotice([](const td::fake::NoticeWindowState& n) { return !n.exists; }));
  }
  // The host goes on serving the next connection.
  Channel c = host.Raw();
  EXPECT_EQ(Ask(c, Method("input-desktop")), "");
}

TEST_F(InSession, TypedText) {
  Request r = Method("text");
  r.Text = std::string(8193, 'a');
  EXPECT_EQ(Ask(c, r), "typed text is too long");
  r.Text = "hi";
  EXPECT_EQ(Ask(c, r), "");
  td::State().SetInputDesktop("Winlogon");
  EXPECT_EQ(Ask(c, r), "typed text is unavailable on this desktop");
}

TEST_F(InSession, SecureAttentionGoesThroughTheHook) {
  EXPECT_EQ(Ask(c, Method("secure-attention")), "secure attention is unavailable");
  int calls = 0;
  SetSecureAttentionHook([&] {
    calls++;
    return base::Error::New("the host service did not answer");
  });
  EXPECT_EQ(Ask(c, Method("secure-attention")), "the host service did not answer");
  EXPECT_EQ(calls, 1);
}

TEST_F(InSession, DisplaySelectionOutOfIntRange) {
  Request r = Method("display-select");
  r.DisplayID = int64_t{1} << 40;
  EXPECT_EQ(Ask(c, r), "display 1099511627776 is unavailable");
  r = Method("button");
  r.Button = int64_t{1} << 33;  // no button: ignored
  EXPECT_EQ(Ask(c, r), "");
}

TEST_F(InSession, ASwitchReshowsAFullNotice) {
  // After 5 s the notice shrinks to its compact bar.
  host.clock.Advance(std::chrono::seconds(6));
  ASSERT_TRUE(td::fake::WaitNotice([](const td::fake::NoticeWindowState& n) { return n.compact; }));

  td::State().SetInputDesktop("Winlogon");
  Response res;
  EXPECT_EQ(Ask(c, Method("input-desktop"), &res), "");
  EXPECT_EQ(res.Text, "Winlogon");
  td::fake::NoticeWindowState n = td::fake::Notice();
  EXPECT_TRUE(n.shown);
  EXPECT_FALSE(n.compact) << "the notice on the new desktop is not the full one";
  EXPECT_EQ(Ask(c, Method("capture")), "");
}

TEST(InputDesktop, AFailedReplacementIsATransitionUntilADesktopOpens) {
  RunningHost host;
  bool fail = false;
  HostOptions options;
  options.open = [&]() -> base::Result<std::unique_ptr<desktop::Desktop>> {
    if (fail) return base::Error::New("out of memory");
    return desktop::Open("");
  };
  host.Start(options);
  Channel c = host.Raw();
  fail = true;
  td::State().SetInputDesktop("Screen-saver");
  Response res;
  EXPECT_EQ(Ask(c, Method("screen"), &res), "out of memory");
  EXPECT_TRUE(res.Transition);
  // Without a desktop the request is a transition too.
  EXPECT_EQ(Ask(c, Method("screen"), &res), "out of memory");
  EXPECT_TRUE(res.Transition);
  fail = false;
  EXPECT_EQ(Ask(c, Method("screen"), &res), "");
  EXPECT_EQ(Ask(c, Method("input-desktop"), &res), "");
  EXPECT_EQ(res.Text, "Screen-saver");
}

TEST_F(InSession, ALockedSessionIsTakenToTheSignInDesktop) {
  td::State().SetLocked(true);
  (void)td::fake::TakeEvents();
  // Windows shows the sign-in desktop a little after the space key.
  host.onSleep = [&] {
    if (pressedSpace(td::fake::TakeEvents())) td::State().SetInputDesktop("Winlogon");
  };
  Response res;
  EXPECT_EQ(Ask(c, Method("damage"), &res), "");
  EXPECT_EQ(Ask(c, Method("input-desktop"), &res), "");
  EXPECT_EQ(res.Text, "Winlogon");
  EXPECT_TRUE(td::fake::Notice().shown);
  EXPECT_FALSE(td::fake::Notice().compact);
}

TEST_F(InSession, RunsAtMostOnceASecond) {
  td::State().SetLocked(true);
  (void)td::fake::TakeEvents();
  Response res;
  base::SteadyTime start = host.clock.Now();
  EXPECT_EQ(Ask(c, Method("damage"), &res), "Windows did not reveal the sign-in desktop");
  EXPECT_TRUE(res.Transition);
  EXPECT_GE(host.clock.Now() - start, kRevealWait);
  EXPECT_TRUE(pressedSpace(td::fake::TakeEvents()));

  // The next poll, at once: the same answer without another 2 s wait.
  base::SteadyTime again = host.clock.Now();
  EXPECT_EQ(Ask(c, Method("damage"), &res), "Windows did not reveal the sign-in desktop");
  EXPECT_TRUE(res.Transition);
  EXPECT_EQ(host.clock.Now(), again);
  EXPECT_FALSE(pressedSpace(td::fake::TakeEvents()));

  // A second later it tries again.
  host.clock.Advance(kRevealEvery);
  EXPECT_EQ(Ask(c, Method("damage"), &res), "Windows did not reveal the sign-in desktop");
  EXPECT_TRUE(pressedSpace(td::fake::TakeEvents()));
}

TEST_F(InSession, AHungNoticeStopsInput) {
  ASSERT_TRUE(td::fake::HangNotice(true));
  Request r = Method("owner-control");
  r.OwnerControl = true;
  std::thread tick([&] {
    // The notice's 1 s answer wait runs on the state's clock.
    for (int i = 0; i < 200 && td::fake::Notice().exists; i++) {
      host.clock.Advance(std::chrono::milliseconds(100));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  EXPECT_EQ(Ask(c, r), "remote-session notice or owner control is unavailable");
  tick.join();
  td::fake::HangNotice(false);
  EXPECT_EQ(Ask(c, Method("capture")), kNotVisible);
}

TEST_F(InSession, ABarKeptOutOfSightStopsScreenAndInputUntilItIsBack) {
  Request key = Method("key");
  key.Code = "KeyA";
  key.Down = true;
  ASSERT_EQ(Ask(c, key), "");
  (void)td::fake::TakeEvents();
  // Another program unmaps or covers the bar: the notice is still up and
  // puts it back, but until then nothing is shown or driven.
  td::fake::CoverNotice(true);
  for (const char* m : {"capture", "damage", "move", "text", "release"}) {
    EXPECT_EQ(Ask(c, Method(m)), kNotVisible) << m;
  }
  EXPECT_TRUE(releasedKey(td::fake::TakeEvents(), 0x1E)) << "the held A is let go";
  Response res;
  ASSERT_EQ(Ask(c, Method("capabilities"), &res), "");
  EXPECT_FALSE(res.Caps.Screen);
  EXPECT_FALSE(res.Caps.Input);
  EXPECT_EQ(res.Caps.Problem, "The local connection notice is not visible.");
  td::fake::CoverNotice(false);
  EXPECT_EQ(Ask(c, Method("capture")), "") << "back without a new session";
  ASSERT_EQ(Ask(c, Method("capabilities"), &res), "");
  EXPECT_TRUE(res.Caps.Screen);
}

TEST(Idle, TheHostClosesAQuietConnection) {
  RunningHost host;
  HostOptions options;
  options.idleTimeout = std::chrono::milliseconds(50);
  host.Start(options);
  Channel c = host.Raw();
  ASSERT_EQ(Ask(c, Method("session-begin")), "");
  uint8_t b;
  EXPECT_TRUE(base::Is(c.Transport().ReadFull({&b, 1}), ErrEOF));
  EXPECT_TRUE(td::fake::WaitNotice([](const td::fake::NoticeWindowState& n) { return !n.exists; }));
}

}  // namespace
}  // namespace consolewindows

namespace consolewindows {
namespace {

// A local account that took the console host's address: it passes
// everything between the client and the real host, records it, and may
// change the frames after the handshake on their way. `tamper` gets each
// frame (toHost, its number in that direction) and gives the frames to pass
// on in its place.
class Relay {
 public:
  using Tamper = std::function<std::vector<std::vector<uint8_t>>(bool toHost, int n, std::vector<uint8_t> frame)>;

  Relay(std::string hostAddress, Tamper tamper) : tamper_(std::move(tamper)) {
    auto l = Listen();
    EXPECT_TRUE(l.ok());
    listener_ = std::move(*l);
    thread_ = std::thread([this, hostAddress] {
      auto front = listener_.Accept();
      if (!front.ok()) return;
      auto back = consolewindows::Dial(hostAddress, std::chrono::seconds(5));
      if (!back.ok()) return;
      client_ = std::move(*front);
      host_ = std::move(*back);
      // The handshake's messages: nonce, then proof; nonce with proof, then 1.
      std::thread up([this] { pump(client_, host_, true, {kNonceBytes, 32}); });
      pump(host_, client_, false, {kNonceBytes + 32, 1});
      up.join();
    });
  }
  ~Relay() {
    listener_.Shutdown();
    client_.Shutdown();
    host_.Shutdown();
    thread_.join();
  }
  std::string Address() const { return listener_.Address(); }
  // Everything the client sent, as the relay saw it.
  std::string SeenFromClient() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void pump(Conn& from, Conn& to, bool toHost, std::vector<size_t> handshake) {
    // The proofs pass through unchanged: the relay has no token.
    for (size_t n : handshake) {
      std::vector<uint8_t> hs(n);
      if (from.ReadFull(hs) || to.Write(hs)) return to.Shutdown();
    }
    for (int n = 0;; n++) {
      uint8_t len[4];
      if (from.ReadFull(len)) break;
      uint32_t size = (uint32_t{len[0]} << 24) | (uint32_t{len[1]} << 16) | (uint32_t{len[2]} << 8) | len[3];
      std::vector<uint8_t> frame(4 + size);
      std::copy(len, len + 4, frame.begin());
      if (from.ReadFull({frame.data() + 4, size})) break;
      if (toHost) {
        std::lock_guard lock(mu_);
        seen_.append(frame.begin(), frame.end());
      }
      for (const auto& f : tamper_(toHost, n, std::move(frame))) {
        if (to.Write(f)) break;
      }
    }
    to.Shutdown();
  }

  Tamper tamper_;
  Listener listener_;
  Conn client_, host_;
  std::thread thread_;
  std::mutex mu_;
  std::string seen_;  // guarded by mu_
};

using Frames = std::vector<std::vector<uint8_t>>;

size_t typedEvents() {
  size_t n = 0;
  for (const auto& e : td::fake::TakeEvents()) n += e.mouse ? 0 : 1;
  return n;
}

TEST(SealedRecords, ARelayCanNeitherReadNorChangeThem) {
  RunningHost host;
  host.Start();
  Request secret = Method("text");
  secret.Text = "hunter2-secret";
  // Frames to the host: 0 is session-begin, 1 the typed text, 2 the next
  // request; frames to the client in the same order.
  struct Case {
    const char* name;
    Relay::Tamper tamper;
    bool typed;         // the host typed the text (once)
    bool answered;      // the client got the text's answer
    bool nextAnswered;  // and the next request's
  };
  std::vector<uint8_t> keep;
  size_t once = 0;
  const Case cases[] = {
      {"reads", [](bool, int, std::vector<uint8_t> f) { return Frames{std::move(f)}; }, true, true, true},
      {"flips a byte of the text",
       [](bool toHost, int n, std::vector<uint8_t> f) {
         if (toHost && n == 1) f[4 + 10] ^= 0x01;
         return Frames{std::move(f)};
       },
       false, false, false},
      {"shortens the length by one",
       [](bool toHost, int n, std::vector<uint8_t> f) {
         // The last byte then starts a frame that never comes.
         if (toHost && n == 1) f[3] = static_cast<uint8_t>(f[3] - 1);
         return Frames{std::move(f)};
       },
       false, false, false},
      {"flips a byte of an answer",
       [](bool toHost, int n, std::vector<uint8_t> f) {
         if (!toHost && n == 1) f.back() ^= 0x80;
         return Frames{std::move(f)};
       },
       true, false, false},
      {"drops the text and passes the next",
       [](bool toHost, int n, std::vector<uint8_t> f) {
         if (toHost && n == 1) return Frames{};
         return Frames{std::move(f)};
       },
       false, false, false},
      {"replays the text",
       [](bool toHost, int n, std::vector<uint8_t> f) {
         if (toHost && n == 1) return Frames{f, f};
         return Frames{std::move(f)};
       },
       true, true, false},
      {"replays the session-begin's answer as the text's",
       [&keep](bool toHost, int n, std::vector<uint8_t> f) {
         if (!toHost && n == 0) keep = f;
         if (!toHost && n == 1) return Frames{keep};
         return Frames{std::move(f)};
       },
       true, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Relay relay(host.Address(), k.tamper);
    auto dialed = consolewindows::Dial(relay.Address(), std::chrono::seconds(5));
    ASSERT_TRUE(dialed.ok());
    Channel c(std::move(*dialed));
    ASSERT_FALSE(ClientHandshake(c, kTestToken)) << "the proofs pass a relay";
    ASSERT_EQ(Ask(c, Method("session-begin")), "");
    (void)td::fake::TakeEvents();
    // Written without waiting for the answer, so that a dropped text is
    // followed by the next request.
    ASSERT_FALSE(WriteRequest(c, secret));
    std::vector<uint8_t> buf;
    Response res;
    base::Error textErr;
    if (std::string(k.name).starts_with("drops")) {
      ASSERT_FALSE(WriteRequest(c, Method("input-desktop")));
      textErr = ReadResponse(c, buf, res);
      EXPECT_TRUE(textErr);
    } else {
      textErr = ReadResponse(c, buf, res);
      EXPECT_EQ(!textErr, k.answered) << textErr.Text();
      if (!textErr) {
        EXPECT_EQ(res.Error, "");
      }
      if (std::string(k.name).starts_with("flips a byte of an answer") ||
          std::string(k.name).starts_with("replays the session")) {
        EXPECT_TRUE(base::Is(textErr, ErrRecordCheck)) << textErr.Text();
      }
    }
    if (!textErr) {
      std::string next = Ask(c, Method("input-desktop"));
      EXPECT_EQ(next.empty(), k.nextAnswered) << next;
    }
    // The host let the session go with the connection, and typed the text
    // once or not at all.
    c.Close();
    EXPECT_TRUE(td::fake::WaitNotice([](const td::fake::NoticeWindowState& n) { return !n.exists; }));
    size_t events = typedEvents();
    if (k.typed) {
      if (once == 0) once = events;  // the first case types it plainly
      EXPECT_EQ(events, once);
    } else {
      EXPECT_EQ(events, 0u);
    }
    EXPECT_EQ(relay.SeenFromClient().find("hunter2"), std::string::npos);
  }
  // The host serves the next connection after every one of them.
  Channel c = host.Raw();
  EXPECT_EQ(Ask(c, Method("input-desktop")), "");
}

}  // namespace
}  // namespace consolewindows

namespace consolewindows {
namespace {

TEST(Admission, ConnectionsOfAnotherAccountNeverHoldTheBrokersPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "another account needs root";
  struct Case {
    const char* name;
    Intrusion how;
    int closedAtOnce;  // of 12 connections
  };
  const Case cases[] = {
      // Beyond the account's four places the rest are closed on accept;
      // the four wait for a proof that never comes.
      {"silent", Intrusion::Silent, 12 - static_cast<int>(kProofsPerAccount)},
      {"a nonce and no proof", Intrusion::NonceOnly, 12 - static_cast<int>(kProofsPerAccount)},
      // A wrong proof is closed as soon as it arrives.
      {"wrong proofs", Intrusion::WrongProof, 12},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RunningHost host;
    HostOptions options;
    // The intruder's unproven connections never time out during the test:
    // the broker must be served beside them, not after them.
    options.proofTimeout = std::chrono::hours(1);
    host.Start(options);
    Intruder in = Intrude(host.Address(), k.how, 12, k.closedAtOnce);
    EXPECT_EQ(in.closed, k.closedAtOnce);
    auto proxy = host.Dial();
    ASSERT_TRUE(proxy.ok()) << proxy.error().Text();
    EXPECT_FALSE((*proxy)->BeginRemoteSession());
    EXPECT_TRUE((*proxy)->Capture().ok());
    (*proxy)->Close();
    EXPECT_EQ(Release(in), 0) << "2: setuid, 3: dial";
  }
}

}  // namespace
}  // namespace consolewindows

namespace consolewindows {
namespace {

std::vector<uint8_t> pattern(int w, int h, uint8_t seed) {
  std::vector<uint8_t> p(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < p.size(); i++) p[i] = static_cast<uint8_t>(i * 7 + seed);
  return p;
}

// The host sends the rows that changed since the picture the connection
// last carried; the client puts them into its own copy.
TEST(CaptureRows, OnlyTheChangedRowsTravel) {
  RunningHost host;
  host.Start();
  Channel c = host.Raw();
  ASSERT_EQ(Ask(c, Method("session-begin")), "");
  Response res;
  ASSERT_EQ(Ask(c, Method("screen"), &res), "");
  const int w = static_cast<int>(res.Screen.Width), h = static_cast<int>(res.Screen.Height);
  const size_t stride = static_cast<size_t>(w) * 4;
  ASSERT_GE(h, 8);
  std::vector<uint8_t> screen = pattern(w, h, 1);
  td::fake::SetScreen(w, h, screen);
  auto capture = [&](Channel& ch) {
    Response r;
    EXPECT_EQ(Ask(ch, Method("capture"), &r), "");
    return std::make_tuple(r.FramePart, r.FrameOffset, std::vector<uint8_t>(r.Frame.begin(), r.Frame.end()));
  };
  ASSERT_EQ(Ask(c, Method("damage")), "");
  auto [part, offset, bytes] = capture(c);
  EXPECT_FALSE(part) << "the first picture goes whole";
  EXPECT_EQ(bytes, screen);
  std::tie(part, offset, bytes) = capture(c);
  EXPECT_TRUE(part);
  EXPECT_TRUE(bytes.empty()) << "nothing changed";

  for (size_t i = 5 * stride; i < 8 * stride; i++) screen[i] ^= 0xFF;
  td::fake::SetScreen(w, h, screen);
  ASSERT_EQ(Ask(c, Method("damage"), &res), "");
  EXPECT_EQ(res.Damage, 0.000001);
  std::tie(part, offset, bytes) = capture(c);
  EXPECT_TRUE(part);
  EXPECT_EQ(offset, 5 * stride);
  EXPECT_EQ(bytes, std::vector<uint8_t>(screen.begin() + 5 * stride, screen.begin() + 8 * stride));

  // Another connection holds no picture yet.
  c.Close();
  Channel again = host.Raw();
  ASSERT_EQ(Ask(again, Method("session-begin")), "");
  std::tie(part, offset, bytes) = capture(again);
  EXPECT_FALSE(part);
  EXPECT_EQ(bytes, screen);
}

TEST(CaptureRows, TheProxysPictureIsWholeAndTheCallersOwn) {
  RunningHost host;
  host.Start();
  auto proxy = host.Dial();
  ASSERT_TRUE(proxy.ok()) << proxy.error().Text();
  Proxy& p = **proxy;
  ASSERT_FALSE(p.BeginRemoteSession());
  const int w = p.Screen().Width, h = p.Screen().Height;
  std::vector<uint8_t> screen = pattern(w, h, 3);
  td::fake::SetScreen(w, h, screen);
  EXPECT_GT(p.TakeDamage(), 0);
  auto first = p.Capture();
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_TRUE(std::equal(first->Pix.begin(), first->Pix.end(), screen.begin(), screen.end()));
  std::fill(first->Pix.begin(), first->Pix.end(), 0);  // the caller may draw into its frame
  const size_t stride = static_cast<size_t>(w) * 4;
  for (size_t i = 2 * stride; i < 3 * stride; i++) screen[i] ^= 0x5A;
  td::fake::SetScreen(w, h, screen);
  EXPECT_GT(p.TakeDamage(), 0);
  auto second = p.Capture();
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_TRUE(std::equal(second->Pix.begin(), second->Pix.end(), screen.begin(), screen.end()));
  // Read in place, the same picture without the copy.
  for (size_t i = 6 * stride; i < 7 * stride; i++) screen[i] ^= 0x33;
  td::fake::SetScreen(w, h, screen);
  EXPECT_GT(p.TakeDamage(), 0);
  auto view = p.CaptureView();
  ASSERT_TRUE(view.ok()) << view.error().Text();
  EXPECT_TRUE(std::equal(view->Pix.begin(), view->Pix.end(), screen.begin(), screen.end()));
  p.EndRemoteSession();
}

}  // namespace
}  // namespace consolewindows
