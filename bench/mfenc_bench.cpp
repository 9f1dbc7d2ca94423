// The Media Foundation encoder over this platform's openh264 transform
// against openh264 called directly with the same settings on the same 1920x1080
// desktop frames. Both start from BGRA and convert with the same conversion
// in the same bands: ours to NV12 in the layer, on its band threads (a Media
// Foundation transform takes NV12; openh264's transform then splits the
// chroma), the direct run to the I420 that openh264 takes, on threads kept
// from frame to frame (base::PartWorkers), as a direct caller would. Both
// are driven by the same per-frame QP controller. The two encoders are open side by side and take
// each frame in turn, the order alternating from frame to frame, so that a
// burst of load on the machine lands on both; medians of 9 runs, printed as
// milliseconds per frame.
//
//   mfenc_bench [--frames N] [--bitrate BPS] [--side ours|direct]
//
// --side runs that side alone, for a profiler.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <wels/codec_api.h>

#include "bench/desktop_frames.h"
#include "internal/base/part_workers.h"
#include "internal/encode/convert.h"
#include "internal/encode/encoder.h"
#include "internal/encode/mfenc_internal.h"
#include "internal/encode/qp_control.h"
#include "internal/platform/mf/openh264_transform.h"

namespace {

constexpr int kW = 1920, kH = 1080, kFps = 30, kLevel = 40, kDistinct = 60;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

using Clock = std::chrono::steady_clock;
double ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "%s\n", what);
  exit(1);
}

// One side: an encoder open for a run, taking one frame a call.
class side {
 public:
  virtual ~side() = default;
  virtual void frame(const std::vector<uint8_t>& bgra, int i) = 0;
};

// Through NewMediaFoundation.
class ours final : public side {
 public:
  explicit ours(int bitrate) {
    auto enc = encode::NewMediaFoundation(
        {.Width = kW, .Height = kH, .Level = kLevel, .Bitrate = bitrate, .Framerate = kFps}, true);
    if (!enc.ok()) fail(enc.error().Text().c_str());
    enc_ = std::move(*enc);
  }
  void frame(const std::vector<uint8_t>& px, int i) override {
    auto au = enc_->Encode({.Pix = px, .Width = kW, .Height = kH, .Stride = kW * 4}, i == 0);
    if (!au.ok()) fail(au.error().Text().c_str());
  }

 private:
  std::unique_ptr<encode::Encoder> enc_;
};

// Through openh264's own encoder.
class direct final : public side {
 public:
  explicit direct(int bitrate)
      : rc_(encode::newQPControl(kW, kH, bitrate, kFps)),
        i420_(size_t(kW) * kH * 3 / 2),
        planes_(encode::I420Planes(i420_.data(), kW, kH)),
        bands_(mfencBands(kW, kH, std::thread::hardware_concurrency())),
        workers_(int(bands_.size())) {
    WelsCreateSVCEncoder(&enc_);
    int quiet = WELS_LOG_QUIET;
    enc_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    // Started at the transform's first QP and given the controller's QP
    // before each frame, as the layer gives it to the transform: one call of
    // the controller a frame on both sides.
    p_ = platform::mf::OpenH264Params(enc_, kW, kH, kFps, bitrate, kLevel, true, qp_);
    if (enc_->InitializeExt(&p_) != 0) fail("openh264 refused the settings");
  }
  ~direct() override {
    enc_->Uninitialize();
    WelsDestroySVCEncoder(enc_);
  }
  void frame(const std::vector<uint8_t>& px, int i) override {
    workers_.Run(int(bands_.size()), [&](int k) {
      encode::ConvertRows(px.data(), kW * 4, kW, bands_[size_t(k)].first, bands_[size_t(k)].second, planes_);
    });
    const int next = rc_.next();
    if (next != qp_) {
      qp_ = next;
      p_.sSpatialLayers[0].iDLayerQp = qp_;
      enc_->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &p_);
    }
    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = kW;
    pic.iPicHeight = kH;
    pic.iStride[0] = kW;
    pic.iStride[1] = pic.iStride[2] = kW / 2;
    pic.pData[0] = planes_.y;
    pic.pData[1] = planes_.u;
    pic.pData[2] = planes_.v;
    pic.uiTimeStamp = i * 1000 / kFps;
    SFrameBSInfo info{};
    if (enc_->EncodeFrame(&pic, &info) != cmResultSuccess) fail("openh264 failed a frame");
    rc_.update(info.iFrameSizeInBytes, info.eFrameType == videoFrameTypeIDR);
  }

 private:
  ISVCEncoder* enc_ = nullptr;
  encode::qpControl rc_;
  int qp_ = 26;
  SEncParamExt p_{};
  std::vector<uint8_t> i420_;
  encode::Planes planes_;
  std::vector<std::pair<int32_t, int32_t>> bands_;
  base::PartWorkers workers_;
};

// Milliseconds per frame of each side given (null: not run) over one run.
void run(const std::vector<std::vector<uint8_t>>& bgra, int frames, side* a, side* b,
         double* perA, double* perB) {
  double sum[2] = {0, 0};
  side* sides[2] = {a, b};
  for (int i = 0; i < frames; ++i) {
    const auto& px = bgra[size_t(i) % bgra.size()];
    for (int k = 0; k < 2; ++k) {
      const int s = (i + k) % 2;
      if (!sides[s]) continue;
      const auto t = Clock::now();
      sides[s]->frame(px, i);
      sum[s] += ms(t, Clock::now());
    }
  }
  *perA = sum[0] / frames;
  *perB = sum[1] / frames;
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 120;
  int bitrate = 8'000'000;
  const char* only = "";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--frames")) frames = atoi(argv[i + 1]);
    if (!strcmp(argv[i], "--bitrate")) bitrate = atoi(argv[i + 1]);
    if (!strcmp(argv[i], "--side")) only = argv[i + 1];
  }
  std::vector<std::vector<uint8_t>> bgra;
  for (int t = 0; t < kDistinct; ++t) bgra.push_back(DesktopFrame(kW, kH, t));
  if (only[0]) {
    const bool o = !strcmp(only, "ours");
    std::unique_ptr<side> s = o ? std::unique_ptr<side>(new ours(bitrate))
                                : std::unique_ptr<side>(new direct(bitrate));
    double per = 0, none = 0;
    run(bgra, frames, s.get(), nullptr, &per, &none);
    printf("%s 1920x1080: %.2f ms per frame\n", only, per);
    return 0;
  }
  std::vector<double> a, b;
  for (int r = 0; r < 9; ++r) {
    ours o(bitrate);
    direct d(bitrate);
    double perA = 0, perB = 0;
    run(bgra, frames, &o, &d, &perA, &perB);
    a.push_back(perA);
    b.push_back(perB);
  }
  printf("media foundation over openh264 1920x1080: median %.2f ms per frame\n", median(a));
  printf("openh264 direct 1920x1080: median %.2f ms per frame\n", median(b));
  return 0;
}
