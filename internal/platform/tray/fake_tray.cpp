/*
 * Keeps a tray's menu, picture, tooltip and balloons in memory under one mutex, so that a test can
 * read back what was set and inject clicks. Run blocks its thread until Quit, while WaitClick
 * takes the ids that Click queued; both sleep on the same condition variable. An item's id is its
 * index in items_, separators included, and nothing is ever removed, so ids stay valid. quit_ is
 * never reset: after Quit, another Run calls its callbacks and returns without blocking.
 */
#include "internal/platform/tray/fake_tray.h"

namespace platform::tray {

base::Error FakeTray::Run(std::function<void()> onReady, std::function<void()> onExit) {
  {
    std::lock_guard l(mu_);
    // The error stays set, so later runs fail too, and neither callback is called.
    if (runError_) return runError_;
    running_ = true;
  }
  // mu_ is not recursive, so it is released here: onReady may add items or call Quit, which lock
  // it.
  if (onReady) onReady();
  {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return quit_; });
    running_ = false;
  }
  if (onExit) onExit();
  return base::Error();
}

void FakeTray::SetIcon(const std::string& ico) {
  std::lock_guard l(mu_);
  icon_ = ico;
}

void FakeTray::SetTooltip(const std::string& text) {
  std::lock_guard l(mu_);
  tooltip_ = text;
}

int FakeTray::AddItem(const std::string& title, const std::string& tooltip) {
  std::lock_guard l(mu_);
  items_.push_back(Item{title, tooltip});
  return static_cast<int>(items_.size()) - 1;
}

int FakeTray::AddCheckItem(const std::string& title, const std::string& tooltip, bool checked) {
  std::lock_guard l(mu_);
  Item it{title, tooltip};
  it.check = true;
  it.checked = checked;
  items_.push_back(it);
  return static_cast<int>(items_.size()) - 1;
}

void FakeTray::AddSeparator() {
  std::lock_guard l(mu_);
  Item it;
  it.separator = true;
  items_.push_back(it);
}

// Shares the lock and the range check between the item setters. With 3 items the ids 0 to 2 are
// accepted, and others are ignored.
#define FAKE_ITEM_OP(name, body)                                        \
  void FakeTray::name {                                                 \
    std::lock_guard l(mu_);                                             \
    if (id < 0 || id >= static_cast<int>(items_.size())) return;        \
    Item& it = items_[id];                                              \
    body;                                                               \
  }
FAKE_ITEM_OP(SetTitle(int id, const std::string& title), it.title = title)
FAKE_ITEM_OP(Show(int id), it.visible = true)
FAKE_ITEM_OP(Hide(int id), it.visible = false)
FAKE_ITEM_OP(SetChecked(int id, bool checked), it.checked = checked)
FAKE_ITEM_OP(Disable(int id), it.enabled = false)
#undef FAKE_ITEM_OP

std::optional<int> FakeTray::WaitClick() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return quit_ || !clicks_.empty(); });
  // Quit wins over clicks still queued.
  if (quit_) return std::nullopt;
  int id = clicks_.front();
  clicks_.pop_front();
  return id;
}

void FakeTray::Quit() {
  std::lock_guard l(mu_);
  quits_++;
  quit_ = true;
  cv_.notify_all();
}

bool FakeTray::Notify(const std::string& title, const std::string& text) {
  std::lock_guard l(mu_);
  // Balloons are refused before Run gets going and after it has finished.
  if (!running_) return false;
  balloons_.push_back({title, text});
  return true;
}

void FakeTray::Click(int id) {
  std::lock_guard l(mu_);
  // The id is queued unchecked, whatever state the item is in.
  clicks_.push_back(id);
  cv_.notify_all();
}

std::vector<FakeTray::Item> FakeTray::Items() const {
  std::lock_guard l(mu_);
  return items_;
}

int FakeTray::Find(const std::string& prefix) const {
  std::lock_guard l(mu_);
  for (size_t i = 0; i < items_.size(); i++) {
    if (!items_[i].separator && items_[i].title.rfind(prefix, 0) == 0) return static_cast<int>(i);
  }
  return -1;
}

FakeTray::Item FakeTray::At(int id) const {
  std::lock_guard l(mu_);
  // An unknown id yields a default Item, which has an empty title.
  return id >= 0 && id < static_cast<int>(items_.size()) ? items_[id] : Item{};
}

std::string FakeTray::Icon() const {
  std::lock_guard l(mu_);
  return icon_;
}

std::string FakeTray::Tooltip() const {
  std::lock_guard l(mu_);
  return tooltip_;
}

std::vector<FakeTray::Balloon> FakeTray::Balloons() const {
  std::lock_guard l(mu_);
  return balloons_;
}

int FakeTray::Quits() const {
  std::lock_guard l(mu_);
  return quits_;
}

bool FakeTray::Running() const {
  std::lock_guard l(mu_);
  return running_;
}

void FakeTray::FailRun(base::Error err) {
  std::lock_guard l(mu_);
  runError_ = std::move(err);
}

}  // namespace platform::tray
