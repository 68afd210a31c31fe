#pragma once

#include <string>

// A request as log lines may quote it: the clear PUK that change_puk ("old_puk") and reset_pin
// ("puk") may carry is replaced by a mask. Everything else stays as received.
std::string MaskClearCredentials(const std::string& message);

inline constexpr char CLEAR_CREDENTIAL_MASK[] = "xxxxxxxxxxxxxxxxxxxx";
