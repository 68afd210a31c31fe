/*
 * Drives the signer protocol against a loopback server. The agent signs on a PKCS#11 double
 * holding one EC key and certificate, and asks for the PIN through a shell pinentry written into a
 * temporary directory. StartAgent must run before Connect. The programs directory is shared: the
 * pinentry appends to files there, and the tests read them to see how often it started and what it
 * was shown. The tests check refusals made before any PIN question, the question's text,
 * cancellation and process cleanup on close, and the module timeout across a long request.
 */
#include "AgentHarness.h"
#include "CertificateFactory.h"
#include "TestServer.h"
#include "util/Base64Utils.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <sstream>
#include <sys/stat.h>

// Signing servers that ask for too much, lie about where they are or walk away mid-request, with
// the agent asking a pinentry program of the test and signing on the PKCS#11 double.

using namespace TestSupport;

namespace {

// Parses an answer; text that is not a JSON object gives an empty object.
QJsonObject Answer(const QString& text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

// Base64 of length copies of fill. Hash(32) has the size of a SHA-256 value, Hash(20) that of a
// SHA1 value.
std::string Hash(size_t length, unsigned char fill = 0x42)
{
    const std::vector<unsigned char> bytes(length, fill);
    return Base64Utils::Encode(bytes.data(), bytes.size());
}

int Count(const std::string& text, const std::string& part)
{
    int count = 0;
    // Each search resumes after the whole match, so hits never overlap: Count("aaaa", "aa") is 2.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

class HostileSigner : public testing::Test {
protected:
    // waits: the program never answers GETPIN (it reads until the agent ends the conversation).
    void StartAgent(bool waits, const std::string& doubleConfig = {}, const std::string& extraKeys = {})
    {
        const std::string dir = programs.path().string();
        // A waiting pinentry reads one more line and exits, so GETPIN is never answered. The other
        // kind empties the given file, then answers with PIN 1234 and OK.
        const std::string answer = waits ? "read -r _; exit 0" : ": > " + dir + "/given; echo 'D 1234'; echo OK";
        // Each SETDESC line is appended to descriptions, and each start appends the program's PID
        // to started. The tests thus have a record of what was asked and of every process.
        WritePinEntryProgram(programs.path() / "pinentry",
                             "    SETDESC*) printf '%s\\n' \"$line\" >> " + dir
                                 + "/descriptions; echo OK ;;\n"
                                   "    GETPIN) "
                                 + answer + " ;;\n",
                             {}, "echo $$ >> " + dir + "/started\n");
        // The certificate and the private key share ID 02 on token 0012, which ties the key to the
        // certificate sent in each request.
        WriteFile(programs.path() / "double.json",
                  R"({"slots":[{"id":1,"token":{"serial":"0012","label":"Bank card","objects":[)"
                  R"({"class":"certificate","id":"02","value":")"
                      + ToHex(certificate) + R"("},{"class":"private_key","key_type":"ec","id":"02"}]}}]})");
        // Points the signer protocol at the double and sets the pinentry path; extraKeys are
        // appended after the PinEntryProgram key.
        const std::string signer = "<key>ProtocolSigner</key><dict><key>PKCS11Providers</key><array><dict>"
                                   "<key>Provider</key><string>" PKCS11_DOUBLE_PATH "</string></dict></array></dict>"
                                   "<key>PinEntryProgram</key><string>"
                                   + dir + "/pinentry</string>" + extraKeys;
        agent = std::make_unique<Agent>(ModuleConfiguration(PKCS11_DOUBLE_PATH, signer));
        agent->setEnv("PKCS11_DOUBLE_DESCRIPTION", QString::fromStdString(dir + "/double.json"));
        agent->setEnv("PKCS11_DOUBLE_CONFIG", QString::fromStdString(doubleConfig));
        agent->start();
    }

    TestServer::Connection& Connect(const QString& address, const QString& task)
    {
        const size_t index = server.connectionCount();
        // The address goes into the link unchanged, so a test can pass any URL, including one with
        // user information.
        EXPECT_EQ(agent->deliver(QString("quorvane://addr=%1;protocol=signer;task=%2").arg(address, task)), 0);
        EXPECT_TRUE(server.waitForMessages(index, 1)) << "no hello";
        return server.connection(index);
    }

    QString Local(const char* path = "/sign") const
    {
        return QString("ws://127.0.0.1:%1%2").arg(server.port()).arg(path);
    }

    std::string SignRequest(const char* hashType, const std::vector<std::string>& hashes) const
    {
        std::string list;
        for (const std::string& hash : hashes)
            list += (list.empty() ? "\"" : ",\"") + hash + "\"";
        // The certificate is sent in Base64 and the hashes as a JSON array: hashes h1 and h2
        // become "h1","h2".
        return R"({"command":"sign_hash","certificate":")" + Base64Utils::Encode(certificate.data(), certificate.size())
               + R"(","hash_type":")" + hashType + R"(","hashes":[)" + list + "]}";
    }

    std::vector<long> StartedPrograms() const
    {
        std::vector<long> pids;
        // Reads every PID the pinentry wrappers appended, stopping at the first token that is not
        // a number.
        std::istringstream lines(ReadFile(programs.path() / "started"));
        for (long pid = 0; lines >> pid;)
            pids.push_back(pid);
        return pids;
    }

    // Signal 0 only probes. Success, or any failure other than ESRCH such as EPERM, means the
    // process still exists; errno is read only when kill failed.
    static bool Alive(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH; }

    TempDir programs;
    TestServer server;
    std::unique_ptr<Agent> agent;
    // A new certificate over a fresh P-256 key for each test, used both in the double's token and
    // in every sign request.
    const Bytes certificate = MakeCertificateFor(MakeEcKey("prime256v1").spki, "Erika Mustermann", false);
};

} // namespace

TEST_F(HostileSigner, TooManyOrMisfitHashesAreRefusedAndTheQuestionTellsTheTruth)
{
    StartAgent(false);
    // The text before "@" is user information: the connection goes to 127.0.0.1.
    TestServer::Connection& connection =
        Connect(QString("ws://sign.bank-example.de:443@127.0.0.1:%1/sign").arg(server.port()), "truth");

    struct Case {
        const char* hashType;
        std::vector<std::string> hashes;
        const char* comment;
    };
    const char* const misfit = "Paramter <hashes> holds a hash whose length does not match <hash_type>.";
    // One case per rule: 1001 hashes, one over the cap, then lengths that do not fit their type.
    // These include an empty hash and a list mixing a 32-byte and a 20-byte value.
    const std::vector<Case> refused = {
        {"SHA-256", std::vector<std::string>(1001, Hash(32)), "Paramter <hashes> holds more than 1000 hashes."},
        {"SHA1", {Hash(127)}, misfit},
        {"SHA1", {""}, misfit},
        {"SHA-256", {Hash(32), Hash(20)}, misfit},
        {"SHA-384", {Hash(32)}, misfit},
        {"SHA-512", {Hash(63)}, misfit},
    };
    // Index 0 is the hello, so the first answer is at 1, and each pass raises the count before
    // waiting.
    qsizetype expected = 1;
    for (const Case& c : refused) {
        connection.send(QString::fromStdString(SignRequest(c.hashType, c.hashes)));
        ASSERT_TRUE(server.waitForMessages(0, ++expected));
        const QJsonObject answer = Answer(connection.messages.last());
        EXPECT_EQ(answer.value("status"), "invalid_parameter") << c.hashType;
        EXPECT_EQ(answer.value("comment"), c.comment) << c.hashType;
    }
    // Refusals come before the PIN question, so no pinentry may have started.
    EXPECT_TRUE(StartedPrograms().empty()) << "a refused request started the pinentry";

    connection.send(QString::fromStdString(SignRequest("SHA-256", {Hash(32, 1), Hash(32, 2), Hash(32, 3)})));
    ASSERT_TRUE(server.waitForMessages(0, ++expected));
    const QJsonObject signedAnswer = Answer(connection.messages.last());
    EXPECT_EQ(signedAnswer.value("status"), "ok");
    EXPECT_EQ(signedAnswer.value("result").toArray().size(), 3);

    const std::string description = ReadFile(programs.path() / "descriptions");
    // One question for the three hashes. It shows the real host rather than the user-information
    // text, plus the holder, the signature count and the card.
    EXPECT_EQ(Count(description, "SETDESC"), 1) << description;
    EXPECT_NE(description.find("ws://127.0.0.1:" + std::to_string(server.port())), std::string::npos) << description;
    EXPECT_EQ(description.find("bank-example"), std::string::npos) << description;
    EXPECT_NE(description.find("Certificate holder: Erika Mustermann"), std::string::npos) << description;
    EXPECT_NE(description.find("Your PIN will make 3 signatures."), std::string::npos) << description;
    EXPECT_NE(description.find("Card Bank card, number 0012"), std::string::npos) << description;
}

TEST_F(HostileSigner, ClosedConnectionsEndTheirPinEntryAndTheirWaitingQuestions)
{
    StartAgent(true);
    TestServer::Connection& first = Connect(Local(), "first");
    TestServer::Connection& second = Connect(Local(), "second");
    // Three requests on each connection, six in all, against a pinentry that never answers.
    for (TestServer::Connection* connection : {&first, &second}) {
        for (int i = 0; i < 3; ++i)
            connection->send(QString::fromStdString(SignRequest("SHA-256", {Hash(32)})));
    }
    ASSERT_TRUE(WaitUntil([&] { return !StartedPrograms().empty(); }));
    // All six under way before the connections close: a message still queued then is dropped
    // unanswered, since nobody is left to answer.
    ASSERT_TRUE(WaitUntil([&] { return Count(agent->logText(), "Correct sign_hash command arrived") == 6; }))
        << agent->logText();
    // One question at a time: the others wait for the signing lock, not in pinentry processes.
    EXPECT_EQ(StartedPrograms().size(), 1u);

    // Closing both connections must cancel the request at the pinentry as well as those waiting
    // for the lock.
    first.socket->close();
    second.socket->close();
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::string log = agent->logText();
            // Every request is answered, as cancelled: at the pinentry or before it was asked.
            return Count(log, R"(Sending response -> { "status": "user_cancelled")") == 6;
        },
        20000))
        << agent->logText();
    // Every PID ever started must be gone, so no pinentry outlives its connection.
    ASSERT_TRUE(WaitUntil([&] {
        for (const long pid : StartedPrograms()) {
            if (Alive(pid))
                return false;
        }
        return true;
    })) << "a pinentry program outlived its connection";
    // Six requests and two cancellations left at most two pinentry starts.
    EXPECT_LE(StartedPrograms().size(), 2u);
}

// The stuck-module guard watches each call: a long request whose calls each return in time is
// never cut off, here 1,000 signatures of 10 ms each against a 2 s bound.
TEST_F(HostileSigner, ALongRequestThatKeepsMakingProgressIsNeverTakenForAStalledModule)
{
    StartAgent(false, "sign_delay_ms=10", "<key>ModuleTimeout</key><integer>2</integer>");
    TestServer::Connection& connection = Connect(Local(), "long");
    connection.send(QString::fromStdString(SignRequest("SHA-256", std::vector<std::string>(1000, Hash(32)))));
    // 1000 hashes at 10 ms take at least 10 s, well beyond the 2 s bound; the wait allows 60 s.
    ASSERT_TRUE(server.waitForMessages(0, 2, 60000)) << agent->logText();
    const QJsonObject answer = QJsonDocument::fromJson(connection.messages.at(1).toUtf8()).object();
    EXPECT_EQ(answer.value("status").toString().toStdString(), "ok")
        << connection.messages.at(1).left(300).toStdString();
    EXPECT_EQ(answer.value("result").toArray().size(), 1000);
    // No "Marked unresponsive" line: the guard never fired during the whole request.
    EXPECT_EQ(agent->logText().find("Marked unresponsive"), std::string::npos);
}

TEST_F(HostileSigner, AConnectionClosedMidSigningStopsTheSignatures)
{
    // 20 ms per signature makes 500 hashes last at least 10 s, which leaves time to close mid-run.
    StartAgent(false, "sign_delay_ms=20");
    TestServer::Connection& connection = Connect(Local(), "walks-away");
    connection.send(QString::fromStdString(SignRequest("SHA-256", std::vector<std::string>(500, Hash(32)))));
    // Closing only after the PIN is approved puts the close inside the signing loop, not before
    // it.
    ASSERT_TRUE(agent->waitForLog("Digital signature request approved. PIN code entered.\n"));
    connection.socket->close();
    ASSERT_TRUE(agent->waitForLog("Connection closed. Signing stopped before hash ( ", 20000)) << agent->logText();
    // The all-done line would mean every hash was signed despite the close.
    EXPECT_EQ(agent->logText().find("C_Sign() ok for all"), std::string::npos);
}
