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

#include "mgsource/main/window.h"
#include "qxapi/mginit.h"
#include "qxexport.h"
#include "qxtypes.h"

// What the application records for the manager layer (MGInitAppGlobals of
// the application): its main event handler (installed for window -2 just
// before the start event), its name (the preference section) and version
// text (debug log names and headers).
struct MGAppGlobals {
    WEventHandler eventHandler = nullptr;
    char appName[32] = {};
    uChar appVersion[256] = {}; // short string
};
void MGRecordAppGlobals(const MGAppGlobals& globals);
const MGAppGlobals& MGGetAppGlobals();

// Data layout of an open-document event (kind -18) posted for a launch
// argument: the path handle (owned by the event: its handler, or the drain
// at exit, disposes it), the modifiers (8 for "-n"/"/n", else 0) and -2.
constexpr int32 kMGOpenDocPath = 0;
constexpr int32 kMGOpenDocModifiers = 1;
constexpr int32 kMGOpenDocTail = 2;
constexpr int32 kMGOpenDocModifierFlag = 8;

// One-time pre-initialisation: operating-system version, memory manager,
// event queue, manager mutex. 0 at once when done already.
MgErr MGPreInit();
bool MGPreInitialised();

// The start event {-143, window -2}: returns the exit code at once when the
// application is initialised already; otherwise installs the application's
// handler for window -2 and sends the event (synchronously: WSendEvent, then
// queued -143 events purged, result the exit code) or posts it (with merging,
// key 1; result the post's).
MgErr MGSendStartEvent(bool posted);
// The stop event {-144, window -2}, sent only while the application is
// initialised; clears the flag.
void MGSendStopEvent();

// The initialised flag, the exit code and the initialisation count.
bool MGIsInitialised();
int32 MGExitCode();
int32 MGInitCount();

// The program's module handle (stored by MGMain before MGInit).
void MGSetModuleHandle(void* module);
void* MGGetModuleHandle();

// Operating-system version as read by the pre-initialisation.
struct MGOSVersion {
    uInt8 major;
    uInt8 minor;
    bool ntFamily;
};
MGOSVersion MGGetOSVersion();
