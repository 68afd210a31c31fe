/*
 * Decrypts one message's credential texts with the connection key, stepping the connection's
 * shared IV once per credential. Between Wait and Finish the message holds its turn in the
 * connection's order. The usual order is Wait, CheckEncodedLengths, Decrypt, then Finish directly
 * or through the destructor. Finish advances the IV by any steps Decrypt did not take and hands on
 * the turn. Each credential's result is kept in states and read back as bit masks.
 */
#include "protocol/ConnectionCredentials.h"

#include "util/Base64Utils.h"
#include "util/CryptoUtils.h"
#include "util/IvSequence.h"

#include <algorithm>
#include <cstring>
#include <openssl/crypto.h>

ConnectionCredentials::ConnectionCredentials(const ConnectionKey& connection, std::span<const std::string> texts,
                                             bool firstEncrypted)
    : connection(connection)
    , texts(texts)
    , firstEncrypted(firstEncrypted)
    , secrets(texts.size())
    , states(texts.size())
{
}

ConnectionCredentials::~ConnectionCredentials()
{
    // Running Finish here keeps the IV and the turn consistent even when an early return or
    // exception skips Decrypt.
    Finish();
}

void ConnectionCredentials::Wait()
{
    connection.turn.Acquire();
}

unsigned ConnectionCredentials::CheckEncodedLengths()
{
    for (size_t i = 0; i < states.size(); ++i) {
        // The length comes from the text alone, so an oversized credential is refused before it is
        // decoded.
        states[i].decodedLength = Base64Utils::DecodedLen(texts[i].c_str());
        states[i].tooLong = states[i].decodedLength > MAX_CIPHERTEXT;
    }
    return TooLongMask();
}

unsigned ConnectionCredentials::Mask(bool State::*flag) const
{
    unsigned mask = 0;
    // Credentials 0 and 2 flagged give 0b101, that is 5.
    for (size_t i = 0; i < states.size(); ++i)
        mask |= states[i].*flag ? (1u << i) : 0u;
    return mask;
}

void ConnectionCredentials::Decrypt(const std::function<void(size_t)>& afterFailure)
{
    // Starting at stepped means a repeated call redoes nothing. Credential i uses the IV advanced
    // i+1 times from where the message began. stepped is set before DecryptOne, so Finish never
    // steps that credential again.
    for (size_t i = stepped; i < secrets.size(); ++i) {
        CryptoUtils::ModifyIV(connection.iv, 16, 1);
        stepped = i + 1;
        DecryptOne(i);
        if (states[i].failed)
            afterFailure(i);
    }
}

void ConnectionCredentials::DecryptOne(size_t i)
{
    CardManagement::Secret& secret = secrets[i];
    State& state = states[i];
    constexpr uint32_t MAX_VALUE = CardManagement::Secret::MAX_VALUE;
    std::vector<unsigned char> decoded = Base64Utils::Decode(texts[i].c_str());
    // Only credential 0 may be clear, and only when firstEncrypted is false.
    if (i > 0 || firstEncrypted) {
        // Room for the ciphertext and one more block, as the cipher may write that much.
        SecureArray<unsigned char, MAX_CIPHERTEXT + 16 + 16> plain;
        uint32_t length = 0;
        const bool fits = decoded.size() <= MAX_CIPHERTEXT;
        // A decoded ciphertext over MAX_CIPHERTEXT bytes, say 80, never reaches AESDecrypt and
        // counts as failed.
        const bool decrypted = fits
                               && CryptoUtils::AESDecrypt(decoded.data(), static_cast<uint32_t>(decoded.size()),
                                                          connection.key, connection.iv, plain, &length)
                                      == CryptoUtils::Decrypted::Ok;
        if (!decrypted) {
            state.failed = true;
        } else if (length > MAX_VALUE) {
            // Never cut a credential short: refuse it as too long.
            state.tooLong = true;
            state.decodedLength = static_cast<int32_t>(length);
        } else {
            std::memcpy(secret.value, plain, length);
            secret.length = length;
        }
        // The plaintext buffer is wiped on every branch, success or not.
        plain.Wipe();
    } else {
        // A clear credential is its bytes up to the first zero byte.
        const auto end = std::find(decoded.begin(), decoded.end(), 0);
        // With no zero byte the whole decoded text is the credential.
        const auto length = static_cast<uint32_t>(end - decoded.begin());
        if (length > MAX_VALUE) {
            state.tooLong = true;
            state.decodedLength = static_cast<int32_t>(length);
        } else {
            std::copy(decoded.begin(), end, secret.value.data());
            secret.length = length;
        }
    }
    // Decoded bytes are cleared on both branches before the vector frees them.
    OPENSSL_cleanse(decoded.data(), decoded.size());
}

void ConnectionCredentials::Finish()
{
    if (stepped < secrets.size()) {
        // All remaining steps are taken in one call: with 3 credentials and no Decrypt, the IV
        // moves by 3 at once. Afterwards stepped equals the count, so a second Finish leaves the
        // IV alone.
        CryptoUtils::ModifyIV(connection.iv, 16, static_cast<unsigned char>(secrets.size() - stepped));
        stepped = secrets.size();
    }
    connection.turn.Finish();
}
