// SPDX-License-Identifier: MIT
// Who may use the page of `tnd serve`: the access token, and the checks every request passes.
//
// Other users of the machine reach the loopback address too, so every request carries the token
// (a query parameter on the first page load, then an HttpOnly, SameSite=Strict cookie; a header on
// each state-changing POST). Host and Origin must name the loopback address the server listens on,
// which stops a page of another site from reaching it by DNS rebinding or a cross-site form.
// Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tnd::serve {

// The POST header that carries the token.
inline constexpr const char* kTokenHeader = "X-Tnd-Token";
// The cookie that carries it: one per port, since cookies are shared by every port of a host and
// two servers must not overwrite each other's.
std::string tokenCookieName(int port);

// 32 bytes from the kernel's random source, as 64 lowercase hexadecimal digits; none when the
// kernel gives no randomness.
std::optional<std::string> makeToken();

// Compares in time that depends on the lengths only, never on where the texts first differ.
bool sameToken(std::string_view given, std::string_view token);

// The value of the named cookie in a Cookie header, or empty.
std::string cookieValue(std::string_view header, std::string_view name);

// Whether a Host header names this server: 127.0.0.1 or localhost with its port.
bool isOwnHost(std::string_view host, int port);
// Whether an Origin header is this server's own origin (http://127.0.0.1:port or
// http://localhost:port). An absent Origin is the caller's to judge.
bool isOwnOrigin(std::string_view origin, int port);

// What a request may do, from its method, headers and query token.
enum class Access {
    Allowed,
    AllowedSetCookie, // the query token was right: set the cookie for later requests
    WrongHost,        // another name or port than this server's own
    CrossSite,        // a foreign Origin or Sec-Fetch-Site
    NoToken,          // no token, or a wrong one
};

struct RequestFacts {
    std::string_view method; // "GET", "POST", ...
    std::string_view host, origin, secFetchSite, cookie, headerToken, queryToken;
};

Access checkAccess(const RequestFacts& request, std::string_view token, int port);

} // namespace tnd::serve
