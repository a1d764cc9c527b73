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

// The module's file name with its last component in long form, into buf
// (size bytes); the length.
int32 GetModuleLongFileName(void* module, char* buf, int32 size);

// The launch name from a module file name: the text less its last four
// characters (the extension and its dot), after its last backslash. A text
// of four characters or fewer gives the empty name.
void MGBuildLaunchName(const char* fileName, int32 length, char* out, int32 size);
// The launch name MGMain built ("" before).
const char* MGLaunchName();
