/*
 * Checks the verdicts of ServerPolicy on WebSocket server addresses. Check classifies one address
 * against a Rules value, and Matches compares one allowed-server pattern with one address. Each
 * test walks a table of cases and streams the failing address, or the pattern and address, into
 * the assertion message so a failing row can be identified.
 */
#include "app/policy/ServerPolicy.h"

#include <gtest/gtest.h>

using ServerPolicy::Verdict;

TEST(ServerPolicy, PlainTextOnlyToLoopbackUnlessAllowed)
{
    // With value-initialized Rules, every wss address is Allowed. So these rows exercise only the
    // plain-text rule. Loopback is any 127.x address, ::1, the IPv4-mapped loopback, or localhost
    // in any letter case. Hosts that only begin with such a name, or that hide another host behind
    // userinfo, are Insecure.
    const struct {
        const char* address;
        Verdict verdict;
    } cases[] = {
        {"ws://127.0.0.1:8080/", Verdict::Allowed},
        {"ws://127.255.0.9/x", Verdict::Allowed},
        {"ws://[::1]:9/", Verdict::Allowed},
        {"ws://[::ffff:127.0.0.1]/", Verdict::Allowed},
        {"ws://localhost:8080/", Verdict::Allowed},
        {"WS://LocalHost/", Verdict::Allowed},
        {"ws://192.0.2.1/", Verdict::Insecure},
        {"ws://128.0.0.1/", Verdict::Insecure},
        {"ws://localhost.example.com/", Verdict::Insecure},
        {"ws://127.0.0.1.example.com/", Verdict::Insecure},
        {"ws://localhost@192.0.2.1/", Verdict::Insecure},
        {"ws://[::2]/", Verdict::Insecure},
        {"wss://192.0.2.1/", Verdict::Allowed},
        {"wss://cards.example.com/", Verdict::Allowed},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ServerPolicy::Check(c.address, {}), c.verdict) << c.address;
    // Setting only the first Rules field to true turns the same non-loopback ws address from
    // Insecure into Allowed.
    EXPECT_EQ(ServerPolicy::Check("ws://192.0.2.1/", {true, false, {}}), Verdict::Allowed);
}

TEST(ServerPolicy, PatternsMatchSchemeHostPortAndPathPrefix)
{
    // Scheme, host, port and path are compared separately. The host is compared
    // case-insensitively, and a wss address without a port matches a pattern without one, even
    // when written as :443. A "*." label needs at least one label before the suffix, so
    // example.com itself fails. A path in the pattern acts as a prefix. Unparsable patterns and
    // patterns with userinfo match nothing.
    const struct {
        const char* pattern;
        const char* address;
        bool matches;
    } cases[] = {
        {"wss://cards.example.com/", "wss://cards.example.com/", true},
        {"wss://cards.example.com/", "wss://cards.example.com", true},
        {"wss://cards.example.com/", "wss://CARDS.example.com:443/app/ws", true},
        {"wss://cards.example.com/", "ws://cards.example.com/", false},
        {"wss://cards.example.com/", "wss://cards.example.com:8443/", false},
        {"wss://cards.example.com/", "wss://cards.example.com.evil.net/", false},
        {"wss://cards.example.com/", "wss://evil.net/cards.example.com/", false},
        {"wss://cards.example.com/", "wss://cards.example.com@evil.net/", false},
        {"wss://*.example.com:8443/", "wss://a.example.com:8443/x", true},
        {"wss://*.example.com:8443/", "wss://a.b.example.com:8443/", true},
        {"wss://*.example.com:8443/", "wss://example.com:8443/", false},
        {"wss://*.example.com:8443/", "wss://badexample.com:8443/", false},
        {"wss://*.example.com:8443/", "wss://a.example.com/", false},
        {"wss://cards.example.com/app/", "wss://cards.example.com/app/ws", true},
        {"wss://cards.example.com/app/", "wss://cards.example.com/other/app/", false},
        {"wss://cards.example.com/app/", "wss://cards.example.com/", false},
        {"ws://127.0.0.1:9/", "ws://127.0.0.1:9/ws", true},
        {"wss://[2001:db8::1]:8443/", "wss://[2001:db8::1]:8443/", true},
        {"not a pattern", "wss://cards.example.com/", false},
        {"wss://user@cards.example.com/", "wss://user@cards.example.com/", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ServerPolicy::Matches(c.pattern, c.address), c.matches) << c.pattern << " vs " << c.address;
}

TEST(ServerPolicy, AllowedServersAdmitsOnlyWhatMatches)
{
    // Rules {false, true, list} keeps the plain-text rule strict, and its second field admits only
    // addresses matching one of the listed patterns.
    const ServerPolicy::Rules rules {false, true, {"wss://cards.example.com/", "ws://127.0.0.1:9/"}};
    EXPECT_EQ(ServerPolicy::Check("wss://cards.example.com/ws", rules), Verdict::Allowed);
    EXPECT_EQ(ServerPolicy::Check("ws://127.0.0.1:9/", rules), Verdict::Allowed);
    // The pattern names port 9, and ports must match exactly, so port 10 is NotAllowed even on
    // loopback.
    EXPECT_EQ(ServerPolicy::Check("ws://127.0.0.1:10/", rules), Verdict::NotAllowed);
    EXPECT_EQ(ServerPolicy::Check("wss://other.example.com/", rules), Verdict::NotAllowed);
    // The plain-text rule comes first, and an empty list admits nobody.
    EXPECT_EQ(ServerPolicy::Check("ws://cards.example.com/", rules), Verdict::Insecure);
    EXPECT_EQ(ServerPolicy::Check("wss://cards.example.com/", {false, true, {}}), Verdict::NotAllowed);
}
