// For tests that run the real pipeline inside a session: a quality handler
// that does only the pipeline's side of the quality rule (codec, target
// size, frame rate and bitrate from the "auto" mode, pause while hidden).
#pragma once

#include <optional>
#include <string>

#include "internal/session/media_parts.h"
#include "internal/session/quality_apply.h"

namespace session {

class applyingQuality : public QualityHandler {
 public:
  explicit applyingQuality(HandlerContext ctx) : ctx_(std::move(ctx)) {}
  void handleQuality(const base::Json&) override {}
  void setViewerVisible(bool visible, std::optional<double>) override {
    ctx_.state->viewerVisible = visible;
    if (ctx_.state->pipe) applyVisibility(*ctx_.state->pipe, visible);
  }
  void captureActivity(double) override {}
  void noteText(const std::string&) override {}
  void noteMotion(const std::string&) override {}
  void applyQuality(const std::string& reason) override {
    SessionState& st = *ctx_.state;
    if (!st.pipe || !st.codec) return;
    const qualityResult q = resolveQuality({.mode = "auto",
                                            .autoState = "idle",
                                            .reason = reason,
                                            .screen = st.screen,
                                            .viewport = &st.viewport,
                                            .codec = &*st.codec});
    st.pipe->update([&](MediaSettings& s) { applyQualityTo(s, q, &*st.codec); });
  }

 private:
  HandlerContext ctx_;
};

}  // namespace session
