// Renders the About box, the active connections dialog, the message box, the PIN dialog, the
// question before a new server and the tray menu into PNG files, in English and German, with the offscreen platform:
// the pictures of the user guide (docs/USER-GUIDE.md).
#include "app/AppDelegate.h"
#include "app/ConnectionListModel.h"
#include "app/PanelAboutController.h"
#include "app/PanelActiveConnectionsController.h"
#include "app/PanelConfirmController.h"
#include "app/PanelConsentController.h"
#include "app/PanelVerifyCredentialController.h"
#include "app/Texts.h"
#include "connection/WebSocketKOVIA.h"

#include <QApplication>
#include <QMenu>
#include <QPixmap>
#include <QTableView>

#include <cstdio>
#include <cstdlib>

namespace {

bool Save(QWidget& widget, const QString& path)
{
    widget.adjustSize();
    widget.ensurePolished();
    const QPixmap picture = widget.grab();
    const bool saved = picture.save(path);
    std::printf("%s %s\n", saved ? "wrote" : "could not write", path.toUtf8().constData());
    return saved;
}

std::shared_ptr<WebSocketKOVIA> Worker(const char* url, const char* task)
{
    auto worker = WebSocketKOVIA::create();
    worker->setUrl(url);
    worker->setProtocol("taviro");
    worker->setTask(task);
    return worker;
}

} // namespace

int main(int argc, char* argv[])
{
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    const QString directory = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs");
    bool ok = true;
    for (const char* language : {"en", "de"}) {
        Texts::Install(QString::fromLatin1(language));
        const QString suffix = QStringLiteral("-") + language + QStringLiteral(".png");

        PanelAboutController about;
        about.prepare();
        ok = Save(about, directory + "/about" + suffix) && ok;

        QList<std::shared_ptr<WebSocketKOVIA>> workers {Worker("wss://cards.example.com/manage", "enrol-2291"),
                                                        Worker("wss://portal.example.org/ws/card", "pin-change-17"),
                                                        Worker("ws://127.0.0.1:8080/", "local-test")};
        ConnectionListModel model(workers);
        PanelActiveConnectionsController connections(model);
        connections.prepare();
        connections.findChild<QTableView*>()->selectRow(1);
        ok = Save(connections, directory + "/connections" + suffix) && ok;

        PanelConfirmController message;
        const auto text = [](const char* key) {
            return Texts::Text("PanelActiveConnectionsController", key, Texts::Missing::ShowKey);
        };
        message.prepare(text("Operation error"), text("None connection selected"),
                        text("Select connection from table"));
        ok = Save(message, directory + "/message" + suffix) && ok;

        // The texts the signing operation asks for, as it puts them together.
        PanelVerifyCredentialController pin;
        const auto pinText = [](const char* key) {
            return Texts::Text("PanelVerifyCredentialController", key, Texts::Missing::ShowKey);
        };
        const QString description = pinText("Card %1, number %2").arg("Bank card", "8F3A21C07D5E9B46") + "\n"
                                    + pinText("Certificate holder: %1").arg("Erika Mustermann") + "\n"
                                    + pinText("Your PIN will make %1 signatures.").arg(3);
        pin.prepare(pinText("Quorvane: sign with your smart card"), description, "wss://sign.example.com",
                    pinText("Current PIN"), QString());
        ok = Save(pin, directory + "/pin" + suffix) && ok;

        PanelConsentController consent;
        consent.prepare(QUrl(QStringLiteral("wss://cards.example.com:8443/manage")), "taviro");
        ok = Save(consent, directory + "/consent" + suffix) && ok;

        QMenu menu;
        AppDelegate delegate(&menu);
        delegate.awakeFromNib();
        delegate.didOpen(nullptr); // a live connection brings the Active connections entry
        ok = Save(menu, directory + "/menu" + suffix) && ok;
    }
    return ok ? 0 : 1;
}
