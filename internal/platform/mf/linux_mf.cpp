// This platform's transforms: openh264 as the software H.264 encoder; there
// is no hardware encoder.
#include "internal/platform/mf/mf.h"
#include "internal/platform/mf/openh264_transform.h"

namespace platform::mf {

std::vector<TransformRegistration> SystemTransforms() { return {OpenH264Registration()}; }

}  // namespace platform::mf
