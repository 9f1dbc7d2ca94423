// Pixel operations the media pipeline applies to every captured picture:
// the size to encode (fitWithin), the pointer drawn into the picture
// (bakeCursor) and the comparison with the picture encoded last
// (screenPicture). Shrinking lives in frame_scaler.h. Pictures are 4 bytes a
// pixel in blue, green, red, alpha order.
//
//   StreamDimensions size = fitWithin(frame.Width, frame.Height, {1280, 720});
//   auto [first, end] = bakeCursor(frame, desktop);   // rows it may have touched
//   if (last.differs(picture, 0, picture.Height)) last.store(picture);
//   last.keep(scaled, scalerBuffer);                    // no copy: buffers trade
//
// Nothing here holds session state; the pipeline's run task calls all of it
// on its own thread. The arithmetic relies on IEEE doubles: never build this
// code with -ffast-math.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "internal/desktop/desktop.h"
#include "internal/encode/encoder.h"
#include "internal/session/policy.h"

namespace session {

// The size to encode a width x height picture at within `max` (a side below 1
// means no limit): even sides, never larger than the picture, and no side
// shrunk below 160 pixels even when that exceeds the maximum.
StreamDimensions fitWithin(int64_t width, int64_t height, StreamDimensions max);

// Rows [first, end) of a picture; empty when end <= first.
struct RowRange {
  int first = 0;
  int end = 0;
  bool empty() const { return end <= first; }
  bool operator==(const RowRange&) const = default;
};

// Blends the desktop's pointer into `picture` (straight-alpha ARGB over BGRA;
// the picture's alpha bytes are left alone) and gives the rows the cursor
// covers, not clipped to the picture; {0, 0} when nothing was drawn (pointer
// unknown, cursor hidden, a side outside 1..1024 or too few pixels).
RowRange bakeCursor(desktop::Frame& picture, desktop::Desktop& desktop);

// bakeCursor in two steps, for a caller that draws the pointer into a few
// rows copied out of the picture: what it would draw, and the drawing.
struct pointerImage {
  desktop::Point at;
  desktop::Cursor cursor;
  // The rows the cursor covers, not clipped.
  RowRange rows() const { return {at.Y - cursor.HotY, at.Y - cursor.HotY + cursor.Height}; }
};
std::optional<pointerImage> pointerToDraw(desktop::Desktop& desktop);
// Draws into `band`, which holds the picture's rows from `firstRow` on.
void drawPointer(desktop::Frame& band, int firstRow, const pointerImage& pointer);

// The picture handed to the encoder last, kept as packed rows.
class screenPicture {
 public:
  // True when the size differs from the stored one (so the first picture
  // always differs), else when a row in [from, to) (clamped to the picture)
  // differs in blue, green or red; an alpha-only difference is no change.
  bool differs(const encode::Frame& picture, int from, int to) const;
  // Replaces the stored picture with a packed copy; the buffer only grows.
  void store(const encode::Frame& picture);
  // As store, but when the picture lies packed at the start of `holder` the
  // two buffers trade places instead of copying: `holder` then holds the
  // picture stored before, for its owner to write over.
  void keep(const encode::Frame& picture, std::vector<uint8_t>& holder);

  int width() const { return width_; }
  int height() const { return height_; }
  std::span<const uint8_t> pixels() const {
    return {buffer_.data(), size_t(width_) * size_t(height_) * 4};
  }

 private:
  std::vector<uint8_t> buffer_;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace session
