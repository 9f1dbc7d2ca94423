/*
 * Samples CPU, memory, disk, battery and uptime, and decides whether the result differs enough
 * from the last reported one to be worth sending. The reporter throttles calls, asks the probe for
 * a sample, fills in version strings cleaned to short printable text, and compares the outcome
 * with its stored copy. A sample that passes becomes the new reference and can be turned into a
 * JSON message. The probe keeps the previous CPU counters, so CPU load appears only from a second
 * usable reading on.
 */
#include "internal/agent/health.h"

#include <cmath>
#include <cstdlib>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/platform/sysinfo/sysinfo.h"

namespace agent {

namespace {

// 5 * 1024^3 bytes; crossing this much free space in either direction counts as a change.
constexpr double kFiveGiB = 5368709120.0;

// Differences as real numbers: unsigned subtraction would wrap.
double diff(uint64_t a, uint64_t b) { return std::fabs(static_cast<double>(a) - static_cast<double>(b)); }

// True when less than a tenth is free: of 100 units, 9 free gives 100 > 90, while 10 free is not
// low. An unknown total of 0 is never low.
bool lowDisk(const HostHealth& h) {
  return h.DiskTotalBytes > 0 && static_cast<double>(h.DiskTotalBytes) > 10.0 * static_cast<double>(h.DiskFreeBytes);
}

// Decodes one UTF-8 character at `i`; invalid bytes count as U+FFFD.
char32_t nextChar(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length, e.g. 0xE2 >> 4 is 14, so 3 bytes. A stray
  // continuation byte gets 0.
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    // Skip just one byte, so decoding can pick up again at the next valid lead byte.
    i++;
    return 0xFFFD;
  }
  // The mask keeps the lead byte's payload bits: 0x1F, 0x0F and 0x07 for lengths 2, 3 and 4.
  char32_t cp = len == 1 ? c : c & (0x7F >> len);
  for (int k = 1; k < len; k++) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      i++;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += len;
  return cp;
}

void appendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool isSpace(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

base::Json HealthMessage(const HostHealth& h) {
  base::Json j = base::Json::object();
  j["type"] = "host.health";
  j["cpuPercent"] = h.CPUPercent ? base::Json(*h.CPUPercent) : base::Json(nullptr);
  j["memoryUsedBytes"] = h.MemoryUsedBytes;
  j["memoryTotalBytes"] = h.MemoryTotalBytes;
  j["diskFreeBytes"] = h.DiskFreeBytes;
  j["diskTotalBytes"] = h.DiskTotalBytes;
  if (h.Battery) {
    j["battery"] = {{"percent", h.Battery->Percent}, {"charging", h.Battery->Charging},
                    {"pluggedIn", h.Battery->PluggedIn}};
  } else {
    j["battery"] = nullptr;
  }
  j["uptimeSeconds"] = h.UptimeSeconds;
  j["appVersion"] = h.AppVersion;
  j["appBuild"] = h.AppBuild;
  j["osVersion"] = h.OSVersion;
  return j;
}

// `p` is the last reported state, not the last sample, so slow drift adds up until it crosses a
// threshold.
bool healthChanged(const HostHealth& p, const HostHealth& n) {
  if (p.MemoryTotalBytes != n.MemoryTotalBytes || p.DiskTotalBytes != n.DiskTotalBytes ||
      p.AppVersion != n.AppVersion || p.AppBuild != n.AppBuild || p.OSVersion != n.OSVersion)
    return true;
  if (p.CPUPercent.has_value() != n.CPUPercent.has_value()) return true;
  if (p.CPUPercent && std::fabs(*p.CPUPercent - *n.CPUPercent) >= 5) return true;
  double mem = diff(p.MemoryUsedBytes, n.MemoryUsedBytes);
  // One percent of the total counts as a change. With a total of 0 there is no scale, so any
  // difference counts.
  if (n.MemoryTotalBytes == 0 ? mem > 0 : mem * 100 >= static_cast<double>(n.MemoryTotalBytes)) return true;
  double disk = diff(p.DiskFreeBytes, n.DiskFreeBytes);
  if (n.DiskTotalBytes == 0 ? disk > 0 : disk * 100 >= static_cast<double>(n.DiskTotalBytes)) return true;
  if (lowDisk(p) != lowDisk(n)) return true;
  if ((static_cast<double>(p.DiskFreeBytes) < kFiveGiB) != (static_cast<double>(n.DiskFreeBytes) < kFiveGiB))
    return true;
  if (p.Battery.has_value() != n.Battery.has_value()) return true;
  if (p.Battery) {
    const auto &a = *p.Battery, &b = *n.Battery;
    if (std::fabs(a.Percent - b.Percent) >= 1 || a.Charging != b.Charging || a.PluggedIn != b.PluggedIn ||
        (a.Percent < 20) != (b.Percent < 20))
      return true;
  }
  // Falling uptime means a restart. The 300-second limit also makes an otherwise unchanged host
  // report periodically.
  if (n.UptimeSeconds < p.UptimeSeconds || static_cast<double>(n.UptimeSeconds) - static_cast<double>(p.UptimeSeconds) >= 300)
    return true;
  return false;
}

// Drops control characters, trims Unicode whitespace, then keeps at most 128 UTF-16 units. Text
// with nothing left becomes "unknown".
std::string clipped(std::string_view text) {
  std::vector<char32_t> chars;
  for (size_t i = 0; i < text.size();) {
    char32_t c = nextChar(text, i);
    if (c < 0x20 || c == 0x7F) continue;
    chars.push_back(c);
  }
  size_t b = 0, e = chars.size();
  while (b < e && isSpace(chars[b])) b++;
  while (e > b && isSpace(chars[e - 1])) e--;
  std::string out;
  int budget = 128;
  for (size_t i = b; i < e; i++) {
    int units = chars[i] > 0xFFFF ? 2 : 1;
    // Skip rather than stop: with one unit left a two-unit character is dropped, but a later
    // one-unit character still fits.
    if (units > budget) continue;
    budget -= units;
    appendUTF8(out, chars[i]);
  }
  return out.empty() ? "unknown" : out;
}

std::string windowsVersion(platform::sysinfo::SystemInfo& sys) {
  auto key = sys.CurrentVersion();
  if (!key.ok()) return "Windows";
  auto get = [&](const char* k) {
    auto it = key->find(k);
    return it == key->end() ? std::string() : it->second;
  };
  std::string product = get("ProductName"), display = get("DisplayVersion"), build = get("CurrentBuildNumber");
  // The comparison is textual, so the length check is essential: "9600" would sort above "22000".
  // Windows 11 starts at build 22000 but its registry product name can still say Windows 10.
  if (build.size() == 5 && build >= "22000") {
    if (size_t at = product.find("Windows 10"); at != std::string::npos) product.replace(at, 10, "Windows 11");
  }
  std::string text = "Windows";
  if (!product.empty()) {
    text = product + " " + display;
    // Removes the trailing space left when the display version is empty.
    size_t b = text.find_first_not_of(" \t\r\n"), e = text.find_last_not_of(" \t\r\n");
    text = b == std::string::npos ? "" : text.substr(b, e - b + 1);
  }
  if (!build.empty()) text += " (build " + build + ")";
  return text;
}

// A failure reading times, memory or disk fails the whole sample; a failed power query only leaves
// the battery unset.
base::Result<HostHealth> HealthProbe::Sample() {
  ASSIGN_OR_RETURN(auto t, sys_.Times());
  uint64_t total = t.kernel + t.user, idle = t.idle;
  HostHealth h;
  // Needs an earlier reading and counters that moved forward consistently; this also rules out
  // dividing by zero. Kernel time includes idle time, so a total delta of 1000 with 750 idle gives
  // 25 percent.
  if (hasCPU_ && total > lastTotal_ && idle >= lastIdle_ && total - lastTotal_ >= idle - lastIdle_) {
    double dt = static_cast<double>(total - lastTotal_), di = static_cast<double>(idle - lastIdle_);
    h.CPUPercent = 100.0 * (dt - di) / dt;
  }
  // Stored before the calls below that can fail, so the next sample still has a fresh baseline.
  lastTotal_ = total;
  lastIdle_ = idle;
  hasCPU_ = true;
  ASSIGN_OR_RETURN(auto m, sys_.Memory());
  h.MemoryTotalBytes = m.totalPhys;
  h.MemoryUsedBytes = m.totalPhys >= m.availPhys ? m.totalPhys - m.availPhys : 0;
  std::string drive = std::getenv("SystemDrive") ? std::getenv("SystemDrive") : "";
  if (drive.empty()) drive = "C:";
  while (!drive.empty() && (drive.back() == '\\' || drive.back() == '/')) drive.pop_back();
  // Trailing separators were stripped above, so the root path ends in exactly one backslash.
  ASSIGN_OR_RETURN(auto d, sys_.DiskFree(drive + "\\"));
  h.DiskFreeBytes = d.freeToCaller;
  h.DiskTotalBytes = d.total;
  // Battery flag 128 means no battery and 255 unknown status; a life percentage of 255 is also
  // unknown. Bit 8 means charging.
  if (auto p = sys_.Power(); p.ok() && p->batteryFlag != 128 && p->batteryFlag != 255 && p->lifePercent != 255)
    h.Battery = BatteryHealth{static_cast<double>(p->lifePercent), (p->batteryFlag & 8) != 0, p->acLineStatus == 1};
  h.UptimeSeconds = sys_.TickCount64() / 1000;
  return h;
}

// `force` bypasses the 55-second spacing but not the change check, so it can still return nothing.
std::optional<HostHealth> HealthReporter::sample(base::SteadyTime now, bool force) {
  if (!force && lastSample_ && now - *lastSample_ < std::chrono::seconds(55)) return std::nullopt;
  // Set before probing, so a failed probe also waits out the interval instead of retrying and
  // logging on each call.
  lastSample_ = now;
  auto s = probe_.Sample();
  if (!s.ok()) {
    base::Logf("host health: %v", s.error());
    return std::nullopt;
  }
  s->AppVersion = clipped(version_);
  s->AppBuild = s->AppVersion;
  s->OSVersion = clipped(windowsVersion(sys_));
  if (lastSent_ && !healthChanged(*lastSent_, *s)) return std::nullopt;
  lastSent_ = *s;
  return lastSent_;
}

// Forgetting both times and reference lets the next successful sample through at once, even if
// nothing changed.
void HealthReporter::Reset() {
  lastSample_.reset();
  lastSent_.reset();
  probe_.Reset();
}

}  // namespace agent
