/*
 * Both ends run the same four-record exchange here, in opposite roles: the bridge sends its nonce
 * first, and the helper answers with a nonce and a proof. The bridge proves itself only after that
 * proof has matched, so a peer without the token never receives the bridge's proof. Each side
 * computes the expected proof itself from its token and the two nonces, then compares. The
 * deadline set at the start covers the whole exchange and is lifted only on success, so a caller
 * must drop the connection after an error.
 */
#include "internal/agent/userdata_auth.h"

#include <cstring>

#include "internal/base/base64.h"
#include "internal/base/token_proof.h"
#include "internal/agent/userdata_records.h"

namespace agent {

namespace {

// Separate labels make the two proofs differ even though token and nonces are the same, so the
// helper's proof can't be sent back as the bridge's answer.
constexpr std::string_view kHelperLabel = "tavilo owner helper proof";
constexpr std::string_view kBridgeLabel = "tavilo owner bridge proof";

std::string encode(std::span<const uint8_t> b) {
  return base::Base64({reinterpret_cast<const char*>(b.data()), b.size()});
}

// The 32 bytes of `text`, or false.
bool decode32(std::string_view text, std::array<uint8_t, 32>& out) {
  auto raw = base::DecodeBase64(text);
  // The size check comes before the copy, so longer or shorter input leaves out untouched.
  if (!raw.ok() || raw->size() != out.size()) return false;
  std::memcpy(out.data(), raw->data(), out.size());
  return true;
}

}  // namespace

base::Error authenticateToHelper(consolewindows::Conn& conn, std::string_view token,
                                 std::chrono::milliseconds timeout) {
  const base::Error failed = base::Error::New("owner helper authentication failed");
  base::Nonce mine{};
  RETURN_IF_ERROR(base::RandomBytes(mine));
  conn.SetDeadline(timeout);
  Record hello;
  hello.type = "auth";
  hello.nonce = encode(mine);
  if (writeUserData(conn, hello)) return failed;
  Record challenge;
  if (readUserDataBounded(conn, challenge, kMaxAuthRecordBytes)) return failed;
  base::Nonce theirs{};
  base::Proof proof{};
  // The checks short-circuit: TokenProof runs only once both fields have decoded to 32 bytes.
  if (challenge.type != "auth-challenge" || !decode32(challenge.nonce, theirs) ||
      !decode32(challenge.proof, proof) ||
      !base::SameProof(proof, base::TokenProof(token, kHelperLabel, mine, theirs))) {
    return failed;
  }
  Record answer;
  answer.type = "auth-proof";
  answer.proof = encode(base::TokenProof(token, kBridgeLabel, mine, theirs));
  if (writeUserData(conn, answer)) return failed;
  Record ok;
  if (readUserDataBounded(conn, ok, kMaxAuthRecordBytes) || ok.type != "auth-ok") return failed;
  conn.SetDeadline(std::nullopt);
  return {};
}

base::Error authenticateBridge(consolewindows::Conn& conn, std::string_view token,
                               std::chrono::milliseconds timeout) {
  const base::Error refused = base::Error::New("owner bridge authentication failed");
  conn.SetDeadline(timeout);
  Record hello;
  RETURN_IF_ERROR(readUserDataBounded(conn, hello, kMaxAuthRecordBytes));
  base::Nonce theirs{};
  if (hello.type != "auth" || !decode32(hello.nonce, theirs)) return refused;
  base::Nonce mine{};
  RETURN_IF_ERROR(base::RandomBytes(mine));
  Record challenge;
  challenge.type = "auth-challenge";
  challenge.nonce = encode(mine);
  // The bridge's nonce goes first on both ends: here that is theirs, in authenticateToHelper it is
  // mine. Swapping them on one side would make valid proofs fail.
  challenge.proof = encode(base::TokenProof(token, kHelperLabel, theirs, mine));
  RETURN_IF_ERROR(writeUserData(conn, challenge));
  Record answer;
  RETURN_IF_ERROR(readUserDataBounded(conn, answer, kMaxAuthRecordBytes));
  base::Proof proof{};
  if (answer.type != "auth-proof" || !decode32(answer.proof, proof) ||
      !base::SameProof(proof, base::TokenProof(token, kBridgeLabel, theirs, mine))) {
    return refused;
  }
  Record ok;
  ok.type = "auth-ok";
  RETURN_IF_ERROR(writeUserData(conn, ok));
  conn.SetDeadline(std::nullopt);
  return {};
}

}  // namespace agent
