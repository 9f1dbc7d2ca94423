// A stand-in for libvpx with the 13 entry points the loader resolves, for the
// loader's refusal paths and the rate-change restore. Scripted through the
// environment, read at each call:
//   FAKEVPX_VERSION     version number, e.g. 0x010C00 (default 1.12.0)
//   FAKEVPX_ABI         the one encoder ABI number accepted (default 25);
//                       "none" mismatches every number
//   FAKEVPX_INIT_ERROR  an error code the test init returns instead
//   FAKEVPX_REFUSE_SET  nonempty: vpx_codec_enc_config_set fails
// fakevpx_duration(i) and fakevpx_pts(i) report what vpx_codec_encode got;
// fakevpx_threads() the thread count of the last init.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <vpx/vpx_encoder.h>

namespace {

const char* env(const char* name) {
  const char* v = getenv(name);
  return v && *v ? v : nullptr;
}

std::vector<unsigned long> durations;
unsigned lastThreads;
std::vector<long long> stamps;
char versionText[32];
int ifaceTag;
vpx_codec_cx_pkt_t packet;
unsigned char payload[3] = {1, 2, 3};

int versionNumber() {
  const char* v = env("FAKEVPX_VERSION");
  return v ? int(strtol(v, nullptr, 0)) : 0x010C00;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int fakevpx_duration_count(void) {
  return int(durations.size());
}
__attribute__((visibility("default"))) unsigned long fakevpx_duration(int i) {
  return durations[size_t(i)];
}
__attribute__((visibility("default"))) long long fakevpx_pts(int i) { return stamps[size_t(i)]; }
__attribute__((visibility("default"))) unsigned fakevpx_threads(void) { return lastThreads; }

vpx_codec_iface_t* vpx_codec_vp8_cx(void) { return reinterpret_cast<vpx_codec_iface_t*>(&ifaceTag); }
vpx_codec_iface_t* vpx_codec_vp9_cx(void) { return reinterpret_cast<vpx_codec_iface_t*>(&ifaceTag); }

vpx_codec_err_t vpx_codec_enc_config_default(vpx_codec_iface_t*, vpx_codec_enc_cfg_t* cfg,
                                             unsigned int) {
  memset(cfg, 0, sizeof(*cfg));
  return VPX_CODEC_OK;
}

vpx_codec_err_t vpx_codec_enc_init_ver(vpx_codec_ctx_t*, vpx_codec_iface_t*,
                                       const vpx_codec_enc_cfg_t* cfg, vpx_codec_flags_t, int ver) {
  lastThreads = cfg->g_threads;
  if (const char* e = env("FAKEVPX_INIT_ERROR")) return vpx_codec_err_t(atoi(e));
  const char* abi = env("FAKEVPX_ABI");
  if (abi && strcmp(abi, "none") == 0) return VPX_CODEC_ABI_MISMATCH;
  return ver == (abi ? atoi(abi) : 25) ? VPX_CODEC_OK : VPX_CODEC_ABI_MISMATCH;
}

vpx_codec_err_t vpx_codec_encode(vpx_codec_ctx_t*, const vpx_image_t*, vpx_codec_pts_t pts,
                                 unsigned long duration, vpx_enc_frame_flags_t, unsigned long) {
  durations.push_back(duration);
  stamps.push_back(pts);
  return VPX_CODEC_OK;
}

const vpx_codec_cx_pkt_t* vpx_codec_get_cx_data(vpx_codec_ctx_t*, vpx_codec_iter_t* iter) {
  if (*iter) return nullptr;
  *iter = &packet;
  packet.kind = VPX_CODEC_CX_FRAME_PKT;
  packet.data.frame.buf = payload;
  packet.data.frame.sz = sizeof(payload);
  return &packet;
}

vpx_codec_err_t vpx_codec_enc_config_set(vpx_codec_ctx_t*, const vpx_codec_enc_cfg_t*) {
  return env("FAKEVPX_REFUSE_SET") ? VPX_CODEC_INVALID_PARAM : VPX_CODEC_OK;
}

vpx_codec_err_t vpx_codec_control_(vpx_codec_ctx_t*, int, ...) { return VPX_CODEC_OK; }
vpx_codec_err_t vpx_codec_destroy(vpx_codec_ctx_t*) { return VPX_CODEC_OK; }
const char* vpx_codec_error(vpx_codec_ctx_t*) { return "Invalid parameter"; }
#ifndef FAKEVPX_OMIT_ERROR_DETAIL
const char* vpx_codec_error_detail(vpx_codec_ctx_t*) { return "scripted refusal"; }
#endif

int vpx_codec_version(void) { return versionNumber(); }

const char* vpx_codec_version_str(void) {
  const int v = versionNumber();
  snprintf(versionText, sizeof(versionText), "v%d.%d.%d", (v >> 16) & 0xFF, (v >> 8) & 0xFF,
           v & 0xFF);
  return versionText;
}

}  // extern "C"
