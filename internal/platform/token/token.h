// The agent process's own access token, as far as consoles ask about it:
// whether it is elevated (runs with administrator rights). A console never
// starts from an elevated agent.
//
//   ASSIGN_OR_RETURN(bool elevated, platform::token::Default().Elevated());
//   if (elevated) return base::Error::New("terminal cannot run with elevated privileges");
#pragma once

#include "internal/base/error.h"

namespace platform::token {

class Token {
 public:
  virtual ~Token() = default;
  // An error when the token can't be opened or read.
  virtual base::Result<bool> Elevated() const = 0;
};

Token& Default();

}  // namespace platform::token
