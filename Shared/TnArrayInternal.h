// SPDX-License-Identifier: MIT
// What the array shares with the other collections: its growth rule.
#pragma once

#include <cstdint>

namespace tn {

// The most elements an array can hold: its storage is sized in 32-bit byte counts.
constexpr uint32_t kArrayMaxCapacity = UINT32_MAX / sizeof(void*);

// The capacity an array of the given capacity grows to: doubled, capped at kArrayMaxCapacity, so the
// byte count never wraps. 0 when the array is already at the cap.
uint32_t arrayGrownCapacity(uint32_t capacity);

} // namespace tn
