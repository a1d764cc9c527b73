// The main loop, window records and window timers. Owns the loop state
// (nesting depth, modal and native-dialog counters, the keep-looping, quit
// and events-pending flags, the loop mode), the window lists, the two
// windows made at start-up, and the timer table with its occurrence and handler;
// a pass reaches the application's background routine through
// gWBackgroundSeams, the host protocol through gWHostSeams, and a change of
// loop mode the user-interface layer through gWLoopModeSeams.
//
// Calls the event queue (take, post, purge), the occurrence manager (the
// user-interface thread's queue; the timer occurrence), the memory manager
// (window records, the timer table, the failure report and idle check) and
// the thread manager (the timer mutex; the main-loop pass of ThPumpMainLoop,
// which WInitWindows registers there, as it registers the application window
// with the device manager: both stand below the window system).
//
// Locking: the loop state and the window lists belong to the main thread;
// the few fields read from other threads (depth counters for key mode 3, the
// quit and pending flags, the two windows) are atomics. The timer table is
// guarded by an unnamed ThMutex, taken before any occurrence lock and never
// held while an event is posted.
//
// Invariants:
//   1. Every window record not yet freed is on the all-windows list, so an
//      event whose window was freed (posted late through a stale reference)
//      is recognised and dropped instead of reaching freed memory.
//   2. A destroyed window keeps its record until its -134 event has been
//      handled by the current window: its queued events are purged and its
//      timers killed before the record is freed.
//   3. Timer entries are sorted by due time, latest first; the occurrence is
//      timed for the last (earliest) entry whenever the table changes there.

#include "mgsource/main/window.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/extcode/device.h"
#include "mgsource/main/wbackgroundseams.h"
#include "mgsource/main/whostseams.h"
#include "mgsource/main/wloopseams.h"
#include "mgsource/memory/memory.h"
#include "mgsource/text/sprintf.h"
#include "mgsource/threads/occurmgr.h"
#include "mgsource/threads/thmainloopseams.h"
#include "mgsource/threads/thread.h"
#include "mgsource/time/timemgr.h"
#include "platform/sysinfo.h"
#include "platform/threads.h"
#include "qxdoorbell.h"

namespace {

constexpr int32 kInitialLoopMode = 3;
constexpr int32 kTimerEntryWords = 3; // window, due tick, id
constexpr int32 kTimerEntrySize = kTimerEntryWords * 4;
constexpr int32 kTimerGrowBy = 4;
constexpr int32 kLoopModeMessagePost = 1027;
constexpr int32 kLoopModeMessageSend = 768;
constexpr int32 kEvMouseDown = 1;
constexpr int32 kEvMouseUp = 2;
constexpr int32 kEvTrackStart = 22;
constexpr int32 kEvDeferred = 55;
constexpr int32 kEvIgnored = 52;

template <typename T> T Load(const T* p) {
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
template <typename T> void Store(T* p, T v) {
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}

// Loop state.
int32 gDepth = 0;
int32 gModal = 0;        // modal-section counter
int32 gNative = 0;       // native-dialog counter
int32 gModalNesting = 0; // WModalEnterLeave brackets open
int32 gNativeMarked = 0;
int32 gKeepLooping = 1;
int32 gQuit = 0;
int32 gPending = 0;
int32 gLoopMessageOutstanding = 0;
int32 gUIIndex = 0;

// The loop's doorbell: rung when another thread notes work for the main
// thread (WNoteEventPending: a posted event, an occurrence handler queued to
// the user-interface thread, clumps for the user-interface system, host
// writes). The loop's pause before a pass waits for it, bounded by the pause,
// so a pass starts the moment work arrives instead of at the next
// millisecond. Work the main thread notes for itself does not ring; it marks
// the pass instead, and the next pass starts without the pause (a request
// whose handling hands work from step to step on the main thread goes on at
// once). A run of such passes is bounded (kQuickPasses), after which the
// pause is taken again, so a pass that keeps queueing work does not spin.
// Plain words, constant-initialised (no static constructor).
uint32_t gLoopBellWords[2] = {};
int32 gSelfNoted = 0;
constexpr int32 kQuickPasses = 8;
int32 gLoopBellOn = 1;
int32 gLoopPauseMs = 1;
pl::DWORD gLoopThread = 0; // the thread in WMainLoop(1, 1), 0 when none

QxDoorbell LoopBell() {
    return QxDoorbell(gLoopBellWords, false, Load(&gLoopBellOn) != 0);
}

// Windows.
bool gWindowsStarted = false;
// Read by ThPumpMainLoop on the main thread; set around the windows' span.
std::atomic<bool> gPassesRun{false};
WindowRef gCurrent = nullptr;
WindowRef gApp = nullptr;
WindowRef gList = nullptr;  // window list, newest first
WindowRef gFront = nullptr; // front-to-back order
WindowRef gAll = nullptr;   // every record not yet freed
WindowRef gTracked = nullptr;
WindowRef gActive = nullptr;
int32 gNextId = 0;

// Timers.
bool gTimersStarted = false;
UHandle gTimers = nullptr; // int32 count, then {window, due, id} latest first
ThMutex gTimerMutex = nullptr;
Occurrence gTimerOcc = 0;
OccurHdlr gTimerHdlr = 0;

WindowRec* Rec(WindowRef w) {
    return *w;
}

// ---- Window lists (main thread) -------------------------------------------

void Unlink(WindowRef* head, WindowRef w, WindowRef WindowRec::*next) {
    for (WindowRef* p = head; *p; p = &(Rec(*p)->*next)) {
        if (*p == w) {
            *p = Rec(w)->*next;
            break;
        }
    }
    Rec(w)->*next = nullptr;
}

// Resolves -2, -1 and null; the result may still be a stale value.
WindowRef Resolve(WindowRef w, bool warnNull) {
    const int32 v = WWindowValue(w);
    if (v == kWAppWindow) return Load(&gApp);
    if (v == kWCurWindow) return gTracked ? gTracked : Load(&gCurrent);
    if (!w) {
        if (warnNull) DWarn("null window passed to the window manager");
        return Load(&gApp);
    }
    return w;
}

WindowRef RootOf(WindowRef w) {
    // Owner chains are short; the bound guards against a cycle.
    for (int32 i = 0; i < 64; ++i) {
        WindowRef owner = Rec(w)->owner;
        if (!owner || !WIsLiveWindow(owner)) break;
        w = owner;
    }
    return w;
}

void FreeRecord(WindowRef w) {
    Unlink(&gAll, w, &WindowRec::nextAll);
    std::memset(Rec(w), 0, sizeof(WindowRec));
    AZDisposeHandle(reinterpret_cast<UHandle>(w));
}

// Completes a destruction (the current window's part of WDestroy).
void FinishDestroy(WindowRef w) {
    if (!WIsLiveWindow(w) || !Rec(w)->destroyed) return;
    if (w == gActive) {
        // Still in use as the active window: try again on a later pass.
        WEventRec again{};
        again.kind = kWEvDestroyed;
        again.window = Load(&gCurrent);
        again.data[0] = WWindowValue(w);
        WEventQueueAdd(&again, 0, kWKeyFirst);
        return;
    }
    WEventQueuePurgeWindow(w);
    WindowRec* r = Rec(w);
    if (r->extra1) AZDisposeHandle(r->extra1);
    if (r->extra2) AZDisposeHandle(r->extra2);
    r->extra1 = r->extra2 = nullptr;
    for (int32 i = 0; i < 1 << 16 && WKillTimer(w, -1); ++i) {
    }
    if (Rec(w)->busy) {
        DWarn("destroyed window %d is still busy; record kept", int(Rec(w)->id));
        return;
    }
    FreeRecord(w);
}

int32 CurrentWindowHandler(WEventRec* ev, void*) {
    if (ev->kind == kWEvDestroyed) FinishDestroy(WWindowFromValue(ev->data[0]));
    return 0;
}

WindowRef NewWindow(int32 style, WEventHandler handler, void* userData, int32 value) {
    UHandle h = AZNewHClr(int32(sizeof(WindowRec)));
    if (!h) return nullptr;
    auto w = reinterpret_cast<WindowRef>(h);
    WindowRec* r = Rec(w);
    r->tag = kWindowTag;
    r->handler = handler;
    r->userData = userData;
    r->style = style;
    r->id = ++gNextId;
    r->value = value;
    if (!(style & kWStyleUnlisted)) {
        r->nextInList = gList;
        gList = w;
    }
    r->nextFront = gFront;
    gFront = w;
    r->nextAll = gAll;
    gAll = w;
    return w;
}

// ---- Passes ------------------------------------------------------------------

Bool32 HostHasPendingWrites() {
    return gWHostSeams.Now().hasPendingWrites();
}

void Dispatch(WEventRec* ev) {
    if (ev->kind == kEvMouseDown || ev->kind == kEvTrackStart) {
        gTracked = ev->window;
    } else if (ev->kind == kEvMouseUp && gTracked) {
        ev->window = gTracked;
        gTracked = nullptr;
    }
    WSendEvent(ev);
}

void OnePass(int32 arg) {
    const int32 n = WEventQueueCount();
    for (int32 i = 0; i < n; ++i) {
        WEventRec ev;
        if (!WEventQueueGet(&ev)) break;
        Dispatch(&ev);
        if (MemGetFailure(nullptr)) MemReportFailure(0, 7);
    }
    const int32 ui = Load(&gUIIndex);
    OccurRunPending(ui);
    gWHostSeams.Now().writePending();
    const WBackgroundSeams& background = gWBackgroundSeams.Now();
    background.background(arg);
    if (Load(&gDepth) == 1 && AZIdleCheckPending()) AZIdleCheck();
    Store(&gPending, 0);
    if (WEventQueueCount() > 0 || OccurThreadHasPending(ui) || background.status() == 2 || HostHasPendingWrites())
        Store(&gPending, 1);
}

// ---- Timer table (caller holds gTimerMutex) -----------------------------------

int32 TimerCount() {
    int32 n = 0;
    std::memcpy(&n, *gTimers, 4);
    return n;
}
void SetTimerCount(int32 n) {
    std::memcpy(*gTimers, &n, 4);
}
int32 TimerCapacity() {
    return (AZGetHandleSize(gTimers) - 4) / kTimerEntrySize;
}
int32* TimerEntry(int32 i) {
    return reinterpret_cast<int32*>(*gTimers + 4 + i * kTimerEntrySize);
}

// Index of the entry (window, id), searching from the end; id -1 matches
// any id of the window. -1 when there is none.
int32 FindTimer(WindowRef w, int32 id) {
    for (int32 i = TimerCount() - 1; i >= 0; --i) {
        const int32* e = TimerEntry(i);
        if (e[0] == WWindowValue(w) && (id == -1 || e[2] == id)) return i;
    }
    return -1;
}

// Times the occurrence for the earliest entry (or cancels it).
void RetimeLocked() {
    QX_ASSERT_HELD(gTimerMutex);
    const int32 n = TimerCount();
    if (n > 0)
        OccurAtTime(gTimerOcc, uInt32(TimerEntry(n - 1)[1]));
    else
        OccurCancelTimed(gTimerOcc);
}

void TimerHandler(void*) {
    WCheckTimers();
}

Bool32 NoPendingWrites() {
    return 0;
}
void NoWrite() {}
MgErr NoDisconnect(int32) {
    return kMgErrNone;
}
constexpr WHostSeams kWHostLeast{&NoPendingWrites, &NoWrite, &NoDisconnect};

void NoLoopModeMessage(Bool32, int32) {}
constexpr WLoopModeSeams kWLoopModeLeast{&NoLoopModeMessage};

void NoBackground(int32) {}
int32 NoBackgroundWork() {
    return 0;
}
constexpr WBackgroundSeams kWBackgroundLeast{&NoBackground, &NoBackgroundWork};

} // namespace

int32 gWLoopMode = kInitialLoopMode;

QXSeam<WHostSeams> gWHostSeams{&kWHostLeast};
QXSeam<WLoopModeSeams> gWLoopModeSeams{&kWLoopModeLeast};
QXSeam<WBackgroundSeams> gWBackgroundSeams{&kWBackgroundLeast};

// ---- Hooks and state ------------------------------------------------------------

void WLoopModeMessageDone() {
    Store(&gLoopMessageOutstanding, 0);
}

void WSetUIThreadIndex(int32 index) {
    Store(&gUIIndex, index);
}

int32 WGetUIThreadIndex() {
    return Load(&gUIIndex);
}

void WSetActiveWindow(WindowRef w) {
    gActive = w;
}

WindowRef WGetActiveWindow() {
    return gActive;
}

WindowRef WGetCurrentWindow() {
    return Load(&gCurrent);
}

WindowRef WGetAppWindow() {
    return Load(&gApp);
}

bool WIsLiveWindow(WindowRef w) {
    if (!w || WWindowValue(w) == kWAppWindow || WWindowValue(w) == kWCurWindow) return false;
    for (WindowRef p = gAll; p; p = Rec(p)->nextAll)
        if (p == w) return true;
    return false;
}

// ---- Main loop --------------------------------------------------------------------

int32 WMainLoopPassWhileStarted(Bool32 loopForever, Bool32 wait) {
    return gPassesRun.load() ? WMainLoop(loopForever, wait) : 0;
}

int32 WMainLoop(Bool32 loopForever, Bool32 wait) {
    if (Load(&gQuit)) return 0;
    const bool pause = wait && loopForever;
    const pl::DWORD outer = Load(&gLoopThread);
    uInt32 ticket = pause ? WLoopTicket() : 0;
    int32 quick = 0;
    while (gKeepLooping && !Load(&gQuit)) {
        // The pause: at most gLoopPauseMs, over as soon as another thread
        // has noted work since the ticket (taken before the last pass looked
        // at its work, so nothing noted meanwhile is missed); none after a
        // pass that noted work for this thread, up to kQuickPasses in a row.
        const bool noted = __atomic_exchange_n(&gSelfNoted, 0, __ATOMIC_ACQ_REL) != 0;
        if (pause && noted && quick < kQuickPasses) {
            ++quick;
            QxTrace(kQxTraceLoopPass, 0);
        } else if (pause) {
            quick = 0;
            WLoopWait(ticket, Load(&gLoopPauseMs));
            QxTrace(kQxTraceLoopPass, 1);
        }
        if (pause) ticket = WLoopTicket();
        if (Load(&gQuit)) break;
        Store(&gDepth, Load(&gDepth) + 1);
        OnePass(wait);
        Store(&gDepth, Load(&gDepth) - 1);
        if (!loopForever) gKeepLooping = 0;
    }
    gKeepLooping = 1;
    if (pause) Store(&gLoopThread, outer);
    return 0;
}

int32 WSendEvent(WEventRec* ev) {
    if (!ev) return 0;
    WindowRef w = Resolve(ev->window, true);
    ev->window = w;
    if (Load(&gQuit) && ev->kind != kWEvStop && ev->kind != kWEvDestroyed) return 0;
    if (ev->kind == kWEvProc) {
        auto proc = reinterpret_cast<WPostedProc>(intptr_t(ev->data[0]));
        if (proc) proc(ev->data[1], ev->data[2], ev->data[3], ev->data[4]);
        return 0;
    }
    if (ev->kind == kEvIgnored) return 0;
    if (!WIsLiveWindow(w)) {
        if (w) DWarn("event %d for an unknown window dropped", int(ev->kind));
        return 0;
    }
    WindowRec* r = Rec(w);
    if (ev->kind > 0 && Rec(RootOf(w))->rootReady) return r->handler ? r->handler(ev, r->userData) : 0;
    if (ev->kind == kEvDeferred) DWarn("WSetup not called for deferred events");
    return r->handler ? r->handler(ev, r->userData) : 0;
}

void WDispatchPendingEvents(void) {
    const int32 n = WEventQueueCount();
    for (int32 i = 0; i < n; ++i) {
        WEventRec ev;
        if (!WEventQueueGet(&ev)) break;
        Dispatch(&ev);
    }
}

Bool32 WEventAvail(void) {
    OccurRunPending(Load(&gUIIndex));
    return WEventQueueCount() > 0 || HostHasPendingWrites() || Load(&gModalNesting) > 0;
}

void WNoteEventPending(void) {
    Store(&gPending, 1);
    OccurClearCountdownCounter(); // the clump loop looks for events at its next pass
    const pl::DWORD loop = Load(&gLoopThread);
    if (loop == 0) return;
    if (loop != pl::GetCurrentThreadId())
        LoopBell().Ring();
    else
        Store(&gSelfNoted, 1);
}

uInt32 WLoopTicket() {
    Store(&gLoopThread, pl::GetCurrentThreadId());
    return LoopBell().Ticket();
}

void WLoopWait(uInt32 ticket, int32 ms) {
    // After a pass that asked for an answer that rings this loop (a read
    // ahead through the RT proxy), the answer usually comes within tens of
    // microseconds, sooner than a sleeping thread wakes here: the wait spins
    // briefly first, as long as such answers have been coming that fast
    // (learnt at a site of its own; see include/qxdoorbell.h). Otherwise,
    // and always when idle, it sleeps at once. Bounded by ms either way.
    const QxDoorbell bell = LoopBell();
    const bool waited = QxTakeAnswerDue() ? bell.Await(ticket, ms, kQxSpinAnswerDue) : bell.Wait(ticket, ms);
    if (!waited) WSleep(ms);
}

void WSetLoopDoorbell(bool on) {
    Store(&gLoopBellOn, on ? 1 : 0);
}

void WSetLoopPause(int32 ms) {
    Store(&gLoopPauseMs, ms < 1 ? 1 : ms);
}

Bool32 WEventsPending(void) {
    return Load(&gPending);
}

int32 WGetLoopDepth(void) {
    return Load(&gDepth) + Load(&gModal) + Load(&gNative);
}

Bool32 WIsAtRootLevel(void) {
    return WGetLoopDepth() < 2;
}

void WModalEnterLeave(Bool32 enter, int32* savedDepth, int32* savedModal, WindowRef) {
    if (!savedDepth || !savedModal) return;
    if (enter) {
        *savedDepth = Load(&gDepth);
        *savedModal = Load(&gModal);
        Store(&gDepth, 0);
        Store(&gModal, 0);
        Store(&gModalNesting, Load(&gModalNesting) + 1);
        OccurClearCountdownCounter();
    } else {
        Store(&gDepth, *savedDepth);
        Store(&gModal, *savedModal);
        if (Load(&gModalNesting) > 0) Store(&gModalNesting, Load(&gModalNesting) - 1);
    }
}

void WQuit(void) {
    gWHostSeams.Now().disconnect(0);
    Store(&gQuit, 1);
}

Bool32 WQuitting(void) {
    return Load(&gQuit);
}

MgErr WPostQuitRequest(void) {
    WEventRec ev{};
    ev.kind = kWEvQuitReq;
    ev.window = WWindowFromValue(kWAppWindow);
    return WEventQueueAdd(&ev, 1, kWKeyFirst);
}

int32 WSetLoopMode(int32 mode) {
    if (mode == 0 || mode == gWLoopMode) return 0;
    const int32 previous = gWLoopMode;
    gWLoopMode = mode;
    // Without a user-interface layer nothing takes the message: none is
    // asked for, and none is left outstanding.
    const WLoopModeSeams& ui = gWLoopModeSeams.Now();
    if (Load(&gPending) && &ui != &kWLoopModeLeast && (mode == 3 || mode == 4) && !Load(&gLoopMessageOutstanding)) {
        Store(&gLoopMessageOutstanding, 1);
        if (mode == 3)
            ui.message(1, kLoopModeMessagePost);
        else
            ui.message(0, kLoopModeMessageSend);
    }
    return previous;
}

// ---- Windows ------------------------------------------------------------------------

WindowRef WCreate(int32 style, WEventHandler handler, void* userData, int32 value) {
    if (!ThIsMainThread()) DWarn("WCreate called off the main thread");
    return NewWindow(style, handler, userData, value);
}

void WDestroy(WindowRef window) {
    WindowRef w = Resolve(window, true);
    if (!WIsLiveWindow(w)) {
        DWarn("WDestroy of an unknown window");
        return;
    }
    if (Rec(w)->destroyed) return;
    if (w == Load(&gCurrent) && gWindowsStarted) {
        DWarn("WDestroy of the manager's current window refused");
        return;
    }
    if (w == gTracked) {
        DWarnInternal("WDestroy called on tracking window.");
        gTracked = nullptr;
    }
    WEventRec ev{};
    ev.kind = kWEvDestroyed;
    ev.window = Load(&gCurrent);
    ev.data[0] = WWindowValue(w);
    if (WEventQueueAdd(&ev, 0, kWKeyFirst) != kMgErrNone)
        DWarn("WDestroy could not queue the destruction of window %d; record kept", int(Rec(w)->id));
    WindowRec* r = Rec(w);
    r->destroyed = 1;
    r->handler = nullptr;
    Unlink(&gFront, w, &WindowRec::nextFront);
    if (!(r->style & kWStyleUnlisted)) Unlink(&gList, w, &WindowRec::nextInList);
}

void WSetEventHandler(WindowRef window, WEventHandler handler) {
    WindowRef w = Resolve(window, true);
    if (!WIsLiveWindow(w)) {
        DWarn("WSetEventHandler of an unknown window");
        return;
    }
    Rec(w)->handler = handler;
}

int32 WGetStyle(WindowRef window) {
    WindowRef w = Resolve(window, true);
    return WIsLiveWindow(w) ? Rec(w)->style : 0;
}

Bool32 WHasOwner(WindowRef window) {
    WindowRef w = Resolve(window, true);
    return WIsLiveWindow(w) && Rec(w)->owner != nullptr;
}

void WSetOwner(WindowRef window, WindowRef owner) {
    WindowRef w = Resolve(window, true);
    if (WIsLiveWindow(w)) Rec(w)->owner = owner;
}

// ---- Timers -------------------------------------------------------------------------

Bool32 WStartTimer(WindowRef window, int32 ms, int32 id) {
    if (!ThIsMainThread() && WWindowValue(window) != kWAppWindow)
        DWarn("WStartTimer for window other than the application window called off the main thread");
    if (WWindowValue(window) == kWCurWindow) window = Resolve(window, false);
    ThMutexLock lock(gTimerMutex);
    if (!gTimers) return 0;
    const uInt32 due = MilliSecs() + uInt32(ms);
    if (FindTimer(window, id) >= 0) return 0;
    const int32 n = TimerCount();
    // Grown so that one entry is always spare (4 + 12 * (count + 4) bytes
    // when the count is a multiple of 4).
    if (n + 1 >= TimerCapacity()) {
        if (AZSetHandleSize(gTimers, 4 + kTimerEntrySize * (TimerCapacity() + kTimerGrowBy)) != kMgErrNone) {
            DWarn("WStartTimer: no memory for timer %ld", long(id));
            return 0;
        }
    }
    int32 pos = n;
    while (pos > 0 && MillisecCmp(uInt32(TimerEntry(pos - 1)[1]), due) <= 0)
        --pos;
    if (pos < n) std::memmove(TimerEntry(pos + 1), TimerEntry(pos), size_t(n - pos) * kTimerEntrySize);
    int32* e = TimerEntry(pos);
    e[0] = WWindowValue(window);
    e[1] = int32(due);
    e[2] = id;
    SetTimerCount(n + 1);
    if (pos == n) OccurAtTime(gTimerOcc, due);
    return 1;
}

int32 WTimerRemaining(WindowRef window, int32 id) {
    if (WWindowValue(window) == kWCurWindow) window = Resolve(window, false);
    ThMutexLock lock(gTimerMutex);
    if (!gTimers) return -1;
    const int32 i = FindTimer(window, id);
    if (i < 0) return -1;
    const int32 left = int32(uInt32(TimerEntry(i)[1]) - MilliSecs());
    return left > 0 ? left : 0;
}

Bool32 WKillTimer(WindowRef window, int32 id) {
    ThMutexLock lock(gTimerMutex);
    if (!gTimers) return 0;
    const int32 i = FindTimer(window, id);
    if (i < 0) return 0;
    const int32 n = TimerCount();
    if (i + 1 < n) std::memmove(TimerEntry(i), TimerEntry(i + 1), size_t(n - i - 1) * kTimerEntrySize);
    SetTimerCount(n - 1);
    // The handler belongs to the main thread's queue: arming it elsewhere
    // would move it to a queue that may never be run.
    if (ThIsMainThread()) OnOccurrence(gTimerHdlr, 1);
    RetimeLocked();
    return 1;
}

int32 WCheckTimers(void) {
    int32 fired = 0;
    const uInt32 now = MilliSecs();
    ThMutexLock lock(gTimerMutex);
    if (!gTimers) return 0;
    for (int32 n = TimerCount(); n > 0 && MillisecCmp(uInt32(TimerEntry(n - 1)[1]), now) < 1; n = TimerCount()) {
        int32 entry[kTimerEntryWords];
        std::memcpy(entry, TimerEntry(n - 1), sizeof entry);
        SetTimerCount(n - 1);
        ++fired;
        // Posted with the table unlocked: the queue has its own lock.
        ThMutexRelease(gTimerMutex);
        if (entry[2] < 0) {
            if (entry[0] != kWAppWindow) DWarn("timerId= %ld", long(entry[2]));
        } else {
            WEventRec ev{};
            ev.kind = kWEvTimer;
            ev.window = WWindowFromValue(entry[0]);
            ev.data[0] = entry[2];
            WEventQueueAdd(&ev, 0, kWKeyLast);
        }
        ThMutexAcquire(gTimerMutex);
        if (!gTimers) return fired;
    }
    if (ThIsMainThread()) OnOccurrence(gTimerHdlr, 1);
    if (TimerCount() > 0) OccurAtTime(gTimerOcc, uInt32(TimerEntry(TimerCount() - 1)[1]));
    return fired;
}

int32 WTimerCount() {
    ThMutexLock lock(gTimerMutex);
    return gTimers ? TimerCount() : 0;
}

// ---- Native dialogs and stubs ---------------------------------------------------------

void WNativeDialogEnter(void) {
    if (!ThIsMainThread()) DWarn("WNativeDialogEnter called off the main thread");
    if (gNativeMarked) DWarn("WNativeDialogEnter: a native dialog is already entered");
    Store(&gNative, Load(&gNative) + 1);
    gNativeMarked = 1;
}

void WNativeDialogRestore(void) {
    if (!ThIsMainThread()) DWarn("WNativeDialogRestore called off the main thread");
    gNativeMarked = 0;
    if (Load(&gNative) > 0) Store(&gNative, Load(&gNative) - 1);
}

void WNativeNonUIDialogSetup(void) {
    if (!ThIsMainThread()) DWarn("WNativeNonUIDialogSetup called off the main thread");
}

void WNativeNonUIDialogRestore(void) {
    if (!ThIsMainThread()) DWarn("WNativeNonUIDialogRestore called off the main thread");
}

MgErr GetNthNamedItemStub(int32) {
    return kMgErrNotSupported;
}

void WRunStateStub(void) {}

// ---- Start and end ----------------------------------------------------------------------

MgErr WInitTimers() {
    if (gTimersStarted) {
        DWarn("window timers started twice");
        return kMgErrNone;
    }
    gTimers = AZNewHClr(4 + kTimerEntrySize * kTimerGrowBy);
    bool ok = gTimers && ThMutexCreate(&gTimerMutex, nullptr) == kMgErrNone;
    if (ok) {
        gTimerOcc = AllocOccur();
        gTimerHdlr = gTimerOcc ? AllocOccurHdlr(gTimerOcc, TimerHandler, nullptr, nullptr) : 0;
        ok = gTimerHdlr != 0;
    }
    if (!ok) {
        if (gTimerOcc) DeallocOccur(gTimerOcc);
        if (gTimers) AZDisposeHandle(gTimers);
        ThMutexDestroy(gTimerMutex);
        gTimers = nullptr;
        gTimerMutex = nullptr;
        gTimerOcc = 0;
        return kMgErrMemFull;
    }
    OnOccurrence(gTimerHdlr, 1);
    gTimersStarted = true;
    return kMgErrNone;
}

void WEndTimers() {
    if (!gTimersStarted) return;
    // After the occurrence manager's end these find dead cookies and do nothing.
    DeallocOccurHdlr(gTimerHdlr);
    DeallocOccur(gTimerOcc);
    gTimerHdlr = 0;
    gTimerOcc = 0;
    UHandle table = nullptr;
    {
        ThMutexLock lock(gTimerMutex);
        table = gTimers;
        gTimers = nullptr;
    }
    if (table) AZDisposeHandle(table);
    ThMutexDestroy(gTimerMutex);
    gTimerMutex = nullptr;
    gTimersStarted = false;
}

MgErr WInitWindows() {
    if (gWindowsStarted) return kMgErrNone;
    // A fresh start: the loop state of an earlier run is forgotten.
    gDepth = gModal = gNative = gModalNesting = gNativeMarked = 0;
    gKeepLooping = 1;
    Store(&gQuit, 0);
    Store(&gPending, 0);
    gWLoopMode = kInitialLoopMode;
    gLoopMessageOutstanding = 0;
    gTracked = gActive = nullptr;
    // Records kept at an earlier exit went away with the memory zones.
    gList = gFront = nullptr;
    WindowRef current = NewWindow(kWStyleManager, CurrentWindowHandler, nullptr, 0);
    WindowRef app = current ? NewWindow(kWStyleManager, nullptr, nullptr, 0) : nullptr;
    if (!app) {
        if (current) FreeRecord(current);
        gList = gFront = nullptr;
        return kMgErrMemFull;
    }
    // The device manager and the thread manager stand below the window
    // system: they read the window and run the passes through these.
    DevSetAppWindowSource(&WGetAppWindow);
    ThSetWindowSystemPass(&WMainLoopPassWhileStarted);
    Store(&gCurrent, current);
    Store(&gApp, app);
    gPassesRun.store(true);
    gWindowsStarted = true;
    return kMgErrNone;
}

namespace {
Bool32 CollectDestroyed(const WEventRec* ev, void* data) {
    if (ev->kind != kWEvDestroyed) return 0;
    static_cast<std::vector<WindowRef>*>(data)->push_back(WWindowFromValue(ev->data[0]));
    return 1;
}
} // namespace

void WEndWindows() {
    if (!gWindowsStarted) return;
    gPassesRun.store(false);
    WindowRef current = Load(&gCurrent);
    std::vector<WindowRef> open;
    for (WindowRef w = gList; w; w = Rec(w)->nextInList)
        if (w != current && !(Rec(w)->style & kWStyleKeepAtExit)) open.push_back(w);
    for (WindowRef w : open)
        WDestroy(w);
    // The destructions queued now and earlier are finished here, whatever
    // the application's filter would let through.
    gActive = nullptr;
    std::vector<WindowRef> destroyed;
    WEventQueuePurge(CollectDestroyed, &destroyed);
    for (WindowRef w : destroyed)
        FinishDestroy(w);
    if (WIsLiveWindow(current)) {
        Unlink(&gList, current, &WindowRec::nextInList);
        Unlink(&gFront, current, &WindowRec::nextFront);
        FreeRecord(current);
    }
    Store(&gCurrent, static_cast<WindowRef>(nullptr));
    Store(&gApp, static_cast<WindowRef>(nullptr));
    gTracked = nullptr;
    gWindowsStarted = false;
}
