// SPDX-License-Identifier: MIT
// Byte classes and the string-run scan shared by the JSON parser and writer.
#pragma once

#include <cstdint>
#include <cstring>

namespace tn::json {

// The bytes that end a plain run inside a string: every control byte (0 to 31), the double quote
// and the backslash. The parser stops on them, the writer escapes from them; bytes from 0x80 up
// are plain, so UTF-8 passes through untouched.
constexpr bool isSpecialStringByte(unsigned char byte) {
    return byte < 0x20 || byte == '"' || byte == '\\';
}

// Answers the first special byte in [cursor, end), or end. Eight bytes are tested at a time as one
// word; a word that holds a candidate is finished byte by byte, so the answer does not depend on
// the word's byte order. Never reads at or past end.
inline const char* findSpecialStringByte(const char* cursor, const char* end) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHighBits = 0x8080808080808080ULL;
    while (end - cursor >= 8) {
        uint64_t word;
        std::memcpy(&word, cursor, sizeof word);
        // A byte below 0x20, or equal to the quote or the backslash, sets its high bit in one of
        // the three terms; bytes with their own high bit set are masked out by ~word.
        const uint64_t quote = word ^ (kOnes * '"');
        const uint64_t backslash = word ^ (kOnes * '\\');
        const uint64_t candidates =
            ((word - kOnes * 0x20) | (quote - kOnes) | (backslash - kOnes)) & ~word & kHighBits;
        if (candidates != 0)
            break;
        cursor += 8;
    }
    while (cursor != end && !isSpecialStringByte(static_cast<unsigned char>(*cursor)))
        ++cursor;
    return cursor;
}

} // namespace tn::json
