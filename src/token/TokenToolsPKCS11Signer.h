#pragma once

#include "token/TokensTools.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// Card-level operations of the signing protocol. Both walk the signing protocol's modules
// (runtimeParams.signerProviders) in configuration order, then their slots with a token.
namespace TokenToolsPKCS11Signer {

// The token layer's own results of SignHashes; everything else is a PKCS#11 value.
inline constexpr int64_t RESULT_NO_TOKEN = 0x80000002;
inline constexpr int64_t RESULT_CERTIFICATE_NOT_FOUND = 0x8000000F;
// Refused before any card is touched: the request's certificate decodes to more than
// MAX_CERTIFICATE_BYTES, or one of its hashes to more than MAX_HASH_BYTES.
inline constexpr int64_t RESULT_CERTIFICATE_TOO_LONG = 0x80000020;
inline constexpr int64_t RESULT_HASH_TOO_LONG = 0x80000021;

inline constexpr size_t MAX_CERTIFICATE_BYTES = 4095;
inline constexpr size_t MAX_HASH_BYTES = 127;
// A certificate whose serial number text (as listed: whole bytes) is longer is not listed; no
// real certificate has one (RFC 5280 allows 20 bytes).
inline constexpr size_t MAX_SERIAL_DIGITS = 63;

// Held from just before C_Login until just after C_Logout by every signing operation, whatever
// the card; nothing else takes it.
extern std::mutex loginSignLogoutMutex;

// Every certificate on the signing protocol's cards that the filter admits. keyPresent changes
// nothing. Failing modules and slots are logged and passed over: the result is always 0.
int64_t GetCertificatesList(bool keyPresent, TokensTools::CERTIFICATES_SEARCH_FILTER filter,
                            std::vector<TokensTools::CERTIFICATE_TO_RETURN>& certificates);

// Signs each hash (Base64) with the private key of the first card certificate whose DER bytes
// equal the decoded certificate, after asking the user once for that card's PIN. serverUrl is
// the address of the server that asks, shown in the PIN dialog. On success signatures holds one
// record per hash in order; otherwise what it holds is to be discarded.
int64_t SignHashes(const std::string& certificate, TokensTools::HASH_TYPE hashType, std::vector<std::string> hashes,
                   std::vector<TokensTools::SIGNATURE_TO_RETURN>& signatures, const std::string& serverUrl);

} // namespace TokenToolsPKCS11Signer
