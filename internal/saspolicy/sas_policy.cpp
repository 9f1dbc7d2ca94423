/*
 * Holds one process-wide lock from the first read to the removal, so a second caller can't take
 * the temporary 1 for a value set by an administrator.
 */
#include "internal/saspolicy/sas_policy.h"

#include <mutex>
#include <string>

#include "internal/base/format.h"

namespace saspolicy {

namespace {
std::mutex& policyMu() {
  static std::mutex mu;
  return mu;
}
}  // namespace

base::Error WithServicesAllowed(const ReadPolicy& read, const SetPolicy& set, const RemovePolicy& remove,
                                const Action& action) {
  std::lock_guard lock(policyMu());
  ASSIGN_OR_RETURN(Policy before, read());
  if (before.present) {
    if (!ServicesAllowed(before.value)) {
      return base::Errorf("Windows SoftwareSASGeneration policy %d does not allow services", before.value);
    }
    return action();
  }
  // If this fails, the action is not run and nothing is undone.
  RETURN_IF_ERROR(set(1));
  // Kept rather than returned, so that the restore is attempted even when the action fails.
  base::Error result = action();
  base::Result<Policy> after = read();
  if (!after.ok()) {
    result = base::Join(result, base::Errorf("restore SoftwareSASGeneration: %w", after.error()));
  } else if (after->present && after->value == 1) {
    if (base::Error err = remove()) result = base::Join(result, base::Errorf("restore SoftwareSASGeneration: %w", err));
  }
  return result;
}

}  // namespace saspolicy
