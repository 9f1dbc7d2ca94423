/*
 * Passes sound from a device callback to a reader through one slot: Deliver replaces a chunk not
 * yet taken, and Read moves the slot's chunk into buffer_ and copies it out in pieces. Bytes lost
 * that way travel with the replacing chunk until Read turns them into a frame count and leading
 * silence. mu_ guards the handoff; dropped_ is atomic, so TakeDroppedFrames needs no lock.
 */
#include <algorithm>
#include <cstring>
#include <limits>

#include "internal/platform/audio/audio.h"

namespace platform::audio {

const base::Error ErrClosedPipe = base::Error::New("io: read/write on closed pipe");
const base::Error ErrCancelled = base::Error::New("context canceled");
const base::Error ErrNoAudio = base::Error::New("no audio for 2 s");

ChunkSource::ChunkSource(base::Clock& clock, std::chrono::nanoseconds startup)
    : clock_(clock), deadline_(clock.Now() + startup) {}

ChunkSource::~ChunkSource() { (void)Close(); }

void ChunkSource::SetOnClose(std::function<void()> stopDevice) {
  std::lock_guard lock(mu_);
  stopDevice_ = std::move(stopDevice);
}

void ChunkSource::Deliver(std::span<const uint8_t> pcm) {
  Chunk chunk{std::vector<uint8_t>(pcm.begin(), pcm.end()), 0};
  std::lock_guard lock(mu_);
  if (closed_) return;
  if (slot_) {
    // The unread chunk is lost; the new one carries its count.
    chunk.droppedBytes += slot_->droppedBytes + slot_->pcm.size();
  }
  slot_ = std::move(chunk);
  deadline_ = clock_.Now() + kNoAudioTimeout;
  cv_.notify_all();
}

void ChunkSource::addDropped(uint64_t frames) {
  uint32_t old = dropped_.load();
  uint32_t next;
  do {
    // Summed in 64 bits and capped, so the count sticks at the 32-bit maximum instead of wrapping.
    uint64_t sum = old + frames;
    next = static_cast<uint32_t>(std::min<uint64_t>(sum, std::numeric_limits<uint32_t>::max()));
  } while (!dropped_.compare_exchange_weak(old, next));
}

base::Result<size_t> ChunkSource::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  std::unique_lock lock(mu_);
  if (closed_) return ErrClosedPipe;
  for (;;) {
    if (silence_ > 0) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), silence_));
      std::memset(buf.data(), 0, n);
      silence_ -= n;
      return n;
    }
    if (bufferPos_ < buffer_.size()) {
      size_t n = std::min(buf.size(), buffer_.size() - bufferPos_);
      std::memcpy(buf.data(), buffer_.data() + bufferPos_, n);
      bufferPos_ += n;
      return n;
    }
    bool ready = clock_.WaitUntil(cv_, lock, deadline_, [&] { return closed_ || slot_.has_value(); });
    // Close wins over a chunk still in the slot.
    if (closed_) return ErrClosedPipe;
    if (!ready) return ErrNoAudio;
    Chunk chunk = std::move(*slot_);
    slot_.reset();
    uint64_t frames = chunk.droppedBytes / kFrameBytes;
    if (frames != 0) addDropped(frames);
    // With 3840-byte frames, 5760 lost bytes count as 1 frame and leave 1920 bytes of silence.
    silence_ = chunk.droppedBytes - frames * kFrameBytes;
    buffer_ = std::move(chunk.pcm);
    bufferPos_ = 0;
  }
}

uint16_t ChunkSource::TakeDroppedFrames() {
  uint32_t old = dropped_.exchange(0);
  if (old <= 65535) return static_cast<uint16_t>(old);
  // 70000 gives 65535 now and puts 4465 back for the next call, added to frames counted meanwhile.
  addDropped(old - 65535);
  return 65535;
}

base::Error ChunkSource::Close() {
  std::call_once(once_, [this] {
    std::function<void()> stop;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      // Moved out to run unlocked: a callback that joins the device thread would deadlock if that
      // thread waited for mu_ in Deliver.
      stop = std::move(stopDevice_);
      cv_.notify_all();
    }
    if (stop) stop();
  });
  return {};
}

}  // namespace platform::audio
