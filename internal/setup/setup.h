// The setup program: one release of the agent carried as an embedded
// archive, installed machine-wide. The person's process asks for
// administrator approval, the elevated copy unpacks and verifies the release
// in a protected temporary folder and hands over to its `install-system`;
// back in the person's process the existing enrolment goes to the machine
// service (`handoff-system`), the windowed build is set to start at sign-in
// and is started with "open-to-add".
//
//   setup::Facilities f = setup::DefaultFacilities(env::Current(), embeddedRelease);
//   return setup::Main(args, f, std::cout, std::cerr);
//
// Every facility is injected so tests run the whole flow over fakes; only
// DefaultFacilities reaches the machine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/elevate/elevate.h"
#include "internal/env/env.h"
#include "internal/update/manifest.h"
#include "internal/update/signatures.h"

namespace platform {
class TaskScheduler;
namespace dialog {
class Dialogs;
}
namespace folders {
class Folders;
}
namespace identities {
class Identities;
}
namespace osversion {
class OsVersion;
}
namespace registry {
class Registry;
}
}  // namespace platform

namespace setup {

inline constexpr uint32_t kFirstSupportedBuild = 17763;
// What a hidden run's captured output may grow to; the rest is dropped.
inline constexpr size_t kMaxCapturedOutput = 64 * 1024;
inline constexpr char kRunKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";


// The machine-wide install is complete, but the person's own enrolment could
// not be handed to it: "<name> couldn't keep this PC's existing account: ...".
// The windowed build still starts and offers to add the PC again.
extern const base::Error ErrAccountNotKept;

// A program run hidden, with its standard output and error together.
struct RunOutcome {
  base::Error err;     // it could not start, or ended with a failure
  std::string output;  // at most kMaxCapturedOutput bytes
};

// What setup works through. DefaultFacilities gives the machine's own.
struct Facilities {
  env::Environment env;
  std::string version;      // this setup's own version, the release it carries
  std::string program;      // this program's path
  std::string_view payload;  // the embedded release archive; empty: none
  platform::osversion::OsVersion* os = nullptr;
  platform::identities::Identities* identities = nullptr;
  platform::registry::Registry* registry = nullptr;
  platform::folders::Folders* folders = nullptr;
  platform::TaskScheduler* scheduler = nullptr;
  platform::dialog::Dialogs* boxes = nullptr;
  const base::Clock* clock = nullptr;
  // This process's Windows session identifier.
  std::function<base::Result<uint32_t>()> sessionId;
  // Runs a program hidden and waits for it.
  std::function<RunOutcome(const std::vector<std::string>& argv)> run;
  // Starts a program detached and does not wait for it.
  std::function<base::Error(const std::vector<std::string>& argv)> startDetached;
  // The elevation handshake's Run (no on-approved step).
  std::function<base::Error(uintptr_t window, const std::string& program, const std::vector<std::string>& args)>
      runElevated;
  // The code-signature check of an unpacked program and the build's trust.
  update::VerifyOperation verify;
  update::Trust trust;
};

Facilities DefaultFacilities(const env::Environment& e, std::string_view payload);

// The program folder's console build and windowed build.
std::string consoleBuild(const env::Environment& e);
std::string appBuild(const env::Environment& e);

enum class Command { kDialog, kQuiet, kSystem, kUsage };
// None: the dialog; exactly "--quiet" or "/quiet" in any case: quiet;
// "--system" first: the elevated copy; anything else: usage.
Command ParseCommand(const std::vector<std::string>& args);

// The whole installation from the person's process; `window` owns the
// approval prompt (0: none).
base::Error install(uintptr_t window, const Facilities& f);
base::Error elevate(uintptr_t window, const Facilities& f);
// The elevated copy; its exit code.
int systemInstall(const std::vector<std::string>& args, const Facilities& f);
// Unpacks and verifies the embedded release in a new admin folder and runs
// its install-system (with "--owner" when `ownerSid` is given). The folder
// is gone when this returns.
base::Error installRelease(const std::string& ownerSid, const Facilities& f);
base::Error startApp(const Facilities& f);
// The installed version from the uninstall entry; empty when none.
std::string installedVersion(const Facilities& f);
// A message box with no owner, brought to the foreground.
int message(const Facilities& f, const std::string& title, const std::string& text, unsigned style);

// The quiet install's lines and exit code.
int Quiet(const Facilities& f, std::ostream& out, std::ostream& err);

// The program: the dialog (through `dialog`), quiet, the elevated copy or
// the usage box. Returns the exit code.
int Main(const std::vector<std::string>& args, const Facilities& f, std::ostream& out, std::ostream& err,
         const std::function<int()>& dialog);

}  // namespace setup
