// The posting operations, the event filter, the purge matchers and the
// status log.
//
// Owns the application record's nesting level, the main thread's identity, the status-log state
// and the error-dialog settings. Calls the gate (appgate.h), the quit
// sequence (appquit.h), the settings and folders, and the event queue and
// main loop of the manager layer. The handler that runs the messages is the
// application's (qxsource/app/apphandler.h).
//
// Locking: the filter runs on the main thread (under the queue's lock).
// Posting may come from any thread: PostInternalAppEvent asks the gate,
// which refuses messages once the stop event began and drops the queued
// ones, so no message runs against a module that shutdown took down. The
// status log has its own lock.
#include "qxsource/vi/appevent.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/files/pathmgr.h"
#include "mgsource/main/mginit.h"
#include "mgsource/main/window.h"
#include "qxapi/files.h"
#include "qxapi/memory.h"
#include "qxsource/base/path.h"
#include "qxsource/vi/appconfig.h"
#include "qxsource/vi/appfolders.h"
#include "qxsource/vi/appgate.h"
#include "qxsource/vi/appquit.h"

namespace {

constexpr int32 kEvPassEarly = 40;

std::atomic<int32> gNesting{0};
std::thread::id gUIThread;

// The error dialogs of VIs that stop with an error.
Path gErrorDialogVI = nullptr;
bool gNoDialogs = false;

std::mutex gStatusLock;
bool gStatusStarted = false;

} // namespace

// ---- Filter and registrations -----------------------------------------------------

Bool32 AppEventFilter(const WEventQueueRec* rec) {
    if (!rec) return 1;
    // A record posted for an outer loop waits until the loop is that shallow.
    // (Keys with bit 15 set would also wait for modal sections and native
    // dialogs, which this target without a display never enters.)
    if (rec->key < WGetLoopDepth()) return 1;
    if (!MGIsInitialised()) {
        const int32 kind = rec->ev.kind;
        return kind == kEvPassEarly || kind == kWEvStart || kind == kWEvDestroyed ? 0 : 1;
    }
    const int32 nesting = rec->ev.tail;
    if ((rec->ev.kind == kAppEvInternal || rec->ev.kind == kAppEvInternalAlt) && nesting != -1 &&
        nesting < AppNestingLevel())
        return 1;
    return 0;
}

int32 AppNestingLevel() {
    return gNesting.load();
}
void AppSetNestingLevel(int32 level) {
    gNesting.store(level);
}
void AppNoteUIThread() {
    gUIThread = std::this_thread::get_id();
}
bool AppIsUIThread() {
    return std::this_thread::get_id() == gUIThread;
}

void AppSetErrorDialogVI(Path path) {
    if (gErrorDialogVI) FDestroyPath(&gErrorDialogVI);
    if (!path) return;
    gErrorDialogVI = FEmptyPath(nullptr);
    if (gErrorDialogVI && FPathCpy(gErrorDialogVI, path) != kMgErrNone) FDestroyPath(&gErrorDialogVI);
}

void AppSetNoDialogs(bool on) {
    gNoDialogs = on;
}

bool AppNoDialogs() {
    return gNoDialogs;
}

Path AppErrorDialogVI() {
    return gErrorDialogVI;
}

// ---- Posting ----------------------------------------------------------------------

namespace {
// The nesting level to store, or false (reported) for an invalid value.
bool NestingFor(int32 nesting, int32* out) {
    if (nesting == -1 || nesting == 0) {
        *out = nesting;
        return true;
    }
    if (nesting == 1) {
        *out = AppIsUIThread() ? AppNestingLevel() : -1;
        return true;
    }
    DWarn("Event posted with invalid call instrument nesting level");
    return false;
}
} // namespace

MgErr WPostEventCI(WEventRec* e, int32 a, int32 b, int32 nesting) {
    if (!e) return kMgErrArg;
    int32 level = 0;
    if (NestingFor(nesting, &level)) e->tail = int16(level);
    return WEventQueuePost(e, a, b);
}

MgErr WPostEvent(WEventRec* e, int32 a, int32 b) {
    return WPostEventCI(e, a, b, 1);
}

MgErr PostInternalAppEvent(int32 window, int32 subKind, int32 p1, int32 p2, int32 p3, int32 p4, int32 p5, int32 a,
                           int32 b, int32 nesting) {
    WEventRec e{};
    e.kind = kAppEvInternal;
    e.window = WWindowFromValue(window);
    e.data[0] = subKind;
    e.data[1] = p1;
    e.data[2] = p2;
    e.data[3] = p3;
    e.data[4] = p4;
    e.data[5] = p5;
    return AppPostInternal(&e, a, b, nesting);
}

MgErr WPostEventProc(WPostedProc proc, int32 merge, int32 keyMode, int32 a1, int32 a2, int32 a3, int32 a4,
                     int32 nesting) {
    int32 level = 0;
    NestingFor(nesting, &level);
    return WPostProcEvent(proc, merge, keyMode, a1, a2, a3, a4);
}

void PostQuitMessage() {
    DPrintf("Posted Quit Message");
    WPostEventProc([](int32, int32, int32, int32) { QuitApplication(false, false); }, 0, kWKeyLast, 0, 0, 0, 0, 1);
}

// ---- Purge matchers -----------------------------------------------------------------

Bool32 PurgeVIEvents(const WEventRec* e, void* vi) {
    if (!e || (e->kind != kAppEvInternal && e->kind != kAppEvInternalAlt)) return 0;
    const int32 word = int32(reinterpret_cast<intptr_t>(vi));
    switch (e->data[0]) {
    case 1:
    case 2:
    case 9:
    case 10:
    case 13:
    case 14:
    case 21:
    case 23:
    case 25:
    case 46:
        return e->data[1] == word;
    case 8:
    case 12:
        if (e->data[2] != word) return 0;
        DPrintf("PurgeVIEvents: Got rid of user event %d", int(e->data[0]));
        return 1;
    default:
        return 0;
    }
}

Bool32 PurgeDSHeaderEvents(const WEventRec* e, void* dsh) {
    if (!e || !dsh || (e->kind != kAppEvInternal && e->kind != kAppEvInternalAlt)) return 0;
    const int32 handle = int32(reinterpret_cast<intptr_t>(dsh));
    const int32 block = int32(reinterpret_cast<intptr_t>(*static_cast<UHandle>(dsh)));
    const int32 k = e->data[0];
    bool match = false;
    switch (k) {
    case 7:
    case 11:
    case 12:
        match = e->data[1] == block;
        break;
    case 1:
    case 2:
    case 46:
        match = e->data[3] == block;
        break;
    case 10:
        match = e->data[2] == block || e->data[3] == block;
        break;
    case 6:
    case 8:
    case 18:
        match = e->data[1] == handle;
        break;
    default:
        break;
    }
    if (match && k != 12) DPrintf("PurgeDSHeaderEvents: Got rid of user event %d", int(k));
    return match;
}

// ---- Status log ---------------------------------------------------------------------

void StatusLogPrintf(const char* format, ...) {
    // The status log is kept only when "numStatusItemsToLog" asks for it.
    if (AppSettingInt(kSetNumStatusItemsToLog) == 0) return;
    char text[1024 + 2];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text, 1024, format, args);
    va_end(args);
    if (n < 0) return;
    n = std::min(n, 1023);
    text[n++] = '\r';
    text[n++] = '\n';
    std::lock_guard hold(gStatusLock);
    Path log = AppStatusLogPath();
    if (!log) return;
    File f = nullptr;
    if (!gStatusStarted) {
        gStatusStarted = true;
        Path backup = FEmptyPath(nullptr);
        uChar name[256];
        if (backup && FPathCpy(backup, log) == kMgErrNone && FNamePtr(log, name) == kMgErrNone && name[0] < 253) {
            name[++name[0]] = '.';
            name[++name[0]] = 'b';
            name[++name[0]] = 'k';
            FDirName(backup, backup);
            FAppendName(backup, name);
            if (FExists(backup)) FRemove(backup);
            if (FExists(log) == 1) FMove(log, backup);
        }
        if (backup) FDestroyPath(&backup);
        if (FCreateAlways(&f, log, 0666, kFMOpenWrite, kFMDenyNone, nullptr) != kMgErrNone) return;
    } else if (FMOpen(&f, log, kFMOpenWrite, kFMDenyNone) != kMgErrNone) {
        return;
    }
    FMSeek(f, 0, kFMFromEnd);
    int32 wrote = 0;
    FMWrite(f, n, &wrote, reinterpret_cast<ConstUPtr>(text));
    FMClose(f);
}

void StatusLogReset() {
    std::lock_guard hold(gStatusLock);
    gStatusStarted = false;
}
