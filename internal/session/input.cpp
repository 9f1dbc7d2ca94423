// Input from the browser: keys, text, scrolling and the pointer.
#include <cmath>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/session/session.h"

namespace session {

namespace {

constexpr size_t kTextLimit = 8192;
// The longest "clientTime" text echoed in an acknowledgement.
constexpr size_t kClientTimeLimit = 256;

// A position in [0, 1] as a pixel of a side of the given size.
int pixel(double fraction, int size) {
  double v = std::floor(fraction * size);
  return static_cast<int>(std::min<double>(size - 1, v));
}

}  // namespace

void Session::handleKey(const base::Json& message) {
  std::string code = base::GetString(message, "code").value_or("");
  bool down = base::GetBool(message, "down").value_or(false);
  if (down) quality->noteText("keyboard");
  desktop::Modifiers mods;
  auto flag = [&](const char* key, bool& field) {
    if (auto v = base::GetBool(message, key)) {
      field = *v;
      mods.Present = true;
    }
  };
  flag("ctrl", mods.Ctrl);
  flag("alt", mods.Alt);
  flag("shift", mods.Shift);
  flag("meta", mods.Meta);
  mods.NumLock = base::GetBool(message, "numLock");
  if (st.caps.Input && !code.empty()) (void)desktop->Key(code, down, mods);
}

void Session::handleText(const base::Json& message) {
  std::string text = base::GetString(message, "text").value_or("");
  if (text.empty()) return;
  quality->noteText("keyboard");
  if (!st.caps.Input || !st.caps.TypesText || st.caps.Restricted || text.size() > kTextLimit) return;
  if (base::Error err = desktop->TypeText(text)) base::Logf("type text: %v", err);
}

void Session::handleScroll(const base::Json& message) {
  quality->noteMotion("scroll");
  if (!st.caps.Input) return;
  double dx = base::GetNumber(message, "deltaX").value_or(0);
  double dy = base::GetNumber(message, "deltaY").value_or(0);
  if (!std::isfinite(dx) || !std::isfinite(dy)) return;
  (void)desktop->Scroll(dx, dy);
}

void Session::handlePointer(const base::Json& message) {
  auto seqNumber = base::GetNumber(message, "seq");
  if (!seqNumber) return;
  // Cut toward zero; a number past the signed 64-bit range saturates, so a
  // press or release is still applied and acknowledged.
  int64_t seq = base::GetTruncated(message, "seq").value_or(*seqNumber < 0 ? INT64_MIN : INT64_MAX);
  std::string kind = base::GetString(message, "kind").value_or("");
  if (kind.empty()) kind = "move";
  int64_t& latest = st.pointerLatest;
  if (kind == "move") {
    if (seq <= latest) return;
    latest = seq;
  } else {
    latest = std::max(latest, seq);
  }
  bool press = kind == "down" || kind == "up";
  if (press) quality->noteText("pointer click");
  auto x = base::GetNumber(message, "x");
  auto y = base::GetNumber(message, "y");
  if (st.caps.Input && x && y && *x >= 0 && *x <= 1 && *y >= 0 && *y <= 1 && st.screen.Width > 0 &&
      st.screen.Height > 0) {
    (void)desktop->MovePointer(pixel(*x, st.screen.Width), pixel(*y, st.screen.Height));
    if (press) {
      // A missing button is 0; one too large for an int is dropped.
      std::optional<int64_t> button = 0;
      if (base::GetNumber(message, "button")) button = base::GetTruncated(message, "button", INT32_MIN, INT32_MAX);
      if (button) (void)desktop->Button(static_cast<int>(*button), kind == "down");
    }
  }
  cursorHandler->sendCursorUpdate(seq);
  if (kind == "move" && seq % 30 != 0) return;
  base::Json ack{{"type", "input-ack"}, {"seq", seq}};
  // The viewer's own timestamp comes back as it was sent, when it is a plain
  // value of modest size; anything else is left out of the acknowledgement.
  if (auto it = message.find("clientTime"); it != message.end() && base::IsShortScalar(*it, kClientTimeLimit)) {
    ack["clientTime"] = *it;
  }
  sendJSON(control, ack);
}

}  // namespace session
