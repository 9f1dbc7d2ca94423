// What a signed-in desktop gives the machine-wide install, for the machine
// rig: run as root, `session_stand_in logind UID` keeps a system bus with a
// logind of its own that names one active console session of UID; run as
// the signed-in user, `session_stand_in tray` keeps that user's session bus
// with a StatusNotifierWatcher and a notification server, and looks at the
// registered item as a panel would. Each prints "ready <bus address>", then
// answers one line per command on stdin, and ends when stdin closes.
//
// Commands of the tray mode: "tooltip", "items" (the menu's titles as a JSON
// array), "click TITLE" (the first item whose title starts with TITLE),
// "balloons" (the notifications shown, as [[title, text], ...]).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "internal/base/json.h"
#include "internal/platform/session/test_logind.h"
#include "internal/platform/tray/test_session_bus.h"

namespace {

void say(const std::string& line) {
  std::cout << line << std::endl;
}

int logind(uid_t uid) {
  platform::session::testing::TestBus bus;
  if (!bus.ready()) {
    say("error no system bus");
    return 1;
  }
  platform::session::testing::FakeLogind logind(bus.address());
  if (!logind.ready()) {
    say("error no logind");
    return 1;
  }
  logind.AddSession({.id = "1", .holdsUserProcesses = true, .uid = uid, .active = true});
  say("ready " + bus.address());
  for (std::string line; std::getline(std::cin, line);) say("error unknown command " + line);
  return 0;
}

int tray() {
  platform::tray::TestSessionBus bus;
  if (!bus.ready()) {
    say("error no session bus");
    return 1;
  }
  say(std::string("ready ") + std::getenv("DBUS_SESSION_BUS_ADDRESS"));
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "tooltip") {
      say("tooltip " + bus.tooltip());
    } else if (line == "items") {
      base::Json titles = base::Json::array();
      for (const auto& item : bus.items()) titles.push_back(item.title);
      say("items " + base::DumpCompact(titles));
    } else if (line.starts_with("click ")) {
      std::string want = line.substr(6);
      auto items = bus.items();
      int found = -1;
      for (size_t i = 0; i < items.size() && found < 0; i++) {
        if (items[i].title.starts_with(want)) found = static_cast<int>(i);
      }
      if (found < 0) {
        say("error no item " + want);
      } else {
        bus.click(found);
        say("clicked " + items[found].title);
      }
    } else if (line == "balloons") {
      base::Json shown = base::Json::array();
      for (const auto& [title, text] : bus.balloons()) shown.push_back({title, text});
      say("balloons " + base::DumpCompact(shown));
    } else {
      say("error unknown command " + line);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // SIGTERM, as the rig stops its children, interrupts the read of the
  // next command: the loop ends and the buses and their daemons go with it
  // instead of outliving the test.
  struct sigaction stop {};
  stop.sa_handler = [](int) {};
  sigaction(SIGTERM, &stop, nullptr);
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "logind" && argc == 3) return logind(static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10)));
  if (mode == "tray" && argc == 2) return tray();
  std::fprintf(stderr, "Use: %s logind UID | tray\n", argv[0]);
  return 2;
}
