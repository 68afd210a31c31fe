#include "protocol/TaviroHandler.h"
#include "protocol/WireNames.h"

#include "protocol/CommandTable.h"
#include "protocol/JSONParser.h"
#include "protocol/JSONParserTaviro.h"
#include "protocol/MessageMask.h"
#include "protocol/TaviroCardCommand.h"
#include "protocol/TaviroComment.h"
#include "util/IvSequence.h"
#include "util/Logger.h"

TaviroHandler::TaviroHandler(const void* owner, const unsigned char (&encryptionKey)[32], unsigned char (&iv)[16],
                             IvTurn& turn)
    : owner(owner)
    , encryptionKey(encryptionKey)
    , iv(iv)
    , turn(turn)
{
}

ConnectionKey TaviroHandler::Connection() const
{
    return {encryptionKey, iv, turn};
}

std::string TaviroHandler::ProcessCommand(const ServerMessage& message)
{
    static const std::array<Command, 12> commands {{
        {Wire::COMMAND_GET_READER_LIST, "KOVIATaviro::GetReadersList()", &TaviroHandler::GetReadersList},
        {Wire::COMMAND_GET_CARD_LIST, "KOVIATaviro::GetCardsList()", &TaviroHandler::GetCardsList},
        {Wire::COMMAND_GET_PUBLIC_KEY_LIST, "KOVIATaviro::GetPublicKeysList()", &TaviroHandler::GetPublicKeysList},
        {Wire::COMMAND_GET_CERTIFICATE_LIST, "KOVIATaviro::GetCertificatesList()", &TaviroHandler::GetCertificates},
        {Wire::COMMAND_CHANGE_PIN, "KOVIATaviro::ChangePin()", &TaviroHandler::RunCardCommand, &CHANGE_PIN},
        {Wire::COMMAND_CHANGE_PUK, "KOVIATaviro::ChangePuk()", &TaviroHandler::RunCardCommand, &CHANGE_PUK, false},
        {Wire::COMMAND_RESET_PIN, "KOVIATaviro::ResetPin()", &TaviroHandler::RunCardCommand, &RESET_PIN},
        {Wire::COMMAND_SET_PUK_PIN, "KOVIATaviro::SetPukPin()", &TaviroHandler::RunCardCommand, &SET_PUK_PIN},
        {Wire::COMMAND_GENERATE_KEY_PAIR, "KOVIATaviro::GenerateKeyPair()", &TaviroHandler::RunCardCommand,
         &GENERATE_KEY_PAIR},
        {Wire::COMMAND_DELETE_KEY_PAIR, "KOVIATaviro::DeleteKeyPair()", &TaviroHandler::RunCardCommand,
         &DELETE_KEY_PAIR},
        {Wire::COMMAND_STORE_CERTIFICATE, "KOVIATaviro::StoreCertificate()", &TaviroHandler::RunCardCommand,
         &STORE_CERTIFICATE},
        {Wire::COMMAND_DELETE_CERTIFICATE, "KOVIATaviro::DeleteCertificate()", &TaviroHandler::RunCardCommand,
         &DELETE_CERTIFICATE},
    }};
    // Only the card-changing commands step the connection's IV; every other message gives up its
    // turn at once, so it never holds up the messages behind it.
    const Command* entry = FindCommand(commands, message.command);
    if (entry == nullptr || entry->card == nullptr)
        turn.Finish();
    return DispatchCommand(commands, "KOVIATaviro::ProcessCommand()", owner, UnknownCommandReply::WithCommand,
                           message.command, [&](const Command& command) { return Run(command, message); });
}

std::string TaviroHandler::Run(const Command& command, const ServerMessage& message)
{
    const LogScope scope(command.logName);
    TaviroRequest request;
    request.text = &message.text;
    if (JSONParserTaviro::ReadRequest(message.root.get(), JSONParserTaviro::Members(command.name), request) != 0)
        return RespondStructuralError(command, request.command, message.text);
    if (std::string refused; !CheckRequired(command, request, refused))
        return refused;
    return (this->*command.handler)(command, request);
}

std::string TaviroHandler::RunCardCommand(const Command& command, const TaviroRequest& request)
{
    const CardCommand& card = *command.card;
    std::string response;
    LogCorrect(command, *request.text);
    ConnectionCredentials credentials(Connection(), std::span(request.credentials.data(), card.credentials),
                                      request.firstEncrypted);
    CardCommand::Outcome out;
    const TokenResult result = card.run(request, credentials, out, response);
    if (result.ok())
        LogOk(command.logName, response);
    else
        RespondFailure(command, card.answer(result, out), card.operation, result, response);
    return response;
}

TaviroHandler::Answer TaviroHandler::CommonAnswer(const TokenResult& result)
{
    if (result == TokenFailure::CardNotPresent || result == TokenFailure::NoCard)
        return {Wire::ERROR_CARD_NOT_FOUND, "Requested card not present in user's system."};
    return {Wire::ERROR_PKCS_ERROR,
            TaviroComment("Error occured in appropriate function - code %08X", static_cast<unsigned>(result.code()))};
}

std::string TaviroHandler::RespondStructuralError(const Command& command, const std::string& parsedCommand,
                                                  const std::string& message) const
{
    std::string response;
    const std::string comment = "Not known paramters in command -> " + parsedCommand;
    JSONParser::CommandResponseError(command.name, Wire::ERROR_INVALID_PARAMETER, comment.c_str(), response);
    const std::string quoted = QuoteRequestForLog(message);
    if (command.markStructuralError)
        Logger_Log("(%p)%s.[ERROR].Command has structural errors ( not known paramters ).\nMessage is ->%s\n", owner,
                   command.logName, quoted.c_str());
    else
        Logger_Log("(%p)%s.Command has structural errors ( not known paramters ).\nMessage is ->%s\n", owner,
                   command.logName, quoted.c_str());
    return response;
}

bool TaviroHandler::CheckRequired(const Command& command, const TaviroRequest& request, std::string& response) const
{
    for (const TaviroMember& member : JSONParserTaviro::Members(command.name)) {
        if (!member.required)
            continue;
        if (member.field == TaviroField::Length && !CheckKeyType(command, request, response))
            return false;
        if (!request.Text(member.field)->empty())
            continue;
        const std::string comment = member.absentComment != nullptr
                                        ? member.absentComment
                                        : std::string("Paramter <") + member.name + "> is absent.";
        const std::string logPart =
            member.absentLog != nullptr ? member.absentLog : std::string("parameter <") + member.name + "> is absent";
        JSONParser::CommandResponseError(command.name, Wire::ERROR_INVALID_PARAMETER, comment.c_str(), response);
        Logger_Log("(%p)%s.[ERROR].Command has structural errors ( %s ).\nMessage is ->%s\n", owner, command.logName,
                   logPart.c_str(), QuoteRequestForLog(*request.text).c_str());
        return false;
    }
    return true;
}

void TaviroHandler::LogCorrect(const Command& command, const std::string& message) const
{
    Logger_Log("(%p)%s.Correct %s command arrived from server.\nMessage is ->%s\n", owner, command.logName,
               command.name, QuoteRequestForLog(message).c_str());
}

void TaviroHandler::LogOk(const char* logName, const std::string& response) const
{
    Logger_Log("(%p)%s. Operation ok. Sending response -> %s.\n", owner, logName, response.c_str());
}

void TaviroHandler::LogFailure(const char* logName, const char* operation, const TokenResult& result,
                               const std::string& response) const
{
    // The result as signed decimal and its low 32 bits in hex.
    Logger_Log("(%p)%s.[ERROR].TokensToolsPKCS11::%s() failed ( %ld - %08X ) . Sending response -> %s.\n", owner,
               logName, operation, static_cast<long>(result.code()), static_cast<unsigned>(result.code()),
               response.c_str());
}

void TaviroHandler::RespondFailure(const Command& command, const Answer& answer, const char* operation,
                                   const TokenResult& result, std::string& response) const
{
    JSONParser::CommandResponseError(command.name, answer.status, answer.counterName, answer.counter,
                                     answer.comment.c_str(), response);
    LogFailure(command.logName, operation, result, response);
}
