/*
 * Runs libvpx's VP8 and VP9 encoders through function pointers found at run time. The first probe
 * or open loads the library once, and gLib and gLoadFailure keep the outcome for the life of the
 * process. An open configures the codec and allocates one I420 picture; each encode converts into
 * that picture, passes it to libvpx and gathers the packets in a buffer the encoder owns.
 * Timestamps count in 1/90000 s and advance by the current frame duration.
 */
#include <dlfcn.h>
#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <vpx/vp8cx.h>

#include "internal/encode/native_reason.h"
#include "internal/encode/vpxw_internal.h"

namespace {

constexpr char kLibName[] = "tavilo-vpx.so";
constexpr size_t kPathMax = 32768;

using encode::setReason;
static_assert(VPXW_REASON_SIZE == encode::kNativeReasonSize);

// The process-wide library, loaded once.
vpxw_lib gLib;
// Its first byte is the load's verdict: zero means gLib is usable. Only loadOnce writes it.
char gLoadFailure[VPXW_REASON_SIZE];
std::once_flag gOnce;

void loadOnce() {
  std::vector<char> path(kPathMax);
  // readlink cuts a long path silently and adds no NUL, so a completely filled buffer counts as
  // too long. That also leaves room for the terminator at index n.
  const ssize_t n = readlink("/proc/self/exe", path.data(), kPathMax);
  if (n <= 0 || size_t(n) >= kPathMax) {
    setReason(gLoadFailure, "cannot locate Tavilo executable: %s",
              n < 0 ? strerror(errno) : "path too long");
    return;
  }
  path[size_t(n)] = 0;
  char* slash = strrchr(path.data(), '/');
  // For /opt/app/agent the last slash is at index 8, so the library name is written from index 9,
  // over the executable's name.
  const size_t at = slash ? size_t(slash - path.data()) + 1 : 0;
  // sizeof counts the NUL: the name takes 14 bytes, so it may start at 32754 at the latest.
  if (at + sizeof(kLibName) > kPathMax) {
    setReason(gLoadFailure, "Tavilo executable path is too long");
    return;
  }
  memcpy(path.data() + at, kLibName, sizeof(kLibName));
  char reason[VPXW_REASON_SIZE] = "";
  if (!vpxw_load_path(&gLib, path.data(), reason)) {
    memcpy(gLoadFailure, reason, sizeof(reason));
    // A failed load must leave some text, because loaded() takes an empty message as success.
    if (!gLoadFailure[0]) setReason(gLoadFailure, "%s could not be loaded", kLibName);
  }
}

// A failure is as lasting as a success: later callers get a copy of the stored reason, not another
// attempt. Concurrent first callers wait in call_once, after which both globals are only read and
// need no lock.
const vpxw_lib* loaded(char* reason) {
  std::call_once(gOnce, loadOnce);
  if (gLoadFailure[0]) {
    setReason(reason, "%s", gLoadFailure);
    return nullptr;
  }
  return &gLib;
}

}  // namespace

// Comes from calloc, and vpxw_close may meet it half built, so all zero bytes must stay a valid
// state for every member.
struct vpxw_encoder {
  vpx_codec_ctx_t codec;
  int32_t initialised;
  // The settings libvpx last accepted; vpxw_set_rates puts the old ones back after a refusal.
  vpx_codec_enc_cfg_t cfg;
  // Owns nothing: its plane pointers lead into picture.
  vpx_image_t img;
  uint8_t* picture;
  uint8_t* out;
  // Bytes allocated at out, not bytes in use; it grows and never shrinks.
  int64_t outCap;
  int64_t nextPts;
  uint32_t duration;
  int32_t convertThreads;
  vpxw_pool* pool;  // the conversion's band threads; null on one thread
  const vpxw_lib* lib;
  int64_t lastConvertNs;
};

namespace {

// Gives "op: text", or "op: text: detail" when libvpx has a detail. The cast is there because
// these libvpx calls take a non-const context.
void libError(const vpxw_encoder* e, const char* op, char* reason) {
  vpx_codec_ctx_t* ctx = const_cast<vpx_codec_ctx_t*>(&e->codec);
  const char* text = e->lib->error(ctx);
  const char* detail = e->lib->error_detail(ctx);
  setReason(reason, "%s: %s%s%s", op, text ? text : "", detail ? ": " : "", detail ? detail : "");
}

}  // namespace

extern "C" {

// On every failure lib is left all null. On success the handle stays open, since the pointers in
// lib lead into the library.
int32_t vpxw_load_path(vpxw_lib* lib, const char* path, char* reason) {
  *lib = {};
  // RTLD_NOW makes an unresolved symbol fail here and not in the middle of an encode; RTLD_LOCAL
  // keeps libvpx's names out of other libraries' lookups.
  void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = dlerror();
    setReason(reason, "%s is unavailable (%s)", kLibName, why ? why : "unknown error");
    return 0;
  }
  struct Entry {
    const char* name;
    void** slot;
  };
  // libvpx's headers offer the init and control calls as macros; the names here are the functions
  // those macros call.
  const Entry entries[] = {
      {"vpx_codec_vp8_cx", reinterpret_cast<void**>(&lib->vp8_cx)},
      {"vpx_codec_vp9_cx", reinterpret_cast<void**>(&lib->vp9_cx)},
      {"vpx_codec_enc_config_default", reinterpret_cast<void**>(&lib->enc_config_default)},
      {"vpx_codec_enc_init_ver", reinterpret_cast<void**>(&lib->enc_init_ver)},
      {"vpx_codec_encode", reinterpret_cast<void**>(&lib->encode)},
      {"vpx_codec_get_cx_data", reinterpret_cast<void**>(&lib->get_cx_data)},
      {"vpx_codec_enc_config_set", reinterpret_cast<void**>(&lib->enc_config_set)},
      {"vpx_codec_control_", reinterpret_cast<void**>(&lib->control)},
      {"vpx_codec_destroy", reinterpret_cast<void**>(&lib->destroy)},
      {"vpx_codec_error", reinterpret_cast<void**>(&lib->error)},
      {"vpx_codec_error_detail", reinterpret_cast<void**>(&lib->error_detail)},
      {"vpx_codec_version", reinterpret_cast<void**>(&lib->version)},
      {"vpx_codec_version_str", reinterpret_cast<void**>(&lib->version_str)},
  };
  for (const Entry& e : entries) {
    *e.slot = dlsym(h, e.name);
    if (!*e.slot) {
      setReason(reason, "%s is missing %s", kLibName, e.name);
      dlclose(h);
      *lib = {};
      return 0;
    }
  }
  // Write the reason before calling this: the version text lives in the library being unloaded.
  auto fail = [&] {
    dlclose(h);
    *lib = {};
    return 0;
  };
  // The version is packed a byte per part: 1.13.0 is 0x010D00, which gives major 1 and minor 13.
  const int version = lib->version();
  const int major = (version >> 16) & 0xFF, minor = (version >> 8) & 0xFF;
  if (major != 1 || minor < 11 || minor > 17) {
    const char* text = lib->version_str();
    setReason(reason, "libvpx %s is unsupported; expected 1.11 to 1.17", text ? text : "?");
    return fail();
  }
  vpx_codec_enc_cfg_t cfg;
  memset(&cfg, 0, sizeof(cfg));
  if (lib->enc_config_default(lib->vp8_cx(), &cfg, 0) != VPX_CODEC_OK) {
    setReason(reason, "%s: vpx_codec_enc_config_default failed", kLibName);
    return fail();
  }
  cfg.g_w = 64;
  cfg.g_h = 64;
  // libvpx refuses an init whose interface version is not its own, so the right one is found by
  // trying. A library built with 34 refuses 37, 25 and 30, then accepts the fourth try. Any other
  // error ends the search.
  for (int abi : {37, 25, 30, 34, 36, 39}) {
    vpx_codec_ctx_t ctx;
    memset(&ctx, 0, sizeof(ctx));
    const vpx_codec_err_t err = lib->enc_init_ver(&ctx, lib->vp8_cx(), &cfg, 0, abi);
    if (err == VPX_CODEC_ABI_MISMATCH) continue;
    if (err != VPX_CODEC_OK) {
      setReason(reason, "%s: test encoder failed (error %d)", kLibName, int(err));
      return fail();
    }
    lib->destroy(&ctx);
    lib->abi = abi;
    lib->handle = h;
    // Done once the test encoder is gone and before a caller can open one. The result is ignored
    // because encoding also works on the ordinary allocator.
    vpxw_route_memory(h);
    return 1;
  }
  const char* text = lib->version_str();
  setReason(reason, "libvpx %s has an unknown encoder ABI", text ? text : "?");
  return fail();
}

int32_t vpxw_threads(void) {
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = 1;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) n = CPU_COUNT(&set);
  return std::clamp(n, 1, 8);
}

// Rounds to the nearest kbit/s, with a floor of 1: 1234567 gives 1235, and 300 gives 1 instead of
// 0.
uint32_t vpxw_target_kbps(int32_t bitrate) {
  // In 64 bits: bitrate + 500 must not wrap near INT32_MAX.
  const int64_t kbps = (int64_t(bitrate) + 500) / 1000;
  return kbps < 1 ? 1 : uint32_t(kbps);
}

// Ticks of the 90000 Hz timebase per frame: 30 gives 3000. Zero counts as one frame a second, and
// rates above 90000 give 1, where the division would give 0.
uint32_t vpxw_frame_duration(uint32_t framerate) {
  if (framerate == 0) return 90000;
  return framerate > 90000 ? 1 : 90000 / framerate;
}

// Returns the base-2 logarithm of the column count, as the control expects. Each column needs 256
// pixels and a thread: 1920 wide on 8 threads gives 2 (four columns), on 2 threads 1.
int32_t vpxw_tile_columns(int32_t width, int32_t threads) {
  int32_t n = 0;
  while (n < 6 && int64_t(width) >= (int64_t(256) << (n + 1)) && threads >= (1 << (n + 1))) ++n;
  return n;
}

int32_t vpxw_probe(vpxw_caps* caps) {
  memset(caps, 0, sizeof(*caps));
  if (loaded(caps->reason)) caps->available = 1;
  return 0;
}

vpxw_encoder* vpxw_open(int32_t vp9, int32_t width, int32_t height, int32_t bitrate,
                        int32_t framerate, int32_t threads, char* reason) {
  const vpxw_lib* lib = loaded(reason);
  if (!lib) return nullptr;
  // A request can only lower the count: 12 on four processors gives 4.
  const int32_t cpus = threads > 0 ? std::min(threads, vpxw_threads()) : vpxw_threads();
  return vpxw_open_lib(lib, cpus, vp9, width, height, bitrate, framerate, reason);
}

// The order matters: defaults come before the settings that override them, and controls need an
// initialised codec. Once the record exists, failures leave through vpxw_close.
vpxw_encoder* vpxw_open_lib(const vpxw_lib* lib, int32_t cpus, int32_t vp9, int32_t width,
                            int32_t height, int32_t bitrate, int32_t framerate, char* reason) {
  vpxw_encoder* e = static_cast<vpxw_encoder*>(calloc(1, sizeof(vpxw_encoder)));
  if (!e) {
    setReason(reason, "out of memory");
    return nullptr;
  }
  e->lib = lib;
  auto fail = [&]() -> vpxw_encoder* {
    vpxw_close(e);
    return nullptr;
  };
  vpx_codec_iface_t* iface = vp9 ? lib->vp9_cx() : lib->vp8_cx();
  if (lib->enc_config_default(iface, &e->cfg, 0) != VPX_CODEC_OK) {
    setReason(reason, "vpx_codec_enc_config_default failed");
    return fail();
  }
  const int32_t threads = std::clamp(cpus, 1, 8);
  vpx_codec_enc_cfg_t& c = e->cfg;
  // VP8's threads wait for each other's rows by spinning. Whenever other
  // programs share the processors, its frames take several times longer on
  // two or more threads than on one (1600x900 beside two busy programs on
  // two processors: about 300 ms against 40 ms; 1920x1080 at 12 Mbit/s on
  // eight processors all busy: 130 to 300 ms on two threads against 60 to
  // 75 ms on one), so VP8 encodes on one. Its pictures hold no more than
  // 1920x1080 pixels, which one thread encodes at 25 to 30 frames a second
  // on a quiet machine (two: 30 at a fifth more processor time a frame).
  // VP9 takes every processor up to eight: on four, a whole 1920x1080
  // screen moving every frame went out at 22 frames a second on a quiet
  // eight-processor machine, on eight at 28.
  c.g_threads = vp9 ? unsigned(threads) : 1u;
  c.g_profile = 0;
  c.g_w = unsigned(width);
  c.g_h = unsigned(height);
  c.g_timebase = {1, 90000};
  c.g_error_resilient = 0;
  c.g_pass = VPX_RC_ONE_PASS;
  // Without lookahead a frame's packet comes out of the same call that took the frame in.
  c.g_lag_in_frames = 0;
  c.rc_dropframe_thresh = 0;
  c.rc_resize_allowed = 0;
  c.rc_end_usage = VPX_CBR;
  c.rc_target_bitrate = vpxw_target_kbps(bitrate);
  c.rc_min_quantizer = 2;
  c.rc_max_quantizer = vp9 ? 63 : 56;
  c.rc_undershoot_pct = 50;
  c.rc_overshoot_pct = 50;
  // The three buffer sizes are in milliseconds of the target rate, so vpxw_set_rates need not
  // change them.
  c.rc_buf_sz = 1000;
  c.rc_buf_initial_sz = 500;
  c.rc_buf_optimal_sz = 600;
  // libvpx places no key frames by itself; after the first frame they come only from the keyframe
  // argument.
  c.kf_mode = VPX_KF_DISABLED;
  c.kf_min_dist = 0;
  c.kf_max_dist = 2147483647;
  e->duration = vpxw_frame_duration(uint32_t(framerate));

  if (lib->enc_init_ver(&e->codec, iface, &e->cfg, 0, lib->abi) != VPX_CODEC_OK) {
    libError(e, "vpx_codec_enc_init", reason);
    return fail();
  }
  e->initialised = 1;

  struct Control {
    int id;
    int value;
  };
  // The VP8E_ ids here are shared by both codecs. The intra limit is a percentage of the average
  // frame: at 8 Mbit/s and 30 frames a second that is about 33 kB, so 300 allows a key frame near
  // 100 kB.
  const Control vp9Controls[] = {
      {VP8E_SET_CPUUSED, 8},
      {VP9E_SET_TUNE_CONTENT, VP9E_CONTENT_SCREEN},
      {VP9E_SET_ROW_MT, 1},
      {VP9E_SET_TILE_COLUMNS, vpxw_tile_columns(width, int32_t(c.g_threads))},
      {VP9E_SET_AQ_MODE, 3},
      {VP9E_SET_NOISE_SENSITIVITY, 0},
      {VP9E_SET_COLOR_SPACE, VPX_CS_BT_601},
      {VP9E_SET_COLOR_RANGE, VPX_CR_STUDIO_RANGE},
      {VP8E_SET_MAX_INTRA_BITRATE_PCT, 300},
  };
  // In realtime mode a negative VP8 speed is fixed, while a positive one lets libvpx adapt it to
  // the time frames take.
  const Control vp8Controls[] = {
      {VP8E_SET_CPUUSED, -10},
      {VP8E_SET_SCREEN_CONTENT_MODE, 1},
      {VP8E_SET_STATIC_THRESHOLD, 1},
      {VP8E_SET_NOISE_SENSITIVITY, 0},
      {VP8E_SET_TOKEN_PARTITIONS, VP8_FOUR_TOKENPARTITION},
      {VP8E_SET_MAX_INTRA_BITRATE_PCT, 900},
  };
  const Control* controls = vp9 ? vp9Controls : vp8Controls;
  const size_t count = vp9 ? std::size(vp9Controls) : std::size(vp8Controls);
  for (size_t i = 0; i < count; ++i) {
    if (lib->control(&e->codec, controls[i].id, controls[i].value) != VPX_CODEC_OK) {
      libError(e, "vpx_codec_control", reason);
      return fail();
    }
  }

  // Chroma sizes round up. 1920x1080 takes 2073600 bytes of luma and two planes of 518400, 3110400
  // in all.
  const size_t cw = size_t(width + 1) / 2, ch = size_t(height + 1) / 2;
  e->picture = static_cast<uint8_t*>(malloc(size_t(width) * height + 2 * cw * ch));
  if (!e->picture) {
    setReason(reason, "out of memory");
    return fail();
  }
  vpx_image_t& img = e->img;
  img.fmt = VPX_IMG_FMT_I420;
  img.cs = VPX_CS_BT_601;
  img.range = VPX_CR_STUDIO_RANGE;
  img.w = img.d_w = unsigned(width);
  img.h = img.d_h = unsigned(height);
  img.bit_depth = 8;
  img.x_chroma_shift = img.y_chroma_shift = 1;
  img.planes[VPX_PLANE_Y] = e->picture;
  img.planes[VPX_PLANE_U] = e->picture + size_t(width) * height;
  img.planes[VPX_PLANE_V] = img.planes[VPX_PLANE_U] + cw * ch;
  img.stride[VPX_PLANE_Y] = width;
  img.stride[VPX_PLANE_U] = img.stride[VPX_PLANE_V] = int(cw);
  img.bps = 12;
  // 1280x720 (921600 pixels) converts on one thread, 1600x900 on up to four. This uses the
  // processor count, not g_threads, so VP8 converts in parallel too.
  e->convertThreads = int64_t(width) * height < 1000000 ? 1 : std::min(threads, 4);
  // A null pool is no error: vpxw_convert then runs the bands on the calling thread.
  e->pool = vpxw_pool_new(e->convertThreads, nullptr);
  return e;
}

int32_t vpxw_encode(vpxw_encoder* e, const uint8_t* pix, int32_t stride, int32_t keyframe,
                    const uint8_t** data, int64_t* len, char* reason) {
  const auto t0 = std::chrono::steady_clock::now();
  vpxw_convert(&e->img, e->convertThreads, pix, stride, e->pool);
  e->lastConvertNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::steady_clock::now() - t0)
                         .count();
  return vpxw_encode_picture(e, keyframe, data, len, reason);
}

vpx_image_t* vpxw_picture(vpxw_encoder* e) { return &e->img; }

int32_t vpxw_encode_picture(vpxw_encoder* e, int32_t keyframe, const uint8_t** data, int64_t* len,
                            char* reason) {
  if (e->lib->encode(&e->codec, &e->img, e->nextPts, e->duration,
                     keyframe ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME) != VPX_CODEC_OK) {
    libError(e, "vpx_codec_encode", reason);
    return 0;
  }
  // libvpx wants strictly rising timestamps, so this advances as soon as the frame is accepted,
  // even if gathering its packets fails below.
  e->nextPts += e->duration;
  int64_t got = 0;
  vpx_codec_iter_t iter = nullptr;
  while (const vpx_codec_cx_pkt_t* pkt = e->lib->get_cx_data(&e->codec, &iter)) {
    if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    const int64_t size = int64_t(pkt->data.frame.sz);
    if (got + size > e->outCap) {
      // Doubling spares later frames a realloc: a first packet of 50000 bytes reserves 100000.
      const int64_t cap = 2 * (got + size);
      uint8_t* grown = static_cast<uint8_t*>(realloc(e->out, size_t(cap)));
      // The old block is still held in e->out, and vpxw_close frees it.
      if (!grown) {
        setReason(reason, "out of memory");
        return 0;
      }
      e->out = grown;
      e->outCap = cap;
    }
    // Copied because the packet's memory belongs to libvpx and may be reused by the next call on
    // the codec.
    memcpy(e->out + got, pkt->data.frame.buf, size_t(size));
    got += size;
  }
  *data = e->out;
  *len = got;
  return 1;
}

// nextPts is left alone, so timestamps keep rising across a change and only the following steps
// differ in length.
int32_t vpxw_set_rates(vpxw_encoder* e, int32_t bitrate, int32_t framerate, char* reason) {
  const vpx_codec_enc_cfg_t saved = e->cfg;
  const uint32_t savedDuration = e->duration;
  e->cfg.rc_target_bitrate = vpxw_target_kbps(bitrate);
  e->duration = vpxw_frame_duration(uint32_t(framerate));
  if (e->lib->enc_config_set(&e->codec, &e->cfg) != VPX_CODEC_OK) {
    libError(e, "vpx_codec_enc_config_set", reason);
    e->cfg = saved;
    e->duration = savedDuration;
    return 0;
  }
  return 1;
}

void vpxw_close(vpxw_encoder* e) {
  if (!e) return;
  if (e->initialised) e->lib->destroy(&e->codec);
  // Joins the band threads before the picture they write to is freed.
  vpxw_pool_free(e->pool);
  free(e->picture);
  free(e->out);
  free(e);
  // libvpx's large buffers are mappings of their own (vpxw_memory.cpp) and
  // are gone by now; its smaller ones are freed into its worker threads'
  // malloc arenas, whose free pages go back here, in every process that
  // encodes (the agent also fixes the allocator's thresholds so that arenas'
  // tops go back).
  malloc_trim(0);
}

void vpxw_encoder_rates(const vpxw_encoder* e, uint32_t* target_kbps, uint32_t* duration,
                        int32_t* conversion_threads) {
  *target_kbps = e->cfg.rc_target_bitrate;
  *duration = e->duration;
  *conversion_threads = e->convertThreads;
}

// Stays 0 until the first vpxw_encode; vpxw_encode_picture alone does not change it.
int64_t vpxw_last_convert_ns(const vpxw_encoder* e) { return e->lastConvertNs; }

}  // extern "C"
