// What the external-code loader (extcode.h) tells the floors above it: each
// library it loads, fails to load or unloads, for the host's error log. The
// composition root installs the table (qxseams.h).
#pragma once

#include "mgsource/extcode/extcode.h"
#include "qxseams.h"

struct ExtCodeLogSeams {
    // One loader event for the library name (lib: its handle, when loaded).
    void (*log)(ExtCodeLogEvent event, const char* name, pl::HMODULE lib);
};
// Least table: nothing is logged.
extern QXSeam<ExtCodeLogSeams> gExtCodeLogSeams;
