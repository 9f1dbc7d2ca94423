/*
 * Turns viewer requests, visibility changes and screen activity into one current quality decision.
 * The inputs write to the shared SessionState, and applyQuality reads it back, resolves a format,
 * edits the pipeline and sends the status. In the mode "auto", activity only stamps a time.
 * updateAutoState then derives motion, text or idle from the stamps and arms one timer for the
 * next moment the answer could change.
 */
#include "internal/session/quality.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "internal/session/quality_apply.h"

namespace session {

namespace {

using namespace std::chrono_literals;

// Activity keeps its automatic state this long.
constexpr auto kActivityHold = 2s;
// Five changes above kLargeShare within this window mean motion.
constexpr auto kLargeWindow = 1s;
constexpr size_t kLargeChangesForMotion = 5;
// Both shares are compared with >, so a change of exactly 0.15 is not large.
constexpr double kLargeShare = 0.15;
constexpr double kLayoutShare = 0.02;

// The cast to unsigned char matters: std::tolower is undefined for negative char values other than
// EOF, which bytes above 127 can be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

class Quality final : public QualityHandler {
 public:
  explicit Quality(HandlerContext ctx) : ctx_(std::move(ctx)) {}
  // The pending timer's callback holds this, so it must be cancelled before the object goes away.
  ~Quality() override { cancelDemotion(); }

  void handleQuality(const base::Json& m) override {
    SessionState& s = *ctx_.state;
    if (auto mode = base::GetString(m, "mode")) s.qualityMode = lower(*mode);

    // The candidate surface: what the message has, else the current values;
    // the surface parser replaces what it rejects by its defaults.
    const ViewerSurface& cur = s.viewport;
    auto present = [&](const char* key) -> const base::Json* {
      auto it = m.find(key);
      return it == m.end() ? nullptr : &*it;
    };
    // The fit mode comes from the current surface even when the message has a "fitMode" key, so a
    // request cannot change it.
    base::Json candidate = {
        {"width", Dimension(present("viewportWidth"), cur.Width, 3840)},
        {"height", Dimension(present("viewportHeight"), cur.Height, 2400)},
        {"fitMode", cur.Fit},
    };
    // An absent key keeps the current value, while a present one goes to the parser even if it is
    // wrong and so ends as the default. A null "devicePixelRatio" therefore gives 1, not the old
    // ratio.
    auto keyOr = [&](const char* key, const char* surfaceKey, base::Json current) {
      const base::Json* v = present(key);
      candidate[surfaceKey] = v ? SurfaceValue(*v) : std::move(current);
    };
    keyOr("displayMode", "displayMode", cur.Display);
    keyOr("cssWidth", "cssWidth", cur.CSSWidth);
    keyOr("cssHeight", "cssHeight", cur.CSSHeight);
    keyOr("devicePixelRatio", "dpr", cur.DevicePixelRatio);
    // cur is a reference to s.viewport, so the old mode must be copied before the assignment below
    // overwrites it.
    const std::string previousDisplay = cur.Display;
    s.viewport = ParseSurface(candidate);

    if (s.viewport.Display != previousDisplay) {
      // Selects the display that is already selected again, so the desktop acts on the new mode.
      // Desktops without display selection are passed over.
      if (auto* sel = s.desktop ? dynamic_cast<desktop::DisplaySelection*>(s.desktop) : nullptr) {
        (void)sel->SelectDisplay(sel->SelectedDisplay().ID);
      }
      if (s.matchedUnavailable == "failed") s.matchedUnavailable.clear();
    }
    if (auto visible = base::GetBool(m, "visible")) setViewerVisible(*visible, base::GetNumber(m, "visibilitySeq"));
    // Runs after the visibility change, which may have armed nothing in a manual mode but leaves
    // an older timer from "auto" to be cancelled here.
    if (s.qualityMode != "auto") {
      s.autoState = "manual";
      cancelDemotion();
    }
    applyQuality("");
    if (ctx_.handlers && ctx_.handlers->display) ctx_.handlers->display->scheduleDisplayReconcile();
  }

  void setViewerVisible(bool visible, std::optional<double> seq) override {
    SessionState& s = *ctx_.state;
    // Messages may arrive out of order. After 5, a 4 is dropped and another 5 passes. The number
    // is stored even when the visibility itself does not change, so later stale messages are still
    // recognised.
    if (seq) {
      if (*seq < s.visibilitySeq) return;
      s.visibilitySeq = *seq;
    }
    if (visible == s.viewerVisible) return;
    s.viewerVisible = visible;
    if (s.pipe) applyVisibility(*s.pipe, visible);
    if (visible) {
      // Activity from before the pause must not count now; the resume itself is stamped as text,
      // which gives a fresh two-second hold.
      largeChanges_.clear();
      lastMotion_.reset();
      lastText_ = ctx_.clock->Now();
      // Only the mode "auto" has an automatic state; a manual one keeps "manual".
      const bool automatic = s.qualityMode == "auto";
      // Setting the state first makes applyQuality report "text" with this reason. updateAutoState
      // then finds no change, sends nothing more and just arms the timer.
      if (automatic) s.autoState = "text";
      applyQuality("viewer resumed");
      if (automatic) updateAutoState("viewer resumed");
    } else {
      cancelDemotion();
      // Sent directly because applyQuality returns early for a hidden viewer once capture has
      // started.
      ctx_.sendControl(hiddenQualityStatus(s.qualityMode, s.constraint, s.codec ? &*s.codec : nullptr));
    }
  }

  void captureActivity(double share) override {
    SessionState& s = *ctx_.state;
    const base::SteadyTime now = ctx_.clock->Now();
    // Stamped before the checks below, so layout time also moves in manual modes and while hidden.
    if (share > kLayoutShare) s.layoutAt = now;
    if (s.stopped || s.qualityMode != "auto" || !s.viewerVisible) return;
    if (share > kLargeShare) {
      // Dropping old times first keeps the list to one second. Captures 200 ms apart span 800 ms
      // for five and make motion; at 260 ms the fifth comes 1040 ms after the first, which is
      // already gone.
      std::erase_if(largeChanges_, [&](base::SteadyTime t) { return now - t >= kLargeWindow; });
      largeChanges_.push_back(now);
      if (largeChanges_.size() >= kLargeChangesForMotion) {
        noteMotion("large screen change");
        return;
      }
    }
    // Any change that did not make motion is text activity, large ones too.
    if (share > 0) noteText("screen change");
  }

  void noteText(const std::string& reason) override {
    if (!automaticAndVisible()) return;
    lastText_ = ctx_.clock->Now();
    updateAutoState(reason);
  }

  void noteMotion(const std::string& reason) override {
    if (!automaticAndVisible()) return;
    lastMotion_ = ctx_.clock->Now();
    updateAutoState(reason);
  }

  void applyQuality(const std::string& reason) override {
    SessionState& s = *ctx_.state;
    // Before capture starts, even a hidden viewer's settings go through, so the pipeline has them
    // from the beginning.
    if (s.stopped || (!s.viewerVisible && s.captureStarted)) return;
    const Codec* codec = s.codec ? &*s.codec : nullptr;
    qualityResult q = resolveQuality(
        {.mode = s.qualityMode, .autoState = s.autoState, .reason = reason, .screen = s.screen,
         .viewport = &s.viewport, .codec = codec});
    // Kept in the state because the hidden status reports the last constraint without resolving
    // again.
    s.constraint = q.format.constraint;
    if (s.pipe) {
      s.pipe->update([&](MediaSettings& m) { applyQualityTo(m, q, codec); });
    }
    ctx_.sendControl(qualityStatus(s.qualityMode, q, codec));
  }

 private:
  bool automaticAndVisible() const {
    const SessionState& s = *ctx_.state;
    return s.qualityMode == "auto" && s.viewerVisible && !s.stopped;
  }

  void updateAutoState(std::string reason) {
    SessionState& s = *ctx_.state;
    // Cancelling first keeps at most one timer, however often activity arrives.
    cancelDemotion();
    // A timer left over from "auto" does nothing in a manual mode.
    if (s.stopped || s.qualityMode != "auto") return;
    const base::SteadyTime now = ctx_.clock->Now();
    auto recent = [&](const std::optional<base::SteadyTime>& t) { return t && now - *t < kActivityHold; };
    // Motion outranks text. With a scroll at 0 s and a key at 1 s, the state is motion until 2 s,
    // then text until 3 s, then idle.
    const std::string state = recent(lastMotion_) ? "motion" : recent(lastText_) ? "text" : "idle";
    if (state == "idle") {
      reason = "screen stable";
    } else if (state == "text" && s.autoState == "motion") {
      reason = "motion stopped";
    }
    // Repeated activity in the same state only extends the hold; no settings edit or status goes
    // out.
    if (state != s.autoState) {
      s.autoState = state;
      applyQuality(reason);
    }
    std::optional<base::SteadyTime> next;
    for (const auto& t : {lastMotion_, lastText_}) {
      if (!t || *t + kActivityHold <= now) continue;
      // Takes the earliest expiry still ahead. With text at 0 s and motion at 1 s it wakes at 2 s,
      // finds motion still holding, and arms again for 3 s.
      if (!next || *t + kActivityHold < *next) next = *t + kActivityHold;
    }
    if (next && ctx_.after) {
      demotion_ = ctx_.after(*next - now, [this] {
        // This timer has already fired, so its cancel function is dropped before updateAutoState
        // would call it.
        demotion_ = nullptr;
        updateAutoState("screen stable");
      });
    }
  }

  void cancelDemotion() {
    // The member is emptied before the call, so a second cancel does nothing.
    if (demotion_) std::exchange(demotion_, nullptr)();
  }

  HandlerContext ctx_;
  std::optional<base::SteadyTime> lastText_, lastMotion_;  // nothing: never
  std::vector<base::SteadyTime> largeChanges_;
  // Cancels the pending timer; empty when none is armed.
  std::function<void()> demotion_;
};

}  // namespace

std::unique_ptr<QualityHandler> NewQuality(HandlerContext ctx) { return std::make_unique<Quality>(std::move(ctx)); }

}  // namespace session
