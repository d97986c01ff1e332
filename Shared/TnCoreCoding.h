// SPDX-License-Identifier: MIT
// The coded forms of the core value types: the encode and createWithCoder operations of their classes.
#pragma once

#include <TenvarDevice/TnBase.h>

// Each class record names these; the fields and keys are the classes' own, kept here beside each other
// because they are one wire format.
namespace tn {

void stringEncode(TnTypeRef object, TnCoderRef coder);
TnTypeRef stringCreateWithCoder(TnCoderRef coder);

void numberEncode(TnTypeRef object, TnCoderRef coder);
TnTypeRef numberCreateWithCoder(TnCoderRef coder);

void dataEncode(TnTypeRef object, TnCoderRef coder);
TnTypeRef dataCreateWithCoder(TnCoderRef coder);

void mappedDataEncode(TnTypeRef object, TnCoderRef coder);
TnTypeRef mappedDataCreateWithCoder(TnCoderRef coder);

void arrayEncode(TnTypeRef object, TnCoderRef coder);
TnTypeRef arrayCreateWithCoder(TnCoderRef coder);

void dictionaryEncode(TnTypeRef object, TnCoderRef coder);
TnTypeRef dictionaryCreateWithCoder(TnCoderRef coder);

} // namespace tn
