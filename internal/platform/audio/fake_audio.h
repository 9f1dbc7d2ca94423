// A scriptable desktop-audio device for tests: opens give scripted errors or
// sources that the test feeds, and an open can be held to race it with stop.
//
//   platform::audio::FakeAudio device(clock);
//   device.FailNextOpen(base::Error::New("no device"));
//   Opener open = device.Opener();
//   ... device.Current()->Deliver(pcm);   // as the device thread would
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

#include "internal/platform/audio/audio.h"

namespace platform::audio {

class FakeAudio {
 public:
  explicit FakeAudio(base::Clock& clock) : clock_(clock) {}

  // Hands out the scripted results in turn, then working sources.
  platform::audio::Opener Opener();
  void FailNextOpen(base::Error err);
  // While held, an open waits (and notes whether its token was triggered)
  // until Release, then opens as usual.
  void Hold();
  void Release();
  bool OpenWaiting() const;
  // Whether an open's token was triggered while it ran.
  bool OpenSawCancel() const;

  // The latest source opened, or null.
  std::shared_ptr<ChunkSource> Current() const;
  int Opens() const;
  int Closes() const;  // sources whose Close ran

 private:
  base::Clock& clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::Error> failures_;      // guarded by mu_
  bool held_ = false;                     // guarded by mu_
  bool waiting_ = false;                  // guarded by mu_
  bool sawCancel_ = false;                // guarded by mu_
  std::shared_ptr<ChunkSource> current_;  // guarded by mu_
  int opens_ = 0;                         // guarded by mu_
  std::shared_ptr<std::atomic<int>> closes_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace platform::audio
