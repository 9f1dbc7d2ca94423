/*
 * Helpers behind the trays' boxes and balloons. Questions and warnings block the calling thread in
 * message, so other threads end them by finding their windows by title and posting a close. Two
 * pieces of process-wide state tie this together: the icon that balloons appear at, guarded by a
 * mutex, and the enrolled generation, which failed-add boxes poll to learn that they are out of
 * date.
 */
#include "internal/agent/tray_shared.h"

#include <condition_variable>
#include <thread>

#include "internal/base/format.h"
#include "internal/platform/dialog/dialog.h"

namespace agent {

std::atomic<uint64_t> enrolledGeneration{0};

namespace {

std::mutex gIconMu;
platform::tray::Tray* gIcon = nullptr;  // guarded by gIconMu

}  // namespace

int message(const std::string& title, const std::string& text, unsigned style) {
  return platform::dialog::Default().MessageBox(title, text,
                                                style | platform::dialog::kSetForeground | platform::dialog::kTopmost);
}

void closeDialog(const std::string& title) {
  auto& d = platform::dialog::Default();
  for (const auto& w : d.OwnWindows(platform::dialog::kDialogClass, title)) d.PostClose(w.handle);
}

void setBalloonIcon(platform::tray::Tray* icon) {
  std::lock_guard l(gIconMu);
  gIcon = icon;
}

// Walks whole UTF-8 sequences by their lead byte, so a cut never splits a character or a surrogate
// pair: two emoji with 3 units keep the first (2 units, 4 bytes), as the second would need 4. A
// sequence that runs past the end of the string is dropped.
std::string cutUtf16(const std::string& s, size_t units) {
  size_t used = 0, i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == 0) break;
    size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    size_t need = len == 4 ? 2 : 1;  // runes past the BMP take a surrogate pair
    if (used + need > units || i + len > s.size()) break;
    used += need;
    i += len;
  }
  return s.substr(0, i);
}

void Notify(const std::string& title, const std::string& text) {
  // Held through the call on the icon, so setBalloonIcon(nullptr) cannot return while a balloon is
  // still using the old one.
  std::lock_guard l(gIconMu);
  if (gIcon) gIcon->Notify(cutUtf16(title, 63), cutUtf16(text, 255));
}

void showHeadline(platform::tray::Tray& icon, const std::map<std::string, std::string>& icons,
                  std::string& lastIcon, int stateItem, const Status& status) {
  icon.SetTitle(stateItem, status.Headline.Title);
  icon.SetTooltip(status.App + ": " + status.Headline.Title);
  if (status.Headline.Tone != lastIcon) {
    // Remembered even when the map has no picture for the tone; the previous picture then stays.
    lastIcon = status.Headline.Tone;
    if (auto it = icons.find(lastIcon); it != icons.end()) icon.SetIcon(it->second);
  }
}

void check(platform::tray::Tray& icon, int item, bool on) { icon.SetChecked(item, on); }

void failedAddMessage(const std::string& title, const std::string& text, uint64_t generation,
                      base::Clock& clock) {
  const std::thread::id self = std::this_thread::get_id();
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  // Declared after mu, cv and stop, so it is joined before they are destroyed.
  std::jthread watcher([&] {
    std::unique_lock l(mu);
    for (;;) {
      if (clock.WaitUntil(cv, l, clock.Now() + std::chrono::milliseconds(200), [&] { return stop; })) return;
      // After a change the loop keeps posting closes every 200 ms until stop is set, because the
      // box may not be open yet on the first round.
      if (enrolledGeneration.load() == generation) continue;
      // Only this thread's box: another failed add may be open with the same title.
      auto& d = platform::dialog::Default();
      for (const auto& w : d.OwnWindows(platform::dialog::kDialogClass, title)) {
        if (w.thread == self) d.PostClose(w.handle);
      }
    }
  });
  message(title, text, kWarningStyle);
  {
    std::lock_guard l(mu);
    stop = true;
  }
  cv.notify_all();
}

void showStatusError(const Status& status, base::Clock& clock, boxThreads& boxes) {
  if (status.Enrolled) {
    Notify(status.App, status.Error);
    return;
  }
  // Read before the thread starts, so an enrolment that lands before the box opens still counts as
  // a change and closes it. The clock is captured by reference and must outlive the thread.
  uint64_t generation = enrolledGeneration.load();
  boxes.start([title = status.App, text = status.Error, generation, &clock] {
    failedAddMessage(title, text, generation, clock);
  });
}

boxThreads::~boxThreads() {
  // The boxes end first: a thread blocked in message would otherwise keep JoinAll waiting for a
  // person to answer.
  platform::dialog::Default().EndAll();
  threads_.JoinAll();
}

// The title is also the key by which closeAllowQuestion finds the box, so both sides must pass the
// same display name and email.
std::string allowTitle(const std::string& displayName, const std::string& email) {
  return displayName + ": allow " + email + "?";
}

std::string reportTitle(const std::string& displayName, const std::string& email) {
  return displayName + ": report " + email + "?";
}

std::string verifyText(const std::string& code) {
  return "Compare all eight groups with the browser:\n\n" + code +
         "\n\nOnly approve a request you started. Do all eight groups match?";
}

std::string allowQuestion(const std::string& email, bool newAccount, int64_t allowInSeconds,
                          const std::string& warning, const std::function<bool()>& stillCurrent,
                          const std::string& displayName, base::Clock& clock) {
  if (allowInSeconds > 0) {
    // The countdown the model gives a new account; the question never comes sooner.
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock l(mu);
    clock.WaitUntil(cv, l, clock.Now() + std::chrono::seconds(allowInSeconds), [] { return false; });
  }
  // The pending account may have changed during the countdown; an empty answer means no decision.
  if (!stillCurrent()) return "";
  std::string text = base::Sprintf(
      "%s approved adding this computer.\n\nAllow this account to control this computer?\nAnyone signed in to %s "
      "can see this screen and use its mouse and keyboard whenever Tavilo is running. You can pause or disconnect "
      "any time from the Tavilo icon by the clock.\n\n%s\n\nCancel decides later; the Tavilo icon by the clock asks "
      "again.",
      email, email, warning);
  int answer = message(allowTitle(displayName, email), text, kQuestionStyle);
  if (answer == platform::dialog::kIdYes) return "allow";
  if (answer != platform::dialog::kIdNo) return "";
  // Asked again because the first box may have stood open for long.
  if (!stillCurrent()) return "";
  std::string report = "Report " + email +
                       " to Tavilo?\n\nReport it if someone asked you to install Tavilo, or if you don't recognize "
                       "it. This computer isn't added either way, and Tavilo reviews the accounts that are "
                       "reported.\n\nCancel decides later; the Tavilo icon by the clock asks again.";
  answer = message(reportTitle(displayName, email), report, kQuestionStyle);
  if (answer == platform::dialog::kIdYes) return "deny-report";
  if (answer == platform::dialog::kIdNo) return "deny";
  return "";
}

void closeAllowQuestion(const std::string& email, const std::string& displayName) {
  closeDialog(allowTitle(displayName, email));
  closeDialog(reportTitle(displayName, email));
}

void errorNotice::acted() {
  std::lock_guard l(mu_);
  last_.clear();
}

bool errorNotice::fresh(const std::string& text) {
  std::lock_guard l(mu_);
  // An empty text does not clear last_, so an error, a success and the same error again show one
  // notice.
  if (text.empty() || text == last_) return false;
  last_ = text;
  return true;
}

std::string errorNotice::request(const std::function<std::string()>& send) {
  acted();
  std::string text = send();
  // The text is remembered as shown, so a status that repeats it stays silent. If fresh already
  // took the same text while send ran, this answer comes back empty.
  return fresh(text) ? text : "";
}

}  // namespace agent

namespace agent {

void notifySession(bool active, const std::string& summary) {
  if (active) {
    Notify("A browser is controlling this computer", summary + " Use the Tavilo icon by the clock to disconnect.");
  } else {
    Notify("Session ended", "No browser is controlling this computer now.");
  }
}

}  // namespace agent
