#pragma once

#include <string>

struct x509_st;
#include <vector>

namespace TestSupport {

using Bytes = std::vector<unsigned char>;

std::string ToHex(const Bytes& bytes);

// Marks a certificate as qualified: a qcStatements extension with QcCompliance.
void AddQcStatements(x509_st* certificate);
Bytes FromHex(const std::string& hex);

// A self-signed DER certificate with this commonName and serial number, signed with a fresh
// P-256 key; qualified ones carry a qcStatements extension.
Bytes MakeCertificate(const std::string& commonName, long serial, bool qualified);

// A DER certificate for the public key in spki, signed by a fresh P-256 key.
Bytes MakeCertificateFor(const Bytes& spki, const std::string& commonName, bool qualified);

// Raw parts of fresh keys, as tokens store them.
struct RsaParts {
    Bytes modulus;
    Bytes spki;
};
RsaParts MakeRsaKey(int bits);

struct EcParts {
    Bytes params; // DER object identifier of the curve
    Bytes point;  // DER OCTET STRING holding the point
    Bytes spki;
};
EcParts MakeEcKey(const char* curve);

// An ECDSA signature as PKCS#11 gives it (r || s, halves of equal length) in the DER form
// OpenSSL verifies; empty when it cannot be encoded.
Bytes EcdsaSignatureToDer(const Bytes& signature);

} // namespace TestSupport
