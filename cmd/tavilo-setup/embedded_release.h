// The release archive put into the setup program when it is built (an
// assembler .incbin of the archive the build made and signed).
#pragma once

#include <string_view>

namespace setup {

// The archive's bytes; empty when the build carries none.
std::string_view EmbeddedRelease();

}  // namespace setup
