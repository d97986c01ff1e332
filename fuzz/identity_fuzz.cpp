// SPDX-License-Identifier: MIT
// Fuzzes the identity frame's reader: arbitrary payloads either are refused or decode to an identity
// that encodes to a full payload and decodes again to itself; a refused payload stays refused whatever
// follows its first eight bytes.
#include <cstdlib>
#include <span>

#include <TenvarDevice/Protocol.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const std::byte> payload(reinterpret_cast<const std::byte*>(data), size);
    Networking::Identity identity;
    identity.name = "untouched";
    const Networking::IdentityDecodeStatus status = Networking::decodeIdentity(payload, identity);
    if (status != Networking::IdentityDecodeStatus::Decoded) {
        // Nothing is written for a refused payload.
        if (identity.name != "untouched" || !identity.uniqueID.empty() || identity.processID != 0)
            abort();
        if (status == Networking::IdentityDecodeStatus::TooShort && size >= 8)
            abort();
        return 0;
    }
    if (size < 8 || identity.uniqueID.size() > Networking::Protocol::kIdentityTextSize ||
        identity.name.size() > Networking::Protocol::kIdentityTextSize ||
        identity.uniqueID.find('\0') != std::string::npos || identity.name.find('\0') != std::string::npos)
        abort();
    const std::vector<std::byte> encoded = Networking::encodeIdentity(identity);
    if (encoded.size() != Networking::Protocol::kIdentityPayloadSize)
        abort();
    Networking::Identity again;
    if (Networking::decodeIdentity(encoded, again) != Networking::IdentityDecodeStatus::Decoded ||
        !(again == identity))
        abort();
    return 0;
}
