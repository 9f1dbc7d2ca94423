// Pieces of the Media Foundation native layer that its tests reach.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "internal/platform/mf/mf.h"

// How long an asynchronous transform may take to send its next event.
constexpr platform::mf::DWORD kEventWaitMs = 2000;

// Conversion bands (and threads) at most.
constexpr uint32_t kMaxBands = 4;

// Conversion threads kept for an encoder's life, one per band after the
// first: starting them for every frame cost more than the bands they shared.
struct mfencBandThreads;
// For pictures of width x height on this computer's processors; null when
// the picture is one band. A thread that can't be started leaves its band
// to the caller, and so does one not yet running when the caller has
// converted its own band.
mfencBandThreads* mfencBandThreadsNew(int32_t width, int32_t height);
// Stops and ends the threads; null is ignored.
void mfencBandThreadsFree(mfencBandThreads* threads);

// BGRA to NV12 (Y plane, then interleaved U/V) by the BT.601 limited-range
// rule, in the bands `threads` was made for (all on the caller when null).
void mfencConvertNV12(const uint8_t* pix, int32_t stride, int32_t width, int32_t height,
                      uint8_t* nv12, mfencBandThreads* threads);
// The row bands [first, end) of a picture of `height` rows for `processors`
// processors: one band below 1,000,000 pixels or with one processor.
std::vector<std::pair<int32_t, int32_t>> mfencBands(int32_t width, int32_t height,
                                                    uint32_t processors);
