// The console process over a real pseudo terminal: input and output, the
// size, a shell that ends by itself, the hang-up on Close and the kill of a
// shell that ignores it, and the refusal of an elevated agent.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <thread>

#include "internal/platform/console/process.h"
#include "internal/platform/token/fake_token.h"

namespace platform::console {
namespace {

using namespace std::chrono_literals;

// Reads a process's output on a thread of its own until the output ends.
class Collector {
 public:
  explicit Collector(Process& p)
      : thread_([this, &p] {
          char buf[2048];
          for (;;) {
            base::Result<size_t> n = p.Read(buf, sizeof buf);
            std::lock_guard l(mu_);
            if (!n.ok()) {
              ended_ = true;
              cv_.notify_all();
              return;
            }
            out_.append(buf, *n);
            cv_.notify_all();
          }
        }) {}
  bool WaitFor(const std::string& needle) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 20s, [&] { return out_.find(needle) != std::string::npos; });
  }
  bool WaitEnded() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 20s, [&] { return ended_; });
  }
  std::string Output() {
    std::lock_guard l(mu_);
    return out_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;     // guarded by mu_
  bool ended_ = false;  // guarded by mu_
  std::jthread thread_;
};

struct Fixture : ::testing::Test {
  token::FakeToken token;
  base::FakeClock clock;
  base::Result<std::unique_ptr<Process>> Open(std::vector<std::string> command, int cols = 80, int rows = 24) {
    ProcessOptions o;
    o.Token = &token;
    o.Clock = &clock;
    o.Command = std::move(command);
    return OpenProcess(cols, rows, o);
  }
};

using ProcessTest = Fixture;

TEST_F(ProcessTest, ShellRunsInputAndFollowsTheSize) {
  auto p = Open({"/bin/sh"}, 100, 30);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  Collector out(**p);
  ASSERT_TRUE((*p)->Write("echo $((6*7)); stty size\n").ok());
  EXPECT_TRUE(out.WaitFor("42")) << out.Output();
  EXPECT_TRUE(out.WaitFor("30 100")) << out.Output();
  ASSERT_FALSE((*p)->Resize(132, 43));
  ASSERT_TRUE((*p)->Write("stty size\n").ok());
  EXPECT_TRUE(out.WaitFor("43 132")) << out.Output();
  // A shell that is hung up ends without the grace running out: the fake
  // clock never moves here.
  EXPECT_FALSE((*p)->Close());
  EXPECT_TRUE(out.WaitEnded());
}

TEST_F(ProcessTest, ShellThatEndsByItselfEndsTheOutput) {
  auto p = Open({"/bin/sh", "-c", "printf bye"});
  ASSERT_TRUE(p.ok()) << p.error().Text();
  Collector out(**p);
  EXPECT_TRUE(out.WaitEnded());
  EXPECT_EQ(out.Output(), "bye");
  EXPECT_FALSE((*p)->Close());  // already ended: at once
  EXPECT_FALSE((*p)->Close());
}

// The agent blocks SIGHUP in its threads; the shell must not inherit that,
// or closing would always wait for the kill.
TEST_F(ProcessTest, ShellGetsTheHangUpEvenFromAThreadThatBlocksIt) {
  sigset_t hup, old;
  sigemptyset(&hup);
  sigaddset(&hup, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &hup, &old);
  auto p = Open({"/bin/sh", "-c", "echo ready; while :; do sleep 1; done"});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  Collector out(**p);
  ASSERT_TRUE(out.WaitFor("ready"));
  EXPECT_FALSE((*p)->Close());
  EXPECT_TRUE(out.WaitEnded());
}

TEST_F(ProcessTest, ShellThatIgnoresTheHangUpIsKilledAfterTwoSeconds) {
  auto p = Open({"/bin/sh", "-c", "trap '' HUP; echo ready; while :; do sleep 1; done"});
  ASSERT_TRUE(p.ok()) << p.error().Text();
  Collector out(**p);
  ASSERT_TRUE(out.WaitFor("ready"));
  std::atomic<bool> closed{false};
  base::SteadyTime start = clock.Now();
  std::jthread closer([&] {
    (void)(*p)->Close();
    closed = true;
  });
  // Up to just before the grace the shell lives on, however long that takes
  // in real time.
  for (int i = 0; i < 19; ++i) {
    clock.Advance(100ms);
    std::this_thread::yield();
  }
  EXPECT_FALSE(closed);
  base::SteadyTime stop = clock.Now() + 60s;
  while (!closed && clock.Now() < stop) {
    clock.Advance(100ms);
    std::this_thread::sleep_for(1ms);  // lets the closer see the clock move
  }
  closer.join();
  EXPECT_TRUE(closed);
  EXPECT_GE(clock.Now() - start, 2s);
  EXPECT_TRUE(out.WaitEnded());
}

TEST_F(ProcessTest, ElevatedAgentOpensNoConsole) {
  token.SetElevated(true);
  auto p = Open({"/bin/sh"});
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Text(), "terminal cannot run with elevated privileges");
  token.SetElevated(false);
  token.SetError(base::Error::New("no token"));
  EXPECT_FALSE(Open({"/bin/sh"}).ok());
}

TEST_F(ProcessTest, MissingProgramIsAnError) {
  auto p = Open({"/nonexistent/shell"});
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().Text().find("/nonexistent/shell"), std::string::npos) << p.error().Text();
}

}  // namespace
}  // namespace platform::console
