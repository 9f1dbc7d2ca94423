// One contract for the icon, run against the recording fake and against the
// D-Bus item on a private session bus with a watcher and a notification
// server of the test's own.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <spng.h>

#include "internal/platform/tray/fake_tray.h"

extern char** environ;

namespace platform::tray {
namespace {

using namespace std::chrono_literals;

// A 44x44 ICO holding one PNG, the form the tray takes.
std::string testIco() {
  std::vector<uint8_t> px(44 * 44 * 4, 0);
  for (size_t i = 0; i < px.size(); i += 4) px[i] = px[i + 3] = 255;
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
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
  free(buf);
  std::string ico = {0, 0, 1, 0, 1, 0, 44, 44, 0, 0, 1, 0, 32, 0};
  for (int i = 0; i < 4; i++) ico += static_cast<char>((len >> (8 * i)) & 0xFF);
  ico += std::string({22, 0, 0, 0});
  return ico + png;
}

template <class F>
bool waitFor(F cond, std::chrono::milliseconds limit = 5000ms) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

struct ItemView {
  std::string title;
  bool visible = true, enabled = true, checked = false, separator = false;
};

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
    for (auto& it : fake_.Items()) out.push_back({it.title, it.visible, it.enabled, it.checked, it.separator});
    return out;
  }
  std::string tooltip() override { return fake_.Tooltip(); }
  int iconWidth() override { return fake_.Icon().empty() ? 0 : static_cast<uint8_t>(fake_.Icon()[6]); }
  std::vector<std::pair<std::string, std::string>> balloons() override {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& b : fake_.Balloons()) out.push_back({b.title, b.text});
    return out;
  }

 private:
  FakeTray fake_;
};

// A private bus, with the watcher and the notification server on a
// connection of the test's own, served on a thread of the test's own.
class DbusHarness : public Harness {
 public:
  DbusHarness() {
    dir_ = std::filesystem::temp_directory_path() / ("tray-bus-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::string sock = (dir_ / "bus").string();
    address_ = "unix:path=" + sock;
    std::string addrArg = "--address=" + address_;
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", addrArg.c_str(), nullptr};
    if (posix_spawnp(&daemon_, "dbus-daemon", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return;
    if (!waitFor([&] { return std::filesystem::exists(sock); })) return;
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    std::mutex m;
    std::condition_variable cv;
    bool up = false;
    server_ = std::jthread([&] {
      g_main_context_push_thread_default(ctx_);
      conn_ = g_dbus_connection_new_for_address_sync(
          address_.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      if (conn_) serve();
      {
        std::lock_guard l(m);
        up = true;
      }
      cv.notify_all();
      if (conn_) g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
    std::unique_lock l(m);
    cv.wait(l, [&] { return up; });
    ready_ = conn_ != nullptr && waitFor([&] { return owned_ == 2; });
  }
  ~DbusHarness() override {
    tray_.reset();
    if (loop_) g_main_loop_quit(loop_);
    if (server_.joinable()) server_.join();
    if (conn_) g_object_unref(conn_);
    if (loop_) g_main_loop_unref(loop_);
    if (ctx_) g_main_context_unref(ctx_);
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      waitpid(daemon_, nullptr, 0);
    }
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    std::filesystem::remove_all(dir_);
  }
  bool ready() const { return ready_; }

  Tray& tray() override {
    if (!tray_) tray_ = NewTray("tavilo-test");
    return *tray_;
  }
  std::string registered() {
    std::lock_guard l(mu_);
    return registered_;
  }
  void click(int id) override {
    call(kMenu, "com.canonical.dbusmenu", "Event",
         g_variant_new("(isvu)", id + 1, "clicked", g_variant_new_int32(0), 0u));
  }
  std::vector<ItemView> items() override {
    std::vector<ItemView> out;
    GVariant* r = call(kMenu, "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!r) return out;
    GVariant* layout = g_variant_get_child_value(r, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); i++) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      GVariant* props = g_variant_get_child_value(child, 1);
      ItemView v;
      const gchar* s = nullptr;
      if (g_variant_lookup(props, "label", "&s", &s)) v.title = s;
      if (g_variant_lookup(props, "type", "&s", &s)) v.separator = std::string_view(s) == "separator";
      gboolean b;
      if (g_variant_lookup(props, "visible", "b", &b)) v.visible = b;
      if (g_variant_lookup(props, "enabled", "b", &b)) v.enabled = b;
      gint32 state = 0;
      if (g_variant_lookup(props, "toggle-state", "i", &state)) v.checked = state == 1;
      out.push_back(v);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(r);
    return out;
  }
  std::string tooltip() override {
    GVariant* v = get("ToolTip");
    if (!v) return "";
    const gchar* title = nullptr;
    g_variant_get(v, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
    std::string out = title;
    g_variant_unref(v);
    return out;
  }
  int iconWidth() override {
    GVariant* v = get("IconPixmap");
    if (!v || g_variant_n_children(v) == 0) {
      if (v) g_variant_unref(v);
      return 0;
    }
    gint32 w = 0, h = 0;
    GVariant* first = g_variant_get_child_value(v, 0);
    GVariant* bytes = nullptr;
    g_variant_get(first, "(ii@ay)", &w, &h, &bytes);
    size_t n = g_variant_n_children(bytes);
    g_variant_unref(bytes);
    g_variant_unref(first);
    g_variant_unref(v);
    return n == static_cast<size_t>(w * h * 4) ? w : -1;
  }
  std::vector<std::pair<std::string, std::string>> balloons() override {
    std::lock_guard l(mu_);
    return balloons_;
  }

 private:
  static constexpr const char* kMenu = "/MenuBar";

  std::string itemName() {
    std::string r = registered();
    return r;
  }
  GVariant* call(const char* path, const char* iface, const char* method, GVariant* args) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn_, itemName().c_str(), path, iface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
    if (err) {
      ADD_FAILURE() << method << ": " << err->message;
      g_error_free(err);
    }
    return r;
  }
  GVariant* get(const char* prop) {
    GVariant* r = call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", prop));
    if (!r) return nullptr;
    GVariant* boxed = g_variant_get_child_value(r, 0);
    GVariant* v = g_variant_get_variant(boxed);
    g_variant_unref(boxed);
    g_variant_unref(r);
    return v;
  }

  void serve() {
    static const char* xml = R"XML(<node>
      <interface name="org.kde.StatusNotifierWatcher">
        <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
      </interface>
      <interface name="org.freedesktop.Notifications">
        <method name="Notify">
          <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
          <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
          <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
        </method>
      </interface></node>)XML";
    info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vt = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant* p,
           GDBusMethodInvocation* inv, gpointer self) {
          auto* h = static_cast<DbusHarness*>(self);
          std::lock_guard l(h->mu_);
          if (std::string_view(name) == "RegisterStatusNotifierItem") {
            const gchar* s = nullptr;
            g_variant_get(p, "(&s)", &s);
            h->registered_ = s;
            g_dbus_method_invocation_return_value(inv, nullptr);
          } else {
            const gchar *summary = nullptr, *body = nullptr;
            g_variant_get(p, "(&su&s&s&sasa{sv}i)", nullptr, nullptr, nullptr, &summary, &body, nullptr, nullptr,
                          nullptr);
            h->balloons_.push_back({summary, body});
            g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 1u));
          }
        },
        nullptr, nullptr, {}};
    g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", info_->interfaces[0], &vt, this, nullptr,
                                      nullptr);
    g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications", info_->interfaces[1], &vt, this,
                                      nullptr, nullptr);
    auto acquired = [](GDBusConnection*, const gchar*, gpointer self) { static_cast<DbusHarness*>(self)->owned_++; };
    g_bus_own_name_on_connection(conn_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, acquired,
                                 nullptr, this, nullptr);
    g_bus_own_name_on_connection(conn_, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE, acquired,
                                 nullptr, this, nullptr);
  }

  std::filesystem::path dir_;
  std::string address_;
  pid_t daemon_ = -1;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  std::jthread server_;
  std::atomic<int> owned_{0};
  bool ready_ = false;
  std::mutex mu_;
  std::string registered_;                                  // guarded by mu_
  std::vector<std::pair<std::string, std::string>> balloons_;  // guarded by mu_
  std::unique_ptr<Tray> tray_;
};

enum class Kind { kFake, kDbus };

class TrayContract : public testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    if (GetParam() == Kind::kFake) {
      h_ = std::make_unique<FakeHarness>();
      return;
    }
    if (system("command -v dbus-daemon >/dev/null 2>&1") != 0) GTEST_SKIP() << "dbus-daemon is not installed";
    auto d = std::make_unique<DbusHarness>();
    ASSERT_TRUE(d->ready()) << "private session bus did not start";
    dbus_ = d.get();
    h_ = std::move(d);
  }
  std::unique_ptr<Harness> h_;
  DbusHarness* dbus_ = nullptr;
};

TEST_P(TrayContract, MenuPictureTooltipClicksBalloonsAndQuit) {
  Tray& tray = h_->tray();
  EXPECT_FALSE(tray.Notify("early", "no icon yet"));
  int state = -1, pause = -1, keep = -1;
  std::thread::id readyThread;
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
    ASSERT_TRUE(waitFor([&] { return !dbus_->registered().empty(); })) << "item never registered";
  }
  ASSERT_TRUE(waitFor([&] { return keep >= 0; }));
  EXPECT_EQ(readyThread, runner.get_id());

  tray.SetTitle(pause, "Resume remote access");
  tray.SetChecked(keep, true);
  auto items = h_->items();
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

  h_->click(keep);
  h_->click(pause);
  EXPECT_EQ(tray.WaitClick(), keep);
  EXPECT_EQ(tray.WaitClick(), pause);

  EXPECT_TRUE(tray.Notify("Session ended", "No browser is controlling this computer now."));
  ASSERT_TRUE(waitFor([&] { return h_->balloons().size() == 1; }));
  EXPECT_EQ(h_->balloons()[0].first, "Session ended");
  EXPECT_EQ(h_->balloons()[0].second, "No browser is controlling this computer now.");

  std::optional<int> after = 0;
  std::jthread waiter([&] { after = tray.WaitClick(); });
  tray.Quit();
  tray.Quit();  // a second quit changes nothing
  waiter.join();
  EXPECT_EQ(after, std::nullopt);
  runner.join();
  EXPECT_TRUE(exited);
  EXPECT_FALSE(tray.Notify("late", "after quit"));
}

INSTANTIATE_TEST_SUITE_P(Backings, TrayContract, testing::Values(Kind::kFake, Kind::kDbus),
                         [](const auto& info) { return info.param == Kind::kFake ? "Fake" : "Dbus"; });

TEST(LinuxTray, NoSessionBusIsAnErrorNotACrash) {
  std::string saved = getenv("DBUS_SESSION_BUS_ADDRESS") ? getenv("DBUS_SESSION_BUS_ADDRESS") : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  auto tray = NewTray("tavilo-test");
  bool readyCalled = false;
  base::Error err = tray->Run([&] { readyCalled = true; }, {});
  EXPECT_TRUE(err);
  EXPECT_FALSE(readyCalled);
  if (saved.empty()) unsetenv("DBUS_SESSION_BUS_ADDRESS");
  else setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
}

}  // namespace
}  // namespace platform::tray
