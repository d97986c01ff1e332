// SPDX-License-Identifier: MIT
// A small runtime class for the collection tests: an integer value that compares, hashes and counts
// its own destruction, with an optional hook that runs inside its term.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <TenvarDevice/TnAutoreleasePool.h>
#include <TenvarDevice/TnRuntime.h>
#include <TenvarDevice/TnString.h>
#include "Shared/Retained.h"
#include "Shared/TnCast.h"
#include "Shared/TnRuntimeInternal.h"
#include "TestEnvironment.h"

namespace testsupport {

struct Value {
    TnRuntimeBase base;
    int value;
    std::function<void()>* onTerm; // owned; runs once while the value is destroyed
};

inline int s_terms = 0;

inline void valueTerm(TnTypeRef obj) {
    auto* v = tn::as<Value*>(obj);
    ++s_terms;
    if (v->onTerm) {
        (*v->onTerm)();
        delete v->onTerm;
    }
}

inline int s_compares = 0; // every valueCompare call

inline int32_t valueCompare(TnTypeRef a, TnTypeRef b) {
    ++s_compares;
    const int x = static_cast<const Value*>(a)->value;
    const int y = static_cast<const Value*>(b)->value;
    return x < y ? -1 : (x > y ? 1 : 0);
}

inline uint32_t valueHash(TnTypeRef obj) {
    return static_cast<uint32_t>(static_cast<const Value*>(obj)->value);
}

inline TnStringRef valueDescription(TnTypeRef obj) {
    char text[16];
    snprintf(text, sizeof text, "%d", static_cast<const Value*>(obj)->value);
    return TnStringCreateWithCString(text);
}

inline TnRuntimeClassDefinition s_valueClass = {
    0,       "TestValueRef", sizeof(Value), nullptr,          nullptr,
    nullptr, valueTerm,      valueCompare,  valueDescription, nullptr,
    nullptr, nullptr,        valueHash};

// The value class, registered once per test program.
inline const bool s_valueClassRegistered =
    tn::test::addSetUpStep([] { ASSERT_GE(TnRuntimeRegisterClass(&s_valueClass), 0); });

using Object = tn::Retained<TnTypeRef>;

// +1 value; onTerm (optional) runs when it is destroyed.
inline Object makeValue(int value, std::function<void()> onTerm = nullptr) {
    auto* v = tn::as<Value*>(TnRuntimeCreateInstanceWithTypeID(s_valueClass.typeID));
    v->value = value;
    v->onTerm = onTerm ? new std::function<void()>(std::move(onTerm)) : nullptr;
    return Object::adopt(v);
}

// Names TEST_P rows after their `name` field.
struct RowName {
    template <typename Row> std::string operator()(const ::testing::TestParamInfo<Row>& row) const {
        return row.param.name;
    }
};

inline int valueOf(TnTypeRef obj) {
    return obj ? static_cast<const Value*>(obj)->value : -1;
}

inline uint32_t refCount(TnTypeRef obj) {
    return tn::runtimeBase(obj)->_refCount;
}

} // namespace testsupport
