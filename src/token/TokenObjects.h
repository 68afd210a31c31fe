#pragma once

#include "token/ModuleRegistry.h"

#include <cstdint>
#include <optional>
#include <vector>

// Finding and reading objects through a session the caller opened. No logging and no login here:
// every failure is the PKCS#11 return value (or CKR_HOST_MEMORY); after a failure nothing is
// handed out.
namespace ModuleRegistry {

inline constexpr CK_ULONG MAX_OBJECTS = 16;
// The vendor attribute in which cards keep a key's proof of generation.
inline constexpr CK_ATTRIBUTE_TYPE CKA_PROOF_OF_GENERATION = CKA_VENDOR_DEFINED + 1;

using Bytes = std::vector<unsigned char>;

struct CERTIFICATE {
    Bytes value; // DER
    Bytes id;    // CKA_ID, possibly empty
};

struct PUBLIC_KEY_INFO_RSA {
    Bytes spki;
    uint32_t modulusBits = 0;
    std::optional<Bytes> proof; // none when the module does not know the attribute for this key
};

struct PUBLIC_KEY_INFO_EC {
    Bytes spki;
    Bytes ecParams;
    std::optional<Bytes> proof;
};

// The search loop: one handle per C_FindObjects call, at most maxCount handles.
TokenResult FindObjects(CK_SESSION_HANDLE session, CK_ATTRIBUTE* attributes, CK_ULONG attributeCount,
                        std::vector<CK_OBJECT_HANDLE>& handles, CK_ULONG maxCount, CK_FUNCTION_LIST_PTR functionList);

// X.509 certificates, optionally by CKA_ID and by exact CKA_VALUE (null: not part of the search).
TokenResult FindCertificates(CK_SESSION_HANDLE session, const Bytes* id, const Bytes* value,
                             std::vector<CK_OBJECT_HANDLE>& handles, CK_ULONG maxCount,
                             CK_FUNCTION_LIST_PTR functionList);

// Private keys of a key type, optionally by CKA_ID and CKA_SUBJECT.
TokenResult FindPrivateKeys(CK_SESSION_HANDLE session, const Bytes* id, const Bytes* subject, CK_KEY_TYPE keyType,
                            std::vector<CK_OBJECT_HANDLE>& handles, CK_ULONG maxCount,
                            CK_FUNCTION_LIST_PTR functionList);

// The first MAX_OBJECTS certificates, RSA public keys or EC public keys of the token.
TokenResult ReadCertificatesList(CK_SESSION_HANDLE session, std::vector<CERTIFICATE>& list,
                                 CK_FUNCTION_LIST_PTR functionList);
TokenResult ReadPublicKeysListRSA(CK_SESSION_HANDLE session, std::vector<PUBLIC_KEY_INFO_RSA>& list,
                                  CK_FUNCTION_LIST_PTR functionList);
TokenResult ReadPublicKeysListEC(CK_SESSION_HANDLE session, std::vector<PUBLIC_KEY_INFO_EC>& list,
                                 CK_FUNCTION_LIST_PTR functionList);

} // namespace ModuleRegistry
