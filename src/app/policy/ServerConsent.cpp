/*
 * Asks the user once for each server and protocol whether links may connect, and hands the answer
 * to every caller waiting on that pair. ask either joins an open question or opens a new one, run
 * as pinentry yes-or-no questions on a worker thread or as a ConsentDialog. Both routes end in
 * finish on the main thread, which removes the question, logs the answer, records AlwaysAllow in
 * TrustedServers and calls each waiting Done. Each question carries its own id, so an answer that
 * arrives after its question has finished or been replaced is ignored.
 */
#include "app/policy/ServerConsent.h"
#include "connection/ServerDisplay.h"

#include "app/pin/PinEntryProgram.h"
#include "app/policy/ServerText.h"
#include "app/policy/TrustedServers.h"
#include "util/Guarded.h"
#include "util/Logger.h"

#include <QGuiApplication>

#include <system_error>

namespace {

const char* const kLogName = "ServerConsent";

// Any answer other than the two allowing ones is logged as "denied".
const char* AnswerName(ConsentAnswer answer)
{
    switch (answer) {
    case ConsentAnswer::AllowOnce:
        return "allowed once";
    case ConsentAnswer::AlwaysAllow:
        return "always allowed";
    case ConsentAnswer::Deny:
        break;
    }
    return "denied";
}

} // namespace

ServerConsent::ServerConsent(QObject* parent)
    : QObject(parent)
{
    const QString platform = QGuiApplication::platformName();
    // The offscreen and minimal platforms show nothing a person can see, so dialogs count as
    // unseen there, as they do when there is no platform name.
    display = !platform.isEmpty() && platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

ServerConsent::~ServerConsent()
{
    // Nobody waits for these answers any more.
    for (auto& [key, question] : questions) {
        if (question.dialog) {
            question.dialog->disconnect(this);
            delete question.dialog;
        }
    }
    // A pinentry conversation ends within its time limit, or at once after CancelRequests.
    for (auto& [key, question] : questions) {
        if (question.asker.joinable())
            question.asker.join();
    }
}

ServerConsent::Asked ServerConsent::ask(const QUrl& address, const std::string& protocol, Done done,
                                        const QString& activation)
{
    // The key joins the server's display key and the protocol with a space, so one server asked
    // about under two protocols gets two separate questions.
    const QString key = ServerDisplay::Key(address) + QLatin1Char(' ') + QString::fromStdString(protocol);
    if (auto open = questions.find(key); open != questions.end()) {
        // At most MAX_QUESTIONS questions are open, each with at most MAX_WAITING callers; past
        // either limit TooMany is returned and done is dropped without being called.
        if (open->second.waiting.size() >= MAX_WAITING)
            return Asked::TooMany;
        open->second.waiting.push_back(std::move(done));
        return Asked::Joined;
    }
    // This test comes after the join, because a caller that joins an open question needs no way of
    // asking of its own.
    if (pinEntryProgram.empty() && !display)
        return Asked::NoOneToAsk;
    if (questions.size() >= MAX_QUESTIONS)
        return Asked::TooMany;

    Question& question = questions[key];
    // Ids start at 1 and only grow, so finish can tell a new question under a reused key from the
    // old one.
    question.id = ++lastId;
    question.address = address;
    question.protocol = protocol;
    question.waiting.push_back(std::move(done));
    const uint64_t id = question.id;
    Logger_Log("%s. Asking the user about %s (%s).\n", kLogName, ServerDisplay::Key(address).toUtf8().constData(),
               protocol.c_str());

    // A configured pinentry program is used even when a display is present.
    if (!pinEntryProgram.empty()) {
        const std::vector<PinEntryProgram::ConfirmRequest> requests =
            ConsentDialog::PinEntryQuestions(address, protocol, timeLimit);
        try {
            // The program and time limit are copied into the thread, so setters called during the
            // conversation do not change it.
            question.asker = std::thread([this, key, id, requests, program = pinEntryProgram, limit = timeLimit] {
                // Each answer asked for is an explicit yes; anything else stops at what was granted.
                ConsentAnswer answer = ConsentAnswer::Deny;
                RunGuarded("PinEntryProgram::Confirm()", [&] {
                    const size_t yes = PinEntryProgram::ConfirmInTurn(program, requests, limit);
                    // ConfirmInTurn asks the next question only after a yes: 0 yes answers give
                    // Deny, 1 gives AllowOnce, 2 or more give AlwaysAllow.
                    answer = yes >= 2   ? ConsentAnswer::AlwaysAllow
                             : yes == 1 ? ConsentAnswer::AllowOnce
                                        : ConsentAnswer::Deny;
                });
                // The destructor joins this thread, so the object is still there to take the call.
                QMetaObject::invokeMethod(
                    this, [this, key, id, answer] { finish(key, id, answer); }, Qt::QueuedConnection);
            });
        } catch (const std::system_error&) {
            // If no thread can start, the question is removed and done is never called; the caller
            // sees NoOneToAsk.
            Logger_Log("%s.[ERROR]. Can not start the thread that asks the PIN entry program.\n", kLogName);
            questions.erase(key);
            return Asked::NoOneToAsk;
        }
        return Asked::Asking;
    }

    auto* dialog = new ConsentDialog();
    // Closing the dialog must not delete it; finish or the destructor deletes it.
    dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    question.dialog = dialog;
    connect(dialog, &ConsentDialog::answered, this, [this, key, id](ConsentAnswer answer) {
        RunGuarded("ServerConsent::answered()", [&] { finish(key, id, answer); });
    });
    dialog->ask(address, protocol, timeLimit, activation);
    return Asked::Asking;
}

void ServerConsent::finish(const QString& key, uint64_t id, ConsentAnswer answer)
{
    auto open = questions.find(key);
    // A question that is already finished, or one that was replaced under the same key with a new
    // id, makes the answer stale, and it is dropped.
    if (open == questions.end() || open->second.id != id)
        return;
    // The question is moved out and erased before any Done runs, so a Done that calls ask for the
    // same key opens a new question instead of joining this one.
    Question question = std::move(open->second);
    questions.erase(open);
    if (question.asker.joinable())
        question.asker.join(); // it has handed over its answer and is ending
    if (question.dialog)
        question.dialog->deleteLater();
    const std::string server = ServerDisplay::Key(question.address).toStdString();
    Logger_Log("%s. The user %s %s (%s).\n", kLogName, AnswerName(answer), server.c_str(), question.protocol.c_str());
    // If TrustedServers::Add fails, only the log line is skipped; the waiting callers still get
    // AlwaysAllow.
    if (answer == ConsentAnswer::AlwaysAllow && TrustedServers::Add(server, question.protocol))
        Logger_Log("%s. %s (%s) is remembered in %s.\n", kLogName, server.c_str(), question.protocol.c_str(),
                   TrustedServers::FilePath().c_str());
    for (const Done& done : question.waiting)
        done(answer);
}

void ServerConsent::cancelAll()
{
    // The pointers are collected first because reject can lead to finish, which erases from
    // questions; QPointer turns null for a dialog deleted in the meantime.
    std::vector<QPointer<ConsentDialog>> dialogs;
    for (auto& [key, question] : questions)
        dialogs.push_back(question.dialog);
    for (const auto& dialog : dialogs) {
        if (dialog)
            dialog->reject();
    }
}
