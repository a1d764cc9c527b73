// The gate between other threads and the main thread (appgate.h).
//
// Owns the application state seen from other threads (not running ->
// running -> stopped), the kept quit request and the count of dropped
// internal messages. Calls the manager layer's event queue (posts, purges)
// and WQuit, and the RT proxy's quit.
//
// Locking: gGateLock guards the state. AppRequestQuit and AppPostInternal
// post while holding it, and the stop event flips the state and purges the
// queued internal messages while holding it, so after the stop event no
// internal message and no quit request can reach the queue or run against
// the modules that shutdown takes down. Lock order: gGateLock, then the
// event queue's lock.
#include "qxsource/vi/appgate.h"

#include <mutex>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/main/window.h"
#include "qxsource/vi/appevent.h"
#include "rtproxy/rtproxy.h"

namespace {

enum class AppState { kNotRunning, kRunning, kStopped };

std::mutex gGateLock;
AppState gState = AppState::kNotRunning;
bool gQuitPending = false;
int32 gDropped = 0;

Bool32 IsInternal(const WEventRec* ev, void*) {
    return ev && (ev->kind == kAppEvInternal || ev->kind == kAppEvInternalAlt);
}

} // namespace

void AppGateNewRun() {
    std::lock_guard hold(gGateLock);
    if (gState == AppState::kStopped) {
        gState = AppState::kNotRunning;
        gQuitPending = false;
    }
}

void AppNoteStarted() {
    std::lock_guard hold(gGateLock);
    gState = AppState::kRunning;
    if (gQuitPending) {
        gQuitPending = false;
        WQuit();
    }
}

void AppNoteStopping() {
    std::lock_guard hold(gGateLock);
    gState = AppState::kStopped;
    const int32 n = WEventQueuePurge(&IsInternal, nullptr);
    if (n > 0) {
        gDropped += n;
        DPrintf("%ld internal messages dropped: the application is stopping", long(n));
    }
}

bool AppAcceptingMessages() {
    std::lock_guard hold(gGateLock);
    return gState != AppState::kStopped;
}

MgErr AppPostInternal(WEventRec* e, int32 a, int32 b, int32 nesting) {
    std::lock_guard hold(gGateLock);
    if (gState == AppState::kStopped) {
        ++gDropped;
        DPrintf("internal message %ld dropped: the application is stopping", long(e ? e->data[0] : 0));
        return kMgErrGeneric;
    }
    return WPostEventCI(e, a, b, nesting);
}

void AppNoteDroppedMessage(int32 subKind) {
    std::lock_guard hold(gGateLock);
    ++gDropped;
    DPrintf("internal message %ld dropped: the application is stopping", long(subKind));
}

int32 AppDroppedMessages() {
    std::lock_guard hold(gGateLock);
    return gDropped;
}

void AppRequestQuit() {
    // Whoever asks for the quit, no wait on a host side that never answers
    // may hold the shutdown up: the RT proxy answers such waits itself.
    RTProxyQuit();
    std::lock_guard hold(gGateLock);
    switch (gState) {
    case AppState::kRunning:
        WPostQuitRequest();
        break;
    case AppState::kNotRunning:
        gQuitPending = true;
        break;
    case AppState::kStopped:
        break;
    }
}
