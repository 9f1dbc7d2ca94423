// Security descriptors in SDDL, the text form Windows reads and writes, with
// SIDs in their string form. The parser takes the subset the data folders
// use: an owner, a group, a DACL with its flags (P, AI, AR) and allow or
// deny entries whose rights are a hexadecimal mask or the file codes FA, FR,
// FW, FX.
//
//   ASSIGN_OR_RETURN(auto sd, platform::security::ParseSddl("O:BAD:P(A;OICI;FA;;;SY)"));
//   sd.owner == "S-1-5-32-544";  platform::security::FormatSddl(sd) == "O:BAD:P(A;OICI;FA;;;SY)"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace platform::security {

inline constexpr std::string_view kLocalSystem = "S-1-5-18";
inline constexpr std::string_view kAdministrators = "S-1-5-32-544";
inline constexpr std::string_view kLocalService = "S-1-5-19";

// The canonical string form of a SID ("S-1-5-21-...": revision 1, an
// authority below 2^48, 1 to 15 sub-authorities below 2^32, decimal without
// leading zeros), or of the SDDL alias of a well-known one ("SY", "BA",
// "LS", "BU", "WD", "AU", "NS"). Anything else is an error.
base::Result<std::string> ParseSid(std::string_view text);

struct Ace {
  enum class Type { kAllow, kDeny };
  Type type = Type::kAllow;
  uint8_t flags = 0;  // kObjectInherit | ...
  uint32_t mask = 0;
  std::string sid;  // canonical string form
};
inline constexpr uint8_t kObjectInherit = 0x1, kContainerInherit = 0x2, kNoPropagate = 0x4, kInheritOnly = 0x8,
                         kInherited = 0x10;

struct Descriptor {
  std::string owner;  // "" when the text names none
  std::string group;
  bool hasDacl = false;
  bool protectedDacl = false;  // "P"
  bool autoInherit = false;    // "AI"
  bool autoInheritReq = false; // "AR"
  std::vector<Ace> dacl;
};

// Texts longer than this are refused.
inline constexpr size_t kMaxSddlBytes = 4096;

base::Result<Descriptor> ParseSddl(std::string_view text);
// The form Windows prints: aliases for well-known SIDs, FA/FR/FW/FX for
// their masks, other masks as 0x followed by lower-case hexadecimal.
std::string FormatSddl(const Descriptor& d);

}  // namespace platform::security
