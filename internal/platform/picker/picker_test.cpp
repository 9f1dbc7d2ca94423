/*
 * Holds the zenity picker and the fake to the same contract. Each backing offers the same verbs
 * for preparing an outcome, so a typed test sets one up, makes the blocking call and checks the
 * Outcome. On the zenity side the verbs write a shell script under the program's name, so real
 * processes, pipes and signals are exercised without a display. Two further tests cover what only
 * a process has: a missing program and inherited signal state.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/testing.h"
#include "internal/platform/picker/fake_picker.h"
#include "internal/platform/picker/picker.h"

namespace platform::picker {
namespace {

// The zenity backing runs a zenity of the test's own, first on PATH.
struct ZenityBacking {
  base::TempDir tmp;
  base::ScopedEnv env;
  // The system directories stay on PATH because the scripts run commands such as sleep from there.
  ZenityBacking() { env.Set("PATH", tmp.path() + ":/usr/bin:/bin"); }
  Picker& get() { return Default(); }
  // The script first records its own process id, which opened() and gone() read, and then runs
  // `body`. The stream is closed at the end of its statement, since a file still open for writing
  // can't be executed; the mode matters because the picker looks for an executable file.
  void script(const std::string& body) {
    std::string p = tmp.Path(kProgram);
    std::ofstream(p) << "#!/bin/sh\necho $$ > " << tmp.Path("pid") << "\n" << body << "\n";
    chmod(p.c_str(), 0755);
  }
  // printf turns each \n into a line end, giving one path a line as the picker expects. The paths
  // sit inside a quoted format string, so they must hold no quote, backslash or percent sign.
  void Choose(const std::vector<std::string>& paths) {
    std::string body = "printf '";
    for (const auto& p : paths) body += p + "\\n";
    script(body + "'");
  }
  void Close() { script("exit 1"); }
  void Fail() { script("exit 5"); }
  // The sleep may be a child of the shell that holds the pipe open, so a withdrawal has to kill
  // the group, or the call would last the full 30 seconds.
  void StayOpen() { script("sleep 30"); }
  // The shell creates the file before echo fills it, so existing is not enough: a digit and the
  // line end make at least two bytes.
  bool opened() { return std::filesystem::exists(tmp.Path("pid")) && base::ReadFile(tmp.Path("pid"))->size() > 1; }
  // The dialog's process is gone.
  bool gone() {
    // Signal 0 only asks whether the process exists. A zombie still does, so this is true only
    // after the reaping.
    auto pid = base::ReadFile(tmp.Path("pid"));
    return pid.ok() && kill(std::stoi(*pid), 0) != 0;
  }
};

struct FakeBacking {
  FakePicker fake;
  Picker& get() { return fake; }
  // Only prepares the answers, as it can't tell which dialog will follow: "/a" and "/b" leave
  // `files` as ["/a","/b"] and `folder` as /a. The test passes the fitting one to fake.Answer.
  // Nothing is escaped, so paths must hold no quote or backslash.
  void Choose(const std::vector<std::string>& paths) {
    std::string out = "[";
    for (size_t i = 0; i < paths.size(); i++) out += (i ? ",\"" : "\"") + paths[i] + "\"";
    folder = paths.empty() ? "" : paths[0];
    files = out + "]";
  }
  void Close() { fake.Answer(""); }
  void Fail() { fake.Answer("", base::Error::New("file chooser exited with status 5")); }
  void StayOpen() { fake.StayOpen(); }
  bool opened() { return !fake.shown().empty(); }
  bool gone() { return true; }
  std::string files, folder;
};

template <class B>
class PickerContract : public ::testing::Test {
 protected:
  B backing;
};
using Backings = ::testing::Types<ZenityBacking, FakeBacking>;
TYPED_TEST_SUITE(PickerContract, Backings);

TYPED_TEST(PickerContract, ChosenFilesComeAsOneJsonArray) {
  const std::vector<std::string> paths{"/home/ann/one.txt", "/home/ann/tw\xc3\xb6 \xe2\x82\xac.pdf"};
  this->backing.Choose(paths);
  // Compiled for the fake alone; the zenity backing has no such members, and its Choose is
  // complete by itself.
  if constexpr (std::is_same_v<TypeParam, FakeBacking>) this->backing.fake.Answer(this->backing.files);
  std::stop_source never;
  Outcome o = this->backing.get().Files(true, never.get_token());
  EXPECT_FALSE(o.withdrawn);
  EXPECT_FALSE(o.error);
  EXPECT_EQ(o.output, "[\"/home/ann/one.txt\",\"/home/ann/tw\xc3\xb6 \xe2\x82\xac.pdf\"]");
}

TYPED_TEST(PickerContract, ChosenFolderComesAsItsPath) {
  this->backing.Choose({"/home/ann/My Folder"});
  if constexpr (std::is_same_v<TypeParam, FakeBacking>) this->backing.fake.Answer(this->backing.folder);
  std::stop_source never;
  Outcome o = this->backing.get().Folder(never.get_token());
  EXPECT_FALSE(o.error);
  EXPECT_EQ(o.output, "/home/ann/My Folder");
}

TYPED_TEST(PickerContract, ClosedWithoutAChoiceAndFailure) {
  std::stop_source never;
  this->backing.Close();
  Outcome closed = this->backing.get().Files(false, never.get_token());
  EXPECT_FALSE(closed.withdrawn);
  EXPECT_FALSE(closed.error);
  EXPECT_EQ(closed.output, "");
  this->backing.Fail();
  Outcome failed = this->backing.get().Folder(never.get_token());
  EXPECT_EQ(failed.error.Text(), "file chooser exited with status 5");
  EXPECT_EQ(failed.output, "");
}

TYPED_TEST(PickerContract, WithdrawnClosesTheDialog) {
  this->backing.StayOpen();
  std::stop_source stop;
  // Waits for the dialog to open before stopping, so the zenity case kills a running process and
  // not one about to start.
  std::jthread withdraw([&] {
    EXPECT_TRUE(base::Eventually([&] { return this->backing.opened(); }));
    stop.request_stop();
  });
  Outcome o = this->backing.get().Files(true, stop.get_token());
  EXPECT_TRUE(o.withdrawn);
  EXPECT_FALSE(o.error);
  EXPECT_EQ(o.output, "");
  EXPECT_TRUE(this->backing.gone()) << "the dialog's process is killed and reaped";
}

TEST(ZenityPicker, MissingProgramIsAClearError) {
  base::TempDir empty;
  base::ScopedEnv env;
  // The empty directory is the whole PATH, so a zenity installed on the machine isn't found.
  env.Set("PATH", empty.path());
  std::stop_source never;
  base::Error err = Default().Files(false, never.get_token()).error;
  EXPECT_EQ(err.Text(), "zenity is not installed, so nothing can be chosen here");
  EXPECT_TRUE(base::Is(err, ErrNotInstalled)) << "callers tell a missing program from a failed dialog";
}

// The agent blocks the stop signals in its threads and ignores SIGPIPE;
// the dialog must not inherit that, or a desktop's logout (SIGHUP, SIGTERM)
// would leave it on the screen.
TEST(ZenityPicker, DialogStartsWithDefaultSignals) {
  ZenityBacking b;
  b.script("kill -TERM $$; echo /still/running");
  sigset_t stops, old;
  sigemptyset(&stops);
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&stops, sig);
  // The child inherits this thread's mask and the process's ignored signals. If either outlived
  // the exec, the script's TERM to itself would have no effect and it would print its line and
  // exit with 0.
  pthread_sigmask(SIG_BLOCK, &stops, &old);
  struct sigaction ignore{}, before{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGTERM, &ignore, &before);
  std::stop_source never;
  Outcome o = b.get().Files(false, never.get_token());
  // Put back before the check, so later tests run with the earlier signal handling.
  sigaction(SIGTERM, &before, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(o.error.Text(), "file chooser ended by signal 15") << o.output;
}

}  // namespace
}  // namespace platform::picker
