// A scriptable Folders for tests: variables and the Windows folder are set
// by the test, failures are scripted, and created folders are recorded.
// Created folders are real (0700), under whatever root the test gives.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "internal/platform/folders/folders.h"

namespace platform::folders {

class FakeFolders : public Folders {
 public:
  std::string Variable(std::string_view name) const override;
  base::Result<std::string> WindowsDir() const override;
  base::Error CreateFolderWithSddl(const std::string& path, std::string_view sddl) override;
  std::string Downloads() const override;

  void SetVariable(std::string name, std::string value);
  void SetWindowsDir(std::string dir);
  void SetDownloads(std::string dir);
  void FailWindowsDir(base::Error err);
  void FailCreate(base::Error err);

  struct Created {
    std::string path;
    std::string sddl;
  };
  std::vector<Created> created() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> vars_;  // guarded by mu_
  std::string windowsDir_;                                // guarded by mu_
  std::string downloads_ = "Downloads";                   // guarded by mu_
  base::Error windowsDirErr_;                             // guarded by mu_
  base::Error createErr_;                                 // guarded by mu_
  std::vector<Created> created_;                          // guarded by mu_
};

}  // namespace platform::folders
