#pragma once

#include "util/RuntimeParams.h"

#include <span>

namespace CardAccess {

// The modules one protocol walks, in configuration order. The configuration owns them; a
// connection hands them down to its handlers and their token operations.
using ModuleList = std::span<const RuntimeParams::Provider>;

} // namespace CardAccess
