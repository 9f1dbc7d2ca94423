// Whether standard input is a console (on Windows: its console mode can be
// read). Input from a file or a pipe is not.
//
//   if (!platform::console::Default().StdinIsConsole()) return true;  // don't ask
#pragma once

namespace platform::console {

class Console {
 public:
  virtual ~Console() = default;
  virtual bool StdinIsConsole() const = 0;
};

Console& Default();

}  // namespace platform::console
