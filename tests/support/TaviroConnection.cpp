/*
 * Handles one script line the way the agent would. The encoder turns the line into an encrypted
 * request, and a new handler processes it with the connection's shared modules, key and IV, plus a
 * turn taken from the sequence.
 */
#include "TaviroConnection.h"

#include "protocol/JSONParser.h"
#include "protocol/TaviroHandler.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace TestSupport {

TaviroConnection::TaviroConnection(const std::array<unsigned char, 32>& connectionKey)
    : encoder(connectionKey)
{
    std::copy(connectionKey.begin(), connectionKey.end(), key);
}

std::string TaviroConnection::Send(const std::string& line)
{
    std::string request, error;
    EXPECT_TRUE(encoder.Prepare(line, request, error)) << error;
    IvTurn turn(sequence, sequence.Arrive());
    TaviroHandler handler(nullptr, modules, key, iv, turn);
    return handler.ProcessCommand(ServerMessage(request));
}

} // namespace TestSupport
