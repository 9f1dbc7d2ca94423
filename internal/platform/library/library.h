// Shared libraries loaded at run time. A library is named by its full path or
// by its full file name, which is looked up in the system's library folders
// only: never a relative path, so nothing is picked up from the working
// folder. The Windows backing loads driver libraries from System32 alone
// (LOAD_LIBRARY_SEARCH_SYSTEM32), never through the default search order.
//
//   ASSIGN_OR_RETURN(platform::library::Library cuda, platform::library::LoadDriver("libcuda.so.1"));
//   auto init = reinterpret_cast<CUresult (*)(unsigned)>(cuda.Symbol("cuInit"));
//
// Loaded libraries stay loaded for the life of the process: callers keep
// entry points from them in process-wide tables.
#pragma once

#include <string_view>

#include "internal/base/error.h"

namespace platform::library {

class Library {
 public:
  // The address of the exported `name`, or null when the library (and the
  // libraries it depends on) has none.
  void* Symbol(const char* name) const;

 private:
  friend base::Result<Library> Load(std::string_view name);
  explicit Library(void* handle) : handle_(handle) {}
  void* handle_;
};

// Loads `name`: a full path ("/usr/lib/x86_64-linux-gnu/libcuda.so.1") or a
// bare file name ("libcuda.so.1") found in the system's library folders. An
// empty name or one with a relative folder ("./x.so", "lib/x.so") is refused.
// The error is the system loader's text.
base::Result<Library> Load(std::string_view name);

// Loads a driver library by its bare file name from the system's library
// folders. In builds other than production, TAVILO_DRIVER_DIR, when set to an
// absolute folder, is where driver libraries are loaded from instead, so
// tests and the local run can stand a fake driver in for the real one.
base::Result<Library> LoadDriver(std::string_view fileName);

// Whether this build honours TAVILO_DRIVER_DIR.
bool DriverDirSetting();

}  // namespace platform::library
