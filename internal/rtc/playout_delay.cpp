#include "internal/rtc/playout_delay.h"

#include <algorithm>
#include <atomic>

namespace rtc {

std::array<uint8_t, 3> EncodePlayoutDelay(PlayoutDelay delay) {
  auto units = [](std::chrono::milliseconds d) {
    return static_cast<uint32_t>(std::clamp<int64_t>(d.count() / 10, 0, 0xfff));
  };
  uint32_t min = units(delay.min), max = units(delay.max);
  return {static_cast<uint8_t>(min >> 4), static_cast<uint8_t>((min & 0xf) << 4 | max >> 8),
          static_cast<uint8_t>(max)};
}

namespace {

// A frame's packets share one RTP timestamp; a media packet whose timestamp
// differs from the one before it opens a frame. One stream's packets come in
// order.
class FrameStarts {
 public:
  bool Opens(uint32_t timestamp) { return last_.exchange(timestamp) != timestamp; }

 private:
  std::atomic<int64_t> last_{-1};  // none yet
};

class PlayoutDelayWriter : public Interceptor {
 public:
  explicit PlayoutDelayWriter(std::array<uint8_t, 3> value) : value_(value) {}

  RtpWriteFn BindLocalStream(const StreamInfo& info, RtpWriteFn next) override {
    int id = info.ExtensionId(kPlayoutDelayUri);
    if (info.kind != MediaKind::kVideo || id <= 0) return next;
    auto starts = std::make_shared<FrameStarts>();
    return [value = value_, id, starts, next = std::move(next)](const RtpHeader& h,
                                                                std::span<const uint8_t> payload) {
      // Padding (an empty payload) keeps the header size the probes count.
      if (payload.empty() || !starts->Opens(h.timestamp)) return next(h, payload);
      RtpHeader stamped = h;
      RETURN_IF_ERROR(stamped.SetExtension(static_cast<uint8_t>(id), value));
      return next(stamped, payload);
    };
  }

 private:
  const std::array<uint8_t, 3> value_;
};

}  // namespace

base::Error ConfigurePlayoutDelay(MediaEngine& engine, InterceptorRegistry& registry, PlayoutDelay delay) {
  RETURN_IF_ERROR(engine.RegisterHeaderExtension(kPlayoutDelayUri, MediaKind::kVideo));
  std::array<uint8_t, 3> value = EncodePlayoutDelay(delay);
  registry.Add(FactoryOf([value](base::Clock&) -> base::Result<std::shared_ptr<Interceptor>> {
    return std::shared_ptr<Interceptor>(std::make_shared<PlayoutDelayWriter>(value));
  }));
  return {};
}

}  // namespace rtc
