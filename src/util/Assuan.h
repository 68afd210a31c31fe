#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The pieces of the Assuan protocol that GnuPG's pinentry programs speak, for talking to such a
// program: escaping of what we send, splitting and reading what it answers. Its output is
// untrusted: every line is bounded and every buffer that may hold a PIN is wiped.
namespace Assuan {

// Longest line accepted from the program, without its newline.
inline constexpr size_t MAX_LINE = 4096;
// Longest line the protocol lets us send, without its newline.
inline constexpr size_t MAX_COMMAND_LINE = 1000;

// "%" and every control byte (CR and LF among them) as %XX; everything else as it is.
std::string Escape(std::string_view text);

// %XX sequences decoded (hex digits in either case); false, with out empty, for a "%" that is not
// followed by two hex digits. Never longer than text.
bool Unescape(std::string_view text, std::string& out);

enum class ReplyKind { Ok, Err, Data, Status, Comment, Inquire, Other };

struct Reply {
    ReplyKind kind;
    // What follows the keyword and its blank: the message of OK/ERR, the still escaped data of D.
    std::string_view rest;
};

// One line without its newline.
Reply ParseReply(std::string_view line);

// Collects the program's bytes and hands them out line by line.
class LineReader {
public:
    enum class Result { Line, NeedMore, TooLong };

    LineReader() = default;
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // Takes more bytes; Next must then be called until it says NeedMore.
    void Feed(const char* data, size_t size);
    // The next whole line (without "\n" and a "\r" before it) into line, which is wiped first.
    // TooLong once a line passes MAX_LINE bytes: the reader is then spent.
    Result Next(std::string& line);

private:
    std::string buffer;
    bool spent = false;
};

} // namespace Assuan
