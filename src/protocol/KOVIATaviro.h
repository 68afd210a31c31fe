#pragma once

#include <string>

// Handler object of the card-management protocol: made for one server message and discarded
// after it. The key and IV belong to the connection; the handlers only refer to them.
class KOVIATaviro {
public:
    KOVIATaviro(const void* owner, const unsigned char (&encryptionKey)[32], unsigned char (&iv)[16]);

    // Runs the command's handler; 0 when one ran, -1 for an unknown command. The response is
    // always filled.
    int ProcessCommand(const char* command, const char* message, std::string& response);

private:
    const void* owner;
    const unsigned char (&encryptionKey)[32];
    unsigned char (&iv)[16];
};
