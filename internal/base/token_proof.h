// Proof that two ends share a token, without the token crossing the wire:
// each end draws a nonce, and each proves the token with HMAC-SHA256 over a
// label of its own role and both nonces, so no proof can be replayed or
// reflected back to the end that made it.
//
//   base::Nonce mine{};
//   RETURN_IF_ERROR(base::RandomBytes(mine));
//   base::Proof p = base::TokenProof(token, "tavilo example client proof", clientNonce, hostNonce);
//   if (!base::SameProof(received, expected)) return refused;
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "internal/base/error.h"

namespace base {

using Nonce = std::array<uint8_t, 32>;
using Proof = std::array<uint8_t, 32>;

// Bytes from the secure random source.
Error RandomBytes(std::span<uint8_t> out);
// HMAC-SHA256(token, label, a zero byte, client nonce, host nonce).
Proof TokenProof(std::string_view token, std::string_view label, const Nonce& client, const Nonce& host);
// Compared in constant time; false when the sizes differ.
bool SameProof(std::span<const uint8_t> received, const Proof& expected);

}  // namespace base
