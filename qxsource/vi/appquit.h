// The quit state the other modules consult, the opening of a VI through
// the loader and execution seams, and the exported entries FindVIByName,
// CreateQXClassInstance, InstallQuitNotification, InstallFDFilter,
// DbgPrintf and DbgPrintfv. The quit sequence, the start-up VIs, the launch
// documents, the menu commands and the plug-in VIs are the application's
// (qxsource/app/appquit.h); QuitApplication runs the installed sequence
// (appquitseams.h).
//
// Opening a VI file (the VI loader) and running it (the execution system's
// TargetExecRun) go through gAppOpenSeams (appquitseams.h): until the
// application provides them, an open reports that VI loading is not
// available and answers 53, and a run is recorded and answers 0.
// Everything runs on the main thread except QuitNodeCallback (any thread;
// it only posts) and the exported constructors.
#pragma once

#include <cstdarg>

#include "qxapi/occur.h"
#include "qxapi/paths.h"
#include "qxapi/window.h"
#include "qxexport.h"
#include "qxtypes.h"

class VIRec;

// The open flags of OpenInstrument (kOpenShowBusy, kOpenRun, ...).
#include "qxsource/vi/viopen.h"

// The run requests the least open table recorded (VI names), oldest first.
int32 AppRunRequestCount();
const char* AppRunRequestName(int32 index);
void AppClearRunRequests();

// OpenInstrument as this module uses it: opens through gAppOpenSeams and,
// with kOpenRun, runs through it.
MgErr AppOpenInstrument(Path path, int32 openFlags, int32 openMode, VIRec** vi);

// Runs the application's quit sequence (askUser: a handler of the
// application close event may decide; force: it may not).
void QuitApplication(bool askUser, bool force);
// Flags of the quit sequence.
bool AppQuitInProgress();
bool AppQuitRetryPending();
bool AppProgrammaticQuit();
// Set by the quit sequence.
void AppNoteQuitInProgress(bool on);
void AppNoteQuitRetryPending(bool on);
void AppNoteProgrammaticQuit(bool on);
// Fired when a quit is cancelled or cannot complete (0 until first use).
Occurrence AppQuitOccurrence();
// The parties registered with InstallQuitNotification are told of the
// quit: false when there are none.
bool AppNotifyQuitParties();
// Fires the quit occurrence (a quit that was cancelled or cannot complete).
void AppFireQuitOccurrence();
// Releases the quit occurrence and the notification list (shutdown, tests).
void AppQuitReset();

// The application close event: source 0, registration kind 1 (the
// application), type 0x4000001A. A quit that asks the user hands itself to
// the handlers registered for it instead of ending the engine.
constexpr int32 kAppCloseEventType = 0x4000001A;
constexpr int32 kAppEventSource = 0;
constexpr int32 kAppEventKind = 1;
// Its event information is ApplicationEventInfo (exec/appcloseevent.h).

void QuitNodeCallback();
// A built application: one whose application file (token 242) is open.
bool AppIsBuiltApplication();

extern "C" {
QX_EXPORT MgErr InstallQuitNotification(Occurrence occ, Bool32 add, Occurrence* quitOccOut);
QX_EXPORT VIRec* FindVIByName(ConstPStr name);
QX_EXPORT void* CreateQXClassInstance(int32 classId, void* arg);
QX_EXPORT MgErr InstallFDFilter(void);
QX_EXPORT int32 DbgPrintf(const char* format, ...);
QX_EXPORT int32 DbgPrintfv(const char* format, va_list args);
}

// CreateQXClassInstance answers with the component core's class
// constructors (gAppClassSeams, appclassseams.h).
