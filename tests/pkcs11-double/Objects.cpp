// Objects as attribute maps: defaults, template handling, reading with PKCS#11's length rules,
// and real key material from OpenSSL so that generated public keys can be parsed.

#include "DoubleState.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace pkcs11double {

namespace {

// Stores each object's attributes as raw byte strings keyed by attribute type, and reads them back
// as CK_ULONG or boolean values. It applies the PKCS#11 rules to these values: it checks a
// caller's template before it becomes attributes, fills defaults by class, matches search
// templates, and copies values out under the length and sensitivity rules. Key generation goes
// through OpenSSL and fills GeneratedKey with the public parts plus a DER SubjectPublicKeyInfo.
// OpenSSL allocations are held in OpenSslPtr, whose deleter picks the matching free function by
// overload, so early returns release them.
struct OpenSslDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
    void operator()(BIGNUM* number) const { BN_free(number); }
    void operator()(X509* certificate) const { X509_free(certificate); }
    void operator()(unsigned char* buffer) const { OPENSSL_free(buffer); }
};
// One unique_ptr alias covers all five OpenSSL types because OpenSslDeleter overloads its call
// operator per pointer type.
template <typename T>
using OpenSslPtr = std::unique_ptr<T, OpenSslDeleter>;

// ClassName and ClassByName search this table in both directions; a class missing from it has no
// name and cannot be asked for by name.
constexpr std::pair<const char*, CK_OBJECT_CLASS> kClasses[] = {
    {"data", CKO_DATA},
    {"certificate", CKO_CERTIFICATE},
    {"public_key", CKO_PUBLIC_KEY},
    {"private_key", CKO_PRIVATE_KEY},
    {"secret_key", CKO_SECRET_KEY},
};

// TemplateToAttributes requires exactly one byte for these, the encoding SetFlag writes and Flag
// reads.
constexpr CK_ATTRIBUTE_TYPE kFlagAttributes[] = {
    CKA_TOKEN,
    CKA_PRIVATE,
    CKA_TRUSTED,
    CKA_SENSITIVE,
    CKA_ENCRYPT,
    CKA_DECRYPT,
    CKA_WRAP,
    CKA_UNWRAP,
    CKA_SIGN,
    CKA_SIGN_RECOVER,
    CKA_VERIFY,
    CKA_VERIFY_RECOVER,
    CKA_DERIVE,
    CKA_EXTRACTABLE,
    CKA_LOCAL,
    CKA_NEVER_EXTRACTABLE,
    CKA_ALWAYS_SENSITIVE,
    CKA_MODIFIABLE,
    CKA_ALWAYS_AUTHENTICATE,
};

// Values of these must be exactly sizeof(CK_ULONG) bytes in native byte order, the layout Ulong
// reads.
constexpr CK_ATTRIBUTE_TYPE kUlongAttributes[] = {
    CKA_CLASS, CKA_CERTIFICATE_TYPE, CKA_KEY_TYPE, CKA_MODULUS_BITS, CKA_VALUE_LEN, CKA_KEY_GEN_MECHANISM,
};

// Key material that ReadAttributes refuses with CKR_ATTRIBUTE_SENSITIVE whenever Secret says the
// key protects it.
constexpr CK_ATTRIBUTE_TYPE kSecretAttributes[] = {
    CKA_VALUE, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT,
};

template <size_t N>
bool Among(const CK_ATTRIBUTE_TYPE (&list)[N], CK_ATTRIBUTE_TYPE type)
{
    return std::find(std::begin(list), std::end(list), type) != std::end(list);
}

// Key material of a sensitive or unextractable key never leaves the card.
bool Secret(const Object& object, CK_ATTRIBUTE_TYPE type)
{
    // An object with no readable CKA_CLASS gives nullopt, which equals neither class, so none of
    // its attributes count as secret.
    const std::optional<CK_ULONG> cls = object.Ulong(CKA_CLASS);
    if (cls != CKO_PRIVATE_KEY && cls != CKO_SECRET_KEY)
        return false;
    // Missing flags take PKCS#11 defaults: not sensitive and extractable. Example: a private key
    // with CKA_SENSITIVE false but CKA_EXTRACTABLE false still hides CKA_PRIME_1.
    return Among(kSecretAttributes, type) && (object.Flag(CKA_SENSITIVE, false) || !object.Flag(CKA_EXTRACTABLE, true));
}

Bytes ValueOf(const CK_ATTRIBUTE& attribute)
{
    // A null pValue gives an empty value whatever ulValueLen says; otherwise ulValueLen bytes are
    // read from the caller's buffer.
    const auto* bytes = static_cast<const unsigned char*>(attribute.pValue);
    return bytes == nullptr ? Bytes {} : Bytes(bytes, bytes + attribute.ulValueLen);
}

Bytes BigNumberBytes(const BIGNUM* number)
{
    // Unsigned big-endian without leading zero bytes; zero gives an empty vector because
    // BN_num_bytes returns 0.
    Bytes bytes(static_cast<size_t>(BN_num_bytes(number)));
    BN_bn2bin(number, bytes.data());
    return bytes;
}

CK_RV FinishKey(EVP_PKEY* key, GeneratedKey& out)
{
    unsigned char* der = nullptr;
    // With *der null, i2d_PUBKEY allocates the buffer itself, which owner then frees on every path
    // after this check.
    const int length = i2d_PUBKEY(key, &der);
    if (length <= 0)
        return CKR_GENERAL_ERROR;
    OpenSslPtr<unsigned char> owner(der);
    // Only spki is written here; callers fill the algorithm-specific fields first.
    out.spki.assign(der, der + length);
    return CKR_OK;
}

} // namespace

// The pointer points into the map and stays valid only until that entry is erased or the map is
// replaced.
const Bytes* Object::Find(CK_ATTRIBUTE_TYPE type) const
{
    const auto found = attributes.find(type);
    return found == attributes.end() ? nullptr : &found->second;
}

std::optional<CK_ULONG> Object::Ulong(CK_ATTRIBUTE_TYPE type) const
{
    const Bytes* bytes = Find(type);
    // A value of the wrong width reads as absent rather than being truncated or padded.
    if (bytes == nullptr || bytes->size() != sizeof(CK_ULONG))
        return std::nullopt;
    CK_ULONG number = 0;
    std::memcpy(&number, bytes->data(), sizeof number);
    return number;
}

bool Object::Flag(CK_ATTRIBUTE_TYPE type, bool absent) const
{
    const Bytes* bytes = Find(type);
    // Any non-zero single byte is true; a missing value or one of another width gives the caller's
    // fallback.
    return bytes == nullptr || bytes->size() != 1 ? absent : (*bytes)[0] != CK_FALSE;
}

void Object::SetUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG number)
{
    // Overwrites an existing value, unlike the emplace in AddDefaultAttributes, which keeps it.
    attributes[type] = UlongBytes(number);
}

void Object::SetFlag(CK_ATTRIBUTE_TYPE type, bool flag)
{
    attributes[type] = Bytes {static_cast<unsigned char>(flag ? CK_TRUE : CK_FALSE)};
}

const char* ClassName(CK_OBJECT_CLASS cls)
{
    for (const auto& [name, number] : kClasses) {
        if (number == cls)
            return name;
    }
    return nullptr;
}

std::optional<CK_OBJECT_CLASS> ClassByName(const std::string& name)
{
    for (const auto& [known, number] : kClasses) {
        if (name == known)
            return number;
    }
    return std::nullopt;
}

// Native width and byte order, the same layout Ulong reads and PKCS#11 callers pass in.
Bytes UlongBytes(CK_ULONG number)
{
    Bytes bytes(sizeof number);
    std::memcpy(bytes.data(), &number, sizeof number);
    return bytes;
}

// Keeps order and duplicates exactly as given and validates nothing, so it can record templates
// that TemplateToAttributes rejects; a null array records nothing.
Template RecordTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count)
{
    Template recorded;
    for (CK_ULONG i = 0; attributes != nullptr && i < count; ++i) {
        recorded.emplace_back(attributes[i].type, ValueOf(attributes[i]));
    }
    return recorded;
}

// Checks run per entry in order and stop at the first failure, leaving earlier entries already in
// out. A repeated type is CKR_TEMPLATE_INCONSISTENT because emplace keeps the first value and
// reports no insertion. The array is dereferenced without a null check, so a non-zero count needs
// a real array.
CK_RV TemplateToAttributes(const CK_ATTRIBUTE* attributes, CK_ULONG count, std::map<CK_ATTRIBUTE_TYPE, Bytes>& out)
{
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& attribute = attributes[i];
        // A null pointer is accepted only with length zero, which stores an empty value.
        if (attribute.pValue == nullptr && attribute.ulValueLen != 0)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        if (Among(kFlagAttributes, attribute.type) && attribute.ulValueLen != 1)
            return CKR_ATTRIBUTE_VALUE_INVALID;
        if (Among(kUlongAttributes, attribute.type) && attribute.ulValueLen != sizeof(CK_ULONG))
            return CKR_ATTRIBUTE_VALUE_INVALID;
        if (!out.emplace(attribute.type, ValueOf(attribute)).second)
            return CKR_TEMPLATE_INCONSISTENT;
    }
    return CKR_OK;
}

void AddDefaultAttributes(Object& object, bool tokenObject)
{
    // A missing or malformed class counts as CKO_DATA, so such an object only gets the token,
    // private and label defaults.
    const CK_ULONG cls = object.Ulong(CKA_CLASS).value_or(CKO_DATA);
    const bool key = cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY;
    // emplace never replaces a value the template already set, so everything added here is a
    // fallback.
    auto add = [&object](CK_ATTRIBUTE_TYPE type, Bytes bytes) { object.attributes.emplace(type, std::move(bytes)); };
    add(CKA_TOKEN, Bytes {static_cast<unsigned char>(tokenObject ? CK_TRUE : CK_FALSE)});
    // Private and secret keys default to private, which Visible hides until the user logs in.
    const bool secret = cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY;
    add(CKA_PRIVATE, Bytes {static_cast<unsigned char>(secret ? CK_TRUE : CK_FALSE)});
    add(CKA_LABEL, Bytes {});
    if (key || cls == CKO_CERTIFICATE)
        add(CKA_ID, Bytes {});
    if (cls == CKO_CERTIFICATE) {
        add(CKA_CERTIFICATE_TYPE, UlongBytes(CKC_X_509));
        add(CKA_SUBJECT, Bytes {});
    }
}

// An SO login does not make private objects visible; only Login::User does.
bool Visible(const Token& token, const Object& object)
{
    return !object.Flag(CKA_PRIVATE, false) || token.login == Login::User;
}

// Each template entry must exist with the same length and bytes; an empty template matches every
// object. Example: a CK_ULONG class value of a different width never matches.
bool Matches(const Object& object, const CK_ATTRIBUTE* attributes, CK_ULONG count)
{
    for (CK_ULONG i = 0; i < count; ++i) {
        const Bytes* bytes = object.Find(attributes[i].type);
        if (bytes == nullptr || bytes->size() != attributes[i].ulValueLen)
            return false;
        // memcmp is skipped for empty values, so a zero-length template entry with a null pValue
        // is never read.
        if (!bytes->empty() && std::memcmp(bytes->data(), attributes[i].pValue, bytes->size()) != 0)
            return false;
    }
    return true;
}

// Each attribute is answered on its own; the first problem in template order is the result.
CK_RV ReadAttributes(const Object& object, CK_ATTRIBUTE* attributes, CK_ULONG count)
{
    CK_RV result = CKR_OK;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE& attribute = attributes[i];
        const Bytes* bytes = object.Find(attribute.type);
        CK_RV problem = CKR_OK;
        // Order of precedence: missing, then sensitive, then the length rules. A null pValue is a
        // length query that reports the size and copies nothing.
        if (bytes == nullptr)
            problem = CKR_ATTRIBUTE_TYPE_INVALID;
        else if (Secret(object, attribute.type))
            problem = CKR_ATTRIBUTE_SENSITIVE;
        else if (attribute.pValue == nullptr)
            attribute.ulValueLen = bytes->size();
        else if (attribute.ulValueLen < bytes->size())
            problem = CKR_BUFFER_TOO_SMALL;
        else {
            // Only the value's size is copied; the rest of the caller's buffer is left as it was
            // and ulValueLen shrinks to the real length.
            if (!bytes->empty())
                std::memcpy(attribute.pValue, bytes->data(), bytes->size());
            attribute.ulValueLen = bytes->size();
        }
        if (problem != CKR_OK) {
            // A failed entry reports CK_UNAVAILABLE_INFORMATION, while later entries are still
            // answered.
            attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            if (result == CKR_OK)
                result = problem;
        }
    }
    return result;
}

// Counts up to the highest set bit and ignores leading zero bytes. Example: {0x00, 0x01, 0x00}
// finds 0x01 with 2 bytes left, giving 16, then shifts seven times to reach the top bit, giving 9.
// An empty or all-zero input gives 0.
CK_ULONG BitLength(const Bytes& bigEndian)
{
    auto first = std::find_if(bigEndian.begin(), bigEndian.end(), [](unsigned char byte) { return byte != 0; });
    if (first == bigEndian.end())
        return 0;
    CK_ULONG bits = static_cast<CK_ULONG>(bigEndian.end() - first) * 8;
    for (unsigned char top = *first; (top & 0x80) == 0; top = static_cast<unsigned char>(top << 1))
        --bits;
    return bits;
}

// Tag 0x04, then the length in short form below 128 or in long form after a count byte. Example:
// 200 bytes gives 04 81 C8 and 300 bytes gives 04 82 01 2C, each followed by the content.
Bytes DerOctetString(const Bytes& content)
{
    Bytes der {0x04};
    const size_t length = content.size();
    if (length < 0x80) {
        der.push_back(static_cast<unsigned char>(length));
    } else {
        Bytes digits;
        // Each low byte is prepended, so the digits come out big-endian with no leading zero byte.
        for (size_t rest = length; rest != 0; rest >>= 8)
            digits.insert(digits.begin(), static_cast<unsigned char>(rest & 0xFF));
        der.push_back(static_cast<unsigned char>(0x80 | digits.size()));
        der.insert(der.end(), digits.begin(), digits.end());
    }
    der.insert(der.end(), content.begin(), content.end());
    return der;
}

// Returns the DER subject name, or empty when the bytes do not parse as a certificate or the name
// does not encode.
Bytes SubjectOfCertificate(const Bytes& der)
{
    const unsigned char* cursor = der.data();
    OpenSslPtr<X509> certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    if (!certificate)
        return {};
    unsigned char* name = nullptr;
    const int length = i2d_X509_NAME(X509_get_subject_name(certificate.get()), &name);
    if (length <= 0)
        return {};
    OpenSslPtr<unsigned char> owner(name);
    return Bytes(name, name + length);
}

CK_RV GenerateRsaKey(CK_ULONG bits, const Bytes& publicExponent, GeneratedKey& out)
{
    // Modulus sizes outside 512..16384 bits are refused before OpenSSL is involved.
    if (bits < 512 || bits > 16384)
        return CKR_KEY_SIZE_RANGE;
    OpenSslPtr<BIGNUM> exponent(BN_bin2bn(publicExponent.data(), static_cast<int>(publicExponent.size()), nullptr));
    // The exponent must be odd, not 1, and at most 64 bits. Example: 01 00 01 (65537) passes,
    // while 01 or any even value gives CKR_ATTRIBUTE_VALUE_INVALID.
    if (!exponent || !BN_is_odd(exponent.get()) || BN_is_one(exponent.get()) || BN_num_bits(exponent.get()) > 64)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    OpenSslPtr<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* generated = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) <= 0
        || EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), static_cast<int>(bits)) <= 0
        || EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), exponent.get()) <= 0
        || EVP_PKEY_generate(context.get(), &generated) <= 0)
        return CKR_FUNCTION_FAILED;
    OpenSslPtr<EVP_PKEY> key(generated);
    BIGNUM* modulus = nullptr;
    BIGNUM* exponentOut = nullptr;
    // Each successful get_bn_param allocates a new BIGNUM; both owners take hold before read is
    // tested, so a half-successful read still frees what it got.
    const bool read = EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &modulus) > 0
                      && EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &exponentOut) > 0;
    OpenSslPtr<BIGNUM> modulusOwner(modulus);
    OpenSslPtr<BIGNUM> exponentOwner(exponentOut);
    if (!read)
        return CKR_FUNCTION_FAILED;
    out.modulus = BigNumberBytes(modulus);
    out.publicExponent = BigNumberBytes(exponentOut);
    return FinishKey(key.get(), out);
}

CK_RV GenerateEcKey(const Bytes& ecParams, GeneratedKey& out)
{
    const unsigned char* cursor = ecParams.data();
    // The whole input must parse as EC parameters; a parse failure or trailing bytes counts as an
    // unsupported curve.
    OpenSslPtr<EVP_PKEY> parameters(d2i_KeyParams(EVP_PKEY_EC, nullptr, &cursor, static_cast<long>(ecParams.size())));
    if (!parameters || cursor != ecParams.data() + ecParams.size())
        return CKR_CURVE_NOT_SUPPORTED;
    OpenSslPtr<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_pkey(nullptr, parameters.get(), nullptr));
    EVP_PKEY* generated = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) <= 0 || EVP_PKEY_generate(context.get(), &generated) <= 0)
        return CKR_FUNCTION_FAILED;
    OpenSslPtr<EVP_PKEY> key(generated);
    unsigned char* point = nullptr;
    // The encoded point is allocated for the caller and owned before the length check, so it is
    // freed on failure too.
    const size_t length = EVP_PKEY_get1_encoded_public_key(key.get(), &point);
    OpenSslPtr<unsigned char> pointOwner(point);
    if (length == 0)
        return CKR_FUNCTION_FAILED;
    // The point is stored wrapped in a DER OCTET STRING.
    out.ecPoint = DerOctetString(Bytes(point, point + length));
    return FinishKey(key.get(), out);
}

Bytes Sha256(const Bytes& data)
{
    // The buffer is sized for any digest and trimmed to the length EVP_Digest reports, 32 for
    // SHA-256; failure gives an empty vector.
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        return {};
    digest.resize(length);
    return digest;
}

} // namespace pkcs11double
