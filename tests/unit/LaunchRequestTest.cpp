/*
 * Tests how LaunchRequest::Parse splits a launch link into its parts and how MaskKeys hides key
 * values, then how AgentApp::getUrl refuses bad links, reading each outcome from the captured log.
 * The Parse cases cover splitting pieces on ';', handling duplicates and repairing an address that
 * lacks ':' before its "//". The refusal cases check that getUrl runs its checks in a fixed order,
 * logs only the first failure and starts no worker. The last test shuts the app down, pumps the Qt
 * event loop until termination is logged, and checks that later links are dropped without being
 * read.
 */
#include "app/launch/LaunchRequest.h"
#include "TestSupport.h"
#include "app/AgentApp.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Only the 32-byte key passes the taviro key check; the 31- and 33-byte keys sit just below and
// above that length.
const std::string kKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="; // 32 bytes
const std::string kKey31 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=="; // 31 bytes
const std::string kKey33 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g"; // 33 bytes

// Maps an unset optional to <unset>, so an empty value and an absent one compare differently.
std::string Opt(const std::optional<std::string>& value)
{
    return value ? *value : "<unset>";
}

} // namespace

TEST(LaunchRequestParse, PiecesMarkersAndAddressRepair)
{
    const struct {
        const char* link;
        const char* url;
        const char* protocol;
        const char* task;
        size_t keys;
    } cases[] = {
        {"quorvane://addr=wss://h:1/p;protocol=taviro;task=T;key=K", "wss://h:1/p", "taviro", "T", 1},
        {"quorvane://task=T;key=K;protocol=taviro;addr=wss://h/p", "wss://h/p", "taviro", "T", 1},
        {"anything:addr=wss//h:1/p", "wss://h:1/p", "<unset>", "<unset>", 0},
        {"addr=//h/p", "://h/p", "<unset>", "<unset>", 0},
        {"addr=h", "<unset>", "<unset>", "<unset>", 0},
        {"addr=wss://a;addr=h", "wss://a", "<unset>", "<unset>", 0}, // no "//": the piece is ignored
        {"addr=wss://a;addr=ws://b", "ws://b", "<unset>", "<unset>", 0},
        {"x=1addr=wss://h", "wss://h", "<unset>", "<unset>", 0},
        {"task=addr=wss://h", "wss://h", "<unset>", "<unset>", 0}, // "addr=" is tested first
        {"protocol=;task=", "<unset>", "", "", 0},
        {";;protocol=taviro;;", "<unset>", "taviro", "<unset>", 0},
        {"key=a;key=b", "<unset>", "<unset>", "<unset>", 2},
        {"task=a%20b\"c", "<unset>", "<unset>", "a%20b\"c", 0}, // no unescaping
    };
    for (const auto& c : cases) {
        // The last two arguments are the echo-server switch and its address; with the switch off,
        // the address is ignored.
        const LaunchRequest request = LaunchRequest::Parse(c.link, false, "ignored");
        EXPECT_EQ(Opt(request.url), c.url) << c.link;
        EXPECT_EQ(Opt(request.protocol), c.protocol) << c.link;
        EXPECT_EQ(Opt(request.task), c.task) << c.link;
        EXPECT_EQ(request.keys.size(), c.keys) << c.link;
    }
}

TEST(LaunchRequestParse, EchoServerOverrideReplacesEveryAddressPiece)
{
    // With the override on, any link that has an addr piece gets the echo address, even an invalid
    // one such as addr=h. A link without an addr piece still has no address.
    EXPECT_EQ(Opt(LaunchRequest::Parse("addr=wss://h/p;task=t", true, "ws://127.0.0.1:9").url), "ws://127.0.0.1:9");
    EXPECT_EQ(Opt(LaunchRequest::Parse("addr=h", true, "ws://echo").url), "ws://echo");
    EXPECT_EQ(Opt(LaunchRequest::Parse("task=t", true, "ws://echo").url), "<unset>");
}

TEST(LaunchRequestParse, MaskHidesEveryKeyValue)
{
    // The value of every piece whose name ends in key, xkey included, becomes 20 x's whatever its
    // length, even when it is empty.
    EXPECT_EQ(LaunchRequest::MaskKeys("quorvane://addr=wss://h;key=SECRET;task=t;xkey=OTHER"),
              "quorvane://addr=wss://h;key=xxxxxxxxxxxxxxxxxxxx;task=t;xkey=xxxxxxxxxxxxxxxxxxxx");
    EXPECT_EQ(LaunchRequest::MaskKeys("addr=wss://h;task=t"), "addr=wss://h;task=t");
    EXPECT_EQ(LaunchRequest::MaskKeys("key=;"), "key=xxxxxxxxxxxxxxxxxxxx;");
}

// Launch requests refused before any connection is tried, as the log tells them.
class LaunchRequestRefusal : public testing::Test {
protected:
    // Runs one link through getUrl under a fresh log capture and returns every record it wrote.
    std::vector<std::string> Handle(const std::string& link)
    {
        TestSupport::LogCapture log;
        delegate.getUrl(QString::fromStdString(link));
        return log.records();
    }

    // Fills a message pattern with the delegate's address and the method name, matching the %p and
    // %s the app writes, so whole lines can be compared exactly.
    std::string Line(const char* format)
    {
        char line[512];
        std::snprintf(line, sizeof line, format, static_cast<void*>(&delegate), "APPDelegate::getUrl()");
        return line;
    }

    // A real AgentApp with no parent, whose getUrl and workers() are called directly.
    AgentApp delegate {nullptr};
};

TEST_F(LaunchRequestRefusal, ChecksInOrderWithTheirMessages)
{
    // The base link has an address and a task but no protocol or key; each row adds what its check
    // needs.
    const std::string base = "quorvane://addr=wss://h:1/p;task=T";
    const struct {
        std::string link;
        const char* message;
    } cases[] = {
        {"quorvane://addr=wss://h/p;task=T;key=" + kKey32, "[ERROR]. (%p)%s.Protocol must be present in request !\n"},
        {"quorvane://addr=wss://h/p;protocol=taviro;key=" + kKey32,
         "[ERROR]. (%p)%s.Task id must be present in request !\n"},
        {"quorvane://addr=h;protocol=taviro;task=T;key=" + kKey32,
         "[ERROR]. (%p)%s. Server address must be present in request !\n"},
        {base + ";protocol=", "[ERROR]. (%p)%s.Unknown protocol -> \n"},
        {base + ";protocol=Taviro;key=" + kKey32, "[ERROR]. (%p)%s.Unknown protocol -> Taviro\n"},
        {base + ";protocol=signer;key=" + kKey32, "[ERROR]. (%p)%s.Unsupported protocol -> signer\n"},
        {base + ";protocol=signer", "[ERROR]. (%p)%s.Unsupported protocol -> signer\n"}, // protocol before key
        {base + ";protocol=taviro", "[ERROR]. (%p)%s.Client key must be present in taviro protocol !\n"},
        {base + ";protocol=taviro;key=" + kKey31, "[ERROR]. (%p)%s.Incorrect client key passed in taviro protocol !\n"},
        {base + ";protocol=taviro;key=" + kKey33, "[ERROR]. (%p)%s.Incorrect client key passed in taviro protocol !\n"},
        {base + ";protocol=taviro;key=" + kKey31 + ";key=" + kKey32,
         "[ERROR]. (%p)%s.Incorrect client key passed in taviro protocol !\n"},
        // DecodedLen says 32, but foreign characters inside make it no key.
        {base + ";protocol=taviro;key=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAA!AAAAAAAAAAAA=",
         "[ERROR]. (%p)%s.Incorrect client key passed in taviro protocol !\n"},
        {base + ";protocol=taviro;key=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
         "[ERROR]. (%p)%s.Incorrect client key passed in taviro protocol !\n"},
    };
    // The rows follow the check order: protocol present, task present, address valid, protocol
    // known (case-sensitive, so Taviro is unknown), protocol supported, key present, key exactly
    // 32 bytes. A row that fails two checks reports only the earlier one; for example, signer
    // without a key is reported as unsupported.
    for (const auto& c : cases) {
        const auto records = Handle(c.link);
        // Only the first failing check is reported, naming its reason, and nothing is started.
        std::vector<std::string> errors;
        for (const auto& record : records) {
            if (record.find("[ERROR]") != std::string::npos)
                errors.push_back(record);
        }
        // Expects exactly one error line per link and no started worker.
        EXPECT_EQ(errors, std::vector<std::string> {Line(c.message)}) << c.link;
        EXPECT_TRUE(delegate.workers().isEmpty());
    }
}

TEST_F(LaunchRequestRefusal, RequestLineMasksTheKeyAndShowsTheRepairedAddress)
{
    // The key comes first and the address lacks its ':'. The request line must mask the key both
    // in the full link and in the Key line, while the Server address line shows the repaired form
    // and the task is printed raw.
    const auto records = Handle("quorvane://key=" + kKey31 + ";addr=wss//h:8443/p;protocol=taviro;task=T\"1");
    char expected[1024];
    std::snprintf(expected, sizeof expected,
                  "(%p)%sDetect incomming request : \n\nFull url        -> quorvane://key=xxxxxxxxxxxxxxxxxxxx;"
                  "addr=wss//h:8443/p;protocol=taviro;task=T\"1\nServer address  -> wss://h:8443/p\nProtocol        -> "
                  "taviro\nTask ID         -> T\"1\nKey             -> xxxxxxxxxxxxxxxxxxxx\n",
                  static_cast<void*>(&delegate), "APPDelegate::getUrl()");
    EXPECT_NE(std::find(records.begin(), records.end(), expected), records.end());
    // No record anywhere may contain the real key.
    for (const auto& record : records)
        EXPECT_EQ(record.find(kKey31), std::string::npos);
}

TEST_F(LaunchRequestRefusal, AfterShutdownBeganEveryRequestIsRefusedAtOnce)
{
    {
        TestSupport::LogCapture log;
        // closeApplication starts shutdown on another thread, which queues the final step back to
        // this thread's event loop.
        delegate.closeApplication();
        // The shutdown thread queues the final task; run it here so it does not leak into
        // another test.
        for (int i = 0; i < 300 && log.text().find("Application terminated") == std::string::npos; ++i) {
            QCoreApplication::processEvents();
            QThread::msleep(10);
        }
        EXPECT_NE(log.text().find("APPDelegate::CleanupOnQuitThread().Start application cleaning and terminating...\n"),
                  std::string::npos);
        EXPECT_NE(log.text().find("Application terminated\n"), std::string::npos);
    }
    // A link that passes every check and would otherwise start a worker.
    const auto records = Handle("quorvane://addr=wss://h/p;protocol=taviro;task=T;key=" + kKey32);
    EXPECT_TRUE(delegate.workers().isEmpty());
    // Refused before the link is even read: nothing of it (nor its key) reaches the log.
    for (const auto& record : records) {
        EXPECT_EQ(record.find("Detect incomming request"), std::string::npos) << record;
        EXPECT_EQ(record.find(kKey32), std::string::npos) << record;
        // The refusal itself writes no error line.
        EXPECT_EQ(record.find("[ERROR]"), std::string::npos) << record;
    }
}
