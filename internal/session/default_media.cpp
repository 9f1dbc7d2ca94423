#include "internal/session/media_parts.h"

namespace session {

void addDefaultMedia(MediaParts&) {}

}  // namespace session
