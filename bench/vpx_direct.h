// libvpx called directly, configured as vpxenc configures it for the flags
// our encoder's settings correspond to: the baseline the benchmarks set our
// VP8/VP9 layer against.
#pragma once

#include <vpx/vpx_encoder.h>

#include "internal/encode/vpxw_internal.h"

// Opens `ctx` for a w x h picture; false (and ctx not open) when libvpx
// refuses a setting.
bool vpxDirectOpen(const vpxw_lib& lib, vpx_codec_ctx_t* ctx, bool vp9, int w, int h, int threads, int bitrate);
