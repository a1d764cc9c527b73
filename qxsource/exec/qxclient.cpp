// Clients of external code and the exports a library built from VIs calls.
//
// A client is made by InitQXClient, which posts its start-up (Run) to the
// main thread; waiters block on its wake event until it is ready. A DLL
// client (type 1) makes one entry-point pool per exported VI at start-up.
// Every live client is in a registry: a pointer that is not in it is not a
// client (a freed one is never used again), and it leaves the registry
// before it is destroyed on the main thread.
//
// Calls: the entry-point pools (viep), the VI Server (references opened for
// calling, through viserverseams.h), the main-thread post (WPostProcEvent), the execution
// contexts. Locks: the registry lock alone, never held across a wait.
#include "qxsource/exec/qxclient.h"
#include "qxsource/exec/qxclientseams.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/extcode/extcode.h"
#include "mgsource/threads/thread.h"
#include "qxapi/events.h"
#include "qxapi/mginit.h"
#include "qxapi/paths.h"
#include "qxapi/window.h"
#include "qxsource/exec/codeprocs.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/viep.h"
#include "qxsource/exec/viserverseams.h"
#include "qxsource/vi/viobj.h"

class QXClient {
public:
    QXClient(int32 t) : type(t) { err = ThEventCreate(&wakeEvent, "QXClient", 0); }
    virtual int32 RunsNested() { return 1; }
    virtual void Run() {
        ready = 1;
        ThEventSignal(wakeEvent);
    }
    virtual ~QXClient() { ThEventDestroy(wakeEvent); }
    virtual int32 PumpWhileWaiting() { return 1; }

    int32 type;
    void* userArg = nullptr;
    MgErr err = kMgErrNone;
    int32 ready = 0;
    ThEvent wakeEvent = nullptr;
};

namespace {

class PlainClient : public QXClient {
public:
    using QXClient::QXClient;
    int32 RunsNested() override { return type == 2 || type == 4 ? 0 : 1; }
    void Run() override {
        if (type == 3) err = kMgErrNone;
        QXClient::Run();
    }
};

class DLLClient : public QXClient {
public:
    DLLClient() : QXClient(kQXClientDLL) {}
    ~DLLClient() override {
        for (uInt32 i = 0; i < nVIs; ++i)
            VIEntryDispose(&entries[i]);
        delete[] entries;
    }
    void Run() override;
    void Fail(MgErr e, const char* name) {
        if (err) return;
        err = e;
        std::snprintf(errText, sizeof errText, "%s", name ? name : "");
    }

    uInt32 nVIs = 0;
    VIEntryPoint** entries = nullptr;
    char errText[256] = {};
};

// The list external code passes: {n, n C strings}; the last is the folder.
struct DLLVIList {
    int32 n;
    const char* const* names;
};

void DLLClient::Run() {
    auto* list = static_cast<const DLLVIList*>(userArg);
    if (!list || list->n < 1 || !list->names || !list->names[list->n - 1]) {
        err = kQXClientErrArg;
    } else {
        nVIs = uInt32(list->n - 1);
        entries = new (std::nothrow) VIEntryPoint*[nVIs + 1]();
        if (!entries) err = kMgErrMemFull;
        for (uInt32 i = 0; entries && i < nVIs && !err; ++i) {
            const char* name = list->names[i];
            if (!name) {
                err = kMgErrArg;
                break;
            }
            const size_t len = std::strlen(name);
            if (len > 255) {
                Fail(kMgErrMemFull, name);
                break;
            }
            uChar p[256];
            p[0] = uChar(len);
            std::memcpy(p + 1, name, len);
            // The folder of the exported VIs plus the name.
            const char* folder = list->names[list->n - 1];
            Path path = nullptr;
            if (FTextToPath(reinterpret_cast<const uChar*>(folder), int32(std::strlen(folder)), &path) != kMgErrNone ||
                FAppendName(path, p) != kMgErrNone) {
                if (path) FDestroyPath(&path);
                Fail(kMgErrMemFull, name);
                break;
            }
            int32 refnum = 0;
            const ExecVIServerSeams& server = gExecVIServerSeams.Now();
            MgErr e = server.openForCallByPath(path, &refnum);
            FDestroyPath(&path);
            if (!e) {
                e = VIEntryCreate(&entries[i], refnum);
                server.release(refnum);
            }
            if (e) Fail(e, name);
        }
    }
    QXClient::Run();
}

std::mutex gRegLock;
std::set<QXClient*>* gClients = nullptr; // made on first use, never freed
std::atomic<int32> gUsers{0};

MgErr DefaultStart() {
    return MGStart();
}
int32 DefaultQuitCode() {
    return 0;
}
void DefaultRequestQuit(bool) {
    MGQuit(0);
}
const QXClientSeams kQXClientLeast = {&DefaultStart, &DefaultQuitCode, &DefaultRequestQuit};

bool Live(QXClient* c) {
    std::lock_guard<std::mutex> hold(gRegLock);
    return c && gClients && gClients->count(c) != 0;
}

// Takes the client out of the registry; false when it was not there.
bool Unregister(QXClient* c) {
    std::lock_guard<std::mutex> hold(gRegLock);
    return c && gClients && gClients->erase(c) != 0;
}

void PostedRun(int32 a, int32, int32, int32) {
    auto* c = reinterpret_cast<QXClient*>(uintptr_t(uInt32(a)));
    if (Live(c)) c->Run();
}

void PostedDestroy(int32 a, int32, int32, int32) {
    delete reinterpret_cast<QXClient*>(uintptr_t(uInt32(a)));
}

constexpr int32 kWaitSliceMs = 100;

DLLClient* AsDLL(QXClient* c) {
    return Live(c) && c->type == kQXClientDLL ? static_cast<DLLClient*>(c) : nullptr;
}

} // namespace

constinit QXSeam<QXClientSeams> gQXClientSeams{&kQXClientLeast};

int32 QXClientLiveCount() {
    std::lock_guard<std::mutex> hold(gRegLock);
    return gClients ? int32(gClients->size()) : 0;
}

VIEntryPoint* QXClientEntry(QXClient* c, int32 index) {
    DLLClient* d = AsDLL(c);
    return d && d->entries && index >= 0 && uInt32(index) < d->nVIs ? d->entries[index] : nullptr;
}

MgErr InitQXClient(QXClient** out, int32 type, void* userArg) {
    MgErr err = gQXClientSeams.Now().start();
    if (err) return err;
    if (!out) return kMgErrNone;
    *out = nullptr;
    if (type < 1 || type > 4) return kMgErrArg;
    QXClient* c = type == kQXClientDLL ? static_cast<QXClient*>(new (std::nothrow) DLLClient)
                                       : new (std::nothrow) PlainClient(type);
    if (!c) return kMgErrMemFull;
    if (c->err) {
        err = c->err;
        delete c;
        return err;
    }
    c->userArg = userArg;
    {
        std::lock_guard<std::mutex> hold(gRegLock);
        if (!gClients) gClients = new std::set<QXClient*>;
        gClients->insert(c);
    }
    gUsers.fetch_add(1);
    err = WPostProcEvent(&PostedRun, 0, c->RunsNested() ? kWKeyFirst : kWKeyLast, int32(uintptr_t(c)), 0, 0, 0);
    if (err) {
        Unregister(c);
        gUsers.fetch_sub(1);
        delete c;
        return err;
    }
    *out = c;
    return kMgErrNone;
}

MgErr WaitQXClientReady(QXClient* c) {
    if (!Live(c) || c->type < 1 || c->type > 4) return kQXClientErrArg;
    for (;;) {
        if (int32 q = gQXClientSeams.Now().quitCode()) {
            c->err = q;
            return q;
        }
        if (c->ready || c->err) break;
        if (ExecQuitRequested()) return kQXClientErrArg;
        // A start-up that runs only at the root level cannot run while the
        // main thread waits for it in a nested loop: the caller's misuse,
        // reported and refused rather than waited for without end.
        if (IsUIThread() && c->RunsNested() && WGetLoopDepth() > 1) {
            DWarn("Welcome to Deadlock. Population - you.");
            return kQXClientErrArg;
        }
        if (IsUIThread() && c->PumpWhileWaiting()) ThPumpMainLoop(0);
        if (ThEventWaitTimeout(c->wakeEvent, kWaitSliceMs)) {
            ThEventSignal(c->wakeEvent); // every waiter wakes
            break;
        }
    }
    return c->err;
}

MgErr UninitQXClient(QXClient* c) {
    if (!Live(c)) return kMgErrNone; // not a client (or already gone)
    const bool neverRan = WPurgeProcEvents(&PostedRun, int32(uintptr_t(c)), 0, 0, 0) > 0;
    if (!neverRan) WaitQXClientReady(c);
    if (!Unregister(c)) return kMgErrNone; // another thread uninitialised it meanwhile
    if (neverRan || IsUIThread())
        delete c;
    else if (WPostProcEvent(&PostedDestroy, 0, kWKeyLast, int32(uintptr_t(c)), 0, 0, 0) != kMgErrNone)
        DWarn("UninitQXClient: could not post the client's destruction");
    if (gUsers.fetch_sub(1) <= 1) {
        gUsers.store(0);
        gQXClientSeams.Now().requestQuit(!neverRan);
    }
    return kMgErrNone;
}

namespace {

struct UIThreadStart {
    QXClient** out;
    pl::HMODULE lib;
};

int32 UIThreadMain(void* arg) {
    auto* start = static_cast<UIThreadStart*>(arg);
    QXClient** out = start->out;
    pl::HMODULE lib = start->lib;
    delete start;
    QXClient* c = nullptr;
    if (InitQXClient(&c, 4, nullptr) == kMgErrNone) WaitQXClientReady(c);
    if (out) *out = c;
    if (lib) UnloadExternalLib(lib);
    if (IsUIThread()) WMainLoop(1, 1);
    return 0;
}

} // namespace

MgErr InitUIThreadClient(QXClient** out, const char* libraryPath) {
    pl::HMODULE lib = nullptr;
    if (libraryPath && LoadExternalLib(libraryPath, &lib, nullptr) != kMgErrNone) lib = nullptr;
    auto* start = new (std::nothrow) UIThreadStart{out, lib};
    ThThread t = nullptr;
    if (!start || ThThreadCreate(&t, &UIThreadMain, start) != kMgErrNone) {
        delete start;
        if (lib) UnloadExternalLib(lib);
        return kMgErrMemFull;
    }
    return kMgErrNone;
}

Bool32 _CompatibleWithQuorvexVersion(uInt32 version, uInt32* currentOut) {
    if (currentOut) *currentOut = gQXClientSeams.Now().quitCode() ? 0x07006061u : 0u;
    return version == 0x07006061u;
}

MgErr WaitQXDLLReady(QXClient* c, char* errText, int32 errTextSize) {
    auto copy = [&](const char* text) {
        if (!errText || errTextSize <= 0) return; // a size of 0 or less takes nothing
        const size_t n = std::min(std::strlen(text), size_t(errTextSize - 1));
        std::memcpy(errText, text, n);
        errText[n] = 0;
    };
    DLLClient* d = AsDLL(c);
    if (!d) {
        copy("Invalid client");
        return kQXClientErrArg;
    }
    MgErr err = WaitQXClientReady(c);
    copy(err ? d->errText : "");
    return err;
}

MgErr ReserveEPDS(int32 index, QXClient* c, DLLDataSpaceInfo* info, int32* slotOut) {
    DLLClient* d = AsDLL(c);
    MgErr err = kQXClientErrArg;
    ParamTable* pt = nullptr;
    int32 slot = -1;
    if (d && info && slotOut && index >= 0) {
        err = WaitQXClientReady(c);
        if (!err && (d->err || uInt32(index) >= d->nVIs)) err = kQXClientErrArg;
        if (!err) err = VIEntryReserve(d->entries[index], &pt, &slot);
        if (!err && !pt) {
            DWarn("NULL dsp but no error from ReserveVIEPDS()");
            err = kQXClientErrArg;
        }
    }
    if (err) {
        if (info) *info = {};
        if (slotOut) *slotOut = -1;
        return err;
    }
    info->connPane = VIEntryConnPane(d->entries[index]);
    info->params = pt->entries;
    info->ds = VIEntrySlotDS(d->entries[index], slot);
    *slotOut = slot;
    return kMgErrNone;
}

MgErr CallVIFromDll(int32 index, QXClient* c, DLLDataSpaceInfo* info) {
    DLLClient* d = AsDLL(c);
    if (!d || !info || !info->ds || index < 0 || uInt32(index) >= d->nVIs) return kQXClientErrArg;
    return VIEntryRunInApp(DSHeader(info->ds), GetExecContext(), true);
}

MgErr ReleaseEPDS(int32 index, QXClient* c, DLLDataSpaceInfo* info, int32 slot) {
    DLLClient* d = AsDLL(c);
    if (!d || !info || !info->params || index < 0 || uInt32(index) >= d->nVIs) return kQXClientErrArg;
    auto* pt = reinterpret_cast<ParamTable*>(static_cast<uChar*>(info->params) - offsetof(ParamTable, entries));
    VIEntryRelease(d->entries[index], pt, slot);
    return kMgErrNone;
}

MgErr CopyDefForQXDLL(DLLDataSpaceInfo* info, int32 paramIndex) {
    QXDataSpaceHeader* px = info ? DSHeader(info->ds) : nullptr;
    QXDataSpaceHeader* target = px ? DSB(px)->targetDS : nullptr;
    VIRec* vi = target ? DSVI(target) : nullptr;
    QXDataSpaceHeader* defaults = vi ? DSHeader(vi->mainDS) : nullptr;
    ParamTable* pt = px ? DSB(px)->params : nullptr;
    if (!defaults || !pt || paramIndex < 0 || paramIndex >= pt->count) return kQXClientErrArg;
    // The front-panel object on that connector-pane terminal holds the default.
    FPObjEntry* fp = DSC(defaults)->fpObjs;
    for (int32 i = 0; fp && i < DSC(defaults)->fpCount; ++i) {
        if (fp[i].connNum != paramIndex) continue;
        const int32 size = DSC(defaults)->dsSize;
        if (fp[i].dataOffset < 0 || fp[i].dataSize < 0 || (size > 0 && fp[i].dataOffset + fp[i].dataSize > size))
            return kQXClientErrArg;
        void* from = reinterpret_cast<uInt8*>(defaults) + fp[i].dataOffset;
        CopyProcCall(fp[i].copyProcIdx, defaults, &fp[i], from, pt->entries[paramIndex].data);
        break;
    }
    return kMgErrNone;
}

void ReleaseThreadEC(void) {
    ReleaseForeignExecContext(true);
}
