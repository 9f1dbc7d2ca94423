// Test support: a private D-Bus session bus with a StatusNotifierWatcher and
// a notification server of the test's own, and a look at the item's menu,
// tooltip and picture from outside, as a panel would see them. It sets
// DBUS_SESSION_BUS_ADDRESS for the process while it lives.
#pragma once

#include <gio/gio.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testing.h"
#include "internal/base/tied_child.h"

namespace platform::tray {

// The defaults matter: items() overwrites a field only when the menu's reply carries that
// property, so an item sent with nothing but a label counts as visible, enabled and unchecked.
// FakeHarness fills this struct by position, so the order of the fields must stay.
struct ItemView {
  std::string title;
  bool visible = true, enabled = true, checked = false, separator = false;
};

// A private bus, with the watcher and the notification server on a
// connection of the test's own, served on a thread of the test's own.
class TestSessionBus {
 public:
  // Starts the daemon, points the environment at it, then starts the serving thread and blocks
  // until both bus names are held. A failure throws nothing and only leaves ready() false, so a
  // test must check that first. A tray created before this returns would not yet see the address
  // or the watcher.
  TestSessionBus() {
    // The folder name and the environment variable are per process, so two test processes can run
    // side by side, but only one of these objects may live in a process at a time.
    dir_ = std::filesystem::temp_directory_path() / ("tray-bus-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::string sock = (dir_ / "bus").string();
    address_ = "unix:path=" + sock;
    std::string addrArg = "--address=" + address_;
    // Tied to this thread, so a test that dies without its destructors takes
    // the daemon along; not on the test's output, which ctest reads. Ready
    // once it prints its address: it listens by then, while its socket file
    // appears before that and a connection there may be refused.
    if (base::SpawnTiedUntilReady({"dbus-daemon", "--session", "--nofork", "--nopidfile", addrArg,
                                   "--print-address={fd}"},
                                  &daemon_)
            .empty()) {
      return;
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    // A context of its own keeps the callbacks on server_; on the default context they would wait
    // for a loop that the test's thread doesn't run.
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    std::mutex m;
    std::condition_variable cv;
    bool up = false;
    server_ = std::jthread([&] {
      // Has to come before serve(): GDBus delivers method calls and name callbacks to the context
      // that is the thread's default at the time of registration.
      g_main_context_push_thread_default(ctx_);
      // The message bus flag makes the connection say Hello to the daemon and get a unique name;
      // without it no well-known name could be requested.
      conn_ = g_dbus_connection_new_for_address_sync(
          address_.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      if (conn_) serve();
      {
        // up is set whether or not the connection worked, else the constructor would wait forever.
        // Setting it under the mutex also makes the write to conn_ visible to the constructor's
        // thread.
        std::lock_guard l(m);
        up = true;
      }
      cv.notify_all();
      if (conn_) g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
    std::unique_lock l(m);
    cv.wait(l, [&] { return up; });
    // The replies to the name requests are handled only once the loop runs, which is after up is
    // set, hence the second wait. 2 stands for the watcher's name plus the notification server's.
    ready_ = conn_ != nullptr && base::Eventually([&] { return owned_ == 2; });
  }
  // The loop must be told to quit before the join, which would otherwise never return. Only after
  // the join is nothing on server_ using conn_, info_, loop_ and ctx_, so they are released then.
  // Each step is guarded because the constructor may have returned early with these still unset.
  ~TestSessionBus() {
    if (loop_) g_main_loop_quit(loop_);
    if (server_.joinable()) server_.join();
    if (conn_) g_object_unref(conn_);
    if (info_) g_dbus_node_info_unref(info_);
    if (loop_) g_main_loop_unref(loop_);
    if (ctx_) g_main_context_unref(ctx_);
    // The guard matters: kill with -1 would signal every process this one may signal. Waiting
    // afterwards leaves no zombie, and the daemon is gone before its folder is removed.
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      waitpid(daemon_, nullptr, 0);
    }
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    std::filesystem::remove_all(dir_);
  }
  bool ready() const { return ready_; }

  std::string registered() {
    std::lock_guard l(mu_);
    return registered_;
  }
  void click(int id) {
    // Id 0 is the root of a dbusmenu, so the tray's ids are shifted by one on the bus: a click on
    // tray id 3 is sent as 4.
    call(kMenu, "com.canonical.dbusmenu", "Event",
         g_variant_new("(isvu)", id + 1, "clicked", g_variant_new_int32(0), 0u));
  }
  std::vector<ItemView> items() {
    std::vector<ItemView> out;
    // Parent 0 with depth -1 asks for the whole tree, and the empty list of names for every
    // property. The reply is a revision and a layout; the layout holds an id, the properties and
    // the children, hence child 1 and then child 2.
    GVariant* r = call(kMenu, "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!r) return out;
    GVariant* layout = g_variant_get_child_value(r, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); i++) {
      // Children travel as an array of variants, so each is unwrapped once before its properties
      // can be read.
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      GVariant* props = g_variant_get_child_value(child, 1);
      ItemView v;
      // "&s" lends a pointer into props, so the text must be copied or compared before props is
      // released below.
      const gchar* s = nullptr;
      if (g_variant_lookup(props, "label", "&s", &s)) v.title = s;
      if (g_variant_lookup(props, "type", "&s", &s)) v.separator = std::string_view(s) == "separator";
      // The "b" format writes a whole gboolean, which is an int; passing the address of a bool
      // would overwrite its neighbours.
      gboolean b;
      if (g_variant_lookup(props, "visible", "b", &b)) v.visible = b;
      if (g_variant_lookup(props, "enabled", "b", &b)) v.enabled = b;
      gint32 state = 0;
      // Only 1 means checked; 0 and any other state read as unchecked.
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
  std::string tooltip() {
    GVariant* v = get("ToolTip");
    if (!v) return "";
    const gchar* title = nullptr;
    // The property holds an icon name, pictures, a title and a text; the null pointers skip all
    // but the title. The title is borrowed from v and therefore copied before v is released.
    g_variant_get(v, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
    std::string out = title;
    g_variant_unref(v);
    return out;
  }
  // Returns 0 when there is no picture and -1 when the byte count doesn't fit the stated size, at
  // four bytes a pixel: 44x44 needs 7744 bytes. Only the first picture is looked at.
  int iconWidth() {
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
  std::vector<std::pair<std::string, std::string>> balloons() {
    std::lock_guard l(mu_);
    return balloons_;
  }

 private:
  static constexpr const char* kMenu = "/MenuBar";

  // The name given at registration is the destination of every call, so click(), items(),
  // tooltip() and iconWidth() work only after registered() has become non-empty. It takes mu_, so
  // don't call it with mu_ held.
  std::string itemName() {
    std::string r = registered();
    return r;
  }
  // Blocks the calling thread for at most 2000 ms. An error is recorded as a test failure and
  // gives null, so callers need only handle the null. A result that isn't null belongs to the
  // caller.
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
    // Get answers with a tuple around a variant, so the value is unwrapped twice. v holds its own
    // reference and outlives both wrappers; the caller releases it.
    GVariant* boxed = g_variant_get_child_value(r, 0);
    GVariant* v = g_variant_get_variant(boxed);
    g_variant_unref(boxed);
    g_variant_unref(r);
    return v;
  }

  // Runs on server_ before its loop starts. The objects are registered before the names are
  // requested, so whoever sees a name on the bus also finds the object behind it.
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
    // One handler serves both interfaces; it captures nothing, so the bus object arrives as user
    // data. GDBus checks the method and its argument types against the XML first, so whatever
    // isn't the registration is a Notify and the formats below fit.
    static const GDBusInterfaceVTable vt = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant* p,
           GDBusMethodInvocation* inv, gpointer self) {
          auto* h = static_cast<TestSessionBus*>(self);
          std::lock_guard l(h->mu_);
          if (std::string_view(name) == "RegisterStatusNotifierItem") {
            const gchar* s = nullptr;
            g_variant_get(p, "(&s)", &s);
            h->registered_ = s;
            g_dbus_method_invocation_return_value(inv, nullptr);
          } else {
            const gchar *summary = nullptr, *body = nullptr;
            // Only the summary and the body are kept. Both point into p and are copied into
            // strings by push_back.
            g_variant_get(p, "(&su&s&s&sasa{sv}i)", nullptr, nullptr, nullptr, &summary, &body, nullptr, nullptr,
                          nullptr);
            h->balloons_.push_back({summary, body});
            g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 1u));
          }
        },
        nullptr, nullptr, {}};
    // The indexes follow the order of the interfaces in the XML above: 0 is the watcher, 1 the
    // notifications.
    g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", info_->interfaces[0], &vt, this, nullptr,
                                      nullptr);
    g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications", info_->interfaces[1], &vt, this,
                                      nullptr, nullptr);
    auto acquired = [](GDBusConnection*, const gchar*, gpointer self) { static_cast<TestSessionBus*>(self)->owned_++; };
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
  // Joined by hand in the destructor: left to the member's own destructor, the join would come
  // after the connection and context are released.
  std::jthread server_;
  // Raised on server_ and polled by the constructor's thread, so it is atomic.
  std::atomic<int> owned_{0};
  bool ready_ = false;
  std::mutex mu_;
  std::string registered_;                                  // guarded by mu_
  std::vector<std::pair<std::string, std::string>> balloons_;  // guarded by mu_
};

}  // namespace platform::tray
