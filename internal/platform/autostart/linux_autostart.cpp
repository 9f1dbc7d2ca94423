/*
 * Keeps start-at-sign-in entries as XDG desktop files. Set writes the command line twice: requoted
 * under Exec for the desktop session, and unchanged but for escaping under a private key. Get
 * reads only the private key, so callers get back the exact text they stored, and a file without
 * it counts as no entry. The default object holds no folder and works it out from the environment
 * at each call.
 */
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <vector>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/platform/autostart/autostart.h"

namespace platform::autostart {

const base::Error ErrNotFound = base::Error::New("The system cannot find the file specified.");

namespace {

// Marks the files written here; changing it would make Get report existing entries as not found.
constexpr const char* kCommandKey = "X-Tavilo-CommandLine=";

// A file name of the entry's own: characters a file name or a desktop
// file id would not take become '-'.
std::string fileName(const std::string& name) {
  std::string out;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    out += ok ? c : '-';
  }
  // A leading dot would hide the file, and an empty name would leave only the suffix. With '/'
  // already replaced, the result is always a single path component.
  if (out.empty() || out[0] == '.') out = "-" + out;
  return out + ".desktop";
}

// Desktop-entry string values escape backslash and control characters.
std::string escapeValue(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

std::string unescapeValue(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // A lone backslash at the very end has nothing to escape and is kept as it is.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char n = s[++i];
    // An unlisted character stands for itself, which also turns a doubled backslash into one. "\s"
    // is accepted for a blank, though escapeValue leaves blanks alone.
    out += n == 'n' ? '\n' : n == 'r' ? '\r' : n == 't' ? '\t' : n == 's' ? ' ' : n;
  }
  return out;
}

// The Windows command line as its words: a first word in double quotes may
// hold blanks; the rest is split at blanks.
std::vector<std::string> words(const std::string& commandLine) {
  std::vector<std::string> out;
  size_t i = 0;
  if (!commandLine.empty() && commandLine[0] == '"') {
    size_t end = commandLine.find('"', 1);
    if (end == std::string::npos) end = commandLine.size();
    out.push_back(commandLine.substr(1, end - 1));
    i = end + 1;
  }
  while (i < commandLine.size()) {
    size_t b = commandLine.find_first_not_of(' ', i);
    if (b == std::string::npos) break;
    size_t e = commandLine.find(' ', b);
    if (e == std::string::npos) e = commandLine.size();
    out.push_back(commandLine.substr(b, e - b));
    i = e;
  }
  return out;
}

// The Exec key's quoting: every word in double quotes, with the characters ", `, $ and backslash
// escaped inside them.
std::string execLine(const std::string& commandLine) {
  std::string out;
  for (const auto& w : words(commandLine)) {
    if (!out.empty()) out += ' ';
    out += '"';
    for (char c : w) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

class XdgRunKey : public RunKey {
 public:
  explicit XdgRunKey(std::string folder) : folder_(std::move(folder)) {}

  base::Result<std::string> Get(const std::string& name) override {
    std::string path = folder_ + "/" + fileName(name);
    auto text = base::ReadFile(path, 1 << 16);
    if (!text.ok()) {
      // access() sets errno afresh, so the test does not depend on what the failed read left
      // there. Only a missing path means no entry; a file standing where the folder should be
      // gives ENOTDIR, and the read's own error is returned.
      if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) return ErrNotFound;
      return text.error();
    }
    size_t at = 0;
    while (at < text->size()) {
      size_t end = text->find('\n', at);
      if (end == std::string::npos) end = text->size();
      std::string line = text->substr(at, end - at);
      // Newlines in the value were escaped when written, so the whole command line is on this one
      // line.
      if (line.rfind(kCommandKey, 0) == 0) return unescapeValue(line.substr(std::strlen(kCommandKey)));
      at = end + 1;
    }
    return ErrNotFound;  // an entry of someone else's making, not ours to read
  }

  base::Error Set(const std::string& name, const std::string& commandLine) override {
    // The folder may not exist yet on a new account, and the file cannot be created without it.
    RETURN_IF_ERROR(base::MakeDirs(folder_, 0700));
    std::string text = "[Desktop Entry]\nType=Application\nName=" + escapeValue(name) +
                       "\nExec=" + escapeValue(execLine(commandLine)) +
                       "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n" + kCommandKey +
                       escapeValue(commandLine) + "\n";
    return base::WriteFileAtomic(folder_ + "/" + fileName(name), text);
  }

  base::Error Delete(const std::string& name) override {
    std::string path = folder_ + "/" + fileName(name);
    if (unlink(path.c_str()) == 0) return {};
    if (errno == ENOENT) return ErrNotFound;
    return base::Errorf("remove %s: %s", path, std::strerror(errno));
  }

 private:
  std::string folder_;
};

class DefaultRunKey : public RunKey {
 public:
  base::Result<std::string> Get(const std::string& name) override { return key().Get(name); }
  base::Error Set(const std::string& name, const std::string& c) override { return key().Set(name, c); }
  base::Error Delete(const std::string& name) override { return key().Delete(name); }

 private:
  static XdgRunKey key() {
    const char* cfg = std::getenv("XDG_CONFIG_HOME");
    // A relative path is ignored, as if the variable were unset.
    if (cfg && *cfg == '/') return XdgRunKey(std::string(cfg) + "/autostart");
    const char* home = std::getenv("HOME");
    return XdgRunKey(std::string(home && *home ? home : "/") + "/.config/autostart");
  }
};

}  // namespace

std::unique_ptr<RunKey> NewXdgRunKey(std::string folder) { return std::make_unique<XdgRunKey>(std::move(folder)); }

RunKey& Default() {
  // Never deleted, so the reference stays valid even in destructors that run at program exit.
  static DefaultRunKey* k = new DefaultRunKey;
  return *k;
}

}  // namespace platform::autostart
