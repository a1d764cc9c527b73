// The manager's main entry: target preparation, start-up, the start event,
// the main loop until the application quits, the stop event and exit.
//
//     int main(int argc, char** argv) { return MGMain(argc, argv); }
//
// Also the launch name (the program's file name without folder and
// extension) and the version answers for external code.
#pragma once

#include "qxapi/mgmain.h"
#include "qxexport.h"
#include "qxtypes.h"

// The module's file name with its last component in long form, into buf
// (size bytes); the length.
int32 GetModuleLongFileName(void* module, char* buf, int32 size);

// The launch name from a module file name: the text less its last four
// characters (the extension and its dot), after its last backslash. A text
// of four characters or fewer gives the empty name.
void MGBuildLaunchName(const char* fileName, int32 length, char* out, int32 size);
// The launch name MGMain built ("" before).
const char* MGLaunchName();
