// Starting a program as a process of its own, optionally as another user:
// what the service manager and the session starts share. The child gets
// exactly the given environment, a fresh signal mask and default SIGPIPE,
// its own session, and nothing of ours but what is not close-on-exec.
//
//   ASSIGN_OR_RETURN(pid_t pid, platform::spawn::Spawn({.argv = {"/bin/true"}, .env = env}));
//   // the caller reaps it
//
// A program that can't be started is an error here (the child reports
// exec's errno before it ends), never a process that exits with 127.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace platform::spawn {

struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;  // for the supplementary groups; empty: none
};

struct Options {
  std::vector<std::string> argv;  // argv[0] is the program's path; no PATH search
  std::vector<std::string> env;
  std::string workingFolder = "/";
  std::optional<Identity> as;  // another user (needs root)
};

// errno of a failed exec, for the caller's own error: ENOENT for a missing program.
struct ExecError {
  int code = 0;
};

base::Result<pid_t> Spawn(const Options& options, ExecError* execError = nullptr);

// Starts the program as no child of ours (DETACHED_PROCESS with its
// handle released at once): it is reparented, so nothing here reaps it or
// waits for it. A program that can't be started is still an error.
base::Error SpawnDetached(const Options& options, ExecError* execError = nullptr);

}  // namespace platform::spawn
