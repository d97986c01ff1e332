// SPDX-License-Identifier: MIT
// The access token of `tnd serve` and the checks of each request.
#include "tools/tnd/ServeAccess.h"

#include <cerrno>
#include <cstdint>
#include <sys/random.h>

#include "Shared/TnSystemCall.h"

namespace tnd::serve {

// Makes the secret of the page and decides for each request whether it may go on. makeToken draws
// the secret, and checkAccess judges a request in a fixed order: first the Host, then the Origin
// and Sec-Fetch-Site headers, and the token last. Requests that change state must bring the token
// in a header, while reads may bring it in a cookie or, failing that, in the query. Nothing is
// kept here between calls: token and port come in as arguments.
std::optional<std::string> makeToken() {
    uint8_t bytes[32];
    size_t filled = 0;
    while (filled < sizeof bytes) {
        const ssize_t got =
            tn::retryOnInterrupt([&] { return getrandom(bytes + filled, sizeof bytes - filled, 0); });
        // getrandom may give fewer bytes than asked, so the loop goes on from filled. Zero or an
        // error gives no token at all rather than a partly filled one.
        if (got <= 0)
            return std::nullopt;
        filled += static_cast<size_t>(got);
    }
    static const char kDigits[] = "0123456789abcdef";
    std::string token;
    for (uint8_t byte : bytes) {
        // High digit first: the byte 0x3a gives '3', then 'a'.
        token += kDigits[byte >> 4];
        token += kDigits[byte & 15];
    }
    return token;
}

std::string tokenCookieName(int port) {
    return "tnd_token_" + std::to_string(port);
}

bool sameToken(std::string_view given, std::string_view token) {
    // An empty token matches nothing, so a request without a token cannot equal a secret that was
    // never set.
    if (given.size() != token.size() || token.empty())
        return false;
    volatile uint8_t difference = 0;
    for (size_t i = 0; i < token.size(); ++i)
        difference = difference | static_cast<uint8_t>(given[i] ^ token[i]);
    return difference == 0;
}

std::string cookieValue(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const size_t end = header.find(';');
        std::string_view pair = header.substr(0, end);
        // For "a=1; b=2" the first round takes "a=1" and leaves " b=2", whose leading space is
        // dropped below.
        header = end == std::string_view::npos ? std::string_view{} : header.substr(end + 1);
        while (!pair.empty() && pair.front() == ' ')
            pair.remove_prefix(1);
        const size_t equals = pair.find('=');
        if (equals != std::string_view::npos && pair.substr(0, equals) == name)
            return std::string(pair.substr(equals + 1));
    }
    return {};
}

namespace {

bool isLoopbackAuthority(std::string_view authority, int port) {
    const std::string suffix = ":" + std::to_string(port);
    if (authority.size() <= suffix.size() || authority.substr(authority.size() - suffix.size()) != suffix)
        return false;
    const std::string_view name = authority.substr(0, authority.size() - suffix.size());
    return name == "127.0.0.1" || name == "localhost";
}

} // namespace

bool isOwnHost(std::string_view host, int port) {
    return isLoopbackAuthority(host, port);
}

bool isOwnOrigin(std::string_view origin, int port) {
    constexpr std::string_view kScheme = "http://";
    return origin.substr(0, kScheme.size()) == kScheme &&
           isLoopbackAuthority(origin.substr(kScheme.size()), port);
}

Access checkAccess(const RequestFacts& request, std::string_view token, int port) {
    if (!isOwnHost(request.host, port))
        return Access::WrongHost;
    // PUT, DELETE and the like count as posts too, so they need the token in the header.
    const bool post = request.method != "GET" && request.method != "HEAD";
    if (!request.origin.empty() && !isOwnOrigin(request.origin, port))
        return Access::CrossSite;
    // A page on another port of the same host is same-site: its posts are refused here, its reads
    // go on to the token check.
    if (request.secFetchSite == "cross-site" || (post && request.secFetchSite == "same-site"))
        return Access::CrossSite;
    if (post) // a state change: the header, which a form of another page cannot send
        return sameToken(request.headerToken, token) ? Access::Allowed : Access::NoToken;
    if (sameToken(cookieValue(request.cookie, tokenCookieName(port)), token))
        return Access::Allowed;
    if (sameToken(request.queryToken, token))
        return Access::AllowedSetCookie;
    return Access::NoToken;
}

} // namespace tnd::serve
