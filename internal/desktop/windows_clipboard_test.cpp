// Cursor shapes, clipboard text and images of the Windows desktop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "internal/desktop/test_png.h"
#include "internal/desktop/windows_internal.h"
#include "internal/platform/td/fake_td.h"

namespace desktop {
namespace {

TEST(CursorPixelsTest, Table) {
  {
    SCOPED_TRACE("premultiplied colour");
    uint32_t colour[] = {0x80404040, 0xFF123456, 0x00000000};
    uint32_t mask[3] = {};
    EXPECT_EQ(cursorPixels(3, 1, colour, mask), (std::vector<uint32_t>{0x807F7F7F, 0xFF123456, 0}));
  }
  {
    SCOPED_TRACE("colour without alpha goes through its mask");
    uint32_t colour[] = {0x00FF0000, 0x00000000, 0x00FFFFFF, 0x00000000};
    uint32_t mask[] = {0, 0xFFFFFF, 0xFFFFFF, 0};
    // opaque red; transparent; inverting -> black; opaque black. The
    // transparent pixel next to the inverting one gets the white outline.
    EXPECT_EQ(cursorPixels(4, 1, colour, mask),
              (std::vector<uint32_t>{0xFFFF0000, 0xFFFFFFFF, 0xFF000000, 0xFF000000}));
  }
  {
    SCOPED_TRACE("monochrome I-beam stroke with its outline");
    // 3x3: AND 1 everywhere, XOR 1 in the middle column.
    std::vector<uint32_t> mask(18, 0);
    for (int i = 0; i < 9; i++) mask[i] = 0xFFFFFF;
    for (int r = 0; r < 3; r++) mask[9 + r * 3 + 1] = 0xFFFFFF;
    auto px = cursorPixels(3, 3, nullptr, mask.data());
    for (int r = 0; r < 3; r++) {
      EXPECT_EQ(px[r * 3], 0xFFFFFFFFu);
      EXPECT_EQ(px[r * 3 + 1], 0xFF000000u);
      EXPECT_EQ(px[r * 3 + 2], 0xFFFFFFFFu);
    }
  }
}

class ClipboardTest : public testing::Test {
 protected:
  void SetUp() override {
    td::fake::Reset();
    auto opened = OpenWindows({});
    ASSERT_TRUE(opened.ok());
    desk = std::move(*opened);
    w = dynamic_cast<windows*>(desk.get());
  }
  void TearDown() override {
    desk->Close();
    td::fake::Reset();
  }
  std::unique_ptr<Desktop> desk;
  windows* w = nullptr;
};

TEST_F(ClipboardTest, CursorSerialMovesWithTheHandleOnly) {
  td::fake::SetCursorBits(7, 2, 2, 1, 1, {0xFF000000, 0xFF000000, 0xFF000000, 0xFF000000}, {0, 0, 0, 0});
  td::fake::SetCurrentCursor(true, 7);
  auto a = desk->Cursor();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Serial, 1u);
  EXPECT_EQ(desk->Cursor()->Serial, 1u);
  td::fake::SetCurrentCursor(true, 8);  // no bitmaps behind it
  EXPECT_FALSE(desk->Cursor());
  td::State().SetCursorHidden(true);
  auto hidden = desk->Cursor();
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->Serial, 2u);
  EXPECT_EQ(hidden->Pixels, std::vector<uint32_t>{0});
  EXPECT_EQ(desk->Cursor()->Serial, 2u);
  // A 32x64 monochrome mask reads as 32x32.
  td::State().SetCursorHidden(false);
  td::fake::SetCursorBits(9, 32, 64, 0, 0, {}, std::vector<uint32_t>(32 * 64, 0));
  td::fake::SetCurrentCursor(true, 9);
  auto mono = desk->Cursor();
  ASSERT_TRUE(mono);
  EXPECT_EQ(mono->Height, 32);
  EXPECT_TRUE(mono->Valid(1));
}

TEST(ClipboardTextTest, Table) {
  struct Case {
    std::u16string units;
    std::optional<std::string> text;
  } cases[] = {
      {u"a\r\nb", "a\nb"},
      {u"a\rb", "a\rb"},
      {u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
      {u"x\xD800y", "x\xEF\xBF\xBDy"},
      {std::u16string(1048576, u'a'), std::string(1048576, 'a')},
      {std::u16string(1048577, u'a'), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.units.size());
    EXPECT_EQ(clipboardText(c.units), c.text);
  }
}

TEST_F(ClipboardTest, TextGoesOutWithCRLFAndOurOwnWritesDoNotMoveTheSerial) {
  ASSERT_FALSE(desk->SetClipboard("a\nb\r\nc"));
  EXPECT_EQ(td::fake::ClipboardText(), u"a\r\nb\r\nc");
  EXPECT_EQ(desk->Clipboard(std::chrono::seconds(1)), "a\nb\nc");
  uint64_t serial = desk->ClipboardSerial();
  td::fake::PeerSetsText(u"theirs");
  EXPECT_NE(desk->ClipboardSerial(), serial);
  serial = desk->ClipboardSerial();

  // Busy: the write never reached the clipboard, so nothing of ours counts.
  td::State().SetClipboardBusy(true);
  EXPECT_EQ(desk->SetClipboard("x").Text(), "set the clipboard: Access is denied.");
  EXPECT_EQ(desk->ClipboardSerial(), serial);
  EXPECT_FALSE(desk->Clipboard(std::chrono::seconds(1)));
  td::State().SetClipboardBusy(false);

  // A write that failed after emptying the clipboard did change it: ours.
  td::fake::SetClipboardFailAfterOpen(8);
  EXPECT_TRUE(desk->SetClipboard("y"));
  EXPECT_EQ(desk->ClipboardSerial(), serial);
}

std::vector<uint8_t> dib(int32_t width, int32_t height, uint16_t bits, uint32_t compression,
                         size_t pixelBytes, uint32_t headerSize = 40) {
  std::vector<uint8_t> d(headerSize + (headerSize == 40 && compression == 3 ? 12 : 0) + pixelBytes, 0);
  auto put = [&](size_t at, uint32_t v, int n) {
    for (int i = 0; i < n; i++) d[at + i] = (v >> (8 * i)) & 0xFF;
  };
  put(0, headerSize, 4);
  put(4, static_cast<uint32_t>(width), 4);
  put(8, static_cast<uint32_t>(height), 4);
  put(12, 1, 2);
  put(14, bits, 2);
  put(16, compression, 4);
  return d;
}

TEST(DibToPngTest, Table) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    std::string error;
  } cases[] = {
      {"24-bit bottom-up, width 3, 12-byte rows", dib(3, 2, 24, 0, 24), ""},
      {"32-bit bitfields top-down", dib(2, -2, 32, 3, 16), ""},
      {"height INT32_MIN", dib(1, INT32_MIN, 32, 0, 4), "invalid DIB clipboard image size"},
      {"truncated", dib(3, 2, 24, 0, 23), "invalid DIB clipboard image size"},
      {"16 bpp", dib(2, 2, 16, 0, 8), "unsupported DIB clipboard image"},
      {"too short", std::vector<uint8_t>(39), "invalid DIB clipboard image"},
      {"huge width", dib(INT32_MAX, 1, 32, 0, 4), "invalid DIB clipboard image size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto png = dibToPNG(c.data);
    if (c.error.empty()) {
      ASSERT_TRUE(png.ok()) << png.error().Text();
    } else {
      EXPECT_EQ(png.error().Text(), c.error);
    }
  }
}

TEST(DibToPngTest, RowsPaddingAndAlphaSurviveTheRoundTrip) {
  // 24-bit, width 3, bottom row first: the top row is red, the bottom blue.
  std::vector<uint8_t> d = dib(3, 2, 24, 0, 24);
  for (int c = 0; c < 3; c++) {
    d[40 + c * 3] = 0xFF;           // bottom row stored first: blue
    d[40 + 12 + c * 3 + 2] = 0xFF;  // then the top row: red
  }
  auto png = dibToPNG(d);
  ASSERT_TRUE(png.ok());
  auto back = pngToDIBV5(*png);
  ASSERT_TRUE(back.ok());
  const uint8_t* px = back->data() + 124;  // V5 is bottom-up too: first stored row is the bottom
  EXPECT_EQ(std::vector<uint8_t>(px, px + 4), (std::vector<uint8_t>{0xFF, 0, 0, 0xFF}));
  EXPECT_EQ(std::vector<uint8_t>(px + 12, px + 16), (std::vector<uint8_t>{0, 0, 0xFF, 0xFF}));

  // 32-bit bitfields with alpha bytes all 0 reads as opaque; real alpha is kept.
  std::vector<uint8_t> zero = dib(1, 1, 32, 3, 4);
  zero[52] = 0x10;
  auto opaque = pngToDIBV5(*dibToPNG(zero));
  ASSERT_TRUE(opaque.ok());
  EXPECT_EQ((*opaque)[124 + 3], 0xFF);
  zero[52 + 3] = 0x40;
  auto kept = pngToDIBV5(*dibToPNG(zero));
  EXPECT_EQ((*kept)[124 + 3], 0x40);
}

TEST(PngToDibTest, DimensionsAreCheckedBeforeDecoding) {
  // A PNG header that claims 6000x6000 with no image data behind it.
  auto ihdr = [](uint32_t w, uint32_t h) {
    std::vector<uint8_t> d = dib(1, 1, 32, 0, 4);
    d[4] = 1;
    auto png = dibToPNG(d);
    std::vector<uint8_t> p = *png;
    auto be = [&](size_t at, uint32_t v) {
      for (int i = 0; i < 4; i++) p[at + i] = (v >> (24 - 8 * i)) & 0xFF;
    };
    be(16, w);
    be(20, h);
    return p;  // the IHDR CRC is now wrong; size limits come first
  };
  auto big = pngToDIBV5(ihdr(6000, 6000));
  EXPECT_FALSE(big.ok());
  // A header within the pixel count whose 16-bit pixels take 256 MB.
  const std::string deep = TestPNG(32000000, 1, 6, 16);
  auto wide = pngToDIBV5(std::span(reinterpret_cast<const uint8_t*>(deep.data()), deep.size()));
  ASSERT_FALSE(wide.ok());
  EXPECT_EQ(wide.error().Text(), "clipboard image dimensions are too large");
  EXPECT_EQ(pngToDIBV5(std::vector<uint8_t>(16777217)).error().Text(), "clipboard image exceeds 16 MB");
  EXPECT_FALSE(pngToDIBV5(std::vector<uint8_t>{1, 2, 3}).ok());
}

TEST_F(ClipboardTest, ImagesGoOutAsPngAndDibV5) {
  std::vector<uint8_t> d = dib(2, 2, 32, 3, 16);
  for (int i = 0; i < 4; i++) d[52 + i * 4 + 3] = 0xFF;
  auto png = dibToPNG(d);
  ASSERT_TRUE(png.ok());
  ASSERT_FALSE(w->SetClipboardData("image/png", *png));
  EXPECT_EQ(td::fake::ClipboardPng(), *png);
  ASSERT_EQ(td::fake::ClipboardDibV5().size(), 124u + 16);
  auto item = w->ClipboardData();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Type, "image/png");
  EXPECT_EQ(item->Data, *png);
  EXPECT_TRUE(base::Is(w->SetClipboardData("image/gif", *png), ErrClipboardFormatUnavailable));
  // Only a DIB from another program: converted to PNG.
  td::fake::PeerSetsImage({}, {}, d);
  item = w->ClipboardData();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Type, "image/png");
}

}  // namespace
}  // namespace desktop
