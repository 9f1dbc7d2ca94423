// The clients against the local agent server: enrolment, identity, the
// signalling socket, a server restart and revocation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/api/client.h"
#include "internal/api/signaling.h"
#include "internal/api/test_agent_server.h"
#include "internal/api/test_keys.h"
#include "internal/base/json.h"

namespace api {
namespace {

using namespace std::chrono_literals;

// A loop on the test thread with real-time timers.
class PumpLoop {
 public:
  // May be called from any thread; the notify ends the wait in RunUntil early.
  void Post(std::function<void()> fn) {
    std::lock_guard l(mu_);
    queue_.push_back(std::move(fn));
    cv_.notify_all();
  }
  // Must be called on the loop thread, as timers_ has no lock. The flag is shared between the
  // timer and its cancel function, so cancelling works wherever the vector has moved the entry,
  // and does nothing once the timer has fired. Entries stay in the vector for the life of the
  // loop.
  std::function<void()> After(std::chrono::nanoseconds d, std::function<void()> fn) {
    auto cancelled = std::make_shared<bool>(false);
    timers_.push_back({std::chrono::steady_clock::now() + d, std::move(fn), cancelled});
    return [cancelled] { *cancelled = true; };
  }
  // Runs posted work and due timers until `done()` or the time is up.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before each pass, so one that already holds returns true without
    // running anything.
    while (!done()) {
      // The limit is checked between passes only, so a slow callback can overrun it.
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::deque<std::function<void()>> run;
      {
        std::unique_lock l(mu_);
        // Timers do not signal the condition variable. The short wait makes the loop look at them
        // regularly, so with an idle queue one fires at most about 20 ms late.
        cv_.wait_for(l, 20ms, [&] { return !queue_.empty(); });
        // Taking the whole queue lets the callbacks run without the lock. One that calls Post
        // would otherwise block on mu_ for good; what it posts runs in the next pass.
        run.swap(queue_);
      }
      for (auto& fn : run) fn();
      auto now = std::chrono::steady_clock::now();
      // Indexes, not iterators: a timer's function may call After, which grows the vector and can
      // move its entries.
      for (size_t i = 0; i < timers_.size(); ++i) {
        if (!*timers_[i].cancelled && timers_[i].at <= now) {
          *timers_[i].cancelled = true;
          // Called through a copy, because the stored function could be moved away while it runs
          // if After grows the vector. The flag set just before keeps the timer from firing twice.
          auto fn = timers_[i].fn;
          fn();
        }
      }
    }
    return true;
  }

 private:
  struct Timer {
    std::chrono::steady_clock::time_point at;
    std::function<void()> fn;
    std::shared_ptr<bool> cancelled;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  std::vector<Timer> timers_;                // loop thread only
};

// A failed request or an unreadable answer gives an empty object, so the caller's expectations on
// the contents fail.
base::Json adminState(const std::string& url) {
  auto http = NewCurlClient({.timeout = 5s});
  auto res = http->Do(Context::Background(), {.method = "GET", .url = url + "/_admin/state"});
  if (!res.ok()) return base::Json::object();
  return base::ParseJson(res->body).value_or(base::Json::object());
}

// Returns the HTTP status, or 0 when no answer came, which matches no status a test expects.
int adminPost(const std::string& url, const std::string& path, const base::Json& body) {
  auto http = NewCurlClient({.timeout = 5s});
  auto res = http->Do(Context::Background(), {.method = "POST",
                                              .url = url + path,
                                              .headers = {{"Content-Type", "application/json"}},
                                              .body = base::DumpCompact(body)});
  return res.ok() ? res->status : 0;
}

// Starts a server of its own for each test, and skips the test with the reason when Missing()
// gives one.
class AgentServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::AgentServer::Missing(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(server.Start());
    client = NewClient(server.url(), {.timeout = 5s});
    client.Platform = {{"platform", "windows"}};
  }

  // Enrols through the device-code flow, approving as `email`.
  EnrolledComputer Enrol(const std::string& email, bool newAccount) {
    const Context ctx = Context::Background();
    auto code = client.Start(ctx, "Test PC");
    EXPECT_TRUE(code.ok()) << code.error().Text();
    // The failure is already recorded above; the empty result only lets the helper return.
    if (!code.ok()) return {};
    // Poll blocks the test thread until there is a decision, so the approval has to come from
    // another thread. It is declared after the code it reads and joins on leaving the function, so
    // its references stay valid.
    std::jthread approver([&] {
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(adminPost(server.url(), "/_admin/approve",
                          {{"user_code", code->UserCode}, {"email", email}, {"newAccount", newAccount}}),
                204);
    });
    auto pc = client.Poll(ctx, *code);
    EXPECT_TRUE(pc.ok()) << pc.error().Text();
    return pc.ok() ? *pc : EnrolledComputer{};
  }

  testing::AgentServer server;
  Client client;
};

TEST_F(AgentServerTest, EnrolmentAndAccountOperations) {
  EnrolledComputer pc = Enrol("new@example.test", true);
  EXPECT_TRUE(pc.NewAccount);
  EXPECT_EQ(pc.AccountEmail, "new@example.test");
  EXPECT_FALSE(Enrol("new@example.test", false).NewAccount);

  const Context ctx = Context::Background();
  auto key = testing::NewP256Key();
  auto other = testing::NewP256Key();
  // A base::Error is true when something failed, so EXPECT_FALSE means success here. The first
  // call binds the key to the computer, the same key is accepted again, and a different one is
  // refused.
  EXPECT_FALSE(client.RegisterIdentity(ctx, pc.DeviceID, pc.DeviceToken, key.get()));
  EXPECT_FALSE(client.RegisterIdentity(ctx, pc.DeviceID, pc.DeviceToken, key.get()));
  EXPECT_EQ(client.RegisterIdentity(ctx, pc.DeviceID, pc.DeviceToken, other.get()).Text(), kIdentityMismatchText);

  // From here on only the fresh token works: the old one is answered with 401, while the report
  // goes through with the new one.
  auto fresh = client.ReplaceCredential(ctx, pc.DeviceID, pc.DeviceToken);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(client.Remove(ctx, pc.DeviceID, pc.DeviceToken).Text(), kUnauthorizedText);  // the old token
  EXPECT_FALSE(client.Report(ctx, pc.DeviceID, *fresh, "unknown-account"));
  EXPECT_EQ(client.Remove(ctx, pc.DeviceID, *fresh).Text(), kUnauthorizedText);  // gone with the report

  // Declined and withdrawn codes.
  auto code = client.Start(ctx, "Second PC");
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(adminPost(server.url(), "/_admin/decline", {{"user_code", code->UserCode}}), 204);
  EXPECT_EQ(client.Poll(ctx, *code).error().Text(), kDeclinedText);
  code = client.Start(ctx, "Third PC");
  ASSERT_TRUE(code.ok());
  // Withdrawing leaves the code unknown to the server, so Poll ends with the invalid-code text,
  // not with the declined one.
  client.Cancel(ctx, code->DeviceCode);
  EXPECT_EQ(client.Poll(ctx, *code).error().Text(), kInvalidCodeText);
}

TEST_F(AgentServerTest, OnlineSurvivesARestartUntilRevoked) {
  EnrolledComputer pc = Enrol("owner@example.test", false);
  auto key = testing::NewP256Key();
  PumpLoop loop;
  std::vector<std::pair<bool, std::string>> states;
  int revoked = 0;
  Signaling s;
  s.ServerURL = server.url();
  s.Secure = false;
  s.Post = [&](std::function<void()> fn) { loop.Post(std::move(fn)); };
  s.After = [&](std::chrono::nanoseconds d, std::function<void()> fn) { return loop.After(d, std::move(fn)); };
  s.OnState = [&](bool online, const std::string& why) { states.emplace_back(online, why); };
  s.OnRevoked = [&] { ++revoked; };
  std::atomic<int> identityCalls{0};
  s.BeforeConnect = [&](const Context& ctx, const std::string& id, const std::string& token) {
    // Counts the connection attempts; the checks below use it to tell a reconnect from silence.
    ++identityCalls;
    return client.RegisterIdentity(ctx, id, token, key.get());
  };
  // Looks at the latest state only, so after an offline report it waits for a new connection and
  // is not satisfied by the earlier one.
  auto online = [&] { return !states.empty() && states.back().first; };
  auto offline = [&] { return !states.empty() && !states.back().first; };

  s.Connect(pc.DeviceID, pc.DeviceToken);
  ASSERT_TRUE(loop.RunUntil(online));
  auto st = adminState(server.url());
  EXPECT_THAT(st["online"], ::testing::ElementsAre(pc.DeviceID));
  auto& log = st["hostMessages"][pc.DeviceID];
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0]["headers"]["x-tavilo-lifecycle"], "1");
  s.SendAccessState();

  // The server goes away and comes back on the same port with its file.
  int port = server.port();
  server.Stop();
  ASSERT_TRUE(loop.RunUntil(offline));
  EXPECT_EQ(states.back().second, kConnectionLostText);
  ASSERT_TRUE(server.Start(port));
  // Allows more than the default 10 s, since the client waits before it connects again.
  ASSERT_TRUE(loop.RunUntil(online, 15s));
  // One call for each of the two connections, and more if an attempt failed while the server was
  // still starting.
  EXPECT_GE(identityCalls.load(), 2);
  EXPECT_EQ(revoked, 0);

  EXPECT_EQ(adminPost(server.url(), "/_admin/revoke", {{"deviceID", pc.DeviceID}}), 204);
  ASSERT_TRUE(loop.RunUntil([&] { return revoked > 0; }));
  // A revocation reports offline with an empty reason, unlike the lost connection above.
  EXPECT_EQ(states.back(), std::make_pair(false, std::string()));
  int calls = identityCalls;
  // The condition never holds, so the loop keeps running posted work and timers for the full 4 s.
  // A reconnect in that time would raise the count of identity calls.
  loop.RunUntil([] { return false; }, 4s);  // past the reconnect delay
  EXPECT_EQ(identityCalls.load(), calls);
  EXPECT_EQ(revoked, 1);
}

TEST_F(AgentServerTest, SecondCopyReplacesTheFirst) {
  EnrolledComputer pc = Enrol("owner@example.test", false);
  PumpLoop loop;
  std::vector<std::pair<bool, std::string>> first, second;
  auto make = [&](Signaling& s, std::vector<std::pair<bool, std::string>>& states) {
    s.ServerURL = server.url();
    s.Secure = false;
    s.Post = [&](std::function<void()> fn) { loop.Post(std::move(fn)); };
    s.After = [&](std::chrono::nanoseconds d, std::function<void()> fn) { return loop.After(d, std::move(fn)); };
    // The vectors and the loop are declared before both Signaling objects, so what the callbacks
    // refer to outlives them.
    s.OnState = [&states](bool online, const std::string& why) { states.emplace_back(online, why); };
  };
  Signaling a, b;
  make(a, first);
  make(b, second);
  a.Connect(pc.DeviceID, pc.DeviceToken);
  ASSERT_TRUE(loop.RunUntil([&] { return !first.empty() && first.back().first; }));
  b.Connect(pc.DeviceID, pc.DeviceToken);
  // Waits for both sides at once, because the order in which the second comes online and the first
  // goes offline is not fixed.
  ASSERT_TRUE(loop.RunUntil([&] { return !second.empty() && second.back().first && !first.back().first; }));
  EXPECT_EQ(first.back().second, kOtherCopyText);
}

// A token refused on connecting ends in OnRevoked, the same callback as a revocation while online.
// BeforeConnect is not set, so no identity request is refused first.
TEST_F(AgentServerTest, WrongTokenIsRefusedWith401) {
  EnrolledComputer pc = Enrol("owner@example.test", false);
  PumpLoop loop;
  int revoked = 0;
  Signaling s;
  s.ServerURL = server.url();
  s.Secure = false;
  s.Post = [&](std::function<void()> fn) { loop.Post(std::move(fn)); };
  s.After = [&](std::chrono::nanoseconds d, std::function<void()> fn) { return loop.After(d, std::move(fn)); };
  s.OnRevoked = [&] { ++revoked; };
  s.Connect(pc.DeviceID, "wrong");
  ASSERT_TRUE(loop.RunUntil([&] { return revoked == 1; }));
}

}  // namespace
}  // namespace api
