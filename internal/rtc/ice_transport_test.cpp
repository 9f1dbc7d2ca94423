#include "internal/rtc/ice_transport.h"

#include <gtest/gtest.h>

#include <future>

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

// Two agents on loopback. A runs on a fake clock whose W3C time-outs are far
// beyond consent's, so only consent can stop its sending.
class LoopbackPair {
 public:
  LoopbackPair() {
    IceOptions oa;
    oa.relayOnly = false;
    oa.localAddresses = {"127.0.0.1"};
    oa.clock = &clock;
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
    a->OnLocalCandidate([this](const std::string& c) { EXPECT_FALSE(b->AddRemoteCandidate(c)); });
    b->OnLocalCandidate([this](const std::string& c) { EXPECT_FALSE(a->AddRemoteCandidate(c)); });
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

}  // namespace
}  // namespace rtc
