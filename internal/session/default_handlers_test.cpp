// The real handlers inside a session over the fake stack: each control
// message reaches its handler, and the handlers reach one another.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/session/session_test_fixture.h"

namespace session {
namespace {

using namespace std::chrono_literals;

// A rig whose session uses the default handlers with the recording media parts.
struct DefaultHandlersRig : SessionRig {
  Options Real() {
    Options o = BaseOptions();
    o.Parts.newQuality = nullptr;
    o.Parts.newDisplay = nullptr;
    o.Parts.newStatus = nullptr;
    o.Parts.newCursor = nullptr;
    o.Parts.newClipboard = nullptr;
    o.Host = {"windows", "amd64", "9.9.9"};
    return o;
  }
  void AcceptReal() {
    Start(Real());
    Answer();
    OpenAll();
    Control(Challenge(false));
    Control(base::Json{{"type", "identity.accept"}});
  }
  std::vector<base::Json> Sent(std::string_view type) { return ch("qz.control.v1")->SentOfType(type); }
};

TEST(DefaultHandlers, QualityDisplayAndReports) {
  DefaultHandlersRig r;
  r.desk.SetDisplays({{1, "Left", 1920, 1080, 1, true, false, 0, 0, 0}, {2, "Right", 2560, 1440, 1, false, false, 0, 1920, 0}});
  r.desk.Displays();
  r.AcceptReal();
  ASSERT_EQ(r.Count("state true"), 1);
  // At acceptance: the capture report with the display list.
  auto capture = r.Sent("capture.status");
  ASSERT_FALSE(capture.empty());
  EXPECT_EQ(capture.back()["displays"].size(), 2u);

  r.Control({{"type", "quality.set"}, {"mode", "SAFE"}});
  auto q = r.Sent("quality.status");
  ASSERT_FALSE(q.empty());
  EXPECT_EQ(q.back()["mode"], "safe");
  EXPECT_EQ(q.back()["reason"], "Safe selected");
  EXPECT_EQ(q.back()["encoderCodec"], "H264");
  MediaSettings m = r.fakes.pipeline->settings();
  EXPECT_LE(m.target.Width, 1280);
  EXPECT_EQ(m.framerate, 15);

  // The selection goes through the display handler to the quality and status ones.
  const size_t captures = r.Sent("capture.status").size();
  r.Control({{"type", "display.select"}, {"id", 2}});
  EXPECT_EQ(r.desk.SelectedDisplay().ID, 2);
  EXPECT_EQ(r.Sent("capture.status").size(), captures + 1);
  EXPECT_EQ(r.Sent("capture.status").back()["selectedDisplay"]["name"], "Right");

  // The status tick runs on the session's timers.
  r.loop.Advance(500ms);
  EXPECT_FALSE(r.Sent("input-status").empty());

  r.Control({{"type", "measurement.request"}});
  for (int i = 0; i < 200 && r.Sent("measurement.status").empty(); i++) {
    std::this_thread::sleep_for(5ms);  // the statistics are read on a thread of the reporter's own
    r.loop.Drain();
  }
  auto report = r.Sent("measurement.status");
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0]["agentVersion"], "9.9.9");
  EXPECT_EQ(report[0]["sourceWidth"], 2560);

  // Hiding the viewer through "viewer.state"; a message without a boolean changes nothing.
  r.Control({{"type", "viewer.state"}, {"visibilitySeq", 1}});
  EXPECT_FALSE(r.fakes.pipeline->settings().paused);
  r.Control({{"type", "viewer.state"}, {"visible", false}, {"visibilitySeq", 1}});
  EXPECT_TRUE(r.fakes.pipeline->settings().paused);
  EXPECT_EQ(r.Sent("quality.status").back()["state"], "paused");
}

TEST(DefaultHandlers, CursorAndClipboardAreWired) {
  DefaultHandlersRig r;
  desktop::Cursor arrow;
  arrow.Serial = 3;
  arrow.Width = arrow.Height = 2;
  arrow.Pixels.assign(4, 0xFF000000);
  r.desk.SetCursor(arrow);
  r.desk.SetPointer(desktop::Point{100, 50});
  r.AcceptReal();
  r.Control({{"type", "capabilities"}, {"cursorChannel", true}, {"cursorShapes", true}, {"clipboardProtocol", 2}});
  auto cursor = r.ch("qz.cursor.v1");
  ASSERT_NE(cursor, nullptr);
  cursor->Open();
  r.loop.Drain();
  auto positions = cursor->SentOfType("cursor");
  ASSERT_FALSE(positions.empty());
  EXPECT_EQ(positions[0]["visible"], true);
  EXPECT_EQ(r.Sent("cursor.shape").size(), 1u);
  EXPECT_FALSE(r.fakes.pipeline->settings().bakeCursor);

  r.Control({{"type", "clipboard-begin"},
             {"id", "0f8e3c2a-1b4d-4e6f-8a9b-0c1d2e3f4a5b"},
             {"mime", "text/plain"},
             {"size", 2},
             {"kind", "clipboard"}});
  EXPECT_EQ(r.Sent("clipboard-ready").size(), 1u);
}

TEST(DefaultHandlers, CursorTicksEchoTheLatestPointerSequence) {
  DefaultHandlersRig r;
  r.desk.SetPointer(desktop::Point{100, 50});
  r.AcceptReal();
  r.Control({{"type", "capabilities"}, {"cursorChannel", true}});
  auto cursor = r.ch("qz.cursor.v1");
  ASSERT_NE(cursor, nullptr);
  cursor->Open();
  r.loop.Drain();
  auto seqs = [&] {
    std::vector<int64_t> out;
    for (const auto& m : cursor->SentOfType("cursor")) out.push_back(m["seq"]);
    return out;
  };
  EXPECT_THAT(seqs(), testing::ElementsAre(-1));  // no pointer message yet
  r.ch("qz.pointer.v1")->Receive(R"({"type":"pointer","seq":42,"kind":"move","x":0.5,"y":0.5})");
  r.ch("qz.pointer.v1")->Receive(R"({"type":"pointer","seq":40,"kind":"down","x":0.5,"y":0.5})");
  r.loop.Drain();
  r.loop.Advance(250ms);
  EXPECT_THAT(seqs(), testing::ElementsAre(-1, 42, 40, 42));
}

}  // namespace
}  // namespace session
