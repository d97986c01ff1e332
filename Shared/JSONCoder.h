// SPDX-License-Identifier: MIT
// JSONCoder: the write-only coder implementation that turns an object graph into indented JSON text.
#pragma once

#include <memory>
#include <string>

#include <TenvarDevice/JSON.h>
#include "Shared/TnCoderInternal.h"

namespace tn {

// One thread at a time. Strings, numbers, arrays, dictionaries and data are written as plain JSON
// values; every other object becomes a dictionary of its fields with a "__tnheader" member naming its
// class. Every decode operation fails: JSON is an output, never an input.
class JSONCoder final : public Coder {
  public:
    JSONCoder() = default;
    ~JSONCoder() override;

    bool beginEncoding(TnCoderRef coder) override;
    void endEncoding(TnCoderRef coder) override;
    bool beginEncodingObject(TnCoderRef coder, TnTypeRef object, const char* key) override;
    void endEncodingObject(TnCoderRef coder, TnTypeRef object, const char* key) override;
    void encodeBytesForKey(TnCoderRef coder, const void* bytes, uint32_t length, const char* key) override;
    void encodeIntForKey(TnCoderRef coder, int32_t value, const char* key) override;
    void encodeBoolForKey(TnCoderRef coder, uint8_t value, const char* key) override;
    void encodeDoubleForKey(TnCoderRef coder, double value, const char* key) override;
    void encodeFloatForKey(TnCoderRef coder, float value, const char* key) override;
    void encodeFloatArrayForKey(TnCoderRef coder, const float* values, uint32_t count,
                                const char* key) override;
    void encodeObjectArrayForKey(TnCoderRef coder, const TnTypeRef* objects, uint32_t count,
                                 const char* key) override;
    // +1: the tree as indented JSON text without a terminating zero; none before a run, or when the
    // tree could not be written whole.
    TnDataRef copyEncodedData(TnCoderRef coder) override;

    bool canDecodeData(TnDataRef data) override;
    bool beginDecoding(TnCoderRef coder) override;
    void endDecoding(TnCoderRef coder) override;
    int32_t beginDecodingObject(TnCoderRef coder, const char* key) override;
    void endDecodingObject(TnCoderRef coder, TnTypeRef object, const char* key) override;
    bool decodeIntForKey(TnCoderRef coder, int32_t* value, const char* key) override;
    bool decodeObjectArrayForKey(TnCoderRef coder, TnTypeRef** objects, uint32_t* count,
                                 const char* key) override;
    bool decodeBytesForKey(TnCoderRef coder, void** bytes, uint32_t* length, const char* key) override;
    bool decodeDoubleForKey(TnCoderRef coder, double* value, const char* key) override;
    bool decodeFloatForKey(TnCoderRef coder, float* value, const char* key) override;
    bool decodeBoolForKey(TnCoderRef coder, uint8_t* value, const char* key) override;

  private:
    // Stores value under key in the current container (appended when that is an array); the stored copy
    // becomes current when makeCurrent. The root object's value is the root itself. Answers the stored
    // value, or none when there is nowhere to store it.
    JSONValue* addValueAndSetAsCurrent(const JSONValue& value, const char* key, bool makeCurrent);
    // Stores a value that is never a root (a field, or a string or number object).
    void addMember(const JSONValue& value, const char* key);
    void moveUp();

    std::unique_ptr<JSONValue> m_root;
    JSONValue* m_current = nullptr;
    // True until the first value of a run: only that value, written under "rootObject", is the root.
    bool m_expectingRoot = false;
};

} // namespace tn
