// SPDX-License-Identifier: MIT
// BinaryCoder: the coder implementation of the first binary format, positional values without keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "Shared/TnCoderInternal.h"

namespace tn {

// One thread at a time. A stream is the magic and then the values in the order the encode operations
// wrote them; keys are neither written nor read, so decoding reads the values back in the same order.
// Every value starts with a big-endian type code and type ID; integers and lengths are big-endian,
// floats and doubles IEEE-754 little-endian whatever the host's byte order.
class BinaryCoder final : public Coder {
  public:
    BinaryCoder() = default;
    ~BinaryCoder() override;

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

    // Accepts a stream of at least 16 bytes: the magic, then a value header whose code is a known one
    // and whose type ID names a registered class.
    static bool canDecodeBytes(std::span<const std::byte> bytes);

  private:
    struct Header {
        uint32_t code;
        int32_t typeID;
    };
    void encodeObjectHeader(uint32_t code, int32_t typeID);
    bool decodeObjectHeader(Header& header);
    // Copies size bytes at the read position and moves past them; false, reading nothing, when fewer remain.
    bool readBytes(void* destination, size_t size);
    bool skipBytes(size_t size);
    size_t remaining() const { return m_input.size() - m_position; }

    uint32_t m_position = 0;
    std::vector<std::byte> m_output;
    std::vector<std::byte> m_input; // the stream being decoded, copied once per decode
    // Object-array slots a decode may still allocate. Every element takes at least one 8-byte header of
    // its own, so a stream of L bytes holds fewer than L / 8 elements in all, nested ones included.
    uint64_t m_slotBudget = 0;
};

} // namespace tn
