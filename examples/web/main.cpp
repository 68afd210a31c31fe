/*
 * Starts the example web application. It reads a port and a CA file from the command line, loads
 * the CA certificates, binds the web server to loopback, then builds the card server over both and
 * runs the Qt event loop. Trust must load and the server must listen before CardServer is made,
 * and the origin printed comes only after listen, since port 0 picks a free port. A bad port exits
 * with 2, and a bad CA file or an unbindable port exits with 1.
 */
#include "CardServer.h"
#include "CertificateTrust.h"
#include "WebServer.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>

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
    // Where scripts/demo-card leaves the demo CA, in the demo home that the demo's scripts run with.
    const QCommandLineOption anchors(
        "ca", "CA certificates (PEM) whose certificates the server accepts for signing (default: $HOME/ca.pem).",
        "file", QDir::home().filePath("ca.pem"));
    parser.addOption(anchors);
    parser.process(application);
    bool ok = false;
    // toUShort fails on text that is not a number and on values above 65535, such as "70000",
    // which lead to the help text and exit code 2.
    const quint16 number = parser.value(port).toUShort(&ok);
    if (!ok) {
        std::fprintf(stderr, "%s", parser.helpText().toUtf8().constData());
        return 2;
    }

    CertificateTrust trust;
    QString error;
    if (!trust.Load(parser.value(anchors), error)) {
        std::fprintf(stderr, "quorvane-web-example: %s (scripts/demo-card makes the demo CA; see --ca)\n",
                     error.toUtf8().constData());
        return 1;
    }
    WebServer web;
    if (!web.listen(number)) {
        std::fprintf(stderr, "quorvane-web-example: cannot listen on 127.0.0.1:%u\n", number);
        return 1;
    }
    CardServer cards(web, trust);
    // The printed origin carries the port actually bound, so with --port 0 this line is where the
    // chosen port shows.
    std::printf("%s/\n", web.origin().toUtf8().constData());
    // Flushed here because exec does not return until the application quits.
    std::fflush(stdout);
    return QCoreApplication::exec();
}
