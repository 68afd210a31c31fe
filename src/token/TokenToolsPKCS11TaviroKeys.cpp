/*
 * Carries out the card-management protocol's key and certificate changes: generating or deleting a
 * key pair and storing or deleting a certificate. Each call builds a CredentialOperation around
 * its single PIN and runs PrepareAndLogin, which finds the card, checks the value where there is
 * one, decrypts the PIN and logs the user in. Only then does it reach the object layer through the
 * operation's session handle and the card module's function list. The three operations that take a
 * value share RunWithValue, which decodes that value inside the preparation step and logs the
 * outcome through Finish. GenerateKeyPair follows the same login path without a value and fills
 * the public key record itself.
 */
#include "token/CredentialOperation.h"
#include "token/KeyObjects.h"
#include "token/TokenToolsPKCS11Taviro.h"
#include "util/Base64Utils.h"
#include "util/Logger.h"

#include <cstdlib>

// Key pairs and certificates on a card, each change authorised by the user's PIN.

namespace TokenToolsPKCS11Taviro {

namespace {

// The user logged in with the decrypted PIN, the PIN counter read; success or the login failure.
TokenResult LoginAsUser(CredentialOperation& operation, CredentialSet& credentials, int32_t* pinBytes,
                        int32_t* pinChars, int32_t* pinCounter)
{
    const char* inner = operation.inner;
    Logger_Log("%s. Log in as user...\n", inner);
    const CK_RV rv = operation.Login(CKU_USER, 0);
    if (rv != CKR_OK) {
        Logger_Log("%s.[ERROR].C_Login( for user ) failed ( %08X) for slot %d.\n", inner, static_cast<unsigned>(rv),
                   static_cast<int>(operation.card.slot));
        // Only these login failures report anything back: an incorrect or locked PIN reads the PIN
        // counter so the caller sees the tries left, and a PIN of invalid length reports its
        // decrypted byte and character counts; any other failure fills neither.
        if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED)
            operation.ReadCounters(pinCounter, nullptr, "PIN counter");
        if (rv == CKR_PIN_INVALID || rv == CKR_PIN_LEN_RANGE) {
            *pinBytes = credentials.Bytes(0);
            *pinChars = credentials.Chars(0);
        }
        return TokenResult::FromModule(rv, "C_Login");
    }
    Logger_Log("%s. User logged in succesfully.\n", inner);
    // Counters are read again after a successful login, so the caller gets the current count even
    // though nothing failed.
    operation.ReadCounters(pinCounter, nullptr, "PIN/PUK counters");
    return {};
}

// The course of every key operation up to a logged-in session: lookup, the value check, the PIN's
// length, IV step and decryption, the login.
TokenResult PrepareAndLogin(CredentialOperation& operation, CredentialSet& credentials, const char* cardNumber,
                            int32_t* pinBytes, int32_t* pinChars, int32_t* pinCounter,
                            const std::function<TokenResult()>& checkValue)
{
    const char* inner = operation.inner;
    // One output pair is handed over, for credential 0 (the PIN); the two callbacks only log a
    // too-long encrypted PIN or a decryption failure, and checkValue is passed on as given, an
    // empty std::function in GenerateKeyPair's case.
    const TokenResult prepared = operation.Prepare(
        cardNumber, {{pinBytes, pinChars}},
        [&](unsigned) {
            Logger_Log("%s.[ERROR]. Encrypted PIN code is too long - %d bytes.\n", inner, credentials[0].decodedLength);
        },
        [&](size_t, unsigned) { Logger_Log("%s.[ERROR]. Current PIN code decryption error.\n", inner); }, checkValue);
    if (!prepared.ok())
        return prepared;
    // Login is attempted only once the preparation, including the value check, has succeeded, so a
    // refused value never spends a login attempt.
    return LoginAsUser(operation, credentials, pinBytes, pinChars, pinCounter);
}

// Decodes value unless its Base64 text is longer than limit bytes; logs that the encoded what is
// too long and refuses it then.
std::function<TokenResult()> DecodeValue(const char* inner, const char* value, int limit, const char* what,
                                         TokensToolsPKCS11::Bytes& decoded)
{
    // value, limit and the texts are copied into the closure while decoded is captured by
    // reference, so it must run while the caller's buffer lives; RunWithValue's call to
    // PrepareAndLogin keeps it alive.
    return [=, &decoded]() -> TokenResult {
        const int length = Base64Utils::DecodedLen(value);
        // The limit applies to the decoded length, not to the text: with DeleteKeyPair's 2048, a
        // value decoding to 2049 bytes is refused with UnusableInput and decoded stays empty.
        if (length > limit) {
            Logger_Log("%s.[ERROR]. Encoded %s is too long - %d bytes.\n", inner, what, length);
            return TokenFailure::UnusableInput;
        }
        decoded = Base64Utils::Decode(value);
        return {};
    };
}

// Names, limit and log texts of an operation that acts on a decoded value.
struct ValueOperation {
    const char* outer;
    const char* inner;
    int limit;           // bytes the value may decode to
    const char* encoded; // what the value is, when it is too long
    const char* objects; // the object-layer operation, when it fails
    const char* success; // what was done
};

// Returns the action's result unchanged; on failure it logs that result's code with the slot,
// otherwise the success text.
TokenResult Finish(CredentialOperation& operation, TokenResult result, const ValueOperation& texts)
{
    if (!result.ok())
        Logger_Log("%s.[ERROR].TokensToolsPKCS11::%s(...) failed. Error code  ( %08X) for slot %d.\n", operation.inner,
                   texts.objects, static_cast<unsigned>(result.code()), static_cast<int>(operation.card.slot));
    else
        Logger_Log("%s. %s\n", operation.inner, texts.success);
    return result;
}

using ValueAction =
    std::function<TokenResult(CK_SESSION_HANDLE, const TokensToolsPKCS11::Bytes&, CK_FUNCTION_LIST_PTR)>;

TokenResult RunWithValue(const ValueOperation& texts, const char* cardNumber, const char* pin,
                         const ConnectionKey& connection, int32_t* pinBytes, int32_t* pinChars, int32_t* pinCounter,
                         const char* value, const ValueAction& act)
{
    // A set of one credential, so every index used against it in this file is 0.
    CredentialSet credentials {{pin, true}};
    CredentialOperation operation(texts.outer, texts.inner, connection, credentials, {pinBytes, pinChars, pinCounter});
    TokensToolsPKCS11::Bytes decoded;
    const TokenResult ready = PrepareAndLogin(operation, credentials, cardNumber, pinBytes, pinChars, pinCounter,
                                              DecodeValue(operation.inner, value, texts.limit, texts.encoded, decoded));
    if (!ready.ok())
        return ready;
    // Runs only after a successful login, with the session and function list taken from the
    // operation, which outlives the call.
    const TokenResult result = act(operation.card.session.handle(), decoded, operation.card.module.functions());
    return Finish(operation, result, texts);
}

} // namespace

TokenResult GenerateKeyPair(const char* cardNumber, const char* pin, const ConnectionKey& connection, int32_t* pinBytes,
                            int32_t* pinChars, const char* keyType, const char* sizeOrCurve, int32_t* pinCounter,
                            TokensTools::PUBLIC_KEY_TO_RETURN& publicKey)
{
    CredentialSet credentials {{pin, true}};
    CredentialOperation operation("TokenToolsPKCS11Taviro::GenerateKeyPair()",
                                  "TokensToolsPKCS11Taviro::_GenerateKeyPair()", connection, credentials,
                                  {pinBytes, pinChars, pinCounter});
    const TokenResult ready = PrepareAndLogin(operation, credentials, cardNumber, pinBytes, pinChars, pinCounter, {});
    if (!ready.ok())
        return ready;

    TokensToolsPKCS11::Bytes spki;
    std::optional<TokensToolsPKCS11::Bytes> proof;
    // Called immediately before the generation call, the only place in this file that does so.
    operation.card.module.ExpectLongCall();
    const TokenResult result =
        TokensToolsPKCS11::GenerateKeyPair(operation.card.session.handle(), keyType, sizeOrCurve, nullptr, spki, proof,
                                           operation.card.module.functions());
    if (result.ok()) {
        // The key record is written only on success; on failure the caller's publicKey is left as
        // it was.
        publicKey.type = keyType;
        // The comparison is exact and case-sensitive; for "RSA" the size text goes through atoi,
        // so "2048" gives 2048 and non-numeric text gives 0, while any other type keeps the text
        // as its curve.
        if (publicKey.type == "RSA")
            publicKey.length = std::atoi(sizeOrCurve);
        else
            publicKey.curve = sizeOrCurve;
        publicKey.value = Base64Utils::Encode(spki.data(), spki.size());
        // A module that returns no proof of generation leaves an empty string rather than an
        // absent field.
        publicKey.proof_of_generation = proof ? Base64Utils::Encode(proof->data(), proof->size()) : std::string();
    }
    if (!result.ok())
        Logger_Log("%s.[ERROR]. TokensToolsPKCS11::GenerateKeyPair() failed ( %08X) for slot %d.\n", operation.inner,
                   static_cast<unsigned>(result.code()), static_cast<int>(operation.card.slot));
    else
        Logger_Log("%s.Key pair has been geenerated.\n", operation.inner);
    return result;
}

TokenResult DeleteKeyPair(const char* cardNumber, const char* pin, const ConnectionKey& connection, int32_t* pinBytes,
                          int32_t* pinChars, int32_t* pinCounter, const char* value, bool* deleteCertificate)
{
    // Static, so the texts are built once; a subject public key info may decode to at most 2048
    // bytes.
    static const ValueOperation texts {"TokenToolsPKCS11Taviro::DeletePair()",
                                       "TokensToolsPKCS11Taviro::_DeleteKeyPair()",
                                       2048,
                                       "subject public key info",
                                       "DeleteKeyPair",
                                       "Key pair has been deleted."};
    return RunWithValue(texts, cardNumber, pin, connection, pinBytes, pinChars, pinCounter, value,
                        [&](CK_SESSION_HANDLE session, const TokensToolsPKCS11::Bytes& spki,
                            CK_FUNCTION_LIST_PTR functions) {
                            // deleteCertificate is passed through as the caller's pointer,
                            // captured by reference; what the object layer does with it is its own
                            // concern.
                            return TokensToolsPKCS11::DeleteKeyPair(session, spki, deleteCertificate, functions);
                        });
}

TokenResult StoreCertificate(const char* cardNumber, const char* pin, const ConnectionKey& connection,
                             int32_t* pinBytes, int32_t* pinChars, int32_t* pinCounter, const char* value)
{
    // Certificates may decode to at most 4096 bytes, the same limit DeleteCertificate uses.
    static const ValueOperation texts {"TokenToolsPKCS11Taviro::StoreCertificate()",
                                       "TokensToolsPKCS11Taviro::_StoreCertificate()",
                                       4096,
                                       "certificate",
                                       "StoreCertificate",
                                       "Certificate has been stored."};
    return RunWithValue(texts, cardNumber, pin, connection, pinBytes, pinChars, pinCounter, value,
                        [](CK_SESSION_HANDLE session, const TokensToolsPKCS11::Bytes& certificate,
                           CK_FUNCTION_LIST_PTR functions) {
                            return TokensToolsPKCS11::StoreCertificate(session, certificate, true, true, functions);
                        });
}

TokenResult DeleteCertificate(const char* cardNumber, const char* pin, const ConnectionKey& connection,
                              int32_t* pinBytes, int32_t* pinChars, int32_t* pinCounter, const char* value,
                              bool* deleteKeyPair)
{
    static const ValueOperation texts {"TokenToolsPKCS11Taviro::DeleteCertificate()",
                                       "TokensToolsPKCS11Taviro::_DeleteCertificate()",
                                       4096,
                                       "certificate",
                                       "DeleteCertificate",
                                       "Certificate has been deleted."};
    // The flag is read once, before any work, and a null pointer counts as false; the lambda
    // captures the resulting bool by copy rather than the pointer.
    const bool withKeyPair = deleteKeyPair != nullptr && *deleteKeyPair;
    return RunWithValue(texts, cardNumber, pin, connection, pinBytes, pinChars, pinCounter, value,
                        [withKeyPair](CK_SESSION_HANDLE session, const TokensToolsPKCS11::Bytes& certificate,
                                      CK_FUNCTION_LIST_PTR functions) {
                            return TokensToolsPKCS11::DeleteCertificate(session, certificate, withKeyPair, functions);
                        });
}

} // namespace TokenToolsPKCS11Taviro
