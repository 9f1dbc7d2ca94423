// What the per-user tray and the service tray share: the headline on the
// icon, the allow and report questions, the failed-add warning that closes
// itself once the computer is added, balloons, message boxes, and the error
// notice that keeps one error from being shown twice in a row.
//
// Boxes block their thread: callers run them on threads of their own, never
// on the loop or the menu thread.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/status.h"
#include "internal/agent/thread_set.h"
#include "internal/base/clock.h"
#include "internal/platform/tray/tray.h"

namespace agent {

// Added to whenever a tray sees the computer become added; a failed-add box
// closes itself when it changes.
extern std::atomic<uint64_t> enrolledGeneration;

// Message-box styles of the trays (foreground and topmost are added by
// `message`).
constexpr unsigned kWarningStyle = 0x30;
constexpr unsigned kVerifyStyle = 0x134;
constexpr unsigned kQuestionStyle = 0x133;

// Shows a box on the calling thread and returns the button pressed.
int message(const std::string& title, const std::string& text, unsigned style);
// Posts a close to every box of this process with that title.
void closeDialog(const std::string& title);

// The icon that balloons appear at; set by a tray while its icon exists.
void setBalloonIcon(platform::tray::Tray* icon);
// A balloon at the icon, title cut to 63 and text to 255 UTF-16 units (and
// at a NUL). Dropped when there is no icon.
void Notify(const std::string& title, const std::string& text);
// The longest prefix of `s` that fits in `units` UTF-16 units, cut at a NUL.
std::string cutUtf16(const std::string& s, size_t units);

class boxThreads;

// Picture, tooltip and state title from the status's headline; the picture
// changes only with the tone.
void showHeadline(platform::tray::Tray& icon, const std::map<std::string, std::string>& icons,
                  std::string& lastIcon, int stateItem, const Status& status);
void check(platform::tray::Tray& icon, int item, bool on);

// A warning box that closes itself when `enrolledGeneration` moves away from
// `generation`. Blocks until the box closes. `clock` paces the watcher.
void failedAddMessage(const std::string& title, const std::string& text, uint64_t generation,
                      base::Clock& clock);
// A balloon when the computer is added, else a failed-add box on a thread of
// its own.
void showStatusError(const Status& status, base::Clock& clock, boxThreads& boxes);

// The allow question and, after No, the report question. Returns "allow",
// "deny-report", "deny" or "" (Cancel, closed, or no longer current). Waits
// allowInSeconds on `clock` first.
std::string allowQuestion(const std::string& email, bool newAccount, int64_t allowInSeconds,
                          const std::string& warning, const std::function<bool()>& stillCurrent,
                          const std::string& displayName, base::Clock& clock);
void closeAllowQuestion(const std::string& email, const std::string& displayName);

std::string allowTitle(const std::string& displayName, const std::string& email);
std::string reportTitle(const std::string& displayName, const std::string& email);
std::string verifyText(const std::string& code);
inline constexpr const char* kVerifyTitle = "Verify this browser";

// Owns the threads that show boxes. Destruction ends every open box of the
// process and joins the threads.
class boxThreads {
 public:
  ~boxThreads();
  void start(std::function<void()> fn) { threads_.Start(std::move(fn)); }

 private:
  ThreadSet threads_;
};

// Keeps one error text from being shown twice in a row.
class errorNotice {
 public:
  // After the person's own action the same text may show again.
  void acted();
  // False for an empty text or the one shown last; otherwise remembers it.
  bool fresh(const std::string& text);
  // acted, then `send` (which answers an error text, or "" for success),
  // then the text when fresh accepts it, else "". The lock is not held while
  // `send` runs.
  std::string request(const std::function<std::string()>& send);

 private:
  std::mutex mu_;
  std::string last_;  // guarded by mu_
};

}  // namespace agent

namespace agent {

// The per-user app's balloons for a session that became active or ended.
void notifySession(bool active, const std::string& summary);

}  // namespace agent
