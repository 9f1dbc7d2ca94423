/*
 * Turns display selections and the viewer's window size into calls on the desktop. Requests to
 * reconcile are debounced, then compared with the desktop, which is resized, restored or left
 * alone. A change sends "display.changing" once, and a poll sends "display.ready" when the layout
 * is quiet. The handlers share SessionState without a lock, so all of it must stay on one thread.
 */
#include "internal/session/display.h"

#include "internal/base/log.h"

namespace session {

namespace {

using namespace std::chrono_literals;

constexpr auto kReconcileDebounce = 500ms;
constexpr auto kSettlePoll = 100ms;
// The picture counts as settled after this long without a layout change...
constexpr auto kSettleQuiet = 300ms;
// ...or this long after the change at the latest.
constexpr auto kSettleLimit = 2s;

class Display final : public DisplayHandler {
 public:
  explicit Display(HandlerContext ctx) : ctx_(std::move(ctx)) {}
  // Both timer callbacks capture this, so neither may fire after the object is gone.
  ~Display() override {
    cancel(debounce_);
    cancel(settle_);
  }

  void handleSelect(const base::Json& message) override {
    SessionState& s = *ctx_.state;
    auto id = base::GetInteger(message, "id");
    auto* sel = s.desktop ? dynamic_cast<desktop::DisplaySelection*>(s.desktop) : nullptr;
    if (!id || !sel) return;
    s.desktop->ReleaseAll();
    // The old display gets its size back while it is still the selected one. If that fails, the
    // selection is dropped with viewport and screen untouched.
    if (s.screen.Resized) {
      if (base::Error err = s.desktop->RestoreSize()) {
        base::Logf("restore matched display before selection: %v", err);
        sendCaptureStatus();
        return;
      }
    }
    s.viewport.Display = "mac";
    s.matchedUnavailable.clear();
    if (base::Error err = sel->SelectDisplay(static_cast<int>(*id))) {
      base::Logf("select display %d: %v", *id, err);
      return;
    }
    s.screen = s.desktop->Screen();
    s.lastCursorSerial = 0;
    applyQuality();
    keyframe();
    sendCaptureStatus();
  }

  void scheduleDisplayReconcile() override {
    // Each request restarts the wait: requests at 0, 100 and 200 ms give one reconcile at 700 ms.
    cancel(debounce_);
    if (!ctx_.after) return;
    debounce_ = ctx_.after(kReconcileDebounce, [this] {
      debounce_ = nullptr;
      reconcileDisplay();
    });
  }

  void reconcileDisplay() override {
    SessionState& s = *ctx_.state;
    if (s.stopped || !s.captureStarted || !s.desktop) return;
    const ViewerSurface::MatchedSize m = s.viewport.Matched();
    if (m.ok) {
      if (!s.caps.Resizable) {
        // The stored reason makes the status go out once, while each later call still answers
        // ready.
        if (s.matchedUnavailable != "unsupported") {
          s.matchedUnavailable = "unsupported";
          sendCaptureStatus();
        }
        readyUnlessChanging();
        return;
      }
      const desktop::Screen now = s.desktop->Screen();
      // A recorded reason blocks another resize until something clears it, as handleSelect does.
      if (!s.matchedUnavailable.empty() || (now.Resized && now.Width == m.width && now.Height == m.height)) {
        readyUnlessChanging();
        return;
      }
      beginDisplayChange();
      s.desktop->ReleaseAll();
      if (base::Error err = s.desktop->Resize(static_cast<int>(m.width), static_cast<int>(m.height))) {
        base::Logf("matched desktop %dx%d: %v", m.width, m.height, err);
        // The failed path goes on to settleDisplay, so the "display.changing" already sent still
        // gets its "display.ready".
        s.matchedUnavailable = "failed";
        sendCaptureStatus();
      }
      keyframe();
      settleDisplay();
      return;
    }
    if (s.screen.Resized) {
      beginDisplayChange();
      s.desktop->ReleaseAll();
      if (base::Error err = s.desktop->RestoreSize()) base::Logf("restore desktop size: %v", err);
      keyframe();
      settleDisplay();
      return;
    }
    readyUnlessChanging();
  }

 private:
  // Stops a running poll, so settleDisplay must follow to arm it again.
  void beginDisplayChange() {
    cancel(settle_);
    if (changing_) return;
    changing_ = true;
    ctx_.sendControl(base::Json{{"type", "display.changing"}});
  }

  // Others may move layoutAt as the picture changes, while changedAt_ stays and bounds the wait.
  // With no further change, the poll at 300 ms ends it.
  void settleDisplay() {
    const base::SteadyTime now = ctx_.clock->Now();
    changedAt_ = now;
    ctx_.state->layoutAt = now;
    armSettle();
  }

  void armSettle() {
    if (!ctx_.after) return;
    settle_ = ctx_.after(kSettlePoll, [this] {
      settle_ = nullptr;
      const SessionState& s = *ctx_.state;
      if (s.stopped || !changing_) return;
      const base::SteadyTime now = ctx_.clock->Now();
      if (now - s.layoutAt >= kSettleQuiet || now - changedAt_ >= kSettleLimit) {
        changing_ = false;
        ctx_.sendControl(base::Json{{"type", "display.ready"}});
        return;
      }
      armSettle();
    });
  }

  // During a transition the settle poll sends the ready, so nothing is sent early.
  void readyUnlessChanging() {
    if (!changing_) ctx_.sendControl(base::Json{{"type", "display.ready"}});
  }

  void applyQuality() {
    if (ctx_.handlers && ctx_.handlers->quality) ctx_.handlers->quality->applyQuality("");
  }
  void sendCaptureStatus() {
    if (ctx_.handlers && ctx_.handlers->status) ctx_.handlers->status->sendCaptureStatus();
  }
  void keyframe() {
    if (ctx_.state->pipe) ctx_.state->pipe->requestKeyframe();
  }
  // The member is emptied before its canceller runs, so a second cancel does nothing.
  static void cancel(std::function<void()>& c) {
    if (c) std::exchange(c, nullptr)();
  }

  HandlerContext ctx_;
  bool changing_ = false;  // a transition is in progress
  base::SteadyTime changedAt_{};
  std::function<void()> debounce_, settle_;
};

}  // namespace

std::unique_ptr<DisplayHandler> NewDisplay(HandlerContext ctx) { return std::make_unique<Display>(std::move(ctx)); }

}  // namespace session
