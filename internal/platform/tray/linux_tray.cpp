// The icon as a StatusNotifierItem on the session bus, its menu as
// com.canonical.dbusmenu, balloons as org.freedesktop.Notifications.
// GDBus serves both objects from a main context run on Run's thread; GDBus
// calls and signal emission are safe from any thread, so the setters only
// update the state under mu_ and announce the change.
#include <gio/gio.h>
#include <spng.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/platform/tray/tray.h"

namespace platform::tray {
namespace {

// The menu's path also goes out as the item's Menu property, which is how a host gets from the
// icon to its menu.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
// Serves as both the bus name and the interface name in the registration call.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// GDBus checks incoming calls and property reads against this XML, so method() and property() see
// declared names and argument types. Run exports the interfaces by position, item first and menu
// second, so their order matters. The types here must match the GVariant format strings used
// below.
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
  </interface>
</node>)XML";

// One menu row. Its index in items_ is the id callers get; on the bus the same row has that index
// plus one, because menu id 0 is the root. Rows are hidden, never removed, so ids stay valid.
struct Item {
  std::string title, tooltip;
  bool separator = false, check = false, checked = false, visible = true, enabled = true;
};

// RGBA rows of the PNG inside an ICO file (22-byte header, one image).
bool decodeIco(const std::string& ico, int& w, int& h, std::vector<uint8_t>& rgba) {
  // The header must be whole and followed by at least one byte, which also makes bytes 18 to 21
  // readable below.
  if (ico.size() <= 22) return false;
  uint32_t offset = 0;
  // The picture's offset is little-endian: bytes 16 00 00 00 (hex) give 22, right after the
  // header. The inner cast to uint8_t keeps a byte of 0x80 or more from being sign-extended over
  // the higher bits.
  for (int i = 0; i < 4; i++) offset |= static_cast<uint32_t>(static_cast<uint8_t>(ico[18 + i])) << (8 * i);
  if (offset >= ico.size()) return false;
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
  if (!ctx || spng_set_png_buffer(ctx.get(), ico.data() + offset, ico.size() - offset) != 0) return false;
  spng_ihdr ihdr{};
  size_t size = 0;
  // The size is checked before anything is allocated, so the pixels take at most 512 * 512 * 4
  // bytes, 1 MiB. An entry that holds a bitmap instead of a PNG fails here as well, since spng
  // finds no PNG signature.
  if (spng_get_ihdr(ctx.get(), &ihdr) != 0 || ihdr.width > 512 || ihdr.height > 512) return false;
  if (spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size) != 0) return false;
  rgba.resize(size);
  if (spng_decode_image(ctx.get(), rgba.data(), size, SPNG_FMT_RGBA8, 0) != 0) return false;
  // The dimensions are written on success alone; rgba may already have been resized when a later
  // step fails.
  w = static_cast<int>(ihdr.width);
  h = static_cast<int>(ihdr.height);
  return true;
}

// Run's thread answers the bus, other threads change the items, and WaitClick hands clicks to
// whoever waits. They meet in the state under mu_. Changes made before Run are kept and picked up
// when a host reads the menu. The object must outlive Run, which gives `this` to GDBus as callback
// data.
class LinuxTray : public Tray {
 public:
  explicit LinuxTray(std::string appId) : appId_(std::move(appId)) {}
  ~LinuxTray() override { Quit(); }

  base::Error Run(std::function<void()> onReady, std::function<void()> onExit) override;
  void SetIcon(const std::string& ico) override;
  void SetTooltip(const std::string& text) override;
  int AddItem(const std::string& title, const std::string& tooltip) override {
    return add(Item{title, tooltip});
  }
  int AddCheckItem(const std::string& title, const std::string& tooltip, bool checked) override {
    Item it{title, tooltip};
    it.check = true;
    it.checked = checked;
    return add(it);
  }
  // A separator takes up an id too: after an item 0 and a separator, the next item added is 2.
  void AddSeparator() override {
    Item it;
    it.separator = true;
    add(it);
  }
  void SetTitle(int id, const std::string& title) override {
    change(id, [&](Item& it) { it.title = title; });
  }
  void Show(int id) override {
    change(id, [](Item& it) { it.visible = true; });
  }
  void Hide(int id) override {
    change(id, [](Item& it) { it.visible = false; });
  }
  void SetChecked(int id, bool checked) override {
    change(id, [&](Item& it) { it.checked = checked; });
  }
  void Disable(int id) override {
    change(id, [](Item& it) { it.enabled = false; });
  }
  std::optional<int> WaitClick() override;
  void Quit() override;
  bool Notify(const std::string& title, const std::string& text) override;

 private:
  // The lock ends before layoutChanged, which takes mu_ itself and would deadlock otherwise.
  int add(const Item& it) {
    int id;
    {
      std::lock_guard l(mu_);
      items_.push_back(it);
      id = static_cast<int>(items_.size()) - 1;
    }
    layoutChanged();
    return id;
  }
  template <class F>
  void change(int id, F f) {
    {
      std::lock_guard l(mu_);
      if (id < 0 || id >= static_cast<int>(items_.size())) return;
      f(items_[id]);
    }
    layoutChanged();
  }
  void layoutChanged();
  void emit(const char* iface, const char* signal, GVariant* args);
  void registerWithWatcher();
  GVariant* itemProps(int id) const;     // needs mu_
  GVariant* itemLayout(int id) const;    // needs mu_
  GVariant* property(const char* iface, const char* name);
  void method(const char* iface, const char* name, GVariant* params, GDBusMethodInvocation* inv);

  static void onMethod(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* name,
                       GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    static_cast<LinuxTray*>(self)->method(iface, name, params, inv);
  }
  static GVariant* onGet(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* name,
                         GError**, gpointer self) {
    return static_cast<LinuxTray*>(self)->property(iface, name);
  }

  const std::string appId_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Item> items_;            // guarded by mu_
  // Holds callers' ids, already converted from menu ids.
  std::deque<int> clicks_;             // guarded by mu_
  std::string tooltip_;                // guarded by mu_
  int iconW_ = 0, iconH_ = 0;          // guarded by mu_
  std::vector<uint8_t> iconArgb_;      // guarded by mu_
  // Goes up by one with each layout change, so the first change announces 2. GetLayout returns the
  // current value along with the tree.
  uint32_t revision_ = 1;              // guarded by mu_
  bool quit_ = false;                  // guarded by mu_
  // Null outside the serving part of Run, which the other methods take as "nothing to send to".
  GDBusConnection* conn_ = nullptr;    // guarded by mu_; set while serving
  GMainLoop* loop_ = nullptr;          // guarded by mu_
  std::string busName_;                // set on Run's thread before serving
};

// Blocks until Quit. Setup failures return an error without calling either callback. quit_ is
// never cleared, so a Run after Quit still exports the objects, but skips onReady and the loop,
// cleans up and calls onExit.
base::Error LinuxTray::Run(std::function<void()> onReady, std::function<void()> onExit) {
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!address) {
    base::Error e = base::Errorf("no session bus for the tray icon: %s", err->message);
    g_error_free(err);
    return e;
  }
  GMainContext* ctx = g_main_context_new();
  // GDBus delivers calls and name events to the context that was the thread's default at
  // registration. This has to come before the objects are registered and the watcher is watched,
  // or they would not be served by this loop.
  g_main_context_push_thread_default(ctx);
  auto done = [&] {
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  };
  // A private connection rather than the shared one from g_bus_get, so closing it at the end
  // disturbs no other user of the bus in this process.
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(address);
  if (!conn) {
    base::Error e = base::Errorf("connect to the session bus: %s", err->message);
    g_error_free(err);
    done();
    return e;
  }
  // With exit-on-close set, GDBus would end the process with SIGTERM when the session bus goes
  // away.
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {onMethod, onGet, nullptr, {}};
  guint itemReg = g_dbus_connection_register_object(conn, kItemPath, info->interfaces[0], &vtable, this, nullptr, &err);
  // The menu is tried only once the item is registered, so err is never filled twice.
  guint menuReg = itemReg ? g_dbus_connection_register_object(conn, kMenuPath, info->interfaces[1], &vtable, this,
                                                              nullptr, &err)
                          : 0;
  if (!itemReg || !menuReg) {
    base::Error e = base::Errorf("export the tray icon: %s", err ? err->message : "unknown");
    if (err) g_error_free(err);
    if (itemReg) g_dbus_connection_unregister_object(conn, itemReg);
    g_dbus_node_info_unref(info);
    g_object_unref(conn);
    done();
    return e;
  }
  static std::atomic<int> serial{0};
  // The serial keeps names apart when one process runs more than one tray: process 4242 uses
  // org.kde.StatusNotifierItem-4242-1, then org.kde.StatusNotifierItem-4242-2.
  busName_ = base::Sprintf("org.kde.StatusNotifierItem-%d-%d", getpid(), ++serial);
  GMainLoop* loop = g_main_loop_new(ctx, FALSE);
  {
    std::lock_guard l(mu_);
    // From here the setters send signals and Quit can reach the loop. Both objects are already
    // exported, so a host that reacts to a signal finds them.
    conn_ = conn;
    loop_ = loop;
  }
  guint own = g_bus_own_name_on_connection(conn, busName_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                           nullptr, nullptr);
  // A watcher that starts later (or restarts) gets the item again.
  guint watch = g_bus_watch_name_on_connection(
      conn, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        static_cast<LinuxTray*>(self)->registerWithWatcher();
      },
      nullptr, this, nullptr);
  bool quitEarly;
  {
    std::lock_guard l(mu_);
    quitEarly = quit_;
  }
  // Called without mu_, so onReady may add items, set the icon or quit.
  if (onReady && !quitEarly) onReady();
  {
    std::lock_guard l(mu_);
    // Read again because onReady may have called Quit. Quitting a loop that has not started leaves
    // no mark on it, and g_main_loop_run would then block.
    quitEarly = quit_;
  }
  if (!quitEarly) g_main_loop_run(loop);
  // Callbacks and exports go first, while the connection is still open, so that nothing new comes
  // in for this object.
  g_bus_unwatch_name(watch);
  g_bus_unown_name(own);
  g_dbus_connection_unregister_object(conn, menuReg);
  g_dbus_connection_unregister_object(conn, itemReg);
  {
    std::lock_guard l(mu_);
    // Cleared under mu_ before the unrefs below, so another thread in emit, Notify or Quit either
    // finishes with live pointers or sees null.
    conn_ = nullptr;
    loop_ = nullptr;
  }
  // Closing does not wait for queued outgoing messages, so they are flushed first.
  g_dbus_connection_flush_sync(conn, nullptr, nullptr);
  g_dbus_connection_close_sync(conn, nullptr, nullptr);
  g_object_unref(conn);
  g_dbus_node_info_unref(info);
  g_main_loop_unref(loop);
  // Let the closed connection's last sources run before the context goes.
  while (g_main_context_iteration(ctx, FALSE)) {
  }
  done();
  // Runs last, on this same thread, with the connection closed and mu_ free.
  if (onExit) onExit();
  return base::Error();
}

// Tells the watcher which bus name carries the icon. It runs on Run's thread whenever the
// watcher's name gets an owner. No reply is awaited, so a refusal goes unnoticed and the icon just
// does not appear.
void LinuxTray::registerWithWatcher() {
  std::lock_guard l(mu_);
  if (!conn_) return;
  g_dbus_connection_call(conn_, kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", busName_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                         nullptr, nullptr);
}

// Broadcasts a signal from the object that owns the interface. mu_ is held through the call so
// that Run cannot drop the connection meanwhile; callers must not hold it. args may be null for a
// signal without arguments.
void LinuxTray::emit(const char* iface, const char* signal, GVariant* args) {
  std::lock_guard l(mu_);
  if (!conn_) {
    // A new GVariant is floating, and emit_signal would have taken it over. With no connection it
    // has to be sunk and released here, or it would leak.
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return;
  }
  const char* path = std::string_view(iface) == "com.canonical.dbusmenu" ? kMenuPath : kItemPath;
  g_dbus_connection_emit_signal(conn_, nullptr, path, iface, signal, args, nullptr);
}

void LinuxTray::layoutChanged() {
  uint32_t rev;
  {
    std::lock_guard l(mu_);
    rev = ++revision_;
  }
  // Parent 0 is the root, so hosts fetch the whole menu again even when a single title changed.
  emit("com.canonical.dbusmenu", "LayoutUpdated", g_variant_new("(ui)", rev, 0));
}

void LinuxTray::SetIcon(const std::string& ico) {
  int w = 0, h = 0;
  std::vector<uint8_t> rgba;
  // Decoding and reordering happen without the lock, and a picture that fails to decode leaves the
  // previous one in place.
  if (!decodeIco(ico, w, h, rgba)) {
    base::Logf("tray: picture cannot be decoded");
    return;
  }
  // StatusNotifierItem pixmaps are ARGB32 in network byte order.
  std::vector<uint8_t> argb(rgba.size());
  // Alpha moves from last to first: the RGBA pixel 10 20 30 255 becomes 255 10 20 30.
  for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
    argb[i] = rgba[i + 3];
    argb[i + 1] = rgba[i];
    argb[i + 2] = rgba[i + 1];
    argb[i + 3] = rgba[i + 2];
  }
  {
    std::lock_guard l(mu_);
    iconW_ = w;
    iconH_ = h;
    iconArgb_ = std::move(argb);
  }
  // The signal carries no picture; hosts answer it by reading IconPixmap again.
  emit("org.kde.StatusNotifierItem", "NewIcon", nullptr);
}

void LinuxTray::SetTooltip(const std::string& text) {
  {
    std::lock_guard l(mu_);
    tooltip_ = text;
  }
  emit("org.kde.StatusNotifierItem", "NewToolTip", nullptr);
}

// Blocks until a click or Quit and returns clicks in the order they came, one for each call. After
// Quit it returns nullopt at once, even with clicks still queued.
std::optional<int> LinuxTray::WaitClick() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return quit_ || !clicks_.empty(); });
  if (quit_) return std::nullopt;
  int id = clicks_.front();
  clicks_.pop_front();
  return id;
}

// May be called from any thread, before, during or after Run, and again without effect. It wakes
// both blocked sides: the main loop in Run and the waiters in WaitClick.
void LinuxTray::Quit() {
  std::lock_guard l(mu_);
  if (quit_) return;
  quit_ = true;
  if (loop_) g_main_loop_quit(loop_);
  cv_.notify_all();
}

// True means the request was handed to the bus, not that a balloon was shown: no callback is
// given, so an error reply is dropped.
bool LinuxTray::Notify(const std::string& title, const std::string& text) {
  std::lock_guard l(mu_);
  if (!conn_ || quit_) return false;
  g_dbus_connection_call(conn_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify",
                         g_variant_new("(susssasa{sv}i)", appId_.c_str(), 0u, "", title.c_str(), text.c_str(),
                                       nullptr, nullptr, -1),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
  return true;
}

// Builds the dbusmenu properties of one menu id as a floating a{sv}. The id must lie between 0 and
// items_.size(); it is not checked here, so callers test it first.
GVariant* LinuxTray::itemProps(int id) const {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  // The root has no Item behind it. This property marks it as having a submenu.
  if (id == 0) {
    g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
    return g_variant_builder_end(&b);
  }
  // Menu id 1 is items_[0].
  const Item& it = items_[id - 1];
  if (it.separator) {
    g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
  } else {
    g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(it.title.c_str()));
    if (!it.tooltip.empty())
      g_variant_builder_add(&b, "{sv}", "accessible-desc", g_variant_new_string(it.tooltip.c_str()));
    // The toggle properties exist for check items alone, so a GetProperty for toggle-state on a
    // plain item ends in an error.
    if (it.check) {
      g_variant_builder_add(&b, "{sv}", "toggle-type", g_variant_new_string("checkmark"));
      g_variant_builder_add(&b, "{sv}", "toggle-state", g_variant_new_int32(it.checked ? 1 : 0));
    }
  }
  g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(it.enabled));
  g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(it.visible));
  return g_variant_builder_end(&b);
}

// Builds the (id, properties, children) node of the layout. The root recurses once into the items,
// which have no children, so the menu is two levels deep. With two items the ids are 0, 1 and 2.
GVariant* LinuxTray::itemLayout(int id) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (id == 0) {
    for (size_t i = 0; i < items_.size(); i++)
      g_variant_builder_add(&children, "v", itemLayout(static_cast<int>(i) + 1));
  }
  return g_variant_new("(i@a{sv}av)", id, itemProps(id), &children);
}

// Answers property reads with a new floating value that GDBus takes over. Both interfaces have a
// Status, so the interface is looked at before the name.
GVariant* LinuxTray::property(const char* iface, const char* name) {
  std::string_view n(name);
  std::lock_guard l(mu_);
  if (std::string_view(iface) == "com.canonical.dbusmenu") {
    if (n == "Version") return g_variant_new_uint32(3);
    if (n == "TextDirection") return g_variant_new_string("ltr");
    if (n == "Status") return g_variant_new_string("normal");
    if (n == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
  }
  // Makes the list of pictures: one entry for the icon, or none while no icon is set or when
  // another picture slot is asked for.
  auto pixmaps = [&](bool withIcon) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    if (withIcon && !iconArgb_.empty()) {
      // The pixels are copied into the variant, so SetIcon may replace iconArgb_ later.
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, iconArgb_.data(), iconArgb_.size(), 1);
      g_variant_builder_add(&b, "(ii@ay)", iconW_, iconH_, bytes);
    }
    return g_variant_builder_end(&b);
  };
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id" || n == "Title") return g_variant_new_string(appId_.c_str());
  if (n == "Status") return g_variant_new_string("Active");
  if (n == "WindowId") return g_variant_new_int32(0);
  if (n == "IconName" || n == "OverlayIconName" || n == "AttentionIconName" || n == "AttentionMovieName")
    return g_variant_new_string("");
  if (n == "IconPixmap") return pixmaps(true);
  if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return pixmaps(false);
  if (n == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", pixmaps(false), tooltip_.c_str(), "");
  if (n == "ItemIsMenu") return g_variant_new_boolean(TRUE);
  if (n == "Menu") return g_variant_new_object_path(kMenuPath);
  // Each property in kIntrospection is handled above. One added there needs a branch here as well.
  return nullptr;
}

// Runs on Run's thread. Returning a value or an error consumes inv, so each path must answer
// exactly once.
void LinuxTray::method(const char* iface, const char* name, GVariant* params, GDBusMethodInvocation* inv) {
  std::string_view n(name);
  // Queues a click by menu id and returns whether that id exists. A separator or a disabled or
  // hidden item counts as known but queues nothing, as a host may act on an older layout. It locks
  // mu_, so it must not be called with the lock held.
  auto click = [&](int id) {
    std::lock_guard l(mu_);
    if (id < 1 || id > static_cast<int>(items_.size())) return false;
    const Item& it = items_[id - 1];
    if (!it.separator && it.enabled && it.visible) {
      // Back to the caller's id: with 3 items, menu id 3 queues 2.
      clicks_.push_back(id - 1);
      cv_.notify_all();
    }
    return true;
  };
  if (std::string_view(iface) == "org.kde.StatusNotifierItem") {
    // Every activation opens the menu; the item itself has no action.
    g_dbus_method_invocation_return_value(inv, nullptr);
    return;
  }
  if (n == "GetLayout") {
    gint32 parent = 0, depth = 0;
    g_variant_get(params, "(ii^a&s)", &parent, &depth, nullptr);
    std::lock_guard l(mu_);
    // The upper bound is inclusive because menu ids start at 1 for the items: with 3 items, 0 to 3
    // are valid.
    if (parent < 0 || parent > static_cast<int>(items_.size())) {
      g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no item %d", parent);
      return;
    }
    // Revision and tree are read under one lock, so the number belongs to the layout sent with it.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u@(ia{sv}av))", revision_, itemLayout(parent)));
  } else if (n == "GetGroupProperties") {
    GVariantIter* ids = nullptr;
    g_variant_get(params, "(ai^a&s)", &ids, nullptr);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    {
      std::lock_guard l(mu_);
      gint32 id;
      while (g_variant_iter_loop(ids, "i", &id)) {
        // Unknown ids are left out of the answer instead of failing the whole request.
        if (id >= 0 && id <= static_cast<int>(items_.size())) g_variant_builder_add(&b, "(i@a{sv})", id, itemProps(id));
      }
    }
    g_variant_iter_free(ids);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(a(ia{sv}))", &b));
  } else if (n == "GetProperty") {
    gint32 id = 0;
    const gchar* prop = nullptr;
    g_variant_get(params, "(i&s)", &id, &prop);
    std::lock_guard l(mu_);
    if (id < 0 || id > static_cast<int>(items_.size())) {
      g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no item %d", id);
      return;
    }
    // itemProps returns a floating value and the lookup does not take it over, so it is sunk and
    // released here. v holds its own reference and outlives props.
    GVariant* props = g_variant_ref_sink(itemProps(id));
    GVariant* v = g_variant_lookup_value(props, prop, nullptr);
    g_variant_unref(props);
    if (!v) {
      g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no property %s", prop);
      return;
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", v));
    // v is not floating, so g_variant_new took a reference of its own and this one must be given
    // back.
    g_variant_unref(v);
  } else if (n == "Event") {
    gint32 id = 0;
    const gchar* event = nullptr;
    g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
    // Other events are acknowledged without effect, and so is a click on an unknown id.
    if (std::string_view(event) == "clicked") click(id);
    g_dbus_method_invocation_return_value(inv, nullptr);
  } else if (n == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(params, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id;
    const gchar* event;
    GVariant* data;
    guint32 ts;
    // The loop call frees the previous round's data before it fills in the next, so leaving the
    // loop early would leak it.
    while (g_variant_iter_loop(events, "(i&svu)", &id, &event, &data, &ts)) {
      // Only a click on a missing id counts as an error. With 3 items, clicks on 2 and 9 queue the
      // caller's id 1 and report 9.
      bool known = std::string_view(event) != "clicked" || click(id);
      if (!known) g_variant_builder_add(&errors, "i", id);
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(ai)", &errors));
  } else if (n == "AboutToShow") {
    // Nothing is built on demand: each change has already been announced by LayoutUpdated.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
  } else if (n == "AboutToShowGroup") {
    // Null builders make two empty arrays: no updates needed and no errors.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(aiai)", nullptr, nullptr));
  } else {
    g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s", name);
  }
}

}  // namespace

// Does not touch the bus; a missing session bus shows up as an error from Run.
std::unique_ptr<Tray> NewTray(const std::string& appId) { return std::make_unique<LinuxTray>(appId); }

}  // namespace platform::tray
