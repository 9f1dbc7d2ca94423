// The Windows session of this process: 0 is the services' session, any
// other number a signed-in user's.
//
//   auto id = platform::session::Default().ProcessSessionId();
//   bool interactive = id.ok() && *id != 0;
#pragma once

#include <cstdint>

#include "internal/base/error.h"

namespace platform::session {

class Session {
 public:
  virtual ~Session() = default;
  virtual base::Result<uint32_t> ProcessSessionId() const = 0;
};

Session& Default();

}  // namespace platform::session
