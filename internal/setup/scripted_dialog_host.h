// A dialog host for tests: Run plays a script of notifications (CREATED,
// CLICKED, TIMER) and test steps into the dialog's callback, and records
// every page shown, every message sent and every answer to a click.
//
//   ScriptedHost host;
//   host.script = {Created(), Click(100), Click(kIdCancel), Timer(), Click(kIdClose)};
//   Interactive({.host = &host, ...});
//   host.pages.back().instruction == "Tavilo is installed"
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/setup/dialog_host.h"

namespace setup {

struct ScriptStep {
  // kTimerUntilNavigated ticks until the page changes (real time, bounded):
  // for an installation on a thread the test can't drive.
  enum class Kind { kCreated, kClick, kTimer, kTimerUntilNavigated, kAction };
  Kind kind = Kind::kCreated;
  int32_t id = 0;                // kClick
  std::function<void()> action;  // kAction: runs on the dialog's thread
};
inline ScriptStep Created() { return {ScriptStep::Kind::kCreated}; }
inline ScriptStep Click(int32_t id) { return {ScriptStep::Kind::kClick, id}; }
inline ScriptStep Timer() { return {ScriptStep::Kind::kTimer}; }
inline ScriptStep TimerUntilNavigated() { return {ScriptStep::Kind::kTimerUntilNavigated}; }
inline ScriptStep Action(std::function<void()> f) { return {ScriptStep::Kind::kAction, 0, std::move(f)}; }

class ScriptedHost : public DialogHost {
 public:
  static constexpr uintptr_t kWindow = 0x5e7;

  struct Message {
    unsigned message;
    uintptr_t wParam;
    intptr_t lParam;
    bool operator==(const Message&) const = default;
  };
  struct Answer {
    int32_t id;
    intptr_t result;  // 0: the dialog closes, 1: it stays
    std::string page;  // the instruction of the page clicked on
  };

  base::Error Run(const DialogConfig& config, const DialogCallback& callback) override;
  intptr_t Send(uintptr_t window, unsigned message, uintptr_t wParam, intptr_t lParam) override;
  void SetForeground(uintptr_t window) override { ++foregrounds; }

  std::vector<ScriptStep> script;
  // Run fails at once with this, before anything is shown.
  base::Error failToShow;
  // Run fails with this after the script, the dialog still open.
  base::Error failAfter;

  std::vector<DialogConfig> pages;     // the first page, then each navigation's
  std::vector<Message> messages;       // every message but navigation, in order
  std::vector<Answer> answers;         // every click
  std::vector<uintptr_t> windowsSent;  // the window each message went to
  bool closed = false;                 // a click closed the dialog
  int foregrounds = 0;

 private:
  DialogCallback callback_;
};

}  // namespace setup
