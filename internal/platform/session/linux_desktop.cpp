/*
 * Finds the desktop the calling user is signed in to and the variables that put a program on it.
 * FindDesktop takes logind's sessions, keeps the user's own graphical ones and ranks them, then
 * tries each in turn until one yields a display. The bus is needed only while the candidates are
 * collected. After that SessionEnvironment reads the process folders under procRoot, and the
 * display that logind reported serves as the fallback.
 */
#include "internal/platform/session/linux_desktop.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/platform/session/linux_bus.h"

namespace platform::session {
namespace {

// Bounds on what logind and other processes hand us.
using bus::kMaxText;  // also a variable's value
constexpr size_t kMaxEnviron = 256 * 1024;      // one process's environment

// The variables that put a program on a desktop.
constexpr const char* kDesktopVariables[] = {"DISPLAY",         "WAYLAND_DISPLAY",  "XAUTHORITY",
                                             "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "XDG_SESSION_ID",
                                             "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP"};

// What logind says of one session, copied out so that ranking and the fallback display work after
// the bus connection is released.
struct Candidate {
  std::string id, type, state, display;
  bool active = false, remote = false;
};

std::string userName(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // When the lookup fails, finds no entry or needs more than the buffer holds, the uid stands in
  // for the name: uid 1000 gives "user 1000".
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name) return found->pw_name;
  return base::Sprintf("user %d", static_cast<int>(uid));
}

bool graphical(const std::string& type) { return type == "x11" || type == "wayland" || type == "mir"; }

}  // namespace

std::map<std::string, std::string> SessionEnvironment(const std::string& procRoot, uid_t uid, const std::string& id) {
  DIR* dir = opendir(procRoot.c_str());
  if (!dir) return {};
  std::map<std::string, std::string> found;
  while (dirent* e = readdir(dir)) {
    std::string_view name = e->d_name;
    // Processes are the folders with all-digit names; entries such as "self" or "meminfo" are
    // passed over.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::string base = procRoot + "/" + std::string(name);
    struct stat st {};
    if (stat(base.c_str(), &st) != 0 || st.st_uid != uid) continue;  // only our own processes
    auto environ = base::ReadFile(base + "/environ", kMaxEnviron);
    // A process can end between the listing and this read, so a failed read moves on to the next
    // one.
    if (!environ.ok()) continue;
    std::map<std::string, std::string> vars;
    std::string_view rest = *environ;
    while (!rest.empty()) {
      // Entries end in a zero byte. When the last one lacks it, find gives npos, the entry runs to
      // the end of the text and `rest` becomes empty, which ends the loop.
      size_t end = rest.find('\0');
      std::string_view entry = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      // Only the first '=' splits, so DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1/bus keeps
      // "unix:path=/run/user/1/bus" as its value. A value of 4096 bytes is kept, one of 4097 is
      // dropped as if the variable were unset.
      size_t eq = entry.find('=');
      if (eq == std::string_view::npos || entry.size() - eq - 1 > kMaxText) continue;
      std::string_view key = entry.substr(0, eq);
      for (const char* want : kDesktopVariables) {
        if (key == want) vars[want] = std::string(entry.substr(eq + 1));
      }
    }
    // These [] lookups insert an empty string for a missing variable; the erase_if below takes
    // such entries out again, so the result holds only variables with a value.
    if (vars["XDG_SESSION_ID"] != id) continue;
    bool hasDisplay = !vars["DISPLAY"].empty() || !vars["WAYLAND_DISPLAY"].empty();
    if (!hasDisplay) continue;
    std::erase_if(vars, [](const auto& kv) { return kv.second.empty(); });
    // The whole set comes from one process, so a display is never paired with the bus address or X
    // authority of another.
    found = std::move(vars);
    break;
  }
  closedir(dir);
  return found;
}

base::Result<DesktopSession> FindDesktop(const LinuxOptions& options) {
  const uid_t uid = getuid();
  std::string why;
  GDBusConnection* conn = bus::Connect(options.systemBus, G_BUS_TYPE_SYSTEM, &why);
  if (!conn) {
    return base::Errorf("the system bus can't be reached (%s), so no signed-in desktop can be found", why);
  }
  GError* err = nullptr;
  auto listed = bus::ListSessions(conn, &err);
  if (!listed) {
    // The message is built before err is freed, because it reads err->message.
    base::Error out = bus::Absent(err)
                          ? base::Error::New("logind isn't running, so no signed-in desktop can be found")
                          : base::Errorf("logind didn't list the sessions: %s", err ? err->message : "no reply");
    if (err) g_error_free(err);
    g_object_unref(conn);
    return out;
  }
  std::vector<std::pair<Candidate, std::string>> candidates;  // with their object paths
  for (const auto& s : *listed) {
    // Tested first because it costs no bus call, while each property below is a round trip that
    // can wait up to kCallTimeoutMs.
    if (s.uid != uid) continue;
    const std::string& path = s.path;
    Candidate c;
    c.id = s.id;
    c.type = bus::SessionText(conn, path, "Type");
    // An unreadable Type or Class reads as "" and leaves the session out, whereas an unreadable
    // State keeps it in.
    if (!graphical(c.type)) continue;
    if (bus::SessionText(conn, path, "Class") != "user") continue;
    c.state = bus::SessionText(conn, path, "State");
    if (c.state == "closing") continue;
    c.active = bus::SessionFlag(conn, path, "Active");
    c.remote = bus::SessionFlag(conn, path, "Remote");
    c.display = bus::SessionText(conn, path, "Display");
    candidates.push_back({c, path});
  }
  g_object_unref(conn);
  if (candidates.empty()) {
    return base::Errorf("%s isn't signed in to a desktop on this computer", userName(uid));
  }
  // The active session first, then those on a local seat.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    // Activity outranks locality: an active remote session comes before an inactive local one.
    // Sessions equal in both keep logind's order, as the sort is stable.
    if (a.first.active != b.first.active) return a.first.active;
    return !a.first.remote && b.first.remote;
  });
  for (const auto& [c, path] : candidates) {
    std::map<std::string, std::string> env = SessionEnvironment(options.procRoot, uid, c.id);
    if (env.empty() && !c.display.empty()) {
      // No process of the session shows its variables: logind's X display.
      env["DISPLAY"] = c.display;
      env["XDG_SESSION_ID"] = c.id;
      env["XDG_SESSION_TYPE"] = c.type;
    }
    // A session without a display doesn't end the search; the next in rank is tried.
    if (env.empty()) continue;
    return DesktopSession{c.id, std::move(env)};
  }
  // Names the highest-ranked session, though the lower ones were tried as well.
  return base::Errorf("the desktop session %s of %s has no display that Tavilo can be started on",
                      candidates.front().first.id, userName(uid));
}

}  // namespace platform::session
