// The version of the update test's own builds, set by the build
// (TEST_VERSION), linked in place of internal/base/version.cpp, so a
// release can be newer than the one installed.
#include "internal/base/version.h"

namespace base {

const char* Version() { return TEST_VERSION; }

}  // namespace base
