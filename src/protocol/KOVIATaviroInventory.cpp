/*
 * Answers the four read-only commands: the reader and card lists, and the public keys and
 * certificates of one card. Each handler parses the message and answers a structural error or an
 * empty card_number itself. Otherwise it calls the matching token operation and writes either the
 * list or an error response. Each handler is bracketed by ENTER and EXIT log lines.
 */
#include "protocol/KOVIATaviro.h"

#include "protocol/JSONParser.h"
#include "protocol/JSONParserTaviro.h"
#include "protocol/KOVIA.h"
#include "protocol/TaviroComment.h"
#include "token/TokenToolsPKCS11Taviro.h"
#include "util/Logger.h"

// The inventory commands read what is attached to the computer; they change nothing.

void KOVIATaviro::GetReadersList(const char* message, std::string& response)
{
    static const char* const logName = "KOVIATaviro::GetReadersList()";
    Logger_Log("%s.[ENTER].\n", logName);
    std::string command;
    // A nonzero parse result means the message does not have this command's shape; command holds
    // whatever command name was parsed, for the error response.
    if (JSONParserTaviro::CommandRequestGetReadersList(message, command) != 0) {
        RespondStructuralError(logName, COMMAND_GET_READER_LIST, command, message, response);
    } else {
        LogCorrect(logName, COMMAND_GET_READER_LIST, message);
        std::vector<TokensTools::READER_INFO_TO_RETURN> readers;
        const TokenResult result = TokenToolsPKCS11Taviro::GetReadersList(readers);
        if (result.ok()) {
            JSONParserTaviro::CommandResponseGetReadersList(readers, response);
            LogOk(logName, response);
        } else {
            // Reader list failures are always answered as pkcs_error with the token's code in
            // eight hex digits, so code 6 appears as 00000006.
            const std::string comment = TaviroComment(
                "Failed to retrive readers list from user's system. Appropriate function  error - code %08X.",
                static_cast<unsigned>(result.code()));
            JSONParser::CommandResponseError(COMMAND_GET_READER_LIST, ERROR_PKCS_ERROR, comment.c_str(), response);
            // This handler logs directly instead of through LogFailure, writing the code both in
            // decimal and in hex.
            Logger_Log("(%p)%s.[ERROR].TokensToolsPKCS11::GetReadersList() failed ( %ld - %08X  ) . Sending response "
                       "-> %s.\n",
                       owner, logName, static_cast<long>(result.code()), static_cast<unsigned>(result.code()),
                       response.c_str());
        }
    }
    Logger_Log("%s.[EXIT].\n", logName);
}

void KOVIATaviro::GetCardsList(const char* message, std::string& response)
{
    static const char* const logName = "KOVIATaviro::GetCardsList()";
    Logger_Log("%s.[ENTER].\n", logName);
    std::string command;
    if (JSONParserTaviro::CommandRequestGetCardsList(message, command) != 0) {
        RespondStructuralError(logName, COMMAND_GET_CARD_LIST, command, message, response);
    } else {
        LogCorrect(logName, COMMAND_GET_CARD_LIST, message);
        std::vector<TokensTools::CARD_INFO_TO_RETURN> cards;
        const TokenResult result = TokenToolsPKCS11Taviro::GetCardsList(cards);
        if (result.ok()) {
            JSONParserTaviro::CommandResponseGetCardsList(cards, response);
            LogOk(logName, response);
        } else {
            // As with readers, any failure becomes pkcs_error rather than going through
            // CommonAnswer.
            const std::string comment = TaviroComment(
                "Failed to retrive cards list from user's system. Appropriate function  error - code %08X.",
                static_cast<unsigned>(result.code()));
            JSONParser::CommandResponseError(COMMAND_GET_CARD_LIST, ERROR_PKCS_ERROR, comment.c_str(), response);
            LogFailure(logName, "GetCardsList", result, response);
        }
    }
    Logger_Log("%s.[EXIT].\n", logName);
}

// The card-list answer of get_public_key_list and get_certificate_list for a failed operation.
static void RespondCardFailure(const char* commandName, const TokenResult& result, std::string& response)
{
    // Only the status and comment are sent; CommonAnswer's counter fields play no part in the list
    // answers.
    const KOVIATaviro::Answer answer = KOVIATaviro::CommonAnswer(result);
    JSONParser::CommandResponseError(commandName, answer.status, answer.comment.c_str(), response);
}

void KOVIATaviro::GetPublicKeysList(const char* message, std::string& response)
{
    static const char* const logName = "KOVIATaviro::GetPublicKeysList()";
    Logger_Log("%s.[ENTER].\n", logName);
    std::string command;
    std::string cardNumber;
    if (JSONParserTaviro::CommandRequestGetPublicKeysList(message, command, cardNumber) != 0) {
        RespondStructuralError(logName, COMMAND_GET_PUBLIC_KEY_LIST, command, message, response);
    } else if (CheckRequired(logName, COMMAND_GET_PUBLIC_KEY_LIST, {Parameter(cardNumber, "card_number")}, message,
                             response)) {
        // Reached only when card_number is non-empty. Otherwise CheckRequired has already answered
        // invalid_parameter, e.g. "Paramter card_number is absent.", and logged it.
        LogCorrect(logName, COMMAND_GET_PUBLIC_KEY_LIST, message);
        std::vector<TokensTools::PUBLIC_KEY_TO_RETURN> keys;
        // The card is chosen by its number; a failure such as a missing card gets the shared
        // answer through RespondCardFailure.
        const TokenResult result = TokenToolsPKCS11Taviro::GetPublicKeysList(cardNumber.c_str(), keys);
        if (result.ok()) {
            JSONParserTaviro::CommandResponseGetPublicKeysList(keys, response);
            LogOk(logName, response);
        } else {
            RespondCardFailure(COMMAND_GET_PUBLIC_KEY_LIST, result, response);
            LogFailure(logName, "GetPublicKeysList", result, response);
        }
    }
    Logger_Log("%s.[EXIT].\n", logName);
}

void KOVIATaviro::GetCertificates(const char* message, std::string& response)
{
    static const char* const logName = "KOVIATaviro::GetCertificatesList()";
    Logger_Log("%s.[ENTER].\n", logName);
    std::string command;
    std::string cardNumber;
    if (JSONParserTaviro::CommandRequestGetCertificatesList(message, command, cardNumber) != 0) {
        RespondStructuralError(logName, COMMAND_GET_CERTIFICATE_LIST, command, message, response);
    } else if (CheckRequired(logName, COMMAND_GET_CERTIFICATE_LIST, {Parameter(cardNumber, "card_number")}, message,
                             response)) {
        LogCorrect(logName, COMMAND_GET_CERTIFICATE_LIST, message);
        std::vector<TokensTools::CERTIFICATE_TO_RETURN> certificates;
        // Same steps as the public key list, with the certificates of the given card.
        const TokenResult result = TokenToolsPKCS11Taviro::GetCertificatesList(cardNumber.c_str(), certificates);
        if (result.ok()) {
            JSONParserTaviro::CommandResponseGetCertificatesList(certificates, response);
            LogOk(logName, response);
        } else {
            RespondCardFailure(COMMAND_GET_CERTIFICATE_LIST, result, response);
            LogFailure(logName, "GetCertificatesList", result, response);
        }
    }
    Logger_Log("%s.[EXIT].\n", logName);
}
