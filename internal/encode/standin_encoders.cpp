// Media Foundation and NVENC do not exist on this platform: their probes
// report unavailable with a fixed reason (never transient), and their
// constructors refuse with the unavailable message before any other check,
// as they would on a computer without those encoders. The encoder factory
// then offers VP9 and VP8 only.
#include "internal/base/format.h"
#include "internal/encode/encoder.h"

namespace encode {

Capabilities ProbeMediaFoundation(bool) {
  return {.Reason = "media foundation: not available on this platform"};
}

Capabilities ProbeNVENC() { return {.Reason = "nvenc: no NVIDIA driver on this platform"}; }

base::Result<std::unique_ptr<Encoder>> NewMediaFoundation(const Config&, bool software) {
  return base::Errorf("media foundation unavailable: %s", ProbeMediaFoundation(software).Reason);
}

base::Result<std::unique_ptr<Encoder>> NewNVENC(const Config&) {
  return base::Errorf("nvenc unavailable: %s", ProbeNVENC().Reason);
}

}  // namespace encode
