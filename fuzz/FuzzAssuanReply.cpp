// What a pinentry program answers: split into bounded lines, read as replies, data unescaped.
#include "FuzzCheck.h"
#include "util/Assuan.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    Assuan::LineReader reader;
    std::string line;
    std::string unescaped;
    // The first byte picks the chunk size, so lines also arrive in pieces as from a pipe.
    const size_t chunk = size > 0 ? 1 + data[0] % 64 : 1;
    bool tooLong = false;
    for (size_t at = 0; at < size && !tooLong; at += chunk) {
        reader.Feed(bytes + at, std::min(chunk, size - at));
        for (;;) {
            const Assuan::LineReader::Result result = reader.Next(line);
            if (result == Assuan::LineReader::Result::NeedMore)
                break;
            if (result == Assuan::LineReader::Result::TooLong) {
                tooLong = true;
                break;
            }
            FUZZ_CHECK(line.size() <= Assuan::MAX_LINE);
            FUZZ_CHECK(line.find('\n') == std::string::npos);
            const Assuan::Reply reply = Assuan::ParseReply(line);
            FUZZ_CHECK(reply.rest.size() <= line.size());
            if (reply.kind == Assuan::ReplyKind::Data && Assuan::Unescape(reply.rest, unescaped)) {
                FUZZ_CHECK(unescaped.size() <= reply.rest.size());
                // What we send of it comes back unchanged.
                std::string again;
                FUZZ_CHECK(Assuan::Unescape(Assuan::Escape(unescaped), again) && again == unescaped);
                FUZZ_CHECK(Assuan::Escape(unescaped).find_first_of("\r\n") == std::string::npos);
            }
        }
    }
    return 0;
}
