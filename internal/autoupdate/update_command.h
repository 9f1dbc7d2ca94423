// The `update` command: prints the name and version, asks the host service
// for a check at once (control code 129) and prints the outcome it then
// writes to the update state file, waiting up to five minutes for it.
//
//   int code = autoupdate::checkForUpdates(e, {});   // 0, or 1 after a failure line
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/env/env.h"
#include "internal/autoupdate/update_state.h"

namespace autoupdate {

inline constexpr uint32_t kControlCheckForUpdates = 129;
inline constexpr std::chrono::minutes kCommandWait{5};
inline constexpr std::chrono::milliseconds kCommandPoll{500};

// Sends a user-defined control code to the host service (<dir>-host).
base::Error controlHostService(uint32_t code, const env::Environment& e);

// The build's one-line command that installs the machine-wide copy, and
// the vendor's web site name.
std::string installCommand();
std::string vendorWebsite();

struct CommandDeps {
  base::Clock* clock = nullptr;                                   // base::RealClock()
  std::function<base::Error(uint32_t code)> control;              // controlHostService
  std::function<datafolders::UpdateState()> readState;                         // readUpdateState(updateStatePath(e))
  std::function<bool()> systemInstalled;                          // e.SystemInstalled()
  std::function<void(std::string_view)> out, err;                 // standard output and error
};

// The exit code: 0 once an outcome was printed (a failed check among
// them), 1 when the service couldn't be asked or gave no outcome in time.
int checkForUpdates(const env::Environment& e, CommandDeps deps);

}  // namespace autoupdate
