// One contract for the icon, run against the recording fake and against the
// D-Bus item on a private session bus with a watcher and a notification
// server of the test's own.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <spng.h>

#include "internal/platform/tray/fake_tray.h"
#include "internal/platform/tray/test_session_bus.h"

extern char** environ;

namespace platform::tray {
namespace {

using namespace std::chrono_literals;

// A 44x44 ICO holding one PNG, the form the tray takes.
std::string testIco() {
  std::vector<uint8_t> px(44 * 44 * 4, 0);
  // Sets the first and last byte of each four-byte pixel, which makes an opaque red square.
  for (size_t i = 0; i < px.size(); i += 4) px[i] = px[i + 3] = 255;
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  // Without this option the encoder has no buffer of its own to hand over below.
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = ihdr.height = 44;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx.get(), &ihdr);
  spng_encode_image(ctx.get(), px.data(), px.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  size_t len = 0;
  int err = 0;
  void* buf = spng_get_png_buffer(ctx.get(), &len, &err);
  std::string png(static_cast<char*>(buf), len);
  // The buffer belongs to the caller once fetched and is released with free, after png has copied
  // it.
  free(buf);
  // A brace list keeps the zero bytes, where a string literal would end at the first one. The byte
  // at index 6 is the width, 44, which FakeHarness::iconWidth reads back.
  std::string ico = {0, 0, 1, 0, 1, 0, 44, 44, 0, 0, 1, 0, 32, 0};
  // The PNG's length goes in lowest byte first: 300 would become 44, 1, 0, 0.
  for (int i = 0; i < 4; i++) ico += static_cast<char>((len >> (8 * i)) & 0xFF);
  // The picture starts at offset 22: the 14 bytes above, 4 for the length and these 4.
  ico += std::string({22, 0, 0, 0});
  return ico + png;
}



// What a test can see and do from outside the tray.
class Harness {
 public:
  virtual ~Harness() = default;
  virtual Tray& tray() = 0;
  virtual void click(int id) = 0;
  virtual std::vector<ItemView> items() = 0;
  virtual std::string tooltip() = 0;
  virtual int iconWidth() = 0;
  virtual std::vector<std::pair<std::string, std::string>> balloons() = 0;
};

class FakeHarness : public Harness {
 public:
  Tray& tray() override { return fake_; }
  void click(int id) override { fake_.Click(id); }
  std::vector<ItemView> items() override {
    std::vector<ItemView> out;
    // Filled by position, so the order has to match ItemView's fields.
    for (auto& it : fake_.Items()) out.push_back({it.title, it.visible, it.enabled, it.checked, it.separator});
    return out;
  }
  std::string tooltip() override { return fake_.Tooltip(); }
  // Reads the width from the ICO bytes the fake stored, while the D-Bus harness measures the
  // picture sent on the bus. The cast keeps widths above 127 from turning negative where char is
  // signed.
  int iconWidth() override { return fake_.Icon().empty() ? 0 : static_cast<uint8_t>(fake_.Icon()[6]); }
  std::vector<std::pair<std::string, std::string>> balloons() override {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& b : fake_.Balloons()) out.push_back({b.title, b.text});
    return out;
  }

 private:
  FakeTray fake_;
};

// bus_ is declared before tray_ and the tray is made on first use, so the session bus address is
// already set when NewTray runs. The tray is destroyed first, while its bus still runs.
class DbusHarness : public Harness {
 public:
  bool ready() const { return bus_.ready(); }
  std::string registered() { return bus_.registered(); }
  Tray& tray() override {
    if (!tray_) tray_ = NewTray("tavilo-test");
    return *tray_;
  }
  void click(int id) override { bus_.click(id); }
  std::vector<ItemView> items() override { return bus_.items(); }
  std::string tooltip() override { return bus_.tooltip(); }
  int iconWidth() override { return bus_.iconWidth(); }
  std::vector<std::pair<std::string, std::string>> balloons() override { return bus_.balloons(); }
  ~DbusHarness() override { tray_.reset(); }

 private:
  TestSessionBus bus_;
  std::unique_ptr<Tray> tray_;
};

enum class Kind { kFake, kDbus };

// h_ owns the harness in both variants. dbus_ is a plain second pointer to the same object, null
// for the fake, and lets the test wait for the registration that only the bus variant has.
class TrayContract : public testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::kFake) {
      h_ = std::make_unique<FakeHarness>();
      return;
    }
    // A machine without the daemon skips the variant, but a daemon that is there and doesn't come
    // up is a failure.
    if (system("command -v dbus-daemon >/dev/null 2>&1") != 0) GTEST_SKIP() << "dbus-daemon is not installed";
    auto d = std::make_unique<DbusHarness>();
    ASSERT_TRUE(d->ready()) << "private session bus did not start";
    // Taken before the move; moving the unique_ptr leaves the object where it is, so the pointer
    // stays good.
    dbus_ = d.get();
    h_ = std::move(d);
  }
  std::unique_ptr<Harness> h_;
  DbusHarness* dbus_ = nullptr;
};

TEST_P(TrayContract, MenuPictureTooltipClicksBalloonsAndQuit) {
  Tray& tray = h_->tray();
  EXPECT_FALSE(tray.Notify("early", "no icon yet"));
  // Written on the tray's thread while this one waits for them.
  std::atomic<int> state{-1}, pause{-1}, keep{-1};
  std::atomic<std::thread::id> readyThread;
  std::atomic<bool> exited{false};
  std::jthread runner([&] {
    base::Error err = tray.Run(
        [&] {
          readyThread = std::this_thread::get_id();
          tray.SetTooltip("Tavilo");
          tray.SetIcon(testIco());
          state = tray.AddItem("Tavilo", "");
          tray.Disable(state);
          tray.AddSeparator();
          pause = tray.AddItem("Pause remote access", "Stop browsers from connecting until you resume");
          keep = tray.AddCheckItem("Keep this computer reachable", "", false);
        },
        [&] { exited = true; });
    EXPECT_FALSE(err) << err.Text();
  });
  if (dbus_) {
    // items(), tooltip() and the other outside looks are addressed to the registered name, so they
    // can't be made before this.
    ASSERT_TRUE(base::Eventually([&] { return !dbus_->registered().empty(); })) << "item never registered";
  }
  // keep is assigned last in onReady, so once it is set the picture, the tooltip and the other
  // items are in place too.
  ASSERT_TRUE(base::Eventually([&] { return keep >= 0; }));
  EXPECT_EQ(readyThread.load(), runner.get_id());

  tray.SetTitle(pause, "Resume remote access");
  tray.SetChecked(keep, true);
  auto items = h_->items();
  // Four entries: the separator takes a place in the menu although AddSeparator returns no id. The
  // checks below therefore go by position, not by id.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].title, "Tavilo");
  EXPECT_FALSE(items[0].enabled);
  EXPECT_TRUE(items[1].separator);
  EXPECT_EQ(items[2].title, "Resume remote access");
  EXPECT_TRUE(items[3].checked);
  tray.Hide(pause);
  EXPECT_FALSE(h_->items()[2].visible);
  tray.Show(pause);
  EXPECT_TRUE(h_->items()[2].visible);
  EXPECT_EQ(h_->tooltip(), "Tavilo");
  EXPECT_EQ(h_->iconWidth(), 44);

  // Both clicks come before anyone waits, so the tray has to queue them and hand them out in
  // order.
  h_->click(keep);
  h_->click(pause);
  EXPECT_EQ(tray.WaitClick(), keep.load());
  EXPECT_EQ(tray.WaitClick(), pause.load());

  EXPECT_TRUE(tray.Notify("Session ended", "No browser is controlling this computer now."));
  ASSERT_TRUE(base::Eventually([&] { return h_->balloons().size() == 1; }));
  EXPECT_EQ(h_->balloons()[0].first, "Session ended");
  EXPECT_EQ(h_->balloons()[0].second, "No browser is controlling this computer now.");

  // Starts with a value, so the nullopt checked below can only come from WaitClick.
  std::optional<int> after = 0;
  // The waiter may reach WaitClick before or after Quit; it must get nullopt either way.
  std::jthread waiter([&] { after = tray.WaitClick(); });
  tray.Quit();
  tray.Quit();  // a second quit changes nothing
  // after is a plain variable written by the waiter, so it is read only once that thread has been
  // joined.
  waiter.join();
  EXPECT_EQ(after, std::nullopt);
  // onExit is called at the end of Run, so exited is certain only after this join.
  runner.join();
  EXPECT_TRUE(exited);
  EXPECT_FALSE(tray.Notify("late", "after quit"));
}

// Runs the contract once per backing; the lambda turns the parameter into the suffix Fake or Dbus
// of the test's name.
INSTANTIATE_TEST_SUITE_P(Backings, TrayContract, testing::Values(Kind::kFake, Kind::kDbus),
                         [](const auto& info) { return info.param == Kind::kFake ? "Fake" : "Dbus"; });

TEST(LinuxTray, NoSessionBusIsAnErrorNotACrash) {
  // Copied into a string because setenv may invalidate what getenv returned. It is put back at the
  // end for tests that run later in this process.
  std::string saved = getenv("DBUS_SESSION_BUS_ADDRESS") ? getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  auto tray = NewTray("tavilo-test");
  bool readyCalled = false;
  // Run is called on the test's own thread, which works only because it has to return at once with
  // an error; a tray that did start would block here.
  base::Error err = tray->Run([&] { readyCalled = true; }, {});
  EXPECT_TRUE(err);
  EXPECT_FALSE(readyCalled);
  if (saved.empty()) unsetenv("DBUS_SESSION_BUS_ADDRESS");
  else setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
}

}  // namespace
}  // namespace platform::tray
