/*
 * Answers from values the test has set, under one mutex, so a test may change them while other
 * threads read. A scripted error wins over a set value and stays until an empty error replaces it.
 */
#include "internal/platform/folders/fake_folders.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "internal/base/format.h"

namespace platform::folders {

std::string FakeFolders::Variable(std::string_view name) const {
  std::lock_guard l(mu_);
  auto it = vars_.find(name);
  // An unset variable reads as empty, with no Linux fallback.
  return it == vars_.end() ? "" : it->second;
}

base::Result<std::string> FakeFolders::WindowsDir() const {
  std::lock_guard l(mu_);
  if (windowsDirErr_) return windowsDirErr_;
  return windowsDir_;
}

std::string FakeFolders::Downloads() const {
  std::lock_guard l(mu_);
  return downloads_;
}

void FakeFolders::SetDownloads(std::string dir) {
  std::lock_guard l(mu_);
  downloads_ = std::move(dir);
}

base::Error FakeFolders::CreateFolderWithSddl(const std::string& path, std::string_view sddl) {
  std::lock_guard l(mu_);
  if (createErr_) return createErr_;
  // The umask can take bits from mkdir's mode; chmod sets exactly 0700.
  if (mkdir(path.c_str(), 0700) != 0 || chmod(path.c_str(), 0700) != 0)
    return base::Errorf("create folder %s: %s", path, std::strerror(errno));
  // Only folders that were really made are recorded, with the descriptor kept as text for the test
  // to compare.
  created_.push_back({path, std::string(sddl)});
  return {};
}

void FakeFolders::SetVariable(std::string name, std::string value) {
  std::lock_guard l(mu_);
  vars_[std::move(name)] = std::move(value);
}

void FakeFolders::SetWindowsDir(std::string dir) {
  std::lock_guard l(mu_);
  windowsDir_ = std::move(dir);
}

void FakeFolders::FailWindowsDir(base::Error err) {
  std::lock_guard l(mu_);
  windowsDirErr_ = std::move(err);
}

void FakeFolders::FailCreate(base::Error err) {
  std::lock_guard l(mu_);
  createErr_ = std::move(err);
}

// Returns a copy, so later creations don't change it.
std::vector<FakeFolders::Created> FakeFolders::created() const {
  std::lock_guard l(mu_);
  return created_;
}

}  // namespace platform::folders
