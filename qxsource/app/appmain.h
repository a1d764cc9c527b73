// The program's way into the engine: the one call that runs it and the few
// settings the program makes before and after.
//
//     AppSetHostSideStart(&start);   // or none: a host side started elsewhere
//     AppSetProxyDoorbell(true);
//     int result = AppMain(argc, argv);
//     AppStopProxy();
//
// AppRequestQuit (appinit.h) asks a running engine to quit from any thread.
// Main thread only, except AppRequestQuit.
#pragma once

#include "qxsource/app/rttarget.h"

// Installs every seam, runs the manager (MGMain) until the application quits,
// and removes the seams again; answers MGMain's exit code.
int AppMain(int argc, char** argv);
// How the host side of the RT proxy starts in this process (null: it is
// started elsewhere). Before AppMain.
void AppSetHostSideStart(TargetHostSideStart start);
// Whether the engine's side of the RT proxy rings the other side's doorbell
// (else it only polls). Before AppMain.
void AppSetProxyDoorbell(bool on);
// Stops the RT proxy's threads after AppMain (on the controller they run until
// the process ends).
void AppStopProxy();
