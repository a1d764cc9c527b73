// Debug reports. Owns the "debugging" switch, the report hook and the
// emission of reports; calls nothing but the C library, so that every other
// module, the memory manager and the thread manager included, may report.
//
// Reports of one thread are serialised by the report lock; a report raised
// by a thread while it is already emitting one is dropped, so that emission
// may itself report without deadlock.

#include "mgsource/dbgtools.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

std::mutex gReportLock;
bool gDebugging = false;
DbgReportHook gHook = nullptr;
void* gHookUser = nullptr;
int32 gConsoleCount = 0;
thread_local bool tInReport = false;

const char* SeverityName(int32 severity) {
    switch (severity) {
    case kDbgPrintf: return "DPrintf";
    case kDbgWarn: return "DWarn";
    case kDbgAbort: return "DAbort";
    default: return "Unknown";
    }
}

void DumpToScreen(const char* text) {
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

DbgPrintfSite::DbgPrintfSite(const char* f, int32 l, const char* m, int32 s) : file(f), line(l), module(m), severity(s) {
    // Internal warnings count as DWarns while the engine debugs itself.
    if (severity == kDbgInternal) severity = kDbgWarn;
}

void DbgPrintfSite::Printf(const char* format, ...) const {
    va_list args;
    va_start(args, format);
    VPrintf(format, args);
    va_end(args);
}

void DbgPrintfSite::VPrintf(const char* format, va_list args) const {
    if (tInReport) return;
    char message[256] = "";
    if (format) std::vsnprintf(message, sizeof message, format, args);

    std::unique_lock lock(gReportLock);
    tInReport = true;
    if (gHook) gHook(severity, file, line, message, gHookUser);
    if (gDebugging || severity == kDbgAbort) {
        if (severity == kDbgPrintf) {
            DumpToScreen(message);
        } else {
            char composed[600];
            std::snprintf(composed, sizeof composed, "%s(%d) : %s: %s", file ? file : "", int(line),
                          SeverityName(severity), message);
            DumpToScreen(composed);
        }
        ++gConsoleCount;
    }
    if (severity == kDbgAbort) {
        std::fflush(nullptr);
        std::_Exit(1);
    }
    tInReport = false;
}

void DbgSetDebugging(bool on) {
    std::lock_guard lock(gReportLock);
    gDebugging = on;
}

bool DbgGetDebugging() {
    std::lock_guard lock(gReportLock);
    return gDebugging;
}

void DbgSetReportHook(DbgReportHook hook, void* user) {
    std::lock_guard lock(gReportLock);
    gHook = hook;
    gHookUser = user;
}

int32 DBPrintf(const char* format, ...) {
    if (!format || tInReport) return 0;
    std::unique_lock lock(gReportLock);
    if (!gDebugging) return 0;
    char text[4097];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    tInReport = true;
    DumpToScreen(text);
    tInReport = false;
    return ++gConsoleCount;
}

MgErr DbgInit() { return kMgErrNone; }

void DbgExit() {}
