// Debug reports: DPrintf, internal warnings, DWarn and DAbort.
//
// Every module reports through a site (source file, line, module tag,
// severity) and a printf-like message:
//
//     DPrintf("turning memory checking %s", "on");
//     DWarn("bad ThThread in ThThreadGetIndex()");
//     DAbort("Wait for single object failed");   // ends the process, code 1
//
// Reports reach the console only while "debugging" is on; a DAbort always
// ends the process with exit code 1.
#pragma once

#include <cstdarg>

#include "qxexport.h"
#include "qxtypes.h"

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
};

#define QX_DBG_SITE(sev) DbgPrintfSite(__FILE__, __LINE__, "", (sev))
#define DPrintf(...) QX_DBG_SITE(kDbgPrintf).Printf(__VA_ARGS__)
#define DWarnInternal(...) QX_DBG_SITE(kDbgInternal).Printf(__VA_ARGS__)
#define DWarn(...) QX_DBG_SITE(kDbgWarn).Printf(__VA_ARGS__)
#define DAbort(...) QX_DBG_SITE(kDbgAbort).Printf(__VA_ARGS__)

// The "debugging" switch: reports go to the console only while it is on.
void DbgSetDebugging(bool on);
bool DbgGetDebugging();

// Every report, whatever the switches, is also handed to this hook when one
// is installed (null removes it). Tests capture reports through it; it runs
// under the debug lock and must not report.
using DbgReportHook = void (*)(int32 severity, const char* file, int32 line, const char* message, void* user);
void DbgSetReportHook(DbgReportHook hook, void* user);

extern "C" {
// Console print of a formatted text while "debugging" is on; the console
// count after printing, 0 when nothing was printed.
QX_EXPORT int32 DBPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
}

// Start and end, called by manager start-up and exit.
MgErr DbgInit();
void DbgExit();
