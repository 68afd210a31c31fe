#include "protocol/TaviroHandler.h"
#include "protocol/WireNames.h"

#include "protocol/CommandTable.h"
#include "protocol/JSONParser.h"
#include "protocol/JSONParserTaviro.h"
#include "protocol/MessageMask.h"
#include "protocol/TaviroCommand.h"
#include "protocol/TaviroComment.h"
#include "util/IvSequence.h"
#include "util/Logger.h"

#include <algorithm>
#include <vector>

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

std::span<const TaviroHandler::Command> TaviroHandler::Commands()
{
    static const std::vector<Command> commands = [] {
        std::vector<Command> all;
        for (const auto group : {InventoryCommands(), CredentialCommands(), KeyCommands()})
            all.insert(all.end(), group.begin(), group.end());
        return all;
    }();
    return commands;
}

const TaviroHandler::Command* TaviroHandler::Find(std::string_view name)
{
    return FindCommand(Commands(), name);
}

size_t TaviroHandler::Command::CredentialCount() const
{
    size_t count = 0;
    for (const TaviroMember& member : members) {
        const size_t slot = CredentialSlot(member.field);
        count = std::max(count, slot == NO_CREDENTIAL ? 0 : slot + 1);
    }
    return count;
}

std::string TaviroHandler::ProcessCommand(const ServerMessage& message)
{
    // Only the card-changing commands step the connection's IV; every other message gives up its
    // turn at once, so it never holds up the messages behind it.
    const Command* entry = Find(message.command);
    if (entry == nullptr || !entry->ChangesCard())
        turn.Finish();
    return DispatchCommand(Commands(), "KOVIATaviro::ProcessCommand()", owner, UnknownCommandReply::WithCommand,
                           message.command, [&](const Command& command) { return Run(command, message); });
}

std::string TaviroHandler::Run(const Command& command, const ServerMessage& message)
{
    const LogScope scope(command.logName);
    TaviroRequest request;
    request.text = &message.text;
    if (JSONParserTaviro::ReadRequest(message.root.get(), command.members, request) != 0)
        return RespondStructuralError(command, request.command, message.text);
    if (std::string refused; !CheckRequired(command, request, refused))
        return refused;
    return command.ChangesCard() ? RunCardCommand(command, request) : (this->*command.handler)(command, request);
}

std::string TaviroHandler::RunCardCommand(const Command& command, const TaviroRequest& request)
{
    const CardCommand& card = command.card;
    std::string response;
    LogCorrect(command, *request.text);
    ConnectionCredentials credentials(Connection(), std::span(request.credentials.data(), command.CredentialCount()),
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
    for (const TaviroMember& member : command.members) {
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
