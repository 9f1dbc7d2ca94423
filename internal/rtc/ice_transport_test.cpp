#include "internal/rtc/ice_transport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <sstream>

#include "internal/base/format.h"
#include "internal/rtc/memory_link_test_util.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;
using testing::WaitFor;

const std::string kPwd = "pwdpwdpwdpwdpwdpwdpwdpwd";

// A TURN server whose name the test resolves, on a loopback port nothing
// serves: nothing leaves the machine.
IceOptions relayOptions(std::function<std::vector<std::string>(const std::string&)> resolve) {
  IceOptions o;
  o.servers = {{{"turn:turn.test:9?transport=udp"}, "user", "pass"}};
  o.relayOnly = true;
  o.resolve = std::move(resolve);
  return o;
}

std::string hostCandidate(int port) {
  return base::Sprintf("candidate:1 1 udp 2130706431 127.0.0.1 %d typ host", port);
}

// The state tick rests while packets arrive: it looks again only when the
// first time-out could be reached, never later than that.
TEST(IceTickDelay, WakesAtTheFirstTimeOutTheLastPacketCouldReach) {
  using S = IceConnectionState;
  struct Case {
    S state;
    bool live;
    std::chrono::nanoseconds since;
    std::chrono::milliseconds disconnected, failed, want;
  } cases[] = {
      {S::kConnected, true, 0ms, 4000ms, 20000ms, 4000ms},
      {S::kConnected, true, 1500ms, 4000ms, 20000ms, 2500ms},
      {S::kConnected, true, 3999400us, 4000ms, 20000ms, 1ms},  // rounded up, never early
      {S::kConnected, true, 0ms, 40000ms, 50000ms, 30000ms},   // consent's 30 s comes first
      {S::kConnected, true, 0ms, 9000ms, 5000ms, 5000ms},      // a failed time-out below the disconnected one
      {S::kConnected, true, 4000ms, 4000ms, 20000ms, 100ms},   // already due: the tick that looks decides
      {S::kDisconnected, true, 5000ms, 4000ms, 20000ms, 100ms},  // asks for an answer every other tick
      {S::kChecking, true, 0ms, 4000ms, 20000ms, 100ms},
      {S::kConnected, false, 0ms, 4000ms, 20000ms, 100ms},
      {S::kNew, false, 0ms, 4000ms, 20000ms, 100ms},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IceTickDelay(c.state, c.live, c.since, c.disconnected, c.failed), c.want)
        << int(c.state) << " live " << c.live << " since " << c.since.count() << " ns";
  }
}

TEST(IceTransportTest, GatherNeverWaitsForASlowNameLookup) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> lookups{0};
  IceTransport ice(relayOptions([&](const std::string&) {
    lookups++;
    std::unique_lock l(mu);
    cv.wait(l, [&] { return release; });
    return std::vector<std::string>{"127.0.0.1"};
  }));
  ASSERT_FALSE(ice.Start());
  ASSERT_FALSE(ice.Gather("ufrg1", kPwd));
  ASSERT_TRUE(WaitFor([&] { return lookups == 1; }));
  // An ICE restart while the first name still resolves.
  auto restart = std::async(std::launch::async, [&] { return ice.Gather("ufrg2", kPwd); });
  auto status = restart.wait_for(5s);
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_EQ(status, std::future_status::ready) << "Gather waited for the resolver";
  EXPECT_FALSE(restart.get());
  // The restart's gathering is resolved in its turn.
  EXPECT_TRUE(WaitFor([&] { return lookups == 2; }));
  ice.Stop();
}

TEST(IceTransportTest, StopEndsAWaitingResolver) {
  IceTransport ice(relayOptions([](const std::string&) { return std::vector<std::string>{"127.0.0.1"}; }));
  ASSERT_FALSE(ice.Start());
  ice.Stop();  // the resolver never had work
  EXPECT_TRUE(ice.Gather("ufrg1", kPwd));
}

// Candidates a peer trickles, before the stream exists and after: at most
// kMaxRemoteCandidates per gathering; a restart takes new ones again.
TEST(IceTransportTest, RemoteCandidatesAreBoundedPerGathering) {
  IceTransport ice(relayOptions([](const std::string&) { return std::vector<std::string>{"127.0.0.1"}; }));
  ASSERT_FALSE(ice.Start());
  ASSERT_FALSE(ice.Gather("ufrg1", kPwd));
  ASSERT_FALSE(ice.SetRemoteCredentials("rfrg1", kPwd));
  ASSERT_FALSE(ice.AddRemoteCandidate(hostCandidate(10000)));
  // Handed to the agent once the stream exists.
  ASSERT_TRUE(WaitFor([&] { return ice.RemoteCandidateCount() == 1; }));
  for (size_t i = 1; i < kMaxRemoteCandidates; i++)
    ASSERT_FALSE(ice.AddRemoteCandidate(hostCandidate(10000 + static_cast<int>(i)))) << i;
  EXPECT_EQ(ice.RemoteCandidateCount(), kMaxRemoteCandidates);
  base::Error err = ice.AddRemoteCandidate(hostCandidate(20000));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("more than 256 remote candidates"), std::string::npos) << err.Text();
  EXPECT_EQ(ice.RemoteCandidateCount(), kMaxRemoteCandidates);
  // Unusable ones (TCP here) cost nothing and are never refused.
  EXPECT_FALSE(ice.AddRemoteCandidate("candidate:1 1 tcp 1 127.0.0.1 9 typ host tcptype active"));

  ASSERT_FALSE(ice.Gather("ufrg2", kPwd));
  for (size_t i = 0; i < kMaxRemoteCandidates; i++)
    ASSERT_FALSE(ice.AddRemoteCandidate(hostCandidate(30000 + static_cast<int>(i)))) << i;
  EXPECT_TRUE(ice.AddRemoteCandidate(hostCandidate(40000)));
  ice.Stop();
}

// Stop frees the agent on libnice's thread while the layers above may still
// be sending from theirs.
TEST(IceTransportTest, StopWhileAnotherThreadSends) {
  IceOptions o;
  o.relayOnly = false;
  o.localAddresses = {"127.0.0.1"};
  IceTransport ice(o);
  std::atomic<bool> gathered{false};
  ice.OnLocalCandidate([&](const std::string&) { gathered = true; });
  ASSERT_FALSE(ice.Start());
  ASSERT_FALSE(ice.Gather("ufrg1", kPwd));
  ASSERT_TRUE(WaitFor([&] { return gathered.load(); }));  // the stream exists
  std::atomic<int> tries{0};
  std::jthread sender([&](std::stop_token st) {
    const uint8_t packet[] = {1, 2, 3};
    while (!st.stop_requested()) {
      (void)ice.Send(packet);
      tries++;
    }
  });
  ASSERT_TRUE(WaitFor([&] { return tries.load() > 100; }));
  ice.Stop();
  EXPECT_FALSE(ice.Send(std::vector<uint8_t>{4, 5, 6}));
}

// A UDP relay on loopback between two agents that can stop passing STUN
// (the checks and their answers) while everything else goes through: a
// congested link that happens to drop them. Each agent is handed the other's
// candidate with the relay's port facing it.
class StunBlockingRelay {
 public:
  StunBlockingRelay() {
    for (Side& s : sides_) {
      s.fd = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len);
      s.port = ntohs(a.sin_port);
    }
    worker_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  ~StunBlockingRelay() {
    worker_.request_stop();
    if (worker_.joinable()) worker_.join();
    for (Side& s : sides_) close(s.fd);
  }
  // The candidate of agent `from` (0 or 1) as the other agent must see it.
  std::string Rewrite(int from, const std::string& candidate) {
    std::istringstream in(candidate);
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    if (f.size() < 6) return candidate;
    sides_[from].agentPort = std::stoi(f[5]);
    f[5] = std::to_string(sides_[1 - from].port);
    std::string out;
    for (const std::string& w : f) out += (out.empty() ? "" : " ") + w;
    return out;
  }
  std::atomic<bool> blockStun{false};

 private:
  struct Side {
    int fd = -1;
    uint16_t port = 0;              // the relay's port this agent talks to
    std::atomic<int> agentPort{0};  // where this agent listens
  };
  void run(std::stop_token st) {
    uint8_t buf[2048];
    while (!st.stop_requested()) {
      pollfd fds[2] = {{sides_[0].fd, POLLIN, 0}, {sides_[1].fd, POLLIN, 0}};
      if (poll(fds, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; i++) {
        if (!(fds[i].revents & POLLIN)) continue;
        ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
        // What arrives on agent 0's port came from agent 0 and goes to agent
        // 1 from agent 1's port (and the other way).
        int to = 1 - i;
        if (n <= 0 || sides_[to].agentPort == 0) continue;
        if (blockStun && n >= 20 && buf[0] < 2) continue;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(sides_[to].agentPort.load()));
        sendto(sides_[to].fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
      }
    }
  }
  Side sides_[2];
  std::jthread worker_;
};

// Two agents on loopback, or through a relay. A runs on a fake clock (or
// the one given) whose W3C time-outs are far beyond consent's, so only
// consent can stop its sending.
class LoopbackPair {
 public:
  explicit LoopbackPair(StunBlockingRelay* relay = nullptr, base::Clock* clockA = nullptr) {
    IceOptions oa;
    oa.relayOnly = false;
    oa.localAddresses = {"127.0.0.1"};
    oa.clock = clockA ? clockA : &clock;
    oa.disconnectedTimeout = 100s;
    oa.failedTimeout = 200s;
    oa.packetFilter = [this](PacketDirection d, ByteView) {
      if (d == PacketDirection::kInbound) receivedByA++;
      return true;
    };
    IceOptions ob;
    ob.relayOnly = false;
    ob.localAddresses = {"127.0.0.1"};
    a = std::make_unique<IceTransport>(oa);
    b = std::make_unique<IceTransport>(ob);
    a->OnLocalCandidate([this, relay](const std::string& c) {
      EXPECT_FALSE(b->AddRemoteCandidate(relay ? relay->Rewrite(0, c) : c));
    });
    b->OnLocalCandidate([this, relay](const std::string& c) {
      EXPECT_FALSE(a->AddRemoteCandidate(relay ? relay->Rewrite(1, c) : c));
    });
  }
  bool Connect() {
    if (a->Start() || b->Start()) return false;
    if (a->Gather("ufrgA", kPwd + "A") || b->Gather("ufrgB", kPwd + "B")) return false;
    if (a->SetRemoteCredentials("ufrgB", kPwd + "B") || b->SetRemoteCredentials("ufrgA", kPwd + "A")) return false;
    return WaitFor(
        [&] { return a->IceState() == IceConnectionState::kConnected && b->IceState() == IceConnectionState::kConnected; },
        30s);
  }
  // B sends one packet and A gets it.
  // Every copy sent is waited for, so none still on its way refreshes A's
  // consent after the test has moved its clock on.
  bool FromB() {
    uint64_t before = receivedByA.load();
    uint64_t sent = 0;
    const uint8_t packet[] = {1, 2, 3};
    bool arrived = WaitFor([&] {
      sent += b->Send(packet) ? 1 : 0;
      return receivedByA.load() > before;
    });
    (void)WaitFor([&] { return receivedByA.load() >= before + sent; }, std::chrono::seconds(2));
    return arrived;
  }
  bool FromA() {
    const uint8_t packet[] = {4, 5, 6};
    return a->Send(packet);
  }
  ~LoopbackPair() {
    a->Stop();
    b->Stop();
  }

  base::FakeClock clock;
  std::atomic<uint64_t> receivedByA{0};
  std::unique_ptr<IceTransport> a, b;
};

TEST(IceTransportTest, NothingIsSentOnAPairWhoseConsentExpired) {
  LoopbackPair p;
  ASSERT_TRUE(p.Connect());
  ASSERT_TRUE(p.FromA());
  p.clock.Advance(29s);
  EXPECT_TRUE(p.FromA());
  // What comes from the peer keeps consent fresh.
  ASSERT_TRUE(p.FromB());
  p.clock.Advance(29s);
  EXPECT_TRUE(p.FromA());
  p.clock.Advance(1s);
  EXPECT_FALSE(p.FromA());
  // Expired for good: a late packet does not bring it back; the pair failed.
  ASSERT_TRUE(p.FromB());
  EXPECT_FALSE(p.FromA());
  EXPECT_TRUE(WaitFor([&] { return p.a->IceState() == IceConnectionState::kFailed; }));
}

// The session hands the stack the real clock by name: the state tick still
// rests while connected, until the first time-out the last packet could reach,
// instead of waking every 100 ms for the life of the connection.
TEST(IceTransportTest, TheRealClockGivenByNameLetsTheTickRest) {
  LoopbackPair p(nullptr, &base::RealClock());
  ASSERT_TRUE(p.Connect());
  ASSERT_TRUE(p.FromB());
  EXPECT_TRUE(WaitFor([&] { return p.a->TickDelay() > 1s; }, 5s)) << p.a->TickDelay().count() << " ms";
}

// Consent lasts 30 s from the last thing the peer sent, however many of the
// checks in between a congested link lost: a few unanswered checks in a row
// must not end the connection while the peer's traffic keeps arriving.
TEST(IceTransportTest, LostChecksDoNotEndAPairThePeerStillSendsOn) {
  StunBlockingRelay relay;
  LoopbackPair p(&relay);
  ASSERT_TRUE(p.Connect());
  relay.blockStun = true;
  // Longer than a few check intervals, shorter than consent's 30 s; both
  // sides keep sending so neither goes quiet.
  auto end = std::chrono::steady_clock::now() + 16s;
  const uint8_t packet[] = {7, 8, 9};
  while (std::chrono::steady_clock::now() < end) {
    (void)p.a->Send(packet);
    (void)p.b->Send(packet);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(p.a->IceState(), IceConnectionState::kConnected);
  EXPECT_EQ(p.b->IceState(), IceConnectionState::kConnected);
  EXPECT_TRUE(p.FromA());
  EXPECT_TRUE(p.FromB());
}

}  // namespace
}  // namespace rtc
