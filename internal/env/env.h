// The release environment a process works for (production, staging or
// local) and the folders every other package finds its files in.
//
//   env::Environment e = env::Current();   // once, at start; pass it on
//   std::string settings = base::JoinPath({e.ConfigDir(), "settings.json"});
//
// Folder operations compute paths from variables; they never fail and never
// create anything. Paths are joined with "/" and normalised.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace platform::folders {
class Folders;
}

namespace env {

struct Environment {
  std::string Name;       // "production", "staging" or "local"
  std::string ServerURL;  // agent server origin, no trailing slash
  std::string AppURL;     // web application origin, no trailing slash
  std::string AppName;    // display name, also the program folder's name
  std::string dir;        // folder name, and the name users type

  // SystemDataDir when TAVILO_SYSTEM is exactly "1" or the machine-wide
  // install's marker exists; otherwise the user's LOCALAPPDATA/dir.
  std::string ConfigDir() const;
  std::string RuntimeDir() const;                // ConfigDir/run
  std::vector<std::string> SocketPaths() const;  // exactly one: RuntimeDir/control.sock
  std::string StateDir() const;                  // ConfigDir/logs
  std::string InstallDir() const;                // ProgramFiles/AppName
  std::string SystemDataDir() const;             // ProgramData/dir
  bool SystemInstalled() const;                  // anything at SystemDataDir/run/installed
  std::string Binary() const;                    // the console build's file name (no ".exe" here)
  bool Secure() const;                           // signalling uses TLS
  std::string UninstallKey() const;
};

// The built-in environments, production first.
const std::vector<Environment>& BuiltIn();

// The environment this build was made for, with the local URL overrides
// applied (see Select).
Environment Current();

// The entry of BuiltIn() named `buildName` (production when none matches,
// also for ""). In "local" only, TAVILO_LOCAL_SERVER_URL and
// TAVILO_LOCAL_APP_URL replace the URLs when both pass isLoopback.
Environment Select(std::string_view buildName);

// Whether `url` is a plain-HTTP base URL on a loopback host: scheme http (any
// case), no user information, query or fragment, an empty path once "/" is
// trimmed, and the host "localhost", "127.0.0.1" or a name of 10 or more
// characters ending in ".localhost".
bool isLoopback(std::string_view url);

// Creates a new folder <Windows folder>/Temp/<prefix>-<24 hex digits> that
// only SYSTEM and administrators may use (on Linux: owner-only), and returns
// its path. A folder that exists is never reused.
base::Result<std::string> AdminFolder(std::string_view prefix);
base::Result<std::string> AdminFolder(std::string_view prefix, platform::folders::Folders& folders);

// The descriptor AdminFolder protects its folders with.
inline constexpr std::string_view kAdminFolderSddl = "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

}  // namespace env
