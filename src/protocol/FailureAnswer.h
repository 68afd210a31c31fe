#pragma once

#include <cstdint>
#include <string>

// What a failed command is answered: a status, a comment and, where the protocol has one, a
// counter member (the tries left). Both protocols' handlers map a token operation's result to one.
struct FailureAnswer {
    const char* status;
    std::string comment;
    const char* counterName = nullptr; // null: no counter member
    int32_t counter = 0;
};
