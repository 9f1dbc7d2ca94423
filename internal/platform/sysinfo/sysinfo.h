// The system counters host health reads, shaped like GetSystemTimes,
// GlobalMemoryStatusEx, GetDiskFreeSpaceExW, GetSystemPowerStatus,
// GetTickCount64 and the CurrentVersion registry key.
//
//   auto& s = platform::sysinfo::Default();
//   ASSIGN_OR_RETURN(platform::sysinfo::SystemTimes t, s.Times());
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "internal/base/error.h"

namespace platform::sysinfo {

// In 100-nanosecond units; kernel includes idle, as on Windows.
struct SystemTimes {
  uint64_t idle = 0, kernel = 0, user = 0;
};
struct MemoryStatus {
  uint64_t totalPhys = 0, availPhys = 0;
};
struct DiskSpace {
  uint64_t freeToCaller = 0, total = 0;
};
struct PowerStatus {
  uint8_t acLineStatus = 255;    // 0 offline, 1 online, 255 unknown
  uint8_t batteryFlag = 128;     // 8 charging, 128 no battery, 255 unknown
  uint8_t lifePercent = 255;     // 255 unknown
};

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  virtual base::Result<SystemTimes> Times() = 0;
  virtual base::Result<MemoryStatus> Memory() = 0;
  // `drive` like "C:\"; the Linux backing maps it to its root folder.
  virtual base::Result<DiskSpace> DiskFree(const std::string& drive) = 0;
  virtual base::Result<PowerStatus> Power() = 0;
  virtual uint64_t TickCount64() = 0;
  // The text values of HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion, or
  // an error when the key can't be opened.
  virtual base::Result<std::map<std::string, std::string>> CurrentVersion() = 0;
};

struct LinuxRoots {
  std::string proc = "/proc";
  std::string powerSupply = "/sys/class/power_supply";
  std::string disk = "/";          // stands for the system drive
  std::string osRelease = "/etc/os-release";
};

// /proc/stat, /proc/meminfo, statvfs, /sys/class/power_supply and
// CLOCK_BOOTTIME; CurrentVersion from os-release and the kernel release.
std::unique_ptr<SystemInfo> NewLinuxSystemInfo(LinuxRoots roots = {});
SystemInfo& Default();

}  // namespace platform::sysinfo
