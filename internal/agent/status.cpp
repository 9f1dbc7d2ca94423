/*
 * Turns a Status into its JSON record and back, and picks the one headline that sums it up. Writer
 * and reader each list the keys by hand, so a new field has to be added to both. The writer leaves
 * out empty optional texts and absent records; the reader turns what is missing or mistyped into
 * an empty text, false, zero or an absent record, and reports no error. Expiry times are written
 * but not read back.
 */
#include "internal/agent/status.h"

#include <cmath>
#include <ctime>

#include "internal/agent/texts.h"
#include "internal/base/format.h"

namespace agent {

namespace {

void putText(base::Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// A missing key, a mistyped one and an empty text all come back the same, which is what lets
// putText drop empty values.
std::string text(const base::Json& j, std::string_view key) {
  return base::GetString(j, key).value_or("");
}

bool flag(const base::Json& j, std::string_view key) { return base::GetBool(j, key).value_or(false); }

}  // namespace

std::string DisplayCode(const std::string& userCode) {
  // The length check also keeps substr(4) from throwing on a code shorter than four bytes.
  if (userCode.size() != 8) return userCode;
  return userCode.substr(0, 4) + "-" + userCode.substr(4);
}

base::Json StatusToJson(const Status& s) {
  base::Json j = base::Json::object();
  // Keys appear in the order of these assignments, and the tests compare the whole string, so
  // moving a line changes the output.
  j["app"] = s.App;
  j["environment"] = s.Environment;
  j["version"] = s.Version;
  j["appURL"] = s.AppURL;
  j["enrolled"] = s.Enrolled;
  j["deviceName"] = s.DeviceName;
  putText(j, "accountEmail", s.AccountEmail);
  j["online"] = s.Online;
  j["paused"] = s.Paused;
  j["allowTerminal"] = s.AllowTerminal;
  j["keepReachable"] = s.KeepReachable;
  j["keptAwake"] = s.KeptAwake;
  putText(j, "keepReachableProblem", s.KeepReachableProblem);
  j["openAtLogin"] = s.OpenAtLogin;
  putText(j, "openAtLoginProblem", s.OpenAtLoginProblem);
  j["working"] = s.Working;
  // Written for an inactive session too: its presence alone means that a browser is connecting.
  if (s.Session) j["session"] = {{"active", s.Session->Active}, {"summary", s.Session->Summary}};
  if (s.Identity) {
    j["identity"] = {{"code", s.Identity->Code}, {"expiresAt", FormatLocalRFC3339(s.Identity->ExpiresAt)}};
  }
  if (s.PendingCode) {
    j["pendingCode"] = {{"userCode", s.PendingCode->UserCode},
                        {"displayCode", s.PendingCode->DisplayCode},
                        {"approvalURL", s.PendingCode->ApprovalURL},
                        {"expiresAt", FormatLocalRFC3339(s.PendingCode->ExpiresAt)}};
  }
  if (s.PendingComputer) {
    j["pendingComputer"] = {{"accountEmail", s.PendingComputer->AccountEmail},
                            {"newAccount", s.PendingComputer->NewAccount},
                            {"allowInSeconds", s.PendingComputer->AllowInSeconds},
                            {"warning", s.PendingComputer->Warning}};
  }
  putText(j, "error", s.Error);
  putText(j, "notice", s.Notice);
  base::Json d = base::Json::object();
  putText(d, "display", s.Desktop.Display);
  // Written even when empty, unlike display and server around it.
  d["session"] = s.Desktop.Session;
  putText(d, "server", s.Desktop.Server);
  d["screen"] = s.Desktop.Screen;
  d["input"] = s.Desktop.Input;
  d["resizable"] = s.Desktop.Resizable;
  if (s.Desktop.PermissionPending) d["permissionPending"] = true;
  putText(d, "problem", s.Desktop.Problem);
  j["desktop"] = std::move(d);
  // The stored headline goes out as it is. ComputeHeadline is not called here, so the headline
  // must be filled in beforehand.
  j["headline"] = {{"title", s.Headline.Title}, {"tone", s.Headline.Tone}};
  putText(j, "signInScreen", s.SignInScreen);
  return j;
}

int64_t AllowInSecondsFrom(const base::Json& pc) {
  // A count of seconds: integral values only, as every count; one too large
  // for any integer type still means "wait".
  std::optional<double> v = base::GetNumber(pc, "allowInSeconds");
  // NaN and infinity are rejected before the whole-number test; 2.5 fails that test because trunc
  // gives 2.
  if (!v || !std::isfinite(*v) || *v != std::trunc(*v) || *v <= 0) return 0;
  // Compared as a double before the cast, since converting a double beyond int64_t's range is
  // undefined: 1e300 becomes 60, 7.0 becomes 7.
  return *v >= static_cast<double>(kMaxAllowInSeconds) ? kMaxAllowInSeconds : static_cast<int64_t>(*v);
}

Status StatusFromJson(const base::Json& j) {
  Status s;
  s.App = text(j, "app");
  s.Environment = text(j, "environment");
  s.Version = text(j, "version");
  s.AppURL = text(j, "appURL");
  s.Enrolled = flag(j, "enrolled");
  s.DeviceName = text(j, "deviceName");
  s.AccountEmail = text(j, "accountEmail");
  s.Online = flag(j, "online");
  s.Paused = flag(j, "paused");
  s.AllowTerminal = flag(j, "allowTerminal");
  s.KeepReachable = flag(j, "keepReachable");
  s.KeptAwake = flag(j, "keptAwake");
  s.KeepReachableProblem = text(j, "keepReachableProblem");
  s.OpenAtLogin = flag(j, "openAtLogin");
  s.OpenAtLoginProblem = text(j, "openAtLoginProblem");
  s.Working = flag(j, "working");
  if (const base::Json* o = base::GetObject(j, "session")) {
    s.Session = SessionStatus{flag(*o, "active"), text(*o, "summary")};
  }
  if (const base::Json* o = base::GetObject(j, "identity")) {
    // ExpiresAt stays at its zero value, here and in pendingCode, so a status read back can't tell
    // when a code expires.
    s.Identity = IdentityStatus{text(*o, "code"), {}};
  }
  if (const base::Json* o = base::GetObject(j, "pendingCode")) {
    s.PendingCode = agent::PendingCode{text(*o, "userCode"), text(*o, "displayCode"), text(*o, "approvalURL"), {}};
  }
  if (const base::Json* o = base::GetObject(j, "pendingComputer")) {
    s.PendingComputer = agent::PendingComputer{text(*o, "accountEmail"), flag(*o, "newAccount"),
                                               AllowInSecondsFrom(*o),
                                               text(*o, "warning")};
  }
  s.Error = text(j, "error");
  s.Notice = text(j, "notice");
  if (const base::Json* d = base::GetObject(j, "desktop")) {
    s.Desktop.Display = text(*d, "display");
    s.Desktop.Session = text(*d, "session");
    s.Desktop.Server = text(*d, "server");
    s.Desktop.Screen = flag(*d, "screen");
    s.Desktop.Input = flag(*d, "input");
    s.Desktop.Resizable = flag(*d, "resizable");
    s.Desktop.PermissionPending = flag(*d, "permissionPending");
    s.Desktop.Problem = text(*d, "problem");
  }
  if (const base::Json* h = base::GetObject(j, "headline")) {
    s.Headline = {text(*h, "title"), text(*h, "tone")};
  }
  s.SignInScreen = text(j, "signInScreen");
  return s;
}

// The order of the tests is the precedence, and the first match wins. A status that is Working and
// has a pending code ABCD-EFGH shows the approve text, because PendingCode is tested before
// Working.
Headline ComputeHeadline(const Status& s) {
  if (s.Identity) return {texts::kVerifyBrowser, "warn"};
  if (s.Session && s.Session->Active) return {texts::kInUse, "busy"};
  // Reached only when Active is false.
  if (s.Session) return {texts::kConnecting, "busy"};
  if (s.PendingComputer) return {texts::kWaitingForAllowPrefix + s.PendingComputer->AccountEmail, "warn"};
  if (s.PendingCode) return {base::Sprintf(texts::kApproveCodeFormat, s.PendingCode->DisplayCode), "muted"};
  if (s.Working) return {texts::kWorking, "muted"};
  // Tested before Paused and Online, so those two count only for an added computer.
  if (!s.Enrolled) return {texts::kNotAdded, "muted"};
  if (s.Paused) return {texts::kPaused, "muted"};
  if (!s.Desktop.Problem.empty()) return {texts::kCantShowScreen, "warn"};
  if (s.Online) return {texts::kReachable, "ready"};
  return {texts::kOffline, "muted"};
}

}  // namespace agent
