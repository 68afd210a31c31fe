#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Whole writes and bounded reads on a descriptor, going on after an interrupted call.
namespace FileIo {

// Writes all of data; false when the descriptor takes no more. A socket is written with
// MSG_NOSIGNAL, so a peer that went away is a failure, not a SIGPIPE.
bool WriteAll(int fd, std::string_view data, bool socket = false);

// Reads until the end or until limit bytes are read, whichever comes first.
std::string ReadUpTo(int fd, size_t limit);

} // namespace FileIo
