/*
 * Checks the console-host client over loopback: when it reconnects, which requests it repeats,
 * which errors reach the caller and which malformed answers it refuses. Some tests run against
 * RunningHost and steer its desktop through td::State and the fake notice; others use
 * ScriptedHost, where a lambda answers a request or hangs up. Counts of connections and resolver
 * calls, and the list of received methods, show reconnects and repeats that return values alone
 * would hide. An Error is true when it holds a failure, so EXPECT_FALSE around a call demands
 * success.
 */
#include "internal/consolewindows/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>

#include "internal/consolewindows/test_host.h"
#include "internal/platform/td/fake_notice.h"

namespace consolewindows {
namespace {

using ::testing::HasSubstr;

// A console host of the test's own: it proves itself with the token and
// then lets `answer` deal with each request (connection number, request
// number, the request's method). `answer` writes what it likes and returns
// false to close the connection.
class ScriptedHost {
 public:
  using Answer = std::function<bool(int conn, int req, const std::string& method, Channel& c)>;

  // One thread serves the connections one after another, so a client's second connection is
  // answered only after its first has ended.
  explicit ScriptedHost(Answer answer) : answer_(std::move(answer)) {
    auto l = Listen();
    EXPECT_TRUE(l.ok());
    // Set before the thread starts, because the thread uses listener_ without a lock.
    listener_ = std::move(*l);
    thread_ = std::thread([this] {
      for (int n = 0;; n++) {
        auto accepted_conn = listener_.Accept();
        if (!accepted_conn.ok()) return;
        // Counted before the handshake, so a connection that fails to prove itself is included.
        accepted++;
        Channel c(std::move(*accepted_conn));
        if (ServerHandshake(c, kTestToken)) continue;
        for (int r = 0;; r++) {
          auto text = ReadRequest(c);
          if (!text.ok()) break;
          auto req = DecodeRequest(*text);
          if (req.ok()) {
            std::lock_guard lock(mu_);
            // Recorded before answer_ runs, so a request the script leaves unanswered still shows
            // up in methods().
            methods_.push_back(req->Method);
          }
          // A request that can't be decoded reaches the script with an empty method name. Leaving
          // the loop destroys the channel, and the client sees the connection end.
          if (!answer_(n, r, req.ok() ? req->Method : "", c)) break;
        }
      }
    });
  }
  // Shutdown makes Accept fail, which is the thread's way out. The thread may still be waiting in
  // ReadRequest, so declare the host before the proxy: the proxy is then destroyed first, its
  // closed connection ends that read, and the join can finish.
  ~ScriptedHost() {
    listener_.Shutdown();
    thread_.join();
  }
  // The address is copied into the function, which therefore doesn't refer back to the host.
  Resolver resolver() {
    std::string address = listener_.Address();
    return [address]() -> base::Result<Endpoint> { return Endpoint{address, kTestToken}; };
  }

  // Every request's method, in the order they came, over all connections.
  std::vector<std::string> methods() {
    std::lock_guard lock(mu_);
    return methods_;
  }

  std::atomic<int> accepted{0};

 private:
  std::mutex mu_;
  std::vector<std::string> methods_;  // guarded by mu_
  Answer answer_;
  Listener listener_;
  std::thread thread_;
};

// Turns the write's result into what an Answer returns: true after a good write keeps the
// connection, a failed write closes it.
bool reply(Channel& c, const Response& r) { return !WriteResponse(c, r); }

// Connect hands on connectLocked's error as it is; the ErrSwitchingDesktops wrapping is added in
// callLocked, so the resolver's own text arrives here.
TEST(DialDynamic, FailsWithTheResolversError) {
  auto p = DialDynamic([]() -> base::Result<Endpoint> { return base::Error::New("no endpoint file"); });
  EXPECT_EQ(p.error().Text(), "no endpoint file");
  // A null function makes an empty Resolver, which is tested before it is called.
  auto none = DialDynamic(nullptr);
  EXPECT_EQ(none.error().Text(), "console host connection is unavailable");
}

// A picture is 3840 * 2160 * 4 = 33,177,600 bytes. Capture copies it into a buffer that is resized
// only when too small, so the first call allocates and later ones write to the same address.
TEST(Proxy, CapturesA4KPictureIntoReusedBuffers) {
  RunningHost host(3840, 2160);
  host.Start();
  auto proxy = host.Dial();
  ASSERT_TRUE(proxy.ok());
  Proxy& p = **proxy;
  ASSERT_FALSE(p.BeginRemoteSession());
  std::vector<const uint8_t*> buffers;
  for (int i = 0; i < 3; i++) {
    auto f = p.Capture();
    ASSERT_TRUE(f.ok()) << f.error().Text();
    EXPECT_EQ(f->Width, 3840);
    EXPECT_EQ(f->Height, 2160);
    EXPECT_EQ(f->Stride, 3840 * 4);
    ASSERT_GE(f->Pix.size(), size_t{3840} * 2160 * 4);
    EXPECT_EQ(f->Pix[0], 0);
    EXPECT_EQ(f->Pix[1], 7);
    EXPECT_EQ(f->Pix[2], 14);
    buffers.push_back(f->Pix.data());
    // Answers in between don't touch the picture.
    (void)p.TakeDamage();
    (void)p.Cursor();
    // Both answers were read into recv, while this frame points into the separate copy made by
    // Capture.
    EXPECT_EQ(f->Pix[1], 7);
  }
  EXPECT_EQ(buffers[0], buffers[2]) << "the frame buffer is not reused";
}

TEST(Proxy, AConsoleHostThatClosedAnIdleConnectionIsReconnectedTransparently) {
  RunningHost host;
  HostOptions options;
  options.idleTimeout = std::chrono::milliseconds(50);
  host.Start(options);
  auto proxy = host.Dial();
  ASSERT_TRUE(proxy.ok());
  Proxy& p = **proxy;
  ASSERT_FALSE(p.BeginRemoteSession());
  // The host gave up on the quiet connection and ended its notice.
  ASSERT_TRUE(td::fake::WaitNotice([](const td::fake::NoticeWindowState& n) { return !n.exists; }));
  // The capture gets no byte of an answer on the closed connection, and as a read it may go again.
  // The reconnect sends session-begin first because the session is active, then the capture is
  // repeated.
  auto f = p.Capture();
  EXPECT_TRUE(f.ok()) << f.error().Text();
  EXPECT_TRUE(td::fake::Notice().shown) << "the session was not begun again";
}

// A session-begin counts 2 here, the first try and one repeat. The reconnect adds none of its own,
// since activeSession is set only after BeginRemoteSession has succeeded.
TEST(Proxy, OnlyRequestsSafeToRepeatAreSentAgain) {
  // Every connection is closed on its first request without an answer, as
  // a console host that dies while it acts on it.
  struct Case {
    const char* method;
    std::function<base::Error(Proxy&)> call;
    // How many times the host must have received the method.
    int sent;
  };
  const Case cases[] = {
      {"session-begin", [](Proxy& p) { return p.BeginRemoteSession(); }, 2},
      {"text", [](Proxy& p) { return p.TypeText("hunter2"); }, 1},
      {"key", [](Proxy& p) { return p.Key("KeyA", true, {}); }, 1},
      {"button", [](Proxy& p) { return p.Button(0, true); }, 1},
      {"move", [](Proxy& p) { return p.MovePointer(5, 5); }, 1},
      {"display-select", [](Proxy& p) { return p.SelectDisplay(3); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    ScriptedHost host([](int, int, const std::string&, Channel&) { return false; });
    auto proxy = DialDynamic(host.resolver());
    ASSERT_TRUE(proxy.ok());
    base::Error err = c.call(**proxy);
    EXPECT_TRUE(base::Is(err, desktop::ErrSwitchingDesktops)) << err.Text();
    std::vector<std::string> methods = host.methods();
    EXPECT_EQ(std::count(methods.begin(), methods.end(), c.method), c.sent);
  }
  // A read goes again on a fresh connection.
  ScriptedHost host([](int, int, const std::string&, Channel&) { return false; });
  auto proxy = DialDynamic(host.resolver());
  ASSERT_TRUE(proxy.ok());
  EXPECT_TRUE(base::Is((*proxy)->Capture().error(), desktop::ErrSwitchingDesktops));
  // Dialing sends no request while no session is active, so the list holds just the two tries. The
  // second ran on a fresh connection, which rules out a third.
  EXPECT_EQ(host.methods(), (std::vector<std::string>{"capture", "capture"}));
  EXPECT_EQ(host.accepted, 2);
}

TEST(Proxy, RetriesAfterAPartialAnswerOnlyOnAnIdleConnection) {
  // The second request of each connection gets half a length and a close.
  ScriptedHost host([](int, int req, const std::string&, Channel& c) {
    if (req == 0) return reply(c, Response{});
    uint8_t half[2] = {0, 0};
    (void)c.Transport().Write(half);
    return false;
  });
  // Lets the idle time pass without waiting. The proxy keeps a reference to the clock, so the
  // clock is declared first and outlives it.
  base::FakeClock clock;
  auto proxy = DialDynamic(host.resolver(), {.clock = &clock});
  ASSERT_TRUE(proxy.ok());
  Proxy& p = **proxy;
  ASSERT_FALSE(p.RestoreSize());
  // Busy: a broken answer is the console host going away.
  EXPECT_TRUE(base::Is(p.RestoreSize(), desktop::ErrSwitchingDesktops));
  // No second connection: "restore" is not on the safe-to-repeat list, so the failure went
  // straight to the caller.
  EXPECT_EQ(host.accepted, 1);
  ASSERT_FALSE(p.RestoreSize());  // reconnects: the second connection's first request
  EXPECT_EQ(host.accepted, 2);
  // Quiet for 10 s: the same failure is tried again on a fresh connection.
  clock.Advance(kIdleRetryAfter);
  // Exactly 10 s counts as idle, as the comparison is >=. The request may not be sent twice, so
  // callLocked drops the old connection before writing and this becomes request 0 of the third
  // connection, which the script answers.
  EXPECT_FALSE(p.RestoreSize());
  EXPECT_EQ(host.accepted, 3);
}

TEST(Proxy, ARestartedConsoleHostGetsTheSessionFirst) {
  auto host = std::make_unique<RunningHost>();
  host->Start();
  // Stands between the proxy and the hosts: each new host's address is set here, and the proxy
  // picks it up at its next connect.
  Target target;
  target.Set(host->Address());
  auto proxy = DialDynamic(target.resolver());
  ASSERT_TRUE(proxy.ok());
  Proxy& p = **proxy;
  ASSERT_FALSE(p.BeginRemoteSession());

  // While nobody listens, every call is a desktop switch.
  host.reset();
  EXPECT_TRUE(base::Is(p.Capture().error(), desktop::ErrSwitchingDesktops));
  desktop::Capabilities caps = p.Capabilities();
  // Capabilities and TakeDamage can't return an error, so a failed exchange shows as fixed values:
  // restricted with a problem text, and damage of 1.0.
  EXPECT_EQ(caps, (desktop::Capabilities{.Restricted = true,
                                         .Problem = "Tavilo\u2019s Windows service is reconnecting."}));
  EXPECT_EQ(p.TakeDamage(), 1.0);

  host = std::make_unique<RunningHost>();
  host->Start();
  target.Set(host->Address());
  // The failed calls left no connection, so this one connects and begins the session before it
  // captures.
  auto f = p.Capture();
  EXPECT_TRUE(f.ok()) << f.error().Text();
  EXPECT_TRUE(td::fake::Notice().shown);

  // A new host whose notice can't be shown serves nothing for the session.
  host.reset();
  host = std::make_unique<RunningHost>();
  td::fake::SetNoticeOpenFailure(1407);
  host->Start();
  target.Set(host->Address());
  base::Error err = p.MovePointer(1, 1);
  EXPECT_TRUE(base::Is(err, desktop::ErrSwitchingDesktops));
  EXPECT_THAT(err.Text(), HasSubstr("the computer is switching desktops: "));
  EXPECT_FALSE(td::fake::Notice().exists);

  // Ending the session while no host takes it forgets it: the next host
  // is not asked to begin one.
  host.reset();
  // The failed MovePointer already dropped the connection, so nothing is sent and only
  // activeSession is cleared.
  p.EndRemoteSession();
  host = std::make_unique<RunningHost>();
  host->Start();
  target.Set(host->Address());
  // The host's refusal arrives without the desktop-switch prefix, which shows that the connection
  // worked and that no session was begun on it.
  EXPECT_EQ(p.Capture().error().Text(), "remote-session notice is not visible");
  EXPECT_FALSE(td::fake::Notice().exists);
}

TEST(Proxy, HostErrorsWithoutTransitionKeepTheConnection) {
  RunningHost host;
  host.Start();
  Target target;
  target.Set(host.Address());
  auto proxy = DialDynamic(target.resolver());
  ASSERT_TRUE(proxy.ok());
  Proxy& p = **proxy;
  ASSERT_FALSE(p.BeginRemoteSession());
  td::State().SetInputDesktop("Winlogon");
  EXPECT_EQ(p.TypeText("x").Text(), "typed text is unavailable on this desktop");
  // Not a number: sent as no turn rather than refused as a broken request.
  EXPECT_FALSE(p.Scroll(std::nan(""), INFINITY));
  // The text alone fills the limit, so the encoded request exceeds it. The size is checked before
  // any byte is written, and the scroll below still finds the connection usable.
  EXPECT_EQ(p.TypeText(std::string(kMaxRequestBytes, 'a')).Text(), "console-host request is too large");
  EXPECT_FALSE(p.Scroll(1, 1));
  // The resolver runs once per connect, so 1 means that the connection from DialDynamic lasted
  // through every error above.
  EXPECT_EQ(target.Resolves(), 1);
}

// A transition is an answer read in full, so unlike a transport failure it keeps the connection,
// though both reach the caller as ErrSwitchingDesktops.
TEST(Proxy, TransitionAnswersAreDesktopSwitches) {
  ScriptedHost host([](int, int, const std::string&, Channel& c) {
    Response r;
    r.Error = "input desktop is changing";
    r.Transition = true;
    return reply(c, r);
  });
  auto proxy = DialDynamic(host.resolver());
  ASSERT_TRUE(proxy.ok());
  base::Error err = (*proxy)->Resize(800, 600);
  EXPECT_TRUE(base::Is(err, desktop::ErrSwitchingDesktops));
  EXPECT_EQ(err.Text(), "the computer is switching desktops: input desktop is changing");
  EXPECT_EQ(host.accepted, 1);
}

TEST(Proxy, CursorShapesAreChecked) {
  struct Case {
    const char* name;
    bool ok;
    int width, height;
    size_t pixels;
    bool valid;
  };
  // Each refused row breaks one rule. The 1025 rows carry enough pixels, so only the side limit
  // stops them; 32 by 32 needs 1024 and gets 1023; zero wide needs 0 pixels and has them, so the
  // minimum side must catch it; the last is a good shape with OK false.
  const Case cases[] = {
      {"1024 square", true, 1024, 1024, 1024 * 1024, true},
      {"not square", true, 16, 32, 16 * 32, true},
      {"1025 wide", true, 1025, 32, 1025 * 32, false},
      {"1025 high", true, 32, 1025, 1025 * 32, false},
      {"too few pixels", true, 32, 32, 32 * 32 - 1, false},
      {"zero wide", true, 0, 32, 0, false},
      {"not read", false, 32, 32, 32 * 32, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHost host([&](int, int, const std::string&, Channel& conn) {
      Response r;
      r.OK = c.ok;
      r.Cursor = {.Serial = 9, .Width = c.width, .Height = c.height, .HotX = 1, .HotY = 2,
                  .Pixels = std::vector<uint32_t>(c.pixels, 0xFF102030u)};
      return reply(conn, r);
    });
    auto proxy = DialDynamic(host.resolver());
    ASSERT_TRUE(proxy.ok());
    auto cursor = (*proxy)->Cursor();
    EXPECT_EQ(cursor.has_value(), c.valid);
    if (cursor) {
      EXPECT_EQ(cursor->Serial, 9u);
      EXPECT_EQ(cursor->Width, c.width);
    }
  }
}

TEST(Proxy, PicturesThatDontMatchTheirSizeAreRefused) {
  struct Case {
    const char* name;
    int64_t width, height, stride;
    size_t bytes;
  };
  // The last row needs no padding, so a 4 by 4 picture with stride 16 takes 16 * 3 + 4 * 4 = 64
  // bytes, and 63 is short. The huge row has a stride of exactly width * 4, yet would need 2^42
  // bytes, a size that has to be computed in 64 bits.
  const Case cases[] = {
      {"short", 4, 4, 16, 63},
      {"stride below the width", 4, 4, 12, 64},
      {"zero height", 4, 0, 16, 64},
      {"negative width", -4, 4, 16, 64},
      {"huge", 1 << 20, 1 << 20, int64_t{1} << 22, 64},
  };
  // Response.Frame only points at these bytes, so they outlive every host below; no case uses more
  // than 64.
  std::vector<uint8_t> pix(64);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHost host([&](int, int, const std::string&, Channel& conn) {
      Response r;
      r.Frame = {pix.data(), c.bytes};
      r.Width = c.width;
      r.Height = c.height;
      r.Stride = c.stride;
      return reply(conn, r);
    });
    auto proxy = DialDynamic(host.resolver());
    ASSERT_TRUE(proxy.ok());
    EXPECT_EQ((*proxy)->Capture().error().Text(), "invalid console-host picture");
  }
}

TEST(Proxy, DisplaysOwnerControlAndSecureAttention) {
  RunningHost host;
  td::State().SetDisplays({{.device = "\\\\.\\DISPLAY1", .name = "Left", .x = 0, .width = 64, .height = 32},
                           {.device = "\\\\.\\DISPLAY2", .name = "Right", .x = 64, .width = 32, .height = 32}});
  host.Start();
  auto proxy = host.Dial();
  ASSERT_TRUE(proxy.ok());
  Proxy& p = **proxy;
  std::vector<desktop::Display> displays = p.Displays();
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_EQ(p.SelectedDisplay().Name, "Left");
  ASSERT_FALSE(p.BeginRemoteSession());
  const desktop::Display right = displays[1];
  ASSERT_FALSE(p.SelectDisplay(right.ID));
  EXPECT_EQ(p.SelectedDisplay(), right);
  EXPECT_EQ(p.SelectDisplay(12345).Text(), "display 12345 is unavailable");
  EXPECT_EQ(p.DisplayNotice(), "");
  // The selected display goes away: the host's desktop falls back and says so.
  td::State().SetDisplays({{.device = "\\\\.\\DISPLAY1", .name = "Left", .width = 64, .height = 32}});
  EXPECT_EQ(p.Displays().size(), 1u);
  // Displays, DisplayNotice and SelectedDisplay each send a "displays" request of their own, so
  // the notice is read from a later answer than the shortened list.
  EXPECT_EQ(p.DisplayNotice(), "display-disconnected");
  EXPECT_EQ(p.SelectedDisplay().Name, "Left");

  ASSERT_FALSE(p.SetOwnerControlAvailable(true));
  EXPECT_TRUE(p.Capture().ok()) << "owner control must not stop the screen";
  // The hook returns an empty Error, which counts as success.
  SetSecureAttentionHook([] { return base::Error(); });
  EXPECT_FALSE(p.SecureAttention());
}

TEST(Proxy, ClosedProxy) {
  RunningHost host;
  host.Start();
  Target target;
  target.Set(host.Address());
  auto proxy = DialDynamic(target.resolver());
  ASSERT_TRUE(proxy.ok());
  Proxy& p = **proxy;
  p.Close();
  // A second Close returns at once, as does the one the destructor makes later.
  p.Close();
  EXPECT_EQ(p.Capabilities(), (desktop::Capabilities{
                                  .Restricted = true,
                                  .Problem = "Tavilo\u2019s Windows service is reconnecting."}));
  // The closed check comes before connecting and before the desktop-switch wrapping, so the plain
  // text comes back and the resolver is not asked again.
  EXPECT_EQ(p.Capture().error().Text(), "console host closed");
  EXPECT_EQ(p.BeginRemoteSession().Text(), "console host closed");
  EXPECT_EQ(target.Resolves(), 1);
}

TEST(Proxy, ClipboardIsRefused) {
  // The constructor doesn't connect, so a null resolver will do; the clipboard methods answer by
  // themselves without an exchange.
  Proxy p(nullptr, {});
  EXPECT_EQ(p.SetClipboard("x").Text(), "clipboard requires the signed-in user helper");
  EXPECT_EQ(p.Clipboard(std::chrono::seconds(1)), std::nullopt);
  EXPECT_EQ(p.ClipboardSerial(), 0u);
}

}  // namespace
}  // namespace consolewindows
