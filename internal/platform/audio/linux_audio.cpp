// The desktop's sound from PulseAudio: the monitor source of the default
// sink, which carries what every application plays (and silence when
// nothing does).
#include <pulse/error.h>
#include <pulse/simple.h>

#include <thread>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/platform/audio/audio.h"

namespace platform::audio {
namespace {

constexpr std::chrono::seconds kPulseStartup{5};

struct SimpleFree {
  void operator()(pa_simple* s) const { pa_simple_free(s); }
};
using SimplePtr = std::unique_ptr<pa_simple, SimpleFree>;

// The source plus the thread that plays the device callback.
class PulseSource : public ChunkSource {
 public:
    // An idle sink renders in blocks of up to 2 s until it takes up the
  // monitor's latency request, so the first fragment may take that long.
  PulseSource(base::Clock& clock, SimplePtr stream)
      : ChunkSource(clock, kPulseStartup), stream_(std::move(stream)) {}

  void Start() {
    reader_ = std::jthread([this](std::stop_token stop) { run(stop); });
    SetOnClose([this] {
      // The monitor delivers a fragment every 20 ms, so the read under way
      // returns soon and the thread sees the stop.
      reader_.request_stop();
      if (reader_.joinable()) reader_.join();
      stream_.reset();
    });
  }
  ~PulseSource() override { (void)Close(); }

 private:
  void run(std::stop_token stop) {
    std::vector<uint8_t> fragment(kFrameBytes);
    while (!stop.stop_requested()) {
      int err = 0;
      if (pa_simple_read(stream_.get(), fragment.data(), fragment.size(), &err) < 0) {
        // Read's watchdog reports the end to the reader.
        base::Logf("pulseaudio read: %s", pa_strerror(err));
        return;
      }
      Deliver(fragment);
    }
  }

  SimplePtr stream_;
  std::jthread reader_;
};

}  // namespace

base::Result<std::shared_ptr<Source>> OpenDesktopAudio(std::stop_token stop, base::Clock& clock) {
  if (stop.stop_requested()) return ErrCancelled;
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_S16LE;
  spec.rate = kSampleRate;
  spec.channels = kChannels;
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = kFrameBytes;
  int err = 0;
  SimplePtr stream(pa_simple_new(nullptr, "Tavilo", PA_STREAM_RECORD, "@DEFAULT_MONITOR@", "desktop audio",
                                 &spec, nullptr, &attr, &err));
  if (!stream) return base::Errorf("pulseaudio: %s", pa_strerror(err));
  auto source = std::make_shared<PulseSource>(clock, std::move(stream));
  source->Start();
  return std::shared_ptr<Source>(source);
}

}  // namespace platform::audio
