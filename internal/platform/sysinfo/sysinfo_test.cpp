/*
 * Runs one contract over two backings, the Linux one on files in a temporary folder and the
 * scripted fake, so that both give consistent counters and report broken sources as errors. The
 * typed fixture relies on each backing having get() and Break(). Further tests pin down the Linux
 * arithmetic and the power-supply cases, and the last one reads the real machine.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/base/testing.h"
#include "internal/platform/sysinfo/fake_sysinfo.h"
#include "internal/platform/sysinfo/sysinfo.h"

namespace platform::sysinfo {
namespace {

namespace fs = std::filesystem;

// Makes the folders first, since ofstream doesn't. The stream is a temporary, closed at the end of
// its statement, so the text can be read as soon as this returns.
void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// The Linux backing over a /proc, power-supply folder and os-release of the
// test's own.
struct LinuxBacking {
  base::TempDir tmp;
  std::unique_ptr<SystemInfo> info;
  LinuxBacking() {
    // The eight counted fields all differ, so a field left out or mixed up changes the sums; the
    // cpu0 line must not count.
    put(tmp.Path("proc/stat"), "cpu  100 20 30 400 50 6 7 8 0 0\ncpu0 1 2 3 4 5 6 7 8 0 0\n");
    put(tmp.Path("proc/meminfo"), "MemTotal:       16000000 kB\nMemFree:  1000 kB\nMemAvailable:    4000000 kB\n");
    put(tmp.Path("os-release"), "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
    fs::create_directories(tmp.Path("ps"));
    // In the order of LinuxRoots: proc, powerSupply, disk, osRelease. The disk is the temporary
    // folder, so DiskFree measures the file system that holds it.
    info = NewLinuxSystemInfo({tmp.Path("proc"), tmp.Path("ps"), tmp.path(), tmp.Path("os-release")});
  }
  SystemInfo& get() { return *info; }
  // Takes away the sources of the two calls the contract expects to fail; meminfo stays.
  void Break() {
    fs::remove(tmp.Path("proc/stat"));
    fs::remove(tmp.Path("os-release"));
  }
};

struct FakeBacking {
  FakeSystemInfo fake;
  // Idle 4500000 stays below kernel 5110000, as the contract wants. The default times are zero and
  // would fail its check that idle is above 0.
  FakeBacking() { fake.times = {4500000, 5110000, 1200000}; }
  SystemInfo& get() { return fake; }
  void Break() {
    fake.failTimes = base::Error::New("GetSystemTimes failed");
    fake.versionKey = false;
  }
};

template <class B>
class SystemInfoContract : public ::testing::Test {
 protected:
  // Each test gets a fixture of its own, so Break in one test doesn't reach the other.
  B backing;
};
using Backings = ::testing::Types<LinuxBacking, FakeBacking>;
TYPED_TEST_SUITE(SystemInfoContract, Backings);

TYPED_TEST(SystemInfoContract, CountersAreConsistent) {
  // The base class depends on the type parameter, so backing is found only through this->.
  SystemInfo& s = this->backing.get();
  auto t = s.Times();
  ASSERT_TRUE(t.ok()) << t.error().Text();
  EXPECT_GT(t->idle, 0u);
  EXPECT_GE(t->kernel, t->idle) << "kernel time includes idle time";
  auto m = s.Memory();
  ASSERT_TRUE(m.ok());
  EXPECT_GT(m->totalPhys, 0u);
  EXPECT_LE(m->availPhys, m->totalPhys);
  auto d = s.DiskFree("C:\\");
  ASSERT_TRUE(d.ok());
  EXPECT_GT(d->total, 0u);
  EXPECT_LE(d->freeToCaller, d->total);
  auto v = s.CurrentVersion();
  ASSERT_TRUE(v.ok());
  EXPECT_FALSE(v->at("ProductName").empty());
  EXPECT_FALSE(v->at("CurrentBuildNumber").empty());
}

TYPED_TEST(SystemInfoContract, UnreadableSourcesAreErrors) {
  this->backing.Break();
  SystemInfo& s = this->backing.get();
  EXPECT_FALSE(s.Times().ok());
  EXPECT_FALSE(s.CurrentVersion().ok());
}

TEST(LinuxSystemInfo, ProcessorTimesInHundredNanosecondUnits) {
  LinuxBacking b;
  auto t = b.get().Times();
  ASSERT_TRUE(t.ok());
  // Taken from the machine's own tick rate, so the expectations also hold where a second isn't 100
  // ticks.
  uint64_t unit = 10000000 / static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
  EXPECT_EQ(t->idle, (400u + 50u) * unit) << "idle counts iowait";
  EXPECT_EQ(t->user, (100u + 20u) * unit) << "user counts nice";
  // 501 ticks, of which 450 are the idle ones above.
  EXPECT_EQ(t->kernel, (30u + 400 + 50 + 6 + 7 + 8) * unit);
  auto m = b.get().Memory();
  EXPECT_EQ(m->totalPhys, 16000000ull * 1024);
  EXPECT_EQ(m->availPhys, 4000000ull * 1024);
  EXPECT_EQ(b.get().CurrentVersion()->at("ProductName"), "Debian GNU/Linux");
  EXPECT_EQ(b.get().CurrentVersion()->at("DisplayVersion"), "12");
}

TEST(LinuxSystemInfo, PowerSupplies) {
  struct Case {
    const char* what;
    std::map<std::string, std::map<std::string, std::string>> supplies;  // folder -> file -> text
    PowerStatus want;
  };
  // The last three numbers are acLineStatus, batteryFlag and lifePercent: {1, 8, 57} is online,
  // charging, 57 percent. "Full" and "Discharging" both give flag 0, as any status but "Charging"
  // does.
  const Case cases[] = {
      {"desktop without supplies", {}, {255, 128, 255}},
      {"mains only", {{"AC", {{"type", "Mains\n"}, {"online", "1\n"}}}}, {1, 128, 255}},
      {"laptop charging",
       {{"AC", {{"type", "Mains\n"}, {"online", "1\n"}}},
        {"BAT0", {{"type", "Battery\n"}, {"capacity", "57\n"}, {"status", "Charging\n"}}}},
       {1, 8, 57}},
      {"laptop on battery",
       {{"AC", {{"type", "Mains\n"}, {"online", "0\n"}}},
        {"BAT0", {{"type", "Battery\n"}, {"capacity", "9\n"}, {"status", "Discharging\n"}}}},
       {0, 0, 9}},
      {"battery without mains", {{"BAT0", {{"type", "Battery\n"}, {"capacity", "80\n"}, {"status", "Full\n"}}}},
       {255, 0, 80}},
      {"unreadable capacity", {{"BAT0", {{"type", "Battery\n"}, {"capacity", "lots\n"}}}}, {255, 255, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case, or the supplies of the case before would still be listed.
    LinuxBacking b;
    for (const auto& [dir, files] : c.supplies)
      for (const auto& [file, text] : files) put(b.tmp.Path("ps/" + dir + "/" + file), text);
    auto p = b.get().Power();
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->acLineStatus, c.want.acLineStatus);
    EXPECT_EQ(p->batteryFlag, c.want.batteryFlag);
    EXPECT_EQ(p->lifePercent, c.want.lifePercent);
  }
}

// The real values differ from machine to machine, so this asks just for success and a tick count
// above 0.
TEST(LinuxSystemInfo, ThisMachine) {
  SystemInfo& s = Default();
  ASSERT_TRUE(s.Times().ok());
  ASSERT_TRUE(s.Memory().ok());
  ASSERT_TRUE(s.DiskFree("C:\\").ok());
  EXPECT_GT(s.TickCount64(), 0u);
}

}  // namespace
}  // namespace platform::sysinfo
