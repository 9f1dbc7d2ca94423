/*
 * Reads the machine-wide policy for the secure attention sequence and either asks the host service
 * for the sequence or sends it. Both sides read the value through readSoftwareSASPolicy, so they
 * judge by the same rule. The asking side only checks it, while the sending side hands
 * saspolicy::WithServicesAllowed callbacks that can also write and delete it.
 */
#include "internal/hostservice/secure_attention.h"

#include "internal/base/format.h"

namespace hostservice {

using platform::registry::Hive;

base::Result<saspolicy::Policy> readSoftwareSASPolicy(platform::registry::Registry& registry) {
  // Any integer type is read: an administrator's QWORD counts as well.
  base::Result<uint64_t> v = registry.GetInteger(Hive::kLocalMachine, kSasPolicyKey, kSasPolicyValue);
  if (!v.ok()) {
    // Only a missing value counts as no policy. Other failures stay errors, so callers can tell
    // unset from unreadable.
    if (base::Is(v.error(), platform::registry::ErrNotFound)) return saspolicy::Policy{};
    return v.error();
  }
  // Wider than 32 bits is no policy Windows knows: never 1 or 3 by truncation.
  return saspolicy::Policy{*v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(*v), true};
}

base::Error requestSecureAttention(const env::Environment& e, platform::registry::Registry& registry,
                                   platform::services::Manager& services) {
  base::Result<saspolicy::Policy> policy = readSoftwareSASPolicy(registry);
  // An unreadable policy gets the same refusal as a forbidding one. An absent value passes, since
  // the sender adds it for the duration.
  if (!policy.ok() || (policy->present && !saspolicy::ServicesAllowed(policy->value))) {
    return base::Error::New(
        "Windows policy does not allow services to send Ctrl+Alt+Delete; use the physical keyboard or enable the "
        "Software Secure Attention Sequence policy for Services");
  }
  ASSIGN_OR_RETURN(auto scm, services.Connect());
  ASSIGN_OR_RETURN(auto host, scm->Open(e.dir + "-host"));
  ASSIGN_OR_RETURN(platform::services::Status status, host->Control(kControlSecureAttention));
  (void)status;
  return {};
}

base::Error sendSasUnderPolicy(platform::registry::Registry& registry, platform::recorders::Recorders& recorders) {
  // The policy is read afresh here, so a change made after the request was checked still counts.
  return saspolicy::WithServicesAllowed(
      [&] { return readSoftwareSASPolicy(registry); },
      [&](uint32_t value) { return registry.SetDword(Hive::kLocalMachine, kSasPolicyKey, kSasPolicyValue, value); },
      [&] { return registry.DeleteValue(Hive::kLocalMachine, kSasPolicyKey, kSasPolicyValue); },
      [&]() -> base::Error {
        if (base::Error err = recorders.SendSas(false)) return base::Errorf("Windows Sas.dll is unavailable: %w", err);
        return {};
      });
}

}  // namespace hostservice
