// Linux stand-in: every Linux machine counts as a current Windows build, so
// the machine-wide install's version check passes; tests script older
// builds with the fake.
#include "internal/platform/osversion/osversion.h"

namespace platform::osversion {
namespace {

constexpr uint32_t kStandInBuild = 22631;  // Windows 11 23H2

class LinuxOsVersion : public OsVersion {
 public:
  base::Result<uint32_t> BuildNumber() const override { return kStandInBuild; }
};

}  // namespace

OsVersion& Default() {
  static LinuxOsVersion v;
  return v;
}

}  // namespace platform::osversion
