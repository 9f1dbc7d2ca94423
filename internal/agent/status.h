// The agent's status snapshot: what the command line, the trays, the
// uninstaller and the updater read over the control channel.
//
//   agent::Status s = model.Status();
//   std::string line = base::DumpCompact(agent::StatusToJson(s));
//   agent::Status back = agent::StatusFromJson(json);   // lenient reader
//
// The JSON keys come in a fixed order; texts, flags and records marked
// optional are left out when empty. Times are local RFC 3339 with offset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/json.h"
#include "internal/base/time_format.h"

namespace agent {

struct SessionStatus {
  bool Active = false;
  std::string Summary;
};

struct IdentityStatus {
  std::string Code;
  base::WallTime ExpiresAt{};
};

struct PendingCode {
  std::string UserCode;
  std::string DisplayCode;
  std::string ApprovalURL;
  base::WallTime ExpiresAt{};
};

struct PendingComputer {
  std::string AccountEmail;
  bool NewAccount = false;
  int64_t AllowInSeconds = 0;
  std::string Warning;
};

struct DesktopStatus {
  std::string Display;  // omitted when empty
  std::string Session;
  std::string Server;  // omitted when empty
  bool Screen = false;
  bool Input = false;
  bool Resizable = false;
  bool PermissionPending = false;  // omitted when false
  std::string Problem;             // omitted when empty
};

struct Headline {
  std::string Title;
  std::string Tone;  // "warn", "busy", "muted" or "ready"
  bool operator==(const Headline&) const = default;
};

struct Status {
  std::string App;
  std::string Environment;
  std::string Version;
  std::string AppURL;
  bool Enrolled = false;
  std::string DeviceName;
  std::string AccountEmail;  // omitted when empty
  bool Online = false;
  bool Paused = false;
  bool AllowTerminal = false;
  bool KeepReachable = false;
  bool KeptAwake = false;
  std::string KeepReachableProblem;  // omitted when empty; nothing fills it yet
  bool OpenAtLogin = false;
  std::string OpenAtLoginProblem;  // omitted when empty; nothing fills it yet
  bool Working = false;
  std::optional<SessionStatus> Session;
  std::optional<IdentityStatus> Identity;
  std::optional<agent::PendingCode> PendingCode;
  std::optional<agent::PendingComputer> PendingComputer;
  std::string Error;   // omitted when empty
  std::string Notice;  // omitted when empty
  DesktopStatus Desktop;
  agent::Headline Headline;
  std::string SignInScreen;  // omitted when empty; nothing fills it yet
};

base::Json StatusToJson(const Status& s);

// Reads what StatusToJson writes. Missing or mistyped keys keep their zero
// value, so older or newer agents still print something sensible.
Status StatusFromJson(const base::Json& j);
// "allowInSeconds" of a pending computer as another process sent it: the
// model counts down from 10 s, so anything above a minute is cut to one;
// a value that is missing, not a whole number or not above zero is 0.
inline constexpr int64_t kMaxAllowInSeconds = 60;
int64_t AllowInSecondsFrom(const base::Json& pendingComputer);

// The first row of the precedence table that applies to a finished status.
Headline ComputeHeadline(const Status& s);

// "ABCD-EFGH" for an 8-byte code, else the code unchanged.
std::string DisplayCode(const std::string& userCode);

using base::FormatLocalRFC3339;

}  // namespace agent
