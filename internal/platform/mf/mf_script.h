// What the fake scripts in the platform's own state: the loader's answers,
// the registrations the enumeration sees and the processor count. Only the
// fake includes this.
#pragma once

#include <condition_variable>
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
  // Guarded by mu: threads started while set wait before their routine runs
  // until it is cleared (`released` is notified then).
  bool threadsHeld = false;
  std::condition_variable released;
};
Script& script();

}  // namespace platform::mf::detail
