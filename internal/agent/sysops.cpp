/*
 * Connects the agent to the desktop: opens links in the browser, lets the user choose files or a
 * folder, and supplies names for the computer and for countries. Both file choosers go through
 * pickWindowsFiles, which turns the picker's JSON output into checked absolute paths; a chosen
 * folder is walked instead. Their results have an error, have chosen set, or have neither, which
 * means the choice was closed, withdrawn or cancelled. Callers may pass a picker of their own, and
 * null selects the platform's default.
 */
#include "internal/agent/sysops.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/platform/folders/folders.h"

namespace agent {

namespace {

std::string trimSpace(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
}

// Looks for an executable prog in the folders of PATH. With "/usr/bin:/bin", i goes 0, 9, 14 and
// the loop ends past the size of 13. Empty entries are skipped, not taken as the current folder.
bool onPath(const std::string& prog) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find(':', i);
    if (j == std::string::npos) j = p.size();
    std::string dir = p.substr(i, j - i);
    if (!dir.empty() && access((dir + "/" + prog).c_str(), X_OK) == 0) return true;
    i = j + 1;
  }
  return false;
}

platform::picker::Picker& pickerOr(platform::picker::Picker* p) { return p ? *p : platform::picker::Default(); }

}  // namespace

void openURL(const std::string& url) {
  pid_t pid = fork();
  if (pid < 0) {
    base::Logf("open %s: %v", url, base::Error::New(std::strerror(errno)));
    return;
  }
  if (pid == 0) {
    // The grandchild runs detached; xdg-open may wait for the browser.
    setsid();
    // The child exits at once, so the waitpid below returns quickly, and the grandchild is no
    // longer the agent's to reap.
    if (fork() != 0) _exit(0);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0), dup2(null, 1), dup2(null, 2);
    execlp("xdg-open", "xdg-open", url.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // The exit status of xdg-open doesn't reach this process, so a missing program is found by
  // searching PATH.
  if (!onPath("xdg-open")) base::Logf("open %s: %v", url, base::Error::New("xdg-open is not installed"));
}

std::pair<std::string, std::string> DownloadsDirectory() {
  std::string dir = platform::folders::Default().Downloads();
  return {dir, dir};
}

transfer::PickedFiles pickWindowsFiles(bool multiple, std::stop_token cancel, platform::picker::Picker* picker) {
  platform::picker::Outcome run = pickerOr(picker).Files(multiple, cancel);
  transfer::PickedFiles r;
  if (run.withdrawn) return r;
  if (run.error) {
    r.error = run.error;
    return r;
  }
  std::string text = trimSpace(run.output);
  if (text.empty()) return r;  // closed without a choice
  auto parsed = base::ParseJson(text);
  bool valid = parsed.ok() && parsed->is_array() && !parsed->empty();
  // The empty array stands in when parsing failed, since *parsed has no value then. One bad entry
  // refuses the whole choice.
  for (const auto& p : valid ? *parsed : base::Json::array())
    if (!p.is_string() || p.get<std::string>().empty() || p.get<std::string>()[0] != '/') valid = false;
  if (!valid) {
    r.error = base::Error::New("file chooser returned invalid paths");
    return r;
  }
  for (const auto& p : *parsed) r.paths.push_back(p.get<std::string>());
  r.chosen = true;
  return r;
}

transfer::PickedFile PickFile(std::stop_token cancel, platform::picker::Picker* picker) {
  transfer::PickedFiles got = pickWindowsFiles(false, cancel, picker);
  transfer::PickedFile r;
  r.error = got.error;
  r.chosen = got.chosen;
  // front() is valid here because pickWindowsFiles refuses an empty list before it sets chosen.
  if (got.chosen) r.path = got.paths.front();
  return r;
}

transfer::PickedFiles PickDesktopFiles(bool folder, std::stop_token cancel, platform::picker::Picker* picker) {
  if (!folder) return pickWindowsFiles(true, cancel, picker);
  platform::picker::Outcome run = pickerOr(picker).Folder(cancel);
  transfer::PickedFiles r;
  std::string path = trimSpace(run.output);
  if (run.withdrawn || run.error || path.empty()) {
    r.error = run.error;
    return r;
  }
  transfer::FolderWalk walk = transfer::WalkFolder(path, cancel);
  // A cancelled walk drops the files found so far. A finished one sets chosen even if it found no
  // files.
  if (walk.cancelled) return r;
  r.paths = std::move(walk.files);
  r.root = path;
  r.skipped = walk.skipped;
  r.chosen = true;
  return r;
}

std::string defaultComputerName() {
  char buf[256] = {0};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == 0) return "My Windows PC";
  return buf;
}

// "de" becomes "DE" and then "Germany". Anything but two letters gives an empty text before ICU is
// asked.
std::string countryName(std::string_view code) {
  if (code.size() != 2) return "";
  std::string cc(code);
  for (char& c : cc) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (!std::isalpha(static_cast<unsigned char>(cc[0])) || !std::isalpha(static_cast<unsigned char>(cc[1]))) return "";
  icu::Locale loc("", cc.c_str());
  icu::UnicodeString name;
  loc.getDisplayCountry(icu::Locale::getEnglish(), name);
  std::string out;
  name.toUTF8String(out);
  // ICU echoes a code it does not know.
  if (out.empty() || out == cc) return "";
  return out;
}

}  // namespace agent
