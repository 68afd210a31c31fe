/*
 * Pins down small utilities with table-driven cases: Base64 and UTF-8 helpers, scoped log marks,
 * string wiping, the secure heap and terminal escaping. Most tests cover the logger, which writes
 * one file per local day into the directory LogCapture sets up. They check the record shape and a
 * file mode of 0600, and check that links, FIFOs and files others can read are refused, with
 * records going to a fallback directory instead. Deferred mode must keep each thread's order until
 * Logger_Flush or the background writer writes the records. The fallback directory, the clock, the
 * directory and deferred mode are process-wide settings, so each test that changes one sets it
 * back itself.
 */
#include "TestSupport.h"
#include "token/Secret.h"
#include "util/Base64Utils.h"
#include "util/LogScope.h"
#include "util/Logger.h"
#include "util/SecureMemory.h"
#include "util/TextEscape.h"
#include "util/Utf8Utils.h"
#include "util/Wipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using TestSupport::LogCapture;

// The count comes from length and padding alone: four characters give three bytes, less one per
// trailing '='; fewer than four characters give 0; content is not checked. E.g. 44 characters
// ending in one '=' give 33 - 1 = 32.
TEST(Base64Utils, DecodedLenLooksAtLengthAndLastTwoCharactersOnly)
{
    const struct {
        const char* text;
        int expected;
    } cases[] = {
        {nullptr, 0},
        {"", 0},
        {"Q", 0},
        {"QQ==", 1},
        {"QUI=", 2},
        {"QUJD", 3},
        {"QQ", 0},       // unpadded: judged by length, not content
        {"!!!!!!!!", 6}, // not validated
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", 32},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Base64Utils::DecodedLen(c.text), c.expected) << (c.text ? c.text : "(null)");
}

// Decoding stops at a newline, a space or '=' and keeps what it has read so far. Unpadded "QQ"
// still gives "A", a lone "Q" gives nothing, and a leading '=' gives an empty result.
TEST(Base64Utils, DecodeStopsAtFirstCharacterOutsideTheAlphabet)
{
    const struct {
        const char* text;
        std::string expected;
    } cases[] = {
        {"QUJD\nREVG", "ABC"},  {"QQ", "A"},   {"QQ==", "A"}, {"QUI=", "AB"}, {"Q", ""}, {"", ""}, {"QUJD REVG", "ABC"},
        {"QUJDREVG", "ABCDEF"}, {"=QUJD", ""},
    };
    for (const auto& c : cases) {
        std::vector<unsigned char> decoded = Base64Utils::Decode(c.text);
        EXPECT_EQ(std::string(decoded.begin(), decoded.end()), c.expected) << c.text;
    }
}

TEST(Base64Utils, EncodeRoundTripsEveryRemainderWithPadding)
{
    // EncodedLen includes the terminating NUL, hence 1 for zero bytes and text.size() + 1 below.
    // Encode of no data gives an empty string even with a null pointer.
    EXPECT_EQ(Base64Utils::EncodedLen(0), 1u);
    EXPECT_EQ(Base64Utils::Encode(nullptr, 0), "");
    const unsigned char bytes[] = {0x00, 0xFF, 0x10, 0x80, 0x7F};
    const char* expected[] = {"AA==", "AP8=", "AP8Q", "AP8QgA==", "AP8QgH8="};
    // Lengths 1 to 5 cover every remainder modulo 3 and both kinds of padding, e.g. 4 bytes give 8
    // characters ending in "==".
    for (size_t n = 1; n <= sizeof bytes; ++n) {
        const std::string text = Base64Utils::Encode(bytes, n);
        EXPECT_EQ(text, expected[n - 1]);
        EXPECT_EQ(text.size() + 1, Base64Utils::EncodedLen(n));
        EXPECT_EQ(Base64Utils::DecodedLen(text.c_str()), static_cast<int>(n));
        EXPECT_EQ(Base64Utils::Decode(text.c_str()), std::vector<unsigned char>(bytes, bytes + n));
    }
}

// Characters are counted up to the first zero byte, but -1 comes back if any byte of the whole
// string is malformed. Encoded surrogates are refused, overlong forms and five- and six-byte
// sequences pass, and 0xFE and 0xFF never do.
TEST(Utf8Utils, LengthInCharactersOrMinusOneWhenMalformed)
{
    const struct {
        std::string text;
        int expected;
    } cases[] = {
        {"", 0},
        {"1234", 4},
        {"za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87", 6}, // zażółć
        {"\x80", -1},
        {"\xC3", -1},
        {"\xED\xA0\x80", -1}, // encoded surrogate
        {"\xED\x9F\xBF", 1},  // last character before the surrogates
        {"\xC0\x80", 1},      // overlong forms pass
        {"\xF8\x88\x80\x80\x80", 1},
        {"\xFC\x84\x80\x80\x80\x80", 1},
        {"\xFE", -1},
        {"\xFF", -1},
        {"\xE2\x82", -1},
        {"a\xC3(", -1},
        {std::string("ab\0cd", 5), 2},    // counted up to the zero byte
        {std::string("ab\0\x80", 4), -1}, // but checked over the whole text
    };
    for (const auto& c : cases)
        EXPECT_EQ(Utf8Utils::Len(c.text), c.expected) << testing::PrintToString(c.text);
}

// On success, bytes holds the UTF-8 length, e.g. 10 for six characters of which four take two
// bytes. On failure, both outputs keep the -7 they held before.
TEST(Utf8Utils, IsValidFillsOnlyGivenPointersAndOnlyOnSuccess)
{
    int characters = -7;
    int bytes = -7;
    EXPECT_TRUE(Utf8Utils::IsValid("za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87", &characters, &bytes));
    EXPECT_EQ(characters, 6);
    EXPECT_EQ(bytes, 10);
    EXPECT_TRUE(Utf8Utils::IsValid("abc", nullptr, nullptr));

    characters = bytes = -7;
    EXPECT_FALSE(Utf8Utils::IsValid("\xC3", &characters, &bytes));
    EXPECT_EQ(characters, -7);
    EXPECT_EQ(bytes, -7);
}

// The three calls check that a record without a newline and the record after it stay two separate
// records.
TEST(Logger, RecordHasTimeStampPrefixAndGoesToTheDaysFile)
{
    LogCapture log;
    const time_t before = time(nullptr);
    Logger_Log("%s.[ENTER].\n", "KOVIATaviro::GetReadersList()");
    Logger_Log("no line end");
    Logger_Log(" and %d more\n", 3);
    const time_t after = time(nullptr);

    tm day {};
    localtime_r(&before, &day);
    tm dayAfter {};
    localtime_r(&after, &dayAfter);
    // If midnight passed between the calls, the records could sit in two files, so the test stops
    // instead of failing for the wrong reason.
    ASSERT_EQ(day.tm_mday, dayAfter.tm_mday) << "crossed midnight while logging; run again";

    const std::string file = Logger_FileName(day.tm_year + 1900, day.tm_mon + 1, day.tm_mday);
    char expectedName[64];
    std::snprintf(expectedName, sizeof expectedName, "/Quorvane-%04d-%02d-%02d.log", day.tm_year + 1900, day.tm_mon + 1,
                  day.tm_mday);
    EXPECT_EQ(file, log.directory().str() + expectedName);

    const std::string contents = TestSupport::ReadFile(file);
    // Each record opens with a bracketed local time stamp with four fractional digits and a '-',
    // and the first record must start at offset 0.
    const std::regex record(R"(\[(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{4})\]-)");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(contents, match, record));
    EXPECT_EQ(match.position(0), 0);
    EXPECT_EQ(std::stoi(match[1]), day.tm_year + 1900);
    EXPECT_EQ(std::stoi(match[2]), day.tm_mon + 1);
    EXPECT_EQ(std::stoi(match[3]), day.tm_mday);
    EXPECT_EQ(TestSupport::LogRecords(contents),
              (std::vector<std::string> {"KOVIATaviro::GetReadersList().[ENTER].\n", "no line end", " and 3 more\n"}));

    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    // The day's file must be created readable and writable by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The link takes the place of today's file. The logger must not open it, Logger_Log still returns
// 0, and the target stays empty.
TEST(Logger, NeverWritesThroughASymbolicLinkAndDropsTheRecordSilently)
{
    LogCapture log;
    TestSupport::TempDir elsewhere;
    const std::filesystem::path target = elsewhere.path() / "target";
    TestSupport::WriteFile(target, "");
    const time_t now = time(nullptr);
    tm day {};
    localtime_r(&now, &day);
    std::filesystem::create_symlink(target, Logger_FileName(day.tm_year + 1900, day.tm_mon + 1, day.tm_mday));

    EXPECT_EQ(Logger_Log("secret %d\n", 1), 0);
    EXPECT_EQ(TestSupport::ReadFile(target), "");
}

TEST(Logger, AFileThatIsNotSafelyOursIsLeftAloneAndRecordsGoToThePrivateDirectory)
{
    const time_t now = time(nullptr);
    tm day {};
    localtime_r(&now, &day);
    const struct {
        const char* name;
        mode_t mode;
        bool otherOwner;
    } cases[] = {
        {"readable by others", 0644, false},
        {"writable by the group", 0620, false},
        {"another user's", 0666, true},
    };
    // Each case plants a file at today's path first. The logger must leave it untouched and write
    // to a file of the same name in the fallback directory, created with mode 0600.
    for (const auto& c : cases) {
        if (c.otherOwner && geteuid() != 0)
            continue; // only root can give a file away
        LogCapture log;
        TestSupport::TempDir privateDir;
        Logger_SetFallbackDirectory(privateDir.str());
        const std::string file = Logger_FileName(day.tm_year + 1900, day.tm_mon + 1, day.tm_mday);
        TestSupport::WriteFile(file, "planted\n");
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        if (c.otherOwner) {
            ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
        }

        Logger_Log("record %s\n", c.name);
        // Cleared so the fallback directory does not carry over into the next case or later tests.
        Logger_SetFallbackDirectory({});

        EXPECT_EQ(TestSupport::ReadFile(file), "planted\n") << c.name;
        // The fallback file keeps the name that follows the last '/' of the normal path.
        const std::string fallback = privateDir.str() + file.substr(file.rfind('/'));
        EXPECT_EQ(TestSupport::LogRecords(TestSupport::ReadFile(fallback)),
                  std::vector<std::string> {std::string("record ") + c.name + "\n"});
        struct stat info {};
        ASSERT_EQ(stat(fallback.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
}

// Four threads write 50 records each of over 100000 bytes. All 200 must come out whole and
// unmixed, with the payload ending exactly one character before the record's final newline.
TEST(Logger, LongMessagesAndConcurrentWritersKeepRecordsWhole)
{
    LogCapture log;
    const std::string big(100000, 'x');
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([t, &big] {
            for (int i = 0; i < 50; ++i)
                Logger_Log("writer %d record %d %s\n", t, i, big.c_str());
        });
    for (auto& writer : writers)
        writer.join();
    const auto records = log.records();
    ASSERT_EQ(records.size(), 200u);
    for (const std::string& record : records) {
        ASSERT_EQ(record.substr(0, 7), "writer ");
        ASSERT_EQ(record.back(), '\n');
        ASSERT_EQ(record.size(), record.find(big) + big.size() + 1);
    }
}

namespace {

// The name depends on the moment of the call, so it is the file of whatever day it is then.
std::string TodaysLogFile()
{
    return TestSupport::LogFileAt(time(nullptr));
}

// The logger reads the time through the function given to Logger_SetClock, so while FakeClock is
// set, assigning fakeNow moves the logger's clock.
timeval fakeNow {};
timeval FakeClock()
{
    return fakeNow;
}

} // namespace

// After the rename, the logger must not keep appending to the moved file; the next record must
// create a new file at the old path, again with mode 0600.
TEST(Logger, AFileMovedAwayBetweenRecordsIsLeftAndTheNextRecordMakesANewOne)
{
    LogCapture log;
    Logger_Log("before the move\n");
    const std::string file = TodaysLogFile();
    const std::string moved = log.directory().str() + "/moved.log";
    ASSERT_EQ(std::rename(file.c_str(), moved.c_str()), 0);

    Logger_Log("after the move\n");

    EXPECT_EQ(TestSupport::LogRecords(TestSupport::ReadFile(moved)), std::vector<std::string> {"before the move\n"});
    EXPECT_EQ(TestSupport::LogRecords(TestSupport::ReadFile(file)), std::vector<std::string> {"after the move\n"});
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The file is swapped twice between records, so the logger must check the path before every record
// instead of relying on an earlier check.
TEST(Logger, AFileReplacedBetweenRecordsIsCheckedAgainBeforeTheNextRecord)
{
    LogCapture log;
    TestSupport::TempDir privateDir;
    TestSupport::TempDir elsewhere;
    Logger_Log("first\n");
    const std::string file = TodaysLogFile();

    // A symbolic link in its place: never followed, the record is dropped.
    const std::filesystem::path target = elsewhere.path() / "target";
    TestSupport::WriteFile(target, "");
    std::filesystem::remove(file);
    std::filesystem::create_symlink(target, file);
    Logger_Log("through a link\n");
    EXPECT_EQ(TestSupport::ReadFile(target), "");

    // A file others may read in its place: the record goes to the private directory.
    std::filesystem::remove(file);
    TestSupport::WriteFile(file, "planted\n");
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    Logger_SetFallbackDirectory(privateDir.str());
    Logger_Log("beside a planted file\n");
    // Our own open file opened to others afterwards is not written either.
    const std::string fallback = privateDir.str() + file.substr(file.rfind('/'));
    ASSERT_EQ(chmod(fallback.c_str(), 0640), 0);
    // The fallback file is now readable by its group, so this record is dropped as well and the
    // fallback holds only the earlier record.
    Logger_Log("into a widened file\n");
    Logger_SetFallbackDirectory({});

    EXPECT_EQ(TestSupport::ReadFile(file), "planted\n");
    EXPECT_EQ(TestSupport::LogRecords(TestSupport::ReadFile(fallback)),
              std::vector<std::string> {"beside a planted file\n"});
}

TEST(Logger, ARecordOfANewDayGoesToThatDaysFile)
{
    LogCapture log;
    // Noon, so that a day later is the next local date whatever the clock changes.
    const time_t first = 1893499200; // 2030-01-01 12:00:00 UTC
    // One day of seconds later. The ASSERT below makes sure the two moments give two different
    // file names.
    const time_t second = first + 24 * 60 * 60;
    fakeNow = {first, 999900};
    // The clock is process-wide, so it is reset to nullptr right after the two records, before any
    // assertion could stop the test with it still set.
    Logger_SetClock(FakeClock);
    Logger_Log("late on the first day\n");
    fakeNow = {second, 100};
    Logger_Log("on the next day\n");
    Logger_SetClock(nullptr);

    ASSERT_NE(TestSupport::LogFileAt(first), TestSupport::LogFileAt(second));
    EXPECT_EQ(TestSupport::LogRecords(TestSupport::ReadFile(TestSupport::LogFileAt(first))),
              std::vector<std::string> {"late on the first day\n"});
    EXPECT_EQ(TestSupport::LogRecords(TestSupport::ReadFile(TestSupport::LogFileAt(second))),
              std::vector<std::string> {"on the next day\n"});
}

// Four threads of 100 records each, plus one more record, are queued in deferred mode. Each
// thread's records must still come out in order, and records queued before Logger_SetDirectory
// must still reach the old directory on flush.
TEST(Logger, DeferredRecordsKeepTheirOrderAndReachTheirPlaceOnFlush)
{
    LogCapture log;
    TestSupport::TempDir later;
    Logger_SetDeferred(true);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < 100; ++i)
                Logger_Log("writer %d record %d\n", t, i);
        });
    for (auto& writer : writers)
        writer.join();
    Logger_Log("last before the move\n");
    // Records logged before a new directory is set still go to the old one.
    Logger_SetDirectory(later.str());
    Logger_Log("first in the new place\n");
    Logger_Flush();
    const std::string newFile = TodaysLogFile();
    const std::string newContents = TestSupport::ReadFile(newFile);
    Logger_SetDeferred(false);
    // Restoring LogCapture's directory lets records() read the old one, which must hold 401
    // records with the single-thread record last.
    Logger_SetDirectory(log.directory().str());

    const std::vector<std::string> records = log.records();
    ASSERT_EQ(records.size(), 401u);
    EXPECT_EQ(records.back(), "last before the move\n");
    int next[4] = {0, 0, 0, 0};
    // Every record but the last comes from a writer thread, and next[t] holds the number that
    // thread t must show next.
    for (size_t i = 0; i + 1 < records.size(); ++i) {
        int t = -1;
        int n = -1;
        ASSERT_EQ(std::sscanf(records[i].c_str(), "writer %d record %d", &t, &n), 2) << records[i];
        ASSERT_TRUE(t >= 0 && t < 4);
        EXPECT_EQ(n, next[t]++) << "records of one thread out of order";
    }
    EXPECT_EQ(TestSupport::LogRecords(newContents), std::vector<std::string> {"first in the new place\n"});
}

// There is no flush, so the background writer must put the record in the file on its own. The loop
// polls every millisecond for up to five seconds.
TEST(Logger, DeferredRecordsReachTheFileWithoutAFlush)
{
    LogCapture log;
    Logger_SetDeferred(true);
    Logger_Log("on its own\n");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (log.records().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::vector<std::string> records = log.records();
    Logger_SetDeferred(false);
    EXPECT_EQ(records, std::vector<std::string> {"on its own\n"});
}

TEST(Logger, DeferredRecordsStillReachTheFileAfterOtherThreadsFlushedTheirWakeUp)
{
    LogCapture log;
    Logger_SetDeferred(true);
    // A flush right after a record often writes it before the writer wakes for it; the writer
    // must still wake for the next one.
    bool allWritten = true;
    // Each round adds two records, so exactly 2(i+1) must be there after round i. The loop ends at
    // the first round that times out.
    for (int i = 0; i < 50 && allWritten; ++i) {
        Logger_Log("flushed %d\n", i);
        Logger_Flush();
        Logger_Log("left to the writer %d\n", i);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (log.records().size() < 2u * static_cast<size_t>(i + 1) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        allWritten = log.records().size() == 2u * static_cast<size_t>(i + 1);
    }
    Logger_SetDeferred(false);
    EXPECT_TRUE(allWritten) << "a record waited for a flush that never came";
}

// For every mark style, with and without an early return, the enter line must come at construction
// and the exit line at destruction, around the body's lines. Spaced puts the owner's address in
// "(%p)" form first, and the prefix goes before everything.
TEST(LogScope, EachSpellingEnclosesTheLinesOfItsScopeOnEveryPath)
{
    int owner = 0;
    char address[32];
    std::snprintf(address, sizeof address, "(%p)", static_cast<void*>(&owner));
    const struct {
        LogScope::Mark mark;
        const void* owner;
        const char* prefix;
        std::string enter;
        std::string exit;
    } cases[] = {
        {LogScope::Mark::Dotted, nullptr, "", "F().[ENTER].\n", "F().[EXIT].\n"},
        {LogScope::Mark::Bare, nullptr, "", "F().[ENTER]\n", "F().[EXIT]\n"},
        {LogScope::Mark::Spaced, &owner, "", address + std::string("F(). [ENTER]\n"),
         address + std::string("F(). [EXIT]\n")},
        {LogScope::Mark::Spaced, &owner, "[ERROR]", "[ERROR]" + (address + std::string("F(). [ENTER]\n")),
         "[ERROR]" + (address + std::string("F(). [EXIT]\n"))},
    };
    for (const auto& c : cases) {
        for (const bool early : {false, true}) {
            LogCapture log;
            // The lambda lets return leave the scope early, so the exit line must then come from
            // the destructor alone.
            [&] {
                const LogScope scope("F()", c.mark, c.owner, c.prefix);
                Logger_Log("%s.inside\n", scope.name);
                if (early)
                    return;
                Logger_Log("%s.late\n", scope.name);
            }();
            std::vector<std::string> expected {c.enter, "F().inside\n"};
            if (!early)
                expected.emplace_back("F().late\n");
            expected.push_back(c.exit);
            EXPECT_EQ(log.records(), expected) << c.enter << (early ? " (early return)" : "");
        }
    }
}

// WipeString empties a text. Its vector form empties every element but keeps the element count.
TEST(Wipe, TextsAreEmptiedByWipeStringAndByAScopedWipeOnLeavingItsScope)
{
    std::string key = "0123456789abcdef0123456789abcdef";
    WipeString(key);
    EXPECT_TRUE(key.empty());
    std::vector<std::string> keys {"first key", "second key"};
    WipeString(keys);
    EXPECT_EQ(keys, (std::vector<std::string> {"", ""}));

    // One text alone, as a function's local PUK, also when the scope is left by an exception.
    std::string puk = "12345678";
    // The text stays untouched while the wipe is alive. The exception leaves the block, and
    // ScopedWipe's destructor must still empty puk.
    EXPECT_THROW(
        {
            const ScopedWipe wipe(puk);
            EXPECT_EQ(puk, "12345678");
            throw std::runtime_error("left early");
        },
        std::runtime_error);
    EXPECT_TRUE(puk.empty());

    std::string link = "quorvane://addr=wss://example.test&key=secret";
    std::vector<std::string> pieces {"secret", "other"};
    {
        // One ScopedWipe can take several targets, here a text and a vector of texts, and must
        // empty all of them on leaving the block.
        const ScopedWipe wipe(link, pieces);
    }
    EXPECT_TRUE(link.empty());
    EXPECT_EQ(pieces, (std::vector<std::string> {"", ""}));
}

// Keys, PINs and PUKs live in the secure heap (locked pages, left out of core dumps), zeroed when
// made and wiped on the way back; a credential set keeps its values there.
TEST(SecureMemory, SecretsLiveInTheSecureHeapAndAreWipedOnEveryPath)
{
    // Init fails when the memory lock limit is too low, which the message points to.
    ASSERT_TRUE(SecureMemory::Init()) << "the test runner's RLIMIT_MEMLOCK is too low";
    EXPECT_TRUE(SecureMemory::Locked());
    SecureArray<unsigned char, 32> key;
    // CRYPTO_secure_allocated returns 1 only for memory from OpenSSL's secure heap.
    EXPECT_EQ(CRYPTO_secure_allocated(key.data()), 1);
    for (size_t i = 0; i < key.size(); ++i)
        EXPECT_EQ(key[i], 0) << i;
    key[0] = 0x5a;
    key.Wipe();
    EXPECT_EQ(key[0], 0);
    // Moved, never copied: the buffer changes hands.
    key[1] = 0x17;
    unsigned char* const held = key.data();
    // Moving must hand over the same buffer along with its content, without allocating or copying
    // a new one.
    SecureArray<unsigned char, 32> moved(std::move(key));
    EXPECT_EQ(moved.data(), held);
    EXPECT_EQ(moved[1], 0x17);

    // Each of three default-made Secrets must hold its value in the secure heap.
    std::vector<CardManagement::Secret> set(3);
    for (size_t i = 0; i < set.size(); ++i)
        EXPECT_EQ(CRYPTO_secure_allocated(set[i].value.data()), 1) << i;
}

TEST(TextEscape, ControlCharactersOfLinkTextReachTheTerminalEscaped)
{
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"task-17", "task-17"},
        {"a\nb", "a\\nb"},
        {"\x1b[31mred\r\t", "\\x1b[31mred\\r\\t"},
        {"back\\slash", "back\\\\slash"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x7f", "\\x7f"},
        {"\xc2\x9b"
         "2J",
         "\\u009b2J"},              // C1 CSI
        {"\xff\xc3", "\\xff\\xc3"}, // no UTF-8
        {"\xc0\xaf", "\\xc0\\xaf"}, // overlong
        {"Grüße \xe2\x82\xac", "Grüße \xe2\x82\xac"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TextEscape::ForTerminal(c.in), c.out) << c.in;
}

// A FIFO at the path must be skipped without blocking, and the record goes to the fallback
// directory.
TEST(Logger, AFifoOrAHardLinkAtTheLogPathIsNeitherWaitedOnNorWrittenThrough)
{
    LogCapture log;
    TestSupport::TempDir privateDir;
    const std::string file = TodaysLogFile();
    const std::string fallback = privateDir.str() + file.substr(file.rfind('/'));

    // Nobody reads the FIFO: an open that waited for a reader would never return.
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    Logger_SetFallbackDirectory(privateDir.str());
    Logger_Log("beside a fifo\n");
    Logger_SetFallbackDirectory({});
    EXPECT_EQ(TestSupport::LogRecords(TestSupport::ReadFile(fallback)), std::vector<std::string> {"beside a fifo\n"});

    // A second name of a file of ours: writing through it would change that file.
    std::filesystem::remove(file);
    // The fallback from the FIFO case is removed too, so the hard-link check below sees only its
    // own record.
    std::filesystem::remove(fallback);
    const std::filesystem::path other = log.directory().path() / "other-file";
    TestSupport::WriteFile(other, "mine\n");
    ASSERT_EQ(chmod(other.c_str(), 0600), 0);
    // other-file has mode 0600, yet this second name for it must still be refused and other-file
    // left unchanged.
    ASSERT_EQ(link(other.c_str(), file.c_str()), 0);
    Logger_SetFallbackDirectory(privateDir.str());
    Logger_Log("beside a hard link\n");
    Logger_SetFallbackDirectory({});
    EXPECT_EQ(TestSupport::ReadFile(other), "mine\n");
    EXPECT_EQ(TestSupport::LogRecords(TestSupport::ReadFile(fallback)),
              std::vector<std::string> {"beside a hard link\n"});
    std::filesystem::remove(file);
}
