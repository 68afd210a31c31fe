#pragma once

#include "token/CardRecords.h"
#include "token/ModuleList.h"
#include "token/SigningLock.h"
#include "token/TokenResult.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

// Card-level operations of the signing protocol. Both walk the modules they are given (the
// signing protocol's, in configuration order), then their slots with a token.
namespace CardSigning {

inline constexpr size_t MAX_CERTIFICATE_BYTES = 4095;
inline constexpr size_t MAX_HASH_BYTES = 127;
// One PIN entry signs at most this many hashes.
inline constexpr size_t MAX_HASHES = 1000;
// A certificate whose serial number text (as listed: whole bytes) is longer is not listed; no
// real certificate has one (RFC 5280 allows 20 bytes).
inline constexpr size_t MAX_SERIAL_DIGITS = 63;
// The most characters of a server address, holder name or card label that a dialog shows.
inline constexpr size_t MAX_SHOWN_CHARACTERS = 64;

// The length of a hash of the type (20, 32, 48, 64), 0 for a type outside the four.
size_t HashLength(CardRecords::HASH_TYPE hashType);

// Who asks for signatures: the connection (only quoted and compared), the server as the dialog
// shows it, and the connection's closed flag (null: never closes).
struct Requester {
    const void* owner = nullptr;
    std::string server;
    const std::atomic<bool>* closed = nullptr;
};

// Every certificate on the signing protocol's cards that the filter admits. keyPresent changes
// nothing. Failing modules and slots are logged and passed over: the result is always success.
TokenResult GetCertificatesList(CardAccess::ModuleList modules, bool keyPresent,
                                CardRecords::CERTIFICATES_SEARCH_FILTER filter,
                                std::vector<CardRecords::CERTIFICATE_TO_RETURN>& certificates);

// Signs each hash (Base64) with the private key of the first card certificate whose DER bytes
// equal the decoded certificate, after asking the user once for that card's PIN (a PIN-pad
// reader takes it itself). On success signatures holds one record per hash in order; otherwise
// what it holds is to be discarded. No module lease is held while the user is asked.
TokenResult SignHashes(CardAccess::ModuleList modules, const std::string& certificate, CardRecords::HASH_TYPE hashType,
                       const std::vector<std::string>& hashes,
                       std::vector<CardRecords::SIGNATURE_TO_RETURN>& signatures, const Requester& requester);

} // namespace CardSigning
