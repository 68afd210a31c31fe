#pragma once

#include "app/ui/ConsentDialog.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

// Asks the user before the first connection to a server: through the pinentry program when one is
// configured, else with the dialog when there is a display; with neither nobody is asked and the
// link is refused. Links to one server and protocol while its question is open share it. Main
// thread only.
class ServerConsent : public QObject {
    Q_OBJECT
public:
    using Done = std::function<void(ConsentAnswer)>;
    enum class Asked { Asking, Joined, NoOneToAsk, TooMany };

    // Beyond these, links are refused at once instead of piling up questions.
    static constexpr size_t MAX_QUESTIONS = 8;
    static constexpr size_t MAX_WAITING = 16;

    explicit ServerConsent(QObject* parent = nullptr);
    ~ServerConsent() override;
    ServerConsent(const ServerConsent&) = delete;
    ServerConsent& operator=(const ServerConsent&) = delete;

    void setPinEntryProgram(const std::string& program) { pinEntryProgram = program; }
    // Whether dialogs can be seen; from the platform unless a test says otherwise.
    void setDisplay(bool shown) { display = shown; }
    void setTimeLimit(std::chrono::milliseconds limit) { timeLimit = limit; }

    // done is called on the main thread once the answer is known, unless the call did not return
    // Asking or Joined.
    // activation: the desktop's token for the link, handed to the dialog that asks.
    Asked ask(const QUrl& address, const std::string& protocol, Done done, const QString& activation = {});

    // Shutdown: every open dialog is answered Deny (pinentry conversations end with
    // PinEntryProgram::CancelRequests).
    void cancelAll();
    size_t openQuestions() const { return questions.size(); }

private:
    struct Question {
        uint64_t id = 0;
        QUrl address;
        std::string protocol;
        std::vector<Done> waiting;
        QPointer<ConsentDialog> dialog;
        std::thread asker;
    };

    void finish(const QString& key, uint64_t id, ConsentAnswer answer);

    std::string pinEntryProgram;
    bool display = false;
    std::chrono::milliseconds timeLimit {std::chrono::minutes(2)};
    uint64_t lastId = 0;
    std::map<QString, Question> questions;
};
