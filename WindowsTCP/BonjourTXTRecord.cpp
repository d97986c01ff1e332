// SPDX-License-Identifier: MIT
// BonjourTXTRecord: the TXT record of a DNS-SD service, over DNS-SD's own builder and parser.
#include "TenvarDevice/BonjourTXTRecord.h"

#include <cstring>

#include <dns_sd.h>

#include "Shared/TnLogInternal.h"

namespace {

// Builds and reads the TXT record of a DNS-SD service, a list of keys with optional values. Edits
// go through the dns_sd builder, which lives in the raw bytes of m_record; lookups read the
// encoded bytes behind getBufferPtr() and getBufferLength(), the pair BonjourService passes on
// when it registers. getTXTRecordMapFromPtr is independent of the builder and parses an encoded
// record from elsewhere too.
static_assert(sizeof(TXTRecordRef) == 16 && alignof(TXTRecordRef) <= alignof(void*),
              "the opaque builder must hold a TXTRecordRef");

TXTRecordRef* builder(unsigned char* bytes) {
    return reinterpret_cast<TXTRecordRef*>(bytes);
}
const TXTRecordRef* builder(const unsigned char* bytes) {
    return reinterpret_cast<const TXTRecordRef*>(bytes);
}

// Keys this long cannot be an item of a record (one length byte per item).
constexpr size_t kMaxItemBytes = 255;

} // namespace

BonjourTXTRecord::BonjourTXTRecord() {
    // Given no buffer, the library allocates its own as items are added, which is why the
    // destructor has to deallocate it.
    TXTRecordCreate(builder(m_record), 0, nullptr);
}

BonjourTXTRecord::~BonjourTXTRecord() {
    TXTRecordDeallocate(builder(m_record));
}

bool BonjourTXTRecord::setValue(const std::string& key, const std::string& value) {
    if (value.length() >= 256) {
        // The builder takes the length as one byte: 256 would be stored as an empty value.
        TnLogError("BonjourTXTRecord::setValue - a value of %zu bytes is longer than 255, refused\n",
                   value.length());
        return false;
    }
    // The library reads the key as a C string, so "ab\0c" would change the item "ab" instead. Key
    // and value are bounded separately here; a key of 100 bytes with a value of 200 is too long
    // for one item, and the builder refuses it.
    if (key.empty() || key.length() > kMaxItemBytes || key.find('\0') != std::string::npos)
        return false;
    return TXTRecordSetValue(builder(m_record), key.c_str(), static_cast<uint8_t>(value.length()),
                             value.data()) == kDNSServiceErr_NoError;
}

bool BonjourTXTRecord::setKey(const std::string& key) {
    if (key.empty() || key.length() > kMaxItemBytes || key.find('\0') != std::string::npos)
        return false;
    // A null value stores the bare key, whereas setValue with an empty value stores "key=".
    // containsKey finds both; getValue returns false for both.
    return TXTRecordSetValue(builder(m_record), key.c_str(), 0, nullptr) == kDNSServiceErr_NoError;
}

bool BonjourTXTRecord::removeValue(const std::string& key) {
    if (key.find('\0') != std::string::npos)
        return false;
    return TXTRecordRemoveValue(builder(m_record), key.c_str()) == kDNSServiceErr_NoError;
}

bool BonjourTXTRecord::containsKey(const std::string& key) const {
    if (key.find('\0') != std::string::npos)
        return false;
    return TXTRecordContainsKey(getBufferLength(), getBufferPtr(), key.c_str()) != 0;
}

bool BonjourTXTRecord::getValue(const std::string& key, std::string& value) const {
    if (key.find('\0') != std::string::npos)
        return false;
    uint8_t length = 0;
    const void* bytes = TXTRecordGetValuePtr(getBufferLength(), getBufferPtr(), key.c_str(), &length);
    if (!bytes || length == 0)
        return false;
    value.assign(static_cast<const char*>(bytes), length);
    return true;
}

bool BonjourTXTRecord::getAllKeysAndValues(std::map<std::string, std::string>& keysAndValues) const {
    return getTXTRecordMapFromPtr(getBufferPtr(), getBufferLength(), keysAndValues);
}

uint16_t BonjourTXTRecord::getBufferLength() const {
    return TXTRecordGetLength(builder(m_record));
}

// The bytes belong to the builder and may move at the next edit, so fetch pointer and length anew
// after one.
const void* BonjourTXTRecord::getBufferPtr() const {
    return TXTRecordGetBytesPtr(builder(m_record));
}

bool BonjourTXTRecord::getTXTRecordMapFromPtr(const void* bytes, uint16_t length,
                                              std::map<std::string, std::string>& keysAndValues) {
    keysAndValues.clear();
    if (!bytes || length == 0)
        return true;
    const uint16_t count = TXTRecordGetCount(length, bytes);
    for (uint16_t index = 0; index < count; ++index) {
        char key[256];
        uint8_t valueLength = 0;
        const void* value = nullptr;
        if (TXTRecordGetItemAtIndex(length, bytes, index, sizeof key, key, &valueLength, &value) !=
            kDNSServiceErr_NoError)
            continue;
        // Items "a=1", "b" and "c=" give a map holding just a. A repeated key keeps its last value
        // that is not empty.
        if (!value || valueLength == 0)
            continue;
        keysAndValues[std::string(key, strnlen(key, sizeof key))] =
            std::string(static_cast<const char*>(value), valueLength);
    }
    return true;
}
