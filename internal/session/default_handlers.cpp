#include "internal/session/media_parts.h"

namespace session {

void addDefaultHandlers(MediaParts&) {}

}  // namespace session
