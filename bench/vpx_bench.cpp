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
#include "bench/vpx_direct.h"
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
    open = vpxDirectOpen(*lib, &ctx, vp9, kW, kH, threads, bitrate);
    return open;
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
