#pragma once

#include "token/CardRecords.h"
#include "token/ModuleList.h"
#include "token/TokenObjects.h"
#include "token/TokenResult.h"

#include <cstdint>
#include <string>
#include <vector>

// Card-level operations of the card-management protocol. Each walks the modules it is given (the
// protocol's, in configuration order) anew, empties its output first and returns success or a
// failure: a module's PKCS#11 value, or one of the system's own outcomes.
namespace CardManagement {

// Readers across all modules, each name once; never fails.
TokenResult GetReadersList(CardAccess::ModuleList modules, std::vector<CardRecords::READER_INFO_TO_RETURN>& readers);

// Present cards; a card whose data cannot be read is left out. Never fails.
TokenResult GetCardsList(CardAccess::ModuleList modules, std::vector<CardRecords::CARD_INFO_TO_RETURN>& cards);

// RSA then EC public keys of the card with this number.
TokenResult GetPublicKeysList(CardAccess::ModuleList modules, const char* cardNumber,
                              std::vector<CardRecords::PUBLIC_KEY_TO_RETURN>& keys);

// The qualified certificates of the card with this number.
TokenResult GetCertificatesList(CardAccess::ModuleList modules, const char* cardNumber,
                                std::vector<CardRecords::CERTIFICATE_TO_RETURN>& certificates);

class CardSession;

// Credential operations, on a card session found and given its clear credentials
// (CardSession::Use) in the order the names say: current and new PIN; current and new PUK; PUK
// and new PIN; PUK, new PUK and new PIN. The path taken fills what it can tell of the outcome.
TokenResult ChangePin(CardSession& operation);
TokenResult ChangePuk(CardSession& operation);
TokenResult ResetPin(CardSession& operation);
TokenResult SetPukPin(CardSession& operation);

// Key and certificate operations, authorised by the user PIN (the only credential).
TokenResult GenerateKeyPair(CardSession& operation, const std::string& keyType, const std::string& sizeOrCurve,
                            CardRecords::PUBLIC_KEY_TO_RETURN& publicKey);
// withCertificate: also delete the key's certificate; set to whether one was deleted.
TokenResult DeleteKeyPair(CardSession& operation, const ModuleRegistry::Bytes& publicKey, bool& withCertificate);
TokenResult StoreCertificate(CardSession& operation, const ModuleRegistry::Bytes& certificate);
// withKeyPair: also delete the certificate's key pair.
TokenResult DeleteCertificate(CardSession& operation, const ModuleRegistry::Bytes& certificate, bool withKeyPair);

} // namespace CardManagement
