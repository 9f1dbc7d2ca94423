// An X server of a test's own: Xvfb on a display number it picks itself
// (-displayfd), no TCP, stopped when the object goes.
//
//   td::Xvfb x(1280, 720);
//   if (!x.ok()) GTEST_SKIP() << x.why();
//   setenv("DISPLAY", x.display().c_str(), 1);
#pragma once

#include <sys/types.h>

#include <string>

namespace td {

class Xvfb {
 public:
  Xvfb(int width, int height, int dpi = 96);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  bool ok() const { return !display_.empty(); }
  const std::string& why() const { return why_; }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string why_;
};

}  // namespace td
