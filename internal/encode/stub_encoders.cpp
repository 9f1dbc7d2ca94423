// Placeholder until the native layers land.
#include "internal/base/format.h"
#include "internal/encode/encoder.h"

namespace encode {

// The argument changes nothing here.
Capabilities ProbeMediaFoundation(bool) {
  return {.Reason = "media foundation: not available on this platform"};
}
Capabilities ProbeNVENC() { return {.Reason = "nvenc: no NVIDIA driver on this platform"}; }


// The reason comes from the probe, so both report the same cause; the config is never read.
base::Result<std::unique_ptr<Encoder>> NewMediaFoundation(const Config&, bool software) {
  return base::Errorf("media foundation unavailable: %s", ProbeMediaFoundation(software).Reason);
}
// Even an invalid config gets this message, since nothing checks it.
base::Result<std::unique_ptr<Encoder>> NewNVENC(const Config&) {
  return base::Errorf("nvenc unavailable: %s", ProbeNVENC().Reason);
}
}  // namespace encode
