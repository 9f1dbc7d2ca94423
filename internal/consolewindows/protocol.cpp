/*
 * Implements both ends of the console-host exchange: mutual proof of a shared token, then JSON
 * requests one way and binary responses the other. The handshakes run on the raw transport and
 * give the Channel its keys; the record functions come after them and leave length limits and
 * sealing to the Channel. encodeParts and DecodeResponse go through the same fields in the same
 * order with no tags on the wire, so a field moved on one side alone misreads what follows it. The
 * reader's failure sticks, so one check at the end covers the fields before it.
 */
#include "internal/consolewindows/protocol.h"

#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>

#include "internal/base/json.h"
#include "internal/base/token_proof.h"

namespace consolewindows {

namespace {

using Nonce = base::Nonce;
using Proof = base::Proof;

// Two different labels keep the two sides' proofs apart: with the same token and nonces, the
// host's proof echoed back to it does not pass as the client's.
constexpr std::string_view kClientLabel = "tavilo console-host client proof";
constexpr std::string_view kHostLabel = "tavilo console-host host proof";

base::Error invalidRequest() { return base::Error::New("invalid console-host request"); }
base::Error invalidRecord() { return base::Error::New("invalid console-host record"); }

// Both ends pass the client's nonce first and the host's second, whichever is their own; swapped
// nonces would give another proof and fail the handshake.
Proof proof(std::string_view token, std::string_view label, const Nonce& client, const Nonce& host) {
  return base::TokenProof(token, label, client, host);
}

// RandomBytes returns an error that tests true on failure; the handshake then stops instead of
// going on with a zeroed nonce.
base::Error randomNonce(Nonce& n) {
  if (base::RandomBytes(n)) return base::Error::New("console-host nonce: no random bytes");
  return {};
}

// `a` must point at b.size() readable bytes: the client passes a pointer into the middle of its
// answer buffer, which carries no length of its own.
bool sameProof(const uint8_t* a, const Proof& b) { return base::SameProof({a, b.size()}, b); }

// --- The record's binary form. ---

class writer {
 public:
  explicit writer(std::vector<uint8_t>& out) : out_(out) {}
  void u8(uint8_t v) { out_.push_back(v); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  // Low byte first, whatever the machine's own order: 3840 (0x0F00) becomes 00 0F 00 00.
  void u32(uint32_t v) {
    for (int i = 0; i < 4; i++) u8(static_cast<uint8_t>(v >> (8 * i)));
  }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; i++) u8(static_cast<uint8_t>(v >> (8 * i)));
  }
  // Negative values travel as two's complement: -5 is FB followed by seven FF bytes, and
  // reader::i64 casts it back.
  void i64(int64_t v) { u64(static_cast<uint64_t>(v)); }
  void f64(double v) { u64(std::bit_cast<uint64_t>(v)); }
  void str(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
  }
  // Must keep the order of reader::display. Each number is widened to 64 bits here, which is why
  // the reader narrows it again through integer().
  void display(const desktop::Display& d) {
    i64(d.ID);
    str(d.Name);
    i64(d.Width);
    i64(d.Height);
    i64(d.Scale);
    boolean(d.IsMain);
    boolean(d.Virtual);
    i64(d.Rotation);
    i64(d.X);
    i64(d.Y);
  }

 private:
  std::vector<uint8_t>& out_;
};

// Every read checks what is left before it takes or allocates anything.
class reader {
 public:
  explicit reader(std::span<const uint8_t> in) : in_(in) {}
  bool failed() const { return failed_; }
  // The position must be exactly the end, so leftover bytes are refused just as missing ones are.
  bool done() const { return !failed_ && at_ == in_.size(); }
  // take and bytes test against this before they move at_, so at_ never passes the end and the
  // subtraction cannot wrap.
  size_t left() const { return in_.size() - at_; }

  uint8_t u8() {
    if (!take(1)) return 0;
    // take has already moved at_ past the byte, so it is read from behind the position; u32 and
    // u64 do the same.
    return in_[at_ - 1];
  }
  bool boolean() {
    uint8_t v = u8();
    // A byte of 2 or more fails the whole record instead of counting as true.
    if (v > 1) failed_ = true;
    return v == 1;
  }
  uint32_t u32() {
    if (!take(4)) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v |= uint32_t{in_[at_ - 4 + i]} << (8 * i);
    return v;
  }
  uint64_t u64() {
    if (!take(8)) return 0;
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v |= uint64_t{in_[at_ - 8 + i]} << (8 * i);
    return v;
  }
  int64_t i64() { return static_cast<int64_t>(u64()); }
  // A 64-bit integer that must fit the int of our desktop types.
  int integer() {
    int64_t v = i64();
    // Example: a width of 3840 whose fifth byte is changed to 1 reads as 4294971136, which is
    // refused here rather than cut back to 3840.
    if (v < INT_MIN || v > INT_MAX) {
      failed_ = true;
      return 0;
    }
    return static_cast<int>(v);
  }
  double f64() { return std::bit_cast<double>(u64()); }
  std::span<const uint8_t> bytes() {
    uint32_t n = u32();
    // The count is compared with what is left, not added to at_ first. The span returned borrows
    // from the input, so it lasts no longer than the record's bytes.
    if (failed_ || n > left()) {
      failed_ = true;
      return {};
    }
    at_ += n;
    return in_.subspan(at_ - n, n);
  }
  std::string str() {
    auto b = bytes();
    return std::string(b.begin(), b.end());
  }
  // A count of items of at least `minItemBytes` each, checked against what
  // is left so a forged count allocates nothing.
  uint32_t count(size_t minItemBytes) {
    uint32_t n = u32();
    // Dividing avoids a product that could overflow: with 10 bytes left and items of 4, a count of
    // 2 passes and 3 fails. minItemBytes must not be zero.
    if (failed_ || n > left() / minItemBytes) {
      failed_ = true;
      return 0;
    }
    return n;
  }
  desktop::Display display() {
    desktop::Display d;
    d.ID = integer();
    d.Name = str();
    d.Width = integer();
    d.Height = integer();
    d.Scale = integer();
    d.IsMain = boolean();
    d.Virtual = boolean();
    d.Rotation = integer();
    d.X = integer();
    d.Y = integer();
    return d;
  }

 private:
  bool take(size_t n) {
    // After one failure no later read moves the position, and callers get zeros or empty values,
    // so decoding can run straight on without a test per field.
    if (failed_ || n > left()) {
      failed_ = true;
      return false;
    }
    at_ += n;
    return true;
  }
  std::span<const uint8_t> in_;
  size_t at_ = 0;
  bool failed_ = false;
};

constexpr size_t kDisplayMinBytes = 8 * 8 + 4 + 2;

// The record in three parts: everything before the frame's bytes (its
// length included), the bytes themselves (borrowed), and the rest.
void encodeParts(const Response& r, std::vector<uint8_t>& head, std::vector<uint8_t>& tail) {
  writer h(head);
  h.u8(kRecordVersion);
  h.str(r.Error);
  h.boolean(r.Transition);
  const desktop::Capabilities& c = r.Caps;
  h.boolean(c.Screen);
  h.boolean(c.Input);
  h.boolean(c.TypesText);
  h.boolean(c.Restricted);
  h.boolean(c.ClipboardUnavailable);
  h.boolean(c.Resizable);
  h.str(c.Session);
  h.str(c.Server);
  h.str(c.Problem);
  h.i64(r.Screen.Width);
  h.i64(r.Screen.Height);
  h.str(r.Screen.Name);
  h.boolean(r.Screen.Resized);
  h.i64(r.Screen.Scale);
  // The length closes the head so that the head followed by the frame reads as one byte sequence
  // in reader::bytes. The cast keeps the low 32 bits; WriteResponse refuses a longer frame before
  // it sends anything.
  h.u32(static_cast<uint32_t>(r.Frame.size()));

  writer t(tail);
  t.i64(r.Width);
  t.i64(r.Height);
  t.i64(r.Stride);
  t.i64(r.X);
  t.i64(r.Y);
  t.boolean(r.OK);
  t.f64(r.Damage);
  t.u64(r.Cursor.Serial);
  t.i64(r.Cursor.Width);
  t.i64(r.Cursor.Height);
  t.i64(r.Cursor.HotX);
  t.i64(r.Cursor.HotY);
  t.u32(static_cast<uint32_t>(r.Cursor.Pixels.size()));
  for (uint32_t p : r.Cursor.Pixels) t.u32(p);
  t.str(r.Text);
  t.u64(r.Serial);
  t.u32(static_cast<uint32_t>(r.Displays.size()));
  for (const desktop::Display& d : r.Displays) t.display(d);
  t.display(r.SelectedDisplay);
  t.str(r.DisplayNotice);
  t.boolean(r.FramePart);
  // For a whole picture the caller's FrameLength and FrameOffset are ignored: 8 bytes of frame are
  // written as length 8, offset 0. A part keeps the caller's values, such as 32 and 24 for the
  // last 8 bytes of 32.
  t.u64(r.FramePart ? r.FrameLength : r.Frame.size());
  t.u64(r.FramePart ? r.FrameOffset : 0);
}

// --- Request JSON. ---

// Every key is always written, so a request without one is not ours.
bool hasKeys(const base::Json& j, std::initializer_list<std::string_view> keys) {
  // Tests presence alone, so a null passes here; the type is judged where the member is read.
  for (std::string_view k : keys) {
    if (j.find(k) == j.end()) return false;
  }
  return true;
}

// May leave `out` partly filled when it returns false; DecodeRequest then drops the whole request.
bool readModifiers(const base::Json& j, desktop::Modifiers& out) {
  auto it = j.find("Modifiers");
  if (it == j.end() || !it->is_object()) return false;
  const base::Json& m = *it;
  if (!hasKeys(m, {"Present", "Ctrl", "Alt", "Shift", "Meta", "NumLock"})) return false;
  if (!base::ReadMember(m, "Present", out.Present) || !base::ReadMember(m, "Ctrl", out.Ctrl) ||
      !base::ReadMember(m, "Alt", out.Alt) || !base::ReadMember(m, "Shift", out.Shift) || !base::ReadMember(m, "Meta", out.Meta)) {
    return false;
  }
  const base::Json& n = m["NumLock"];
  // NumLock has three states: null leaves the optional empty, which differs from a known false.
  if (n.is_null()) return true;
  if (!n.is_boolean()) return false;
  out.NumLock = n.get<bool>();
  return true;
}

}  // namespace

// The client speaks first. An early return leaves the deadline set and, before SetKeys, the
// channel without keys, so the connection is of no further use after an error.
base::Error ClientHandshake(Channel& ch, std::string_view token) {
  Conn& conn = ch.Transport();
  if (token.empty() || token.size() > kMaxTokenBytes) {
    return base::Error::New("invalid console-host token");
  }
  Nonce mine{};
  RETURN_IF_ERROR(randomNonce(mine));
  conn.SetDeadline(kHandshakeTimeout);
  RETURN_IF_ERROR(conn.Write(mine));
  // Nonce and proof have fixed sizes and are read as one 64-byte block, so nothing the unproven
  // host sends is taken for a length.
  std::array<uint8_t, kNonceBytes + 32> answer{};
  RETURN_IF_ERROR(conn.ReadFull(answer));
  Nonce theirs{};
  std::memcpy(theirs.data(), answer.data(), kNonceBytes);
  // This check comes before the client's own proof is sent, so a peer that lacks the token
  // receives nothing computed from it.
  if (!sameProof(answer.data() + kNonceBytes, proof(token, kHostLabel, mine, theirs))) {
    return base::Error::New("console-host authentication rejected");
  }
  RETURN_IF_ERROR(conn.Write(proof(token, kClientLabel, mine, theirs)));
  uint8_t ok = 0;
  // The byte tells the client that its proof was accepted and that the host already has its keys.
  RETURN_IF_ERROR(conn.ReadFull({&ok, 1}));
  if (ok != 1) return base::Error::New("console-host authentication rejected");
  // Client nonce first, as in the proofs; the last argument is true on the client's end and false
  // on the host's, and both ends must agree on the order.
  RETURN_IF_ERROR(ch.SetKeys(token, mine, theirs, true));
  conn.SetDeadline(std::nullopt);
  return {};
}

// The mirror of ClientHandshake: here `theirs` is the client's nonce, so it goes first in the
// proof and SetKeys calls.
base::Error ServerHandshake(Channel& ch, std::string_view token, std::chrono::milliseconds timeout) {
  Conn& conn = ch.Transport();
  conn.SetDeadline(timeout);
  Nonce theirs{};
  RETURN_IF_ERROR(conn.ReadFull(theirs));
  Nonce mine{};
  RETURN_IF_ERROR(randomNonce(mine));
  Proof hostProof = proof(token, kHostLabel, theirs, mine);
  std::span<const uint8_t> parts[2] = {mine, hostProof};
  RETURN_IF_ERROR(conn.Write(parts));
  Proof clientProof{};
  RETURN_IF_ERROR(conn.ReadFull(clientProof));
  if (!sameProof(clientProof.data(), proof(token, kClientLabel, theirs, mine))) {
    return base::Error::New("console-host authentication failed");
  }
  // Keys are set before the final byte goes out: the client may send a sealed record as soon as it
  // sees the 1, and if setting them fails it must never see it.
  RETURN_IF_ERROR(ch.SetKeys(token, theirs, mine, false));
  const uint8_t ok = 1;
  RETURN_IF_ERROR(conn.Write({&ok, 1}));
  // Without this the handshake's deadline would still stand over the records that follow.
  conn.SetDeadline(std::nullopt);
  return {};
}

std::string EncodeRequest(const Request& r) {
  base::Json j = base::Json::object();
  j["Method"] = r.Method;
  j["Code"] = r.Code;
  j["X"] = r.X;
  j["Y"] = r.Y;
  j["Button"] = r.Button;
  j["Width"] = r.Width;
  j["Height"] = r.Height;
  j["Down"] = r.Down;
  j["OwnerControl"] = r.OwnerControl;
  j["DeltaX"] = r.DeltaX;
  j["DeltaY"] = r.DeltaY;
  base::Json m = base::Json::object();
  m["Present"] = r.Modifiers.Present;
  m["Ctrl"] = r.Modifiers.Ctrl;
  m["Alt"] = r.Modifiers.Alt;
  m["Shift"] = r.Modifiers.Shift;
  m["Meta"] = r.Modifiers.Meta;
  // Tests whether the optional holds a value, not the value itself, so a held false is written as
  // false and not as null.
  m["NumLock"] = r.Modifiers.NumLock ? base::Json(*r.Modifiers.NumLock) : base::Json(nullptr);
  j["Modifiers"] = std::move(m);
  j["DisplayID"] = r.DisplayID;
  j["Text"] = r.Text;
  return base::DumpCompact(j);
}

// Checks shape and types alone: bounds such as kMaxCoordinate are not applied here, and keys
// beyond the listed ones are not looked at. The request is built in a local, so a half-read one is
// never returned.
base::Result<Request> DecodeRequest(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed.ok() || !parsed->is_object()) return invalidRequest();
  const base::Json& j = *parsed;
  if (!hasKeys(j, {"Method", "Code", "X", "Y", "Button", "Width", "Height", "Down", "OwnerControl", "DeltaX",
                   "DeltaY", "Modifiers", "DisplayID", "Text"})) {
    return invalidRequest();
  }
  Request r;
  bool ok = base::ReadMember(j, "Method", r.Method) && base::ReadMember(j, "Code", r.Code) &&
            base::ReadMember(j, "X", r.X) && base::ReadMember(j, "Y", r.Y) && base::ReadMember(j, "Button", r.Button) &&
            base::ReadMember(j, "Width", r.Width) && base::ReadMember(j, "Height", r.Height) &&
            base::ReadMember(j, "Down", r.Down) && base::ReadMember(j, "OwnerControl", r.OwnerControl) &&
            base::ReadMember(j, "DeltaX", r.DeltaX) && base::ReadMember(j, "DeltaY", r.DeltaY) &&
            readModifiers(j, r.Modifiers) && base::ReadMember(j, "DisplayID", r.DisplayID) &&
            base::ReadMember(j, "Text", r.Text);
  if (!ok) return invalidRequest();
  return r;
}

// No open span is named, so the whole text, typed input included, is encrypted. The part borrows
// `text`, which lives until WriteRecord has returned.
base::Error WriteRequest(Channel& ch, const Request& r) {
  std::string text = EncodeRequest(r);
  std::span<const uint8_t> parts[1] = {{reinterpret_cast<const uint8_t*>(text.data()), text.size()}};
  return ch.WriteRecord(parts, kMaxRequestBytes, "console-host request is too large");
}

// Leaves open spans disallowed, so a request record that carries one is refused with
// ErrRecordCheck.
base::Result<std::string> ReadRequest(Channel& ch) {
  std::vector<uint8_t> buf;
  ASSIGN_OR_RETURN(size_t n, ch.ReadRecord(buf, kMaxRequestBytes, "invalid console-host request length"));
  return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
}

// Copies the frame into one buffer and applies no size limit; the bytes are the same sequence
// WriteResponse passes on as three parts without joining them.
std::vector<uint8_t> EncodeResponse(const Response& r) {
  std::vector<uint8_t> head, tail;
  encodeParts(r, head, tail);
  head.insert(head.end(), r.Frame.begin(), r.Frame.end());
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

base::Error WriteResponse(Channel& ch, const Response& r) {
  std::vector<uint8_t> head, tail;
  encodeParts(r, head, tail);
  // The frame's length field has 32 bits, so a frame of 4 GiB plus 8 bytes would be announced as
  // 8. The smaller kMaxRecordBytes applies to the three parts together, so a frame of exactly that
  // size is refused too.
  if (r.Frame.size() > UINT32_MAX) return base::Error::New("console-host record is too large");
  std::span<const uint8_t> parts[3] = {head, r.Frame, tail};
  // The pixels are the record's open span: authenticated, not encrypted.
  return ch.WriteRecord(parts, kMaxRecordBytes, "console-host record is too large", size_t{1});
}

base::Error DecodeResponse(std::span<const uint8_t> record, Response& out) {
  reader in(record);
  // An empty record reads as version 0 and is refused as well. A refusal here leaves `out` as it
  // was, while the one at the end resets it.
  if (in.u8() != kRecordVersion) return invalidRecord();
  out = Response{};
  out.Error = in.str();
  out.Transition = in.boolean();
  desktop::Capabilities& c = out.Caps;
  c.Screen = in.boolean();
  c.Input = in.boolean();
  c.TypesText = in.boolean();
  c.Restricted = in.boolean();
  c.ClipboardUnavailable = in.boolean();
  c.Resizable = in.boolean();
  c.Session = in.str();
  c.Server = in.str();
  c.Problem = in.str();
  out.Screen.Width = in.integer();
  out.Screen.Height = in.integer();
  out.Screen.Name = in.str();
  out.Screen.Resized = in.boolean();
  out.Screen.Scale = in.integer();
  // A view into `record`, not a copy, so the caller must keep the record's bytes alive as long as
  // it uses the frame.
  out.Frame = in.bytes();
  out.Width = in.i64();
  out.Height = in.i64();
  out.Stride = in.i64();
  out.X = in.i64();
  out.Y = in.i64();
  out.OK = in.boolean();
  out.Damage = in.f64();
  out.Cursor.Serial = in.u64();
  out.Cursor.Width = in.integer();
  out.Cursor.Height = in.integer();
  out.Cursor.HotX = in.integer();
  out.Cursor.HotY = in.integer();
  // Each pixel takes 4 bytes, so the resize below is bounded by the bytes that really arrived; a
  // failed count gives 0.
  uint32_t pixels = in.count(4);
  out.Cursor.Pixels.resize(pixels);
  for (uint32_t& p : out.Cursor.Pixels) p = in.u32();
  out.Text = in.str();
  out.Serial = in.u64();
  uint32_t displays = in.count(kDisplayMinBytes);
  out.Displays.reserve(displays);
  // Stops at the first bad display instead of appending empty ones up to the count.
  for (uint32_t i = 0; i < displays && !in.failed(); i++) out.Displays.push_back(in.display());
  out.SelectedDisplay = in.display();
  out.DisplayNotice = in.str();
  out.FramePart = in.boolean();
  out.FrameLength = in.u64();
  out.FrameOffset = in.u64();
  // The part must lie within the picture, and a whole one be all of it.
  const bool framed = out.FramePart ? out.FrameLength <= kMaxRecordBytes && out.FrameOffset <= out.FrameLength &&
                                          out.Frame.size() <= out.FrameLength - out.FrameOffset
                                    : out.FrameLength == out.Frame.size() && out.FrameOffset == 0;
  // For 8 bytes of a 32-byte picture, offset 24 passes (8 left) and 25 fails (7 left). The offset
  // is tested against the length before the subtraction, which would otherwise wrap. The reset
  // also drops the view into the refused record.
  if (!in.done() || !framed) {
    out = Response{};
    return invalidRecord();
  }
  return {};
}

// The next call with the same `buf` overwrites or moves the bytes behind out.Frame, so the caller
// must be done with the picture by then.
base::Error ReadResponse(Channel& ch, std::vector<uint8_t>& buf, Response& out, size_t* got) {
  // The buffer is grown, never shrunk: the next capture reuses the space.
  ASSIGN_OR_RETURN(size_t n, ch.ReadRecord(buf, kMaxRecordBytes, "invalid console-host record length", got,
                                                 /*allowOpen=*/true));
  // `buf` can be longer than this record after a larger one, so just the first `n` bytes are
  // decoded; the rest would count as trailing bytes.
  return DecodeResponse({buf.data(), n}, out);
}

}  // namespace consolewindows
