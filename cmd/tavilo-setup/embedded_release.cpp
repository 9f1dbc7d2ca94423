/*
 * Presents the bytes between two link-time symbols as one view, without copying; equal addresses
 * give an empty view.
 */
#include "cmd/tavilo-setup/embedded_release.h"

extern "C" const char tavilo_release_begin[];
extern "C" const char tavilo_release_end[];

namespace setup {

std::string_view EmbeddedRelease() {
  return std::string_view(tavilo_release_begin, static_cast<size_t>(tavilo_release_end - tavilo_release_begin));
}

}  // namespace setup
