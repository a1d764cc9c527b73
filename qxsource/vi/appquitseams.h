// The quit sequence, which the application provides (qxsource/app/appquit.h):
// QuitApplication (appquit.h) runs it. The open and run of a VI for the
// application (AppOpenInstrument): the VI loader's open and the execution
// system's run, which the application provides once its execution system
// has started.
#pragma once

#include "qxapi/paths.h"
#include "qxseams.h"
#include "qxtypes.h"

class VIRec;

struct AppQuitSeams {
    // Runs the quit sequence (askUser: a handler of the application close
    // event may decide; force: it may not).
    void (*quit)(bool askUser, bool force);
};
// Least table: no application to quit; the request is reported and nothing
// quits.
extern QXSeam<AppQuitSeams> gAppQuitSeams;

struct AppOpenSeams {
    // The VI file at path (absolute) into memory; *vi the VI. Returns 0 or
    // the load error.
    MgErr (*openVI)(Path path, int32 openFlags, int32 openMode, VIRec** vi);
    // The run of a loaded VI (TargetExecRun).
    MgErr (*runVI)(VIRec* vi);
};
// Least table: VI loading is not available (reported; 53), and a run is
// only recorded (AppRunRequestName) and answers 0.
extern const AppOpenSeams kAppOpenSeamsLeast;
extern QXSeam<AppOpenSeams> gAppOpenSeams;
