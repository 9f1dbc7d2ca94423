// Shared pieces of the X11 backing: connections (one per owner, Xlib made
// thread-safe once), RAII for Xlib handles and the X error record.
#pragma once

#include <X11/Xlib.h>

#include <memory>

namespace td::x11 {

// Forgets a lost connection (see Broken) before closing it.
void CloseDisplay(Display* d);

struct DisplayCloser {
  void operator()(Display* d) const {
    if (d) CloseDisplay(d);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// A new connection to $DISPLAY; null when there is no X server. The first
// call makes Xlib thread-safe and installs an error handler that records
// errors instead of ending the process.
DisplayPtr Connect();

// True once the connection to the server was lost (the server ended):
// every later call on it fails at once, and its owner closes it and
// connects again when next asked. Xlib's default is to end the process,
// with every other thread still running.
bool Broken(Display* d);

// Takes the display's internal mutex, as Xlib's own calls do on entry.
void RetakeDisplayLock(Display* d);

// The last X error code seen on this thread since ClearError (0: none).
int LastError();
void ClearError();

}  // namespace td::x11
