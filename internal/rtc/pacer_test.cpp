#include "internal/rtc/pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>

#include "internal/rtc/counting_clock_test_util.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  base::FakeClock clock;
  LeakyBucketPacer pacer{clock, PacerOptions{.initialBitrate = 1'000'000, .maxQueuedPackets = 50,
                                             .maxQueuedAudioPackets = 5, .startThread = false}};
  std::vector<std::pair<uint32_t, size_t>> sent;  // ssrc, wire bytes
  Fixture() {
    for (auto [ssrc, kind] : {std::pair{1u, MediaKind::kVideo}, std::pair{2u, MediaKind::kAudio}}) {
      pacer.AddStream(StreamInfo{.ssrc = ssrc, .kind = kind}, [this](const RtpHeader& h, std::span<const uint8_t> p) {
        sent.emplace_back(h.ssrc, h.MarshalSize() + p.size());
        return base::Error();
      });
    }
  }
  base::Error write(uint32_t ssrc, size_t payload) {
    RtpHeader h;
    h.ssrc = ssrc;
    std::vector<uint8_t> p(payload);
    return pacer.Write(h, p);
  }
  size_t sentBytes() const {
    size_t n = 0;
    for (auto& s : sent) n += s.second;
    return n;
  }
};

TEST(Pacer, SendsAtTheRateItIsSet) {
  Fixture f;
  for (int i = 0; i < 50; i++) ASSERT_FALSE(f.write(1, 1238));  // 1,250 bytes on the wire
  // 1 Mbit/s for 100 ms: 100,000 bits = 10 packets (the last may go into debt).
  for (int i = 0; i < 20; i++) {
    f.clock.Advance(5ms);
    f.pacer.Process(f.clock.Now());
  }
  EXPECT_NEAR(static_cast<double>(f.sent.size()), 10, 1);
  f.pacer.SetTargetBitrate(4'000'000);
  size_t before = f.sentBytes();
  for (int i = 0; i < 20; i++) {
    f.clock.Advance(5ms);
    f.pacer.Process(f.clock.Now());
  }
  EXPECT_NEAR(static_cast<double>(f.sentBytes() - before), 50'000, 1250);
}

TEST(Pacer, BacklogIsWhatWaitsAtTheCurrentRate) {
  Fixture f;
  EXPECT_EQ(f.pacer.Backlog(), 0ns);
  for (int i = 0; i < 20; i++) ASSERT_FALSE(f.write(1, 1238));  // 25,000 bytes: 200 ms at 1 Mbit/s
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(f.pacer.Backlog()), 200ms);
  f.pacer.SetTargetBitrate(2'000'000);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(f.pacer.Backlog()), 100ms);
  for (int i = 0; i < 10; i++) {
    f.clock.Advance(5ms);
    f.pacer.Process(f.clock.Now());
  }
  // 50 ms at 2 Mbit/s took 10 packets (the last into debt).
  EXPECT_NEAR((std::chrono::duration<double, std::milli>(f.pacer.Backlog()).count()), 50, 5);
  f.pacer.Close();
  EXPECT_EQ(f.pacer.Backlog(), 0ns);
}

TEST(Pacer, FullQueueFailsAtOnceAndAudioGoesFirst) {
  Fixture f;
  for (int i = 0; i < 50; i++) ASSERT_FALSE(f.write(1, 1000));
  base::Error err = f.write(1, 1000);
  EXPECT_TRUE(base::Is(err, ErrPacerQueueFull));
  EXPECT_EQ(f.pacer.RefusedPackets(), 1u);
  ASSERT_FALSE(f.write(2, 100));  // audio still has room
  EXPECT_TRUE(f.write(9, 100));   // unknown stream
  f.clock.Advance(5ms);
  f.pacer.Process(f.clock.Now());
  ASSERT_FALSE(f.sent.empty());
  EXPECT_EQ(f.sent[0].first, 2u);
}

// A probe's padding leaves ahead of the media queued before it (so its
// arrivals show the link), behind audio, in its own order; it shares the
// video queue's bound.
TEST(Pacer, PaddingGoesAheadOfQueuedMedia) {
  Fixture f;
  std::vector<bool> order;  // padding?
  f.pacer.AddStream(StreamInfo{.ssrc = 1, .kind = MediaKind::kVideo},
                    [&](const RtpHeader& h, std::span<const uint8_t> p) {
                      order.push_back(h.padding && p.empty());
                      return base::Error();
                    });
  for (int i = 0; i < 40; i++) ASSERT_FALSE(f.write(1, 1238));
  RtpHeader pad;
  pad.ssrc = 1;
  pad.padding = true;
  pad.paddingSize = 255;
  for (int i = 0; i < 10; i++) ASSERT_FALSE(f.pacer.Write(pad, {}));
  EXPECT_TRUE(base::Is(f.pacer.Write(pad, {}), ErrPacerQueueFull));
  EXPECT_TRUE(base::Is(f.write(1, 1238), ErrPacerQueueFull));
  EXPECT_EQ(f.pacer.QueuedPackets(), 50u);
  // 1 Mbit/s for 40 ms: the ten padding packets (2,750 bytes), then media.
  for (int i = 0; i < 8; i++) {
    f.clock.Advance(5ms);
    f.pacer.Process(f.clock.Now());
  }
  ASSERT_GE(order.size(), 11u);
  EXPECT_EQ(std::count(order.begin(), order.begin() + 10, true), 10);
  EXPECT_EQ(std::count(order.begin() + 10, order.end(), true), 0);
}

TEST(Pacer, IdleTimeSavesNoBurst) {
  Fixture f;
  f.clock.Advance(10s);
  f.pacer.Process(f.clock.Now());
  for (int i = 0; i < 50; i++) ASSERT_FALSE(f.write(1, 1238));
  f.clock.Advance(5ms);
  f.pacer.Process(f.clock.Now());
  EXPECT_LE(f.sent.size(), 2u);
}

TEST(Pacer, IdleTimeWithoutProcessSavesNoBurst) {
  // The thread sleeps while nothing is queued, so an idle stretch may see no
  // Process at all.
  Fixture f;
  f.clock.Advance(10s);
  for (int i = 0; i < 50; i++) ASSERT_FALSE(f.write(1, 1238));
  f.pacer.Process(f.clock.Now());
  EXPECT_LE(f.sent.size(), 2u);
  // Debt left by a batch is still paid off by idle time.
  f.sent.clear();
  f.clock.Advance(1s);
  f.pacer.Process(f.clock.Now());
  EXPECT_GE(f.sent.size(), 5u);
}

// The threaded pacer on a clock that counts its waits.
struct ThreadedFixture {
  testing::CountingClock clock;
  std::atomic<int> sent{0};
  LeakyBucketPacer pacer{clock, PacerOptions{.initialBitrate = 1'000'000}};
  ThreadedFixture() {
    pacer.AddStream(StreamInfo{.ssrc = 1}, [this](const RtpHeader&, std::span<const uint8_t>) {
      sent++;
      return base::Error();
    });
  }
  base::Error write(size_t payload) {
    RtpHeader h;
    h.ssrc = 1;
    std::vector<uint8_t> p(payload);
    return pacer.Write(h, p);
  }
};

TEST(Pacer, ThreadSleepsWhileNothingIsQueued) {
  ThreadedFixture f;
  ASSERT_TRUE(testing::WaitFor([&] { return f.clock.Waits() > 0; }));
  for (int i = 0; i < 200; i++) ASSERT_TRUE(f.clock.Step(5ms));
  EXPECT_LE(f.clock.Waits(), 2);
  // A packet written to the idle pacer leaves at once, with no tick to wait for.
  ASSERT_FALSE(f.write(100));
  EXPECT_TRUE(testing::WaitFor([&] { return f.sent == 1; }));
  // Ten 1,250-byte packets at 1 Mbit/s take about 100 ms, one batch per
  // interval, and then the thread sleeps again.
  for (int i = 0; i < 10; i++) ASSERT_FALSE(f.write(1238));
  ASSERT_TRUE(testing::WaitFor([&] { return f.sent == 2; }));  // what the saved budget allows
  // The thread may have sent before the rest were queued and gone back to
  // its idle wait: a step counts only once it waits out an interval.
  ASSERT_TRUE(testing::WaitFor([&] { return f.clock.WaitingWithin(5ms); }));
  for (int i = 0; i < 30 && f.sent < 11; i++) ASSERT_TRUE(f.clock.Step(5ms));
  EXPECT_EQ(f.sent, 11);
  int waits = f.clock.Waits();
  for (int i = 0; i < 100; i++) ASSERT_TRUE(f.clock.Step(5ms));
  EXPECT_LE(f.clock.Waits() - waits, 2);
}

TEST(Pacer, ThreadedPacerDrainsAndCloses) {
  base::FakeClock clock;
  std::atomic<int> n{0};
  LeakyBucketPacer pacer(clock, PacerOptions{.initialBitrate = 10'000'000});
  pacer.AddStream(StreamInfo{.ssrc = 1}, [&](const RtpHeader&, std::span<const uint8_t>) {
    n++;
    return base::Error();
  });
  RtpHeader h;
  h.ssrc = 1;
  std::vector<uint8_t> p(100);
  for (int i = 0; i < 10; i++) ASSERT_FALSE(pacer.Write(h, p));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (n < 10 && std::chrono::steady_clock::now() < deadline) {
    clock.Advance(5ms);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(n, 10);
  pacer.Close();
  EXPECT_TRUE(pacer.Write(h, p));
}

TEST(Pacer, CloseWaitsOutTheBatchBeingSent) {
  base::FakeClock clock;
  LeakyBucketPacer pacer(clock, PacerOptions{.initialBitrate = 10'000'000, .startThread = false});
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;
  std::atomic<bool> closeReturned{false};
  std::atomic<int> sentAfterClose{0}, sent{0};
  pacer.AddStream(StreamInfo{.ssrc = 1}, [&](const RtpHeader&, std::span<const uint8_t>) {
    std::unique_lock l(mu);
    inside = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    sent++;
    if (closeReturned) sentAfterClose++;
    return base::Error();
  });
  RtpHeader h;
  h.ssrc = 1;
  std::vector<uint8_t> p(100);
  for (int i = 0; i < 3; i++) ASSERT_FALSE(pacer.Write(h, p));
  clock.Advance(5ms);
  std::jthread process([&] { pacer.Process(clock.Now()); });
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return inside; });
  }
  std::jthread closer([&] {
    pacer.Close();
    closeReturned = true;
  });
  // Close must still be waiting while the batch is held up.
  EXPECT_FALSE(testing::WaitFor([&] { return closeReturned.load(); }, 200ms));
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  process.join();
  closer.join();
  EXPECT_EQ(sent, 3);
  EXPECT_EQ(sentAfterClose, 0);
}

}  // namespace
}  // namespace rtc
