// The secure attention sequence on a machine-wide install: the console
// host asks the host service for it with control code 128, and the host
// service sends it under the machine policy.
//
//   // console host, as its secure-attention hook:
//   RETURN_IF_ERROR(requestSecureAttention(env, registry, services));
//   // host service, on code 128:
//   RETURN_IF_ERROR(sendSasUnderPolicy(registry, recorders));
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/env/env.h"
#include "internal/platform/recorders/recorders.h"
#include "internal/platform/registry/registry.h"
#include "internal/platform/services/services.h"
#include "internal/saspolicy/sas_policy.h"

namespace hostservice {

inline constexpr std::string_view kSasPolicyKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
inline constexpr std::string_view kSasPolicyValue = "SoftwareSASGeneration";
inline constexpr uint32_t kControlSecureAttention = 128;
inline constexpr uint32_t kControlCheckForUpdates = 129;

// The policy value; absent is {0, false} without error.
base::Result<saspolicy::Policy> readSoftwareSASPolicy(platform::registry::Registry& registry);

// Refuses unless the policy lets services send the sequence (an absent
// value passes), then sends code 128 to the service <dir>-host.
base::Error requestSecureAttention(const env::Environment& e, platform::registry::Registry& registry,
                                   platform::services::Manager& services);

// SendSAS(FALSE) while the policy allows it, adding the value for the
// duration when it is absent.
base::Error sendSasUnderPolicy(platform::registry::Registry& registry, platform::recorders::Recorders& recorders);

}  // namespace hostservice
