#pragma once

#include "util/Logger.h"

#include <syslog.h>

// Short lines for the system log; the daily log file carries the details.
#define QUORVANE_SYSLOG(...) Logger_SystemLog(LOG_NOTICE, __VA_ARGS__)
