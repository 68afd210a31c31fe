/*
 * Runs an external pinentry program as a child process on a socket pair and speaks the Assuan line
 * protocol with it, to ask for a PIN, to show a notice or to ask a row of confirmations.
 * Conversation owns the child, the parent's end of the socket and a line reader: Start spawns the
 * program and registers the socket, Set, Send and Await exchange commands and replies, and Kill
 * and Stop end the program. The conversations map and the closing flag are shared under
 * conversationsMutex. CancelRequests and CancelRequestsOf shut registered sockets down, so a
 * blocked Await reads end of output and declines, and closing makes later Starts decline until
 * AcceptRequests.
 */
#include "app/pin/PinEntryProgram.h"

#include "util/Assuan.h"
#include "util/FileIo.h"
#include "util/LogScope.h"
#include "util/Logger.h"
#include "util/Wipe.h"

#include <openssl/crypto.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <span>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

// The child gets the parent's whole environment through posix_spawn.
extern char** environ;

namespace PinEntryProgram {

namespace {

const char* const kLogName = "PinEntryProgram::GetPin()";
// Read once when a Conversation is built, so SetTimeout only reaches conversations that start
// afterwards.
std::atomic<long long> timeoutMs {PinQuestion::ANSWER_TIMEOUT.count()};

// The sockets of the conversations under way and the connections they ask for, so shutdown and a
// closing connection can end them.
std::mutex conversationsMutex;
// Keyed by socket descriptor, valued by the asking connection. An entry lives from a successful
// Start until Stop.
std::map<int, const void*> conversations;
// Set by CancelRequests and cleared by AcceptRequests, always under conversationsMutex; Start
// checks it after registering as well as before spawning.
bool closing = false;

using Clock = std::chrono::steady_clock;

// The PIN as gathered from D lines, never more than the caller's buffer can take.
struct PinBytes {
    // One byte is always kept free for the NUL that GetPin appends.
    std::array<char, PinQuestion::PIN_BUFFER_SIZE> bytes {};
    size_t length = 0;
    bool tooLong = false;
    bool hasNul = false;
    ~PinBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

    // Once a chunk would not fit, tooLong stays set and later chunks are dropped, so a cut PIN is
    // never handed on. Example with a 9-byte buffer: a length of 6 plus a 3-byte chunk gives 9,
    // which is more than 8, so the PIN is refused.
    void Append(const std::string& data)
    {
        // Checked on every chunk, even after tooLong, so both reasons for a refusal are recorded.
        if (data.find('\0') != std::string::npos)
            hasNul = true;
        if (tooLong || length + data.size() > bytes.size() - 1) {
            tooLong = true;
            return;
        }
        std::memcpy(bytes.data() + length, data.data(), data.size());
        length += data.size();
    }
};

// One conversation with one program: the child, the socket to it and the lines it sends.
class Conversation {
public:
    // Used for PIN requests and notices: it takes the global timeout and registers the asking
    // connection for cancellation.
    explicit Conversation(const std::string& program, const void* owner = nullptr)
        : program(program)
        , owner(owner)
    {
    }
    // Used for confirmations: it has its own time limit and no owner.
    Conversation(const std::string& program, std::chrono::milliseconds limit)
        : program(program)
        , limitMs(limit.count())
    {
    }
    // Every way out of a conversation unregisters the socket and reaps the child.
    ~Conversation() { Stop(); }
    Conversation(const Conversation&) = delete;
    Conversation& operator=(const Conversation&) = delete;

    // Sends each setting (a keyword and its text) and waits for its OK; a refusal is logged under
    // logName. False, with the program ended, at the first that fails.
    using Setting = std::pair<const char*, const std::string*>;
    bool Set(std::span<const Setting> settings, const char* logName)
    {
        for (const auto& [keyword, text] : settings) {
            if (!Send(keyword, *text)) {
                Kill();
                return false;
            }
            const Assuan::ReplyKind reply = Await(keyword);
            if (reply == Assuan::ReplyKind::Err)
                Logger_Log("%s.[ERROR]. PIN entry program %s refused %s.\n", logName, program.c_str(), keyword);
            // Anything but OK ends the program, including Other from a timeout or a broken line.
            // Err is logged apart because the program did answer.
            if (reply != Assuan::ReplyKind::Ok) {
                Kill();
                return false;
            }
        }
        return true;
    }

    bool Start()
    {
        // Declining before spawning saves starting a program that would be cancelled at once.
        if (Closing())
            return false;
        int ends[2];
        // SOCK_CLOEXEC keeps both ends out of other children; dup2 in the child clears that flag
        // on descriptors 0 and 1, so the program still keeps them.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            Logger_Log("%s.[ERROR]. Can not start PIN entry program %s ( %s ).\n", kLogName, program.c_str(),
                       std::strerror(errno));
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The program reads our commands on its standard input and answers on its standard output.
        posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // The child starts with nothing blocked and with default handling for these signals,
        // whatever the parent blocks or ignores, so it can be stopped and can see a closed socket.
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (const int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD})
            sigaddset(&defaults, signal);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        // posix_spawn wants mutable argument strings, so argv[0] is a copy of the path.
        std::string path = program;
        char* arguments[] = {path.data(), nullptr};
        // posix_spawn returns its error number instead of setting errno, which is why failed goes
        // to strerror.
        const int failed = ::posix_spawn(&child, program.c_str(), &actions, &attributes, arguments, environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(ends[1]);
        if (failed != 0) {
            child = -1;
            ::close(ends[0]);
            Logger_Log("%s.[ERROR]. Can not start PIN entry program %s ( %s ).\n", kLogName, program.c_str(),
                       std::strerror(failed));
            return false;
        }
        socket = ends[0];
        {
            std::lock_guard<std::mutex> lock(conversationsMutex);
            // Rechecked under the lock, because CancelRequests may have run after the first check;
            // it then cannot see this socket, so the program is killed here.
            if (!closing) {
                conversations.emplace(socket, owner);
                return true;
            }
        }
        Kill();
        Logger_Log("%s. The application is closing: PIN request declined.\n", kLogName);
        return false;
    }

    bool Send(const std::string& keyword, const std::string& text, bool quiet = false)
    {
        std::string line = keyword;
        if (!text.empty())
            line += ' ' + Assuan::Escape(text);
        // The limit is checked on the escaped line without its newline.
        if (line.size() > Assuan::MAX_COMMAND_LINE) {
            Logger_Log("%s.[ERROR]. %s for PIN entry program %s longer than %zu bytes.\n", kLogName, keyword.c_str(),
                       program.c_str(), Assuan::MAX_COMMAND_LINE);
            return false;
        }
        line += '\n';
        if (FileIo::WriteAll(socket, line, true))
            return true;
        if (!quiet)
            Logger_Log("%s.[ERROR]. PIN entry program %s ended before it answered.\n", kLogName, program.c_str());
        return false;
    }

    // Reads up to the reply that ends a command. Data lines go to pin when one is given; the
    // message of an ERR to error when one is given.
    Assuan::ReplyKind Await(const char* step, PinBytes* pin = nullptr, std::string* error = nullptr)
    {
        // Each Await call, and so each command, gets the full limit; it is not shared over the
        // conversation.
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMs);
        std::string line;
        std::string data;
        for (;;) {
            // Lines already buffered are used before polling, since one recv can bring several
            // lines.
            const Assuan::LineReader::Result result = reader.Next(line);
            if (result == Assuan::LineReader::Result::TooLong) {
                Logger_Log("%s.[ERROR]. PIN entry program %s sent a line longer than %zu bytes ( %s ).\n", kLogName,
                           program.c_str(), Assuan::MAX_LINE, step);
                return Assuan::ReplyKind::Other;
            }
            if (result == Assuan::LineReader::Result::Line) {
                const Assuan::Reply reply = Assuan::ParseReply(line);
                switch (reply.kind) {
                // Only OK and ERR end a command; status and comment lines are skipped.
                case Assuan::ReplyKind::Ok:
                case Assuan::ReplyKind::Err:
                    if (error != nullptr && reply.kind == Assuan::ReplyKind::Err)
                        *error = std::string(reply.rest);
                    WipeString(line);
                    return reply.kind;
                case Assuan::ReplyKind::Status:
                case Assuan::ReplyKind::Comment:
                    continue;
                case Assuan::ReplyKind::Data:
                    // Data with no pin to fill, for example during the greeting or a setting, is
                    // treated as a protocol error.
                    if (pin == nullptr || !Assuan::Unescape(reply.rest, data)) {
                        WipeString(line);
                        Logger_Log("%s.[ERROR]. PIN entry program %s sent data that can not be read ( %s ).\n",
                                   kLogName, program.c_str(), step);
                        return Assuan::ReplyKind::Other;
                    }
                    pin->Append(data);
                    WipeString(data);
                    WipeString(line);
                    continue;
                // Inquiries are never answered, so a program that sends one is taken not to speak
                // the protocol.
                case Assuan::ReplyKind::Inquire:
                case Assuan::ReplyKind::Other:
                    break;
                }
                Logger_Log("%s.[ERROR]. PIN entry program %s does not speak the pinentry protocol ( %s ).\n", kLogName,
                           program.c_str(), step);
                WipeString(line);
                return Assuan::ReplyKind::Other;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                Logger_Log("%s.[ERROR]. PIN entry program %s answered nothing within %lld ms ( %s ).\n", kLogName,
                           program.c_str(), limitMs, step);
                return Assuan::ReplyKind::Other;
            }
            pollfd ready {socket, POLLIN, 0};
            // Each poll waits at most 60 s, which keeps the count in int range; the loop checks
            // the deadline again after each wake-up, and EINTR just polls again.
            const int polled = ::poll(&ready, 1, static_cast<int>(std::min<long long>(left, 60000)));
            if (polled < 0 && errno != EINTR)
                return Ended(step);
            if (polled <= 0)
                continue;
            std::array<char, 512> chunk;
            const ssize_t got = ::recv(socket, chunk.data(), chunk.size(), 0);
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            // A return of 0 is end of file: the program exited or the socket was shut down by a
            // cancel.
            if (got <= 0)
                return Ended(step);
            reader.Feed(chunk.data(), static_cast<size_t>(got));
            OPENSSL_cleanse(chunk.data(), chunk.size());
        }
    }

    // Says goodbye and lets the program go; one that does not leave soon is killed.
    void Stop()
    {
        // The entry is removed before close, so a descriptor number reused by a later conversation
        // is never shut down by a cancel meant for this one.
        if (socket >= 0) {
            {
                std::lock_guard<std::mutex> lock(conversationsMutex);
                conversations.erase(socket);
            }
            Send("BYE", {}, true);
            ::shutdown(socket, SHUT_RDWR);
            ::close(socket);
            socket = -1;
        }
        if (child <= 0)
            return;
        // Polls up to 200 times 10 ms, about two seconds, for the program to leave after BYE, then
        // kills it and waits without a limit to reap it.
        for (int waited = 0; waited < 200; ++waited) {
            const pid_t gone = ::waitpid(child, nullptr, WNOHANG);
            if (gone == child || (gone < 0 && errno != EINTR)) {
                child = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(child, SIGKILL);
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        child = -1;
    }

    // A program that is still there after a failure is not waited for.
    void Kill()
    {
        // Does not reap; child keeps its value, so the later Stop collects the killed process at
        // once.
        if (child > 0)
            ::kill(child, SIGKILL);
    }

private:
    static bool Closing()
    {
        std::lock_guard<std::mutex> lock(conversationsMutex);
        if (closing)
            Logger_Log("%s. The application is closing: PIN request declined.\n", kLogName);
        return closing;
    }

    Assuan::ReplyKind Ended(const char* step)
    {
        Logger_Log("%s.[ERROR]. PIN entry program %s ended before it answered ( %s ).\n", kLogName, program.c_str(),
                   step);
        return Assuan::ReplyKind::Other;
    }

    std::string program;
    const void* owner = nullptr;
    // Member default; the second constructor overrides it.
    long long limitMs = timeoutMs.load();
    pid_t child = -1;
    int socket = -1;
    Assuan::LineReader reader;
};

} // namespace

// shutdown rather than close: the conversation still owns the descriptor and closes it in Stop.
void CancelRequests()
{
    std::lock_guard<std::mutex> lock(conversationsMutex);
    closing = true;
    // The conversation sees the end of its program's output and declines.
    for (const auto& [socket, owner] : conversations)
        ::shutdown(socket, SHUT_RDWR);
}

// Unlike CancelRequests, leaves closing alone, so later requests of other connections go on.
void CancelRequestsOf(const void* owner)
{
    std::lock_guard<std::mutex> lock(conversationsMutex);
    // The conversation sees the end of its program's output, declines and ends the program.
    for (const auto& [socket, asking] : conversations) {
        if (asking == owner)
            ::shutdown(socket, SHUT_RDWR);
    }
}

void AcceptRequests()
{
    std::lock_guard<std::mutex> lock(conversationsMutex);
    closing = false;
}

void SetTimeout(std::chrono::milliseconds timeout)
{
    timeoutMs = timeout.count();
}

namespace {

// Whether the connection asking closed: checked once the conversation is registered, so a close
// either finds the conversation or is seen here.
bool Withdrawn(const PinQuestion::PinRequest& request)
{
    // The lock orders this check with the takedown in ShowNotice, which sets done under the same
    // mutex.
    std::lock_guard<std::mutex> lock(conversationsMutex);
    return request.closed != nullptr && request.closed->load();
}

// Starts the program and gives it the request's texts; false (the program ended) when that fails.
bool Introduce(Conversation& conversation, const PinQuestion::PinRequest& request, bool prompt)
{
    if (!conversation.Start())
        return false;
    if (Withdrawn(request)) {
        Logger_Log("%s. The connection closed: PIN request withdrawn.\n", kLogName);
        conversation.Kill();
        return false;
    }
    // A pinentry greets with OK before it takes commands.
    if (conversation.Await("greeting") != Assuan::ReplyKind::Ok) {
        conversation.Kill();
        return false;
    }
    // The server's address on its own line under the description, as the dialog shows it.
    const std::string description =
        request.serverUrl.empty() ? request.description : request.description + "\n" + request.serverUrl;
    // The settings point into request and the local description, both alive until Set returns.
    std::vector<Conversation::Setting> settings = {{"SETTITLE", &request.title}, {"SETDESC", &description}};
    // Notices have no entry field, so they get no prompt.
    if (prompt)
        settings.emplace_back("SETPROMPT", &request.entryLabel);
    return conversation.Set(settings, kLogName);
}

} // namespace

bool GetPin(const std::string& program, const PinQuestion::PinRequest& request, char* pin)
{
    const LogScope scope(kLogName);
    Conversation conversation(program, request.owner);
    // kill is true where the program may be in an unknown state; otherwise Stop's BYE lets it
    // leave by itself.
    const auto declined = [&](bool kill) {
        if (kill)
            conversation.Kill();
        return false;
    };
    if (!Introduce(conversation, request, true))
        return declined(false);
    if (!conversation.Send("GETPIN", {}))
        return declined(true);
    PinBytes entered;
    const Assuan::ReplyKind reply = conversation.Await("GETPIN", &entered);
    // Any ERR to GETPIN counts as the user cancelling; the program still speaks the protocol, so
    // it is not killed.
    if (reply == Assuan::ReplyKind::Err) {
        Logger_Log("%s. The user cancelled the PIN entry.\n", kLogName);
        return declined(false);
    }
    if (reply != Assuan::ReplyKind::Ok)
        return declined(true);
    if (entered.tooLong || entered.hasNul) {
        // Cutting the PIN would log in with another one.
        Logger_Log("%s.[ERROR]. The PIN from PIN entry program %s is longer than %zu bytes or holds a NUL byte and is "
                   "refused.\n",
                   kLogName, program.c_str(), PinQuestion::PIN_BUFFER_SIZE - 1);
        return declined(false);
    }
    // length is at most the buffer size less one, so pin needs room for PIN_BUFFER_SIZE bytes, NUL
    // included.
    std::memcpy(pin, entered.bytes.data(), entered.length);
    pin[entered.length] = '\0';
    return true;
}

std::function<void()> ShowNotice(const std::string& program, const PinQuestion::PinRequest& request)
{
    // The program shows the message until the user dismisses it or the notice is taken down; the
    // conversation runs on a thread of its own and is known by that thread's state.
    struct Run {
        std::atomic<bool> done {false};
        PinQuestion::PinRequest request;
        std::thread thread;
    };
    // The thread holds only a raw pointer; the returned function owns run and joins the thread
    // before letting go of it.
    auto run = std::make_shared<Run>();
    run->request = request;
    // With run as owner, CancelRequestsOf can find this conversation; with done as closed,
    // Introduce sees a takedown that comes before registration.
    run->request.owner = run.get();
    run->request.closed = &run->done;
    try {
        // The returned function joins the thread before it lets go of run.
        run->thread = std::thread([program, run = run.get()] {
            Conversation conversation(program, run);
            if (!Introduce(conversation, run->request, false))
                return;
            // MESSAGE blocks until the user dismisses the message or the socket is shut down.
            if (conversation.Send("MESSAGE", {}))
                conversation.Await("MESSAGE");
            conversation.Kill();
        });
    } catch (const std::system_error& error) {
        // std::thread throws system_error when no thread can be started; then there is nothing to
        // take down.
        Logger_Log("%s.[ERROR]. Can not show the PIN-pad notice: %s\n", kLogName, error.what());
        return [] {};
    }
    return [run] {
        {
            std::lock_guard<std::mutex> lock(conversationsMutex);
            // Set under the lock before cancelling: either Introduce's Withdrawn sees done, or the
            // conversation is already registered and is shut down.
            run->done = true;
        }
        CancelRequestsOf(run.get());
        if (run->thread.joinable())
            run->thread.join();
    };
}

namespace {

const char* const kConfirmLogName = "PinEntryProgram::Confirm()";

} // namespace

// Returns how many questions were accepted in order before the first that was not. Example: with
// three questions, accepting the first and cancelling the second gives 1, and the third is never
// asked.
size_t ConfirmInTurn(const std::string& program, const std::vector<ConfirmRequest>& questions,
                     std::chrono::milliseconds timeout)
{
    const LogScope scope(kConfirmLogName);
    Conversation conversation(program, timeout);
    size_t yes = 0;
    if (!conversation.Start())
        return yes;
    if (conversation.Await("greeting") != Assuan::ReplyKind::Ok) {
        conversation.Kill();
        return yes;
    }
    for (const ConfirmRequest& question : questions) {
        const Conversation::Setting settings[] = {{"SETTITLE", &question.title},
                                                  {"SETDESC", &question.description},
                                                  {"SETOK", &question.ok},
                                                  {"SETCANCEL", &question.cancel}};
        // Set has already killed the program when it fails.
        if (!conversation.Set(settings, kConfirmLogName))
            return yes;
        if (!conversation.Send("CONFIRM", {})) {
            conversation.Kill();
            return yes;
        }
        std::string error;
        const Assuan::ReplyKind reply = conversation.Await("CONFIRM", nullptr, &error);
        // After ERR the program is left to Stop's BYE instead of being killed.
        if (reply == Assuan::ReplyKind::Err)
            return yes; // NOTOK, cancel or any other error: the program still speaks the protocol
        if (reply != Assuan::ReplyKind::Ok) {
            conversation.Kill();
            return yes;
        }
        ++yes;
    }
    return yes;
}

} // namespace PinEntryProgram
