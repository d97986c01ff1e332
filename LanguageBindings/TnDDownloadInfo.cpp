// SPDX-License-Identifier: MIT
// The update feed reader: XML through libxml2, with the network and external entities shut out.
#include "LanguageBindings/TnDDownloadInfo.h"

#include <climits>
#include <memory>
#include <mutex>

#include <libxml/parser.h>
#include <libxml/tree.h>

namespace tn {

namespace {

// The only loader libxml2 gets: whatever a document names (a DTD, an external entity), nothing loads.
xmlParserInputPtr refuseExternalEntity(const char*, const char*, xmlParserCtxtPtr) {
    return nullptr;
}

// The loader is a process-wide setting of libxml2, so it also applies to other users of that
// library in the process. call_once makes concurrent first readers wait until it is in place.
void installEntityLoaderOnce() {
    static std::once_flag once;
    std::call_once(once, [] { xmlSetExternalEntityLoader(refuseExternalEntity); });
}

std::string textOf(const xmlNode* node) {
    const xmlChar* content = node->content;
    return content ? reinterpret_cast<const char*>(content) : "";
}

// Elements and attributes both carry a name and a namespace ("sparkle:version").
template <typename Node> std::string nameOf(const Node* node) {
    std::string name;
    // The prefix is taken as the document spells it, so the later lookup of "sparkle:version"
    // depends on the feed using that very prefix.
    if (node->ns && node->ns->prefix) {
        name = reinterpret_cast<const char*>(node->ns->prefix);
        name += ':';
    }
    name += reinterpret_cast<const char*>(node->name);
    return name;
}

std::string attributeValue(const xmlAttr* attribute) {
    std::string value;
    for (const xmlNode* child = attribute->children; child; child = child->next) {
        if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE)
            value += textOf(child);
    }
    return value;
}

// Stores a converted child under its name: a second value turns the entry into an array.
void storeChild(nlohmann::json& dictionary, const std::string& name, nlohmann::json value) {
    // A first value is stored bare, a second turns the entry into [first, second], and a third is
    // appended. A name met once therefore stays bare, and readers must accept both shapes, as
    // initWithData does for "item".
    auto existing = dictionary.find(name);
    if (existing == dictionary.end()) {
        dictionary[name] = std::move(value);
    } else if (existing->is_array()) {
        existing->push_back(std::move(value));
    } else {
        nlohmann::json pair = nlohmann::json::array();
        pair.push_back(std::move(*existing));
        pair.push_back(std::move(value));
        *existing = std::move(pair);
    }
}

// Depth guard: libxml2 already refuses documents nested past 256 levels without XML_PARSE_HUGE, and
// the conversion stops there too so a deep tree cannot exhaust the stack.
constexpr int kMaximumDepth = 256;

nlohmann::json convert(const xmlNode* element, int depth) {
    nlohmann::json dictionary = nlohmann::json::object();
    // Null means nothing to store: the loop of the calling level drops such a child, and
    // initWithData reads a null root as a document without a channel.
    if (!element || depth > kMaximumDepth)
        return nullptr;
    for (const xmlAttr* attribute = element->properties; attribute; attribute = attribute->next)
        dictionary[nameOf(attribute)] = attributeValue(attribute);
    for (const xmlNode* child = element->children; child; child = child->next) {
        const xmlNode* only = child->children;
        // This test comes before the element test, so a child holding one text node is stored as
        // bare text and its attributes are not looked at. Text between elements has no children
        // and matches neither branch.
        if (only && !only->next && only->type == XML_TEXT_NODE) {
            dictionary[nameOf(child)] = textOf(only);
        } else if (child->type == XML_ELEMENT_NODE) {
            nlohmann::json value = convert(child, depth + 1);
            if (!value.is_null())
                storeChild(dictionary, nameOf(child), std::move(value));
        }
    }
    if (dictionary.empty())
        return nullptr;
    return dictionary;
}

// Answers a pointer into value, good only while value lives unchanged. A value that is not an
// object is treated like a missing key, so lookups can be chained on a feed of unexpected shape.
const nlohmann::json* member(const nlohmann::json& value, const char* key) {
    if (!value.is_object())
        return nullptr;
    auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

std::string stringMember(const nlohmann::json* value, const char* key) {
    const nlohmann::json* found = value ? member(*value, key) : nullptr;
    return found && found->is_string() ? found->get<std::string>() : std::string();
}

} // namespace

int32_t leadingInteger(std::string_view text) {
    size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
        negative = text[at++] == '-';
    int64_t value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        value = value * 10 + (text[at] - '0');
        // The cap of 2147483648 is one above INT32_MAX so that "-2147483648" survives the
        // negation, and it keeps the next multiplication far from overflowing 64 bits.
        // "3000000000" is held at the cap and then clamped to 2147483647.
        if (value > static_cast<int64_t>(INT32_MAX) + 1)
            value = static_cast<int64_t>(INT32_MAX) + 1;
    }
    if (negative)
        value = -value;
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

nlohmann::json TnDDownloadInfo::dictionaryFromElement(const _xmlNode* element) {
    return convert(element, 0);
}

std::optional<TnDDownloadInfo> TnDDownloadInfo::initWithData(std::span<const std::byte> data) {
    // xmlReadMemory takes the length as an int, so larger input is refused here rather than cut by
    // the cast.
    if (data.empty() || data.size() > INT_MAX)
        return std::nullopt;
    installEntityLoaderOnce();
    // No entity substitution, no DTD loading, no network; errors are not printed to standard error.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> document(
        xmlReadMemory(reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), nullptr,
                      nullptr, options),
        xmlFreeDoc);
    if (!document)
        return std::nullopt;
    const nlohmann::json root = dictionaryFromElement(xmlDocGetRootElement(document.get()));
    const nlohmann::json* channel = member(root, "channel");
    const nlohmann::json* items = channel ? member(*channel, "item") : nullptr;
    if (!items)
        return std::nullopt;
    // best will point into this list, so the list has to stay alive until the URL has been read.
    nlohmann::json list = items->is_array() ? *items : nlohmann::json::array({*items});

    // Starting below zero lets version 0 win when nothing greater is offered. The strict
    // comparison keeps the earlier of equal versions: 12, 15, 15 selects the second item.
    int64_t bestVersion = -1;
    const nlohmann::json* best = nullptr;
    for (const nlohmann::json& item : list) {
        const nlohmann::json* enclosure = member(item, "enclosure");
        const int32_t version = leadingInteger(stringMember(enclosure, "sparkle:version"));
        if (version > bestVersion) {
            bestVersion = version;
            best = enclosure;
        }
    }
    if (bestVersion < 0)
        return std::nullopt;
    TnDDownloadInfo info;
    info.m_version = static_cast<int32_t>(bestVersion);
    info.m_url = stringMember(best, "url");
    return info;
}

} // namespace tn
