/*
 * Moves clipboard content between a desktop and the browser through one handler that keeps at most
 * one transfer per direction. A read starts on the loop, runs on a worker and posts its result to
 * readDone, which passes it to sendPayload; from there the browser's ready, ack and received
 * messages drive sendChunks. Incoming data goes through begin, chunk and end, then straight to the
 * desktop as text or through a worker as a PNG. Generation counters and a shared liveness token
 * make late timers and worker results harmless, so a change that ends a read or transfer must also
 * advance its counter.
 */
#include "internal/session/clipboard.h"

#include <openssl/rand.h>
#include <spng.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <list>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/base64.h"
#include "internal/base/log.h"
#include "internal/desktop/clipboard_image.h"
#include "internal/transfer/protocol.h"

namespace session {

namespace {

// Base64 turns 3 bytes into 4 characters, so a full chunk of 24576 bytes is exactly 24576 / 3 * 4
// = 32768 characters.
constexpr size_t kMaxChunkText = 32768;
constexpr int kMaxUnacknowledged = 32;
constexpr uint64_t kBufferedLimit = 65536;
// Restarted whenever a transfer makes progress, so it bounds the silence between steps and not the
// whole transfer.
constexpr auto kDeadline = std::chrono::seconds(15);
// Together with the wait below, a shortcut read gives the desktop at most 10 * 50 ms = 500 ms to
// change its clipboard.
constexpr int kShortcutChecks = 10;
constexpr auto kShortcutWait = std::chrono::milliseconds(50);

constexpr char kUnavailable[] = "Clipboard access is unavailable on this desktop.";
constexpr char kRejected[] = "Clipboard data was rejected.";
constexpr char kDamaged[] = "Clipboard data was damaged.";
constexpr char kEndedEarly[] = "Clipboard data ended early.";
constexpr char kNotUTF8[] = "Clipboard text is not UTF-8.";
constexpr char kNotSet[] = "This computer could not set that clipboard content.";
constexpr char kTimedOut[] = "Clipboard transfer timed out.";
constexpr char kShortcutFailed[] = "The selected content on this computer could not be copied as text.";
constexpr char kNoText[] = "This computer's clipboard does not contain text under 1 MB.";

// Decodes each sequence to its code point and checks the range as well as the bit pattern. For
// example C3 A9 gives 3 << 6 | 0x29 = 0xE9, which passes, while C0 80 gives 0, which is below the
// two-byte minimum of 0x80 and fails. An empty string is valid.
bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = s[i];
    int n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // i + n is the index of the last continuation byte, so it must lie inside the string before
    // the loop reads it. A lone C3 gives 0 + 1 >= 1 and is refused.
    if (i + n >= s.size()) return false;
    for (int k = 1; k <= n; ++k) {
      const unsigned char d = s[i + k];
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Any type other than plain text gets the image limit, so callers have to check the type
// themselves.
size_t limitFor(const std::string& mime) {
  return mime == "text/plain" ? kClipboardTextLimit : kClipboardImageLimit;
}

// One read of the desktop's clipboard.
struct ClipboardRead {
  std::string mime;
  std::string data;
  bool typed = false;  // from the typed clipboard
  bool ok = false;     // content was found
  // The text limit applies to plain text reads; a read that found nothing fails here and becomes
  // an error answer in readDone.
  bool fits() const { return typed || (ok && data.size() <= kClipboardTextLimit); }
};

// What the browser asked for and has not been answered yet.
struct ReadRequest {
  bool shortcut = false, cut = false, shift = false;
};

struct Incoming {
  std::string id, mime;
  size_t size = 0;
  // Index the next chunk must carry; chunks are accepted strictly in order, so this is also the
  // number taken so far.
  int64_t next = 0;
  std::string data;
  std::function<void()> cancel;
  bool setting = false;  // all bytes arrived; the image goes to the desktop off the loop
};

struct Outgoing {
  std::string id, mime, kind;
  std::string data;
  // Chunks 0 to next - 1 have been sent and chunks 0 to acknowledged - 1 confirmed, so
  // acknowledged never passes next and the difference is what is in flight.
  int64_t next = 0;
  int64_t acknowledged = 0;
  // Starts at "ready" until the browser accepts the transfer, is "ack" while chunks flow, and
  // becomes "receipt" once everything is confirmed and the end message goes out. Messages that do
  // not fit the phase are ignored.
  std::string phase = "ready";  // "ready", "ack", "receipt"
  std::function<void()> cancel;
};

// The payload waiting for the running outgoing transfer to end. There is one slot, and newer
// content overwrites it.
struct Pending {
  std::string kind, mime, data;
};

class Clipboard final : public ClipboardHandler {
 public:
  Clipboard(HandlerContext ctx, ClipboardDeps deps) : ctx_(std::move(ctx)), deps_(std::move(deps)) {}
  ~Clipboard() override { stop(); }

  void handleClipboard(const base::Json& m) override;
  void readClipboard(bool shortcut, bool cut, bool shift) override;
  void checkClipboard() override;
  // Takes the current serial as already known, so that checkClipboard does not report that content
  // as a change.
  void noteClipboardSerial() override {
    if (desk()) serial_ = desk()->ClipboardSerial();
  }
  void clearClipboardIn() override { clearIn(); }
  void discardClipboardOut() override;
  void clipboardUnavailable() override;
  void stop() override;

  // Starts or queues an outgoing payload; false when it was dropped or could
  // not be sent.
  bool sendPayload(const std::string& kind, const std::string& mime, std::string data);

 private:
  desktop::Desktop* desk() const { return ctx_.state ? ctx_.state->desktop : nullptr; }
  bool unavailable() const {
    return !desk() || ctx_.state->caps.Restricted || ctx_.state->caps.ClipboardUnavailable;
  }
  bool protocol2() const { return ctx_.state && ctx_.state->clipboardProtocol >= 2; }
  bool send(const base::Json& m) { return ctx_.sendControl && ctx_.sendControl(m); }
  // A null error means success and leaves the "error" key out of the message.
  void received(const std::string& id, const char* error) {
    base::Json m = {{"type", "clipboard-received"}, {"id", id}};
    if (error) m["error"] = error;
    send(m);
  }

  void startRead(ReadRequest r, bool change);
  void readDone(ReadRequest r, bool change, uint64_t generation, ClipboardRead read);
  void runQueued();
  // Runs task off the loop.
  void run(std::function<void()> task);

  void begin(const base::Json& m, const std::string& id);
  void chunk(const base::Json& m, const std::string& id);
  void end(const std::string& id);
  void setImage(std::string data);
  void imageSet(uint64_t generation, const base::Error& err);
  void failIn(const std::string& id, const char* text);
  void clearIn();
  void resetInDeadline();

  void sendChunks();
  void clearOut();
  void resetOutDeadline();
  // The stored function is emptied before it is called, so a second cancel does nothing.
  void cancelTimer(std::function<void()>& cancel) {
    if (cancel) std::exchange(cancel, nullptr)();
  }
  // The timer may fire after this object is gone. The weak token is tested before fn runs, because
  // fn uses the object.
  std::function<void()> arm(std::function<void()> fn) {
    std::weak_ptr<bool> alive = alive_;
    return ctx_.after(kDeadline, [alive, fn = std::move(fn)] {
      if (alive.lock()) fn();
    });
  }

  HandlerContext ctx_;
  ClipboardDeps deps_;
  // Held only here, so it expires with the object. Timers and posted results lock a weak copy on
  // the loop before they touch any member.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  uint64_t serial_ = 0;
  bool busy_ = false;
  uint64_t readGeneration_ = 0;
  std::optional<ReadRequest> queued_;

  std::optional<Incoming> in_;
  // Advanced whenever the incoming transfer is cleared or its deadline restarted; a timer or image
  // result holding an older value no longer applies.
  uint64_t inGeneration_ = 0;
  // An image is being checked and set off the loop; no new incoming transfer
  // begins until it is done, even when its own transfer ended meanwhile.
  bool settingImage_ = false;
  std::optional<Outgoing> out_;
  uint64_t outGeneration_ = 0;
  std::optional<Pending> pending_;

  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Declared last and therefore destroyed first: the threads are joined while the other members
  // still exist.
  std::list<Worker> workers_;  // joined when the session's clipboard goes away
};

// ---------------------------------------------------------------------------
// Reads

ClipboardRead readContents(desktop::Desktop* d, bool typedAllowed) {
  // Runs on the worker. Typed content wins when it is allowed and present; otherwise the read
  // falls back to plain text with a one second timeout, and ok stays false if that yields nothing.
  ClipboardRead r;
  if (typedAllowed) {
    if (auto* typed = dynamic_cast<desktop::TypedClipboard*>(d)) {
      if (auto item = typed->ClipboardData()) {
        r.mime = item->Type;
        r.data.assign(item->Data.begin(), item->Data.end());
        r.typed = r.ok = true;
        return r;
      }
    }
  }
  r.mime = "text/plain";
  if (auto text = d->Clipboard(std::chrono::seconds(1))) {
    r.data = std::move(*text);
    r.ok = true;
  }
  return r;
}

void Clipboard::readClipboard(bool shortcut, bool cut, bool shift) {
  if (unavailable()) return;
  ReadRequest r{shortcut, cut, shift};
  if (busy_) {
    // Kept and answered when the running read ends; a newer one replaces it.
    queued_ = r;
    return;
  }
  startRead(r, false);
}

void Clipboard::checkClipboard() {
  if (unavailable() || busy_) return;
  const uint64_t now = desk()->ClipboardSerial();
  if (now == serial_) return;
  // Recorded before the read, so the next check does not start another read for the same change.
  serial_ = now;
  startRead(ReadRequest{}, true);
}

// Requires a desktop and no running read. Key presses are sent here on the loop; waiting and
// reading are left to the worker.
void Clipboard::startRead(ReadRequest r, bool change) {
  busy_ = true;
  const uint64_t generation = ++readGeneration_;
  desktop::Desktop* d = desk();
  // Taken before the keys are pressed. Taken afterwards, it could already include the copy, and
  // the worker would wait the full time for a change that had happened.
  const uint64_t before = d->ClipboardSerial();
  if (r.shortcut && ctx_.state->caps.Input) {
    desktop::Modifiers mods;
    mods.Present = true;
    mods.Ctrl = true;
    mods.Shift = r.shift;
    const char* key = r.cut ? "KeyX" : "KeyC";
    // Input errors are not reported: the read below answers either way.
    (void)d->Key(key, true, mods);
    (void)d->Key(key, false, mods);
  }
  const bool typedAllowed = protocol2();
  auto sleep = deps_.sleep ? deps_.sleep
                           : std::function<void(std::chrono::milliseconds)>(
                                 [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); });
  std::weak_ptr<bool> alive = alive_;
  auto post = ctx_.post;
  // The worker uses captured copies and the desktop pointer; it reaches members only inside the
  // posted function, which runs on the loop after the liveness test.
  auto task = [this, alive, post, d, before, r, change, generation, typedAllowed, sleep] {
    if (r.shortcut) {
      // Stops as soon as the serial moves. If it never does, for instance because nothing was
      // selected, the clipboard is read as it stands.
      for (int i = 0; i < kShortcutChecks && d->ClipboardSerial() == before; ++i) sleep(kShortcutWait);
    }
    ClipboardRead read = readContents(d, typedAllowed);
    post([this, alive, r, change, generation, read = std::move(read)]() mutable {
      if (alive.lock()) readDone(r, change, generation, std::move(read));
    });
  };
  run(std::move(task));
}

void Clipboard::run(std::function<void()> task) {
  if (deps_.work) {
    deps_.work(std::move(task));
    return;
  }
  // Finished threads are dropped on each new run, so the list does not grow with every read. The
  // done flag is set after the task returns, so joining such a thread takes hardly any time.
  std::erase_if(workers_, [](const Worker& w) { return w.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back({std::jthread([task = std::move(task), done] {
                        task();
                        done->store(true);
                      }),
                      done});
}

void Clipboard::readDone(ReadRequest r, bool change, uint64_t generation, ClipboardRead read) {
  if (generation != readGeneration_) return;  // the clipboard went away meanwhile
  busy_ = false;
  // This may change the capabilities, so availability is tested again below before anything is
  // sent.
  if (!read.typed && deps_.refreshCapabilities) deps_.refreshCapabilities();
  // A requested read may itself have changed the clipboard through the shortcut. Storing the
  // serial keeps checkClipboard from sending the same content again as a change.
  if (!change && desk()) serial_ = desk()->ClipboardSerial();
  if (ctx_.state->stopped || unavailable()) return;
  // A protocol-1 text over the channel's message limit cannot go out either.
  const bool sent = read.fits() && sendPayload(change ? "clipboard-changed" : "clipboard-response", read.mime,
                                               std::move(read.data));
  // A request must get an answer, so failure is reported; a change nobody asked for is dropped
  // silently.
  if (!sent && !change) send({{"type", "clipboard-response"}, {"error", r.shortcut ? kShortcutFailed : kNoText}});
  runQueued();
}

// The request is taken out of the slot before it starts, so it is answered once. It never presses
// keys on a clipboard that has become unavailable.
void Clipboard::runQueued() {
  if (!queued_ || busy_) return;
  ReadRequest r = *std::exchange(queued_, std::nullopt);
  if (unavailable()) {
    send({{"type", "clipboard-response"}, {"error", kUnavailable}});
    return;
  }
  startRead(r, false);
}

void Clipboard::clipboardUnavailable() {
  busy_ = false;
  // A worker may still be reading. Its result now carries an old generation and is dropped by
  // readDone, even if a new read has started since.
  ++readGeneration_;
  clearIn();
  discardClipboardOut();
  if (queued_) {
    queued_.reset();
    send({{"type", "clipboard-response"}, {"error", kUnavailable}});
  }
}

void Clipboard::stop() {
  ++readGeneration_;
  busy_ = false;
  queued_.reset();
  clearIn();
  discardClipboardOut();
}

// ---------------------------------------------------------------------------
// Outgoing

bool Clipboard::sendPayload(const std::string& kind, const std::string& mime, std::string data) {
  // Protocol 1 has no transfers, so text goes out in one message and other types are refused.
  if (!protocol2()) return mime == "text/plain" && send({{"type", kind}, {"text", std::move(data)}});
  if (out_) {
    if (data.size() > limitFor(mime) || (mime != "text/plain" && mime != "image/png")) return false;
    // A waiting answer must not be lost when a newer change replaces it. If an answer holding "a"
    // waits and a change to "b" arrives, the slot becomes an answer holding "b", so the request is
    // still met, with the latest content.
    const bool response =
        kind == "clipboard-response" || (pending_ && pending_->kind == "clipboard-response");
    pending_ = Pending{response ? "clipboard-response" : kind, mime, std::move(data)};
    return true;
  }
  Outgoing o;
  o.id = deps_.newID ? deps_.newID() : RandomUUID();
  o.mime = mime;
  o.kind = kind;
  o.data = std::move(data);
  out_ = std::move(o);
  // Only the announcement goes out now; chunks wait for the browser's "clipboard-ready".
  const base::Json m = {{"type", "clipboard-begin"}, {"id", out_->id}, {"mime", mime},
                        {"size", out_->data.size()}, {"kind", kind}};
  if (!send(m)) {
    clearOut();
    return false;
  }
  resetOutDeadline();
  return true;
}

// Sends as much as the window and channel buffer permit and returns; each accepted acknowledgement
// calls it again. Requires a transfer in out_.
void Clipboard::sendChunks() {
  Outgoing& o = *out_;
  const size_t size = o.data.size();
  // The buffer limit is ignored when nothing is in flight. Otherwise a full buffer could stop the
  // transfer for good, as no acknowledgement would be due to resume it.
  while (size_t(o.next) * kClipboardChunkBytes < size && o.next - o.acknowledged < kMaxUnacknowledged &&
         (o.next == o.acknowledged || !deps_.controlBuffered || deps_.controlBuffered() < kBufferedLimit)) {
    // With 50000 bytes the offsets are 0, 24576 and 49152, and the last chunk holds the remaining
    // 848 bytes. After it, next is 3 and 3 * 24576 = 73728 is past the end.
    const size_t offset = size_t(o.next) * kClipboardChunkBytes;
    const std::string_view part = std::string_view(o.data).substr(offset, kClipboardChunkBytes);
    const base::Json m = {{"type", "clipboard-chunk"}, {"id", o.id}, {"index", o.next},
                          {"data", base::Base64(part)}};
    if (!send(m)) {
      // This destroys the transfer that o refers to, so the function must return at once.
      clearOut();
      return;
    }
    ++o.next;
  }
  // The end message waits until every chunk is confirmed. An empty payload satisfies this at once
  // and sends no chunks.
  if (size_t(o.next) * kClipboardChunkBytes >= size && o.acknowledged == o.next) {
    o.phase = "receipt";
    if (!send({{"type", "clipboard-end"}, {"id", o.id}})) {
      clearOut();
      return;
    }
  }
  resetOutDeadline();
}

// Ends the current transfer, whether it succeeded or not, and starts the waiting payload. Use
// discardClipboardOut where nothing further may be sent.
void Clipboard::clearOut() {
  if (out_) cancelTimer(out_->cancel);
  ++outGeneration_;
  out_.reset();
  if (pending_ && !ctx_.state->stopped && (!deps_.clipboardAllowed || deps_.clipboardAllowed())) {
    // The slot is emptied before sending, because sendPayload calls back into clearOut on failure
    // and would otherwise retry the same payload endlessly.
    Pending p = std::move(*std::exchange(pending_, std::nullopt));
    sendPayload(p.kind, p.mime, std::move(p.data));
  }
}

void Clipboard::discardClipboardOut() {
  if (out_) cancelTimer(out_->cancel);
  ++outGeneration_;
  out_.reset();
  pending_.reset();
}

void Clipboard::resetOutDeadline() {
  cancelTimer(out_->cancel);
  const uint64_t generation = ++outGeneration_;
  out_->cancel = arm([this, generation] {
    if (!out_ || outGeneration_ != generation) return;
    // The timer has already fired, so its cancel function is dropped and clearOut does not call
    // it.
    out_->cancel = nullptr;
    clearOut();
  });
}

// ---------------------------------------------------------------------------
// Incoming and the browser's answers

void Clipboard::handleClipboard(const base::Json& m) {
  const std::string type = base::GetString(m, "type").value_or("");
  const std::string id = base::GetString(m, "id").value_or("");
  if (unavailable()) {
    failIn(id, kUnavailable);
    discardClipboardOut();
    return;
  }
  if (type == "clipboard-begin") {
    begin(m, id);
  } else if (type == "clipboard-chunk") {
    chunk(m, id);
  } else if (type == "clipboard-end") {
    end(id);
  } else if (type == "clipboard-ready") {
    if (out_ && out_->id == id && out_->phase == "ready") {
      out_->phase = "ack";
      sendChunks();
    }
  } else if (type == "clipboard-ack") {
    if (out_ && out_->id == id && out_->phase == "ack") {
      const auto index = base::GetInteger(m, "index");
      // Acknowledgements must arrive in order and name a chunk already sent. With 2 confirmed and
      // 5 sent, only index 2 is accepted; a repeated 1 or an early 3 is ignored.
      if (index && *index == out_->acknowledged && *index < out_->next) {
        ++out_->acknowledged;
        sendChunks();
      }
    }
  } else if (type == "clipboard-received") {
    if (out_ && out_->id == id) {
      const std::string error = base::GetString(m, "error").value_or("");
      // An error ends the transfer in any phase, but a success only counts after the end message
      // has gone out.
      if (!error.empty() || out_->phase == "receipt") clearOut();
    }
  }
}

void Clipboard::begin(const base::Json& m, const std::string& id) {
  const std::string mime = base::GetString(m, "mime").value_or("");
  const std::string kind = base::GetString(m, "kind").value_or("");
  const bool knownType = mime == "text/plain" || mime == "image/png";
  const auto size = knownType ? base::GetInteger(m, "size", 0, int64_t(limitFor(mime))) : std::nullopt;
  // A refused begin is answered without touching a transfer already running, even one with the
  // same id. An unknown type also ends here, since it leaves size empty.
  if (in_ || settingImage_ || kind != "clipboard" || !IsUUID(id) || !size) {
    received(id, kRejected);
    return;
  }
  Incoming t;
  t.id = id;
  t.mime = mime;
  t.size = size_t(*size);
  // The size has been bounded by the type's limit, which also bounds this allocation.
  t.data.reserve(t.size);
  in_ = std::move(t);
  if (send({{"type", "clipboard-ready"}, {"id", id}})) {
    resetInDeadline();
  } else {
    clearIn();
  }
}

void Clipboard::chunk(const base::Json& m, const std::string& id) {
  const auto text = base::GetString(m, "data");
  // The length is tested before decoding, so oversized text costs no decoding work.
  if (!text || text->empty() || text->size() > kMaxChunkText || !in_ || in_->id != id) {
    failIn(id, kRejected);
    return;
  }
  const auto index = base::GetInteger(m, "index");
  auto bytes = base::DecodeBase64(*text);
  // Each chunk must be the next in order, and the running total may not pass the announced size.
  // An empty chunk is refused because it would use up an index without progress.
  if (!index || *index != in_->next || !bytes.ok() || bytes->empty() ||
      bytes->size() > kClipboardChunkBytes || in_->data.size() + bytes->size() > in_->size) {
    failIn(id, kDamaged);
    return;
  }
  in_->data += *bytes;
  const int64_t taken = in_->next++;
  if (send({{"type", "clipboard-ack"}, {"id", id}, {"index", taken}})) {
    resetInDeadline();
  } else {
    clearIn();
  }
}

void Clipboard::end(const std::string& id) {
  // The total must match the announced size exactly. A size of 0 is complete without any chunk.
  if (!in_ || in_->id != id || in_->setting || in_->data.size() != in_->size) {
    failIn(id, kEndedEarly);
    return;
  }
  if (in_->mime == "text/plain" && !validUTF8(in_->data)) {
    failIn(id, kNotUTF8);
    return;
  }
  if (in_->mime == "image/png") {
    setImage(std::move(in_->data));
    return;
  }
  // The text is moved out first because clearIn destroys the transfer. Clearing before the answer
  // leaves the way free for the next begin.
  const std::string text = std::move(in_->data);
  clearIn();
  const base::Error err = desk()->SetClipboard(text);
  if (!err.ok()) base::Logf("set clipboard: %v", err);
  received(id, err.ok() ? nullptr : kNotSet);
}

// The header is checked here, so that a picture over the limits is refused
// before anything is decoded; decoding and setting take a worker. The
// transfer's deadline keeps running: a desktop that never answers ends it.
void Clipboard::setImage(std::string data) {
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  auto* typed = dynamic_cast<desktop::TypedClipboard*>(desk());
  base::Error err = typed ? desktop::CheckClipboardPNGHeader(std::span<const uint8_t>(p, data.size())).error()
                          : desktop::ErrClipboardFormatUnavailable;
  if (!err.ok()) {
    const std::string id = in_->id;
    clearIn();
    base::Logf("set clipboard: %v", err);
    received(id, kNotSet);
    return;
  }
  in_->setting = true;
  settingImage_ = true;
  std::weak_ptr<bool> alive = alive_;
  auto post = ctx_.post;
  // Lets imageSet tell whether the transfer that supplied this image is still the current one.
  const uint64_t generation = inGeneration_;
  run([this, alive, post, typed, generation, data = std::move(data)] {
    base::Error err = ValidatePNG(data);
    if (err.ok()) {
      const auto* p = reinterpret_cast<const uint8_t*>(data.data());
      err = typed->SetClipboardData("image/png", std::span<const uint8_t>(p, data.size()));
    }
    post([this, alive, generation, err] {
      if (alive.lock()) imageSet(generation, err);
    });
  });
}

void Clipboard::imageSet(uint64_t generation, const base::Error& err) {
  // Reset before the generation test: the worker is finished even if its transfer has ended, and
  // without this no later transfer could begin.
  settingImage_ = false;
  if (!err.ok()) base::Logf("set clipboard: %v", err);
  // The transfer ended meanwhile (its deadline, the clipboard going away).
  if (!in_ || inGeneration_ != generation) return;
  // Copied because clearIn destroys the transfer that owns it.
  const std::string id = in_->id;
  clearIn();
  received(id, err.ok() ? nullptr : kNotSet);
}

// Answers the browser even when the id matches no transfer, and leaves a transfer with a different
// id running.
void Clipboard::failIn(const std::string& id, const char* text) {
  // A transfer whose image is being set ends with the setting's answer.
  if (in_ && in_->id == id && !in_->setting) clearIn();
  received(id, text);
}

void Clipboard::clearIn() {
  if (in_) cancelTimer(in_->cancel);
  ++inGeneration_;
  in_.reset();
}

void Clipboard::resetInDeadline() {
  cancelTimer(in_->cancel);
  const uint64_t generation = ++inGeneration_;
  in_->cancel = arm([this, generation] {
    if (!in_ || inGeneration_ != generation) return;
    in_->cancel = nullptr;
    const std::string id = in_->id;
    clearIn();
    received(id, kTimedOut);
  });
}

// Lets unique_ptr free the decoder on every return path of ValidatePNG.
struct SpngFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};

}  // namespace

std::unique_ptr<ClipboardHandler> NewClipboard(HandlerContext ctx, ClipboardDeps deps) {
  return std::make_unique<Clipboard>(std::move(ctx), std::move(deps));
}

std::string RandomUUID() { return transfer::RandomUUID(false); }

bool IsUUID(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    // Only the layout is checked; the version and variant digits may be any hexadecimal value.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

base::Error ValidatePNG(std::string_view png) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(png.data());
  auto header = desktop::CheckClipboardPNGHeader(std::span<const uint8_t>(bytes, png.size()));
  if (!header.ok()) return desktop::ErrClipboardFormatUnavailable;
  std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(0));
  if (!ctx) return base::Error::New("out of memory");
  // The largest width and height PNG permits, so the decoder adds no stricter limit of its own;
  // the header check above has already judged the size.
  spng_set_image_limits(ctx.get(), 0x7FFFFFFF, 0x7FFFFFFF);
  // Both the size of a single chunk and the memory for stored chunks are capped at 64 << 20 =
  // 67108864 bytes.
  spng_set_chunk_limits(ctx.get(), 64 << 20, 64 << 20);
  // The decoder reads from this buffer without copying it, so png must stay valid until the last
  // row is decoded.
  if (spng_set_png_buffer(ctx.get(), png.data(), png.size()) != 0) {
    return desktop::ErrClipboardFormatUnavailable;
  }
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx.get(), &ihdr) != 0) return desktop::ErrClipboardFormatUnavailable;
  // Row by row, so that checking a large image holds one row, not the picture.
  size_t imageSize = 0;
  if (int rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &imageSize); rc != 0) {
    return base::Errorf("png: %s", spng_strerror(rc));
  }
  if (int rc = spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_RGBA8, SPNG_DECODE_PROGRESSIVE); rc != 0) {
    return base::Errorf("png: %s", spng_strerror(rc));
  }
  // RGBA8 takes 4 bytes per pixel, so a 100 by 50 image has 20000 bytes in all and 20000 / 50 =
  // 400 per row.
  std::vector<uint8_t> row(imageSize / ihdr.height);
  for (;;) {
    const int rc = spng_decode_row(ctx.get(), row.data(), row.size());
    // The decoder reports the end of the image with this code, so it means success; any other
    // nonzero code is a decoding error.
    if (rc == SPNG_EOI) break;
    if (rc != 0) return base::Errorf("png: %s", spng_strerror(rc));
  }
  return {};
}

}  // namespace session
