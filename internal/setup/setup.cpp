/*
 * Takes the embedded archive from memory to a machine-wide install, with the work split by rights.
 * install calls installRelease directly when it is already elevated; otherwise elevate starts a
 * second copy, whose systemInstall calls installRelease with the person's SID and reports the
 * result back. Only after that succeeds does the first process write the sign-in entry and start
 * the windowed build. Main picks the route from the arguments, and the steps share one Facilities
 * passed by const reference.
 */
#include "internal/setup/setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "internal/base/clock.h"
#include "internal/base/fd.h"
#include "internal/base/file.h"
#include "internal/base/format.h"
#include "internal/base/version.h"
#include "internal/datafolders/data_folders.h"
#include "internal/platform/dialog/dialog.h"
#include "internal/platform/folders/folders.h"
#include "internal/platform/identities/identities.h"
#include "internal/platform/osversion/osversion.h"
#include "internal/platform/registry/registry.h"
#include "internal/platform/session/session.h"
#include "internal/platform/taskscheduler/taskscheduler.h"
#include "internal/setup/run_program.h"
#include "internal/update/archive.h"

namespace setup {

using platform::registry::Hive;

// install attaches this as the cause of a longer message, so callers must test for it with
// base::Is and not by comparing text. Quiet counts it as a finished install.
const base::Error ErrAccountNotKept = base::Error::New("this PC's existing account wasn't kept");

namespace {

constexpr char kLocalServerVar[] = "TAVILO_LOCAL_SERVER_URL";
constexpr char kLocalAppVar[] = "TAVILO_LOCAL_APP_URL";

// Text of nothing but white space gives "". For " ab\n", b is 1 and e is 2, so two characters are
// kept.
std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string lowerAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string variable(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

base::Error writeArchive(const std::string& path, std::string_view bytes) {
  // O_EXCL makes a file or link already at this path an error, so the archive is always a newly
  // created file.
  base::Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return base::Errorf("write %s: %s", path, std::strerror(errno));
  while (!bytes.empty()) {
    ssize_t n = write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Errorf("write %s: %s", path, std::strerror(errno));
    // write may take fewer bytes than it was given; the view shrinks by what was taken and the
    // loop sends the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  // Closed by hand because a late write error can surface here, which a destructor would lose.
  // release() gives up ownership first, so the descriptor isn't closed twice.
  if (close(fd.release()) != 0) return base::Errorf("write %s: %s", path, std::strerror(errno));
  return {};
}

std::string thisProgram() {
  std::error_code ec;
  // With the error_code a failure doesn't throw but gives an empty path, which elevate later turns
  // into its own error.
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

std::vector<std::string> withOwner(std::vector<std::string> argv, const std::string& owner) {
  if (!owner.empty()) {
    argv.push_back("--owner");
    argv.push_back(owner);
  }
  return argv;
}

}  // namespace

std::string consoleBuild(const env::Environment& e) { return base::JoinPath({e.InstallDir(), e.dir + ".exe"}); }
std::string appBuild(const env::Environment& e) { return base::JoinPath({e.InstallDir(), e.dir + "-app.exe"}); }

// The result mostly holds pointers it doesn't own, and payload stays a view, so the archive's
// bytes must outlive the Facilities.
Facilities DefaultFacilities(const env::Environment& e, std::string_view payload) {
  Facilities f;
  f.env = e;
  f.version = base::Version();
  f.program = thisProgram();
  f.payload = payload;
  f.os = &platform::osversion::Default();
  f.identities = &platform::identities::Default();
  f.registry = &platform::registry::Default();
  f.folders = &platform::folders::Default();
  // Static, so the scheduler outlives every Facilities that points to it; later calls share the
  // same one.
  static std::unique_ptr<platform::TaskScheduler> scheduler = platform::NewTaskScheduler();
  f.scheduler = scheduler.get();
  f.boxes = &platform::dialog::Default();
  f.clock = &base::RealClock();
  f.sessionId = [] { return platform::session::Default().ProcessSessionId(); };
  f.run = RunHidden;
  f.startDetached = StartDetached;
  f.runElevated = [](uintptr_t window, const std::string& program, const std::vector<std::string>& args) {
    return elevate::Run(window, program, args, nullptr);
  };
  f.verify = [](const std::string& path) { return update::VerifyAuthenticode(path); };
  f.trust = update::BuiltInTrust();
  return f;
}

Command ParseCommand(const std::vector<std::string>& args) {
  if (args.empty()) return Command::kDialog;
  if (args[0] == "--system") return Command::kSystem;
  // Only the slash form ignores case: "/QUIET" is quiet, "--QUIET" is usage. A second argument
  // after either also makes it usage.
  if (args.size() == 1 && (args[0] == "--quiet" || lowerAscii(args[0]) == "/quiet")) return Command::kQuiet;
  return Command::kUsage;
}

int message(const Facilities& f, const std::string& title, const std::string& text, unsigned style) {
  return f.boxes->MessageBox(title, text, style | platform::dialog::kSetForeground);
}

base::Error installRelease(const std::string& ownerSid, const Facilities& f) {
  const env::Environment& e = f.env;
  if (f.payload.empty()) return base::Error::New("this setup holds no Tavilo release");
  auto folder = env::AdminFolder(e.dir + "-setup", *f.folders);
  if (!folder.ok()) return base::Errorf("couldn't make a folder to unpack Tavilo: %w", folder.error());
  // The folder and all it holds go on every way out.
  struct RemoveAtEnd {
    std::string path;
    ~RemoveAtEnd() { (void)datafolders::removeTree(path); }
  } removeAtEnd{*folder};

  const std::string archive = base::JoinPath({*folder, "release.zip"});
  const std::string release = base::JoinPath({*folder, "release"});
  RETURN_IF_ERROR(writeArchive(archive, f.payload));
  RETURN_IF_ERROR(update::Unpack(archive, release, e.dir));
  // This check has to stay ahead of the chmod and the run below, so that where signatures are
  // required, no unpacked program starts before the release has passed.
  if (update::SignaturesRequired(e.Name)) {
    if (base::Error err = update::RequireSigned(release, f.verify, f.trust)) {
      return base::Errorf("%w. Nothing was installed", err);
    }
  }
  // Unpacked files are 0644; the console build is run from here.
  const std::string console = base::JoinPath({release, e.dir + ".exe"});
  if (chmod(console.c_str(), 0755) != 0) return base::Errorf("chmod %s: %s", console, std::strerror(errno));
  RunOutcome r = f.run(withOwner({console, "install-system"}, ownerSid));
  if (!r.err) return {};
  std::string text = trim(r.output);
  // The prefix is 9 characters long. "Install: disk full\n" becomes "disk full", which is shown as
  // the message with the exit status kept as its cause. Without any output the exit status is the
  // whole error.
  if (text.starts_with("Install: ")) text = trim(std::string_view(text).substr(9));
  if (text.empty()) return r.err;
  return base::Error::WithCause(text, r.err);
}

base::Error elevate(uintptr_t window, const Facilities& f) {
  // The SID is read here, before elevation, because Windows may run the approved copy under
  // another administrator's account, where the person could no longer be told from the process.
  std::string sid = f.identities->UserSid();
  if (sid.empty()) return base::Error::New("couldn't tell which account runs setup");
  if (f.program.empty()) return base::Error::New("couldn't find the setup program's own file");
  std::vector<std::string> args = {"--system", "--owner", sid};
  if (f.env.Name == "local") {
    // The two addresses travel as arguments, and systemInstall puts them back into its
    // environment. An unset variable is passed as an empty value, which keeps the arguments in
    // pairs.
    args.insert(args.end(), {"--local-server-url", variable(kLocalServerVar), "--local-app-url", variable(kLocalAppVar)});
  }
  base::Error err = f.runElevated(window, f.program, args);
  if (base::Is(err, elevate::ErrCancelled)) {
    return base::Error::New(
        "Windows didn't give administrator approval, so nothing was installed. Run setup again and choose Yes "
        "when Windows asks");
  }
  return err;
}

int systemInstall(const std::vector<std::string>& args, const Facilities& f) {
  std::vector<std::string> rest = args;
  std::string pipe;
  // Takes the first "--report" and its value out before the rest is read as pairs. From
  // {"--owner", "S", "--report", "p"}, pipe becomes "p" and {"--owner", "S"} is left. The bound i
  // + 1 leaves out a "--report" with no value after it.
  for (size_t i = 0; i + 1 < rest.size(); i++) {
    if (rest[i] == "--report") {
      pipe = rest[i + 1];
      rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(i), rest.begin() + static_cast<std::ptrdiff_t>(i) + 2);
      break;
    }
  }
  auto asker = elevate::Connect(pipe);
  // Without a connection there is nobody to report to, so the exit code is the only sign of
  // failure and nothing is installed.
  if (!asker.ok()) return 1;

  base::Error err;
  std::map<std::string, std::string> values;
  // An odd count means a name without its value, so no pair is read and the error below is
  // reported. When a name is repeated, its last value wins.
  if (rest.size() % 2 == 0) {
    for (size_t i = 0; i < rest.size(); i += 2) values[rest[i]] = rest[i + 1];
  }
  if (rest.size() % 2 != 0 || values["--owner"].empty()) {
    err = base::Error::New("setup started without the person it installs for");
  } else {
    if (f.env.Name == "local") {
      // Set before installRelease, because the install-system program started by RunHidden
      // inherits this process's environment.
      setenv(kLocalServerVar, values["--local-server-url"].c_str(), 1);
      setenv(kLocalAppVar, values["--local-app-url"].c_str(), 1);
    }
    err = installRelease(values["--owner"], f);
  }
  // Reached on success as well as failure: the asking process learns the outcome from this report.
  elevate::Report(asker->get(), err);
  return err ? 1 : 0;
}

base::Error startApp(const Facilities& f) {
  const std::string app = appBuild(f.env);
  auto elevated = f.identities->Elevated();
  // If elevation can't be determined, it counts as not elevated and the app is started directly.
  if (!elevated.ok() || !*elevated) return f.startDetached({app, "open-to-add"});
  // An elevated process starts it in the person's session through the task
  // scheduler, so it runs with the person's own rights.
  auto session = f.sessionId();
  // Session 0 is where Windows runs services, with no desktop for the person to see. There, or
  // when the session is unknown, the app isn't started and the install still succeeds.
  if (!session.ok() || *session == 0) return {};
  const std::string task = f.env.AppName + " start";
  // The once at 00:00 schedule only satisfies /create; /run below starts the task right away. /f
  // replaces a leftover task of the same name, and the inner quotes keep a program path with
  // spaces in one piece.
  platform::ToolResult created = f.scheduler->Run({"/create", "/f", "/tn", task, "/sc", "once", "/st", "00:00", "/it",
                                                   "/rl", "limited", "/tr", "\"" + app + "\" open-to-add"});
  if (!created.err) {
    (void)f.scheduler->Run({"/run", "/tn", task});
    // Gives the scheduler a second to start the app before the task is deleted.
    base::SleepOn(*f.clock, std::chrono::seconds(1));
  }
  (void)f.scheduler->Run({"/delete", "/f", "/tn", task});
  return {};
}

// An entry that can't be read gives the same empty string as no entry at all.
std::string installedVersion(const Facilities& f) {
  auto v = f.registry->GetString(Hive::kLocalMachine, f.env.UninstallKey(), "DisplayVersion");
  return v.ok() ? *v : "";
}

base::Error install(uintptr_t window, const Facilities& f) {
  const env::Environment& e = f.env;
  ASSIGN_OR_RETURN(uint32_t build, f.os->BuildNumber());
  // Checked before anything is changed or approval is asked for. Build 17763 passes and 17762 is
  // refused.
  if (build < kFirstSupportedBuild) {
    return base::Errorf(
        "%s needs Windows 10 version 1809 or later, or Windows 11. This PC runs build %d; update Windows, then run "
        "setup again",
        e.AppName, build);
  }
  ASSIGN_OR_RETURN(bool elevated, f.identities->Elevated());
  // Held back until the end, so that a failed hand-over doesn't stop the sign-in entry and the
  // start of the app.
  base::Error notKept;
  if (elevated) {
    // No owner is passed on this route and no hand-over follows, so notKept stays empty.
    RETURN_IF_ERROR(installRelease("", f));
  } else {
    RETURN_IF_ERROR(elevate(window, f));
    // The install is complete from here on: a hand-over that fails still
    // leaves it installed, and the windowed build offers to add the PC.
    RunOutcome handoff = f.run({consoleBuild(e), "handoff-system"});
    if (handoff.err) {
      std::string why = trim(handoff.output);
      if (why.empty()) why = handoff.err.Text();
      notKept = base::Error::WithCause(base::Sprintf("%s couldn't keep this PC's existing account: %s", e.AppName, why),
                                       ErrAccountNotKept);
    }
  }
  // Written to the current user's hive by this process, not by the elevated copy, whose current
  // user may be someone else. The path is quoted because Windows reads the value as a command
  // line.
  RETURN_IF_ERROR(f.registry->SetString(Hive::kCurrentUser, kRunKey, e.AppName, "\"" + appBuild(e) + "\""));
  RETURN_IF_ERROR(startApp(f));
  return notKept;
}

int Quiet(const Facilities& f, std::ostream& out, std::ostream& err) {
  base::Error result = install(0, f);
  // An account that wasn't kept still prints the installed line and exits with 0; its explanation
  // follows on err.
  if (result && !base::Is(result, ErrAccountNotKept)) {
    err << base::Sprintf("%s wasn't installed: %s\n", f.env.AppName, result.Text());
    return 1;
  }
  out << base::Sprintf("Installed %s %s. Run %s add to add this PC to your account.\n", f.env.AppName, f.version,
                       f.env.dir);
  if (result) err << result.Text() << "\n";
  return 0;
}

int Main(const std::vector<std::string>& args, const Facilities& f, std::ostream& out, std::ostream& err,
         const std::function<int()>& dialog) {
  switch (ParseCommand(args)) {
    case Command::kSystem:
      // ParseCommand gives kSystem only when args[0] is "--system", so there is a first element to
      // drop.
      return systemInstall(std::vector<std::string>(args.begin() + 1, args.end()), f);
    case Command::kQuiet:
      return Quiet(f, out, err);
    case Command::kDialog:
      return dialog();
    case Command::kUsage:
      break;
  }
  std::string usage = "Use: " + std::filesystem::path(f.program).filename().string() + " [--quiet]";
  // Also on the terminal: a box needs a desktop, and a script reads stderr.
  err << usage << "\n";
  message(f, f.env.AppName + " Setup", usage, platform::dialog::kIconError);
  // 2 sets wrong arguments apart from a failed install, which exits with 1.
  return 2;
}

}  // namespace setup
