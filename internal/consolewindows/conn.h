// A loopback TCP connection with deadlines, and its listener: the transport
// of the console-host protocol.
//
//   ASSIGN_OR_RETURN(consolewindows::Listener l, consolewindows::Listen());
//   // elsewhere: ASSIGN_OR_RETURN(consolewindows::Conn c, consolewindows::Dial(l.Address(), 5s));
//   ASSIGN_OR_RETURN(consolewindows::Conn s, l.Accept());
//   s.SetDeadline(std::chrono::seconds(15));
//   RETURN_IF_ERROR(s.ReadFull(buf));
//
// A deadline is measured on the real clock: it bounds how long a read or
// write may wait for the peer. Close and Shutdown may be called from another
// thread to wake a blocked read, write or accept; they fail with
// ErrClosed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "internal/base/error.h"

namespace consolewindows {

// "use of closed network connection"
extern const base::Error ErrClosed;
// "i/o timeout": a deadline passed.
extern const base::Error ErrTimeout;
// "EOF": the peer closed its side.
extern const base::Error ErrEOF;

class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  Conn(Conn&& o) noexcept;
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  bool ok() const { return fd_ >= 0; }

  // Later reads and writes fail with ErrTimeout once `after` has passed;
  // nullopt: no deadline.
  void SetDeadline(std::optional<std::chrono::milliseconds> after);
  // Reads exactly buf.size() bytes. `got`, when given, is how many arrived
  // before a failure.
  base::Error ReadFull(std::span<uint8_t> buf, size_t* got = nullptr);
  // Writes all of each part in order, as one gathered write where it fits.
  base::Error Write(std::span<const std::span<const uint8_t>> parts);
  base::Error Write(std::span<const uint8_t> data);

  // The local account that opened the other end of this loopback
  // connection (from the kernel's table of TCP sockets); none when it can't
  // be found.
  std::optional<uint32_t> PeerUid() const;

  // A second descriptor of the same socket with a deadline of its own, so
  // one thread may read through one while another writes through the other.
  // Shutdown of either wakes both.
  base::Result<Conn> Duplicate() const;

  // Wakes and fails pending and later calls; safe from another thread.
  void Shutdown();
  void Close();

 private:
  base::Error wait(short events);
  int fd_ = -1;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

class Listener {
 public:
  Listener() = default;
  Listener(Listener&& o) noexcept;
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // "127.0.0.1:PORT".
  std::string Address() const;
  // Waits for the next connection; ErrClosed after Shutdown.
  base::Result<Conn> Accept();
  // Makes a pending and every later Accept fail; safe from another thread.
  void Shutdown();

 private:
  friend base::Result<Listener> Listen(uint16_t port);
  int fd_ = -1;
  int wake_[2] = {-1, -1};  // a pipe Shutdown writes to
  uint16_t port_ = 0;
};

// Listens on 127.0.0.1 (port 0: any free port).
base::Result<Listener> Listen(uint16_t port = 0);
// Connects to "HOST:PORT" (a numeric loopback or other IPv4 address, or
// "localhost") within `timeout`.
base::Result<Conn> Dial(std::string_view endpoint, std::chrono::milliseconds timeout);

}  // namespace consolewindows
