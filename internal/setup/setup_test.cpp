/*
 * Checks the setup itself over fakes: its command line, unpacking and verifying the release,
 * elevation, handing over an existing account, starting the app, and the lines printed in quiet
 * mode. The fixture builds a signed release in a temporary folder and fills a Facilities whose
 * functions record the programs they are asked to run instead of running them. Tests change
 * fixture members such as session_, onRun_ and elevateErr_, which the recorded functions read when
 * called, then compare the recorded argument lists. An elevation that succeeds here stands for an
 * elevated copy that did its work, so runs_ then holds just what the first process ran.
 */
#include "internal/setup/setup.h"

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/clock.h"
#include "internal/base/file.h"
#include "internal/base/testing.h"
#include "internal/platform/authenticode/authenticode.h"
#include "internal/platform/dialog/fake_dialog.h"
#include "internal/platform/folders/fake_folders.h"
#include "internal/platform/identities/fake_identities.h"
#include "internal/platform/osversion/fake_osversion.h"
#include "internal/platform/registry/fake_registry.h"
#include "internal/platform/taskscheduler/fake_taskscheduler.h"
#include "internal/update/release_maker.h"

namespace setup {
namespace {

namespace fs = std::filesystem;
using platform::registry::Hive;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Argv = std::vector<std::string>;

// The slash form ignores case while the dash form must match exactly, and either must stand alone.
// --system has to come first; what follows it doesn't change the command.
TEST(ParseCommandTest, Table) {
  struct Case {
    Argv args;
    Command want;
  } cases[] = {
      {{}, Command::kDialog},
      {{"--quiet"}, Command::kQuiet},
      {{"/quiet"}, Command::kQuiet},
      {{"/QUIET"}, Command::kQuiet},
      {{"/Quiet"}, Command::kQuiet},
      {{"--QUIET"}, Command::kUsage},
      {{"--quiet", "x"}, Command::kUsage},
      {{"/quiet", "/quiet"}, Command::kUsage},
      {{"quiet"}, Command::kUsage},
      {{"--system"}, Command::kSystem},
      {{"--system", "--owner", "S-1-5-21-1"}, Command::kSystem},
      {{"--owner", "S-1-5-21-1", "--system"}, Command::kUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(ParseCommand(c.args), c.want);
  }
}

// The facilities over fakes, in a machine root of the test's own: the
// Windows folder (for the admin folder) and Program Files under it.
class SetupTest : public ::testing::Test {
 protected:
  // Also called again from inside a test to rebuild the facilities, so it must work on a fixture
  // that was already used.
  void SetUp() override {
    vars_.Set("ProgramFiles", dir_.Path("Program Files"));
    vars_.Set("TAVILO_LOCAL_SERVER_URL", "http://localhost:8787");
    vars_.Set("TAVILO_LOCAL_APP_URL", "http://app.localhost:8787");
    fs::create_directories(temp());
    folders_.SetWindowsDir(dir_.Path("Windows"));
    // On the first call there is no verifier yet, so useEnvironment leaves verifier and trust
    // alone and the end of SetUp sets them from the maker just made.
    useEnvironment("production");
    f_.version = "0.2.0";
    f_.program = "/opt/setup/TaviloSetup";
    f_.os = &os_;
    f_.identities = &ids_;
    f_.registry = &reg_;
    f_.folders = &folders_;
    f_.scheduler = &scheduler_;
    f_.boxes = &boxes_;
    f_.clock = &clock_;
    f_.sessionId = [this]() -> base::Result<uint32_t> { return session_; };
    f_.run = [this](const Argv& argv) {
      runs_.push_back(argv);
      // What install-system sees of its release while it runs.
      if (argv.size() > 1 && argv[1] == "install-system") unpackedSeen_ = access(argv[0].c_str(), X_OK) == 0;
      // With no onRun_ each program succeeds and prints nothing.
      return onRun_ ? onRun_(argv) : RunOutcome{};
    };
    f_.startDetached = [this](const Argv& argv) {
      starts_.push_back(argv);
      return startErr_;
    };
    f_.runElevated = [this](uintptr_t window, const std::string& program, const Argv& args) {
      // Window, program and arguments go into one flat list, the window as decimal text, so a test
      // can compare the whole call at once.
      Argv call{std::to_string(window), program};
      call.insert(call.end(), args.begin(), args.end());
      elevations_.push_back(call);
      return elevateErr_;
    };
    verifier_ = platform::authenticode::NewVerifier(maker_->root.Pem());
    // Looks up verifier_ at each call, so a test that replaces the verifier needn't set f_.verify
    // again.
    f_.verify = [this](const std::string& path) { return update::VerifyAuthenticode(path, *verifier_); };
    f_.trust = maker_->trust;
  }

  // The environment, and a release for its folder name signed by the
  // publisher under the trusted root.
  void useEnvironment(const std::string& name) {
    f_.env = env::Select(name);
    // A folder per environment keeps the releases apart. The file names in the release come from
    // the environment's folder name.
    maker_ = std::make_unique<update::ReleaseMaker>(dir_.Path("maker-" + name), f_.env.dir);
    fs::create_directories(maker_->workDir);
    payload_ = *base::ReadFile(maker_->Make("0.2.0").archive);
    f_.payload = payload_;
    // A new maker brings its own signing root, so verifier and trust must follow it or the new
    // release would be checked against the old root.
    if (verifier_) {
      verifier_ = platform::authenticode::NewVerifier(maker_->root.Pem());
      f_.trust = maker_->trust;
    }
  }

  // The admin folder for unpacking is made here; SetUp creates the parent in advance so that
  // leftInTemp can list it even when nothing was unpacked.
  std::string temp() const { return dir_.Path("Windows/Temp"); }
  std::vector<std::string> leftInTemp() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(temp())) out.push_back(e.path().filename().string());
    return out;
  }
  std::string app() const { return dir_.Path("Program Files/" + f_.env.AppName + "/" + f_.env.dir + "-app.exe"); }
  std::string console() const { return dir_.Path("Program Files/" + f_.env.AppName + "/" + f_.env.dir + ".exe"); }

  base::TempDir dir_;
  base::ScopedEnv vars_;
  platform::osversion::FakeOsVersion os_;
  platform::identities::FakeIdentities ids_;
  platform::registry::FakeRegistry reg_;
  platform::folders::FakeFolders folders_;
  platform::FakeTaskScheduler scheduler_;
  platform::dialog::FakeDialogs boxes_;
  base::FakeClock clock_;
  uint32_t session_ = 1;
  std::unique_ptr<update::ReleaseMaker> maker_;
  std::unique_ptr<platform::authenticode::Verifier> verifier_;
  std::string payload_;
  Facilities f_;
  std::function<RunOutcome(const Argv&)> onRun_;
  std::vector<Argv> runs_, starts_, elevations_;
  base::Error startErr_, elevateErr_;
  // Whether install-system's program was executable at the moment it was started; the folder is
  // gone by the time a test could look.
  bool unpackedSeen_ = false;
};

// Follows one release from unpacking to clean-up: the program runs out of a new folder under Temp
// made with the admin folder's access rights, and the folder is gone on return.
TEST_F(SetupTest, InstallReleaseRunsTheUnpackedInstallSystemAndRemovesItsFolder) {
  ASSERT_FALSE(installRelease("S-1-5-21-7", f_));
  ASSERT_EQ(runs_.size(), 1u);
  const Argv& argv = runs_[0];
  ASSERT_EQ(argv.size(), 4u);
  // The folder's name has a varying end, so the test checks its fixed beginning and the path
  // inside it separately.
  EXPECT_THAT(argv[0], HasSubstr(temp() + "/tavilo-setup-"));
  EXPECT_TRUE(argv[0].ends_with("/release/tavilo.exe")) << argv[0];
  EXPECT_THAT(Argv(argv.begin() + 1, argv.end()), ElementsAre("install-system", "--owner", "S-1-5-21-7"));
  EXPECT_TRUE(unpackedSeen_);
  ASSERT_EQ(folders_.created().size(), 1u);
  EXPECT_EQ(folders_.created()[0].sddl, env::kAdminFolderSddl);
  EXPECT_THAT(leftInTemp(), ElementsAre());

  // Without an owner, none is passed.
  runs_.clear();
  // An empty owner drops the whole --owner pair rather than passing an empty value.
  ASSERT_FALSE(installRelease("", f_));
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_THAT(Argv(runs_[0].begin() + 1, runs_[0].end()), ElementsAre("install-system"));
}

// Walks through the failures in the order the installation can meet them, from a missing payload
// to install-system's own error. In all of them the temporary folder must be gone afterwards.
TEST_F(SetupTest, InstallReleaseFailures) {
  auto otherRoot = platform::authenticode::TestAuthority::New("Another Root");
  struct Case {
    std::string name;
    // Applied after the loop has put everything back to a working state, so a case changes just
    // the one thing it is about.
    std::function<void()> arrange;
    std::string want;
    bool ran;  // install-system was started
  } cases[] = {
      {"no payload", [&] { f_.payload = {}; }, "this setup holds no Tavilo release", false},
      {"no folder", [&] { folders_.FailCreate(base::Error::New("disk full")); },
       "couldn't make a folder to unpack Tavilo: disk full", false},
      {"not a zip", [&] { f_.payload = "not an archive"; }, "the download doesn't match its manifest: ", false},
      {"another root",
       [&] { verifier_ = platform::authenticode::NewVerifier(otherRoot.Pem()); },
       "tavilo-app.exe isn't signed by Tavilo Test Publisher: it has no valid signature", false},
      {"another publisher",
       [&] { f_.trust.publisher = "Someone Else"; },
       "tavilo-app.exe isn't signed by Someone Else: it is signed by someone else (Tavilo Test Publisher). Nothing was "
       "installed",
       false},
      {"install-system's own text",
       [&] { onRun_ = [](const Argv&) { return RunOutcome{base::Error::New("exit status 1"), "Install: the disk is full\r\n"}; }; },
       "the disk is full", true},
      {"install-system silent",
       [&] { onRun_ = [](const Argv&) { return RunOutcome{base::Error::New("exit status 3"), " \n"}; }; },
       "exit status 3", true},
      {"install-system without the prefix",
       [&] { onRun_ = [](const Argv&) { return RunOutcome{base::Error::New("exit status 1"), "  segfault\n"}; }; },
       "segfault", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so whatever an earlier case may have changed is restored first:
    // payload, trust, verifier, the folder failure and the program's answer.
    runs_.clear();
    onRun_ = nullptr;
    folders_.FailCreate({});
    f_.payload = payload_;
    f_.trust = maker_->trust;
    verifier_ = platform::authenticode::NewVerifier(maker_->root.Pem());
    c.arrange();
    base::Error err = installRelease("S-1-5-21-7", f_);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Text(), HasSubstr(c.want));
    // Picks out the signature cases by their text; these errors must also say that nothing was
    // installed.
    if (c.want.find("signed") != std::string::npos) {
      EXPECT_TRUE(err.Text().ends_with(". Nothing was installed"));
    }
    // Once install-system ran, its output is the whole message, without the prefix and outer white
    // space: "Install: the disk is full\r\n" becomes "the disk is full". Output that is blank,
    // like " \n", gives way to the exit status.
    if (c.ran) {
      EXPECT_EQ(err.Text(), c.want);
    }
    EXPECT_EQ(runs_.size(), c.ran ? 1u : 0u);
    EXPECT_THAT(leftInTemp(), ElementsAre());
  }
}

// An unsigned release installs in the local environment and is refused in staging.
TEST_F(SetupTest, LocalBuildNeedsNoSignatures) {
  useEnvironment("local");
  std::string zip = dir_.Path("unsigned.zip");
  ASSERT_FALSE(update::MakeZip(zip, {{"tavilo-local.exe", "console"}, {"tavilo-local-app.exe", "windowed"}}));
  payload_ = *base::ReadFile(zip);
  // Set again because useEnvironment had pointed the payload at the signed release.
  f_.payload = payload_;
  ASSERT_FALSE(installRelease("", f_));
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_TRUE(runs_[0][0].ends_with("/release/tavilo-local.exe"));

  // The same release is refused by every other build.
  useEnvironment("staging");
  // The files carry staging's names, so the missing signature is what stops the installation and
  // not a wrong name.
  ASSERT_FALSE(update::MakeZip(zip + "2", {{"tavilo-staging.exe", "console"}, {"tavilo-staging-app.exe", "windowed"}}));
  payload_ = *base::ReadFile(zip + "2");
  f_.payload = payload_;
  base::Error err = installRelease("", f_);
  EXPECT_EQ(err.Text(), "tavilo-staging-app.exe isn't signed by Tavilo Test Publisher: it has no valid signature. Nothing was installed");
  // Still the one run from the local installation above.
  EXPECT_EQ(runs_.size(), 1u);
  EXPECT_THAT(leftInTemp(), ElementsAre());
}

TEST_F(SetupTest, WindowsBuildBefore1809IsRefused) {
  // One build below the limit: 17762 is refused, 17763 passes.
  os_.SetBuild(17762);
  base::Error err = install(0, f_);
  EXPECT_EQ(err.Text(),
            "Tavilo needs Windows 10 version 1809 or later, or Windows 11. This PC runs build 17762; update Windows, "
            "then run setup again");
  // The check comes before elevation, so nobody is asked for approval in vain.
  EXPECT_TRUE(elevations_.empty());
  EXPECT_TRUE(runs_.empty());

  os_.SetBuild(17763);
  EXPECT_FALSE(install(0, f_));
}

// The path without elevation: the window is passed on as the prompt's owner, the elevated copy
// gets the person's SID as owner, and afterwards this process hands the account over, writes the
// start entry and starts the app.
TEST_F(SetupTest, PersonsInstallElevatesHandsOverAndStartsTheApp) {
  useEnvironment("local");
  ids_.user = "S-1-5-21-1-2-3-1001";
  ASSERT_FALSE(install(42, f_));
  ASSERT_EQ(elevations_.size(), 1u);
  EXPECT_THAT(elevations_[0],
              ElementsAre("42", "/opt/setup/TaviloSetup", "--system", "--owner", "S-1-5-21-1-2-3-1001",
                          "--local-server-url", "http://localhost:8787", "--local-app-url", "http://app.localhost:8787"));
  // The elevated copy did the install; this process only hands over.
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_THAT(runs_[0], ElementsAre(console(), "handoff-system"));
  // The path is quoted because it contains spaces, as in Program Files.
  EXPECT_EQ(*reg_.GetString(Hive::kCurrentUser, kRunKey, "Tavilo Local"), "\"" + app() + "\"");
  ASSERT_EQ(starts_.size(), 1u);
  EXPECT_THAT(starts_[0], ElementsAre(app(), "open-to-add"));
  // The task scheduler is for an elevated setup; this one starts the app directly.
  EXPECT_TRUE(scheduler_.Calls().empty());
}

TEST_F(SetupTest, ProductionElevationCarriesNoLocalUrls) {
  // SetUp has set both local URLs in the environment, so their absence here comes from the
  // production environment and not from missing values.
  ASSERT_FALSE(install(0, f_));
  ASSERT_EQ(elevations_.size(), 1u);
  EXPECT_THAT(elevations_[0], ElementsAre("0", "/opt/setup/TaviloSetup", "--system", "--owner", ids_.user));
}

TEST_F(SetupTest, ElevatedSetupInstallsInItsOwnProcessWithoutOwnerOrHandOver) {
  ids_.elevated = true;
  // The installation waits on the fake clock before it deletes the task, so it needs a thread of
  // its own while the test moves the time.
  std::thread t([&] { EXPECT_FALSE(install(0, f_)); });
  // The task scheduler starts the app in the person's session, and the task
  // goes a second after it ran.
  ASSERT_TRUE(base::Eventually([&] { return scheduler_.Calls().size() == 2; }));
  // The second counts from when the install reads the clock, after the call.
  ASSERT_TRUE(clock_.AwaitWaiting());
  // At 999 ms the task must still exist, with just the create and run calls made. One more
  // millisecond completes the second and lets the deletion through.
  clock_.Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(scheduler_.Calls().size(), 2u);
  clock_.Advance(std::chrono::milliseconds(1));
  t.join();
  EXPECT_TRUE(elevations_.empty());
  // The one run is install-system with no owner, and no handoff-system comes after it.
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_THAT(Argv(runs_[0].begin() + 1, runs_[0].end()), ElementsAre("install-system"));
  EXPECT_THAT(scheduler_.Calls(),
              ElementsAre("/create /f /tn Tavilo start /sc once /st 00:00 /it /rl limited /tr \"" + app() +
                              "\" open-to-add",
                          "/run /tn Tavilo start", "/delete /f /tn Tavilo start"));
  EXPECT_TRUE(starts_.empty());
  EXPECT_TRUE(reg_.GetString(Hive::kCurrentUser, kRunKey, "Tavilo").ok());
}

TEST_F(SetupTest, ElevatedStartWithoutAnInteractiveSessionStartsNothing) {
  ids_.elevated = true;
  // Session 0 has no interactive user, so there is nowhere to show the app. The call list checked
  // at the end also proves that this first startApp reached no scheduler.
  session_ = 0;
  EXPECT_FALSE(startApp(f_));
  // The creation fails, so /run is missing from the calls while /delete still follows.
  scheduler_.FailOn("/create", base::Error::New("exit status 1"), "ERROR: Access is denied.");
  session_ = 2;
  // A failed creation runs no task, still deletes it, and is no failure.
  EXPECT_FALSE(startApp(f_));
  EXPECT_THAT(scheduler_.Calls(), ElementsAre(HasSubstr("/create"), "/delete /f /tn Tavilo start"));
  EXPECT_TRUE(starts_.empty());
}

// Each case stops install at another step, and the error must carry that step's own text to the
// user.
TEST_F(SetupTest, InstallFailures) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string want;
  } cases[] = {
      {"approval refused", [&] { elevateErr_ = elevate::ErrCancelled; },
       "Windows didn't give administrator approval, so nothing was installed. Run setup again and choose Yes when "
       "Windows asks"},
      {"elevated copy failed", [&] { elevateErr_ = base::Error::New("it stopped (exit 3)"); }, "it stopped (exit 3)"},
      {"start", [&] { startErr_ = base::Error::New("start x: No such file or directory"); },
       "start x: No such file or directory"},
      // Last: the registry keeps its refusal.
      {"start entry", [&] { reg_.DenyAccess(Hive::kCurrentUser, kRunKey); }, "Access is denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilds environment, release and facilities for the case. The fake registry is the same
    // object throughout, which is why the refused start entry has to be last.
    SetUp();
    elevateErr_ = startErr_ = {};
    c.arrange();
    base::Error err = install(0, f_);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Text(), HasSubstr(c.want));
    // These aren't failed hand-overs. With ErrAccountNotKept in them the dialog would show the
    // installed page instead of the error.
    EXPECT_FALSE(base::Is(err, ErrAccountNotKept));
  }
}

// A hand-over that fails after the install went through: installed, the
// account not kept, and the app still set up to add the PC again.
TEST_F(SetupTest, FailedHandOverStillCountsAsInstalled) {
  // Without elevation the hand-over is the one program this process runs itself, so failing each
  // run fails exactly that step. The spaces around the text are trimmed from the message.
  onRun_ = [](const Argv&) { return RunOutcome{base::Error::New("exit status 1"), "  the service isn't answering\n"}; };
  base::Error err = install(0, f_);
  ASSERT_TRUE(base::Is(err, ErrAccountNotKept));
  EXPECT_EQ(err.Text(), "Tavilo couldn't keep this PC's existing account: the service isn't answering");
  // The start entry is written and the app started although the hand-over failed.
  EXPECT_TRUE(reg_.GetString(Hive::kCurrentUser, kRunKey, "Tavilo").ok());
  EXPECT_EQ(starts_.size(), 1u);

  std::ostringstream out, errOut;
  // The quiet mode treats it the same way: exit code 0 and the installed line on the output, with
  // the reason on the error stream.
  EXPECT_EQ(Quiet(f_, out, errOut), 0);
  EXPECT_EQ(out.str(), "Installed Tavilo 0.2.0. Run tavilo add to add this PC to your account.\n");
  EXPECT_EQ(errOut.str(), "Tavilo couldn't keep this PC's existing account: the service isn't answering\n");
}

TEST_F(SetupTest, QuietLines) {
  std::ostringstream out, err;
  // The last argument stands for the dialog. Its 99 would come back as the exit code if a quiet
  // run opened it.
  EXPECT_EQ(Main({"/QUIET"}, f_, out, err, [] { return 99; }), 0);
  EXPECT_EQ(out.str(), "Installed Tavilo 0.2.0. Run tavilo add to add this PC to your account.\n");
  EXPECT_EQ(err.str(), "");

  elevateErr_ = elevate::ErrCancelled;
  // Clears the line of the first run. err needs no clearing, since it was just found empty.
  out.str("");
  EXPECT_EQ(Main({"--quiet"}, f_, out, err, [] { return 99; }), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(),
            "Tavilo wasn't installed: Windows didn't give administrator approval, so nothing was installed. Run setup "
            "again and choose Yes when Windows asks\n");
  // Quiet mode reports through the streams alone, even when it fails.
  EXPECT_TRUE(boxes_.History().empty());
}

// Arguments that match no command give exit code 2 and the usage text, both on the error stream
// and in a box, without opening the dialog or asking for elevation.
TEST_F(SetupTest, OtherArgumentsShowTheUsageBox) {
  boxes_.Script("Tavilo Setup", platform::dialog::kIdOk);
  for (Argv args : {Argv{"--QUIET"}, Argv{"--quiet", "x"}, Argv{"/install"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    std::ostringstream out, err;
    int dialogs = 0;
    EXPECT_EQ(Main(args, f_, out, err, [&] { return ++dialogs; }), 2);
    EXPECT_EQ(err.str(), "Use: TaviloSetup [--quiet]\n");
    EXPECT_EQ(dialogs, 0);
    EXPECT_TRUE(elevations_.empty());
  }
  auto shown = boxes_.History();
  // One box for each of the three argument lists.
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].title, "Tavilo Setup");
  EXPECT_EQ(shown[0].text, "Use: TaviloSetup [--quiet]");
  EXPECT_EQ(shown[0].style, platform::dialog::kIconError | platform::dialog::kSetForeground);

  std::ostringstream out, err;
  // Without arguments Main runs the dialog and passes its code on unchanged.
  EXPECT_EQ(Main({}, f_, out, err, [] { return 7; }), 7);
}

// Calls systemInstall with what follows --system on the elevated copy's command line. A missing,
// empty or valueless owner and an unknown name all give 1 before any program is run.
TEST_F(SetupTest, ElevatedCopyArguments) {
  useEnvironment("local");
  // Cleared so that the URLs read at the end can have come from the arguments alone.
  vars_.Unset("TAVILO_LOCAL_SERVER_URL");
  vars_.Unset("TAVILO_LOCAL_APP_URL");
  struct Case {
    Argv args;
    int code;
    Argv installArgs;  // after the program; empty: not run
  } cases[] = {
      {{"--owner", "S-1-5-21-9"}, 0, {"install-system", "--owner", "S-1-5-21-9"}},
      // A later pair of the same name wins.
      {{"--owner", "S-1-5-21-1", "--owner", "S-1-5-21-2"}, 0, {"install-system", "--owner", "S-1-5-21-2"}},
      {{}, 1, {}},
      {{"--owner", ""}, 1, {}},
      {{"--owner"}, 1, {}},
      {{"--owner", "S-1-5-21-9", "--x"}, 1, {}},
      // A report pipe that setup didn't make: nothing is done.
      {{"--owner", "S-1-5-21-9", "--report", "/tmp/not-ours"}, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Shared by the cases, so an earlier run would otherwise hide that a refused one ran nothing.
    runs_.clear();
    EXPECT_EQ(systemInstall(c.args, f_), c.code);
    if (c.installArgs.empty()) {
      EXPECT_TRUE(runs_.empty());
    } else {
      ASSERT_EQ(runs_.size(), 1u);
      EXPECT_EQ(Argv(runs_[0].begin() + 1, runs_[0].end()), c.installArgs);
    }
  }

  // The local URLs reach the programs the copy starts.
  std::string seen;
  // Reads the variable while install-system is being run, which shows that the URL was set before
  // the program started and not just by the time systemInstall returned.
  onRun_ = [&](const Argv&) {
    const char* v = std::getenv("TAVILO_LOCAL_APP_URL");
    seen = v ? v : "(unset)";
    return RunOutcome{};
  };
  EXPECT_EQ(systemInstall({"--owner", "S-1-5-21-9", "--local-server-url", "http://localhost:1", "--local-app-url",
                           "http://localhost:2"},
                          f_),
            0);
  EXPECT_EQ(seen, "http://localhost:2");
  EXPECT_STREQ(std::getenv("TAVILO_LOCAL_SERVER_URL"), "http://localhost:1");
}

TEST_F(SetupTest, InstalledVersionComesFromTheUninstallEntry) {
  // No uninstall entry means nothing is installed, given as an empty string and not as an error;
  // MakePages then asks the first-installation question.
  EXPECT_EQ(installedVersion(f_), "");
  ASSERT_FALSE(reg_.SetString(Hive::kLocalMachine, f_.env.UninstallKey(), "DisplayVersion", "0.1.9"));
  EXPECT_EQ(installedVersion(f_), "0.1.9");
}

}  // namespace
}  // namespace setup
