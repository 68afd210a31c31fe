#pragma once

#include "token/TokenObjects.h"
#include "token/TokenResult.h"

#include <cstddef>
#include <optional>
#include <string>

// Writing key pairs and certificates through a session the caller opened and logged in. No
// logging: every failure is a returned value. A key pair and its certificate share their CKA_ID.
namespace ModuleRegistry {

inline constexpr char LABEL_CERTIFICATE_WITHOUT_KEY[] = "CERT-NO-PUBLIC-KEY";
inline constexpr char KEY_PAIR_LABEL_PREFIX[] = "Quorvane ";
inline constexpr size_t KEY_PAIR_LABEL_ID_BYTES = 8;

// The CKA_LABEL of a pair the agent generates: the prefix and the first bytes of its CKA_ID in
// lowercase hex. Stable for the pair, and short (25 bytes) for cards that keep only short labels.
std::string KeyPairLabel(const Bytes& id);

// A new key pair with a fresh 20-byte CKA_ID and its KeyPairLabel on both halves: "RSA" with the
// modulus size in decimal (public exponent 65537), any other type with a curve name of the curve table. Hands back the
// public key's SubjectPublicKeyInfo and its vendor proof of generation. A pair whose public key
// cannot be read back is destroyed again.
TokenResult GenerateKeyPair(CK_SESSION_HANDLE session, const std::string& keyType, const std::string& sizeOrCurve,
                            Bytes& spki, std::optional<Bytes>& proof, CK_FUNCTION_LIST_PTR functionList);

// Deletes the key pair of this SubjectPublicKeyInfo; nothing is destroyed unless both halves are
// there. deleteCertificate: in, also delete the certificate with the pair's ID; out, whether one
// was deleted.
TokenResult DeleteKeyPair(CK_SESSION_HANDLE session, const Bytes& spki, bool* deleteCertificate,
                          CK_FUNCTION_LIST_PTR functionList);

// Stores a DER certificate under the ID of its key pair, with the certificate's DER subject,
// issuer and serial number (INTEGER). Its label is the pair's (the public key's, else the private
// key's); for an unlabelled pair the subject's first commonName, else the pair's KeyPairLabel.
TokenResult StoreCertificate(CK_SESSION_HANDLE session, const Bytes& certificate, bool requireKey, bool refuseDuplicate,
                             CK_FUNCTION_LIST_PTR functionList);

// Deletes the certificate with exactly this DER value; with deleteKeyPair also its key pair, and
// then only when the pair is there.
TokenResult DeleteCertificate(CK_SESSION_HANDLE session, const Bytes& certificate, bool deleteKeyPair,
                              CK_FUNCTION_LIST_PTR functionList);

} // namespace ModuleRegistry
