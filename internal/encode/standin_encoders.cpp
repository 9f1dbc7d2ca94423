// NVENC does not exist on this platform: its probe reports unavailable with
// a fixed reason (never transient), and its constructor refuses with the
// unavailable message before any other check, as on a computer without an
// NVIDIA GPU.
#include "internal/base/format.h"
#include "internal/encode/encoder.h"

namespace encode {

Capabilities ProbeNVENC() { return {.Reason = "nvenc: no NVIDIA driver on this platform"}; }

base::Result<std::unique_ptr<Encoder>> NewNVENC(const Config&) {
  return base::Errorf("nvenc unavailable: %s", ProbeNVENC().Reason);
}

}  // namespace encode
