/*
 * Small host queries for the agent: the home directory, the system's display name, the build
 * version, and a mkdir -p that makes private directories.
 */
#include "app/SystemInfo.h"

#include <QString>
#include <QSysInfo>

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace SystemInfo {

std::string HomeDirectory()
{
    // HOME is used as given whenever it is set. Only when it is absent does the code fall back to
    // the user database.
    if (const char* home = std::getenv("HOME"))
        return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf can return -1 when there is no fixed limit; a 16384-byte buffer is used then.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry {};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr
        && found->pw_dir != nullptr)
        return found->pw_dir;
    return {};
}

std::string SystemText()
{
#ifdef Q_OS_MACOS
    return "MacOS " + QSysInfo::prettyProductName().toStdString();
#else
    return "Linux " + QSysInfo::prettyProductName().toStdString();
#endif
}

std::string Version()
{
    return QUORVANE_VERSION;
}

bool MakePrivateDirectories(const std::string& path)
{
    // The search starts at index 1, so a leading slash does not give an empty first part. Each
    // prefix up to the next slash is created, and the whole path last. Example: /a/b makes /a,
    // then /a/b.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        // A part that already exists counts as success whatever its mode, and its mode is not
        // changed.
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            return true;
    }
}

} // namespace SystemInfo
