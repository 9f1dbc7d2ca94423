// A desktop session's media end to end: this test plays the computer with
// session::Session and its real media parts (the fake desktop drawing a
// moving pattern, libvpx and openh264 encoders, our stack, desktop sound from
// a private PulseAudio), signalling through the local agent server's host
// socket, and the viewer page in headless Chromium answers with each video
// codec put first in turn. The stack's test hook drops every packet of one
// frame, resends included, so the page asks for a new picture; the keyframe
// that answers it must be decoded. A tone played into PulseAudio's null sink
// must be heard by the page. All inside a network namespace of this test's
// own, relay only through coturn.
#include "e2e/media/media_session_rig.h"

namespace mediatest {
namespace {

TEST_F(MediaSessionTest, EachCodecIsDecodedRecoversFromALostFrameAndSoundIsHeard) {
  auto dropper = std::make_shared<frameDropper>();
  EVP_PKEY_up_ref(world->key.get());
  computer pc(world->wsBase, std::shared_ptr<EVP_PKEY>(world->key.get(), EVP_PKEY_free), dropper);
  ASSERT_EQ(pc.problem(), "");
  ASSERT_TRUE(waitFor([&] { return pc.ready(); }, 10s));

  std::vector<std::string> codecs = {"video/VP8", "video/VP9"};
  for (const session::Codec& c : session::NewEncoderFactory()->Codecs()) {
    if (c.Name == "H264") {
      codecs.push_back("video/H264");
      break;
    }
  }
  for (const std::string& mime : codecs) {
    SCOPED_TRACE(mime);
    playCodec(pc, *dropper, mime);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace mediatest
