#include "internal/install/broker_link.h"

#include <sys/socket.h>
#include <sys/un.h>

#include "internal/agent/control.h"
#include "internal/install/machine_root_test_fixture.h"

namespace install {
namespace {

using namespace std::chrono_literals;

// Removal reads two fields of whatever the exchange brings back, and gives
// every exchange the same 30 s.
TEST(StatusAskerTest, ReadsTheStatusOfEachExchange) {
  struct Case {
    const char* name;
    base::Result<agent::Response> answer;
    std::optional<AgentStatus> want;
  };
  auto withStatus = [](bool enrolled, bool working) {
    agent::Response r;
    r.Status = agent::Status{};
    r.Status->Enrolled = enrolled;
    r.Status->Working = working;
    return r;
  };
  const Case kCases[] = {
      {"enrolled", withStatus(true, false), AgentStatus{true, false}},
      {"working", withStatus(false, true), AgentStatus{false, true}},
      {"an answer without a status", agent::Response{}, std::nullopt},
      {"no answer", base::Error::New("the broker didn't answer"), std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::chrono::milliseconds>> asked;
    AskAgent ask = statusAsker([&](const std::string& command, std::chrono::milliseconds exchange) {
      asked.emplace_back(command, exchange);
      return c.answer;
    });
    std::optional<AgentStatus> got = ask("remove");
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->enrolled, c.want->enrolled);
      EXPECT_EQ(got->working, c.want->working);
    }
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].first, "remove");
    EXPECT_EQ(asked[0].second, std::chrono::milliseconds(30s));
  }
}

// A process of another account listening on the broker's socket.
class Impostor {
 public:
  explicit Impostor(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    unlink(path.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    thread_ = std::thread([this] {
      const std::string answer = "{\"ok\":true,\"status\":{\"enrolled\":true}}\n";
      for (int c; (c = accept(fd_, nullptr, nullptr)) >= 0; close(c)) {
        char buf[256];
        if (read(c, buf, sizeof buf) > 0) (void)!write(c, answer.data(), answer.size());
      }
    });
  }
  ~Impostor() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }

 private:
  int fd_ = -1;
  std::thread thread_;
};

// The installed broker of a machine root, asked the way removal asks it.
class BrokerAskerTest : public MachineRootTest {
 protected:
  void install() {
    ASSERT_EQ(installSystem({}, e_, m_).Text(), "");
    auto scm = svc::Default().Connect();
    ASSERT_TRUE(scm.ok());
    auto broker = (*scm)->Open(e_.dir + "-broker");
    ASSERT_TRUE(broker.ok());
    broker_ = std::move(*broker);
    ASSERT_TRUE(running(*broker_));
    // The broker makes its socket a moment after its start returns.
    ASSERT_TRUE(eventually([&] { return fs::exists(data("run/control.sock")); }));
  }
  std::unique_ptr<svc::Service> broker_;
};

TEST_F(BrokerAskerTest, BelievesOnlyTheRunningBroker) {
  std::ofstream(release_ + "/version") << "0.2.0";
  install();
  AskAgent ask = brokerAsker(e_, svc::Default());
  std::optional<AgentStatus> s = ask("status");
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->enrolled);

  ASSERT_TRUE(broker_->Control(svc::kControlStop).ok());
  ASSERT_TRUE(eventually([&] {
    auto st = broker_->Query();
    return st.ok() && st->state == svc::State::kStopped;
  }));
  EXPECT_FALSE(ask("status").has_value()) << "no broker runs";
  if (geteuid() == 0) {
    // Only as root does the broker run under an account of its own.
    ASSERT_FALSE(broker_->Start({}));
    ASSERT_TRUE(running(*broker_));
    Impostor impostor(data("run/control.sock"));
    EXPECT_FALSE(ask("status").has_value()) << "the socket isn't the broker's";
  }
}

// A broker that takes the connection and never answers costs one
// exchange's time, then counts as no answer.
TEST_F(BrokerAskerTest, ABrokerThatNeverAnswersIsGivenUpAtTheDeadline) {
  std::ofstream(release_ + "/silent") << "";
  install();
  auto r = askBrokerFor(e_, svc::Default(), "status", 200ms);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), agent::ErrNoAnswer)) << r.error().Text();
}

}  // namespace
}  // namespace install
