#include "connection/ServerDisplay.h"
#include "util/DisplayText.h"

#include <gtest/gtest.h>

#include <string>

// What a signing dialog shows of outside texts: nothing that hides, reorders or breaks the line,
// and the host the connection really goes to.

TEST(DialogText, HiddenCharactersAreRemovedAndLongTextsElidedInTheMiddle)
{
    struct Case {
        std::string in;
        size_t max;
        std::string out;
    };
    const Case cases[] = {
        {"plain text", 64, "plain text"},
        {"two\nlines\r\tand\x1b[31m", 64, "twolinesand[31m"},
        {"evil\u202Egpj.exe", 64, "evilgpj.exe"},
        {"zero\u200Bwidth\u2066isolate\u2069\uFEFF", 64, "zerowidthisolate"},
        {"line\u2028separator\u0085", 64, "lineseparator"},
        {"broken \xC3 and \xED\xA0\x80 and \xF8", 64, "broken \uFFFD and \uFFFD\uFFFD\uFFFD and \uFFFD"},
        {"M\u00FCller \u5F20", 64, "M\u00FCller \u5F20"},
        {"abcdefghij", 5, "ab\u2026ij"},
        {"abcdefghij", 6, "abc\u2026ij"},
        {std::string(2000, 'x') + "END", 10, "xxxxx\u2026xEND"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DisplayText::Clean(c.in, c.max), c.out) << c.in;
}

TEST(DialogText, TheServerIsShownByTheHostTheConnectionGoesTo)
{
    struct Case {
        const char* url;
        const char* shown;
    };
    const Case cases[] = {
        {"ws://sign.bank-example.de:443@127.0.0.1:8765/", "ws://127.0.0.1:8765"},
        {"wss://user:secret@sign.example.com/path?query#part", "wss://sign.example.com"},
        {"wss://sign.example.com:443/", "wss://sign.example.com"},
        {"ws://[::1]:9000/x", "ws://[::1]:9000"},
        {"wss://SIGN.Example.COM:8443", "wss://sign.example.com:8443"},
        {"not a url", "?"},
        // The connection parses tolerantly: what it reaches is named, whatever the path holds.
        {"ws://127.0.0.1:9002/a b%zz", "ws://127.0.0.1:9002"},
        {"ws://127.0.0.1:9002/a\\b", "ws://127.0.0.1:9002"},
        // Look-alike letters are shown as the name that is resolved.
        {"ws://b\u0430nk.com/", "ws://xn--bnk-6cd.com"},
        {"wss://sign.bank-example.de:443@127.0.0.1:9061/\u202Eevil", "wss://127.0.0.1:9061"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ServerDisplay::Shown(c.url), c.shown) << c.url;
    // A long path is not shown at all; a long host is elided.
    EXPECT_EQ(ServerDisplay::Shown("wss://h.example/" + std::string(2000, 'p')), "wss://h.example");
    const std::string longHost = ServerDisplay::Shown("wss://" + std::string(200, 'a') + ".example/");
    std::string labels;
    for (int i = 0; i < 30; ++i)
        labels += "abcdefghij.";
    const std::string manyLabels = ServerDisplay::Shown("wss://" + labels + "example/");
    EXPECT_NE(manyLabels.find("\u2026"), std::string::npos);
    EXPECT_LE(manyLabels.size(), 70u);
    EXPECT_LE(longHost.size(), 70u);
}
