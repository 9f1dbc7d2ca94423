// The system's event log, shaped like RegisterEventSource / ReportEvent /
// DeregisterEventSource: one call writes one event of a source.
//
//   (void)platform::eventlog::Default().Report("tavilo-host", platform::eventlog::Type::kError, 1, err.Text());
//
// On Linux each event is one line appended to "eventlog/Application.log"
// in the Windows folder (WINDIR, see the folders facility): the time, the
// type, the source, the event id and the text, with control characters
// escaped so an event is always one line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace platform::eventlog {

enum class Type { kError, kWarning, kInformation };

// ReportEvent's limit on one string, in characters.
inline constexpr size_t kMaxMessageBytes = 31839;

class EventLog {
 public:
  virtual ~EventLog() = default;
  // A message over kMaxMessageBytes is cut there; an empty or over-long
  // source name is refused.
  virtual base::Error Report(std::string_view source, Type type, uint32_t eventId, std::string_view message) = 0;
};

EventLog& Default();

// The one-line form an event takes in the Linux log.
std::string FormatEvent(std::string_view time, std::string_view source, Type type, uint32_t eventId,
                        std::string_view message);

}  // namespace platform::eventlog
