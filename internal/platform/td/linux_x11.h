// Shared pieces of the X11 backing: connections (one per owner, Xlib made
// thread-safe once), RAII for Xlib handles and the X error record.
#pragma once

#include <X11/Xlib.h>

#include <memory>

namespace td::x11 {

struct DisplayCloser {
  void operator()(Display* d) const {
    if (d) XCloseDisplay(d);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// A new connection to $DISPLAY; null when there is no X server. The first
// call makes Xlib thread-safe and installs an error handler that records
// errors instead of ending the process.
DisplayPtr Connect();

// The last X error code seen on this thread since ClearError (0: none).
int LastError();
void ClearError();

}  // namespace td::x11
