#include "internal/session/status_reports.h"

#include <algorithm>
#include <thread>

#include "internal/session/quality_apply.h"

namespace session {

namespace {

using namespace std::chrono_literals;

constexpr auto kStatusTick = 500ms;
constexpr auto kMeasurementInterval = 900ms;
constexpr uint64_t kMeasurementBufferLimit = 65536;

class Status final : public StatusReporter {
 public:
  explicit Status(HandlerContext ctx) : ctx_(std::move(ctx)) {}
  ~Status() override {
    stopStatusUpdates();
    *alive_ = false;
  }

  void startStatusUpdates() override {
    if (started_) return;
    started_ = true;
    // The clipboard present at the start is not announced.
    if (ClipboardHandler* clip = handlers().clipboard) clip->noteClipboardSerial();
    armTick();
  }

  void stopStatusUpdates() override {
    if (tick_) std::exchange(tick_, nullptr)();
  }

  void sendCaptureStatus() override {
    SessionState& s = *ctx_.state;
    if (s.stopped || s.captureHealth == "failed" || s.captureHealth == "stopped" || s.screen.Width == 0) return;
    const bool isVirtual = virtualScreen(s.screen);
    desktop::Display shown;
    shown.ID = 0;
    shown.Name = isVirtual ? "Matched desktop" : s.screen.Name.empty() ? "Screen" : s.screen.Name;
    shown.Width = s.screen.Width;
    shown.Height = s.screen.Height;
    shown.Scale = std::max(1, s.screen.Scale);
    shown.IsMain = true;
    shown.Virtual = isVirtual;
    base::Json m = {{"type", "capture.status"}, {"state", s.captureHealth}};
    base::Json displays;
    if (auto* sel = selection()) {
      reported_ = sel->Displays();
      reportedSelected_ = sel->SelectedDisplay();
      if (!isVirtual) shown = reportedSelected_;
      displays = base::Json::array();
      for (const desktop::Display& d : reported_) displays.push_back(d.JSON());
    }
    m["selectedDisplay"] = shown.JSON();
    const base::Json snapshot = s.measure ? s.measure->snapshot() : base::Json::object();
    m["captureWidth"] = snapshot.value("captureWidth", base::Json(0));
    m["captureHeight"] = snapshot.value("captureHeight", base::Json(0));
    m["displayMode"] = s.screen.Resized ? "matched" : "mac";
    if (!displays.is_null()) m["displays"] = std::move(displays);
    if (auto* notice = s.desktop ? dynamic_cast<desktop::DisplaySelectionNotice*>(s.desktop) : nullptr) {
      std::string text = notice->DisplayNotice();
      if (!text.empty()) m["displayNotice"] = text;
    }
    if (s.viewport.Matched().ok && !s.screen.Resized && !s.matchedUnavailable.empty()) {
      m["matchedDisplayUnavailable"] = s.matchedUnavailable;
    }
    ctx_.sendControl(m);
  }

  void sendAudioStatus() override {
    const SessionState& s = *ctx_.state;
    if (!s.authenticated || s.audioState.empty()) return;
    base::Json m = {{"type", "audio.status"}, {"state", s.audioState}};
    if (!s.audioReason.empty()) m["reason"] = s.audioReason;
    ctx_.sendControl(m);
  }

  void sendQualityStatus() override {
    const SessionState& s = *ctx_.state;
    if (s.stopped) return;
    const Codec* codec = s.codec ? &*s.codec : nullptr;
    if (!s.viewerVisible) {
      ctx_.sendControl(hiddenQualityStatus(s.qualityMode, s.constraint, codec));
      return;
    }
    qualityResult q = resolveQuality({.mode = s.qualityMode, .autoState = s.autoState, .reason = "",
                                      .screen = s.screen, .viewport = &s.viewport, .codec = codec});
    ctx_.sendControl(qualityStatus(s.qualityMode, q, codec));
  }

  void sendMeasurement() override {
    SessionState& s = *ctx_.state;
    const base::SteadyTime now = ctx_.clock->Now();
    if (s.stopped || measurePending_ || (measured_ && now - lastMeasurement_ < kMeasurementInterval)) return;
    std::optional<uint64_t> buffered = ctx_.controlBuffered ? ctx_.controlBuffered() : std::nullopt;
    if (!buffered || *buffered >= kMeasurementBufferLimit) return;
    measured_ = true;
    lastMeasurement_ = now;
    sendCaptureStatus();

    base::Json report = s.measure ? s.measure->snapshot() : base::Json::object();
    report["type"] = "measurement.status";
    report["sourceWidth"] = s.screen.Width;
    report["sourceHeight"] = s.screen.Height;
    report["hostOS"] = ctx_.hostOS;
    report["hostArchitecture"] = ctx_.hostArchitecture;
    report["agentVersion"] = ctx_.agentVersion;
    std::string encoder = s.encoderName;
    if (encoder.empty() && ctx_.encoders) encoder = ctx_.encoders->Version();
    report["encoderVersion"] = encoder;
    report["framesEncoded"] = s.pipe ? s.pipe->framesEncoded() : 0;
    report["totalEncodeTimeMs"] = s.pipe ? double(s.pipe->encodeMicros()) / 1000.0 : 0.0;
    report["totalPacketSendDelayMs"] = nullptr;
    report["bytesSent"] = nullptr;

    measurePending_ = true;
    const void* channel = ctx_.controlChannel ? ctx_.controlChannel() : nullptr;
    auto read = ctx_.videoBytesReader ? ctx_.videoBytesReader() : nullptr;
    auto post = ctx_.post;
    std::weak_ptr<bool> alive = alive_;
    auto task = [this, alive, read, post, channel, report = std::move(report)]() mutable {
      if (read) {
        if (auto bytes = read()) report["bytesSent"] = *bytes;
      }
      post([this, alive, channel, report = std::move(report)] {
        auto live = alive.lock();
        if (!live || !*live) return;
        measurePending_ = false;
        const void* now = ctx_.controlChannel ? ctx_.controlChannel() : nullptr;
        if (!ctx_.state->stopped && now == channel) ctx_.sendControl(report);
      });
    };
    if (ctx_.work) {
      ctx_.work(std::move(task));
    } else {
      // At most one read runs: the previous one has posted its result.
      statsThread_ = std::jthread(std::move(task));
    }
  }

 private:
  const HandlerSet& handlers() const {
    static const HandlerSet kNone;
    return ctx_.handlers ? *ctx_.handlers : kNone;
  }

  desktop::DisplaySelection* selection() const {
    desktop::Desktop* d = ctx_.state->desktop;
    return d ? dynamic_cast<desktop::DisplaySelection*>(d) : nullptr;
  }

  // A resized screen is a mode of our own unless the desktop is Windows'.
  bool virtualScreen(const desktop::Screen& screen) const {
    return screen.Resized && ctx_.state->caps.Session != "windows";
  }

  void armTick() {
    if (!ctx_.after) return;
    tick_ = ctx_.after(kStatusTick, [this] {
      tick_ = nullptr;
      if (ctx_.state->stopped) return;
      armTick();
      tick();
    });
  }

  void tick() {
    SessionState& s = *ctx_.state;
    if (ctx_.refreshCapabilities) ctx_.refreshCapabilities();
    if (s.stopped) return;
    refreshDisplayInventory();
    if (s.stopped) return;
    ctx_.sendControl(base::Json{{"type", "input-status"}, {"accessibility", s.caps.Input}});
    if (ClipboardHandler* clip = handlers().clipboard) clip->checkClipboard();
  }

  void refreshDisplayInventory() {
    SessionState& s = *ctx_.state;
    desktop::DisplaySelection* sel = selection();
    if (!sel) return;
    std::vector<desktop::Display> list = sel->Displays();
    desktop::Display selected = sel->SelectedDisplay();
    desktop::Screen screen = s.desktop->Screen();
    if (screen != s.screen || (selected != reportedSelected_ && !virtualScreen(screen))) {
      s.desktop->ReleaseAll();
      s.screen = screen;
      s.lastCursorSerial = 0;
      if (QualityHandler* q = handlers().quality) q->applyQuality("");
      if (s.pipe) s.pipe->requestKeyframe();
    }
    if (selected == reportedSelected_ && list == reported_) return;
    sendCaptureStatus();
  }

  HandlerContext ctx_;
  bool started_ = false;
  std::function<void()> tick_;
  std::vector<desktop::Display> reported_;
  desktop::Display reportedSelected_;
  bool measurePending_ = false, measured_ = false;
  base::SteadyTime lastMeasurement_{};
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::jthread statsThread_;  // declared last: joined before the rest goes
};

}  // namespace

std::unique_ptr<StatusReporter> NewStatus(HandlerContext ctx) { return std::make_unique<Status>(std::move(ctx)); }

}  // namespace session
