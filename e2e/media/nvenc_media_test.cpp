// The viewer page decodes H.264 that came through the NVENC layer: the fake
// NVIDIA driver is installed for the computer this process plays
// (TAVILO_DRIVER_DIR, set before anything probes), so the encoder factory
// picks NVENC and the fake encodes its pictures with openh264. A frame lost
// for good must bring an IDR picture forced through the layer.
#include <cstdlib>

#include "e2e/media/media_session_rig.h"
#include "internal/encode/fake_nvenc/fake_driver.h"
#include "internal/platform/library/library.h"

namespace mediatest {
namespace {

const bool kDriverSet = setenv("TAVILO_DRIVER_DIR", TAVILO_FAKE_NVENC_DIR, 1) == 0;

TEST_F(MediaSessionTest, H264ThroughNVENCIsDecodedAndRecoversFromALostFrame) {
  if (!platform::library::DriverDirSetting()) GTEST_SKIP() << "a production build ignores TAVILO_DRIVER_DIR";
  ASSERT_TRUE(kDriverSet);
  fakenv::Reset();
  ASSERT_EQ(session::NewEncoderFactory()->Version(), "NVIDIA NVENC + libvpx");

  auto dropper = std::make_shared<frameDropper>();
  EVP_PKEY_up_ref(world->key.get());
  {
    computer pc(world->wsBase, std::shared_ptr<EVP_PKEY>(world->key.get(), EVP_PKEY_free), dropper);
    ASSERT_EQ(pc.problem(), "");
    ASSERT_TRUE(waitFor([&] { return pc.ready(); }, 10s));
    playCodec(pc, *dropper, "video/H264");
    if (HasFatalFailure()) return;
  }
  const fakenv::Record r = fakenv::Recorded();
  EXPECT_GT(r.encodes, 30);
  // The first picture and the answer to the page's picture loss indication.
  EXPECT_GE(r.forcedIDRs, 2);
  EXPECT_EQ(r.sessionsOpened, r.sessionsDestroyed);
  EXPECT_EQ(r.retains, r.releases);
  EXPECT_TRUE(r.misuse.empty()) << r.misuse.front();
}

}  // namespace
}  // namespace mediatest
