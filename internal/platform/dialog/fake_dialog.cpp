/*
 * Keeps boxes as records in memory: MessageBox logs the box, then returns a scripted answer or
 * sleeps until another thread sets one. The waiting box lives on its caller's stack and open_
 * points to it; closing, ending and answering write its answer under mu_ and wake the sleeper
 * through cv_. A script must be set before the box is shown, as a waiting box does not look at
 * scripts again.
 */
#include "internal/platform/dialog/fake_dialog.h"

#include <algorithm>

namespace platform::dialog {

int FakeDialogs::MessageBox(const std::string& title, const std::string& text, unsigned style) {
  std::unique_lock l(mu_);
  history_.push_back({title, text, style, std::nullopt});
  // Kept as an index because history_ may grow and move its elements during the wait.
  size_t index = history_.size() - 1;
  if (auto it = scripts_.find(title); it != scripts_.end()) {
    history_[index].answer = it->second;
    return it->second;
  }
  Open box{nextHandle_++, index, std::this_thread::get_id(), std::nullopt};
  open_.push_back(&box);
  cv_.notify_all();
  cv_.wait(l, [&] { return box.answer.has_value(); });
  // The pointer must leave open_ before the return ends the life of box.
  open_.erase(std::find(open_.begin(), open_.end(), &box));
  history_[index].answer = box.answer;
  cv_.notify_all();
  return *box.answer;
}

std::vector<Window> FakeDialogs::OwnWindows(const std::string& className, const std::string& title) {
  std::lock_guard l(mu_);
  std::vector<Window> out;
  if (className != kDialogClass) return out;
  for (Open* o : open_) {
    const Shown& s = history_[o->index];
    if (title.empty() || s.title == title) out.push_back({o->handle, kDialogClass, s.title, o->thread});
  }
  return out;
}

void FakeDialogs::PostClose(uint64_t handle) {
  std::lock_guard l(mu_);
  for (Open* o : open_) {
    // An answered box stays in open_ until its thread wakes; skipping it keeps the first answer.
    if (o->handle != handle || o->answer) continue;
    // The low four bits are the buttons: 0x133 & 0xF is 3, so the close answers Cancel.
    unsigned buttons = history_[o->index].style & 0xF;
    if (buttons == kYesNo) return;  // a Yes/No box has no way to be closed
    o->answer = buttons == kOk ? kIdOk : kIdCancel;
    cv_.notify_all();
  }
}

void FakeDialogs::EndAll() {
  std::lock_guard l(mu_);
  for (Open* o : open_) {
    if (!o->answer) o->answer = (history_[o->index].style & 0xF) == kOk ? kIdOk : kIdCancel;
  }
  cv_.notify_all();
}

void FakeDialogs::Script(const std::string& title, int id) {
  std::lock_guard l(mu_);
  scripts_[title] = id;
}

bool FakeDialogs::Answer(const std::string& title, int id) {
  std::lock_guard l(mu_);
  for (Open* o : open_) {
    if (!o->answer && history_[o->index].title == title) {
      o->answer = id;
      cv_.notify_all();
      return true;
    }
  }
  return false;
}

std::vector<FakeDialogs::Shown> FakeDialogs::History() const {
  std::lock_guard l(mu_);
  return history_;
}

int FakeDialogs::OpenCount(const std::string& title) const {
  std::lock_guard l(mu_);
  return static_cast<int>(std::count_if(open_.begin(), open_.end(), [&](Open* o) {
    return !o->answer && (title.empty() || history_[o->index].title == title);
  }));
}

// A box with a script never enters open_, so waiting for one runs to the limit and gives false.
bool FakeDialogs::WaitOpen(const std::string& title, std::chrono::milliseconds limit) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, limit, [&] {
    return std::any_of(open_.begin(), open_.end(),
                       [&](Open* o) { return !o->answer && history_[o->index].title == title; });
  });
}

}  // namespace platform::dialog
