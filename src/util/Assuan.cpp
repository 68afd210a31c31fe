/*
 * Encodes and decodes the protocol's %XX escapes, sorts each received line by its leading keyword,
 * and cuts a byte stream into lines. LineReader keeps unread bytes in one buffer that Feed grows
 * and Next consumes from the front, and both wipe any bytes they give up. Once Next reports an
 * overlong line the reader stays spent and ignores further input. Unescape clears its output
 * before use and again on failure, so a caller never keeps half-decoded text.
 */
#include "util/Assuan.h"

#include "util/Wipe.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace Assuan {

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The keyword alone or followed by a blank.
bool Keyword(std::string_view line, std::string_view word, std::string_view& rest)
{
    // Matches only a whole word: with word "OK", "OK" gives an empty rest, "OK ready" gives
    // "ready", and "OKAY" is refused because the byte after the word is not a blank.
    if (line.substr(0, word.size()) != word)
        return false;
    if (line.size() == word.size()) {
        rest = {};
        return true;
    }
    if (line[word.size()] != ' ')
        return false;
    rest = line.substr(word.size() + 1);
    return true;
}

} // namespace

std::string Escape(std::string_view text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // "%" itself is escaped so that Unescape can tell it from an escape; "\n" becomes "%0A"
        // and "%" becomes "%25", so the result can never end a protocol line early.
        if (c == '%' || byte < 0x20 || byte == 0x7F) {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

bool Unescape(std::string_view text, std::string& out)
{
    WipeString(out);
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // A "%" within the last two bytes yields -1 here, so "ab%4" fails instead of reading past
        // text.
        const int high = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
        if (high < 0 || low < 0) {
            WipeString(out);
            return false;
        }
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

Reply ParseReply(std::string_view line)
{
    static constexpr struct {
        const char* keyword;
        ReplyKind kind;
    } kinds[] = {{"OK", ReplyKind::Ok},    {"ERR", ReplyKind::Err},   {"D", ReplyKind::Data},
                 {"S", ReplyKind::Status}, {"#", ReplyKind::Comment}, {"INQUIRE", ReplyKind::Inquire}};
    std::string_view rest;
    // The first table entry whose keyword matches wins; a line matching none comes back as Other
    // with the whole line as rest.
    for (const auto& kind : kinds) {
        if (Keyword(line, kind.keyword, rest))
            return {kind.kind, rest};
    }
    return {ReplyKind::Other, line};
}

LineReader::~LineReader()
{
    WipeString(buffer);
}

void LineReader::Feed(const char* data, size_t size)
{
    if (spent)
        return;
    // What stays unread is bounded by Next, which reports a line that grows too long. Growing
    // by hand leaves no copy of a PIN in memory handed back to the heap.
    if (buffer.size() + size > buffer.capacity()) {
        std::string larger;
        larger.reserve(std::max(buffer.size() + size, 2 * buffer.capacity()));
        larger = buffer;
        WipeString(buffer);
        buffer.swap(larger);
    }
    buffer.append(data, size);
}

LineReader::Result LineReader::Next(std::string& line)
{
    WipeString(line);
    if (spent)
        return Result::TooLong;
    const size_t end = buffer.find('\n');
    if (end == std::string::npos) {
        // With no newline yet, more than MAX_LINE buffered bytes can only end in an overlong line,
        // so the reader gives up now instead of buffering without bound.
        if (buffer.size() > MAX_LINE) {
            spent = true;
            WipeString(buffer);
            return Result::TooLong;
        }
        return Result::NeedMore;
    }
    size_t length = end;
    if (length > 0 && buffer[length - 1] == '\r')
        --length;
    if (length > MAX_LINE) {
        spent = true;
        WipeString(buffer);
        return Result::TooLong;
    }
    line.assign(buffer, 0, length);
    // Move the rest to the front in place, so no copy of a PIN is left behind in freed memory.
    const size_t rest = buffer.size() - end - 1;
    std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(end + 1), buffer.end(), buffer.begin());
    OPENSSL_cleanse(buffer.data() + rest, buffer.size() - rest);
    buffer.resize(rest);
    return Result::Line;
}

} // namespace Assuan
