/*
 * Stands in for Windows shell calls with plain files. A shortcut is written as JSON at its own
 * path and can be read back from there; the other calls share one helper that appends a line to a
 * log under the Windows folder. Inputs that would break these formats are refused before a file is
 * touched.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/platform/folders/folders.h"
#include "internal/platform/recorders/recorders.h"

namespace platform::recorders {

namespace {

constexpr size_t kMaxShortcutBytes = 64 * 1024;
constexpr size_t kMaxPathBytes = 32767;

class FileRecorders final : public Recorders {
 public:
  base::Error CreateShortcut(const Shortcut& s) override {
    // One rule for all five texts: at most 32767 bytes and no NUL, which would end the path early
    // in a C call. Both cases give the same message.
    for (const std::string* field : {&s.path, &s.target, &s.arguments, &s.description, &s.workingDir}) {
      if (field->size() > kMaxPathBytes || field->find('\0') != std::string::npos) {
        return base::Error::New("the shortcut's texts are too long");
      }
    }
    if (s.path.empty() || s.target.empty()) return base::Error::New("a shortcut needs a path and a target");
    base::Json j;
    j["target"] = s.target;
    j["arguments"] = s.arguments;
    j["description"] = s.description;
    j["workingDir"] = s.workingDir;
    std::string folder = s.path.substr(0, s.path.find_last_of('/'));
    RETURN_IF_ERROR(base::MakeDirs(folder, 0755));
    return base::WriteFileAtomic(s.path, base::DumpIndented(j), 0644);
  }

  base::Result<Shortcut> ReadShortcut(const std::string& path) override {
    ASSIGN_OR_RETURN(std::string text, base::ReadFileNoFollow(path, kMaxShortcutBytes));
    ASSIGN_OR_RETURN(base::Json j, base::ParseJson(text));
    Shortcut s;
    s.path = path;
    auto target = base::GetString(j, "target");
    // Only the target is required, so valid JSON without it is rejected; the other texts fall back
    // to empty.
    if (!target) return base::Error::New(path + " isn't a shortcut");
    s.target = *target;
    s.arguments = base::GetString(j, "arguments").value_or("");
    s.description = base::GetString(j, "description").value_or("");
    s.workingDir = base::GetString(j, "workingDir").value_or("");
    return s;
  }

  base::Error BroadcastEnvironmentChange() override { return append("environment.log", "Environment"); }
  base::Error DeleteAtReboot(const std::string& path) override {
    // The explicit length 2 puts the NUL into the searched set; a plain literal would stop before
    // it. A line break would turn one path into two entries.
    if (path.empty() || path.size() > kMaxPathBytes || path.find_first_of(std::string("\n\0", 2)) != std::string::npos) {
      return base::Error::New("the path can't be marked for deletion");
    }
    return append("delete-at-reboot.txt", path);
  }
  base::Error SendSas(bool asUser) override { return append("sas.log", asUser ? "user" : "service"); }

 private:
  static base::Error append(const char* file, const std::string& line) {
    ASSIGN_OR_RETURN(std::string windows, folders::Default().WindowsDir());
    std::string folder = base::JoinPath({windows, "recorders"});
    RETURN_IF_ERROR(base::MakeDirs(folder, 0755));
    std::string path = folder + "/" + file;
    // O_APPEND puts each write at the current end of the file, so earlier lines stay. O_NOFOLLOW
    // makes the open fail when the log's name is a symbolic link.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return base::Error::New("open " + path + ": " + std::strerror(errno));
    std::string text = line + "\n";
    ssize_t n = write(fd, text.data(), text.size());
    // Saved before close, which may overwrite errno.
    int err = errno;
    close(fd);
    // A partly written line counts as a failure too.
    if (n != static_cast<ssize_t>(text.size())) return base::Error::New("write " + path + ": " + std::strerror(err));
    return {};
  }
};

}  // namespace

Recorders& Default() {
  static FileRecorders recorders;
  return recorders;
}

}  // namespace platform::recorders
