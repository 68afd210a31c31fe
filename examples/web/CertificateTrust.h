#pragma once

#include "util/OpenSslPtr.h"

#include <QByteArray>
#include <QString>
#include <openssl/x509_vfy.h>

// What this server accepts for signing. The agent's side of the connection is not trusted: any
// program that has a link can answer in its place, with certificates of its own making. So a
// certificate counts only when it chains to one of our configured CA certificates (the trust
// anchors), is valid now and allows signatures (digitalSignature or nonRepudiation key usage).
class CertificateTrust {
public:
    // Reads the trust anchors: one or more CA certificates in PEM. False, with error set, when the
    // file cannot be read or holds none.
    bool Load(const QString& path, QString& error);

    // Whether the DER certificate is one we accept for signing (see above).
    bool Accepts(const QByteArray& der) const;
    // Accepted, and it says it is qualified (QcCompliance in its qcStatements): the marker alone
    // is worth nothing, anybody can put it into a certificate of their own.
    bool Qualified(const QByteArray& der) const;
    // Accepted, and signature is its key's signature over SHA-256(text): RSA PKCS#1 v1.5, or ECDSA
    // (DER, or r||s as PKCS#11 makes it).
    bool Verify(const QByteArray& der, const QByteArray& text, const QByteArray& signature) const;

private:
    std::unique_ptr<X509_STORE, OpenSslFree<X509_STORE, X509_STORE_free>> store;
};
