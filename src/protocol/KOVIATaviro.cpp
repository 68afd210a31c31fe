#include "protocol/KOVIATaviro.h"

#include "protocol/CommandTable.h"
#include "protocol/JSONParser.h"
#include "protocol/MessageMask.h"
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

TokenToolsPKCS11Taviro::ConnectionKey KOVIATaviro::Connection() const
{
    return {encryptionKey, iv, turn};
}

int KOVIATaviro::ProcessCommand(const char* command, const char* message, std::string& response)
{
    // The credential and key commands step the connection's IV.
    static const std::array<CommandEntry<KOVIATaviro>, 12> commands {{
        {COMMAND_GET_READER_LIST, &KOVIATaviro::GetReadersList},
        {COMMAND_GET_CARD_LIST, &KOVIATaviro::GetCardsList},
        {COMMAND_GET_PUBLIC_KEY_LIST, &KOVIATaviro::GetPublicKeysList},
        {COMMAND_GET_CERTIFICATE_LIST, &KOVIATaviro::GetCertificates},
        {COMMAND_CHANGE_PIN, &KOVIATaviro::ChangePin, true},
        {COMMAND_CHANGE_PUK, &KOVIATaviro::ChangePuk, true},
        {COMMAND_RESET_PIN, &KOVIATaviro::ResetPin, true},
        {COMMAND_SET_PUK_PIN, &KOVIATaviro::SetPukPin, true},
        {COMMAND_GENERATE_KEY_PAIR, &KOVIATaviro::GenerateKeyPair, true},
        {COMMAND_DELETE_KEY_PAIR, &KOVIATaviro::DeleteKeyPair, true},
        {COMMAND_STORE_CERTIFICATE, &KOVIATaviro::StoreCertificate, true},
        {COMMAND_DELETE_CERTIFICATE, &KOVIATaviro::DeleteCertificate, true},
    }};
    // Every other message gives up its turn at once, so it never holds up the messages behind it.
    const auto entry = FindCommand(commands, command);
    if (entry == nullptr || !entry->stepsIv)
        turn.Finish();
    return DispatchCommand(*this, commands, "KOVIATaviro::ProcessCommand()", owner, UnknownCommandReply::WithCommand,
                           command, message, response);
}

void KOVIATaviro::RespondStructuralError(const char* logName, const char* commandName, const std::string& parsedCommand,
                                         const char* message, std::string& response, bool errorMarker) const
{
    const std::string comment = "Not known paramters in command -> " + parsedCommand;
    JSONParser::CommandResponseError(commandName, KOVIA::ERROR_INVALID_PARAMETER, comment.c_str(), response);
    Logger_Log(errorMarker ? "(%p)%s.[ERROR].Command has structural errors ( not known paramters ).\nMessage is ->%s\n"
                           : "(%p)%s.Command has structural errors ( not known paramters ).\nMessage is ->%s\n",
               owner, logName, QuoteRequestForLog(message).c_str());
}

KOVIATaviro::Required KOVIATaviro::Parameter(const std::string& value, const char* name)
{
    return {value, std::string("Paramter <") + name + "> is absent.",
            std::string("parameter <") + name + "> is absent"};
}

bool KOVIATaviro::CheckRequired(const char* logName, const char* commandName, std::initializer_list<Required> values,
                                const char* message, std::string& response) const
{
    for (const Required& required : values) {
        if (!required.value.empty())
            continue;
        JSONParser::CommandResponseError(commandName, KOVIA::ERROR_INVALID_PARAMETER, required.comment.c_str(),
                                         response);
        Logger_Log("(%p)%s.[ERROR].Command has structural errors ( %s ).\nMessage is ->%s\n", owner, logName,
                   required.logPart.c_str(), QuoteRequestForLog(message).c_str());
        return false;
    }
    return true;
}

void KOVIATaviro::LogCorrect(const char* logName, const char* commandName, const char* message) const
{
    Logger_Log("(%p)%s.Correct %s command arrived from server.\nMessage is ->%s\n", owner, logName, commandName,
               QuoteRequestForLog(message).c_str());
}

void KOVIATaviro::LogOk(const char* logName, const std::string& response) const
{
    Logger_Log("(%p)%s. Operation ok. Sending response -> %s.\n", owner, logName, response.c_str());
}

void KOVIATaviro::LogFailure(const char* logName, const char* operation, const TokenResult& result,
                             const std::string& response) const
{
    // The result as signed decimal and its low 32 bits in hex.
    Logger_Log("(%p)%s.[ERROR].TokensToolsPKCS11::%s() failed ( %ld - %08X ) . Sending response -> %s.\n", owner,
               logName, operation, static_cast<long>(result.code()), static_cast<unsigned>(result.code()),
               response.c_str());
}
