// The quit sequence, the start-up VIs ("AutoLaunchVIs"), the opening of
// launch documents and of the top-level VIs of an archive, the menu commands
// a target without a display still receives, the plug-in VIs, and the
// exported entries FindVIByName, CreateQXClassInstance, InstallFDFilter,
// InstallQuitNotification, DbgPrintf and DbgPrintfv.
//
// Two seams stand for services of other modules:
//  - opening a VI file (the VI loader: find the file, LoadInstrument); the
//    default reports that VI loading is not available and answers 53. The
//    loader installs itself with AppSetOpenVIProc.
//  - running a VI (the execution system's TargetExecRun); the default
//    records the request and answers 0.
// Everything runs on the main thread except QuitNodeCallback (any thread;
// it only posts) and the exported constructors.
#pragma once

#include <cstdarg>

#include "qxapi/occur.h"
#include "qxapi/paths.h"
#include "qxapi/window.h"
#include "qxexport.h"
#include "qxsource/exec/eventrec.h"
#include "qxtypes.h"

class VIRec;

// The open flags of OpenInstrument (kOpenShowBusy, kOpenRun, ...).
#include "qxsource/vi/viopen.h"

// The VI loader's open: the VI file at path (absolute) into memory; *vi the
// VI. Returns 0 or the load error.
using AppOpenVIProc = MgErr (*)(Path path, int32 openFlags, int32 openMode, VIRec** vi);
void AppSetOpenVIProc(AppOpenVIProc proc); // null restores the default
AppOpenVIProc AppGetOpenVIProc();          // null: the default
// The execution system's run of a loaded VI (TargetExecRun).
using AppRunVIProc = MgErr (*)(VIRec* vi);
void AppSetRunVIProc(AppRunVIProc proc); // null restores the default
AppRunVIProc AppGetRunVIProc();          // null: the default
// The run requests the default seam recorded (VI names), oldest first.
int32 AppRunRequestCount();
const char* AppRunRequestName(int32 index);
void AppClearRunRequests();

// OpenInstrument as this module uses it: opens through the loader seam and,
// with kOpenRun, runs through the execution seam.
MgErr AppOpenInstrument(Path path, int32 openFlags, int32 openMode, VIRec** vi);

void QuitApplication(bool askUser, bool force);
// Flags of the quit sequence.
bool AppQuitInProgress();
bool AppQuitRetryPending();
bool AppProgrammaticQuit();
// Fired when a quit is cancelled or cannot complete (0 until first use).
Occurrence AppQuitOccurrence();
// Services the quit consults: the host connection's quit notice (-1 ends
// the quit; default 1), the quit plug-in's answer (default: no plug-in).
using AppQuitNoticeProc = int32 (*)();
void AppSetQuitNoticeProc(AppQuitNoticeProc proc);
// Releases the quit occurrence and the notification list (shutdown, tests).
void AppQuitReset();

// The application close event: source 0, registration kind 1 (the
// application), type 0x4000001A. A quit that asks the user hands itself to
// the handlers registered for it instead of ending the engine.
constexpr int32 kAppCloseEventType = 0x4000001A;
constexpr int32 kAppEventSource = 0;
constexpr int32 kAppEventKind = 1;
// Its event information: the event header, then the programmatic-quit flag.
class ApplicationEventInfo : public QXEvent {
public:
    ApplicationEventInfo(uInt32 time, int32 type, bool programmaticQuit);
    // The data is the record itself after its class word (the header and
    // the flag byte).
    void* Data() override { return &mHdr; }
    QXEvent* Clone() const override;
    uInt8 mProgrammaticQuit;
};

void QuitNodeCallback();
void AutoLaunchVIs(int32, int32, int32, int32);
// Opens the members of the VI library archive at path (null: the built
// application's own file) that are marked top level: 0 when one opened; 2
// when a member's path cannot be made; 43 when none opened (a built
// application shows the alert of string list 14545 item 10 or 11; otherwise
// the locate dialog, which cancels on this target).
MgErr OpenTopLevelVIsOfFile(Path path, int32 openFlags);
// A built application: one whose application file (token 242) is open.
bool AppIsBuiltApplication();
int32 DoMenuCommand(int32 menu, WindowRef window, int32 item, VIRec* vi);
MgErr RunPluginVI(int32 index, VIRec** viOut, bool call, int32 ignored, int32* answerOut);

// The launch documents: one open-document event (path, open flags, open
// mode), and the end of them.
void AppOpenDocument(Path path, int32 openFlags, int32 openMode);
void AppEndOfLaunchDocuments();

extern "C" {
QX_EXPORT MgErr InstallQuitNotification(Occurrence occ, Bool32 add, Occurrence* quitOccOut);
QX_EXPORT VIRec* FindVIByName(ConstPStr name);
QX_EXPORT void* CreateQXClassInstance(int32 classId, void* arg);
QX_EXPORT MgErr InstallFDFilter(void);
QX_EXPORT int32 DbgPrintf(const char* format, ...);
QX_EXPORT int32 DbgPrintfv(const char* format, va_list args);
}

// The class constructors of the component core that CreateQXClassInstance
// answers with (null until that core is part of the engine: the answer is
// then null, as for an unknown id).
using AppClassMaker = void* (*)(int32 classId, void* arg);
void AppSetClassMaker(AppClassMaker maker);
