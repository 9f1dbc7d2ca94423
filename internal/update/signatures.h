// The code signatures of an unpacked release: every program and library
// must be signed by the publisher, timestamped, under the pinned root.
//
//   RETURN_IF_ERROR(update::RequireSigned(staging, update::VerifyAuthenticode));
#pragma once

#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/platform/authenticode/authenticode.h"
#include "internal/update/manifest.h"

namespace update {

using platform::authenticode::SignatureInfo;
using VerifyOperation = std::function<base::Result<SignatureInfo>(const std::string& path)>;

// The file's signature, checked with revocation first; when the revocation
// servers can't be reached, once more without, and that result decides.
base::Result<SignatureInfo> VerifyAuthenticode(const std::string& path);
base::Result<SignatureInfo> VerifyAuthenticode(const std::string& path, platform::authenticode::Verifier& verifier);

extern const base::Error ErrSignedBySomeoneElse;  // "it is signed by someone else"
extern const base::Error ErrForeignRoot;  // "its signature doesn't come from Microsoft's identity-verified code signing"
extern const base::Error ErrNoTimestamp;  // "its signature has no timestamp"

// The signer is the publisher (common name and sole organisation), under
// the pinned root, with a timestamp.
base::Error CheckPublisher(const SignatureInfo& info, const Trust& trust = BuiltInTrust());

// Every ".exe" and ".dll" directly in `folder` (any case of the extension)
// passes `verify` and CheckPublisher; at least one must be there.
base::Error RequireSigned(const std::string& folder, const VerifyOperation& verify,
                          const Trust& trust = BuiltInTrust());

// Whether an environment's releases must carry code signatures: every one
// but the local development build, whose programs are built unsigned.
bool SignaturesRequired(std::string_view environmentName);

}  // namespace update
