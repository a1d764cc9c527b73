// Whether a debug report would go anywhere now (dbgtools.cpp): callers on
// hot paths skip preparing the arguments of reports that nothing wants.
// Kept apart from dbgtools.h, which nearly every module includes.
#pragma once

#include "qxtypes.h"

// True when a report of this severity (DbgSeverity) would be formatted.
bool DbgReportWanted(int32 severity);
