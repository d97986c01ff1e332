// SPDX-License-Identifier: MIT
// The access checks of tnd serve's page: the token, its cookie, and the Host and Origin checks.
#include <set>

#include <gtest/gtest.h>

#include "tools/tnd/ServeAccess.h"

namespace {

using tnd::serve::Access;

constexpr int kPort = 8123;

TEST(ServeAccess, TokensAreLongRandomHexadecimal) {
    std::set<std::string> seen;
    // 64 hexadecimal digits stand for 32 bytes. Eight tokens in a set must still be eight, so a
    // fixed or repeated token would fail the size check below.
    for (int i = 0; i < 8; ++i) {
        auto token = tnd::serve::makeToken();
        // Making a token can fail, and the result has to be tested before it is read.
        ASSERT_TRUE(token);
        EXPECT_EQ(token->size(), 64u);
        EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
        seen.insert(*token);
    }
    EXPECT_EQ(seen.size(), 8u);
}

TEST(ServeAccess, TokensCompareWholly) {
    EXPECT_TRUE(tnd::serve::sameToken("abc123", "abc123"));
    // A prefix does not match in either direction, and neither does a token that differs in its
    // last character alone.
    EXPECT_FALSE(tnd::serve::sameToken("abc12", "abc123"));
    EXPECT_FALSE(tnd::serve::sameToken("abc1234", "abc123"));
    EXPECT_FALSE(tnd::serve::sameToken("abc124", "abc123"));
    EXPECT_FALSE(tnd::serve::sameToken("", "")); // no token never matches
}

TEST(ServeAccess, CookiesAreFoundByWholeName) {
    // Browsers do not keep cookies of one host apart by port, so the name is made for the port the
    // server uses.
    const std::string name = tnd::serve::tokenCookieName(kPort);
    EXPECT_EQ(tnd::serve::cookieValue(name + "=t1", name), "t1");
    EXPECT_EQ(tnd::serve::cookieValue("a=b; " + name + "=t2; c=d", name), "t2");
    // The name must match from its first character to the equals sign. Longer names that end or
    // begin with it are other cookies and give an empty value, which sameToken refuses.
    EXPECT_EQ(tnd::serve::cookieValue("x" + name + "=t3", name), "");
    EXPECT_EQ(tnd::serve::cookieValue(name + "0=t4", name), "");
    EXPECT_EQ(tnd::serve::cookieValue("", name), "");
}

struct HostCase {
    const char* host;
    bool own;
};

TEST(ServeAccess, OnlyLoopbackNamesWithTheOwnPortAreOwnHosts) {
    // The whole text has to match, port included. 81234 begins with the right port and 812 is the
    // beginning of it, so a comparison of prefixes would get one of them wrong. A foreign name is
    // refused even when it resolves to this machine, because the browser then treats the page as
    // belonging to that name.
    const HostCase cases[] = {
        {"127.0.0.1:8123", true},
        {"localhost:8123", true},
        {"127.0.0.1", false},
        {"127.0.0.1:81234", false},
        {"127.0.0.1:812", false},
        {"evil.example:8123", false},
        {"127.0.0.1.evil:8123", false},
        {"localhost.evil.example:8123", false},
        {"x127.0.0.1:8123", false},
        {":8123", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tnd::serve::isOwnHost(c.host, kPort), c.own) << c.host;
    EXPECT_TRUE(tnd::serve::isOwnOrigin("http://127.0.0.1:8123", kPort));
    EXPECT_TRUE(tnd::serve::isOwnOrigin("http://localhost:8123", kPort));
    // An origin includes the scheme, so https on the same host and port is a different one.
    // Browsers send the word null for origins they will not name.
    EXPECT_FALSE(tnd::serve::isOwnOrigin("https://127.0.0.1:8123", kPort));
    EXPECT_FALSE(tnd::serve::isOwnOrigin("http://127.0.0.1:8123.evil.example", kPort));
    EXPECT_FALSE(tnd::serve::isOwnOrigin("null", kPort));
}

struct AccessCase {
    const char* what;
    const char* method;
    const char* host;
    const char* origin;
    const char* site;
    // The three places a token can travel in, switched on separately so that a row can show which
    // of them counts for its method.
    bool cookie, header, query;
    Access expected;
};

TEST(ServeAccess, RequestsNeedTheTokenWhereTheyCanCarryIt) {
    const char* own = "127.0.0.1:8123";
    // A page load may use the cookie, since a browser cannot add a header to it. The query token
    // works for the first load and is answered with AllowedSetCookie, so later loads can use the
    // cookie. A POST needs the header, because browsers attach cookies by themselves. Host and
    // origin are judged apart from the token: a POST carrying both cookie and header is still
    // CrossSite when it comes from port 9999 of the same host.
    const AccessCase cases[] = {
        {"a page with the cookie", "GET", own, "", "", true, false, false, Access::Allowed},
        {"the first load with the query token", "GET", own, "", "none", false, false, true,
         Access::AllowedSetCookie},
        {"a page without a token", "GET", own, "", "", false, false, false, Access::NoToken},
        {"a page under another name", "GET", "rebound.example:8123", "", "", true, false, false,
         Access::WrongHost},
        {"a page opened from another site", "GET", own, "", "cross-site", true, false, false,
         Access::CrossSite},
        {"a post with the header", "POST", own, "http://127.0.0.1:8123", "same-origin", false, true, false,
         Access::Allowed},
        {"a post with the cookie alone", "POST", own, "http://127.0.0.1:8123", "same-origin", true, false,
         false, Access::NoToken},
        {"a post with the query token alone", "POST", own, "", "", false, false, true, Access::NoToken},
        {"a post from another origin", "POST", own, "http://evil.example", "cross-site", true, true, false,
         Access::CrossSite},
        {"a post from another port of this host", "POST", own, "http://127.0.0.1:9999", "same-site", true,
         true, false, Access::CrossSite},
        {"a HEAD with the cookie", "HEAD", own, "", "", true, false, false, Access::Allowed},
    };
    // The same length and alphabet as a token from makeToken.
    const std::string token(64, 'a');
    const std::string cookie = tnd::serve::tokenCookieName(kPort) + "=" + token;
    for (const auto& c : cases) {
        // Built anew for each row, so a token set for one case cannot leak into the next.
        tnd::serve::RequestFacts facts;
        facts.method = c.method;
        facts.host = c.host;
        facts.origin = c.origin;
        facts.secFetchSite = c.site;
        // The cookie field holds a whole name=value pair to be parsed, while the header and the
        // query hold the bare token.
        if (c.cookie)
            facts.cookie = cookie;
        if (c.header)
            facts.headerToken = token;
        if (c.query)
            facts.queryToken = token;
        EXPECT_EQ(tnd::serve::checkAccess(facts, token, kPort), c.expected) << c.what;
    }
}

} // namespace
