// Renders the About box, the active connections dialog, the message box, the PIN dialog, the
// question before a new server and the tray menu into PNG files, in English and German, with the offscreen platform:
// the pictures of the user guide (docs/USER-GUIDE.md).
#include "app/AgentApp.h"
#include "app/Texts.h"
#include "app/pin/PinDialog.h"
#include "app/ui/AboutDialog.h"
#include "app/ui/ActiveConnectionsDialog.h"
#include "app/ui/ConfirmDialog.h"
#include "app/ui/ConnectionListModel.h"
#include "app/ui/ConsentDialog.h"
#include "connection/ServerConnection.h"

#include <QApplication>
#include <QMenu>
#include <QPixmap>
#include <QTableView>

#include <cstdio>
#include <cstdlib>

namespace {

// Sizes the widget to its contents and applies its style before grabbing, so the picture matches
// what would be shown. QPixmap::save picks the format from the ".png" suffix of the path. Each
// outcome is printed, and the result feeds the overall exit status.
bool Save(QWidget& widget, const QString& path)
{
    widget.adjustSize();
    widget.ensurePolished();
    const QPixmap picture = widget.grab();
    const bool saved = picture.save(path);
    std::printf("%s %s\n", saved ? "wrote" : "could not write", path.toUtf8().constData());
    return saved;
}

// Builds a connection object carrying only a URL, the taviro protocol and a task, with default
// runtime parameters, so it can serve as a row of the connections table.
std::shared_ptr<ServerConnection> Worker(const char* url, const char* task)
{
    auto worker = ServerConnection::create(std::make_shared<const RuntimeParams>());
    worker->setUrl(url);
    worker->setProtocol("taviro");
    worker->setTask(task);
    return worker;
}

} // namespace

int main(int argc, char* argv[])
{
    // Must be set before QApplication is constructed, because the platform plugin is chosen during
    // that construction.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    // The first argument names the output directory; without one, pictures go to "docs" relative
    // to the working directory.
    const QString directory = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs");
    bool ok = true;
    // All widgets are built inside the loop, after that round's Texts::Install, so each set of
    // pictures uses one language.
    for (const char* language : {"en", "de"}) {
        Texts::Install(QString::fromLatin1(language));
        // For "de" this gives "-de.png", so the About box is written to <directory>/about-de.png.
        const QString suffix = QStringLiteral("-") + language + QStringLiteral(".png");

        AboutDialog about;
        about.prepare();
        // Save comes before "&& ok" so that every picture is still attempted after an earlier one
        // fails.
        ok = Save(about, directory + "/about" + suffix) && ok;

        QList<std::shared_ptr<ServerConnection>> workers {Worker("wss://cards.example.com/manage", "enrol-2291"),
                                                          Worker("wss://portal.example.org/ws/card", "pin-change-17"),
                                                          Worker("ws://127.0.0.1:8080/", "local-test")};
        ConnectionListModel model(workers);
        ActiveConnectionsDialog connections(model);
        connections.prepare();
        // Selects the second of the three rows so the picture shows a highlighted connection; this
        // relies on the dialog containing a QTableView.
        connections.findChild<QTableView*>()->selectRow(1);
        ok = Save(connections, directory + "/connections" + suffix) && ok;

        ConfirmDialog message;
        const auto text = [](const char* key) {
            return Texts::Text("ActiveConnectionsDialog", key, Texts::Missing::ShowKey);
        };
        message.prepare(text("Operation error"), text("None connection selected"),
                        text("Select connection from table"));
        ok = Save(message, directory + "/message" + suffix) && ok;

        // The texts the signing operation asks for, as it puts them together.
        PinDialog pin;
        const auto pinText = [](const char* key) { return Texts::Text("PinDialog", key, Texts::Missing::ShowKey); };
        // Three texts joined by newlines, each with its placeholders filled: %1 and %2 of the
        // first, %1 of the second, and the number 3 in the third.
        const QString description = pinText("Card %1, number %2").arg("Bank card", "8F3A21C07D5E9B46") + "\n"
                                    + pinText("Certificate holder: %1").arg("Erika Mustermann") + "\n"
                                    + pinText("Your PIN will make %1 signatures.").arg(3);
        pin.prepare(pinText("Quorvane: sign with your smart card"), description, "wss://sign.example.com",
                    pinText("Current PIN"), QString());
        ok = Save(pin, directory + "/pin" + suffix) && ok;

        ConsentDialog consent;
        consent.prepare(QUrl(QStringLiteral("wss://cards.example.com:8443/manage")), "taviro");
        ok = Save(consent, directory + "/consent" + suffix) && ok;

        QMenu menu;
        AgentApp delegate(&menu);
        delegate.setUpTray();
        delegate.didOpen(nullptr); // a live connection brings the Active connections entry
        ok = Save(menu, directory + "/menu" + suffix) && ok;
    }
    // Returns 1 if any picture of either language could not be written.
    return ok ? 0 : 1;
}
