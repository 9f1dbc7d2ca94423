// Test support: a private D-Bus bus (dbus-daemon with a configuration of
// the test's own), a logind of the test's own on it (sessions with their
// properties, LockedHint changes announced as logind does) and a screen
// saver (org.freedesktop.ScreenSaver) that can come and go.
//
//   TestBus system;
//   FakeLogind logind(system.address());
//   logind.AddSession({.id = "c1", .pid = getpid()});
//   logind.SetLocked("c1", true);
#pragma once

#include <gio/gio.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "internal/base/testing.h"
#include "internal/base/tied_child.h"


namespace platform::session::testing {

// A bus of the test's own; anyone may own any name on it.
class TestBus {
 public:
  // The process id and a counter name the folder, so several buses in one program, or in programs
  // running side by side, don't meet. A folder left by an earlier process with the same id is
  // emptied first.
  TestBus() {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("session-bus-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::string sock = (dir_ / "bus").string();
    address_ = "unix:path=" + sock;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // dbus-daemon reads the file.
    std::ofstream(dir_ / "bus.conf") << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                        "<busconfig><type>custom</type><listen>"
                                     << address_
                                     << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                        "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
                                        "<allow receive_sender=\"*\"/></policy></busconfig>\n";
    std::string config = "--config-file=" + (dir_ / "bus.conf").string();
    // Tied to this thread, so a killed test program takes its bus along.
    // Ready once it prints its address: it listens by then, while its socket
    // file appears before that and a connection there may be refused.
    ready_ = !base::SpawnTiedUntilReady({"dbus-daemon", config, "--nofork", "--nopidfile", "--print-address={fd}"},
                                        &daemon_)
                  .empty();
  }
  ~TestBus() {
    // daemon_ stays -1 until a daemon is started. The check matters: kill with -1 would signal
    // every process this user may signal.
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      // Reaps the daemon and makes sure it is gone before its folder is removed.
      waitpid(daemon_, nullptr, 0);
    }
    // With an error code remove_all reports a failed removal there instead of throwing, which in a
    // destructor would end the program.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TestBus(const TestBus&) = delete;
  TestBus& operator=(const TestBus&) = delete;
  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }

 private:
  std::filesystem::path dir_;
  std::string address_;
  pid_t daemon_ = -1;
  bool ready_ = false;
};

// A connection to a bus, served on a thread of its own; Run executes work
// on that thread (where objects must be registered) and waits for it.
class BusPeer {
 public:
  // Returns once the connection attempt is over, whether or not it worked. The promise also orders
  // the write of conn_ before later reads on the caller's thread, so conn_ needs no lock.
  explicit BusPeer(const std::string& address) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    std::promise<void> up;
    thread_ = std::jthread([&] {
      // GDBus delivers callbacks to the context that is the thread's default when an object is
      // registered or a name requested. Pushing ctx_ here is what brings them to this thread.
      g_main_context_push_thread_default(ctx_);
      conn_ = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      up.set_value();
      // Without a connection no loop runs and the thread ends. Run would then wait forever, so
      // check connected() before using it.
      if (conn_) g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
    up.get_future().wait();
  }
  virtual ~BusPeer() { stop(); }
  BusPeer(const BusPeer&) = delete;
  BusPeer& operator=(const BusPeer&) = delete;
  bool connected() const { return conn_ != nullptr; }

  // The caller blocks until fn has returned, so fn may capture the caller's locals by reference.
  // Hold no lock here that a handler on the peer's thread takes, or both threads wait for each
  // other.
  void Run(std::function<void()> fn) {
    std::promise<void> done;
    struct Job {
      std::function<void()> fn;
      std::promise<void>* done;
    };
    // The job lives on the heap and is deleted by the destroy callback after it ran; `done` stays
    // on this stack, which the wait below keeps alive.
    auto* job = new Job{std::move(fn), &done};
    g_main_context_invoke_full(
        ctx_, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* j = static_cast<Job*>(p);
          j->fn();
          j->done->set_value();
          return G_SOURCE_REMOVE;
        },
        job, [](gpointer p) { delete static_cast<Job*>(p); });
    done.get_future().wait();
  }

  // Owns `name` and waits until the bus says so.
  bool Own(const char* name) {
    // Read before the request goes out, so that an answer arriving early still counts. With
    // acquired_ at 1, the wait ends when the callback makes it 2.
    int before = acquired_.load();
    Run([&] {
      // Requested on the peer's thread because the acquired callback goes to the context that is
      // default where the request is made.
      ownedIds_[name] = g_bus_own_name_on_connection(
          conn_, name, G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, gpointer self) { static_cast<BusPeer*>(self)->acquired_++; }, nullptr,
          this, nullptr);
    });
    return base::Eventually([&] { return acquired_.load() > before; });
  }
  void Disown(const char* name) {
    Run([&] {
      auto it = ownedIds_.find(name);
      // A name that was not owned, or was given up already, is left alone.
      if (it == ownedIds_.end()) return;
      g_bus_unown_name(it->second);
      ownedIds_.erase(it);
    });
    g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
  }

 protected:
  // Ends the peer's thread and frees what it used. A derived class whose handlers use its own
  // members calls this first in its destructor, as those members are gone by the time ~BusPeer
  // runs; the second call finds loop_ null and returns.
  void stop() {
    if (!loop_) return;
    if (conn_) {
      Run([&] {
        for (auto& [name, id] : ownedIds_) g_bus_unown_name(id);
        ownedIds_.clear();
      });
      // The bus hands our names on only once the connection is gone.
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    }
    // With a connection, the Run above has been answered, so the loop is known to be running and
    // the quit can't come too early. Without one there is no loop to end and the join returns by
    // itself.
    g_main_loop_quit(loop_);
    thread_.join();
    if (conn_) g_object_unref(conn_);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
    loop_ = nullptr;
  }
  // Null when the bus could not be reached; otherwise set before the constructor returns and kept
  // until stop().
  GDBusConnection* conn_ = nullptr;

 private:
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::jthread thread_;
  std::map<std::string, guint> ownedIds_;  // touched on the peer's thread only
  // Counts names acquired, raised on the peer's thread and polled by Own on the caller's.
  std::atomic<int> acquired_{0};
};

// logind's Manager and Session objects, as much of them as the agent reads.
class FakeLogind : public BusPeer {
 public:
  struct Spec {
    std::string id;
    pid_t pid = 0;  // GetSessionByPID answers with this session for it
    // ... and for every process of uid, as logind places the processes a
    // user starts in their one session.
    bool holdsUserProcesses = false;
    uint32_t uid = getuid();
    std::string type = "x11", klass = "user", state = "active", display;
    bool active = true, remote = false, locked = false;
  };

  // The Manager object is registered before the name is requested, so a client that sees the name
  // appear can call it at once. ready() stays false when the connection or the name is missing.
  explicit FakeLogind(const std::string& address) : BusPeer(address) {
    if (!connected()) return;
    info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    Run([&] {
      g_dbus_connection_register_object(conn_, "/org/freedesktop/login1", info_->interfaces[0], &kManagerVt, this,
                                        nullptr, nullptr);
    });
    ready_ = Own("org.freedesktop.login1");
  }
  ~FakeLogind() override {
    // Joins the peer's thread while info_, mu_ and sessions_ still exist, since manager and
    // property use the session state from there.
    stop();
    if (info_) g_dbus_node_info_unref(info_);
  }
  bool ready() const { return ready_; }

  // Stores the session first, so its properties can be read as soon as the object is there. Adding
  // an id again replaces its Spec; the object already on that path goes on serving, as property
  // looks the values up at each read.
  void AddSession(Spec s) {
    std::string path = pathOf(s.id);
    {
      // Released before Run: the peer's thread may be in a handler waiting for mu_, and Run waits
      // for that thread.
      std::lock_guard l(mu_);
      sessions_[s.id] = s;
    }
    Run([&] {
      g_dbus_connection_register_object(conn_, path.c_str(), info_->interfaces[1], &kSessionVt, this, nullptr,
                                        nullptr);
    });
  }
  // Sets LockedHint and announces the change.
  void SetLocked(const std::string& id, bool locked) {
    {
      std::lock_guard l(mu_);
      sessions_[id].locked = locked;
    }
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "LockedHint", g_variant_new_boolean(locked));
    // The builder is used up by g_variant_new, and the null for "as" makes an empty list of
    // invalidated properties. GDBus connections may be used from several threads, so this needs no
    // Run.
    g_dbus_connection_emit_signal(conn_, nullptr, pathOf(id).c_str(), "org.freedesktop.DBus.Properties",
                                  "PropertiesChanged",
                                  g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, nullptr),
                                  nullptr);
    // Returns only after the signal has been written to the bus.
    g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
  }

 private:
  // Object paths allow only letters, digits and underscores, so other characters become "_": "c1"
  // ends in "_c1" and "a-b" in "_a_b". Ids must still differ after that, because property finds a
  // session by its path.
  static std::string pathOf(const std::string& id) {
    std::string p = "/org/freedesktop/login1/session/_";
    for (char c : id) p += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return p;
  }
  // The order counts: interfaces[0] is registered as the Manager and interfaces[1] for each
  // session. GDBus checks calls against this text, so only methods declared here reach manager,
  // with arguments of the declared types.
  static constexpr const char* kXml = R"XML(<node>
    <interface name="org.freedesktop.login1.Manager">
      <method name="GetSession"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
      <method name="GetSessionByPID"><arg type="u" direction="in"/><arg type="o" direction="out"/></method>
      <method name="ListSessions"><arg type="a(susso)" direction="out"/></method>
    </interface>
    <interface name="org.freedesktop.login1.Session">
      <property name="Id" type="s" access="read"/><property name="Type" type="s" access="read"/>
      <property name="Class" type="s" access="read"/><property name="State" type="s" access="read"/>
      <property name="Display" type="s" access="read"/><property name="Active" type="b" access="read"/>
      <property name="Remote" type="b" access="read"/><property name="LockedHint" type="b" access="read"/>
    </interface></node>)XML";

  static void manager(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* p,
                      GDBusMethodInvocation* inv, gpointer self) {
    auto* f = static_cast<FakeLogind*>(self);
    std::lock_guard l(f->mu_);
    std::string_view m = method;
    if (m == "ListSessions") {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(susso)"));
      for (const auto& [id, s] : f->sessions_) {
        g_variant_builder_add(&b, "(susso)", id.c_str(), s.uid, "someone", "seat0", pathOf(id).c_str());
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(a(susso))", &b));
      return;
    }
    std::string found;
    if (m == "GetSession") {
      // "&s" borrows the string from p, so it isn't freed.
      const gchar* id = nullptr;
      g_variant_get(p, "(&s)", &id);
      if (f->sessions_.count(id)) found = id;
    } else {
      guint32 pid = 0;
      g_variant_get(p, "(u)", &pid);
      struct stat st {};
      // The owner of /proc/<pid> is the user the process runs as. For a process that has ended
      // stat fails, and only a session with exactly that pid can match.
      bool owned = stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
      for (const auto& [id, s] : f->sessions_) {
        // The loop doesn't stop at a match, so the last session in id order wins: if "c1" has the
        // pid and "c2" holds the user's processes, the answer is "c2".
        if (s.pid == static_cast<pid_t>(pid) || (s.holdsUserProcesses && owned && st.st_uid == s.uid)) found = id;
      }
    }
    // Both lookups end here when nothing matched, an unknown id as well as an unknown pid.
    if (found.empty()) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.login1.NoSessionForPID", "No session");
      return;
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", pathOf(found).c_str()));
  }

  static GVariant* property(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* name,
                            GError** err, gpointer self) {
    auto* f = static_cast<FakeLogind*>(self);
    std::lock_guard l(f->mu_);
    for (const auto& [id, s] : f->sessions_) {
      if (pathOf(id) != path) continue;
      std::string_view n = name;
      if (n == "Id") return g_variant_new_string(id.c_str());
      if (n == "Type") return g_variant_new_string(s.type.c_str());
      if (n == "Class") return g_variant_new_string(s.klass.c_str());
      if (n == "State") return g_variant_new_string(s.state.c_str());
      if (n == "Display") return g_variant_new_string(s.display.c_str());
      if (n == "Active") return g_variant_new_boolean(s.active);
      if (n == "Remote") return g_variant_new_boolean(s.remote);
      if (n == "LockedHint") return g_variant_new_boolean(s.locked);
    }
    // Reached for an unknown path or property. GDBus needs the error set whenever null is
    // returned, and sends it as the reply.
    g_set_error(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  static constexpr GDBusInterfaceVTable kManagerVt = {&FakeLogind::manager, nullptr, nullptr, {}};
  static constexpr GDBusInterfaceVTable kSessionVt = {nullptr, &FakeLogind::property, nullptr, {}};

  GDBusNodeInfo* info_ = nullptr;
  bool ready_ = false;
  std::mutex mu_;
  std::map<std::string, Spec> sessions_;  // guarded by mu_
};

// org.freedesktop.ScreenSaver: GetActive and ActiveChanged.
class FakeScreenSaver : public BusPeer {
 public:
  // Registers the object without taking the name. Start and Stop then only take and give up the
  // name, while the object and active_ last through both.
  explicit FakeScreenSaver(const std::string& address) : BusPeer(address) {
    if (!connected()) return;
    info_ = g_dbus_node_info_new_for_xml(R"XML(<node><interface name="org.freedesktop.ScreenSaver">
        <method name="GetActive"><arg type="b" direction="out"/></method>
        <signal name="ActiveChanged"><arg type="b"/></signal></interface></node>)XML",
                                         nullptr);
    Run([&] {
      g_dbus_connection_register_object(conn_, "/org/freedesktop/ScreenSaver", info_->interfaces[0], &kVt, this,
                                        nullptr, nullptr);
    });
  }
  ~FakeScreenSaver() override {
    // As in FakeLogind, the thread that runs getActive ends before active_ and info_ go.
    stop();
    if (info_) g_dbus_node_info_unref(info_);
  }
  bool Start() { return Own("org.freedesktop.ScreenSaver"); }
  void Stop() { Disown("org.freedesktop.ScreenSaver"); }
  // Without announcing it: what GetActive answers from now on.
  void SetQuietly(bool active) { active_ = active; }
  // Stores before it emits, so GetActive agrees with the signal. It announces each call, even one
  // that repeats the current state.
  void SetActive(bool active) {
    active_ = active;
    g_dbus_connection_emit_signal(conn_, nullptr, "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                                  "ActiveChanged", g_variant_new("(b)", active), nullptr);
    g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
  }

 private:
  static void getActive(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        GDBusMethodInvocation* inv, gpointer self) {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", static_cast<FakeScreenSaver*>(self)->active_.load()));
  }
  static constexpr GDBusInterfaceVTable kVt = {&FakeScreenSaver::getActive, nullptr, nullptr, {}};
  GDBusNodeInfo* info_ = nullptr;
  // Atomic because tests write it on their own thread while getActive reads it on the peer's.
  std::atomic<bool> active_{false};
};

}  // namespace platform::session::testing
