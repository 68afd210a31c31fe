#pragma once

#include <QAbstractTableModel>
#include <QList>

#include <memory>

class ServerConnection;

// The application's list of live connections as a table (Url, Protocol, Task). Every change of
// the list goes through here, so a view follows connections that open or close while it shows.
// Workers closed by the user leave the list at once and are kept until their close is reported.
class ConnectionListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    using Workers = QList<std::shared_ptr<ServerConnection>>;

    explicit ConnectionListModel(Workers& workers, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    void append(const std::shared_ptr<ServerConnection>& worker);
    // Drops the worker wherever it is; its close has been reported.
    void remove(ServerConnection* worker);
    // Asks the worker of the row to close and takes it off the list.
    void closeAt(int row);
    // Asks every worker to close, in list order, and empties the list.
    void closeAll();

private:
    Workers& workers;
    Workers closing; // closed by the user, their close not yet reported
};
