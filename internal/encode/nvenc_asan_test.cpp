// The picture copy into the driver's input buffer for each relation of the
// driver's pitch to the source stride, and the driver's list counts. This
// test builds the layer with AddressSanitizer: the source holds exactly
// 4*width + stride*(height-1) bytes, so a copy that reads past the last
// row's pixels ends the test, as does a read past a list's array, and with
// UBSan: a driver's status that NVENCSTATUS does not name is read as an
// integer, never held in the enum.
#include <gtest/gtest.h>

#include <cstring>

#include "internal/encode/nvenc_test_util.h"

namespace {

using namespace nvenctest;

constexpr int kW = 48, kH = 32;

TEST(NVENCPitch, CopiesEveryRowAndNothingPastTheLast) {
  struct Case {
    const char* name;
    uint32_t pitch;  // 0: the driver's rows are 4*width
    int stride;
  };
  const Case cases[] = {
      {"pitch = stride, no padding", 0, kW * 4},
      {"pitch = stride, padded rows", kW * 4 + 64, kW * 4 + 64},
      {"pitch above the stride", kW * 4 + 128, kW * 4},
      {"pitch below the stride", kW * 4, kW * 4 + 32},
      {"pitch and stride both padded, unequal", kW * 4 + 16, kW * 4 + 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nvenc_driver d = loadFake([&](fakenv::Script& s) { s.pitch = c.pitch; });
    ASSERT_EQ(d.failure[0], 0) << d.failure;
    const nvenc_config cfg{kW, kH, 0, 0, 500000, 30};
    char reason[NVENC_REASON_SIZE] = "";
    nvenc_encoder* e = nvenc_open_with(&d, &cfg, reason);
    ASSERT_NE(e, nullptr) << reason;
    // Exactly as large as the frame contract asks, on the heap for ASan.
    const std::vector<uint8_t> src = picture(kW, kH, c.stride, 1);
    nvenc_output out{};
    ASSERT_EQ(nvenc_encode(e, src.data(), c.stride, 0, &out, reason), 1) << reason;
    nvenc_release_output(e);
    const fakenv::Record r = fakenv::Recorded();
    const uint32_t pitch = c.pitch ? c.pitch : kW * 4;
    EXPECT_EQ(r.picture.inputPitch, pitch);
    ASSERT_EQ(r.input.size(), size_t(pitch) * kH);
    for (int y = 0; y < kH; ++y) {
      ASSERT_EQ(memcmp(&r.input[size_t(y) * pitch], &src[size_t(y) * c.stride], kW * 4), 0) << "row " << y;
    }
    nvenc_close(e);
    std::string why;
    EXPECT_TRUE(fakenv::Balanced(&why)) << why;
  }
}

// A driver whose rows are shorter than the picture's would have the copy
// write past its buffer: refused, with the input unlocked again.
TEST(NVENCPitch, RefusesAPitchShorterThanARow) {
  nvenc_driver d = loadFake([](fakenv::Script& s) { s.pitch = kW * 4 - 4; });
  const nvenc_config cfg{kW, kH, 0, 0, 500000, 30};
  char reason[NVENC_REASON_SIZE] = "";
  nvenc_encoder* e = nvenc_open_with(&d, &cfg, reason);
  ASSERT_NE(e, nullptr) << reason;
  const std::vector<uint8_t> src = picture(kW, kH, kW * 4, 0);
  nvenc_output out{};
  EXPECT_EQ(nvenc_encode(e, src.data(), kW * 4, 1, &out, reason), 0);
  EXPECT_STREQ(reason, "nvEncLockInputBuffer gave a pitch of 188 bytes for rows of 192");
  EXPECT_EQ(fakenv::Recorded().encodes, 0);
  nvenc_close(e);
  std::string why;
  EXPECT_TRUE(fakenv::Balanced(&why)) << why;
}

// A driver that reports more codecs than the layer's array holds is read up
// to the array only.
TEST(NVENCBounds, ACodecCountPastTheArrayIsCut) {
  nvenc_driver d = loadFake([](fakenv::Script& s) {
    s.codecCount = 100000;
    s.h264 = false;
  });
  nvenc_caps caps;
  nvenc_probe_with(&d, &caps);
  EXPECT_EQ(caps.available, 0);
  EXPECT_STREQ(caps.reason, "GPU has no H.264 encoder");
  std::string why;
  EXPECT_TRUE(fakenv::Balanced(&why)) << why;
}

// A driver may return any status; -1 is no enumerator.
TEST(NVENCStatusText, NamesNumbersAndTheSessionsText) {
  nvenc_driver d = loadFake([](fakenv::Script& s) { s.lastError = "driver says no"; });
  int session = 0;  // any non-null handle: the fake's text does not depend on it
  struct Case {
    nvenc_status status;
    void* session;
    const char* text;
  };
  const Case cases[] = {
      {NV_ENC_ERR_NO_ENCODE_DEVICE, nullptr, "nvEncX: NV_ENC_ERR_NO_ENCODE_DEVICE (1)"},
      {NV_ENC_ERR_EVENT_NOT_REGISTERD, nullptr, "nvEncX: NV_ENC_ERR_EVENT_NOT_REGISTERD (19)"},
      {26, nullptr, "nvEncX: NV_ENC_ERR_NEED_MORE_OUTPUT (26)"},
      {27, nullptr, "nvEncX: NV_ENC_ERR_UNKNOWN (27)"},
      {-1, nullptr, "nvEncX: NV_ENC_ERR_UNKNOWN (-1)"},
      {NV_ENC_ERR_LOCK_BUSY, &session, "nvEncX: NV_ENC_ERR_LOCK_BUSY (13): driver says no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char reason[NVENC_REASON_SIZE];
    nvenc_status_text(reason, &d, c.session, "nvEncX", c.status);
    EXPECT_STREQ(reason, c.text);
  }
  // An empty session text adds nothing; a long one is cut to the buffer.
  fakenv::Get().lastError = "";
  char reason[NVENC_REASON_SIZE];
  nvenc_status_text(reason, &d, &session, "nvEncX", NV_ENC_ERR_GENERIC);
  EXPECT_STREQ(reason, "nvEncX: NV_ENC_ERR_GENERIC (20)");
  fakenv::Get().lastError = std::string(2000, 'x');
  nvenc_status_text(reason, &d, &session, "nvEncX", NV_ENC_ERR_GENERIC);
  EXPECT_EQ(strlen(reason), size_t(NVENC_REASON_SIZE - 1));
}

}  // namespace
