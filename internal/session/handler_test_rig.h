// The quality, display and status handlers over a fake desktop, a recording
// pipeline and control channel, and a loop in virtual time.
#pragma once

#include <gtest/gtest.h>

#include <deque>

#include "internal/desktop/fake_desktop.h"
#include "internal/session/display.h"
#include "internal/session/media_parts_fakes.h"
#include "internal/session/quality.h"
#include "internal/session/session_test_fixture.h"
#include "internal/session/status_reports.h"

namespace session {

// Counts the status tick's clipboard calls.
class CountingClipboard : public ClipboardHandler {
 public:
  // The clipboard calls the tick does not make are left empty: the base class still needs them,
  // but there is nothing for the rig to count.
  void handleClipboard(const base::Json&) override {}
  void readClipboard(bool, bool, bool) override {}
  void clearClipboardIn() override {}
  void discardClipboardOut() override {}
  void checkClipboard() override { checks++; }
  void noteClipboardSerial() override { notes++; }
  int checks = 0, notes = 0;
};

// The context's callbacks capture this and the handlers hold addresses of members, so a rig must
// stay where it was built. Members initialise in the order they are declared: log must come before
// pipe, which is built from it. The handlers stand last so that they are destroyed first, while
// the state and loop they were given still exist.
struct HandlerRig {
  FakeLoop loop;
  desktop::FakeDesktop desk;
  SessionState st;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<FakePipeline> pipe = std::make_shared<FakePipeline>(log);
  std::vector<base::Json> sent;
  std::optional<uint64_t> buffered = 0;  // nothing: control channel closed
  // Read afresh at each call of controlChannel, so a test can change it midway.
  const void* channel = this;
  std::optional<int64_t> bytesSent;
  std::deque<std::function<void()>> work;
  int refreshes = 0;
  CountingClipboard clip;
  HandlerSet set;
  std::unique_ptr<QualityHandler> quality;
  std::unique_ptr<DisplayHandler> display;
  std::unique_ptr<StatusReporter> status;

  HandlerRig() {
    st.desktop = &desk;
    st.caps = desk.Capabilities();
    st.pipe = pipe;
    st.screen = desk.Screen();
    // Together with authenticated, this is where acceptIdentity would leave the session, so
    // handler tests skip the handshake.
    st.captureStarted = true;
    st.authenticated = true;
    st.measure = std::make_shared<FakeMeasurement>(log, loop.clock.Now());
    HandlerContext ctx;
    ctx.state = &st;
    ctx.clock = &loop.clock;
    ctx.sendControl = [this](const base::Json& m) {
      sent.push_back(m);
      return true;
    };
    ctx.post = loop.PostFn();
    ctx.after = loop.AfterFn();
    // The set is filled only after the handlers are built from this context, so a handler can't
    // reach its siblings from its constructor.
    ctx.handlers = &set;
    ctx.refreshCapabilities = [this] {
      refreshes++;
      st.caps = desk.Capabilities();
    };
    ctx.controlBuffered = [this] { return buffered; };
    ctx.controlChannel = [this] { return channel; };
    ctx.videoBytesReader = [this] { return [this] { return bytesSent; }; };
    ctx.work = [this](std::function<void()> fn) { work.push_back(std::move(fn)); };
    ctx.hostOS = "windows";
    ctx.hostArchitecture = "amd64";
    ctx.agentVersion = "1.2.3";
    ctx.encoders = std::make_shared<FixedFactory>(ThreeCodecs());
    quality = NewQuality(ctx);
    display = NewDisplay(ctx);
    status = NewStatus(ctx);
    set = {quality.get(), display.get(), status.get(), nullptr, &clip};
  }

  void advance(std::chrono::nanoseconds d) { loop.Advance(d); }
  // Each job is taken off the queue before it runs, because it may queue more, which this loop
  // then runs too. The drain comes last to run what the jobs posted; work queued during the drain
  // waits for the next call.
  void runWork() {
    while (!work.empty()) {
      auto fn = std::move(work.front());
      work.pop_front();
      fn();
    }
    loop.Drain();
  }
  std::vector<base::Json> take() { return std::exchange(sent, {}); }
  // The messages of one type sent so far, taken out of `sent`.
  std::vector<base::Json> take(std::string_view type) {
    std::vector<base::Json> out, rest;
    for (auto& m : sent) (m.value("type", "") == type ? out : rest).push_back(std::move(m));
    sent = std::move(rest);
    return out;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& m : sent) out.push_back(m.value("type", ""));
    return out;
  }
};

}  // namespace session
