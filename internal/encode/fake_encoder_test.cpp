/*
 * Exercises the fake encoder's scripts and records through its public methods, then the
 * unavailable results of the probes and constructors along with the profile names. The first test
 * is one sequence in which later expectations count the calls made earlier.
 */
#include "internal/encode/fake_encoder.h"

#include <gtest/gtest.h>

namespace encode {
namespace {

TEST(FakeEncoderTest, ScriptsAndRecords) {
  FakeEncoder f("fake", 16, 16);
  // Exactly enough for a 16x16 frame at stride 64: 64 + 64 * 15 = 1024 bytes.
  const std::vector<uint8_t> pix(16 * 16 * 4);
  f.FailNextEncode(base::Error::New("device lost"));
  EXPECT_EQ(f.Encode({pix, 16, 16, 64}, true).error().Text(), "device lost");
  auto out = f.Encode({pix, 16, 16, 64}, true);
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].Data[0], 1);
  EXPECT_EQ(f.Encode({pix, 8, 16, 64}, false).error().Text(), "fake: frame is 8x16, encoder is 16x16");
  EXPECT_FALSE(f.SetRates(1000, 30));
  // The scripted failure and the success are counted; the 8x16 frame was refused before recording.
  ASSERT_EQ(f.Calls().size(), 2u);
  EXPECT_TRUE(f.Calls()[1].keyframe);
  ASSERT_EQ(f.Rates().size(), 1u);
  f.Close();
  EXPECT_TRUE(f.Encode({pix, 16, 16, 64}, false).error() == ErrEncoderClosed());
  EXPECT_TRUE(f.Closed());
}

}  // namespace
}  // namespace encode

namespace encode {
namespace {

TEST(StandInTest, NVENCAndHardwareMediaFoundationReportUnavailable) {
  const Config cfg{.Width = 64, .Height = 64, .Bitrate = 1000, .Framerate = 30};
  EXPECT_FALSE(ProbeMediaFoundation(false).Available);
  EXPECT_EQ(NewMediaFoundation(cfg, false).error().Text(),
            "media foundation unavailable: no hardware H.264 encoder is installed");
  // Without the NVIDIA driver, a lasting failure naming its library.
  const Capabilities nv = ProbeNVENC();
  // Skipped where a usable NVIDIA driver is present.
  if (!nv.Available) {
    EXPECT_FALSE(nv.Transient);
    // rfind from position 0 tests for a prefix, so the text after it may vary between systems.
    EXPECT_EQ(nv.Reason.rfind("NVIDIA driver not found: libcuda.so.1: ", 0), 0u) << nv.Reason;
    EXPECT_EQ(NewNVENC(cfg).error().Text(), "nvenc unavailable: " + nv.Reason);
  }
  EXPECT_EQ(ProfileString(Profile::kHigh444), "High 4:4:4");
  EXPECT_EQ(ProfileString(Profile(7)), "unknown profile");
}

}  // namespace
}  // namespace encode
