/*
 * Uses OpenSSL to decide whether a certificate from the agent may be used for signing, whether it
 * is qualified, and whether a signature over a text holds. Load fills an X509 store with CA
 * certificates. Accepts verifies a DER certificate against that store and requires a keyUsage
 * extension with a signing bit. Qualified and Verify both end up calling Accepts, which parses the
 * certificate again each time. Verify turns a PKCS#11 r||s ECDSA signature into DER before
 * checking it over SHA-256. Without a successful Load there is no store, and every check answers
 * false.
 */
#include "CertificateTrust.h"

#include <QFile>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

namespace {

using X509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, OpenSslFree<X509_STORE_CTX, X509_STORE_CTX_free>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, OpenSslFree<EVP_MD_CTX, EVP_MD_CTX_free>>;
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, OpenSslFree<ECDSA_SIG, ECDSA_SIG_free>>;
using Asn1ObjectPtr = std::unique_ptr<ASN1_OBJECT, OpenSslFree<ASN1_OBJECT, ASN1_OBJECT_free>>;

// Frees each element and then the stack itself, so a SequencePtr owns everything that was parsed.
void FreeSequence(ASN1_SEQUENCE_ANY* sequence)
{
    sk_ASN1_TYPE_pop_free(sequence, ASN1_TYPE_free);
}
using SequencePtr = std::unique_ptr<ASN1_SEQUENCE_ANY, OpenSslFree<ASN1_SEQUENCE_ANY, FreeSequence>>;

SequencePtr Sequence(const unsigned char* der, int length)
{
    // Gives null for bytes that are not a DER SEQUENCE. d2i moves only the local copy of the
    // pointer.
    return SequencePtr(d2i_ASN1_SEQUENCE_ANY(nullptr, &der, length));
}

X509Ptr Parse(const QByteArray& der)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.constData());
    return X509Ptr(d2i_X509(nullptr, &bytes, der.size()));
}

// Whether the certificate's qcStatements hold a statement whose id is QcCompliance
// (0.4.0.1862.1.1): the statements are read as the sequences they are, not searched for bytes.
bool HasQcCompliance(X509* certificate)
{
    // Only the first qcStatements extension is looked at.
    const int index = X509_get_ext_by_NID(certificate, NID_qcStatements, -1);
    if (index < 0)
        return false;
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(certificate, index));
    // The extension's value is the DER of a SEQUENCE of statements. A value that does not parse
    // leaves statements null, and the loop does not run.
    const SequencePtr statements = Sequence(ASN1_STRING_get0_data(data), ASN1_STRING_length(data));
    const Asn1ObjectPtr compliance(OBJ_txt2obj("0.4.0.1862.1.1", 1));
    for (int i = 0; statements && compliance && i < sk_ASN1_TYPE_num(statements.get()); ++i) {
        const ASN1_TYPE* statement = sk_ASN1_TYPE_value(statements.get(), i);
        // Each statement is a SEQUENCE whose first element is its id. Elements of any other type
        // are skipped.
        if (statement->type != V_ASN1_SEQUENCE)
            continue;
        const SequencePtr parts = Sequence(statement->value.sequence->data, statement->value.sequence->length);
        const ASN1_TYPE* id = parts && sk_ASN1_TYPE_num(parts.get()) > 0 ? sk_ASN1_TYPE_value(parts.get(), 0) : nullptr;
        if (id != nullptr && id->type == V_ASN1_OBJECT && OBJ_cmp(id->value.object, compliance.get()) == 0)
            return true;
    }
    return false;
}

// PKCS#11 gives an ECDSA signature as r||s, each as long as the curve's order; OpenSSL verifies
// the DER form. Told apart by length, not by a first byte that r may have as well.
QByteArray EcdsaDer(EVP_PKEY* key, const QByteArray& signature)
{
    // The byte length of r and of s comes from the key's bit size: 256 bits gives 32, so r||s is
    // 64 bytes; 521 bits gives 66, so 132 bytes.
    const int half = (EVP_PKEY_get_bits(key) + 7) / 8;
    // A signature of any other length is taken to be DER already and passed on unchanged.
    if (signature.size() != 2 * half)
        return signature;
    const auto* bytes = reinterpret_cast<const unsigned char*>(signature.constData());
    EcdsaSigPtr pair(ECDSA_SIG_new());
    BignumPtr r(BN_bin2bn(bytes, half, nullptr));
    BignumPtr s(BN_bin2bn(bytes + half, half, nullptr));
    // On failure an empty signature is returned, which then fails verification. r and s are still
    // owned by their pointers and are freed.
    if (!pair || !r || !s || ECDSA_SIG_set0(pair.get(), r.get(), s.get()) != 1)
        return {};
    (void)r.release(); // the pair owns them now
    (void)s.release();
    unsigned char* der = nullptr;
    const int length = i2d_ECDSA_SIG(pair.get(), &der);
    const OpenSslBytes owned(der);
    return length > 0 ? QByteArray(reinterpret_cast<const char*>(der), length) : QByteArray();
}

} // namespace

bool CertificateTrust::Load(const QString& path, QString& error)
{
    // reset replaces any earlier store, so calling Load again drops the anchors loaded before.
    store.reset(X509_STORE_new());
    // A file that loads but holds no objects is refused as well.
    if (!store || X509_STORE_load_file(store.get(), QFile::encodeName(path).constData()) != 1
        || sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get())) == 0) {
        store.reset();
        error = QString("no CA certificate (PEM) could be read from %1").arg(path);
        return false;
    }
    return true;
}

bool CertificateTrust::Accepts(const QByteArray& der) const
{
    const X509Ptr certificate = Parse(der);
    if (!store || !certificate)
        return false;
    // Chain, signatures and validity periods (at the present time) are OpenSSL's verification.
    const X509StoreCtxPtr context(X509_STORE_CTX_new());
    // The untrusted chain is null, so only certificates in the store can complete the chain. No
    // intermediates are taken from the agent.
    if (!context || X509_STORE_CTX_init(context.get(), store.get(), certificate.get(), nullptr) != 1
        || X509_verify_cert(context.get()) != 1)
        return false;
    // A certificate without a keyUsage extension is refused too: one that may sign documents says so.
    return (X509_get_extension_flags(certificate.get()) & EXFLAG_KUSAGE) != 0
           && (X509_get_key_usage(certificate.get()) & (KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION)) != 0;
}

bool CertificateTrust::Qualified(const QByteArray& der) const
{
    const X509Ptr certificate = Parse(der);
    // The marker is checked first, and only a certificate that has it goes through the full
    // verification in Accepts.
    return certificate && HasQcCompliance(certificate.get()) && Accepts(der);
}

bool CertificateTrust::Verify(const QByteArray& der, const QByteArray& text, const QByteArray& signature) const
{
    const X509Ptr certificate = Parse(der);
    EVP_PKEY* key = certificate ? X509_get0_pubkey(certificate.get()) : nullptr;
    if (key == nullptr || !Accepts(der))
        return false;
    // Keys that are not EC pass the signature through unchanged.
    const QByteArray encoded = EVP_PKEY_base_id(key) == EVP_PKEY_EC ? EcdsaDer(key, signature) : signature;
    const EvpMdCtxPtr context(EVP_MD_CTX_new());
    // EVP_DigestVerify hashes the text itself with SHA-256, so the caller passes the text and not
    // its digest.
    return context && EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key) == 1
           && EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(encoded.constData()),
                               static_cast<size_t>(encoded.size()),
                               reinterpret_cast<const unsigned char*>(text.constData()),
                               static_cast<size_t>(text.size()))
                  == 1;
}
