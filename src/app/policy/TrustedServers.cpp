/*
 * Keeps the per-user list of always-allowed server and protocol pairs in one file under the state
 * directory. Contains, Add and Remove each start with Load, which reads the file fresh on every
 * call, and Add and Remove write the whole changed list back through Save. Save replaces the file
 * atomically and gives it owner-only permissions. Parsing and serialization belong to
 * TrustedServerList; this code decides where the file lives, which files it accepts and how many
 * entries it keeps.
 */
#include "app/policy/TrustedServers.h"

#include "app/SystemInfo.h"
#include "util/FileIo.h"
#include "util/Logger.h"

#include <QFileDevice>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace TrustedServers {

namespace {

const char* const kLogName = "TrustedServers";

std::string StateDirectory()
{
    // Only an absolute XDG_STATE_HOME is used; a relative or empty value falls back to the home
    // directory.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/')
        return std::string(state) + "/quorvane";
    return SystemInfo::HomeDirectory() + "/.local/state/quorvane";
}

bool Save(const std::vector<TrustedServerList::Entry>& entries)
{
    const std::string path = FilePath();
    if (!SystemInfo::MakePrivateDirectories(StateDirectory())) {
        Logger_Log("%s.[ERROR]. Can not create the directory of %s.\n", kLogName, path.c_str());
        return false;
    }
    // QSaveFile writes to the target of a symbolic link; a link here is replaced, not followed.
    struct stat info {};
    // lstat is used because stat would follow the link and report its target.
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
        ::unlink(path.c_str());
    QSaveFile file(QString::fromStdString(path));
    const QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    const std::string text = TrustedServerList::Serialize(entries);
    // The permissions are narrowed on the temporary file before any entry is written to it.
    const bool opened = file.open(QIODevice::WriteOnly);
    // The directory is the user's alone; the file is narrowed before and after it takes its name.
    if (opened)
        file.setPermissions(ownerOnly);
    if (!opened || file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size())
        || !file.commit()) {
        Logger_Log("%s.[ERROR]. Can not write %s.\n", kLogName, path.c_str());
        return false;
    }
    ::chmod(path.c_str(), 0600);
    return true;
}

} // namespace

std::string FilePath()
{
    return StateDirectory() + "/trusted-servers";
}

std::vector<TrustedServerList::Entry> Load()
{
    const std::string path = FilePath();
    // Never through a link, never waiting on a FIFO, never more than the list can hold.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // A missing or unopenable file, including a symbolic link refused by O_NOFOLLOW, reads as an
    // empty list and is not logged.
    if (fd < 0)
        return {};
    struct stat info {};
    std::string text;
    // A file that is not regular or not owned by the effective user leaves text empty, so no
    // entries come from it.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid()) {
        // Reading stops at MAX_FILE_BYTES, however large the file is.
        text = FileIo::ReadUpTo(fd, TrustedServerList::MAX_FILE_BYTES);
    } else {
        Logger_Log("%s.[WARNING]. %s is not a plain file of ours and is ignored.\n", kLogName, path.c_str());
    }
    ::close(fd);
    return TrustedServerList::Parse(text);
}

bool Contains(const std::string& server, const std::string& protocol)
{
    const std::vector<TrustedServerList::Entry> entries = Load();
    return std::find(entries.begin(), entries.end(), TrustedServerList::Entry {server, protocol}) != entries.end();
}

bool Add(const std::string& server, const std::string& protocol)
{
    std::vector<TrustedServerList::Entry> entries = Load();
    TrustedServerList::Entry entry {server, protocol};
    // A pair that is already present returns true without writing the file.
    if (std::find(entries.begin(), entries.end(), entry) != entries.end())
        return true;
    // Once MAX_ENTRIES entries are held, new pairs are refused and false comes back.
    if (entries.size() >= TrustedServerList::MAX_ENTRIES) {
        Logger_Log("%s.[ERROR]. %s already holds %zu servers; %s is not remembered.\n", kLogName, FilePath().c_str(),
                   TrustedServerList::MAX_ENTRIES, server.c_str());
        return false;
    }
    entries.push_back(std::move(entry));
    return Save(entries);
}

int Remove(const std::string& server, const std::string& protocol)
{
    std::vector<TrustedServerList::Entry> entries = Load();
    const auto gone = std::remove_if(entries.begin(), entries.end(), [&](const TrustedServerList::Entry& entry) {
        // An empty protocol removes every entry of the server: from (s,a), (s,b) and (t,a),
        // Remove("s") takes 2 entries and leaves (t,a).
        return entry.server == server && (protocol.empty() || entry.protocol == protocol);
    });
    const auto count = static_cast<int>(entries.end() - gone);
    if (count == 0)
        return 0;
    entries.erase(gone, entries.end());
    // The count is returned only once the shortened list is saved; a failed write gives -1 even
    // though matching entries were found.
    return Save(entries) ? count : -1;
}

} // namespace TrustedServers
