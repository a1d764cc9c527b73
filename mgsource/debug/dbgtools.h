// Debug reports: DPrintf, internal warnings, DWarn and DAbort; the exported
// DB... family for external code; failure logs with a call stack; the two
// generations of debug log files.
//
// Every module reports through a site (source file, line, module tag,
// severity) and a printf-like message, formatted by the engine's printf
// ("%p" is a short string, "%s" a C string):
//
//     DPrintf("turning memory checking %s", "on");
//     DWarn("bad ThThread in ThThreadGetIndex()");
//     DWarnInternal("...");                      // DWarn or DPrintf by "promoteDWarnInternals"
//     DAbort("Wait for single object failed");   // ends the process, code 1
//
// Reports reach the console only while "debugging" is on. DPrintfs and
// DWarns go to the current debug log "<launch>_<version>__cur.txt" in the
// temporary folder within per-kind limits and skip lists; DWarns and DAborts
// also raise an alert (a console line). A DAbort always ends the process
// with exit code 1.
#pragma once

#include <cstdarg>

#include "qxapi/debug.h"
#include "qxexport.h"
#include "qxtypes.h"

class CallStack;
class StringOutput;
class LStrOutput;
struct PathRec;

enum DbgSeverity : int32 {
    kDbgPrintf = 0,
    kDbgInternal = 1, // becomes a DWarn or a DPrintf when the site is built
    kDbgWarn = 2,
    kDbgAbort = 3,
};

struct DbgPrintfSite {
    const char* file;
    int32 line;
    const char* module;
    int32 severity;

    DbgPrintfSite(const char* file, int32 line, const char* module, int32 severity);
    // Formats and emits the report; format may be null (empty message).
    void Printf(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void VPrintf(const char* format, va_list args) const;
    // A notice for whoever runs the engine: printed on the console and
    // written to the debug log whatever the switches and limits, handed to
    // the report hook at the site's severity, and raising no alert. At most
    // 1023 characters.
    void Notice(const char* format, ...) const __attribute__((format(printf, 2, 3)));
};

#define QX_DBG_SITE(sev) DbgPrintfSite(__FILE__, __LINE__, "", (sev))
#define DPrintf(...) QX_DBG_SITE(kDbgPrintf).Printf(__VA_ARGS__)
#define DWarnInternal(...) QX_DBG_SITE(kDbgInternal).Printf(__VA_ARGS__)
#define DWarn(...) QX_DBG_SITE(kDbgWarn).Printf(__VA_ARGS__)
#define DAbort(...) QX_DBG_SITE(kDbgAbort).Printf(__VA_ARGS__)
// A warning the user must see and can act on (a service that could not
// start, and why): see DbgPrintfSite::Notice.
#define DNotice(...) QX_DBG_SITE(kDbgWarn).Notice(__VA_ARGS__)

// A developer assertion site: Printf prints "DevAssert \"%s\" line %ld: %p"
// (file, line, message) through DBPrintf; nothing once a DAbort is exiting.
struct DevAssertSite {
    const char* file;
    const char* module;
    int32 line;
    int32 value;

    DevAssertSite(const char* file, int32 line, const char* module, int32 value);
    int32 Printf(const char* format, ...) const __attribute__((format(printf, 2, 3)));
};

// The "debugging" switch: reports go to the console only while it is on.
void DbgSetDebugging(bool on);
bool DbgGetDebugging();

// Every report, whatever the switches, is also handed to the table of
// gDbgReportSeams (mgsource/debug/dbgreportseams.h) when one is installed.

// The exported DB... family is declared in qxapi/debug.h.

// Start and end, called by manager start-up and exit. DbgInit reads
// "debugging", rotates the debug logs and opens the current one, loads the
// skip lists and limits, and makes the mirror. DbgExit drops the mirror;
// DbgCloseLog (the last step of exit) closes the log and frees the lists.
// All idempotent.
MgErr DbgInit();
void DbgLateInit();
void DbgExit();
void DbgCloseLog();
void DbgDisposeMessageTexts();

// The four switches application initialisation reads ("DWarnDialog",
// "DWarnDialogMultiple", "DWarnLogging", "DPrintfLogging"); all off until
// then. InitDebugReportSettings reads them through the preference file.
void DbgSetReportSwitches(bool dwarnDialog, bool dwarnDialogMultiple, bool dwarnLogging, bool dprintfLogging);
void InitDebugReportSettings();
// The application's version text (a short string) for log names and texts.
void DbgSetAppVersion(ConstPStr version);
// The launch name for log names; by default the program's file name without
// folder and extension.
void DbgSetLaunchName(const char* name);
// InternalDebugging: the default of "promoteDWarnInternals" and the choice
// between StopHere (on, the default) and exit after an internal error.
void DbgSetInternalDebugging(bool on);
bool DbgGetInternalDebugging();

// A report's alert is a console line as WAlert's on this target: "Error
// Message =%s\n", and a debugger break when mayContinue is 0.

// The mirror sink ("DPrintf Mirroring On"): console texts are kept in it
// while it is enabled. Null before DbgInit or when it could not be made.
LStrOutput* DbgGetMirror();
// Runs use(mirror, arg) under the debug lock, so that no report writes the
// mirror meanwhile; mirror is null when there is none. Reports raised inside
// are dropped. Answers what use answers.
using DbgMirrorUse = MgErr (*)(LStrOutput* mirror, void* arg);
MgErr DbgUseMirror(DbgMirrorUse use, void* arg);

// Counters of this run (they never decrease) and the console count.
int32 DbgDWarnsLogged();
int32 DbgDPrintfsLogged();
int32 DbgConsoleCount();
// The current and previous debug log names as drive paths ("" before
// DbgInit).
const char* DbgCurrentLogName();
const char* DbgPreviousLogName();

// Failure-log pieces, also used by other modules.
void WriteCallStack(const CallStack& stack, StringOutput* sink);
void WriteFailureLogHeader(StringOutput* sink, ConstPStr description, const char* rcs);
// The failure text, the version-control text (null: "unspecified"), and
// whether it goes to "Quorvex_Failure_Log.txt" (else to DPrintf reports).
void WriteFailureLog(ConstPStr message, const char* rcs, bool toFile);
void DumpCurrentThreadState();
void DbgInternalError(ConstPStr text, const char* rcs, bool toFile);
// Sets the exiting flag, flushes the log and ends the process with code 1.
[[noreturn]] void DbgAbortExit();
// The failure log is started afresh once it reaches this size.
constexpr int32 kFailureLogMaxBytes = 1 << 20;
