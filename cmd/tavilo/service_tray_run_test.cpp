// The service tray's exchanges with a broker: a control server over a
// recording model on a private socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include <thread>

#include "cmd/tavilo/handover.h"
#include "internal/agent/control_fake_test.h"
#include "internal/agent/loop.h"
#include "internal/base/testing.h"

namespace cli {
namespace {

using namespace std::chrono_literals;

// Runs the model's loop on one thread and, once start() is called, a control server for it on
// another. Until then nothing listens, so a test can first see a missing broker. TearDown ends the
// server before the loop, so a request still being served finds the loop running.
class Broker : public ::testing::Test {
 protected:
  void SetUp() override { loopThread_ = std::jthread([this] { loop_.Run(); }); }
  void TearDown() override {
    stop();
    loop_.Stop();
  }
  void start() {
    auto l = agent::ListenAt(tmp_.path(), sock());
    ASSERT_TRUE(l.ok()) << l.error().Text();
    listener_ = std::move(*l);
    serve_ = std::jthread([this] { agent::Serve(*listener_, {loop_, model_, [] {}}); });
  }
  // Closing the listener ends Serve, which lets the join finish; the listener is freed only
  // afterwards because Serve holds a reference to it. A second call finds nothing to do, so a test
  // may stop the broker before TearDown does.
  void stop() {
    if (listener_) (void)listener_->Close();
    if (serve_.joinable()) serve_.join();
    listener_.reset();
  }
  std::vector<std::string> paths() const { return {sock()}; }
  std::string sock() const { return tmp_.Path("run/control.sock"); }
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    // The copy is made on the loop thread, where the model is used, so it can't race with a
    // request.
    loop_.Call([&] { out = model_.calls; });
    return out;
  }

  base::TempDir tmp_;
  agent::Loop loop_;
  agent::RecordingModel model_;
  std::jthread loopThread_;
  std::unique_ptr<agent::LockedListener> listener_;
  std::jthread serve_;
};

TEST_F(Broker, RequestsTellAnswersFromSilence) {
  agent::ControlReply r = ServiceTrayRequest(paths(), {{"command", "pause"}}, 2s);
  EXPECT_FALSE(r.answered) << "nothing listens";
  start();
  r = ServiceTrayRequest(paths(), {{"command", "pause"}}, 2s);
  EXPECT_TRUE(r.answered);
  EXPECT_EQ(r.error, "");
  r = ServiceTrayRequest(paths(), {{"command", "allow-terminal"}, {"on", true}}, 2s);
  EXPECT_TRUE(r.answered);
  r = ServiceTrayRequest(paths(), {{"command", "frobnicate"}}, 2s);
  EXPECT_TRUE(r.answered) << "a refusal is an answer";
  EXPECT_EQ(r.error, "unknown command \"frobnicate\"");
  loop_.Call([&] { model_.pendingEmail = "b@x.test"; });
  r = ServiceTrayRequest(paths(), {{"command", "allow"}, {"accountEmail", "a@x.test"}}, 2s);
  EXPECT_TRUE(r.answered);
  EXPECT_NE(r.error, "") << "an allow for another account than the waiting one is refused";
  // The unknown command and the refused allow left no call on the model.
  EXPECT_EQ(calls(), (std::vector<std::string>{"paused", "terminal on"}));
}

TEST_F(Broker, RequestGivesUpOnASilentBroker) {
  // Listening, but nobody serves: the deadline ends the exchange.
  auto l = agent::ListenAt(tmp_.path(), sock());
  ASSERT_TRUE(l.ok());
  // The kernel completes the connection from the listen backlog without an accept, so it is the
  // wait for a reply that runs out after 200 ms.
  agent::ControlReply r = ServiceTrayRequest(paths(), {{"command", "status"}}, 200ms);
  EXPECT_FALSE(r.answered);
}

TEST_F(Broker, WatchDeliversUntilStoppedOrClosed) {
  std::stop_source none;
  EXPECT_EQ(ServiceTrayWatch(paths(), [](const agent::Status&) {}, none.get_token()), agent::WatchEnd::kDialFailed);
  start();

  // Stopped from another thread while it waits for the next status.
  std::atomic<int> seen{0};
  std::stop_source halt;
  agent::WatchEnd end{};
  std::jthread w([&] { end = ServiceTrayWatch(paths(), [&](const agent::Status&) { seen++; }, halt.get_token()); });
  // Waiting for the first status before changing the model ties the second count to that change.
  ASSERT_TRUE(base::Eventually([&] { return seen.load() == 1; })) << "the first status comes at once";
  loop_.Call([&] { model_.Change(); });
  ASSERT_TRUE(base::Eventually([&] { return seen.load() == 2; }));
  // The stop shuts the socket down, which ends the blocked read; the watch tests the stop token
  // before the read's result and so reports kStopped. The variable end is read only after the
  // join, so the threads don't race on it.
  halt.request_stop();
  w.join();
  EXPECT_EQ(end, agent::WatchEnd::kStopped);

  // The broker going away ends the connection as a read failure.
  std::atomic<bool> got{false};
  // This token is never asked to stop, so the same kind of ended read now counts as kReadFailed.
  std::jthread w2([&] { end = ServiceTrayWatch(paths(), [&](const agent::Status&) { got = true; }, none.get_token()); });
  ASSERT_TRUE(base::Eventually([&] { return got.load(); }));
  stop();
  w2.join();
  EXPECT_EQ(end, agent::WatchEnd::kReadFailed);
}

// A broker stand-in that streams one endless line: the watch gives up once
// the line passes the longest status, instead of growing without end.
TEST_F(Broker, WatchGivesUpOnAnEndlessLine) {
  std::string path = tmp_.Path("endless.sock");
  int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(lfd, 1), 0);
  std::atomic<size_t> sent{0};
  std::jthread broker([&] {
    int c = accept(lfd, nullptr, nullptr);
    if (c < 0) return;
    // Opens a status object but holds no line feed, so the reader never gets a complete line to
    // parse.
    std::string chunk = "{\"ok\":true,\"status\":{\"app\":\"" + std::string(64 << 10, 'x');
    // The 64 MiB cap ends the loop even if the reader never stops. MSG_NOSIGNAL turns a closed
    // peer into a send error, where SIGPIPE would by default kill the test process.
    while (sent < (size_t{64} << 20) && send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
      sent += chunk.size();
      chunk.assign(64 << 10, 'x');
    }
    close(c);
  });
  std::stop_source none;
  EXPECT_EQ(ServiceTrayWatch({path}, [](const agent::Status&) { ADD_FAILURE() << "no status"; }, none.get_token()),
            agent::WatchEnd::kReadFailed);
  // Wakes the broker thread if it still waits in accept because no connection came; the join below
  // would otherwise hang.
  shutdown(lfd, SHUT_RDWR);
  close(lfd);
  broker.join();
  // The count is of bytes send accepted, including those left unread in the socket buffers, so it
  // can exceed what the tray read.
  EXPECT_LT(sent.load(), size_t{8} << 20) << "the tray stopped reading soon after the limit";
}

}  // namespace
}  // namespace cli
