/*
 * Holds off idle sleep and reports suspend and resume through logind over D-Bus. Each lock is a
 * file descriptor that logind returns from an Inhibit call, and closing it releases the lock.
 * LinuxPower keeps requests and registrations under one mutex and connects on first need. Each
 * registration has a thread of its own that waits for the sleep signal, runs the callback, then
 * drops its delay lock so the suspend can proceed, and takes a new one on resume.
 */
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/platform/power/power.h"

namespace platform::power {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
// Bounds each Inhibit call. SetRequest and RegisterSuspendResume make it with mu_ held, so a
// silent logind blocks the other calls for this long.
constexpr int kCallTimeoutMs = 2000;

// Result of an Inhibit call: a lock descriptor, or none when logind is not
// there to be asked, or an error.
struct Inhibited {
  int fd = -1;
  bool absent = false;
  base::Error err;
};

Inhibited inhibit(GDBusConnection* conn, const std::string& what, const std::string& who, const std::string& why,
                  const char* mode) {
  Inhibited out;
  if (!conn) {
    out.absent = true;
    return out;
  }
  GError* err = nullptr;
  GUnixFDList* fds = nullptr;
  GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(
      conn, kLogind, kLogindPath, kManager, "Inhibit",
      g_variant_new("(ssss)", what.c_str(), who.c_str(), why.c_str(), mode), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &err);
  if (!r) {
    // These two errors mean that nobody owns logind's name on the bus. They count as absence and
    // not as failure, so SetRequest succeeds without a lock.
    if (g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
      out.absent = true;
    } else {
      out.err = base::Errorf("inhibit %s: %s", what, err ? err->message : "no reply");
    }
    if (err) g_error_free(err);
    return out;
  }
  // An "h" value is an index into the descriptor list sent beside the message, not a descriptor.
  gint32 index = -1;
  g_variant_get(r, "(h)", &index);
  g_variant_unref(r);
  if (fds) {
    out.fd = g_unix_fd_list_get(fds, index, &err);  // a copy of our own
    g_object_unref(fds);
  }
  // Covers a reply without a list, where err is still null, as well as a descriptor that could not
  // be copied.
  if (out.fd < 0) {
    out.err = base::Errorf("inhibit %s: %s", what, err ? err->message : "no lock in the reply");
    if (err) g_error_free(err);
  }
  return out;
}

// One registration: its own main context and thread, where the
// PrepareForSleep signal is delivered and the callback runs.
class Notice {
 public:
  Notice(GDBusConnection* conn, std::string who, NoticeCallback cb)
      : conn_(conn), who_(std::move(who)), cb_(std::move(cb)) {
    if (!conn_) return;  // no bus: nothing will ever be told
    g_object_ref(conn_);
    ctx_ = g_main_context_new();
    // GDBus delivers a signal to the context that was the thread's default at the time of
    // subscribing. ctx_ is pushed just for that call, so the signal reaches the notice thread and
    // not the caller's context.
    g_main_context_push_thread_default(ctx_);
    sub_ = g_dbus_connection_signal_subscribe(conn_, kLogind, kManager, "PrepareForSleep", kLogindPath, nullptr,
                                              G_DBUS_SIGNAL_FLAGS_NONE, &Notice::onSignal, this, nullptr);
    g_main_context_pop_thread_default(ctx_);
    // Taken before the thread starts, so delayFd_ has one user at a time and a suspend right after
    // registration is already delayed.
    takeDelay();
    thread_ = std::jthread([this] {
      g_main_context_push_thread_default(ctx_);
      while (!stop_) g_main_context_iteration(ctx_, TRUE);
      g_main_context_pop_thread_default(ctx_);
    });
  }
  ~Notice() {
    if (!conn_) return;
    // Unsubscribing comes first so that no new signal is queued. Only after the join, when no
    // callback can be running, does this thread touch the context and the delay lock.
    g_dbus_connection_signal_unsubscribe(conn_, sub_);
    stop_ = true;  // a quit before the loop runs would be lost; a flag is not
    // Ends an iteration that is blocked waiting; if it comes early, the next iteration returns at
    // once, so the thread gets to see stop_.
    g_main_context_wakeup(ctx_);
    thread_.join();
    // Drops a delivery still queued in the context before `this` goes.
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
    releaseDelay();
    g_main_context_unref(ctx_);
    g_object_unref(conn_);
  }
  Notice(const Notice&) = delete;
  Notice& operator=(const Notice&) = delete;

 private:
  static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                       gpointer self) {
    auto* n = static_cast<Notice*>(self);
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
    gboolean start = FALSE;
    g_variant_get(params, "(b)", &start);
    // logind sends true before the sleep and false after it. The callback runs while the delay
    // lock is held, and logind waits for the release up to its own InhibitDelayMaxSec. On resume
    // the lock is taken before the callback, so a suspend that follows quickly is delayed too.
    if (start) {
      n->cb_(kSuspend);
      n->releaseDelay();  // the system may sleep now
    } else {
      n->takeDelay();
      n->cb_(kResumeAutomatic);
    }
  }
  void takeDelay() {
    // Keeps a lock already held, as overwriting the descriptor would leave it open for good. On
    // failure the fd stays -1: notices still arrive, but the suspend doesn't wait for them.
    if (delayFd_ >= 0) return;
    Inhibited got = inhibit(conn_, "sleep", who_, "Ends a browser session cleanly before sleep", "delay");
    if (got.err) base::Logf("sleep notices: %v", got.err);
    delayFd_ = got.fd;
  }
  void releaseDelay() {
    if (delayFd_ >= 0) close(delayFd_);
    delayFd_ = -1;
  }

  GDBusConnection* conn_;
  std::string who_;
  NoticeCallback cb_;
  GMainContext* ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  guint sub_ = 0;
  int delayFd_ = -1;  // owned by the notice thread once it runs
  std::jthread thread_;
};

class LinuxPower : public Power {
 public:
  explicit LinuxPower(LinuxOptions o) : opts_(std::move(o)) {}
  ~LinuxPower() override {
    // Joins every notice thread first, so no callback can call into this object while its requests
    // are torn down.
    notices_.clear();
    for (auto& [h, r] : requests_)
      if (r.fd >= 0) close(r.fd);
    if (conn_) g_object_unref(conn_);
  }

  base::Result<RequestHandle> CreateRequest(const std::string& reason) override {
    std::lock_guard l(mu_);
    RequestHandle h = next_++;
    requests_[h] = {reason, -1};
    return h;
  }

  base::Error SetRequest(RequestHandle h) override {
    std::lock_guard l(mu_);
    auto it = requests_.find(h);
    if (it == requests_.end()) return base::Error::New("The handle is invalid.");
    // Setting twice keeps the one lock. After an error fd is still -1, so a later call asks again.
    if (it->second.fd >= 0) return {};
    Inhibited got = inhibit(connection(), "idle", opts_.who, it->second.reason, "block");
    if (got.err) return got.err;
    it->second.fd = got.fd;  // -1 when there is no logind: nothing to hold off
    return {};
  }

  void CloseRequest(RequestHandle h) override {
    std::lock_guard l(mu_);
    auto it = requests_.find(h);
    if (it == requests_.end()) return;
    if (it->second.fd >= 0) close(it->second.fd);
    requests_.erase(it);
  }

  base::Result<NoticeHandle> RegisterSuspendResume(NoticeCallback callback) override {
    std::lock_guard l(mu_);
    NoticeHandle h = next_++;
    // Built under mu_ because connection() needs it. The constructor may wait for logind's reply
    // but never for a callback.
    notices_[h] = std::make_unique<Notice>(connection(), opts_.who, std::move(callback));
    return h;
  }

  void UnregisterSuspendResume(NoticeHandle h) override {
    // A running callback may be waiting for mu_, for example in CloseRequest, so joining its
    // thread with mu_ held would block both. A callback must not unregister itself: its thread
    // would be joining itself.
    std::unique_ptr<Notice> gone;
    {
      std::lock_guard l(mu_);
      auto it = notices_.find(h);
      if (it == notices_.end()) return;
      gone = std::move(it->second);
      notices_.erase(it);
    }
    // Destroyed outside the lock: it waits for a running callback.
  }

 private:
  struct Request {
    std::string reason;
    // -1 while no lock is held: not set yet, or set without logind.
    int fd = -1;
  };

  // Connects once; null when there is no bus. Called under mu_.
  GDBusConnection* connection() {
    if (triedConnect_) return conn_;
    // Marked before the attempt, so a failure is final and later calls get null at once.
    triedConnect_ = true;
    GError* err = nullptr;
    std::string address = opts_.busAddress;
    if (address.empty()) {
      gchar* a = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
      if (a) address = a;
      g_free(a);
      if (err) g_clear_error(&err);
    }
    if (address.empty()) return nullptr;
    // The message bus flag makes GDBus introduce itself with Hello, which a bus requires before it
    // routes any call.
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (err) g_error_free(err);
    // With this on, GDBus would end the whole process when the bus goes away.
    if (conn_) g_dbus_connection_set_exit_on_close(conn_, FALSE);
    return conn_;
  }

  LinuxOptions opts_;
  std::mutex mu_;
  bool triedConnect_ = false;                                  // guarded by mu_
  GDBusConnection* conn_ = nullptr;                            // guarded by mu_
  // Shared by requests and registrations; 0 is never handed out.
  uint64_t next_ = 1;                                          // guarded by mu_
  std::map<RequestHandle, Request> requests_;                  // guarded by mu_
  std::map<NoticeHandle, std::unique_ptr<Notice>> notices_;    // guarded by mu_
};

}  // namespace

std::unique_ptr<Power> NewLinuxPower(LinuxOptions options) {
  return std::make_unique<LinuxPower>(std::move(options));
}

Power& Default() {
  // Released and never deleted, so exit doesn't join notice threads or pull the object from under
  // other threads.
  static Power* p = NewLinuxPower().release();
  return *p;
}

}  // namespace platform::power
