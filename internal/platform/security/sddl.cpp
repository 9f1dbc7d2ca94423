/*
 * Translates access rules between SDDL text and a Descriptor. ParseSddl moves a single cursor
 * through the "X:" sections, passes each SID to ParseSid and fails on the first thing it doesn't
 * know, such as an "S:" section, so a result never stands for rules that were partly skipped.
 * FormatSddl goes the other way using the same tables. Two-letter SIDs are expanded when read and
 * shortened again when written, so code holding a Descriptor compares full SIDs. Text may come
 * back in another spelling, since flags, rights and DACL controls are written in one fixed form.
 */
#include "internal/platform/security/sddl.h"

#include <charconv>

#include "internal/base/format.h"

namespace platform::security {

namespace {

struct Alias {
  std::string_view alias, sid;
};
// Searched by alias when parsing and by SID when formatting, so both columns must stay free of
// duplicates.
constexpr Alias kAliases[] = {
    {"SY", "S-1-5-18"}, {"BA", "S-1-5-32-544"}, {"LS", "S-1-5-19"}, {"NS", "S-1-5-20"},
    {"BU", "S-1-5-32-545"}, {"WD", "S-1-1-0"}, {"AU", "S-1-5-11"},
};

struct Right {
  std::string_view code;
  uint32_t mask;
};
// Each code stands for a whole mask, compared for equality and not combined bit by bit. 0x1f01ff
// is therefore written back as FA, and a joined "FRFW" is refused.
constexpr Right kRights[] = {{"FA", 0x1F01FF}, {"FR", 0x120089}, {"FW", 0x120116}, {"FX", 0x1200A0}};

struct Flag {
  std::string_view code;
  uint8_t bit;
};
// The row order is the order in which flags are written. The parser steps two characters at a
// time, so a code has to be two letters long.
constexpr Flag kFlags[] = {{"OI", kObjectInherit}, {"CI", kContainerInherit}, {"NP", kNoPropagate},
                           {"IO", kInheritOnly}, {"ID", kInherited}};

// A decimal number without sign or leading zero, at most `max`.
std::optional<uint64_t> decimal(std::string_view s, uint64_t max) {
  // A lone "0" passes but "01" doesn't, which leaves each number one spelling; SIDs are compared
  // as text.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check catches leftovers such as "1x", and ec catches numbers too big even for 64 bits.
  if (ec != std::errc() || end != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

std::string_view aliasOf(std::string_view sid) {
  for (const auto& a : kAliases) {
    if (a.sid == sid) return a.alias;
  }
  return {};
}

base::Error bad(std::string_view what, std::string_view text) {
  // Cuts the quoted input to 64 bytes, so a long descriptor doesn't swamp the message.
  return base::Errorf("%s %q doesn't read", what, std::string(text.substr(0, 64)));
}

}  // namespace

// Takes an alias or a full SID and returns the full form either way.
base::Result<std::string> ParseSid(std::string_view text) {
  for (const auto& a : kAliases) {
    if (a.alias == text) return std::string(a.sid);
  }
  if (text.size() > 200 || text.substr(0, 4) != "S-1-") return bad("SID", text);
  std::vector<std::string_view> parts;
  size_t start = 4;
  while (true) {
    size_t dash = text.find('-', start);
    parts.push_back(text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // "S-1-5-21-7" splits into 5, 21 and 7. The first part may use 48 bits and the rest 32 bits
  // each, and at least one must follow the first. A doubled or trailing dash yields an empty part,
  // which decimal refuses.
  if (parts.size() < 2 || parts.size() > 16 || !decimal(parts[0], (uint64_t{1} << 48) - 1)) return bad("SID", text);
  for (size_t i = 1; i < parts.size(); ++i) {
    if (!decimal(parts[i], 0xFFFFFFFFu)) return bad("SID", text);
  }
  return std::string(text);
}

base::Result<Descriptor> ParseSddl(std::string_view text) {
  if (text.size() > kMaxSddlBytes) return base::Error::New("the security descriptor is too long");
  Descriptor d;
  size_t i = 0;
  // Starts at the cursor and leaves it on the next section's letter, or at the end of the text.
  auto sidUntilSection = [&]() -> base::Result<std::string> {
    // In "O:BAD:P" the scan starts at B and stops at the D, because a colon follows it, which
    // leaves "BA" as the owner.
    size_t end = i;
    // A section ends where the next "X:" begins.
    while (end < text.size() && !(end + 1 < text.size() && text[end + 1] == ':' &&
                                  (text[end] == 'O' || text[end] == 'G' || text[end] == 'D' || text[end] == 'S'))) {
      ++end;
    }
    auto sid = ParseSid(text.substr(i, end - i));
    i = end;
    return sid;
  };
  while (i < text.size()) {
    if (i + 2 > text.size() || text[i + 1] != ':') return bad("security descriptor", text);
    char section = text[i];
    i += 2;
    // An empty owner doubles as "not seen yet", as ParseSid never succeeds with empty text. A
    // repeated section thus falls through to the error at the end.
    if (section == 'O' && d.owner.empty()) {
      ASSIGN_OR_RETURN(d.owner, sidUntilSection());
    } else if (section == 'G' && d.group.empty()) {
      ASSIGN_OR_RETURN(d.group, sidUntilSection());
    } else if (section == 'D' && !d.hasDacl) {
      // Set even if no entries follow, so "D:" with an empty list stays distinct from having no
      // DACL at all.
      d.hasDacl = true;
      while (i < text.size() && text[i] != '(' && !(i + 1 < text.size() && text[i + 1] == ':')) {
        if (text.substr(i, 2) == "AI") {
          d.autoInherit = true;
          i += 2;
        } else if (text.substr(i, 2) == "AR") {
          d.autoInheritReq = true;
          i += 2;
        } else if (text[i] == 'P') {
          d.protectedDacl = true;
          ++i;
        } else {
          return bad("security descriptor", text);
        }
      }
      while (i < text.size() && text[i] == '(') {
        size_t close = text.find(')', i);
        if (close == std::string_view::npos) return bad("access entry", text.substr(i));
        std::string_view body = text.substr(i + 1, close - i - 1);
        std::vector<std::string_view> f;
        size_t s = 0;
        while (true) {
          size_t semi = body.find(';', s);
          f.push_back(body.substr(s, semi == std::string_view::npos ? std::string_view::npos : semi - s));
          if (semi == std::string_view::npos) break;
          s = semi + 1;
        }
        // "A;OICI;FA;;;SY" gives A, OICI, FA, two empty fields and SY. The two empty ones are for
        // object entries, which aren't supported.
        if (f.size() != 6 || !f[3].empty() || !f[4].empty()) return bad("access entry", body);
        Ace ace;
        if (f[0] == "A") {
          ace.type = Ace::Type::kAllow;
        } else if (f[0] == "D") {
          ace.type = Ace::Type::kDeny;
        } else {
          return bad("access entry", body);
        }
        for (size_t k = 0; k < f[1].size(); k += 2) {
          bool known = false;
          for (const auto& fl : kFlags) {
            // With an odd length the last piece is a single character, which matches no code and
            // is refused.
            if (f[1].substr(k, 2) == fl.code) {
              ace.flags |= fl.bit;
              known = true;
            }
          }
          if (!known) return bad("access entry", body);
        }
        bool rightKnown = false;
        for (const auto& r : kRights) {
          if (f[2] == r.code) {
            ace.mask = r.mask;
            rightKnown = true;
          }
        }
        if (!rightKnown) {
          uint32_t mask = 0;
          // Three to ten characters means one to eight hex digits after "0x", which always fit the
          // 32-bit mask. The prefix is skipped below because from_chars doesn't accept it.
          if (f[2].size() < 3 || f[2].size() > 10 || f[2].substr(0, 2) != "0x") return bad("access entry", body);
          auto [end, ec] = std::from_chars(f[2].data() + 2, f[2].data() + f[2].size(), mask, 16);
          if (ec != std::errc() || end != f[2].data() + f[2].size()) return bad("access entry", body);
          ace.mask = mask;
        }
        ASSIGN_OR_RETURN(ace.sid, ParseSid(f[5]));
        d.dacl.push_back(std::move(ace));
        i = close + 1;
      }
    } else {
      return bad("security descriptor", text);
    }
  }
  return d;
}

std::string FormatSddl(const Descriptor& d) {
  auto sid = [](const std::string& s) {
    std::string_view a = aliasOf(s);
    // A SID without an alias is written out in full.
    return a.empty() ? s : std::string(a);
  };
  std::string out;
  if (!d.owner.empty()) out += "O:" + sid(d.owner);
  if (!d.group.empty()) out += "G:" + sid(d.group);
  if (d.hasDacl) {
    out += "D:";
    // The order is fixed, so "D:AIP" comes back as "D:PAI".
    if (d.protectedDacl) out += "P";
    if (d.autoInheritReq) out += "AR";
    if (d.autoInherit) out += "AI";
    for (const auto& ace : d.dacl) {
      out += ace.type == Ace::Type::kAllow ? "(A;" : "(D;";
      for (const auto& fl : kFlags) {
        if (ace.flags & fl.bit) out += fl.code;
      }
      out += ";";
      std::string rights = base::Sprintf("0x%x", ace.mask);
      for (const auto& r : kRights) {
        // The hex form stands unless the whole mask equals a known code.
        if (r.mask == ace.mask) rights = std::string(r.code);
      }
      out += rights + ";;;" + sid(ace.sid) + ")";
    }
  }
  return out;
}

}  // namespace platform::security
