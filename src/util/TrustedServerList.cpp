/*
 * Converts the per-user list of always-allowed servers between file text and entries. Parse splits
 * the text into lines and splits each line at its first blank into a server and a protocol. It
 * keeps the line only when IsServerText and IsProtocolText accept both parts. Serialize applies
 * the same two checks on the way out, so the text it writes parses back to exactly the entries it
 * kept.
 */
#include "util/TrustedServerList.h"

#include <algorithm>

namespace TrustedServerList {

bool IsServerText(std::string_view server)
{
    if (server.empty() || server.size() > MAX_SERVER_BYTES)
        return false;
    // Bytes above 0x7E fail this check whether char is signed or not.
    if (!std::all_of(server.begin(), server.end(), [](char c) { return c > ' ' && c < 0x7f; }))
        return false;
    const size_t schemeEnd = server.find("://");
    if (schemeEnd == 0 || schemeEnd == std::string_view::npos || schemeEnd + 3 == server.size())
        return false;
    return std::all_of(server.begin(), server.begin() + static_cast<std::ptrdiff_t>(schemeEnd),
                       [](char c) { return c >= 'a' && c <= 'z'; });
}

bool IsProtocolText(std::string_view protocol)
{
    return !protocol.empty() && protocol.size() <= MAX_PROTOCOL_BYTES
           && std::all_of(protocol.begin(), protocol.end(),
                          [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

std::vector<Entry> Parse(std::string_view text)
{
    text = text.substr(0, MAX_FILE_BYTES);
    std::vector<Entry> entries;
    size_t start = 0;
    // Only accepted entries count toward MAX_ENTRIES, so rejected lines don't use up the limit.
    while (start < text.size() && entries.size() < MAX_ENTRIES) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // The protocol takes everything after the first blank. A second blank, or a trailing '\r',
        // therefore lands in the protocol, and IsProtocolText rejects the whole line.
        const size_t blank = line.find(' ');
        if (blank == std::string_view::npos)
            continue;
        const std::string_view server = line.substr(0, blank);
        const std::string_view protocol = line.substr(blank + 1);
        if (!IsServerText(server) || !IsProtocolText(protocol))
            continue;
        Entry entry {std::string(server), std::string(protocol)};
        // A linear search keeps only the first of two equal entries; at most MAX_ENTRIES entries
        // are ever searched.
        if (std::find(entries.begin(), entries.end(), entry) == entries.end())
            entries.push_back(std::move(entry));
    }
    return entries;
}

std::string Serialize(const std::vector<Entry>& entries)
{
    std::string text;
    for (const Entry& entry : entries) {
        if (!IsServerText(entry.server) || !IsProtocolText(entry.protocol))
            continue;
        text += entry.server;
        text += ' ';
        text += entry.protocol;
        text += '\n';
    }
    return text;
}

} // namespace TrustedServerList
