// Desktop sound capture: the mix of the default output device as signed
// 16-bit little-endian stereo at 48,000 Hz.
//
//   ASSIGN_OR_RETURN(auto source, platform::audio::OpenDesktopAudio(stop, base::RealClock()));
//   std::array<uint8_t, platform::audio::kFrameBytes> pcm;
//   ASSIGN_OR_RETURN(size_t n, source->Read(pcm));   // blocks for the next chunk
//   uint16_t lost = source->TakeDroppedFrames();       // whole 20 ms frames
//   (void)source->Close();                             // a waiting Read gives ErrClosedPipe
//
// The device's thread hands chunks to Read through one slot: a newer chunk
// replaces an unread one and carries the count of bytes lost with it, so the
// delay cannot grow when the reader falls behind. Read turns a lost part of a
// frame into silence and counts whole lost frames, so the stream keeps in
// step with real time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace platform::audio {

constexpr int kSampleRate = 48000;
constexpr int kChannels = 2;
// One 20 ms frame: 960 sample frames of 2 channels of 2 bytes.
constexpr size_t kFrameBytes = 3840;
// A device that delivers nothing for this long counts as stopped.
constexpr std::chrono::seconds kNoAudioTimeout{2};

// Given by Read once the source is closed.
extern const base::Error ErrClosedPipe;
// Given by an open whose stop token was already triggered.
extern const base::Error ErrCancelled;
// Given by Read when no chunk arrived for kNoAudioTimeout.
extern const base::Error ErrNoAudio;

class Source {
 public:
  virtual ~Source() = default;
  // Fills up to buf.size() bytes; gives the count (at least 1) or an error.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // 20 ms frames dropped since the last call, at most 65,535; the rest is
  // kept for the next call.
  virtual uint16_t TakeDroppedFrames() = 0;
  // Runs once whatever the number of calls; may race with Read.
  virtual base::Error Close() = 0;
};

// Opens a started source; a triggered token gives ErrCancelled.
using Opener = std::function<base::Result<std::shared_ptr<Source>>(std::stop_token)>;

// The chunk hand-off that every backing's device thread feeds.
class ChunkSource : public Source {
 public:
  // `startup`: how long Read waits for the first chunk before ErrNoAudio;
  // later chunks must follow within kNoAudioTimeout.
  explicit ChunkSource(base::Clock& clock, std::chrono::nanoseconds startup = kNoAudioTimeout);
  ~ChunkSource() override;

  // From the device thread; holds the lock only to swap the slot.
  void Deliver(std::span<const uint8_t> pcm);
  // Runs once, from the first Close, after Read is released: stops the device.
  void SetOnClose(std::function<void()> stopDevice);

  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  uint16_t TakeDroppedFrames() override;
  base::Error Close() override;

 private:
  struct Chunk {
    std::vector<uint8_t> pcm;
    uint64_t droppedBytes = 0;
  };
  void addDropped(uint64_t frames);

  base::Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Chunk> slot_;         // guarded by mu_
  bool closed_ = false;               // guarded by mu_
  base::SteadyTime deadline_;         // guarded by mu_; when a waiting Read gives up
  std::function<void()> stopDevice_;  // guarded by mu_
  std::once_flag once_;
  // The reader's own state (one reader at a time).
  std::vector<uint8_t> buffer_;
  size_t bufferPos_ = 0;
  uint64_t silence_ = 0;
  std::atomic<uint32_t> dropped_{0};
};

// The desktop's sound. On this platform: PulseAudio's monitor of the default
// sink ("@DEFAULT_MONITOR@"), read in 3,840-byte fragments by a thread of
// the source's own. With no sound server the error says so.
base::Result<std::shared_ptr<Source>> OpenDesktopAudio(std::stop_token stop, base::Clock& clock);

}  // namespace platform::audio
