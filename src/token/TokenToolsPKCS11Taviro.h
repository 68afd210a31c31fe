#pragma once

#include "token/TokensTools.h"

#include <cstdint>
#include <vector>

// Card-level operations of the card-management protocol. Each walks the protocol's modules anew,
// empties its output first and returns 0 or a failure: a PKCS#11 value, or one of the system's
// own codes above 0x80000000.
namespace TokenToolsPKCS11Taviro {

// Readers across all modules, each name once; never fails.
int64_t GetReadersList(std::vector<TokensTools::READER_INFO_TO_RETURN>& readers);

// Present cards; a card whose data cannot be read is left out. Never fails.
int64_t GetCardsList(std::vector<TokensTools::CARD_INFO_TO_RETURN>& cards);

// RSA then EC public keys of the card with this number.
int64_t GetPublicKeysList(const char* cardNumber, std::vector<TokensTools::PUBLIC_KEY_TO_RETURN>& keys);

// The qualified certificates of the card with this number.
int64_t GetCertificatesList(const char* cardNumber, std::vector<TokensTools::CERTIFICATE_TO_RETURN>& certificates);

} // namespace TokenToolsPKCS11Taviro
