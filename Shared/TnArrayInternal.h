// SPDX-License-Identifier: MIT
// What the array shares with the other collections: its growth rule.
#pragma once

#include <cstdint>

#include <TenvarDevice/TnArray.h>

namespace tn {

// The most elements an array can hold: its storage is sized in 32-bit byte counts.
constexpr uint32_t kArrayMaxCapacity = UINT32_MAX / sizeof(void*);

// The capacity an array of the given capacity grows to: doubled, capped at kArrayMaxCapacity, so the
// byte count never wraps. 0 when the array is already at the cap.
uint32_t arrayGrownCapacity(uint32_t capacity);

// Room for at least capacity elements in all. False (logged) when that is more than an array can hold
// or memory runs out.
bool arrayReserve(TnArrayRef array, uint32_t capacity);
// Appends a new reference, which the array takes over instead of retaining; a value that cannot be
// stored is released.
void arrayAppendAdopted(TnArrayRef array, TnTypeRef value);

} // namespace tn
