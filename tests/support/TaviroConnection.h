#pragma once

#include "CredentialEncoder.h"
#include "protocol/ConnectionCredentials.h"
#include "token/ModuleList.h"
#include "util/IvSequence.h"

#include <array>
#include <string>

namespace TestSupport {

// One card-management connection in this process: the agent's key, IV and message order, and a
// server that encrypts credentials in step with them.
class TaviroConnection {
public:
    explicit TaviroConnection(const std::array<unsigned char, 32>& connectionKey);

    // The response to one script line, handled as the agent handles a message.
    std::string Send(const std::string& line);

    // The connection's key and IV for a token operation called directly.
    ConnectionKey Token(IvTurn& turn) { return {key, iv, turn}; }

    // The card-management modules the handler walks (none until set).
    CardAccess::ModuleList modules;
    unsigned char key[32] = {};
    unsigned char iv[16] = {};
    IvSequence sequence;
    CredentialEncoder encoder;
};

} // namespace TestSupport
