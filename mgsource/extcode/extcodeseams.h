// What the external-code loader (extcode.h) asks of the floors above it: the
// engine's name tables that are not ELF symbols (the WinSock entry points of
// the RT proxy, the desktop substitutes) and the application's temporary
// folder. The composition root installs them (qxseams.h).
#pragma once

#include "qxapi/paths.h"
#include "qxseams.h"
#include "qxtypes.h"

struct ExtCodeSeams {
    // The address exported under a WinSock name, plain or decorated; null
    // when none. Tried first, so that the C library never answers for it.
    void* (*winSockExport)(const char* name);
    // The address of a desktop substitute by name; null when none.
    void* (*stubExport)(const char* name);
    // The application's temporary folder into p; an error when it has none
    // (the loader then asks the file manager).
    MgErr (*tempDir)(Path p);
};
// Least table: no names (external code binds only to the program's own
// exported symbols) and no temporary folder of the application.
extern QXSeam<ExtCodeSeams> gExtCodeSeams;
