/*
 * Covers two layers: how a status line is classified, and how an answer is fetched over a real
 * Unix socket in a temporary folder. FakeBroker plays the other end: it listens once its
 * constructor returns, serves a connection on its own thread and is torn down by its destructor.
 * The socket file outlives each FakeBroker, so the path is unlinked before it is used again. The
 * test process owns the sockets it makes, so getuid() stands for the broker's account and getuid()
 * + 1 for another one.
 */
#include "internal/hostservice/broker_status.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "internal/base/file.h"
#include "internal/base/testing.h"

namespace hostservice {
namespace {

using namespace std::chrono_literals;

TEST(ClassifyStatusTest, Lines) {
  // Idle takes an object under "status" with nothing in it that speaks for work. A field of the
  // wrong type, or a session that is present but not active, counts as busy, not as absent.
  struct Case {
    const char* line;
    BrokerState want;
  } cases[] = {
      {R"({"status":{"working":false}})", BrokerState::kIdle},
      {R"({"status":{}})", BrokerState::kIdle},
      {R"({"status":{"working":true}})", BrokerState::kBusy},
      {R"({"status":{"working":"no"}})", BrokerState::kBusy},
      {R"({"status":{"session":{"active":true,"summary":"x"}}})", BrokerState::kInSession},
      {R"({"status":{"session":{"active":false}}})", BrokerState::kBusy},
      {R"({"status":{"session":"yes"}})", BrokerState::kBusy},
      {R"({"status":{"pendingCode":{"userCode":"A"}}})", BrokerState::kBusy},
      {R"({"status":{"pendingComputer":{}}})", BrokerState::kBusy},
      {R"({"error":"x"})", BrokerState::kBusy},
      {R"({"status":[]})", BrokerState::kBusy},
      {"not json", BrokerState::kBusy},
      {"", BrokerState::kBusy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(classifyStatus(c.line), c.want);
  }
  // 5000 brackets that never close: input both deeply nested and incomplete must still come back
  // as kBusy.
  std::string deep(5000, '[');
  EXPECT_EQ(classifyStatus(R"({"status":)" + deep), BrokerState::kBusy);
}

// A control socket that answers every connection with `answer`.
class FakeBroker {
 public:
  FakeBroker(const std::string& path, std::string answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // One byte less than the array: addr starts zeroed, so the path keeps its terminating null.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    // Started after listen, so a client finds a listening socket as soon as the constructor
    // returns. The thread takes a single connection and then ends, so each broker is good for one
    // exchange.
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // The request is read but not looked at: the answer is the same for whatever command was
      // sent.
      char buf[256];
      (void)!read(c, buf, sizeof buf);
      (void)!write(c, answer_.data(), answer_.size());
      close(c);
    });
  }
  ~FakeBroker() {
    // Wakes an accept that no client ever reached, which join would otherwise wait on forever. The
    // descriptor is closed only after the join, so the thread can't use a number that was already
    // given away.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }

 private:
  int fd_ = -1;
  std::string answer_;
  std::thread thread_;
};

TEST(ReadBrokerStatusTest, TrustsOnlyTheBrokersOwnSocket) {
  base::TempDir dir;
  std::string path = dir.Path("control.sock");
  // A lambda, so that each call below gets its own ten seconds.
  auto deadline = [] { return std::chrono::steady_clock::now() + 10s; };

  EXPECT_EQ(readBrokerStatus(path, getuid(), deadline()), BrokerState::kUnreachable);
  {
    FakeBroker broker(path, "{\"status\":{\"session\":{\"active\":true}}}\n");
    EXPECT_EQ(readBrokerStatus(path, getuid(), deadline()), BrokerState::kInSession);
  }
  // Closing a Unix socket leaves its file behind, and bind fails on a path that exists.
  unlink(path.c_str());
  {
    FakeBroker broker(path, "{\"status\":{\"session\":{\"active\":true}}}\n");
    // Owned by another account than the broker's.
    EXPECT_EQ(readBrokerStatus(path, getuid() + 1, deadline()), BrokerState::kBusy);
  }
  unlink(path.c_str());
  {
    FakeBroker broker(path, "garbage\n");
    EXPECT_EQ(readBrokerStatus(path, getuid(), deadline()), BrokerState::kBusy);
  }
  unlink(path.c_str());
  {
    FakeBroker broker(path, "{\"status\":{\"working\":false}}");  // no line end, then closed
    // With its line end this text would be kIdle, so the missing end alone makes it busy.
    EXPECT_EQ(readBrokerStatus(path, getuid(), deadline()), BrokerState::kBusy);
  }
  unlink(path.c_str());
  // A plain file in the socket's place.
  ASSERT_FALSE(base::WriteFileAtomic(path, "{\"status\":{}}\n"));
  // The content would classify as kIdle if it were read as an answer; what counts is that the path
  // isn't a socket.
  EXPECT_EQ(readBrokerStatus(path, getuid(), deadline()), BrokerState::kBusy);
}

TEST(AskBrokerTest, GivesTheTrustedAnswerOrSaysWhyNot) {
  base::TempDir dir;
  std::string path = dir.Path("control.sock");
  auto deadline = std::chrono::steady_clock::now() + 10s;
  auto gone = askBroker(path, getuid(), "{\"command\":\"status\"}\n", deadline);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(base::Is(gone.error(), ErrBrokerUnreachable));
  {
    FakeBroker broker(path, "{\"status\":{\"version\":\"0.3.0\"}}\n");
    auto line = askBroker(path, getuid(), "{\"command\":\"status\"}\n", deadline);
    ASSERT_TRUE(line.ok()) << line.error().Text();
    // The line is handed back without the line end the broker sent.
    EXPECT_EQ(*line, "{\"status\":{\"version\":\"0.3.0\"}}");
  }
  unlink(path.c_str());
  {
    FakeBroker broker(path, "{\"status\":{}}\n");
    auto foreign = askBroker(path, getuid() + 1, "{\"command\":\"status\"}\n", deadline);
    ASSERT_FALSE(foreign.ok());
    EXPECT_EQ(foreign.error().Text(), path + " isn't the broker's socket");
  }
}

}  // namespace
}  // namespace hostservice
