#include "protocol/KOVIATaviro.h"

#include "protocol/CommandTable.h"
#include "protocol/JSONParser.h"
#include "util/Logger.h"

KOVIATaviro::KOVIATaviro(const void* owner, const unsigned char (&encryptionKey)[32], unsigned char (&iv)[16])
    : owner(owner)
    , encryptionKey(encryptionKey)
    , iv(iv)
{
}

int KOVIATaviro::ProcessCommand(const char* command, const char* message, std::string& response)
{
    static const std::array<CommandEntry<KOVIATaviro>, 4> commands {{
        {COMMAND_GET_READER_LIST, &KOVIATaviro::GetReadersList},
        {COMMAND_GET_CARD_LIST, &KOVIATaviro::GetCardsList},
        {COMMAND_GET_PUBLIC_KEY_LIST, &KOVIATaviro::GetPublicKeysList},
        {COMMAND_GET_CERTIFICATE_LIST, &KOVIATaviro::GetCertificates},
    }};
    return DispatchCommand(*this, commands, "KOVIATaviro::ProcessCommand()", owner, UnknownCommandReply::WithCommand,
                           command, message, response);
}

void KOVIATaviro::RespondStructuralError(const char* logName, const char* commandName,
                                         const std::string& parsedCommand, const char* message,
                                         std::string& response, bool errorMarker) const
{
    const std::string comment = "Not known paramters in command -> " + parsedCommand;
    JSONParser::CommandResponseError(commandName, KOVIA::ERROR_INVALID_PARAMETER, comment.c_str(), response);
    Logger_Log(errorMarker ? "(%p)%s.[ERROR].Command has structural errors ( not known paramters ).\nMessage is ->%s\n"
                           : "(%p)%s.Command has structural errors ( not known paramters ).\nMessage is ->%s\n",
               owner, logName, message);
}

void KOVIATaviro::RespondAbsent(const char* logName, const char* commandName, const char* parameter,
                                const char* message, std::string& response) const
{
    const std::string comment = std::string("Paramter <") + parameter + "> is absent.";
    JSONParser::CommandResponseError(commandName, KOVIA::ERROR_INVALID_PARAMETER, comment.c_str(), response);
    Logger_Log("(%p)%s.[ERROR].Command has structural errors ( parameter <%s> is absent ).\nMessage is ->%s\n", owner,
               logName, parameter, message);
}

void KOVIATaviro::LogCorrect(const char* logName, const char* commandName, const char* message) const
{
    Logger_Log("(%p)%s.Correct %s command arrived from server.\nMessage is ->%s\n", owner, logName, commandName,
               message);
}

void KOVIATaviro::LogOk(const char* logName, const std::string& response) const
{
    Logger_Log("(%p)%s. Operation ok. Sending response -> %s.\n", owner, logName, response.c_str());
}

void KOVIATaviro::LogFailure(const char* logName, const char* format, int64_t result,
                             const std::string& response) const
{
    // The formats take owner, log name, the result as signed decimal and its low 32 bits in hex.
    Logger_Log(format, owner, logName, static_cast<long>(result), static_cast<unsigned>(result), response.c_str());
}
