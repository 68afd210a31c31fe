/*
 * Handles the four inventory commands. The reader and card lists cover everything attached, and
 * the public key and certificate lists cover the objects of the one card given by card_number.
 * Each handler binds a static table of its token operation and response writer to one of two
 * template courses, ListAll or ListCardObjects. Each course logs the request, reads into a vector
 * of records, and then writes either the response or an error with its failure line.
 * InventoryCommands gives the rows that tie each wire name to its handler and members.
 */
#include "protocol/TaviroHandler.h"

#include "protocol/JSONParser.h"
#include "protocol/JSONParserTaviro.h"
#include "protocol/TaviroCommand.h"
#include "protocol/TaviroComment.h"
#include "protocol/WireNames.h"
#include "token/CardManagement.h"
#include "util/Logger.h"

// The inventory commands read what is attached to the computer; they change nothing.

namespace {

// The comment of a failed reader or card list.
std::string ListFailure(const char* what, const TokenResult& result)
{
    // The code is printed as eight hex digits; for example, 0x30 becomes "00000030".
    return TaviroComment("Failed to retrive %s list from user's system. Appropriate function  error - code %08X.", what,
                         static_cast<unsigned>(result.code()));
}

} // namespace

// The course of the two lists of everything attached: the token operation, then the response or
// the failure.
template <class Record>
std::string TaviroHandler::ListAll(const Command& command, const TaviroRequest& request, const WholeList<Record>& list)
{
    // The request is logged before the operation, so the log shows it even when the read fails.
    LogCorrect(command, *request.text);
    std::string response;
    std::vector<Record> records;
    const TokenResult result = list.read(modules, records);
    if (result.ok()) {
        list.respond(records, response);
        LogOk(command.logName, response);
        return response;
    }
    // Any failed read of a whole list answers pkcs_error with the list's own comment, unlike the
    // card lists, which use the shared answers.
    JSONParser::CommandResponseError(command.name, Wire::ERROR_PKCS_ERROR, ListFailure(list.what, result).c_str(),
                                     response);
    // A null operation selects the reader list's failure line, which gives the code both in
    // decimal and in hex.
    if (list.operation != nullptr)
        LogFailure(command.logName, list.operation, result.code(), response);
    else
        Logger_Log("(%p)%s.[ERROR].TokensToolsPKCS11::GetReadersList() failed ( %ld - %08X  ) . Sending response "
                   "-> %s.\n",
                   owner, command.logName, static_cast<long>(result.code()), static_cast<unsigned>(result.code()),
                   response.c_str());
    return response;
}

std::string TaviroHandler::GetReadersList(const Command& command, const TaviroRequest& request)
{
    // The reader list's failure line has a spelling of its own.
    static const WholeList<CardRecords::READER_INFO_TO_RETURN> list {"readers", nullptr, CardManagement::GetReadersList,
                                                                     JSONParserTaviro::CommandResponseGetReadersList};
    return ListAll(command, request, list);
}

std::string TaviroHandler::GetCardsList(const Command& command, const TaviroRequest& request)
{
    static const WholeList<CardRecords::CARD_INFO_TO_RETURN> list {"cards", "GetCardsList",
                                                                   CardManagement::GetCardsList,
                                                                   JSONParserTaviro::CommandResponseGetCardsList};
    return ListAll(command, request, list);
}

// The course of the two lists of one card's objects: the card number, the token operation, the
// response or the card failure.
template <class Record>
std::string TaviroHandler::ListCardObjects(const Command& command, const TaviroRequest& request,
                                           const CardList<Record>& list)
{
    LogCorrect(command, *request.text);
    std::string response;
    std::vector<Record> records;
    // The card number is handed over as a C string pointing into the request, which outlives the
    // call.
    const TokenResult result = list.read(modules, request.cardNumber.c_str(), records);
    if (result.ok()) {
        list.respond(records, response);
        LogOk(command.logName, response);
    } else {
        // A failed card list gets the answer every card command shares: card not found, or the
        // general one.
        const Answer answer = CommonAnswer(result);
        JSONParser::CommandResponseError(command.name, answer.status, answer.comment.c_str(), response);
        LogFailure(command.logName, list.operation, result.code(), response);
    }
    return response;
}

std::string TaviroHandler::GetPublicKeysList(const Command& command, const TaviroRequest& request)
{
    // The operation name appears in the failure line as "TokensToolsPKCS11::<operation>() failed".
    static const CardList<CardRecords::PUBLIC_KEY_TO_RETURN> list {"GetPublicKeysList",
                                                                   CardManagement::GetPublicKeysList,
                                                                   JSONParserTaviro::CommandResponseGetPublicKeysList};
    return ListCardObjects(command, request, list);
}

std::string TaviroHandler::GetCertificates(const Command& command, const TaviroRequest& request)
{
    // The failure line names GetCertificatesList, not the handler's own name.
    static const CardList<CardRecords::CERTIFICATE_TO_RETURN> list {
        "GetCertificatesList", CardManagement::GetCertificatesList,
        JSONParserTaviro::CommandResponseGetCertificatesList};
    return ListCardObjects(command, request, list);
}

std::span<const TaviroHandler::Command> TaviroHandler::InventoryCommands()
{
    using F = TaviroField;
    // The one member list shared by the two card lists; the whole lists take no members, hence {}.
    static constexpr TaviroMember kCardNumber[] = {{"card_number", F::CardNumber}};
    // Each row ties a wire name and log name to its members and to the handler that Run calls
    // through the member pointer.
    static const Command commands[] = {
        {Wire::COMMAND_GET_READER_LIST, "KOVIATaviro::GetReadersList()", {}, &TaviroHandler::GetReadersList},
        {Wire::COMMAND_GET_CARD_LIST, "KOVIATaviro::GetCardsList()", {}, &TaviroHandler::GetCardsList},
        {Wire::COMMAND_GET_PUBLIC_KEY_LIST, "KOVIATaviro::GetPublicKeysList()", kCardNumber,
         &TaviroHandler::GetPublicKeysList},
        {Wire::COMMAND_GET_CERTIFICATE_LIST, "KOVIATaviro::GetCertificatesList()", kCardNumber,
         &TaviroHandler::GetCertificates},
    };
    return commands;
}
