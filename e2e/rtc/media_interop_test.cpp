// Media from our stack to headless Chromium in the rig: each video codec
// encoded here (libvpx, openh264 Constrained Baseline) and decoded there, Opus
// heard, and the RTCP the browser sends back (transport-wide feedback, PLI,
// NACK) doing its work on our side.
#include <opus/opus.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>
#include <wels/codec_api.h>

#include <cmath>
#include <numbers>
#include <random>
#include <set>

#include "internal/base/format.h"
#include "internal/rtc/bandwidth_estimator.h"
#include "internal/rtc/congestion_control.h"
#include "e2e/rtc/interop_test_util.h"
#include "internal/rtc/media_engine.h"
#include "internal/rtc/playout_delay.h"
#include "internal/rtc/rtp_transceiver.h"
#include "internal/rtc/sample_track.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;
using testing::InteropTest;
using testing::relayConfig;
using testing::WaitFor;

// Encodes synthetic video and a tone in real time, sends them through the relay to the page and
// checks at both ends that they play and that the returned RTCP is acted on. ConnectWithMedia sets
// up codecs, interceptors and the pacer, then startMedia runs a video, an audio and an RTCP
// thread. The RTCP thread asks the video thread for keyframes through keyframeWanted_, and the
// pacer's target steers the encoder's bitrate. onWire sees outgoing packets and can drop video,
// with its records under wireMu_. stopMedia has to end the threads before the connection is
// released.
constexpr int kWidth = 320, kHeight = 240;
// Both are in the dynamic range, 96 to 127. onWire picks out video by kVideoPt, so it must stay
// the number registered with the engine.
constexpr uint8_t kVideoPt = 96, kOpusPt = 111;
// The encoders start at this rate, and the video thread doesn't ask for more.
constexpr int kMaxVideoBitrate = 800'000;

// Synthetic I420 frames: a moving gradient and a noisy moving block, so
// every frame differs and the encoders spend their bits.
class FrameSource {
 public:
  std::vector<uint8_t> Next() {
    // 320 x 240 x 3 / 2 is 115200 bytes: 76800 of luma, then 19200 for each chroma plane. Chroma
    // stays at 128, which is grey.
    std::vector<uint8_t> f(kWidth * kHeight * 3 / 2, 128);
    for (int y = 0; y < kHeight; y++)
      for (int x = 0; x < kWidth; x++) f[y * kWidth + x] = static_cast<uint8_t>(x + y + 3 * n_);
    // bx reaches at most 252 and by 174, so the 64-pixel block ends by column 315 and row 237,
    // inside the frame.
    int bx = (n_ * 4) % (kWidth - 64), by = (n_ * 2) % (kHeight - 64);
    for (int y = by; y < by + 64; y++)
      for (int x = bx; x < bx + 64; x++) f[y * kWidth + x] = static_cast<uint8_t>(rng_());
    n_++;
    return f;
  }

 private:
  int n_ = 0;
  // The fixed seed gives the same frames in each run.
  std::mt19937 rng_{7};
};

// What the video thread needs from a codec. A failed set-up isn't reported: Encode then returns
// empty frames, and the test fails because nothing is decoded.
class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  // One encoded frame (Annex B for H.264); empty when the encoder skipped it.
  virtual std::vector<uint8_t> Encode(const std::vector<uint8_t>& i420, bool keyframe) = 0;
  virtual void SetBitrate(int bitsPerSecond) = 0;
};

class VpxEncoder : public VideoEncoder {
 public:
  explicit VpxEncoder(bool vp9) {
    vpx_codec_iface_t* iface = vp9 ? vpx_codec_vp9_cx() : vpx_codec_vp8_cx();
    vpx_codec_enc_cfg_t& cfg = cfg_;
    ok_ = vpx_codec_enc_config_default(iface, &cfg, 0) == VPX_CODEC_OK;
    cfg.g_w = kWidth;
    cfg.g_h = kHeight;
    // One tick is one frame at 30 a second, so Encode passes pts_++ with a duration of 1.
    cfg.g_timebase = {1, 30};
    cfg.rc_target_bitrate = kMaxVideoBitrate / 1000;  // kbit/s
    cfg.rc_end_usage = VPX_CBR;
    // No look-ahead, so a frame comes out of the same call that took it in.
    cfg.g_lag_in_frames = 0;
    cfg.kf_mode = VPX_KF_DISABLED;  // keyframes when we ask
    cfg.g_threads = 1;
    ok_ = ok_ && vpx_codec_enc_init(&ctx_, iface, &cfg, 0) == VPX_CODEC_OK;
    // Must follow the init. The control serves VP9 too, and a high value gives up quality for
    // speed, which real-time encoding needs.
    if (ok_) vpx_codec_control(&ctx_, VP8E_SET_CPUUSED, 8);
  }
  ~VpxEncoder() override {
    if (ok_) vpx_codec_destroy(&ctx_);
  }
  std::vector<uint8_t> Encode(const std::vector<uint8_t>& i420, bool keyframe) override {
    std::vector<uint8_t> out;
    if (!ok_) return out;
    vpx_image_t img;
    // Wraps the buffer without a copy, so i420 must live through the encode call. Alignment 1
    // matches its rows, which have no padding.
    vpx_img_wrap(&img, VPX_IMG_FMT_I420, kWidth, kHeight, 1, const_cast<uint8_t*>(i420.data()));
    if (vpx_codec_encode(&ctx_, &img, pts_++, 1, keyframe ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME) != VPX_CODEC_OK)
      return out;
    vpx_codec_iter_t it = nullptr;
    // One call may yield several packets. Those that aren't frame data are passed over and the
    // rest are joined into one frame.
    while (const vpx_codec_cx_pkt_t* p = vpx_codec_get_cx_data(&ctx_, &it)) {
      if (p->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      auto* b = static_cast<const uint8_t*>(p->data.frame.buf);
      out.insert(out.end(), b, b + p->data.frame.sz);
    }
    return out;
  }
  void SetBitrate(int bps) override {
    if (!ok_) return;
    // libvpx counts in kbit/s, so 450000 becomes 450. The whole configuration is handed over
    // again, which is why cfg_ is kept.
    cfg_.rc_target_bitrate = static_cast<unsigned>(bps / 1000);
    (void)vpx_codec_enc_config_set(&ctx_, &cfg_);
  }

 private:
  vpx_codec_enc_cfg_t cfg_{};
  vpx_codec_ctx_t ctx_{};
  bool ok_ = false;
  vpx_codec_pts_t pts_ = 0;
};

// openh264's baseline profile, which is what Constrained Baseline decoders take.
class OpenH264Encoder : public VideoEncoder {
 public:
  OpenH264Encoder() {
    // An early return leaves ok_ false, which turns Encode and SetBitrate into no-ops.
    if (WelsCreateSVCEncoder(&enc_) != 0 || !enc_) return;
    SEncParamExt p;
    enc_->GetDefaultParams(&p);
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = kWidth;
    p.iPicHeight = kHeight;
    p.fMaxFrameRate = 30;
    p.iTargetBitrate = kMaxVideoBitrate;
    p.iMaxBitrate = kMaxVideoBitrate;
    p.iRCMode = RC_BITRATE_MODE;
    p.bEnableFrameSkip = false;
    p.uiIntraPeriod = 0;  // keyframes when we ask
    p.iSpatialLayerNum = 1;
    // The one spatial layer is the whole picture, so its size and rates repeat those set above.
    p.sSpatialLayers[0].iVideoWidth = kWidth;
    p.sSpatialLayers[0].iVideoHeight = kHeight;
    p.sSpatialLayers[0].fFrameRate = 30;
    p.sSpatialLayers[0].iSpatialBitrate = kMaxVideoBitrate;
    p.sSpatialLayers[0].iMaxSpatialBitrate = kMaxVideoBitrate;
    p.sSpatialLayers[0].uiProfileIdc = PRO_BASELINE;
    p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    ok_ = enc_->InitializeExt(&p) == 0;
    int fmt = videoFormatI420;
    ok_ = ok_ && enc_->SetOption(ENCODER_OPTION_DATAFORMAT, &fmt) == 0;
  }
  ~OpenH264Encoder() override {
    // Tests enc_ and not ok_, since an encoder that was created but failed to initialise must
    // still be destroyed.
    if (!enc_) return;
    enc_->Uninitialize();
    WelsDestroySVCEncoder(enc_);
  }
  std::vector<uint8_t> Encode(const std::vector<uint8_t>& i420, bool keyframe) override {
    std::vector<uint8_t> out;
    if (!ok_) return out;
    if (keyframe) enc_->ForceIntraFrame(true);
    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = kWidth;
    pic.iPicHeight = kHeight;
    pic.iStride[0] = kWidth;
    pic.iStride[1] = pic.iStride[2] = kWidth / 2;
    auto* base = const_cast<uint8_t*>(i420.data());
    // The planes follow one another in the buffer: luma at 0, U at 76800 and V at 96000.
    pic.pData[0] = base;
    pic.pData[1] = base + kWidth * kHeight;
    pic.pData[2] = base + kWidth * kHeight * 5 / 4;
    // In milliseconds, about 30 frames a second. The first frame gets 33.
    pic.uiTimeStamp = ts_ += 33;
    SFrameBSInfo info{};
    if (enc_->EncodeFrame(&pic, &info) != cmResultSuccess || info.eFrameType == videoFrameTypeSkip) return out;
    for (int l = 0; l < info.iLayerNum; l++) {
      const SLayerBSInfo& layer = info.sLayerInfo[l];
      size_t size = 0;
      // The NAL units of a layer lie end to end in pBsBuf, so the sum of their lengths is the
      // layer's size. A keyframe's parameter sets can come in a layer of their own, so all layers
      // are joined.
      for (int n = 0; n < layer.iNalCount; n++) size += static_cast<size_t>(layer.pNalLengthInByte[n]);
      out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + size);  // start codes included
    }
    return out;
  }
  void SetBitrate(int bps) override {
    if (!ok_) return;
    // Takes bits per second, unlike libvpx.
    SBitrateInfo info{SPATIAL_LAYER_ALL, bps};
    (void)enc_->SetOption(ENCODER_OPTION_BITRATE, &info);
  }

 private:
  ISVCEncoder* enc_ = nullptr;
  bool ok_ = false;
  long long ts_ = 0;
};

// A type other than H264 or VP9 gets the VP8 encoder.
std::unique_ptr<VideoEncoder> EncoderFor(const std::string& mime) {
  if (mime == "video/H264") return std::make_unique<OpenH264Encoder>();
  return std::make_unique<VpxEncoder>(mime == "video/VP9");
}

// The engine and the track both take their parameters from here, so that they describe the same
// variant of the codec. For H.264, packetization-mode=1 permits fragmented NAL units, which a
// frame larger than a packet needs.
std::string FmtpFor(const std::string& mime) {
  if (mime == "video/H264") return "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
  if (mime == "video/VP9") return "profile-id=0";
  return "";
}

// Counts the RTCP the browser sends, as the chain sees it, and notes the id
// the answer gave the video's playout delay.
struct RtcpCounts {
  std::atomic<int> transportCc{0}, nack{0}, pli{0};
  std::atomic<int> playoutDelayId{0};
};

// Counts without changing the traffic. The counts are shared with the test, so they can be read
// whatever the interceptor's lifetime.
class RtcpCounter : public Interceptor {
 public:
  explicit RtcpCounter(std::shared_ptr<RtcpCounts> c) : c_(std::move(c)) {}
  RtpWriteFn BindLocalStream(const StreamInfo& info, RtpWriteFn next) override {
    // Stays 0 if the extension wasn't agreed, as valid ids start at 1.
    if (info.kind == MediaKind::kVideo) c_->playoutDelayId = info.ExtensionId(kPlayoutDelayUri);
    return next;
  }
  void OnRtcp(std::span<const RtcpPacket> batch, base::SteadyTime) override {
    for (const auto& p : batch) {
      if (std::holds_alternative<TransportLayerCc>(p)) c_->transportCc++;
      if (std::holds_alternative<TransportLayerNack>(p)) c_->nack++;
      if (std::holds_alternative<PictureLossIndication>(p)) c_->pli++;
    }
  }

 private:
  std::shared_ptr<RtcpCounts> c_;
};

// What the test hook does to outgoing video on the wire (after SRTP; RTP
// headers stay readable).
enum class Drop { kNothing, kFirstFrame, kOnePercent };

class MediaInteropTest : public InteropTest {
 protected:
  // The media threads stop while the connection still exists, and the pacer closes after it. The
  // base class closes pc a second time, so Close must accept that.
  void TearDown() override {
    stopMedia();
    InteropTest::TearDown();
    if (pacer) pacer->Close();
  }

  void ConnectWithMedia(const std::string& mime, Drop drop = Drop::kNothing) {
    // Set before the new connection exists, so onWire doesn't see it change.
    drop_ = drop;
    auto engine = std::make_shared<MediaEngine>();
    // The loss tests rest on these: nack asks for resends, nack pli for a keyframe. transport-cc
    // feeds the estimator.
    std::vector<RtcpFeedback> fb = {{"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}};
    ASSERT_FALSE(engine->RegisterCodec({{mime, 90000, 0, FmtpFor(mime), fb}, kVideoPt}, MediaKind::kVideo));
    ASSERT_FALSE(engine->RegisterCodec({{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {{"transport-cc", ""}}}, kOpusPt},
                                       MediaKind::kAudio));
    auto registry = std::make_shared<InterceptorRegistry>();
    pacer = std::make_shared<LeakyBucketPacer>(base::RealClock(), PacerOptions{});
    registry->Add(NewCongestionControlFactory(
        [this](base::Clock& c) { return NewSendSideBwe(c, {.pacer = pacer}); },
        [this](std::shared_ptr<BandwidthEstimator> e) {
          // The estimator is made along with the connection, so the test receives it through this
          // callback and reads it under mu.
          std::lock_guard l(mu);
          bwe = std::move(e);
        }));
    ASSERT_FALSE(ConfigureTwccSender(*engine, *registry));
    ASSERT_FALSE(RegisterDefaultInterceptors(*engine, *registry));
    ASSERT_FALSE(ConfigurePlayoutDelay(*engine, *registry, {0ms, 100ms}));
    // The factory keeps its own reference to counts, so a later replacement of the member doesn't
    // affect this connection.
    registry->Add(FactoryOf([c = counts](base::Clock&) -> base::Result<std::shared_ptr<Interceptor>> {
      return std::shared_ptr<Interceptor>(std::make_shared<RtcpCounter>(c));
    }));
    apiOptions.mediaEngine = engine;
    apiOptions.interceptors = registry;

    video = std::make_shared<SampleTrack>(RtpCodecCapability{mime, 90000, 0, FmtpFor(mime)}, "screen0", "tavilo");
    audio = std::make_shared<SampleTrack>(RtpCodecCapability{"audio/opus", 48000, 2}, "audio0", "tavilo");
    // Connect runs this before CreateOffer, so the offer includes both media sections.
    beforeOffer = [this](PeerConnection& p) {
      auto vt = p.AddTransceiverFromTrack(video, RtpTransceiverDirection::kSendonly);
      auto at = p.AddTransceiverFromTrack(audio, RtpTransceiverDirection::kSendonly);
      ASSERT_TRUE(vt.ok() && at.ok());
      videoSender = (*vt)->Sender();
    };
    Settings s;
    s.packetFilter = [this](PacketDirection d, ByteView p) { return d == PacketDirection::kInbound || onWire(p); };
    Connect(relayConfig("turn:127.0.0.1:3478?transport=udp"), true, s);
    // Connected means the DTLS handshake is done as well as ICE. SRTP has its keys by then, so the
    // first keyframe isn't lost to set-up.
    ASSERT_TRUE(WaitFor([&] { return pc->ConnectionState() == PeerConnectionState::kConnected; }, 20s))
        << PeerConnectionStateName(pc->ConnectionState());
    startMedia(mime);
  }

  // The hook on every outgoing packet; false drops it.
  bool onWire(ByteView p) {
    // An RTP header takes at least 12 bytes and has version 2 in its top two bits, which STUN and
    // DTLS don't. A second byte from 192 to 223 marks RTCP sharing the port.
    if (p.size() < 12 || (p[0] >> 6) != 2 || (p[1] >= 192 && p[1] <= 223)) return true;  // not RTP
    // The mask removes the marker bit: the last packet of a frame has 224 here, which becomes 96.
    if ((p[1] & 0x7f) != kVideoPt) return true;
    uint16_t seq = static_cast<uint16_t>(p[2] << 8 | p[3]);
    uint32_t ts = static_cast<uint32_t>(p[4]) << 24 | p[5] << 16 | p[6] << 8 | p[7];
    std::lock_guard l(wireMu_);
    // A number seen before means a resend. This holds while a connection sends fewer than 65536
    // video packets, after which the 16-bit sequence repeats.
    bool again = !seen_.insert(seq).second;
    if (again && dropped_.count(seq)) resentAfterDrop_++;
    switch (drop_) {
      case Drop::kNothing:
        return true;
      case Drop::kFirstFrame:
        // The packets of one frame share a timestamp, so the first one seen identifies the whole
        // first frame.
        if (!firstTs_) firstTs_ = ts;
        if (ts != *firstTs_) return true;
        dropped_.insert(seq);
        return false;  // resends of it too: the browser never gets that keyframe
      case Drop::kOnePercent:
        // A resend passes and isn't counted. New packets 100, 200 and so on are dropped, and their
        // resends get through.
        if (again || ++videoPackets_ % 100 != 0) return true;
        dropped_.insert(seq);
        return false;
    }
    return true;
  }

  void startMedia(const std::string& mime) {
    videoThread_ = std::jthread([this, mime](std::stop_token st) {
      auto enc = EncoderFor(mime);
      FrameSource src;
      bool first = true;
      int64_t rate = kMaxVideoBitrate;
      auto next = std::chrono::steady_clock::now();
      while (!st.stop_requested()) {
        // Like the session, the encoder follows the estimate (less room for
        // sound): on a loaded machine the estimate falls, and a fixed rate
        // would fill the pacer's queue with seconds of video.
        int64_t want = std::clamp<int64_t>(pacer->TargetBitrate() - 100'000, 100'000, kMaxVideoBitrate);
        // A change of a tenth or less is ignored. From 800000, a want of 400000 is applied; 430000
        // after that is not, as 300000 is below 400000.
        if (std::abs(want - rate) * 10 > rate) enc->SetBitrate(static_cast<int>(rate = want));
        // The exchange takes and clears the request in one step, so several requests before a
        // frame give one keyframe. On the first frame it isn't reached, and a request already made
        // waits for the next.
        bool key = first || keyframeWanted_.exchange(false);
        first = false;
        auto frame = enc->Encode(src.Next(), key);
        if (!frame.empty()) {
          frames_++;
          (void)video->WriteSample({frame, 33333us});
        }
        // Stepped from the schedule and not from the present time, so delays don't add up. After a
        // late frame the sleep returns at once.
        next += 33333us;
        std::this_thread::sleep_until(next);
      }
    });
    audioThread_ = std::jthread([this](std::stop_token st) {
      int err = 0;
      OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err);
      if (!enc) return;
      // 960 samples are 20 ms at 48 kHz, for two interleaved channels.
      std::vector<int16_t> pcm(960 * 2);
      std::vector<uint8_t> out(4000);
      double phase = 0;
      auto next = std::chrono::steady_clock::now();
      while (!st.stop_requested()) {
        // The phase carries over between frames: 20 ms of 440 Hz is 8.8 cycles, so a restart at
        // zero would break the tone.
        for (size_t i = 0; i < 960; i++, phase += 2 * std::numbers::pi * 440 / 48000)
          pcm[2 * i] = pcm[2 * i + 1] = static_cast<int16_t>(10000 * std::sin(phase));
        int n = opus_encode(enc, pcm.data(), 960, out.data(), static_cast<opus_int32>(out.size()));
        if (n > 0) (void)audio->WriteSample({std::span<const uint8_t>(out.data(), static_cast<size_t>(n)), 20ms});
        next += 20ms;
        std::this_thread::sleep_until(next);
      }
      opus_encoder_destroy(enc);
    });
    // The session's reader: a picture loss or intra request asks for a keyframe.
    rtcpThread_ = std::jthread([this, sender = videoSender] {
      while (true) {
        // This loop ignores the stop request and ends when ReadRTCP fails, so the connection must
        // be closed before the thread is joined.
        auto batch = sender->ReadRTCP();
        if (!batch.ok()) return;
        for (const auto& p : *batch) {
          if (std::holds_alternative<PictureLossIndication>(p) || std::holds_alternative<FullIntraRequest>(p)) {
            if (std::holds_alternative<PictureLossIndication>(p)) plisRead_++;
            keyframeWanted_ = true;
          }
        }
      }
    });
  }

  // The writers stop first, then the pump, and the RTCP reader is joined after Close has released
  // it. A second call does no harm, which TearDown relies on.
  void stopMedia() {
    videoThread_ = {};
    audioThread_ = {};
    pump = {};
    if (pc) (void)pc->Close();  // ends ReadRTCP
    if (rtcpThread_.joinable()) rtcpThread_.join();
  }

  // The page's inbound-rtp entry of `kind`.
  base::Json inbound(const std::string& kind) {
    auto stats = browser().Call("mediaStats", base::Json::array());
    // A failed call gives an empty object, so a polling caller reads 0 and tries again.
    if (!stats.ok()) return base::Json::object();
    for (const auto& s : *stats)
      if (s["kind"] == kind) return s;
    return base::Json::object();
  }
  std::string pacerState() {
    // Takes wireMu_, so the caller must not hold it.
    std::lock_guard l(wireMu_);
    return base::Sprintf(" pacer: %d bit/s, %d queued, %d refused; %d frames encoded, %d dropped, %d resent",
                         pacer->TargetBitrate(), pacer->QueuedPackets(), pacer->RefusedPackets(), frames_.load(),
                         dropped_.size(), resentAfterDrop_);
  }
  int64_t framesDecoded() { return base::GetInteger(inbound("video"), "framesDecoded").value_or(0); }

  std::shared_ptr<LeakyBucketPacer> pacer;
  std::shared_ptr<BandwidthEstimator> bwe;  // guarded by mu
  std::shared_ptr<RtcpCounts> counts = std::make_shared<RtcpCounts>();
  std::shared_ptr<SampleTrack> video, audio;
  std::shared_ptr<RtpSender> videoSender;
  std::atomic<int> plisRead_{0}, frames_{0};
  std::atomic<bool> keyframeWanted_{false};
  std::mutex wireMu_;
  Drop drop_ = Drop::kNothing;
  std::set<uint16_t> seen_, dropped_;       // guarded by wireMu_
  std::optional<uint32_t> firstTs_;         // guarded by wireMu_
  uint64_t videoPackets_ = 0;               // guarded by wireMu_
  int resentAfterDrop_ = 0;                 // guarded by wireMu_
  // Declared last, so they are destroyed before the members they use. rtcpThread_ still needs the
  // connection closed first, or its join would not end.
  std::jthread videoThread_, audioThread_, rtcpThread_;
};

// One fixture serves three connections in turn, so the end of the loop resets by hand what the
// next round checks.
TEST_F(MediaInteropTest, EachVideoCodecIsDecodedAndOpusIsHeard) {
  for (std::string mime : {"video/VP8", "video/VP9", "video/H264"}) {
    SCOPED_TRACE(mime);
    ConnectWithMedia(mime);
    ASSERT_TRUE(WaitFor([&] { return framesDecoded() > 15; }, 10s)) << inbound("video").dump();
    int64_t before = framesDecoded();
    std::this_thread::sleep_for(2s);
    base::Json v = inbound("video");
    EXPECT_EQ(v["mimeType"], mime);
    // Two seconds hold about 60 frames, so asking for more than 10 leaves room for a slow machine.
    EXPECT_GT(base::GetInteger(v, "framesDecoded").value_or(0), before + 10) << v.dump();
    EXPECT_EQ(v["freezeCount"], 0) << v.dump();
    EXPECT_EQ(v["frameWidth"], kWidth);
    // Chromium takes the playout delay limits, and frames so marked decode.
    EXPECT_GT(counts->playoutDelayId.load(), 0);
    EXPECT_TRUE(WaitFor([&] { return base::GetNumber(inbound("audio"), "totalAudioEnergy").value_or(0) > 0; }, 5s))
        << inbound("audio").dump();
    EXPECT_GT(base::GetNumber(inbound("audio"), "audioLevel").value_or(0), 0) << inbound("audio").dump();

    // Chromium's transport-wide feedback reaches the estimator.
    EXPECT_GT(counts->transportCc.load(), 10);
    std::shared_ptr<BandwidthEstimator> e;
    {
      std::lock_guard l(mu);
      e = bwe;
    }
    ASSERT_TRUE(e);
    EXPECT_GT(e->GetStats().receivedBitrate, 0);
    uint64_t videoBytes = 0;
    for (const auto& o : pc->GetStats().outboundRtp)
      if (o.kind == "video") videoBytes = o.bytesSent;
    // A low bar: even at the 100 kbit/s floor the encoder aims for this much in under a second.
    EXPECT_GT(videoBytes, 10'000u);

    stopMedia();
    pump = {};
    pc.reset();
    {
      std::lock_guard l(mu);
      // The next round's pump starts from the first entry and would otherwise send this
      // connection's candidates to the new page connection.
      localCandidates.clear();
    }
    ASSERT_TRUE(browser().Call("closePc", base::Json::array()).ok());
    pacer->Close();
    // Cleared so that the next round's check proves it got an estimator of its own.
    bwe.reset();
    counts = std::make_shared<RtcpCounts>();
    browser().ClearEvents();
  }
}

// Resends of the first frame are dropped too, so the browser has to ask for a keyframe. The RTCP
// thread passes that request to the video thread, and the new keyframe gets through because its
// timestamp differs.
TEST_F(MediaInteropTest, LostKeyframeBringsAPictureLossIndicationToReadRtcp) {
  ConnectWithMedia("video/VP8", Drop::kFirstFrame);
  ASSERT_TRUE(WaitFor([&] { return plisRead_ > 0; }, 10s)) << inbound("video").dump();
  // Seen in the interceptor chain as well as by ReadRTCP, which plisRead_ counted.
  EXPECT_GT(counts->pli.load(), 0);
  // The keyframe sent in answer is decoded, and what follows it.
  EXPECT_TRUE(WaitFor([&] { return framesDecoded() > 10; }, 10s)) << inbound("video").dump();
  std::lock_guard l(wireMu_);
  EXPECT_FALSE(dropped_.empty());
}

TEST_F(MediaInteropTest, NackedPacketsAreResentFromTheHistory) {
  ConnectWithMedia("video/VP8", Drop::kOnePercent);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard l(wireMu_);
    // The third drop comes at the 300th new video packet, so this takes some seconds of video.
    return resentAfterDrop_ >= 3;
  }, 15s)) << inbound("video").dump() << pacerState();
  EXPECT_GT(counts->nack.load(), 0);
  // Repaired: the stream keeps decoding without asking for keyframes.
  int64_t before = framesDecoded();
  EXPECT_TRUE(WaitFor([&] { return framesDecoded() > before + 30; }, 5s));
  std::lock_guard l(wireMu_);
  // Half is enough, since the latest drops may not have been resent yet: with 7 dropped, 3 resends
  // pass.
  EXPECT_GE(resentAfterDrop_, static_cast<int>(dropped_.size()) / 2) << dropped_.size() << " dropped";
}

}  // namespace
}  // namespace rtc
