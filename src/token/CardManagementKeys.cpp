/*
 * Each key or certificate operation first logs the user in through CardSession::LoginAsUser and
 * returns that failure unchanged. It then calls one ModuleRegistry function on the card's open
 * session with the module's function list. It finally logs either the failure, with its code and
 * slot, or a success line. Key generation does this inline because it also fills the caller's
 * public-key record. The delete and store operations share LoginAndAct and hand over their
 * arguments in a lambda that captures them by reference, so the call works on the caller's own
 * objects.
 */
#include "token/CardManagement.h"
#include "token/CardSession.h"
#include "token/KeyObjects.h"
#include "util/Base64Utils.h"
#include "util/Logger.h"

#include <cstdlib>
#include <functional>

// Key pairs and certificates on a card, each change authorised by the user's PIN.

namespace CardManagement {

namespace {

// What a value operation's failure and success lines say.
struct ValueOperation {
    const char* objects; // the object-layer operation, when it fails
    const char* success; // what was done
};

using ValueAction = std::function<TokenResult(CK_SESSION_HANDLE, CK_FUNCTION_LIST_PTR)>;

// The user logged in, then act on the card's session.
TokenResult LoginAndAct(CardSession& operation, const ValueOperation& texts, const ValueAction& act)
{
    // LoginAsUser has already logged the failure, read counters or lengths and tagged the slot, so
    // its failure is passed on as it stands.
    if (const TokenResult login = operation.LoginAsUser(); !login.ok())
        return login;
    // The action's result is tagged with the card's slot whether it succeeded or not, and this
    // tagged value is what is returned.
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

TokenResult GenerateKeyPair(CardSession& operation, const std::string& keyType, const std::string& sizeOrCurve,
                            CardRecords::PUBLIC_KEY_TO_RETURN& publicKey)
{
    const TokenResult ready = operation.LoginAsUser();
    if (!ready.ok())
        return ready;

    ModuleRegistry::Bytes spki;
    std::optional<ModuleRegistry::Bytes> proof;
    // Called on the module lease just before the generation call, the step expected to take
    // longest.
    operation.card.module.ExpectLongCall();
    const TokenResult result = ModuleRegistry::GenerateKeyPair(operation.card.session.handle(), keyType, sizeOrCurve,
                                                               spki, proof, operation.card.module.functions());
    if (result.ok()) {
        publicKey.type = keyType;
        // Only the exact type "RSA" gets a length: sizeOrCurve "2048" gives 2048, and through atoi
        // a non-numeric text gives 0. Any other type keeps length 0 and takes sizeOrCurve as the
        // curve name.
        if (publicKey.type == "RSA")
            publicKey.length = std::atoi(sizeOrCurve.c_str());
        else
            publicKey.curve = sizeOrCurve;
        publicKey.value = Base64Utils::Encode(spki.data(), spki.size());
        // The proof is optional: when the module gave none, the field is an empty string.
        publicKey.proof_of_generation = proof ? Base64Utils::Encode(proof->data(), proof->size()) : std::string();
    }
    // On failure none of publicKey's fields are assigned.
    if (!result.ok())
        Logger_Log("%s.[ERROR]. TokensToolsPKCS11::GenerateKeyPair() failed ( %08X) for slot %d.\n", operation.inner,
                   static_cast<unsigned>(result.code()), static_cast<int>(operation.card.slot));
    else
        Logger_Log("%s.Key pair has been geenerated.\n", operation.inner);
    return result;
}

TokenResult DeleteKeyPair(CardSession& operation, const ModuleRegistry::Bytes& publicKey, bool& withCertificate)
{
    return LoginAndAct(operation, {"DeleteKeyPair", "Key pair has been deleted."},
                       [&](CK_SESSION_HANDLE session, CK_FUNCTION_LIST_PTR functions) {
                           return ModuleRegistry::DeleteKeyPair(session, publicKey, &withCertificate, functions);
                       });
}

TokenResult StoreCertificate(CardSession& operation, const ModuleRegistry::Bytes& certificate)
{
    return LoginAndAct(operation, {"StoreCertificate", "Certificate has been stored."},
                       [&](CK_SESSION_HANDLE session, CK_FUNCTION_LIST_PTR functions) {
                           return ModuleRegistry::StoreCertificate(session, certificate, true, true, functions);
                       });
}

TokenResult DeleteCertificate(CardSession& operation, const ModuleRegistry::Bytes& certificate, bool withKeyPair)
{
    return LoginAndAct(operation, {"DeleteCertificate", "Certificate has been deleted."},
                       [&](CK_SESSION_HANDLE session, CK_FUNCTION_LIST_PTR functions) {
                           return ModuleRegistry::DeleteCertificate(session, certificate, withKeyPair, functions);
                       });
}

} // namespace CardManagement
