// Capture, scaling, conversion and encode of a moving screen measured alone:
// the stages the agent's media pipeline runs for each frame, without the
// session around them, and without our own layers over the libraries, so
// that a slow stage of ours shows against it: the picture is shrunk with
// libyuv's ARGBScale (box filter), converted to I420 with libyuv's
// ARGBToI420, and encoded by libvpx (VP8, VP9: the library the agent loads,
// called directly with vpxenc's realtime settings, as vpx_bench does) or
// openh264 (H264: called directly with the settings the agent's transform
// gives it). Opens the desktop of $DISPLAY (bench/moving_screen_bench.js
// runs it on the session's virtual display while xprobe repaints it), takes
// --frames pictures at --fps a second (the rate the session sent at, so that
// as many of them repeat the picture before), scales them to --size when
// that is smaller, and encodes them at --bitrate and 30 frames a second, as
// the pipeline's runs. Prints the process CPU time per frame over the
// counted frames, which counts every encoder thread, as the agent's figure
// does.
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

#include <libyuv.h>
#include <unistd.h>
#include <vpx/vp8cx.h>
#include <wels/codec_api.h>

#include <memory>
#include <vector>

#include "bench/vpx_direct.h"
#include "internal/desktop/windows.h"
#include "internal/encode/qp_control.h"
#include "internal/encode/vpxw_internal.h"
#include "internal/platform/mf/openh264_transform.h"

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

// One encoder called directly; Encode takes an I420 picture of its size.
class directEncoder {
 public:
  virtual ~directEncoder() = default;
  // Bytes of the encoded frame, or -1 when the library refused it.
  virtual int64_t Encode(const uint8_t* y, const uint8_t* u, const uint8_t* v, bool key) = 0;
  virtual std::string Name() const = 0;
};

// libvpx as vpxenc calls it with --rt --passes=1 --lag-in-frames=0
// --end-usage=cbr and the screen-content settings the agent asks for (the
// same list as vpx_bench's reference).
class vpxDirect : public directEncoder {
 public:
  static std::unique_ptr<vpxDirect> Open(bool vp9, int w, int h, int bitrate, std::string* why) {
    static vpxw_lib lib;
    static bool loaded = false;
    char reason[VPXW_REASON_SIZE] = "";
    if (!loaded) {
      std::string self(4096, 0);
      const ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
      self.resize(n > 0 ? size_t(n) : 0);
      const std::string path = self.substr(0, self.rfind('/') + 1) + "tavilo-vpx.so";
      if (!vpxw_load_path(&lib, path.c_str(), reason)) {
        *why = reason;
        return nullptr;
      }
      loaded = true;
    }
    auto e = std::unique_ptr<vpxDirect>(new vpxDirect(&lib, vp9, w, h));
    // Our wrapper's thread count: VP9 on every processor up to eight, VP8 on one.
    const int threads = vp9 ? std::clamp(vpxw_threads(), 1, 8) : 1;
    if (!vpxDirectOpen(lib, &e->ctx_, vp9, w, h, threads, bitrate)) return *why = "libvpx refused a setting", nullptr;
    e->open_ = true;
    return e;
  }
  ~vpxDirect() override {
    if (open_) lib_->destroy(&ctx_);
  }

  int64_t Encode(const uint8_t* y, const uint8_t* u, const uint8_t* v, bool key) override {
    vpx_image_t img{};
    img.fmt = VPX_IMG_FMT_I420;
    img.cs = VPX_CS_BT_601;
    img.range = VPX_CR_STUDIO_RANGE;
    img.w = img.d_w = unsigned(w_);
    img.h = img.d_h = unsigned(h_);
    img.bit_depth = 8;
    img.x_chroma_shift = img.y_chroma_shift = 1;
    img.planes[VPX_PLANE_Y] = const_cast<uint8_t*>(y);
    img.planes[VPX_PLANE_U] = const_cast<uint8_t*>(u);
    img.planes[VPX_PLANE_V] = const_cast<uint8_t*>(v);
    img.stride[VPX_PLANE_Y] = w_;
    img.stride[VPX_PLANE_U] = img.stride[VPX_PLANE_V] = (w_ + 1) / 2;
    img.bps = 12;
    if (lib_->encode(&ctx_, &img, pts_, 90000 / 30, key ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME) !=
        VPX_CODEC_OK) {
      return -1;
    }
    pts_ += 90000 / 30;
    int64_t bytes = 0;
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* pkt = lib_->get_cx_data(&ctx_, &iter)) {
      if (pkt->kind == VPX_CODEC_CX_FRAME_PKT) bytes += int64_t(pkt->data.frame.sz);
    }
    return bytes;
  }
  std::string Name() const override { return vp9_ ? "libvpx VP9 direct" : "libvpx VP8 direct"; }

 private:
  vpxDirect(const vpxw_lib* lib, bool vp9, int w, int h) : lib_(lib), vp9_(vp9), w_(w), h_(h) {}
  const vpxw_lib* lib_;
  bool vp9_;
  int w_, h_;
  vpx_codec_ctx_t ctx_{};
  bool open_ = false;
  int64_t pts_ = 0;
};

// openh264 with the settings the agent's transform gives it, its QP led by
// the same control (as mfenc_bench's direct calls).
class openh264Direct : public directEncoder {
 public:
  static std::unique_ptr<openh264Direct> Open(int w, int h, int bitrate, std::string* why) {
    auto e = std::unique_ptr<openh264Direct>(new openh264Direct(w, h, bitrate));
    if (WelsCreateSVCEncoder(&e->enc_) != 0 || !e->enc_) return *why = "openh264: no encoder", nullptr;
    int quiet = WELS_LOG_QUIET;
    e->enc_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    e->qp_ = e->rc_.next();
    // Level 0: the encoder's choice, where the agent takes the answered level.
    e->params_ = platform::mf::OpenH264Params(e->enc_, w, h, 30, bitrate, 0, true, e->qp_);
    if (e->enc_->InitializeExt(&e->params_) != 0) return *why = "openh264 refused the settings", nullptr;
    e->initialized_ = true;
    return e;
  }
  ~openh264Direct() override {
    if (enc_) {
      if (initialized_) enc_->Uninitialize();
      WelsDestroySVCEncoder(enc_);
    }
  }

  int64_t Encode(const uint8_t* y, const uint8_t* u, const uint8_t* v, bool key) override {
    const int next = rc_.next();
    if (next != qp_) {
      qp_ = next;
      params_.sSpatialLayers[0].iDLayerQp = qp_;
      enc_->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &params_);
    }
    if (key) enc_->ForceIntraFrame(true);
    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = w_;
    pic.iPicHeight = h_;
    pic.iStride[0] = w_;
    pic.iStride[1] = pic.iStride[2] = (w_ + 1) / 2;
    pic.pData[0] = const_cast<uint8_t*>(y);
    pic.pData[1] = const_cast<uint8_t*>(u);
    pic.pData[2] = const_cast<uint8_t*>(v);
    pic.uiTimeStamp = frames_++ * 1000 / 30;
    SFrameBSInfo info{};
    if (enc_->EncodeFrame(&pic, &info) != cmResultSuccess) return -1;
    rc_.update(info.iFrameSizeInBytes, info.eFrameType == videoFrameTypeIDR);
    return info.iFrameSizeInBytes;
  }
  std::string Name() const override { return "openh264 direct"; }

 private:
  openh264Direct(int w, int h, int bitrate) : w_(w), h_(h), rc_(encode::newQPControl(w, h, bitrate, 30)) {}
  int w_, h_;
  encode::qpControl rc_;
  ISVCEncoder* enc_ = nullptr;
  SEncParamExt params_{};
  bool initialized_ = false;
  int qp_ = 0;
  int64_t frames_ = 0;
};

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
  if (codecName != "H264" && codecName != "VP8" && codecName != "VP9") {
    fprintf(stderr, "moving_frames: no %s encoder here\n", codecName.c_str());
    return 1;
  }

  std::vector<uint8_t> scaled, i420;
  std::unique_ptr<directEncoder> enc;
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
    const int ow = w > 0 && w < got->Width ? w : got->Width;
    const int oh = h > 0 && h < got->Height ? h : got->Height;
    outW = ow;
    outH = oh;
    const uint8_t* pix = got->Pix.data();
    int stride = got->Stride;
    if (ow != got->Width || oh != got->Height) {
      scaled.resize(size_t(ow) * oh * 4);
      libyuv::ARGBScale(got->Pix.data(), got->Stride, got->Width, got->Height, scaled.data(), ow * 4, ow, oh,
                        libyuv::kFilterBox);
      pix = scaled.data();
      stride = ow * 4;
    }
    const auto c = std::chrono::steady_clock::now();
    if (!enc) {
      std::string why;
      if (codecName == "H264") {
        enc = openh264Direct::Open(ow, oh, int(bitrate), &why);
      } else {
        enc = vpxDirect::Open(codecName == "VP9", ow, oh, int(bitrate), &why);
      }
      if (!enc) {
        fprintf(stderr, "moving_frames: encoder: %s\n", why.c_str());
        return 1;
      }
    }
    // BGRA in memory is libyuv's ARGB.
    const int cw = (ow + 1) / 2, ch = (oh + 1) / 2;
    i420.resize(size_t(ow) * oh + 2 * size_t(cw) * ch);
    uint8_t* py = i420.data();
    uint8_t* pu = py + size_t(ow) * oh;
    uint8_t* pv = pu + size_t(cw) * ch;
    libyuv::ARGBToI420(pix, stride, py, ow, pu, cw, pv, cw, ow, oh);
    const int64_t n = enc->Encode(py, pu, pv, i == 0);
    if (n < 0) {
      fprintf(stderr, "moving_frames: encode: the library refused frame %d\n", i);
      return 1;
    }
    const auto e = std::chrono::steady_clock::now();
    if (i < warm) continue;
    if (damage == 0) repeats++;
    bytes += n;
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
  return 0;
}
