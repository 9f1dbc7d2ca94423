// The owner bridge's authentication: both ends prove the token of
// owner.token without sending it.
//
//   bridge                                        helper
//   {"type":"auth","nonce":N1}            ---->
//                                         <----   {"type":"auth-challenge","nonce":N2,"proof":P1}
//   checks P1 = HMAC(token, helper label, N1, N2)
//   {"type":"auth-proof","proof":P2}      ---->   checks P2 = HMAC(token, bridge label, N1, N2)
//                                         <----   {"type":"auth-ok"}
//
// Every record before "auth-ok" is read with the 256-byte bound, under a
// deadline. Nonces and proofs are standard base64 of 32 bytes.
#pragma once

#include <chrono>
#include <string_view>

#include "internal/base/error.h"
#include "internal/consolewindows/conn.h"

namespace agent {

inline constexpr std::chrono::seconds kAuthTimeout{5};

// "owner helper authentication failed" for any answer but a valid proof.
base::Error authenticateToHelper(consolewindows::Conn& conn, std::string_view token,
                                 std::chrono::milliseconds timeout);
// Any failure closes the connection without a word; the caller just drops it.
base::Error authenticateBridge(consolewindows::Conn& conn, std::string_view token,
                               std::chrono::milliseconds timeout);

}  // namespace agent
