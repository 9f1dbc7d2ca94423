/*
 * Opens private D-Bus connections and makes blocking calls to logind, turning its replies into
 * plain C++ values. Connect settles on an address first and then connects. SessionProperty and
 * ListSessions both reach logind through Call, so its time limit holds for them too. SessionText
 * and SessionFlag fold a failed read into an empty value, while ListSessions hands the GError on
 * so that its caller can put it to Absent.
 */
#include "internal/platform/session/linux_bus.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace platform::session::bus {

GDBusConnection* Connect(const std::string& address, GBusType type, std::string* why) {
  GError* err = nullptr;
  std::string where = address;
  if (where.empty() && type == G_BUS_TYPE_SESSION) {
    // Only a bus that exists: GIO would otherwise autolaunch one of its own.
    const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A variable that is set but empty counts as unset. With XDG_RUNTIME_DIR=/run/user/1 and an
    // existing /run/user/1/bus, the address becomes unix:path=/run/user/1/bus.
    if (env && *env) {
      where = env;
    } else if (runtime && *runtime && access((std::string(runtime) + "/bus").c_str(), F_OK) == 0) {
      where = "unix:path=" + std::string(runtime) + "/bus";
    } else {
      if (why) *why = "no session bus";
      return nullptr;
    }
  }
  // Still empty here only for a type other than the session bus, since the branch above fills the
  // address or returns.
  if (where.empty()) {
    gchar* a = g_dbus_address_get_for_bus_sync(type, nullptr, &err);
    if (a) where = a;
    g_free(a);
  }
  if (where.empty()) {
    if (why) *why = err ? err->message : "no bus address";
    if (err) g_error_free(err);
    return nullptr;
  }
  if (err) g_clear_error(&err);
  // The message-bus flag makes GIO send the Hello that a bus demands before it routes any other
  // message.
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      where.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!conn) {
    if (why) *why = err ? err->message : "no connection";
    if (err) g_error_free(err);
    return nullptr;
  }
  // With exit-on-close set, GIO would raise SIGTERM in this process when the bus goes away.
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  return conn;
}

GVariant* Call(GDBusConnection* conn, const char* dest, const char* path, const char* iface, const char* method,
               GVariant* args, const char* replyType, GError** err) {
  // A floating `args` is consumed here, so callers pass g_variant_new results without an unref. A
  // reply of a type other than replyType comes back as an error, which lets callers unpack with a
  // fixed format.
  return g_dbus_connection_call_sync(conn, dest, path, iface, method, args,
                                     replyType ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                     kCallTimeoutMs, nullptr, err);
}

bool Absent(const GError* err) {
  // A null `err` gives false, as g_error_matches accepts it.
  return g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

GVariant* SessionProperty(GDBusConnection* conn, const std::string& path, const char* name) {
  GError* err = nullptr;
  GVariant* r = Call(conn, kLogind, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", kSessionIface, name), "(v)", &err);
  if (!r) {
    if (err) g_error_free(err);
    return nullptr;
  }
  GVariant* v = nullptr;
  // This takes a reference of its own to the inner value, so `v` outlives the reply and the caller
  // must unref it.
  g_variant_get(r, "(v)", &v);
  g_variant_unref(r);
  return v;
}

std::string SessionText(GDBusConnection* conn, const std::string& path, const char* name) {
  GVariant* v = SessionProperty(conn, path, name);
  std::string out;
  if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) {
    gsize n = 0;
    const gchar* s = g_variant_get_string(v, &n);
    // Too long a text gives "" and not its first part, so a cut-off value is never mistaken for a
    // real one.
    if (n <= kMaxText) out.assign(s, n);
  }
  if (v) g_variant_unref(v);
  return out;
}

bool SessionFlag(GDBusConnection* conn, const std::string& path, const char* name) {
  GVariant* v = SessionProperty(conn, path, name);
  bool out = v && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
  if (v) g_variant_unref(v);
  return out;
}

std::optional<std::vector<ListedSession>> ListSessions(GDBusConnection* conn, GError** err) {
  GVariant* list = Call(conn, kLogind, kLogindPath, kManager, "ListSessions", nullptr, "(a(susso))", err);
  if (!list) return std::nullopt;
  std::vector<ListedSession> out;
  GVariant* sessions = g_variant_get_child_value(list, 0);
  // Entries skipped below still use up a place: of 300 listed sessions the last 44 are not looked
  // at, whatever the first 256 hold.
  size_t n = std::min<size_t>(g_variant_n_children(sessions), kMaxSessions);
  for (size_t i = 0; i < n; i++) {
    const gchar *id = nullptr, *user = nullptr, *seat = nullptr, *path = nullptr;
    guint32 uid = 0;
    // The & formats borrow pointers into `sessions`; push_back copies them into strings before it
    // is released.
    g_variant_get_child(sessions, i, "(&su&s&s&o)", &id, &uid, &user, &seat, &path);
    if (strlen(id) > kMaxText || strlen(seat) > kMaxText) continue;
    out.push_back({id, uid, seat, path});
  }
  g_variant_unref(sessions);
  g_variant_unref(list);
  return out;
}

}  // namespace platform::session::bus
