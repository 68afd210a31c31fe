// What a PKCS#11 module hands back (moduli, EC parameters and points, certificate values, blank
// padded texts, attribute lengths) turned into the agent's values. The first byte picks the path,
// the second sets flags, and the rest is a run of chunks (two length bytes, big-endian, then the
// bytes) that serve as attribute values or inputs.
#include "FuzzCheck.h"
#include "token/AttributeHelpers.h"
#include "token/KeyObjects.h"
#include "token/TokenObjects.h"
#include "util/Base64Utils.h"
#include "util/OpenSslPtr.h"
#include "util/PublicKeyUtilsSubjectPublicKeyInfo.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <optional>
#include <string>
#include <vector>

namespace {

using ModuleRegistry::Bytes;

// Splits the input into chunks, each a two-byte big-endian length followed by that many bytes. A
// length that runs past the end is cut to what remains, and once the input is used up every
// further Next returns an empty vector, so a path may ask for more chunks than the input holds.
class Chunks {
public:
    Chunks(const uint8_t* data, size_t size)
        : data_(data)
        , size_(size)
    {
    }
    Bytes Next()
    {
        // With fewer than two bytes left there is no whole length prefix, so the single leftover
        // byte, or nothing, becomes the final chunk.
        if (size_ < 2) {
            const Bytes rest(data_, data_ + size_);
            size_ = 0;
            return rest;
        }
        // For example, the bytes 01 02 give 258; the bytes 00 05 followed by only three bytes give
        // a chunk of those three.
        size_t length = static_cast<size_t>(data_[0]) << 8 | data_[1];
        data_ += 2;
        size_ -= 2;
        length = length < size_ ? length : size_;
        const Bytes chunk(data_, data_ + length);
        data_ += length;
        size_ -= length;
        return chunk;
    }

private:
    const uint8_t* data_;
    size_t size_;
};

// A module with one object of the given attributes; attributes it lacks are unknown to it. It
// keeps to the rules of C_GetAttributeValue, so anything that goes wrong is the caller's doing.
struct FakeModule {
    // The single object's attribute values, keyed by type. A type missing from the map is what the
    // bits of the second input byte leave out, and GetAttributeValue reports it as unavailable.
    std::map<CK_ATTRIBUTE_TYPE, Bytes> attributes;
    // Whether a search yields the object, with handle 1; set from bit 0 of the second input byte.
    bool findsObject = false;
    // How many handles FindObjects still hands out in the current search, either 0 or 1.
    CK_ULONG pendingFinds = 0;
    // The function table given to the code under test; only the entries set in the entry point are
    // filled, and the rest stay null from the value-initialisation.
    CK_FUNCTION_LIST functions {};
};
// The callbacks get no context pointer, so they reach the fake through this global, which the
// entry point sets before any call and clears at the end.
FakeModule* module = nullptr;

// Reads every byte the caller hands over, so a bad pointer or length shows at once.
void Touch(const CK_ATTRIBUTE* attributes, CK_ULONG count)
{
    for (CK_ULONG i = 0; i < count; ++i) {
        if (attributes[i].pValue != nullptr && attributes[i].ulValueLen > 0) {
            // The copy is thrown away; making it only forces a read of every byte, so a sanitizer
            // flags a bad pointer or length inside the module call rather than later.
            Bytes copy(static_cast<const unsigned char*>(attributes[i].pValue),
                       static_cast<const unsigned char*>(attributes[i].pValue) + attributes[i].ulValueLen);
            (void)copy;
        }
    }
}

// Handles each entry on its own, as C_GetAttributeValue does: an unknown type reports unavailable,
// a null buffer asks for the size, a big enough buffer gets the bytes and a short one reports
// unavailable. CKR_ATTRIBUTE_TYPE_INVALID always replaces the result, while CKR_BUFFER_TOO_SMALL
// is set only over CKR_OK, so an unknown type wins whatever the order of the entries.
CK_RV GetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR attributes, CK_ULONG count)
{
    CK_RV rv = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        const auto found = module->attributes.find(attributes[i].type);
        if (found == module->attributes.end()) {
            attributes[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_ATTRIBUTE_TYPE_INVALID;
        } else if (attributes[i].pValue == nullptr) {
            attributes[i].ulValueLen = found->second.size();
        } else if (attributes[i].ulValueLen >= found->second.size()) {
            // An empty vector's data() may be null, and memcpy from a null source is undefined
            // even for zero bytes.
            if (!found->second.empty())
                std::memcpy(attributes[i].pValue, found->second.data(), found->second.size());
            attributes[i].ulValueLen = found->second.size();
        } else {
            attributes[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            if (rv == CKR_OK)
                rv = CKR_BUFFER_TOO_SMALL;
        }
    }
    return rv;
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR attributes, CK_ULONG count)
{
    Touch(attributes, count);
    // Each search starts over, so a second search in the same run finds the object again.
    module->pendingFinds = module->findsObject ? 1 : 0;
    return CKR_OK;
}

// Hands out handle 1 at most once per search; the next call returns a count of zero, which is what
// ends a caller's search loop.
CK_RV FindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR handle, CK_ULONG maxCount, CK_ULONG_PTR count)
{
    *count = 0;
    if (module->pendingFinds > 0 && maxCount > 0) {
        --module->pendingFinds;
        *handle = 1;
        *count = 1;
    }
    return CKR_OK;
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE)
{
    return CKR_OK;
}

CK_RV GenerateRandom(CK_SESSION_HANDLE, CK_BYTE_PTR bytes, CK_ULONG length)
{
    // A fixed fill makes every run repeat exactly for the same input.
    std::memset(bytes, 0x5A, length);
    return CKR_OK;
}

// Only reads the templates and returns handles 1 and 2; the key part the caller then reads comes
// from the attribute map, because GetAttributeValue ignores the handle it is given.
CK_RV GenerateKeyPair(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR publicTemplate, CK_ULONG publicCount,
                      CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateCount, CK_OBJECT_HANDLE_PTR publicKey,
                      CK_OBJECT_HANDLE_PTR privateKey)
{
    Touch(publicTemplate, publicCount);
    Touch(privateTemplate, privateCount);
    *publicKey = 1;
    *privateKey = 2;
    return CKR_OK;
}

CK_RV CreateObject(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR attributes, CK_ULONG count, CK_OBJECT_HANDLE_PTR object)
{
    Touch(attributes, count);
    *object = 3;
    return CKR_OK;
}

CK_RV DestroyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE)
{
    return CKR_OK;
}

// The number's big-endian magnitude with no leading zero bytes; zero gives an empty vector.
Bytes Integer(const BIGNUM* number)
{
    Bytes bytes(static_cast<size_t>(BN_num_bytes(number)));
    BN_bn2bin(number, bytes.data());
    return bytes;
}

EvpPkeyPtr ParsePublicKey(const Bytes& spki)
{
    const unsigned char* cursor = spki.data();
    // Returns null when the bytes are not a DER SubjectPublicKeyInfo.
    return EvpPkeyPtr(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(spki.size())));
}

// A non-empty RSA SubjectPublicKeyInfo holds this modulus (leading zeros aside) and 65537.
void CheckRsa(const Bytes& spki, const Bytes& modulus)
{
    // An empty key info passes without checks; callers that require a key check for emptiness
    // themselves.
    if (spki.empty())
        return;
    EvpPkeyPtr key = ParsePublicKey(spki);
    FUZZ_CHECK(key && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA);
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    FUZZ_CHECK(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n) == 1);
    BignumPtr ownedN(n);
    FUZZ_CHECK(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e) == 1);
    BignumPtr ownedE(e);
    // Integer gives the minimal form, so the module's leading zeros are skipped: a modulus of 00
    // 00 C1 is compared as C1.
    size_t zeros = 0;
    while (zeros < modulus.size() && modulus[zeros] == 0)
        ++zeros;
    FUZZ_CHECK(Integer(n) == Bytes(modulus.begin() + static_cast<long>(zeros), modulus.end()));
    FUZZ_CHECK(BN_get_word(e) == 65537);
}

// A non-empty EC SubjectPublicKeyInfo holds the point inside the OCTET STRING, in its form.
void CheckEc(const Bytes& spki, const Bytes& point)
{
    if (spki.empty())
        return;
    EvpPkeyPtr key = ParsePublicKey(spki);
    FUZZ_CHECK(key && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_EC);
    // The module's point is a DER OCTET STRING; its contents must equal the public key bytes that
    // the key info carries.
    const unsigned char* cursor = point.data();
    Asn1OctetStringPtr octets(d2i_ASN1_OCTET_STRING(nullptr, &cursor, static_cast<long>(point.size())));
    FUZZ_CHECK(octets != nullptr);
    cursor = spki.data();
    std::unique_ptr<X509_PUBKEY, OpenSslFree<X509_PUBKEY, X509_PUBKEY_free>> info(
        d2i_X509_PUBKEY(nullptr, &cursor, static_cast<long>(spki.size())));
    const unsigned char* written = nullptr;
    int length = 0;
    FUZZ_CHECK(info && X509_PUBKEY_get0_param(nullptr, &written, &length, nullptr, info.get()) == 1);
    const unsigned char* inner = ASN1_STRING_get0_data(octets.get());
    FUZZ_CHECK(Bytes(written, written + length) == Bytes(inner, inner + ASN1_STRING_length(octets.get())));
}

// OpenSSL's hexadecimal form of a big number: whole bytes, the first of them not zero, or "0".
bool IsHexSerial(const std::string& text)
{
    // A leading '-' is allowed. For example "0" and "0A" pass, while "-0", "00A1", "ABC" (odd
    // length) and "0a" (lowercase) all fail.
    const size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
    const size_t digits = text.size() - start;
    if (digits == 0)
        return false;
    if (digits == 1)
        return start == 0 && text == "0";
    if (digits % 2 != 0 || text.compare(start, 2, "00") == 0)
        return false;
    for (size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

bool IsTime(const std::string& text)
{
    // An empty text passes; otherwise only the digit pattern is checked, not the ranges, so
    // "9999-99-99 99:99:99" passes too.
    if (text.empty())
        return true;
    const std::string shape = "dddd-dd-dd dd:dd:dd";
    if (text.size() != shape.size())
        return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != shape[i])
            return false;
    }
    return true;
}

void CheckCertificateRecord(const Bytes& der)
{
    // Takes any bytes; the value must be their Base64 whether they parse as a certificate or not.
    const CardRecords::CERTIFICATE_TO_RETURN record = ModuleRegistry::CertificateRecord(der);
    FUZZ_CHECK(record.value == Base64Utils::Encode(der.data(), der.size()));
    FUZZ_CHECK(IsTime(record.not_before) && IsTime(record.not_after));
    FUZZ_CHECK(record.serial_number.empty() || IsHexSerial(record.serial_number));

    const unsigned char* cursor = der.data();
    X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    // Bytes that do not parse leave every derived field empty and the record not qualified.
    if (!certificate) {
        FUZZ_CHECK(record.issuer.empty() && record.subject.empty() && record.not_before.empty()
                   && record.not_after.empty() && record.serial_number.empty() && !record.qualified);
        return;
    }
    // The same five outputs serve both calls; only the name is compared with the record.
    std::string organization, unit, email, listing, name;
    ModuleRegistry::CertificateGetOwner(certificate.get(), &organization, &unit, &email, &listing, &name);
    FUZZ_CHECK(name == record.subject);
    ModuleRegistry::CertificateGetIssuer(certificate.get(), &organization, &unit, &email, &listing, &name);
    FUZZ_CHECK(name == record.issuer);
}

void CheckCurveTable(const Bytes& bytes)
{
    // The bytes are tried both as DER parameters and as a curve name, and each direction must
    // round-trip through the table whenever it yields a result.
    const std::string name = ModuleRegistry::ECParamsToECCurveName(bytes.data(), bytes.size());
    if (!name.empty())
        FUZZ_CHECK(ModuleRegistry::ECCurveNameToECParams(name) == bytes);
    const std::string text(bytes.begin(), bytes.end());
    const Bytes params = ModuleRegistry::ECCurveNameToECParams(text);
    if (!params.empty())
        FUZZ_CHECK(ModuleRegistry::ECParamsToECCurveName(params.data(), params.size()) == text);
}

void CheckPaddedText(const Bytes& bytes)
{
    // The result must be a prefix of the input with no zero byte and no trailing blank.
    const std::string text = ModuleRegistry::PKCS11StringToAsciizString(bytes.data(), bytes.size());
    FUZZ_CHECK(text.size() <= bytes.size()
               && (text.empty() || std::memcmp(text.data(), bytes.data(), text.size()) == 0));
    FUZZ_CHECK(text.find('\0') == std::string::npos && (text.empty() || text.back() != ' '));
    // What was dropped is blanks up to the first zero byte, if any.
    for (size_t i = text.size(); i < bytes.size() && bytes[i] != 0; ++i)
        FUZZ_CHECK(bytes[i] == ' ');
}

// Takes the native CK_ULONG width or four bytes, in native byte order; any other length reads as
// 0.
CK_ULONG AsUlong(const Bytes& bytes)
{
    CK_ULONG value = 0;
    if (bytes.size() == sizeof value) {
        std::memcpy(&value, bytes.data(), sizeof value);
    } else if (bytes.size() == sizeof(uint32_t)) {
        uint32_t narrow = 0;
        std::memcpy(&narrow, bytes.data(), sizeof narrow);
        value = narrow;
    }
    return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    // Paths 0 to 4 test pure conversions, 5 to 7 the reading of lists, 8 key generation, and 9 to
    // 11 deleting and storing.
    const unsigned selector = data[0] % 12;
    // Bit 0 makes searches find the object, bits 1 to 4 leave attributes out, and bits 5 and 6 are
    // path options; path 8 also uses bits 1 to 3 to pick a curve.
    const unsigned flags = data[1];
    Chunks chunks(data + 2, size - 2);

    FakeModule fake;
    fake.findsObject = (flags & 1) != 0;
    fake.functions.C_GetAttributeValue = GetAttributeValue;
    fake.functions.C_FindObjectsInit = FindObjectsInit;
    fake.functions.C_FindObjects = FindObjects;
    fake.functions.C_FindObjectsFinal = FindObjectsFinal;
    fake.functions.C_GenerateRandom = GenerateRandom;
    fake.functions.C_GenerateKeyPair = GenerateKeyPair;
    fake.functions.C_CreateObject = CreateObject;
    fake.functions.C_DestroyObject = DestroyObject;
    module = &fake;
    CK_FUNCTION_LIST_PTR functions = &fake.functions;
    // Bits 1 to 4 leave the object's attributes out, one by one, in the order they are filled.
    const auto give = [&](CK_ATTRIBUTE_TYPE type, int bit, const Bytes& value) {
        // For example, flags 0x02 leave out the first attribute a path fills, so reading it yields
        // CKR_ATTRIBUTE_TYPE_INVALID.
        if ((flags & (1u << bit)) == 0)
            fake.attributes[type] = value;
    };
    constexpr CK_SESSION_HANDLE session = 1;

    switch (selector) {
    case 0: {
        const Bytes modulus = chunks.Next();
        CheckRsa(PublicKeyUtilsSubjectPublicKeyInfo::GetDER(modulus), modulus);
        break;
    }
    case 1: {
        const Bytes params = chunks.Next();
        const Bytes point = chunks.Next();
        CheckEc(PublicKeyUtilsSubjectPublicKeyInfo::GetDER(params.data(), params.size(), point.data(), point.size()),
                point);
        break;
    }
    case 2:
        CheckCurveTable(chunks.Next());
        break;
    case 3:
        CheckPaddedText(chunks.Next());
        break;
    case 4:
        CheckCertificateRecord(chunks.Next());
        break;
    case 5: {
        give(CKA_MODULUS, 1, chunks.Next());
        give(CKA_MODULUS_BITS, 2, chunks.Next());
        give(ModuleRegistry::CKA_PROOF_OF_GENERATION, 3, chunks.Next());
        std::vector<ModuleRegistry::PUBLIC_KEY_INFO_RSA> keys;
        const TokenResult read = ModuleRegistry::ReadPublicKeysListRSA(session, keys, functions);
        // A failed read must hand back no keys at all.
        if (!read.ok()) {
            FUZZ_CHECK(keys.empty());
            break;
        }
        // Exactly one key when the search finds the object, and none otherwise.
        FUZZ_CHECK(keys.size() == (fake.findsObject ? 1u : 0u));
        for (const auto& key : keys) {
            // operator[] yields an empty value for an attribute that was left out.
            const Bytes& modulus = fake.attributes[CKA_MODULUS];
            FUZZ_CHECK(key.spki == PublicKeyUtilsSubjectPublicKeyInfo::GetDER(modulus));
            CheckRsa(key.spki, modulus);
            // The module's bit count, read by AsUlong, so a value of any other length counts as 0.
            FUZZ_CHECK(key.modulusBits == static_cast<uint32_t>(AsUlong(fake.attributes[CKA_MODULUS_BITS])));
            const auto proof = fake.attributes.find(ModuleRegistry::CKA_PROOF_OF_GENERATION);
            // The proof is present exactly when the module held the attribute, and it is then byte
            // for byte the module's value.
            FUZZ_CHECK(key.proof.has_value() == (proof != fake.attributes.end()));
            FUZZ_CHECK(!key.proof || *key.proof == proof->second);
        }
        break;
    }
    case 6: {
        give(CKA_EC_POINT, 1, chunks.Next());
        give(CKA_EC_PARAMS, 2, chunks.Next());
        give(ModuleRegistry::CKA_PROOF_OF_GENERATION, 3, chunks.Next());
        std::vector<ModuleRegistry::PUBLIC_KEY_INFO_EC> keys;
        const TokenResult read = ModuleRegistry::ReadPublicKeysListEC(session, keys, functions);
        if (!read.ok()) {
            FUZZ_CHECK(keys.empty());
            break;
        }
        FUZZ_CHECK(keys.size() == (fake.findsObject ? 1u : 0u));
        for (const auto& key : keys) {
            // The parameters are passed on exactly as the module gave them.
            FUZZ_CHECK(key.ecParams == fake.attributes[CKA_EC_PARAMS]);
            CheckEc(key.spki, fake.attributes[CKA_EC_POINT]);
            // The list reports the curve by name, as the inventory does.
            CheckCurveTable(key.ecParams);
        }
        break;
    }
    case 7: {
        give(CKA_VALUE, 1, chunks.Next());
        give(CKA_ID, 2, chunks.Next());
        std::vector<ModuleRegistry::CERTIFICATE> certificates;
        const TokenResult read = ModuleRegistry::ReadCertificatesList(session, certificates, functions);
        if (!read.ok()) {
            FUZZ_CHECK(certificates.empty());
            break;
        }
        for (const auto& certificate : certificates) {
            // Each certificate carries the module's value and ID unchanged.
            FUZZ_CHECK(certificate.value == fake.attributes[CKA_VALUE] && certificate.id == fake.attributes[CKA_ID]);
            CheckCertificateRecord(certificate.value);
        }
        break;
    }
    case 8: {
        // The type and size or curve as a request gives them; the module's key part and proof.
        static const char* const curves[] = {"secp256k1",       "P-256",           "P-384",           "P-512",
                                             "brainpoolP256r1", "brainpoolP384r1", "brainpoolP512r1", "P-999"};
        // Bit 5 picks RSA. Otherwise bits 1 to 3 index the eight names, so flags 0x06 give index
        // 3, "P-512".
        const bool rsa = (flags & 0x20) != 0;
        const std::string keyType = rsa ? "RSA" : "EC";
        const std::string sizeOrCurve = rsa ? "2048" : curves[(flags >> 1) & 7];
        const Bytes part = chunks.Next();
        // The generated public key's part, which GetAttributeValue returns whatever handle is
        // asked for.
        fake.attributes[rsa ? CKA_MODULUS : CKA_EC_POINT] = part;
        // Bit 6 leaves the proof out.
        if ((flags & 0x40) == 0)
            fake.attributes[ModuleRegistry::CKA_PROOF_OF_GENERATION] = chunks.Next();
        Bytes spki;
        std::optional<Bytes> proof;
        const TokenResult result =
            ModuleRegistry::GenerateKeyPair(session, keyType, sizeOrCurve, spki, proof, functions);
        // A failed generation must leave both outputs empty.
        if (!result.ok()) {
            FUZZ_CHECK(spki.empty() && !proof);
            break;
        }
        FUZZ_CHECK(!spki.empty());
        if (rsa)
            CheckRsa(spki, part);
        else
            CheckEc(spki, part);
        const auto given = fake.attributes.find(ModuleRegistry::CKA_PROOF_OF_GENERATION);
        FUZZ_CHECK(proof.has_value() == (given != fake.attributes.end()));
        FUZZ_CHECK(!proof || *proof == given->second);
        break;
    }
    case 9: {
        // A SubjectPublicKeyInfo as a request names a key pair to delete.
        const Bytes spki = chunks.Next();
        give(CKA_ID, 1, chunks.Next());
        // Bit 5 sets the flag passed by pointer. The result is ignored, so only crashes and
        // sanitizer reports count on this path.
        bool deleteCertificate = (flags & 0x20) != 0;
        static_cast<void>(ModuleRegistry::DeleteKeyPair(session, spki, &deleteCertificate, functions));
        break;
    }
    case 10: {
        // A certificate to store; the module's key (ID and label) and a certificate it holds.
        const Bytes certificate = chunks.Next();
        give(CKA_ID, 1, chunks.Next());
        give(CKA_LABEL, 2, chunks.Next());
        give(CKA_VALUE, 3, chunks.Next());
        // Bits 5 and 6 give the two boolean options; as on the paths before, the result is
        // ignored.
        static_cast<void>(ModuleRegistry::StoreCertificate(session, certificate, (flags & 0x20) != 0,
                                                           (flags & 0x40) != 0, functions));
        break;
    }
    default: {
        // Selector 11.
        const Bytes certificate = chunks.Next();
        give(CKA_ID, 1, chunks.Next());
        static_cast<void>(ModuleRegistry::DeleteCertificate(session, certificate, (flags & 0x20) != 0, functions));
        break;
    }
    }
    // The fake lives on this function's stack, so the global must not keep pointing at it after
    // the return.
    module = nullptr;
    // Failed parses leave records in OpenSSL's error queue that later inputs would free; cleared
    // here, each input frees what it allocated, which spares libFuzzer a leak scan per input.
    ERR_clear_error();
    return 0;
}
