// SPDX-License-Identifier: MIT
// Fuzzes what DNS-SD hands over from the network: TXT records (parsed, then rebuilt and parsed again)
// and instance names (unescaped, and bounded for the log).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include <TenvarDevice/BonjourBrowser.h>
#include <TenvarDevice/BonjourTXTRecord.h>
#include "WindowsTCP/BonjourEventThread.h"

// The first byte picks the input: even, a TXT record; odd, an instance name.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 65536)
        return 0;
    const uint8_t* body = data + 1;
    const size_t length = size - 1;
    if ((data[0] & 1) == 0) {
        std::map<std::string, std::string> parsed;
        BonjourTXTRecord::getTXTRecordMapFromPtr(body, static_cast<uint16_t>(length), parsed);
        BonjourTXTRecord rebuilt;
        bool all = true;
        for (const auto& [key, value] : parsed) {
            if (value.empty() || value.size() > 255)
                abort(); // the parser keeps non-empty values of at most one length byte
            all = rebuilt.setValue(key, value) && all;
        }
        if (all) {
            std::map<std::string, std::string> again;
            rebuilt.getAllKeysAndValues(again);
            if (again != parsed)
                abort(); // what was read can be written and read back unchanged
        }
    } else {
        const std::string name(reinterpret_cast<const char*>(body), length);
        const std::string plain = BonjourServiceProxy::unescapeServiceName(name);
        if (plain.size() > name.size() || plain.find('\0') != std::string::npos)
            abort(); // unescaping only shortens, and the name ends at a zero byte
        const std::string logged = tn::boundedForLog(plain.c_str());
        if (logged.size() > 99)
            abort();
        for (char c : logged)
            if (static_cast<unsigned char>(c) < 0x20)
                abort();
    }
    return 0;
}
