// Our VP8 and VP9 wrappers against libvpx called directly, in this process,
// the way vpxenc calls it for the same flags (--rt --passes=1
// --lag-in-frames=0 --end-usage=cbr ... as listed in referenceConfig), on
// the same I420 frames from the same library file, on the same threads.
// Both are timed the same way: wall and process CPU time around the encode
// loop only, runs interleaved (the order turns each run), medians with
// ranges. A third line adds our wrapper fed the BGRA desktop frames, our
// conversion included, for reference.
//
//   vpx_bench [--frames N] [--runs N] [--bitrate BPS]
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <vpx/vp8cx.h>

#include "bench/desktop_frames.h"
#include "internal/encode/convert.h"
#include "internal/encode/vpxw_internal.h"

namespace {

constexpr int kW = 1920, kH = 1080, kFps = 30, kDistinct = 60;

double nowMs(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

struct series {
  std::vector<double> wall, cpu;
  int64_t bytes = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// libvpx directly, configured as vpxenc configures it for our flags.
struct reference {
  const vpxw_lib* lib;
  vpx_codec_ctx_t ctx{};
  bool open = false;
  int64_t pts = 0;

  ~reference() {
    if (open) lib->destroy(&ctx);
  }

  bool start(bool vp9, int threads, int bitrate) {
    vpx_codec_iface_t* iface = vp9 ? lib->vp9_cx() : lib->vp8_cx();
    vpx_codec_enc_cfg_t c;
    if (lib->enc_config_default(iface, &c, 0) != VPX_CODEC_OK) return false;
    // --threads --profile=0 --timebase=1/90000 --error-resilient=0
    // --passes=1 --lag-in-frames=0 --drop-frame=0 --resize-allowed=0
    // --end-usage=cbr --target-bitrate --min-q=2 --max-q --undershoot-pct=50
    // --overshoot-pct=50 --buf-sz=1000 --buf-initial-sz=500
    // --buf-optimal-sz=600 --disable-kf --kf-min-dist=0 --kf-max-dist=2147483647
    c.g_threads = unsigned(threads);
    c.g_profile = 0;
    c.g_w = kW;
    c.g_h = kH;
    c.g_timebase = {1, 90000};
    c.g_error_resilient = 0;
    c.g_pass = VPX_RC_ONE_PASS;
    c.g_lag_in_frames = 0;
    c.rc_dropframe_thresh = 0;
    c.rc_resize_allowed = 0;
    c.rc_end_usage = VPX_CBR;
    c.rc_target_bitrate = vpxw_target_kbps(bitrate);
    c.rc_min_quantizer = 2;
    c.rc_max_quantizer = vp9 ? 63 : 56;
    c.rc_undershoot_pct = 50;
    c.rc_overshoot_pct = 50;
    c.rc_buf_sz = 1000;
    c.rc_buf_initial_sz = 500;
    c.rc_buf_optimal_sz = 600;
    c.kf_mode = VPX_KF_DISABLED;
    c.kf_min_dist = 0;
    c.kf_max_dist = 2147483647;
    if (lib->enc_init_ver(&ctx, iface, &c, 0, lib->abi) != VPX_CODEC_OK) return false;
    open = true;
    struct control {
      int id, value;
    };
    // --cpu-used=8 --tune-content=screen --row-mt=1 --tile-columns
    // --aq-mode=3 --noise-sensitivity=0 --color-space=bt601 --color-range=0
    // --max-intra-rate=300
    const control vp9Controls[] = {{VP8E_SET_CPUUSED, 8},
                                   {VP9E_SET_TUNE_CONTENT, VP9E_CONTENT_SCREEN},
                                   {VP9E_SET_ROW_MT, 1},
                                   {VP9E_SET_TILE_COLUMNS, vpxw_tile_columns(kW, threads)},
                                   {VP9E_SET_AQ_MODE, 3},
                                   {VP9E_SET_NOISE_SENSITIVITY, 0},
                                   {VP9E_SET_COLOR_SPACE, VPX_CS_BT_601},
                                   {VP9E_SET_COLOR_RANGE, VPX_CR_STUDIO_RANGE},
                                   {VP8E_SET_MAX_INTRA_BITRATE_PCT, 300}};
    // --cpu-used=-10 --screen-content-mode=1 --static-thresh=1
    // --noise-sensitivity=0 --token-parts=2 --max-intra-rate=900
    const control vp8Controls[] = {{VP8E_SET_CPUUSED, -10},
                                   {VP8E_SET_SCREEN_CONTENT_MODE, 1},
                                   {VP8E_SET_STATIC_THRESHOLD, 1},
                                   {VP8E_SET_NOISE_SENSITIVITY, 0},
                                   {VP8E_SET_TOKEN_PARTITIONS, VP8_FOUR_TOKENPARTITION},
                                   {VP8E_SET_MAX_INTRA_BITRATE_PCT, 900}};
    const control* cs = vp9 ? vp9Controls : vp8Controls;
    const size_t n = vp9 ? std::size(vp9Controls) : std::size(vp8Controls);
    for (size_t i = 0; i < n; ++i) {
      if (lib->control(&ctx, cs[i].id, cs[i].value) != VPX_CODEC_OK) return false;
    }
    return true;
  }

  // Like vpxenc: encode, then walk the packets (vpxenc writes them out; the
  // sizes are summed here).
  bool encode(const vpx_image_t* img, bool key, int64_t* bytes) {
    if (lib->encode(&ctx, img, pts, 90000 / kFps, key ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME) !=
        VPX_CODEC_OK) {
      return false;
    }
    pts += 90000 / kFps;
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* pkt = lib->get_cx_data(&ctx, &iter)) {
      if (pkt->kind == VPX_CODEC_CX_FRAME_PKT) *bytes += int64_t(pkt->data.frame.sz);
    }
    return true;
  }
};

// A vpx_image_t over one I420 buffer of kW x kH.
vpx_image_t imageOver(uint8_t* buf) {
  vpx_image_t img{};
  img.fmt = VPX_IMG_FMT_I420;
  img.cs = VPX_CS_BT_601;
  img.range = VPX_CR_STUDIO_RANGE;
  img.w = img.d_w = kW;
  img.h = img.d_h = kH;
  img.bit_depth = 8;
  img.x_chroma_shift = img.y_chroma_shift = 1;
  img.planes[VPX_PLANE_Y] = buf;
  img.planes[VPX_PLANE_U] = buf + kW * kH;
  img.planes[VPX_PLANE_V] = buf + kW * kH + (kW / 2) * (kH / 2);
  img.stride[VPX_PLANE_Y] = kW;
  img.stride[VPX_PLANE_U] = img.stride[VPX_PLANE_V] = kW / 2;
  img.bps = 12;
  return img;
}

void report(const char* codec, const char* who, const series& s, int frames) {
  const auto [wlo, whi] = std::minmax_element(s.wall.begin(), s.wall.end());
  const auto [clo, chi] = std::minmax_element(s.cpu.begin(), s.cpu.end());
  printf("%s %s: median %.3f ms (range %.3f to %.3f), CPU median %.3f ms (range %.3f to %.3f), "
         "%.0f bytes a frame\n",
         codec, who, median(s.wall), *wlo, *whi, median(s.cpu), *clo, *chi,
         double(s.bytes) / double(frames) / double(s.wall.size()));
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 300, runs = 7, bitrate = 4'000'000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--frames")) frames = std::max(1, atoi(argv[i + 1]));
    if (!strcmp(argv[i], "--runs")) runs = std::max(1, atoi(argv[i + 1]));
    if (!strcmp(argv[i], "--bitrate")) bitrate = atoi(argv[i + 1]);
  }
  char reason[VPXW_REASON_SIZE] = "";
  // The library our wrapper loads: load it once more for the direct calls.
  static vpxw_lib lib;
  std::string self(4096, 0);
  const ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
  self.resize(n > 0 ? size_t(n) : 0);
  const std::string path = self.substr(0, self.rfind('/') + 1) + "tavilo-vpx.so";
  if (!vpxw_load_path(&lib, path.c_str(), reason)) {
    fprintf(stderr, "%s\n", reason);
    return 1;
  }

  std::vector<std::vector<uint8_t>> bgra, i420;
  const size_t pictureBytes = size_t(kW) * kH * 3 / 2;
  for (int t = 0; t < kDistinct; ++t) {
    bgra.push_back(DesktopFrame(kW, kH, t));
    i420.emplace_back(pictureBytes);
    encode::ConvertRows(bgra.back().data(), kW * 4, kW, 0, kH,
                        encode::I420Planes(i420.back().data(), kW, kH));
  }

  const int threads = vpxw_threads();
  printf("%d frames of %dx%d at %d fps, %d bit/s, %d runs interleaved; per frame, encode loop only\n",
         frames, kW, kH, kFps, bitrate, runs);
  for (int vp9 : {1, 0}) {
    const char* codec = vp9 ? "VP9" : "VP8";
    // Our wrapper's thread count: VP9 on every processor up to eight, VP8 on one.
    char probe[VPXW_REASON_SIZE] = "";
    vpxw_encoder* sample = vpxw_open_lib(&lib, threads, vp9, kW, kH, bitrate, kFps, probe);
    if (!sample) {
      fprintf(stderr, "open: %s\n", probe);
      return 1;
    }
    vpxw_close(sample);
    const int encThreads = vp9 ? std::clamp(threads, 1, 8) : 1;
    printf("%s on %d threads\n", codec, encThreads);

    series theirs, ours, oursBgra;
    enum contestant { kTheirs, kOurs, kOursBgra };
    for (int run = 0; run < runs; ++run) {
      for (int k = 0; k < 3; ++k) {
        const contestant who = contestant((run + k) % 3);
        std::vector<uint8_t> buf(pictureBytes);
        vpx_image_t img = imageOver(buf.data());
        reference ref{&lib};
        vpxw_encoder* e = nullptr;
        if (who == kTheirs) {
          if (!ref.start(vp9, encThreads, bitrate)) {
            fprintf(stderr, "libvpx open failed\n");
            return 1;
          }
        } else {
          e = vpxw_open_lib(&lib, threads, vp9, kW, kH, bitrate, kFps, reason);
          if (!e) {
            fprintf(stderr, "open: %s\n", reason);
            return 1;
          }
        }
        series& s = who == kTheirs ? theirs : who == kOurs ? ours : oursBgra;
        double wall = 0, cpu = 0;
        for (int i = 0; i < frames; ++i) {
          const size_t f = size_t(i % kDistinct);
          // Filling the picture is outside the timing for both.
          if (who == kTheirs) memcpy(buf.data(), i420[f].data(), pictureBytes);
          if (who == kOurs) memcpy(vpxw_picture(e)->planes[VPX_PLANE_Y], i420[f].data(), pictureBytes);
          const double w0 = nowMs(CLOCK_MONOTONIC), c0 = nowMs(CLOCK_PROCESS_CPUTIME_ID);
          bool ok = true;
          const uint8_t* data;
          int64_t len = 0;
          if (who == kTheirs) {
            ok = ref.encode(&img, i == 0, &s.bytes);
          } else if (who == kOurs) {
            ok = vpxw_encode_picture(e, i == 0, &data, &len, reason) == 1;
          } else {
            ok = vpxw_encode(e, bgra[f].data(), kW * 4, i == 0, &data, &len, reason) == 1;
          }
          cpu += nowMs(CLOCK_PROCESS_CPUTIME_ID) - c0;
          wall += nowMs(CLOCK_MONOTONIC) - w0;
          if (!ok) {
            fprintf(stderr, "%s encode failed: %s\n", codec, reason);
            return 1;
          }
          s.bytes += len;
        }
        vpxw_close(e);
        s.wall.push_back(wall / frames);
        s.cpu.push_back(cpu / frames);
      }
    }
    report(codec, "libvpx direct", theirs, frames);
    report(codec, "ours", ours, frames);
    report(codec, "ours from BGRA, our conversion included", oursBgra, frames);
    printf("%s ours / libvpx direct: %.3fx wall, %.3fx CPU; %s\n", codec,
           median(ours.wall) / median(theirs.wall), median(ours.cpu) / median(theirs.cpu),
           ours.bytes == theirs.bytes ? "the same bytes" : "DIFFERENT bytes: the settings differ");
  }
  return 0;
}
