// SPDX-License-Identifier: MIT
// BonjourTXTRecord: builds and reads the TXT record of a DNS-SD service (length-prefixed key=value
// items, RFC 6763).
//
// Threads: any thread, one thread per object at a time. Failure: false, with an error log for a value
// the record cannot carry. Contents are opaque key/value strings; the library interprets none.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <TenvarDevice/TnBase.h>

class TN_EXPORT BonjourTXTRecord {
  public:
    BonjourTXTRecord();
    ~BonjourTXTRecord();
    BonjourTXTRecord(const BonjourTXTRecord&) = delete;
    BonjourTXTRecord& operator=(const BonjourTXTRecord&) = delete;

    // Adds or replaces the pair. A value of 256 bytes or more is refused (false, error log): its length
    // would not fit the item's length byte. DNS-SD itself refuses an item (key, "=" and value) longer
    // than 255 bytes, a key that is empty or holds "=", and those answers are passed on as false.
    bool setValue(const std::string& key, const std::string& value);
    // Adds the key with no value ("key" without "=").
    bool setKey(const std::string& key);
    // True when the key was there and is gone.
    bool removeValue(const std::string& key);
    // Whether the key is present, with or without a value.
    bool containsKey(const std::string& key) const;
    // False when the key is absent, has no value or an empty value; otherwise the value's bytes.
    bool getValue(const std::string& key, std::string& value) const;
    // The pairs that have a non-empty value, from the record's own bytes. Always true.
    bool getAllKeysAndValues(std::map<std::string, std::string>& keysAndValues) const;
    uint16_t getBufferLength() const;
    // Valid until the next change.
    const void* getBufferPtr() const;

    // Parses any TXT record (bytes from the network included) into the pairs that carry a non-empty
    // value; a later item of the same key replaces an earlier one; malformed items are skipped.
    // Always true.
    static bool getTXTRecordMapFromPtr(const void* bytes, uint16_t length,
                                       std::map<std::string, std::string>& keysAndValues);

  private:
    // The DNS-SD builder (TXTRecordRef), kept opaque so that this header needs no DNS-SD header.
    alignas(void*) unsigned char m_record[16];
};
