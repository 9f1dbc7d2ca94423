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
//   mfenc_output out;
//   mfenc_encode(e, pix, stride, 1, 30, &out, reason);   // out valid until the next call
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

// One access unit of an encode call: bytes [offset, offset + len) of the
// call's output and the sample time (100 ns) the transform gave it, -1 when
// it gave none.
struct mfenc_unit {
  int64_t offset;
  int64_t len;
  int64_t time;
};

// What one encode call produced, in the encoder's memory until its next call.
// An asynchronous transform may hand out an earlier picture's output first.
struct mfenc_output {
  const uint8_t* data;  // the units' bytes, one after the other
  int64_t len;
  const mfenc_unit* units;
  int32_t count;
  int64_t input_time;  // sample time of this call's picture; -1 when none was made
};

// Outputs one encode call takes at most: a transform that keeps producing
// fails the call instead of holding it (and its memory) for good.
enum { MFENC_MAX_UNITS = 16 };

struct mfenc_encoder;

int32_t mfenc_thread_init(char* reason);
void mfenc_thread_done(void);
// Chooses the transform of one kind and fills `caps` (always).
void mfenc_probe(int32_t software, mfenc_caps* caps);
mfenc_encoder* mfenc_open(int32_t software, const mfenc_config* cfg, char* reason);
// qp 0: none. On success `out` describes the access units (Annex-B) drained
// during the call, in order; `out->input_time` is set even when the call
// fails after the picture was made into a sample.
int32_t mfenc_encode(mfenc_encoder* e, const uint8_t* pix, int32_t stride, int32_t keyframe,
                     int32_t qp, mfenc_output* out, char* reason);
// 1 with the sequence header kept at open (valid until close), else 0.
int32_t mfenc_sequence_header(mfenc_encoder* e, const uint8_t** data, int64_t* len);
int32_t mfenc_set_rates(mfenc_encoder* e, int32_t bitrate, int32_t framerate, char* reason);
// Null is ignored.
void mfenc_close(mfenc_encoder* e);

}  // extern "C"
