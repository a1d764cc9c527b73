// The program's way into the engine: the one call that runs it and the few
// settings the program makes before and after.
//
//     AppSetProxyDoorbell(true);
//     int result = AppMain(argc, argv, &hostSide);   // or null: a host side
//                                                    // started elsewhere
//     AppStopProxy();
//
// AppRequestQuit (appinit.h) asks a running engine to quit from any thread.
// Main thread only, except AppRequestQuit.
#pragma once

#include "qxsource/app/targethostseams.h"

// Installs every seam, and hostSide (how the host side of the RT proxy starts
// in this process; null: it is started elsewhere), runs the manager (MGMain)
// until the application quits, and removes them again; answers MGMain's exit
// code. hostSide stays valid until AppMain returns.
int AppMain(int argc, char** argv, const TargetHostSeams* hostSide);
// Whether the engine's side of the RT proxy rings the other side's doorbell
// (else it only polls). Before AppMain.
void AppSetProxyDoorbell(bool on);
// Stops the RT proxy's threads after AppMain (on the controller they run until
// the process ends).
void AppStopProxy();
