/*
 * Turns system clock times into RFC 3339 text with the C calendar functions, either in UTC to the
 * second or in local time with fraction and offset.
 */
#include "internal/base/time_format.h"

#include <ctime>

#include "internal/base/format.h"

namespace base {

std::string FormatRFC3339(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string FormatLocalRFC3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Floor keeps the remainder non-negative before 1970 too: -0.25 s gives second -1 and 750000000
  // ns.
  auto secs = floor<seconds>(t);
  int64_t nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos != 0) {
    std::string frac = Sprintf("%09d", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is taken off first so both divisions work on a positive number: -12600 gives
  // "-03:30".
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + Sprintf("%c%02d:%02d", sign, off / 3600, (off % 3600) / 60);
}

}  // namespace base
