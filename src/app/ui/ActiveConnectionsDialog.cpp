/*
 * Shows the connection list model in a table and turns the two buttons into closeAt and closeAll
 * calls on that model, accepting the dialog once no connection is left. Texts come from the
 * catalogue under this dialog's context, with the key itself shown when a translation is missing.
 * The two model handlers work as a pair around each row removal: the first records in
 * selectionLost whether a selected row is being removed, and the second clears the selection and
 * resets the flag.
 */
#include "app/ui/ActiveConnectionsDialog.h"

#include "app/Texts.h"
#include "app/ui/ConfirmDialog.h"
#include "app/ui/ConnectionListModel.h"
#include "ui_ActiveConnectionsDialog.h"

#include <QHeaderView>

namespace {

constexpr const char* kContext = "ActiveConnectionsDialog";

QString Text(const char* key)
{
    return Texts::Text(kContext, key, Texts::Missing::ShowKey);
}

} // namespace

ActiveConnectionsDialog::ActiveConnectionsDialog(ConnectionListModel& connections, QWidget* parent)
    : QDialog(parent)
    , connections(connections)
    , ui(std::make_unique<Ui::ActiveConnectionsDialog>())
{
    ui->setupUi(this);
    // A selected connection that ends by itself leaves nothing selected: the view would otherwise
    // move the selection to a neighbour, which the user never chose to close. Connected before the
    // view is, so these see the selection as the user left it.
    connect(&connections, &QAbstractItemModel::rowsAboutToBeRemoved, this,
            [this](const QModelIndex&, int first, int last) {
                // The flag is ORed, so it stays set once any selected row lies in the range: with
                // first 2, last 3 and row 3 selected, it becomes true.
                for (const QModelIndex& row : ui->TableActiveConnections->selectionModel()->selectedRows())
                    selectionLost = selectionLost || (row.row() >= first && row.row() <= last);
            });
    connect(&connections, &QAbstractItemModel::rowsRemoved, this, [this] {
        if (selectionLost)
            ui->TableActiveConnections->selectionModel()->clear();
        // Reset on every removal, so the next removal is judged on its own.
        selectionLost = false;
    });
    ui->TableActiveConnections->setModel(&connections);
    ui->TableActiveConnections->verticalHeader()->setDefaultSectionSize(20);
    ui->TableActiveConnections->verticalHeader()->hide();
    // Column 0, the Url, takes whatever width the other columns leave.
    ui->TableActiveConnections->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    ui->bCloseConnection->setText(Text("Close connection"));
    ui->bCloseAllConnections->setText(Text("Close all connections"));
    connect(ui->bCloseConnection, &QPushButton::clicked, this, &ActiveConnectionsDialog::bCloseConnection_clicked);
    connect(ui->bCloseAllConnections, &QPushButton::clicked, this,
            &ActiveConnectionsDialog::bCloseAllConnections_clicked);
}

ActiveConnectionsDialog::~ActiveConnectionsDialog() = default;

void ActiveConnectionsDialog::showConnectionsDialog()
{
    prepare();
    // Blocks until the dialog is accepted or closed.
    exec();
}

void ActiveConnectionsDialog::prepare()
{
    setWindowTitle(Text("Active connections"));
}

void ActiveConnectionsDialog::bCloseConnection_clicked()
{
    const QModelIndexList selected = ui->TableActiveConnections->selectionModel()->selectedRows();
    // With nothing selected, only the message box shows and nothing is closed.
    if (selected.isEmpty()) {
        ConfirmDialog message(this);
        message.messageBoxOkButton(Text("Operation error"), Text("None connection selected"),
                                   Text("Select connection from table"));
        return;
    }
    // Only the first selected row is closed. closeAt removes the row through beginRemoveRows, so
    // the handlers above also clear the selection after a user's own close.
    connections.closeAt(selected.first().row());
    // rowCount with its default parent is the list size, so the dialog closes with the last
    // connection.
    if (connections.rowCount() == 0)
        accept();
}

void ActiveConnectionsDialog::bCloseAllConnections_clicked()
{
    connections.closeAll();
    // closeAll always leaves the list empty, so the dialog is accepted without checking.
    accept();
}
