/*
 * Drives SignerHandler through its command entry point with JSON requests and checks the exact
 * response text and the log lines it writes. Each request goes through a fresh handler built by
 * the fixture, while one log capture keeps collecting text across all calls inside a test. Refused
 * requests show the order of the parameter checks. Accepted ones show that they reached the token
 * layer, which has either no modules or one double module without slots, so signing ends in
 * certificate_not_found. A last test maps token results straight to statuses and comments, without
 * a handler.
 */
#include "protocol/SignerHandler.h"
#include "DoubleModule.h"
#include "SignerModules.h"
#include "TestSupport.h"

#include "util/Base64Utils.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

// The signing handlers: which check answers first, every comment, every status, every log line.
// No module with a reader is configured, so the token operations find no card.

namespace {

// Fills a log format that takes the owner pointer, the log name and the request, in that order, to
// rebuild the exact line the handler should have logged. Lines longer than the 2047 characters the
// buffer holds are cut off by snprintf, so very long requests would be matched only by their
// prefix.
std::string Logged(const char* format, const void* owner, const char* logName, const std::string& request)
{
    char line[2048];
    std::snprintf(line, sizeof line, format, owner, logName, request.c_str());
    return line;
}

class SignerHandlers : public testing::Test {
protected:
    // Builds a new handler for every call, so nothing but the log and the configured modules
    // carries over from one request to the next. The command is set from the argument, whatever
    // the request text holds.
    std::string Send(const char* command, const std::string& request)
    {
        SignerHandler handler(&owner, modules, "wss://server.example/sign");
        ServerMessage message(request);
        message.command = command;
        return handler.ProcessCommand(message);
    }

    // Collects everything logged during the test; searches below look through the whole
    // accumulated text, not just the last call.
    TestSupport::LogCapture log;
    CardAccess::ModuleList modules; // none until a test configures some
    // Only its address matters: it is handed to the handler as owner and shows up as the %p at the
    // start of every log line.
    int owner = 0;
    // Answers PIN prompts with a fixed PIN; the tests expect it never to be asked, since no
    // request gets as far as a card login.
    TestSupport::PinAnswer user {std::string("1234")};
};

// Log line shared by every refusal for unknown or mistyped parameters.
constexpr char STRUCTURE[] = "(%p)%s.[ERROR].Command has structural errors ( not known paramters ).\nMessage is ->%s\n";

} // namespace

TEST_F(SignerHandlers, CertificateListChecks)
{
    static const char* const logName = "KOVIASigner::GetCertificatesList()";
    struct Case {
        std::string request;
        const char* response;
        const char* logLine;
    };
    // In the first case key_present is a JSON boolean rather than a string, and in the second
    // "filter" is not a known key. The comment ends with the command name only when "command"
    // precedes the offending field in the request.
    const Case cases[] = {
        {R"({"key_present":true,"command":"get_certificate_list"})",
         R"({ "status": "invalid_parameter", "comment": "Not known paramters in command -> " })", STRUCTURE},
        {R"({"command":"get_certificate_list","filter":"all"})",
         R"({ "status": "invalid_parameter", "comment": "Not known paramters in command -> get_certificate_list" })",
         STRUCTURE},
        {R"({"command":"get_certificate_list","key_present":"TRUE","certificate_filter":"none"})",
         R"({ "status": "invalid_parameter", "comment": "Paramter <key_present> has wrong value -> TRUE .Neiher true nor false" })",
         "(%p)%s.[ERROR].Command has structural errors ( value for <key_present> is incorrect. Neither \"true\" nor "
         "\"false\" ).\nMessage is ->%s\n"},
        {R"({"command":"get_certificate_list","key_present":"true","certificate_filter":"Qualified"})",
         R"({ "status": "invalid_parameter", "comment": "Paramter <certificate_filter> has wrong value -> Qualified .Neiher \"all\" nor \"qualified\" nor \"non-qualified\"" })",
         "(%p)%s.[ERROR].Command has structural errors ( value for <certificate_filter> is incorrect. Neither "
         "\"all\" nor \"qualified\" nor \"non-qualified\" ).\nMessage is ->%s\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Send("get_certificate_list", c.request), c.response) << c.request;
        // Each refusal must leave its own log line with the same owner and request text.
        EXPECT_NE(log.text().find(Logged(c.logLine, &owner, logName, c.request)), std::string::npos) << c.request;
        // The log accumulates, so this also proves that none of the earlier refused requests was
        // logged as correct.
        EXPECT_EQ(log.text().find("Correct get_certificate_list"), std::string::npos) << c.request;
    }

    // Every accepted value: no card anywhere, so the list is empty.
    for (const char* request :
         {R"({"command":"get_certificate_list"})",
          R"({"command":"get_certificate_list","key_present":"","certificate_filter":""})",
          R"({"command":"get_certificate_list","key_present":"false","certificate_filter":"all"})",
          R"({"command":"get_certificate_list","key_present":"true","certificate_filter":"qualified"})",
          R"({"certificate_filter":"non-qualified","command":"get_certificate_list"})"}) {
        // Empty strings count as accepted values, and an absent key_present or certificate_filter
        // is accepted too.
        EXPECT_EQ(Send("get_certificate_list", request), R"({ "status": "ok", "result": [ ] })") << request;
        EXPECT_NE(log.text().find(Logged("(%p)%s.Correct get_certificate_list command arrived from server.\nMessage "
                                         "is ->%s\n",
                                         &owner, logName, request)),
                  std::string::npos);
    }
    // All five answers are identical, so one search covers the ok line for any of them.
    EXPECT_NE(log.text().find(Logged("(%p)%s. Operation ok. Sending response -> %s.\n", &owner, logName,
                                     R"({ "status": "ok", "result": [ ] })")),
              std::string::npos);
    EXPECT_EQ(user.asked(), 0);
}

TEST_F(SignerHandlers, SignHashChecksInOrder)
{
    static const char* const logName = "KOVIASigner::SignHashes()";
    // A signer module without readers shows whether a request reached the cards.
    TestSupport::DoubleModule module;
    // The double module reports no slots, so any request that gets past the checks ends without a
    // card while leaving a trace in its call counters.
    module.describe(R"({"slots":[]})");
    TestSupport::SignerModules configured({module.path()});
    modules = configured.Modules();
    const char* const hashTypeAbsent =
        "(%p)%s.[ERROR].Command has structural errors ( parameter <hash_type> is absent ).\nMessage is ->%s\n";
    const char* const certificateAbsent =
        "(%p)%s.[ERROR].Command has structural errors ( parameter <certificate> is absent ).\nMessage is ->%s\n";
    const char* const hashesAbsent =
        "(%p)%s.[ERROR].Command has structural errors ( parameter <hashes> is absent or is empty).\nMessage is ->%s\n";
    const char* const hashTypeWrong =
        "(%p)%s.[ERROR].Command has structural errors ( value for <hash_type> is incorrect. Neither \"SHA1\" nor "
        "\"SHA-256\" nor \"SHA-384\"  nor \"SHA-512\").\nMessage is ->%s\n";
    struct Case {
        std::string request;
        const char* response;
        const char* logLine;
    };
    // The cases follow the check order: parameter types, then hash_type present, then certificate
    // present, then hashes present and non-empty, then the hash_type value. An empty string counts
    // as absent, and MD5 gets past every presence check and is caught only by the value check.
    const Case cases[] = {
        {R"({"command":"sign_hash","hashes":["AAAA",1]})",
         R"({ "status": "invalid_parameter", "comment": "Not known paramters in command -> sign_hash" })", STRUCTURE},
        {R"({"hashes":"AAAA","command":"sign_hash"})",
         R"({ "status": "invalid_parameter", "comment": "Not known paramters in command -> " })", STRUCTURE},
        {R"({"command":"sign_hash"})",
         R"({ "status": "invalid_parameter", "comment": "Paramter <hash_type> is absent." })", hashTypeAbsent},
        {R"({"command":"sign_hash","hash_type":"","certificate":"","hashes":[]})",
         R"({ "status": "invalid_parameter", "comment": "Paramter <hash_type> is absent." })", hashTypeAbsent},
        {R"({"command":"sign_hash","hash_type":"MD5","hashes":["AAAA"]})",
         R"({ "status": "invalid_parameter", "comment": "Paramter <certificate> is absent." })", certificateAbsent},
        // The value check comes last.
        {R"({"command":"sign_hash","hash_type":"MD5","certificate":"MIIB","hashes":[]})",
         R"({ "status": "invalid_parameter", "comment": "Paramter <hashes> is absent or is empty." })", hashesAbsent},
        {R"({"command":"sign_hash","hash_type":"SHA256","certificate":"MIIB","hashes":["AAAA"]})",
         R"({ "status": "invalid_parameter", "comment": "Paramter <hash_type> has wrong value -> SHA256 .Neiher SHA1 nor SHA-256 nor SHA-384 nor SHA-512" })",
         hashTypeWrong},
        {R"({"command":"sign_hash","hash_type":"sha-256","certificate":"MIIB","hashes":["AAAA"]})",
         R"({ "status": "invalid_parameter", "comment": "Paramter <hash_type> has wrong value -> sha-256 .Neiher SHA1 nor SHA-256 nor SHA-384 nor SHA-512" })",
         hashTypeWrong},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Send("sign_hash", c.request), c.response) << c.request;
        EXPECT_NE(log.text().find(Logged(c.logLine, &owner, logName, c.request)), std::string::npos) << c.request;
    }
    EXPECT_EQ(log.text().find("Correct sign_hash"), std::string::npos);
    // A count of zero proves that all refusals happened before the handler touched the module.
    EXPECT_EQ(module.get("calls:C_GetSlotList"), 0); // no refused request went near a card

    // Accepted requests reach the token layer, which finds no card.
    const std::pair<const char*, size_t> hashTypes[] = {{"SHA1", 20},
                                                        {"SHA-256", 32},
                                                        {"SHA-384", 48},
                                                        {"SHA-512", 64}};
    // Each hash is filled with 0x11 bytes, its length being the digest size of its type: 20, 32,
    // 48 or 64 bytes.
    for (const auto& [hashType, length] : hashTypes) {
        const std::vector<unsigned char> hash(length, 0x11);
        const std::string request = std::string(R"({"command":"sign_hash","hash_type":")") + hashType
                                    + R"(","certificate":"MIIB","hashes":[")"
                                    + Base64Utils::Encode(hash.data(), hash.size()) + R"("]})";
        EXPECT_EQ(
            Send("sign_hash", request),
            R"({ "status": "certificate_not_found", "comment": "Requested certificate not found on any available user's card." })");
        EXPECT_NE(log.text().find(Logged("(%p)%s.Correct sign_hash command arrived from server.\nMessage is ->%s\n",
                                         &owner, logName, request)),
                  std::string::npos);
    }
    // The expected failure line shows the token layer's code in decimal and then in hex;
    // 2147483650 is 0x80000002.
    char failure[512];
    std::snprintf(
        failure, sizeof failure,
        "(%p)KOVIASigner::SignHashes().[ERROR].TokensToolsPKCS11::SignHashes() failed ( 2147483650 - 80000002 "
        "). Sending response -> %s.\n",
        static_cast<void*>(&owner),
        R"({ "status": "certificate_not_found", "comment": "Requested certificate not found on any available user's card." })");
    EXPECT_NE(log.text().find(failure), std::string::npos);
    // A nonzero count shows that the accepted requests did reach the module, unlike the refused
    // ones.
    EXPECT_GT(module.get("calls:C_GetSlotList"), 0);
    EXPECT_EQ(user.asked(), 0);
}

TEST_F(SignerHandlers, SizesBeyondTheSigningBuffersAreRefusedBeforeAnyCard)
{
    // Base64 turns every 4 characters into 3 bytes: 5464 characters decode to 4098 bytes, one past
    // the 4095 limit plus two, while 5460 decode to exactly 4095. No modules are configured here,
    // so a request that passes ends in certificate_not_found.
    const std::string longCertificate(5464, 'A');       // 4098 bytes
    const std::string fitting = std::string(5460, 'A'); // 4095 bytes
    const std::string longHash(172, 'A');               // 129 bytes
    const std::string hash64(84, 'A');                  // 63 bytes, and "AA==" makes 64
    // Every request carries a valid 64-byte first hash, 84 characters plus "AA==" for one more
    // byte, followed by the hash under test.
    const auto request = [&](const std::string& certificate, const std::string& hash) {
        return R"({"command":"sign_hash","hash_type":"SHA-512","certificate":")" + certificate + R"(","hashes":[")"
               + hash64 + R"(AA==",")" + hash + R"("]})";
    };
    EXPECT_EQ(
        Send("sign_hash", request(longCertificate, hash64 + "AA==")),
        R"({ "status": "invalid_parameter", "comment": "Paramter <certificate> is too long ( more than 4095 bytes )." })");
    // 172 characters decode to 129 bytes, more than the 127 allowed, so the second hash is refused
    // even though the first one fits.
    EXPECT_EQ(
        Send("sign_hash", request("MIIB", longHash)),
        R"({ "status": "invalid_parameter", "comment": "Paramter <hashes> holds a hash that is too long ( more than 127 bytes )." })");
    // A certificate of exactly 4095 bytes is at the limit and still accepted.
    EXPECT_EQ(
        Send("sign_hash", request(fitting, hash64 + "AA==")),
        R"({ "status": "certificate_not_found", "comment": "Requested certificate not found on any available user's card." })");
}

// Maps token results to answers through the static SignHashesAnswer, so no handler, module or log
// is involved. Several module codes share a status but keep their own comment, and unknown codes
// print their value as eight hex digits.
TEST(SignerAnswers, EveryTokenResult)
{
    struct Case {
        TokenResult result;
        const char* status;
        const char* comment;
    };
    const Case cases[] = {
        {TokenResult::FromModule(0x1), "user_cancelled", "User canceled entering PIN code."},
        {TokenResult::FromModule(0x66), "key_not_found", "Requested certificate found but private key not found."},
        {TokenResult::FromModule(0xA0), "authentication_failed",
         "User entered incorrect PIN code or PIN code is locked."},
        {TokenResult::FromModule(0xA4), "authentication_failed",
         "User entered incorrect PIN code or PIN code is locked."},
        {TokenResult::FromModule(0xA1), "invalid_parameter", "Entered PIN code has invalid format/length"},
        {TokenResult::FromModule(0xA2), "invalid_parameter", "Entered PIN code has invalid format/length"},
        {TokenFailure::NoToken, "certificate_not_found",
         "Requested certificate not found on any available user's card."},
        {TokenFailure::CertificateNotFound, "certificate_not_found",
         "Requested certificate not found on any available user's card."},
        {TokenFailure::CertificateTooLong, "invalid_parameter",
         "Paramter <certificate> is too long ( more than 4095 bytes )."},
        {TokenFailure::HashTooLong, "invalid_parameter",
         "Paramter <hashes> holds a hash that is too long ( more than 127 bytes )."},
        {TokenFailure::HashLengthMismatch, "invalid_parameter",
         "Paramter <hashes> holds a hash whose length does not match <hash_type>."},
        {TokenFailure::TooManyHashes, "invalid_parameter", "Paramter <hashes> holds more than 1000 hashes."},
        {TokenFailure::CardRemoved, "certificate_not_found",
         "Requested certificate not found on any available user's card."},
        {TokenFailure::ConnectionClosed, "user_cancelled", "Connection closed. Signing stopped."},
        {TokenResult::FromModule(0x7), "device_failed", "Error occured in appropriate function - code 00000007"},
        {TokenResult::FromModule(0x70), "device_failed", "Error occured in appropriate function - code 00000070"},
        {TokenResult::FromModule(0x101), "device_failed", "Error occured in appropriate function - code 00000101"},
        {TokenResult::FromModule(0x80000001), "device_failed", "Error occured in appropriate function - code 80000001"},
        {TokenResult::FromModule(0x8000000F), "device_failed", "Error occured in appropriate function - code 8000000F"},
        {TokenResult::FromModule(0x80000025), "device_failed", "Error occured in appropriate function - code 80000025"},
        // A module's vendor code that equals one of ours is still the module's; only the low 32 bits of a
        // 64-bit value look like a known code.
        {TokenResult::FromModule(0x1000000A0), "device_failed",
         "Error occured in appropriate function - code 000000A0"},
        {TokenResult::FromModule(static_cast<CK_RV>(-1)), "device_failed",
         "Error occured in appropriate function - code FFFFFFFF"},
    };
    for (const Case& c : cases) {
        const SignerHandler::Answer answer = SignerHandler::SignHashesAnswer(c.result);
        // status is compared as a C string by content, and the failing case is reported by
        // streaming its result.
        EXPECT_STREQ(answer.status, c.status) << c.result;
        EXPECT_EQ(answer.comment, c.comment) << c.result;
    }
}
