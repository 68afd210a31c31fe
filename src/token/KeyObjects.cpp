/*
 * Manages key pairs and certificates as objects on a PKCS#11 token: generating, deleting and
 * storing them. A key pair is located by turning an OpenSSL public key into the attributes a card
 * stores for it: an RSA modulus and exponent, or an EC point and parameters. The code finds the
 * public key object with those attributes, reads its CKA_ID, and then finds the private key
 * carrying that ID. Every length a module reports is bounded before a buffer is sized for it. A
 * newly generated pair is destroyed unless its public key can be read back.
 */
#include "token/KeyObjects.h"

#include "token/AttributeHelpers.h"
#include "util/OpenSslPtr.h"
#include "util/PublicKeyUtilsSubjectPublicKeyInfo.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <new>
#include <openssl/core_names.h>
#include <openssl/x509.h>

namespace ModuleRegistry {

namespace {

// New key pairs, and certificates stored without a key, get random IDs of this many bytes.
constexpr CK_ULONG KEY_ID_LENGTH = 20;
// Not const, because CK_ATTRIBUTE takes a non-const value pointer.
CK_BBOOL yes = CK_TRUE;

// The parts by which a token's public key object is found: the attributes a card stores for it.
struct PublicKeyParts {
    CK_KEY_TYPE type = CKK_RSA;
    Bytes first;  // RSA: modulus; EC: the point as DER OCTET STRING
    Bytes second; // RSA: public exponent; EC: DER parameters
};

// Returns the parameter as unpadded big-endian bytes, or empty when the key lacks it. For example,
// an exponent of 65537 gives the three bytes 01 00 01.
Bytes BignumBytes(EVP_PKEY* key, const char* name)
{
    BIGNUM* number = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &number) != 1)
        return {};
    BignumPtr owned(number);
    Bytes bytes(static_cast<size_t>(BN_num_bytes(number)));
    BN_bn2bin(number, bytes.data());
    return bytes;
}

// Only RSA and EC keys can be looked up on a token.
bool PartsOf(EVP_PKEY* key, PublicKeyParts& parts)
{
    if (key == nullptr)
        return false;
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
        parts.type = CKK_RSA;
        parts.first = BignumBytes(key, OSSL_PKEY_PARAM_RSA_N);
        parts.second = BignumBytes(key, OSSL_PKEY_PARAM_RSA_E);
        // Both RSA parts must be present, or the search template would match on an empty value.
        return !parts.first.empty() && !parts.second.empty();
    }
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) {
        parts.type = CKK_EC;
        unsigned char* params = nullptr;
        // Ownership is taken at once, so the encoded parameters are freed on every return below.
        const int paramsLength = i2d_KeyParams(key, &params);
        OpenSslBytes ownedParams(params);
        // Size-then-fill: the first call only reports the point's length, and the second writes
        // the point.
        size_t pointLength = 0;
        if (paramsLength <= 0
            || EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0, &pointLength) != 1)
            return false;
        Bytes point(pointLength);
        if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(),
                                            &pointLength)
            != 1)
            return false;
        // The raw point is wrapped as a DER OCTET STRING because that is how the card's
        // CKA_EC_POINT holds it. A 65-byte point becomes 67 bytes: a tag, a one-byte length, then
        // the point.
        Asn1OctetStringPtr octets(ASN1_OCTET_STRING_new());
        unsigned char* wrapped = nullptr;
        if (!octets || ASN1_OCTET_STRING_set(octets.get(), point.data(), static_cast<int>(pointLength)) != 1)
            return false;
        const int wrappedLength = i2d_ASN1_OCTET_STRING(octets.get(), &wrapped);
        OpenSslBytes ownedWrapped(wrapped);
        if (wrappedLength <= 0)
            return false;
        parts.first.assign(wrapped, wrapped + wrappedLength);
        parts.second.assign(params, params + paramsLength);
        return true;
    }
    // Any key type other than RSA or EC cannot be looked up.
    return false;
}

TokenResult FindPublicKey(CK_SESSION_HANDLE session, PublicKeyParts& parts, std::vector<CK_OBJECT_HANDLE>& handles,
                          CK_FUNCTION_LIST_PTR functionList)
{
    CK_OBJECT_CLASS keyClass = CKO_PUBLIC_KEY;
    const bool rsa = parts.type == CKK_RSA;
    // The template matches on key type, class and both parts. parts is non-const because the
    // template points into it.
    CK_ATTRIBUTE search[] = {
        {CKA_KEY_TYPE, &parts.type, sizeof parts.type},
        {CKA_CLASS, &keyClass, sizeof keyClass},
        {static_cast<CK_ATTRIBUTE_TYPE>(rsa ? CKA_MODULUS : CKA_EC_POINT), parts.first.data(), parts.first.size()},
        {static_cast<CK_ATTRIBUTE_TYPE>(rsa ? CKA_PUBLIC_EXPONENT : CKA_EC_PARAMS), parts.second.data(),
         parts.second.size()},
    };
    return FindObjects(session, search, 4, handles, 1, functionList);
}

// Sizes buffer for a length a module reported; false for an absurd one or when memory runs out.
bool ModuleLengthFits(CK_ULONG length, Bytes& buffer)
{
    // Checks the length against MAX_MODULE_BYTES first. An allocation failure is also reported as
    // false rather than thrown.
    if (length > MAX_MODULE_BYTES)
        return false;
    try {
        buffer.resize(length);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// One attribute's value, length first.
TokenResult ReadAttribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, Bytes& value,
                          CK_FUNCTION_LIST_PTR functionList)
{
    // The first call passes a null buffer to learn the length, and the second fills a buffer of
    // that size.
    CK_ATTRIBUTE attribute {type, nullptr, 0};
    CK_RV rv = functionList->C_GetAttributeValue(session, object, &attribute, 1);
    if (rv != CKR_OK)
        return TokenResult::FromModule(rv, "C_GetAttributeValue");
    // A length the module marks unavailable on the sizing call is reported as an invalid attribute
    // type.
    if (attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return TokenResult::FromModule(CKR_ATTRIBUTE_TYPE_INVALID, "C_GetAttributeValue");
    if (!ModuleLengthFits(attribute.ulValueLen, value))
        return TokenResult::FromModule(CKR_HOST_MEMORY);
    attribute.pValue = value.data();
    rv = functionList->C_GetAttributeValue(session, object, &attribute, 1);
    // The module may report a shorter length on the second call, so the value is trimmed to it. An
    // unavailable length leaves the value empty, and the result carries the second call's status.
    value.resize(attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION
                     ? 0
                     : std::min<CK_ULONG>(attribute.ulValueLen, value.size()));
    return TokenResult::FromModule(rv, "C_GetAttributeValue");
}

// Both halves of a key pair, found by the public key's parts and the ID it carries.
struct KeyPair {
    CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;
    Bytes id;
};

// Finds the public key by its parts, then reads its CKA_ID, then finds a private key of the same
// key type with that ID. A missing half at either step gives KeyNotFound.
TokenResult FindKeyPair(CK_SESSION_HANDLE session, PublicKeyParts& parts, KeyPair& pair,
                        CK_FUNCTION_LIST_PTR functionList)
{
    std::vector<CK_OBJECT_HANDLE> handles;
    if (const TokenResult found = FindPublicKey(session, parts, handles, functionList); !found.ok())
        return found;
    if (handles.empty())
        return TokenFailure::KeyNotFound;
    pair.publicKey = handles.front();
    if (const TokenResult read = ReadAttribute(session, pair.publicKey, CKA_ID, pair.id, functionList); !read.ok())
        return read;
    if (const TokenResult found = FindPrivateKeys(session, &pair.id, nullptr, parts.type, handles, 1, functionList);
        !found.ok())
        return found;
    if (handles.empty())
        return TokenFailure::KeyNotFound;
    pair.privateKey = handles.front();
    return {};
}

EvpPkeyPtr ParseSpki(const Bytes& spki)
{
    const unsigned char* cursor = spki.data();
    // Bad DER gives a null key, which PartsOf rejects, so FindKeyPairOf returns UnusableInput.
    return EvpPkeyPtr(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(spki.size())));
}

// The key pair of a DER SubjectPublicKeyInfo.
TokenResult FindKeyPairOf(CK_SESSION_HANDLE session, const Bytes& spki, KeyPair& pair,
                          CK_FUNCTION_LIST_PTR functionList)
{
    EvpPkeyPtr key = ParseSpki(spki);
    PublicKeyParts parts;
    if (!PartsOf(key.get(), parts))
        return TokenFailure::UnusableInput;
    return FindKeyPair(session, parts, pair, functionList);
}

X509Ptr ParseCertificate(const Bytes& der)
{
    const unsigned char* cursor = der.data();
    return X509Ptr(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
}

// The DER encoding of one part of a certificate; empty when it cannot be encoded.
template <class T>
Bytes DerOf(const T* value, int (*encode)(const T*, unsigned char**))
{
    unsigned char* der = nullptr;
    // A null part skips encoding, and any non-positive length gives an empty result.
    const int length = value != nullptr ? encode(value, &der) : -1;
    OpenSslBytes owned(der);
    return length > 0 ? Bytes(der, der + length) : Bytes {};
}

// Destroys a freshly generated key pair unless kept: a failure after generation must not leave a
// pair on the card that nobody was told about.
class GeneratedPair {
public:
    GeneratedPair(CK_SESSION_HANDLE session, CK_FUNCTION_LIST_PTR functionList)
        : session(session)
        , functionList(functionList)
    {
    }
    ~GeneratedPair()
    {
        // keep() is called only after the public key has been read back, so every earlier return
        // destroys whichever halves the module created.
        if (kept)
            return;
        if (publicKey != CK_INVALID_HANDLE)
            functionList->C_DestroyObject(session, publicKey);
        if (privateKey != CK_INVALID_HANDLE)
            functionList->C_DestroyObject(session, privateKey);
    }
    GeneratedPair(const GeneratedPair&) = delete;
    GeneratedPair& operator=(const GeneratedPair&) = delete;

    void keep() { kept = true; }

    CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;

private:
    CK_SESSION_HANDLE session;
    CK_FUNCTION_LIST_PTR functionList;
    bool kept = false;
};

// The new public key as a SubjectPublicKeyInfo, and the module's proof of generation when it has
// one.
TokenResult ReadGeneratedKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey, bool rsa, const Bytes& curve,
                             Bytes& spki, std::optional<Bytes>& proof, CK_FUNCTION_LIST_PTR functionList)
{
    // The first call sizes both attributes. CKR_ATTRIBUTE_TYPE_INVALID is tolerated because the
    // proof attribute may be absent, and then its length reads as unavailable.
    CK_ATTRIBUTE read[] = {
        {static_cast<CK_ATTRIBUTE_TYPE>(rsa ? CKA_MODULUS : CKA_EC_POINT), nullptr, 0},
        {CKA_PROOF_OF_GENERATION, nullptr, 0},
    };
    CK_RV rv = functionList->C_GetAttributeValue(session, publicKey, read, 2);
    if (rv != CKR_OK && rv != CKR_ATTRIBUTE_TYPE_INVALID)
        return TokenResult::FromModule(rv, "C_GetAttributeValue");
    // Without a readable key part, no SubjectPublicKeyInfo can be built.
    if (read[0].ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return TokenResult::FromModule(CKR_HOST_MEMORY);
    Bytes keyPart;
    Bytes vendor;
    const bool hasProof = read[1].ulValueLen != CK_UNAVAILABLE_INFORMATION;
    if (!ModuleLengthFits(read[0].ulValueLen, keyPart) || (hasProof && !ModuleLengthFits(read[1].ulValueLen, vendor)))
        return TokenResult::FromModule(CKR_HOST_MEMORY);
    read[0].pValue = keyPart.data();
    // When there is no proof, its buffer pointer stays null, so the second call fills only the key
    // part.
    read[1].pValue = hasProof ? vendor.data() : nullptr;
    rv = functionList->C_GetAttributeValue(session, publicKey, read, 2);
    if (rv != CKR_OK && rv != CKR_ATTRIBUTE_TYPE_INVALID)
        return TokenResult::FromModule(rv, "C_GetAttributeValue");
    if (read[0].ulValueLen != CK_UNAVAILABLE_INFORMATION)
        keyPart.resize(std::min<CK_ULONG>(read[0].ulValueLen, keyPart.size()));

    // For RSA, the SubjectPublicKeyInfo is built from the modulus read back. For EC, it is built
    // from the requested curve parameters and the point read back. An empty result fails the whole
    // read.
    spki = rsa ? PublicKeyUtilsSubjectPublicKeyInfo::GetDER(keyPart)
               : PublicKeyUtilsSubjectPublicKeyInfo::GetDER(curve.data(), curve.size(), keyPart.data(), keyPart.size());
    if (spki.empty())
        return TokenResult::FromModule(CKR_FUNCTION_FAILED);
    // A proof is reported only when its length was known on both calls.
    if (hasProof && read[1].ulValueLen != CK_UNAVAILABLE_INFORMATION) {
        vendor.resize(std::min<CK_ULONG>(read[1].ulValueLen, vendor.size()));
        proof = std::move(vendor);
    }
    return {};
}

// The label of a certificate whose pair's public key is labelled `label` (possibly empty). Programs
// that show a certificate by its label (NSS lists an unlabelled one as "(NULL)") get the pair's
// label, else the name the agent's certificate list shows for it, else the pair's own name.
void CompleteCertificateLabel(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE privateKey, X509* certificate,
                              const Bytes& id, Bytes& label, CK_FUNCTION_LIST_PTR functionList)
{
    // A module that cannot tell the private key's label costs the certificate nothing but that
    // label.
    if (label.empty() && !ReadAttribute(session, privateKey, CKA_LABEL, label, functionList).ok())
        label.clear();
    // An existing pair label, or a private key's label read above, is kept as it is.
    if (!label.empty())
        return;
    std::string commonName;
    CertificateGetOwner(certificate, nullptr, nullptr, nullptr, nullptr, &commonName);
    // The fallback order is the certificate's common name, then the generated pair name built from
    // the ID.
    const std::string text = commonName.empty() ? KeyPairLabel(id) : commonName;
    label.assign(text.begin(), text.end());
}

} // namespace

// Builds the prefix followed by lowercase hex of at most KEY_PAIR_LABEL_ID_BYTES leading ID bytes.
// For example, byte 0x3A gives digits[3] and digits[10], which is "3a".
std::string KeyPairLabel(const Bytes& id)
{
    static const char digits[] = "0123456789abcdef";
    std::string label = KEY_PAIR_LABEL_PREFIX;
    for (size_t i = 0; i < id.size() && i < KEY_PAIR_LABEL_ID_BYTES; ++i) {
        label += digits[id[i] >> 4];
        label += digits[id[i] & 0x0f];
    }
    return label;
}

TokenResult GenerateKeyPair(CK_SESSION_HANDLE session, const std::string& keyType, const std::string& sizeOrCurve,
                            Bytes& spki, std::optional<Bytes>& proof, CK_FUNCTION_LIST_PTR functionList)
{
    // Outputs are cleared first, so any failure leaves spki empty and proof unset.
    spki.clear();
    proof.reset();
    Bytes id(KEY_ID_LENGTH);
    // Both halves get the same random ID, and their shared label is derived from it.
    CK_RV rv = functionList->C_GenerateRandom(session, id.data(), KEY_ID_LENGTH);
    if (rv != CKR_OK)
        return TokenResult::FromModule(rv, "C_GenerateRandom");
    const std::string label = KeyPairLabel(id);

    const bool rsa = keyType == "RSA";
    // The public exponent 65537.
    Bytes publicExponent = {0x01, 0x00, 0x01};
    // As atoi reads it, sign-extended: a negative size reaches the module as a huge one.
    CK_ULONG modulusBits = static_cast<CK_ULONG>(static_cast<long>(std::atoi(sizeOrCurve.c_str())));
    Bytes curve;
    if (!rsa) {
        // An unknown curve name fails before anything is created on the card.
        curve = ECCurveNameToECParams(sizeOrCurve);
        if (curve.empty())
            return TokenFailure::UnknownCurve;
    }

    std::vector<CK_ATTRIBUTE> publicTemplate = {
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_ENCRYPT, &yes, sizeof yes},
        {CKA_VERIFY, &yes, sizeof yes},
        {CKA_ID, id.data(), KEY_ID_LENGTH},
        {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
    };
    // RSA adds the size and exponent, while EC adds only the curve parameters. modulusBits is
    // ignored for EC.
    if (rsa) {
        publicTemplate.push_back({CKA_MODULUS_BITS, &modulusBits, sizeof modulusBits});
        publicTemplate.push_back({CKA_PUBLIC_EXPONENT, publicExponent.data(), publicExponent.size()});
    } else {
        publicTemplate.push_back({CKA_EC_PARAMS, curve.data(), curve.size()});
    }
    // The private half is kept on the token, marked private and sensitive, and allowed to sign and
    // decrypt.
    CK_ATTRIBUTE privateTemplate[] = {
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &yes, sizeof yes},
        {CKA_DECRYPT, &yes, sizeof yes},
        {CKA_ID, id.data(), KEY_ID_LENGTH},
        {CKA_SIGN, &yes, sizeof yes},
        {CKA_SENSITIVE, &yes, sizeof yes},
        {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
    };
    CK_MECHANISM mechanism {static_cast<CK_MECHANISM_TYPE>(rsa ? CKM_RSA_PKCS_KEY_PAIR_GEN : CKM_EC_KEY_PAIR_GEN),
                            nullptr, 0};
    // The guard exists before generation, so the handles the call writes into it are destroyed if
    // reading back fails.
    GeneratedPair pair(session, functionList);
    rv =
        functionList->C_GenerateKeyPair(session, &mechanism, publicTemplate.data(), publicTemplate.size(),
                                        privateTemplate, std::size(privateTemplate), &pair.publicKey, &pair.privateKey);
    if (rv != CKR_OK)
        return TokenResult::FromModule(rv, "C_GenerateKeyPair");
    const TokenResult read = ReadGeneratedKey(session, pair.publicKey, rsa, curve, spki, proof, functionList);
    if (!read.ok())
        return read;
    pair.keep();
    return {};
}

// *deleteCertificate is an in-out value. On entry it asks for the pair's certificate to go too. On
// return it tells whether a certificate was destroyed, and it is false on every failure path.
TokenResult DeleteKeyPair(CK_SESSION_HANDLE session, const Bytes& spki, bool* deleteCertificate,
                          CK_FUNCTION_LIST_PTR functionList)
{
    const bool certificateWanted = deleteCertificate != nullptr && *deleteCertificate;
    if (deleteCertificate != nullptr)
        *deleteCertificate = false;
    // Both halves are found before either is destroyed, so a missing half changes nothing.
    KeyPair pair;
    const TokenResult found = FindKeyPairOf(session, spki, pair, functionList);
    if (!found.ok())
        return found;
    CK_RV rv = functionList->C_DestroyObject(session, pair.publicKey);
    if (rv == CKR_OK)
        rv = functionList->C_DestroyObject(session, pair.privateKey);
    if (rv != CKR_OK)
        return TokenResult::FromModule(rv, "C_DestroyObject");

    // The certificate with the pair's ID is removed on a best-effort basis. Not finding it, or
    // failing to destroy it, leaves the result OK and *deleteCertificate false.
    if (certificateWanted) {
        std::vector<CK_OBJECT_HANDLE> certificates;
        if (FindCertificates(session, &pair.id, nullptr, certificates, 1, functionList).ok() && !certificates.empty()
            && functionList->C_DestroyObject(session, certificates.front()) == CKR_OK)
            *deleteCertificate = true;
    }
    return {};
}

// When the certificate's public key is on the card, the certificate takes that key's ID and label,
// and its private key must also exist. Otherwise it gets a fresh random ID and a fixed label,
// unless requireKey forbids storing it without a key.
TokenResult StoreCertificate(CK_SESSION_HANDLE session, const Bytes& certificate, bool requireKey, bool refuseDuplicate,
                             CK_FUNCTION_LIST_PTR functionList)
{
    X509Ptr parsed = ParseCertificate(certificate);
    PublicKeyParts parts;
    EVP_PKEY* key = parsed ? X509_get0_pubkey(parsed.get()) : nullptr;
    if (!PartsOf(key, parts))
        return TokenFailure::UnusableInput;

    std::vector<CK_OBJECT_HANDLE> handles;
    if (const TokenResult found = FindPublicKey(session, parts, handles, functionList); !found.ok())
        return found;

    Bytes id;
    Bytes label;
    if (!handles.empty()) {
        TokenResult read = ReadAttribute(session, handles.front(), CKA_ID, id, functionList);
        // The label comes from the public key and may be empty. CompleteCertificateLabel fills it
        // in.
        if (read.ok())
            read = ReadAttribute(session, handles.front(), CKA_LABEL, label, functionList);
        if (!read.ok())
            return read;
        CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE search[] = {
            {CKA_ID, id.data(), id.size()},
            {CKA_CLASS, &privateClass, sizeof privateClass},
        };
        // The private key with the same ID must exist, or nothing is stored.
        if (const TokenResult found = FindObjects(session, search, 2, handles, 1, functionList); !found.ok())
            return found;
        if (handles.empty())
            return TokenFailure::KeyNotFound;
        CompleteCertificateLabel(session, handles.front(), parsed.get(), id, label, functionList);
    } else {
        if (requireKey)
            return TokenFailure::KeyNotFound;
        id.assign(KEY_ID_LENGTH, 0);
        // A zero ID would tie the certificate to whatever else carries that ID.
        const CK_RV rv = functionList->C_GenerateRandom(session, id.data(), KEY_ID_LENGTH);
        if (rv != CKR_OK)
            return TokenResult::FromModule(rv, "C_GenerateRandom");
        label.assign(LABEL_CERTIFICATE_WITHOUT_KEY,
                     LABEL_CERTIFICATE_WITHOUT_KEY + sizeof LABEL_CERTIFICATE_WITHOUT_KEY - 1);
    }

    std::vector<CERTIFICATE> stored;
    if (const TokenResult read = ReadCertificatesList(session, stored, functionList); !read.ok())
        return read;
    // Any stored certificate that fails to parse aborts the store. One with the same public key is
    // refused only when refuseDuplicate is set.
    for (const CERTIFICATE& existing : stored) {
        X509Ptr other = ParseCertificate(existing.value);
        if (!other)
            return TokenFailure::UnusableInput;
        if (EVP_PKEY_eq(X509_get0_pubkey(other.get()), key) == 1 && refuseDuplicate)
            return TokenFailure::CertificateExists;
    }

    // Issuer and serial number are how NSS and others tell one certificate from another.
    Bytes subject = DerOf<X509_NAME>(X509_get_subject_name(parsed.get()), i2d_X509_NAME);
    Bytes issuer = DerOf<X509_NAME>(X509_get_issuer_name(parsed.get()), i2d_X509_NAME);
    Bytes serial = DerOf<ASN1_INTEGER>(X509_get0_serialNumber(parsed.get()), i2d_ASN1_INTEGER);
    if (subject.empty() || issuer.empty() || serial.empty())
        return TokenFailure::UnusableInput;
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE certificateType = CKC_X_509;
    // The new certificate object is a token object carrying the subject, issuer and serial, as
    // well as the value, ID and label.
    CK_ATTRIBUTE object[] = {
        {CKA_CLASS, &certificateClass, sizeof certificateClass},
        {CKA_CERTIFICATE_TYPE, &certificateType, sizeof certificateType},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_LABEL, label.data(), label.size()},
        {CKA_ID, id.data(), id.size()},
        {CKA_VALUE, const_cast<unsigned char*>(certificate.data()), certificate.size()},
        {CKA_SUBJECT, subject.data(), subject.size()},
        {CKA_ISSUER, issuer.data(), issuer.size()},
        {CKA_SERIAL_NUMBER, serial.data(), serial.size()},
    };
    CK_OBJECT_HANDLE created = CK_INVALID_HANDLE;
    return TokenResult::FromModule(functionList->C_CreateObject(session, object, std::size(object), &created),
                                   "C_CreateObject");
}

TokenResult DeleteCertificate(CK_SESSION_HANDLE session, const Bytes& certificate, bool deleteKeyPair,
                              CK_FUNCTION_LIST_PTR functionList)
{
    X509Ptr parsed = ParseCertificate(certificate);
    if (!parsed)
        return TokenFailure::UnusableInput;
    unsigned char* der = nullptr;
    // The SubjectPublicKeyInfo is taken from the certificate so that the pair can be found by it.
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(parsed.get()), &der);
    OpenSslBytes owned(der);
    if (length <= 0)
        return TokenFailure::UnusableInput;
    const Bytes spki(der, der + length);

    std::vector<CK_OBJECT_HANDLE> handles;
    // The certificate is found by its exact DER value.
    if (const TokenResult found = FindCertificates(session, nullptr, &certificate, handles, 1, functionList);
        !found.ok())
        return found;
    if (handles.empty())
        return TokenFailure::CertificateNotFound;

    if (deleteKeyPair) {
        // The certificate goes only when the key pair asked for with it can go too.
        KeyPair pair;
        const TokenResult found = FindKeyPairOf(session, spki, pair, functionList);
        if (!found.ok())
            return found;
    }
    // Only the first certificate found is destroyed.
    if (const CK_RV rv = functionList->C_DestroyObject(session, handles.front()); rv != CKR_OK)
        return TokenResult::FromModule(rv, "C_DestroyObject");
    if (!deleteKeyPair)
        return {};
    bool noCertificate = false;
    // noCertificate starts false, so DeleteKeyPair does not look again for the certificate that
    // was just destroyed.
    return DeleteKeyPair(session, spki, &noCertificate, functionList);
}

} // namespace ModuleRegistry
