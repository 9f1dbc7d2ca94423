/*
 * Caps the tickets out at once, per account and overall, and spaces out each account's log
 * entries; destroying a ticket returns its place, so the quota must outlive its tickets.
 */
#include "internal/consolewindows/proof_quota.h"

namespace consolewindows {

namespace {
constexpr std::chrono::minutes kLogEvery{1};
constexpr size_t kMaxLoggedAccounts = 1024;
}  // namespace

ProofQuota::ProofQuota(size_t perAccount, size_t total, base::Clock* clock)
    : perAccount_(perAccount), total_(total), clock_(clock ? *clock : base::RealClock()) {}

ProofQuota::Ticket::~Ticket() { q_.give(a_); }

std::unique_ptr<ProofQuota::Ticket> ProofQuota::Take(Account account) {
  std::lock_guard lock(mu_);
  size_t& mine = held_[account];
  if (mine >= perAccount_ || all_ >= total_) {
    // The lookup above inserted a zero count; left there, refused accounts would pile up in the
    // map.
    if (mine == 0) held_.erase(account);
    return nullptr;
  }
  mine++;
  all_++;
  return std::make_unique<Ticket>(*this, account);
}

void ProofQuota::give(Account a) {
  std::lock_guard lock(mu_);
  auto it = held_.find(a);
  if (it == held_.end()) return;
  if (--it->second == 0) held_.erase(it);
  all_--;
}

bool ProofQuota::MayLog(Account account) {
  std::lock_guard lock(mu_);
  base::SteadyTime now = clock_.Now();
  auto it = logged_.find(account);
  if (it != logged_.end() && now - it->second < kLogEvery) return false;
  // With 1,024 accounts remembered, a new one empties the table: memory stays bounded, but
  // accounts logged seconds ago may log again.
  if (it == logged_.end() && logged_.size() >= kMaxLoggedAccounts) logged_.clear();
  logged_[account] = now;
  return true;
}

size_t ProofQuota::Waiting() const {
  std::lock_guard lock(mu_);
  return all_;
}

}  // namespace consolewindows
