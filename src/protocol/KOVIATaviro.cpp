/*
 * Answers one card-management message. ProcessCommand finds the command's entry in a fixed table.
 * Run reads the request's members and checks the required ones, then calls the entry's handler.
 * Card-changing entries go through RunCardCommand, which hands the connection's key, IV and IV
 * turn to the card operation together with the request's credentials, and turns a failed result
 * into an error response through the command's answer function. Each step logs under the command's
 * log name and quotes the request through QuoteRequestForLog.
 */
#include "protocol/KOVIATaviro.h"
#include "protocol/KOVIA.h"

#include "protocol/CommandTable.h"
#include "protocol/JSONParser.h"
#include "protocol/JSONParserTaviro.h"
#include "protocol/MessageMask.h"
#include "protocol/TaviroCardCommand.h"
#include "protocol/TaviroComment.h"
#include "util/IvSequence.h"
#include "util/Logger.h"

KOVIATaviro::KOVIATaviro(const void* owner, const unsigned char (&encryptionKey)[32], unsigned char (&iv)[16],
                         IvTurn& turn)
    : owner(owner)
    , encryptionKey(encryptionKey)
    , iv(iv)
    , turn(turn)
{
}

// Bundles the key, IV and turn for ConnectionCredentials; a card command's turn, which
// ProcessCommand leaves unfinished, reaches the card operation this way.
ConnectionKey KOVIATaviro::Connection() const
{
    return {encryptionKey, iv, turn};
}

std::string KOVIATaviro::ProcessCommand(const ServerMessage& message)
{
    static const std::array<Command, 12> commands {{
        {KOVIA::COMMAND_GET_READER_LIST, "KOVIATaviro::GetReadersList()", &KOVIATaviro::GetReadersList},
        {KOVIA::COMMAND_GET_CARD_LIST, "KOVIATaviro::GetCardsList()", &KOVIATaviro::GetCardsList},
        {KOVIA::COMMAND_GET_PUBLIC_KEY_LIST, "KOVIATaviro::GetPublicKeysList()", &KOVIATaviro::GetPublicKeysList},
        {KOVIA::COMMAND_GET_CERTIFICATE_LIST, "KOVIATaviro::GetCertificatesList()", &KOVIATaviro::GetCertificates},
        {KOVIA::COMMAND_CHANGE_PIN, "KOVIATaviro::ChangePin()", &KOVIATaviro::RunCardCommand, &CHANGE_PIN},
        {KOVIA::COMMAND_CHANGE_PUK, "KOVIATaviro::ChangePuk()", &KOVIATaviro::RunCardCommand, &CHANGE_PUK, false},
        {KOVIA::COMMAND_RESET_PIN, "KOVIATaviro::ResetPin()", &KOVIATaviro::RunCardCommand, &RESET_PIN},
        {KOVIA::COMMAND_SET_PUK_PIN, "KOVIATaviro::SetPukPin()", &KOVIATaviro::RunCardCommand, &SET_PUK_PIN},
        {KOVIA::COMMAND_GENERATE_KEY_PAIR, "KOVIATaviro::GenerateKeyPair()", &KOVIATaviro::RunCardCommand,
         &GENERATE_KEY_PAIR},
        {KOVIA::COMMAND_DELETE_KEY_PAIR, "KOVIATaviro::DeleteKeyPair()", &KOVIATaviro::RunCardCommand,
         &DELETE_KEY_PAIR},
        {KOVIA::COMMAND_STORE_CERTIFICATE, "KOVIATaviro::StoreCertificate()", &KOVIATaviro::RunCardCommand,
         &STORE_CERTIFICATE},
        {KOVIA::COMMAND_DELETE_CERTIFICATE, "KOVIATaviro::DeleteCertificate()", &KOVIATaviro::RunCardCommand,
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

std::string KOVIATaviro::Run(const Command& command, const ServerMessage& message)
{
    const LogScope scope(command.logName);
    TaviroRequest request;
    request.text = &message.text;
    // Any nonzero parse status gets the same invalid-parameter answer. request.command holds the
    // command only if "command" was read before the offending member.
    if (JSONParserTaviro::ReadRequest(message.root.get(), JSONParserTaviro::Members(command.name), request) != 0)
        return RespondStructuralError(command, request.command, message.text);
    // Presence is checked only after a successful parse, so a request with both an unknown member
    // and a missing one is answered as a structural error.
    if (std::string refused; !CheckRequired(command, request, refused))
        return refused;
    return (this->*command.handler)(command, request);
}

std::string KOVIATaviro::RunCardCommand(const Command& command, const TaviroRequest& request)
{
    const CardCommand& card = *command.card;
    std::string response;
    LogCorrect(command, *request.text);
    // Only the first card.credentials entries of the request's credentials are passed on, together
    // with whether the first one arrived encrypted.
    ConnectionCredentials credentials(Connection(), std::span(request.credentials.data(), card.credentials),
                                      request.firstEncrypted);
    CardCommand::Outcome out;
    const TokenResult result = card.run(request, credentials, out, response);
    // On success the response is whatever run wrote. On failure the command's answer function maps
    // the result and outcome to a status, counter and comment.
    if (result.ok())
        LogOk(command.logName, response);
    else
        RespondFailure(command, card.answer(result, out), card.operation, result, response);
    return response;
}

KOVIATaviro::Answer KOVIATaviro::CommonAnswer(const TokenResult& result)
{
    // Both no-card results map to the card-not-found status. Any other failure reports its code as
    // eight hex digits: code 6 gives "00000006" and code -1 gives "FFFFFFFF".
    if (result == TokenFailure::CardNotPresent || result == TokenFailure::NoCard)
        return {KOVIA::ERROR_CARD_NOT_FOUND, "Requested card not present in user's system."};
    return {KOVIA::ERROR_PKCS_ERROR,
            TaviroComment("Error occured in appropriate function - code %08X", static_cast<unsigned>(result.code()))};
}

std::string KOVIATaviro::RespondStructuralError(const Command& command, const std::string& parsedCommand,
                                                const std::string& message) const
{
    std::string response;
    // parsedCommand is empty when the parse stopped before "command" was read, and the comment
    // then ends right after the arrow.
    const std::string comment = "Not known paramters in command -> " + parsedCommand;
    JSONParser::CommandResponseError(command.name, KOVIA::ERROR_INVALID_PARAMETER, comment.c_str(), response);
    const std::string quoted = QuoteRequestForLog(message);
    // markStructuralError decides only whether the log line is tagged [ERROR]; the response is the
    // same either way.
    if (command.markStructuralError)
        Logger_Log("(%p)%s.[ERROR].Command has structural errors ( not known paramters ).\nMessage is ->%s\n", owner,
                   command.logName, quoted.c_str());
    else
        Logger_Log("(%p)%s.Command has structural errors ( not known paramters ).\nMessage is ->%s\n", owner,
                   command.logName, quoted.c_str());
    return response;
}

bool KOVIATaviro::CheckRequired(const Command& command, const TaviroRequest& request, std::string& response) const
{
    for (const TaviroMember& member : JSONParserTaviro::Members(command.name)) {
        if (!member.required)
            continue;
        // For the Length member, CheckKeyType runs first and may answer on its own; the length's
        // presence is checked only if it passes.
        if (member.field == TaviroField::Length && !CheckKeyType(command, request, response))
            return false;
        // A member sent as an empty string counts as absent, just like one the parse never saw,
        // because both leave the text empty.
        if (!request.Text(member.field)->empty())
            continue;
        // absentComment and absentLog replace the default texts, which name the member in angle
        // brackets. Only the first absent required member, in table order, is reported.
        const std::string comment = member.absentComment != nullptr
                                        ? member.absentComment
                                        : std::string("Paramter <") + member.name + "> is absent.";
        const std::string logPart =
            member.absentLog != nullptr ? member.absentLog : std::string("parameter <") + member.name + "> is absent";
        JSONParser::CommandResponseError(command.name, KOVIA::ERROR_INVALID_PARAMETER, comment.c_str(), response);
        Logger_Log("(%p)%s.[ERROR].Command has structural errors ( %s ).\nMessage is ->%s\n", owner, command.logName,
                   logPart.c_str(), QuoteRequestForLog(*request.text).c_str());
        return false;
    }
    return true;
}

void KOVIATaviro::LogCorrect(const Command& command, const std::string& message) const
{
    Logger_Log("(%p)%s.Correct %s command arrived from server.\nMessage is ->%s\n", owner, command.logName,
               command.name, QuoteRequestForLog(message).c_str());
}

void KOVIATaviro::LogOk(const char* logName, const std::string& response) const
{
    Logger_Log("(%p)%s. Operation ok. Sending response -> %s.\n", owner, logName, response.c_str());
}

// Example: a code of -1 is logged as "-1 - FFFFFFFF", after the name of the failing operation.
void KOVIATaviro::LogFailure(const char* logName, const char* operation, const TokenResult& result,
                             const std::string& response) const
{
    // The result as signed decimal and its low 32 bits in hex.
    Logger_Log("(%p)%s.[ERROR].TokensToolsPKCS11::%s() failed ( %ld - %08X ) . Sending response -> %s.\n", owner,
               logName, operation, static_cast<long>(result.code()), static_cast<unsigned>(result.code()),
               response.c_str());
}

void KOVIATaviro::RespondFailure(const Command& command, const Answer& answer, const char* operation,
                                 const TokenResult& result, std::string& response) const
{
    // The response is built before logging, so the log line quotes exactly what is sent.
    JSONParser::CommandResponseError(command.name, answer.status, answer.counterName, answer.counter,
                                     answer.comment.c_str(), response);
    LogFailure(command.logName, operation, result, response);
}
