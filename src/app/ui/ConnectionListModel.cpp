/*
 * Presents a list of workers owned elsewhere, held by reference, as a flat three-column table.
 * Each change to that list is wrapped in the model's begin and end notifications, so an attached
 * view updates as it happens. A worker the user closes leaves the list before close is called, and
 * its shared pointer stays in closing until remove is called for it. The headers use the active
 * connections dialog's text context.
 */
#include "app/ui/ConnectionListModel.h"

#include "app/Texts.h"
#include "connection/ServerConnection.h"
#include "connection/ServerDisplay.h"

namespace {

constexpr const char* kContext = "ActiveConnectionsDialog";
constexpr const char* kHeaders[] = {"Url", "Protocol", "Task"};

} // namespace

ConnectionListModel::ConnectionListModel(Workers& workers, QObject* parent)
    : QAbstractTableModel(parent)
    , workers(workers)
{
}

int ConnectionListModel::rowCount(const QModelIndex& parent) const
{
    // The table is flat: no valid parent has rows.
    return parent.isValid() ? 0 : static_cast<int>(workers.size());
}

int ConnectionListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : 3;
}

QVariant ConnectionListModel::data(const QModelIndex& index, int role) const
{
    // Only the display role is served, and a row past the list's end gives an empty value.
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= workers.size())
        return {};
    const ServerConnection& worker = *workers.at(index.row());
    switch (index.column()) {
    case 0:
        return QString::fromStdString(ServerDisplay::Shown(worker.getUrl(), ServerDisplay::LIST_CHARACTERS));
    case 1:
        return QString::fromStdString(worker.getProtocol());
    case 2:
        return QString::fromStdString(worker.getTask());
    default:
        return {};
    }
}

QVariant ConnectionListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // Sections 0 to 2 match the three entries of kHeaders.
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal || section < 0 || section > 2)
        return {};
    return Texts::Text(kContext, kHeaders[section], Texts::Missing::ShowKey);
}

void ConnectionListModel::append(const std::shared_ptr<ServerConnection>& worker)
{
    const int row = static_cast<int>(workers.size());
    beginInsertRows({}, row, row);
    workers.append(worker);
    endInsertRows();
}

void ConnectionListModel::remove(ServerConnection* worker)
{
    // A worker closed by the user is only in closing. Dropping it there releases the model's last
    // reference to it; a worker that ended by itself is still in workers and leaves the table
    // below.
    closing.removeIf([worker](const std::shared_ptr<ServerConnection>& held) { return held.get() == worker; });
    for (int row = 0; row < workers.size(); ++row) {
        if (workers.at(row).get() == worker) {
            beginRemoveRows({}, row, row);
            workers.removeAt(row);
            endRemoveRows();
            return;
        }
    }
}

void ConnectionListModel::closeAt(int row)
{
    if (row < 0 || row >= workers.size())
        return;
    // The copy keeps the worker alive after removeAt, through close and until remove drops it from
    // closing.
    const std::shared_ptr<ServerConnection> worker = workers.at(row);
    beginRemoveRows({}, row, row);
    workers.removeAt(row);
    endRemoveRows();
    closing.append(worker);
    worker->close();
}

void ConnectionListModel::closeAll()
{
    // The copy keeps every worker alive once the list is cleared. A reset sends no row removal
    // signals. With an empty list, a reset is still sent and nothing is closed.
    const Workers all = workers;
    beginResetModel();
    workers.clear();
    endResetModel();
    closing.append(all);
    for (const auto& worker : all)
        worker->close();
}
