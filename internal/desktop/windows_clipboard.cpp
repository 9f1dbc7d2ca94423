// Pointer, cursor shape and clipboard of the Windows desktop, with the
// conversions between PNG and device-independent bitmaps.
#include <spng.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "internal/base/format.h"
#include "internal/desktop/clipboard_image.h"
#include "internal/desktop/windows_internal.h"
#include "internal/platform/td/windows_state.h"

namespace desktop {

namespace {

// Twice kTextBytes: a text of 1048576 line breaks takes two units for each CR LF, and one byte for
// each once the CR is dropped.
constexpr uint64_t kTextUnits = 0x200000;
constexpr size_t kTextBytes = 1048576;
constexpr size_t kMaxPng = kClipboardPNGBytes;
constexpr uint64_t kMaxPixels = kClipboardImagePixels;
// The upper bound is 134217728 bytes of pixels plus the 124-byte header that pngToDIBV5 writes; 40
// bytes is the smallest header dibToPNG reads.
constexpr size_t kMinDib = 40, kMaxDib = 134217852;

// Buffers handed out by the td_ layer go back through td_free, not delete.
struct Freer {
  void operator()(void* p) const { td_free(p); }
};
template <class T>
using NativeBuffer = std::unique_ptr<T, Freer>;

// The top byte is widened first, since shifting a byte of 0x80 or more by 24 would run into the
// sign bit of an int.
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void put32(uint8_t* p, uint32_t v) {
  p[0] = v & 0xFF;
  p[1] = (v >> 8) & 0xFF;
  p[2] = (v >> 16) & 0xFF;
  p[3] = v >> 24;
}

struct SpngCtx {
  spng_ctx* ctx;
  explicit SpngCtx(int flags) : ctx(spng_ctx_new(flags)) {}
  ~SpngCtx() {
    if (ctx) spng_ctx_free(ctx);
  }
};

base::Error spngError(int code) { return base::Error::New(spng_strerror(code)); }

}  // namespace

std::u16string utf16(std::string_view text) { return td::Utf16(text); }

// Relative to the selected display, so it can be negative or beyond its size: x 1900 with the
// display at 1920 gives -20.
std::optional<Point> windows::Pointer() {
  int32_t x = 0, y = 0;
  if (!td_pointer(&x, &y)) return std::nullopt;
  Display sel = SelectedDisplay();
  return Point{x - sel.X, y - sel.Y};
}

// Divides the colour channels by alpha: 0x80400000 has red 64 at alpha 128, and 64 * 255 / 128 =
// 127 gives 0x807F0000. The cap at 255 covers a channel larger than its alpha.
uint32_t unpremultiply(uint32_t w) {
  uint32_t a = w >> 24;
  if (a == 0 || a == 0xFF) return w;
  auto ch = [&](int shift) { return std::min<uint32_t>(255, ((w >> shift) & 0xFF) * 255 / a) << shift; };
  return (a << 24) | ch(16) | ch(8) | ch(0);
}

// Turns a cursor's bitmaps into straight-alpha pixels. With a colour bitmap the mask has w * h
// words; without one it has twice that, the AND half followed by the XOR half.
std::vector<uint32_t> cursorPixels(int w, int h, const uint32_t* colour, const uint32_t* mask) {
  size_t n = static_cast<size_t>(w) * h;
  std::vector<uint32_t> out(n, 0);
  std::vector<bool> inverting(n, false);
  bool hasAlpha = false, premultiplied = true;
  if (colour) {
    for (size_t i = 0; i < n; i++) {
      uint32_t c = colour[i], a = c >> 24;
      if (a) hasAlpha = true;
      // A channel above its alpha can't occur in premultiplied data, so a single such pixel marks
      // the whole picture as straight.
      if (a < ((c >> 16) & 0xFF) || a < ((c >> 8) & 0xFF) || a < (c & 0xFF)) premultiplied = false;
    }
  }
  auto set = [](uint32_t word) { return (word & 0xFFFFFF) != 0; };
  bool anyInverting = false;
  for (size_t i = 0; i < n; i++) {
    if (colour && hasAlpha) {
      out[i] = premultiplied ? unpremultiply(colour[i]) : colour[i];
    } else if (colour) {
      uint32_t rgb = colour[i] & 0xFFFFFF;
      if (set(mask[i])) {
        // A masked pixel with colour inverts the screen beneath it, which a plain picture can't
        // express; it is noted here and drawn below in black with a white edge.
        if (rgb) inverting[i] = anyInverting = true;
        else out[i] = 0;
      } else {
        out[i] = 0xFF000000 | rgb;
      }
    } else {
      bool andBit = set(mask[i]), xorBit = set(mask[n + i]);
      // AND 0 gives black or white by the XOR bit, AND 1 with XOR 0 is transparent, and both set
      // inverts the screen.
      if (!andBit) out[i] = xorBit ? 0xFFFFFFFF : 0xFF000000;
      else if (xorBit) inverting[i] = anyInverting = true;
      else out[i] = 0;
    }
  }
  if (!anyInverting) return out;
  for (size_t i = 0; i < n; i++) {
    if (inverting[i]) out[i] = 0xFF000000;
  }
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      size_t i = static_cast<size_t>(y) * w + x;
      if (out[i] != 0 || inverting[i]) continue;
      // Neighbours are looked up in `inverting`, not in `out`, so the edge stays one pixel wide
      // and doesn't grow from its own white pixels.
      bool near = (x > 0 && inverting[i - 1]) || (x + 1 < w && inverting[i + 1]) ||
                  (y > 0 && inverting[i - w]) || (y + 1 < h && inverting[i + w]);
      if (near) out[i] = 0xFFFFFFFF;
    }
  }
  return out;
}

// Returns the cached shape while the handle stays the same; Serial moves on only when a new shape
// is stored. A failed read returns nothing and keeps the cache.
std::optional<desktop::Cursor> windows::Cursor() {
  uintptr_t current = 0;
  if (!td_cursor_current(&current)) return std::nullopt;
  std::lock_guard lock(inputMu);
  // The pixel check matters on the first call, when nothing has been stored and the handles could
  // match by chance.
  if (current == handle && !cursor.Pixels.empty()) return cursor;
  desktop::Cursor shape;
  shape.Serial = cursor.Serial + 1;
  // Handle 0 means no cursor is shown, and is passed on as a single transparent pixel.
  shape.Width = shape.Height = 1;
  shape.Pixels = {0};
  if (current != 0) {
    int32_t w = 0, h = 0, hx = 0, hy = 0;
    uint32_t *colourRaw = nullptr, *maskRaw = nullptr;
    if (!td_cursor_bits(current, &w, &h, &hx, &hy, &colourRaw, &maskRaw)) return std::nullopt;
    // Owned before the checks below, so an early return still frees both buffers.
    NativeBuffer<uint32_t> colourBuf(colourRaw), maskBuf(maskRaw);
    if (w <= 0 || h <= 0 || !maskRaw) return std::nullopt;
    shape.Width = w;
    shape.Height = h;
    shape.HotX = hx;
    shape.HotY = hy;
    shape.Pixels = cursorPixels(w, h, colourRaw, maskRaw);
  }
  cursor = shape;
  handle = current;
  return cursor;
}

// Turns CR LF into LF and keeps a lone CR. Text over kTextBytes in UTF-8 is refused whole, not cut
// short.
std::optional<std::string> clipboardText(std::u16string_view units) {
  std::u16string kept;
  kept.reserve(units.size());
  for (size_t i = 0; i < units.size(); i++) {
    if (units[i] == u'\r' && i + 1 < units.size() && units[i + 1] == u'\n') continue;
    kept.push_back(units[i]);
  }
  std::string out = utf16String(reinterpret_cast<const uint16_t*>(kept.data()), kept.size());
  // utf16String stops at a NUL unit; text on the clipboard ends there anyway.
  if (out.size() > kTextBytes) return std::nullopt;
  return out;
}

std::optional<std::string> windows::Clipboard(std::chrono::milliseconds) {
  std::lock_guard lock(clipboardMu);
  if (!clipboard) return std::nullopt;
  uint16_t* raw = nullptr;
  uint64_t length = 0;
  if (!td_clipboard_get(clipboard, kTextUnits, &raw, &length)) return std::nullopt;
  NativeBuffer<uint16_t> buf(raw);
  return clipboardText(std::u16string_view(reinterpret_cast<const char16_t*>(raw), length));
}

// Line ends are first brought down to LF and then all written as CR LF, so mixed text comes out
// even and an existing CR LF doesn't gain a second CR.
base::Error windows::SetClipboard(std::string_view text) {
  std::string lf;
  lf.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf.push_back(text[i]);
  }
  std::u16string units;
  for (char16_t u : utf16(lf)) {
    if (u == u'\n') units.push_back(u'\r');
    units.push_back(u);
  }
  std::lock_guard lock(clipboardMu);
  if (!clipboard) return base::Error::New("no clipboard");
  uint32_t before = 0, after = 0;
  uint32_t code = td_clipboard_set(clipboard, reinterpret_cast<const uint16_t*>(units.data()),
                                   units.size(), &before, &after);
  // A write that never reached the clipboard leaves `after` at 0 and changed
  // nothing; counting it would move the serial by (0 - before).
  if (after != 0) own += after - before;
  // Checked only after `own` is updated, because a write that fails part-way can still have moved
  // the sequence.
  if (code != 0) return base::Errorf("set the clipboard: %w", windowsError(code));
  return base::Error();
}

// The system's sequence less the moves made by this object's writes. From sequence 40 with own 0,
// a write here that moves it to 42 makes own 2 and the serial stays 40; a copy by another program
// then gives 41. The 32-bit cast keeps this right when the sequence wraps.
uint64_t windows::ClipboardSerial() {
  std::lock_guard lock(clipboardMu);
  return static_cast<uint32_t>(td_clipboard_sequence() - own);
}

base::Result<std::vector<uint8_t>> pngToDIBV5(std::span<const uint8_t> png) {
  if (png.size() > kMaxPng) return base::Error::New("clipboard image exceeds 16 MB");
  // The header is checked before the decoder runs, ahead of the buffer whose size depends on it.
  RETURN_IF_ERROR(CheckClipboardPNGHeader(png).error());
  SpngCtx s(0);
  if (!s.ctx) return base::Error::New("out of memory");
  // Opened to the largest sides PNG allows, because the bound that matters here is the number of
  // pixels, not the length of one side.
  spng_set_image_limits(s.ctx, 0x7FFFFFFF, 0x7FFFFFFF);
  spng_set_chunk_limits(s.ctx, kMaxPng, kMaxPng);
  if (int e = spng_set_png_buffer(s.ctx, png.data(), png.size())) return spngError(e);
  spng_ihdr ihdr{};
  if (int e = spng_get_ihdr(s.ctx, &ihdr)) return spngError(e);
  auto tooLarge = [](uint64_t w, uint64_t h) { return w < 1 || h < 1 || w * h > kMaxPixels; };
  size_t size = 0;
  if (int e = spng_decoded_image_size(s.ctx, SPNG_FMT_RGBA8, &size)) return spngError(e);
  std::vector<uint8_t> rgba(size);
  if (int e = spng_decode_image(s.ctx, rgba.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS)) {
    return spngError(e);
  }
  uint64_t w = ihdr.width, h = ihdr.height;
  // The second test guards the copy below, which reads w * h * 4 bytes from rgba.
  if (tooLarge(w, h) || size < w * h * 4) return base::Error::New("clipboard image dimensions are too large");
  // Rows need no padding: at 4 bytes a pixel they already end on a 4-byte boundary.
  std::vector<uint8_t> dib(124 + w * h * 4, 0);
  uint8_t* hd = dib.data();
  put32(hd, 124);
  put32(hd + 4, static_cast<uint32_t>(w));
  put32(hd + 8, static_cast<uint32_t>(h));
  hd[12] = 1;
  hd[14] = 32;
  // Compression 3 (BI_BITFIELDS) means the masks from offset 40 on say where red, green, blue and
  // alpha lie in each pixel.
  put32(hd + 16, 3);
  put32(hd + 20, static_cast<uint32_t>(w * h * 4));
  put32(hd + 40, 0x00FF0000);
  put32(hd + 44, 0x0000FF00);
  put32(hd + 48, 0x000000FF);
  put32(hd + 52, 0xFF000000);
  put32(hd + 56, 0x73524742);
  for (uint64_t r = 0; r < h; r++) {
    const uint8_t* src = rgba.data() + r * w * 4;
    // A positive height means the bottom row is stored first, so with 3 rows the PNG's row 0 goes
    // to slot 2.
    uint8_t* dst = dib.data() + 124 + (h - 1 - r) * w * 4;
    for (uint64_t c = 0; c < w; c++) {
      dst[c * 4] = src[c * 4 + 2];
      dst[c * 4 + 1] = src[c * 4 + 1];
      dst[c * 4 + 2] = src[c * 4];
      dst[c * 4 + 3] = src[c * 4 + 3];
    }
  }
  return dib;
}

// Reads 24-bit and 32-bit bitmaps and encodes them as an RGBA PNG. Pixels start right after the
// header, except that a 40-byte header with compression 3 is followed by 12 bytes of masks.
base::Result<std::vector<uint8_t>> dibToPNG(std::span<const uint8_t> dib) {
  if (dib.size() < kMinDib || dib.size() > kMaxDib) return base::Error::New("invalid DIB clipboard image");
  const uint8_t* p = dib.data();
  uint32_t headerSize = le32(p);
  int32_t width = static_cast<int32_t>(le32(p + 4));
  int32_t height = static_cast<int32_t>(le32(p + 8));
  uint16_t planes = le16(p + 12), bits = le16(p + 14);
  uint32_t compression = le32(p + 16);
  if (headerSize < 40 || headerSize > dib.size() || width <= 0 || height == 0 || planes != 1 ||
      (bits != 24 && bits != 32) || (compression != 0 && compression != 3)) {
    return base::Error::New("unsupported DIB clipboard image");
  }
  // Sizes from the header are outside input: 64-bit arithmetic throughout.
  uint64_t start = headerSize == 40 && compression == 3 ? 52 : headerSize;
  uint64_t w = static_cast<uint64_t>(width);
  // A negative height means the top row comes first. It is widened before negating, since the
  // lowest 32-bit value has no positive counterpart.
  uint64_t h = height < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(height)) : static_cast<uint64_t>(height);
  // Rows are padded to 4 bytes: 5 pixels at 24 bits are 120 bits, (120 + 31) / 32 * 4 = 16 bytes,
  // of which 15 hold pixels.
  uint64_t row = (w * bits + 31) / 32 * 4;
  // The pixel limit is tested first, which keeps h * row small enough not to overflow.
  if (w * h > kMaxPixels || dib.size() < start + h * row) {
    return base::Error::New("invalid DIB clipboard image size");
  }
  bool topDown = height < 0;
  // With compression 0 the fourth byte has no defined meaning, so such pictures are taken as
  // opaque.
  bool withAlpha = bits == 32 && compression == 3;
  std::vector<uint8_t> rgba(w * h * 4);
  bool anyAlpha = false;
  for (uint64_t r = 0; r < h; r++) {
    const uint8_t* src = p + start + (topDown ? r : h - 1 - r) * row;
    uint8_t* dst = rgba.data() + r * w * 4;
    for (uint64_t c = 0; c < w; c++) {
      const uint8_t* px = src + c * (bits / 8);
      dst[c * 4] = px[2];
      dst[c * 4 + 1] = px[1];
      dst[c * 4 + 2] = px[0];
      dst[c * 4 + 3] = withAlpha ? px[3] : 255;
      if (withAlpha && px[3]) anyAlpha = true;
    }
  }
  // Many programs leave the alpha bytes 0 in an ordinary picture; read as
  // given that would be a fully transparent image.
  if (withAlpha && !anyAlpha) {
    for (uint64_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
  }
  SpngCtx s(SPNG_CTX_ENCODER);
  if (!s.ctx) return base::Error::New("out of memory");
  spng_set_option(s.ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(w);
  ihdr.height = static_cast<uint32_t>(h);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (int e = spng_set_ihdr(s.ctx, &ihdr)) return spngError(e);
  if (int e = spng_encode_image(s.ctx, rgba.data(), rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE)) {
    return spngError(e);
  }
  size_t len = 0;
  int err = 0;
  void* out = spng_get_png_buffer(s.ctx, &len, &err);
  if (!out) return spngError(err);
  std::vector<uint8_t> png(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + len);
  // The encoder's buffer belongs to the caller once fetched, and is freed after the copy.
  std::free(out);
  if (png.size() > kMaxPng) return base::Error::New("encoded clipboard image exceeds 16 MB");
  return png;
}

base::Error windows::SetClipboardData(std::string_view type, std::span<const uint8_t> data) {
  if (type == "text/plain") {
    return SetClipboard(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  }
  if (type != "image/png") return ErrClipboardFormatUnavailable;
  // Converted before the lock is taken, so a large picture doesn't hold up other clipboard calls,
  // and a bad PNG fails with the clipboard untouched.
  ASSIGN_OR_RETURN(std::vector<uint8_t> dib, pngToDIBV5(data));
  std::lock_guard lock(clipboardMu);
  if (!clipboard) return base::Error::New("no clipboard");
  uint32_t before = 0, after = 0;
  // The PNG goes along with the bitmap, so a program that reads either form can paste it.
  uint32_t code = td_clipboard_set_image(clipboard, data.data(), data.size(), dib.data(), dib.size(),
                                         &before, &after);
  if (after != 0) own += after - before;
  if (code != 0) return base::Errorf("set clipboard image: %w", windowsError(code));
  return base::Error();
}

std::optional<ClipboardItem> windows::ClipboardData() {
  std::vector<uint8_t> bytes;
  int32_t isPng = 0;
  {
    std::lock_guard lock(clipboardMu);
    if (!clipboard) return std::nullopt;
    uint8_t* raw = nullptr;
    uint64_t length = 0;
    if (!td_clipboard_get_image(clipboard, &raw, &length, &isPng)) return std::nullopt;
    NativeBuffer<uint8_t> buf(raw);
    // Copied out under the lock so that the slow conversion can run without it.
    bytes.assign(raw, raw + length);
  }
  if (!isPng) {
    auto png = dibToPNG(bytes);
    if (!png.ok()) return std::nullopt;
    return ClipboardItem{"image/png", std::move(*png)};
  }
  // The conversion serves only as a check here: a PNG that doesn't decode or is too large is
  // withheld, and a good one is passed on byte for byte.
  if (bytes.size() > kMaxPng || !pngToDIBV5(bytes).ok()) return std::nullopt;
  return ClipboardItem{"image/png", std::move(bytes)};
}

}  // namespace desktop
