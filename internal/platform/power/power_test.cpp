#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/testing.h"
#include "internal/platform/power/fake_power.h"
#include "internal/platform/power/power.h"
#include "internal/platform/session/test_logind.h"
#include "internal/platform/tray/test_session_bus.h"

namespace platform::power {
namespace {

// A logind of the test's own on a private bus: Inhibit hands out one end of
// a pipe and keeps the other, so a lock is held until the agent closes its
// end; PrepareForSleep is sent when the test says.
class FakeLogind : public session::testing::BusPeer {
 public:
  // Copies share the descriptor number without owning it: held() hands out such copies, and only
  // the FakeLogind destructor closes peer.
  struct Lock {
    std::string what, who, why, mode;
    int peer = -1;  // our end; it hangs up when the lock is released
  };

  // Without a connection this returns early, leaving info_ null and ready_ false. The object is
  // registered before the name is taken, so a client that finds the name on the bus also finds
  // Inhibit behind it. GDBus dispatches method calls in the main context of the registering
  // thread, hence the registration inside Run.
  explicit FakeLogind(const std::string& address) : BusPeer(address) {
    if (!connected()) return;
    info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    Run([&] {
      g_dbus_connection_register_object(conn_, "/org/freedesktop/login1", info_->interfaces[0], &kVt, this, nullptr,
                                        nullptr);
    });
    ready_ = Own("org.freedesktop.login1");
  }
  ~FakeLogind() override {
    // Comes first because the registered handler works on this object's locks_, which the lines
    // below take apart.
    stop();
    if (info_) g_dbus_node_info_unref(info_);
    for (auto& l : locks_) close(l.peer);
  }
  bool ready() const { return ready_; }

  // The locks whose other end is still open.
  std::vector<Lock> held() {
    std::lock_guard l(mu_);
    std::vector<Lock> out;
    for (const auto& lock : locks_) {
      // A zero timeout only asks for the state now. Nothing is written to the pipe here, so 0
      // means a write end is still open; once the last copy closes, poll returns 1 with POLLHUP,
      // which is reported without being requested.
      pollfd p{lock.peer, POLLIN, 0};
      if (poll(&p, 1, 0) == 0) out.push_back(lock);
    }
    return out;
  }
  // Gives the reasons of the matching open locks, in the order they were taken.
  std::vector<std::string> held(const std::string& what, const std::string& mode) {
    std::vector<std::string> out;
    for (const auto& l : held())
      if (l.what == what && l.mode == mode) out.push_back(l.why);
    return out;
  }
  void Refuse(bool on) { refuse_ = on; }
  void PrepareForSleep(bool start) {
    g_dbus_connection_emit_signal(conn_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                  "PrepareForSleep", g_variant_new("(b)", start), nullptr);
    // Waits until the signal has left this connection, not until the agent has handled it, so
    // callers still have to wait for delivery.
    g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
  }

 private:
  static constexpr const char* kXml = R"XML(<node><interface name="org.freedesktop.login1.Manager">
      <method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/>
        <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="h" direction="out"/></method>
      <signal name="PrepareForSleep"><arg type="b"/></signal></interface></node>)XML";

  static void inhibit(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* p,
                      GDBusMethodInvocation* inv, gpointer self) {
    auto* f = static_cast<FakeLogind*>(self);
    if (f->refuse_) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.AccessDenied", "Permission denied");
      return;
    }
    const gchar *what, *who, *why, *mode;
    // The & forms borrow the strings from p; building the Lock below copies them, so they outlive
    // the call.
    g_variant_get(p, "(&s&s&s&s)", &what, &who, &why, &mode);
    int ends[2];
    if (pipe(ends) != 0) return g_dbus_method_invocation_return_dbus_error(inv, "x.Failed", "pipe");
    {
      // Recorded before the reply goes out, so a caller that has its answer is already visible to
      // held(). The block ends the guard before D-Bus is used again.
      std::lock_guard l(f->mu_);
      f->locks_.push_back({what, who, why, mode, ends[0]});
    }
    GUnixFDList* list = g_unix_fd_list_new_from_array(&ends[1], 1);  // takes ends[1]
    // The 0 is an index into the descriptor list, not a descriptor: D-Bus carries handles as
    // positions in the attached list.
    g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(h)", 0), list);
    g_object_unref(list);
  }
  static constexpr GDBusInterfaceVTable kVt = {&FakeLogind::inhibit, nullptr, nullptr, {}};

  GDBusNodeInfo* info_ = nullptr;
  // Atomic because the test thread sets it while the handler may read it on another.
  std::atomic<bool> refuse_{false};
  bool ready_ = false;
  std::mutex mu_;
  std::vector<Lock> locks_;  // guarded by mu_
};

// Events seen by a notice callback, from whatever thread it ran on.
struct Seen {
  std::mutex mu;
  std::vector<uint32_t> events;
  std::vector<std::thread::id> threads;
  // The returned callback keeps a pointer to this Seen, so the registration must end before the
  // Seen does.
  NoticeCallback callback(std::function<void(uint32_t)> during = nullptr) {
    return [this, during](uint32_t e) {
      // Runs before the event is recorded and outside the mutex. Once get() shows n events, the
      // hook has finished for all n, and a test can read what it stored.
      if (during) during(e);
      std::lock_guard l(mu);
      events.push_back(e);
      threads.push_back(std::this_thread::get_id());
      return 0u;
    };
  }
  std::vector<uint32_t> get() {
    std::lock_guard l(mu);
    return events;
  }
};

// Without a bus, logind and power stay null, so available() must be checked before the other
// calls. The bus is declared first and therefore destroyed last, after both of its users.
struct LinuxBacking {
  tray::TestSessionBus bus;
  std::unique_ptr<FakeLogind> logind;
  std::unique_ptr<Power> power;
  LinuxBacking() {
    if (!bus.ready()) return;
    std::string address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    logind = std::make_unique<FakeLogind>(address);
    power = NewLinuxPower({address, "Tavilo Test"});
  }
  bool available() const { return logind && logind->ready(); }
  Power& get() { return *power; }
  std::vector<std::string> held() { return logind->held("idle", "block"); }
  void FailRequests() { logind->Refuse(true); }
  void Suspend() { logind->PrepareForSleep(true); }
  void Resume() { logind->PrepareForSleep(false); }
  // The backing delivers notices on its own thread.
  bool delivered(Seen& seen, size_t n) {
    return base::Eventually([&] { return seen.get().size() >= n; });
  }
};

struct FakeBacking {
  FakePower fake;
  bool available() const { return true; }
  Power& get() { return fake; }
  std::vector<std::string> held() { return fake.held(); }
  void FailRequests() { fake.FailSet(base::Error::New("Access is denied.")); }
  void Suspend() { inject(kSuspend); }
  void Resume() { inject(kResumeAutomatic); }
  bool delivered(Seen& seen, size_t n) { return seen.get().size() >= n; }
  void inject(uint32_t e) {
    // The temporary thread gives the callback a thread id other than the test's. A jthread joins
    // when destroyed, so InjectEvent has returned before inject does, and delivered can compare at
    // once.
    std::jthread t([&] { fake.InjectEvent(e); });
  }
};

template <class B>
class PowerContract : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so get() is not reached with a null
    // power.
    if (!backing.available()) GTEST_SKIP() << "dbus-daemon is not installed, so there is no bus for a logind";
  }
  B backing;
};
using Backings = ::testing::Types<LinuxBacking, FakeBacking>;
TYPED_TEST_SUITE(PowerContract, Backings);

TYPED_TEST(PowerContract, RequestIsHeldFromSetUntilClosed) {
  Power& p = this->backing.get();
  auto a = p.CreateRequest("Keeps this computer reachable from your browser");
  auto b = p.CreateRequest("A browser is using this computer");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(this->backing.held().empty()) << "created but not set holds nothing";
  // An Error converts to true when it carries a failure, so ASSERT_FALSE here asserts success.
  ASSERT_FALSE(p.SetRequest(*a));
  ASSERT_FALSE(p.SetRequest(*b));
  EXPECT_EQ(this->backing.held(),
            (std::vector<std::string>{"Keeps this computer reachable from your browser", "A browser is using this computer"}));
  // A lock ends when every copy of its descriptor is closed; GDBus may still
  // hold the copy it sent for a moment after the reply, so wait for the end.
  p.CloseRequest(*a);
  EXPECT_TRUE(base::Eventually([&] {
    return this->backing.held() == std::vector<std::string>{"A browser is using this computer"};
  })) << "closing one request releases that one only";
  p.CloseRequest(*b);
  p.CloseRequest(*b);  // twice: ignored
  EXPECT_TRUE(base::Eventually([&] { return this->backing.held().empty(); }));
}

TYPED_TEST(PowerContract, RefusedRequestIsAnErrorAndHoldsNothing) {
  Power& p = this->backing.get();
  this->backing.FailRequests();
  auto h = p.CreateRequest("A browser is using this computer");
  ASSERT_TRUE(h.ok());
  // The refusal shows up in SetRequest; creating the request still succeeds, and its handle is
  // closed as usual.
  EXPECT_TRUE(p.SetRequest(*h));
  EXPECT_TRUE(this->backing.held().empty());
  p.CloseRequest(*h);
}

TYPED_TEST(PowerContract, NoticesReachTheCallbackOnAnotherThreadUntilUnregistered) {
  Power& p = this->backing.get();
  Seen seen;
  auto h = p.RegisterSuspendResume(seen.callback());
  ASSERT_TRUE(h.ok()) << h.error().Text();
  this->backing.Suspend();
  ASSERT_TRUE(this->backing.delivered(seen, 1));
  this->backing.Resume();
  ASSERT_TRUE(this->backing.delivered(seen, 2));
  EXPECT_EQ(seen.get(), (std::vector<uint32_t>{kSuspend, kResumeAutomatic}));
  EXPECT_NE(seen.threads[0], std::this_thread::get_id());
  p.UnregisterSuspendResume(*h);
  // A second unregister with the same handle must be harmless.
  p.UnregisterSuspendResume(*h);
  this->backing.Suspend();
  this->backing.Resume();
  // A late delivery would have to come from a registration that is gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(seen.get().size(), 2u);
}

TEST(LinuxPower, SuspendWaitsForTheCallbackUnderADelayLockTakenAgainOnResume) {
  LinuxBacking b;
  if (!b.available()) GTEST_SKIP() << "dbus-daemon is not installed";
  std::vector<std::string> duringSuspend;
  Seen seen;
  auto h = b.get().RegisterSuspendResume(seen.callback([&](uint32_t e) {
    if (e == kSuspend) duringSuspend = b.logind->held("sleep", "delay");
  }));
  ASSERT_TRUE(h.ok());
  // Checked without waiting: registration must not return before the lock is held.
  ASSERT_EQ(b.logind->held("sleep", "delay").size(), 1u) << "the delay lock is taken at registration";
  b.Suspend();
  ASSERT_TRUE(b.delivered(seen, 1));
  EXPECT_EQ(duringSuspend.size(), 1u) << "the lock is held while the callback runs";
  EXPECT_TRUE(base::Eventually([&] { return b.logind->held("sleep", "delay").empty(); }))
      << "released once the callback returned";
  b.Resume();
  ASSERT_TRUE(b.delivered(seen, 2));
  // Also without waiting: the new lock must be in place before the resume notice reaches the
  // callback.
  EXPECT_EQ(b.logind->held("sleep", "delay").size(), 1u);
  b.get().UnregisterSuspendResume(*h);
  EXPECT_TRUE(base::Eventually([&] { return b.logind->held().empty(); })) << "unregistering releases the lock";
  for (const auto& l : b.logind->held()) ADD_FAILURE() << "left held: " << l.what;
}

// The bus runs but nobody owns logind's name. SetRequest must still report success, and
// registering must still give a handle that can be unregistered.
TEST(LinuxPower, WithoutLogindRequestsHoldTriviallyAndNoNoticeComes) {
  tray::TestSessionBus bus;
  if (!bus.ready()) GTEST_SKIP() << "dbus-daemon is not installed";
  auto p = NewLinuxPower({std::getenv("DBUS_SESSION_BUS_ADDRESS")});
  auto h = p->CreateRequest("A browser is using this computer");
  ASSERT_TRUE(h.ok());
  EXPECT_FALSE(p->SetRequest(*h));
  p->CloseRequest(*h);
  Seen seen;
  auto n = p->RegisterSuspendResume(seen.callback());
  ASSERT_TRUE(n.ok());
  p->UnregisterSuspendResume(*n);
}

TEST(LinuxPower, WithoutABusNothingFails) {
  base::TempDir dir;
  // Names a socket that doesn't exist inside a fresh folder, so connecting fails; the results must
  // match those of a bus without logind.
  auto p = NewLinuxPower({"unix:path=" + dir.Path("none")});
  auto h = p->CreateRequest("A browser is using this computer");
  ASSERT_TRUE(h.ok());
  EXPECT_FALSE(p->SetRequest(*h));
  p->CloseRequest(*h);
  Seen seen;
  auto n = p->RegisterSuspendResume(seen.callback());
  ASSERT_TRUE(n.ok());
  p->UnregisterSuspendResume(*n);
}

}  // namespace
}  // namespace platform::power
