// The memory manager's alert (memory.cpp, MemReportFailure with flag 1):
// shows a text as the window manager's WAlert (text, kind) does. The alert
// substitutes live above this floor, so the composition root installs the
// table. Least table: the text is reported through DPrintf.
#pragma once

#include "qxseams.h"
#include "qxtypes.h"

struct MemAlertSeams {
    void (*alert)(const char* text, int32 kind);
};
extern QXSeam<MemAlertSeams> gMemAlertSeams;
