// SPDX-License-Identifier: MIT
// What the binding layer's files share: scoped pools, text and handle conversions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <TenvarDevice/Ref.h>
#include <TenvarDevice/TdType.h>
#include <TenvarDevice/TnString.h>
#include "Shared/AutoreleasePool.h"

namespace tn::binding {

// The string's UTF-8 text; empty for none.
std::string text(TnStringRef string);
// An autoreleased core string (+0).
TnStringRef coreString(const std::string& text);
// None for an absent name.
TnStringRef coreString(const std::optional<std::string>& text);

std::vector<std::string> strings(TnArrayRef array);

template <typename T> std::vector<std::shared_ptr<T>> objects(const TdValue& value) {
    std::vector<std::shared_ptr<T>> result;
    if (const TdValue::Array* array = value.get<TdValue::Array>()) {
        for (const TdValue& element : *array) {
            if (auto object = element.object<T>())
                result.push_back(std::move(object));
        }
    }
    return result;
}

} // namespace tn::binding
