// Our VP8 and VP9 wrappers against libvpx's own vpxenc on the same 300
// desktop frames with the same settings. vpxenc reads them as I420 y4m from
// /dev/shm and writes to /dev/null, timed as the wall time of its whole run;
// ours encodes the BGRA frames and takes its conversion time apart. Medians
// of 3 runs, printed as milliseconds per frame.
//
//   vpx_bench [--frames N] [--bitrate BPS]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/desktop_frames.h"
#include "internal/encode/convert.h"
#include "internal/encode/vpxw_internal.h"

namespace {

constexpr int kW = 1920, kH = 1080, kFps = 30, kDistinct = 60;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 300;
  int bitrate = 4'000'000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--frames")) frames = atoi(argv[i + 1]);
    if (!strcmp(argv[i], "--bitrate")) bitrate = atoi(argv[i + 1]);
  }
  if (system("command -v vpxenc >/dev/null") != 0) {
    fprintf(stderr, "vpxenc is not installed (Debian package vpx-tools)\n");
    return 1;
  }
  const int threads = vpxw_threads();
  std::vector<std::vector<uint8_t>> bgra;
  for (int t = 0; t < kDistinct; ++t) bgra.push_back(DesktopFrame(kW, kH, t));

  // The same pictures as I420, through the conversion the encoder uses.
  const std::string y4m = "/dev/shm/tavilo-vpx-bench-" + std::to_string(getpid()) + ".y4m";
  {
    FILE* f = fopen(y4m.c_str(), "wb");
    if (!f) {
      perror(y4m.c_str());
      return 1;
    }
    fprintf(f, "YUV4MPEG2 W%d H%d F%d:1 Ip A1:1 C420jpeg\n", kW, kH, kFps);
    std::vector<uint8_t> i420(size_t(kW) * kH * 3 / 2);
    const encode::Planes p = encode::I420Planes(i420.data(), kW, kH);
    for (int i = 0; i < frames; ++i) {
      encode::ConvertRows(bgra[size_t(i % kDistinct)].data(), kW * 4, kW, 0, kH, p);
      fputs("FRAME\n", f);
      fwrite(i420.data(), 1, i420.size(), f);
    }
    fclose(f);
  }

  printf("%d frames of %dx%d at %d fps, %d bit/s, %d threads\n", frames, kW, kH, kFps, bitrate,
         threads);
  printf("%-5s %12s %14s %16s %10s\n", "codec", "vpxenc ms", "ours ms", "ours-conv ms", "ratio");
  for (int vp9 : {1, 0}) {
    const int kbps = int(vpxw_target_kbps(bitrate));
    std::string cmd = std::string("vpxenc --quiet --codec=") + (vp9 ? "vp9" : "vp8") +
                      " --rt --passes=1 --lag-in-frames=0 --drop-frame=0 --resize-allowed=0"
                      " --error-resilient=0 --profile=0 --end-usage=cbr --target-bitrate=" +
                      std::to_string(kbps) + " --min-q=2 --max-q=" + (vp9 ? "63" : "56") +
                      " --undershoot-pct=50 --overshoot-pct=50 --buf-sz=1000"
                      " --buf-initial-sz=500 --buf-optimal-sz=600 --disable-kf"
                      " --timebase=1/90000 --fps=30/1 --threads=" +
                      std::to_string(vp9 ? threads : 1);  // ours runs VP8 on one thread
    if (vp9) {
      cmd += " --cpu-used=8 --tune-content=screen --row-mt=1 --tile-columns=" +
             std::to_string(vpxw_tile_columns(kW, threads)) +
             " --aq-mode=3 --noise-sensitivity=0 --color-space=bt601 --max-intra-rate=300";
    } else {
      cmd += " --cpu-used=-10 --screen-content-mode=1 --static-thresh=1 --noise-sensitivity=0"
             " --token-parts=2 --max-intra-rate=900";
    }
    cmd += " -o /dev/null " + y4m;

    std::vector<double> theirs, ours, oursNoConv;
    for (int run = 0; run < 3; ++run) {
      const auto a = std::chrono::steady_clock::now();
      if (system(cmd.c_str()) != 0) {
        fprintf(stderr, "vpxenc failed: %s\n", cmd.c_str());
        return 1;
      }
      theirs.push_back(seconds(a, std::chrono::steady_clock::now()) * 1000 / frames);

      char reason[VPXW_REASON_SIZE] = "";
      const auto b = std::chrono::steady_clock::now();
      vpxw_encoder* e = vpxw_open(vp9, kW, kH, bitrate, kFps, reason);
      if (!e) {
        fprintf(stderr, "open: %s\n", reason);
        return 1;
      }
      double convert = 0;
      for (int i = 0; i < frames; ++i) {
        const uint8_t* data;
        int64_t len;
        if (!vpxw_encode(e, bgra[size_t(i % kDistinct)].data(), kW * 4, i == 0, &data, &len,
                         reason)) {
          fprintf(stderr, "encode: %s\n", reason);
          return 1;
        }
        convert += double(vpxw_last_convert_ns(e)) / 1e9;
      }
      vpxw_close(e);
      const double total = seconds(b, std::chrono::steady_clock::now());
      ours.push_back(total * 1000 / frames);
      oursNoConv.push_back((total - convert) * 1000 / frames);
    }
    const double t = median(theirs), o = median(ours), n = median(oursNoConv);
    printf("%-5s %12.2f %14.2f %16.2f %9.3fx\n", vp9 ? "VP9" : "VP8", t, o, n, n / t);
  }
  unlink(y4m.c_str());
  return 0;
}
