// Manager start-up and exit. Owns the pre-initialisation flag, the nesting
// count of MGInit/MGExit, the manager mutex, the initialised flag and exit
// code of the application, the launch arguments (one DS pointer block) and
// the application globals recorded for the manager layer.
//
// Calls every manager module's start and end in the fixed orders below, the
// event queue and the main loop's window records (start and stop events,
// launch documents, the drain at exit), and the preference file for the two
// memory switches.
//
// Locking: start and exit run on the main thread. The count changes
// atomically and the first MGInit holds the manager mutex throughout; the
// initialised flag and exit code are atomics because the application's quit
// may be observed from other threads (the event filter, signal handling).
//
// Start order (MGInit), each failing step ending the start with its error:
//    pre-init, count, mutex, launch arguments, manager preference defaults,
//    preference file, call-stack module, "memoryChecking", paths, debug
//    reports, threads (priority table), support (time manager), resources,
//    files, occurrences, window timers, devices, window records, events
//    pending, NC poll, launch documents, external code,
//    "CheckHighWaterMarks".
// Exit order (MGExit, when the count falls to 0):
//    stop event, launch arguments, event-queue drain, devices, NC layer,
//    resources, countdown thread, occurrences, files, support, debug
//    reports, threads, window timers and records, event queue, paths and
//    preference file, manager mutex, application globals hook, memory,
//    debug log.
#include "mgsource/main/mginit.h"

#include <atomic>
#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/debug/qxexcept.h"
#include "mgsource/extcode/device.h"
#include "mgsource/extcode/extcode.h"
#include "mgsource/files/filemgr.h"
#include "mgsource/files/pathmgr.h"
#include "mgsource/main/eventq.h"
#include "mgsource/memory/memory.h"
#include "mgsource/network/connect.h"
#include "mgsource/resources/resource.h"
#include "mgsource/settings/config.h"
#include "mgsource/text/supportinit.h"
#include "mgsource/threads/mgappseams.h"
#include "mgsource/threads/occurmgr.h"
#include "mgsource/threads/thread.h"
#include "platform/sysinfo.h"

namespace {

std::atomic<int32> gPreInitialised{0};
std::atomic<int32> gInitCount{0};
ThMutex gMgrMutex = nullptr;
std::atomic<int32> gInitialised{0};
std::atomic<int32> gExitCode{0};

int32 gLaunchCount = 0;
char** gLaunchList = nullptr; // DS pointer block: pointers, then the strings

void* gModule = nullptr;
MGOSVersion gOSVersion{};
MGAppGlobals gAppGlobals;

// ---- Steps ------------------------------------------------------------------------

void ReadOSVersion() {
    pl::OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (pl::GetVersionExA(&info)) {
        gOSVersion.major = uInt8(info.dwMajorVersion);
        gOSVersion.minor = uInt8(info.dwMinorVersion);
        gOSVersion.ntFamily = info.dwPlatformId == pl::VER_PLATFORM_WIN32_NT;
    }
}

// Stores {argv[0], the arguments after "--"} and hides "--" and what follows
// from the rest of start-up.
MgErr StoreLaunchArgs(int32* argc, char** argv) {
    if (gLaunchList || !argc || *argc <= 0 || !argv) return kMgErrNone;
    int32 n = *argc;
    int32 sep = -1;
    for (int32 i = 0; i < n; ++i) {
        if (argv[i] && std::strcmp(argv[i], "--") == 0) {
            sep = i;
            break;
        }
    }
    int32 count = sep >= 0 ? n - sep : 1;
    // Entry k of the list comes from argv[from(k)].
    auto from = [&](int32 k) { return k == 0 ? 0 : sep + k; };
    int32 bytes = count * int32(sizeof(char*));
    for (int32 k = 0; k < count; ++k) {
        const char* a = argv[from(k)] ? argv[from(k)] : "";
        bytes += int32(std::strlen(a)) + 1;
    }
    auto block = reinterpret_cast<char**>(DSNewPtr(bytes));
    if (!block) return kMgErrMemFull;
    char* text = reinterpret_cast<char*>(block + count);
    for (int32 k = 0; k < count; ++k) {
        const char* a = argv[from(k)] ? argv[from(k)] : "";
        size_t len = std::strlen(a) + 1;
        std::memcpy(text, a, len);
        block[k] = text;
        text += len;
    }
    gLaunchList = block;
    gLaunchCount = count;
    if (sep >= 0) *argc = sep;
    return kMgErrNone;
}

void FreeLaunchArgs() {
    if (gLaunchList) DSDisposePtr(reinterpret_cast<UPtr>(gLaunchList));
    gLaunchList = nullptr;
    gLaunchCount = 0;
}

// Converts a launch argument to a path and posts the open-document event.
MgErr OpenLaunchDoc(const char* arg, bool flag) {
    Path path = nullptr;
    MgErr err = FTextToPath(reinterpret_cast<const uChar*>(arg), int32(std::strlen(arg)), &path);
    if (err != kMgErrNone) {
        DPrintf("couldn't convert arg \"%s\" to file path", arg);
        FDestroyPath(&path);
        return err;
    }
    WEventRec ev{};
    ev.kind = kWEvOpenDoc;
    ev.window = WWindowFromValue(kWAppWindow);
    ev.data[kMGOpenDocPath] = int32(reinterpret_cast<intptr_t>(path));
    ev.data[kMGOpenDocModifiers] = flag ? kMGOpenDocModifierFlag : 0;
    ev.data[kMGOpenDocTail] = -2;
    err = WEventQueueAdd(&ev, 0, kWKeyFirst);
    if (err != kMgErrNone) FDestroyPath(&path); // the event never took it
    return err;
}

// Exit step: every queued event is taken; a -134 for the current window is
// finished, the rest dropped (an open-document event frees its path).
void DrainEventQueue() {
    // The application has stopped: its filter no longer holds events back.
    WEventQueueSetFilter(nullptr);
    WindowRef current = WGetCurrentWindow();
    // Bounded: handling a -134 never posts, so the queue only shrinks.
    for (int32 left = WEventQueueCount() + 1; left > 0; --left) {
        WEventRec ev;
        if (!WEventQueueGet(&ev)) break;
        if (ev.kind == kWEvDestroyed && current && ev.window == current) {
            WSendEvent(&ev);
        } else if (ev.kind == kWEvOpenDoc) {
            Path p = reinterpret_cast<Path>(intptr_t(ev.data[kMGOpenDocPath]));
            if (p) FDestroyPath(&p);
        }
    }
}

} // namespace

// ---- Application globals -------------------------------------------------------

void MGRecordAppGlobals(const MGAppGlobals& globals) {
    gAppGlobals = globals;
}

const MGAppGlobals& MGGetAppGlobals() {
    return gAppGlobals;
}

// ---- Pre-initialisation -----------------------------------------------------------

MgErr MGPreInit() {
    if (gPreInitialised.load()) return kMgErrNone;
    ReadOSVersion();
    if (MgErr err = MemInit()) return err;
    if (MgErr err = WEventQueueInit(1)) return err;
    if (!gMgrMutex) {
        if (MgErr err = ThMutexCreate(&gMgrMutex, nullptr)) return err;
    }
    gPreInitialised.store(1);
    return kMgErrNone;
}

bool MGPreInitialised() {
    return gPreInitialised.load() != 0;
}

// ---- MGInit -----------------------------------------------------------------------

MgErr MGInit(int32* argc, char** argv) {
    if (MgErr err = MGPreInit()) return err;
    if (gInitCount.fetch_add(1) != 0) return kMgErrNone;
    ThMutexLock hold(gMgrMutex);

    if (MgErr err = StoreLaunchArgs(argc, argv)) return err;
    gMgAppSeams.Now().prefBlockInit();
    if (MgErr err = CfgInit()) return err;
    CallStackSetModule(gModule);
    MemSetChecking(CfgReadBool("memoryChecking", MemGetChecking()));
    if (MgErr err = PathMgrInit()) return err;
    if (MgErr err = DbgInit()) return err;
    if (MgErr err = ThInit()) return err;
    if (MgErr err = InitSupport()) return err;
    if (MgErr err = RInitResourceMgr()) return err;
    if (MgErr err = FMInit()) return err;
    if (MgErr err = InitOccurrences()) return err;
    if (MgErr err = WInitTimers()) return err;
    if (MgErr err = DevMgrInit()) return err;
    if (MgErr err = WInitWindows()) return err;
    WNoteEventPending();
    // Not a failing step: without its locks the NC layer refuses its
    // operations later, and the engine runs on.
    NCPollInit();
    if (argc) GetLaunchArgs(*argc, argv);
    if (MgErr err = ExtCodeInit()) return err;
    MemSetCheckHighWaterMarks(CfgReadBool("CheckHighWaterMarks", false));
    return kMgErrNone;
}

MgErr MGStart(void) {
    if (MgErr err = MGInit(nullptr, nullptr)) return err;
    return MGSendStartEvent(true);
}

// ---- Launch documents ---------------------------------------------------------------

MgErr GetLaunchArgs(int32 argc, char** argv) {
    if (!argv) return kMgErrNone;
    for (int32 i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!a) continue;
        if (std::strcmp(a, "--") == 0) break;
        if ((std::strcmp(a, "/n") == 0 || std::strcmp(a, "-n") == 0) && i + 1 < argc && argv[i + 1]) {
            OpenLaunchDoc(argv[++i], true);
        } else if (OpenLaunchDoc(a, false) != kMgErrNone) {
            DPrintf("WPostEvent failed in GetLaunchArgs");
        }
    }
    WEventRec end{};
    end.kind = kWEvEndLaunch;
    end.window = WWindowFromValue(kWAppWindow);
    return WEventQueueAdd(&end, 0, kWKeyFirst);
}

void MGLaunchArgsGet(int32* count, char*** list) {
    if (count) *count = gLaunchCount;
    if (list) *list = gLaunchList;
}

// ---- Start and stop events ----------------------------------------------------------

MgErr MGSendStartEvent(bool posted) {
    if (gInitialised.load()) return gExitCode.load();
    WSetEventHandler(WWindowFromValue(kWAppWindow), gAppGlobals.eventHandler);
    WEventRec ev{};
    ev.kind = kWEvStart;
    ev.window = WWindowFromValue(kWAppWindow);
    if (posted) return WEventQueueAdd(&ev, 1, kWKeyFirst);
    WSendEvent(&ev);
    WEventQueuePurgeKind(kWEvStart);
    return gExitCode.load();
}

void MGSendStopEvent() {
    if (!gInitialised.load()) return;
    WEventRec ev{};
    ev.kind = kWEvStop;
    ev.window = WWindowFromValue(kWAppWindow);
    WSendEvent(&ev);
    gInitialised.store(0);
}

void MGQuit(int32 code) {
    int32 none = 0;
    if (code != 0 && gExitCode.compare_exchange_strong(none, code)) WQuit();
    gInitialised.store(1);
}

bool MGIsInitialised() {
    return gInitialised.load() != 0;
}

int32 MGExitCode() {
    return gExitCode.load();
}

int32 MGInitCount() {
    return gInitCount.load();
}

int32 MGSyncHook(void) {
    return 0;
}

void MGSetModuleHandle(void* module) {
    gModule = module;
}

void* MGGetModuleHandle() {
    return gModule;
}

MGOSVersion MGGetOSVersion() {
    return gOSVersion;
}

// ---- MGExit -------------------------------------------------------------------------

int32 MGExit(void) {
    // Only the call that takes the count to 0 does the work; a count already
    // at 0 (exit without start) stays there.
    int32 n = gInitCount.load();
    do {
        if (n <= 0) return 0;
    } while (!gInitCount.compare_exchange_weak(n, n - 1));
    if (n != 1) return 0;

    MGSendStopEvent();
    FreeLaunchArgs();
    // Windows still open are destroyed with the window records below (the
    // window module keeps those marked to be kept at exit).
    if (MGPreInitialised()) DrainEventQueue();
    DevMgrExit();
    NCExit();
    RFiniResourceMgr();
    // The execution system starts the countdown thread; it ends here at the
    // latest.
    CDMgrFinish();
    EndOccurrences();
    FMFini();
    FinishSupport();
    DbgExit();
    ThExit();
    WEndTimers();
    WEndWindows();
    WEventQueueInit(0);
    PathMgrFini();
    CfgFini();
    ThMutex m = gMgrMutex;
    gMgrMutex = nullptr;
    ThMutexDestroy(m);
    RTGlobalsInit(0);
    gMgAppSeams.Now().exitDrivers();
    MemExit();
    gPreInitialised.store(0);
    gExitCode.store(0);
    DbgCloseLog();
    return 0;
}
