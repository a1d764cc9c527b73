// The execution trace tool: user events 256-264 in the kernel's event log
// (through the event-log service), the map of traced data spaces and the
// trace buffer their descriptions are written into.
//
// Events (user events; "kind" is the number of words logged):
//   256 kind 1  a VI entered or left: the caller's word
//   256 kind 2  logging switched off: the event log's time stamp (high, low)
//   258 kind 2  an element put on a run queue: data space's trace id, element index
//   260 kind 2  an element starts running: data space's trace id, element index
//   262 buffer  a traced data space disposed: its description
//   264 buffer  logging switched off: every traced data space still alive
//
// Locking: TraceToolDataSpaceListMutex guards the map of traced data spaces
// and the one trace buffer; both the switch-off and TraceToolForgetDS build
// their buffer under it, so they never fill the buffer at the same time.
// The buffer's own lock guards each append. The event log serialises the
// events that come from every execution thread.
//
// Calls: the event-log service, the configuration (two Boolean keys), the
// path manager (the data space's path as text).
#include "qxsource/exec/tracetool.h"

#include <atomic>
#include <cstring>
#include <map>

#include "mgsource/debug/pheventlog.h"
#include "mgsource/memory/memory.h"
#include "mgsource/settings/config.h"
#include "qxapi/paths.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/vi/viobj.h"

namespace {

struct TraceEntry {
    uInt32 id = 0;
};

// The growable trace buffer.
struct TraceBuffer {
    int32 used = 0;
    int32 capacity = 0;
    UHandle handle = nullptr;
    ThMutex lock = nullptr;
};

ThMutex gListMutex = nullptr; // TraceToolDataSpaceListMutex
std::map<QXDataSpaceHeader*, TraceEntry> gTraced;
TraceBuffer gBuffer;
std::atomic<int32> gTracing{0};
std::atomic<int32> gVITracing{0};
int32 gSavedVITracing = 0;
uInt32 gNextId = 1;
bool gInited = false;

void Append(const void* p, int32 n) {
    ThMutexLock hold(gBuffer.lock);
    if (n <= 0) return;
    if (gBuffer.used + n > gBuffer.capacity) {
        int32 cap = gBuffer.capacity;
        while (gBuffer.used + n > cap)
            cap += kTraceBufferStep;
        if (!gBuffer.handle) {
            gBuffer.handle = DSNewHandle(cap);
            if (!gBuffer.handle) return;
        } else if (DSSetHandleSize(gBuffer.handle, cap) != kMgErrNone) {
            return;
        }
        gBuffer.capacity = cap;
    }
    std::memcpy(*gBuffer.handle + gBuffer.used, p, size_t(n));
    gBuffer.used += n;
}

void Append32(uInt32 v) {
    Append(&v, 4);
}

void Append8(uInt8 v) {
    Append(&v, 1);
}

// Needs gListMutex.
uInt32 IdLocked(QXDataSpaceHeader* ds) {
    auto it = gTraced.find(ds);
    return it == gTraced.end() ? 0 : it->second.id;
}

// Needs gListMutex: appends the description of ds.
void Describe(QXDataSpaceHeader* ds, const TraceEntry& e) {
    Append32(e.id);
    Append8(ds->priority);
    Append8(DSB(ds)->esysChoice);
    Append32(uInt32(DSA(ds)->cachedESys));
    Append8(ds->multiThreaded);
    Path path = reinterpret_cast<Path>(uintptr_t(ds->path));
    int32 len = 0;
    uChar text[sizeof(int32) + 1024];
    if (path && FIsAPath(path)) {
        auto* l = reinterpret_cast<LStrPtr>(text);
        // Measured first: the text is written only when it fits the buffer.
        l->cnt = -1;
        if (FPathToText(path, l) == kMgErrNone && l->cnt > 0 && l->cnt <= 1024 && FPathToText(path, l) == kMgErrNone)
            len = l->cnt;
    }
    Append32(uInt32(len));
    Append(text + sizeof(int32), len);
    VIRec* vi = DSVI(ds);
    const int32 n = vi ? VIListCount(vi->callers) : 0;
    Append32(uInt32(n > 0 ? n : 0));
    for (int32 i = 0; i < n; ++i) {
        VIRec* c = VIListAt(vi->callers, i);
        QXDataSpaceHeader* cds = c && c->mainDS ? DSHeader(c->mainDS) : nullptr;
        Append32(cds ? IdLocked(cds) : 0);
    }
}

void StartBuffer() {
    ThMutexLock hold(gBuffer.lock);
    gBuffer.used = 0;
}

void LogBuffer(uInt32 event) {
    ThMutexLock hold(gBuffer.lock);
    EventLoggingLogUserBuffer(event, uInt32(gBuffer.used), gBuffer.handle ? *gBuffer.handle : nullptr);
    gBuffer.used = 0;
}

} // namespace

void TraceToolInit() {
    if (gInited) return;
    if (ThMutexCreate(&gListMutex, "TraceToolDataSpaceListMutex") != kMgErrNone) return;
    if (ThMutexCreate(&gBuffer.lock, "TraceToolBuffer") != kMgErrNone) {
        ThMutexDestroy(gListMutex);
        gListMutex = nullptr;
        return;
    }
    gInited = true;
    const int32 tracing = int32(CfgReadBool("EventLogging.EnableTracing", false));
    gSavedVITracing = int32(CfgReadBool("EventLogging.EnableVITracing", false));
    if (tracing) {
        EventLoggingInit();
        gVITracing.store(gSavedVITracing);
    }
}

void TraceToolUninit() {
    if (!gInited) return;
    gTracing.store(0);
    gVITracing.store(0);
    ExecSetTracing(false);
    {
        ThMutexLock hold(gListMutex);
        gTraced.clear();
        ThMutexLock b(gBuffer.lock);
        if (gBuffer.handle) DSDisposeHandle(gBuffer.handle);
        gBuffer.handle = nullptr;
        gBuffer.used = gBuffer.capacity = 0;
    }
    EventLoggingExit();
    ThMutexDestroy(gBuffer.lock);
    ThMutexDestroy(gListMutex);
    gBuffer.lock = nullptr;
    gListMutex = nullptr;
    gInited = false;
}

extern "C" void TraceToolEnableLogging(int32 on) {
    if (!gInited) return;
    if (on) {
        if (gTracing.load()) {
            gTracing.store(on);
            return;
        }
        EventLoggingEnable(1);
        gTracing.store(on);
        gVITracing.store(gSavedVITracing);
        ExecSetTracing(true);
        return;
    }
    if (!gTracing.load()) return; // off while off writes nothing
    ExecSetTracing(false);
    {
        ThMutexLock hold(gListMutex);
        StartBuffer();
        for (auto& [ds, e] : gTraced)
            Describe(ds, e);
        uInt32 hi = 0, lo = 0;
        EventLoggingGetTimestamp(&hi, &lo);
        EventLoggingLogUserEvent(kTraceEvVI, 2, hi, lo);
        EventLoggingLogThreads();
        LogBuffer(kTraceEvAllDS);
        // Switched off under the list lock: a data space forgotten from now
        // on was described in the buffer above and gets no event of its own.
        gTracing.store(0);
        gVITracing.store(0);
    }
    EventLoggingEnable(0);
}

bool TraceToolLogging() {
    return gTracing.load() != 0;
}

bool TraceToolVITracing() {
    return gVITracing.load() != 0;
}

void TraceToolLogVIEvent(uInt32 word) {
    if (gTracing.load() && gVITracing.load()) EventLoggingLogUserEvent(kTraceEvVI, 1, word);
}

void TraceToolLogQEScheduled(QE* qe) {
    if (!gTracing.load() || !qe || !qe->ds) return;
    const uInt32 id = TraceToolIdOf(qe->ds);
    EventLoggingLogUserEvent(kTraceEvScheduled, 2, id, qe->index);
}

void TraceToolLogQERun(QE* qe) {
    if (!gTracing.load() || !qe || !qe->ds) return;
    const uInt32 id = TraceToolIdOf(qe->ds);
    EventLoggingLogUserEvent(kTraceEvRun, 2, id, qe->index);
}

void TraceToolNoteDS(QXDataSpaceHeader* ds) {
    if (!gInited || !ds || !gTracing.load()) return;
    ThMutexLock hold(gListMutex);
    auto [it, added] = gTraced.try_emplace(ds);
    if (added) it->second.id = gNextId++;
}

void TraceToolForgetDS(QXDataSpaceHeader* ds) {
    if (!gInited || !ds) return;
    ThMutexLock hold(gListMutex);
    auto it = gTraced.find(ds);
    if (it == gTraced.end()) return;
    if (!gTracing.load()) {
        gTraced.erase(it);
        return;
    }
    StartBuffer();
    Describe(ds, it->second);
    LogBuffer(kTraceEvDSGone);
    gTraced.erase(it);
}

uInt32 TraceToolIdOf(QXDataSpaceHeader* ds) {
    if (!gInited) return 0;
    ThMutexLock hold(gListMutex);
    return IdLocked(ds);
}

int32 TraceToolTracedCount() {
    if (!gInited) return 0;
    ThMutexLock hold(gListMutex);
    return int32(gTraced.size());
}
