// The program's entries, as external code calls them.
//
// The manager's main entry: target preparation, start-up, the start event,
// the main loop until the application quits, the stop event and exit.
//
//     int main(int argc, char** argv) { return MGMain(argc, argv); }
//
// Also the launch name (the program's file name without folder and
// extension) and the version answers for external code.
#pragma once

#include "qxexport.h"
#include "qxtypes.h"

extern "C" {

// Runs the engine until the application quits. Returns the pre-
// initialisation's or start-up's error when either fails, otherwise the
// application's exit code (the first non-zero MGQuit code, 0 when none).
QX_EXPORT int32 MGMain(int32 argc, char** argv);
// The same entry under the two version marker names external tools look for.
QX_EXPORT int32 VERSION_ETS__1010(int32 argc, char** argv);
QX_EXPORT int32 VERSION_QX__70b61(int32 argc, char** argv);

// The kernel's version word with bit 31 set.
QX_EXPORT uInt32 QX_STDCALL GetVersion(void);

} // extern "C"
