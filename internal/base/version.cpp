/*
 * Returns the TAVILO_VERSION macro, which must expand to a string.
 */
#include "internal/base/version.h"

namespace base {

const char* Version() { return TAVILO_VERSION; }

}  // namespace base
