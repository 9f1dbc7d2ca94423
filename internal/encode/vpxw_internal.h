// Pieces of the libvpx layer that tests and benchmarks reach directly: the
// loader working on a given file, the open with a given processor count, the
// band conversion with an injectable thread start, and the rate formulas.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <vpx/vpx_encoder.h>

#include "internal/encode/vpxw.h"

extern "C" {

// The library's entry points and the interface version it accepted.
struct vpxw_lib {
  void* handle;
  vpx_codec_iface_t* (*vp8_cx)(void);
  vpx_codec_iface_t* (*vp9_cx)(void);
  vpx_codec_err_t (*enc_config_default)(vpx_codec_iface_t*, vpx_codec_enc_cfg_t*, unsigned int);
  vpx_codec_err_t (*enc_init_ver)(vpx_codec_ctx_t*, vpx_codec_iface_t*, const vpx_codec_enc_cfg_t*,
                                  vpx_codec_flags_t, int);
  vpx_codec_err_t (*encode)(vpx_codec_ctx_t*, const vpx_image_t*, vpx_codec_pts_t, unsigned long,
                            vpx_enc_frame_flags_t, unsigned long);
  const vpx_codec_cx_pkt_t* (*get_cx_data)(vpx_codec_ctx_t*, vpx_codec_iter_t*);
  vpx_codec_err_t (*enc_config_set)(vpx_codec_ctx_t*, const vpx_codec_enc_cfg_t*);
  vpx_codec_err_t (*control)(vpx_codec_ctx_t*, int, ...);
  vpx_codec_err_t (*destroy)(vpx_codec_ctx_t*);
  const char* (*error)(vpx_codec_ctx_t*);
  const char* (*error_detail)(vpx_codec_ctx_t*);
  int (*version)(void);
  const char* (*version_str)(void);
  int abi;
};

// Loads the library at `path` into `lib` (dlopen, the 13 symbols, the version
// range, the encoder ABI) and routes its memory (vpxw_route_memory). 1 on
// success; 0 with the reason written.
int32_t vpxw_load_path(vpxw_lib* lib, const char* path, char* reason);
// vpxw_open with an explicit library and processor count.
vpxw_encoder* vpxw_open_lib(const vpxw_lib* lib, int32_t cpus, int32_t vp9, int32_t width,
                            int32_t height, int32_t bitrate, int32_t framerate, char* reason);
// What the encoder runs with now.
void vpxw_encoder_rates(const vpxw_encoder* e, uint32_t* target_kbps, uint32_t* duration,
                        int32_t* conversion_threads);
// The encoder's I420 picture, and the encode of whatever it holds now: the
// second half of vpxw_encode, for benchmarks that feed ready I420 frames.
vpx_image_t* vpxw_picture(vpxw_encoder* e);
int32_t vpxw_encode_picture(vpxw_encoder* e, int32_t keyframe, const uint8_t** data, int64_t* len,
                            char* reason);
// Time spent in the colour conversion of the last encode, in nanoseconds.
int64_t vpxw_last_convert_ns(const vpxw_encoder* e);

// libvpx's memory, routed through the layer (vpxw_memory.cpp): blocks of
// VPXW_MEM_LARGE bytes or more get mappings of their own, and the first
// zeroing of such a block hands its whole pages back to the kernel instead of
// writing them. vpxw_route_memory rewrites the loaded library's slots for
// malloc, calloc, realloc, free and memset with these; it returns how many it
// rewrote, 0 when it leaves the library as it is (then all or none).
enum { VPXW_MEM_LARGE = 1 << 18 };
int32_t vpxw_route_memory(void* handle);
void* vpxw_mem_alloc(size_t n);
void* vpxw_mem_calloc(size_t count, size_t size);
void* vpxw_mem_realloc(void* p, size_t n);
void vpxw_mem_free(void* p);
void* vpxw_mem_set(void* p, int c, size_t n);

// Processors this process may run on (sched_getaffinity), clamped to 1..8.
int32_t vpxw_threads(void);
uint32_t vpxw_target_kbps(int32_t bitrate);
uint32_t vpxw_frame_duration(uint32_t framerate);
int32_t vpxw_tile_columns(int32_t width, int32_t threads);

// Starts a band thread; the shape of pthread_create with default attributes.
typedef int (*vpxw_thread_start)(pthread_t* thread, void* (*run)(void*), void* arg);

// One band of rows [first, end) of the conversion.
struct vpxw_band {
  const uint8_t* src;
  int32_t stride;
  int32_t width;
  int32_t first;
  int32_t end;
  const vpx_image_t* img;
};

// Band threads kept for an encoder's life.
struct vpxw_pool;
// Starts min(n, 16) - 1 band threads with `start` (null: pthread_create); a
// thread that cannot start leaves its band to the caller of vpxw_convert.
// Null for n <= 1 or when out of memory.
vpxw_pool* vpxw_pool_new(int32_t n, vpxw_thread_start start);
// Stops and joins the threads; null is ignored.
void vpxw_pool_free(vpxw_pool* pool);

// Converts the BGRA source into the I420 picture on up to min(n, 16) bands:
// band 0, and every band the pool has no thread for, on the calling thread.
// Returns when all bands are done.
void vpxw_convert(const vpx_image_t* img, int32_t n, const uint8_t* src, int32_t stride,
                  vpxw_pool* pool);
void* vpxw_convert_band(void* band);
// Row where band m of k starts for a picture of `height` rows.
int32_t vpxw_band_start(int32_t height, int32_t k, int32_t m);

}  // extern "C"
