#include "InProcessServer.h"
#include "TestSupport.h"
#include "app/AgentApp.h"
#include "app/Texts.h"
#include "app/ui/AboutDialog.h"
#include "app/ui/ActiveConnectionsDialog.h"
#include "app/ui/ConfirmDialog.h"
#include "app/ui/ConnectionListModel.h"
#include "connection/ServerConnection.h"
#include "util/RuntimeParams.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

// The dialogs and the tray menu, driven as a person would: in this process, on the offscreen
// platform, against connections to a WebSocket server of the test's own.

namespace {

using InProcess::Spin;
const QString kKey = InProcess::kClientKey;

// Runs act on the modal window that opens next, once its event loop runs.
void WhenModal(const std::function<void(QWidget*)>& act)
{
    QTimer::singleShot(0, [act] {
        QWidget* modal = nullptr;
        Spin([&] { return (modal = QApplication::activeModalWidget()) != nullptr; }, 5000);
        act(modal);
    });
}

QPushButton* Button(QWidget* dialog, const char* name)
{
    return dialog->findChild<QPushButton*>(name);
}

QStringList Row(QTableView* table, int row)
{
    QStringList cells;
    for (int column = 0; column < 3; ++column)
        cells << table->model()->index(row, column).data().toString();
    return cells;
}

class Desktop : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(local.listen());
        delegate.setUpTray();
    }

    void Connect(const QString& task)
    {
        const size_t before = sockets.size();
        const qsizetype workers = delegate.workers().size();
        delegate.getUrl(QString("quorvane://addr=ws://127.0.0.1:%1/%2;protocol=taviro;task=%2;key=%3")
                            .arg(server.serverPort())
                            .arg(task, kKey));
        // The connection is listed once its hello has gone out.
        ASSERT_TRUE(Spin([&] { return sockets.size() == before + 1 && delegate.workers().size() == workers + 1; }));
    }

    QStringList MenuTexts() const
    {
        QStringList texts;
        for (const QAction* action : menu.actions())
            texts << action->text();
        return texts;
    }

    // Opens the dialog from the menu entry, lets act work on it, and returns once it has closed.
    void WithDialog(const std::function<void(QWidget*, QTableView*)>& act)
    {
        ASSERT_NE(delegate.activeConnectionsEntry(), nullptr);
        bool acted = false;
        WhenModal([&](QWidget* dialog) {
            ASSERT_NE(qobject_cast<ActiveConnectionsDialog*>(dialog), nullptr);
            act(dialog, dialog->findChild<QTableView*>("TableActiveConnections"));
            acted = true;
        });
        delegate.activeConnectionsEntry()->trigger();
        EXPECT_TRUE(acted);
    }

    int OpenServerSockets() const
    {
        int open = 0;
        for (const auto& socket : sockets)
            open += socket->state() == QAbstractSocket::ConnectedState;
        return open;
    }

    TestSupport::LogCapture log;
    InProcess::Server local;
    QWebSocketServer& server = local.server;
    std::vector<std::unique_ptr<QWebSocket>>& sockets = local.sockets;
    QMenu menu;
    AgentApp delegate {&menu};
};

} // namespace

TEST_F(Desktop, TrayMenuHasAboutAndQuitAndActiveConnectionsWhileConnectionsLive)
{
    EXPECT_EQ(MenuTexts(), (QStringList {"About...", "Trusted servers...", "Quit"}));
    Connect("one");
    Connect("two");
    EXPECT_EQ(MenuTexts(), (QStringList {"Active connections", "About...", "Trusted servers...", "Quit"}));
    sockets[0]->close();
    sockets[1]->close();
    ASSERT_TRUE(Spin([&] { return delegate.workers().isEmpty(); }));
    EXPECT_EQ(MenuTexts(), (QStringList {"About...", "Trusted servers...", "Quit"}));

    // Quit begins the shutdown: a link that arrives now starts no connection.
    delegate.quitEntry()->trigger();
    delegate.getUrl(QString("quorvane://addr=ws://127.0.0.1:%1/;protocol=taviro;task=late;key=%2")
                        .arg(server.serverPort())
                        .arg(kKey));
    EXPECT_TRUE(delegate.workers().isEmpty());
    // The shutdown runs to its end here, not in a later test.
    EXPECT_TRUE(Spin([&] { return log.text().find("Application terminated\n") != std::string::npos; }));
}

TEST_F(Desktop, ClosingTheOnlyConnectionEmptiesTheListClosesTheDialogAndRemovesTheEntry)
{
    Connect("only");
    WithDialog([](QWidget* dialog, QTableView* table) {
        EXPECT_EQ(dialog->windowTitle(), "Active connections");
        EXPECT_EQ(table->model()->headerData(0, Qt::Horizontal).toString(), "Server address");
        table->selectRow(0);
        Button(dialog, "bCloseConnection")->click();
    });
    EXPECT_TRUE(delegate.workers().isEmpty());
    EXPECT_EQ(delegate.activeConnectionsEntry(), nullptr);
    EXPECT_EQ(MenuTexts(), (QStringList {"About...", "Trusted servers...", "Quit"}));
    EXPECT_TRUE(Spin([&] { return OpenServerSockets() == 0; }));
}

TEST_F(Desktop, ClosingTheSecondOfThreeMovesTheThirdUpAndKeepsTheDialogOpen)
{
    Connect("first");
    Connect("second");
    Connect("third");
    WithDialog([&](QWidget* dialog, QTableView* table) {
        ASSERT_EQ(table->model()->rowCount(), 3);
        EXPECT_EQ(Row(table, 1)[2], "second");
        table->selectRow(1);
        Button(dialog, "bCloseConnection")->click();
        EXPECT_TRUE(dialog->isVisible());
        ASSERT_EQ(table->model()->rowCount(), 2);
        EXPECT_EQ(Row(table, 0)[2], "first");
        EXPECT_EQ(Row(table, 1),
                  (QStringList {QString("ws://127.0.0.1:%1").arg(server.serverPort()), "taviro", "third"}));
        dialog->close(); // the window's close control: closes no connection
    });
    ASSERT_EQ(delegate.workers().size(), 2);
    EXPECT_NE(delegate.activeConnectionsEntry(), nullptr);
    EXPECT_TRUE(Spin([&] { return OpenServerSockets() == 2; }));
}

TEST_F(Desktop, CloseConnectionWithoutASelectionShowsTheMessageBoxAndChangesNothing)
{
    Connect("one");
    Connect("two");
    WithDialog([&](QWidget* dialog, QTableView* table) {
        table->clearSelection();
        bool shown = false;
        WhenModal([&](QWidget* box) {
            ASSERT_NE(qobject_cast<ConfirmDialog*>(box), nullptr);
            EXPECT_EQ(box->windowTitle(), "Cannot close a connection");
            EXPECT_EQ(box->findChild<QLabel*>("panelConfirmLabel1")->text(), "No connection is selected.");
            EXPECT_EQ(box->findChild<QLabel*>("panelConfirmLabel2")->text(), "Select a connection in the table first.");
            QTest::keyClick(box, Qt::Key_Return);
            shown = true;
        });
        Button(dialog, "bCloseConnection")->click();
        EXPECT_TRUE(shown);
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(table->model()->rowCount(), 2);
        Button(dialog, "bCloseAllConnections")->click();
    });
    EXPECT_TRUE(delegate.workers().isEmpty());
    EXPECT_EQ(delegate.activeConnectionsEntry(), nullptr);
    EXPECT_TRUE(Spin([&] { return OpenServerSockets() == 0; }));
}

TEST_F(Desktop, TheTableFollowsConnectionsThatEndOrBeginWhileTheDialogShows)
{
    Connect("stays");
    Connect("leaves");
    WithDialog([&](QWidget* dialog, QTableView* table) {
        table->selectRow(1);
        sockets[1]->close(); // the server ends the selected connection
        ASSERT_TRUE(Spin([&] { return table->model()->rowCount() == 1; }));
        EXPECT_TRUE(table->selectionModel()->selectedRows().isEmpty());
        Connect("arrives");
        EXPECT_EQ(table->model()->rowCount(), 2);
        EXPECT_EQ(Row(table, 1)[2], "arrives");
        // Nothing is selected, so nothing is closed: the message box says so.
        WhenModal([](QWidget* box) { QTest::keyClick(box, Qt::Key_Escape); });
        Button(dialog, "bCloseConnection")->click();
        EXPECT_EQ(table->model()->rowCount(), 2);
        dialog->close();
    });
    EXPECT_EQ(delegate.workers().size(), 2);
}

TEST_F(Desktop, AboutIsOneDialogShownAsOftenAsAskedInTheLocalesLanguage)
{
    AboutDialog* about = delegate.aboutDialog();
    for (int showing = 0; showing < 2; ++showing) {
        bool shown = false;
        WhenModal([&](QWidget* dialog) {
            EXPECT_EQ(dialog, about);
            EXPECT_EQ(dialog->windowTitle(), "About Quorvane");
            EXPECT_EQ(about->versionLine(), "Version 1.0.0");
            QTest::keyClick(dialog, Qt::Key_Return); // OK
            shown = true;
        });
        delegate.aboutEntry()->trigger();
        EXPECT_TRUE(shown);
        EXPECT_EQ(delegate.aboutDialog(), about);
    }

    Texts::Install("de_DE");
    WhenModal([&](QWidget* dialog) {
        EXPECT_EQ(dialog->windowTitle(), QString::fromUtf8("Über Quorvane"));
        EXPECT_EQ(about->versionLine(), "Version 1.0.0");
        dialog->close();
    });
    delegate.aboutEntry()->trigger();
    Texts::Install("en");
}

TEST(Texts, AKeyWithoutTranslationShowsTheKeyOrNothingAsItsPlaceSays)
{
    using Texts::Missing;
    EXPECT_EQ(Texts::Text("ActiveConnectionsDialog", "Close connection", Missing::ShowKey), "Close connection");
    EXPECT_EQ(Texts::Text("ActiveConnectionsDialog", "No such key", Missing::ShowKey), "No such key");
    EXPECT_EQ(Texts::Text("AgentApp", "No such key", Missing::ShowEmpty), "");
    // A locale without a catalogue of its own gets English.
    Texts::Install("ja_JP");
    EXPECT_EQ(Texts::Text("AboutDialog", "About version version", Missing::ShowEmpty), "Version");
    Texts::Install("en");
}
