/*
 * Drives the pipeline against a fake audio device and a fake clock, with real Opus except where a
 * failing encoder is put in. Rig stands in for the session: its callbacks run on the pipeline's
 * thread and store states and samples under mu, while the test thread polls them in real time. The
 * pipeline's timed waits pass when a test advances the clock, so the 1 s and 5 s retries are
 * checked without lasting that long. Tests wait for one state before causing the next, as the two
 * threads would otherwise race.
 */
#include "internal/session/audio_pipeline.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <atomic>

#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/testing.h"
#include "internal/platform/audio/fake_audio.h"

namespace session {
namespace {

using platform::audio::kFrameBytes;
using namespace std::chrono_literals;

struct Status {
  std::string state, reason;
  bool operator==(const Status&) const = default;
};

// A session's side of the pipeline: the states it reports and the samples
// its track receives. The track can be made to fail or to hold a write.
class Rig {
 public:
  // clock is declared before device, so it exists when device is given it.
  Rig() : device(clock) {}

  audioPipelineOptions options() {
    audioPipelineOptions o;
    o.clock = &clock;
    o.open = device.Opener();
    o.onStatus = [this](const std::string& s, const std::string& r) {
      std::lock_guard lock(mu);
      states.push_back({s, r});
    };
    o.writeSample = [this](const rtc::Sample& s) -> base::Error {
      // Runs on the pipeline's thread. The sample is stored and announced before the hold, so a
      // test can see that a write is under way.
      std::unique_lock lock(mu);
      // Copied, as the pipeline reuses the packet's buffer for the next frame.
      samples.push_back({std::vector<uint8_t>(s.data.begin(), s.data.end()), s.duration, s.prevDroppedPackets});
      cv.notify_all();
      cv.wait(lock, [&] { return !holdWrites; });
      return trackError;
    };
    return o;
  }
  std::vector<Status> States() {
    std::lock_guard lock(mu);
    return states;
  }
  bool WaitStates(size_t n) {
    return base::Eventually([&] { return States().size() >= n; });
  }
  size_t Samples() {
    std::lock_guard lock(mu);
    return samples.size();
  }
  void Release() {
    std::lock_guard lock(mu);
    holdWrites = false;
    cv.notify_all();
  }
  // Moves the fake clock in small steps until `cond` holds; gives the fake
  // time it took, or -1 s when it did not within `limit`. Each step waits
  // for the pipeline to wait on the clock again: it reports before it waits,
  // so `cond` then sees all it did, however slow the machine is.
  template <class F>
  std::chrono::milliseconds AdvanceUntil(F cond, std::chrono::milliseconds limit = 20s,
                                         std::chrono::milliseconds step = 100ms) {
    for (auto t = 0ms; t <= limit; t += step) {
      // A false here gives -1 s, the same result as a cond that did not come to hold within the
      // limit.
      if (!clock.AwaitWaiting()) return -1s;
      if (cond()) return t;
      clock.Advance(step);
    }
    return -1s;
  }
  // The same for a pipeline that has ended and waits no more: a report
  // that should not come gets a moment of real time at each step.
  template <class F>
  std::chrono::milliseconds AdvanceEnded(F cond, std::chrono::milliseconds limit, std::chrono::milliseconds step) {
    for (auto t = 0ms; t <= limit; t += step) {
      // The ended pipeline no longer waits on the clock, so real time is given instead: a limit of
      // 10 s in steps of 1 s makes 11 checks, about 330 ms in all.
      if (base::Eventually(cond, 30ms)) return t;
      clock.Advance(step);
    }
    return -1s;
  }

  struct Got {
    std::vector<uint8_t> packet;
    std::chrono::nanoseconds duration;
    uint16_t dropped;
  };
  base::FakeClock clock;
  platform::audio::FakeAudio device;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Status> states;
  std::vector<Got> samples;
  // Tests set it before start, so without mu; clearing it later goes through Release.
  bool holdWrites = false;
  base::Error trackError;
};

std::vector<uint8_t> tone(int frame) {
  std::vector<uint8_t> pcm(kFrameBytes);
  for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
    // i / 2 runs over 1920 samples, left and right counted separately, so frame 1 continues the
    // wave at 1920 where frame 0 ended at 1919.
    auto v = static_cast<int16_t>(8000 * std::sin(0.06 * (frame * 1920 + static_cast<int>(i / 2))));
    pcm[i] = static_cast<uint8_t>(v & 0xff);
    pcm[i + 1] = static_cast<uint8_t>((v >> 8) & 0xff);
  }
  return pcm;
}

const Status kStarting{"starting", ""};
const Status kRunning{"running", ""};

TEST(AudioPipeline, EncodesFramesThatDecodeAndCarriesDroppedFrames) {
  Rig rig;
  rig.holdWrites = true;
  audioPipeline audio(rig.options());
  audio.start();
  ASSERT_TRUE(rig.WaitStates(2));
  EXPECT_EQ(rig.States(), (std::vector<Status>{kStarting, kRunning}));

  auto source = rig.device.Current();
  source->Deliver(tone(0));
  // Must come before the other chunks: delivered earlier, one of them could replace frame 0 before
  // it is read.
  ASSERT_TRUE(base::Eventually([&] { return rig.Samples() == 1; }));
  // While the track holds the first write, three more chunks arrive: the
  // last one carries the two it replaced.
  for (int i = 1; i <= 3; ++i) source->Deliver(tone(i));
  rig.Release();
  ASSERT_TRUE(base::Eventually([&] { return rig.Samples() == 2; }));
  // After the join the pipeline no longer touches rig.samples, so the loop below reads it without
  // mu.
  audio.stop();

  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  ASSERT_EQ(err, OPUS_OK);
  for (size_t i = 0; i < rig.samples.size(); ++i) {
    const auto& s = rig.samples[i];
    EXPECT_EQ(s.duration, 20ms);
    EXPECT_LE(s.packet.size(), kMaxOpusPacket);
    // 5760 samples per channel is 120 ms at 48,000 Hz, the longest an Opus packet can last; a 20
    // ms one gives 960.
    std::vector<opus_int16> out(5760 * 2);
    int frames = opus_decode(dec, s.packet.data(), static_cast<opus_int32>(s.packet.size()), out.data(), 5760, 0);
    EXPECT_EQ(frames, 960);
  }
  opus_decoder_destroy(dec);
  EXPECT_EQ(rig.samples[0].dropped, 0);
  EXPECT_EQ(rig.samples[1].dropped, 2);
  EXPECT_EQ(rig.device.Closes(), 1);
}

TEST(AudioPipeline, PermissionSwitch) {
  Rig rig;
  std::atomic<bool> allowed{false};
  auto o = rig.options();
  o.allowed = [&] { return allowed.load(); };
  audioPipeline audio(o);
  audio.start();
  ASSERT_TRUE(rig.WaitStates(2));
  const Status notAllowed{"unavailable", kAudioNotAllowed};
  // However long it stays off, "unavailable" comes once.
  EXPECT_EQ(rig.AdvanceUntil([&] { return rig.States().size() > 2; }, 5s, 500ms), -1s);
  EXPECT_EQ(rig.States(), (std::vector<Status>{kStarting, notAllowed}));
  // The switch is tested before the open, so the device was left alone.
  EXPECT_EQ(rig.device.Opens(), 0);

  allowed = true;
  auto took = rig.AdvanceUntil([&] { return rig.States().size() == 3; });
  EXPECT_LE(took, 1s);
  EXPECT_EQ(rig.States().back(), kRunning);

  // Off during capture: access ended, then the usual text a second later.
  allowed = false;
  // Lets a waiting Read complete, so that the switch is looked at again.
  rig.device.Current()->Deliver(tone(0));
  ASSERT_TRUE(rig.WaitStates(4));
  EXPECT_EQ(rig.States()[3], (Status{"unavailable", kAudioAccessEnded}));
  // The retry is due after 1 s; one 100 ms step is left as slack.
  EXPECT_GE(rig.AdvanceUntil([&] { return rig.States().size() == 5; }), 900ms);
  EXPECT_EQ(rig.States()[4], notAllowed);
  EXPECT_EQ(rig.device.Closes(), 1);
}

TEST(AudioPipeline, OpenAndReadFailuresRetryAfterFiveSeconds) {
  Rig rig;
  rig.device.FailNextOpen(base::Error::New("no loopback device"));
  audioPipeline audio(rig.options());
  audio.start();
  ASSERT_TRUE(rig.WaitStates(2));
  EXPECT_EQ(rig.States()[1], (Status{"unavailable", "no loopback device"}));
  auto took = rig.AdvanceUntil([&] { return rig.States().size() == 3; });
  EXPECT_GE(took, 4900ms);
  EXPECT_LE(took, 5000ms);
  EXPECT_EQ(rig.States()[2], kRunning);

  // A source that stops delivering.
  rig.clock.Advance(2s);
  // Two fake seconds without a delivery make the fake source fail its Read.
  ASSERT_TRUE(rig.WaitStates(4));
  EXPECT_EQ(rig.States()[3], (Status{"unavailable", "capture stopped: no audio for 2 s"}));
  // The failed open gave no source, so this is the first one closed.
  EXPECT_EQ(rig.device.Closes(), 1);
  took = rig.AdvanceUntil([&] { return rig.States().size() == 5; });
  EXPECT_GE(took, 4900ms);
  EXPECT_EQ(rig.States()[4], kRunning);
  EXPECT_EQ(rig.device.Opens(), 3);
}

// A desktop without a sound server fails every 5 s for as long as the
// session lasts; the log says so once per failure, not at every retry.
TEST(AudioPipeline, ARepeatedOpenFailureIsLoggedOnce) {
  base::TempDir dir;
  ASSERT_FALSE(base::OpenLogFile(dir.Path("log"), 1 << 20, false));
  Rig rig;
  // Each open uses up one entry, so the text changes at the fourth attempt.
  for (const char* why : {"no sound server", "no sound server", "no sound server", "another failure"}) {
    rig.device.FailNextOpen(base::Error::New(why));
  }
  audioPipeline audio(rig.options());
  audio.start();
  ASSERT_TRUE(rig.WaitStates(2));
  // The states grow at each retry, though the log does not; the fifth entry is the fourth failure.
  for (size_t n = 3; n <= 5; n++) rig.AdvanceUntil([&] { return rig.States().size() == n; });
  EXPECT_EQ(rig.States()[4], (Status{"unavailable", "another failure"}));
  // Ends the thread first, so the pipeline writes no line while the log is read.
  audio.stop();
  base::FlushLog();
  auto read = base::ReadFile(dir.Path("log"));
  const std::string log = read.ok() ? *read : "";
  base::SetLogFile(nullptr, true);
  auto count = [&](const std::string& line) {
    size_t n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) n++;
    return n;
  };
  EXPECT_EQ(count("desktop audio unavailable: no sound server"), 1u) << log;
  EXPECT_EQ(count("desktop audio unavailable: another failure"), 1u) << log;
}

TEST(AudioPipeline, EncoderAndTrackFailuresAreFinal) {
  struct Case {
    const char* name;
    bool encoderFails, encodeFails, trackFails;
    Status last;
  };
  const Case cases[] = {
      {"no encoder", true, false, false, {"failed", "opus: out of memory"}},
      {"encode fails", false, true, false, {"failed", "opus: invalid argument"}},
      {"track refuses", false, false, true, {"failed", "track closed"}},
  };
  struct failingEncoder : audioEncoder {
    base::Result<size_t> Encode(std::span<const uint8_t>, std::span<uint8_t>) override {
      return base::Error::New("opus: invalid argument");
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (c.trackFails) rig.trackError = base::Error::New("track closed");
    auto o = rig.options();
    o.newEncoder = [&]() -> base::Result<std::unique_ptr<audioEncoder>> {
      if (c.encoderFails) return base::Error::New("opus: out of memory");
      if (c.encodeFails) return std::unique_ptr<audioEncoder>(std::make_unique<failingEncoder>());
      return newAudioEncoder();
    };
    audioPipeline audio(o);
    audio.start();
    // Without an encoder the pipeline fails before "running" and reads nothing, so there are two
    // states and no frame is needed.
    if (!c.encoderFails) {
      ASSERT_TRUE(rig.WaitStates(2));
      rig.device.Current()->Deliver(tone(0));
    }
    ASSERT_TRUE(rig.WaitStates(c.encoderFails ? 2 : 3));
    EXPECT_EQ(rig.States().back(), c.last);
    // Remembered so that a later report shows up; 10 s of fake time covers both retry delays.
    size_t n = rig.States().size();
    // Not tried again in this session.
    EXPECT_EQ(rig.AdvanceEnded([&] { return rig.States().size() > n; }, 10s, 1s), -1s);
    EXPECT_EQ(rig.device.Opens(), 1);
    // The source is opened before the encoder is made, so it must be closed even when there is
    // none.
    EXPECT_EQ(rig.device.Closes(), 1);
  }
}

TEST(AudioPipeline, StopRaces) {
  {
    SCOPED_TRACE("stop before start, and twice");
    Rig rig;
    audioPipeline audio(rig.options());
    // Has no effect: stopped_ stays false before start, or the capture below would end at once.
    audio.stop();
    audio.start();
    ASSERT_TRUE(rig.WaitStates(2));
    audio.stop();
    audio.stop();
    EXPECT_EQ(rig.device.Closes(), 1);
    audio.start();  // started once: nothing
    // start returns before making a thread, so this needs no wait.
    EXPECT_EQ(rig.device.Opens(), 1);
  }
  {
    SCOPED_TRACE("stop while the source opens");
    Rig rig;
    rig.device.Hold();
    audioPipeline audio(rig.options());
    audio.start();
    ASSERT_TRUE(base::Eventually([&] { return rig.device.OpenWaiting(); }));
    // On a thread of its own, since stop doesn't return until the held open does.
    std::jthread stopper([&] { audio.stop(); });
    // The cancel comes after stopped_ is set, so capture is sure to find it set once the open is
    // released.
    ASSERT_TRUE(base::Eventually([&] { return rig.device.OpenSawCancel(); }));
    rig.device.Release();  // the open completes after all
    stopper.join();
    EXPECT_EQ(rig.device.Opens(), 1);
    EXPECT_EQ(rig.device.Closes(), 1);
    EXPECT_EQ(rig.States(), (std::vector<Status>{kStarting}));
  }
  {
    SCOPED_TRACE("a track error while stopping is not reported");
    Rig rig;
    rig.holdWrites = true;
    rig.trackError = base::Error::New("track closed");
    audioPipeline audio(rig.options());
    audio.start();
    ASSERT_TRUE(rig.WaitStates(2));
    rig.device.Current()->Deliver(tone(0));
    ASSERT_TRUE(base::Eventually([&] { return rig.Samples() == 1; }));
    std::jthread stopper([&] { audio.stop(); });
    // stop closes the source after setting stopped_, so the write released next fails with the
    // stop already visible.
    ASSERT_TRUE(base::Eventually([&] { return rig.device.Closes() == 1; }));
    rig.Release();
    stopper.join();
    EXPECT_EQ(rig.States(), (std::vector<Status>{kStarting, kRunning}));
  }
}

}  // namespace
}  // namespace session
