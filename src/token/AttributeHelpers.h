#pragma once

#include "token/CardRecords.h"

#include <cstddef>
#include <openssl/x509.h>
#include <string>
#include <vector>

// What tokens store, turned into the texts of the result records and back.
namespace ModuleRegistry {

// A blank-padded PKCS#11 text field as ordinary text: trailing blanks removed, a zero byte ends it.
std::string PKCS11StringToAsciizString(const unsigned char* src, size_t length);

// The curve table's name for DER domain parameters; empty when the curve is not in the table.
std::string ECParamsToECCurveName(const unsigned char* params, size_t length);

// The DER domain parameters of a curve name (exact, case-sensitive); empty when unknown.
std::vector<unsigned char> ECCurveNameToECParams(const std::string& name);

// Issuer or subject name of a certificate. Every output is optional; wanted ones are emptied
// first. listing holds every attribute as "label=value\n".
void CertificateGetIssuer(X509* certificate, std::string* organization, std::string* organizationalUnit,
                          std::string* email, std::string* listing, std::string* commonName);
// False when the certificate has no subject name.
bool CertificateGetOwner(X509* certificate, std::string* organization, std::string* organizationalUnit,
                         std::string* email, std::string* listing, std::string* commonName);

// "YYYY-MM-DD hh:mm:ss"; empty for an absent or unconvertible time.
std::string FormatASN1Time(const ASN1_TIME* time);

// True when the certificate carries a qcStatements extension, critical or not.
bool CertIsQualified(X509* certificate);

// The list record of a certificate value a token holds. Any bytes may come: what cannot be read
// stays empty (not qualified), and the value is always the Base64 of the bytes.
CardRecords::CERTIFICATE_TO_RETURN CertificateRecord(const std::vector<unsigned char>& der);

} // namespace ModuleRegistry
