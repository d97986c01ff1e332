// SPDX-License-Identifier: MIT
// The coder's implementation interface, one subclass per byte format, and the internal entry points.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <TenvarDevice/TnCoder.h>
#include "Shared/Retained.h"

namespace tn {

// Nesting deeper than this many objects (encoding or decoding) fails cleanly instead of running the
// stack out: real records nest a few levels, and a crafted or cyclic graph must not crash the process.
inline constexpr size_t kMaximumCoderNesting = 256;

// Where a decoded stream came from. A peer's stream must not make this process open files it names.
enum class StreamOrigin {
    Application, // handed in or read from a file by the application itself
    Peer,        // received from another process
};

// Receives the elements of a decoded object array: its count first, then every element in order.
class ObjectArraySink {
  public:
    // False refuses the array: no element is decoded and the read fails.
    virtual bool begin(uint32_t count) = 0;
    // A new reference the sink takes over, or none for an element that has no entry.
    virtual void element(TnTypeRef object) = 0;

  protected:
    ~ObjectArraySink() = default;
};

// One byte format. Owned by its TnCoder; used by one thread at a time. Keys are NUL-terminated UTF-8.
// Decode operations hand out buffers from the runtime allocator and new references, which the caller
// owns; buffers handed to the encode operations are only read.
class Coder {
  public:
    Coder() = default;
    Coder(const Coder&) = delete;
    Coder& operator=(const Coder&) = delete;
    virtual ~Coder() = default;

    virtual bool beginEncoding(TnCoderRef coder) = 0;
    virtual void endEncoding(TnCoderRef coder) = 0;
    // True when the object's own fields should follow.
    virtual bool beginEncodingObject(TnCoderRef coder, TnTypeRef object, const char* key);
    virtual void endEncodingObject(TnCoderRef coder, TnTypeRef object, const char* key);
    virtual void encodeBytesForKey(TnCoderRef coder, const void* bytes, uint32_t length, const char* key) = 0;
    virtual void encodeIntForKey(TnCoderRef coder, int32_t value, const char* key) = 0;
    virtual void encodeBoolForKey(TnCoderRef coder, uint8_t value, const char* key) = 0;
    virtual void encodeDoubleForKey(TnCoderRef coder, double value, const char* key) = 0;
    virtual void encodeFloatForKey(TnCoderRef coder, float value, const char* key) = 0;
    virtual void encodeFloatArrayForKey(TnCoderRef coder, const float* values, uint32_t count,
                                        const char* key) = 0;
    virtual void encodeObjectArrayForKey(TnCoderRef coder, const TnTypeRef* objects, uint32_t count,
                                         const char* key) = 0;
    // +1: a copy of the encoded data, or none.
    virtual TnDataRef copyEncodedData(TnCoderRef coder);

    virtual bool canDecodeData(TnDataRef data) = 0;
    virtual bool beginDecoding(TnCoderRef coder) = 0;
    virtual void endDecoding(TnCoderRef coder) = 0;
    // The type ID of the object under the key, or -1 for no object. Any other result must be balanced
    // by endDecodingObject.
    virtual int32_t beginDecodingObject(TnCoderRef coder, const char* key);
    virtual void endDecodingObject(TnCoderRef coder, TnTypeRef object, const char* key);
    virtual bool decodeIntForKey(TnCoderRef coder, int32_t* value, const char* key) = 0;
    virtual bool decodeObjectArrayForKey(TnCoderRef coder, TnTypeRef** objects, uint32_t* count,
                                         const char* key) = 0;
    virtual bool decodeBytesForKey(TnCoderRef coder, void** bytes, uint32_t* length, const char* key) = 0;
    virtual bool decodeDoubleForKey(TnCoderRef coder, double* value, const char* key) = 0;
    virtual bool decodeFloatForKey(TnCoderRef coder, float* value, const char* key) = 0;
    virtual bool decodeBoolForKey(TnCoderRef coder, uint8_t* value, const char* key) = 0;
    // The object array under key, handed element by element instead of in a buffer of slots.
    virtual bool decodeObjectArrayElements(TnCoderRef coder, const char* key, ObjectArraySink& sink);
    // Formats that keep their whole input while decoding lend the bytes under a key in place: valid until
    // the decode ends, and read only. Others say no, and their bytes are decoded into a buffer.
    virtual bool lendsBytes() const { return false; }
    virtual bool lendBytesForKey(TnCoderRef coder, const void** bytes, uint32_t* length, const char* key);

    TnDataRef data() const { return m_data.get(); }
    void setData(TnDataRef data) { m_data = Retained<TnDataRef>::retain(data); }
    void adoptData(TnDataRef data) { m_data = Retained<TnDataRef>::adopt(data); }
    // +1: the data, which the coder no longer holds.
    [[nodiscard]] TnDataRef takeData() { return m_data.leak(); }
    TnTypeRef rootObject() const { return m_rootObject.get(); }
    void setRootObject(TnTypeRef object) { m_rootObject = Retained<TnTypeRef>::retain(object); }

    StreamOrigin origin() const { return m_origin; }
    void setOrigin(StreamOrigin origin) { m_origin = origin; }

    // The framework's guard against cycles and runaway nesting, the same for every format.
    bool enterEncodingObject(TnTypeRef object);
    void leaveEncodingObject();
    bool encodingFailed() const { return m_encodingFailed; }
    void resetEncodingGuard();
    bool enterDecodingObject();
    void leaveDecodingObject() { --m_decodingDepth; }
    void resetDecodingGuard() { m_decodingDepth = 0; }

  private:
    Retained<TnDataRef> m_data;
    Retained<TnTypeRef> m_rootObject;
    StreamOrigin m_origin = StreamOrigin::Application;
    std::vector<TnTypeRef> m_openObjects; // the objects being encoded, outermost first
    bool m_encodingFailed = false;
    size_t m_decodingDepth = 0;
};

// The coder's own implementation object, or none for a none coder or one without an implementation.
Coder* coderImplementation(TnCoderRef coder);
StreamOrigin coderStreamOrigin(TnCoderRef coder);

// Keyed operations with UTF-8 keys, for the library's own classes and the implementations.
void encodeObjectForKey(TnCoderRef coder, TnTypeRef object, const char* key);
void encodeBytesForKey(TnCoderRef coder, const void* bytes, uint32_t length, const char* key);
void encodeObjectArrayForKey(TnCoderRef coder, const TnTypeRef* objects, uint32_t count, const char* key);
TnTypeRef copyDecodedObjectForKey(TnCoderRef coder, const char* key);
// False when the key has no such entry. On success *bytes (none for zero bytes) and *objects (none for a
// count of 0) come from the runtime allocator, and each decoded object is a new reference.
bool decodeBytesForKey(TnCoderRef coder, const char* key, void** bytes, uint32_t* length);
bool decodeObjectArrayForKey(TnCoderRef coder, const char* key, TnTypeRef** objects, uint32_t* count);
bool decodeObjectArrayElements(TnCoderRef coder, const char* key, ObjectArraySink& sink);

// The bytes under a key for the length of one read: lent by the format when it can, otherwise decoded
// into a buffer this object frees.
class DecodedBytes {
  public:
    DecodedBytes(TnCoderRef coder, const char* key);
    ~DecodedBytes();
    DecodedBytes(const DecodedBytes&) = delete;
    DecodedBytes& operator=(const DecodedBytes&) = delete;
    bool found() const { return m_found; }
    const uint8_t* bytes() const { return static_cast<const uint8_t*>(m_view); }
    uint32_t length() const { return m_length; }

  private:
    void* m_owned = nullptr;
    const void* m_view = nullptr;
    uint32_t m_length = 0;
    bool m_found = false;
};

// +1: the root object of a stream received from another process. Such a stream never makes the decoder
// open a file it names.
TnTypeRef copyDecodedObjectFromPeerData(TnDataRef data);

// The implementations of the first binary format and of JSON.
std::unique_ptr<Coder> makeBinaryCoder();
std::unique_ptr<Coder> makeJSONCoder();

} // namespace tn
