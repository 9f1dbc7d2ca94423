// The model's factory on a computer with an NVIDIA driver: the fake driver
// stands in for it (set before anything probes), so NVENC comes first and
// the H.264 encoder a session opens encodes through the NVENC layer.
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/encode/fake_nvenc/fake_driver.h"
#include "internal/platform/library/library.h"
#include "internal/session/encoder_factory.h"

namespace session {
namespace {

const bool kDriverSet = setenv("TAVILO_DRIVER_DIR", TAVILO_FAKE_NVENC_DIR, 1) == 0;

std::vector<std::string> ids(const std::vector<Codec>& codecs) {
  std::vector<std::string> out;
  for (const Codec& c : codecs) out.push_back(c.Name + " " + c.ProfileLevelID());
  return out;
}

TEST(EncoderFactoryNVENC, NVENCComesFirstAndEncodesTheSessionsH264) {
  if (!platform::library::DriverDirSetting()) GTEST_SKIP() << "a production build ignores TAVILO_DRIVER_DIR";
  ASSERT_TRUE(kDriverSet);
  fakenv::Reset();
  std::shared_ptr<EncoderFactory> model = NewEncoderFactory();
  std::shared_ptr<EncoderFactory> f = model->ForSession();
  ASSERT_TRUE(f) << "NVENC was not chosen";
  EXPECT_EQ(f->Version(), "NVIDIA NVENC + libvpx");
  const std::vector<Codec> codecs = f->Codecs();
  EXPECT_EQ(ids(codecs), (std::vector<std::string>{"H264 f4001f", "H264 640c33", "H264 42e033", "VP9 ", "VP8 "}));
  ASSERT_EQ(codecs.size(), 5u);

  auto enc = f->New(codecs[2], 640, 360, 1'000'000, 30);
  ASSERT_TRUE(enc.ok()) << enc.error().Text();
  EXPECT_EQ((*enc)->Name(), "NVENC H.264 Constrained Baseline");
  std::vector<uint8_t> px(640 * 360 * 4, 0x80);
  auto units = (*enc)->Encode({.Pix = px, .Width = 640, .Height = 360, .Stride = 640 * 4}, true);
  ASSERT_TRUE(units.ok()) << units.error().Text();
  ASSERT_EQ(units->size(), 1u);
  EXPECT_TRUE((*units)[0].Keyframe);
  const fakenv::Record r = fakenv::Recorded();
  EXPECT_EQ(r.encodes, 1);
  EXPECT_EQ(r.config.encodeCodecConfig.h264Config.level, 0x33u);
  (*enc)->Close();
  std::string why;
  EXPECT_TRUE(fakenv::Balanced(&why)) << why;
}

}  // namespace
}  // namespace session
