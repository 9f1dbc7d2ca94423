/*
 * Plays the script's steps in order on the calling thread, passing each notification straight to
 * the dialog's callback. A navigation sent during Run appends a page and re-enters the callback
 * with kNavigated before Send returns. Run ends at the first click answered 0, or with an error
 * once the script runs out.
 */
#include "internal/setup/scripted_dialog_host.h"

#include <chrono>
#include <thread>

namespace setup {

base::Error ScriptedHost::Run(const DialogConfig& config, const DialogCallback& callback) {
  if (failToShow) return failToShow;
  callback_ = callback;
  pages.push_back(config);
  for (const ScriptStep& step : script) {
    switch (step.kind) {
      case ScriptStep::Kind::kCreated:
        callback_(kWindow, kCreated, 0, 0);
        break;
      case ScriptStep::Kind::kTimer:
        callback_(kWindow, kTimer, 0, 0);
        break;
      case ScriptStep::Kind::kTimerUntilNavigated: {
        // A navigation shows as growth of pages. After ten seconds the loop gives up without an
        // error and the script goes on.
        size_t before = pages.size();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pages.size() == before && std::chrono::steady_clock::now() < deadline) {
          callback_(kWindow, kTimer, 0, 0);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        break;
      }
      case ScriptStep::Kind::kAction:
        step.action();
        break;
      case ScriptStep::Kind::kClick: {
        // Copied before the callback runs: a click that navigates appends to pages, and back()
        // would then be the new page.
        std::string page = pages.back().instruction;
        intptr_t r = callback_(kWindow, kButtonClicked, static_cast<uintptr_t>(step.id), 0);
        answers.push_back({step.id, r, page});
        if (r == 0) {
          closed = true;
          return {};
        }
        break;
      }
    }
  }
  if (failAfter) return failAfter;
  return base::Error::New("the script ended with the dialog open");
}

intptr_t ScriptedHost::Send(uintptr_t window, unsigned message, uintptr_t wParam, intptr_t lParam) {
  windowsSent.push_back(window);
  if (message == kNavigatePage) {
    pages.push_back(*reinterpret_cast<const DialogConfig*>(lParam));
    callback_(kWindow, kNavigated, 0, 0);
    return 0;
  }
  messages.push_back({message, wParam, lParam});
  return 0;
}

}  // namespace setup
