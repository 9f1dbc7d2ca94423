// Pure helpers of the session's negotiation, for the session and its tests.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace session {

struct AnsweredCodec {
  std::string name;  // as the SDP spells it
  std::map<std::string, std::string> parameters;
  int payloadType = 0;
};

// The first video format of the answer that is a real codec (not red, rtx,
// ulpfec or flexfec-03); none when the SDP does not parse or has none.
std::optional<AnsweredCodec> answeredCodec(std::string_view sdp);

}  // namespace session
