// What the Linux session backing shares: connections to a D-Bus bus and
// calls to logind with a bounded wait.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace platform::session::bus {

inline constexpr const char* kLogind = "org.freedesktop.login1";
inline constexpr const char* kLogindPath = "/org/freedesktop/login1";
inline constexpr const char* kManager = "org.freedesktop.login1.Manager";
inline constexpr const char* kSessionIface = "org.freedesktop.login1.Session";
inline constexpr int kCallTimeoutMs = 2000;

// A new private connection to `address`, or to the bus of `type` when it is
// empty; null with `why` set when there is none. The caller unrefs it.
GDBusConnection* Connect(const std::string& address, GBusType type, std::string* why);

// A method call that waits at most kCallTimeoutMs; null with `err` set
// (owned by the caller) on failure.
GVariant* Call(GDBusConnection* conn, const char* dest, const char* path, const char* iface, const char* method,
               GVariant* args, const char* replyType, GError** err);

// Whether the error says that nobody serves the name.
bool Absent(const GError* err);

// One property of a logind session object; null when it can't be read.
GVariant* SessionProperty(GDBusConnection* conn, const std::string& path, const char* name);
// A text or boolean property; "" or false when it can't be read, is of
// another type or is longer than kMaxText.
std::string SessionText(GDBusConnection* conn, const std::string& path, const char* name);
bool SessionFlag(GDBusConnection* conn, const std::string& path, const char* name);

inline constexpr size_t kMaxSessions = 256;
inline constexpr size_t kMaxText = 4096;

struct ListedSession {
  std::string id;
  uint32_t uid = 0;
  std::string seat;
  std::string path;  // its object
};
// logind's ListSessions: at most kMaxSessions, leaving out those with an id
// or seat longer than kMaxText; nullopt with `err` set (owned by the
// caller) when logind doesn't answer.
std::optional<std::vector<ListedSession>> ListSessions(GDBusConnection* conn, GError** err);

}  // namespace platform::session::bus
