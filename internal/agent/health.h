// Host health: samples of processor load, memory, system-drive space,
// battery, uptime and versions, reported to the agent server at each
// connection and afterwards at most every 55 s when they changed enough.
//
//   agent::HealthReporter health(probe, version);
//   health.Reset();                                   // signalling came online
//   if (auto s = health.sample(clock.Now(), true)) send(agent::HealthMessage(*s));
//
// Everything runs on the model's loop.
#pragma once

#include <optional>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/json.h"

namespace platform::sysinfo {
class SystemInfo;
}

namespace agent {

struct BatteryHealth {
  double Percent = 0;
  bool Charging = false;
  bool PluggedIn = false;
  bool operator==(const BatteryHealth&) const = default;
};

struct HostHealth {
  std::optional<double> CPUPercent;
  uint64_t MemoryUsedBytes = 0, MemoryTotalBytes = 0;
  uint64_t DiskFreeBytes = 0, DiskTotalBytes = 0;
  std::optional<BatteryHealth> Battery;
  uint64_t UptimeSeconds = 0;
  std::string AppVersion, AppBuild, OSVersion;
  bool operator==(const HostHealth&) const = default;
};

// {"type":"host.health", ...the ten keys...}.
base::Json HealthMessage(const HostHealth& h);

// Whether `next` differs enough from the last report `prev`.
bool healthChanged(const HostHealth& prev, const HostHealth& next);
// Drops characters below U+0020 and U+007F, trims, keeps at most 128
// UTF-16 units (a character that does not fit is skipped); "" → "unknown".
std::string clipped(std::string_view text);
// "ProductName DisplayVersion (build N)", "Windows" when the key is missing.
std::string windowsVersion(platform::sysinfo::SystemInfo& sys);

class HealthProbe {
 public:
  explicit HealthProbe(platform::sysinfo::SystemInfo& sys) : sys_(sys) {}
  base::Result<HostHealth> Sample();
  void Reset() { hasCPU_ = false; }

 private:
  platform::sysinfo::SystemInfo& sys_;
  uint64_t lastTotal_ = 0, lastIdle_ = 0;
  bool hasCPU_ = false;
};

class HealthReporter {
 public:
  HealthReporter(platform::sysinfo::SystemInfo& sys, std::string appVersion)
      : sys_(sys), probe_(sys), version_(std::move(appVersion)) {}
  // A sample to report, or nothing (too soon, probe failed, or unchanged).
  std::optional<HostHealth> sample(base::SteadyTime now, bool force);
  // Forgets the last sample and report and the processor counters.
  void Reset();

 private:
  platform::sysinfo::SystemInfo& sys_;
  HealthProbe probe_;
  std::string version_;
  std::optional<base::SteadyTime> lastSample_;
  std::optional<HostHealth> lastSent_;
};

}  // namespace agent
