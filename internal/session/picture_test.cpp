/*
 * Checks the size arithmetic, the pointer blending and the stored picture on pictures small enough
 * to work out by hand. Picture owns its bytes and lends them out as a desktop or encoder frame, so
 * what bakeCursor writes is read back through at(). FakeDesktop supplies the pointer position and
 * cursor that bakeCursor asks for. The ScreenPicture tests run their steps in order on one
 * screenPicture, each relying on what the step before left stored.
 */
#include "internal/session/picture.h"

#include <gtest/gtest.h>

#include "internal/desktop/fake_desktop.h"

namespace session {
namespace {

TEST(FitWithinTest, Examples) {
  struct Case {
    int64_t w, h, maxW, maxH, wantW, wantH;
  };
  // Two rows show the rounding: 1600 * 1000/2560 is 625, made even as 624, and 768 * 1280/1366 is
  // about 719.7, cut to 719 and then to 718.
  const Case cases[] = {
      {1920, 1080, 1280, 720, 1280, 720},
      {1366, 768, 1280, 720, 1280, 718},
      {2560, 1600, 1000, 1000, 1000, 624},
      {1920, 1080, 100, 100, 284, 160},  // 160 px floor wins over the limit
      {1921, 1081, 0, 0, 1920, 1080},    // no limit: only made even
      {1921, 1081, 0, 500, 1920, 1080},  // one side 0 is no limit either
      {1280, 720, 1920, 1080, 1280, 720},  // never upscaled
      {100, 50, 10, 10, 100, 50},        // floor of 160 cannot upscale either
      {1, 1, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " in " << c.maxW << "x" << c.maxH);
    const StreamDimensions got = fitWithin(c.w, c.h, {c.maxW, c.maxH});
    EXPECT_EQ(got.Width, c.wantW);
    EXPECT_EQ(got.Height, c.wantH);
  }
}

// A w x h picture of one BGRA colour.
struct Picture {
  Picture(int w, int h, uint8_t b, uint8_t g, uint8_t r, uint8_t a) : width(w), height(h) {
    bytes.resize(size_t(w) * h * 4);
    for (size_t i = 0; i < bytes.size(); i += 4) {
      bytes[i] = b, bytes[i + 1] = g, bytes[i + 2] = r, bytes[i + 3] = a;
    }
  }
  // The frame refers to bytes and copies nothing, so it is valid only while this Picture lives and
  // bytes isn't resized. A copied Picture has pixels of its own.
  desktop::Frame frame() { return {bytes, width, height, width * 4}; }
  encode::Frame view() const { return {bytes, width, height, width * 4}; }
  // Points at the pixel's blue byte; [1], [2] and [3] are green, red and alpha.
  const uint8_t* at(int x, int y) const { return &bytes[(size_t(y) * width + x) * 4]; }
  int width, height;
  std::vector<uint8_t> bytes;
};

// The pixel count always matches the sides, so a test that needs too few must remove some itself.
// With the default hot spot the cursor's top-left corner lies right at the pointer.
desktop::Cursor solidCursor(int w, int h, uint32_t argb, int hotX = 0, int hotY = 0) {
  desktop::Cursor c;
  c.Serial = 1;
  c.Width = w;
  c.Height = h;
  c.HotX = hotX;
  c.HotY = hotY;
  c.Pixels.assign(size_t(w) * h, argb);
  return c;
}

TEST(BakeCursorTest, BlendsOpaqueHalfAndTransparentPixels) {
  desktop::FakeDesktop d;
  desktop::Cursor cursor = solidCursor(3, 1, 0);
  cursor.Pixels = {0xFF112233, 0x80FF0000, 0x00FFFFFF};  // opaque, half red, transparent
  d.SetCursor(cursor);
  // With the hot spot at 0, 0 the three pixels land on columns 2, 3 and 4 of row 1, which makes
  // the rows [1, 2).
  d.SetPointer(desktop::Point{2, 1});
  Picture pic(8, 4, 100, 100, 100, 7);
  desktop::Frame f = pic.frame();
  EXPECT_EQ(bakeCursor(f, d), (RowRange{1, 2}));
  // Opaque: blue, green, red replaced; alpha left at 7.
  EXPECT_EQ(pic.at(2, 1)[0], 0x33);
  EXPECT_EQ(pic.at(2, 1)[1], 0x22);
  EXPECT_EQ(pic.at(2, 1)[2], 0x11);
  EXPECT_EQ(pic.at(2, 1)[3], 7);
  // a = 128: (100 * 127 + 0 * 128) / 255 = 49 for blue and green, (100*127 + 255*128)/255 = 177.
  EXPECT_EQ(pic.at(3, 1)[0], 49);
  EXPECT_EQ(pic.at(3, 1)[1], 49);
  EXPECT_EQ(pic.at(3, 1)[2], 177);
  EXPECT_EQ(pic.at(3, 1)[3], 7);
  // Transparent: unchanged.
  EXPECT_EQ(pic.at(4, 1)[0], 100);
  EXPECT_EQ(pic.at(4, 1)[2], 100);
}

TEST(BakeCursorTest, ClipsDrawingButNotRows) {
  desktop::FakeDesktop d;
  d.SetCursor(solidCursor(4, 4, 0xFF0000FF, 1, 2));
  d.SetPointer(desktop::Point{0, 0});  // top-left corner at (-1, -2)
  Picture pic(4, 4, 0, 0, 0, 255);
  desktop::Frame f = pic.frame();
  // Rows start at 0 - 2 = -2 and end at -2 + 4 = 2. Of the cursor's columns -1 to 2 and rows -2 to
  // 1, only those from 0 on reach the picture, so (2, 1) is the last pixel drawn.
  EXPECT_EQ(bakeCursor(f, d), (RowRange{-2, 2}));
  EXPECT_EQ(pic.at(0, 0)[0], 255);
  EXPECT_EQ(pic.at(2, 1)[0], 255);
  EXPECT_EQ(pic.at(3, 1)[0], 0);  // column 3 is beyond the cursor's 4 - 1
  EXPECT_EQ(pic.at(0, 2)[0], 0);  // row 2 is beyond the cursor's 4 - 2
}

TEST(BakeCursorTest, NothingDrawnCases) {
  struct Case {
    const char* name;
    std::optional<desktop::Point> pointer;
    std::optional<desktop::Cursor> cursor;
  };
  desktop::Cursor shortPixels = solidCursor(2, 2, 0xFFFFFFFF);
  // Three pixels are left where 2 x 2 needs four, while both sides stay in range, so only the
  // pixel count can turn this cursor down.
  shortPixels.Pixels.pop_back();
  const Case cases[] = {
      {"pointer unknown", std::nullopt, solidCursor(2, 2, 0xFFFFFFFF)},
      {"cursor hidden", desktop::Point{1, 1}, std::nullopt},
      {"too wide", desktop::Point{1, 1}, solidCursor(1025, 1, 0xFFFFFFFF)},
      {"zero height", desktop::Point{1, 1}, solidCursor(1, 0, 0xFFFFFFFF)},
      {"too few pixels", desktop::Point{1, 1}, shortPixels},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desktop::FakeDesktop d;
    d.SetPointer(c.pointer);
    d.SetCursor(c.cursor);
    Picture pic(4, 4, 9, 9, 9, 9);
    const std::vector<uint8_t> before = pic.bytes;
    desktop::Frame f = pic.frame();
    EXPECT_EQ(bakeCursor(f, d), (RowRange{0, 0}));
    // Comparing all the bytes covers alpha too, not just the colours.
    EXPECT_EQ(pic.bytes, before);
  }
  // 1024 is still drawn.
  desktop::FakeDesktop d;
  d.SetPointer(desktop::Point{0, 0});
  d.SetCursor(solidCursor(1024, 1, 0xFFFFFFFF));
  Picture pic(4, 4, 9, 9, 9, 9);
  desktop::Frame f = pic.frame();
  // The cursor is far wider than the 4-pixel picture; the columns beyond it are clipped and the
  // one row is still reported.
  EXPECT_EQ(bakeCursor(f, d), (RowRange{0, 1}));
}

TEST(ScreenPictureTest, Differs) {
  screenPicture last;
  Picture a(4, 3, 1, 2, 3, 4);
  // Nothing is stored yet, so the stored size is 0x0 and the size check answers before the empty
  // row range matters.
  EXPECT_TRUE(last.differs(a.view(), 0, 0));  // the first picture always differs
  last.store(a.view());
  EXPECT_FALSE(last.differs(a.view(), 0, 3));

  Picture alphaOnly = a;
  // The alpha byte of the pixel at column 2, row 1: the row fails memcmp, then passes the colour
  // comparison.
  alphaOnly.bytes[(1 * 4 + 2) * 4 + 3] = 200;
  EXPECT_FALSE(last.differs(alphaOnly.view(), 0, 3));

  Picture red = a;
  red.bytes[(2 * 4 + 1) * 4 + 2] = 99;  // row 2
  struct Case {
    int from, to;
    bool want;
  };
  // Only ranges that include row 2 see the change. [-5, 100) is clamped to [0, 3), while [3, 1)
  // and [2, 2) hold no rows and so find no difference.
  const Case cases[] = {{0, 3, true}, {2, 3, true}, {0, 2, false}, {-5, 100, true},
                        {3, 1, false}, {2, 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "[" << c.from << ", " << c.to << ")");
    EXPECT_EQ(last.differs(red.view(), c.from, c.to), c.want);
  }
  Picture bigger(4, 4, 1, 2, 3, 4);
  EXPECT_TRUE(last.differs(bigger.view(), 0, 0));  // another size, whatever the rows
}

TEST(ScreenPictureTest, StorePacksPaddedRows) {
  // A source with a stride of 3 pixels for 2-pixel rows.
  std::vector<uint8_t> bytes(3 * 4 * 2, 0xEE);
  // Numbers the pixel bytes 0 to 15 across both rows and leaves 0xEE in the padding, so a padding
  // byte copied by mistake would break the sequence checked below.
  for (int y = 0; y < 2; y++)
    for (int x = 0; x < 8; x++) bytes[size_t(y) * 12 + x] = uint8_t(y * 8 + x);
  screenPicture last;
  last.store({bytes, 2, 2, 12});
  ASSERT_EQ(last.pixels().size(), 16u);
  for (int i = 0; i < 16; i++) EXPECT_EQ(last.pixels()[i], i);
  EXPECT_FALSE(last.differs({bytes, 2, 2, 12}, 0, 2));
}

TEST(ScreenPictureTest, KeepTradesAPackedHolderAndCopiesAnythingElse) {
  Picture a(4, 3, 1, 2, 3, 4), b(4, 3, 5, 6, 7, 8);
  screenPicture last;
  std::vector<uint8_t> holder = a.bytes;
  // Swapping vectors hands over their storage without moving it, so this address tells a trade
  // from a copy.
  const uint8_t* at = holder.data();
  last.keep({holder, 4, 3, 16}, holder);
  EXPECT_EQ(last.pixels().data(), at);  // taken, not copied
  EXPECT_FALSE(last.differs(a.view(), 0, 3));
  EXPECT_TRUE(holder.empty());  // what was stored before: nothing

  // The assignment fills the empty holder with storage of its own; a's buffer stays in last until
  // the next keep trades it back.
  holder = b.bytes;
  last.keep({holder, 4, 3, 16}, holder);
  EXPECT_EQ(holder.data(), at);  // a's buffer, back to be written over
  EXPECT_FALSE(last.differs(b.view(), 0, 3));
  EXPECT_TRUE(last.differs(a.view(), 0, 3));

  // Pixels elsewhere, padded rows or a holder too short: copied, holder untouched.
  std::vector<uint8_t> other(8, 0);
  const std::vector<uint8_t> otherBefore = other;
  last.keep(a.view(), other);
  EXPECT_EQ(other, otherBefore);
  EXPECT_FALSE(last.differs(a.view(), 0, 3));
  std::vector<uint8_t> padded(5 * 4 * 3, 9);
  // This picture does start at padded's first byte, but its stride is 20 where packed rows need
  // 16, so it is copied. The holder keeps its 60 bytes and last holds 4 * 3 * 4 = 48.
  last.keep({padded, 4, 3, 20}, padded);
  EXPECT_EQ(padded.size(), 60u);
  EXPECT_EQ(last.pixels().size(), 48u);
  std::vector<uint8_t> shortHolder(b.bytes.begin(), b.bytes.begin() + 40);
  // The picture's 48 bytes lie in b.bytes, while shortHolder is a separate vector of 40, so the
  // rows are copied and shortHolder keeps its length.
  last.keep({std::span<const uint8_t>(b.bytes).first(48), 4, 3, 16}, shortHolder);
  EXPECT_EQ(shortHolder.size(), 40u);
  EXPECT_FALSE(last.differs(b.view(), 0, 3));
}

}  // namespace
}  // namespace session
