// Scripted system counters for host health tests.
#pragma once

#include "internal/platform/sysinfo/sysinfo.h"

namespace platform::sysinfo {

class FakeSystemInfo final : public SystemInfo {
 public:
  // A set failTimes wins over times. A default base::Error tests false, so this succeeds until a
  // test assigns one.
  base::Result<SystemTimes> Times() override { return failTimes ? base::Result<SystemTimes>(failTimes) : times; }
  base::Result<MemoryStatus> Memory() override { return memory; }
  base::Result<DiskSpace> DiskFree(const std::string& drive) override {
    // Kept so that a test can see which drive was asked for; the answer is the same disk whatever
    // the name.
    lastDrive = drive;
    return disk;
  }
  base::Result<PowerStatus> Power() override { return power; }
  uint64_t TickCount64() override { return ticks; }
  base::Result<std::map<std::string, std::string>> CurrentVersion() override {
    if (!versionKey) return base::Error::New("key not found");
    return version;
  }

  SystemTimes times;
  base::Error failTimes;
  // Total, then available: shifting by 30 multiplies by 1 GiB, so 8 GiB and 4 GiB.
  MemoryStatus memory{8ull << 30, 4ull << 30};
  DiskSpace disk{100ull << 30, 200ull << 30};
  PowerStatus power;
  uint64_t ticks = 1000000;
  bool versionKey = true;
  std::map<std::string, std::string> version{
      {"ProductName", "Windows 10 Pro"}, {"DisplayVersion", "23H2"}, {"CurrentBuildNumber", "22631"}};
  std::string lastDrive;
};

}  // namespace platform::sysinfo
