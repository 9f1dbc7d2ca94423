/*
 * Answers Windows-shaped questions from Linux sources: text files under the configured roots, plus
 * statvfs, uname and the boot clock. Each call reads its source afresh, so the roots fixed at
 * construction are the object's whole state. A missing processor, memory or os-release file is an
 * error, while missing or odd power-supply files end up as the unknown or absent values of
 * PowerStatus.
 */
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/platform/sysinfo/sysinfo.h"

namespace platform::sysinfo {

namespace {

// The files under the power-supply folder end in a newline, which would defeat the exact
// comparisons in Power. The casts are there because isspace is undefined for negative char values.
std::string trim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t b = 0;
  while (b < s.size() && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  return s.substr(b);
}

class LinuxSystemInfo final : public SystemInfo {
 public:
  explicit LinuxSystemInfo(LinuxRoots r) : roots_(std::move(r)) {}

  base::Result<SystemTimes> Times() override {
    ASSIGN_OR_RETURN(std::string stat, base::ReadFile(roots_.proc + "/stat", 1 << 20));
    std::istringstream in(stat);
    std::string cpu;
    uint64_t v[8] = {0};
    in >> cpu;
    for (auto& x : v) in >> x;
    // Fewer than eight numbers after the name sets the stream's fail bit, so a short line is an
    // error and not a row of zeros.
    if (cpu != "cpu" || !in) return base::Error::New("GetSystemTimes failed");
    // user nice system idle iowait irq softirq steal, in clock ticks.
    uint64_t hz = static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
    // At 100 ticks a second, one tick is 10000000 / 100 = 100000 units.
    uint64_t unit = hz ? 10000000 / hz : 100000;
    uint64_t idle = v[3] + v[4];
    uint64_t total = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
    // Kernel is all but user and nice, which keeps idle in it: 100 20 30 400 50 6 7 8 adds up to
    // 621 ticks, so user is 120, kernel 501 and idle 450.
    return SystemTimes{idle * unit, (total - (v[0] + v[1])) * unit, (v[0] + v[1]) * unit};
  }

  base::Result<MemoryStatus> Memory() override {
    auto text = base::ReadFile(roots_.proc + "/meminfo", 1 << 20);
    if (!text.ok()) return base::Errorf("GlobalMemoryStatusEx: %w", text.error());
    MemoryStatus m;
    bool total = false, avail = false;
    std::istringstream in(*text);
    std::string key;
    uint64_t kb;
    std::string unitText;
    while (in >> key >> kb) {
      // Takes the rest of the line, so that the next key is read from a line's start.
      std::getline(in, unitText);
      if (key == "MemTotal:") m.totalPhys = kb * 1024, total = true;
      if (key == "MemAvailable:") m.availPhys = kb * 1024, avail = true;
    }
    if (!total || !avail) return base::Error::New("GlobalMemoryStatusEx failed");
    return m;
  }

  base::Result<DiskSpace> DiskFree(const std::string&) override {
    struct statvfs st{};
    if (statvfs(roots_.disk.c_str(), &st) != 0)
      return base::Errorf("GetDiskFreeSpaceExW %s: %s", roots_.disk, std::strerror(errno));
    // f_bavail leaves out the blocks reserved for root, and both counts are in units of f_frsize.
    return DiskSpace{static_cast<uint64_t>(st.f_bavail) * st.f_frsize, static_cast<uint64_t>(st.f_blocks) * st.f_frsize};
  }

  base::Result<PowerStatus> Power() override {
    PowerStatus p;
    std::error_code ec;
    bool sawMains = false;
    // With ec given, a folder that can't be opened yields no entries instead of throwing, and the
    // defaults stand.
    for (auto& e : std::filesystem::directory_iterator(roots_.powerSupply, ec)) {
      std::string dir = e.path().string();
      std::string type = trim(base::ReadFile(dir + "/type", 4096).value_or(""));
      if (type == "Mains") {
        std::string online = trim(base::ReadFile(dir + "/online", 4096).value_or(""));
        // One adapter online outweighs others offline, in whatever order the folder lists them.
        if (online == "1") p.acLineStatus = 1;
        else if (online == "0" && p.acLineStatus != 1) p.acLineStatus = 0;
        sawMains = true;
      } else if (type == "Battery" && p.batteryFlag == 128) {
        // Reached while the flag is still 128, so the first battery decides and later ones are
        // passed over, even if its capacity is unreadable.
        std::string cap = trim(base::ReadFile(dir + "/capacity", 4096).value_or(""));
        std::string status = trim(base::ReadFile(dir + "/status", 4096).value_or(""));
        char* end = nullptr;
        long c = std::strtol(cap.c_str(), &end, 10);
        // A whole number from 0 to 100 is required; "lots" stops strtol at its first letter, so
        // *end isn't the terminator.
        if (cap.empty() || *end || c < 0 || c > 100) {
          p.batteryFlag = 255;
          continue;
        }
        p.lifePercent = static_cast<uint8_t>(c);
        p.batteryFlag = status == "Charging" ? 8 : 0;
      }
    }
    if (!sawMains && p.batteryFlag != 128) p.acLineStatus = 255;
    return p;
  }

  uint64_t TickCount64() override {
    timespec ts{};
    // This clock goes on while the machine is suspended; 5 s and 250000000 ns give 5250.
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
  }

  base::Result<std::map<std::string, std::string>> CurrentVersion() override {
    ASSIGN_OR_RETURN(std::string text, base::ReadFile(roots_.osRelease, 1 << 16));
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string v = line.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      std::string k = line.substr(0, eq);
      // The whole key is compared, so PRETTY_NAME isn't taken for NAME.
      if (k == "NAME") out["ProductName"] = v;
      if (k == "VERSION_ID") out["DisplayVersion"] = v;
    }
    utsname u{};
    if (uname(&u) == 0) out["CurrentBuildNumber"] = u.release;
    return out;
  }

 private:
  const LinuxRoots roots_;
};

}  // namespace

std::unique_ptr<SystemInfo> NewLinuxSystemInfo(LinuxRoots roots) {
  return std::make_unique<LinuxSystemInfo>(std::move(roots));
}

SystemInfo& Default() {
  // Built on first use and released from its unique_ptr, so it is never destroyed and the
  // reference holds until the process ends.
  static SystemInfo* s = NewLinuxSystemInfo().release();
  return *s;
}

}  // namespace platform::sysinfo
