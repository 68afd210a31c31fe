#include "SoftHsm.h"
#include "protocol/MessageMask.h"
#include "util/Base64Utils.h"
#include "util/CryptoUtils.h"
#include "util/IvSequence.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

std::string Hex(const unsigned char* bytes, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < size; ++i) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 15];
    }
    return hex;
}

// A ciphertext made by the openssl command line, independently of the agent's code.
Bytes OpenSslEncrypt(const std::string& plain, const std::array<unsigned char, 32>& key,
                     const std::array<unsigned char, 16>& iv)
{
    TestSupport::TempDir dir;
    const std::string in = (dir.path() / "in").string();
    const std::string out = (dir.path() / "out").string();
    TestSupport::WriteFile(in, plain);
    const auto result = TestSupport::RunTool("openssl enc -aes-256-cbc -K " + Hex(key.data(), key.size()) + " -iv "
                                             + Hex(iv.data(), iv.size()) + " -in " + in + " -out " + out);
    EXPECT_EQ(result.status, 0) << result.output;
    return TestSupport::ReadBytes(out);
}

std::array<unsigned char, 16> Iv(std::initializer_list<unsigned char> tail)
{
    std::array<unsigned char, 16> iv {};
    std::copy(tail.begin(), tail.end(), iv.end() - tail.size());
    return iv;
}

} // namespace

TEST(CredentialTransport, ModifyIvAddsWithCarryAndDropsTheLastCarry)
{
    const struct {
        std::array<unsigned char, 16> before;
        unsigned char increment;
        std::array<unsigned char, 16> after;
    } cases[] = {
        {Iv({0x00}), 1, Iv({0x01})},
        {Iv({0x00, 0xFF}), 1, Iv({0x01, 0x00})},
        {Iv({0x00, 0xFE}), 3, Iv({0x01, 0x01})},
        {Iv({0xFF, 0xFF, 0xFF}), 1, Iv({0x01, 0x00, 0x00, 0x00})},
        {Iv({0x00}), 0, Iv({0x00})},
    };
    for (const auto& c : cases) {
        auto iv = c.before;
        CryptoUtils::ModifyIV(iv.data(), 16, c.increment);
        EXPECT_EQ(iv, c.after);
    }
    std::array<unsigned char, 16> full;
    full.fill(0xFF);
    CryptoUtils::ModifyIV(full.data(), 16, 1);
    EXPECT_EQ(full, (std::array<unsigned char, 16> {}));
    std::array<unsigned char, 2> untouched {0x12, 0x34};
    CryptoUtils::ModifyIV(untouched.data(), 0, 5);
    EXPECT_EQ(untouched, (std::array<unsigned char, 2> {0x12, 0x34}));
}

TEST(CredentialTransport, AesDecryptReadsOpenSslCiphertextsAndRejectsBrokenOnes)
{
    std::array<unsigned char, 32> key;
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<unsigned char>(i * 7 + 1);
    const auto iv = Iv({0x01});
    unsigned char out[128];

    for (const std::string& plain : {std::string("1234"), std::string("za\xC5\xBC\xC3\xB3\xC5\x82\xC4\x87"),
                                     std::string(16, 'p'), std::string(47, 'q')}) {
        const Bytes cipher = OpenSslEncrypt(plain, key, iv);
        uint32_t length = 0;
        ASSERT_EQ(CryptoUtils::AESDecrypt(cipher.data(), static_cast<uint32_t>(cipher.size()), key.data(), iv.data(),
                                          out, &length),
                  CryptoUtils::Decrypted::Ok);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), length), plain);
    }

    const Bytes cipher = OpenSslEncrypt("123456", key, iv);
    uint32_t length = 999;
    EXPECT_EQ(CryptoUtils::AESDecrypt(cipher.data(), 0, key.data(), iv.data(), out, &length),
              CryptoUtils::Decrypted::FinalFailed);
    EXPECT_EQ(length, 0u); // the update step ran and produced nothing
    const Bytes seventeen(17, 0x42);
    EXPECT_EQ(CryptoUtils::AESDecrypt(seventeen.data(), 17, key.data(), iv.data(), out, &length),
              CryptoUtils::Decrypted::FinalFailed);

    // A wrong key almost always breaks the padding; whichever way, never the right text.
    auto wrongKey = key;
    wrongKey[0] ^= 0x80;
    const CryptoUtils::Decrypted wrong = CryptoUtils::AESDecrypt(cipher.data(), static_cast<uint32_t>(cipher.size()),
                                                                 wrongKey.data(), iv.data(), out, &length);
    EXPECT_TRUE(wrong == CryptoUtils::Decrypted::FinalFailed
                || std::string(reinterpret_cast<char*>(out), length) != "123456");
}

TEST(CredentialTransport, IvTurnsFollowArrivalAndSkipMessagesWithoutSteps)
{
    IvSequence sequence;
    std::vector<uint64_t> tickets;
    for (int i = 0; i < 4; ++i)
        tickets.push_back(sequence.Arrive());

    std::vector<int> order;
    std::mutex orderMutex;
    std::atomic<bool> thirdInside {false};
    // Ticket 3 steps the IV: it must wait for 0 (steps), 1 and 2 (no steps, finished late).
    std::thread third([&] {
        IvTurn turn(sequence, tickets[3]);
        turn.Acquire();
        thirdInside = true;
        std::lock_guard<std::mutex> lock(orderMutex);
        order.push_back(3);
    });
    std::thread first([&] {
        IvTurn turn(sequence, tickets[0]);
        turn.Acquire();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard<std::mutex> lock(orderMutex);
        order.push_back(0);
    });
    {
        IvTurn second(sequence, tickets[2]);
        second.Finish(); // finished before its elders: remembered, not lost
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(thirdInside.load()) << "ticket 1 is still open";
    {
        IvTurn none(sequence, tickets[1]);
    }
    first.join();
    third.join();
    EXPECT_EQ(order, (std::vector<int> {0, 3}));
}

TEST(CredentialTransport, ClearPuksAreMaskedWhereverARequestIsLogged)
{
    const struct {
        std::string message;
        std::string logged;
    } cases[] = {
        {R"({"command":"change_puk","old_puk":"MTIzNDU2Nzg=","new_puk_encrypted":"abc"})",
         R"({"command":"change_puk","old_puk":"xxxxxxxxxxxxxxxxxxxx","new_puk_encrypted":"abc"})"},
        {R"({"command":"reset_pin", "puk" : "MTIz\"NA==","new_pin_encrypted":"x/y"})",
         R"({"command":"reset_pin","puk":"xxxxxxxxxxxxxxxxxxxx","new_pin_encrypted":"x/y"})"},
        // Read as the parsers read it: single quotes, and a lookalike inside another value.
        {R"({"command":"reset_pin","card_number":'"puk":"','puk':'MTIzNDU2Nzg='})",
         R"({"command":"reset_pin","card_number":"\"puk\":\"","puk":"xxxxxxxxxxxxxxxxxxxx"})"},
        {R"({"command":"reset_pin","puk":"MTIzNDU2)", R"({"command":"reset_pin","puk":"xxxxxxxxxxxxxxxxxxxx)"},
        {R"({"command":"reset_pin","pu\u006b":"MTIzNDU2Nzg="})",
         R"({"command":"reset_pin","puk":"xxxxxxxxxxxxxxxxxxxx"})"},
        {R"({"command":"reset_pin","puk_encrypted":"QUJD","card_number":"puk"})",
         R"({"command":"reset_pin","puk_encrypted":"QUJD","card_number":"puk"})"},
        {"not json at all", "not json at all"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MaskClearCredentials(c.message), c.logged) << c.message;
}

TEST(CredentialTransport, MaskingHugeOrBrokenRequestsNeverRecursesAndNeverShowsThePuk)
{
    // Values of a mebibyte, escapes all through and an unterminated end: one pass each.
    std::string plain;
    while (plain.size() < 1024 * 1024)
        plain += "QUJD";
    std::string escaped;
    while (escaped.size() < 1024 * 1024)
        escaped += "\\\"";
    for (const std::string& value : {plain, escaped}) {
        for (const char* end : {"\"}", ""}) {
            const std::string message = R"({"command":"reset_pin","puk" :)" + std::string(" \n\t\"") + value + end;
            const std::string masked = MaskClearCredentials(message);
            EXPECT_EQ(masked.find(value.substr(0, 64)), std::string::npos);
            EXPECT_NE(masked.find("xxxxxxxxxxxxxxxxxxxx"), std::string::npos);
        }
    }
}

TEST(CredentialTransport, RequestsAreQuotedUpTo4KiBWithTheirLength)
{
    EXPECT_EQ(QuoteRequestForLog(R"({"command":"reset_pin","puk":"MTIz"})"),
              R"({"command":"reset_pin","puk":"xxxxxxxxxxxxxxxxxxxx"})");
    const std::string big = R"({"command":"get_reader_list","x":")" + std::string(10000, 'a') + "\"}";
    EXPECT_EQ(QuoteRequestForLog(big), big.substr(0, 4096) + "... [10036 bytes in all]");
    // A cut never splits a character: the two-byte "é" at the edge goes whole.
    const std::string accented = std::string(4095, 'a') + "\xC3\xA9tail";
    EXPECT_EQ(QuoteRequestForLog(accented), std::string(4095, 'a') + "... [4101 bytes in all]");
}
