// SPDX-License-Identifier: MIT
// Retained<T>: the library's and its tools' name for tn::Ref, an owning reference to a runtime object.
#pragma once

#include <TenvarDevice/Ref.h>

namespace tn {

template <typename T> using Retained = Ref<T>;

} // namespace tn
