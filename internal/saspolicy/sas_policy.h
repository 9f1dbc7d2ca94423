// Running an action while the machine policy lets services send the
// secure attention sequence (Ctrl+Alt+Del).
//
//   RETURN_IF_ERROR(saspolicy::WithServicesAllowed(read, set, remove, [] { return sendSas(); }));
//
// The policy value "SoftwareSASGeneration" lets services send it when it
// is 1 or 3. An absent value is set to 1 for the duration of the action
// and removed afterwards only when it still is 1; a value an administrator
// set is never touched. Calls of one process never overlap.
#pragma once

#include <cstdint>
#include <functional>

#include "internal/base/error.h"

namespace saspolicy {

struct Policy {
  uint32_t value = 0;
  bool present = false;
};

using ReadPolicy = std::function<base::Result<Policy>()>;
using SetPolicy = std::function<base::Error(uint32_t)>;
using RemovePolicy = std::function<base::Error()>;
using Action = std::function<base::Error()>;

// Whether a present value lets services send the sequence.
inline bool ServicesAllowed(uint32_t value) { return (value | 2) == 3; }

base::Error WithServicesAllowed(const ReadPolicy& read, const SetPolicy& set, const RemovePolicy& remove,
                                const Action& action);

}  // namespace saspolicy
