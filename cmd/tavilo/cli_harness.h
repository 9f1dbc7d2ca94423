// Runs a built program for tests: argv, extra environment, and standard
// input from a pipe or a pseudo terminal; captures standard output, standard
// error and the exit code, with a time limit.
//
//   auto r = tavilo::RunProgram(TAVILO_CLI, {"version"});
//   EXPECT_EQ(r.out, "Tavilo Local 0.1.49 (local)\n");
#pragma once

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tavilo {

struct ProgramRun {
  std::string out, err;
  int code = -1;  // exit code; -1 when killed at the time limit or by a signal
};

struct ProgramInput {
  std::string text;  // written to standard input, which is then closed
  bool terminal = false;  // a pseudo terminal instead of a pipe
  std::map<std::string, std::string> env;  // set ("" values included) on top of ours
  std::vector<std::string> unset;
  std::chrono::seconds limit{20};
};

inline ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& args,
                             const ProgramInput& in = {}) {
  ProgramRun r;
  int outP[2], errP[2], inP[2] = {-1, -1};
  int master = -1, slave = -1;
  if (pipe2(outP, O_CLOEXEC) || pipe2(errP, O_CLOEXEC)) return r;
  if (in.terminal) {
    if (openpty(&master, &slave, nullptr, nullptr, nullptr)) return r;
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
  } else if (pipe2(inP, O_CLOEXEC)) {
    return r;
  }
  std::vector<std::string> envs;
  for (char** e = environ; *e; e++) {
    std::string kv = *e;
    std::string name = kv.substr(0, kv.find('='));
    bool drop = in.env.count(name) > 0;
    for (const auto& u : in.unset) drop = drop || u == name;
    if (!drop) envs.push_back(kv);
  }
  for (const auto& [k, v] : in.env) envs.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string prog = path;
  argv.push_back(prog.data());
  std::vector<std::string> argCopy = args;
  for (auto& a : argCopy) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    if (in.terminal) {
      setsid();
      dup2(slave, 0);
    } else {
      dup2(inP[0], 0);
    }
    dup2(outP[1], 1);
    dup2(errP[1], 2);
    execve(prog.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(outP[1]);
  close(errP[1]);
  int writeFd = in.terminal ? master : inP[1];
  if (in.terminal) {
    close(slave);
  } else {
    close(inP[0]);
  }
  if (!in.text.empty()) (void)!write(writeFd, in.text.data(), in.text.size());
  if (!in.terminal) close(writeFd);

  auto deadline = std::chrono::steady_clock::now() + in.limit;
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[2] = {{outOpen ? outP[0] : -1, POLLIN, 0}, {errOpen ? errP[0] : -1, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    char buf[4096];
    for (int i = 0; i < 2; i++) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      } else {
        (i == 0 ? outOpen : errOpen) = false;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
  close(outP[0]);
  close(errP[0]);
  if (in.terminal) close(master);
  return r;
}

}  // namespace tavilo
