// The libvpx native layer: plain functions over libvpx, which is loaded at run
// time from tavilo-vpx.so beside the executable (versions 1.11 to 1.17). A
// missing or refused library only makes VP8 and VP9 unavailable.
//
// Every call that can fail writes one NUL-terminated line into the caller's
// 512-byte `reason` buffer and returns null or 0; success returns 1 or a
// record. The layer keeps no locks: the caller serialises calls per encoder.
//
//   char reason[VPXW_REASON_SIZE];
//   vpxw_encoder* e = vpxw_open(1, 1920, 1080, 8000000, 30, 0, reason);
//   const uint8_t* data; int64_t len;
//   if (e && vpxw_encode(e, pix, stride, 1, &data, &len, reason)) { copy data[0..len) }
//   vpxw_close(e);
#pragma once

#include <stdint.h>

extern "C" {

enum { VPXW_REASON_SIZE = 512 };

struct vpxw_caps {
  int32_t available;
  char reason[VPXW_REASON_SIZE];
};

struct vpxw_encoder;

// Fills `caps` from the once-per-process load; the result is to be ignored.
int32_t vpxw_probe(vpxw_caps* caps);
// vp9 nonzero for VP9, zero for VP8. Sizes are even, 16 to 16383; rates positive.
// At most `threads` threads (0: as many as the processors allow).
vpxw_encoder* vpxw_open(int32_t vp9, int32_t width, int32_t height, int32_t bitrate,
                        int32_t framerate, int32_t threads, char* reason);
// Converts and encodes one BGRA frame of the open size. The stored bytes belong
// to the encoder and stay valid until its next encode or close; len may be 0.
int32_t vpxw_encode(vpxw_encoder* e, const uint8_t* pix, int32_t stride, int32_t keyframe,
                    const uint8_t** data, int64_t* len, char* reason);
// A refused change keeps the previous target and frame duration.
int32_t vpxw_set_rates(vpxw_encoder* e, int32_t bitrate, int32_t framerate, char* reason);
// Null is ignored.
void vpxw_close(vpxw_encoder* e);

}  // extern "C"
