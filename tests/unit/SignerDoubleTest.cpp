/*
 * Drives CardSigning::SignHashes, CardSigning::GetCertificatesList and SignerHandler against
 * DoubleModule instances. Each test describes a module's slots, tokens and objects as JSON, can
 * inject a failing return value into a chosen PKCS#11 function, and afterwards reads the module's
 * counters: calls per function and slot, open sessions, login state and first/last call order. The
 * SignerDouble fixture builds that JSON, points a SignerModules list at the modules, answers PIN
 * questions through PinAnswer, and checks after each operation that sessions, logins and the
 * signing mutex are all released. Two SigningLock tests at the end exercise waiting for and giving
 * up on a held lock without any card.
 */
#include "CertificateFactory.h"
#include "DoubleModule.h"
#include "SignerModules.h"
#include "TestSupport.h"
#include "app/pin/SigningQuestion.h"
#include "protocol/SignerHandler.h"
#include "token/AttributeHelpers.h"
#include "token/CardSigning.h"
#include "token/ModuleRegistry.h"
#include "util/Base64Utils.h"
#include "util/CommandWatch.h"
#include "util/OpenSslPtr.h"
#include "util/RuntimeParams.h"

#include <gtest/gtest.h>

#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Signing against our PKCS#11 double: what SoftHSM2 cannot show (tries, locks, failures on the
// Nth call, keys that want the PIN for each signature). The double's C_Sign hands back the data it
// was given, so every "signature" shows exactly what was sent to the card.

using namespace TestSupport;
using CardSigning::SignHashes;

namespace {

std::string Base64(const Bytes& bytes)
{
    return Base64Utils::Encode(bytes.data(), bytes.size());
}

Bytes Decode(const std::string& text)
{
    return Base64Utils::Decode(text.c_str());
}

// A text as the JSON writer puts it between quotes (Base64 and comments need only the slash).
std::string Json(const std::string& text)
{
    // Copies every character, turning each '/' into "\/". For example, "ab/c" becomes "ab\/c",
    // matching the Base64 text SignerHandler writes into its JSON responses.
    std::string escaped;
    for (char c : text)
        escaped += c == '/' ? std::string("\\/") : std::string(1, c);
    return escaped;
}

Bytes Join(Bytes a, const Bytes& b)
{
    // a is taken by value, so the caller's vector is untouched and the result is a followed by b.
    // Join(SHA256_PREFIX, hash) gives the exact bytes an RSA key is expected to receive.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string CertificateObject(const Bytes& der, const std::string& id)
{
    // The DER goes in hex under "value", and id is what ties the certificate to a key object with
    // the same id.
    return R"({"class":"certificate","id":")" + id + R"(","value":")" + ToHex(der) + R"("})";
}

std::string KeyObject(const std::string& keyType, const std::string& id, const std::string& more = "")
{
    // more is pasted raw after the id, so it must begin with a comma, as the attributes text in
    // AKeyThatWantsThePinForEverySignature does.
    return R"({"class":"private_key","key_type":")" + keyType + R"(","id":")" + id + "\"" + more + "}";
}

std::string Slot(int id, const std::string& serial, const std::vector<std::string>& objects,
                 const std::string& token = "")
{
    std::string list;
    // The comma is added only once list holds something, so objects {a, b} give "a,b" and an empty
    // vector gives "".
    for (const std::string& object : objects)
        list += (list.empty() ? "" : ",") + object;
    // Every token gets user PIN "1234" and a PIN length of 4 to 8. token is raw JSON inserted
    // after max_pin, so it too must start with a comma, or be empty.
    return R"({"id":)" + std::to_string(id) + R"(,"description":"Reader )" + std::to_string(id)
           + R"(","token":{"serial":")" + serial + R"(","user_pin":"1234","min_pin":4,"max_pin":8)" + token
           + R"(,"objects":[)" + list + "]}}";
}

std::string Slots(const std::vector<std::string>& slots)
{
    std::string list;
    for (const std::string& slot : slots)
        list += (list.empty() ? "" : ",") + slot;
    return R"({"slots":[)" + list + "]}";
}

// For an RSA key and SHA-256, the expected sign input is this prefix followed by the 32-byte hash,
// as WhatIsSentToTheCard checks row by row.
const Bytes SHA256_PREFIX = FromHex("3031300d060960864801650304020105000420");

// A self-signed certificate whose serial number has this many hexadecimal digits.
Bytes CertificateWithSerialDigits(int digits)
{
    // A fresh P-256 key signs its own certificate, so issuer and subject are both "Long".
    EvpPkeyPtr key(EVP_EC_gen("P-256"));
    X509Ptr certificate(X509_new());
    X509_set_version(certificate.get(), 2);
    BIGNUM* serial = nullptr;
    // The serial is digits copies of '7' read as hexadecimal, so 3 gives 0x777. BN_hex2bn
    // allocates the BIGNUM into serial, and owned frees it.
    BN_hex2bn(&serial, std::string(static_cast<size_t>(digits), '7').c_str());
    BignumPtr owned(serial);
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(certificate.get()));
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Long"), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), name);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    // The certificate is valid from now for 86400 seconds, which is one day.
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400);
    X509_set_pubkey(certificate.get(), key.get());
    X509_sign(certificate.get(), key.get(), EVP_sha256());
    unsigned char* der = nullptr;
    // i2d_X509 allocates der and returns its length. release frees the buffer once the bytes have
    // been copied into the returned vector.
    const int length = i2d_X509(certificate.get(), &der);
    OpenSslBytes release(der);
    return Bytes(der, der + length);
}

// An Ed25519 public key: neither RSA nor EC.
Bytes Ed25519Spki()
{
    // The DER SubjectPublicKeyInfo of a fresh Ed25519 key, used to build a certificate that the
    // signing code can type as neither RSA nor EC.
    EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key.get(), &der);
    OpenSslBytes release(der);
    return Bytes(der, der + length);
}

// gtest builds a new fixture for each test, so keys, certificates, the log capture and the PIN
// answer are never shared between tests. configured stays null until a test calls Configure or
// sets it directly.
class SignerDouble : public testing::Test {
protected:
    // The signer list holds these modules, in this order.
    void Configure(const std::vector<const DoubleModule*>& modules)
    {
        std::vector<std::string> paths;
        for (const DoubleModule* module : modules)
            paths.push_back(module->path());
        // Assigning a new SignerModules drops the previous list, so loops call Configure or reset
        // configured once per case.
        configured = std::make_unique<SignerModules>(paths);
    }

    // The signer list as configured: empty until a test configures one.
    CardAccess::ModuleList Modules() const { return configured ? configured->Modules() : CardAccess::ModuleList {}; }

    std::string Request(const Bytes& certificate, const char* hashType, const std::vector<std::string>& hashes)
    {
        std::string list;
        for (const std::string& hash : hashes)
            list += (list.empty() ? "\"" : ",\"") + hash + "\"";
        // Builds a sign_hash command with the certificate in Base64 and hash_type copied verbatim.
        // Hashes {h1, h2} become "h1","h2" inside the array.
        return R"({"command":"sign_hash","certificate":")" + Base64(certificate) + R"(","hash_type":")" + hashType
               + R"(","hashes":[)" + list + "]}";
    }

    std::string Send(const std::string& request)
    {
        // Each call builds a new handler on the current module list. The fixed URL is what PIN
        // requests report as serverUrl.
        SignerHandler handler(&owner, Modules(), "wss://server.example:8443/sign");
        std::string response;
        response = handler.ProcessCommand(ServerMessage(request));
        return response;
    }

    // Nothing outlives an operation: sessions, logins, the mutex.
    void ExpectAllReleased(const DoubleModule& module, int slot)
    {
        // A module-wide zero shows every session opened during the operation was closed, and the
        // per-slot value shows the slot is no longer logged in.
        EXPECT_EQ(module.get("open_sessions"), 0);
        EXPECT_EQ(module.get("logged_in@" + std::to_string(slot)), 0);
        // try_lock succeeds only if no thread still holds the signing mutex. It must be unlocked
        // again, or the next signing in the same test would wait forever.
        EXPECT_TRUE(CardSigning::loginSignLogoutMutex.try_lock());
        CardSigning::loginSignLogoutMutex.unlock();
    }

    bool Logged(const std::string& line) const { return log.text().find(line) != std::string::npos; }

    // The last time line was logged, the line just before it ended in before and the one just
    // after it in after (each line starts with its time).
    bool LoggedBetween(const std::string& before, const std::string& line, const std::string& after) const
    {
        const std::string text = log.text();
        // rfind picks the last time the line was logged, so earlier runs in the same test do not
        // count.
        const size_t at = text.rfind(line);
        if (at == std::string::npos)
            return false;
        const size_t previousEnd = text.rfind('\n', at);
        // Because callers pass line with its own trailing newline, the search starts past that
        // newline. nextEnd is therefore the newline ending the following line, and previousEnd the
        // one ending the preceding line. A line first or last in the log yields npos and false.
        const size_t nextEnd = text.find('\n', at + line.size());
        return previousEnd != std::string::npos && nextEnd != std::string::npos
               && text.substr(0, previousEnd + 1).ends_with(before) && text.substr(0, nextEnd + 1).ends_with(after);
    }

    // The user's login came before the first signature and its end after the last one.
    void ExpectLoginAroundSigning(const DoubleModule& module)
    {
        // first_call and last_call read as call-order stamps, and a positive first_call shows
        // C_Login was called at all.
        EXPECT_GT(module.get("first_call:C_Login"), 0);
        EXPECT_LT(module.get("first_call:C_Login"), module.get("first_call:C_SignInit"));
        EXPECT_LT(module.get("last_call:C_Sign"), module.get("last_call:C_Logout"));
    }

    LogCapture log;
    int owner = 0;
    // Answers every PIN question with "1234" until a test sets another answer, and counts the
    // questions asked.
    PinAnswer user {std::string("1234")};
    std::unique_ptr<SignerModules> configured;

    // The keys are generated per test, so the certificates, and their Base64 in requests, differ
    // between tests.
    const RsaParts rsa = MakeRsaKey(2048);
    const Bytes rsaCertificate = MakeCertificateFor(rsa.spki, "Signer RSA", true);
    const EcParts ec = MakeEcKey("prime256v1");
    const Bytes ecCertificate = MakeCertificateFor(ec.spki, "Signer EC", false);
    // hash20 has the 20-byte length of SHA-1. hash32 and otherHash32 have the 32-byte length of
    // SHA-256, filled with different bytes so their signatures can be told apart.
    const std::string hash20 = Base64(FromHex("00112233445566778899aabbccddeeff00112233"));
    const std::string hash32 = Base64(Bytes(32, 0x5A));
    const std::string otherHash32 = Base64(Bytes(32, 0xA5));
};

} // namespace

TEST_F(SignerDouble, SameCertificateOnTwoCardsTheFirstOneSignsAfterOneQuestion)
{
    DoubleModule first;
    DoubleModule second;
    // The first module lists slot 9 with the EC certificate, then slots 4 and 5 each holding the
    // RSA certificate. The second module holds the RSA certificate too. The search goes in this
    // listed order.
    first.describe(Slots({Slot(9, "A-OTHER", {CertificateObject(ecCertificate, "02"), KeyObject("ec", "02")}),
                          Slot(4, "A-FIRST", {CertificateObject(rsaCertificate, "01"), KeyObject("rsa", "01")}),
                          Slot(5, "A-SECOND", {CertificateObject(rsaCertificate, "01"), KeyObject("rsa", "01")})}));
    second.describe(Slots({Slot(1, "B", {CertificateObject(rsaCertificate, "01"), KeyObject("rsa", "01")})}));
    Configure({&first, &second});
    // The PIN is asked only once the signing lock is held, and no module lease is held meanwhile.
    user.duringDialog([&first] {
        EXPECT_FALSE(CardSigning::loginSignLogoutMutex.try_lock());
        EXPECT_EQ(first.get("open_sessions"), 0);
        EXPECT_TRUE(ModuleRegistry::AcquireProvider(first.path().c_str()));
    });

    const std::string response = Send(Request(rsaCertificate, "SHA-256", {hash32, otherHash32}));
    // Each signature is Base64 of SHA256_PREFIX joined with the decoded hash, because C_Sign
    // returns its input. Both hashes and signatures pass through Json so the slashes match the
    // writer's escaping.
    EXPECT_EQ(response, R"({ "status": "ok", "result": [ { "hash": ")" + Json(hash32) + R"(", "signature": ")"
                            + Json(Base64(Join(SHA256_PREFIX, Decode(hash32)))) + R"(" }, { "hash": ")"
                            + Json(otherHash32) + R"(", "signature": ")"
                            + Json(Base64(Join(SHA256_PREFIX, Decode(otherHash32)))) + R"(" } ] })");

    ASSERT_EQ(user.asked(), 1);
    const PinQuestion::PinRequest request = user.requests()[0];
    // The token layer says which card and how many signatures; the application words it.
    ASSERT_TRUE(request.signing.has_value());
    // Slot sets no label, so cardLabel is empty. holder comes from the name given to
    // MakeCertificateFor, and signatures counts the two hashes of one request.
    EXPECT_EQ(request.signing->cardLabel, "");
    EXPECT_EQ(request.signing->cardNumber, "A-FIRST");
    EXPECT_EQ(request.signing->holder, "Signer RSA");
    EXPECT_EQ(request.signing->signatures, 2u);
    EXPECT_FALSE(request.signing->pinPad);
    EXPECT_EQ(request.serverUrl, "wss://server.example:8443/sign");
    // The first slot holding the certificate signs, once logged in, each hash with one C_Sign.
    EXPECT_EQ(first.get("calls:C_Login@4"), 1);
    EXPECT_EQ(first.get("calls:C_Login"), 1); // no second login for the key
    EXPECT_EQ(first.get("calls:C_Sign@4"), 2);
    EXPECT_EQ(first.get("calls:C_Sign"), 2);
    // last_sign_mechanism records the mechanism of the most recent C_Sign, so the RSA key was used
    // with CKM_RSA_PKCS.
    EXPECT_EQ(first.get("last_sign_mechanism"), static_cast<long>(CKM_RSA_PKCS));
    ExpectLoginAroundSigning(first);
    // The slot with another certificate is looked at but never logged into; the search ends at
    // the first match, so the later slot and the later module are never opened.
    EXPECT_EQ(first.get("calls:C_Login@9"), 0);
    EXPECT_EQ(first.get("calls:C_SignInit@9"), 0);
    EXPECT_EQ(first.get("calls:C_OpenSession@5"), 0);
    EXPECT_EQ(second.get("calls:C_OpenSession"), 0);
    // Only our own login is ended: the slot without the certificate saw no C_Logout.
    EXPECT_EQ(first.get("calls:C_Logout@4"), 1);
    EXPECT_EQ(first.get("calls:C_Logout"), 1);
    ExpectAllReleased(first, 4);
}

TEST_F(SignerDouble, DecliningThePinTouchesNoLogin)
{
    DoubleModule card;
    card.describe(Slots({Slot(1, "0001", {CertificateObject(rsaCertificate, "01"), KeyObject("rsa", "01")})}));
    Configure({&card});
    // A nullopt answer is the user declining the question.
    user.set(std::nullopt);

    const std::string response = Send(Request(rsaCertificate, "SHA-256", {hash32}));
    // Declining maps to user_cancelled, and the card sees no login, sign or logout at all.
    EXPECT_EQ(response, R"({ "status": "user_cancelled", "comment": "User canceled entering PIN code." })");
    EXPECT_EQ(user.asked(), 1);
    EXPECT_EQ(card.get("calls:C_Login"), 0);
    EXPECT_EQ(card.get("calls:C_Logout"), 0);
    EXPECT_EQ(card.get("calls:C_SignInit"), 0);
    ExpectAllReleased(card, 1);
}

TEST_F(SignerDouble, PinFailures)
{
    // The token layer logs under this prefix, and each expected log line below is built from it.
    const std::string inner = "TokensToolsPKCS11Signer::_SignHashes()";
    struct Case {
        const char* name;
        std::string pin;
        // failAfter is the number of calls to failFunction that succeed before the injected
        // failure, so 0 fails the first call.
        long triesLeft;           // -1: not counted
        const char* failFunction; // injected failure, or null
        unsigned long failRv;
        long failAfter;
        // result is what SignHashes returns, and response is what the handler answers for the same
        // conditions. Different results can map to one response, as the three invalid_parameter
        // rows show.
        int64_t result;
        std::string response;
        bool asked; // the user was asked and the PIN went to the card
        std::vector<std::string> logLines;
    };
    // The handler's JSON for a wrong or locked PIN.
    const std::string authentication =
        R"({ "status": "authentication_failed", "comment": "User entered incorrect PIN code or PIN code is locked." })";
    const std::string invalid =
        R"({ "status": "invalid_parameter", "comment": "Entered PIN code has invalid format\/length" })";
    const Case cases[] = {
        {"wrong, tries left",
         "9999",
         3,
         nullptr,
         0,
         0,
         0xA0,
         authentication,
         true,
         {inner + ".[ERROR].Login to token failed ( rv = 000000A0 ).\n"}},
        {"wrong, the last try",
         "9999",
         1,
         nullptr,
         0,
         0,
         0xA4,
         authentication,
         true,
         {inner + ".[ERROR].Login to token failed ( rv = 000000A0 ).\n"}},
        {"right, but locked",
         "1234",
         0,
         nullptr,
         0,
         0,
         0xA4,
         authentication,
         false, // known before anybody is asked
         {}},
        {"right, locked, but its state not read afresh",
         "1234",
         0,
         "C_Initialize",
         0x30,
         1, // the module's restart for the fresh read; the next lease starts it again
         0xA4,
         authentication,
         true, // the card is asked instead, and answers that the PIN is locked
         {inner + ".[WARNING]. PIN state not read from the card ( rv = 00000030 ). PIN code asked.\n"}},
        {"wrong, the state unreadable",
         "9999",
         1,
         "C_GetTokenInfo",
         0x30,
         3, // after the look for the card, the fresh read of its state and the second look
         0xA0,
         authentication,
         true,
         {inner + ".[WARNING].C_GetTokenInfo() failed ( 00000030) for slot 1. Can not retrieve PIN  counter.\n"}},
        {"invalid by the module's rules",
         "1234",
         -1,
         "C_Login",
         0xA1,
         0,
         0xA1,
         invalid,
         true,
         {inner + ".[ERROR].Login to token failed ( rv = 000000A1 ).\n"}},
        {"too short for the card",
         "12",
         -1,
         nullptr,
         0,
         0,
         0xA2,
         invalid,
         true,
         {inner + ".[ERROR].Login to token failed ( rv = 000000A2 ).\n"}},
        {"any other login failure",
         "1234",
         -1,
         "C_Login",
         0x30,
         0,
         0xA2,
         invalid,
         true,
         {inner + ".[ERROR].Login to token failed ( rv = 00000030 ).\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture caseLog;
        DoubleModule card;
        // pin_tries_max and pin_tries are added only for counting rows, so a triesLeft of -1
        // leaves the card without a counter.
        card.describe(Slots({Slot(1, "0001", {CertificateObject(rsaCertificate, "01"), KeyObject("rsa", "01")},
                                  c.triesLeft >= 0 ? R"(,"pin_tries_max":3,"pin_tries":)" + std::to_string(c.triesLeft)
                                                   : std::string())}));
        if (c.failFunction != nullptr)
            card.fail(c.failFunction, c.failRv, c.failAfter, 1);
        Configure({&card});
        user.set(c.pin);
        // user lives in the fixture across all rows, so only the difference in asked() belongs to
        // this row.
        const int askedBefore = user.asked();

        std::vector<CardRecords::SIGNATURE_TO_RETURN> signatures;
        EXPECT_EQ(SignHashes(Modules(), Base64(rsaCertificate), CardRecords::HASH_SHA256, {hash32}, signatures, {}),
                  c.result);
        // No signature is returned on any login failure, and no C_SignInit or C_Logout follows a
        // login that failed.
        EXPECT_TRUE(signatures.empty());
        EXPECT_EQ(user.asked() - askedBefore, c.asked ? 1 : 0);
        EXPECT_EQ(card.get("calls:C_Login"), c.asked ? 1 : 0);
        // A counting card used up one try for each wrong PIN it was given, and none otherwise.
        const bool wrongPinTried = c.asked && c.pin == "9999";
        // Worked values: a wrong PIN with 3 tries left leaves 2, the locked row stays at 0, and an
        // uncounted card reads -1.
        EXPECT_EQ(card.get("pin_tries@1"), c.triesLeft < 0 ? -1 : c.triesLeft - (wrongPinTried ? 1 : 0));
        EXPECT_EQ(card.get("calls:C_SignInit"), 0);
        EXPECT_EQ(card.get("calls:C_Logout"), 0);
        for (const std::string& line : c.logLines)
            EXPECT_NE(caseLog.text().find(line), std::string::npos) << line;
        ExpectAllReleased(card, 1);

        if (c.failFunction != nullptr)
            card.fail(c.failFunction, c.failRv, c.failAfter, 1);
        EXPECT_EQ(Send(Request(rsaCertificate, "SHA-256", {hash32})), c.response);
        // Drops the signer list before card is destroyed at the end of the iteration, and the next
        // row configures its own.
        configured.reset();
    }
}

TEST_F(SignerDouble, KeysThatCannotBeUsed)
{
    // Its certificate holds an Ed25519 key, which the signing code types as neither RSA nor EC.
    const Bytes otherCertificate = MakeCertificateFor(Ed25519Spki(), "Signer Ed25519", false);
    const std::string inner = "TokensToolsPKCS11Signer::_SignHashes()";
    const std::string keyNotFound =
        R"({ "status": "key_not_found", "comment": "Requested certificate found but private key not found." })";
    struct Case {
        const char* name;
        Bytes certificate;
        std::vector<std::string> objects;
        int64_t result;
        std::string response;
    };
    // Keys are looked up by the certificate's id and by the certificate's key type. A missing id,
    // a mismatched type, or a non-RSA/EC certificate without a matching key all give
    // key_not_found. Only the all-ones key type with the Ed25519 certificate reaches a
    // device_failed result that carries its code.
    const Case cases[] = {
        {"no key with the certificate's id",
         rsaCertificate,
         {CertificateObject(rsaCertificate, "01"), KeyObject("rsa", "02")},
         0x66,
         keyNotFound},
        {"a key of the other type",
         ecCertificate,
         {CertificateObject(ecCertificate, "01"), KeyObject("rsa", "01")},
         0x66,
         keyNotFound},
        {"neither RSA nor EC, no key",
         otherCertificate,
         {CertificateObject(otherCertificate, "01"), KeyObject("ec", "01")},
         0x66,
         keyNotFound},
        {"neither RSA nor EC, a key of the all-ones type",
         otherCertificate,
         {CertificateObject(otherCertificate, "01"), KeyObject("0xFFFFFFFFFFFFFFFF", "01")},
         0x70,
         R"({ "status": "device_failed", "comment": "Error occured in appropriate function - code 00000070" })"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DoubleModule card;
        card.describe(Slots({Slot(1, "0001", c.objects)}));
        Configure({&card});
        std::vector<CardRecords::SIGNATURE_TO_RETURN> signatures;
        EXPECT_EQ(SignHashes(Modules(), Base64(c.certificate), CardRecords::HASH_SHA256, {hash32}, signatures, {}),
                  c.result);
        EXPECT_TRUE(signatures.empty());
        EXPECT_EQ(card.get("calls:C_SignInit"), 0);
        // Each row logged in and then logged out once, without ever starting a signature.
        EXPECT_EQ(card.get("calls:C_Logout"), 1);
        ExpectAllReleased(card, 1);
        EXPECT_EQ(Send(Request(c.certificate, "SHA-256", {hash32})), c.response);
        configured.reset();
    }

    // A failing key search passes the module's code up.
    DoubleModule card;
    card.describe(Slots({Slot(1, "0001", {CertificateObject(rsaCertificate, "01"), KeyObject("rsa", "01")})}));
    Configure({&card});
    card.fail("C_FindObjectsInit", 0x6, 2, 1); // the two certificate searches come first
    std::vector<CardRecords::SIGNATURE_TO_RETURN> signatures;
    // The module's rv 6 is returned unchanged from SignHashes.
    EXPECT_EQ(SignHashes(Modules(), Base64(rsaCertificate), CardRecords::HASH_SHA256, {hash32}, signatures, {}), 0x6);
    EXPECT_TRUE(Logged(inner + ".[ERROR].Finding private key failed ( rv = 00000006 ).\n"));
    ExpectAllReleased(card, 1);
}

TEST_F(SignerDouble, AFailureInTheHashLoopEndsTheRequest)
{
    const std::string inner = "TokensToolsPKCS11Signer::_SignHashes()";
    DoubleModule card;
    card.describe(Slots({Slot(1, "0001", {CertificateObject(rsaCertificate, "01"), KeyObject("rsa", "01")})}));
    Configure({&card});
    // Five SHA-1-sized hashes, so the loop's position is visible when one signature fails.
    const std::vector<std::string> five {hash20, hash20, hash20, hash20, hash20};

    // The first two C_Sign calls succeed and the third fails. Two signatures are kept, three calls
    // are counted, and the log names loop index 2, counting from 0.
    card.fail("C_Sign", 0x30, 2, 1);
    std::vector<CardRecords::SIGNATURE_TO_RETURN> signatures;
    EXPECT_EQ(SignHashes(Modules(), Base64(rsaCertificate), CardRecords::HASH_SHA1, five, signatures, {}), 0x30);
    EXPECT_EQ(signatures.size(), 2u);
    EXPECT_EQ(card.get("calls:C_Sign"), 3);
    EXPECT_TRUE(Logged(inner + ".[ERROR].C_Sign() failed ( 00000030 ) for loop ( 2 ).\n"));
    ExpectAllReleased(card, 1);

    card.fail("C_Sign", 0x30, 2, 1);
    // A failure inside the loop reaches the handler as device_failed, carrying the module's code
    // in hex.
    EXPECT_EQ(Send(Request(rsaCertificate, "SHA1", five)),
              R"({ "status": "device_failed", "comment": "Error occured in appropriate function - code 00000030" })");

    card.fail("C_SignInit", 0x68, 1, 1);
    // signatures still held two entries from the previous call. Its size of 1 shows that
    // SignHashes clears the vector first and then keeps what was signed before C_SignInit failed
    // on the second hash.
    EXPECT_EQ(SignHashes(Modules(), Base64(rsaCertificate), CardRecords::HASH_SHA1, five, signatures, {}), 0x68);
    EXPECT_EQ(signatures.size(), 1u);
    EXPECT_TRUE(Logged(inner + ".[ERROR].C_SignInit() failed ( 00000068 ) for loop ( 1 ) .\n"));

    // Only the handler guarantees a known hash type; the token layer refuses any other after the
    // login, before anything is signed, and still logs out.
    const long loginsBefore = card.get("calls:C_Login");
    const long logoutsBefore = card.get("calls:C_Logout");
    const long signsBeforeUnknownType = card.get("calls:C_Sign");
    // 4 is outside the hash types the handler sends, and SignHashes answers it with 0x7.
    EXPECT_EQ(SignHashes(Modules(), Base64(rsaCertificate), static_cast<CardRecords::HASH_TYPE>(4), five, signatures,
                         {}),
              0x7);
    EXPECT_TRUE(signatures.empty());
    EXPECT_EQ(card.get("calls:C_Login"), loginsBefore + 1);
    EXPECT_EQ(card.get("calls:C_Sign"), signsBeforeUnknownType);
    EXPECT_EQ(card.get("calls:C_Logout"), logoutsBefore + 1);
    ExpectAllReleased(card, 1);

    // No hash, no signature, but still one question.
    const int askedBefore = user.asked();
    const long signInitsBefore = card.get("calls:C_SignInit");
    // An empty hash list still asks for the PIN and returns 0, but no signature is ever started.
    EXPECT_EQ(SignHashes(Modules(), Base64(rsaCertificate), CardRecords::HASH_SHA1, {}, signatures, {}), 0);
    EXPECT_TRUE(signatures.empty());
    EXPECT_EQ(card.get("calls:C_SignInit"), signInitsBefore);
    EXPECT_EQ(user.asked(), askedBefore + 1);
}

TEST_F(SignerDouble, WhatIsSentToTheCard)
{
    DoubleModule card;
    // One slot holds both keys, told apart by id, so each row picks its key through its
    // certificate.
    card.describe(Slots({Slot(1, "0001",
                              {CertificateObject(rsaCertificate, "01"), KeyObject("rsa", "01"),
                               CertificateObject(ecCertificate, "02"), KeyObject("ec", "02")})}));
    Configure({&card});
    struct Case {
        const Bytes* certificate;
        CardRecords::HASH_TYPE hashType;
        std::string hash;
        Bytes signed_;
        CK_MECHANISM_TYPE mechanism;
    };
    const Bytes h20 = Decode(hash20);
    const Bytes h32 = Decode(hash32);
    const Bytes h48(48, 0x48);
    const Bytes h64(64, 0x64);
    // RSA rows expect a per-hash-type prefix joined with the hash under CKM_RSA_PKCS. EC rows
    // expect the bare hash under CKM_ECDSA, whatever the hash length.
    const Case cases[] = {
        {&rsaCertificate, CardRecords::HASH_SHA1, hash20, Join(FromHex("3021300906052b0e03021a05000414"), h20),
         CKM_RSA_PKCS},
        {&rsaCertificate, CardRecords::HASH_SHA256, hash32, Join(SHA256_PREFIX, h32), CKM_RSA_PKCS},
        {&rsaCertificate, CardRecords::HASH_SHA384, Base64(h48),
         Join(FromHex("3041300d060960864801650304020205000430"), h48), CKM_RSA_PKCS},
        {&rsaCertificate, CardRecords::HASH_SHA512, Base64(h64),
         Join(FromHex("3051300d060960864801650304020305000440"), h64), CKM_RSA_PKCS},
        {&ecCertificate, CardRecords::HASH_SHA256, hash32, h32, CKM_ECDSA},
        {&ecCertificate, CardRecords::HASH_SHA1, hash20, h20, CKM_ECDSA},
        {&ecCertificate, CardRecords::HASH_SHA512, Base64(h64), h64, CKM_ECDSA},
    };
    // All rows reuse one card, so its counters accumulate, and the release check runs once after
    // the loop.
    for (const Case& c : cases) {
        std::vector<CardRecords::SIGNATURE_TO_RETURN> signatures;
        ASSERT_EQ(SignHashes(Modules(), Base64(*c.certificate), c.hashType, {c.hash}, signatures, {}), 0);
        ASSERT_EQ(signatures.size(), 1u);
        EXPECT_EQ(signatures[0].hash, c.hash);
        EXPECT_EQ(ToHex(Decode(signatures[0].signature)), ToHex(c.signed_));
        EXPECT_EQ(card.get("last_sign_mechanism"), static_cast<long>(c.mechanism));
    }
    ExpectAllReleased(card, 1);
}

TEST_F(SignerDouble, AKeyThatWantsThePinForEverySignature)
{
    // Extra key attributes, keyed by attribute number, appended to the key object through
    // KeyObject's more parameter.
    const std::string always = R"(,"attributes":{"0x202":"01"})";
    DoubleModule card;
    card.describe(Slots({Slot(1, "0001", {CertificateObject(ecCertificate, "02"), KeyObject("ec", "02", always)},
                              R"(,"pin_tries":3)")}));
    Configure({&card});

    // The double refuses such a key's signature without the second login.
    {
        // This block drives the module by hand to confirm its rules, before any code of the
        // application is involved.
        ModuleRegistry::ProviderLease module = ModuleRegistry::AcquireProvider(card.path().c_str());
        CK_FUNCTION_LIST_PTR p11 = module.functions();
        CK_SESSION_HANDLE session = 0;
        ASSERT_EQ(p11->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
        ASSERT_EQ(p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>("1234")), 4),
                  CKR_OK);
        CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE search {CKA_CLASS, &keyClass, sizeof keyClass};
        CK_OBJECT_HANDLE key = 0;
        CK_ULONG found = 0;
        ASSERT_EQ(p11->C_FindObjectsInit(session, &search, 1), CKR_OK);
        ASSERT_EQ(p11->C_FindObjects(session, &key, 1, &found), CKR_OK);
        ASSERT_EQ(p11->C_FindObjectsFinal(session), CKR_OK);
        ASSERT_EQ(found, 1u);
        CK_MECHANISM ecdsa {CKM_ECDSA, nullptr, 0};
        unsigned char data[32] = {};
        unsigned char signature[64];
        CK_ULONG length = sizeof signature;
        // A context-specific login with no signing started is refused with
        // CKR_OPERATION_NOT_INITIALIZED.
        EXPECT_EQ(p11->C_Login(session, CKU_CONTEXT_SPECIFIC, nullptr, 0), CKR_OPERATION_NOT_INITIALIZED);
        ASSERT_EQ(p11->C_SignInit(session, &ecdsa, key), CKR_OK);
        // Signing with no context-specific login fails, and a failed C_Sign ends the operation
        // under PKCS#11. So C_SignInit is called again before the second attempt.
        EXPECT_EQ(p11->C_Sign(session, data, sizeof data, signature, &length), CKR_USER_NOT_LOGGED_IN);
        ASSERT_EQ(p11->C_SignInit(session, &ecdsa, key), CKR_OK);
        ASSERT_EQ(p11->C_Login(session, CKU_CONTEXT_SPECIFIC,
                               reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>("1234")), 4),
                  CKR_OK);
        EXPECT_EQ(p11->C_Sign(session, data, sizeof data, signature, &length), CKR_OK);
        EXPECT_EQ(p11->C_CloseSession(session), CKR_OK);
    }

    // The hand-driven block already logged in twice, so logins are counted from here.
    const long loginsBefore = card.get("calls:C_Login");
    std::vector<CardRecords::SIGNATURE_TO_RETURN> signatures;
    EXPECT_EQ(SignHashes(Modules(), Base64(ecCertificate), CardRecords::HASH_SHA256, {hash32, otherHash32, hash32},
                         signatures, {}),
              0);
    ASSERT_EQ(signatures.size(), 3u);
    // EC input is the bare hash, so the middle signature is exactly otherHash32's bytes.
    EXPECT_EQ(Decode(signatures[1].signature), Decode(otherHash32));
    ASSERT_EQ(user.asked(), 1);
    // One PIN for three signatures: the question says so.
    ASSERT_TRUE(user.requests()[0].signing.has_value());
    EXPECT_EQ(user.requests()[0].signing->signatures, 3u);
    EXPECT_EQ(card.get("calls:C_Login") - loginsBefore, 4); // the user's login and one per signature
    EXPECT_LT(card.get("last_call:C_Sign"), card.get("last_call:C_Logout"));
    ExpectAllReleased(card, 1);

    // The card may refuse the PIN the second time, as a card that counts might.
    card.fail("C_Login", CKR_PIN_LOCKED, 2, 1);
    EXPECT_EQ(
        Send(Request(ecCertificate, "SHA-256", {hash32, hash32})),
        R"({ "status": "authentication_failed", "comment": "User entered incorrect PIN code or PIN code is locked." })");
    EXPECT_TRUE(Logged("TokensToolsPKCS11Signer::_SignHashes().[ERROR].Login for the key's signature failed ( rv = "
                       "000000A4 ) for loop ( 1 ).\n"));
    ExpectAllReleased(card, 1);
}

TEST_F(SignerDouble, NoCardOrNoMatchingCertificate)
{
    const std::string inner = "TokensToolsPKCS11Signer::_SignHashes()";
    // What was missing is said between the search's exit line and the outer one.
    const std::string innerExit = inner + ".[EXIT].\n";
    const std::string outerExit = "TokenToolsPKCS11Signer::SignHashes().[EXIT].\n";
    const std::string notFound =
        R"({ "status": "certificate_not_found", "comment": "Requested certificate not found on any available user's card." })";

    // An empty signer list.
    {
        // A SignerModules with no paths, so no module is searched at all.
        configured = std::make_unique<SignerModules>(std::vector<std::string> {});
        // Both vectors start with one element, so their emptiness afterwards shows the calls
        // cleared them.
        std::vector<CardRecords::CERTIFICATE_TO_RETURN> certificates(1);
        EXPECT_EQ(CardSigning::GetCertificatesList(Modules(), false, CardRecords::CERTIFICATES_ALL, certificates), 0);
        EXPECT_TRUE(certificates.empty());
        std::vector<CardRecords::SIGNATURE_TO_RETURN> signatures(1);
        EXPECT_EQ(SignHashes(Modules(), Base64(rsaCertificate), CardRecords::HASH_SHA256, {hash32}, signatures, {}),
                  TokenFailure::NoToken);
        EXPECT_TRUE(signatures.empty());
        EXPECT_EQ(user.asked(), 0);
        EXPECT_TRUE(Logged(inner + ".[ERROR]. None tokens found.\n"));
        EXPECT_TRUE(LoggedBetween(innerExit, inner + ".[ERROR]. None tokens found.\n", outerExit));
    }

    // Modules without a card, and one that is not loaded.
    DoubleModule empty;
    // One slot with no token in it.
    empty.describe(R"({"slots":[{"id":1}]})");
    {
        configured.reset();
        configured = std::make_unique<SignerModules>(std::vector<std::string> {empty.path()});
        RuntimeParams& settings = configured->Settings();
        // A second provider entry naming a file that does not exist. The count of 2 makes the
        // search try it, and it only logs a warning about the missing provider.
        std::strncpy(settings.signerProviders[1].providerPath, "/nowhere/module.so", 127);
        settings.signerProviderCount = 2;
        EXPECT_EQ(Send(Request(rsaCertificate, "SHA-256", {hash32})), notFound);
        EXPECT_EQ(user.asked(), 0);
        EXPECT_EQ(empty.get("calls:C_OpenSession"), 0); // no token, nothing to open
        EXPECT_TRUE(
            Logged(inner + ".[WARNING].Can not retrieve provider ( NULL ) for given library ->/nowhere/module.so.\n"));
        EXPECT_TRUE(Logged(inner + ".[ERROR]. None tokens found.\n"));
        EXPECT_TRUE(LoggedBetween(innerExit, inner + ".[ERROR]. None tokens found.\n", outerExit));
        configured.reset();
    }

    // A card whose certificate differs by one byte.
    DoubleModule card;
    Bytes offByOne = rsaCertificate;
    // Flipping the lowest bit of the last byte keeps the length but breaks the byte-for-byte
    // comparison.
    offByOne.back() ^= 0x01;
    card.describe(Slots(
        {Slot(1, "0001", {CertificateObject(rsaCertificate, "01"), KeyObject("rsa", "01")}), Slot(2, "0002", {})}));
    Configure({&card});
    std::vector<CardRecords::SIGNATURE_TO_RETURN> signatures;
    EXPECT_EQ(SignHashes(Modules(), Base64(offByOne), CardRecords::HASH_SHA256, {hash32}, signatures, {}),
              TokenFailure::CertificateNotFound);
    EXPECT_EQ(Send(Request(offByOne, "SHA-256", {hash32})), notFound);
    EXPECT_EQ(card.get("calls:C_Login"), 0);
    EXPECT_EQ(card.get("calls:C_SignInit"), 0);
    EXPECT_TRUE(Logged(inner + ".[ERROR]. Requested certificate " + Base64(offByOne) + " not found.\n"));
    EXPECT_TRUE(LoggedBetween(innerExit,
                              inner + ".[ERROR]. Requested certificate " + Base64(offByOne) + " not found.\n",
                              outerExit));
    // A shorter one is no match either.
    Bytes shorter(rsaCertificate.begin(), rsaCertificate.end() - 1);
    EXPECT_EQ(SignHashes(Modules(), Base64(shorter), CardRecords::HASH_SHA256, {hash32}, signatures, {}),
              TokenFailure::CertificateNotFound);
    EXPECT_EQ(user.asked(), 0);
    EXPECT_EQ(card.get("calls:C_Logout"), 0);
    ExpectAllReleased(card, 1);
}

TEST_F(SignerDouble, CertificateListWithFilterAndSkippedObjects)
{
    // The serial 0x00FF is listed as "FF".
    const Bytes qualified = MakeCertificate("Qualified", 0x00FF, true);
    const Bytes plainA = MakeCertificate("Plain A", 2, false);
    const Bytes plainB = MakeCertificate("Plain B", 3, false);
    // Serial numbers are listed in whole bytes: 62 digits fit the limit, 63 are listed as 64.
    const Bytes longestSerial = CertificateWithSerialDigits(62);
    const Bytes tooLongSerial = CertificateWithSerialDigits(63);
    // A few DER bytes that do not parse as an X.509 certificate.
    const Bytes garbage = FromHex("3003020101");
    DoubleModule first;
    DoubleModule second;
    first.describe(Slots(
        {Slot(1, "0001",
              {CertificateObject(plainA, "01"), CertificateObject(garbage, "02"), CertificateObject(qualified, "03")}),
         Slot(2, "0002", {CertificateObject(tooLongSerial, "01"), CertificateObject(longestSerial, "02")}),
         Slot(3, "0003", {CertificateObject(plainB, "01")})}));
    second.describe(Slots({Slot(1, "0001", {CertificateObject(plainB, "01")})}));
    // The second module's first C_GetSlotList fails, so that module lists nothing in the first
    // listing.
    second.fail("C_GetSlotList", 0x30, 0, 1);
    first.fail("C_OpenSession", 0xB3, 2, 1); // the third slot
    Configure({&first, &second});

    // Returns each listed certificate as subject/serial, with "/q" added when it is qualified.
    const auto subjects = [this](CardRecords::CERTIFICATES_SEARCH_FILTER filter) {
        std::vector<CardRecords::CERTIFICATE_TO_RETURN> certificates;
        EXPECT_EQ(CardSigning::GetCertificatesList(Modules(), true, filter, certificates), 0);
        std::vector<std::string> names;
        for (const auto& certificate : certificates)
            names.push_back(certificate.subject + "/" + certificate.serial_number
                            + (certificate.qualified ? "/q" : ""));
        return names;
    };
    // Only the first listing meets the injected failures, and its log lines are checked right
    // after it.
    EXPECT_EQ(subjects(CardRecords::CERTIFICATES_QUALIFIED), std::vector<std::string>({"Qualified/FF/q"}));
    const std::string inner = "TokensToolsPKCS11Signer::_GetCertificatesList()";
    EXPECT_TRUE(Logged(inner + ".[ERROR].C_GetSlotList() failed ( 00000030)  for ->" + second.path() + ".\n"));
    EXPECT_TRUE(Logged(inner + ".[WARNING].C_OpenSession() failed ( 000000B3) for slot 3.\n"));
    EXPECT_TRUE(Logged(inner
                       + ".[WARNING].Certificate object ( 1 ) in slot 1 is not a valid X.509 certificate. "
                         "Skipped.\n"));
    EXPECT_TRUE(Logged(inner
                       + ".[WARNING].Certificate object ( 0 ) in slot 2 has a serial number of 64 hexadecimal "
                         "digits ( more than 63 ). Skipped.\n"));

    const std::string longest = "Long/" + std::string(62, '7');
    // Later listings meet no failures, so Plain B appears twice: once from the first module's
    // third slot and once from the second module. The order follows module, then slot, then
    // object.
    EXPECT_EQ(subjects(CardRecords::CERTIFICATES_NON_QUALIFIED),
              std::vector<std::string>({"Plain A/02", longest, "Plain B/03", "Plain B/03"}));
    EXPECT_EQ(subjects(CardRecords::CERTIFICATES_ALL),
              std::vector<std::string>({"Plain A/02", "Qualified/FF/q", longest, "Plain B/03", "Plain B/03"}));
    // A filter value outside the three named ones lists nothing, yet still returns 0.
    EXPECT_TRUE(subjects(static_cast<CardRecords::CERTIFICATES_SEARCH_FILTER>(3)).empty());
    // Listing never logs in, and it closes every session it opens.
    EXPECT_EQ(first.get("calls:C_Login"), 0);
    EXPECT_EQ(first.get("open_sessions"), 0);

    // The same through the handler.
    SignerHandler handler(&owner, Modules(), "");
    std::string response;
    const std::string request = R"({"command":"get_certificate_list","certificate_filter":"qualified"})";
    response = handler.ProcessCommand(ServerMessage(request));
    // The expected dates and value come from the same record builder the listing uses.
    CardRecords::CERTIFICATE_TO_RETURN record = ModuleRegistry::CertificateRecord(qualified);
    EXPECT_EQ(response, R"({ "status": "ok", "result": [ { "serial_number": "FF", "qualified": true, "issuer": )"
                        R"("Qualified", "subject": "Qualified", "not_before": ")"
                            + record.not_before + R"(", "not_after": ")" + record.not_after + R"(", "value": ")"
                            + Json(record.value) + R"(" } ] })");
}

TEST_F(SignerDouble, TwoRequestsAreAskedOneAfterTheOtherAndBothSign)
{
    DoubleModule card;
    card.describe(Slots({Slot(1, "0001",
                              {CertificateObject(rsaCertificate, "01"), KeyObject("rsa", "01"),
                               CertificateObject(ecCertificate, "02"), KeyObject("ec", "02")})}));
    Configure({&card});
    // Each is asked only with the signing lock held, so never while the other one is asked.
    std::atomic<int> asking {0};
    std::atomic<int> mostAsking {0};
    user.duringDialog([&] {
        const int now = ++asking;
        mostAsking = std::max(mostAsking.load(), now);
        std::this_thread::yield();
        --asking;
    });

    // Results start as a failure, so a thread that never reached SignHashes cannot pass the checks
    // below.
    TokenResult rsaResult = TokenFailure::NoToken;
    TokenResult ecResult = TokenFailure::NoToken;
    std::vector<CardRecords::SIGNATURE_TO_RETURN> rsaSignatures;
    std::vector<CardRecords::SIGNATURE_TO_RETURN> ecSignatures;
    std::thread rsaRequest([&] {
        rsaResult = SignHashes(Modules(), Base64(rsaCertificate), CardRecords::HASH_SHA256, {hash32, hash32},
                               rsaSignatures, {});
    });
    std::thread ecRequest([&] {
        ecResult = SignHashes(Modules(), Base64(ecCertificate), CardRecords::HASH_SHA256, {hash32, otherHash32},
                              ecSignatures, {});
    });
    rsaRequest.join();
    ecRequest.join();
    EXPECT_EQ(rsaResult, 0);
    EXPECT_EQ(ecResult, 0);
    EXPECT_EQ(rsaSignatures.size(), 2u);
    EXPECT_EQ(ecSignatures.size(), 2u);
    EXPECT_EQ(mostAsking.load(), 1);
    // One login and one logout for each request, so the second request did not reuse the first
    // one's login.
    EXPECT_EQ(card.get("calls:C_Login"), 2);
    EXPECT_EQ(card.get("calls:C_Logout"), 2);
    ExpectAllReleased(card, 1);
}

TEST_F(SignerDouble, RequestsOutsideTheLimitsAreRefusedBeforeAnyCard)
{
    DoubleModule card;
    card.describe(Slots({Slot(1, "0001", {CertificateObject(rsaCertificate, "01"), KeyObject("rsa", "01")})}));
    Configure({&card});
    const std::string tooMany =
        R"({ "status": "invalid_parameter", "comment": "Paramter <hashes> holds more than 1000 hashes." })";
    const std::string wrongLength = R"({ "status": "invalid_parameter", "comment": "Paramter <hashes> holds a hash )"
                                    R"(whose length does not match <hash_type>." })";
    struct Case {
        const char* hashType;
        std::vector<std::string> hashes;
        std::string response;
    };
    // 1001 hashes exceed the limit of 1000. Each other row has a hash whose decoded length differs
    // from its type: 20 bytes for SHA1, 32 for SHA-256, 48 for SHA-384, 64 for SHA-512. The empty
    // string decodes to nothing.
    const std::vector<Case> cases = {
        {"SHA-256", std::vector<std::string>(1001, hash32), tooMany},
        {"SHA1", {Base64(Bytes(127, 1))}, wrongLength},
        {"SHA1", {Base64(Bytes(32, 1))}, wrongLength},
        {"SHA-256", {hash32, hash20}, wrongLength},
        {"SHA-256", {Base64(Bytes(33, 1))}, wrongLength},
        {"SHA-384", {Base64(Bytes(64, 1))}, wrongLength},
        {"SHA-512", {Base64(Bytes(48, 1))}, wrongLength},
        {"SHA-512", {""}, wrongLength},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.hashType) + " " + std::to_string(c.hashes.size()));
        EXPECT_EQ(Send(Request(rsaCertificate, c.hashType, c.hashes)), c.response);
    }
    EXPECT_EQ(user.asked(), 0);
    EXPECT_EQ(card.get("calls:C_OpenSession"), 0);
    // The most a request may hold is signed after one question.
    EXPECT_EQ(Send(Request(rsaCertificate, "SHA-256", std::vector<std::string>(1000, hash32))).substr(0, 16),
              R"({ "status": "ok")");
    EXPECT_EQ(card.get("calls:C_Sign"), 1000);
    EXPECT_EQ(user.asked(), 1);
}

TEST_F(SignerDouble, ALockedPinIsNotAskedForAndAnEmptyOneIsACancel)
{
    DoubleModule card;
    card.describe(Slots({Slot(1, "0001", {CertificateObject(rsaCertificate, "01"), KeyObject("rsa", "01")},
                              R"(,"pin_tries_max":3,"pin_tries":0)")}));
    Configure({&card});
    EXPECT_EQ(
        Send(Request(rsaCertificate, "SHA-256", {hash32})),
        R"({ "status": "authentication_failed", "comment": "User entered incorrect PIN code or PIN code is locked." })");
    EXPECT_EQ(user.asked(), 0);
    EXPECT_EQ(card.get("calls:C_Login"), 0);

    // Restoring the counter to 3 lets the question be asked. An empty answer is then treated like
    // declining, and no try is used.
    card.set("pin_tries@1", 3);
    user.set(std::string());
    EXPECT_EQ(Send(Request(rsaCertificate, "SHA-256", {hash32})),
              R"({ "status": "user_cancelled", "comment": "User canceled entering PIN code." })");
    EXPECT_EQ(user.asked(), 1);
    EXPECT_EQ(card.get("calls:C_Login"), 0);
    EXPECT_EQ(card.get("pin_tries@1"), 3);
    EXPECT_EQ(card.get("calls:C_SignInit"), 0);
    ExpectAllReleased(card, 1);
}

TEST_F(SignerDouble, ACardRemovedDuringSigningIsACardNotFoundNeverAPinProblem)
{
    const std::string notFound =
        R"({ "status": "certificate_not_found", "comment": "Requested certificate not found on any available user's card." })";
    struct Case {
        const char* name;
        const char* function; // null: the card is pulled while the user is asked
        unsigned long rv;
    };
    // Removal-like rvs, at the login or at a signature, all map to certificate_not_found, never to
    // a PIN failure.
    const Case cases[] = {
        {"device removed at the login", "C_Login", CKR_DEVICE_REMOVED},
        {"token not present at the login", "C_Login", CKR_TOKEN_NOT_PRESENT},
        {"session lost at the login", "C_Login", CKR_SESSION_HANDLE_INVALID},
        {"device removed at a signature", "C_Sign", CKR_DEVICE_REMOVED},
        {"pulled while the PIN is typed", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DoubleModule card;
        const std::string withCard =
            Slots({Slot(1, "0001", {CertificateObject(rsaCertificate, "01"), KeyObject("rsa", "01")})});
        card.describe(withCard);
        Configure({&card});
        if (c.function != nullptr)
            card.fail(c.function, c.rv, 0, 1);
        else
            user.duringDialog([&card] { card.describe(R"({"slots":[{"id":1}]})"); });
        EXPECT_EQ(Send(Request(rsaCertificate, "SHA-256", {hash32})), notFound);
        EXPECT_EQ(card.get("open_sessions"), 0);
        // user outlives the loop, and the callback refers to this row's card, so it is cleared
        // before card is destroyed.
        user.duringDialog({});
        configured.reset();
    }
}

TEST_F(SignerDouble, APinPadReaderTakesThePinWhileANoticeShows)
{
    DoubleModule card;
    card.describe(Slots({Slot(1, "0001", {CertificateObject(ecCertificate, "02"), KeyObject("ec", "02")},
                              R"(,"label":"Bank card","flags":"0x50D")")}));
    Configure({&card});
    std::vector<PinQuestion::PinRequest> shown;
    int closed = 0;
    // The handler receives the request when the notice opens. The function it returns is called
    // once, when the notice closes.
    PinQuestion::SetNoticeHandler([&](const PinQuestion::PinRequest& request) {
        shown.push_back(request);
        return std::function<void()>([&] { ++closed; });
    });
    const std::string response = Send(Request(ecCertificate, "SHA-256", {hash32}));
    PinQuestion::SetNoticeHandler({});
    EXPECT_EQ(response.substr(0, 16), R"({ "status": "ok")");
    // The user is never asked for a PIN, and only the notice is shown.
    EXPECT_EQ(user.asked(), 0);
    EXPECT_EQ(card.get("pin_pad_logins"), 1);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(SigningQuestion::Worded(shown[0]).description,
              "Enter your PIN on the reader.\nCard Bank card, number 0001\nCertificate holder: Signer EC");
    EXPECT_EQ(shown[0].serverUrl, "wss://server.example:8443/sign");
    EXPECT_EQ(card.get("calls:C_Login"), 1); // the pad's login only
    ExpectLoginAroundSigning(card);
    ExpectAllReleased(card, 1);
}

TEST_F(SignerDouble, AClosedConnectionGetsNothingSigned)
{
    DoubleModule card;
    card.describe(Slots({Slot(1, "0001", {CertificateObject(rsaCertificate, "01"), KeyObject("rsa", "01")})}));
    Configure({&card});
    std::atomic<bool> closed {false};
    // The connection closes while its user types the PIN.
    user.duringDialog([&closed] { closed = true; });
    // The handler reads closed, so setting it during the dialog stops the request after the
    // question and before any login.
    SignerHandler handler(&owner, Modules(), "wss://server.example", &closed);
    std::string response;
    response = handler.ProcessCommand(ServerMessage(Request(rsaCertificate, "SHA-256", {hash32})));
    EXPECT_EQ(response, R"({ "status": "user_cancelled", "comment": "Connection closed. Signing stopped." })");
    EXPECT_EQ(card.get("calls:C_Login"), 0);
    EXPECT_EQ(card.get("calls:C_Sign"), 0);

    // Closed before its turn at the signing lock: not even asked.
    const int asked = user.asked();
    // Holding the lock here makes the handler's request wait for its turn. Because closed is
    // already true, the waiter gives up at once instead of waiting.
    std::unique_lock<CardSigning::SigningLock> held(CardSigning::loginSignLogoutMutex);
    std::thread waiting(
        [&] { response = handler.ProcessCommand(ServerMessage(Request(rsaCertificate, "SHA-256", {hash32}))); });
    // Joining while the lock is still held only finishes because the waiter never waits for it. If
    // it did wait, this join would block forever.
    waiting.join();
    held.unlock();
    EXPECT_EQ(user.asked(), asked);
    EXPECT_EQ(response, R"({ "status": "user_cancelled", "comment": "Connection closed. Signing stopped." })");
    EXPECT_EQ(card.get("calls:C_Login"), 0);
    EXPECT_EQ(card.get("calls:C_Sign"), 0);
    ExpectAllReleased(card, 1);
}

// A signing that stalls inside a module keeps the signing lock until the module returns: the
// requests behind it are refused once it has been answered as stalled, instead of waiting.
TEST(SigningLock, WaitersGiveUpOnceTheHolderIsAnsweredAsStalled)
{
    CardSigning::SigningLock lock;
    auto stalled = std::make_shared<CommandWatch>(nullptr);
    {
        // The lock is taken inside this scope, so its holder is tied to the stalled watch.
        CommandWatch::Scope holding(stalled);
        ASSERT_TRUE(lock.try_lock());
    }
    std::atomic<bool> acquired {true};
    std::atomic<bool> gaveUp {false};
    std::thread waiter([&] {
        // The predicate never reports a stop, so the waiter keeps waiting until the holder's watch
        // expires.
        acquired = lock.LockUnless([] { return false; });
        gaveUp = CardSigning::SigningLock::GaveUpForStalledHolder();
    });
    // The pause gives the waiter time to start waiting before the holder is expired.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // Expiring the holder's watch marks it as stalled, which makes the waiter give up without the
    // lock.
    stalled->Expire();
    waiter.join();
    EXPECT_FALSE(acquired);
    EXPECT_TRUE(gaveUp);

    // Once the holder lets go, the lock serves again.
    lock.unlock();
    EXPECT_TRUE(lock.LockUnless([] { return false; }));
    // After a LockUnless that succeeds, the stalled-holder flag reads false.
    EXPECT_FALSE(CardSigning::SigningLock::GaveUpForStalledHolder());
    lock.unlock();
}

// A request whose connection has closed leaves even a free lock alone, and the next one gets it.
TEST(SigningLock, AStoppedWaiterNeverTakesTheLockEvenWhenItIsFree)
{
    CardSigning::SigningLock lock;
    // A predicate that reports a stop makes LockUnless refuse even a free lock, and this refusal
    // is not counted as giving up on a stalled holder.
    EXPECT_FALSE(lock.LockUnless([] { return true; }));
    EXPECT_FALSE(CardSigning::SigningLock::GaveUpForStalledHolder());
    // try_lock succeeding shows the refused call left the lock free.
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}
