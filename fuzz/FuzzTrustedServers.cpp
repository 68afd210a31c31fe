// The trusted-servers state file as anyone may have left it: read into bounded, well-formed
// entries that write back to the same list.
#include "FuzzCheck.h"
#include "util/TextEscape.h"
#include "util/TrustedServerList.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto entries = TrustedServerList::Parse(text);
    FUZZ_CHECK(entries.size() <= TrustedServerList::MAX_ENTRIES);
    for (const auto& entry : entries) {
        FUZZ_CHECK(TrustedServerList::IsServerText(entry.server));
        FUZZ_CHECK(TrustedServerList::IsProtocolText(entry.protocol));
    }
    FUZZ_CHECK(TrustedServerList::Parse(TrustedServerList::Serialize(entries)) == entries);
    // The same bytes as link text printed by --status: nothing raw reaches the terminal.
    const std::string escaped = TextEscape::ForTerminal(text);
    for (const char c : escaped)
        FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    return 0;
}
