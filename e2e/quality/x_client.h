// What the end-to-end test does as an X client of its own, kept apart so
// Xlib's macros stay out of the test's other headers.
#pragma once

#include <memory>
#include <string>

namespace qualitytest {

// Repaints the whole screen of `display` more often than any mode sends
// pictures, until destroyed: a cycle of smooth fields of random colours,
// cheap to encode yet different everywhere in each picture.
class Repainter {
 public:
  Repainter(const std::string& display, int width, int height);
  ~Repainter();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Gives the root window the watch cursor until destroyed, then its own again.
class RootCursor {
 public:
  explicit RootCursor(const std::string& display);
  ~RootCursor();
  bool ok() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The window that owns CLIPBOARD on `display` now, 0 for none. Asks the
// server only, so an owner busy with another transfer does not delay it.
unsigned long ClipboardOwner(const std::string& display);

}  // namespace qualitytest
