#pragma once
// The one place the live test's log lines go through: they go to
// fleetprobe's run log ("vos-fleetProbe.txt"), which is the shared log
// registry's run log (key 0), in the house format with the line's tag.
// Switching the destination is a change here only.

#include "base/log_file.h"

// PROBE_LOG(TRANS_LOG_ERROR, "[boce]", "get MaxRecv Len  %d", size)
#define PROBE_LOG(level, tag, format, ...) ZEL_LOG(0, (level), tag, format, ##__VA_ARGS__)
