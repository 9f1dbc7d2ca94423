// How many accepted connections may wait for their proof at once: at most
// `perAccount` from one local account and `total` in all. Any local account
// can open a listener's port; with the quota a silent one holds only its own
// share and never the slot of a peer that proves itself.
//
//   ProofQuota quota(4, 64);
//   auto ticket = quota.Take(conn.PeerUid());
//   if (!ticket) { conn.Close(); continue; }       // that account is at its bound
//   ... prove on a thread of its own, then ticket.reset() ...
//
// It also paces the log: one line per account a minute.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/base/clock.h"

namespace consolewindows {

class ProofQuota {
 public:
  // An account the kernel could not name counts as one account of its own.
  using Account = std::optional<uint32_t>;

  ProofQuota(size_t perAccount, size_t total, base::Clock* clock = nullptr);

  // Held while a connection waits for its proof; gives the place back when
  // dropped.
  class Ticket {
   public:
    Ticket(ProofQuota& q, Account a) : q_(q), a_(a) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

   private:
    ProofQuota& q_;
    Account a_;
  };

  // A place for a connection of `account`, or none at its bound.
  std::unique_ptr<Ticket> Take(Account account);
  // Whether a refusal of `account` may be logged now: once a minute each.
  bool MayLog(Account account);
  size_t Waiting() const;

 private:
  void give(Account a);
  const size_t perAccount_, total_;
  base::Clock& clock_;
  mutable std::mutex mu_;
  std::map<Account, size_t> held_;               // guarded by mu_
  size_t all_ = 0;                               // guarded by mu_
  std::map<Account, base::SteadyTime> logged_;  // guarded by mu_
};

}  // namespace consolewindows
