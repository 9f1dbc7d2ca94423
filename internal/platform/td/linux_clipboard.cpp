// X11 clipboard owner thread. X keeps no clipboard data: the owner serves
// it to each client that asks. So after a set this thread keeps CLIPBOARD
// and answers requests (INCR for large data) until another client takes it
// or the desktop closes. Callers block until their request is done, as with
// SendMessage; every wait of the thread on a peer is bounded, so neither a
// silent peer nor a stalled transfer can wedge it, and Close never waits on
// a peer.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/td/backing.h"
#include "internal/platform/td/linux_x11.h"
#include "internal/platform/td/td.h"

namespace td {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// Bounds the wait for one event of a peer, not a whole read: ten INCR chunks that arrive 150 ms
// apart all succeed, though they take 1.5 s together.
constexpr auto kPeerWait = 200ms;     // like 20 tries 10 ms apart
constexpr auto kOwnEventWait = 100ms;  // for our own ownership change to be seen
constexpr auto kTransferIdle = 5s;     // an INCR transfer to a peer that stopped reading
constexpr size_t kChunk = 64 * 1024;   // INCR above this

// Changes of CLIPBOARD's owner seen by any owner thread: the sequence number.
std::atomic<uint32_t> sequence{0};

// One call's parameters and results. The calling thread fills the "in" part before submit, the
// owner thread fills the rest in execute, and setting done under mu hands the results back.
struct Request {
  enum Kind { kSetText, kGetText, kSetImage, kGetImage } kind;
  // In.
  std::string text;  // set text: UTF-8 with LF
  // Get text: the most UTF-16 units the caller accepts, counted after LF has become CRLF.
  uint64_t limit = 0;
  Bytes png, dib;
  // Out.
  uint32_t before = 0, after = 0, error = 0;
  bool ok = false;
  Bytes data;  // get image
  bool isPng = false;
  std::u16string units;  // get text
  // Guarded by the clipboard's mu. It says that execute has returned, not that it worked: done
  // with ok false is a request that was tried and failed.
  bool done = false;
};

// An INCR send to one peer's property.
struct Transfer {
  Window requestor;
  Atom property, type;
  // Shared with the clipboard's text, png or bmp, so a later set can replace those while this peer
  // still reads the old bytes to their end.
  std::shared_ptr<const Bytes> data;
  size_t offset = 0;
  Clock::time_point lastActivity;
};

// Inverse of toUtf16Crlf for line ends: the CR of a CRLF pair is dropped and a lone CR stays. Each
// code point takes one to four bytes, for example U+20AC becomes E2 82 AC.
std::string toUtf8Lf(const uint16_t* units, uint64_t n) {
  std::string out;
  auto put = [&](uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  for (uint64_t i = 0; i < n; i++) {
    uint32_t u = units[i];
    if (u == '\r' && i + 1 < n && units[i + 1] == '\n') continue;  // served as LF
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written
      // as F0 9F 98 80. The extra i++ skips the low half, which would otherwise be taken for a
      // lone surrogate.
      put(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      i++;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // A surrogate without its partner has no valid UTF-8 form, so the replacement character
      // stands in for it.
      put(0xFFFD);
    } else {
      put(u);
    }
  }
  return out;
}

// UTF-8 with LF to UTF-16 with CRLF, as Windows' clipboard holds text.
std::u16string toUtf16Crlf(std::string_view s) {
  std::u16string out;
  for (char16_t u : Utf16(s)) {
    // Looking at the last unit written keeps an existing CRLF from gaining a second CR, while two
    // LFs in a row become two full CRLF pairs.
    if (u == u'\n' && (out.empty() || out.back() != u'\r')) out.push_back(u'\r');
    out.push_back(u);
  }
  return out;
}

// Returns false at the first try that finds the clipboard free, so the usual cost is nothing. Only
// 20 busy tries of 10 ms each give true, which a set reports as access denied and a get as no
// data.
bool busyFor200ms() {
  for (int i = 0; i < 20; i++) {
    if (!State().ClipboardBusy()) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace
}  // namespace td

struct td_clipboard {
  td::x11::DisplayPtr dpy;
  Window win = 0;
  int fixesEvent = 0;
  Atom aClipboard = 0, aTargets = 0, aTimestamp = 0, aUtf8 = 0, aTextPlain = 0, aIncr = 0, aPng = 0,
       aBmp = 0, aProp = 0;
  // Self-pipe: callers write to [1] to get the owner thread out of poll on [0]. Both ends are
  // non-blocking, so a full pipe cannot hold up a caller and draining it stops when it is empty.
  int wake[2] = {-1, -1};
  // Largest piece written to a property at once, in bytes; init may lower it to suit the server.
  size_t chunk = td::kChunk;

  std::mutex mu;
  std::condition_variable cv;
  // Holds pointers to Requests on the callers' stacks and owns none of them.
  std::deque<td::Request*> queue;  // guarded by mu
  bool stopping = false;           // guarded by mu

  // Owner thread only.
  bool owner = false;
  // What serve hands out while owner is true. A set fills either text, or png and bmp together,
  // and resets the other kind, so text and an image are not offered side by side.
  std::shared_ptr<const td::Bytes> text;  // UTF-8 with LF
  std::shared_ptr<const td::Bytes> png;
  std::shared_ptr<const td::Bytes> bmp;  // a 14-byte file header and the DIB
  std::vector<td::Transfer> transfers;

  std::thread thread;  // joined by td_clipboard_free

  bool init();
  void run();
  void handle(XEvent& ev);
  void serve(const XSelectionRequestEvent& req);
  void sendData(Window requestor, Atom property, Atom type, std::shared_ptr<const td::Bytes> data);
  void continueTransfer(const XPropertyEvent& ev);
  bool waitFor(td::Clock::time_point deadline, const std::function<bool(const XEvent&)>& match, XEvent* out);
  bool takeOwnership(td::Request& r);
  bool convert(Atom target, size_t maxBytes, td::Bytes& out);
  std::vector<Atom> peerTargets();
  void execute(td::Request& r);
};

// Runs on the creating thread before the owner thread starts. On false the caller closes the pipe
// ends that were opened.
bool td_clipboard::init() {
  dpy = td::x11::Connect();
  if (!dpy) return false;
  Display* d = dpy.get();
  int errBase = 0;
  if (!XFixesQueryExtension(d, &fixesEvent, &errBase)) return false;
  auto atom = [&](const char* n) { return XInternAtom(d, n, False); };
  aClipboard = atom("CLIPBOARD");
  aTargets = atom("TARGETS");
  aTimestamp = atom("TIMESTAMP");
  aUtf8 = atom("UTF8_STRING");
  aTextPlain = atom("text/plain;charset=utf-8");
  aIncr = atom("INCR");
  aPng = atom("image/png");
  aBmp = atom("image/bmp");
  aProp = atom("TAVILO_CLIPBOARD");
  // Without property events on this window, convert would not see the chunks that a peer writes
  // during an INCR read.
  XSetWindowAttributes attrs{};
  attrs.event_mask = PropertyChangeMask;
  win = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent,
                      CWEventMask, &attrs);
  if (!win) return false;
  XStoreName(d, win, "TaviloClipboard");
  XFixesSelectSelectionInput(d, DefaultRootWindow(d), aClipboard,
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  // XMaxRequestSize counts units of 4 bytes, so this is half the largest request in bytes, leaving
  // room for the request's header. 65535 units give 131070 and the 64 KiB cap wins; 16384 units
  // give 32768, which becomes the chunk.
  chunk = std::min<size_t>(td::kChunk, static_cast<size_t>(XMaxRequestSize(d)) * 4 / 2);
  XSync(d, False);
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  return true;
}

// Runs the event loop until match accepts an event, the deadline passes or the connection breaks.
// An accepted event is not passed to handle, so a match that needs its effects must call handle
// itself, as takeOwnership does. It does not nest: handle and the methods it calls do not wait.
bool td_clipboard::waitFor(td::Clock::time_point deadline, const std::function<bool(const XEvent&)>& match,
                           XEvent* out) {
  Display* d = dpy.get();
  for (;;) {
    if (td::x11::Broken(d)) return false;
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (match(ev)) {
        if (out) *out = ev;
        return true;
      }
      handle(ev);  // keep serving others while we wait
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - td::Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    // The cast above rounds down, so 12.7 ms left polls for 13 ms rather than waking just short of
    // the deadline. The result is not needed, since the loop checks events and time again.
    poll(&p, 1, static_cast<int>(left.count()) + 1);
  }
}

void td_clipboard::handle(XEvent& ev) {
  if (ev.type == fixesEvent + XFixesSelectionNotify) {
    auto& e = reinterpret_cast<XFixesSelectionNotifyEvent&>(ev);
    // A new owner is a change; an owner that went away took its data
    // along, which Windows (keeping data past its writer) never sees.
    if (e.selection == aClipboard && e.subtype == XFixesSetSelectionOwnerNotify) {
      td::sequence++;
      if (e.owner != win) owner = false;
    }
  } else if (ev.type == SelectionClear) {
    // Losing the selection can be told by this event and by the XFixes notice above. Clearing
    // owner twice is harmless, but only the notice raises the sequence, so one change is not
    // counted twice.
    if (ev.xselectionclear.selection == aClipboard) owner = false;
  } else if (ev.type == SelectionRequest) {
    serve(ev.xselectionrequest);
  } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
    // Does not depend on owner: a transfer that has begun runs to its end even after another
    // client took the clipboard.
    continueTransfer(ev.xproperty);
  }
}

void td_clipboard::sendData(Window requestor, Atom property, Atom type, std::shared_ptr<const td::Bytes> data) {
  Display* d = dpy.get();
  // With the usual chunk, 65536 bytes go out in one property and 65537 start an INCR transfer.
  // Empty data also takes the short way.
  if (data->size() <= chunk) {
    XChangeProperty(d, requestor, property, type, 8, PropModeReplace, data->data(),
                    static_cast<int>(data->size()));
    return;
  }
  // INCR: announce the size, then one chunk each time the peer deletes the property.
  XSelectInput(d, requestor, PropertyChangeMask);
  // Xlib takes format 32 data as an array of long, whatever the width of long is, so the size has
  // to be one.
  long size = static_cast<long>(data->size());
  XChangeProperty(d, requestor, property, aIncr, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&size), 1);
  transfers.push_back({requestor, property, type, std::move(data), 0, td::Clock::now()});
}

void td_clipboard::serve(const XSelectionRequestEvent& req) {
  Display* d = dpy.get();
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = d;
  reply.requestor = req.requestor;
  reply.selection = req.selection;
  reply.target = req.target;
  reply.time = req.time;
  // None tells the requestor that it was refused. It stays so unless a branch below wrote or
  // announced the data, and the reply goes out either way, so that the peer need not run into its
  // own timeout.
  reply.property = None;
  // Old clients may leave the property out; by X convention the target's atom then names it.
  Atom prop = req.property != None ? req.property : req.target;
  if (owner && req.selection == aClipboard) {
    if (req.target == aTargets) {
      std::vector<Atom> list = {aTargets, aTimestamp};
      if (text) list.insert(list.end(), {aUtf8, aTextPlain, XA_STRING});
      if (png) list.insert(list.end(), {aPng, aBmp});
      XChangeProperty(d, req.requestor, prop, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
      reply.property = prop;
    } else if (req.target == aTimestamp) {
      long t = CurrentTime;
      XChangeProperty(d, req.requestor, prop, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&t), 1);
      reply.property = prop;
    } else if (text && (req.target == aUtf8 || req.target == aTextPlain)) {
      sendData(req.requestor, prop, req.target, text);
      reply.property = prop;
    } else if (text && req.target == XA_STRING) {
      // Latin-1 for old clients; other characters become '?'.
      auto latin = std::make_shared<td::Bytes>();
      // Works per UTF-16 unit: U+00E9 becomes the byte E9, U+20AC becomes one '?', and a character
      // above U+FFFF becomes two, one for each surrogate.
      for (char16_t u : td::Utf16(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()))) {
        latin->push_back(u < 0x100 ? static_cast<uint8_t>(u) : '?');
      }
      sendData(req.requestor, prop, XA_STRING, std::move(latin));
      reply.property = prop;
    } else if (png && req.target == aPng) {
      sendData(req.requestor, prop, aPng, png);
      reply.property = prop;
    } else if (bmp && req.target == aBmp) {
      sendData(req.requestor, prop, aBmp, bmp);
      reply.property = prop;
    }
  }
  XSendEvent(d, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(d);
}

void td_clipboard::continueTransfer(const XPropertyEvent& ev) {
  Display* d = dpy.get();
  for (auto it = transfers.begin(); it != transfers.end(); ++it) {
    if (it->requestor != ev.window || it->property != ev.atom) continue;
    // 150000 bytes with a chunk of 65536 go out as 65536, 65536 and 18928, then as 0. The empty
    // write is needed even when the data ends exactly on a chunk, since it is the peer's end mark.
    size_t n = std::min(chunk, it->data->size() - it->offset);
    XChangeProperty(d, it->requestor, it->property, it->type, 8, PropModeReplace,
                    it->data->data() + it->offset, static_cast<int>(n));
    it->offset += n;
    it->lastActivity = td::Clock::now();
    if (n == 0) {  // the empty chunk that ends the transfer was written
      XSelectInput(d, it->requestor, NoEventMask);
      // Makes the iterator invalid, which is why the function returns below instead of going on
      // with the loop.
      transfers.erase(it);
    }
    XFlush(d);
    return;
  }
}

// Called after the new data is in place, because peers may ask for it as soon as the server names
// this window the owner, and the wait below already serves them.
bool td_clipboard::takeOwnership(td::Request& r) {
  Display* d = dpy.get();
  XSetSelectionOwner(d, aClipboard, win, CurrentTime);
  XSync(d, False);
  // Setting an owner returns no result, so asking the server is the way to learn whether it took
  // effect.
  if (XGetSelectionOwner(d, aClipboard) != win) {
    r.error = TD_ERROR_GEN_FAILURE;
    return false;
  }
  owner = true;
  // Our own change counts like any other; wait for it so `after` includes it.
  uint32_t target = r.before + 1;
  waitFor(td::Clock::now() + td::kOwnEventWait, [&](const XEvent& ev) {
    if (ev.type != fixesEvent + XFixesSelectionNotify) return false;
    XEvent copy = ev;
    // handle takes a non-const event and has to count the change before the sequence is compared
    // with the target, hence the call on a copy.
    handle(copy);
    return td::sequence.load() >= target;
  }, nullptr);
  r.after = td::sequence.load();
  if (r.after == 0) r.after = 1;  // a set that reached the clipboard never reports 0
  return true;
}

// Asks the current owner for one target and collects the answer, whole or by INCR, in out. False
// means no answer in time, a refusal, or more than maxBytes; on an INCR overrun out is emptied.
bool td_clipboard::convert(Atom target, size_t maxBytes, td::Bytes& out) {
  Display* d = dpy.get();
  // Removes what an earlier, abandoned read may have left, so that old bytes are not taken for the
  // new answer.
  XDeleteProperty(d, win, aProp);
  XConvertSelection(d, aClipboard, target, aProp, win, CurrentTime);
  XFlush(d);
  XEvent got;
  bool answered = waitFor(td::Clock::now() + td::kPeerWait, [&](const XEvent& ev) {
    return ev.type == SelectionNotify && ev.xselection.requestor == win && ev.xselection.selection == aClipboard;
  }, &got);
  if (!answered || got.xselection.property == None) return false;

  auto read = [&](Atom* type, td::Bytes& into) -> bool {
    Atom actual = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // The length is in units of 4 bytes, with two to spare so that data just over the limit is
    // seen as such. True deletes the property once it has been read to its end, which also tells
    // an INCR sender to go on.
    if (XGetWindowProperty(d, win, aProp, 0, static_cast<long>(maxBytes / 4 + 2), True, AnyPropertyType,
                           &actual, &format, &items, &after, &data) != Success) {
      return false;
    }
    // Xlib returns format 32 items as longs: where long has 8 bytes, 10 atoms fill 80 bytes here,
    // though they are 40 on the wire.
    size_t bytes = format == 32 ? items * sizeof(long) : items * (format / 8);
    bool fits = after == 0 && into.size() + bytes <= maxBytes;
    // An INCR property holds only a size announcement, which must not end up in the data.
    if (fits && data && actual != aIncr) into.insert(into.end(), data, data + bytes);
    if (type) *type = actual;
    if (data) XFree(data);
    return fits;
  };
  Atom type = None;
  out.clear();
  td::Bytes first;
  if (!read(&type, first)) return false;
  if (type != aIncr) {
    out = std::move(first);
    return true;
  }
  // INCR: the peer writes a chunk each time we delete the property (read()
  // deletes it), an empty one at the end; each chunk must come within the wait.
  for (;;) {
    // The event for the INCR announcement itself came before SelectionNotify and was used up in
    // the first wait, so the next new value seen here is a real chunk.
    bool more = waitFor(td::Clock::now() + td::kPeerWait, [&](const XEvent& ev) {
      return ev.type == PropertyNotify && ev.xproperty.window == win && ev.xproperty.atom == aProp &&
             ev.xproperty.state == PropertyNewValue;
    }, nullptr);
    if (!more) return false;
    size_t before = out.size();
    if (!read(nullptr, out)) {  // past the limit: stop reading, drop what came
      // A property with bytes left over is not deleted by the read, so it is removed by hand.
      XDeleteProperty(d, win, aProp);
      out.clear();
      return false;
    }
    if (out.size() == before) return true;
  }
}

std::vector<Atom> td_clipboard::peerTargets() {
  td::Bytes raw;
  // Room for 4096 atoms as Xlib returns them, each in a long. Any failure gives an empty list,
  // which execute treats as no image on offer.
  if (!convert(aTargets, 4096 * sizeof(long), raw)) return {};
  std::vector<Atom> list(raw.size() / sizeof(long));
  for (size_t i = 0; i < list.size(); i++) {
    long v;
    std::memcpy(&v, raw.data() + i * sizeof(long), sizeof v);
    list[i] = static_cast<Atom>(v);
  }
  return list;
}

void td_clipboard::execute(td::Request& r) {
  switch (r.kind) {
    case td::Request::kSetText:
    case td::Request::kSetImage: {
      r.before = td::sequence.load();
      if (r.kind == td::Request::kSetImage &&
          (r.png.empty() || r.png.size() > td::kMaxPng || r.dib.empty() || r.dib.size() > td::kMaxDib)) {
        // Checked before the held data is touched, so a refused image leaves the present clipboard
        // as it was. The busy check below comes early for the same reason.
        r.error = TD_ERROR_INVALID_DATA;
        return;
      }
      if (td::busyFor200ms()) {
        r.error = TD_ERROR_ACCESS_DENIED;
        return;
      }
      if (r.kind == td::Request::kSetText) {
        // A new object rather than a change in place: transfers under way keep their own reference
        // to the old bytes.
        text = std::make_shared<td::Bytes>(r.text.begin(), r.text.end());
        png.reset();
        bmp.reset();
      } else {
        text.reset();
        png = std::make_shared<td::Bytes>(std::move(r.png));
        uint32_t size = static_cast<uint32_t>(14 + r.dib.size());
        // Both header numbers are written low byte first. A DIB of 140 bytes whose leading size
        // field is 124 gives a file size of 154 (9A 00 00 00) and an offset of 138 (8A 00 00 00).
        uint32_t offset = 14 + (r.dib.size() >= 4 ? r.dib[0] | (r.dib[1] << 8) : 0);
        uint8_t header[14] = {'B', 'M'};
        for (int i = 0; i < 4; i++) header[2 + i] = (size >> (8 * i)) & 0xFF;
        for (int i = 0; i < 4; i++) header[10 + i] = (offset >> (8 * i)) & 0xFF;
        auto file = std::make_shared<td::Bytes>();
        file->reserve(size);
        file->insert(file->end(), header, header + 14);
        file->insert(file->end(), r.dib.begin(), r.dib.end());
        bmp = std::move(file);
      }
      r.ok = takeOwnership(r);
      return;
    }
    case td::Request::kGetText: {
      // Own text needs no trip through the server and no busy check. If this window owns an image
      // instead, the request below comes back to serve, which refuses it, and the get ends without
      // text.
      if (owner && text) {
        r.units = td::toUtf16Crlf(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
        r.ok = r.units.size() <= r.limit;
        return;
      }
      if (td::busyFor200ms()) return;
      td::Bytes raw;
      // Each UTF-16 unit comes from at most 3 bytes of UTF-8: a bound that
      // stops an oversized text while it arrives.
      if (!convert(aUtf8, std::min<uint64_t>(r.limit * 3, 64u << 20), raw)) return;
      r.units = td::toUtf16Crlf(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
      // Checked again because the byte bound is looser than the limit: three bytes "a", LF, "b"
      // become four units, too many for a limit of 3. Text is refused whole, not cut.
      r.ok = r.units.size() <= r.limit;
      return;
    }
    case td::Request::kGetImage: {
      if (owner) {
        if (!png) return;
        // Copied, not moved, since the same bytes go on being served to peers.
        r.data = *png;
        r.isPng = true;
        r.ok = true;
        return;
      }
      if (td::busyFor200ms()) return;
      std::vector<Atom> offered = peerTargets();
      auto has = [&](Atom a) { return std::find(offered.begin(), offered.end(), a) != offered.end(); };
      if (has(aPng)) {
        r.isPng = true;
        r.ok = convert(aPng, td::kMaxPng, r.data) && !r.data.empty();
      } else if (has(aBmp)) {
        td::Bytes file;
        if (!convert(aBmp, td::kMaxDib + 14, file) || file.size() <= 14 || file[0] != 'B' || file[1] != 'M') return;
        // Drops the file header, so the caller gets a bare DIB; isPng stays false to say so.
        r.data.assign(file.begin() + 14, file.end());
        r.ok = true;
      }
      return;
    }
  }
}

// Each round serves X events, then runs all queued requests, drops idle transfers and sleeps in
// poll. The queue is looked at again after the pipe is drained, so a wake-up byte read together
// with others loses no request.
void td_clipboard::run() {
  Display* d = dpy.get();
  for (;;) {
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      handle(ev);
    }
    for (;;) {
      td::Request* r = nullptr;
      {
        std::lock_guard lock(mu);
        // Looked at before each request, so closing leaves the rest of the queue unrun; their
        // callers are released by stopping. The lock is not held during execute, which lets other
        // callers queue meanwhile.
        if (stopping) return;
        if (queue.empty()) break;
        r = queue.front();
        queue.pop_front();
      }
      execute(*r);
      {
        std::lock_guard lock(mu);
        r->done = true;
      }
      cv.notify_all();
    }
    auto now = td::Clock::now();
    std::erase_if(transfers, [&](const td::Transfer& t) { return now - t.lastActivity > td::kTransferIdle; });
    // A request's round trips (XSync, a property read) and a wait that
    // stopped at its match leave later events in Xlib's queue, where the
    // socket no longer shows them: serve those first. This also flushes.
    if (XEventsQueued(d, QueuedAfterFlush) > 0) continue;
    // A lost server's socket is always readable: then only requests wake
    // the thread, and they fail at once.
    const bool lost = td::x11::Broken(d);
    if (lost) transfers.clear();
    pollfd p[2] = {{wake[0], POLLIN, 0}, {ConnectionNumber(d), POLLIN, 0}};
    // Without transfers nothing is timed and the thread sleeps until woken. With some it wakes at
    // least once a second, so a stalled one goes about 5 to 6 s after its last activity.
    poll(p, lost ? 1 : 2, transfers.empty() ? -1 : 1000);
    char buf[64];
    while (read(wake[0], buf, sizeof buf) > 0) {
    }
  }
}

namespace {

// Queues the request, wakes the owner thread and blocks. False means it was not completed: no
// clipboard, or one that is closing.
bool submit(td_clipboard* c, td::Request& r) {
  if (!c) return false;
  {
    std::lock_guard lock(c->mu);
    if (c->stopping) return false;
    c->queue.push_back(&r);
  }
  char one = 1;
  (void)!write(c->wake[1], &one, 1);
  std::unique_lock lock(c->mu);
  // notify_all wakes every waiting caller, so each checks its own request's done flag.
  c->cv.wait(lock, [&] { return r.done || c->stopping; });
  return r.done;
}

}  // namespace

extern "C" {

td_clipboard* td_clipboard_new(void) {
  auto c = std::make_unique<td_clipboard>();
  // The struct has no destructor that closes the pipe, so a failed init has its ends closed here.
  if (!c->init()) {
    if (c->wake[0] >= 0) close(c->wake[0]);
    if (c->wake[1] >= 0) close(c->wake[1]);
    return nullptr;
  }
  td_clipboard* raw = c.get();
  c->thread = std::thread([raw] { raw->run(); });
  return c.release();
}

void td_clipboard_free(td_clipboard* c) {
  if (!c) return;
  {
    std::lock_guard lock(c->mu);
    // Set under mu so that a caller between testing its condition and going to sleep cannot miss
    // it.
    c->stopping = true;
  }
  c->cv.notify_all();
  char one = 1;
  (void)!write(c->wake[1], &one, 1);
  // The owner thread uses the connection and the pipe until it ends, so the window and both ends
  // may go only after the join.
  if (c->thread.joinable()) c->thread.join();
  if (c->win) XDestroyWindow(c->dpy.get(), c->win);
  close(c->wake[0]);
  close(c->wake[1]);
  delete c;
}

uint32_t td_clipboard_sequence(void) { return td::sequence.load(); }

uint32_t td_clipboard_set(td_clipboard* c, const uint16_t* text, uint64_t length, uint32_t* before,
                          uint32_t* after) {
  td::Request r{td::Request::kSetText};
  r.text = td::toUtf8Lf(text, length);
  // Gives *before a value even if the request is not run; execute reads the sequence again just
  // before the set.
  r.before = td::sequence.load();
  bool done = submit(c, r);
  *before = r.before;
  *after = r.after;
  if (done && r.ok) return 0;
  // A request that was not run, or failed without naming a reason, is reported as a general
  // failure, so 0 always means success.
  return r.error ? r.error : TD_ERROR_GEN_FAILURE;
}

int32_t td_clipboard_get(td_clipboard* c, uint64_t limit, uint16_t** text, uint64_t* length) {
  *text = nullptr;
  *length = 0;
  td::Request r{td::Request::kGetText};
  r.limit = limit;
  if (!submit(c, r) || !r.ok) return 0;
  // The buffer comes from malloc and passes to the caller. One unit more than the text keeps the
  // size above zero for an empty text, so null can only mean that memory ran out; *length does not
  // count it.
  auto* out = static_cast<uint16_t*>(std::malloc((r.units.size() + 1) * 2));
  if (!out) return 0;
  std::memcpy(out, r.units.data(), r.units.size() * 2);
  *text = out;
  *length = r.units.size();
  return 1;
}

uint32_t td_clipboard_set_image(td_clipboard* c, const uint8_t* png, uint64_t png_length,
                                const uint8_t* dib, uint64_t dib_length, uint32_t* before,
                                uint32_t* after) {
  *before = td::sequence.load();
  *after = 0;
  // Refused before anything is copied or touched.
  if (png_length < 1 || png_length > td::kMaxPng || dib_length < 1 || dib_length > td::kMaxDib) {
    return TD_ERROR_INVALID_DATA;
  }
  td::Request r{td::Request::kSetImage};
  r.png.assign(png, png + png_length);
  r.dib.assign(dib, dib + dib_length);
  bool done = submit(c, r);
  *before = r.before;
  *after = r.after;
  if (done && r.ok) return 0;
  return r.error ? r.error : TD_ERROR_GEN_FAILURE;
}

int32_t td_clipboard_get_image(td_clipboard* c, uint8_t** data, uint64_t* length, int32_t* is_png) {
  *data = nullptr;
  *length = 0;
  *is_png = 0;
  td::Request r{td::Request::kGetImage};
  if (!submit(c, r) || !r.ok) return 0;
  // At least one byte, for the same reason as in td_clipboard_get.
  auto* out = static_cast<uint8_t*>(std::malloc(std::max<size_t>(r.data.size(), 1)));
  if (!out) return 0;
  std::memcpy(out, r.data.data(), r.data.size());
  *data = out;
  *length = r.data.size();
  *is_png = r.isPng ? 1 : 0;
  return 1;
}

}  // extern "C"
