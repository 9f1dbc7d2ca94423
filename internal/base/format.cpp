/*
 * Turns a format string and a list of typed arguments into text. Format scans the string once,
 * fills a Spec for each % directive and hands it with the next argument to FormatOne, which picks
 * a body builder by the argument's kind and leaves width and fill to Pad. A mismatch doesn't fail
 * the call: it is written into the output as a %!... marker. The helpers keep no state between
 * calls; the argument index in Format is the cursor that widths, precisions and verbs share.
 */
#include "internal/base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace base {
namespace {

// One parsed directive. A width or precision of -1 means it was not given, which differs from an
// explicit 0: %f prints six decimals, %.0f none.
struct Spec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1, prec = -1;
  char verb = 0;
};

// Encodes by range: the lead byte carries the length and the top bits, each later byte six more.
// U+263A gives 0xE0|2, 0x80|0x18, 0x80|0x3A, which is E2 98 BA. The value isn't checked here, so
// callers keep it at or below 0x10FFFF.
void AppendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Decodes one UTF-8 rune at s[i]; returns its length, or 0 when invalid.
size_t DecodeRune(std::string_view s, size_t i, uint32_t& r) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || c >= 0xF8 || i + n > s.size()) return 0;
  // Drops the length bits of the lead byte: C3 A9 has n = 2, so C3 & 0x1F = 3, and the loop makes
  // (3 << 6) | 0x29 = 0xE9.
  r = c & (0x7F >> n);
  for (size_t k = 1; k < n; k++) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    r = (r << 6) | (cc & 0x3F);
  }
  // Smallest value that needs n bytes. Without it the overlong pair C0 80 would pass as U+0000;
  // surrogates and values past 0x10FFFF are refused too.
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

// Decides what QuoteWith may copy as it is. Besides control codes it refuses characters that are
// invisible or steer layout, such as the soft hyphen and U+2028, so quoted text shows them as
// escapes.
bool IsPrintRune(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD || r == 0xFEFF || (r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF)
    return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

void Hex(std::string& out, uint64_t v, int digits) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; i--) out += kHex[(v >> (4 * i)) & 0xF];
}

std::string QuoteWith(std::string_view s, char quote, bool asciiOnly) {
  std::string out(1, quote);
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    size_t n = DecodeRune(s, i, r);
    // An invalid byte is shown as \x.. and skipped alone, so decoding picks up again at the very
    // next byte and a valid rune behind it survives.
    if (n == 0) {
      out += "\\x";
      Hex(out, static_cast<unsigned char>(s[i]), 2);
      i++;
      continue;
    }
    i += n;
    if (r == static_cast<uint32_t>(quote) || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r < 0x80 ? IsPrintRune(r) : (!asciiOnly && IsPrintRune(r))) {
      AppendRune(out, r);
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            Hex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            Hex(out, r, 4);
          } else {
            out += "\\U";
            Hex(out, r, 8);
          }
      }
    }
  }
  out += quote;
  return out;
}

void Pad(std::string& out, std::string_view body, const Spec& sp, bool numeric) {
  int n = 0;  // width counts runes, as Go does
  // Continuation bytes don't count: U+00E9 is two bytes but one rune, so %5s puts four spaces
  // before it.
  for (unsigned char c : body) n += (c & 0xC0) != 0x80;
  int pad = sp.width > n ? sp.width - n : 0;
  if (pad == 0) {
    out += body;
  } else if (sp.minus) {
    out += body;
    out.append(pad, ' ');
  } else if (sp.zero) {
    // Zeros go between sign and digits: -12 with %06d has n = 3 and pad = 3, giving -, 000, 12.
    size_t signLen = numeric && !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ') ? 1 : 0;
    out += body.substr(0, signLen);
    out.append(pad, '0');
    out += body.substr(signLen);
  } else {
    out.append(pad, ' ');
    out += body;
  }
}

// Takes magnitude and sign apart, so the lowest int64 needs no special case. Precision sets a
// minimum digit count before the prefix goes on: 7 with %.3d is 007, and a prefix isn't counted.
std::string IntBody(uint64_t mag, bool neg, const Spec& sp, int base, bool upper) {
  std::string digits;
  if (mag == 0) {
    digits = "0";
  } else {
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    while (mag) {
      digits.insert(digits.begin(), set[mag % base]);
      mag /= base;
    }
  }
  if (sp.prec >= 0) {
    if (sp.prec == 0 && digits == "0") digits.clear();
    while (static_cast<int>(digits.size()) < sp.prec) digits.insert(digits.begin(), '0');
  }
  if (sp.sharp) {
    if (base == 16) digits.insert(0, upper ? "0X" : "0x");
    // Octal's prefix is a plain 0, so it is left out when precision or the value 0 already put one
    // in front: 8 gives 010, 0 stays 0.
    if (base == 8 && (digits.empty() || digits[0] != '0')) digits.insert(0, "0");
    if (base == 2) digits.insert(0, "0b");
  }
  if (neg) return "-" + digits;
  if (sp.plus) return "+" + digits;
  if (sp.space) return " " + digits;
  return digits;
}

std::string FloatBody(double v, const Spec& sp, char verb) {
  std::string body;
  if (std::isnan(v)) {
    body = "NaN";
  } else if (std::isinf(v)) {
    // Infinity carries its own sign and returns early, or the sign code at the end would put a
    // second + before +Inf.
    body = v < 0 ? "-Inf" : "+Inf";
    if (v > 0 && !sp.plus) body = sp.space ? " Inf" : "Inf";
    return body;
  } else if ((verb == 'v' || verb == 'g' || verb == 'G') && sp.prec < 0) {
    // Shortest digits that round-trip; %e form when exp < -4 || exp >= 6, as Go.
    char buf[64];
    // The scientific form is made first because its exponent picks the layout: 100000 gives 1e+05,
    // and 5 is below 6, so it is printed as 100000; 1000000 gives 1e+06 and stays that way.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    int exp = std::atoi(sci.c_str() + sci.find('e') + 1);
    const int eprec = 6;
    if (exp < -4 || exp >= eprec) {
      body = sci;
    } else {
      r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
      body.assign(buf, r.ptr);
    }
    if (verb == 'G') {
      for (auto& c : body) c = static_cast<char>(std::toupper(c));
    }
  } else {
    // Precision goes in through *, while width and sign flags are left out because Pad and the
    // lines below apply them. With an explicit precision 'v' acts as 'g'.
    char fmt[8] = {'%', '.', '*', verb == 'v' ? 'g' : verb, 0};
    int prec = sp.prec >= 0 ? sp.prec : 6;
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, fmt, prec, v);
    body.assign(buf, n > 0 && n < static_cast<int>(sizeof buf) ? n : 0);
  }
  if (!body.empty() && body[0] != '-') {
    if (sp.plus) body.insert(0, "+");
    else if (sp.space) body.insert(0, " ");
  }
  return body;
}

// Declared early because of a cycle: BadVerb prints the argument through ValueText, which goes
// through FormatOne, which may call BadVerb. It ends because ValueText asks for 'v', which every
// argument kind accepts.
std::string ValueText(const FormatArg& a);

void BadVerb(std::string& out, char verb, const FormatArg& a) {
  out += "%!";
  out += verb;
  out += '(';
  if (a.kind() == FormatArg::Kind::kNil) {
    out += "<nil>";
  } else {
    out += a.type();
    out += '=';
    out += ValueText(a);
  }
  out += ')';
}

void FormatOne(std::string& out, const Spec& sp, const FormatArg& a);

void FormatString(std::string& out, const Spec& sp, std::string_view s, const FormatArg& a) {
  std::string body;
  switch (sp.verb) {
    case 'v':
    case 's':
    case 'w':
      body = sp.prec >= 0 ? std::string(s.substr(0, sp.prec)) : std::string(s);
      break;
    case 'q':
      body = sp.sharp && s.find('`') == std::string_view::npos ? "`" + std::string(s) + "`"
                                                               : QuoteWith(s, '"', sp.plus);
      break;
    case 'x':
    case 'X': {
      const char* set = sp.verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
      for (size_t i = 0; i < s.size(); i++) {
        if (sp.space && i) body += ' ';
        // With # alone the prefix comes once, with # and space before each byte: "hi" gives 0x6869
        // or 0x68 0x69.
        if (sp.sharp && (sp.space || i == 0)) body += sp.verb == 'X' ? "0X" : "0x";
        auto c = static_cast<unsigned char>(s[i]);
        body += set[c >> 4];
        body += set[c & 15];
      }
      break;
    }
    default:
      BadVerb(out, sp.verb, a);
      return;
  }
  Pad(out, body, sp, false);
}

void FormatOne(std::string& out, const Spec& sp, const FormatArg& a) {
  using K = FormatArg::Kind;
  if (sp.verb == 'T') {
    Pad(out, a.kind() == K::kNil && a.type() == std::string_view("<nil>") ? "<nil>" : a.type(), sp, false);
    return;
  }
  switch (a.kind()) {
    case K::kNil:
      if (sp.verb == 'v' || sp.verb == 'w') Pad(out, "<nil>", sp, false);
      else BadVerb(out, sp.verb, a);
      return;
    case K::kBool:
      if (sp.verb == 'v' || sp.verb == 't') Pad(out, a.b() ? "true" : "false", sp, false);
      else BadVerb(out, sp.verb, a);
      return;
    case K::kInt:
    case K::kUint: {
      bool neg = a.kind() == K::kInt && a.i() < 0;
      // Negating in unsigned arithmetic is defined for every value: the lowest int64 wraps to
      // 2^63, its true magnitude, where negating the signed value would overflow.
      uint64_t mag = a.kind() == K::kUint ? a.u() : neg ? 0 - static_cast<uint64_t>(a.i()) : a.i();
      switch (sp.verb) {
        case 'v':
        case 'd': Pad(out, IntBody(mag, neg, sp, 10, false), sp, sp.prec < 0); return;
        case 'x': Pad(out, IntBody(mag, neg, sp, 16, false), sp, sp.prec < 0); return;
        case 'X': Pad(out, IntBody(mag, neg, sp, 16, true), sp, sp.prec < 0); return;
        case 'o': Pad(out, IntBody(mag, neg, sp, 8, false), sp, sp.prec < 0); return;
        case 'b': Pad(out, IntBody(mag, neg, sp, 2, false), sp, sp.prec < 0); return;
        case 'c': {
          std::string s;
          AppendRune(s, neg || mag > 0x10FFFF ? 0xFFFD : static_cast<uint32_t>(mag));
          Pad(out, s, sp, false);
          return;
        }
        case 'q': {
          std::string s;
          AppendRune(s, neg || mag > 0x10FFFF ? 0xFFFD : static_cast<uint32_t>(mag));
          Pad(out, QuoteWith(s, '\'', sp.plus), sp, false);
          return;
        }
        default: BadVerb(out, sp.verb, a); return;
      }
    }
    case K::kFloat:
      switch (sp.verb) {
        case 'v': case 'f': case 'F': case 'e': case 'E': case 'g': case 'G':
          Pad(out, FloatBody(a.f(), sp, sp.verb == 'F' ? 'f' : sp.verb), sp, true);
          return;
        default: BadVerb(out, sp.verb, a); return;
      }
    case K::kString:
    case K::kError:
      FormatString(out, sp, a.s(), a);
      return;
    case K::kStrings: {
      std::string body = "[";
      Spec inner = sp;
      inner.width = -1;
      const auto& list = *a.strings();
      for (size_t i = 0; i < list.size(); i++) {
        if (i) body += ' ';
        FormatString(body, inner, list[i], FormatArg(list[i]));
      }
      body += ']';
      Pad(out, body, sp, false);
      return;
    }
  }
}

std::string ValueText(const FormatArg& a) {
  std::string s;
  Spec sp;
  sp.verb = 'v';
  FormatOne(s, sp, a);
  return s;
}

// Arguments are taken strictly in order, by * as well as by verbs, so %*d uses two. With wrapped
// non-null, the first %w that meets a non-empty error leaves a pointer into args there.
std::string Format(std::string_view f, std::span<const FormatArg> args, const FormatArg** wrapped) {
  std::string out;
  out.reserve(f.size() + 16);
  size_t argi = 0;
  for (size_t i = 0; i < f.size();) {
    char c = f[i];
    if (c != '%') {
      out += c;
      i++;
      continue;
    }
    i++;
    Spec sp;
    for (; i < f.size(); i++) {
      char fl = f[i];
      if (fl == '-') sp.minus = true, sp.zero = false;
      else if (fl == '+') sp.plus = true;
      else if (fl == '0') sp.zero = !sp.minus;
      else if (fl == ' ') sp.space = true;
      else if (fl == '#') sp.sharp = true;
      else break;
    }
    // Reads a number or * into dst; with neither, dst is left alone, so width stays -1 and a bare
    // point keeps precision 0. A negative * width means left alignment: -6 acts like the - flag
    // with width 6.
    auto number = [&](int& dst) {
      if (i < f.size() && f[i] == '*') {
        i++;
        if (argi < args.size() && args[argi].kind() == FormatArg::Kind::kInt) {
          dst = static_cast<int>(args[argi++].i());
          if (dst < 0 && &dst == &sp.width) sp.minus = true, dst = -dst;
        } else {
          out += "%!(BADWIDTH)";
          argi++;
        }
        return;
      }
      if (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        dst = 0;
        while (i < f.size() && f[i] >= '0' && f[i] <= '9') dst = dst * 10 + (f[i++] - '0');
      }
    };
    number(sp.width);
    if (i < f.size() && f[i] == '.') {
      i++;
      sp.prec = 0;
      number(sp.prec);
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = f[i++];
    // %% takes no argument, so it must be handled before the check for a missing one.
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& a = args[argi++];
    if (sp.verb == 'w') {
      if (wrapped && !*wrapped && a.kind() == FormatArg::Kind::kError) *wrapped = &a;
      sp.verb = 'v';
    }
    FormatOne(out, sp, a);
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); k++) {
      if (k > argi) out += ", ";
      out += args[k].type();
      out += '=';
      out += ValueText(args[k]);
    }
    out += ')';
  }
  return out;
}

}  // namespace

std::string VFormat(std::string_view format, std::span<const FormatArg> args) {
  return Format(format, args, nullptr);
}

// The noted argument points into args, so it is used before this call returns. Without a %w error,
// as with %v or an empty Error, the result has the text but no cause.
Error VErrorf(std::string_view format, std::span<const FormatArg> args) {
  const FormatArg* wrapped = nullptr;
  std::string text = Format(format, args, &wrapped);
  if (wrapped && wrapped->error()) return Error::WithCause(std::move(text), *wrapped->error());
  return Error::New(std::move(text));
}

std::string Quote(std::string_view s) { return QuoteWith(s, '"', false); }

}  // namespace base
