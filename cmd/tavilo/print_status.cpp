/*
 * Turns one status snapshot into the text the command line prints. FormatStatus lays out the rows
 * in a fixed order, statusText picks the one sentence for the Status row, and row pads the label
 * and cleans the value. The notice and the error bypass row to keep their line feeds and go
 * through Printable directly.
 */
#include "cmd/tavilo/print_status.h"

#include <algorithm>
#include <cctype>

#include "internal/base/format.h"

namespace cli {

std::string Printable(std::string_view s, bool keepLines) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // Unsigned, since with a signed char the bytes of multi-byte UTF-8 text would be negative,
    // pass the test c < 0x20 and be dropped.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\n' && keepLines) {
      out += '\n';
    } else if (c < 0x20 || c == 0x7f) {
      continue;
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      // Skips the second byte too: C2 9B goes whole, while C3 A9 falls through and is kept.
      i++;  // a C1 control in UTF-8
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

namespace {

// Values start after 22 characters, so an empty label lines a problem text up under the values
// above it.
std::string row(std::string_view label, std::string_view value) {
  return base::Sprintf("%-20s  %s\n", label, Printable(value));
}

std::string onOff(bool b) { return b ? "On" : "Off"; }

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// The first match wins, so the order is the rule: a session hides the paused state, and a desktop
// problem hides whether the computer is online.
std::string statusText(std::string_view dir, const agent::Status& s) {
  if (!s.Enrolled) return "Not reachable until it's added to an account";
  if (s.Session && s.Session->Active) return s.Session->Summary;
  if (s.Session) return "A browser is connecting";
  if (s.Paused) return "Paused: browsers can't connect";
  if (!s.Desktop.Problem.empty()) return s.Desktop.Problem;
  if (s.Online) return "Reachable from your browser";
  return "Offline: reconnecting";
}

}  // namespace

std::string FormatStatus(std::string_view dir, const agent::Status& s) {
  std::string out;
  if (!s.Notice.empty()) out += Printable(s.Notice, true) + "\n\n";
  out += row("Computer", s.DeviceName);
  out += row("Account", s.Enrolled ? s.AccountEmail : base::Sprintf("Not added. Run: %s add", dir));
  out += row("Status", statusText(dir, s));
  if (s.Identity) {
    out += row("Verification code", s.Identity->Code);
    out += base::Sprintf("Run: %s verify %s\n", dir, Printable(s.Identity->Code));
  }
  std::string desk;
  if (s.Desktop.Display == "@console") {
    desk = "This computer's screen";
  } else {
    // "windows", "screen0" and "XShm" give "WINDOWS on screen0 (XShm)"; without a display the
    // session keeps its own case.
    desk = s.Desktop.Session;
    if (!s.Desktop.Display.empty()) desk = base::Sprintf("%s on %s", upper(s.Desktop.Session), s.Desktop.Display);
    if (!s.Desktop.Server.empty()) desk += " (" + s.Desktop.Server + ")";
  }
  out += row("Desktop", desk);
  if (!s.SignInScreen.empty()) out += row("Sign-in screen", s.SignInScreen);
  out += row("Keep reachable", onOff(s.KeepReachable));
  out += row("Allow terminal", onOff(s.AllowTerminal));
  if (!s.KeepReachableProblem.empty()) out += row("", s.KeepReachableProblem);
  out += row("Open at login", onOff(s.OpenAtLogin));
  if (!s.OpenAtLoginProblem.empty()) out += row("", s.OpenAtLoginProblem);
  out += row("Version", s.Version);
  if (!s.Error.empty()) out += "\n" + Printable(s.Error, true) + "\n";
  return out;
}

}  // namespace cli
