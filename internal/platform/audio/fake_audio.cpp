/*
 * Builds the scripted opener and the counters a test reads back. Each open goes through the hold,
 * then the queued failures, then a new ChunkSource kept as current_, all under mu_.
 */
#include "internal/platform/audio/fake_audio.h"

namespace platform::audio {

Opener FakeAudio::Opener() {
  return [this](std::stop_token stop) -> base::Result<std::shared_ptr<Source>> {
    // Registered before taking mu_: it runs at once when already triggered.
    std::stop_callback noteCancel(stop, [this] {
      std::lock_guard lock(mu_);
      sawCancel_ = true;
    });
    // Declared after noteCancel so that it unlocks first: the callback's destructor waits for a
    // callback under way, which itself needs mu_.
    std::unique_lock lock(mu_);
    if (held_) {
      waiting_ = true;
      // Only Release ends this wait; a cancelled open that was held still goes on to its result.
      cv_.wait(lock, [&] { return !held_; });
      waiting_ = false;
    } else if (stop.stop_requested()) {
      return ErrCancelled;
    }
    // Counts scripted failures too, but not opens refused as cancelled.
    ++opens_;
    if (!failures_.empty()) {
      base::Error err = failures_.front();
      failures_.pop_front();
      return err;
    }
    auto source = std::make_shared<ChunkSource>(clock_);
    // The callback shares the counter rather than holding this, so a source may outlive the
    // FakeAudio.
    source->SetOnClose([closes = closes_] { ++*closes; });
    current_ = source;
    return std::shared_ptr<Source>(source);
  };
}

void FakeAudio::FailNextOpen(base::Error err) {
  std::lock_guard lock(mu_);
  failures_.push_back(std::move(err));
}

void FakeAudio::Hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void FakeAudio::Release() {
  std::lock_guard lock(mu_);
  held_ = false;
  cv_.notify_all();
}

bool FakeAudio::OpenWaiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

bool FakeAudio::OpenSawCancel() const {
  std::lock_guard lock(mu_);
  return sawCancel_;
}

std::shared_ptr<ChunkSource> FakeAudio::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

int FakeAudio::Opens() const {
  std::lock_guard lock(mu_);
  return opens_;
}

int FakeAudio::Closes() const { return closes_->load(); }

}  // namespace platform::audio
