// Xlib's internal display lock. Kept in a file of its own: Xlibint.h
// defines min and max as macros.
#include <X11/Xlibint.h>

namespace td::x11 {

void RetakeDisplayLock(Display* d) { LockDisplay(d); }

}  // namespace td::x11
