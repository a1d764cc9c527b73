// Debug reports as external code calls them: console prints, trace lines,
// failure reports and the debug log's path.
#pragma once

#include "qxexport.h"
#include "qxtypes.h"

struct PathRec;

extern "C" {
// Console print of a formatted text while "debugging" is on (and once the
// thread manager runs); the console count after printing, 0 when nothing
// was printed.
QX_EXPORT int32 DBPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The formatted text in a buffer of the calling thread (valid until its
// next DBSPrintf) while "debugging" is on; otherwise "".
QX_EXPORT const char* DBSPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Trace lines "file(line) :" + "I: " / "W: " / "E: " + message (plain text,
// not a format) while "debugging" is on; a null or empty file prints the
// bare message. DBError first prints the message as a DevAssert. All 0.
QX_EXPORT int32 DBTrace(const char* file, int32 line, const char* message);
QX_EXPORT int32 DBWarn(const char* file, int32 line, const char* message);
QX_EXPORT int32 DBError(const char* file, int32 line, const char* message);
// Failure reports: the console notice, the alert, the failure log with a
// call stack, then StopHere (InternalDebugging on) or exit code 1.
// DBMgErr does nothing and answers 0 for error 0, else 1.
QX_EXPORT MgErr DBFail(const char* file, int32 line, const char* message);
QX_EXPORT int32 DBMgErr(const char* file, int32 line, MgErr err, const char* message, const char* rcs);
QX_EXPORT int32 DBAssert(const char* file, int32 line, const char* message, const char* rcs);
// Sets path (a Path handle) to the previous debug log
// "<TMPDIR>\<launch>_<version>__log.txt"; 1 for a null path.
QX_EXPORT MgErr GetLogFilePath(PathRec** path);
// Prints "%s\n" on the console (and to the host when a host printer is
// set); a text over 4096 characters is replaced by an error text.
QX_EXPORT void _DumpToScreen(const char* text);
// Requests a debugger break, then the DPrintf "StopHere: %s". Returns 0.
QX_EXPORT int32 StopHere(const char* text);
}
