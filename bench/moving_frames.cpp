// Capture, scaling, conversion and encode of a moving screen measured alone:
// the stages the agent's media pipeline runs for each frame, without the
// session around them. Opens the desktop of $DISPLAY (bench/
// agent_session_bench.js runs it on the session's virtual display while
// xprobe repaints it), takes --frames pictures at --fps a second (the rate
// the session sent at, so that as many of them repeat the picture before),
// scales them to --size when that is smaller, and encodes them with the
// encoder the agent's factory gives for --codec at --bitrate and 30 frames a
// second, as the pipeline's runs. Prints the process CPU time per frame over
// the counted frames, which counts every encoder and conversion thread, as
// the agent's figure does.
//
//   moving_frames [--codec H264|VP9|VP8] [--size WxH] [--bitrate BPS] [--frames N] [--fps F]
#include <X11/Xlib.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "internal/desktop/windows.h"
#include "internal/session/encoder_factory.h"
#include "internal/session/frame_scaler.h"

namespace {

double cpuMs() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  auto ms = [](timeval t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

double threadMs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  std::string codecName = "H264";
  int w = 0, h = 0, frames = 300;
  int64_t bitrate = 6'000'000;
  double fps = 30;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--codec")) codecName = argv[i + 1];
    if (!strcmp(argv[i], "--size")) sscanf(argv[i + 1], "%dx%d", &w, &h);
    if (!strcmp(argv[i], "--bitrate")) bitrate = atoll(argv[i + 1]);
    if (!strcmp(argv[i], "--frames")) frames = std::max(1, atoi(argv[i + 1]));
    if (!strcmp(argv[i], "--fps")) fps = std::clamp(atof(argv[i + 1]), 1.0, 30.0);
  }
  XInitThreads();
  auto opened = desktop::Open("");
  if (!opened.ok()) {
    fprintf(stderr, "moving_frames: %s\n", opened.error().Text().c_str());
    return 1;
  }
  desktop::Desktop& d = **opened;
  auto* views = dynamic_cast<desktop::PictureView*>(&d);
  std::shared_ptr<session::EncoderFactory> factory = session::NewEncoderFactory();
  std::shared_ptr<session::EncoderFactory> f = factory->ForSession() ? factory->ForSession() : factory;
  const session::Codec* codec = nullptr;
  const std::vector<session::Codec> codecs = f->Codecs();
  for (const session::Codec& c : codecs) {
    if (c.Name == codecName) {
      codec = &c;
      break;
    }
  }
  if (!codec) {
    fprintf(stderr, "moving_frames: no %s encoder here\n", codecName.c_str());
    return 1;
  }

  session::frameScaler scaler;
  std::unique_ptr<encode::Encoder> enc;
  double capture = 0, scale = 0, encodeMs = 0, captureCpu = 0, cpuFrom = 0;
  int64_t bytes = 0;
  int repeats = 0;  // captures the desktop reported no change for
  int outW = 0, outH = 0;
  auto next = std::chrono::steady_clock::now();
  // The first frames open the encoder and warm the buffers; they are not counted.
  const int warm = 10;
  for (int i = 0; i < frames + warm; ++i) {
    next += std::chrono::nanoseconds(int64_t(1e9 / fps));
    std::this_thread::sleep_until(next);
    if (i == warm) cpuFrom = cpuMs();
    const double t0 = threadMs();
    const auto a = std::chrono::steady_clock::now();
    const double damage = d.TakeDamage();
    // Read in place where the desktop shows its picture, as the pipeline does.
    base::Result<desktop::FrameView> got =
        views ? views->CaptureView() : [&]() -> base::Result<desktop::FrameView> {
          ASSIGN_OR_RETURN(desktop::Frame f, d.Capture());
          return desktop::FrameView{f.Pix, f.Width, f.Height, f.Stride};
        }();
    if (!got.ok()) {
      fprintf(stderr, "moving_frames: capture: %s\n", got.error().Text().c_str());
      return 1;
    }
    const double t1 = threadMs();
    const auto b = std::chrono::steady_clock::now();
    encode::Frame picture{got->Pix, got->Width, got->Height, got->Stride};
    const int ow = w > 0 && w < got->Width ? w : got->Width;
    const int oh = h > 0 && h < got->Height ? h : got->Height;
    outW = ow;
    outH = oh;
    if (ow != got->Width || oh != got->Height) picture = {scaler.scale(picture, ow, oh), ow, oh, ow * 4};
    const auto c = std::chrono::steady_clock::now();
    if (!enc) {
      auto made = f->New(*codec, ow, oh, bitrate, 30);
      if (!made.ok()) {
        fprintf(stderr, "moving_frames: encoder: %s\n", made.error().Text().c_str());
        return 1;
      }
      enc = std::move(*made);
    }
    auto units = enc->Encode(picture, i == 0);
    if (!units.ok()) {
      fprintf(stderr, "moving_frames: encode: %s\n", units.error().Text().c_str());
      return 1;
    }
    const auto e = std::chrono::steady_clock::now();
    if (i < warm) continue;
    if (damage == 0) repeats++;
    for (const encode::AccessUnit& u : *units) bytes += int64_t(u.Data.size());
    captureCpu += t1 - t0;
    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    capture += ms(b - a);
    scale += ms(c - b);
    encodeMs += ms(e - c);
  }
  const double cpu = cpuMs() - cpuFrom;
  printf("alone: %s %dx%d of %dx%d, %d frames (%d unchanged), %.0f kbit a frame\n", enc->Name().c_str(),
         outW, outH, d.Screen().Width, d.Screen().Height, frames, repeats,
         double(bytes) * 8 / frames / 1e3);
  printf("alone per frame: capture %.2f ms (CPU %.2f ms), scale %.2f ms, conversion and encode %.2f ms\n",
         capture / frames, captureCpu / frames, scale / frames, encodeMs / frames);
  printf("alone CPU per frame: %.2f ms\n", cpu / frames);
  enc->Close();
  return 0;
}
