// A session made with the real media parts over the fake stack: the
// pipeline captures the fake desktop, encodes and writes RTP through the
// bound video track, a picture loss indication gives a keyframe, and the
// session's sound source reaches the audio track.
#include <gtest/gtest.h>

#include <thread>

#include "internal/encode/fake_encoder.h"
#include "internal/platform/audio/audio.h"
#include "internal/rtc/sample_track.h"
#include "internal/session/quality_apply_test_util.h"
#include "internal/session/session_test_fixture.h"

namespace session {
namespace {

using std::chrono::seconds;

// Posts from any thread; drained by the test.
class lockedPosts {
 public:
  PostFunc fn() {
    return [this](std::function<void()> f) {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(f));
    };
  }
  void drain() {
    for (;;) {
      std::function<void()> f;
      {
        std::lock_guard lock(mu_);
        if (queue_.empty()) return;
        f = std::move(queue_.front());
        queue_.pop_front();
      }
      f();
    }
  }

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
};

// Waits in real time for work on another thread; false after 10 s.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 10'000; i++) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

class recordingWriter : public rtc::TrackLocalWriter {
 public:
  base::Error WriteRTP(const rtc::RtpHeader& header, std::span<const uint8_t> payload) override {
    std::lock_guard lock(mu);
    packets.push_back({header, {payload.begin(), payload.end()}});
    return {};
  }
  std::vector<rtc::RtpPacket> taken() {
    std::lock_guard lock(mu);
    return packets;
  }
  std::mutex mu;
  std::vector<rtc::RtpPacket> packets;
};

// VP8 through FakeEncoders the test can see.
class fakeVP8 : public EncoderFactory {
 public:
  std::vector<Codec> Codecs() const override { return {{"VP8", {}}}; }
  base::Result<std::unique_ptr<encode::Encoder>> New(const Codec& codec, int64_t w, int64_t h, int64_t,
                                                     int64_t) override {
    auto enc = std::make_unique<encode::FakeEncoder>("fake " + codec.Name, int(w), int(h));
    std::lock_guard lock(mu);
    opened.push_back(enc.get());
    return std::unique_ptr<encode::Encoder>(std::move(enc));
  }
  int64_t SoftwareMaxPixels() const override { return 0; }
  std::string Version() const override { return "fake"; }
  // Keyframe flags of every encode so far (the encoders stay open while the
  // session runs).
  std::vector<bool> keyframes() {
    std::lock_guard lock(mu);
    std::vector<bool> out;
    for (auto* e : opened)
      for (const auto& c : e->Calls()) out.push_back(c.keyframe);
    return out;
  }
  std::mutex mu;
  std::vector<encode::FakeEncoder*> opened;
};

// Three 20 ms frames, then silence until closed; the second frame reports
// two frames dropped before it.
class scriptedSound : public AudioSource, public DroppedAudioSource {
 public:
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lock(mu);
    if (served < 3) {
      served++;
      const size_t n = std::min(buf.size(), platform::audio::kFrameBytes);
      for (size_t i = 0; i < n; i++) buf[i] = uint8_t(i * 7);
      return n;
    }
    cv.wait(lock, [&] { return closed; });
    return platform::audio::ErrClosedPipe;
  }
  base::Error Close() override {
    std::lock_guard lock(mu);
    closes++;
    closed = true;
    cv.notify_all();
    return {};
  }
  uint16_t TakeDroppedFrames() override {
    std::lock_guard lock(mu);
    return ++takes == 2 ? 2 : 0;
  }
  std::mutex mu;
  std::condition_variable cv;
  int served = 0, takes = 0, closes = 0;
  bool closed = false;
};

TEST(DefaultMediaTest, SessionSendsVideoAndSoundThroughTheRealParts) {
  SessionRig r;
  lockedPosts posts;
  auto encoders = std::make_shared<fakeVP8>();
  auto sound = std::make_shared<scriptedSound>();
  r.desk.SetPicture(320, 240, 0xFF336699);
  r.desk.SetScreen({320, 240, "Fake display", false, 1});

  Options o = r.BaseOptions();
  o.Post = posts.fn();
  o.Encoders = encoders;
  o.Parts = r.fakes.Parts();
  addDefaultMedia(o.Parts);
  o.Parts.newQuality = [](HandlerContext ctx) { return std::make_unique<applyingQuality>(std::move(ctx)); };
  o.OpenAudio = [sound](std::stop_token) -> base::Result<std::unique_ptr<AudioSource>> {
    // The session owns the source it opens; the test keeps watching it.
    struct shared : AudioSource, DroppedAudioSource {
      std::shared_ptr<scriptedSound> s;
      base::Result<size_t> Read(std::span<uint8_t> b) override { return s->Read(b); }
      base::Error Close() override { return s->Close(); }
      uint16_t TakeDroppedFrames() override { return s->TakeDroppedFrames(); }
    };
    auto src = std::make_unique<shared>();
    src->s = sound;
    return std::unique_ptr<AudioSource>(std::move(src));
  };
  r.Start(std::move(o));
  posts.drain();
  r.Answer({"102 VP8"});
  posts.drain();
  // The encoder is made while the connection and the identity check go on.
  auto opened = [&] {
    std::lock_guard lock(encoders->mu);
    return encoders->opened.size();
  };
  ASSERT_TRUE(eventually([&] { return opened() == 1; }));
  // Its warming keyframe, before the session needs it.
  ASSERT_TRUE(eventually([&] { return encoders->keyframes().size() == 1; }));

  ASSERT_EQ(r.peer().tracks.size(), 2u);
  auto video = r.peer().tracks[0];
  auto audio = r.peer().tracks[1];
  auto videoOut = std::make_shared<recordingWriter>();
  auto audioOut = std::make_shared<recordingWriter>();
  rtc::RtpCodecParameters vp8{{"video/VP8", 90000, 0, "", {}}, 102};
  rtc::RtpCodecParameters opus{{"audio/opus", 48000, 2, "", {}}, 111};
  ASSERT_TRUE(video->Bind({.id = "v", .codecs = {vp8}, .ssrc = 0x1234, .writer = videoOut}).ok());
  ASSERT_TRUE(audio->Bind({.id = "a", .codecs = {opus}, .ssrc = 0x5678, .writer = audioOut}).ok());
  posts.drain();
  // The first picture is captured one second after the binding, on the
  // session's clock.
  r.loop.clock.Advance(seconds(1));

  r.OpenAll();
  posts.drain();
  r.peer().FirePeerState(rtc::PeerConnectionState::kConnected);
  posts.drain();
  r.Control(r.Challenge(false));
  posts.drain();
  r.Control(base::Json{{"type", "identity.accept"}});
  posts.drain();

  ASSERT_TRUE(eventually([&] { return !videoOut->taken().empty(); }));
  std::vector<rtc::RtpPacket> first = videoOut->taken();
  EXPECT_EQ(first.front().header.payloadType, 102);
  EXPECT_EQ(first.front().header.ssrc, 0x1234u);
  EXPECT_EQ(first.front().header.timestamp, 90000u);
  EXPECT_TRUE(first.back().header.marker);
  // The prepared encoder's warming keyframe, never sent, then the picture's.
  EXPECT_EQ(encoders->keyframes(), (std::vector<bool>{true, true}));
  EXPECT_EQ(opened(), 1u);  // the first picture took it

  // The pipeline's reports reach the session on the loop.
  ASSERT_TRUE(eventually([&] {
    posts.drain();
    return r.fakes.status->ctx.state->captureHealth == "running";
  }));
  EXPECT_EQ(r.fakes.status->ctx.state->encoderName, "fake VP8");

  // A picture loss indication from the viewer: the keyframe of the same
  // picture once more, though nothing changed and it is too soon for a tick;
  // nothing was encoded since, so its bytes go again without an encode.
  r.peer().videoRtcp->Push({rtc::PictureLossIndication{}});
  ASSERT_TRUE(eventually([&] { return videoOut->taken().size() == 2 * first.size(); }));
  EXPECT_TRUE(videoOut->taken().back().header.marker);
  EXPECT_EQ(encoders->keyframes(), (std::vector<bool>{true, true}));

  // Sound: three Opus packets, the second one two frames further on.
  ASSERT_TRUE(eventually([&] { return audioOut->taken().size() == 3; }));
  std::vector<rtc::RtpPacket> sent = audioOut->taken();
  EXPECT_EQ(sent[0].header.payloadType, 111);
  EXPECT_EQ(uint32_t(sent[1].header.timestamp - sent[0].header.timestamp), 3u * 960);
  EXPECT_EQ(uint32_t(sent[2].header.timestamp - sent[1].header.timestamp), 960u);
  ASSERT_TRUE(eventually([&] {
    posts.drain();
    return r.fakes.status->ctx.state->audioState == "running";
  }));

  // Stop waits for both tasks and closes the source once.
  r.s->Stop();
  posts.drain();
  EXPECT_EQ(sound->closes, 1);
}

}  // namespace
}  // namespace session
