// The console table over scripted processes: opening, output and replay,
// takeover, the switch, the limits and every refusal of browser input.
#include "internal/terminal/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "internal/platform/console/fake_process.h"
#include "internal/terminal/shell.h"
#include "internal/terminal/test_browser.h"

namespace terminal {
namespace {

using namespace std::chrono_literals;
using platform::console::FakeProcess;

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    manager = NewManager([this](int, int) -> base::Result<std::unique_ptr<platform::console::Process>> {
      std::lock_guard l(mu);
      if (openError) return openError;
      auto s = std::make_shared<FakeProcess::Script>();
      scripts.push_back(s);
      return std::unique_ptr<platform::console::Process>(new FakeProcess(s));
    });
    manager->SetAllowed(true);
  }
  // Opens a console from `b` and gives its id.
  std::string Open(Browser& b, int cols = 80, int rows = 24) {
    size_t from = b.Got().size();
    b.conn->Handle({{"type", "terminal.open"}, {"cols", cols}, {"rows", rows}});
    auto a = b.WaitFor([](const base::Json& j) { return j["type"] == "terminal.attached"; }, &from);
    return a ? (*a)["id"].get<std::string>() : "";
  }
  bool WaitWritten(size_t i, const std::string& want) {
    for (int k = 0; k < 20000; ++k) {
      if (Script(i)->Written() == want) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  std::shared_ptr<FakeProcess::Script> Script(size_t i) {
    std::lock_guard l(mu);
    return scripts.at(i);
  }

  std::mutex mu;
  base::Error openError;  // guarded by mu
  std::vector<std::shared_ptr<FakeProcess::Script>> scripts;  // guarded by mu
  std::shared_ptr<Manager> manager;
};

TEST_F(ManagerTest, OpenedConsoleGivesOutputAndClosesOnRequest) {
  Browser b(*manager);
  std::string id = Open(b, 100, 30);
  ASSERT_EQ(id.size(), 36u);
  EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  auto attached = b.WaitType("terminal.attached");
  EXPECT_EQ((*attached)["scrollback"], "");
  EXPECT_EQ((*attached)["cols"], 100);
  EXPECT_EQ((*attached)["rows"], 30);
  EXPECT_TRUE(b.WaitAudit("terminal.opened"));

  Script(0)->Output("hello \xE2\x82");
  Script(0)->Output("\xAC \xFF");
  EXPECT_TRUE(b.WaitText(id, "hello \xE2\x82\xAC \xEF\xBF\xBD")) << b.Text(id);

  ASSERT_TRUE(b.Send({{"type", "terminal.input"}, {"id", id}, {"data", "ls\r"}}).empty());
  EXPECT_TRUE(WaitWritten(0, "ls\r"));
  b.Clear();
  b.conn->State();
  auto state = b.WaitType("terminal.state");
  EXPECT_EQ((*state)["allowed"], true);
  EXPECT_EQ((*state)["shells"], base::Json::parse(R"([{"id":")" + id + R"(","cols":100,"rows":30}])"));

  ASSERT_TRUE(b.Send({{"type", "terminal.close"}, {"id", id}}).empty());
  auto closed = b.WaitType("terminal.closed");
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["id"], id);
  EXPECT_TRUE(b.WaitAudit("terminal.closed"));
  EXPECT_EQ(Script(0)->Closes(), 1);
  b.conn->State();
  EXPECT_TRUE(b.WaitFor([](const base::Json& j) { return j["type"] == "terminal.state" && j["shells"].empty(); }));
}

TEST_F(ManagerTest, ShellThatEndsLeavesTheTableAndTellsTheBrowser) {
  Browser b(*manager);
  std::string id = Open(b);
  Script(0)->Output("bye\xE2\x82");
  Script(0)->EndOutput();
  auto closed = b.WaitType("terminal.closed");
  ASSERT_TRUE(closed);
  // The character left incomplete at the end arrives as one U+FFFD.
  EXPECT_EQ(b.Text(id), "bye\xEF\xBF\xBD");
  b.Clear();
  b.conn->State();
  EXPECT_TRUE((*b.WaitType("terminal.state"))["shells"].empty());
}

TEST_F(ManagerTest, BrowserInputIsCheckedBeforeUse) {
  Browser b(*manager);
  std::string id = Open(b);
  std::string longID(100, 'x');
  struct Case {
    const char* name;
    base::Json message;
    std::string error;  // "" when accepted
    bool withID;
  };
  const Case cases[] = {
      {"cols below 2", {{"type", "terminal.open"}, {"cols", 1}, {"rows", 24}}, "Invalid terminal size.", false},
      {"fractional rows", {{"type", "terminal.open"}, {"cols", 80}, {"rows", 1000.5}}, "Invalid terminal size.", false},
      {"rows above 1000", {{"type", "terminal.open"}, {"cols", 80}, {"rows", 1001}}, "Invalid terminal size.", false},
      {"cols as text", {{"type", "terminal.open"}, {"cols", "80"}, {"rows", 24}}, "Invalid terminal size.", false},
      {"no size", {{"type", "terminal.open"}}, "Invalid terminal size.", false},
      {"smallest size", {{"type", "terminal.open"}, {"cols", 2}, {"rows", 1}}, "", false},
      {"integral float", {{"type", "terminal.open"}, {"cols", 80.0}, {"rows", 1000}}, "", false},
      {"4096 bytes", {{"type", "terminal.input"}, {"id", id}, {"data", std::string(4096, 'a')}}, "", false},
      {"4097 bytes", {{"type", "terminal.input"}, {"id", id}, {"data", std::string(4097, 'a')}},
       "Invalid terminal input.", true},
      {"data not text", {{"type", "terminal.input"}, {"id", id}, {"data", 5}}, "Invalid terminal input.", true},
      {"input to nothing", {{"type", "terminal.input"}, {"id", "nope"}, {"data", "x"}}, "Invalid terminal input.", true},
      {"attach to nothing", {{"type", "terminal.attach"}, {"id", "nope"}}, "Terminal not found.", true},
      {"close nothing", {{"type", "terminal.close"}, {"id", "nope"}}, "Terminal not found.", true},
      {"resize nothing", {{"type", "terminal.resize"}, {"id", "nope"}, {"cols", 80}, {"rows", 24}},
       "Invalid terminal size.", true},
      {"resize too small", {{"type", "terminal.resize"}, {"id", id}, {"cols", 80}, {"rows", 0}},
       "Invalid terminal size.", true},
      {"unknown type", {{"type", "terminal.format"}, {"id", id}}, "Unknown terminal command.", true},
      {"type not text", {{"type", 7}}, "Unknown terminal command.", false},
      {"long id is not echoed", {{"type", "terminal.attach"}, {"id", longID}}, "Terminal not found.", false},
      {"id not text", {{"type", "terminal.close"}, {"id", 42}}, "Terminal not found.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<base::Json> got = b.Send(c.message);
    if (c.error.empty()) {
      for (auto& g : got) EXPECT_NE(g["type"], "terminal.error") << g.dump();
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["type"], "terminal.error");
    EXPECT_EQ(got[0]["message"], c.error);
    EXPECT_EQ(got[0].contains("id"), c.withID) << got[0].dump();
    if (c.withID) { EXPECT_EQ(got[0]["id"], c.message["id"]); }
  }
  // The session goes on: the console still takes input, and got the 4096 bytes.
  ASSERT_TRUE(b.Send({{"type", "terminal.input"}, {"id", id}, {"data", "!"}}).empty());
  EXPECT_TRUE(WaitWritten(0, std::string(4096, 'a') + "!"));
}

TEST_F(ManagerTest, SwitchOffRefusesEverythingAndClosesConsoles) {
  Browser b(*manager);
  std::string id = Open(b);
  manager->SetAllowed(false);
  EXPECT_TRUE(b.WaitType("terminal.closed"));
  for (const char* type : {"terminal.list", "terminal.open", "terminal.input"}) {
    SCOPED_TRACE(type);
    auto got = b.Send({{"type", type}, {"id", id}, {"cols", 80}, {"rows", 24}});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["message"], "Terminal access is off.");
    EXPECT_EQ(got[0]["id"], id);
  }
  b.Clear();
  b.conn->State();
  auto state = b.WaitType("terminal.state");
  EXPECT_EQ((*state)["allowed"], false);
  EXPECT_TRUE((*state)["shells"].empty());
}

// The switch is turned off on the agent's loop: it must not wait there for
// a shell that takes its time to end.
TEST_F(ManagerTest, SwitchOffDoesNotWaitForConsolesToEnd) {
  Browser b(*manager);
  std::string id = Open(b);
  Script(0)->HoldClose(true);
  std::atomic<bool> returned{false};
  std::jthread off([&] {
    manager->SetAllowed(false);
    returned = true;
  });
  for (int i = 0; i < 20000 && !returned; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(returned);
  EXPECT_FALSE(manager->Allowed());
  for (auto& m : b.Got()) EXPECT_NE(m["type"], "terminal.closed");
  Script(0)->HoldClose(false);
  EXPECT_TRUE(b.WaitType("terminal.closed"));
}

TEST_F(ManagerTest, EightConsolesAtMost) {
  Browser b(*manager);
  for (int i = 0; i < 8; ++i) ASSERT_FALSE(Open(b).empty()) << i;
  auto got = b.Send({{"type", "terminal.open"}, {"cols", 80}, {"rows", 24}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["message"], "This computer already has eight open terminals.");
  EXPECT_FALSE(got[0].contains("id"));
}

TEST_F(ManagerTest, ConsoleThatCantStartIsRefused) {
  {
    std::lock_guard l(mu);
    openError = base::Error::New("no pty");
  }
  Browser b(*manager);
  auto got = b.Send({{"type", "terminal.open"}, {"cols", 80}, {"rows", 24}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["message"], "Could not start the terminal.");
}

TEST_F(ManagerTest, ResizeReachesTheProcessAndTheState) {
  Browser b(*manager);
  std::string id = Open(b);
  ASSERT_TRUE(b.Send({{"type", "terminal.resize"}, {"id", id}, {"cols", 120}, {"rows", 40}}).empty());
  {
    std::lock_guard l(Script(0)->mu);
    EXPECT_EQ(Script(0)->resizes, (std::vector<std::pair<int, int>>{{120, 40}}));
    Script(0)->resizeError = base::Error::New("no");
  }
  auto got = b.Send({{"type", "terminal.resize"}, {"id", id}, {"cols", 10}, {"rows", 10}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["message"], "Could not resize the terminal.");
  b.Clear();
  b.conn->State();
  auto state = b.WaitType("terminal.state");
  EXPECT_EQ((*state)["shells"][0]["cols"], 120);
  EXPECT_EQ((*state)["shells"][0]["rows"], 40);
}

TEST_F(ManagerTest, StuckInputIsCongestedAndAFailedWriteIsReported) {
  Browser b(*manager);
  std::string id = Open(b);
  Script(0)->HoldWrites(true);
  int accepted = 0;
  std::string error;
  for (int i = 0; i < 300 && error.empty(); ++i) {
    auto got = b.Send({{"type", "terminal.input"}, {"id", id}, {"data", "k"}});
    if (got.empty()) {
      accepted++;
    } else {
      error = got[0]["message"];
    }
  }
  EXPECT_EQ(error, "Terminal input is congested.");
  // 256 wait in the queue, and the writer may hold one.
  EXPECT_GE(accepted, 256);
  EXPECT_LE(accepted, 257);

  {
    std::lock_guard l(Script(0)->mu);
    Script(0)->writeError = base::Error::New("broken pipe");
  }
  Script(0)->HoldWrites(false);
  auto err = b.WaitFor([](const base::Json& j) {
    return j["type"] == "terminal.error" && j["message"] == "Could not write to the terminal.";
  });
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["id"], id);
}

TEST_F(ManagerTest, LastAttacherTakesOverAndGetsTheReplay) {
  Browser first(*manager, "s1");
  std::string id = Open(first);
  Script(0)->Output("before");
  ASSERT_TRUE(first.WaitText(id, "before"));

  Browser second(*manager, "s2");
  ASSERT_TRUE(second.Send({{"type", "terminal.attach"}, {"id", id}}).empty());
  auto attached = second.WaitType("terminal.attached");
  ASSERT_TRUE(attached);
  EXPECT_EQ((*attached)["scrollback"], "before");
  EXPECT_TRUE(second.WaitAudit("terminal.reattached"));

  Script(0)->Output(" after");
  ASSERT_TRUE(second.WaitText(id, "before after"));
  Script(0)->EndOutput();
  ASSERT_TRUE(second.WaitType("terminal.closed"));
  ASSERT_TRUE(second.WaitAudit("terminal.closed"));
  EXPECT_EQ(first.Text(id), "before");
  for (auto& m : first.Got()) EXPECT_NE(m["type"], "terminal.closed");
  for (auto& a : first.Audits()) EXPECT_NE(a["type"], "terminal.closed");
  for (auto& a : second.Audits()) {
    if (a["type"] == "terminal.closed") { EXPECT_EQ(a["sessionID"], "s2"); }
  }
}

TEST_F(ManagerTest, ReplayIsTheLastMebibyteInWholeCharacters) {
  Browser first(*manager, "s1");
  std::string id = Open(first);
  // 1.5 MiB of output, cut at a byte inside a three-byte character.
  std::string out = "\xE2\x82\xAC" + std::string(kReplayBytes / 2 - 2, 'a') + std::string(kReplayBytes, 'b');
  for (size_t i = 0; i < out.size(); i += 4000) Script(0)->Output(out.substr(i, 4000));
  ASSERT_TRUE(first.WaitText(id, out));

  Browser second(*manager, "s2");
  second.conn->Handle({{"type", "terminal.attach"}, {"id", id}});
  std::string tail = out.substr(out.size() - kReplayBytes);
  ASSERT_TRUE(second.WaitText(id, tail)) << second.Text(id).size();
  auto attached = second.WaitType("terminal.attached");
  EXPECT_LE((*attached)["scrollback"].get<std::string>().size(), kMaxPiece);
  for (auto& m : second.Got()) {
    if (m["type"] == "terminal.output") { EXPECT_LE(m["data"].get<std::string>().size(), kMaxPiece); }
  }

  // Exactly a mebibyte starting one byte into the euro sign: its two
  // continuation bytes are left out of the replay.
  Browser third(*manager, "s3");
  std::string cut = "\xE2\x82\xAC" + std::string(kReplayBytes - 3, 'd');
  Browser fourth(*manager, "s4");
  std::string id2 = Open(fourth);
  Script(1)->Output(cut.substr(0, 1));  // "\xE2" is held until the rest comes
  Script(1)->Output(cut.substr(1) + "e");
  ASSERT_TRUE(fourth.WaitText(id2, cut + "e"));
  third.conn->Handle({{"type", "terminal.attach"}, {"id", id2}});
  ASSERT_TRUE(third.WaitText(id2, std::string(kReplayBytes - 3, 'd') + "e")) << third.Text(id2).substr(0, 8);
}

TEST_F(ManagerTest, AttachAndDetachNeverWaitForAFullQueue) {
  Browser slow(*manager, "s1");
  std::string id = Open(slow);
  slow.SetBusy(true);
  // Far more output than the queue holds: the reader now waits for room.
  for (int i = 0; i < 600; ++i) Script(0)->Output(std::string(2048, 'x'));
  for (int i = 0; i < 20000; ++i) {
    {
      std::lock_guard l(Script(0)->mu);
      if (Script(0)->output.size() <= 600 - kEventQueue - 2) break;
    }
    std::this_thread::sleep_for(1ms);
  }

  Browser next(*manager, "s2");
  std::atomic<bool> returned{false};
  std::jthread caller([&] {
    next.conn->Handle({{"type", "terminal.attach"}, {"id", id}});
    slow.conn->Detach();
    returned = true;
  });
  // Attaching takes the console over: the new browser gets its replay.
  EXPECT_TRUE(next.WaitType("terminal.attached"));
  for (int i = 0; i < 20000 && !returned; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(returned);
  slow.SetBusy(false);  // lets a stuck caller go, so a failure ends
  caller.join();
}

// The viewer's messages are held while it is busy; another browser leaving
// meanwhile must cost it neither live output nor part of its replay.
TEST_F(ManagerTest, AnotherBrowserLeavingCostsTheViewerNothing) {
  struct Case {
    const char* what;
    bool inReplay;           // held on the replay, else on live output
    bool leaverWasAttached;  // the browser the viewer took over from, else one that never attached
  } cases[] = {
      {"a stranger leaves during live output", false, false},
      {"the previous browser leaves during live output", false, true},
      {"a stranger leaves during the replay", true, false},
      {"the previous browser leaves during the replay", true, true},
  };
  size_t console = 0;
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    Browser opener(*manager, "opener"), viewer(*manager, "viewer"), stranger(*manager, "stranger");
    std::string id = Open(opener);
    auto script = Script(console++);
    std::string before(5000, 'b');  // a replay of three pieces
    script->Output(before);
    ASSERT_TRUE(opener.WaitText(id, before));
    if (t.inReplay) viewer.SetBusy(true);
    viewer.conn->Handle({{"type", "terminal.attach"}, {"id", id}});
    if (!t.inReplay) {
      ASSERT_TRUE(viewer.WaitText(id, before));
      viewer.SetBusy(true);
      script->Output("echo");
    }
    ASSERT_TRUE(viewer.WaitHeld());
    (t.leaverWasAttached ? opener : stranger).conn->Detach();
    if (t.inReplay) script->Output("echo");
    viewer.SetBusy(false);
    EXPECT_TRUE(viewer.WaitText(id, before + "echo")) << viewer.Text(id).size();
  }
}

TEST_F(ManagerTest, DetachedBrowserGetsNothingAndConsolesStay) {
  Browser b(*manager);
  std::string id = Open(b);
  b.conn->Detach();
  Script(0)->Output("later");
  Browser again(*manager, "s2");
  again.conn->Handle({{"type", "terminal.attach"}, {"id", id}});
  ASSERT_TRUE(again.WaitText(id, "later"));
  EXPECT_EQ(b.Text(id), "");
}

TEST_F(ManagerTest, DroppingTheTableEndsEveryConsole) {
  {
    Browser b(*manager);
    Open(b);
    Open(b);
  }
  auto s0 = Script(0), s1 = Script(1);
  manager.reset();
  EXPECT_EQ(s0->Closes(), 1);
  EXPECT_EQ(s1->Closes(), 1);
}

}  // namespace
}  // namespace terminal
