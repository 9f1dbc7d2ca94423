/*
 * Asks the host service for an update check and waits for its outcome, which comes back through
 * the update state file and not through the control call. The time in that file tells a fresh
 * outcome from an old one, so it has to be noted before the request is sent. Copies that don't
 * update themselves get an explanation and exit code 0 without the service being contacted.
 */
#include "internal/autoupdate/update_command.h"

#include <cstdio>

#include "internal/base/format.h"
#include "internal/base/version.h"
#include "internal/platform/services/services.h"

namespace autoupdate {

base::Error controlHostService(uint32_t code, const env::Environment& e) {
  ASSIGN_OR_RETURN(auto scm, platform::services::Default().Connect());
  ASSIGN_OR_RETURN(auto service, scm->Open(e.dir + "-host"));
  auto status = service->Control(code);
  return status.ok() ? base::Error() : status.error();
}

std::string installCommand() { return TAVILO_INSTALL_COMMAND; }
std::string vendorWebsite() { return TAVILO_VENDOR_WEBSITE; }

int checkForUpdates(const env::Environment& e, CommandDeps d) {
  // Flushing after each text puts the version line on screen before a wait that can last minutes.
  auto write = [](std::FILE* f) {
    return [f](std::string_view text) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fflush(f);
    };
  };
  if (!d.clock) d.clock = &base::RealClock();
  if (!d.control) d.control = [&e](uint32_t code) { return controlHostService(code, e); };
  if (!d.readState) d.readState = [&e] { return readUpdateState(updateStatePath(e)); };
  if (!d.systemInstalled) d.systemInstalled = [&e] { return e.SystemInstalled(); };
  if (!d.out) d.out = write(stdout);
  if (!d.err) d.err = write(stderr);

  d.out(base::Sprintf("%s %s\n", e.AppName, base::Version()));
  if (e.Name != "production" && e.Name != "staging") {
    d.out("Local builds don't update themselves.\n");
    return 0;
  }
  if (!d.systemInstalled()) {
    d.out("This copy doesn't update itself. Install Tavilo to keep it up to date: " + installCommand() + "\n");
    return 0;
  }
  // Noted after the request, a quick check's outcome could already be in it and would then never
  // count as new. A missing file gives the zero time, so the first state written counts.
  const base::WallTime before = d.readState().Checked;
  if (base::Error err = d.control(kControlCheckForUpdates)) {
    d.err(base::Sprintf("Couldn't reach the %s service: %v\n", e.AppName, err));
    return 1;
  }
  const Names names{e.AppName, vendorWebsite()};
  const base::SteadyTime deadline = d.clock->Now() + kCommandWait;
  for (;;) {
    datafolders::UpdateState s = d.readState();
    // The two states left out are steps of a check still under way. "installing" and "failed" do
    // end the wait.
    if (s.Checked > before && s.State != "checking" && s.State != "downloading") {
      d.out(describeUpdate(s, names) + "\n");
      return 0;
    }
    // Tested after the read, so the state is looked at once more when the deadline has come.
    if (d.clock->Now() >= deadline) break;
    base::SleepOn(*d.clock, kCommandPoll);
  }
  d.err(base::Sprintf("The %s service didn't finish checking for updates. It tries again on its own.\n", e.AppName));
  return 1;
}

}  // namespace autoupdate
