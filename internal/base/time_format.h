// The RFC 3339 form the wire uses, in UTC: "2026-12-15T07:58:49Z".
#pragma once

#include <chrono>
#include <string>

namespace base {

std::string FormatRFC3339(std::chrono::system_clock::time_point t);

}  // namespace base
