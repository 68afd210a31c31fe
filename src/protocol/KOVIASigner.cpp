#include "protocol/KOVIASigner.h"

#include "protocol/CommandTable.h"

KOVIASigner::KOVIASigner(const void* owner)
    : owner(owner)
{
}

int KOVIASigner::ProcessCommand(const char* command, const char* message, std::string& response)
{
    // One entry per implemented handler. The signing protocol answers an unknown command
    // without a "command" member.
    static const std::array<CommandEntry<KOVIASigner>, 0> commands {};
    return DispatchCommand(*this, commands, "KOVIASigner::ProcessCommand()", owner,
                           UnknownCommandReply::WithoutCommand, command, message, response);
}
