// What the NVENC wrapper does to the encoder's bytes, for its tests.
#pragma once

#include <cstdint>
#include <vector>

namespace encode {

// Writes `constraints` into every SPS before the access unit's first slice
// (the byte after the NAL header and profile_idc); later ones stay.
void setSPSConstraints(std::vector<uint8_t>& au, uint8_t constraints);

}  // namespace encode
