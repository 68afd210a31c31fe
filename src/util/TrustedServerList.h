#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The servers the user chose to always allow, as kept in the per-user state file: one
// "<server> <protocol>" line each, the server as "scheme://host[:port]" in its canonical form. The
// file may have been garbled or written by someone else: reading takes well-formed lines only,
// at most MAX_ENTRIES of them, and ignores everything else.
namespace TrustedServerList {

inline constexpr size_t MAX_FILE_BYTES = 64 * 1024;
inline constexpr size_t MAX_ENTRIES = 256;
inline constexpr size_t MAX_SERVER_BYTES = 300;
inline constexpr size_t MAX_PROTOCOL_BYTES = 32;

struct Entry {
    std::string server;
    std::string protocol;
    bool operator==(const Entry& other) const = default;
};

// Printable ASCII without blanks, "://" after a scheme of lower-case letters, and a host.
bool IsServerText(std::string_view server);
// Lower-case letters and digits.
bool IsProtocolText(std::string_view protocol);

// The entries of the file's text: the first MAX_FILE_BYTES bytes read, a repeated entry once.
std::vector<Entry> Parse(std::string_view text);

// The file's text for the entries; Parse gives them back.
std::string Serialize(const std::vector<Entry>& entries);

} // namespace TrustedServerList
