/*
 * Follows the lock state over D-Bus on one thread and publishes it in the atomic locked_, which is
 * what other threads read. run tries logind first and turns to the screen saver when logind offers
 * no session to watch. Both ways subscribe to changes and read the present state, and the
 * callbacks then run from ctx_ until stop_ is set. The connections, subscription ids and object
 * path are used on that thread alone and so need no lock.
 */
#include "internal/platform/session/linux_lock_watch.h"

#include <unistd.h>

#include "internal/platform/session/linux_bus.h"

namespace platform::session {
namespace {

constexpr const char* kScreenSaver = "org.freedesktop.ScreenSaver";
constexpr const char* kScreenSaverPath = "/org/freedesktop/ScreenSaver";

}  // namespace

LockWatch::LockWatch(std::string systemBus, std::string sessionBus, std::string sessionId)
    : systemBus_(std::move(systemBus)), sessionBus_(std::move(sessionBus)), sessionId_(std::move(sessionId)) {
  ctx_ = g_main_context_new();
  // Started only once ctx_ exists, since run uses it straight away.
  thread_ = std::jthread([this] { run(); });
}

LockWatch::~LockWatch() {
  stop_ = true;  // a flag, not a quit: a quit before the loop runs would be lost
  // Ends a blocking iteration. A wakeup sent before the thread blocks is kept for its next
  // iteration, so with stop_ set first the thread can't sleep through the request.
  g_main_context_wakeup(ctx_);
  // A bus call in progress isn't interrupted, so this can wait until that call returns or times
  // out. ctx_ must outlive the thread and is released after it.
  thread_.join();
  g_main_context_unref(ctx_);
}

void LockWatch::run() {
  // GDBus delivers a signal to the context that was the thread's default at subscription, so this
  // push comes before any subscribing; without it the callbacks would not run in the loop below.
  g_main_context_push_thread_default(ctx_);
  if (!watchLogind()) watchScreenSaver();
  while (!stop_) g_main_context_iteration(ctx_, TRUE);
  // Unsubscribing comes first so that no new deliveries are added while the queue is drained. An
  // id of 0 means that this subscription was never made.
  if (propertiesSub_) g_dbus_connection_signal_unsubscribe(system_, propertiesSub_);
  if (activeSub_) g_dbus_connection_signal_unsubscribe(session_, activeSub_);
  if (nameWatch_) g_bus_unwatch_name(nameWatch_);
  // Deliveries still queued in the context run here, before `this` goes.
  while (g_main_context_iteration(ctx_, FALSE)) {
  }
  if (system_) g_object_unref(system_);
  if (session_) g_object_unref(session_);
  g_main_context_pop_thread_default(ctx_);
}

bool LockWatch::watchLogind() {
  system_ = bus::Connect(systemBus_, G_BUS_TYPE_SYSTEM, nullptr);
  if (!system_) return false;
  auto sessionPath = [&](const char* method, GVariant* args) {
    GError* err = nullptr;
    GVariant* r = bus::Call(system_, bus::kLogind, bus::kLogindPath, bus::kManager, method, args, "(o)", &err);
    std::string path;
    if (r) {
      const gchar* p = nullptr;
      g_variant_get(r, "(&o)", &p);
      // "&o" borrows from the reply, so the path is copied before the unref.
      path = p;
      g_variant_unref(r);
    }
    if (err) g_error_free(err);
    return path;
  };
  if (!sessionId_.empty()) path_ = sessionPath("GetSession", g_variant_new("(s)", sessionId_.c_str()));
  // Reached when no session id was given or logind gave no path for it: the session that holds
  // this process is taken instead.
  if (path_.empty()) path_ = sessionPath("GetSessionByPID", g_variant_new("(u)", static_cast<guint32>(getpid())));
  if (path_.empty()) return false;
  // Subscribed before the first read, so that no change falls between.
  propertiesSub_ = g_dbus_connection_signal_subscribe(system_, bus::kLogind, "org.freedesktop.DBus.Properties",
                                                      "PropertiesChanged", path_.c_str(), bus::kSessionIface,
                                                      G_DBUS_SIGNAL_FLAGS_NONE, &LockWatch::onProperties, this,
                                                      nullptr);
  // Signals that arrive during this blocking read wait in ctx_ until run's loop starts, so a newer
  // value is applied after the one read here.
  readLockedHint();
  return true;
}

void LockWatch::readLockedHint() {
  GVariant* v = bus::SessionProperty(system_, path_, "LockedHint");
  // A failed read leaves the last known state in place.
  if (!v) return;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) locked_ = g_variant_get_boolean(v);
  g_variant_unref(v);
}

void LockWatch::onProperties(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                             GVariant* params, gpointer self) {
  auto* w = static_cast<LockWatch*>(self);
  // The indexes below rely on this shape, and the parameters come from another process.
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) return;
  GVariant* changed = g_variant_get_child_value(params, 1);
  gboolean hint = FALSE;
  // The signal carries either the new value, as in {"LockedHint": true}, which is stored directly,
  // or just the property's name in its third argument, which calls for a fresh read.
  if (g_variant_lookup(changed, "LockedHint", "b", &hint)) {
    w->locked_ = hint;
  } else {
    GVariant* invalidated = g_variant_get_child_value(params, 2);
    const gchar** names = g_variant_get_strv(invalidated, nullptr);
    for (const gchar** n = names; n && *n; n++) {
      if (std::string_view(*n) == "LockedHint") w->readLockedHint();
    }
    // Only the array is ours; its strings belong to `invalidated`, so they are freed with it.
    g_free(names);
    g_variant_unref(invalidated);
  }
  g_variant_unref(changed);
}

void LockWatch::watchScreenSaver() {
  session_ = bus::Connect(sessionBus_, G_BUS_TYPE_SESSION, nullptr);
  // With neither bus there is nothing to follow, and locked_ keeps its initial false.
  if (!session_) return;
  // The null object path matches any, so the signal counts from whichever object the screen saver
  // sends it.
  activeSub_ = g_dbus_connection_signal_subscribe(session_, kScreenSaver, kScreenSaver, "ActiveChanged", nullptr,
                                                  nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &LockWatch::onActive, this,
                                                  nullptr);
  // A screen saver that starts later, or starts again, is read when it appears.
  nameWatch_ = g_bus_watch_name_on_connection(
      session_, kScreenSaver, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        // This also runs once for a name that already has an owner, which is why watchScreenSaver
        // makes no first read itself.
        static_cast<LockWatch*>(self)->readScreenSaver();
      },
      [](GDBusConnection*, const gchar*, gpointer self) { static_cast<LockWatch*>(self)->locked_ = false; }, this,
      nullptr);
}

void LockWatch::readScreenSaver() {
  GError* err = nullptr;
  GVariant* r = bus::Call(session_, kScreenSaver, kScreenSaverPath, kScreenSaver, "GetActive", nullptr, "(b)", &err);
  if (r) {
    // g_variant_get writes a gboolean, which has the size of an int, so a bool would be too small
    // here.
    gboolean active = FALSE;
    g_variant_get(r, "(b)", &active);
    locked_ = active;
    g_variant_unref(r);
  }
  if (err) g_error_free(err);
}

void LockWatch::onActive(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                         gpointer self) {
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
  gboolean active = FALSE;
  g_variant_get(params, "(b)", &active);
  static_cast<LockWatch*>(self)->locked_ = active;
}

}  // namespace platform::session
