#include "protocol/KOVIATaviro.h"

#include "protocol/CommandTable.h"

KOVIATaviro::KOVIATaviro(const void* owner, const unsigned char (&encryptionKey)[32], unsigned char (&iv)[16])
    : owner(owner)
    , encryptionKey(encryptionKey)
    , iv(iv)
{
}

int KOVIATaviro::ProcessCommand(const char* command, const char* message, std::string& response)
{
    // One entry per implemented handler.
    static const std::array<CommandEntry<KOVIATaviro>, 0> commands {};
    return DispatchCommand(*this, commands, "KOVIATaviro::ProcessCommand()", owner, UnknownCommandReply::WithCommand,
                           command, message, response);
}
