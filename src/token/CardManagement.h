#pragma once

#include "token/CardRecords.h"
#include "token/Credentials.h"
#include "token/TokenObjects.h"
#include "token/TokenResult.h"

#include <cstdint>
#include <string>
#include <vector>

// Card-level operations of the card-management protocol. Each walks the protocol's modules anew,
// empties its output first and returns success or a failure: a module's PKCS#11 value, or one
// of the system's own outcomes.
namespace CardManagement {

// Readers across all modules, each name once; never fails.
TokenResult GetReadersList(std::vector<CardRecords::READER_INFO_TO_RETURN>& readers);

// Present cards; a card whose data cannot be read is left out. Never fails.
TokenResult GetCardsList(std::vector<CardRecords::CARD_INFO_TO_RETURN>& cards);

// RSA then EC public keys of the card with this number.
TokenResult GetPublicKeysList(const char* cardNumber, std::vector<CardRecords::PUBLIC_KEY_TO_RETURN>& keys);

// The qualified certificates of the card with this number.
TokenResult GetCertificatesList(const char* cardNumber, std::vector<CardRecords::CERTIFICATE_TO_RETURN>& certificates);

// Credential operations. The credentials come in the order the names say: current and new PIN;
// current and new PUK; PUK and new PIN; PUK, new PUK and new PIN. Each empties out once the card
// is found; the path taken fills what it can tell.
TokenResult ChangePin(const std::string& cardNumber, Credentials& credentials, CredentialOutcome& out);
TokenResult ChangePuk(const std::string& cardNumber, Credentials& credentials, CredentialOutcome& out);
TokenResult ResetPin(const std::string& cardNumber, Credentials& credentials, CredentialOutcome& out);
TokenResult SetPukPin(const std::string& cardNumber, Credentials& credentials, CredentialOutcome& out);

// A value the server sent as Base64 text (a DER SubjectPublicKeyInfo or certificate): the length
// its text declares, and its bytes when that is at most MAX_DECODED.
struct EncodedValue {
    static constexpr int MAX_DECODED = 4096;
    int32_t declaredLength = 0;
    ModuleRegistry::Bytes bytes;
};

// Key and certificate operations, authorised by the user PIN (the only credential).
TokenResult GenerateKeyPair(const std::string& cardNumber, Credentials& pin, const std::string& keyType,
                            const std::string& sizeOrCurve, CredentialOutcome& out,
                            CardRecords::PUBLIC_KEY_TO_RETURN& publicKey);
// withCertificate: also delete the key's certificate; set to whether one was deleted.
TokenResult DeleteKeyPair(const std::string& cardNumber, Credentials& pin, const EncodedValue& publicKey,
                          bool& withCertificate, CredentialOutcome& out);
TokenResult StoreCertificate(const std::string& cardNumber, Credentials& pin, const EncodedValue& certificate,
                             CredentialOutcome& out);
// withKeyPair: also delete the certificate's key pair.
TokenResult DeleteCertificate(const std::string& cardNumber, Credentials& pin, const EncodedValue& certificate,
                              bool withKeyPair, CredentialOutcome& out);

} // namespace CardManagement
