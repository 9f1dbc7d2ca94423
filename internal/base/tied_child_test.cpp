#include "internal/base/tied_child.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

// The signal follows the thread that started the child: a thread ending
// stands in for a program killed before it could stop its children.
TEST(SpawnTied, TheChildEndsWithItsThread) {
  pid_t child = -1;
  std::thread([&] {
    int out[2];
    if (pipe(out) != 0) return;
    child = base::SpawnTied({"sh", "-c", "echo up; exec sleep 600"}, {.out = out[1]});
    close(out[1]);
    // The thread lives until the child runs (its tie is made before the
    // exec), as a test program's main thread outlives its servers' start.
    char c;
    if (child > 0 && read(out[0], &c, 1) != 1) ADD_FAILURE() << "the child did not start";
    close(out[0]);
  }).join();
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

TEST(SpawnTied, GivesTheChildItsFilesAndEnvironment) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const std::vector<std::string> env = {"GREETING=hello"};
  const pid_t child = base::SpawnTied({"sh", "-c", "printf '%s' \"$GREETING\"; read x && echo no"},
                                      {.out = out[1]}, &env);
  close(out[1]);
  ASSERT_GT(child, 0);
  std::string got;
  char buf[64];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Its input is /dev/null, so the read finds nothing.
  EXPECT_EQ(got, "hello");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

TEST(SpawnTiedUntilReady, GivesTheServersFirstLineOrEndsAServerThatSaysNothing) {
  pid_t pid = 0;
  EXPECT_EQ(base::SpawnTiedUntilReady({"sh", "-c", "echo serving at 7 >&{fd}; exec sleep 600"}, &pid), "serving at 7");
  ASSERT_GT(pid, 0);
  kill(pid, SIGKILL);
  EXPECT_EQ(waitpid(pid, nullptr, 0), pid);

  EXPECT_EQ(base::SpawnTiedUntilReady({"sh", "-c", "printf 'no newline' >&{fd}"}, &pid), "");
  EXPECT_EQ(pid, -1);
  EXPECT_EQ(base::SpawnTiedUntilReady({"sh", "-c", "exec sleep 600"}, &pid, std::chrono::milliseconds(50)), "");
  EXPECT_EQ(pid, -1);
}

TEST(SpawnTied, AProgramThatIsNotThereIsNotStarted) {
  EXPECT_EQ(base::SpawnTied({"tavilo-no-such-program"}), -1);
  EXPECT_EQ(base::SpawnTied({}), -1);
}

}  // namespace
