#pragma once

#include <QDialog>

#include <memory>

class ConnectionListModel;

namespace Ui {
class ActiveConnectionsDialog;
}

// The active connections dialog: a table of the live connections with "Close connection" and
// "Close all connections", shown modally over the application's list. The table follows the list
// while the dialog is up, so a connection that ends by itself leaves it at once and a selection
// never names a connection that has gone.
class ActiveConnectionsDialog : public QDialog {
    Q_OBJECT
public:
    explicit ActiveConnectionsDialog(ConnectionListModel& connections, QWidget* parent = nullptr);
    ~ActiveConnectionsDialog() override;

    // Shows the dialog and returns once it has closed.
    void showConnectionsDialog();
    // The title of the current language, without showing the dialog.
    void prepare();

    void bCloseConnection_clicked();
    void bCloseAllConnections_clicked();

private:
    ConnectionListModel& connections;
    std::unique_ptr<Ui::ActiveConnectionsDialog> ui;
    bool selectionLost = false;
};
