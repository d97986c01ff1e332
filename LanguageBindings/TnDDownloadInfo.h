// SPDX-License-Identifier: MIT
// One release offered by the device service's update feed, and the reader of that feed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

struct _xmlNode;

namespace tn {

// The feed is an RSS document in the appcast form: channel → item* → enclosure with the attributes
// "url" and "sparkle:version". Pure and thread-safe; the bytes come from the network, so the reader
// never loads external entities, DTDs or anything else named by the document.
class TnDDownloadInfo {
  public:
    // The name of the installer package inside every release archive.
    static constexpr const char* kPackageFileName = "TnD Manager.pkg";

    // An element as a tree: attributes become name → text; a child with exactly one text node becomes
    // name → text; other child elements are converted recursively and stored under their name, names
    // met again collecting their values into an array in document order. An element without entries
    // gives null.
    static nlohmann::json dictionaryFromElement(const _xmlNode* element);

    // The release with the greatest version (the first of equal ones), or none when the bytes are not a
    // well-formed XML document or the feed offers no release.
    static std::optional<TnDDownloadInfo> initWithData(std::span<const std::byte> data);

    const std::string& url() const { return m_url; }
    int32_t version() const { return m_version; }
    const std::string& filename() const { return m_filename; }

    void setURL(std::string url) { m_url = std::move(url); }
    void setVersion(int32_t version) { m_version = version; }

  private:
    std::string m_url;
    int32_t m_version = 0;
    std::string m_filename = kPackageFileName;
};

// The leading integer of a text as the platform's intValue reads it: white space skipped, an optional
// sign, decimal digits up to the first other character, clamped to the 32-bit range; 0 without digits.
int32_t leadingInteger(std::string_view text);

} // namespace tn
