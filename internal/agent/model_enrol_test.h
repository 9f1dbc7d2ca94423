// The fixture of the enrolment and account tests: a model on fake
// neighbours whose worker threads post into an inbox that the test's thread
// moves onto the manual loop.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "internal/agent/model.h"
#include "internal/agent/model_fakes.h"
#include "internal/desktop/fake_desktop.h"

namespace agent {

class EnrolTest : public ::testing::Test {
 protected:
  ~EnrolTest() override { model.reset(); }

  static env::Environment TestEnv() {
    env::Environment e;
    e.Name = "local";
    e.AppName = "Tavilo Local";
    e.AppURL = "http://127.0.0.1:8787";
    e.ServerURL = "http://127.0.0.1:8787";
    return e;
  }

  void Make() {
    ModelOptions o;
    o.Env = TestEnv();
    o.Loop = loop->Ops();
    o.Loop.Post = [this](std::function<void()> fn) {
      std::lock_guard l(mu);
      inbox.push_back(std::move(fn));
      posts++;
      cv.notify_all();
    };
    auto desk = std::make_shared<desktop::FakeDesktop>();
    desktop::Capabilities caps;
    caps.Screen = caps.Input = true;
    desk->SetCapabilities(caps);
    o.OpenDesktop = [desk](const std::string&) -> base::Result<std::shared_ptr<desktop::Desktop>> {
      return std::shared_ptr<desktop::Desktop>(desk);
    };
    model = NewModel(std::move(o), world.Neighbours(clock));
  }
  void Reset() {
    model.reset();
    {
      std::lock_guard l(mu);
      inbox.clear();
      posts = 0;
    }
    loop = std::make_unique<ManualLoop>(clock);
    world = FakeWorld{};
  }
  void Enroll() {
    world.initialSettings.DeviceID = "d1";
    world.initialSettings.AccountEmail = "me@example.com";
    world.initialCredentials["d1"] = "tok";
  }

  // Runs what was posted so far on the test's thread.
  void Pump() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard l(mu);
      batch.swap(inbox);
    }
    for (auto& fn : batch) fn();
    loop->RunUntilIdle();
  }
  // Pumps until `cond` holds, waiting in real time for the workers' posts.
  template <class F>
  bool PumpUntil(F cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      Pump();
      if (cond()) return true;
      std::unique_lock l(mu);
      if (!cv.wait_until(l, deadline, [&] { return !inbox.empty(); })) return false;
    }
  }
  // Waits until `n` closures in all were posted, without running them.
  bool WaitForPosts(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(5), [&] { return posts >= n; });
  }

  // Adds through the browser up to the local allow question.
  void ReachPendingComputer(bool newAccount) {
    ASSERT_FALSE(model->AddToAccount("pc", false));
    world.api->Queue("start", {});
    FakeAPI::Answer a;
    a.computer.NewAccount = newAccount;
    world.api->Queue("poll", a);
    ASSERT_TRUE(PumpUntil([&] { return model->Status().PendingComputer.has_value(); }));
  }

  JumpClock clock;
  std::unique_ptr<ManualLoop> loop = std::make_unique<ManualLoop>(clock);
  FakeWorld world;
  std::unique_ptr<Model> model;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> inbox;  // guarded by mu
  int posts = 0;                            // guarded by mu
};

}  // namespace agent
