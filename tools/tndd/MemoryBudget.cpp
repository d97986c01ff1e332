// SPDX-License-Identifier: MIT
// The service's memory budget, per principal and in total.
#include "tools/tndd/MemoryBudget.h"

#include <algorithm>

namespace tn::service {

bool MemoryBudget::charge(PrincipalId who, size_t bytes) {
    size_t& used = m_used[who];
    if (bytes > m_limits.perPrincipal - std::min(used, m_limits.perPrincipal) ||
        bytes > m_limits.total - std::min(m_total, m_limits.total)) {
        if (used == 0)
            m_used.erase(who);
        return false;
    }
    used += bytes;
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
