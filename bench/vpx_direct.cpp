/*
 * Opens a libvpx encoder through the function table in lib, so a benchmark can drive the library
 * without the wrapper. The codec's default configuration is loaded first and then overwritten
 * field by field, the context is initialised from it, and the codec's own table of controls is
 * applied last. That order matters: loading defaults later would wipe the settings, and controls
 * need an initialised context. Any refusal ends in false with nothing left for the caller to
 * destroy.
 */
#include "bench/vpx_direct.h"

#include <iterator>

#include <vpx/vp8cx.h>

bool vpxDirectOpen(const vpxw_lib& lib, vpx_codec_ctx_t* ctx, bool vp9, int w, int h, int threads, int bitrate) {
  vpx_codec_iface_t* iface = vp9 ? lib.vp9_cx() : lib.vp8_cx();
  vpx_codec_enc_cfg_t c;
  if (lib.enc_config_default(iface, &c, 0) != VPX_CODEC_OK) return false;
  // --threads --profile=0 --timebase=1/90000 --error-resilient=0
  // --passes=1 --lag-in-frames=0 --drop-frame=0 --resize-allowed=0
  // --end-usage=cbr --target-bitrate --min-q=2 --max-q --undershoot-pct=50
  // --overshoot-pct=50 --buf-sz=1000 --buf-initial-sz=500
  // --buf-optimal-sz=600 --disable-kf --kf-min-dist=0 --kf-max-dist=2147483647
  c.g_threads = unsigned(threads);
  c.g_profile = 0;
  c.g_w = unsigned(w);
  c.g_h = unsigned(h);
  // Timestamps and durations count in 1/90000 s, so at 30 fps a caller advances pts by 90000 / 30
  // = 3000 a frame.
  c.g_timebase = {1, 90000};
  c.g_error_resilient = 0;
  c.g_pass = VPX_RC_ONE_PASS;
  c.g_lag_in_frames = 0;
  c.rc_dropframe_thresh = 0;
  c.rc_resize_allowed = 0;
  c.rc_end_usage = VPX_CBR;
  // libvpx takes this rate in kilobits per second, while bitrate arrives in bits per second.
  c.rc_target_bitrate = vpxw_target_kbps(bitrate);
  c.rc_min_quantizer = 2;
  c.rc_max_quantizer = vp9 ? 63 : 56;
  c.rc_undershoot_pct = 50;
  c.rc_overshoot_pct = 50;
  c.rc_buf_sz = 1000;
  c.rc_buf_initial_sz = 500;
  c.rc_buf_optimal_sz = 600;
  // With automatic placement off, a later key frame comes only when the caller forces one.
  c.kf_mode = VPX_KF_DISABLED;
  c.kf_min_dist = 0;
  c.kf_max_dist = 2147483647;
  if (lib.enc_init_ver(ctx, iface, &c, 0, lib.abi) != VPX_CODEC_OK) return false;
  struct control {
    int id, value;
  };
  // --cpu-used=8 --tune-content=screen --row-mt=1 --tile-columns
  // --aq-mode=3 --noise-sensitivity=0 --color-space=bt601 --color-range=0
  // --max-intra-rate=300
  const control vp9Controls[] = {{VP8E_SET_CPUUSED, 8},
                                 {VP9E_SET_TUNE_CONTENT, VP9E_CONTENT_SCREEN},
                                 {VP9E_SET_ROW_MT, 1},
                                 {VP9E_SET_TILE_COLUMNS, vpxw_tile_columns(w, threads)},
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
  // The tables differ in length, nine entries against six, and cs is a bare pointer, so the count
  // is taken from the array itself.
  const size_t n = vp9 ? std::size(vp9Controls) : std::size(vp8Controls);
  for (size_t i = 0; i < n; ++i) {
    if (lib.control(ctx, cs[i].id, cs[i].value) != VPX_CODEC_OK) {
      // The context is already open here, and a caller told false won't destroy it.
      lib.destroy(ctx);
      return false;
    }
  }
  return true;
}
