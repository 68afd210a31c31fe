/*
 * Lists the certificates on every card of the configured signing modules, and signs base64 hashes
 * with the private key behind a requested certificate. Both entry points walk slots through
 * WalkSlots, opening a session per slot and reading its certificates. GetCertificatesList collects
 * the parsable ones that pass a filter, while SignHashes stops at the first slot holding the exact
 * certificate bytes. SignInSlot then asks the user for the PIN, takes the process-wide mutex and
 * the card lock through LoginHold, logs in, finds the key by the certificate's CKA_ID and signs
 * each hash. Input that would not fit the fixed buffers is refused before any card is touched.
 */
#include "token/TokenToolsPKCS11Signer.h"

#include "token/AttributeHelpers.h"
#include "token/PanelVerifyCredential.h"
#include "token/Session.h"
#include "token/TokenLock.h"
#include "token/TokenObjects.h"
#include "util/Base64Utils.h"
#include "util/Logger.h"
#include "util/OpenSslPtr.h"
#include "util/RuntimeParams.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <optional>

#include <openssl/crypto.h>

namespace TokenToolsPKCS11Signer {

// Held from just before C_Login until just after C_Logout, so no two signing operations of this
// process are logged in at once; it is declared outside the anonymous namespace.
std::mutex loginSignLogoutMutex;

namespace {

using TokensToolsPKCS11::ProviderLease;

// The number of bytes C_Sign may write; a module that reports more is treated as having failed.
constexpr size_t SIGNATURE_CAPACITY = 1024;
// Holds the DigestInfo prefix (RSA only) followed by the decoded hash.
constexpr size_t DATA_CAPACITY = 256;
constexpr size_t DESCRIPTION_CAPACITY = 144;
// Marks a certificate key that is neither RSA nor EC; FindPrivateKeys still receives it, and
// SignInSlot refuses the key only after the search.
constexpr CK_KEY_TYPE NO_KEY_TYPE = ~static_cast<CK_KEY_TYPE>(0);

// PKCS #1 DigestInfo prefixes (RFC 8017, 9.2 note 1), by HASH_TYPE.
const std::array<std::vector<unsigned char>, 4>& DigestInfoPrefixes()
{
    // A function-local static, built once on first use and shared by every signature; the hash
    // type's integer value is the index, so the entries may not be reordered.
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

    char* data() { return pin; }
    // The handler promises a terminated text; a broken one must not make us read past the buffer.
    CK_ULONG Terminate()
    {
        // Forces a terminator into the last byte so strlen stops inside the buffer; a PIN that
        // fills the whole buffer loses its last character.
        pin[sizeof pin - 1] = '\0';
        return static_cast<CK_ULONG>(std::strlen(pin));
    }
    // Clears the whole buffer, not just the PIN's length, and OPENSSL_cleanse is not removed as a
    // dead store the way a plain memset before destruction could be.
    void Wipe() { OPENSSL_cleanse(pin, sizeof pin); }

private:
    char pin[PanelVerifyCredential::PIN_BUFFER_SIZE] = {};
};

// The two log formats that differ between the listing walk and the signing walk: takenUp gets
// inner and the module path, and firstSlotListFailure gets inner, the CK_RV and the path.
struct WalkTexts {
    const char* takenUp;
    const char* firstSlotListFailure;
};

// Visits every slot with a token of every signing module, in configuration order and then in the
// module's slot order, until visit returns false. True when some module named at least one slot.
bool WalkSlots(const char* inner, const WalkTexts& texts,
               const std::function<bool(const ProviderLease&, CK_SLOT_ID)>& visit)
{
    bool anySlot = false;
    // The configured count is capped at MAX_PROVIDERS, so a larger count never indexes past
    // signerProviders.
    const uint32_t count = std::min<uint32_t>(runtimeParams.signerProviderCount, RuntimeParams::MAX_PROVIDERS);
    for (uint32_t i = 0; i < count; ++i) {
        const char* path = runtimeParams.signerProviders[i].providerPath;
        const ProviderLease module = TokensToolsPKCS11::AcquireProvider(path);
        // A module that cannot be acquired is skipped, and the walk goes on with the next path.
        if (!module) {
            Logger_Log("%s.[WARNING].Can not retrieve provider ( NULL ) for given library ->%s.\n", inner, path);
            continue;
        }
        Logger_Log(texts.takenUp, inner, path);
        CK_ULONG slotCount = 0;
        // The first call, with a null list, only asks how many slots have a token present
        // (CK_TRUE).
        CK_RV rv = module.functions()->C_GetSlotList(CK_TRUE, nullptr, &slotCount);
        if (rv != CKR_OK) {
            Logger_Log(texts.firstSlotListFailure, inner, static_cast<unsigned>(rv), path);
            continue;
        }
        if (slotCount == 0) {
            Logger_Log("%s.None slot with token found for ->%s.\n", inner, path);
            continue;
        }
        // The count is the module's word: an absurd one must not take the process's memory.
        if (slotCount > TokensToolsPKCS11::MAX_MODULE_BYTES / sizeof(CK_SLOT_ID)) {
            // Logged as CKR_HOST_MEMORY, in the same format as a real C_GetSlotList failure, and
            // the module is skipped.
            Logger_Log("%s.[WARNING].C_GetSlotList() failed ( %08X) for -> %s.\n", inner,
                       static_cast<unsigned>(CKR_HOST_MEMORY), path);
            continue;
        }
        std::vector<CK_SLOT_ID> slots(slotCount);
        // A token can appear between the two calls; a count larger than the allocated list then
        // comes back as CKR_BUFFER_TOO_SMALL, and the module is skipped.
        rv = module.functions()->C_GetSlotList(CK_TRUE, slots.data(), &slotCount);
        if (rv != CKR_OK) {
            Logger_Log("%s.[WARNING].C_GetSlotList() failed ( %08X) for -> %s.\n", inner, static_cast<unsigned>(rv),
                       path);
            continue;
        }
        // The second call may report fewer slots, for example 3 and then 2 after a card is pulled;
        // the list shrinks to 2 and never grows past what was allocated.
        slots.resize(std::min<CK_ULONG>(slotCount, slots.size()));
        if (slots.empty())
            continue;
        // Set before any visit, so a walk that visit ends early still reports that slots existed.
        anySlot = true;
        for (CK_SLOT_ID slot : slots) {
            // A false from visit stops the whole walk, skipping the remaining slots and modules.
            if (!visit(module, slot))
                return anySlot;
        }
    }
    return anySlot;
}

// Only whether one certificate decodes matters; any bytes after the first decoded structure are
// not checked.
bool Parses(const TokensToolsPKCS11::Bytes& der)
{
    const unsigned char* cursor = der.data();
    return X509Ptr(d2i_X509(nullptr, &cursor, static_cast<long>(der.size()))) != nullptr;
}

size_t SerialDigits(const std::string& serial)
{
    // Counts the characters of the serial text minus one leading minus sign: "-1A2B" gives 4, and
    // "" gives 0.
    return !serial.empty() && serial[0] == '-' ? serial.size() - 1 : serial.size();
}

// A filter value outside the three listed falls through to false, so it admits no certificate.
bool Admits(TokensTools::CERTIFICATES_SEARCH_FILTER filter, bool qualified)
{
    switch (filter) {
    case TokensTools::CERTIFICATES_ALL:
        return true;
    case TokensTools::CERTIFICATES_QUALIFIED:
        return qualified;
    case TokensTools::CERTIFICATES_NON_QUALIFIED:
        return !qualified;
    }
    return false;
}

// The description's buffer holds 143 bytes of text; a longer one is cut at a character boundary.
std::string Description(const CK_TOKEN_INFO& tokenInfo)
{
    // Text("Card") is followed directly by the serial number, converted from the token info's
    // fixed-width serialNumber field.
    std::string description =
        PanelVerifyCredential::Text("Card")
        + TokensToolsPKCS11::PKCS11StringToAsciizString(tokenInfo.serialNumber, sizeof tokenInfo.serialNumber);
    // Example: with a two-byte character at bytes 142 and 143 of a 150-byte text, end starts at
    // 143, a continuation byte (10xxxxxx), steps back to 142, the lead byte, and resize(142) drops
    // the whole character.
    if (description.size() >= DESCRIPTION_CAPACITY) {
        size_t end = DESCRIPTION_CAPACITY - 1;
        while (end > 0 && (static_cast<unsigned char>(description[end]) & 0xC0) == 0x80)
            --end;
        description.resize(end);
    }
    return description;
}

// The login of one signing operation: the process-wide mutex and the card's own lock from just
// before C_Login until just after C_Logout. Only a login of ours is ended: login state belongs to
// the whole card, and a C_Logout without one would end another operation's login on it.
class LoginHold {
public:
    LoginHold(const ProviderLease& module, CK_SLOT_ID slot, CK_SESSION_HANDLE session)
        : module(module)
        , slot(slot)
        , session(session)
    {
    }
    ~LoginHold() { End(); }
    LoginHold(const LoginHold&) = delete;
    LoginHold& operator=(const LoginHold&) = delete;

    // Locks the process mutex first and then the card; End releases them in the reverse order,
    // after any C_Logout.
    void Take()
    {
        mutexLock = std::unique_lock<std::mutex>(loginSignLogoutMutex);
        cardLock.emplace(module.get(), slot);
    }
    // To be called only after a successful C_Login; End then issues the matching C_Logout.
    void LoggedIn() { loggedIn = true; }
    // Can run more than once: after the first call loggedIn is false, the card lock is empty and
    // the mutex is not owned, so the destructor's call does nothing more.
    void End()
    {
        if (loggedIn)
            module.functions()->C_Logout(session);
        loggedIn = false;
        cardLock.reset();
        if (mutexLock.owns_lock())
            mutexLock.unlock();
    }

private:
    // A reference, so the lease must outlive the hold, as the walk's module argument does in
    // SignHashes.
    const ProviderLease& module;
    CK_SLOT_ID slot;
    CK_SESSION_HANDLE session;
    std::unique_lock<std::mutex> mutexLock;
    std::optional<TokenToolsPKCS11Taviro::TokenLock> cardLock;
    bool loggedIn = false;
};

// What the signing steps need to know about the matching card and the request.
struct SigningContext {
    const char* inner;
    const ProviderLease& module;
    CK_SLOT_ID slot;
    CK_SESSION_HANDLE session;
    const CK_TOKEN_INFO& tokenInfo;
    const TokensToolsPKCS11::CERTIFICATE& certificate;
    TokensTools::HASH_TYPE hashType;
    const std::vector<std::string>& hashes;
    // Parallel to hashes: decodedHashes[i] holds the bytes of hashes[i], and the signature is
    // returned under the text hashes[i].
    const std::vector<std::vector<unsigned char>>& decodedHashes;
    const std::string& serverUrl;
    // The output: SignInSlot appends one entry per signed hash.
    std::vector<TokensTools::SIGNATURE_TO_RETURN>& signatures;
};

// Turns a failed C_Login into the value SignHashes returns. For a wrong or locked PIN it rereads
// the token info, and CKF_USER_PIN_LOCKED gives CKR_PIN_LOCKED even when the module said
// CKR_PIN_INCORRECT. Any other value gives CKR_PIN_INVALID if it was that, and CKR_PIN_LEN_RANGE
// otherwise.
int64_t LoginFailure(const SigningContext& c, CK_RV rv)
{
    Logger_Log("%s.[ERROR].Login to token failed ( rv = %08X ).\n", c.inner, static_cast<unsigned>(rv));
    if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LOCKED) {
        CK_TOKEN_INFO info {};
        const CK_RV infoRv = c.module.functions()->C_GetTokenInfo(c.slot, &info);
        // Without the token flags, the module's own login value is returned as it came.
        if (infoRv != CKR_OK) {
            Logger_Log("%s.[WARNING].C_GetTokenInfo() failed ( %08X) for slot %d. Can not retrieve PIN  counter.\n",
                       c.inner, static_cast<unsigned>(infoRv), static_cast<int>(c.slot));
            return static_cast<int64_t>(rv);
        }
        if ((info.flags & CKF_USER_PIN_LOCKED) != 0) {
            Logger_Log("%s.[ERROR].Login to token failed. PIN code locked.\n", c.inner);
            return CKR_PIN_LOCKED;
        }
        Logger_Log("%s.[ERROR].Login to token failed. PIN code incorrect.\n", c.inner);
        return static_cast<int64_t>(rv);
    }
    Logger_Log("%s.[ERROR].Login to token failed. PIN code invalid ( policy, range ).\n", c.inner);
    return rv == CKR_PIN_INVALID ? CKR_PIN_INVALID : CKR_PIN_LEN_RANGE;
}

// A failed read, an unexpected length or CK_FALSE all count as false, so a key without the
// attribute signs under the single login.
bool AlwaysAuthenticate(const SigningContext& c, CK_OBJECT_HANDLE key)
{
    CK_BBOOL flag = CK_FALSE;
    CK_ATTRIBUTE attribute {CKA_ALWAYS_AUTHENTICATE, &flag, sizeof flag};
    const CK_RV rv = c.module.functions()->C_GetAttributeValue(c.session, key, &attribute, 1);
    return rv == CKR_OK && attribute.ulValueLen == sizeof flag && flag == CK_TRUE;
}

// The signing steps for the slot that holds the certificate; hold is the slot's login.
int64_t SignInSlot(const SigningContext& c, LoginHold& hold)
{
    const std::string description = Description(c.tokenInfo);
    const std::string title = PanelVerifyCredential::Text("KOVIA-signer. Signature operation");
    const std::string entryLabel = PanelVerifyCredential::Text("Current PIN");
    // Declared before the dialog, so every return below wipes the PIN through the destructor.
    PinBuffer pin;
    // The dialog writes the PIN into pin.data(); a false return means none was given, and no lock
    // has been taken yet.
    if (!PanelVerifyCredential::VerifyPIN(title.c_str(), description.c_str(), entryLabel.c_str(), c.serverUrl.c_str(),
                                          pin.data())) {
        Logger_Log("%s. Digital signature canceled. No PIN code entered.\n", c.inner);
        return CKR_CANCEL;
    }

    // Taken only after the dialog returns, so a user slow to type blocks neither other signings
    // nor the card; the caller's hold ends the locks when it leaves scope.
    hold.Take();
    Logger_Log("%s. Digital signature request approved. PIN code entered.\n", c.inner);
    const CK_ULONG pinLength = pin.Terminate();
    CK_FUNCTION_LIST_PTR p11 = c.module.functions();
    CK_RV rv = p11->C_Login(c.session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pinLength);
    if (rv != CKR_OK) {
        // Cleared at once, since a failed login leaves no use for the PIN.
        pin.Wipe();
        return LoginFailure(c, rv);
    }
    // From here the hold issues C_Logout when it ends, on every return path below.
    hold.LoggedIn();
    // Kept only until the key tells whether it wants the PIN for every signature: private keys are
    // hidden until the login, so that cannot be known before it.

    const unsigned char* cursor = c.certificate.value.data();
    // The key type comes from the certificate's public key: RSA gives CKK_RSA, EC gives CKK_EC,
    // and anything else, including a failed parse, gives NO_KEY_TYPE.
    X509Ptr parsed(d2i_X509(nullptr, &cursor, static_cast<long>(c.certificate.value.size())));
    const EVP_PKEY* publicKey = parsed ? X509_get0_pubkey(parsed.get()) : nullptr;
    const int keyId = publicKey != nullptr ? EVP_PKEY_get_base_id(publicKey) : NID_undef;
    const CK_KEY_TYPE keyType = keyId == EVP_PKEY_RSA ? CKK_RSA : keyId == EVP_PKEY_EC ? CKK_EC : NO_KEY_TYPE;

    std::vector<CK_OBJECT_HANDLE> keys;
    // Asks for at most one key, matched by the certificate's CKA_ID and the key type.
    rv = TokensToolsPKCS11::FindPrivateKeys(c.session, &c.certificate.id, nullptr, keyType, keys, 1, p11);
    if (rv != CKR_OK) {
        Logger_Log("%s.[ERROR].Finding private key failed ( rv = %08X ).\n", c.inner, static_cast<unsigned>(rv));
        return static_cast<int64_t>(rv);
    }
    // No key gives CKR_KEY_NEEDED, the same value KeyNotFound is logged under.
    if (keys.empty()) {
        Logger_Log("%s.[ERROR].Private key not found for given certificate.\n", c.inner);
        return CKR_KEY_NEEDED;
    }
    // Checked only after the search, so an unsupported type still reaches the module first; a key
    // found with such a type gives CKR_MECHANISM_INVALID.
    if (keyType == NO_KEY_TYPE) {
        Logger_Log("%s.[ERROR].Private key type not supported ( %08X ). Key type is from certificate is %d\n", c.inner,
                   static_cast<unsigned>(keyId), keyId);
        return CKR_MECHANISM_INVALID;
    }
    const CK_OBJECT_HANDLE key = keys.front();
    // Without CKA_ALWAYS_AUTHENTICATE, the PIN is wiped here before any signature; with it, the
    // PIN stays for the per-signature login.
    const bool everySignature = AlwaysAuthenticate(c, key);
    if (everySignature)
        Logger_Log("%s. Private key wants the PIN for every signature ( CKA_ALWAYS_AUTHENTICATE ).\n", c.inner);
    else
        pin.Wipe();

    // CKM_RSA_PKCS signs the DigestInfo built below as given, and CKM_ECDSA signs the raw hash;
    // neither mechanism hashes the data itself.
    CK_MECHANISM mechanism {keyType == CKK_RSA ? CKM_RSA_PKCS : CKM_ECDSA, nullptr, 0};
    for (size_t i = 0; i < c.hashes.size(); ++i) {
        const int loop = static_cast<int>(i);
        // Each signature is a fresh C_SignInit and C_Sign pair; a failure at hash i returns at
        // once and leaves signatures 0 to i-1 in c.signatures.
        rv = p11->C_SignInit(c.session, &mechanism, key);
        if (rv != CKR_OK) {
            Logger_Log("%s.[ERROR].C_SignInit() failed ( %08X ) for loop ( %d ) .\n", c.inner,
                       static_cast<unsigned>(rv), loop);
            return static_cast<int64_t>(rv);
        }
        if (everySignature) {
            // The context-specific login comes after C_SignInit, because PKCS#11 ties it to the
            // operation just started.
            rv =
                p11->C_Login(c.session, CKU_CONTEXT_SPECIFIC, reinterpret_cast<CK_UTF8CHAR_PTR>(pin.data()), pinLength);
            if (rv != CKR_OK) {
                Logger_Log("%s.[ERROR].Login for the key's signature failed ( rv = %08X ) for loop ( %d ).\n", c.inner,
                           static_cast<unsigned>(rv), loop);
                return static_cast<int64_t>(rv);
            }
        }

        std::array<unsigned char, DATA_CAPACITY> data {};
        size_t dataLength = 0;
        const int32_t type = static_cast<int32_t>(c.hashType);
        // The type's value indexes DigestInfoPrefixes below; with no hashes the loop never runs,
        // and the function returns 0 after the login.
        if (type < TokensTools::HASH_SHA1 || type > TokensTools::HASH_SHA512) {
            Logger_Log("%s.[ERROR].Incorrect hash type passed ( %d ).\n", c.inner, static_cast<int>(c.hashType));
            return CKR_ARGUMENTS_BAD;
        }
        // For RSA, data is the prefix followed by the hash, for example 19 + 32 = 51 bytes for a
        // 19-byte prefix and a 32-byte hash; for EC it is the hash alone.
        if (keyType == CKK_RSA) {
            const auto& prefix = DigestInfoPrefixes()[static_cast<size_t>(type)];
            std::copy(prefix.begin(), prefix.end(), data.begin());
            dataLength = prefix.size();
        }
        const std::vector<unsigned char>& hash = c.decodedHashes[i];
        std::copy(hash.begin(), hash.end(), data.begin() + static_cast<std::ptrdiff_t>(dataLength));
        dataLength += hash.size();

        std::array<unsigned char, SIGNATURE_CAPACITY> signature {};
        // On input, the buffer's size; on output, the signature's length as the module reports it.
        CK_ULONG signatureLength = SIGNATURE_CAPACITY;
        rv = p11->C_Sign(c.session, data.data(), static_cast<CK_ULONG>(dataLength), signature.data(), &signatureLength);
        // A length beyond the buffer is the module's error; its bytes cannot be trusted.
        if (rv == CKR_OK && signatureLength > SIGNATURE_CAPACITY)
            rv = CKR_BUFFER_TOO_SMALL;
        if (rv != CKR_OK) {
            Logger_Log("%s.[ERROR].C_Sign() failed ( %08X ) for loop ( %d ).\n", c.inner, static_cast<unsigned>(rv),
                       loop);
            return static_cast<int64_t>(rv);
        }
        // Pairs the request's own base64 hash text with the base64 signature.
        c.signatures.push_back({c.hashes[i], Base64Utils::Encode(signature.data(), signatureLength)});
    }
    // Reached only after every hash is signed; clears the PIN that was kept for per-signature
    // logins.
    pin.Wipe();
    Logger_Log("%s. C_Sign() ok for all ( %d ) hashes.\n", c.inner, static_cast<int>(c.hashes.size()));
    return 0;
}

} // namespace

// Each slot's failures are logged and skipped, so the result is always 0, with an empty list when
// nothing is readable.
int64_t GetCertificatesList(bool keyPresent, TokensTools::CERTIFICATES_SEARCH_FILTER filter,
                            std::vector<TokensTools::CERTIFICATE_TO_RETURN>& certificates)
{
    static const char* const outer = "TokenToolsPKCS11Signer::GetCertificatesList()";
    static const char* const inner = "TokensToolsPKCS11Signer::_GetCertificatesList()";
    Logger_Log("%s.[ENTER].\n", outer);
    Logger_Log("%s.[ENTER].\n", inner);
    // The listing is the same whether or not the server asks for certificates with keys.
    static_cast<void>(keyPresent);
    // Cleared first, so entries from an earlier call never remain.
    certificates.clear();

    const WalkTexts texts {"%s.Retrieving all required data for ->%s.\n",
                           "%s.[ERROR].C_GetSlotList() failed ( %08X)  for ->%s.\n"};
    // The walk's result is ignored: having no module or no slot just leaves the list empty.
    WalkSlots(inner, texts, [&](const ProviderLease& module, CK_SLOT_ID slot) {
        CK_SLOT_INFO slotInfo {};
        // Slot info is read only as a check; a slot whose info fails is skipped.
        CK_RV rv = module.functions()->C_GetSlotInfo(slot, &slotInfo);
        if (rv != CKR_OK) {
            Logger_Log("%s.[WARNING].C_GetSlotInfo() failed ( %08X) for slot %d.\n", inner, static_cast<unsigned>(rv),
                       static_cast<int>(slot));
            return true;
        }
        TokensToolsPKCS11::Session session;
        rv = session.open(module.functions(), slot);
        if (rv != CKR_OK) {
            Logger_Log("%s.[WARNING].C_OpenSession() failed ( %08X) for slot %d.\n", inner, static_cast<unsigned>(rv),
                       static_cast<int>(slot));
            return true;
        }
        std::vector<TokensToolsPKCS11::CERTIFICATE> list;
        // Returns at most MAX_OBJECTS certificates, so any further ones on the same card are not
        // listed.
        const int32_t read = TokensToolsPKCS11::ReadCertificatesList(session.handle(), list, module.functions());
        if (read != CKR_OK) {
            session.close();
            Logger_Log("%s.[WARNING].ReadCertificatesList() failed ( %08X) for slot %d.\n", inner,
                       static_cast<unsigned>(read), static_cast<int>(slot));
            return true;
        }
        for (size_t i = 0; i < list.size(); ++i) {
            // Unparsable objects are skipped before CertificateRecord sees them.
            if (!Parses(list[i].value)) {
                Logger_Log("%s.[WARNING].Certificate object ( %d ) in slot %d is not a valid X.509 certificate. "
                           "Skipped.\n",
                           inner, static_cast<int>(i), static_cast<int>(slot));
                continue;
            }
            TokensTools::CERTIFICATE_TO_RETURN record = TokensToolsPKCS11::CertificateRecord(list[i].value);
            // A serial number whose digits, not counting a leading minus, exceed MAX_SERIAL_DIGITS
            // is skipped.
            if (SerialDigits(record.serial_number) > MAX_SERIAL_DIGITS) {
                Logger_Log("%s.[WARNING].Certificate object ( %d ) in slot %d has a serial number of %d hexadecimal "
                           "digits ( more than %d ). Skipped.\n",
                           inner, static_cast<int>(i), static_cast<int>(slot),
                           static_cast<int>(SerialDigits(record.serial_number)), static_cast<int>(MAX_SERIAL_DIGITS));
                continue;
            }
            // Every acceptable certificate is logged, whether or not the filter then admits it.
            Logger_Log("Certificate found.\nIssuer -> %s\nSubject -> %s\nSerial number -> %s\nValid not before -> "
                       "%s\nValid not after -> %s\nIs qualified -> %d\nValue ( base64 ) -> %s\n\n",
                       record.issuer.c_str(), record.subject.c_str(), record.serial_number.c_str(),
                       record.not_before.c_str(), record.not_after.c_str(), record.qualified ? 1 : 0,
                       record.value.c_str());
            if (Admits(filter, record.qualified))
                certificates.push_back(std::move(record));
        }
        // Always true: the listing visits every slot of every module.
        return true;
    });

    Logger_Log("%s.[EXIT].\n", inner);
    Logger_Log("%s.[EXIT].\n", outer);
    return 0;
}

// Signs each base64 hash with the key behind the base64 certificate, in the first slot whose
// certificate list holds those exact bytes. Returns 0, a value from the signing steps, or a
// RESULT_ code when the input is refused up front, when there is no module or no slot, or when no
// slot holds a match.
int64_t SignHashes(const std::string& certificate, TokensTools::HASH_TYPE hashType, std::vector<std::string> hashes,
                   std::vector<TokensTools::SIGNATURE_TO_RETURN>& signatures, const std::string& serverUrl)
{
    static const char* const outer = "TokenToolsPKCS11Signer::SignHashes()";
    static const char* const inner = "TokensToolsPKCS11Signer::_SignHashes()";
    Logger_Log("%s.[ENTER].\n", outer);
    Logger_Log("%s.[ENTER].\n", inner);
    // Decoded once; each slot's certificates are compared byte for byte with this.
    const std::vector<unsigned char> requested = Base64Utils::Decode(certificate.c_str());
    signatures.clear();

    // Logs the outer exit on every return; the inner exit is logged separately just before it.
    const auto finish = [&](int64_t result) {
        Logger_Log("%s.[EXIT].\n", outer);
        return result;
    };

    // The working buffers of a signature have fixed sizes: what does not fit is refused before
    // any card is asked.
    if (requested.size() > MAX_CERTIFICATE_BYTES) {
        Logger_Log("%s.[ERROR].Requested certificate is too long ( %d bytes, at most %d ).\n", inner,
                   static_cast<int>(requested.size()), static_cast<int>(MAX_CERTIFICATE_BYTES));
        Logger_Log("%s.[EXIT].\n", inner);
        return finish(RESULT_CERTIFICATE_TOO_LONG);
    }
    std::vector<std::vector<unsigned char>> decodedHashes;
    decodedHashes.reserve(hashes.size());
    // All hashes are decoded and checked before any card is asked, and the first one that is too
    // long ends the request with nothing signed.
    for (size_t i = 0; i < hashes.size(); ++i) {
        decodedHashes.push_back(Base64Utils::Decode(hashes[i].c_str()));
        if (decodedHashes.back().size() > MAX_HASH_BYTES) {
            Logger_Log("%s.[ERROR].Hash ( %d ) is too long ( %d bytes, at most %d ).\n", inner, static_cast<int>(i),
                       static_cast<int>(decodedHashes.back().size()), static_cast<int>(MAX_HASH_BYTES));
            Logger_Log("%s.[EXIT].\n", inner);
            return finish(RESULT_HASH_TOO_LONG);
        }
    }

    // Uses the same capped count as WalkSlots; zero modules gives RESULT_NO_TOKEN without a walk.
    if (std::min<uint32_t>(runtimeParams.signerProviderCount, RuntimeParams::MAX_PROVIDERS) == 0) {
        Logger_Log("%s.[EXIT].\n", inner);
        Logger_Log("%s.[ERROR]. None tokens found.\n", inner);
        return finish(RESULT_NO_TOKEN);
    }

    // Set only by the slot that signs; left empty, it means no slot held the certificate.
    std::optional<int64_t> outcome;
    const WalkTexts texts {"%s.Retrieving all certificates for ->%s.\n",
                           "%s.[WARNING].C_GetSlotList() failed ( %08X)  for ->%s.\n"};
    const bool anySlot = WalkSlots(inner, texts, [&](const ProviderLease& module, CK_SLOT_ID slot) {
        CK_FUNCTION_LIST_PTR p11 = module.functions();
        CK_SLOT_INFO slotInfo {};
        // Slot info is only a check; the token info is kept for the PIN dialog's card description.
        CK_RV rv = p11->C_GetSlotInfo(slot, &slotInfo);
        if (rv != CKR_OK) {
            Logger_Log("%s.[WARNING].C_GetSlotInfo() failed ( %08X) for slot %d.\n", inner, static_cast<unsigned>(rv),
                       static_cast<int>(slot));
            return true;
        }
        CK_TOKEN_INFO tokenInfo {};
        rv = p11->C_GetTokenInfo(slot, &tokenInfo);
        if (rv != CKR_OK) {
            Logger_Log("%s.[WARNING].C_GetTokenInfo() failed ( %08X) for slot %d.\n", inner, static_cast<unsigned>(rv),
                       static_cast<int>(slot));
            return true;
        }
        TokensToolsPKCS11::Session session;
        rv = session.open(p11, slot);
        if (rv != CKR_OK) {
            Logger_Log("%s.[WARNING].C_OpenSession() failed ( %08X) for slot %d.\n", inner, static_cast<unsigned>(rv),
                       static_cast<int>(slot));
            return true;
        }
        std::vector<TokensToolsPKCS11::CERTIFICATE> list;
        // Only the first MAX_OBJECTS certificates are compared, so a match stored beyond them is
        // not found.
        const int32_t read = TokensToolsPKCS11::ReadCertificatesList(session.handle(), list, p11);
        if (read != CKR_OK) {
            session.close();
            Logger_Log("%s.[WARNING].ReadCertificatesList() failed ( %08X) for slot %d.\n", inner,
                       static_cast<unsigned>(read), static_cast<int>(slot));
            return true;
        }
        Logger_Log("%s.Retrieving all certificates ( %d ) for slot -> %d.\n", inner, static_cast<int>(list.size()),
                   static_cast<int>(slot));

        const TokensToolsPKCS11::CERTIFICATE* match = nullptr;
        // Stops at the first entry that equals the requested bytes and also parses; an equal but
        // unparsable entry is skipped, and the search goes on.
        for (size_t i = 0; i < list.size() && match == nullptr; ++i) {
            if (list[i].value != requested)
                continue;
            // Its key type comes from the certificate itself.
            if (!Parses(list[i].value)) {
                Logger_Log("%s.[WARNING].Certificate object ( %d ) in slot %d is not a valid X.509 certificate. "
                           "Skipped.\n",
                           inner, static_cast<int>(i), static_cast<int>(slot));
                continue;
            }
            match = &list[i];
        }
        // Ends the login, if any, before the session closes.
        LoginHold hold(module, slot, session.handle());
        // A slot without a match lets the walk go on to the next slot.
        if (match == nullptr) {
            if (!list.empty())
                Logger_Log("%s. None certificate found that matches given certificate for slot -> %d.\n", inner,
                           static_cast<int>(slot));
            return true;
        }
        Logger_Log("%s. Certificate match in slot %d. Continue to do signatures...\n", inner, static_cast<int>(slot));
        const SigningContext context {inner,    module, slot,          session.handle(), tokenInfo, *match,
                                      hashType, hashes, decodedHashes, serverUrl,        signatures};
        // Whatever SignInSlot returns, success or failure, becomes the answer; no other slot is
        // tried, because visit returns false.
        outcome = SignInSlot(context, hold);
        return false;
    });

    Logger_Log("%s.[EXIT].\n", inner);
    if (outcome)
        return finish(*outcome);
    // Slots were seen, but none held the certificate; the log prints at most 4096 characters of
    // the request.
    if (anySlot) {
        Logger_Log("%s.[ERROR]. Requested certificate %.4096s not found.\n", inner, certificate.c_str());
        return finish(RESULT_CERTIFICATE_NOT_FOUND);
    }
    // No module named any slot with a token.
    Logger_Log("%s.[ERROR]. None tokens found.\n", inner);
    return finish(RESULT_NO_TOKEN);
}

} // namespace TokenToolsPKCS11Signer
