#include "internal/consolewindows/host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/consolewindows/test_host.h"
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
  Conn c;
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
  Conn c = host.Raw();
  EXPECT_EQ(Ask(c, Method("screen")), "");
  host.StopSignalForTest().Close();
  // The served connection is closed and the next accept fails.
  uint8_t b;
  EXPECT_TRUE(c.ReadFull({&b, 1}));
  EXPECT_TRUE(base::Is(host.Stop(), ErrClosed));
}

TEST(Handshake, AgainstTheHost) {
  RunningHost host;
  host.Start();
  {
    auto c = Dial(host.Address(), std::chrono::seconds(5));
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(ClientHandshake(*c, "wrong token").Text(), "console-host authentication rejected");
  }
  // The host drops that connection and serves the next one.
  Conn good = host.Raw();
  EXPECT_EQ(Ask(good, Method("input-desktop")), "");
}

TEST(RequestFrame, HostEndsTheConnectionOnABadLength) {
  RunningHost host;
  host.Start();
  for (uint32_t length : {0u, 65537u}) {
    SCOPED_TRACE(length);
    Conn c = host.Raw();
    uint8_t frame[4] = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                        static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    ASSERT_FALSE(c.Write(frame));
    uint8_t b;
    EXPECT_TRUE(base::Is(c.ReadFull({&b, 1}), ErrEOF));
  }
  // 65,536 bytes, all of it JSON: read and answered.
  Conn c = host.Raw();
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
  Conn c = host.Raw();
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
    Conn c = host.Raw();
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
  // An infinite delta can't be written as JSON; beyond a double's range it
  // is refused too, and the connection stays.
  std::string text = EncodeRequest(Method("scroll"));
  text.replace(text.find("\"DeltaY\":0.0"), 12, "\"DeltaY\":1e999");
  EXPECT_EQ(AskText(c, text), "invalid console-host request");
  EXPECT_EQ(Ask(c, Method("release")), "");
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
  Conn c = host.Raw();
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

TEST(Idle, TheHostClosesAQuietConnection) {
  RunningHost host;
  HostOptions options;
  options.idleTimeout = std::chrono::milliseconds(50);
  host.Start(options);
  Conn c = host.Raw();
  ASSERT_EQ(Ask(c, Method("session-begin")), "");
  uint8_t b;
  EXPECT_TRUE(base::Is(c.ReadFull({&b, 1}), ErrEOF));
  EXPECT_TRUE(td::fake::WaitNotice([](const td::fake::NoticeWindowState& n) { return !n.exists; }));
}

}  // namespace
}  // namespace consolewindows
