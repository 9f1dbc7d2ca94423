// The RFC 3339 forms: the wire's, in UTC ("2026-12-15T07:58:49Z"), and the
// local one of the status and the update state, with its offset.
#pragma once

#include <chrono>
#include <string>

namespace base {

std::string FormatRFC3339(std::chrono::system_clock::time_point t);

// Local time with its offset, fraction only when not zero and without
// trailing zeros: "2026-12-15T09:05:01.25+01:00".
std::string FormatLocalRFC3339(std::chrono::system_clock::time_point t);

}  // namespace base
