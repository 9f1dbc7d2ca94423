/*
 * Defines the one error value that callers match with base::Is.
 */
#include "internal/platform/dataprotect/dataprotect.h"

namespace platform::dataprotect {

const base::Error ErrCannotOpen = base::Error::New("the sealed data cannot be opened");

}  // namespace platform::dataprotect
