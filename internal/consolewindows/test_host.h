// Tests: the console host serving a listener of its own on a thread, over
// the Windows desktop of the fake td layer, with the state's clock and the
// host's on one fake clock.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "internal/base/clock.h"
#include "internal/base/testing.h"
#include "internal/consolewindows/host.h"
#include "internal/consolewindows/protocol.h"
#include "internal/consolewindows/proxy.h"
#include "internal/platform/td/fake_td.h"
#include "internal/platform/td/windows_state.h"

namespace consolewindows {

inline constexpr char kTestToken[] = "console-host-test-token";

class RunningHost {
 public:
  // Called by the host's reveal wait after it moved the clock on.
  std::function<void()> onSleep;
  base::FakeClock clock;

  explicit RunningHost(int width = 64, int height = 32) {
    env_.Set("TAVILO_CONSOLE_HOST", "1");
    td::fake::Reset();
    td::State().SetClock(&clock);
    std::vector<uint8_t> screen(static_cast<size_t>(width) * height * 4);
    for (size_t i = 0; i < screen.size(); i++) screen[i] = static_cast<uint8_t>(i * 7);
    td::fake::SetScreen(width, height, std::move(screen));
    SetSecureAttentionHook(nullptr);
  }

  void Start(HostOptions options = {}) {
    auto l = Listen();
    ASSERT_TRUE(l.ok());
    listener_ = std::move(*l);
    options_ = std::move(options);
    options_.clock = &clock;
    options_.sleep = [this](std::chrono::nanoseconds d) {
      clock.Advance(d);
      if (onSleep) onSleep();
    };
    thread_ = std::thread([this] { result_ = ServeUntil(listener_, kTestToken, stop_, options_); });
  }

  ~RunningHost() {
    (void)Stop();
    td::State().SetClock(nullptr);
    td::fake::Reset();
    SetSecureAttentionHook(nullptr);
  }

  // Ends ServeUntil: the stop signal ends a served connection, the listener
  // the wait for the next.
  base::Error Stop() {
    if (thread_.joinable()) {
      stop_.Close();
      listener_.Shutdown();
      thread_.join();
    }
    return result_;
  }

  std::string Address() const { return listener_.Address(); }
  StopSignal& StopSignalForTest() { return stop_; }

  base::Result<std::unique_ptr<Proxy>> Dial(base::Clock* proxyClock = nullptr) {
    std::string address = Address();
    return DialDynamic(
        [address]() -> base::Result<Endpoint> { return Endpoint{address, kTestToken}; },
        ProxyOptions{.clock = proxyClock});
  }

  // An authenticated connection to drive the host request by request.
  Channel Raw() {
    auto c = consolewindows::Dial(Address(), std::chrono::seconds(5));
    EXPECT_TRUE(c.ok());
    if (!c.ok()) return {};
    Channel ch(std::move(*c));
    base::Error err = ClientHandshake(ch, kTestToken);
    EXPECT_FALSE(err) << err.Text();
    return ch;
  }

 private:
  base::ScopedEnv env_;
  Listener listener_;
  HostOptions options_;
  StopSignal stop_;
  std::thread thread_;
  base::Error result_;
};

// Where a console host listens, as a resolver reads it; counts the reads.
class Target {
 public:
  void Set(std::string address) {
    std::lock_guard lock(mu_);
    address_ = std::move(address);
  }
  int Resolves() {
    std::lock_guard lock(mu_);
    return resolves_;
  }
  Resolver resolver() {
    return [this]() -> base::Result<Endpoint> {
      std::lock_guard lock(mu_);
      resolves_++;
      return Endpoint{address_, kTestToken};
    };
  }

 private:
  std::mutex mu_;
  std::string address_;  // guarded by mu_
  int resolves_ = 0;     // guarded by mu_
};

inline std::string answer(Channel& c, Response* out) {
  static thread_local std::vector<uint8_t> buf;
  Response res;
  if (base::Error err = ReadResponse(c, buf, res)) return "read: " + err.Text();
  if (out) *out = res;
  return res.Error;
}

// One exchange on a raw connection; the answer's Error, or the transport's.
inline std::string Ask(Channel& c, const Request& r, Response* out = nullptr) {
  if (base::Error err = WriteRequest(c, r)) return "write: " + err.Text();
  return answer(c, out);
}

// The same with the request record's text as given.
inline std::string AskText(Channel& c, std::string_view text, Response* out = nullptr) {
  std::span<const uint8_t> parts[1] = {{reinterpret_cast<const uint8_t*>(text.data()), text.size()}};
  if (base::Error err = c.WriteRecord(parts, UINT32_MAX - kSealTagBytes, "too large")) return "write: " + err.Text();
  return answer(c, out);
}

inline Request Method(std::string m) {
  Request r;
  r.Method = std::move(m);
  return r;
}

}  // namespace consolewindows
