#include "CardServer.h"
#include "WebServer.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName("quorvane-web-example");

    QCommandLineParser parser;
    parser.setApplicationDescription("Example web application of Quorvane: serves a page on 127.0.0.1 that lists the\n"
                                     "user's cards, changes a PIN and signs a text through the agent.");
    parser.addHelpOption();
    const QCommandLineOption port({"p", "port"}, "Port on 127.0.0.1 (0 picks a free one).", "port", "8080");
    parser.addOption(port);
    parser.process(application);
    bool ok = false;
    const quint16 number = parser.value(port).toUShort(&ok);
    if (!ok) {
        std::fprintf(stderr, "%s", parser.helpText().toUtf8().constData());
        return 2;
    }

    WebServer web;
    if (!web.listen(number)) {
        std::fprintf(stderr, "quorvane-web-example: cannot listen on 127.0.0.1:%u\n", number);
        return 1;
    }
    CardServer cards(web);
    std::printf("%s/\n", web.origin().toUtf8().constData());
    std::fflush(stdout);
    return QCoreApplication::exec();
}
