/*
 * Checks when two host samples count as different, how text and version strings are tidied, and
 * how load, battery and message follow from raw readings. Most tests set fields on a fake system
 * to choose each reading. The reporter test is one continuous story on a fake clock, where each
 * step relies on the counters and sample time left by the step before. The last test runs the
 * Linux backing over a temporary folder tree.
 */
#include "internal/agent/health.h"

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/platform/sysinfo/fake_sysinfo.h"

namespace agent {
namespace {

// Round totals keep the thresholds easy to work out: 1 % of memory is 100 bytes and 1 % of the
// disk is 1 GiB. With half the disk free, small edits stay clear of the low-space limits.
HostHealth base() {
  HostHealth h;
  h.CPUPercent = 10;
  h.MemoryUsedBytes = 5000, h.MemoryTotalBytes = 10000;
  h.DiskFreeBytes = 50ull << 30, h.DiskTotalBytes = 100ull << 30;
  h.UptimeSeconds = 1000;
  h.AppVersion = h.AppBuild = "1.0";
  h.OSVersion = "Windows 11";
  return h;
}

TEST(Health, ChangeRules) {
  struct Case {
    const char* name;
    std::function<void(HostHealth& prev, HostHealth& next)> edit;
    bool changed;
  } cases[] = {
      {"same", [](auto&, auto&) {}, false},
      {"memory total", [](auto&, auto& n) { n.MemoryTotalBytes++; }, true},
      {"os version", [](auto&, auto& n) { n.OSVersion = "x"; }, true},
      {"cpu becomes unknown", [](auto&, auto& n) { n.CPUPercent.reset(); }, true},
      {"cpu +4.9", [](auto&, auto& n) { n.CPUPercent = 14.9; }, false},
      {"cpu +5", [](auto&, auto& n) { n.CPUPercent = 15; }, true},
      {"memory just below 1%", [](auto&, auto& n) { n.MemoryUsedBytes = 5099; }, false},
      {"memory 1% down (no wrap)", [](auto&, auto& n) { n.MemoryUsedBytes = 4900; }, true},
      {"free disk 1% of total up", [](auto& p, auto& n) { n.DiskFreeBytes = p.DiskFreeBytes + (1ull << 30) + 10; }, true},
      {"free disk just under 1%", [](auto& p, auto& n) { n.DiskFreeBytes = p.DiskFreeBytes - (1ull << 30) + 1000; }, false},
      {"low disk flips", [](auto& p, auto& n) {
         // 100 GiB of 1000 is exactly 10 %, so one byte less crosses the low-space limit although
         // the difference is nowhere near 1 % of the total.
         p.DiskTotalBytes = n.DiskTotalBytes = 1000ull << 30;
         p.DiskFreeBytes = 100ull << 30;
         n.DiskFreeBytes = (100ull << 30) - 1;
       }, true},
      {"crosses 5 GiB", [](auto& p, auto& n) {
         // Both values are already under 10 % of 2000 GiB, which leaves the fixed 5 GiB limit as
         // the only one this byte can cross.
         p.DiskTotalBytes = n.DiskTotalBytes = 2000ull << 30;
         p.DiskFreeBytes = 5ull << 30;
         n.DiskFreeBytes = (5ull << 30) - 1;
       }, true},
      {"battery appears", [](auto&, auto& n) { n.Battery = BatteryHealth{50, false, true}; }, true},
      {"battery +0.9", [](auto& p, auto& n) { p.Battery = {50, false, true}; n.Battery = {50.9, false, true}; }, false},
      {"battery +1", [](auto& p, auto& n) { p.Battery = {50, false, true}; n.Battery = {51, false, true}; }, true},
      {"battery charging", [](auto& p, auto& n) { p.Battery = {50, false, true}; n.Battery = {50, true, true}; }, true},
      {"battery under 20", [](auto& p, auto& n) { p.Battery = {20, false, false}; n.Battery = {19.5, false, false}; }, true},
      {"uptime +299", [](auto&, auto& n) { n.UptimeSeconds = 1299; }, false},
      {"uptime +300", [](auto&, auto& n) { n.UptimeSeconds = 1300; }, true},
      {"restart", [](auto&, auto& n) { n.UptimeSeconds = 999; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostHealth p = base(), n = base();
    c.edit(p, n);
    EXPECT_EQ(healthChanged(p, n), c.changed);
  }
}

TEST(Health, Clipped) {
  // Leaves room for one more UTF-16 unit. The emoji needs two and is skipped, but the b after it
  // takes one and still fits, for 128 in all.
  std::string bmp127(127, 'a');
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  1.2.3\t", "1.2.3"},
      {"\x01\x1f\x7f", "unknown"},
      {"   ", "unknown"},
      {"a\nb\x7f" "c", "abc"},
      {"a\xc2\x85" "b", "a\xc2\x85" "b"},  // C1 controls stay
      {bmp127 + "\xf0\x9f\x98\x80" "b", bmp127 + "b"},  // the emoji would end at unit 129
      {std::string(200, 'x'), std::string(128, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(clipped(c.in), c.want);
  }
}

TEST(Health, WindowsVersion) {
  platform::sysinfo::FakeSystemInfo sys;
  // Build 22000 turns a stored "Windows 10" into 11 while 21999 does not. The six-digit 220000
  // keeps its 10 as well, so a plain numeric "at least 22000" would fail this table.
  struct Case {
    std::map<std::string, std::string> key;
    bool present;
    std::string want;
  } cases[] = {
      {{{"ProductName", "Windows 10 Pro"}, {"DisplayVersion", "23H2"}, {"CurrentBuildNumber", "22631"}}, true,
       "Windows 11 Pro 23H2 (build 22631)"},
      {{{"ProductName", "Windows 10 Pro"}, {"DisplayVersion", "22H2"}, {"CurrentBuildNumber", "19045"}}, true,
       "Windows 10 Pro 22H2 (build 19045)"},
      {{{"ProductName", "Windows 10 Pro"}, {"CurrentBuildNumber", "21999"}}, true, "Windows 10 Pro (build 21999)"},
      {{{"ProductName", "Windows 10 Pro"}, {"CurrentBuildNumber", "22000"}}, true, "Windows 11 Pro (build 22000)"},
      {{{"ProductName", "Windows 10"}, {"CurrentBuildNumber", "220000"}}, true, "Windows 10 (build 220000)"},
      {{}, true, "Windows"},
      {{}, false, "Windows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    sys.version = c.key;
    sys.versionKey = c.present;
    EXPECT_EQ(windowsVersion(sys), c.want);
  }
}

TEST(Health, SamplingTimesAndCPU) {
  platform::sysinfo::FakeSystemInfo sys;
  base::FakeClock clock;
  HealthReporter r(sys, "1.0");
  // The values are idle, kernel and user time. Kernel time already includes idle, so the total is
  // 2000 + 1000 and not the sum of all three.
  sys.times = {1000, 2000, 1000};  // total 3000, idle 1000

  auto first = r.sample(clock.Now(), true);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->CPUPercent.has_value());  // no counters yet
  EXPECT_EQ(first->OSVersion, "Windows 11 Pro 23H2 (build 22631)");
  EXPECT_EQ(first->MemoryUsedBytes, 4ull << 30);
  EXPECT_EQ(sys.lastDrive, "C:\\");

  sys.times = {1500, 3000, 2000};  // +2000 total, +500 idle: 75 %
  clock.Advance(std::chrono::seconds(54));
  // The refused call must not store these counters as the new baseline, or the sample one second
  // later would see no difference and could not arrive at 75 %.
  EXPECT_FALSE(r.sample(clock.Now(), false).has_value());  // too soon
  clock.Advance(std::chrono::seconds(1));
  auto second = r.sample(clock.Now(), false);
  ASSERT_TRUE(second.has_value());  // the load became known
  EXPECT_DOUBLE_EQ(*second->CPUPercent, 75.0);

  // Unchanged after another 55 s: nothing. Counters going back: null load.
  sys.times = {2000, 4000, 3000};
  clock.Advance(std::chrono::seconds(55));
  sys.times = {2500, 5000, 4000};
  (void)r.sample(clock.Now(), false);
  // The total falls to 200, below the stored one, so no load can be worked out. Going from a known
  // load to an unknown one is itself a change, so an unforced call still reports.
  sys.times = {100, 100, 100};
  clock.Advance(std::chrono::seconds(55));
  auto back = r.sample(clock.Now(), false);
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->CPUPercent.has_value());

  // A failing probe still moves the sample time.
  sys.failTimes = base::Error::New("GetSystemTimes failed");
  clock.Advance(std::chrono::seconds(55));
  EXPECT_FALSE(r.sample(clock.Now(), false).has_value());
  sys.failTimes = base::Error();
  // Now 30 s after the failed attempt, though 85 s after the last good sample. Counted from the
  // attempt, the next call is still too soon.
  clock.Advance(std::chrono::seconds(30));
  EXPECT_FALSE(r.sample(clock.Now(), false).has_value());

  // After a reset a forced report is always sent, with the load unknown.
  r.Reset();
  auto forced = r.sample(clock.Now(), true);
  ASSERT_TRUE(forced.has_value());
  EXPECT_FALSE(forced->CPUPercent.has_value());
}

TEST(Health, BatteryAndMessage) {
  platform::sysinfo::FakeSystemInfo sys;
  HealthProbe probe(sys);
  // Each reading is line state, flag and percentage. A flag of 128 or 255, or a percentage of 255,
  // gives no battery at all; flag 8 marks it as charging.
  struct Case {
    platform::sysinfo::PowerStatus p;
    std::optional<BatteryHealth> want;
  } cases[] = {
      {{1, 128, 255}, std::nullopt},
      {{1, 255, 50}, std::nullopt},
      {{0, 0, 255}, std::nullopt},
      {{1, 8, 42}, BatteryHealth{42, true, true}},
      {{0, 0, 42}, BatteryHealth{42, false, false}},
  };
  for (const auto& c : cases) {
    sys.power = c.p;
    EXPECT_EQ(probe.Sample()->Battery, c.want);
  }
  // Both optionals end up unset, and the message must still carry their keys with null. The
  // comparison is on the exact text, so key order counts too.
  HostHealth h = base();
  h.CPUPercent.reset();
  EXPECT_EQ(base::DumpCompact(HealthMessage(h)),
            R"({"type":"host.health","cpuPercent":null,"memoryUsedBytes":5000,"memoryTotalBytes":10000,)"
            R"("diskFreeBytes":53687091200,"diskTotalBytes":107374182400,"battery":null,"uptimeSeconds":1000,)"
            R"("appVersion":"1.0","appBuild":"1.0","osVersion":"Windows 11"})");
}

TEST(Health, LinuxBackingReadsItsFolders) {
  std::string root = "/tmp/health-" + std::to_string(getpid());
  std::filesystem::create_directories(root + "/proc");
  std::filesystem::create_directories(root + "/ps/BAT0");
  std::filesystem::create_directories(root + "/ps/AC");
  auto put = [&](const std::string& p, const std::string& s) { std::ofstream(root + p) << s; };
  // The first five numbers add up to 1000 ticks, of which 800 + 50 = 850 count as idle. The cpu0
  // line must not be added in.
  put("/proc/stat", "cpu  100 0 50 800 50 0 0 0 0 0\ncpu0 1 2 3\n");
  put("/proc/meminfo", "MemTotal:       1000 kB\nMemFree: 10 kB\nMemAvailable:    250 kB\n");
  put("/ps/BAT0/type", "Battery\n");
  put("/ps/BAT0/capacity", "77\n");
  put("/ps/BAT0/status", "Charging\n");
  put("/ps/AC/type", "Mains\n");
  put("/ps/AC/online", "1\n");
  put("/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
  auto sys = platform::sysinfo::NewLinuxSystemInfo({root + "/proc", root + "/ps", "/", root + "/os-release"});
  auto t = sys->Times();
  ASSERT_TRUE(t.ok()) << t.error().Text();
  // Ticks become 100 ns units, 10,000,000 to the second: at 100 ticks a second each one is worth
  // 100,000.
  EXPECT_EQ(t->kernel + t->user, 1000 * (10000000 / sysconf(_SC_CLK_TCK)));
  EXPECT_EQ(t->idle, 850 * (10000000 / sysconf(_SC_CLK_TCK)));
  auto m = sys->Memory();
  ASSERT_TRUE(m.ok());
  // 1000 kB times 1024. The available figure is 250 times 1024, from MemAvailable and not from the
  // 10 kB of MemFree.
  EXPECT_EQ(m->totalPhys, 1024000u);
  EXPECT_EQ(m->availPhys, 256000u);
  HealthProbe probe(*sys);
  auto h = probe.Sample();
  ASSERT_TRUE(h.ok()) << h.error().Text();
  EXPECT_EQ(h->Battery, (BatteryHealth{77, true, true}));
  EXPECT_GT(h->DiskTotalBytes, 0u);
  EXPECT_GT(h->UptimeSeconds, 0u);
  EXPECT_EQ(windowsVersion(*sys).rfind("Debian GNU/Linux 12 (build ", 0), 0u);
  // Capacity and status are still there, but without its type the folder no longer counts as a
  // battery.
  std::filesystem::remove(root + "/ps/BAT0/type");
  EXPECT_FALSE(probe.Sample()->Battery.has_value());
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace agent
