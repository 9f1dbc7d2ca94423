// This platform's software H.264 encoder transform, backed by openh264: a
// synchronous transform that takes NV12 and gives Annex-B H.264. openh264
// encodes Constrained Baseline only, so an output type asking for profile
// 100 (High) or 256 is refused and profile 66 is accepted. In quality mode
// (rate control mode 3) each frame is encoded at the QP last set through
// CODECAPI_AVEncVideoEncodeQP; otherwise at the mean bitrate.
#pragma once

#include <wels/codec_api.h>

#include <cstddef>
#include <cstdint>

#include "internal/platform/mf/mf.h"

namespace platform::mf {

inline constexpr CLSID CLSID_OpenH264Encoder = ourGuid(0x500);
inline constexpr char16_t kOpenH264Name[] = u"openh264 H.264 Encoder MFT";

// A new transform with one reference.
IMFTransform* NewOpenH264Transform();
TransformRegistration OpenH264Registration();

// Encoder threads, one slice each: 1 below 1,000,000 pixels, else the
// processors up to 4.
int OpenH264Threads(int width, int height, int processors);

// NV12's interleaved chroma (`pairs` U, V byte pairs) split into the U and V
// planes openh264 takes.
void SplitChroma(const uint8_t* uv, size_t pairs, uint8_t* u, uint8_t* v);

// The encoder settings the transform uses, so that openh264 can be called
// directly with the same ones: size, frame rate, bitrate, level_idc (0: the
// encoder's choice), quality mode and its first QP.
SEncParamExt OpenH264Params(ISVCEncoder* enc, int width, int height, int framerate, int bitrate,
                            int level, bool quality, int qp);

}  // namespace platform::mf
