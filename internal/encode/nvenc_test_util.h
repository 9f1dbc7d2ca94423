// The fake NVIDIA driver's files and a driver loaded from them, for the
// NVENC layer's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/encode/fake_nvenc/fake_driver.h"
#include "internal/encode/nvenc_internal.h"

namespace nvenctest {

inline std::string fakeFile(const char* folder, const char* name) {
  return std::string(TAVILO_FAKE_NVENC_ROOT) + "/" + folder + "/" + name;
}

// A driver loaded from the fake's full build, after the fake's script was
// set by `script` (it runs on a fresh script).
template <class F>
nvenc_driver loadFake(F script) {
  fakenv::Reset();
  script(fakenv::Get());
  nvenc_driver d;
  nvenc_driver_load(&d, fakeFile("driver", NVENC_CUDA_LIBRARY).c_str(),
                    fakeFile("driver", NVENC_ENCODE_LIBRARY).c_str());
  return d;
}
inline nvenc_driver loadFake() {
  return loadFake([](fakenv::Script&) {});
}

// Flat blocks of distinct colours, moving one block a frame, `stride`
// bytes a row; the last row is not padded.
inline std::vector<uint8_t> picture(int w, int h, int stride, int frame) {
  static const uint8_t kColours[][3] = {{200, 30, 40}, {20, 180, 60}, {40, 50, 220},
                                        {240, 240, 240}, {10, 10, 10}, {128, 100, 30}};
  std::vector<uint8_t> px(size_t(w) * 4 + size_t(stride) * (h - 1), 0x5A);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int block = ((x / 16 + frame) + (y / 16) * 3) % 6;
      uint8_t* p = &px[size_t(y) * stride + size_t(x) * 4];
      p[0] = kColours[block][2];
      p[1] = kColours[block][1];
      p[2] = kColours[block][0];
      p[3] = 255;
    }
  }
  return px;
}

}  // namespace nvenctest
