/*
 * Builds test keys and DER certificates with OpenSSL, and converts between the forms tests compare
 * with token data: hex text, SubjectPublicKeyInfo, curve parameters, EC points and ECDSA
 * signatures. Both certificate makers go through one internal builder. It sets a one-year
 * validity, uses the subject name as the issuer name, optionally adds the qcStatements extension
 * and signs with SHA-256. Each buffer that an OpenSSL encode call allocates goes into an owning
 * wrapper right away, so it is released on every return path.
 */
#include "CertificateFactory.h"

#include "util/OpenSslPtr.h"

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>
#include <stdexcept>

namespace TestSupport {

namespace {

// The buffer is handed to its owner before the copy is taken, so it is released after the copy is
// made. A non-positive length gives an empty vector.
Bytes Der(EVP_PKEY* key)
{
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    OpenSslBytes owned(der);
    return length > 0 ? Bytes(der, der + length) : Bytes();
}

} // namespace

std::string ToHex(const Bytes& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // Each byte becomes two lowercase digits, high nibble first: 0xA5 gives "a5".
    for (unsigned char byte : bytes) {
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

void AddQcStatements(X509* certificate)
{
    // These bytes are the whole DER extension value. The OCTET STRING wraps them, and the
    // extension is created non-critical (flag 0). X509_add_ext appends a copy at the end (-1),
    // which is why the local extension is freed afterwards.
    const Bytes statements = FromHex("300a3008060604008e460101");
    Asn1OctetStringPtr data(ASN1_OCTET_STRING_new());
    ASN1_OCTET_STRING_set(data.get(), statements.data(), static_cast<int>(statements.size()));
    X509_EXTENSION* extension = X509_EXTENSION_create_by_NID(nullptr, NID_qcStatements, 0, data.get());
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

Bytes FromHex(const std::string& hex)
{
    Bytes bytes;
    // Reads pairs of digits, so a trailing odd digit is ignored: "abc" gives {0xab}. A pair with
    // no leading hex digit makes std::stoi throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

namespace {

// Declared here so the public makers above its definition can call it.
Bytes Certificate(EVP_PKEY* subjectKey, EVP_PKEY* signingKey, const std::string& commonName, long serial,
                  bool qualified);

} // namespace

Bytes MakeCertificate(const std::string& commonName, long serial, bool qualified)
{
    EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    // Subject and signer are the same fresh key, so the signature verifies with the certificate's
    // own public key.
    return Certificate(key.get(), key.get(), commonName, serial, qualified);
}

Bytes MakeCertificateFor(const Bytes& spki, const std::string& commonName, bool qualified)
{
    const unsigned char* cursor = spki.data();
    // A null result means the bytes did not parse as a SubjectPublicKeyInfo. The signer is a
    // separate key, so although the issuer name equals the subject name, the signature does not
    // verify with the certificate's own key.
    EvpPkeyPtr subject(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(spki.size())));
    EvpPkeyPtr issuer(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!subject)
        throw std::runtime_error("not a SubjectPublicKeyInfo");
    return Certificate(subject.get(), issuer.get(), commonName, 0x51, qualified);
}

namespace {

Bytes Certificate(EVP_PKEY* subjectKey, EVP_PKEY* signingKey, const std::string& commonName, long serial,
                  bool qualified)
{
    X509Ptr certificate(X509_new());
    // Version value 2 encodes X.509 v3, which extensions such as qcStatements need.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
    // notAfter is one year ahead: 3600 * 24 * 365 = 31,536,000 seconds.
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600L * 24 * 365);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                               -1, -1, 0);
    // The issuer is set from the same name object, so the certificate names itself as issuer
    // whichever key signs it.
    X509_set_issuer_name(certificate.get(), name);
    X509_set_pubkey(certificate.get(), subjectKey);
    if (qualified)
        AddQcStatements(certificate.get());
    // Signing comes after every field and extension is set, because the signature covers the
    // encoded certificate body.
    if (X509_sign(certificate.get(), signingKey, EVP_sha256()) <= 0)
        throw std::runtime_error("X509_sign failed");
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate.get(), &der);
    OpenSslBytes owned(der);
    return Bytes(der, der + length);
}

} // namespace

RsaParts MakeRsaKey(int bits)
{
    EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
    BIGNUM* n = nullptr;
    // EVP_PKEY_get_bn_param hands back a new BIGNUM that the caller owns, so BignumPtr frees it.
    // The modulus is written big-endian at its minimal byte length: a 2048-bit key gives 256
    // bytes.
    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n);
    BignumPtr modulus(n);
    RsaParts parts;
    parts.modulus.resize(static_cast<size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, parts.modulus.data());
    parts.spki = Der(key.get());
    return parts;
}

EcParts MakeEcKey(const char* curve)
{
    EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
    EcParts parts;
    unsigned char* params = nullptr;
    // For a named curve, the DER parameters are the curve's object identifier.
    const int paramsLength = i2d_KeyParams(key.get(), &params);
    OpenSslBytes ownedParams(params);
    parts.params.assign(params, params + paramsLength);
    size_t length = 0;
    // The first call, with no buffer, only reports the point's length; the second call fills a
    // buffer of that size.
    EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &length);
    Bytes point(length);
    EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &length);
    // Wraps the point in an OCTET STRING header: 0x04, then 0x81 for lengths above 127, then the
    // length byte. An uncompressed P-256 point of 65 bytes gets 04 41; a 133-byte P-521 point gets
    // 04 81 85.
    parts.point = {0x04};
    if (point.size() > 127)
        parts.point.push_back(0x81);
    parts.point.push_back(static_cast<unsigned char>(point.size()));
    parts.point.insert(parts.point.end(), point.begin(), point.end());
    parts.spki = Der(key.get());
    return parts;
}

Bytes EcdsaSignatureToDer(const Bytes& signature)
{
    // r and s are split at the midpoint: a 64-byte P-256 signature gives 32 bytes each.
    const int half = static_cast<int>(signature.size() / 2);
    std::unique_ptr<ECDSA_SIG, OpenSslFree<ECDSA_SIG, ECDSA_SIG_free>> sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(signature.data(), half, nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + half, half, nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds, so before that they are
    // freed here. BN_free ignores a null pointer.
    if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return {};
    }
    unsigned char* der = nullptr;
    const int length = i2d_ECDSA_SIG(sig.get(), &der);
    if (length <= 0)
        return {};
    Bytes out(der, der + length);
    OPENSSL_free(der);
    return out;
}

} // namespace TestSupport
