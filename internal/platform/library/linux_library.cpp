// dlopen resolves a bare file name through the run-time linker's own
// folders (the cache and the system folders) and a name with a slash as a
// path, so a relative path is the only way to reach the working folder:
// refused here.
#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "internal/base/format.h"
#include "internal/platform/library/library.h"

namespace platform::library {

void* Library::Symbol(const char* name) const { return dlsym(handle_, name); }

base::Result<Library> Load(std::string_view name) {
  if (name.empty()) return base::Error::New("no library name given");
  if (name.front() != '/' && name.find('/') != std::string_view::npos) {
    return base::Errorf("%s: a library is named by its full path or its file name alone", name);
  }
  if (name.find('\0') != std::string_view::npos) return base::Error::New("library name holds a NUL");
  const std::string path(name);
  dlerror();
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = dlerror();
    return base::Error::New(why ? why : path + ": cannot be loaded");
  }
  return Library(h);
}

bool DriverDirSetting() { return TAVILO_DRIVER_DIR_SETTING != 0; }

base::Result<Library> LoadDriver(std::string_view fileName) {
  if (fileName.empty() || fileName.find('/') != std::string_view::npos) {
    return base::Errorf("%s: a driver library is named by its file name alone", fileName);
  }
  if (DriverDirSetting()) {
    const char* dir = std::getenv("TAVILO_DRIVER_DIR");
    if (dir && *dir) {
      if (*dir != '/') return base::Errorf("TAVILO_DRIVER_DIR %q is not an absolute folder", dir);
      return Load(std::string(dir) + "/" + std::string(fileName));
    }
  }
  return Load(fileName);
}

}  // namespace platform::library
