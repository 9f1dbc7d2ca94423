/*
 * Runs the signaling client against an in-memory connection, a scripted dial and a clock that the
 * tests move by hand. What the client posts lands in a locked queue, and a test runs it with Step
 * or RunPosted, so those closures run on the test thread while dials wait on threads of their own.
 * A test plays the peer through ConnState::Receive and End, and the writer through WriteAll or
 * TakeInFlight. Timers fire only inside Advance; adding to Rig::now moves the time without firing
 * them. The usual order is Connect, Started, a host-ready message, Step, then sends followed by
 * WriteAll.
 */
#include "internal/api/signaling.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "internal/api/errors.h"
#include "internal/base/format.h"

namespace api {
namespace {

using namespace std::chrono_literals;

// The in-memory connection. Its state outlives the connection object, so a
// test can look at a connection the client has already let go.
struct ConnState {
  struct Entry {
    std::string text;
    // Gets true once the text is on the wire and false when it is handed back unwritten. It may be
    // empty, and such an entry stays queued through CloseQueue.
    std::function<void(bool)> written;
  };
  std::deque<Entry> queue;
  std::vector<std::string> wire;  // written, in order
  std::function<void(std::string)> onMessage;
  std::function<void(base::Error, int)> onEnd;
  // Zero means still open; any other value makes TryWrite refuse.
  int closeCode = 0;  // set by CloseQueue
  bool aborted = false;
  size_t cap = kSendQueueEntries;
  // Abort raises this. After CloseQueue it stays down until the test raises it, which stands for
  // the writer finishing its last entries.
  Flushed done;

  // Writes what is queued, as the writer thread would.
  void WriteAll() {
    // Ignores closeCode on purpose: entries that CloseQueue left behind must still be able to go
    // out. Each entry leaves the queue before its callback runs, so a callback may queue more and
    // the loop picks that up too.
    while (!queue.empty()) {
      Entry e = std::move(queue.front());
      queue.pop_front();
      wire.push_back(e.text);
      if (e.written) e.written(true);
    }
  }
  // The writer takes the first entry off the queue but has not finished it.
  Entry TakeInFlight() {
    // The queue must not be empty. Once taken, the entry is out of reach of CloseQueue and Abort,
    // so the test has to call written itself to settle it.
    Entry e = std::move(queue.front());
    queue.pop_front();
    return e;
  }
  // Works only after the client has called Start; before that the handler is empty and calling it
  // throws.
  void Receive(const std::string& m) { onMessage(m); }
  void End(int code) { onEnd(base::Error::New("closed by peer"), code); }
  std::vector<std::string> Types() const {
    std::vector<std::string> t;
    for (const auto& w : wire) t.push_back(base::GetString(*base::ParseJson(w), "type").value_or("?"));
    return t;
  }
};

// A thin handle on ConnState: the client owns and destroys this object, while the test keeps the
// shared state.
class FakeConn : public WsConn {
 public:
  explicit FakeConn(std::shared_ptr<ConnState> s) : s_(std::move(s)) {}
  void Start(std::function<void(std::string)> m, std::function<void(base::Error, int)> e) override {
    s_->onMessage = std::move(m);
    s_->onEnd = std::move(e);
  }
  bool TryWrite(std::string text, std::function<void(bool)> written) override {
    // A refused write never calls written, so the message stays the caller's to deal with.
    if (s_->closeCode || s_->aborted || s_->queue.size() >= s_->cap) return false;
    s_->queue.push_back({std::move(text), std::move(written)});
    return true;
  }
  void CloseQueue(int code) override {
    // Set before the callbacks run, so one that tries to write again is refused instead of growing
    // the queue while giveBack walks it.
    s_->closeCode = code;
    giveBack();
  }
  void Abort() override {
    s_->aborted = true;
    giveBack();
    // giveBack keeps the entries without a callback; an abort drops those as well.
    s_->queue.clear();
    s_->done.Raise();
  }
  Flushed Done() const override { return s_->done; }

 private:
  // Answers false to the entries that have a callback and keeps the others in order. With A having
  // a callback and B none, A hears false and the queue ends as just B.
  void giveBack() {
    std::deque<ConnState::Entry> keep;
    for (auto& e : s_->queue) {
      if (e.written) {
        e.written(false);
      } else {
        keep.push_back(std::move(e));
      }
    }
    s_->queue.swap(keep);
  }
  std::shared_ptr<ConnState> s_;
};

// A manual loop on the test thread, a fake clock with timers, a scripted dial.
struct Rig {
  struct Timer {
    base::SteadyTime at;
    std::function<void()> fn;
    // Also set when the timer fires, so PendingTimers counts neither fired nor cancelled ones.
    bool cancelled = false;
  };
  struct DialCall {
    std::string url;
    Headers headers;
  };

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> posted;  // guarded by mu
  std::vector<DialCall> dials;               // guarded by mu
  // Each dial takes one result from the front. Scripted results add nothing to conns, so after a
  // refusal the indexes of dials and conns no longer match.
  std::deque<DialResult> script;             // guarded by mu; empty: success
  std::vector<std::shared_ptr<ConnState>> conns;  // guarded by mu
  bool holdDial = false;                      // guarded by mu
  int identityCalls = 0;                      // guarded by mu
  base::Error identityError;                  // guarded by mu

  // The client reads this through Now without the lock. It and the fields below have no guard and
  // rely on staying on the test thread.
  base::SteadyTime now{};
  std::vector<std::shared_ptr<Timer>> timers;
  std::vector<std::pair<bool, std::string>> states;
  std::vector<std::string> messages;
  std::vector<std::string> overflows;
  int revoked = 0;
  std::unique_ptr<Signaling> s = std::make_unique<Signaling>();

  Rig() {
    s->ServerURL = "https://agent.test/base/";
    s->Secure = false;
    s->Now = [this] { return now; };
    s->Post = [this](std::function<void()> fn) {
      // May be called from a dial thread; the notify wakes a test waiting in Step or Started.
      std::lock_guard l(mu);
      posted.push_back(std::move(fn));
      cv.notify_all();
    };
    s->After = [this](std::chrono::nanoseconds d, std::function<void()> fn) {
      auto t = std::make_shared<Timer>(Timer{now + d, std::move(fn)});
      timers.push_back(t);
      // The cancel function shares ownership of the timer, so calling it after the timer has fired
      // does no harm.
      return [t] { t->cancelled = true; };
    };
    s->OnState = [this](bool online, const std::string& why) { states.emplace_back(online, why); };
    s->OnMessage = [this](const base::Json& m) { messages.push_back(base::GetString(m, "type").value_or("?")); };
    s->OnRevoked = [this] { ++revoked; };
    s->OnNegotiationOverflow = [this](const std::string& id) { overflows.push_back(id); };
    s->BeforeConnect = [this](const Context&, const std::string&, const std::string&) {
      std::lock_guard l(mu);
      ++identityCalls;
      return identityError;
    };
    s->Dial = [this](const Context& ctx, const std::string& url, const Headers& h) -> DialResult {
      std::unique_lock l(mu);
      // Recorded before the wait below, so a test can see that a held dial has begun.
      dials.push_back({url, h});
      cv.notify_all();
      // Cancelling ctx does not notify cv here; a held dial notices it at the next notify, such as
      // a post, another dial or the release of holdDial.
      cv.wait(l, [&] { return !holdDial || ctx.Done(); });
      if (!script.empty()) {
        DialResult r = std::move(script.front());
        script.pop_front();
        return r;
      }
      // A cancelled dial still ends here with a working connection. That gives the tests a late
      // success which the client has to turn away.
      auto st = std::make_shared<ConnState>();
      conns.push_back(st);
      cv.notify_all();
      return {std::make_unique<FakeConn>(st), 101, base::Error()};
    };
  }
  ~Rig() {
    {
      std::lock_guard l(mu);
      // Lets held dials go before the client is destroyed, so that no dial thread stays blocked on
      // cv.
      holdDial = false;
      cv.notify_all();
    }
    // The client goes while the mutex, the queue and the lists its callbacks capture still exist.
    s.reset();
  }

  // Waits for the next posted closure, then runs everything posted.
  void Step() {
    {
      std::unique_lock l(mu);
      // A failed ASSERT returns from Step only; the calling test carries on with the failure
      // recorded.
      ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return !posted.empty(); })) << "nothing was posted";
    }
    RunPosted();
  }
  // Does not wait. It goes on until the queue is empty, so closures posted by other closures run
  // in the same call.
  void RunPosted() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard l(mu);
        if (posted.empty()) return;
        fn = std::move(posted.front());
        posted.pop_front();
      }
      // Runs without the lock, because the closure may call Post, which takes mu itself.
      fn();
    }
  }
  void Advance(std::chrono::nanoseconds d) {
    now += d;
    // Goes by index and looks at the size again each time, since a fired timer may add another.
    // Timers fire in the order they were set, not by due time, and a new one counts from the time
    // already advanced.
    for (size_t i = 0; i < timers.size(); ++i) {
      auto t = timers[i];
      if (!t->cancelled && t->at <= now) {
        // Marked before the call, so the timer no longer counts as pending while its function
        // runs.
        t->cancelled = true;
        t->fn();
      }
    }
  }
  size_t PendingTimers() const {
    size_t n = 0;
    for (const auto& t : timers) n += !t->cancelled;
    return n;
  }
  size_t DialCount() {
    std::lock_guard l(mu);
    return dials.size();
  }
  // The i-th connection dialled, waiting for its dial thread if need be.
  std::shared_ptr<ConnState> Conn(size_t i) {
    std::unique_lock l(mu);
    cv.wait_for(l, 5s, [&] { return conns.size() > i; });
    // After a timeout without the connection, at() throws and the test fails there instead of
    // reading past the end.
    return conns.at(i);
  }
  // Runs posted work until the i-th connection has been taken up by the client.
  std::shared_ptr<ConnState> Started(size_t i) {
    // One deadline for the whole loop, so a stream of unrelated posts can't stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      RunPosted();
      {
        std::unique_lock l(mu);
        // A handler in onMessage shows that the client has called Start. A connection that was
        // only dialled, or was aborted on arrival, does not count.
        if (conns.size() > i && conns[i]->onMessage) return conns[i];
        if (!cv.wait_until(l, deadline, [&] { return !posted.empty(); })) break;
      }
    }
    ADD_FAILURE() << "connection " << i << " never started";
    // Keeps callers free of a null check, but this state has no handlers, so Receive or End on it
    // throws.
    return std::make_shared<ConnState>();
  }
  // Waits for dials to begin; their results may still be on the way.
  void WaitDials(size_t n) {
    std::unique_lock l(mu);
    EXPECT_TRUE(cv.wait_for(l, 5s, [&] { return dials.size() >= n; })) << "expected dial " << n;
  }
  // Connect and become ready: returns the live connection.
  std::shared_ptr<ConnState> Online() {
    // The number of dials so far serves as the index of the next connection. That holds only while
    // each earlier dial gave a connection, so don't call this after a scripted refusal.
    size_t n = DialCount();
    s->Connect("dev/1", "tok");
    auto c = Started(n);
    c->Receive(R"({"type":"host-ready"})");
    Step();
    return c;
  }
  void Reconnect() {  // after a loss without a session: the 3 s timer, then the dial
    Advance(3s);
    // Waits for the new attempt to post something, as the timer only starts it.
    Step();
  }
};

// The number comes back out of payloads: offer("s1", 1) is seen as "v=1" and candidate("s1", 2) as
// "c2".
base::Json offer(const std::string& session, int n) {
  return {{"type", "offer"}, {"sessionID", session}, {"sdp", "v=" + std::to_string(n)}};
}
base::Json candidate(const std::string& session, int n) {
  return {{"type", "ice-candidate"}, {"sessionID", session}, {"candidate", "c" + std::to_string(n)}};
}
// Lists the negotiation payloads in the order written and leaves out messages with neither field,
// such as pings.
std::vector<std::string> payloads(const ConnState& c) {
  std::vector<std::string> out;
  for (const auto& w : c.wire) {
    auto j = *base::ParseJson(w);
    if (auto v = base::GetString(j, "sdp")) out.push_back(*v);
    if (auto v = base::GetString(j, "candidate")) out.push_back(*v);
  }
  return out;
}

TEST(SignalingTest, UpgradeHeadersAndAddress) {
  Rig rig;
  rig.s->Paused = true;
  rig.s->InputAllowed = true;
  rig.s->ActiveSessionID = "s1";
  rig.s->Platform = {{"X-Extra", "1"}};
  rig.s->Connect("dev/1", "tok");
  rig.Step();
  ASSERT_EQ(rig.DialCount(), 1u);
  // With Secure off the https address turns into ws, the /base/ path is dropped, and the slash in
  // the device id is escaped so it can't split the path.
  EXPECT_EQ(rig.dials[0].url, "ws://agent.test/api/devices/dev%2F1/socket?role=host");
  // Screen and terminal were left unset above and are sent as false, not left out.
  Headers want = {{"Authorization", "Bearer tok"},          {"X-Tavilo-Lifecycle", "1"},
                  {"X-Tavilo-Direct", "1"},                 {"X-Tavilo-Heartbeat", "1"},
                  {"X-Tavilo-Paused", "true"},              {"X-Tavilo-Screen-Permission", "false"},
                  {"X-Tavilo-Input-Permission", "true"},    {"X-Tavilo-Terminal", "false"},
                  {"X-Tavilo-Active-Session", "s1"},        {"X-Extra", "1"}};
  EXPECT_EQ(rig.dials[0].headers, want);
  EXPECT_EQ(rig.identityCalls, 1);
  EXPECT_TRUE(rig.states.back() == std::make_pair(false, std::string()));  // Connect starts offline
  // The upgrade alone does not put the client online; this message does.
  rig.Conn(0)->Receive(R"({"type":"host-ready"})");
  rig.Step();
  EXPECT_TRUE(rig.states.back() == std::make_pair(true, std::string()));
  EXPECT_EQ(rig.messages, std::vector<std::string>{"host-ready"});
}

TEST(SignalingTest, SocketURL) {
  struct Case {
    const char* server;
    bool secure;
    const char* want;
  };
  // Port and IPv6 brackets are kept, while path, query and fragment go. An empty want means that
  // no URL can be built, as with a missing scheme, a missing host or a space in either.
  const Case cases[] = {
      {"https://agent.example/some/path?x=1#f", true, "wss://agent.example/api/devices/d%2Fx/socket?role=host"},
      {"http://127.0.0.1:8787", false, "ws://127.0.0.1:8787/api/devices/d%2Fx/socket?role=host"},
      {"https://[::1]:9/", true, "wss://[::1]:9/api/devices/d%2Fx/socket?role=host"},
      {"agent.example", true, ""},
      {"https://", true, ""},
      {"ht tp://x", true, ""},
      {"https://bad host/", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    Signaling s;
    s.ServerURL = c.server;
    s.Secure = c.secure;
    EXPECT_EQ(s.socketURL("d/x"), c.want);
  }
}

TEST(SignalingTest, UnparsableAddressIsRetriedForever) {
  Rig rig;
  rig.s->ServerURL = "not a url";
  rig.s->Connect("d", "t");
  rig.Step();
  EXPECT_EQ(rig.DialCount(), 0u);
  EXPECT_EQ(rig.states.back().second, kConnectionLostText);
  rig.Advance(3s);
  rig.Step();
  // The identity step comes before the URL is built, so it counts attempts even though nothing is
  // dialled.
  EXPECT_EQ(rig.identityCalls, 2);
  // The first timer has fired; this one was set by the second failure.
  EXPECT_EQ(rig.PendingTimers(), 1u);
}

TEST(SignalingTest, ClientMessages) {
  Rig rig;
  rig.s->Send({{"type", "host.health"}});  // no socket: lost, not queued
  auto c = rig.Online();
  rig.s->ScreenAllowed = true;
  rig.s->TerminalAllowed = true;
  rig.s->SendAccessState();
  rig.s->Heartbeat();
  rig.s->Send({{"type", "host.reachability"}, {"active", true}});
  c->WriteAll();
  // Compared as exact text, so the key order counts too: the last message keeps type before
  // active, as it was passed in.
  EXPECT_THAT(c->wire, ::testing::ElementsAre(
                           R"({"input":false,"paused":false,"screen":true,"terminal":true,"type":"access.state"})",
                           R"({"type":"signaling.ping"})", R"({"type":"host.reachability","active":true})"));
  // Anything that is not an object only counts as a sign of life.
  rig.now += 30s;
  c->Receive("[1,2]");
  rig.Step();
  rig.now += 30s;
  // Now 60 s after host-ready but only 30 s after the array. Had the array not counted, this would
  // close the connection instead of sending a ping.
  rig.s->Heartbeat();
  c->WriteAll();
  EXPECT_EQ(c->Types().back(), "signaling.ping");
  EXPECT_EQ(c->closeCode, 0);
}

TEST(SignalingTest, DeeplyNestedMessagesAreDroppedAndTheConnectionGoesOn) {
  Rig rig;
  auto c = rig.Online();
  // Removes the host-ready that Online recorded.
  rig.messages.clear();
  auto nested = [](size_t depth) {
    return R"({"type":"viewer-ready","surface":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  c->Receive(nested(base::kMaxJsonDepth - 1));  // the object itself is one level
  c->Receive(nested(base::kMaxJsonDepth));
  c->Receive(nested(60000));
  c->Receive(R"({"type":"answer"})");
  rig.Step();
  rig.RunPosted();
  // The first message has exactly kMaxJsonDepth levels and passes; the second has one more and is
  // dropped. The answer at the end shows that reading goes on.
  EXPECT_THAT(rig.messages, ::testing::ElementsAre("viewer-ready", "answer"));
  EXPECT_EQ(c->closeCode, 0);
}

TEST(SignalingTest, FullQueueEndsTheConnection) {
  Rig rig;
  auto c = rig.Online();
  // Nothing is written in between, so two pings fill the queue and the third is refused.
  c->cap = 2;
  rig.s->Heartbeat();
  rig.s->Heartbeat();
  rig.s->Heartbeat();  // third: queue full
  EXPECT_EQ(c->closeCode, 1001);
  EXPECT_EQ(rig.states.back().second, kConnectionLostText);
  rig.Reconnect();
  EXPECT_EQ(rig.DialCount(), 2u);
}

TEST(SignalingTest, NegotiationHeldUntilHostReady) {
  Rig rig;
  rig.s->ActiveSessionID = "s1";
  rig.s->Connect("d", "t");
  rig.s->Send(offer("s1", 1));  // while dialling
  rig.Step();
  auto c = rig.Conn(0);
  rig.s->Send(candidate("s1", 2));  // connected, not ready
  c->WriteAll();
  // Messages from before host-ready are held by the client itself, not in the connection's queue.
  EXPECT_TRUE(c->wire.empty());
  c->Receive(R"({"type":"host-ready"})");
  rig.Step();
  c->WriteAll();
  EXPECT_THAT(payloads(*c), ::testing::ElementsAre("v=1", "c2"));
  rig.RunPosted();  // written-callbacks take them out of the buffer
  rig.s->Send(candidate("s1", 3));
  c->WriteAll();
  // The first two appear once each: a later send does not replay what was already written.
  EXPECT_THAT(payloads(*c), ::testing::ElementsAre("v=1", "c2", "c3"));
}

TEST(SignalingTest, DropResendsOnlyWhatWasNotWritten) {
  Rig rig;
  rig.s->ActiveSessionID = "s1";
  auto c1 = rig.Online();
  rig.s->Send(candidate("s1", 1));
  c1->WriteAll();
  // Lets the client learn that c1 was written, so it is no longer up for resending when the loss
  // comes.
  rig.RunPosted();
  rig.s->Send(candidate("s1", 2));  // queued, never written
  c1->End(1006);
  rig.Step();
  // The client closes its own side even though the peer ended first, and that close hands c2 back
  // unwritten.
  EXPECT_EQ(c1->closeCode, 1001);
  // With a session, the first loss reconnects at once.
  EXPECT_EQ(rig.PendingTimers(), 0u);
  auto c2 = rig.Started(1);
  c2->WriteAll();
  // An open connection is not enough for a resend; the held candidate waits for host-ready here
  // too.
  EXPECT_TRUE(c2->wire.empty());
  c2->Receive(R"({"type":"host-ready"})");
  rig.Step();
  c2->WriteAll();
  EXPECT_THAT(payloads(*c1), ::testing::ElementsAre("c1"));
  EXPECT_THAT(payloads(*c2), ::testing::ElementsAre("c2"));
}

// Wake drops with 1001 and reopens at once. An offer that the old writer is
// still writing must not go out again on the new connection unless the old
// one fails to write it; what follows it waits, to keep the order.
TEST(SignalingTest, QuickReconnectNeverDeliversTwice) {
  for (bool oldWriteSucceeds : {true, false}) {
    SCOPED_TRACE(oldWriteSucceeds ? "old write succeeds" : "old write fails");
    Rig rig;
    rig.s->ActiveSessionID = "s1";
    auto c1 = rig.Online();
    rig.s->Send(offer("s1", 1));
    rig.s->Send(candidate("s1", 2));
    auto inFlight = c1->TakeInFlight();  // the offer is being written
    // The close hands the candidate back at once, but the offer is out of the queue, so its fate
    // stays open until written is called below.
    rig.s->Wake();
    EXPECT_EQ(c1->closeCode, 1001);
    auto c2 = rig.Started(1);
    c2->Receive(R"({"type":"host-ready"})");
    rig.Step();
    c2->WriteAll();
    EXPECT_TRUE(c2->wire.empty()) << "nothing may pass the offer still in the old writer";
    // The answer comes from a connection already replaced, and the client still has to act on it:
    // true drops the offer, false sends it again ahead of the candidate.
    inFlight.written(oldWriteSucceeds);
    rig.Step();
    c2->WriteAll();
    rig.RunPosted();
    if (oldWriteSucceeds) {
      EXPECT_THAT(payloads(*c2), ::testing::ElementsAre("c2"));
    } else {
      EXPECT_THAT(payloads(*c2), ::testing::ElementsAre("v=1", "c2"));
    }
  }
}

TEST(SignalingTest, NegotiationAdmission) {
  Rig rig;
  rig.s->ActiveSessionID = "s1";
  auto c = rig.Online();
  rig.s->Send(offer("other", 1));  // not the active session
  // An empty session id is turned away like a foreign one.
  rig.s->Send(offer("", 2));
  c->WriteAll();
  EXPECT_TRUE(c->wire.empty());

  // Held for s1 while not ready, then the session changes: s1's messages go.
  c->End(1006);
  auto c2 = rig.Started(1);
  rig.s->Send(offer("s1", 3));
  // Only the field changes and no call announces it, so the client has to notice by itself that
  // the held offer belongs to an ended session.
  rig.s->ActiveSessionID = "s2";
  rig.s->Send(offer("s2", 4));
  c2->Receive(R"({"type":"host-ready"})");
  rig.Step();
  c2->WriteAll();
  EXPECT_THAT(payloads(*c2), ::testing::ElementsAre("v=4"));

  // Nothing is held after Disconnect.
  rig.s->Disconnect();
  // The id matches the active session, yet the offer is dropped, as no connection is wanted at
  // this point.
  rig.s->Send(offer("s2", 5));
  rig.s->Connect("dev/1", "tok");
  auto c3 = rig.Started(2);
  c3->Receive(R"({"type":"host-ready"})");
  rig.Step();
  c3->WriteAll();
  EXPECT_TRUE(c3->wire.empty());
}

TEST(SignalingTest, NegotiationOverflow) {
  struct Case {
    const char* name;
    size_t count;
    size_t padding;  // bytes of sdp per message
    bool overflows;
  };
  // The count cases use 10-byte bodies so that size plays no part. The size cases use few
  // messages: two bodies of 614400 bytes make 1228800, more than 1 MiB (1048576).
  const Case cases[] = {
      {"256 messages fit", 256, 10, false},
      {"the 257th overflows", 257, 10, true},
      {"one message of 1 MiB overflows", 1, 1 << 20, true},
      {"two halves overflow", 2, 600 << 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.s->ActiveSessionID = "s1";
    rig.s->Connect("d", "t");
    rig.Step();  // connected, not ready: everything is held
    for (size_t i = 0; i < c.count; ++i) {
      rig.s->Send({{"type", "offer"}, {"sessionID", "s1"}, {"sdp", std::string(c.padding, 'x')}});
    }
    // Reported once, with the session's id.
    EXPECT_EQ(rig.overflows, c.overflows ? std::vector<std::string>{"s1"} : std::vector<std::string>{});
    auto conn = rig.Conn(0);
    conn->Receive(R"({"type":"host-ready"})");
    rig.Step();
    conn->WriteAll();
    // An overflow throws away everything held, not just the message that went over: with 257 sent,
    // none arrives.
    EXPECT_EQ(conn->wire.size(), c.overflows ? 0u : c.count);
    EXPECT_EQ(conn->closeCode, 0);  // the connection stays
  }
}

TEST(SignalingTest, Losses) {
  enum Trigger { kUpgrade401, kUpgrade500, kClose4003, kClose4001, kClose1006, kIdentityUnauthorized,
                 kIdentityMismatch, kIdentityFailed };
  enum Next { kNone, kTimer, kAtOnce };
  // Each row gives a way to lose the connection, then the expected OnRevoked calls, the text of
  // the last state and how the client goes on. The session flag decides between a timer and an
  // immediate retry for the same 1006.
  struct Case {
    const char* name;
    Trigger trigger;
    bool session;
    int revoked;
    std::string_view text;
    Next next;
  };
  const Case cases[] = {
      {"401 upgrade", kUpgrade401, false, 1, "", kNone},
      {"500 upgrade", kUpgrade500, false, 0, kConnectionLostText, kTimer},
      {"close 4003", kClose4003, true, 1, "", kNone},
      {"close 4001", kClose4001, true, 0, kOtherCopyText, kNone},
      {"close 1006", kClose1006, false, 0, kConnectionLostText, kTimer},
      {"close 1006 in a session", kClose1006, true, 0, kConnectionLostText, kAtOnce},
      {"identity unauthorised", kIdentityUnauthorized, false, 1, "", kNone},
      {"identity mismatch", kIdentityMismatch, true, 0, kIdentityMismatchText, kNone},
      {"identity failed", kIdentityFailed, false, 0, kConnectionLostText, kTimer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (c.session) rig.s->ActiveSessionID = "s1";
    switch (c.trigger) {
      case kUpgrade401:
      case kUpgrade500: {
        int status = c.trigger == kUpgrade401 ? 401 : 500;
        // No connection object, just the HTTP status, which is what tells a 401 from other
        // refusals.
        rig.script.push_back({nullptr, status, base::Error::New("refused")});
        rig.s->Connect("d", "t");
        rig.Step();
        break;
      }
      case kIdentityUnauthorized:
      case kIdentityMismatch:
      case kIdentityFailed:
        // Wrapped as a caller would see it, so the client has to find the cause inside the error;
        // the state text must come out without the prefix.
        rig.identityError = base::Errorf(
            "register identity: %w",
            EnrollmentError(c.trigger == kIdentityUnauthorized ? kUnauthorizedText
                            : c.trigger == kIdentityMismatch   ? kIdentityMismatchText
                                                               : kFailedText));
        rig.s->Connect("d", "t");
        rig.Step();
        EXPECT_EQ(rig.DialCount(), 0u);
        break;
      default: {
        auto conn = rig.Online();
        conn->End(c.trigger == kClose4003 ? 4003 : c.trigger == kClose4001 ? 4001 : 1006);
        rig.Step();
        // The client's own close code is the same whatever code the peer sent.
        EXPECT_EQ(conn->closeCode, 1001);
        break;
      }
    }
    EXPECT_EQ(rig.revoked, c.revoked);
    EXPECT_EQ(rig.states.back(), std::make_pair(false, std::string(c.text)));
    size_t attempts = rig.identityCalls;
    EXPECT_EQ(rig.PendingTimers(), c.next == kTimer ? 1u : 0u);
    if (c.next == kAtOnce) {
      // The clock has not moved, so this dial can't come from a timer.
      rig.WaitDials(2);
      continue;
    }
    // Lets a retry get past the identity step, if there is one.
    rig.identityError = base::Error();
    rig.Advance(10s);
    rig.RunPosted();
    if (c.next == kNone) {
      // 10 s is well past the 3 s retry, so a count that stands still means no attempt was
      // planned.
      EXPECT_EQ(rig.identityCalls, static_cast<int>(attempts));
    } else {
      // The timer's attempt runs on a thread of its own, and RunPosted above
      // may already have taken its result: wait for the attempt itself.
      std::unique_lock l(rig.mu);
      EXPECT_TRUE(rig.cv.wait_for(l, 5s, [&] { return rig.identityCalls > static_cast<int>(attempts); }))
          << "the timer starts another attempt";
    }
    EXPECT_EQ(rig.revoked, c.revoked);  // exactly once
  }
}

// A stored identity key that can't be opened is no network trouble: its own
// text, and a wait that doubles with each failure, up to ten minutes.
TEST(SignalingTest, UnusableIdentityKeyBacksOff) {
  Rig rig;
  rig.identityError = base::Errorf("open identity key: stored identity key is corrupt (%w)",
                                   EnrollmentError(kIdentityKeyText));
  rig.s->Connect("d", "t");
  std::vector<std::chrono::seconds> waits;
  // Each pass takes one failure, reads the wait from the newest timer and advances by exactly that
  // much, which starts the next attempt.
  for (int i = 0; i < 11; i++) {
    rig.Step();
    EXPECT_EQ(rig.states.back(), std::make_pair(false, std::string(kIdentityKeyText)));
    ASSERT_EQ(rig.PendingTimers(), 1u);
    auto wait = std::chrono::duration_cast<std::chrono::seconds>(rig.timers.back()->at - rig.now);
    waits.push_back(wait);
    rig.Advance(wait);
  }
  // Eight waits double from 3 s to 384 s; the next would be 768 s and is cut to 600 s.
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{3s, 6s, 12s, 24s, 48s, 96s, 192s, 384s, 600s, 600s, 600s}));
  EXPECT_EQ(rig.DialCount(), 0u);

  // Asking to connect again starts over; so does a loss of another kind. The
  // attempt's result comes back on a thread of its own, after whatever else
  // Connect posts: step until its timer is set.
  size_t before = rig.timers.size();
  rig.s->Connect("d", "t");
  for (int i = 0; i < 5 && rig.timers.size() == before; i++) rig.Step();
  ASSERT_GT(rig.timers.size(), before);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(rig.timers.back()->at - rig.now), 3s);
}

TEST(SignalingTest, SecondQuickLossInASessionWaits) {
  Rig rig;
  rig.s->ActiveSessionID = "s1";
  auto c1 = rig.Online();
  c1->End(1006);
  rig.Step();
  rig.WaitDials(2);  // at once
  // Taking the immediate reconnect as 0 s: the loss at 10 s has to wait, the timer redials at 13
  // s, and the loss at 29 s may reconnect at once again.
  rig.now += 10s;
  rig.Started(1)->End(1006);
  rig.Step();
  EXPECT_EQ(rig.DialCount(), 2u);
  EXPECT_EQ(rig.PendingTimers(), 1u);
  rig.Reconnect();
  EXPECT_EQ(rig.DialCount(), 3u);
  rig.now += 16s;
  rig.Started(2)->End(1006);
  rig.Step();
  EXPECT_EQ(rig.PendingTimers(), 0u);
  rig.WaitDials(4);  // 15 s since the last immediate one: at once again
}

TEST(SignalingTest, ReconnectAfter4001OnlyWhenAsked) {
  Rig rig;
  auto c = rig.Online();
  c->End(4001);
  rig.Step();
  // Neither time nor a heartbeat brings the client back after 4001; Wake does.
  rig.Advance(60s);
  rig.s->Heartbeat();
  EXPECT_EQ(rig.DialCount(), 1u);
  rig.s->Wake();
  rig.Step();
  EXPECT_EQ(rig.DialCount(), 2u);
}

TEST(SignalingTest, LateResultsOfOldGenerationsChangeNothing) {
  Rig rig;
  {
    std::lock_guard l(rig.mu);
    // Keeps the dial in flight, so that Disconnect comes before its result.
    rig.holdDial = true;
  }
  rig.s->Connect("d", "t");
  {
    std::unique_lock l(rig.mu);
    ASSERT_TRUE(rig.cv.wait_for(l, 5s, [&] { return rig.dials.size() == 1; }));
  }
  rig.s->Disconnect();
  {
    std::lock_guard l(rig.mu);
    rig.holdDial = false;
    rig.cv.notify_all();
  }
  rig.Step();
  auto late = rig.Conn(0);
  EXPECT_TRUE(late->aborted);  // closed at once, no handshake
  EXPECT_FALSE(rig.s->online());
  EXPECT_EQ(rig.PendingTimers(), 0u);

  // A read and an end from a replaced connection are ignored.
  auto c1 = rig.Online();
  rig.s->Wake();
  // Index 2: the aborted late connection is 0 and c1 is 1.
  auto c2 = rig.Started(2);
  c2->Receive(R"({"type":"host-ready"})");
  rig.Step();
  size_t states = rig.states.size(), messages = rig.messages.size();
  c1->Receive(R"({"type":"viewer-ready","sessionID":"x"})");
  // From the live connection this code would count as a revocation, so a slip in the generation
  // check would show in rig.revoked.
  c1->End(4003);
  rig.Step();
  EXPECT_EQ(rig.states.size(), states);
  EXPECT_EQ(rig.messages.size(), messages);
  EXPECT_EQ(rig.revoked, 0);
  EXPECT_TRUE(rig.s->online());
}

TEST(SignalingTest, HeartbeatTimesOutAfterSilence) {
  Rig rig;
  auto c = rig.Online();
  rig.now += 39s;
  rig.s->Heartbeat();
  c->WriteAll();
  EXPECT_EQ(c->Types().back(), "signaling.ping");
  rig.now += 2s;  // 41 s since host-ready
  // The ping sent at 39 s does not count as a sign of life; silence runs from the last message
  // received.
  rig.s->Heartbeat();
  EXPECT_EQ(c->closeCode, 1001);
  EXPECT_EQ(rig.states.back().second, kConnectionLostText);
  rig.Reconnect();
  EXPECT_EQ(rig.DialCount(), 2u);
}

TEST(SignalingTest, SleepAndWake) {
  Rig rig;
  Flushed never = rig.s->Sleep();  // never connected
  // With no connection there is nothing to flush, so the signal is raised already and no state is
  // reported.
  EXPECT_TRUE(never.IsRaised());
  EXPECT_TRUE(rig.states.empty());

  auto c = rig.Online();
  Flushed f = rig.s->Sleep();
  EXPECT_EQ(c->closeCode, 1000);
  EXPECT_EQ(rig.states.back(), std::make_pair(false, std::string()));
  EXPECT_FALSE(f.IsRaised());
  // host.sleeping was queued without a callback, which is why it outlived the close and can still
  // be written.
  c->WriteAll();
  c->done.Raise();
  EXPECT_TRUE(f.IsRaised());
  EXPECT_EQ(c->Types(), std::vector<std::string>{"host.sleeping"});

  rig.now += 29s;
  // With no Wake, the heartbeat itself reopens the connection; at 29 s it is still too early.
  rig.s->Heartbeat();
  EXPECT_EQ(rig.DialCount(), 1u);
  rig.now += 2s;  // 31 s after Sleep with no Wake
  rig.s->Heartbeat();
  rig.Step();
  EXPECT_EQ(rig.DialCount(), 2u);
}

TEST(SignalingTest, WakeTwiceIsHarmless) {
  Rig rig;
  auto c = rig.Online();
  rig.s->Sleep();
  {
    std::lock_guard l(rig.mu);
    // Keeps the first attempt in flight when the second Wake arrives.
    rig.holdDial = true;
  }
  rig.s->Wake();
  rig.s->Wake();  // cancels the first attempt
  {
    std::unique_lock l(rig.mu);
    ASSERT_TRUE(rig.cv.wait_for(l, 5s, [&] { return rig.dials.size() == 3; }));
    rig.holdDial = false;
    rig.cv.notify_all();
  }
  // Both attempts end on their dial threads, in either order, and their
  // results may arrive in one Step: run posted work until each is settled.
  auto settled = [&] {
    std::lock_guard l(rig.mu);
    if (rig.conns.size() < 3) return false;
    // Skips index 0, the connection from Online. The other two may be in either order, so the test
    // counts the live ones instead of naming one.
    for (size_t i = 1; i < 3; ++i)
      if (!rig.conns[i]->aborted && !rig.conns[i]->onMessage) return false;
    return true;
  };
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!settled() && std::chrono::steady_clock::now() < deadline) {
    rig.RunPosted();
    std::unique_lock l(rig.mu);
    // A short wait, so the loop also rechecks settled and its deadline when nothing is posted.
    rig.cv.wait_for(l, 10ms, [&] { return !rig.posted.empty(); });
  }
  ASSERT_TRUE(settled()) << "each attempt's connection is taken up or aborted";
  size_t live = 0;
  for (size_t i = 1; i < 3; ++i) live += !rig.Conn(i)->aborted;
  EXPECT_EQ(live, 1u);
  EXPECT_EQ(rig.identityCalls, 3);
}

TEST(SignalingTest, DisconnectReturnsTheFlushedSignal) {
  Rig rig;
  EXPECT_TRUE(rig.s->Disconnect().IsRaised());
  auto c = rig.Online();
  rig.s->Send({{"type", "session.hostStopped"}, {"sessionID", "s"}});
  Flushed f = rig.s->Disconnect();
  EXPECT_EQ(c->closeCode, 1000);
  EXPECT_FALSE(f.IsRaised());
  c->WriteAll();  // what was queued still goes out before the close
  c->done.Raise();
  EXPECT_TRUE(f.IsRaised());
  EXPECT_EQ(c->Types(), std::vector<std::string>{"session.hostStopped"});
  // Gives a retry timer time to fire; the count below shows that Disconnect left none that dials.
  rig.Advance(10s);
  rig.RunPosted();
  EXPECT_EQ(rig.DialCount(), 1u);
}

}  // namespace
}  // namespace api
