/*
 * Appends each event as one escaped line to a log file under the Windows folder. Report checks the
 * source, finds and makes the folder, has FormatEvent build the whole line, then opens, writes and
 * closes the file. Nothing stays open between reports, so a changed Windows folder takes effect
 * with the next event.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/time_format.h"
#include "internal/platform/eventlog/eventlog.h"
#include "internal/platform/folders/folders.h"

namespace platform::eventlog {

namespace {

constexpr size_t kMaxSourceBytes = 256;

const char* typeName(Type t) {
  switch (t) {
    case Type::kError: return "error";
    case Type::kWarning: return "warning";
    case Type::kInformation: return "information";
  }
  // Reached only by a value outside the enum.
  return "error";
}

class LinuxEventLog final : public EventLog {
 public:
  base::Error Report(std::string_view source, Type type, uint32_t eventId, std::string_view message) override {
    if (source.empty() || source.size() > kMaxSourceBytes) return base::Error::New("the event source name is invalid");
    ASSIGN_OR_RETURN(std::string windows, folders::Default().WindowsDir());
    std::string folder = base::JoinPath({windows, "eventlog"});
    RETURN_IF_ERROR(base::MakeDirs(folder, 0755));
    // The cut comes before the escaping, so the text in the file can be longer than the limit: a
    // \x01 byte grows to four characters.
    std::string line = FormatEvent(base::FormatRFC3339(std::chrono::system_clock::now()), source, type, eventId,
                                   message.substr(0, kMaxMessageBytes));
    std::lock_guard lock(mu_);
    std::string path = folder + "/Application.log";
    // O_APPEND puts each write at the file's current end, and O_NOFOLLOW makes the open fail when
    // the log's name is a symbolic link.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return base::Error::New("open the event log: " + std::string(std::strerror(errno)));
    // One write per event, so events of several processes don't interleave.
    ssize_t n = write(fd, line.data(), line.size());
    // Saved first because close may change errno.
    int err = errno;
    close(fd);
    if (n != static_cast<ssize_t>(line.size())) return base::Error::New("write the event log: " + std::string(std::strerror(err)));
    return {};
  }

 private:
  std::mutex mu_;
};

}  // namespace

std::string FormatEvent(std::string_view time, std::string_view source, Type type, uint32_t eventId,
                        std::string_view message) {
  std::string text;
  for (unsigned char c : message) {
    // Backslashes are doubled so that a typed backslash and "n" can't be mistaken for an escaped
    // newline.
    if (c == '\\') {
      text += "\\\\";
    } else if (c == '\n') {
      // Unsigned bytes keep UTF-8 text, 0x80 and up, out of the control range below.
      text += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      text += base::Sprintf("\\x%02x", static_cast<unsigned>(c));
    } else {
      text += static_cast<char>(c);
    }
  }
  return base::Sprintf("%s %s %s %d %s\n", std::string(time), typeName(type), std::string(source), eventId, text);
}

EventLog& Default() {
  static LinuxEventLog log;
  return log;
}

}  // namespace platform::eventlog
