// The Media Foundation encoder over this platform's openh264 transform
// against openh264 called directly with the same settings on the same 1920x1080
// desktop frames. Both start from BGRA: ours converts in the layer, the
// direct run converts to I420 with the same conversion in the same bands on
// threads kept from frame to frame (as the layer's are), and both are driven
// by the same per-frame QP controller. Medians of 9 runs, the order
// alternating, printed as milliseconds per frame.
//
//   mfenc_bench [--frames N] [--bitrate BPS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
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

// Milliseconds per frame through NewMediaFoundation.
double ours(const std::vector<std::vector<uint8_t>>& bgra, int frames, int bitrate) {
  auto enc = encode::NewMediaFoundation(
      {.Width = kW, .Height = kH, .Level = kLevel, .Bitrate = bitrate, .Framerate = kFps}, true);
  if (!enc.ok()) {
    fprintf(stderr, "%s\n", enc.error().Text().c_str());
    exit(1);
  }
  const auto start = Clock::now();
  for (int i = 0; i < frames; ++i) {
    const auto& px = bgra[size_t(i) % bgra.size()];
    auto au = (*enc)->Encode({.Pix = px, .Width = kW, .Height = kH, .Stride = kW * 4}, i == 0);
    if (!au.ok()) {
      fprintf(stderr, "%s\n", au.error().Text().c_str());
      exit(1);
    }
  }
  return ms(start, Clock::now()) / frames;
}

// Milliseconds per frame through openh264's own encoder.
double direct(const std::vector<std::vector<uint8_t>>& bgra, int frames, int bitrate) {
  ISVCEncoder* enc = nullptr;
  WelsCreateSVCEncoder(&enc);
  int quiet = WELS_LOG_QUIET;
  enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  encode::qpControl rc = encode::newQPControl(kW, kH, bitrate, kFps);
  // Started at the transform's first QP and given the controller's QP before
  // each frame, as the layer gives it to the transform: one call of the
  // controller a frame on both sides.
  int qp = 26;
  SEncParamExt p = platform::mf::OpenH264Params(enc, kW, kH, kFps, bitrate, kLevel, true, qp);
  if (enc->InitializeExt(&p) != 0) {
    fprintf(stderr, "openh264 refused the settings\n");
    exit(1);
  }
  std::vector<uint8_t> i420(size_t(kW) * kH * 3 / 2);
  const encode::Planes planes = encode::I420Planes(i420.data(), kW, kH);
  const auto bands = mfencBands(kW, kH, std::thread::hardware_concurrency());
  base::PartWorkers workers(int(bands.size()));
  const auto start = Clock::now();
  for (int i = 0; i < frames; ++i) {
    const auto& px = bgra[size_t(i) % bgra.size()];
    workers.Run(int(bands.size()), [&](int k) {
      encode::ConvertRows(px.data(), kW * 4, kW, bands[size_t(k)].first, bands[size_t(k)].second,
                          planes);
    });
    const int next = rc.next();
    if (next != qp) {
      qp = next;
      p.sSpatialLayers[0].iDLayerQp = qp;
      enc->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &p);
    }
    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = kW;
    pic.iPicHeight = kH;
    pic.iStride[0] = kW;
    pic.iStride[1] = pic.iStride[2] = kW / 2;
    pic.pData[0] = planes.y;
    pic.pData[1] = planes.u;
    pic.pData[2] = planes.v;
    pic.uiTimeStamp = i * 1000 / kFps;
    SFrameBSInfo info{};
    if (enc->EncodeFrame(&pic, &info) != cmResultSuccess) {
      fprintf(stderr, "openh264 failed a frame\n");
      exit(1);
    }
    rc.update(info.iFrameSizeInBytes, info.eFrameType == videoFrameTypeIDR);
  }
  const double per = ms(start, Clock::now()) / frames;
  enc->Uninitialize();
  WelsDestroySVCEncoder(enc);
  return per;
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 120;
  int bitrate = 8'000'000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--frames")) frames = atoi(argv[i + 1]);
    if (!strcmp(argv[i], "--bitrate")) bitrate = atoi(argv[i + 1]);
  }
  std::vector<std::vector<uint8_t>> bgra;
  for (int t = 0; t < kDistinct; ++t) bgra.push_back(DesktopFrame(kW, kH, t));
  std::vector<double> a, b;
  for (int run = 0; run < 9; ++run) {  // interleaved, so a burst of load hits both
    if (run % 2 == 0) {
      a.push_back(ours(bgra, frames, bitrate));
      b.push_back(direct(bgra, frames, bitrate));
    } else {
      b.push_back(direct(bgra, frames, bitrate));
      a.push_back(ours(bgra, frames, bitrate));
    }
  }
  printf("media foundation over openh264 1920x1080: median %.2f ms per frame\n", median(a));
  printf("openh264 direct 1920x1080: median %.2f ms per frame\n", median(b));
  return 0;
}
