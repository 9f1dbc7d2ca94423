// TURN server URLs (RFC 7065): "turn:host[:port][?transport=udp|tcp]" and
// "turns:host[:port][?transport=tcp]".
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace rtc {

struct TurnUrl {
  bool secure = false;    // turns:
  std::string host;       // without brackets for IPv6
  uint16_t port = 0;      // 3478 or 5349 when not given
  bool tcp = false;       // transport=tcp (always for turns:)
};

base::Result<TurnUrl> ParseTurnUrl(std::string_view url);

}  // namespace rtc
