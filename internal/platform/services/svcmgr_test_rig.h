// A service manager of the test's own: a machine root in a temporary folder
// (WINDIR points there), the table on a fake clock and its socket server,
// so platform::services::Default() reaches it. For tests only.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/testing.h"
#include "internal/platform/services/service_table.h"
#include "internal/platform/services/svcmgr_server.h"

namespace platform::services {

class SvcmgrRig {
 public:
  SvcmgrRig() {
    env_.Set("WINDIR", root_.path());
    open();
  }
  ~SvcmgrRig() { close(); }

  // The manager stops (ending its services) and starts again over the same folder.
  void Reopen() {
    close();
    open();
  }
  void close() {
    server_.reset();
    table_.reset();
  }

  base::FakeClock& clock() { return clock_; }
  ServiceTable& table() { return *table_; }
  const base::TempDir& root() const { return root_; }
  std::string folder() const { return root_.Path("svcmgr"); }
  const std::string& openError() const { return openError_; }

  // The test service program of this build.
  static std::string TestService() {
    const char* build = std::getenv("TAVILO_BUILD_DIR");
    return std::string(build ? build : ".") + "/internal/platform/services/test_service";
  }

 private:
  void open() {
    openError_.clear();
    TableOptions options{.folder = folder()};
    auto t = ServiceTable::Open(options, clock_);
    if (!t.ok()) {
      openError_ = t.error().Text();
      return;
    }
    table_ = std::move(*t);
    auto s = Server::Start(*table_, folder() + "/control.sock", clock_);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    server_ = std::move(*s);
  }

  base::TempDir root_;
  base::ScopedEnv env_;
  base::FakeClock clock_;
  std::string openError_;
  std::unique_ptr<ServiceTable> table_;
  std::unique_ptr<Server> server_;
};

}  // namespace platform::services
