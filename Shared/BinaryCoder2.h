// SPDX-License-Identifier: MIT
// BinaryCoder2: the coder implementation of the second binary format, the default and the wire format.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/BinaryCoder2Format.h"
#include "Shared/TnCoderInternal.h"

namespace tn {

// One thread at a time. Every value is an entry naming its full key path (the open objects' keys joined
// with "."); decoding indexes the stream once and then serves each read with one lookup.
class BinaryCoder2 final : public Coder {
  public:
    BinaryCoder2();
    ~BinaryCoder2() override;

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
    // The data made by endEncoding is this coder's alone, so it is handed over rather than copied.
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
    bool decodeObjectArrayElements(TnCoderRef coder, const char* key, ObjectArraySink& sink) override;
    // The stream is held whole until the next decode, so bytes are lent from it.
    bool lendsBytes() const override { return true; }
    bool lendBytesForKey(TnCoderRef coder, const void** bytes, uint32_t* length, const char* key) override;

    // Accepts a stream of at least the minimum length that starts with the magic.
    static bool canDecodeBytes(binary2::ByteSpan bytes);
    // Decodes from a copy of the bytes instead of the data object; what beginDecoding does after taking
    // its snapshot. False when the bytes are not a stream.
    bool loadStream(binary2::ByteSpan bytes);
    // The UUID text written into the stream being encoded (fresh for every beginEncoding).
    const std::string& coderUUID() const { return m_coderUUID; }
    // The bytes of the stream being encoded.
    binary2::ByteSpan encodedBytes() const { return m_output; }

  private:
    void pushKey(std::string_view key);
    void popKey();
    // The key is only logged.
    void openNode(const binary2::EntryInfo* entry, const char* key);
    void closeNode(const char* key);
    // The path of an entry for key: the open path, ".", the key.
    const std::string& keyPathFor(std::string_view key);
    void encodeObjectHeader(binary2::EntryCode code, int32_t typeID, std::string_view key);
    const binary2::EntryInfo* getAndSetupBinaryObjectForKey(std::string_view key);
    // Lets go of the stream being decoded (unpinning its data) and of its index.
    void releaseInput();
    // Indexes m_input; false when it is not a stream.
    bool indexInput();

    // Encoding: the open keys, and their joined path.
    std::vector<size_t> m_keyStack; // where each open key starts in m_keyPath
    std::string m_keyPath;
    std::string m_scratchPath;
    // Decoding: the open paths, as nodes of the index (the empty path when none is open).
    std::vector<binary2::PathNode> m_openNodes;
    uint32_t m_position = 0;
    std::string m_coderUUID;

    binary2::OutputBuffer m_output;
    // The stream being decoded, which the index points into: the input data's own bytes, pinned in place
    // for the decode, or a copy of them.
    binary2::ByteSpan m_input;
    std::vector<std::byte> m_inputCopy;
    Retained<TnDataRef> m_pinned;
    std::optional<binary2::StreamIndex> m_keyMap;
    // Object-array slots a decode may still allocate: the stream's length, so that the counts of a crafted
    // stream cannot add up to more work or memory than its size warrants.
    uint64_t m_slotBudget = 0;
};

} // namespace tn
