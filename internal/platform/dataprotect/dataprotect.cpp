#include "internal/platform/dataprotect/dataprotect.h"

namespace dataprotect {

const base::Error ErrCannotOpen = base::Error::New("the sealed data cannot be opened");

}  // namespace dataprotect
