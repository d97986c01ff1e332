// SPDX-License-Identifier: MIT
// The service's one memory budget: bytes it holds on behalf of each principal (pending commands,
// device records, queued output, partial input frames), bounded per principal and in total. One
// thread (the service loop); no I/O.
#pragma once

#include <cstddef>
#include <unordered_map>

#include "tools/tndd/Principal.h"

namespace tn::service {

struct BudgetLimits {
    size_t perPrincipal = size_t(64) * 1024 * 1024;
    size_t total = size_t(256) * 1024 * 1024;
};

class MemoryBudget {
  public:
    explicit MemoryBudget(BudgetLimits limits = {}) : m_limits(limits) {}

    void setLimits(BudgetLimits limits) { m_limits = limits; }
    const BudgetLimits& limits() const { return m_limits; }

    // Charges bytes to a principal when both its share and the total stay within their bounds;
    // otherwise charges nothing and returns false.
    bool charge(PrincipalId who, size_t bytes);
    // Whether a charge of bytes would succeed now.
    bool fits(PrincipalId who, size_t bytes) const;
    // Gives back what an earlier charge took (never more than is charged).
    void release(PrincipalId who, size_t bytes);

    size_t used(PrincipalId who) const;
    size_t total() const { return m_total; }

  private:
    BudgetLimits m_limits;
    std::unordered_map<PrincipalId, size_t> m_used;
    size_t m_total = 0;
};

} // namespace tn::service
