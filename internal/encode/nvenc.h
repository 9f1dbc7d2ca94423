// The NVENC native layer: H.264 on an NVIDIA GPU through the driver's CUDA
// and NVENC interfaces, both loaded at run time (libcuda.so.1 and
// libnvidia-encode.so.1, by their file names from the system's library
// folders; NVENC interface 11.1 or newer). A picture goes to the GPU as ARGB
// (the B, G, R, A bytes the desktop gives), is encoded synchronously with
// constant bitrate and no B-frames, and its access unit is lent to the caller
// until nvenc_release_output.
//
// Every call that can fail writes one NUL-terminated line into the caller's
// 512-byte `reason` buffer. The layer keeps no locks: the caller serialises
// every call on one encoder and every probe. Each call makes the encoder's
// CUDA context current and pops it before returning, so calls may come from
// different threads.
//
//   char reason[NVENC_REASON_SIZE];
//   nvenc_config cfg = {1920, 1080, 1, 0, 8000000, 30};
//   nvenc_encoder* e = nvenc_open(&cfg, reason);
//   nvenc_output out;
//   if (e && nvenc_encode(e, pix, stride, 1, &out, reason)) {
//     copy out.data[0..out.len); nvenc_release_output(e);
//   }
//   nvenc_close(e);
#pragma once

#include <stdint.h>

extern "C" {

enum { NVENC_REASON_SIZE = 512 };

struct nvenc_config {
  int32_t width, height;
  int32_t profile;  // 0 Constrained Baseline, 1 High, 2 High 4:4:4
  int32_t level;    // level_idc; 0 lets the encoder choose
  int32_t bitrate;  // bits per second
  int32_t framerate;
};

struct nvenc_caps {
  int32_t available;
  int32_t full_chroma;  // High 4:4:4 with full-resolution chroma
  int32_t max_width, max_height, max_level;
  int32_t transient;  // the failure may pass: probe again later
  char reason[NVENC_REASON_SIZE];
};

struct nvenc_output {
  const uint8_t* data;  // one Annex-B access unit, lent until nvenc_release_output
  uint32_t len;
};

struct nvenc_encoder;

// Fills `caps`; keeps nothing open.
void nvenc_probe(nvenc_caps* caps);
// Sizes within the probed maximum, positive rates. Null with the reason on failure.
nvenc_encoder* nvenc_open(const nvenc_config* cfg, char* reason);
// One picture of the open size; keyframe nonzero forces an IDR picture with
// SPS and PPS in front. 1 with `out` filled, 0 with the reason; a failure
// leaves the encoder usable.
int32_t nvenc_encode(nvenc_encoder* e, const uint8_t* pix, int32_t stride, int32_t keyframe,
                     nvenc_output* out, char* reason);
// Gives the lent bytes back; nothing when none are lent.
void nvenc_release_output(nvenc_encoder* e);
// A refused change keeps the previous rates.
int32_t nvenc_set_rates(nvenc_encoder* e, int32_t bitrate, int32_t framerate, char* reason);
// Null is ignored; lent output is given back first.
void nvenc_close(nvenc_encoder* e);

}  // extern "C"
