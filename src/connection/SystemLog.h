#pragma once

#include <syslog.h>

// Short lines for the system log; the daily log file carries the details.
#define QUORVANE_SYSLOG(...) syslog(LOG_NOTICE, __VA_ARGS__)
