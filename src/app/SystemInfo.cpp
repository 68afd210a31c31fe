#include "app/SystemInfo.h"

#include <QString>
#include <QSysInfo>

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace SystemInfo {

std::string HomeDirectory()
{
    if (const char* home = std::getenv("HOME"))
        return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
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

} // namespace SystemInfo
