// The release's version text, set at build time ("0.1.49").
#pragma once

namespace base {

const char* Version();

}  // namespace base
