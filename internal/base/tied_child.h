// A child process that cannot outlive the thread that started it: the kernel
// sends it SIGTERM when that thread ends, however the program ends (a crash,
// a failed assertion's abort, SIGKILL from a test runner's timeout). For the
// servers tests start (X, D-Bus, sound), which must never be left running.
//
//   pid_t pid = base::SpawnTied({"Xvfb", ":301", "-nolisten", "tcp"});
//
// Start it on a thread that lives as long as the child should (a test's main
// thread): the signal follows the thread, not the process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace base {

// The child's standard files; -1 is /dev/null. Other descriptors are
// inherited as usual (those without close-on-exec).
struct ChildFiles {
  int in = -1;
  int out = -1;
  int err = -1;
};

// Starts `argv` (argv[0] looked up on PATH unless it holds a '/'), with
// `env` as its environment when given and this process's otherwise. Returns
// its pid, or -1 when it could not be started.
pid_t SpawnTied(const std::vector<std::string>& argv, ChildFiles files = {},
                const std::vector<std::string>* env = nullptr);

// SpawnTied for a server that writes a line to a descriptor once it serves
// (dbus-daemon --print-address=N): "{fd}" in `argv` becomes that
// descriptor's number. Gives the line without its newline, and the pid in
// *pid; "" and -1 when it did not start or said nothing within `limit` (it is
// then ended).
std::string SpawnTiedUntilReady(std::vector<std::string> argv, pid_t* pid,
                                std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace base
