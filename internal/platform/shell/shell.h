// The shell's "open" verb on a URL or file, shown in a normal window.
//
//   if (auto err = platform::shell::Default().Open(url)) report(err);
#pragma once

#include <string>

#include "internal/base/error.h"

namespace platform::shell {

class Shell {
 public:
  virtual ~Shell() = default;
  // Hands `target` to its default program and returns without waiting for
  // that program; an error when no program took it.
  virtual base::Error Open(const std::string& target) = 0;
};

Shell& Default();

}  // namespace platform::shell
