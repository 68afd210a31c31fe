#pragma once

#include <cstddef>
#include <string>

// A request as log lines may quote it: the clear PUK that change_puk ("old_puk") and reset_pin
// ("puk") may carry is replaced by a mask. Everything else stays as received. Time and stack are
// linear in the message, whatever it holds.
std::string MaskClearCredentials(const std::string& message);

// A request for a log line: masked, and cut after its first REQUEST_QUOTE_LIMIT bytes (at a
// character boundary) with a note of its full length.
std::string QuoteRequestForLog(const std::string& message);

inline constexpr char CLEAR_CREDENTIAL_MASK[] = "xxxxxxxxxxxxxxxxxxxx";
inline constexpr size_t REQUEST_QUOTE_LIMIT = 4096;
