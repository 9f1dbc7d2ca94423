// One contract for every desktop-audio backing: a tone played into the
// device comes back out of Read, Close releases Read, a cancelled open fails.
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/platform/audio/audio.h"
#include "internal/platform/audio/fake_audio.h"
#include "internal/platform/audio/test_pulse.h"

namespace platform::audio {
namespace {

// The fake's device is this test: "playing" feeds tone chunks to the source
// from a thread, as a device callback would.
class FakeBacking {
 public:
  bool Start(std::string*) { return true; }
  base::Result<std::shared_ptr<Source>> Open(std::stop_token stop) { return device_.Opener()(stop); }
  void PlayTone() {
    player_ = std::jthread([this](std::stop_token stop) {
      std::vector<uint8_t> pcm(kFrameBytes);
      // Sets the low byte of each little-endian sample and leaves the high byte zero: a quiet ramp
      // 0, 2, ... 254 that starts over every 128 samples, since the cast wraps 256 to 0.
      for (size_t i = 0; i < pcm.size(); i += 2) pcm[i] = static_cast<uint8_t>(i);
      while (!stop.stop_requested()) {
        // Nothing is delivered while the device has no source to feed.
        if (auto s = device_.Current()) s->Deliver(pcm);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }

 private:
  FakeAudio device_{base::RealClock()};
  // Declared after device_ and so destroyed first: the thread is stopped and joined while the
  // device it uses still exists.
  std::jthread player_;
};

class PulseBacking {
 public:
  bool Start(std::string* why) {
    if (pulse_.Start()) return true;
    *why = pulse_.Problem();
    return false;
  }
  base::Result<std::shared_ptr<Source>> Open(std::stop_token stop) {
    return OpenDesktopAudio(stop, base::RealClock());
  }
  // The 5 s outlast the 200 frames of 20 ms, 4 s in all, that the tone test reads at most.
  void PlayTone() { ASSERT_TRUE(pulse_.PlayTone(std::chrono::seconds(5))); }

 private:
  TestPulse pulse_;
};

template <class B>
class AudioContract : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // A skip in SetUp keeps the test body from running, so a machine without a sound server
    // doesn't fail the suite.
    if (!backing_.Start(&why)) GTEST_SKIP() << "no sound server: " << why;
  }
  B backing_;
};

using Backings = ::testing::Types<FakeBacking, PulseBacking>;
TYPED_TEST_SUITE(AudioContract, Backings);

// Empty when a whole frame was read, else the error's text.
std::string readFrame(Source& source, std::vector<uint8_t>& frame) {
  size_t got = 0;
  while (got < frame.size()) {
    // Read may give less than asked, so the rest of the frame is requested until it is full; each
    // success adds at least 1 byte, which ends the loop.
    auto n = source.Read(std::span(frame).subspan(got));
    if (!n.ok()) return n.error().Text();
    got += *n;
  }
  return "";
}

TYPED_TEST(AudioContract, ToneComesBackNonSilent) {
  auto source = this->backing_.Open(std::stop_token{});
  ASSERT_TRUE(source.ok()) << source.error().Text();
  this->backing_.PlayTone();
  std::vector<uint8_t> frame(kFrameBytes);
  bool heard = false;
  // The monitor delivers silence until the player's stream starts.
  for (int i = 0; i < 200 && !heard; ++i) {
    ASSERT_EQ(readFrame(**source, frame), "");
    heard = std::any_of(frame.begin(), frame.end(), [](uint8_t b) { return b != 0; });
  }
  EXPECT_TRUE(heard);
  EXPECT_FALSE((*source)->Close());
  EXPECT_TRUE(base::Is((*source)->Read(frame).error(), ErrClosedPipe));
  // A second Close is allowed and gives no error either.
  EXPECT_FALSE((*source)->Close());
}

TYPED_TEST(AudioContract, CloseReleasesAWaitingRead) {
  auto source = this->backing_.Open(std::stop_token{});
  ASSERT_TRUE(source.ok()) << source.error().Text();
  std::vector<uint8_t> frame(kFrameBytes);
  // Loops because chunks may still arrive before the close; the one error accepted is
  // ErrClosedPipe, so a timeout fails the test.
  std::jthread reader([&] {
    for (;;) {
      auto n = (*source)->Read(frame);
      if (!n.ok()) {
        EXPECT_TRUE(base::Is(n.error(), ErrClosedPipe)) << n.error().Text();
        return;
      }
    }
  });
  // Time for the reader to be waiting inside Read, yet far below the 2 s after which Read gives up
  // by itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE((*source)->Close());
}

TYPED_TEST(AudioContract, CancelledOpenFails) {
  std::stop_source stop;
  // Triggered before the open, so no device needs to be started.
  stop.request_stop();
  auto source = this->backing_.Open(stop.get_token());
  ASSERT_FALSE(source.ok());
  EXPECT_TRUE(base::Is(source.error(), ErrCancelled));
}

TEST(PulseAudio, NoServerSaysSo) {
  base::TempDir dir;
  base::ScopedEnv env;
  // Points the client at a socket that doesn't exist; with autospawn off below, the library can't
  // start a server of its own and make the open succeed.
  env.Set("PULSE_SERVER", "unix:" + dir.Path("absent"));
  env.Set("PULSE_CLIENTCONFIG", dir.Path("client.conf"));
  std::ofstream(dir.Path("client.conf")) << "autospawn = no\n";
  auto source = OpenDesktopAudio(std::stop_token{}, base::RealClock());
  ASSERT_FALSE(source.ok());
  EXPECT_EQ(source.error().Text().rfind("pulseaudio: ", 0), 0u) << source.error().Text();
}

}  // namespace
}  // namespace platform::audio
