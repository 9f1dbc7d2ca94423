// What the fake scripts in the platform's own state: the loader's answers,
// the registrations the enumeration sees and the processor count. Only the
// fake includes this.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/mf/mf.h"

namespace platform::mf::detail {

struct Script {
  std::mutex mu;
  bool libraryMissing = false;        // guarded by mu
  std::string missingEntryPoint;      // guarded by mu
  std::optional<std::vector<TransformRegistration>> transforms;  // guarded by mu
  DWORD processors = 0;               // guarded by mu; 0: the machine's
  bool threadsFail = false;           // guarded by mu: CreateThread starts none
  int threadsAsked = 0;               // guarded by mu: CreateThread calls
};
Script& script();

}  // namespace platform::mf::detail
