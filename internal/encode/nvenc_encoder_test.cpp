// The NVENC encoder wrapper over the process-wide driver, which this test
// points at the fake NVIDIA driver before anything probes it. The probe
// cache is process-wide too, so the cache test comes first.
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/encode/encoder.h"
#include "internal/encode/fake_nvenc/fake_driver.h"
#include "internal/encode/nvenc_encoder.h"
#include "internal/encode/nvenc_test_util.h"

namespace encode {
namespace {

using nvenctest::picture;

// Drives the wrapper through ProbeNVENC, NewNVENC and the Encoder interface, while the fake driver
// scripts faults and counts calls. Each test resets the fake, but nothing resets the probe cache:
// the success kept by the first test serves the later ones, which is why they can expect exact
// session counts. Errors are compared as whole texts, so the prefix and the native reason are both
// covered.
constexpr int kW = 128, kH = 96;

// Runs during static initialisation, so the variable is set before any test body can trigger the
// one-time driver load. No assertion is possible here, so the outcome is kept for the first test
// to check.
const bool kDriverSet = [] {
  fakenv::Reset();
  return setenv("TAVILO_DRIVER_DIR", TAVILO_FAKE_NVENC_ROOT "/driver", 1) == 0;
}();

// A configuration that passes the checks; the refusal cases each spoil one field of it.
Config config(Profile p, int64_t level = 31) {
  return {.Width = kW, .Height = kH, .Profile = p, .Level = level, .Bitrate = 1'000'000, .Framerate = 30};
}

TEST(NVENCWrapper, ATransientProbeIsRepeatedAndASuccessIsKept) {
  ASSERT_TRUE(kDriverSet);
  fakenv::Reset();
  // Fails the probe at its session open with a status the native layer marks as transient.
  fakenv::Get().fail["nvEncOpenEncodeSessionEx"] = NV_ENC_ERR_ENCODER_BUSY;
  const Capabilities busy = ProbeNVENC();
  EXPECT_FALSE(busy.Available);
  EXPECT_TRUE(busy.Transient);
  EXPECT_EQ(busy.Reason, "nvEncOpenEncodeSessionEx: NV_ENC_ERR_ENCODER_BUSY (18)");

  // Clears only the scripted failure; the fake's record keeps counting from the Reset above.
  fakenv::Get().fail.clear();
  const Capabilities ok = ProbeNVENC();
  ASSERT_TRUE(ok.Available) << ok.Reason;
  EXPECT_FALSE(ok.Transient);
  EXPECT_TRUE(ok.FullChroma);
  EXPECT_EQ(ok.MaxWidth, 4096);
  EXPECT_EQ(ok.MaxHeight, 4096);
  EXPECT_EQ(ok.MaxLevel, 51);
  EXPECT_EQ(ok.Name, "");
  // The refused attempt is not counted, so 1 is the second probe's session alone.
  EXPECT_EQ(fakenv::Recorded().sessionsOpened, 1);

  // Kept: the driver is not asked again.
  fakenv::Get().fail["nvEncOpenEncodeSessionEx"] = NV_ENC_ERR_ENCODER_BUSY;
  // With the busy failure armed again, a fresh probe would come back unavailable.
  EXPECT_TRUE(ProbeNVENC().Available);
  EXPECT_EQ(fakenv::Recorded().sessionsOpened, 1);
  fakenv::Get().fail.clear();
}

TEST(NVENCWrapper, RefusesBadConfigurationsBeforeTheDriver) {
  struct Case {
    Config cfg;
    const char* error;
  };
  Config odd = config(Profile::kHigh);
  odd.Width = 129;
  Config wide = config(Profile::kHigh);
  // Even and above the minimum, so it passes checkSize and is stopped by the GPU limit instead.
  wide.Width = 4098;
  Config profile7 = config(Profile::kHigh);
  profile7.Profile = Profile(7);
  Config rates = config(Profile::kHigh);
  rates.Bitrate = 0;
  // The two levels fail at different checks: 14 is not a valid level_idc at all, while 52 is valid
  // but lies above the probed maximum of 51.
  const Case cases[] = {
      {odd, "nvenc: size 129x96 must be even and at least 16x16"},
      {wide, "nvenc: size 4098x96 exceeds the GPU maximum 4096x4096"},
      {profile7, "nvenc: unknown profile 7"},
      {config(Profile::kHigh, 14), "nvenc: invalid H.264 level_idc 14"},
      {config(Profile::kHigh, 52), "nvenc: level 52 exceeds the GPU maximum 51"},
      {rates, "nvenc: bitrate 0 and framerate 30 must be positive"},
  };
  fakenv::Reset();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto enc = NewNVENC(c.cfg);
    ASSERT_FALSE(enc.ok());
    EXPECT_EQ(enc.error().Text(), c.error);
  }
  // The limits came from the cached probe, so not even a probe session was opened since the Reset.
  EXPECT_EQ(fakenv::Recorded().sessionsOpened, 0);
  // A valid configuration now reaches the native open and fails inside it; the wrapper adds only
  // its prefix to the native reason.
  fakenv::Get().fail["nvEncInitializeEncoder"] = NV_ENC_ERR_UNSUPPORTED_PARAM;
  auto refused = NewNVENC(config(Profile::kHigh));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "nvenc: nvEncInitializeEncoder: NV_ENC_ERR_UNSUPPORTED_PARAM (12)");
  std::string why;
  // The session was already open when initialisation failed, so the native layer must have closed
  // it again.
  EXPECT_TRUE(fakenv::Balanced(&why)) << why;
}

TEST(NVENCWrapper, EncodesKeyframesOnRequestAndChecksFrames) {
  fakenv::Reset();
  auto enc = NewNVENC(config(Profile::kConstrainedBaseline));
  ASSERT_TRUE(enc.ok()) << enc.error().Text();
  EXPECT_EQ((*enc)->Name(), "NVENC H.264 Constrained Baseline");
  const std::vector<uint8_t> px = picture(kW, kH, kW * 4, 0);
  // Differs from a default-constructed time, so the check below shows that the frame's own time
  // was carried over.
  const base::SteadyTime t0 = base::SteadyTime() + std::chrono::seconds(3);
  auto first = (*enc)->Encode({.Pix = px, .Width = kW, .Height = kH, .Stride = kW * 4, .Time = t0}, true);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_TRUE((*first)[0].Keyframe);
  EXPECT_EQ((*first)[0].Time, t0);
  auto next = (*enc)->Encode({.Pix = px, .Width = kW, .Height = kH, .Stride = kW * 4}, false);
  ASSERT_TRUE(next.ok()) << next.error().Text();
  ASSERT_EQ(next->size(), 1u);
  EXPECT_FALSE((*next)[0].Keyframe);
  // Every output was given back before Encode returned.
  EXPECT_EQ(fakenv::Recorded().bitstreamUnlocks, 2);

  // The buffer is unchanged and only the stated width differs, so the refusal comes from the
  // wrapper's own check.
  auto wrong = (*enc)->Encode({.Pix = px, .Width = kW - 2, .Height = kH, .Stride = kW * 4}, false);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Text(), "nvenc: frame is 126x96, encoder is 128x96");
  fakenv::Get().fail["nvEncEncodePicture"] = NV_ENC_ERR_GENERIC;
  auto failed = (*enc)->Encode({.Pix = px, .Width = kW, .Height = kH, .Stride = kW * 4}, false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "nvenc: nvEncEncodePicture: NV_ENC_ERR_GENERIC (20)");
  fakenv::Get().fail.clear();

  fakenv::Get().fail["nvEncReconfigureEncoder"] = NV_ENC_ERR_INVALID_PARAM;
  EXPECT_EQ((*enc)->SetRates(2'000'000, 60).Text(), "nvenc: nvEncReconfigureEncoder: NV_ENC_ERR_INVALID_PARAM (8)");
  fakenv::Get().fail.clear();
  // The same change goes through once the failure is cleared, so a refused one leaves the encoder
  // usable.
  EXPECT_TRUE((*enc)->SetRates(2'000'000, 60).ok());

  (*enc)->Close();
  (*enc)->Close();
  EXPECT_TRUE(base::Is((*enc)->Encode({.Pix = px, .Width = kW, .Height = kH, .Stride = kW * 4}, false).error(),
                       ErrEncoderClosed()));
  // Rates of 1 are positive and pass checkRates, so this error can only come from the closed
  // handle.
  EXPECT_TRUE(base::Is((*enc)->SetRates(1, 1), ErrEncoderClosed()));
  std::string why;
  EXPECT_TRUE(fakenv::Balanced(&why)) << why;
}

// The constraint byte goes into each SPS before the first slice; 4:4:4 keeps
// the encoder's.
TEST(NVENCWrapper, SPSConstraintByteFollowsTheProfile) {
  // The first start code has four bytes, so its SPS header is at index 4, profile_idc at 5 and the
  // constraint byte at 6. The second SPS follows a slice, where setSPSConstraints has already
  // stopped.
  const std::vector<uint8_t> au = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1f, 0xaa,  // SPS
                                   0, 0, 1, 0x68, 0xce, 0x3c, 0x80,           // PPS
                                   0, 0, 1, 0x65, 0x88, 0x84, 0x00,           // IDR slice
                                   0, 0, 1, 0x67, 0x42, 0x00, 0x1f, 0xbb};    // SPS after it
  struct Case {
    Profile profile;
    uint8_t first;
  };
  // The 4:4:4 case expects the 0x00 that the unit already holds, meaning no rewrite.
  const Case cases[] = {{Profile::kConstrainedBaseline, 0xE0}, {Profile::kHigh, 0x0C}, {Profile::kHigh444, 0x00}};
  for (const Case& c : cases) {
    SCOPED_TRACE(ProfileString(c.profile));
    fakenv::Reset();
    // The fake hands these bytes back as its output, so the result can be compared byte for byte.
    fakenv::Get().synthetic = au;
    auto enc = NewNVENC(config(c.profile, c.profile == Profile::kHigh444 ? 0 : 31));
    ASSERT_TRUE(enc.ok()) << enc.error().Text();
    const std::vector<uint8_t> px = picture(kW, kH, kW * 4, 0);
    auto out = (*enc)->Encode({.Pix = px, .Width = kW, .Height = kH, .Stride = kW * 4}, true);
    ASSERT_TRUE(out.ok()) << out.error().Text();
    ASSERT_EQ(out->size(), 1u);
    std::vector<uint8_t> want = au;
    want[6] = c.first;
    EXPECT_EQ((*out)[0].Data, want);
    EXPECT_TRUE((*out)[0].Keyframe);
  }
  // A unit too short to hold a constraint byte is left alone.
  std::vector<uint8_t> tiny = {0, 0, 1, 0x67, 0x42};
  // With five bytes i + 5 < 5 is false at once, so the loop body never runs.
  setSPSConstraints(tiny, 0xE0);
  EXPECT_EQ(tiny, (std::vector<uint8_t>{0, 0, 1, 0x67, 0x42}));
}

}  // namespace
}  // namespace encode
