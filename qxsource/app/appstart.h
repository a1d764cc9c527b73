// Application start-up and shutdown: InitApp and AppShutdown with their
// fixed orders of module steps, the start and stop events, the
// application-initialised flag and LogFileHasBeenSaved.
//
//     start event -> AppStartEvent: InitApp; on success the memory
//                    reclaimer, the start-up VIs, the initialised flag;
//                    always MGQuit(error)
//     stop event  -> AppStopEvent: flag cleared, cleanup procedures,
//                    settings written back (after a good start), AppShutdown
//
// Every step is a named entry of a table; the steps of modules that are not
// part of this engine yet have no routine and answer 0 until the issue that
// builds the module writes its routine into the table here (the modules
// below never reach up to change a step). AppSetStep replaces a step's
// routine for tests. Only the steps the order marks as failing end the
// start-up; the shutdown runs every step. Every step is idempotent: a
// module's init after a partial start, or its uninit after none, is
// harmless.
//
// Main thread only.
#pragma once

#include "qxapi/paths.h"
#include "qxexport.h"
#include "qxtypes.h"

class VIRec;

// One step: its name and routine (null: nothing to do).
using AppStepProc = MgErr (*)();

// Replaces the routine of a named start-up or shutdown step (null restores
// the built-in one); false when no step has that name. For tests.
bool AppSetStep(const char* name, AppStepProc proc);
// Restores every step.
void AppResetSteps();
// Each step's name goes to gAppStepSeams (appstepseams.h) just before it
// runs; tests record the orders with it.
// The phases of the steps: InitApp, the stop event before the write-back,
// AppShutdown, and the services other sequences call by name (the quit's
// server stops).
enum AppPhase : int32 { kAppPhaseStart, kAppPhaseStop, kAppPhaseShutdown, kAppPhaseService };
// Runs the first step of that name (traced like the others); 0 when there
// is no routine, 1 when there is no such step.
MgErr AppRunNamedStep(const char* name);
// The names of a phase's steps in order.
int32 AppStepCount(AppPhase phase);
const char* AppStepName(AppPhase phase, int32 index);
bool AppStepFailing(AppPhase phase, int32 index);

MgErr InitApp();
void AppShutdown();
// The former name of the shutdown.
inline void ShutdownApp() {
    AppShutdown();
}

void AppStartEvent();
void AppStopEvent();
// The application-initialised flag (set after a good start, cleared by the
// stop event).
bool AppInitialised();

extern "C" {
// Sets the log-saved word of this module's debug record.
QX_EXPORT void LogFileHasBeenSaved(void);
}
// The word (1 once set); it lives as long as the process. Clear puts it
// back to 0, for tests that start the application again in one process.
int32 AppLogFileSaved();
void AppClearLogFileSaved();

// The application's open and run of a VI (its table of gAppOpenSeams, see
// qxsource/vi/appquitseams.h): the loader's open and the execution system's
// run once the execution system's step has run, the least table's answers
// before and after.
MgErr AppStartedOpenVI(Path path, int32 openFlags, int32 openMode, VIRec** vi);
MgErr AppStartedRunVI(VIRec* vi);
