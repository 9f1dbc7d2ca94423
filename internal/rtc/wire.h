// Big-endian reads and writes for the packet formats of this package.
// Readers take a pointer the caller has bounds-checked.
#pragma once

#include <cstdint>
#include <vector>

namespace rtc::wire {

// 0x12 0x34 gives 0x1234.
inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Get24(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}
inline uint32_t Get32(const uint8_t* p) {
  // The casts come before the shifts: a byte of 0x80 or more, promoted to int, would otherwise
  // reach the sign bit at shift 24.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline uint64_t Get64(const uint8_t* p) {
  // Needs eight readable bytes; the first four form the high half.
  return static_cast<uint64_t>(Get32(p)) << 32 | Get32(p + 4);
}
inline void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
// Bits 24 to 31 of v are dropped: 0xAB123456 appends 12 34 56.
inline void Put24(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
inline void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}
inline void Put64(std::vector<uint8_t>& out, uint64_t v) {
  Put32(out, static_cast<uint32_t>(v >> 32));
  Put32(out, static_cast<uint32_t>(v));
}
// Overwrites two bytes in place, where the Put functions grow the vector, so both must exist
// already.
inline void Set16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace rtc::wire
