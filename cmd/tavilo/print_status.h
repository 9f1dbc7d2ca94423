// The status as the command line prints it: a "%-20s  %s" table.
#pragma once

#include <string>
#include <string_view>

#include "internal/agent/status.h"

namespace cli {

// `dir` is the folder name users type for the program.
std::string FormatStatus(std::string_view dir, const agent::Status& s);

// `s` without control characters (C0, DEL and C1), so a text from the server
// can't move the cursor or start a terminal sequence. Line feeds stay when
// `keepLines`.
std::string Printable(std::string_view s, bool keepLines = false);

}  // namespace cli
