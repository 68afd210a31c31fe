#include "token/CardSigning.h"

#include "token/AttributeHelpers.h"
#include "token/CertificateSearch.h"
#include "token/ModuleWalk.h"
#include "token/PinQuestion.h"
#include "token/Session.h"
#include "token/TokenLock.h"
#include "token/TokenObjects.h"
#include "util/Base64Utils.h"
#include "util/DisplayText.h"
#include "util/LogScope.h"
#include "util/Logger.h"
#include "util/OpenSslPtr.h"
#include "util/RuntimeParams.h"
#include "util/SecureMemory.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <optional>

#include <openssl/crypto.h>

// Signing hashes on the card that holds a request's certificate, after the user's PIN.

namespace CardSigning {

namespace {

using ModuleRegistry::ProviderLease;

constexpr size_t SIGNATURE_CAPACITY = 1024;
constexpr size_t DATA_CAPACITY = 256;
constexpr CK_KEY_TYPE NO_KEY_TYPE = ~static_cast<CK_KEY_TYPE>(0);

// PKCS #1 DigestInfo prefixes (RFC 8017, 9.2 note 1), by HASH_TYPE.
const std::array<std::vector<unsigned char>, 4>& DigestInfoPrefixes()
{
    static const std::array<std::vector<unsigned char>, 4> prefixes = {{
        {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14},
        {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04,
         0x20},
        {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04,
         0x30},
        {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04,
         0x40},
    }};
    return prefixes;
}

// The user's PIN: zeroed when it is no longer needed and, whatever path is taken, on the way out.
class PinBuffer {
public:
    PinBuffer() = default;
    ~PinBuffer() { Wipe(); }
    PinBuffer(const PinBuffer&) = delete;
    PinBuffer& operator=(const PinBuffer&) = delete;

    char* data() { return pin.data(); }
    // The handler promises a terminated text; a broken one must not make us read past the buffer.
    CK_ULONG Terminate()
    {
        pin[pin.size() - 1] = '\0';
        return static_cast<CK_ULONG>(std::strlen(pin));
    }
    void Wipe() { pin.Wipe(); }

private:
    SecureArray<char, PinQuestion::PIN_BUFFER_SIZE> pin; // in the secure heap
};

std::string Shown(const unsigned char* bytes, size_t size)
{
    return DisplayText::Clean(ModuleRegistry::PKCS11StringToAsciizString(bytes, size), MAX_SHOWN_CHARACTERS);
}

// The removal of the card, told by the code a call answered: CKR_DEVICE_ERROR only when the reader
// no longer reports a token.
bool Removed(const ProviderLease& module, CK_SLOT_ID slot, CK_RV rv)
{
    switch (rv) {
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_SESSION_CLOSED:
        return true;
    case CKR_DEVICE_ERROR: {
        CK_SLOT_INFO info {};
        return module.functions()->C_GetSlotInfo(slot, &info) != CKR_OK || (info.flags & CKF_TOKEN_PRESENT) == 0;
    }
    default:
        return false;
    }
}

// The question (or, for a PIN-pad reader, the notice) about the found card; the application words
// it.
PinQuestion::PinRequest Question(const CertificateCard& found, size_t hashCount, const Requester& requester,
                                 bool pinPad)
{
    PinQuestion::PinRequest request;
    request.signing = PinQuestion::PinRequest::Signing {
        Shown(found.tokenInfo.label, sizeof found.tokenInfo.label),
        Shown(found.tokenInfo.serialNumber, sizeof found.tokenInfo.serialNumber),
        found.holder,
        hashCount,
        pinPad,
    };
    request.serverUrl = DisplayText::Clean(requester.server, MAX_SHOWN_CHARACTERS);
    request.owner = requester.owner;
    request.closed = requester.closed;
    return request;
}

bool Closed(const Requester& requester)
{
    return requester.closed != nullptr && requester.closed->load();
}

// The login of one signing operation: the card's own lock from just before C_Login until just
// after C_Logout, and then the signing lock the operation took before it asked for the PIN. Only
// a login of ours is ended: login state belongs to the whole card, and a C_Logout without one
// would end another operation's login on it.
class LoginHold {
public:
    LoginHold(const ProviderLease& module, CK_SLOT_ID slot, CK_SESSION_HANDLE session,
              std::unique_lock<SigningLock>& signingLock)
        : module(module)
        , slot(slot)
        , session(session)
        , signingLock(signingLock)
    {
    }
    ~LoginHold() { End(); }
    LoginHold(const LoginHold&) = delete;
    LoginHold& operator=(const LoginHold&) = delete;

    void Take() { cardLock.emplace(module.get(), slot); }
    void LoggedIn() { loggedIn = true; }
    void End()
    {
        if (loggedIn)
            module.functions()->C_Logout(session);
        loggedIn = false;
        cardLock.reset();
        if (signingLock.owns_lock())
            signingLock.unlock();
    }

private:
    const ProviderLease& module;
    CK_SLOT_ID slot;
    CK_SESSION_HANDLE session;
    std::unique_lock<SigningLock>& signingLock;
    std::optional<CardAccess::TokenLock> cardLock;
    bool loggedIn = false;
};

// What the signing steps need to know about the matching card and the request.
struct SigningContext {
    const char* inner;
    const ProviderLease& module;
    CK_SLOT_ID slot;
    CK_SESSION_HANDLE session;
    const CertificateCard& found;
    CardRecords::HASH_TYPE hashType;
    const std::vector<std::string>& hashes;
    const std::vector<std::vector<unsigned char>>& decodedHashes;
    const Requester& requester;
    const PinQuestion::PinRequest& notice; // shown while a PIN-pad reader takes the PIN
    bool pinPad;
    std::vector<CardRecords::SIGNATURE_TO_RETURN>& signatures;
};

TokenResult CardRemoved(const SigningContext& c, CK_RV rv)
{
    Logger_Log("%s.[ERROR]. Card removed during signing ( rv = %08X ).\n", c.inner, static_cast<unsigned>(rv));
    return TokenFailure::CardRemoved;
}

// A failed call: the card's removal when the module says so, the module's value otherwise.
TokenResult Failed(const SigningContext& c, CK_RV rv, const char* call)
{
    return Removed(c.module, c.slot, rv) ? CardRemoved(c, rv) : TokenResult::FromModule(rv, call).InSlot(c.slot);
}

TokenResult LoginFailure(const SigningContext& c, CK_RV rv)
{
    Logger_Log("%s.[ERROR].Login to token failed ( rv = %08X ).\n", c.inner, static_cast<unsigned>(rv));
    if (Removed(c.module, c.slot, rv))
        return CardRemoved(c, rv);
    if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED) {
        CK_TOKEN_INFO info {};
        const CK_RV infoRv = c.module.functions()->C_GetTokenInfo(c.slot, &info);
        if (infoRv != CKR_OK) {
            Logger_Log("%s.[WARNING].C_GetTokenInfo() failed ( %08X) for slot %d. Can not retrieve PIN  counter.\n",
                       c.inner, static_cast<unsigned>(infoRv), static_cast<int>(c.slot));
            if (Removed(c.module, c.slot, infoRv))
                return CardRemoved(c, infoRv);
            return TokenResult::FromModule(rv, "C_Login");
        }
        if ((info.flags & CKF_USER_PIN_LOCKED) != 0) {
            Logger_Log("%s.[ERROR].Login to token failed. PIN code locked.\n", c.inner);
            return TokenResult::FromModule(CKR_PIN_LOCKED, "C_Login");
        }
        Logger_Log("%s.[ERROR].Login to token failed. PIN code incorrect.\n", c.inner);
        return TokenResult::FromModule(rv, "C_Login");
    }
    Logger_Log("%s.[ERROR].Login to token failed. PIN code invalid ( policy, range ).\n", c.inner);
    return TokenResult::FromModule(rv == CKR_PIN_INVALID ? CKR_PIN_INVALID : CKR_PIN_LEN_RANGE, "C_Login");
}

bool AlwaysAuthenticate(const SigningContext& c, CK_OBJECT_HANDLE key)
{
    CK_BBOOL flag = CK_FALSE;
    CK_ATTRIBUTE attribute {CKA_ALWAYS_AUTHENTICATE, &flag, sizeof flag};
    const CK_RV rv = c.module.functions()->C_GetAttributeValue(c.session, key, &attribute, 1);
    return rv == CKR_OK && attribute.ulValueLen == sizeof flag && flag == CK_TRUE;
}

// C_Login with the PIN, or with none while the notice asks the user to type it on the reader.
CK_RV Login(const SigningContext& c, CK_USER_TYPE user, PinBuffer& pin, CK_ULONG pinLength)
{
    if (!c.pinPad) {
        c.module.CallStarts();
        return c.module.functions()->C_Login(c.session, user, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pinLength);
    }
    const PinQuestion::Notice shown(c.notice);
    // The person types the PIN on the reader while the call runs: as long as a PIN question may wait.
    c.module.ExpectLongCall(PinQuestion::ANSWER_TIMEOUT);
    return c.module.functions()->C_Login(c.session, user, nullptr, 0);
}

// Signs hash i, its operation initialised: the DigestInfo for an RSA key, the bare hash for EC.
TokenResult SignHash(const SigningContext& c, CK_KEY_TYPE keyType, size_t i)
{
    const int loop = static_cast<int>(i);
    std::array<unsigned char, DATA_CAPACITY> data {};
    size_t dataLength = 0;
    const int32_t type = static_cast<int32_t>(c.hashType);
    if (type < CardRecords::HASH_SHA1 || type > CardRecords::HASH_SHA512) {
        Logger_Log("%s.[ERROR].Incorrect hash type passed ( %d ).\n", c.inner, static_cast<int>(c.hashType));
        return TokenResult::FromModule(CKR_ARGUMENTS_BAD);
    }
    if (keyType == CKK_RSA) {
        const auto& prefix = DigestInfoPrefixes()[static_cast<size_t>(type)];
        std::copy(prefix.begin(), prefix.end(), data.begin());
        dataLength = prefix.size();
    }
    const std::vector<unsigned char>& hash = c.decodedHashes[i];
    std::copy(hash.begin(), hash.end(), data.begin() + static_cast<std::ptrdiff_t>(dataLength));
    dataLength += hash.size();

    std::array<unsigned char, SIGNATURE_CAPACITY> signature {};
    CK_ULONG signatureLength = SIGNATURE_CAPACITY;
    c.module.CallStarts();
    CK_RV rv = c.module.functions()->C_Sign(c.session, data.data(), static_cast<CK_ULONG>(dataLength), signature.data(),
                                            &signatureLength);
    // A length beyond the buffer is the module's error; its bytes cannot be trusted.
    if (rv == CKR_OK && signatureLength > SIGNATURE_CAPACITY)
        rv = CKR_BUFFER_TOO_SMALL;
    if (rv != CKR_OK) {
        Logger_Log("%s.[ERROR].C_Sign() failed ( %08X ) for loop ( %d ).\n", c.inner, static_cast<unsigned>(rv), loop);
        return Failed(c, rv, "C_Sign");
    }
    c.signatures.push_back({c.hashes[i], Base64Utils::Encode(signature.data(), signatureLength)});
    return {};
}

// The signing steps for the slot that holds the certificate, once the PIN is known (or, for a
// PIN-pad reader, is to be typed on it); hold is the slot's login.
TokenResult SignInSlot(const SigningContext& c, LoginHold& hold, PinBuffer& pin)
{
    hold.Take();
    const CK_ULONG pinLength = pin.Terminate();
    CK_FUNCTION_LIST_PTR p11 = c.module.functions();
    CK_RV rv = Login(c, CKU_USER, pin, pinLength);
    if (rv != CKR_OK) {
        pin.Wipe();
        return LoginFailure(c, rv);
    }
    hold.LoggedIn();
    // Kept only until the key tells whether it wants the PIN for every signature: private keys are
    // hidden until the login, so that cannot be known before it.

    const ModuleRegistry::CERTIFICATE& certificate = c.found.certificate;
    const unsigned char* cursor = certificate.value.data();
    X509Ptr parsed(d2i_X509(nullptr, &cursor, static_cast<long>(certificate.value.size())));
    const EVP_PKEY* publicKey = parsed ? X509_get0_pubkey(parsed.get()) : nullptr;
    const int keyId = publicKey != nullptr ? EVP_PKEY_get_base_id(publicKey) : NID_undef;
    const CK_KEY_TYPE keyType = keyId == EVP_PKEY_RSA ? CKK_RSA : keyId == EVP_PKEY_EC ? CKK_EC : NO_KEY_TYPE;

    std::vector<CK_OBJECT_HANDLE> keys;
    if (const TokenResult found =
            ModuleRegistry::FindPrivateKeys(c.session, &certificate.id, nullptr, keyType, keys, 1, p11);
        !found.ok()) {
        Logger_Log("%s.[ERROR].Finding private key failed ( rv = %08X ).\n", c.inner,
                   static_cast<unsigned>(found.rv()));
        return Failed(c, found.rv(), found.call());
    }
    if (keys.empty()) {
        Logger_Log("%s.[ERROR].Private key not found for given certificate.\n", c.inner);
        return TokenResult::FromModule(CKR_KEY_NEEDED);
    }
    if (keyType == NO_KEY_TYPE) {
        Logger_Log("%s.[ERROR].Private key type not supported ( %08X ). Key type is from certificate is %d\n", c.inner,
                   static_cast<unsigned>(keyId), keyId);
        return TokenResult::FromModule(CKR_MECHANISM_INVALID);
    }
    const CK_OBJECT_HANDLE key = keys.front();
    const bool everySignature = AlwaysAuthenticate(c, key);
    if (everySignature)
        Logger_Log("%s. Private key wants the PIN for every signature ( CKA_ALWAYS_AUTHENTICATE ).\n", c.inner);
    else
        pin.Wipe();

    CK_MECHANISM mechanism {keyType == CKK_RSA ? CKM_RSA_PKCS : CKM_ECDSA, nullptr, 0};
    for (size_t i = 0; i < c.hashes.size(); ++i) {
        const int loop = static_cast<int>(i);
        // Nobody is left to receive the signatures.
        if (Closed(c.requester)) {
            Logger_Log("%s.[ERROR]. Connection closed. Signing stopped before hash ( %d ).\n", c.inner, loop);
            return TokenFailure::ConnectionClosed;
        }
        c.module.CallStarts();
        rv = p11->C_SignInit(c.session, &mechanism, key);
        if (rv != CKR_OK) {
            Logger_Log("%s.[ERROR].C_SignInit() failed ( %08X ) for loop ( %d ) .\n", c.inner,
                       static_cast<unsigned>(rv), loop);
            return Failed(c, rv, "C_SignInit");
        }
        if (everySignature) {
            rv = Login(c, CKU_CONTEXT_SPECIFIC, pin, pinLength);
            if (rv != CKR_OK) {
                Logger_Log("%s.[ERROR].Login for the key's signature failed ( rv = %08X ) for loop ( %d ).\n", c.inner,
                           static_cast<unsigned>(rv), loop);
                return Failed(c, rv, "C_Login");
            }
        }

        if (const TokenResult signedHash = SignHash(c, keyType, i); !signedHash.ok())
            return signedHash;
    }
    pin.Wipe();
    Logger_Log("%s. C_Sign() ok for all ( %d ) hashes.\n", c.inner, static_cast<int>(c.hashes.size()));
    return {};
}

// The working buffers of a signature have fixed sizes and one PIN entry makes a bounded number of
// signatures, each of a hash of the named type: what does not fit is refused before any card is
// asked. Success with the decoded hashes, or the refusal.
TokenResult CheckRequest(const char* inner, const std::vector<unsigned char>& requested,
                         CardRecords::HASH_TYPE hashType, const std::vector<std::string>& hashes,
                         std::vector<std::vector<unsigned char>>& decodedHashes)
{
    if (requested.size() > MAX_CERTIFICATE_BYTES) {
        Logger_Log("%s.[ERROR].Requested certificate is too long ( %d bytes, at most %d ).\n", inner,
                   static_cast<int>(requested.size()), static_cast<int>(MAX_CERTIFICATE_BYTES));
        return TokenFailure::CertificateTooLong;
    }
    if (hashes.size() > MAX_HASHES) {
        Logger_Log("%s.[ERROR].Too many hashes ( %zu, at most %zu ).\n", inner, hashes.size(), MAX_HASHES);
        return TokenFailure::TooManyHashes;
    }
    const size_t expectedLength = HashLength(hashType);
    decodedHashes.reserve(hashes.size());
    for (size_t i = 0; i < hashes.size(); ++i) {
        decodedHashes.push_back(Base64Utils::Decode(hashes[i].c_str()));
        const size_t length = decodedHashes.back().size();
        if (length > MAX_HASH_BYTES) {
            Logger_Log("%s.[ERROR].Hash ( %d ) is too long ( %d bytes, at most %d ).\n", inner, static_cast<int>(i),
                       static_cast<int>(length), static_cast<int>(MAX_HASH_BYTES));
            return TokenFailure::HashTooLong;
        }
        // A DigestInfo must not claim a hash it does not hold. An unknown type is refused below.
        if (expectedLength != 0 && length != expectedLength) {
            Logger_Log("%s.[ERROR].Hash ( %d ) has %d bytes, its hash type %d bytes.\n", inner, static_cast<int>(i),
                       static_cast<int>(length), static_cast<int>(expectedLength));
            return TokenFailure::HashLengthMismatch;
        }
    }

    return {};
}

enum class PinState { Usable, Locked, Unknown, Gone };

// The found card's PIN state read from the card now, not from the module's memory. Unknown when it
// cannot be read so: then the card answers the PIN itself.
PinState ReadPinState(const char* inner, const CertificateCard& found)
{
    const ProviderLease module = ModuleRegistry::AcquireProvider(found.modulePath.c_str());
    if (!module)
        return PinState::Unknown;
    CK_SLOT_ID slot = found.slot;
    CK_TOKEN_INFO info {};
    const TokenResult read = CardAccess::ReadTokenFresh(module, found.tokenInfo, inner, slot, info);
    if (read == CKR_TOKEN_NOT_PRESENT)
        return PinState::Gone;
    if (!read.ok()) {
        Logger_Log("%s.[WARNING]. PIN state not read from the card ( rv = %08X ). PIN code asked.\n", inner,
                   static_cast<unsigned>(read.rv()));
        return PinState::Unknown;
    }
    return (info.flags & CKF_USER_PIN_LOCKED) != 0 ? PinState::Locked : PinState::Usable;
}

// Asks for the PIN under the signing lock, then logs in and signs on the card found again.
TokenResult AskAndSign(const char* inner, const CertificateCard& found, CardRecords::HASH_TYPE hashType,
                       const std::vector<std::string>& hashes,
                       const std::vector<std::vector<unsigned char>>& decodedHashes, const Requester& requester,
                       std::vector<CardRecords::SIGNATURE_TO_RETURN>& signatures)
{
    std::unique_lock<SigningLock> signingLock(loginSignLogoutMutex, std::defer_lock);
    if (!loginSignLogoutMutex.LockUnless([&] { return Closed(requester); })) {
        if (SigningLock::GaveUpForStalledHolder()) {
            Logger_Log("%s.[ERROR]. The signing before this one is stalled in a module. Signing refused.\n", inner);
            return TokenResult::FromModule(CKR_DEVICE_ERROR);
        }
        Logger_Log("%s.[ERROR]. Connection closed. Signing stopped before the PIN was asked.\n", inner);
        return TokenFailure::ConnectionClosed;
    }
    signingLock = std::unique_lock<SigningLock>(loginSignLogoutMutex, std::adopt_lock);

    // A locked PIN cannot be helped by asking for it; only a lock the card reports now counts,
    // since it may have been unblocked, or locked by another program, since the first look.
    switch (ReadPinState(inner, found)) {
    case PinState::Locked:
        Logger_Log("%s.[ERROR]. PIN code locked. No PIN code asked.\n", inner);
        return TokenResult::FromModule(CKR_PIN_LOCKED);
    case PinState::Gone:
        Logger_Log("%s.[ERROR]. Card or certificate gone before the login ( rv = %08X ).\n", inner,
                   static_cast<unsigned>(CKR_TOKEN_NOT_PRESENT));
        return TokenFailure::CardRemoved;
    case PinState::Usable:
    case PinState::Unknown:
        break;
    }

    const bool pinPad = (found.tokenInfo.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
    const PinQuestion::PinRequest question = Question(found, hashes.size(), requester, pinPad);
    PinBuffer pin;
    if (pinPad) {
        Logger_Log("%s. PIN-pad reader: the PIN is entered on the reader.\n", inner);
    } else {
        if (!PinQuestion::VerifyPIN(question, pin.data())) {
            Logger_Log("%s. Digital signature canceled. No PIN code entered.\n", inner);
            return TokenResult::FromModule(CKR_CANCEL);
        }
        // An empty PIN is no PIN: it would only cost a try.
        if (pin.Terminate() == 0) {
            Logger_Log("%s. Digital signature canceled. Empty PIN code entered.\n", inner);
            return TokenResult::FromModule(CKR_CANCEL);
        }
    }
    if (Closed(requester)) {
        Logger_Log("%s.[ERROR]. Connection closed. Signing stopped before the login.\n", inner);
        return TokenFailure::ConnectionClosed;
    }
    if (!pinPad)
        Logger_Log("%s. Digital signature request approved. PIN code entered.\n", inner);

    // Second look, for the login and the signatures: the card may have gone meanwhile.
    const ProviderLease module = ModuleRegistry::AcquireProvider(found.modulePath.c_str());
    CK_SLOT_ID slot = found.slot;
    ModuleRegistry::Session session;
    TokenResult failure;
    if (!module || !FindAgain(inner, module, found, slot, session, failure)) {
        Logger_Log("%s.[ERROR]. Card or certificate gone before the login ( rv = %08X ).\n", inner,
                   static_cast<unsigned>(failure.rv()));
        return TokenFailure::CardRemoved;
    }
    // Ends the login, if any, and the signing lock before the session closes.
    LoginHold hold(module, slot, session.handle(), signingLock);
    const SigningContext context {inner,  module,        slot,      session.handle(), found,  hashType,
                                  hashes, decodedHashes, requester, question,         pinPad, signatures};
    return SignInSlot(context, hold, pin);
}

} // namespace

size_t HashLength(CardRecords::HASH_TYPE hashType)
{
    switch (hashType) {
    case CardRecords::HASH_SHA1:
        return 20;
    case CardRecords::HASH_SHA256:
        return 32;
    case CardRecords::HASH_SHA384:
        return 48;
    case CardRecords::HASH_SHA512:
        return 64;
    }
    return 0;
}

namespace {

// What the search found missing: said only after the search's exit line.
enum class Missing { Nothing, Token, Certificate };

// The search for the card and the signing, between the inner entry and exit lines.
TokenResult SearchAndSign(CardAccess::ModuleList modules, const char* inner, const std::string& certificate,
                          CardRecords::HASH_TYPE hashType, const std::vector<std::string>& hashes,
                          std::vector<CardRecords::SIGNATURE_TO_RETURN>& signatures, const Requester& requester,
                          Missing& missing)
{
    const LogScope scope(inner);
    const std::vector<unsigned char> requested = Base64Utils::Decode(certificate.c_str());
    signatures.clear();

    std::vector<std::vector<unsigned char>> decodedHashes;
    if (const TokenResult refused = CheckRequest(inner, requested, hashType, hashes, decodedHashes); !refused.ok())
        return refused;

    if (modules.empty()) {
        missing = Missing::Token;
        return TokenFailure::NoToken;
    }

    std::optional<CertificateCard> found;
    const bool anySlot = FindCertificateCard(modules, inner, requested, found);
    if (!found) {
        missing = anySlot ? Missing::Certificate : Missing::Token;
        return anySlot ? TokenFailure::CertificateNotFound : TokenFailure::NoToken;
    }
    return AskAndSign(inner, *found, hashType, hashes, decodedHashes, requester, signatures);
}

} // namespace

TokenResult SignHashes(CardAccess::ModuleList modules, const std::string& certificate, CardRecords::HASH_TYPE hashType,
                       const std::vector<std::string>& hashes,
                       std::vector<CardRecords::SIGNATURE_TO_RETURN>& signatures, const Requester& requester)
{
    static const char* const outer = "TokenToolsPKCS11Signer::SignHashes()";
    static const char* const inner = "TokensToolsPKCS11Signer::_SignHashes()";
    const LogScope scope(outer);
    Missing missing = Missing::Nothing;
    const TokenResult result =
        SearchAndSign(modules, inner, certificate, hashType, hashes, signatures, requester, missing);
    if (missing == Missing::Certificate)
        Logger_Log("%s.[ERROR]. Requested certificate %.4096s not found.\n", inner, certificate.c_str());
    else if (missing == Missing::Token)
        Logger_Log("%s.[ERROR]. None tokens found.\n", inner);
    return result;
}

} // namespace CardSigning
