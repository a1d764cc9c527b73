// Application start and end, as external code calls them.
//
// Manager start-up and exit: the ordered start of every manager module
// (MGInit), the start and stop events that hand control to the application
// and take it back, the application's quit (MGQuit) and the ordered exit
// (MGExit); the launch arguments, the initialised flag and the exit code.
//
//     MGInit(&argc, argv);          // modules up; "--" and what follows hidden
//     MGSendStartEvent(false);      // the application initialises, calls MGQuit
//     WMainLoop(1, 1);              // until WQuit
//     MGSendStopEvent();
//     MGExit();                     // modules down, leftover handles reported
//
// MGMain (mgmain.h) runs exactly this around the target preparation.
#pragma once

#include "qxexport.h"
#include "qxtypes.h"

extern "C" {

QX_EXPORT MgErr MGInit(int32* argc, char** argv);
QX_EXPORT MgErr MGStart(void);
QX_EXPORT int32 MGExit(void);
QX_EXPORT void MGQuit(int32 code);
QX_EXPORT void MGLaunchArgsGet(int32* count, char*** list);
QX_EXPORT MgErr GetLaunchArgs(int32 argc, char** argv);
QX_EXPORT int32 MGSyncHook(void);

} // extern "C"
