// docs/test-vectors.json, written by an implementation independent of ours (scripts/test-vectors),
// against the agent's own code (hello, IV counter, credential decryption) and the reference
// server's (link, hello check, credential encoder): the protocol reference cannot drift from
// either side.
#include "AgentHandshake.h"
#include "CredentialEncoder.h"
#include "protocol/ConnectionCredentials.h"
#include "protocol/JSONParser.h"
#include "protocol/JsonObject.h"
#include "util/Base64Utils.h"
#include "util/CryptoUtils.h"
#include "util/IvSequence.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Returns the named member as a string, or an empty string when the member is absent, so a missing
// vector field shows up as a mismatch rather than a crash.
std::string Text(json_object* object, const char* name)
{
    json_object* value = nullptr;
    return json_object_object_get_ex(object, name, &value) ? json_object_get_string(value) : "";
}

// Decodes base64 into a fixed-size array. A wrong length is reported but does not stop the test: a
// short decode leaves the tail zeroed, and a long one is truncated to N bytes.
template <size_t N>
std::array<unsigned char, N> FromBase64(const std::string& text)
{
    const std::vector<unsigned char> bytes = Base64Utils::Decode(text.c_str());
    std::array<unsigned char, N> out {};
    EXPECT_EQ(bytes.size(), N) << text;
    std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
    return out;
}

// Parses 32 hex digits into 16 bytes, two digits per byte, so "0a" becomes 10. A shorter string is
// reported and the loop stops before reading past its end. A non-hex pair makes std::stoi throw.
std::array<unsigned char, 16> FromHex(const std::string& hex)
{
    std::array<unsigned char, 16> out {};
    EXPECT_EQ(hex.size(), 32u) << hex;
    for (size_t i = 0; i < out.size() && 2 * i + 1 < hex.size(); ++i)
        out[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

class ProtocolVectors : public ::testing::Test {
protected:
    // Reads the whole vector file and parses it once per test. A fatal failure here skips the test
    // body. Keys missing from the file stay all-zero after the reported decode failure.
    void SetUp() override
    {
        std::ifstream file(QUORVANE_TEST_VECTORS);
        std::stringstream text;
        text << file.rdbuf();
        vectors.reset(json_tokener_parse(text.str().c_str()));
        ASSERT_TRUE(vectors) << "cannot read " << QUORVANE_TEST_VECTORS;
        clientKey = FromBase64<32>(Text(vectors.get(), "client_key"));
        r = FromBase64<32>(Text(vectors.get(), "r"));
        connectionKey = FromBase64<32>(Text(vectors.get(), "connection_key"));
    }

    // Gives a borrowed pointer into vectors, valid only while vectors holds the parsed document.
    json_object* Requests() const { return json_object_object_get(vectors.get(), "requests"); }

    JsonObjectPtr vectors;
    std::array<unsigned char, 32> clientKey {}, r {}, connectionKey {};
};

// Runs the agent handshake against the vectors: the link built from the task and client key must
// match, the hello must pass the check, and the resulting key must match.
TEST_F(ProtocolVectors, TheServersLinkAndHelloCheckGiveTheConnectionKey)
{
    AgentHandshake handshake(QString::fromStdString(Text(vectors.get(), "task")), false);
    handshake.SetClientKey(clientKey);
    EXPECT_EQ(handshake.Link("ws://127.0.0.1:8080/").toStdString(), Text(vectors.get(), "link"));
    ASSERT_TRUE(handshake.CheckHello(QString::fromStdString(Text(vectors.get(), "hello"))));
    EXPECT_EQ(handshake.ConnectionKey(), connectionKey);
    // The connection key must be r XOR the client key byte by byte, for example r 0x0f with client
    // 0xf0 gives 0xff.
    for (size_t i = 0; i < r.size(); ++i)
        EXPECT_EQ(connectionKey[i], r[i] ^ clientKey[i]) << "byte " << i;
}

TEST_F(ProtocolVectors, TheAgentWritesTheHelloByteForByte)
{
    // The fixed product, version and OS strings below are part of the expected hello text, so they
    // must match what the vector file was generated with.
    const std::string key = Base64Utils::Encode(r.data(), r.size());
    EXPECT_EQ(JSONParser::BuildHello("Quorvane", "1.0.0", "Linux Debian GNU/Linux 12 (bookworm)",
                                     Text(vectors.get(), "task"), key.c_str()),
              Text(vectors.get(), "hello"));
}

TEST_F(ProtocolVectors, TheServersEncoderSendsTheVectorsRequestsAndStepsItsCounterAlike)
{
    // One encoder serves every step, so its counter carries from request to request and the steps
    // must run in file order.
    CredentialEncoder encoder(connectionKey);
    for (size_t i = 0; i < json_object_array_length(Requests()); ++i) {
        json_object* step = json_object_array_get_idx(Requests(), i);
        SCOPED_TRACE(Text(step, "title"));
        // The same request with every credential as a placeholder, as a server script writes it.
        JsonObjectPtr line(json_tokener_parse(Text(step, "request").c_str()));
        json_object* credentials = json_object_object_get(step, "credentials");
        for (size_t c = 0; c < json_object_array_length(credentials); ++c) {
            json_object* credential = json_object_array_get_idx(credentials, c);
            // The placeholder key tells the encoder whether to encrypt the value or send it in
            // clear, chosen by whether the vector lists a ciphertext. json_object_object_add
            // replaces the member already present in the parsed request.
            json_object* placeholder = json_object_new_object();
            json_object_object_add(placeholder,
                                   json_object_object_get_ex(credential, "ciphertext", nullptr) ? "encrypt" : "clear",
                                   json_object_new_string(Text(credential, "clear").c_str()));
            json_object_object_add(line.get(), Text(credential, "member").c_str(), placeholder);
        }
        std::string request, error;
        // Prepare must turn the placeholders back into exactly the vector's request text, and
        // leave the counter at counter_after.
        ASSERT_TRUE(encoder.Prepare(json_object_to_json_string_ext(line.get(), JSON_C_TO_STRING_PLAIN), request, error))
            << error;
        EXPECT_EQ(request, Text(step, "request"));
        EXPECT_EQ(encoder.Counter(), FromHex(Text(step, "counter_after")));
    }
}

TEST_F(ProtocolVectors, TheAgentDecryptsEachCredentialWithTheVectorsIv)
{
    // iv holds the shared counter across all steps, starting at counter_start.
    std::array<unsigned char, 16> iv = FromHex(Text(vectors.get(), "counter_start"));
    IvSequence sequence;
    for (size_t i = 0; i < json_object_array_length(Requests()); ++i) {
        json_object* step = json_object_array_get_idx(Requests(), i);
        SCOPED_TRACE(Text(step, "title"));
        json_object* credentials = json_object_object_get(step, "credentials");
        // Steps that do not reach the card, or carry no credentials, must leave the counter
        // unchanged.
        if (!json_object_get_boolean(json_object_object_get(step, "reaches_card")) || !credentials
            || json_object_array_length(credentials) == 0) {
            EXPECT_EQ(iv, FromHex(Text(step, "counter_after")));
            continue;
        }
        // The texts as the request carries them, decrypted by the agent's own credential set.
        std::vector<std::string> texts;
        std::vector<bool> encrypted;
        for (size_t c = 0; c < json_object_array_length(credentials); ++c) {
            json_object* credential = json_object_array_get_idx(credentials, c);
            const bool isEncrypted = json_object_object_get_ex(credential, "ciphertext", nullptr);
            texts.push_back(Text(credential, isEncrypted ? "ciphertext" : "base64"));
            encrypted.push_back(isEncrypted);
        }
        ASSERT_LE(texts.size(), 3u);
        // Pads to three texts with empty strings; only the first count entries are handed to the
        // credential set.
        texts.resize(3);
        IvTurn turn(sequence, sequence.Arrive());
        // The connection gets a pointer to iv rather than a copy. The final counter check
        // therefore expects decryption to step iv in place.
        ConnectionKey connection {connectionKey.data(), iv.data(), turn};
        const size_t count = json_object_array_length(credentials);
        // Only the first credential of a request may come in clear (the current PUK).
        for (size_t c = 1; c < count; ++c)
            EXPECT_TRUE(encrypted[c]);
        ConnectionCredentials set(connection, std::span(texts.data(), count), encrypted[0]);
        // Each credential that fails to decrypt is reported by index instead of aborting, so the
        // remaining comparisons still run.
        set.Decrypt([](size_t index) { ADD_FAILURE() << "credential " << index << " did not decrypt"; });
        for (size_t c = 0; c < count; ++c) {
            json_object* credential = json_object_array_get_idx(credentials, c);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(set[c].value.data()), set[c].length),
                      Text(credential, "clear"));
        }
        // After the step's credentials are decrypted, the counter must have moved exactly as the
        // vector says.
        EXPECT_EQ(iv, FromHex(Text(step, "counter_after")));
    }
}

TEST_F(ProtocolVectors, TheCounterIsOneBigEndianNumberThatWraps)
{
    json_object* steps = json_object_object_get(vectors.get(), "iv_steps");
    ASSERT_GT(json_object_array_length(steps), 0u);
    for (size_t i = 0; i < json_object_array_length(steps); ++i) {
        json_object* step = json_object_array_get_idx(steps, i);
        std::array<unsigned char, 16> iv = FromHex(Text(step, "iv"));
        // Adds the step's amount, truncated to one byte, to the 16-byte counter. For example,
        // 00…00ff plus 1 must carry into the next byte and give 00…0100.
        CryptoUtils::ModifyIV(iv.data(), 16,
                              static_cast<unsigned char>(json_object_get_int(json_object_object_get(step, "add"))));
        EXPECT_EQ(iv, FromHex(Text(step, "result"))) << Text(step, "iv");
    }
}

} // namespace
