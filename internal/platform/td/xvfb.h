// An X server of a test's own: Xvfb on a free display number picked from
// the pid, reporting readiness through -displayfd, no TCP, stopped when the
// object goes or the thread that made it ends (however the program ends).
//
//   td::Xvfb x(1280, 720);
//   if (!x.ok()) GTEST_SKIP() << x.why();
//   setenv("DISPLAY", x.display().c_str(), 1);
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace td {

class Xvfb {
 public:
  // `extra`: more arguments for the server, such as "-extension", "DAMAGE"
  // to start it without one.
  Xvfb(int width, int height, int dpi = 96, std::vector<std::string> extra = {});
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  bool ok() const { return !display_.empty(); }
  const std::string& why() const { return why_; }
  const std::string& display() const { return display_; }
  // Whether the server process still runs (not yet reaped).
  bool alive() const;

 private:
  void start(int number, int width, int height, int dpi, const std::vector<std::string>& extra);
  pid_t pid_ = -1;
  int pipe_ = -1;  // the -displayfd pipe's read end
  std::string display_;
  std::string why_;
};

}  // namespace td
