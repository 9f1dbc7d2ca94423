// The machine-wide data folder and its four subfolders (run, service, logs,
// system), held open for the life of a privileged process. Every create,
// rename, delete and log write goes relative to the held folders and never
// follows a link, so nobody who can write in them can point a privileged
// write elsewhere.
//
//   ASSIGN_OR_RETURN(auto folders, datafolders::holdDataFolders(env.SystemDataDir(), ""));
//   RETURN_IF_ERROR(folders->replace("run", "installed", ""));   // write-then-rename
//   ASSIGN_OR_RETURN(datafolders::File log, folders->openLog("service.log"));
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/security/security.h"
#include "internal/platform/sharing/sharing.h"

namespace datafolders {

extern const base::Error errNotMadeByInstaller;  // "wasn't made by Tavilo's installer"
extern const base::Error errOpenElsewhere;       // "something else has it open with permission to move it"

// A log above this many bytes is rotated to "<name>.1".
inline constexpr int64_t kLogLimit = 1 << 20;

// The access rules of each folder for the installed owner's SID.
std::string dataFolderSddl(std::string_view owner);
std::string runSddl(std::string_view owner);
std::string serviceSddl();
std::string logsSddl();
std::string systemSddl(std::string_view owner);

// An open file in a held folder, closed when it goes.
class File {
 public:
  File() = default;
  File(int fd, std::string path, std::string folder, std::string name)
      : fd_(fd), path_(std::move(path)), folder_(std::move(folder)), name_(std::move(name)) {}
  File(File&& o) noexcept { *this = std::move(o); }
  File& operator=(File&& o) noexcept;
  ~File();

  int fd() const { return fd_; }
  // Gives up the descriptor, which the caller now owns.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  const std::string& path() const { return path_; }
  base::Error write(std::string_view bytes);
  base::Error sync();
  base::Error close();

 private:
  friend class DataFolders;
  int fd_ = -1;
  std::string path_;
  std::string folder_;  // the held folder it lies in
  std::string name_;    // its name there
};

class DataFolders {
 public:
  DataFolders(std::string path, platform::security::Security& security,
              platform::sharing::Sharing& sharing = platform::sharing::Default())
      : path_(std::move(path)), security_(security), sharing_(sharing) {}
  ~DataFolders() { Close(); }
  DataFolders(const DataFolders&) = delete;
  DataFolders& operator=(const DataFolders&) = delete;

  void Close();
  const std::string& path() const { return path_; }
  // The held folder's descriptor, after checking it is still a folder.
  base::Result<int> folder(std::string_view name);
  // A new empty file in place of whatever had the name.
  base::Result<File> create(std::string_view folderName, std::string_view fileName);
  base::Error writeNew(std::string_view folderName, std::string_view fileName, std::string_view bytes);
  // Moves `file` (in its own held folder) to `newName` in `folderName`,
  // replacing what is there.
  base::Error rename(File& file, std::string_view folderName, std::string_view newName);
  // `fileName`.tmp written and flushed, then renamed over `fileName` and the
  // folder flushed: a reader sees the old record or the new one.
  base::Error replace(std::string_view folderName, std::string_view fileName, std::string_view bytes);
  // An append-only log in `system`, rotated above logLimit(); a link is
  // replaced, never followed.
  base::Result<File> openLog(std::string_view name);
  // Sends the process log to openLog's file alone, rotated as it passes
  // logLimit(); when that fails, the log stays where it was and nothing is
  // reported.
  void logTo(std::string_view name);
  // kLogLimit unless a test sets another.
  int64_t logLimit() const { return logLimit_; }
  void setLogLimit(int64_t bytes) { logLimit_ = bytes; }
  base::Error secureCredential(std::string_view sddl);

 private:
  friend base::Result<std::unique_ptr<DataFolders>> holdDataFolders(const std::string&, std::string,
                                                                    platform::security::Security&,
                                                                    platform::sharing::Sharing&);
  enum class Mode { kMustExist, kCreate, kRecreate };
  base::Result<int> holdIn(std::string_view name, const std::string& sddl, Mode mode);
  base::Error setDACL(int fd, const std::string& sddl, const std::string& path);
  base::Error inheritRules(int dir, File& file);
  base::Error checkOpenedFolder(int fd, const std::string& path);
  base::Result<std::string> runFolderOwner(int fd);
  std::string pathOf(std::string_view name) const;

  std::string path_;
  platform::security::Security& security_;
  platform::sharing::Sharing& sharing_;  // share modes of other processes' opens
  std::map<std::string, int, std::less<>> held_;  // filled by the hold, read afterwards
  int64_t logLimit_ = kLogLimit;
};

// A folder that another process holds open with permission to move it
// can't be held: the error wraps errOpenElsewhere and the sharing violation.
base::Result<std::unique_ptr<DataFolders>> secureDataFolders(
    const std::string& path, const std::string& owner,
    platform::security::Security& security = platform::security::Default(),
    platform::sharing::Sharing& sharing = platform::sharing::Default());
// An empty owner takes it from the run folder's rules.
base::Result<std::unique_ptr<DataFolders>> holdDataFolders(
    const std::string& path, std::string owner,
    platform::security::Security& security = platform::security::Default(),
    platform::sharing::Sharing& sharing = platform::sharing::Default());
// Fine when nothing is there; refused when something not made by the
// installer is.
base::Error checkDataFolder(const std::string& path,
                            platform::security::Security& security = platform::security::Default());

// Removes a file or a folder tree without following any link in it.
base::Error removeTree(const std::string& path);

}  // namespace datafolders
