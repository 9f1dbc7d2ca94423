// The zenity task dialog under an X server of the test's own: each page is a
// window of its own, the timer ticks while one is up, a navigation replaces
// it, and a window closed by the person is a Cancel that the handler may
// refuse (the page comes back).
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing.h"
#include "internal/platform/td/xvfb.h"
#include "internal/setup/dialog_host.h"

namespace setup {
namespace {

using ::testing::ElementsAre;

// This process's children (zenity is started from the test's thread).
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/children");
    pid_t pid;
    while (f >> pid) out.push_back(pid);
  }
  closedir(d);
  return out;
}

// Closes the page's window as the person would: zenity ends without OK.
void closeWindow() {
  for (pid_t pid : children()) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (comm >> name && name == "zenity") kill(pid, SIGTERM);
  }
}

DialogConfig page(const std::string& instruction, uint32_t flags, std::vector<DialogButton> buttons) {
  DialogConfig c;
  c.title = "Tavilo Setup";
  c.flags = kCallbackTimer | kAllowCancellation | flags;
  c.instruction = instruction;
  c.content = "text";
  c.buttons = std::move(buttons);
  return c;
}

TEST(ZenityDialogHostTest, PagesTimerNavigationAndRefusedClose) {
  if (system("command -v zenity >/dev/null") != 0) GTEST_SKIP() << "zenity is not installed";
  td::Xvfb x(800, 600);
  if (!x.ok()) GTEST_SKIP() << x.why();
  base::ScopedEnv vars;
  vars.Set("DISPLAY", x.display());
  auto host = NewDialogHost();

  const DialogConfig ask = page("ask", 0, {{100, "Install"}});
  const DialogConfig installing = page("installing", kShowMarquee, {});
  const DialogConfig done = page("done", 0, {});
  std::vector<std::string> events;
  std::string shown = "ask";
  int ticks = 0;
  base::Error err = host->Run(ask, [&](uintptr_t w, unsigned n, uintptr_t id, intptr_t) -> intptr_t {
    if (n == kCreated || n == kNavigated) {
      events.push_back((n == kCreated ? "created " : "navigated ") + shown);
      ticks = 0;
      return 0;
    }
    if (n == kTimer) {
      // The second tick on each page closes its window, or moves on.
      if (++ticks != 2) return 0;
      if (shown == "installing" && events.back() == "navigated installing" &&
          std::count(events.begin(), events.end(), "navigated installing") == 2) {
        shown = "done";
        host->Send(w, kNavigatePage, 0, reinterpret_cast<intptr_t>(&done));
        return 0;
      }
      closeWindow();
      return 0;
    }
    events.push_back("click " + std::to_string(id) + " on " + shown);
    if (shown == "ask") {
      shown = "installing";
      host->Send(w, kNavigatePage, 0, reinterpret_cast<intptr_t>(&installing));
      return 1;
    }
    return shown == "installing" ? 1 : 0;  // nothing leaves the installing page
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_THAT(events, ElementsAre("created ask", "click 2 on ask", "navigated installing", "click 2 on installing",
                                  "navigated installing", "navigated done", "click 2 on done"));
}

TEST(ZenityDialogHostTest, NoDesktopIsAnErrorBeforeAnythingShows) {
  base::ScopedEnv vars;
  vars.Unset("DISPLAY");
  vars.Unset("WAYLAND_DISPLAY");
  bool called = false;
  base::Error err = NewDialogHost()->Run(page("ask", 0, {{100, "Install"}}), [&](uintptr_t, unsigned, uintptr_t, intptr_t) {
    called = true;
    return intptr_t{0};
  });
  EXPECT_EQ(err.Text(), "no desktop to show the dialog on");
  EXPECT_FALSE(called);
}

// zenity ends with status 1 both for Cancel and for a display it can't
// open; only the first is a click of Cancel. One that can't start at all
// is the same error.
TEST(ZenityDialogHostTest, ADisplayThatCantBeOpenedOrNoZenityIsNoCancel) {
  if (system("command -v zenity >/dev/null") != 0) GTEST_SKIP() << "zenity is not installed";
  base::TempDir empty;
  struct Case {
    const char* name;
    std::string path;  // PATH, "" to keep it
    std::string want;  // in the error's text
  };
  const Case cases[] = {
      {"display not there", "", "cannot open display: :9999"},
      {"zenity not found", empty.path(), "start zenity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::ScopedEnv vars;
    vars.Set("DISPLAY", ":9999");
    vars.Unset("WAYLAND_DISPLAY");
    if (!c.path.empty()) vars.Set("PATH", c.path);
    std::vector<unsigned> seen;
    base::Error err = NewDialogHost()->Run(page("ask", 0, {{100, "Install"}}),
                                           [&](uintptr_t, unsigned n, uintptr_t, intptr_t) -> intptr_t {
                                             seen.push_back(n);
                                             return 0;
                                           });
    EXPECT_TRUE(base::Is(err, ErrNoDesktop)) << err.Text();
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), kButtonClicked), 0);
  }
}

}  // namespace
}  // namespace setup
