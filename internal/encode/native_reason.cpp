/*
 * Formats with vsnprintf, which cuts and terminates the text, then overwrites each CR or LF in
 * place.
 */
#include "internal/encode/native_reason.h"

#include <cstdarg>
#include <cstdio>

namespace encode {

void setReason(char* reason, const char* format, ...) {
  if (!reason) return;
  va_list ap;
  va_start(ap, format);
  vsnprintf(reason, kNativeReasonSize, format, ap);
  va_end(ap);
  for (char* p = reason; *p; ++p) {
    if (*p == '\n' || *p == '\r') *p = ' ';
  }
}

}  // namespace encode
