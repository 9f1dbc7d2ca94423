#include "e2e/linkemu/link.h"

#include <gtest/gtest.h>

#include <cstring>

namespace linkemu {
namespace {

using namespace std::chrono_literals;

// A packet of `size` bytes that carries its number and the time it was sent.
std::string packet(size_t size, uint32_t seq, base::SteadyTime sent) {
  std::string p(size, '\0');
  int64_t t = sent.time_since_epoch().count();
  std::memcpy(p.data(), &seq, sizeof seq);
  std::memcpy(p.data() + 4, &t, sizeof t);
  return p;
}
uint32_t seqOf(const std::string& p) {
  uint32_t s;
  std::memcpy(&s, p.data(), sizeof s);
  return s;
}
base::SteadyTime sentOf(const std::string& p) {
  int64_t t;
  std::memcpy(&t, p.data() + 4, sizeof t);
  return base::SteadyTime(base::SteadyTime::duration(t));
}

LinkOptions noLoss() {
  LinkOptions o;
  o.lossRate = 0;
  return o;
}

TEST(LinkTest, AnIdleLinkDelaysAPacketByExactlyTheDelay) {
  Link link(noLoss());
  base::SteadyTime t0{1s};
  ASSERT_TRUE(link.Push(t0, packet(1200, 1, t0)));
  EXPECT_EQ(link.NextEvent(), t0 + 40ms);
  EXPECT_TRUE(link.Poll(t0 + 40ms - 1us).empty());
  auto out = link.Poll(t0 + 40ms);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(seqOf(out[0]), 1u);
  EXPECT_FALSE(link.NextEvent());
}

// A sender at twice the link's rate for 20 s: what leaves is the rate, in
// order, and no packet waits longer than the queue bound plus the delay.
TEST(LinkTest, AnOverloadedLinkDeliversItsRateWithBoundedDelay) {
  Link link(noLoss());
  base::SteadyTime t0{1s}, now = t0;
  const size_t size = 1000;
  const auto gap = std::chrono::nanoseconds(1'000'000'000LL * size * 8 / 6'000'000);  // 6 Mbit/s
  uint32_t seq = 0, last = 0;
  uint64_t bytesAfterOneSecond = 0;
  std::chrono::nanoseconds longest{0};
  while (now < t0 + 20s) {
    link.Push(now, packet(size, ++seq, now));
    now += gap;
    for (const std::string& p : link.Poll(now)) {
      EXPECT_GT(seqOf(p), last);
      last = seqOf(p);
      longest = std::max(longest, now - sentOf(p));
      if (now >= t0 + 1s) bytesAfterOneSecond += p.size();
    }
  }
  double mbps = bytesAfterOneSecond * 8 / 19.0 / 1e6;
  EXPECT_NEAR(mbps, 3.0, 0.03);
  // The queue bound, the delay, one packet's time and one polling step.
  EXPECT_LE(longest, 100ms + 40ms + 3ms + gap);
  EXPECT_GT(longest, 130ms) << "the queue never filled";
  EXPECT_NEAR(double(link.Counters().overflowed) / seq, 0.5, 0.02);
  EXPECT_EQ(link.Counters().lost, 0u);
}

// A burst at one instant: the bucket's worth leaves at once, the queue's
// worth waits, the rest is dropped at the tail; nothing is reordered.
TEST(LinkTest, ABurstFillsTheBucketThenTheQueueThenDrops) {
  LinkOptions o = noLoss();
  Link link(o);
  base::SteadyTime t0{1s};
  int accepted = 0;
  for (uint32_t i = 1; i <= 100; i++) accepted += link.Push(t0, packet(1000, i, t0));
  // 3000 bytes of bucket leave at once; 37500 bytes of queue hold 37 more.
  EXPECT_EQ(accepted, 3 + 37);
  EXPECT_EQ(link.Counters().overflowed, 60u);
  EXPECT_EQ(link.Poll(t0 + 40ms).size(), 3u);
  std::vector<std::string> rest = link.Poll(t0 + 40ms + 100ms);
  ASSERT_EQ(rest.size(), 37u);
  for (size_t i = 0; i < rest.size(); i++) EXPECT_EQ(seqOf(rest[i]), i + 4);
  // Once drained, the link takes packets again.
  EXPECT_TRUE(link.Push(t0 + 200ms, packet(1000, 101, t0)));
}

// A packet larger than the bucket still gets through once the bucket is full.
TEST(LinkTest, APacketLargerThanTheBucketPasses) {
  LinkOptions o = noLoss();
  o.burstBytes = 500;
  Link link(o);
  base::SteadyTime t0{1s};
  ASSERT_TRUE(link.Push(t0, packet(1400, 1, t0)));
  ASSERT_TRUE(link.Push(t0, packet(1400, 2, t0)));
  EXPECT_EQ(link.Poll(t0 + 40ms).size(), 1u);
  // The second waits for the first one's debt: 1400 bytes at 375 kB/s.
  EXPECT_TRUE(link.Poll(t0 + 40ms + 3ms).empty());
  EXPECT_EQ(link.Poll(t0 + 40ms + 4ms).size(), 1u);
}

TEST(LinkTest, LossIsRandomAtItsRateAndRepeatsWithTheSeed) {
  auto run = [](uint32_t seed, double loss) {
    LinkOptions o;
    o.rateBitsPerSecond = 1'000'000'000;
    o.lossRate = loss;
    o.seed = seed;
    Link link(o);
    std::vector<bool> kept;
    base::SteadyTime now{1s};
    for (uint32_t i = 0; i < 100000; i++, now += 100us) kept.push_back(link.Push(now, packet(100, i, now)));
    return std::make_pair(link.Counters().lost, kept);
  };
  auto [lost, first] = run(7, 0.01);
  EXPECT_NEAR(double(lost) / 100000, 0.01, 0.0015);
  EXPECT_EQ(run(7, 0.01).second, first);
  EXPECT_NE(run(8, 0.01).second, first);
  EXPECT_EQ(run(7, 0).first, 0u);
}

// Polling late gives every packet due by then, not one per call, and
// NextEvent always names a time at which Poll gives something.
TEST(LinkTest, NextEventNamesTheNextDelivery) {
  Link link(noLoss());
  base::SteadyTime t0{1s};
  for (uint32_t i = 1; i <= 10; i++) ASSERT_TRUE(link.Push(t0, packet(1000, i, t0)));
  size_t got = 0;
  while (auto t = link.NextEvent()) {
    auto out = link.Poll(*t);
    ASSERT_FALSE(out.empty());
    got += out.size();
  }
  EXPECT_EQ(got, 10u);
  EXPECT_EQ(link.Counters().delivered, 10u);
  EXPECT_EQ(link.Counters().deliveredBytes, 10000u);
}

TEST(LinkTest, OptionsAreChecked) {
  struct Case {
    const char* name;
    void (*change)(LinkOptions&);
    const char* error;  // part of the text, or nullptr for none
  } cases[] = {
      {"defaults", [](LinkOptions&) {}, nullptr},
      {"zero rate", [](LinkOptions& o) { o.rateBitsPerSecond = 0; }, "rate"},
      {"negative delay", [](LinkOptions& o) { o.delay = -1ms; }, "delay"},
      {"loss above one", [](LinkOptions& o) { o.lossRate = 1.5; }, "loss"},
      {"loss not a number", [](LinkOptions& o) { o.lossRate = std::nan(""); }, "loss"},
      {"no queue", [](LinkOptions& o) { o.queueLimit = 0ms; }, "queue"},
      {"no bucket", [](LinkOptions& o) { o.burstBytes = 0; }, "burst"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkOptions o;
    c.change(o);
    base::Error err = o.Check();
    if (!c.error) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
    }
  }
  EXPECT_EQ(LinkOptions{}.QueueBytes(), 37500);
}

}  // namespace
}  // namespace linkemu
