/*
 * Chooses the size to encode, blends the pointer in, and tells whether a picture differs from the
 * one kept before. bakeCursor runs pointerToDraw and then drawPointer with the whole picture as
 * its band; a caller with copied rows runs the two itself. The screenPicture methods share one
 * tightly packed buffer, of which width_ and height_ say how much is valid.
 */
#include "internal/session/picture.h"

#include <algorithm>
#include <cstring>

namespace session {

namespace {
int64_t evenDown(int64_t v) { return v - (v & 1); }
}  // namespace

StreamDimensions fitWithin(int64_t width, int64_t height, StreamDimensions max) {
  // A picture already within the limit is only made even, so 1x1 gives 0x0 here.
  if (max.Width < 1 || max.Height < 1 || (max.Width >= width && max.Height >= height)) {
    return {evenDown(width), evenDown(height)};
  }
  const double w = double(width), h = double(height);
  double s = std::min(double(max.Width) / w, double(max.Height) / h);
  // One factor serves both sides, to keep the proportions. For 1920x1080 in 100x100 the limit
  // gives 0.052, but 160/1080 raises it to 0.148, hence 284x160.
  s = std::max({s, 160.0 / w, 160.0 / h});
  s = std::min(s, 1.0);
  auto side = [&](double len) { return std::max<int64_t>(evenDown(int64_t(len * s)), 2); };
  return {side(w), side(h)};
}

std::optional<pointerImage> pointerToDraw(desktop::Desktop& desktop) {
  const std::optional<desktop::Point> at = desktop.Pointer();
  if (!at) return std::nullopt;
  std::optional<desktop::Cursor> cursor = desktop.Cursor();
  // The side checks come first, so the product is taken of small positive numbers; the pixel count
  // then keeps every index in drawPointer within Pixels.
  if (!cursor || cursor->Width < 1 || cursor->Width > 1024 || cursor->Height < 1 ||
      cursor->Height > 1024 ||
      cursor->Pixels.size() < size_t(cursor->Width) * size_t(cursor->Height)) {
    return std::nullopt;
  }
  return pointerImage{*at, std::move(*cursor)};
}

void drawPointer(desktop::Frame& band, int firstRow, const pointerImage& pointer) {
  const desktop::Cursor& cursor = pointer.cursor;
  const int left = pointer.at.X - cursor.HotX;
  const int top = pointer.rows().first;
  for (int i = 0; i < cursor.Height; i++) {
    // Picture row to band row: with firstRow 10, picture row 12 is band row 2.
    const int y = top + i - firstRow;
    if (y < 0 || y >= band.Height) continue;
    uint8_t* row = band.Pix.data() + size_t(y) * size_t(band.Stride);
    for (int j = 0; j < cursor.Width; j++) {
      const int x = left + j;
      if (x < 0 || x >= band.Width) continue;
      const uint32_t p = cursor.Pixels[size_t(i) * size_t(cursor.Width) + size_t(j)];
      const uint32_t a = p >> 24;
      if (a == 0) continue;
      uint8_t* px = row + size_t(x) * 4;
      for (int c = 0; c < 3; c++) {
        const uint32_t channel = (p >> (8 * c)) & 0xFF;
        px[c] = uint8_t((px[c] * (255 - a) + channel * a) / 255);
      }
    }
  }
}

RowRange bakeCursor(desktop::Frame& picture, desktop::Desktop& desktop) {
  const std::optional<pointerImage> pointer = pointerToDraw(desktop);
  if (!pointer) return {};
  drawPointer(picture, 0, *pointer);
  return pointer->rows();
}

bool screenPicture::differs(const encode::Frame& picture, int from, int to) const {
  if (picture.Width != width_ || picture.Height != height_) return true;
  const size_t rowBytes = size_t(width_) * 4;
  for (int y = std::max(from, 0); y < std::min(to, height_); y++) {
    const uint8_t* a = picture.Pix.data() + size_t(y) * size_t(picture.Stride);
    const uint8_t* b = buffer_.data() + size_t(y) * rowBytes;
    // memcmp also sees alpha, so a row that fails it is checked again by colour alone.
    if (std::memcmp(a, b, rowBytes) == 0) continue;
    for (size_t x = 0; x < rowBytes; x += 4) {
      if (a[x] != b[x] || a[x + 1] != b[x + 1] || a[x + 2] != b[x + 2]) return true;
    }
  }
  return false;
}

void screenPicture::store(const encode::Frame& picture) {
  const size_t rowBytes = size_t(picture.Width) * 4;
  const size_t need = rowBytes * size_t(picture.Height);
  if (buffer_.size() < need) buffer_.resize(need);
  for (int y = 0; y < picture.Height; y++) {
    std::memcpy(buffer_.data() + size_t(y) * rowBytes,
                picture.Pix.data() + size_t(y) * size_t(picture.Stride), rowBytes);
  }
  width_ = picture.Width;
  height_ = picture.Height;
}

void screenPicture::keep(const encode::Frame& picture, std::vector<uint8_t>& holder) {
  const size_t need = size_t(picture.Width) * size_t(picture.Height) * 4;
  // Trading is right only if holder's own bytes, from the first on, are the packed picture.
  if (picture.Pix.data() != holder.data() || picture.Stride != picture.Width * 4 ||
      holder.size() < need) {
    store(picture);
    return;
  }
  buffer_.swap(holder);
  width_ = picture.Width;
  height_ = picture.Height;
}

}  // namespace session
