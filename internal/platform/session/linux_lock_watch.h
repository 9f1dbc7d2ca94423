// The lock state of this process's session, kept current on a thread of
// its own: logind's LockedHint of the session, and where there is no logind
// session, the screen saver's active state.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <string>
#include <thread>

namespace platform::session {

class LockWatch {
 public:
  // `sessionId` names the logind session; empty: the one of this process.
  LockWatch(std::string systemBus, std::string sessionBus, std::string sessionId);
  ~LockWatch();
  LockWatch(const LockWatch&) = delete;
  LockWatch& operator=(const LockWatch&) = delete;

  bool Locked() const { return locked_.load(); }

 private:
  void run();
  bool watchLogind();
  void watchScreenSaver();
  void readLockedHint();
  void readScreenSaver();
  static void onProperties(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* params, gpointer self);
  static void onActive(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* params, gpointer self);

  const std::string systemBus_, sessionBus_, sessionId_;
  std::atomic<bool> locked_{false};
  std::atomic<bool> stop_{false};
  GMainContext* ctx_ = nullptr;
  // The watch thread's own, from its start to its end.
  GDBusConnection* system_ = nullptr;
  GDBusConnection* session_ = nullptr;
  std::string path_;  // the logind session's object path
  guint propertiesSub_ = 0, activeSub_ = 0, nameWatch_ = 0;
  std::jthread thread_;
};

}  // namespace platform::session
