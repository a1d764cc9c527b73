// The manager's main entry. Owns the launch name. MGMain runs the target
// preparation and the application's globals (both the application's, see
// qxsource/rttarget.h and qxsource/appinit.h), the manager start and exit of
// mginit.cpp, the start and stop events and the outermost main loop.
//
// Runs on the main thread only; no locks of its own.
#include "mgsource/main/mgmain.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/main/mginit.h"
#include "mgsource/main/window.h"
#include "mgsource/threads/mgappseams.h"
#include "mgsource/threads/thread.h"
#include "platform/files.h"
#include "platform/sysinfo.h"
#include "qxdoorbell.h"

namespace {

constexpr int32 kLaunchNameSize = 260;
char gLaunchName[kLaunchNameSize] = "";

} // namespace

void MGBuildLaunchName(const char* fileName, int32 length, char* out, int32 size) {
    if (!out || size <= 0) return;
    out[0] = 0;
    if (!fileName || length <= 0) return;
    // The extension and its dot are cut; a text shorter than that leaves
    // nothing rather than reaching before the buffer.
    int32 cut = length > 4 ? length - 4 : 0;
    // The last backslash among the first length-5 characters; what follows
    // it is the name.
    int32 start = 0;
    for (int32 i = 0; i < cut - 1; ++i)
        if (fileName[i] == '\\') start = i + 1;
    int32 n = cut - start;
    if (n > size - 1) n = size - 1;
    std::memcpy(out, fileName + start, size_t(n));
    out[n] = 0;
}

const char* MGLaunchName() {
    return gLaunchName;
}

int32 GetModuleLongFileName(void* module, char* buf, int32 size) {
    if (!buf || size <= 0) return 0;
    int32 len = int32(pl::GetModuleFileNameA(static_cast<pl::HMODULE>(module), buf, pl::DWORD(size)));
    if (len <= 0 || len >= size) return len;
    // The kernel has no GetLongPathNameA: the long form of the last component
    // is the name the directory search finds.
    pl::WIN32_FIND_DATAA found{};
    pl::HANDLE search = pl::FindFirstFileA(buf, &found);
    if (search == pl::INVALID_HANDLE_VALUE) return len;
    pl::FindClose(search);
    char* slash = std::strrchr(buf, '\\');
    int32 folder = slash ? int32(slash - buf) + 1 : 0;
    int32 nameLen = int32(std::strlen(found.cFileName));
    if (folder + nameLen >= size) return len;
    std::memcpy(buf + folder, found.cFileName, size_t(nameLen) + 1);
    return folder + nameLen;
}

namespace {

// QX_ENGINE_TRACE=file records the hand-over trace (include/qxdoorbell.h)
// from the start of the manager to the end of its main loop and writes it
// to the file, one step a line: nanoseconds, point, value, thread. For
// benchmarks that follow a request through the engine from outside; off
// (and costing nothing) without it.
constexpr uint32_t kTraceSteps = 1u << 21;

const char* TracePath() {
    const char* path = std::getenv("QX_ENGINE_TRACE");
    return path && *path ? path : nullptr;
}

void WriteTrace(const char* path) {
    uint32_t n = 0;
    const QxTraceEvent* ev = QxTraceStop(&n);
    if (!ev) return;
    FILE* f = std::fopen(path, "w");
    if (!f) return;
    for (uint32_t i = 0; i < n; ++i)
        std::fprintf(f, "%llu %u %u %d\n", static_cast<unsigned long long>(ev[i].ns), unsigned(ev[i].point),
                     unsigned(ev[i].value), int(ev[i].tid));
    std::fclose(f);
}

} // namespace

int32 MGMain(int32 argc, char** argv) {
    const char* trace = TracePath();
    if (trace) QxTraceStart(kTraceSteps);
    gMgAppSeams.Now().readTargetSettings();
    if (MgErr err = MGPreInit()) return err;
    void* module = pl::GetModuleHandleA(nullptr);
    MGSetModuleHandle(module);

    char fileName[kLaunchNameSize] = "";
    int32 len = GetModuleLongFileName(module, fileName, kLaunchNameSize);
    if (len <= 6) DWarn("GetModuleFileName failed");
    if (len < 0) len = 0;
    if (len >= kLaunchNameSize) len = kLaunchNameSize - 1;
    MGBuildLaunchName(fileName, len, gLaunchName, kLaunchNameSize);
    DbgSetLaunchName(gLaunchName);
    DPrintf("launchname=%s", gLaunchName);
    gMgAppSeams.Now().initGlobals(gLaunchName);

    // A failed start-up or an application that quits with a code ends the
    // program with that code; the stop event and exit run in every case.
    int32 result = MGInit(&argc, argv);
    if (result == kMgErrNone) {
        if (MGSendStartEvent(false) == 0) WMainLoop(1, 1);
        if (trace) WriteTrace(trace);
        MGSendStopEvent();
        result = MGExitCode();
    }
    MGExit();
    return result;
}

int32 VERSION_ETS__1010(int32 argc, char** argv) {
    return MGMain(argc, argv);
}

int32 VERSION_QX__70b61(int32 argc, char** argv) {
    return MGMain(argc, argv);
}

uInt32 GetVersion(void) {
    return pl::GetVersion() | 0x80000000u;
}
