/*
 * Tests the choice of timer interval, the search for DATA chunks and the loop that drives the
 * timers. The loop runs on its own thread against a fake clock, so each step first waits until the
 * thread has reached the expected wait and only then advances the clock. Recorder stands in for
 * the SCTP library and counts what the loop hands it.
 */
#include "internal/rtc/sctp_timers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "internal/base/testing.h"

namespace rtc {
namespace {

using std::chrono::milliseconds;

TEST(SctpTimerInterval, FineOnlyWhileDataIsOnItsWay) {
  struct Case {
    bool unacknowledged;
    milliseconds sinceData;
    milliseconds want;
  } cases[] = {
      {true, milliseconds(0), milliseconds(10)},
      {true, milliseconds(60'000), milliseconds(10)},  // a retransmission is pending however old the data
      {false, milliseconds(0), milliseconds(10)},
      {false, milliseconds(99), milliseconds(10)},
      {false, milliseconds(100), milliseconds(50)},
      {false, milliseconds(299), milliseconds(50)},  // a delayed SACK may still be due
      {false, milliseconds(300), milliseconds(250)},
      {false, milliseconds(60'000), milliseconds(250)},
  };
  // The cases sit on both sides of the 100 ms and 300 ms limits, since each limit itself already
  // belongs to the coarser step.
  for (const Case& c : cases) {
    EXPECT_EQ(SctpTimerInterval(c.unacknowledged, c.sinceData), c.want)
        << "unacknowledged " << c.unacknowledged << ", " << c.sinceData.count() << " ms after DATA";
  }
}

// An SCTP packet: the 12-byte common header, then chunks of (type, length).
Bytes packet(std::vector<std::pair<uint8_t, uint16_t>> chunks) {
  Bytes p(12, 0);
  for (auto [type, len] : chunks) {
    const size_t at = p.size();
    // Room is rounded up to 4 bytes while the length field keeps the true value: length 9 takes 12
    // bytes. Length 0 still gets the 4 bytes of a chunk header.
    p.resize(at + std::max<size_t>((len + 3) & ~3, 4), 0);
    p[at] = type;
    p[at + 2] = len >> 8;
    p[at + 3] = len & 0xff;
  }
  return p;
}

TEST(SctpCarriesData, FindsDataBehindOtherChunks) {
  struct Case {
    const char* name;
    Bytes packet;
    bool want;
  } cases[] = {
      {"DATA", packet({{0, 20}}), true},
      {"I-DATA", packet({{64, 24}}), true},
      {"SACK then DATA", packet({{3, 16}, {0, 17}}), true},
      {"an odd-length chunk padded before DATA", packet({{4, 9}, {0, 20}}), true},
      {"HEARTBEAT", packet({{4, 20}}), false},
      {"SACK and HEARTBEAT ACK", packet({{3, 16}, {5, 20}}), false},
      {"common header only", Bytes(12, 0), false},
      {"shorter than the header", Bytes(5, 0), false},
      {"a chunk of length 0 stops the walk", packet({{3, 0}, {0, 20}}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(SctpCarriesData(c.packet), c.want) << c.name;
  // A length running past the end stops the walk instead of reading beyond.
  Bytes cut = packet({{3, 16}});
  // Byte 14 is the high byte of the first chunk's length, so 16 becomes 0xFF10, far past the 28
  // bytes of the packet.
  cut[14] = 0xff;
  EXPECT_FALSE(SctpCarriesData(cut));
}

// The hooks run on the loop's thread while the test reads the counters, so the fields are atomic.
// The hooks keep a pointer to the recorder, so it has to be declared before the loop and outlive
// it.
struct Recorder {
  std::atomic<uint32_t> elapsed{0};
  std::atomic<int> turns{0};
  std::atomic<int> seconds{0};
  std::atomic<bool> unacknowledged{false};
  SctpTimerLoop::Hooks hooks() {
    return {
        .handle =
            [this](uint32_t ms) {
              // Added before turns is raised, so a test that sees the turn also sees its time.
              elapsed += ms;
              ++turns;
            },
        .unacknowledged = [this] { return unacknowledged.load(); },
        .everySecond = [this](base::SteadyTime) { ++seconds; },
    };
  }
};

TEST(SctpTimerLoop, RestsWhileIdleAndTicksFinelyForData) {
  base::FakeClock clock;
  Recorder r;
  SctpTimerLoop loop(clock, r.hooks());
  // A new loop counts the last DATA as 300 ms old, so it starts at rest.
  ASSERT_TRUE(base::Eventually([&] { return loop.Waiting() == milliseconds(250); }));

  clock.Advance(milliseconds(250));
  ASSERT_TRUE(base::Eventually([&] { return r.turns == 1; }));
  EXPECT_EQ(r.elapsed, 250u);

  // The peer's DATA ends a long wait at once, without the clock moving.
  loop.NoteData(true);
  ASSERT_TRUE(base::Eventually([&] { return r.turns == 2 && loop.Waiting() == milliseconds(10); }));
  // The extra turn passed 0 ms to the library.
  EXPECT_EQ(r.elapsed, 250u);

  clock.Advance(milliseconds(10));
  ASSERT_TRUE(base::Eventually([&] { return r.turns == 3; }));
  EXPECT_EQ(r.elapsed, 260u);

  // Past 100 ms after the DATA the ticks coarsen, then rest.
  clock.Advance(milliseconds(95));
  // The clock is at 355 ms and the DATA came at 250, so 105 ms have passed; the next 200 make it
  // 305.
  ASSERT_TRUE(base::Eventually([&] { return loop.Waiting() == milliseconds(50); }));
  clock.Advance(milliseconds(200));
  ASSERT_TRUE(base::Eventually([&] { return loop.Waiting() == milliseconds(250); }));
  EXPECT_EQ(r.elapsed, 555u);  // every millisecond reaches the library, however the ticks fell
}

TEST(SctpTimerLoop, OurDataTicksFinelyOnlyUntilAcknowledged) {
  base::FakeClock clock;
  Recorder r;
  SctpTimerLoop loop(clock, r.hooks());
  ASSERT_TRUE(base::Eventually([&] { return loop.Waiting() == milliseconds(250); }));
  // Our DATA wakes the thread to look; acknowledged already, it rests again.
  loop.NoteData(false);
  ASSERT_TRUE(base::Eventually([&] { return r.turns == 1 && loop.Waiting() == milliseconds(250); }));
  // Set before NoteData, because the woken thread asks the hook at once to choose its next wait.
  r.unacknowledged = true;
  loop.NoteData(false);
  ASSERT_TRUE(base::Eventually([&] { return r.turns == 2 && loop.Waiting() == milliseconds(10); }));
}

TEST(SctpTimerLoop, UnacknowledgedDataKeepsTheTicksFine) {
  base::FakeClock clock;
  Recorder r;
  r.unacknowledged = true;
  SctpTimerLoop loop(clock, r.hooks());
  // 50 turns cover 500 ms, well past the 300 ms window, so only the unacknowledged flag can keep
  // the ticks at 10 ms.
  for (int i = 1; i <= 50; i++) {
    ASSERT_TRUE(base::Eventually([&] { return loop.Waiting() == milliseconds(10); })) << i;
    clock.Advance(milliseconds(10));
    ASSERT_TRUE(base::Eventually([&] { return r.turns == i; })) << i;
  }
  // The flag alone wakes nobody; the running wait has to end before the thread looks again.
  r.unacknowledged = false;
  clock.Advance(milliseconds(10));
  ASSERT_TRUE(base::Eventually([&] { return loop.Waiting() == milliseconds(250); }));
}

// Eight waits of 250 ms make two full seconds, reached at the fourth and the eighth turn.
TEST(SctpTimerLoop, EverySecondRunsOnceASecond) {
  base::FakeClock clock;
  Recorder r;
  SctpTimerLoop loop(clock, r.hooks());
  for (int i = 1; i <= 8; i++) {
    ASSERT_TRUE(base::Eventually([&] { return r.turns == i - 1 && loop.Waiting() == milliseconds(250); }));
    clock.Advance(milliseconds(250));
    ASSERT_TRUE(base::Eventually([&] { return r.turns == i; }));
  }
  EXPECT_EQ(r.seconds, 2);
}

}  // namespace
}  // namespace rtc
