// A tray that shows nothing and records everything, for tests: the items with
// their state, the picture, the tooltip and the balloons; clicks are injected.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "internal/platform/tray/tray.h"

namespace platform::tray {

class FakeTray : public Tray {
 public:
  struct Item {
    std::string title, tooltip;
    bool separator = false, check = false, checked = false, visible = true, enabled = true;
  };
  struct Balloon {
    std::string title, text;
  };

  base::Error Run(std::function<void()> onReady, std::function<void()> onExit) override;
  void SetIcon(const std::string& ico) override;
  void SetTooltip(const std::string& text) override;
  int AddItem(const std::string& title, const std::string& tooltip) override;
  int AddCheckItem(const std::string& title, const std::string& tooltip, bool checked) override;
  void AddSeparator() override;
  void SetTitle(int id, const std::string& title) override;
  void Show(int id) override;
  void Hide(int id) override;
  void SetChecked(int id, bool checked) override;
  void Disable(int id) override;
  std::optional<int> WaitClick() override;
  void Quit() override;
  bool Notify(const std::string& title, const std::string& text) override;

  // Observation and injection.
  void Click(int id);
  std::vector<Item> Items() const;
  // The item whose title starts with `prefix`; -1 when none.
  int Find(const std::string& prefix) const;
  Item At(int id) const;
  std::string Icon() const;
  std::string Tooltip() const;
  std::vector<Balloon> Balloons() const;
  int Quits() const;
  bool Running() const;
  // Makes Run fail, as with no session bus.
  void FailRun(base::Error err);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Item> items_;        // guarded by mu_
  std::deque<int> clicks_;         // guarded by mu_
  std::vector<Balloon> balloons_;  // guarded by mu_
  std::string icon_, tooltip_;     // guarded by mu_
  bool running_ = false, quit_ = false;  // guarded by mu_
  int quits_ = 0;                  // guarded by mu_
  base::Error runError_;           // guarded by mu_
};

}  // namespace platform::tray
