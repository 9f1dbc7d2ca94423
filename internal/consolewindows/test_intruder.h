// Tests: connections from another local account that never prove a token.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace consolewindows {

// Another local account's connections to `address` (run as root: a child
// process takes the account), held open until Release. What each does:
// nothing, 32 bytes of nonce and no proof, or 32 bytes, a read of the 64
// bytes of a console host's answer and a wrong proof. Reports once
// `closing` of them were closed by the other end (or after 10 s).
struct Intruder {
  pid_t pid = -1;
  int hold = -1;     // closing it lets the intruder go
  int closed = -1;   // how many of its connections were closed on it
};

enum class Intrusion { Silent, NonceOnly, WrongProof };

inline constexpr uid_t kOtherAccount = 23456;

inline Intruder Intrude(const std::string& address, Intrusion how, int connections, int closing) {
  int report[2], hold[2];
  EXPECT_EQ(::pipe(report), 0);
  EXPECT_EQ(::pipe(hold), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    ::close(hold[1]);
    if (::setgid(kOtherAccount) != 0 || ::setuid(kOtherAccount) != 0) _exit(2);
    const int port = std::stoi(address.substr(address.rfind(':') + 1));
    std::vector<int> fds;
    for (int i = 0; i < connections; i++) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(3);
      uint8_t nonce[32] = {7};
      if (how != Intrusion::Silent) (void)!::write(fd, nonce, sizeof nonce);
      if (how == Intrusion::WrongProof) {
        uint8_t answer[32 + 32], proof[32] = {9};
        if (::recv(fd, answer, sizeof answer, MSG_WAITALL) == sizeof answer) (void)!::write(fd, proof, sizeof proof);
      }
      fds.push_back(fd);
    }
    // Count the connections the other end closed: each reads its end of
    // file (after a console host's answer to a nonce).
    int closed = 0;
    std::vector<pollfd> open;
    for (int fd : fds) open.push_back({fd, POLLIN, 0});
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (closed < closing && std::chrono::steady_clock::now() < until) {
      if (::poll(open.data(), open.size(), 100) < 0) break;
      for (size_t k = 0; k < open.size();) {
        char b[128];
        ssize_t n = open[k].revents ? ::recv(open[k].fd, b, sizeof b, MSG_DONTWAIT) : -1;
        if (open[k].revents && (n == 0 || (n < 0 && errno != EAGAIN))) {
          closed++;
          open.erase(open.begin() + static_cast<std::ptrdiff_t>(k));
        } else {
          open[k].revents = 0;
          k++;
        }
      }
    }
    uint8_t n = static_cast<uint8_t>(closed);
    (void)!::write(report[1], &n, 1);
    char b;
    (void)!::read(hold[0], &b, 1);
    _exit(0);
  }
  ::close(report[1]);
  ::close(hold[0]);
  Intruder in;
  in.pid = pid;
  in.hold = hold[1];
  uint8_t n = 0;
  in.closed = ::read(report[0], &n, 1) == 1 ? n : -1;
  ::close(report[0]);
  return in;
}

inline int Release(Intruder& in) {
  ::close(in.hold);
  int status = 0;
  ::waitpid(in.pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 9;
}

}  // namespace consolewindows
