// The Windows build number (17763 is Windows 10 version 1809).
//
//   ASSIGN_OR_RETURN(uint32_t build, platform::osversion::Default().BuildNumber());
#pragma once

#include <cstdint>

#include "internal/base/error.h"

namespace platform::osversion {

class OsVersion {
 public:
  virtual ~OsVersion() = default;
  virtual base::Result<uint32_t> BuildNumber() const = 0;
};

OsVersion& Default();

}  // namespace platform::osversion
