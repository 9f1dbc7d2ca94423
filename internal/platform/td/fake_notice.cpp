#include "internal/platform/td/fake_notice.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "internal/platform/td/td.h"

namespace td::fake {
namespace {

struct FakeNotice {
  std::mutex mu;
  std::condition_variable cv;
  NoticeWindowState window;
  uint32_t openFailure = 0, buttonFailure = 0;
  bool stall = false, hang = false, standing = false;
  bool covered = false;  // another program keeps the bar out of sight
  int dpi = 96;
  std::optional<Rect> area;
};

FakeNotice& fakeNotice() {
  static FakeNotice* f = new FakeNotice();
  return *f;
}

template <class F>
bool waitFor(std::unique_lock<std::mutex>& lock, F done) {
  return fakeNotice().cv.wait_for(lock, std::chrono::seconds(10), done);
}

class FakeWindow : public NoticeWindow {
 public:
  FakeWindow() {
    FakeNotice& f = fakeNotice();
    std::lock_guard lock(f.mu);
    f.window = NoticeWindowState{};
    f.window.exists = true;
  }
  ~FakeWindow() override { change([](NoticeWindowState& w) { w.exists = w.shown = w.button = false; }); }

  uint32_t CreateButton() override {
    uint32_t code;
    {
      std::lock_guard lock(fakeNotice().mu);
      code = fakeNotice().buttonFailure;
    }
    if (code == 0) change([](NoticeWindowState& w) { w.button = true; });
    return code;
  }
  int Dpi() override {
    std::lock_guard lock(fakeNotice().mu);
    return fakeNotice().dpi;
  }
  bool WorkArea(Rect& area) override {
    {
      std::lock_guard lock(fakeNotice().mu);
      if (fakeNotice().area) {
        area = *fakeNotice().area;
        return true;
      }
    }
    for (const FakeDisplay& d : State().Displays()) {
      if (!IsPrimary(d)) continue;
      area = {d.x, d.y, d.x + d.width, d.y + d.height};
      return true;
    }
    return false;
  }
  int ScreenWidth() override {
    int32_t w = 0, h = 0;
    td_primary_size(&w, &h);
    return w;
  }
  void SetFonts(int dpi) override {
    change([dpi](NoticeWindowState& w) {
      w.dpi = dpi;
      w.fonts++;
    });
  }
  void Place(const NoticeLayout& layout, bool compact, int) override {
    change([&](NoticeWindowState& w) {
      w.layout = layout;
      w.compact = compact;
      w.shown = true;
      w.placements++;
    });
    std::lock_guard lock(fakeNotice().mu);
    SetNoticeSeen(!fakeNotice().covered);
  }
  void Hide() override {
    change([](NoticeWindowState& w) { w.shown = false; });
  }
  void Pump() override {
    FakeNotice& f = fakeNotice();
    std::unique_lock lock(f.mu);
    if (!f.hang) return;
    f.standing = true;
    f.cv.notify_all();
    f.cv.wait(lock, [&] { return !f.hang; });
    f.standing = false;
  }

 private:
  template <class F>
  void change(F f) {
    FakeNotice& n = fakeNotice();
    {
      std::lock_guard lock(n.mu);
      f(n.window);
    }
    n.cv.notify_all();
  }
};

}  // namespace

NoticeWindowState Notice() {
  std::lock_guard lock(fakeNotice().mu);
  return fakeNotice().window;
}

bool WaitNotice(const std::function<bool(const NoticeWindowState&)>& done) {
  FakeNotice& f = fakeNotice();
  std::unique_lock lock(f.mu);
  return waitFor(lock, [&] { return done(f.window); });
}

void SetNoticeOpenFailure(uint32_t code) {
  std::lock_guard lock(fakeNotice().mu);
  fakeNotice().openFailure = code;
}

void SetNoticeButtonFailure(uint32_t code) {
  std::lock_guard lock(fakeNotice().mu);
  fakeNotice().buttonFailure = code;
}

void StallNoticeOpen(bool stall) {
  {
    std::lock_guard lock(fakeNotice().mu);
    fakeNotice().stall = stall;
  }
  fakeNotice().cv.notify_all();
}

bool HangNotice(bool hang) {
  FakeNotice& f = fakeNotice();
  {
    std::lock_guard lock(f.mu);
    f.hang = hang;
  }
  f.cv.notify_all();
  if (!hang) return true;
  PostNoticeEvent(NoticeEvent::kWake);
  std::unique_lock lock(f.mu);
  return waitFor(lock, [&] { return f.standing; });
}

void SetNoticeDpi(int dpi) {
  std::lock_guard lock(fakeNotice().mu);
  fakeNotice().dpi = dpi;
}

void SetNoticeWorkArea(std::optional<Rect> area) {
  std::lock_guard lock(fakeNotice().mu);
  fakeNotice().area = area;
}

void ClickNotice() {
  PostNoticeEvent(NoticeEvent::kBarClicked);
  WaitNotice([](const NoticeWindowState& w) { return !w.exists; });
}

void CoverNotice(bool covered) {
  std::lock_guard lock(fakeNotice().mu);
  fakeNotice().covered = covered;
  if (fakeNotice().window.exists) SetNoticeSeen(!covered);
}

void ResetNotice() {
  FakeNotice& f = fakeNotice();
  {
    std::lock_guard lock(f.mu);
    f.covered = false;
    f.openFailure = f.buttonFailure = 0;
    f.stall = f.hang = false;
    f.dpi = 96;
    f.area.reset();
  }
  f.cv.notify_all();
}

}  // namespace td::fake

namespace td {

std::unique_ptr<NoticeWindow> OpenNoticeWindow(uint32_t* error) {
  fake::FakeNotice& f = fake::fakeNotice();
  std::unique_lock lock(f.mu);
  f.cv.wait(lock, [&] { return !f.stall; });
  if (f.openFailure) {
    *error = f.openFailure;
    return nullptr;
  }
  lock.unlock();
  return std::make_unique<fake::FakeWindow>();
}

}  // namespace td
