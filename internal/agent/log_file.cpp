/*
 * Makes the state folder, then opens the log inside it; an error from MakeDirs ends setup quietly.
 */
#include "internal/agent/log_file.h"

#include "internal/base/file.h"
#include "internal/base/log.h"

namespace agent {

void setUpLog(const env::Environment& e) {
  std::string dir = e.StateDir();
  if (base::MakeDirs(dir, 0700)) return;
  (void)base::OpenLogFile(base::JoinPath({dir, e.dir + ".log"}), kLogRotateAbove, true);
}

}  // namespace agent
