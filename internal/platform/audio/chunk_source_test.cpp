/*
 * Checks how a ChunkSource accounts for lost chunks, times out and closes. The accounting tests
 * deliver and read on one thread, so which chunks are lost is fixed in advance. The timeout and
 * close tests put Read on a second thread and move a fake clock by hand, so the seconds they cover
 * don't pass in real time.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/platform/audio/audio.h"

namespace platform::audio {
namespace {

// Chunk i of a script is filled with the byte i+1, so a read shows whose
// bytes it got.
std::vector<uint8_t> chunkOf(size_t bytes, int index) {
  return std::vector<uint8_t>(bytes, static_cast<uint8_t>(index + 1));
}

// The bytes of all deliveries but the last equal droppedFrames whole frames plus silence. In "a
// frame and a half lost", 3840 + 1920 = 5760 = 1 * 3840 + 1920.
struct HandoffCase {
  const char* name;
  std::vector<size_t> deliveries;  // all before the first Read
  uint16_t droppedFrames;
  size_t silence;
  size_t dataBytes;  // of the last chunk, after the silence
};

TEST(ChunkSource, HandoffArithmetic) {
  const HandoffCase cases[] = {
      {"one chunk", {3840}, 0, 0, 3840},
      {"two whole chunks lost", {3840, 3840, 3840}, 2, 0, 3840},
      {"a frame and a half lost", {3840, 1920, 3840}, 1, 1920, 3840},
      {"less than a frame lost", {1000, 3840}, 0, 1000, 3840},
      {"small chunks add up", {1920, 1920, 1920, 1920, 100}, 2, 0, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    ChunkSource source(clock);
    for (size_t i = 0; i < c.deliveries.size(); ++i) source.Deliver(chunkOf(c.deliveries[i], static_cast<int>(i)));
    // The fill byte of the last chunk, the one that survives; it is at least 1, so it can't pass
    // for silence.
    const auto last = static_cast<uint8_t>(c.deliveries.size());

    // 0xEE is neither silence nor a chunk's byte here, so a first Read that counts bytes it didn't
    // write fails below.
    std::vector<uint8_t> buf(kFrameBytes, 0xEE);
    size_t silence = 0, data = 0;
    // Stops at the expected total, because one more Read would find the slot empty and wait.
    while (silence + data < c.silence + c.dataBytes) {
      auto n = source.Read(buf);
      ASSERT_TRUE(n.ok()) << n.error().Text();
      for (size_t i = 0; i < *n; ++i) {
        if (buf[i] == 0) {
          ASSERT_EQ(data, 0u) << "silence after the chunk's samples";
          ++silence;
        } else {
          ASSERT_EQ(buf[i], last) << "bytes of a dropped chunk";
          ++data;
        }
      }
    }
    EXPECT_EQ(silence, c.silence);
    EXPECT_EQ(data, c.dataBytes);
    EXPECT_EQ(source.TakeDroppedFrames(), c.droppedFrames);
    // The first call took the whole count.
    EXPECT_EQ(source.TakeDroppedFrames(), 0);
  }
}

TEST(ChunkSource, ReadsTwoHalvesAsOneFrame) {
  base::FakeClock clock;
  ChunkSource source(clock);
  std::vector<uint8_t> frame(kFrameBytes);
  size_t got = 0;
  for (int half = 0; half < 2; ++half) {
    source.Deliver(chunkOf(kFrameBytes / 2, half));
    // Each half is read to its end, at 1920 and then 3840 bytes, before the next is delivered, so
    // nothing is dropped.
    while (got < kFrameBytes * (half + 1) / 2) {
      auto n = source.Read(std::span(frame).subspan(got));
      ASSERT_TRUE(n.ok());
      got += *n;
    }
  }
  EXPECT_EQ(frame.front(), 1);
  EXPECT_EQ(frame.back(), 2);
  EXPECT_EQ(source.TakeDroppedFrames(), 0);
}

TEST(ChunkSource, DroppedFramesAboveSixteenBitsAreSplit) {
  base::FakeClock clock;
  ChunkSource source(clock);
  std::vector<uint8_t> pcm(kFrameBytes, 1);
  const int lost = 70000;
  // One delivery more than lost: the last chunk stays in the slot and the 70000 before it are
  // replaced.
  for (int i = 0; i <= lost; ++i) source.Deliver(pcm);
  std::vector<uint8_t> buf(kFrameBytes);
  // Lost bytes become counted frames only when a Read takes the chunk that carries them.
  ASSERT_TRUE(source.Read(buf).ok());
  EXPECT_EQ(source.TakeDroppedFrames(), 65535);
  EXPECT_EQ(source.TakeDroppedFrames(), lost - 65535);
  EXPECT_EQ(source.TakeDroppedFrames(), 0);
}

TEST(ChunkSource, NoChunkForTwoSecondsIsAnError) {
  base::FakeClock clock;
  ChunkSource source(clock);
  source.Deliver(chunkOf(kFrameBytes, 0));
  std::vector<uint8_t> buf(kFrameBytes);
  ASSERT_TRUE(source.Read(buf).ok());

  base::Result<size_t> result = size_t{0};
  std::thread reader([&] { result = source.Read(buf); });
  clock.Advance(std::chrono::milliseconds(1500));
  source.Deliver(chunkOf(10, 1));  // restarts the two seconds
  reader.join();
  ASSERT_TRUE(result.ok());

  // The first reader took all 10 bytes, so this Read has to wait. The delivery at 1.5 s set the
  // deadline to 3.5 s, which the next advance just reaches.
  std::thread second([&] { result = source.Read(buf); });
  clock.Advance(std::chrono::seconds(2));
  second.join();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(base::Is(result.error(), ErrNoAudio));
  EXPECT_EQ(result.error().Text(), "no audio for 2 s");
}

TEST(ChunkSource, FirstChunkMayTakeTheStartupAllowance) {
  base::FakeClock clock;
  ChunkSource source(clock, std::chrono::seconds(5));
  std::vector<uint8_t> buf(kFrameBytes);
  base::Result<size_t> result = size_t{0};
  std::thread reader([&] { result = source.Read(buf); });
  // Longer than the 2 s allowed between chunks, but within the 5 s given for the first.
  clock.Advance(std::chrono::seconds(3));
  source.Deliver(chunkOf(kFrameBytes, 0));
  reader.join();
  EXPECT_TRUE(result.ok());
}

TEST(ChunkSource, CloseReleasesAWaitingReadAndRunsOnce) {
  base::FakeClock clock;
  ChunkSource source(clock);
  // A plain int is enough: call_once lets both Close calls return only after the callback has
  // finished.
  int stops = 0;
  source.SetOnClose([&] { ++stops; });
  std::vector<uint8_t> buf(kFrameBytes);
  base::Result<size_t> result = size_t{0};
  // Whether this Read starts before or after the close, it ends with ErrClosedPipe.
  std::thread reader([&] { result = source.Read(buf); });
  std::thread closer([&] { EXPECT_FALSE(source.Close()); });
  EXPECT_FALSE(source.Close());
  reader.join();
  closer.join();
  EXPECT_TRUE(base::Is(result.error(), ErrClosedPipe));
  EXPECT_EQ(stops, 1);
  source.Deliver(chunkOf(kFrameBytes, 0));  // ignored once closed
  EXPECT_TRUE(base::Is(source.Read(buf).error(), ErrClosedPipe));
}

}  // namespace
}  // namespace platform::audio
