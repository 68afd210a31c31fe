/*
 * Loops over write, send and read until the requested amount is done, retrying calls interrupted
 * by a signal.
 */
#include "util/FileIo.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace FileIo {

bool WriteAll(int fd, std::string_view data, bool socket)
{
    while (!data.empty()) {
        const ssize_t written =
            socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) : ::write(fd, data.data(), data.size());
        if (written < 0 && errno == EINTR)
            continue;
        // A zero-byte write counts as failure, so a descriptor that accepts nothing cannot loop
        // forever.
        if (written <= 0)
            return false;
        data.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

std::string ReadUpTo(int fd, size_t limit)
{
    // The string is sized to limit up front and cut back to the bytes read; a read error after
    // some data still returns that data.
    std::string text(limit, '\0');
    size_t have = 0;
    while (have < text.size()) {
        const ssize_t got = ::read(fd, text.data() + have, text.size() - have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        have += static_cast<size_t>(got);
    }
    text.resize(have);
    return text;
}

} // namespace FileIo
