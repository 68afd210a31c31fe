/*
 * Sends change_pin, change_puk, reset_pin and set_puk_pin requests through a TaviroConnection to a
 * scripted DoubleModule token, and compares each JSON answer exactly, including the wording and
 * spacing of its comment. The fixture describes one slot holding card 0001, registers that double
 * through ConfiguredModules and hands the modules to the connection. Between requests, tests steer
 * the card with set and fail, read its counters with get, and read the captured log. The
 * connection's iv shows how far its counter moved. After every test, TearDown requires each
 * session a request opened to be closed again.
 */
#include "CredentialEncoder.h"
#include "DoubleModule.h"
#include "TaviroConnection.h"
#include "TestSupport.h"
#include "protocol/JSONParser.h"
#include "protocol/TaviroHandler.h"
#include "token/CardManagement.h"
#include "util/Base64Utils.h"
#include "util/IvSequence.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <map>

// What SoftHSM2 cannot show about credentials: tries left in the version bytes, locked PINs,
// length errors from the card, and the PUK restore of set_puk_pin.

using namespace TestSupport;

namespace {

// Builds a fixed 32-byte key whose bytes run from 0xA0 to 0xBF, so every fixture's connection
// starts from the same key.
std::array<unsigned char, 32> TestConnectionKey()
{
    std::array<unsigned char, 32> key;
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<unsigned char>(0xA0 + i);
    return key;
}

std::string Encrypted(const std::string& member, const std::string& clear)
{
    return "\"" + member + "\":{\"encrypt\":\"" + clear + "\"}";
}

// Targets card 0001, the serial described in SetUp, so the request reaches the double rather than
// ending in card_not_found.
std::string ChangePin(const std::string& current, const std::string& fresh)
{
    return R"({"command":"change_pin","card_number":"0001",)" + Encrypted("old_pin_encrypted", current) + ","
           + Encrypted("new_pin_encrypted", fresh) + "}";
}

std::string ChangePuk(const std::string& current, const std::string& fresh)
{
    return R"({"command":"change_puk","card_number":"0001",)" + Encrypted("old_puk_encrypted", current) + ","
           + Encrypted("new_puk_encrypted", fresh) + "}";
}

std::string ResetPin(const std::string& puk, const std::string& fresh)
{
    return R"({"command":"reset_pin","card_number":"0001",)" + Encrypted("puk_encrypted", puk) + ","
           + Encrypted("new_pin_encrypted", fresh) + "}";
}

// Emits the three credentials in the order current PUK, new PUK, new PIN, which is also the order
// the IV test's member table uses.
std::string SetPukPin(const std::string& puk, const std::string& newPuk, const std::string& newPin)
{
    return R"({"command":"set_puk_pin","card_number":"0001",)" + Encrypted("puk_encrypted", puk) + ","
           + Encrypted("new_puk_encrypted", newPuk) + "," + Encrypted("new_pin_encrypted", newPin) + "}";
}

} // namespace

class CredentialDouble : public testing::Test {
protected:
    void SetUp() override
    {
        // Lengths from 4 to 8 bound both PIN and PUK checks. The so_pin 12345678 is what the tests
        // send as the PUK, and 3 PIN tries and 5 PUK tries are the counters that answers report
        // after a success.
        card.describe(R"({"slots":[{"id":1,"description":"Reader","token":{"serial":"0001","model":"M",
            "min_pin":4,"max_pin":8,"user_pin":"1234","so_pin":"12345678","pin_tries":3,"puk_tries":5}}]})");
        // Built only after describe, so the module path points at a card that already has its
        // slot.
        modules = std::make_unique<ConfiguredModules>(std::vector<ConfiguredModules::Module> {{card.path(), {}}});
        connection.modules = modules->Modules();
    }

    // Runs after every test, error paths included, so a command that leaves a session open fails
    // the test that sent it.
    void TearDown() override { EXPECT_EQ(card.get("open_sessions"), 0); }

    // Declared first, so capture covers everything the card and connection log, and it is
    // destroyed last.
    TestSupport::LogCapture log;
    DoubleModule card;
    std::unique_ptr<ConfiguredModules> modules;
    TaviroConnection connection {TestConnectionKey()};
};

// Each wrong PIN costs one try, 3 to 2 to 1 to 0. Once the count reaches 0, even the right PIN
// gets pin_locked with no counter. A wrong PUK drops 5 to 4, and the right one restores both
// counters to 5 and 3. The reset PIN 4321 is then usable.
TEST_F(CredentialDouble, TriesLeftComeFromTheVersionBytesUntilThePinLocks)
{
    const std::pair<std::string, std::string> steps[] = {
        {ChangePin("9999", "4321"),
         R"({ "command": "change_pin", "status": "pin_incorrect", "pin_counter": 2, "comment": "" })"},
        {ChangePin("9999", "4321"),
         R"({ "command": "change_pin", "status": "pin_incorrect", "pin_counter": 1, "comment": "" })"},
        {ChangePin("9999", "4321"),
         R"({ "command": "change_pin", "status": "pin_incorrect", "pin_counter": 0, "comment": "" })"},
        {ChangePin("1234", "4321"), R"({ "command": "change_pin", "status": "pin_locked", "comment": "" })"},
        {ResetPin("00000000", "4321"),
         R"({ "command": "reset_pin", "status": "puk_incorrect", "puk_counter": 4, "comment": "" })"},
        {ResetPin("12345678", "4321"),
         R"({ "command": "reset_pin", "status": "ok", "puk_counter": 5, "pin_counter": 3 })"},
        {ChangePin("4321", "1234"), R"({ "command": "change_pin", "status": "ok", "pin_counter": 3 })"},
    };
    // Streams the request on failure, because several steps send the same text and the answer
    // alone would not say which one broke.
    for (const auto& [request, response] : steps)
        EXPECT_EQ(connection.Send(request), response) << request;

    // Sets slot 1's PUK tries to zero directly, so both PUK commands answer puk_locked without
    // spending tries.
    card.set("puk_tries@1", 0);
    EXPECT_EQ(connection.Send(ChangePuk("12345678", "87654321")),
              R"({ "command": "change_puk", "status": "puk_locked", "comment": "" })");
    EXPECT_EQ(connection.Send(SetPukPin("12345678", "87654321", "5678")),
              R"({ "command": "set_puk_pin", "status": "puk_locked", "comment": "" })");
}

// The limits are 4 to 8, so a 2-byte new PIN is refused before the card is asked. The answer gives
// bytes and characters for both PINs.
TEST_F(CredentialDouble, LengthsTheCardRefusesAreReportedInBytesAndCharacters)
{
    // Not UTF-8 at all: its character count is -1.
    EXPECT_EQ(
        connection.Send(ChangePin("1234", "\xff\xfe")),
        R"({ "command": "change_pin", "status": "pin_length_invalid", "comment": "At least one of passed PIN codes has incorrect length (4 bytes-4 chars, 2 bytes--1 chars)." })");
    // The JSON escape becomes 2 bytes but 1 character, which shows the two counts are taken
    // separately.
    EXPECT_EQ(
        connection.Send(ChangePin("1234", "\\u00ff")),
        R"({ "command": "change_pin", "status": "pin_length_invalid", "comment": "At least one of passed PIN codes has incorrect length (4 bytes-4 chars, 2 bytes-1 chars)." })");
    // Both PINs fit the limits, so the pin_length_invalid answer here comes only from the 0xA1
    // failure injected into C_SetPIN.
    card.fail("C_SetPIN", 0xA1, 0, 1);
    EXPECT_EQ(
        connection.Send(ChangePin("1234", "5678")),
        R"({ "command": "change_pin", "status": "pin_length_invalid", "comment": "At least one of passed PIN codes has incorrect length (4 bytes-4 chars, 4 bytes-4 chars)." })");
    // The same injected code on C_Login, sent during change_puk, is reported as puk_length_invalid
    // with the PUK lengths 8 and 6.
    card.fail("C_Login", 0xA1, 0, 1);
    EXPECT_EQ(
        connection.Send(ChangePuk("12345678", "876543")),
        R"({ "command": "change_puk", "status": "puk_length_invalid", "comment": "At least one of passed PUK codes has incorrect length (8 bytes-8 chars, 6 bytes-6 chars)." })");
    // For set_puk_pin, a 0xA2 from C_Login reports the current PUK's length and -1 for the other
    // slot in the message.
    card.fail("C_Login", 0xA2, 0, 1);
    EXPECT_EQ(
        connection.Send(SetPukPin("12345678", "87654321", "5678")),
        R"({ "command": "set_puk_pin", "status": "pin_length_invalid", "comment": "Passed PUK or PIN codes have incorrect length (8 bytes-8 chars, -1 bytes--1 chars)." })");
    // A code with no length meaning is passed through as pkcs_error, written as eight hex digits
    // (00000030).
    card.fail("C_SetPIN", 0x30, 0, 1);
    EXPECT_EQ(
        connection.Send(ChangePin("1234", "5678")),
        R"({ "command": "change_pin", "status": "pkcs_error", "comment": "Error occured in appropriate function - code 00000030" })");
    // None of the failed commands leaves slot 1 logged in.
    EXPECT_EQ(card.get("logged_in@1"), 0);
}

// New PUK and PIN are checked against the 4-to-8 limits before any login. A credential that is too
// short, or two out of range, gets the length answer. Exactly one too long beside a valid one
// instead gives PKCS#11 error 80000008, as in "1234" with "123456789".
TEST_F(CredentialDouble, SetPukPinChecksTheCardLimitsBeforeAnyLogin)
{
    const struct {
        const char* newPuk;
        const char* newPin;
        bool ownLimitCode; // answered with the card's limits; otherwise as a PKCS#11 error 80000008
    } cases[] = {
        {"123", "123", true},         {"123", "123456789", true},   {"123456789", "123456789", true},
        {"123456789", "123", true},   {"1234", "123", true},        {"123", "1234", true},
        {"1234", "123456789", false}, {"123456789", "1234", false},
    };
    for (const auto& c : cases) {
        const std::string response = connection.Send(SetPukPin("12345678", c.newPuk, c.newPin));
        // Builds the expected suffix from the raw lengths, for example "123" and "123456789" give
        // "(3 bytes-9 bytes).".
        char expected[256];
        std::snprintf(expected, sizeof expected, "(%d bytes-%d bytes).", static_cast<int>(strlen(c.newPuk)),
                      static_cast<int>(strlen(c.newPin)));
        const bool ownLimitCode = c.ownLimitCode;
        EXPECT_NE(
            response.find(
                ownLimitCode
                    ? std::string(
                          "\"pin_length_invalid\", \"comment\": \"Passed new PUK(PIN) codes have incorrect length ")
                          + expected
                    : std::string(
                        "\"pkcs_error\", \"comment\": \"Error occured in appropriate function - code 80000008\"")),
            std::string::npos)
            << c.newPuk << " " << c.newPin << ": " << response;
    }
    // Counted over all eight cases together, so no case may reach C_Login.
    EXPECT_EQ(card.get("calls:C_Login"), 0);
}

// The new PUK is set before the PIN. When C_InitPIN then fails, the old PUK is put back with its
// full five tries, and the later change_puk proves this.
TEST_F(CredentialDouble, AFailedPinSetRestoresThePuk)
{
    card.fail("C_InitPIN", 0xA2, 0, 1);
    EXPECT_EQ(
        connection.Send(SetPukPin("12345678", "87654321", "5678")),
        R"({ "command": "set_puk_pin", "status": "pin_length_invalid", "comment": "Passed PUK or PIN codes have incorrect length (8 bytes-8 chars, 4 bytes-4 chars)." })");
    // The old PUK works again, with all its tries.
    EXPECT_EQ(connection.Send(ChangePuk("12345678", "12345678")),
              R"({ "command": "change_puk", "status": "ok", "puk_counter": 5 })");

    // The restore itself fails: the card keeps the new PUK and its old PIN.
    card.fail("C_InitPIN", 0xA2, 0, 1);
    // The restore's C_SetPIN failure (0x30) is what the answer reports, not the earlier 0xA2 from
    // C_InitPIN.
    card.fail("C_SetPIN", 0x30, 1, 1);
    EXPECT_EQ(
        connection.Send(SetPukPin("12345678", "87654321", "5678")),
        R"({ "command": "set_puk_pin", "status": "pkcs_error", "comment": "Error occured in appropriate function - code 00000030" })");
    // The new PUK now opens the card and the PIN is still 1234. This change_puk also returns the
    // PUK to 12345678.
    EXPECT_EQ(connection.Send(ChangePuk("87654321", "12345678")),
              R"({ "command": "change_puk", "status": "ok", "puk_counter": 5 })");
    EXPECT_EQ(connection.Send(ChangePin("1234", "1234")),
              R"({ "command": "change_pin", "status": "ok", "pin_counter": 3 })");
}

// iv[15] starts at 0 and rises by one per credential in each request, even when the card is
// missing or a text cannot be decoded. A request refused for a missing parameter leaves it
// untouched.
TEST_F(CredentialDouble, TheIvMovesByTheCredentialsOfEveryOperationThatRan)
{
    // Texts sent as they are, not encrypted in step: the IV must still move by one per credential.
    const auto send = [&](const char* command, const std::string& card, const std::vector<std::string>& texts) {
        // Static, so the table is built once for all calls of the lambda. members.at throws for
        // any command not listed.
        static const std::map<std::string, std::vector<std::string>> members {
            {"change_pin", {"old_pin_encrypted", "new_pin_encrypted"}},
            {"set_puk_pin", {"puk_encrypted", "new_puk_encrypted", "new_pin_encrypted"}}};
        // Members are plain strings, not the encrypt wrapper, so each text reaches the agent
        // exactly as written.
        std::string line = std::string(R"({"command":")") + command + R"(","card_number":")" + card + "\"";
        for (size_t i = 0; i < texts.size(); ++i)
            line += ",\"" + members.at(command)[i] + "\":\"" + texts[i] + "\"";
        return connection.Send(line + "}");
    };
    // 16 decoded bytes, a whole block, so failures on this text come from decryption and not from
    // length.
    const std::string good = Base64Utils::Encode(reinterpret_cast<const unsigned char*>("0123456789abcdef"), 16);
    // 88 base64 characters give 88/4*3 = 66 bytes. The 84 characters sent beside it give 63 bytes,
    // which is not flagged.
    const std::string long65 = std::string(88, 'A');        // decodes to 66 bytes
    const std::string foreign = "QUJDREVGR0hJSktMTU5PUA!!"; // stops at '!': not whole blocks

    EXPECT_EQ(
        send("change_pin", "nope", {good, good}),
        R"({ "command": "change_pin", "status": "card_not_found", "comment": "Requested card not present in user's system." })");
    // Card "nope" does not exist, yet both credentials still moved the counter, 0 to 2.
    EXPECT_EQ(connection.iv[15], 2);
    EXPECT_EQ(
        send("set_puk_pin", "nope", {good, good, good}),
        R"({ "command": "set_puk_pin", "status": "card_not_found", "comment": "Requested card not present in user's system." })");
    // Three credentials take it from 2 to 5. Further steps reach 7, 9 and 12.
    EXPECT_EQ(connection.iv[15], 5);
    EXPECT_EQ(
        send("change_pin", "0001", {long65, std::string(84, 'A')}),
        R"({ "command": "change_pin", "status": "invalid_parameter", "comment": "Passed encrypted current PIN code is too long ( 66 bytes)." })");
    EXPECT_EQ(connection.iv[15], 7);
    EXPECT_EQ(
        send("change_pin", "0001", {foreign, "QUJD"}),
        R"({ "command": "change_pin", "status": "decrypt_error", "comment": "Both PIN codes decryption error." })");
    EXPECT_EQ(connection.iv[15], 9);
    EXPECT_EQ(
        send("set_puk_pin", "0001", {good, good, good}),
        R"({ "command": "set_puk_pin", "status": "decrypt_error", "comment": "Current PUK and new PUK and new PIN codes decryption error." })");
    EXPECT_EQ(connection.iv[15], 12);
    // 2147483654 is 0x80000006 in decimal, and the log line gives both forms.
    EXPECT_NE(log.text().find("TokensToolsPKCS11::SetPukPin() failed ( 2147483654 - 80000006 )"), std::string::npos);

    // A request refused by its handler moves nothing, and the server's counter agrees.
    unsigned char before[16];
    // Snapshots all 16 IV bytes, so any change in any byte shows, not just in the last one.
    std::memcpy(before, connection.iv, 16);
    EXPECT_EQ(
        connection.Send(R"({"command":"change_pin","card_number":"0001","new_pin_encrypted":"QUJD"})"),
        R"({ "command": "change_pin", "status": "invalid_parameter", "comment": "Paramter <old_pin_encrypted> is absent." })");
    EXPECT_EQ(std::memcmp(before, connection.iv, 16), 0);
    // The handler refuses before any card call, so both call counters stay at zero.
    EXPECT_EQ(card.get("calls:C_Login") + card.get("calls:C_SetPIN"), 0);
}

TEST_F(CredentialDouble, OverlongAndClearCredentials)
{
    // The encoder's counter is still at zero, so the agent's must be too.
    EXPECT_EQ(
        connection.Send(ChangePin("1234", std::string(49, '7'))),
        R"({ "command": "change_pin", "status": "invalid_parameter", "comment": "Passed encrypted new PIN code is too long (49 bytes)." })");
    // The "clear" form carries the PUK without encryption. The reset succeeds, so the characters
    // after the escaped NUL do not count toward the PUK.
    EXPECT_EQ(connection.Send(R"({"command":"reset_pin","card_number":"0001","puk":{"clear":"12345678\u0000zz"},)"
                              + Encrypted("new_pin_encrypted", "4321") + "}"),
              R"({ "command": "reset_pin", "status": "ok", "puk_counter": 5, "pin_counter": 3 })");
    // Both names of the current PUK: the later one decides, here the clear one.
    EXPECT_EQ(connection.Send(R"({"command":"change_puk","card_number":"0001",)"
                              + Encrypted("old_puk_encrypted", "00000000") + R"(,"old_puk":{"clear":"12345678"},)"
                              + Encrypted("new_puk_encrypted", "11112222") + "}"),
              R"({ "command": "change_puk", "status": "ok", "puk_counter": 5 })");
    // This succeeds only because the reset really set 4321, and it puts the PIN back to 1234.
    EXPECT_EQ(connection.Send(ChangePin("4321", "1234")),
              R"({ "command": "change_pin", "status": "ok", "pin_counter": 3 })");
    // Fails the test if the searched text appears anywhere in the captured log.
    EXPECT_EQ(log.text().find("MTIzNDU2Nzg"), std::string::npos) << "a clear PUK reached the log";
}

TEST_F(CredentialDouble, CiphertextsThatCannotBeDecryptedAreNamed)
{
    // 17 bytes cannot split into whole blocks, so only the current PIN fails to decrypt.
    const std::string seventeen = Base64Utils::Encode(reinterpret_cast<const unsigned char*>("0123456789abcdefg"), 17);
    // An empty ciphertext is treated the same as a missing member.
    const std::string empty = R"({"command":"change_pin","card_number":"0001","old_pin_encrypted":"",)"
                              + Encrypted("new_pin_encrypted", "5678") + "}";
    EXPECT_EQ(
        connection.Send(empty),
        R"({ "command": "change_pin", "status": "invalid_parameter", "comment": "Paramter <old_pin_encrypted> is absent." })");
    EXPECT_EQ(
        connection.Send(R"({"command":"change_pin","card_number":"0001","old_pin_encrypted":")" + seventeen + "\","
                        + Encrypted("new_pin_encrypted", "5678") + "}"),
        R"({ "command": "change_pin", "status": "decrypt_error", "comment": "Current PIN code decryption error." })");

    // Encrypted under another connection's key: the padding does not survive.
    std::array<unsigned char, 32> otherKey;
    otherKey.fill(0x33);
    // A second encoder with its own key. Its Prepare turns the encrypt wrappers into ciphertexts
    // that this connection cannot open.
    CredentialEncoder stranger(otherKey);
    std::string foreign, error;
    ASSERT_TRUE(stranger.Prepare(ChangePin("1234", "5678"), foreign, error));
    EXPECT_EQ(
        connection.Send(foreign),
        R"({ "command": "change_pin", "status": "decrypt_error", "comment": "Both PIN codes decryption error." })");
    // The counters stayed in step: the next request decrypts.
    EXPECT_EQ(connection.Send(ChangePin("1234", "5678")),
              R"({ "command": "change_pin", "status": "ok", "pin_counter": 3 })");
    // Here the escaped NUL counts as a one-byte new PUK and fails the length limit, unlike the
    // clear PUK in the test above, where text after the NUL was ignored.
    EXPECT_EQ(
        connection.Send(SetPukPin("12345678", R"(\u0000)", "5678")),
        R"({ "command": "set_puk_pin", "status": "pin_length_invalid", "comment": "Passed new PUK(PIN) codes have incorrect length (1 bytes-4 bytes)." })");
}

TEST_F(CredentialDouble, EachMixOfTooLongSetPukPinCredentialsIsNamedInTheAnswerAndTheLog)
{
    // Too long by their text: 66, 69 and 72 bytes once decoded, so each number says whose it is.
    const std::string tooLong[] = {"\"" + std::string(88, 'A') + "\"", "\"" + std::string(92, 'A') + "\"",
                                   "\"" + std::string(96, 'A') + "\""};
    const std::string names[] = {"puk_encrypted", "new_puk_encrypted", "new_pin_encrypted"};
    // Lengths within limits, so a case's answer names only the credentials its mask made too long.
    const std::string fine[] = {R"({"encrypt":"12345678"})", R"({"encrypt":"1234"})", R"({"encrypt":"1234"})"};
    const struct {
        unsigned mask; // bit i: credential i too long
        const char* comment;
        const char* code;
        std::vector<std::string> logged;
    } cases[] = {
        {1,
         "Passed encrypted current PUK code is too long (66 bytes).",
         "8000000B",
         {"Current encrypted PUK code is too long - 66 bytes."}},
        {2,
         "Passed encrypted new PUK code is too long (69 bytes).",
         "8000000C",
         {"New encrypted PUK code is too long - 69 bytes."}},
        {4,
         "Passed encrypted new PIN code is too long (72 bytes).",
         "8000000C",
         {"New encrypted PIN code is too long - 72 bytes."}},
        {3,
         "Passed encrypted current PUK and new PUK codes are too long (66 bytes, 69 bytes).",
         "8000000D",
         {"Current encrypted PUK code is too long - 66 bytes.",
          " Both encrypted credentials - PUK and new PUK codes - are too long - 66 bytes and 69 bytes ."}},
        {5,
         "Passed encrypted current PUK and new PIN codes are too long (66 bytes, 72 bytes ).",
         "8000000D",
         {"Current encrypted PUK code is too long - 66 bytes.",
          " Both encrypted credentials - current PUK and new PIN codes - are too long - 66 bytes and 72 bytes ."}},
        {6,
         "Passed encrypted new PUK and new PIN codes are too long (69 bytes, 72 bytes ).",
         "8000000D",
         {"New encrypted PUK code is too long - 69 bytes.",
          " Both encrypted credentials - new PUK and new PIN codes - are too long - 69 bytes and 72 bytes ."}},
        {7,
         "Passed encrypted current PUK , new PUK and new PIN codes are too long (66 bytes, 69 bytes, 72 bytes).",
         "8000000E",
         {"Current encrypted PUK code is too long - 66 bytes.",
          " Both encrypted credentials - PUK and new PUK codes - are too long - 66 bytes and 69 bytes .",
          " All encrypted credentials - current PUK , new PUK and new PIN codes - are too long - 66 bytes and 69 "
          "bytes and 72 bytes."}},
    };
    for (const auto& c : cases) {
        // Created inside the loop, so the records hold only this request's log.
        TestSupport::LogCapture caseLog;
        std::string line = R"({"command":"set_puk_pin","card_number":"0001")";
        for (size_t i = 0; i < 3; ++i)
            line += ",\"" + names[i] + "\":" + ((c.mask & (1u << i)) != 0 ? tooLong[i] : fine[i]);
        EXPECT_EQ(connection.Send(line + "}"),
                  std::string(R"({ "command": "set_puk_pin", "status": "invalid_parameter", "comment": ")") + c.comment
                      + "\" }")
            << c.mask;
        std::vector<std::string> logged;
        for (const std::string& record : caseLog.records()) {
            // rfind at position 0 matches only at the start. Each match has its prefix and
            // trailing newline cut off before comparing.
            const std::string prefix = "TokensToolsPKCS11Taviro::_SetPukPin().[ERROR].";
            if (record.rfind(prefix, 0) == 0 && record.back() == '\n')
                logged.push_back(record.substr(prefix.size(), record.size() - prefix.size() - 1));
        }
        EXPECT_EQ(logged, c.logged) << c.mask;
        // The hex code shows which mix of credentials was refused: 0B for the current PUK alone,
        // 0C for one new credential, 0D for any two, 0E for all three.
        EXPECT_NE(caseLog.text().find(std::string(" - ") + c.code + " ) . Sending response"), std::string::npos)
            << c.mask;
    }
    // Nothing reached the card.
    EXPECT_EQ(card.get("calls:C_Login") + card.get("calls:C_SetPIN") + card.get("calls:C_InitPIN"), 0);
}
