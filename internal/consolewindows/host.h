// The console host: the server end of the console-host protocol. It runs on
// the console session's interactive desktop, follows the input desktop
// wherever it goes (the user's desktop, the sign-in and lock desktop, the
// screen saver) and serves a Windows desktop of its own to the broker's
// client, one connection at a time, every request on the calling thread.
// Screen and input are refused whenever the connection notice is not up.
//
// Any local account can reach the port, so connections prove the token on
// threads of their own, a few per account at a time, and only proven ones
// queue for the serving thread: silent peers never hold the broker's place.
//
//   ASSIGN_OR_RETURN(consolewindows::Listener l, consolewindows::Listen());
//   write l.Address() to the endpoint file;
//   consolewindows::StopSignal stop;               // closed by the stop event's waiter
//   return consolewindows::ServeUntil(l, token, stop);
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/consolewindows/conn.h"
#include "internal/consolewindows/protocol.h"
#include "internal/desktop/desktop.h"

namespace consolewindows {

// A close-only event: closed once, seen by every waiter.
class StopSignal {
 public:
  void Close();
  bool Closed() const;
  // Waits until the signal is closed or `done` returns true after a Poke.
  void Wait(const std::function<bool()>& done);
  // Wakes waiters so they look at `done` again.
  void Poke();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_
};

inline constexpr std::chrono::seconds kIdleTimeout{15};
inline constexpr std::chrono::seconds kWriteTimeout{20};
inline constexpr std::chrono::seconds kRevealWait{2};
inline constexpr std::chrono::milliseconds kRevealStep{25};
inline constexpr std::chrono::seconds kRevealEvery{1};
// Connections that may wait for their proof at once, per local account and
// in all; more are closed at once.
inline constexpr size_t kProofsPerAccount = 4;
inline constexpr size_t kMaxProofs = 64;
// Proven connections that wait for the one being served; beyond it the
// oldest waiting one is dropped.
inline constexpr size_t kMaxProven = 4;

struct HostOptions {
  // The reveal's 2 s wait and its once-a-second pace; null: the real clock.
  base::Clock* clock = nullptr;
  // How the reveal waits 25 ms between looks; null: a sleep on the clock.
  std::function<void(std::chrono::nanoseconds)> sleep;
  // A connection without a request for this long is closed.
  std::chrono::milliseconds idleTimeout = kIdleTimeout;
  // How long a connection has to prove the token, on the real clock.
  std::chrono::milliseconds proofTimeout = kHandshakeTimeout;
  // Opens the Windows desktop of the current input desktop; null: desktop::Open("").
  std::function<base::Result<std::unique_ptr<desktop::Desktop>>()> open;
};

// The process's secure-attention hook: asks for the secure attention
// sequence. Installed before ServeUntil and not changed while it runs; an
// empty hook makes "secure-attention" answer "secure attention is unavailable".
void SetSecureAttentionHook(std::function<base::Error()> hook);

// Serves connections one after the other until the listener fails, and
// returns that error. Closing `stop` while a connection is served closes it
// and the listener. Fails at once with "empty console-host token", "attach
// input desktop: %w" or the error of opening the first desktop.
base::Error ServeUntil(Listener& listener, std::string_view token, StopSignal& stop,
                       const HostOptions& options = {});

}  // namespace consolewindows
