#pragma once

#include "token/Credentials.h"
#include "token/TokenResult.h"
#include "token/TokensTools.h"

#include <cstdint>
#include <vector>

// Card-level operations of the card-management protocol. Each walks the protocol's modules anew,
// empties its output first and returns success or a failure: a module's PKCS#11 value, or one
// of the system's own outcomes.
namespace TokenToolsPKCS11Taviro {

// Readers across all modules, each name once; never fails.
TokenResult GetReadersList(std::vector<TokensTools::READER_INFO_TO_RETURN>& readers);

// Present cards; a card whose data cannot be read is left out. Never fails.
TokenResult GetCardsList(std::vector<TokensTools::CARD_INFO_TO_RETURN>& cards);

// RSA then EC public keys of the card with this number.
TokenResult GetPublicKeysList(const char* cardNumber, std::vector<TokensTools::PUBLIC_KEY_TO_RETURN>& keys);

// The qualified certificates of the card with this number.
TokenResult GetCertificatesList(const char* cardNumber, std::vector<TokensTools::CERTIFICATE_TO_RETURN>& certificates);

// Credential operations. PINs and PUKs come as Base64 texts of ciphertexts under the connection
// key (or, where a flag says so, of the clear PUK); each call advances the connection's IV by its
// number of credentials, whatever the outcome. The integer outputs are -1 from the moment the
// card is found unless the path taken fills them.
TokenResult ChangePin(const char* cardNumber, const char* currentPin, const char* newPin,
                      const ConnectionKey& connection, int32_t* currentPinBytes, int32_t* currentPinChars,
                      int32_t* newPinBytes, int32_t* newPinChars, int32_t* pinCounter);
TokenResult ChangePuk(const char* cardNumber, const char* currentPuk, bool currentPukEncrypted, const char* newPuk,
                      const ConnectionKey& connection, int32_t* currentPukBytes, int32_t* currentPukChars,
                      int32_t* newPukBytes, int32_t* newPukChars, int32_t* pukCounter);
TokenResult ResetPin(const char* cardNumber, const char* puk, bool pukEncrypted, const char* newPin,
                     const ConnectionKey& connection, int32_t* pukBytes, int32_t* pukChars, int32_t* newPinBytes,
                     int32_t* newPinChars, int32_t* pukCounter, int32_t* pinCounter);
TokenResult SetPukPin(const char* cardNumber, const char* puk, const char* newPuk, const char* newPin,
                      const ConnectionKey& connection, int32_t* pukBytes, int32_t* pukChars, int32_t* newPukBytes,
                      int32_t* newPukChars, int32_t* newPinBytes, int32_t* newPinChars, int32_t* pukCounter,
                      int32_t* pinCounter);

// Key and certificate operations, authorised by the user PIN (one IV step). value is the Base64
// text of a DER SubjectPublicKeyInfo or certificate.
TokenResult GenerateKeyPair(const char* cardNumber, const char* pin, const ConnectionKey& connection, int32_t* pinBytes,
                            int32_t* pinChars, const char* keyType, const char* sizeOrCurve, int32_t* pinCounter,
                            TokensTools::PUBLIC_KEY_TO_RETURN& publicKey);
TokenResult DeleteKeyPair(const char* cardNumber, const char* pin, const ConnectionKey& connection, int32_t* pinBytes,
                          int32_t* pinChars, int32_t* pinCounter, const char* value, bool* deleteCertificate);
TokenResult StoreCertificate(const char* cardNumber, const char* pin, const ConnectionKey& connection,
                             int32_t* pinBytes, int32_t* pinChars, int32_t* pinCounter, const char* value);
TokenResult DeleteCertificate(const char* cardNumber, const char* pin, const ConnectionKey& connection,
                              int32_t* pinBytes, int32_t* pinChars, int32_t* pinCounter, const char* value,
                              bool* deleteKeyPair);

} // namespace TokenToolsPKCS11Taviro
