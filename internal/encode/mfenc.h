// The Media Foundation native layer: H.264 through an encoder transform,
// hardware or software, reached through our Media Foundation stand-in.
// Every call runs on a COM thread set up with mfenc_thread_init; the calls of
// one encoder all come from the thread that opened it.
//
// Calls that can fail return null or 0 and write one line into the caller's
// 512-byte `reason` buffer; success returns a record or 1.
//
//   char reason[MFENC_REASON_SIZE];
//   if (!mfenc_thread_init(reason)) ...;
//   mfenc_caps caps; mfenc_probe(1, &caps);   // once per kind, before any open
//   mfenc_config cfg{1920, 1080, 0, 40, 8000000, 30, 1};
//   mfenc_encoder* e = mfenc_open(1, &cfg, reason);
//   const uint8_t* data; int64_t len;
//   mfenc_encode(e, pix, stride, 1, 30, &data, &len, reason);   // data valid until the next call
//   mfenc_close(e);
//   mfenc_thread_done();
#pragma once

#include <stdint.h>

extern "C" {

enum { MFENC_REASON_SIZE = 512, MFENC_NAME_SIZE = 256 };

struct mfenc_caps {
  int32_t available;
  int32_t max_width;
  int32_t max_height;
  int32_t max_level;
  // Nonzero when the chosen transform opened in the High profile; a
  // transform that takes only Constrained Baseline is chosen too.
  int32_t high_profile;
  char name[MFENC_NAME_SIZE];
  char reason[MFENC_REASON_SIZE];
};

struct mfenc_config {
  int32_t width;
  int32_t height;
  int32_t profile;  // 0 Constrained Baseline, 1 High
  int32_t level;    // level_idc, or 0
  int32_t bitrate;
  int32_t framerate;
  int32_t qp_control;  // nonzero: constant QP given per frame (software)
};

struct mfenc_encoder;

int32_t mfenc_thread_init(char* reason);
void mfenc_thread_done(void);
// Chooses the transform of one kind and fills `caps` (always).
void mfenc_probe(int32_t software, mfenc_caps* caps);
mfenc_encoder* mfenc_open(int32_t software, const mfenc_config* cfg, char* reason);
// qp 0: none. On success *data and *len describe one access unit (Annex-B),
// in the encoder's buffer until its next call.
int32_t mfenc_encode(mfenc_encoder* e, const uint8_t* pix, int32_t stride, int32_t keyframe,
                     int32_t qp, const uint8_t** data, int64_t* len, char* reason);
// 1 with the sequence header kept at open (valid until close), else 0.
int32_t mfenc_sequence_header(mfenc_encoder* e, const uint8_t** data, int64_t* len);
int32_t mfenc_set_rates(mfenc_encoder* e, int32_t bitrate, int32_t framerate, char* reason);
// Null is ignored.
void mfenc_close(mfenc_encoder* e);

}  // extern "C"
