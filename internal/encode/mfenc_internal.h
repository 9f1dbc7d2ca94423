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

// BGRA to NV12 (Y plane, then interleaved U/V) by the BT.601 limited-range
// rule, on up to four threads from 1,000,000 pixels on.
void mfencConvertNV12(const uint8_t* pix, int32_t stride, int32_t width, int32_t height,
                      uint8_t* nv12);
// The row bands [first, end) of a picture of `height` rows for `processors`
// processors: one band below 1,000,000 pixels or with one processor.
std::vector<std::pair<int32_t, int32_t>> mfencBands(int32_t width, int32_t height,
                                                    uint32_t processors);
