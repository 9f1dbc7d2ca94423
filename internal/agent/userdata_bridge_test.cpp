/*
 * These tests run a bridge or client against a helper in the same process, over a real connection,
 * with fakes for the owner's host. Most start a Helper, which wraps serveOwnerHelper and logs the
 * file calls it receives; scriptedHelper instead lets a test write the replies by hand. A
 * transport's messages travel through the bridge to the helper, and its answers land in Browser.
 * Two clocks may be in play: the fixture's replyClock times the client's wait for replies, while a
 * test's own clock drives the helper. Work done on other threads is awaited with Eventually or a
 * join before it is checked.
 */
#include "internal/agent/userdata_bridge.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/desktop/fake_desktop.h"
#include "internal/agent/userdata_auth.h"
#include "internal/agent/userdata_console_switch.h"
#include "internal/agent/userdata_owner_desktop.h"
#include "internal/agent/userdata_test_owner.h"
#include "internal/platform/console/process.h"
#include "internal/platform/token/fake_token.h"
#include "internal/transfer/fake_transfer.h"

namespace agent {
namespace {

// Records what the helper's file transfer is asked, each restriction only
// when it changes (as the Controller treats it).
class filesSpy final : public transfer::FileTransport, public transfer::ProtocolVersioned {
 public:
  explicit filesSpy(std::shared_ptr<transfer::FakeFileTransport::Log> log) : inner_(std::move(log)) {}
  void Close() override { inner_.Close(); }
  void Handle(const base::Json& m) override { inner_.Handle(m); }
  void HandleBinary(std::string_view f) override { inner_.HandleBinary(f); }
  void SetBinaryEnabled(bool on) override { inner_.SetBinaryEnabled(on); }
  void SetRestricted(bool on) override {
    std::lock_guard l(mu_);
    // The first call passes whatever its value, since known_ is still false. After that a repeat
    // is dropped: 1, 1, 0 is logged as 1, 0.
    if (known_ && on == restricted_) return;
    known_ = true;
    restricted_ = on;
    inner_.SetRestricted(on);
  }
  void SetProtocolVersion(int64_t v) override { inner_.SetProtocolVersion(v); }

 private:
  transfer::FakeFileTransport inner_;
  std::mutex mu_;
  bool known_ = false, restricted_ = false;  // guarded by mu_
};

// Runs a helper for the life of the object, with its file transfer replaced by filesSpy. The
// destructor stops it, so ending a scope is how a test makes the helper go away.
struct Helper {
  Helper(OwnerEnvironment& oe, std::shared_ptr<FakeOwnerHost> h, HelperOptions o) : host(std::move(h)) {
    // Member initialisers run before this body, so files already holds the log. The lambda copies
    // the shared pointer, which keeps the log alive for a spy that outlasts this object.
    o.makeFiles = [log = files](transfer::ControllerOptions) { return std::make_unique<filesSpy>(log); };
    auto s = serveOwnerHelper(host, std::move(o));
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().Text());
    // After a failed start stop stays empty, which the destructor checks before calling it.
    if (s.ok()) stop = *s;
  }
  ~Helper() {
    if (stop) stop();
  }
  // The last restriction the helper set, "" before any.
  std::string restriction() {
    std::lock_guard l(files->mu);
    // Searches from the newest call back, as other calls may have been logged since the last
    // restriction.
    for (auto it = files->calls.rbegin(); it != files->calls.rend(); ++it)
      if (it->rfind("restricted ", 0) == 0) return *it;
    return "";
  }
  std::vector<std::string> fileCalls() {
    std::lock_guard l(files->mu);
    return files->calls;
  }
  std::shared_ptr<FakeOwnerHost> host;
  std::shared_ptr<transfer::FakeFileTransport::Log> files = std::make_shared<transfer::FakeFileTransport::Log>();
  StopFunc stop;
};

// What a transport sent to the browser; its post runs the work at once.
struct Browser {
  std::mutex mu;
  std::vector<base::Json> sent;  // guarded by mu
  transfer::PostFunc post() {
    // The work runs on the posting thread, which need not be the test's, hence the lock around
    // sent.
    return [](std::function<void()> fn) { fn(); };
  }
  transfer::SendJSONFunc json() {
    // Captures this, so a Browser must be declared before the transports that send to it and so be
    // destroyed after them.
    return [this](const base::Json& m) {
      std::lock_guard l(mu);
      sent.push_back(m);
      return true;
    };
  }
  std::vector<base::Json> messages() {
    std::lock_guard l(mu);
    return sent;
  }
};

// Gives each test its own environment, host and reply clock. Bridges and helpers are locals of the
// test bodies, so they are gone before the members they point to.
class OwnerBridgeTest : public ::testing::Test {
 protected:
  HelperOptions options() { return testHelperOptions(oe); }
  std::shared_ptr<OwnerDataBridge> newBridge() {
    ClientOptions o;
    o.clock = &replyClock;  // replies never time out unless the test says so
    return std::make_shared<OwnerDataBridge>(oe.e, o);
  }
  OwnerEnvironment oe;
  base::FakeClock replyClock;
  std::shared_ptr<FakeOwnerHost> host = std::make_shared<FakeOwnerHost>();
};

TEST_F(OwnerBridgeTest, ClipboardRoundTripsWithinItsLimits) {
  Helper h(oe, host, options());
  auto bridge = newBridge();
  auto c = bridge->get();
  ASSERT_TRUE(c.ok()) << c.error().Text();

  // Exactly the largest image allowed; one byte more is refused further down.
  std::vector<uint8_t> png(kMaxClipboardImage);
  // i * 7 repeats every 256 bytes, so the shift adds one for each 256 KiB: byte 0 is 0 and byte
  // 262144 is 1. Data put back in the wrong 256 KiB block would therefore compare unequal.
  for (size_t i = 0; i < png.size(); i++) png[i] = static_cast<uint8_t>(i * 7 + (i >> 18));
  ASSERT_FALSE((*c)->SetClipboardData("image/png", png));
  {
    std::lock_guard l(host->mu);
    ASSERT_TRUE(host->item);
    EXPECT_EQ(host->item->Type, "image/png");
    EXPECT_TRUE(host->item->Data == png);
  }
  auto back = (*c)->ClipboardData();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Type, "image/png");
  EXPECT_TRUE(back->Data == png);

  std::string text(kMaxClipboardText, 'x');
  // Three bytes of UTF-8 for one character replace three x's, so the length in bytes stays at the
  // limit and the text is not plain ASCII.
  text.replace(0, 3, "\xe2\x82\xac");
  ASSERT_FALSE((*c)->SetClipboard(text));
  EXPECT_EQ((*c)->Clipboard(std::chrono::seconds(1)), text);
  auto typed = (*c)->ClipboardData();
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->Type, "text/plain");
  EXPECT_EQ(std::string(typed->Data.begin(), typed->Data.end()), text);

  // An empty text is one record and reads back empty.
  ASSERT_FALSE((*c)->SetClipboardData("text/plain", {}));
  auto empty = (*c)->ClipboardData();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Type, "text/plain");
  EXPECT_TRUE(empty->Data.empty());

  // Counts the writes so far; the refused ones below must leave the number as it is.
  int sets = [&] {
    std::lock_guard l(host->mu);
    return host->sets;
  }();
  // One byte past the limit. The two setters refuse it with different messages, and both are
  // pinned here.
  std::string tooLong(kMaxClipboardText + 1, 'x');
  EXPECT_EQ((*c)->SetClipboard(tooLong).Text(), "clipboard text is too large");
  EXPECT_EQ((*c)->SetClipboardData("text/plain", {reinterpret_cast<const uint8_t*>(tooLong.data()), tooLong.size()})
                .Text(),
            "invalid clipboard data");
  std::vector<uint8_t> bigPng(kMaxClipboardImage + 1);
  EXPECT_EQ((*c)->SetClipboardData("image/png", bigPng).Text(), "invalid clipboard data");
  EXPECT_EQ((*c)->SetClipboardData("image/gif", png).Text(), "invalid clipboard data");
  {
    std::lock_guard l(host->mu);
    EXPECT_EQ(host->sets, sets);
  }
  // Nothing was sent, so the client is still open and in step.
  EXPECT_FALSE((*c)->Closed());
  EXPECT_EQ((*c)->ClipboardSerial(), 7u);
}

TEST_F(OwnerBridgeTest, TextWhoseRecordPassesTheBoundClosesTheClient) {
  Helper h(oe, host, options());
  auto bridge = newBridge();
  auto c = bridge->get();
  ASSERT_TRUE(c.ok());
  // Within 1 MiB, but each control character is six bytes of JSON.
  std::string text(kMaxClipboardText, '\x01');
  // The text passes the length check, so this is the record bound's error and not "clipboard text
  // is too large".
  EXPECT_EQ((*c)->SetClipboard(text).Text(), "owner helper record is too large");
  EXPECT_TRUE((*c)->Closed());
  // get() finds the cached client closed and dials again; the helper is still serving. c keeps the
  // old client alive, so its address can't be reused and the inequality below is a real test.
  auto again = bridge->get();
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, *c);
  EXPECT_TRUE((*again)->Available());
}

TEST_F(OwnerBridgeTest, LockedOwnerIsUnavailableAndRestrictedWithinAnInterval) {
  base::FakeClock clock;
  HelperOptions o = options();
  // This clock drives the helper; the client's replies stay on replyClock, so advancing one
  // doesn't time out the other.
  o.clock = &clock;
  Helper h(oe, host, o);
  auto bridge = newBridge();
  Browser browser;
  auto files = bridge->FileTransportFactory()(browser.json(), nullptr, browser.post());
  // A helper starts restricted, so the broker has to lift that before the lock can be seen to
  // bring it back.
  files->SetRestricted(false);
  auto c = bridge->get();
  ASSERT_TRUE(c.ok());
  // Available waits for the helper's reply on the client the transport also uses, so the
  // restriction sent before it can be checked next without polling.
  ASSERT_TRUE((*c)->Available());
  ASSERT_EQ(h.restriction(), "restricted 0");

  host->locked = true;
  // No record arrives; the watcher alone restricts the transfer, one
  // interval on from the wait it is in (the only wait on this clock).
  ASSERT_TRUE(clock.AwaitWaiting());
  clock.Advance(kWatchInterval);
  EXPECT_TRUE(base::Eventually([&] { return h.restriction() == "restricted 1"; }));

  // While the owner is locked, writes give an error and reads give nothing or 0. The client itself
  // stays open, as the same one is used again after the unlock.
  EXPECT_FALSE((*c)->Available());
  EXPECT_EQ((*c)->SetClipboard("hello").Text(), "owner desktop is locked");
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G'};
  EXPECT_EQ((*c)->SetClipboardData("image/png", png).Text(), "owner desktop is locked");
  EXPECT_EQ((*c)->Clipboard(std::chrono::seconds(1)), std::nullopt);
  EXPECT_EQ((*c)->ClipboardData(), std::nullopt);
  EXPECT_EQ((*c)->ClipboardSerial(), 0u);

  // Unlocking does not lift the broker's choice by itself, only with it.
  host->locked = false;
  files->SetRestricted(false);
  ASSERT_TRUE((*c)->Available());
  EXPECT_EQ(h.restriction(), "restricted 0");
}

TEST_F(OwnerBridgeTest, ClipboardDataStartsOverAfterFiveQuietSeconds) {
  base::FakeClock clock;
  HelperOptions o = options();
  o.clock = &clock;
  Helper h(oe, host, o);
  // The temporary bridge is gone after this line; the client lives on through the shared pointer
  // in c.
  auto c = newBridge()->get();
  ASSERT_TRUE(c.ok());
  // Sends one byte of a two-byte image, so offset 0 followed by a final offset 1 would complete it
  // if no time passed.
  auto set = [&](int64_t offset, bool final) {
    Record r;
    r.type = "clipboard-data-set";
    r.transfer = "t";
    r.mime = "image/png";
    r.offset = offset;
    r.total = 2;
    r.binary = "a";
    r.final = final;
    return (*c)->callMessage(r).err;
  };
  ASSERT_FALSE(set(0, false));
  // Six seconds is past the five-second limit, so the first byte has been forgotten and offset 1
  // has nothing to continue.
  clock.Advance(std::chrono::seconds(6));
  EXPECT_EQ(set(1, true).Text(), "invalid clipboard data chunk");

  // A served offset asked again drops the transfer; a new one starts at 0.
  {
    std::lock_guard l(host->mu);
    // One byte more than a chunk, so the image needs two replies and the first can't be final.
    host->item = desktop::ClipboardItem{"image/png", std::vector<uint8_t>(kClipboardChunk + 1, 5)};
  }
  auto get = [&](const char* transfer, int64_t offset) {
    Record r;
    r.type = "clipboard-data-get";
    r.transfer = transfer;
    r.offset = offset;
    return (*c)->callMessage(r);
  };
  // A transfer the helper doesn't know can't begin in the middle.
  EXPECT_EQ(get("n", 5).err.Text(), "clipboard data is unavailable");
  auto first = get("n", 0);
  ASSERT_FALSE(first.err);
  EXPECT_EQ(first.reply.binary.size(), kClipboardChunk);
  EXPECT_FALSE(first.reply.final);
  EXPECT_EQ(get("n", 0).err.Text(), "invalid clipboard data offset");
  // This would have been the right next offset, but the repeated 0 has just dropped the transfer.
  EXPECT_EQ(get("n", static_cast<int64_t>(kClipboardChunk)).err.Text(), "clipboard data is unavailable");
}

TEST_F(OwnerBridgeTest, FileTransportAnnouncesItselfOnAHelperThatCameBack) {
  Browser browser;
  auto bridge = newBridge();
  auto files = bridge->FileTransportFactory()(browser.json(), nullptr, browser.post());
  // The version setter belongs to a second interface, which a user of FileTransport reaches by a
  // cast. Without it the helper would never be told the protocol version.
  auto* versioned = dynamic_cast<transfer::ProtocolVersioned*>(files.get());
  ASSERT_NE(versioned, nullptr);

  // No helper: the messages are dropped and nothing is answered.
  files->Handle(base::Json{{"type", "file-list"}});
  EXPECT_TRUE(browser.messages().empty());

  std::shared_ptr<OwnerDataClient> first;
  {
    // Lives only for this block; leaving it stops the helper while first still holds the client.
    Helper h(oe, host, options());
    files->SetBinaryEnabled(true);
    files->SetRestricted(false);
    versioned->SetProtocolVersion(2);
    auto c = bridge->get();
    ASSERT_TRUE(c.ok());
    first = *c;
  }
  // Until the client has noticed the loss, get() would hand it out again and the next message
  // would go to the helper that has gone.
  ASSERT_TRUE(base::Eventually([&] { return first->Closed(); }));

  // A new Helper has its own empty log, so all the calls below arrived over the new connection.
  Helper again(oe, host, options());
  files->Handle(base::Json{{"type", "file-cancel"}, {"id", "f1"}});
  // Five calls: the new helper's starting restriction, the three settings given while the first
  // helper ran, then the message itself. The settings must come before the message, or it would be
  // handled while still restricted.
  ASSERT_TRUE(base::Eventually([&] { return again.fileCalls().size() >= 5; }));
  EXPECT_EQ(again.fileCalls(), (std::vector<std::string>{"restricted 1", "binary-enabled 1", "restricted 0",
                                                        "protocol 2",
                                                        R"(handle {"type":"file-cancel","id":"f1"})"}));
}

// The helper's own transfer Controller answers through the bridge; it is
// restricted until the broker lifts it.
TEST_F(OwnerBridgeTest, FileMessagesReachTheOwnersControllerAndItsAnswersComeBack) {
  // Started without Helper, which would put filesSpy in place of the real Controller.
  auto started = serveOwnerHelper(host, options());
  ASSERT_TRUE(started.ok()) << started.error().Text();
  StopFunc stop = *started;
  Browser browser;
  auto bridge = newBridge();
  auto files = bridge->FileTransportFactory()(browser.json(), nullptr, browser.post());
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  base::Json offer{{"type", "file-offer"}, {"id", id}, {"name", "a.txt"}, {"size", 3}};
  // Nothing has lifted the restriction yet, so the offer is refused.
  files->Handle(offer);
  ASSERT_TRUE(base::Eventually([&] { return !browser.messages().empty(); }));
  EXPECT_EQ(browser.messages()[0],
            (base::Json{{"type", "file-error"},
                        {"message", "File transfer is unavailable on this computer's sign-in screen."}}));
  files->SetRestricted(false);
  // The same id is accepted now, so the refused offer did not use it up.
  files->Handle(offer);
  ASSERT_TRUE(base::Eventually([&] { return browser.messages().size() >= 2; }));
  EXPECT_EQ(browser.messages()[1], (base::Json{{"type", "file-ready"}, {"id", id}}));
  // The folder is created under the test's own directory, and by the time file-ready arrives it
  // exists.
  EXPECT_TRUE(std::filesystem::is_directory(oe.dir.Path("Downloads/Tavilo Transfers")));
  files->Close();
  stop();
}

TEST_F(OwnerBridgeTest, ConsoleOpenedThroughTheBridgeEchoesInput) {
  platform::token::FakeToken token;
  HelperOptions o = options();
  // cat writes back what it reads, so text that returns has passed through the console both ways.
  // token is captured by reference and must outlive the helper, which is why it is declared first.
  o.openConsole = [&token](int cols, int rows) {
    platform::console::ProcessOptions po;
    po.Token = &token;
    po.Command = {"/bin/cat"};
    return platform::console::OpenProcess(cols, rows, po);
  };
  Helper h(oe, host, o);
  auto bridge = newBridge();
  // Consoles start switched off. The reply to the switch carries the resulting state, which a
  // fresh status call then confirms.
  ASSERT_FALSE(bridge->TerminalAllowed());
  ASSERT_TRUE(bridge->SetTerminalAllowed(true));
  EXPECT_TRUE(bridge->TerminalAllowed());
  // Reads the saved switch directly, to show that it was stored and not just held in memory.
  // Helper took a copy of o, so the path is still good here.
  EXPECT_TRUE(LoadConsoleSwitch(o.consoleSwitch));

  Browser browser;
  std::vector<base::Json> signals;
  std::mutex signalMu;
  auto consoles = bridge->TerminalTransportFactory()(
      browser.json(),
      [&](const base::Json& m) {
        std::lock_guard l(signalMu);
        signals.push_back(m);
      },
      browser.post(), "session-1");
  consoles->State();
  ASSERT_TRUE(base::Eventually([&] { return !browser.messages().empty(); }));
  EXPECT_EQ(browser.messages()[0], (base::Json{{"type", "terminal.state"}, {"allowed", true}, {"shells", base::Json::array()}}));

  consoles->Handle(base::Json{{"type", "terminal.open"}, {"cols", 80}, {"rows", 24}});
  std::string id;
  // The id is chosen on the far side and learnt from terminal.attached; input needs it to reach
  // the right console.
  ASSERT_TRUE(base::Eventually([&] {
    for (const base::Json& m : browser.messages())
      if (base::GetString(m, "type") == "terminal.attached") id = base::GetString(m, "id").value_or("");
    return !id.empty();
  }));
  consoles->Handle(base::Json{{"type", "terminal.input"}, {"id", id}, {"data", "echo-me\r"}});
  EXPECT_TRUE(base::Eventually([&] {
    // Output may be split over several messages, so each poll joins them all again. Searching, not
    // comparing, lets other console output surround the text.
    std::string out;
    for (const base::Json& m : browser.messages())
      if (base::GetString(m, "type") == "terminal.output") out += base::GetString(m, "data").value_or("");
    return out.find("echo-me") != std::string::npos;
  }));
  {
    std::lock_guard l(signalMu);
    ASSERT_FALSE(signals.empty());
    // The opening is reported to the second callback, apart from the browser's messages, and
    // carries the session name given to the factory.
    EXPECT_EQ(signals[0], (base::Json{{"type", "terminal.opened"}, {"shellID", id}, {"sessionID", "session-1"}}));
  }
  consoles->Detach();
  bridge->StopTerminals();
  // Switching consoles off is kept for the next start.
  ASSERT_FALSE(bridge->SetTerminalAllowed(false));
  // SetTerminalAllowed also returns false when the call fails, so the saved switch is what proves
  // the change was made.
  EXPECT_FALSE(LoadConsoleSwitch(o.consoleSwitch));
}

TEST_F(OwnerBridgeTest, ConsoleSwitchThatCannotBeSavedLeavesConsolesAsTheyWere) {
  HelperOptions o = options();
  // A plain file stands where the switch's directory should be, so nothing can be saved beneath
  // it.
  ASSERT_FALSE(base::WriteFileAtomic(oe.dir.Path("a-file"), "x"));
  o.consoleSwitch = oe.dir.Path("a-file/owner-consoles.json");
  Helper h(oe, host, o);
  auto c = newBridge()->get();
  ASSERT_TRUE(c.ok());
  Record r;
  r.type = "terminal-allowed";
  r.on = true;
  // Calls the client directly because SetTerminalAllowed turns an error into false, and here the
  // error itself matters.
  OwnerCallResult res = (*c)->callMessage(r);
  EXPECT_TRUE(res.err);
  EXPECT_FALSE(res.reply.on);
  // A second bridge makes its own connection, so its answer comes from the helper's state and not
  // from anything the first client kept.
  auto bridge = newBridge();
  EXPECT_FALSE(bridge->TerminalAllowed());
}

TEST_F(OwnerBridgeTest, WithoutAHelperConsolesReportUnavailable) {
  auto bridge = newBridge();
  Browser browser;
  auto consoles = bridge->TerminalTransportFactory()(browser.json(), nullptr, browser.post(), "s");
  // With no helper the transport answers by itself, and post runs at once, so both messages are
  // there without polling.
  consoles->State();
  EXPECT_EQ(browser.messages(),
            (std::vector<base::Json>{
                {{"type", "terminal.state"}, {"allowed", false}, {"shells", base::Json::array()}},
                {{"type", "terminal.error"},
                 {"message", "The signed-in user helper is unavailable. Open the Tavilo icon on this PC and try again."}}}));
  // No client is kept after a failed dial, so these calls dial again and fail in turn.
  EXPECT_FALSE(bridge->TerminalAllowed());
  EXPECT_FALSE(bridge->SetTerminalAllowed(true));
  bridge->StopTerminals();

  auto inner = std::make_unique<desktop::FakeDesktop>();
  OwnerDesktop d(std::move(inner), bridge);
  EXPECT_TRUE(d.Capabilities().Restricted);
  EXPECT_EQ(d.Clipboard(std::chrono::seconds(1)), std::nullopt);
  EXPECT_EQ(d.ClipboardSerial(), 0u);
  // An Error is true when it holds a failure: the write must be reported as refused, not quietly
  // lost.
  EXPECT_TRUE(d.SetClipboard("x"));
  EXPECT_EQ(d.SecureAttention().Text(), "secure attention is unavailable");
}

TEST_F(OwnerBridgeTest, DesktopIsRestrictedUnlessTheOwnerIsThere) {
  Helper h(oe, host, options());
  auto bridge = newBridge();
  // screen, problem and locked set up the desktop and host; controlError is what the control
  // callback returns. restricted is the expected result, and controlValue what the callback must
  // be told.
  struct Case {
    const char* name;
    bool screen;
    std::string problem;
    bool locked;
    base::Error controlError;
    bool restricted;
    bool controlValue;
  };
  // The last case has the owner present and the callback told true, but it refuses, so the desktop
  // must still come out restricted.
  const Case cases[] = {
      {"owner there", true, "", false, {}, false, true},
      {"locked", true, "", true, {}, true, false},
      {"no screen", false, "", false, {}, true, false},
      {"a problem", true, "capture failed", false, {}, true, false},
      {"console host refuses the control", true, "", false, base::Error::New("no"), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host->locked = c.locked;
    auto inner = std::make_unique<desktop::FakeDesktop>();
    desktop::Capabilities caps = inner->Capabilities();
    caps.Screen = c.screen;
    caps.Problem = c.problem;
    // Set before the move below, as the test has no access to inner afterwards.
    inner->SetCapabilities(caps);
    std::vector<bool> told;
    OwnerDesktop d(std::move(inner), bridge, [&](bool on) {
      told.push_back(on);
      return c.controlError;
    });
    EXPECT_EQ(d.Capabilities().Restricted, c.restricted);
    // The vector must hold exactly one value: reading the capabilities tells the callback once,
    // and constructing the desktop doesn't tell it at all.
    EXPECT_EQ(told, std::vector<bool>{c.controlValue});
  }
  host->locked = false;
  auto inner = std::make_unique<desktop::FakeDesktop>();
  OwnerDesktop d(std::move(inner), bridge);
  ASSERT_FALSE(d.SetClipboard("from the browser"));
  EXPECT_EQ(d.Clipboard(std::chrono::seconds(1)), "from the browser");
  // The cast starts from the base class so that it is decided at run time; null means the wrapper
  // does not offer display selection.
  EXPECT_EQ(dynamic_cast<desktop::DisplaySelection*>(static_cast<desktop::Desktop*>(&d)), nullptr);
}

// A helper of the test's own that proves the token and then answers as told.
class scriptedHelper {
 public:
  explicit scriptedHelper(OwnerEnvironment& oe) {
    EXPECT_FALSE(base::MakeDirs(oe.runtime()));
    EXPECT_FALSE(base::WriteFileAtomic(oe.tokenPath(), token));
    // l is already listening when this body runs, so its address is known. Token and endpoint are
    // both written before the constructor returns, in time for the test to dial.
    EXPECT_FALSE(base::WriteFileAtomic(oe.endpointPath(), l->Address()));
    thread = std::jthread([this] {
      auto c = l->Accept();
      // Takes a single connection. On failure ready stays false, which a test checks after joining
      // the thread.
      if (!c.ok() || authenticateBridge(*c, token, std::chrono::seconds(5))) return;
      // Written on this thread and then used on the test's, so a test joins thread before it reads
      // or writes a record.
      conn = std::move(*c);
      ready.store(true);
    });
  }
  void writeRecord(const Record& r) { ASSERT_FALSE(writeUserData(conn, r)); }
  Record readRecord() {
    Record r;
    EXPECT_FALSE(readUserDataBounded(conn, r, kMaxRecordBytes));
    return r;
  }
  const std::string token = "a-token-of-the-test";
  base::Result<consolewindows::Listener> l = consolewindows::Listen();
  consolewindows::Conn conn;
  std::atomic<bool> ready{false};
  // Declared last so that the members its function uses are built before it and destroyed after it
  // has been joined.
  std::jthread thread;
};

TEST_F(OwnerBridgeTest, RepliesAreMatchedToTheirRequestOnly) {
  scriptedHelper fake(oe);
  auto c = DialOwnerData(oe.e, ClientOptions{&replyClock});
  ASSERT_TRUE(c.ok()) << c.error().Text();
  fake.thread.join();
  ASSERT_TRUE(fake.ready);

  OwnerCallResult res;
  std::atomic<bool> done{false};
  // callMessage blocks until it has a result, so it runs on its own thread while the test plays
  // the helper. res is read only after the join.
  std::jthread call([&] {
    Record r;
    r.type = "clipboard-serial";
    res = (*c)->callMessage(r);
    done = true;
  });
  Record asked = fake.readRecord();
  ASSERT_EQ(asked.type, "clipboard-serial");
  Record stray;
  stray.type = "result";
  // An id that no request has used. If the client took it anyway, the call would end with serial 1
  // and not with a time-out.
  stray.id = asked.id + 100;
  stray.serial = 1;
  fake.writeRecord(stray);
  Record unknown;
  unknown.type = "something-new";
  fake.writeRecord(unknown);
  // Neither answers the call; a second past the send it has timed out.
  ASSERT_TRUE(base::Eventually([&] {
    // The reply clock moves only here, so ten steps of 100 ms make up the second.
    replyClock.Advance(std::chrono::milliseconds(100));
    return done.load();
  }, std::chrono::seconds(10)));
  call.join();
  EXPECT_EQ(res.err.Text(), "owner helper timed out");

  // The late reply is dropped; the next call gets its own.
  Record late = stray;
  // Now the id is right but its call has ended. The record is sent ahead of the next answer, so
  // the client meets serial 1 first and must still return 42.
  late.id = asked.id;
  fake.writeRecord(late);
  std::jthread next([&] {
    Record r;
    r.type = "clipboard-serial";
    res = (*c)->callMessage(r);
  });
  Record asked2 = fake.readRecord();
  Record answer;
  answer.type = "result";
  answer.id = asked2.id;
  answer.serial = 42;
  fake.writeRecord(answer);
  next.join();
  ASSERT_FALSE(res.err);
  EXPECT_EQ(res.reply.serial, 42u);

  // A helper that goes away ends a waiting call at once.
  std::jthread last([&] {
    Record r;
    r.type = "status";
    res = (*c)->callMessage(r);
  });
  (void)fake.readRecord();
  // The request has been read by now, so the call is known to be waiting when the connection
  // closes. The clock isn't moved, so the call can't end by timing out.
  fake.conn.Close();
  last.join();
  EXPECT_EQ(res.err.Text(), "owner helper disconnected");
  EXPECT_TRUE((*c)->Closed());
}

TEST_F(OwnerBridgeTest, ClientRefusesBadClipboardReplies) {
  scriptedHelper fake(oe);
  auto c = DialOwnerData(oe.e, ClientOptions{&replyClock});
  ASSERT_TRUE(c.ok());
  fake.thread.join();
  struct Case {
    const char* name;
    std::function<void(Record&)> spoil;
  };
  // The reply built below is valid as it stands: two bytes, a total of 2 and final set. Each case
  // spoils one thing, such as a total of 1, which the two bytes overrun, or of 10, which they
  // don't reach.
  const Case cases[] = {
      {"other transfer", [](Record& r) { r.transfer = "zz"; }},
      {"total past the type's limit", [](Record& r) { r.total = kMaxClipboardImage + 1; }},
      {"other type", [](Record& r) { r.mime = "image/gif"; }},
      {"chunk past the total", [](Record& r) { r.total = 1; }},
      {"final too early", [](Record& r) { r.total = 10; }},
      {"no type", [](Record& r) { r.mime.clear(); }},
      {"error", [](Record& r) { r.error = "clipboard data is unavailable"; }},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    // Starts out holding an item, so the nullopt checked below must have come from the call.
    std::optional<desktop::ClipboardItem> got = desktop::ClipboardItem{};
    std::jthread call([&] { got = (*c)->ClipboardData(); });
    // One request is read and answered per case, so the client must give up after the bad reply
    // and stay open for the next.
    Record asked = fake.readRecord();
    Record a;
    a.type = "result";
    a.id = asked.id;
    // The transfer name is copied from the request, as a reply under another name is itself one of
    // the faults tried.
    a.transfer = asked.transfer;
    a.mime = "image/png";
    a.total = 2;
    a.binary = "ab";
    a.final = true;
    a.available = true;
    cs.spoil(a);
    fake.writeRecord(a);
    call.join();
    EXPECT_EQ(got, std::nullopt);
  }
}

}  // namespace
}  // namespace agent
