#pragma once

#include "token/Credentials.h"
#include "token/TokenResult.h"

#include <cstdint>
#include <initializer_list>
#include <string>

class IvTurn;

// Handler object of the card-management protocol: made for one server message and discarded
// after it. The key and IV belong to the connection; the handlers only refer to them.
class KOVIATaviro {
public:
    static constexpr char COMMAND_GET_READER_LIST[] = "get_reader_list";
    static constexpr char COMMAND_GET_CARD_LIST[] = "get_card_list";
    static constexpr char COMMAND_GET_PUBLIC_KEY_LIST[] = "get_public_key_list";
    static constexpr char COMMAND_GET_CERTIFICATE_LIST[] = "get_certificate_list";
    static constexpr char COMMAND_CHANGE_PIN[] = "change_pin";
    static constexpr char COMMAND_CHANGE_PUK[] = "change_puk";
    static constexpr char COMMAND_RESET_PIN[] = "reset_pin";
    static constexpr char COMMAND_SET_PUK_PIN[] = "set_puk_pin";
    static constexpr char COMMAND_GENERATE_KEY_PAIR[] = "generate_key_pair";
    static constexpr char COMMAND_DELETE_KEY_PAIR[] = "delete_key_pair";
    static constexpr char COMMAND_STORE_CERTIFICATE[] = "store_certificate";
    static constexpr char COMMAND_DELETE_CERTIFICATE[] = "delete_certificate";

    static constexpr char ERROR_CARD_NOT_FOUND[] = "card_not_found";
    static constexpr char ERROR_PKCS_ERROR[] = "pkcs_error";
    static constexpr char ERROR_DECRYPT_ERROR[] = "decrypt_error";
    static constexpr char ERROR_PIN_LENGTH_INVALID[] = "pin_length_invalid";
    static constexpr char ERROR_PIN_INCORRECT[] = "pin_incorrect";
    static constexpr char ERROR_PIN_LOCKED[] = "pin_locked";
    static constexpr char ERROR_PUK_LENGTH_INVALID[] = "puk_length_invalid";
    static constexpr char ERROR_PUK_INCORRECT[] = "puk_incorrect";
    static constexpr char ERROR_PUK_LOCKED[] = "puk_locked";
    static constexpr char ERROR_OBJECT_NOT_FOUND[] = "object_not_found";
    static constexpr char ERROR_ALREADY_EXIST[] = "already_exists";

    // turn is this message's place in the connection's order of IV steps.
    KOVIATaviro(const void* owner, const unsigned char (&encryptionKey)[32], unsigned char (&iv)[16], IvTurn& turn);

    // Runs the command's handler; 0 when one ran, -1 for an unknown command. The response is
    // always filled.
    int ProcessCommand(const char* command, const char* message, std::string& response);

    // An error answer to a token operation's failure: status, an optional counter member, comment.
    struct Answer {
        const char* status;
        std::string comment;
        const char* counterName = nullptr;
        int32_t counter = 0;
    };
    // The answers every card-changing command shares: card not found, and anything unnamed.
    static Answer CommonAnswer(const TokenResult& result);

private:
    // Inventory commands.
    void GetReadersList(const char* message, std::string& response);
    void GetCardsList(const char* message, std::string& response);
    void GetPublicKeysList(const char* message, std::string& response);
    void GetCertificates(const char* message, std::string& response);

    // Credential commands.
    void ChangePin(const char* message, std::string& response);
    void ChangePuk(const char* message, std::string& response);
    void ResetPin(const char* message, std::string& response);
    void SetPukPin(const char* message, std::string& response);

    // Key and certificate commands.
    void GenerateKeyPair(const char* message, std::string& response);
    void DeleteKeyPair(const char* message, std::string& response);
    void StoreCertificate(const char* message, std::string& response);
    void DeleteCertificate(const char* message, std::string& response);

    // The connection's key and IV with this message's turn, for the token operations.
    TokenToolsPKCS11Taviro::ConnectionKey Connection() const;

    // The steps every handler shares; each logs as the handler's own.
    void RespondStructuralError(const char* logName, const char* commandName, const std::string& parsedCommand,
                                const char* message, std::string& response, bool errorMarker = true) const;
    // A value the command requires, with the texts that report it missing.
    struct Required {
        const std::string& value;
        std::string comment; // "Paramter <name> is absent."
        std::string logPart; // "parameter <name> is absent"
    };
    static Required Parameter(const std::string& value, const char* name);
    // Answers "invalid_parameter" for the first empty value, in order; false when one was empty.
    bool CheckRequired(const char* logName, const char* commandName, std::initializer_list<Required> values,
                       const char* message, std::string& response) const;
    void LogCorrect(const char* logName, const char* commandName, const char* message) const;
    void LogOk(const char* logName, const std::string& response) const;
    // "TokensToolsPKCS11::<operation>() failed" with the result and the response.
    void LogFailure(const char* logName, const char* operation, const TokenResult& result,
                    const std::string& response) const;

    // The answers the key and certificate commands share for a PIN-authorised operation.
    static Answer PinAnswer(const TokenResult& result, int32_t pinBytes, int32_t pinChars, int32_t pinCounter);
    void RespondFailure(const char* logName, const char* commandName, const Answer& answer, const char* operation,
                        const TokenResult& result, std::string& response) const;

    const void* owner;
    const unsigned char (&encryptionKey)[32];
    unsigned char (&iv)[16];
    IvTurn& turn;
};
