#include "token/CardManagement.h"
#include "token/CredentialOperation.h"
#include "token/KeyObjects.h"
#include "util/Base64Utils.h"
#include "util/Logger.h"

#include <cstdlib>

// Key pairs and certificates on a card, each change authorised by the user's PIN.

namespace CardManagement {

using namespace CardAccess;

namespace {

// The user logged in with the decrypted PIN, the PIN counter read; success or the login failure.
TokenResult LoginAsUser(CredentialOperation& operation)
{
    const char* inner = operation.inner;
    Logger_Log("%s. Log in as user...\n", inner);
    const CK_RV rv = operation.Login(CKU_USER, 0);
    if (rv != CKR_OK) {
        Logger_Log("%s.[ERROR].C_Login( for user ) failed ( %08X) for slot %d.\n", inner, static_cast<unsigned>(rv),
                   static_cast<int>(operation.card.slot));
        if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED)
            operation.ReadCounters("PIN counter");
        if (rv == CKR_PIN_INVALID || rv == CKR_PIN_LEN_RANGE)
            operation.SetLengths(0);
        return operation.Failed(rv, "C_Login");
    }
    Logger_Log("%s. User logged in succesfully.\n", inner);
    operation.ReadCounters("PIN/PUK counters");
    return {};
}

// The course of every key operation up to a logged-in session: lookup, the value check, the PIN's
// length, IV step and decryption, the login.
TokenResult PrepareAndLogin(CredentialOperation& operation, Credentials& pin, const std::string& cardNumber,
                            const std::function<TokenResult()>& checkValue)
{
    const char* inner = operation.inner;
    const TokenResult prepared = operation.Prepare(
        cardNumber,
        [&](unsigned) {
            Logger_Log("%s.[ERROR]. Encrypted PIN code is too long - %d bytes.\n", inner, pin[0].decodedLength);
        },
        [&](size_t, unsigned) { Logger_Log("%s.[ERROR]. Current PIN code decryption error.\n", inner); }, checkValue);
    if (!prepared.ok())
        return prepared;
    return LoginAsUser(operation);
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

// Refuses a value whose text declares more than the operation's limit, logging that the encoded
// value is too long.
std::function<TokenResult()> CheckValue(const char* inner, const EncodedValue& value, const ValueOperation& texts)
{
    static_assert(EncodedValue::MAX_DECODED >= 4096, "every operation's value must fit");
    return [inner, &value, &texts]() -> TokenResult {
        if (value.declaredLength > texts.limit) {
            Logger_Log("%s.[ERROR]. Encoded %s is too long - %d bytes.\n", inner, texts.encoded, value.declaredLength);
            return TokenFailure::UnusableInput;
        }
        return {};
    };
}

enum ValueOperationName { DeletingKeyPair, StoringCertificate, DeletingCertificate };
const ValueOperation kValueOperations[] = {
    {"TokenToolsPKCS11Taviro::DeletePair()", "TokensToolsPKCS11Taviro::_DeleteKeyPair()", 2048,
     "subject public key info", "DeleteKeyPair", "Key pair has been deleted."},
    {"TokenToolsPKCS11Taviro::StoreCertificate()", "TokensToolsPKCS11Taviro::_StoreCertificate()", 4096, "certificate",
     "StoreCertificate", "Certificate has been stored."},
    {"TokenToolsPKCS11Taviro::DeleteCertificate()", "TokensToolsPKCS11Taviro::_DeleteCertificate()", 4096,
     "certificate", "DeleteCertificate", "Certificate has been deleted."},
};

using ValueAction = std::function<TokenResult(CK_SESSION_HANDLE, CK_FUNCTION_LIST_PTR)>;

TokenResult RunWithValue(const ValueOperation& texts, const std::string& cardNumber, Credentials& pin,
                         const EncodedValue& value, CredentialOutcome& out, const ValueAction& act)
{
    CredentialOperation operation(texts.outer, texts.inner, pin, out);
    const TokenResult ready = PrepareAndLogin(operation, pin, cardNumber, CheckValue(operation.inner, value, texts));
    if (!ready.ok())
        return ready;
    const TokenResult result =
        act(operation.card.session.handle(), operation.card.module.functions()).InSlot(operation.card.slot);
    if (!result.ok())
        Logger_Log("%s.[ERROR].TokensToolsPKCS11::%s(...) failed. Error code  ( %08X) for slot %d.\n", operation.inner,
                   texts.objects, static_cast<unsigned>(result.code()), static_cast<int>(operation.card.slot));
    else
        Logger_Log("%s. %s\n", operation.inner, texts.success);
    return result;
}

} // namespace

TokenResult GenerateKeyPair(const std::string& cardNumber, Credentials& pin, const std::string& keyType,
                            const std::string& sizeOrCurve, CredentialOutcome& out,
                            CardRecords::PUBLIC_KEY_TO_RETURN& publicKey)
{
    CredentialOperation operation("TokenToolsPKCS11Taviro::GenerateKeyPair()",
                                  "TokensToolsPKCS11Taviro::_GenerateKeyPair()", pin, out);
    const TokenResult ready = PrepareAndLogin(operation, pin, cardNumber, {});
    if (!ready.ok())
        return ready;

    ModuleRegistry::Bytes spki;
    std::optional<ModuleRegistry::Bytes> proof;
    operation.card.module.ExpectLongCall();
    const TokenResult result = ModuleRegistry::GenerateKeyPair(operation.card.session.handle(), keyType, sizeOrCurve,
                                                               spki, proof, operation.card.module.functions());
    if (result.ok()) {
        publicKey.type = keyType;
        if (publicKey.type == "RSA")
            publicKey.length = std::atoi(sizeOrCurve.c_str());
        else
            publicKey.curve = sizeOrCurve;
        publicKey.value = Base64Utils::Encode(spki.data(), spki.size());
        publicKey.proof_of_generation = proof ? Base64Utils::Encode(proof->data(), proof->size()) : std::string();
    }
    if (!result.ok())
        Logger_Log("%s.[ERROR]. TokensToolsPKCS11::GenerateKeyPair() failed ( %08X) for slot %d.\n", operation.inner,
                   static_cast<unsigned>(result.code()), static_cast<int>(operation.card.slot));
    else
        Logger_Log("%s.Key pair has been geenerated.\n", operation.inner);
    return result;
}

TokenResult DeleteKeyPair(const std::string& cardNumber, Credentials& pin, const EncodedValue& publicKey,
                          bool& withCertificate, CredentialOutcome& out)
{
    return RunWithValue(kValueOperations[DeletingKeyPair], cardNumber, pin, publicKey, out,
                        [&](CK_SESSION_HANDLE session, CK_FUNCTION_LIST_PTR functions) {
                            return ModuleRegistry::DeleteKeyPair(session, publicKey.bytes, &withCertificate, functions);
                        });
}

TokenResult StoreCertificate(const std::string& cardNumber, Credentials& pin, const EncodedValue& certificate,
                             CredentialOutcome& out)
{
    return RunWithValue(kValueOperations[StoringCertificate], cardNumber, pin, certificate, out,
                        [&](CK_SESSION_HANDLE session, CK_FUNCTION_LIST_PTR functions) {
                            return ModuleRegistry::StoreCertificate(session, certificate.bytes, true, true, functions);
                        });
}

TokenResult DeleteCertificate(const std::string& cardNumber, Credentials& pin, const EncodedValue& certificate,
                              bool withKeyPair, CredentialOutcome& out)
{
    return RunWithValue(kValueOperations[DeletingCertificate], cardNumber, pin, certificate, out,
                        [&](CK_SESSION_HANDLE session, CK_FUNCTION_LIST_PTR functions) {
                            return ModuleRegistry::DeleteCertificate(session, certificate.bytes, withKeyPair,
                                                                     functions);
                        });
}

} // namespace CardManagement
