// SPDX-License-Identifier: MIT
// The service's memory budget, per principal and in total.
#include "tools/tndd/MemoryBudget.h"

#include <algorithm>

namespace tn::service {

// Keeps a running byte count per principal and one for their sum, checked together before a charge
// and lowered together on release, so the total stays the sum of the entries.
bool MemoryBudget::fits(PrincipalId who, size_t bytes) const {
    const size_t held = used(who);
    // Subtracting the clamped count cannot wrap when limits were lowered below it: with 70 held
    // and a limit of 64, 64 - 64 leaves room for 0.
    return bytes <= m_limits.perPrincipal - std::min(held, m_limits.perPrincipal) &&
           bytes <= m_limits.total - std::min(m_total, m_limits.total);
}

bool MemoryBudget::charge(PrincipalId who, size_t bytes) {
    if (!fits(who, bytes))
        return false;
    m_used[who] += bytes;
    m_total += bytes;
    return true;
}

void MemoryBudget::release(PrincipalId who, size_t bytes) {
    auto it = m_used.find(who);
    if (it == m_used.end())
        return;
    const size_t given = std::min(bytes, it->second);
    it->second -= given;
    m_total -= given;
    if (it->second == 0)
        m_used.erase(it);
}

size_t MemoryBudget::used(PrincipalId who) const {
    auto it = m_used.find(who);
    return it == m_used.end() ? 0 : it->second;
}

} // namespace tn::service
