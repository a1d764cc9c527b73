// The device manager and the countdown thread.
//
// Owns the device list (an AZ handle {count; device handles}, sorted by
// driver name and then unit), the device records, the loaded drivers, and
// the countdown state (interval, the two countdown-word slots, the tick
// procedure, the thread and its flags).
//
// Calls the resource manager and the external-code loader to load a driver
// (ROpenFile, RGetNamed, RDetach, PrepExternalCode with the address of the
// compatibility table as data), the special folders and the preference file
// for where drivers live and for the countdown settings, the occurrence
// manager to fire completions and to learn of the shared countdown word, and
// the thread manager for locks, events and the countdown thread.
//
// Locking:
//   1. The device-list lock guards the list, every record's pending list,
//      call count and closing flag, and every driver's use count.
//   2. A device's own lock serialises calls into its driver. It is taken only
//      after the list lock has been released, and the list lock may be taken
//      (briefly) while it is held: the order is device lock, then list lock.
//   3. A record is freed only by DevClose, after it left the list with no
//      call in progress; a handle that is not in the list is never
//      dereferenced, so calls on a closed device answer 36.
//   4. A request is on its device's pending list only while its result is 1;
//      a synchronous call never returns with its request still linked.
// The countdown words are touched with atomic operations only: the thread
// decrements them while their owners set them from other threads.

#include "mgsource/extcode/device.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/files/filemgr.h"
#include "mgsource/memory/memory.h"
#include "mgsource/resources/resource.h"
#include "mgsource/settings/config.h"
#include "mgsource/text/support.h"
#include "mgsource/threads/loopevents.h"

namespace {

constexpr int32 kDefaultInterval = 55;
constexpr int32 kStopStepMs = 55;
constexpr int32 kStopSteps = 100;
constexpr int32 kVeryHighKernelPriority = 14;

// ---- Device list ------------------------------------------------------------------

struct DevList {
    int32 count;
    DevHandle devs[1];
};
using DevListHandle = DevList**;

ThMutex gListLock = nullptr;
DevListHandle gList = nullptr;
std::atomic<bool> gUseAsync{false};

// The index of dev in the list, -1 when absent (or closing, unless asked).
int32 FindLocked(DevHandle dev, bool allowClosing) {
    QX_ASSERT_HELD(gListLock);
    if (!gList || !dev) return -1;
    for (int32 i = 0; i < (*gList)->count; ++i)
        if ((*gList)->devs[i] == dev) return (!(*dev)->closing || allowClosing) ? i : -1;
    return -1;
}

int32 CompareDev(ConstPStr name, int16 unit, DevHandle dev) {
    int32 c = PStrCmp(name, (*dev)->name);
    if (c) return c;
    return unit < (*dev)->unit ? -1 : unit > (*dev)->unit ? 1 : 0;
}

MgErr InsertLocked(DevHandle dev) {
    QX_ASSERT_HELD(gListLock);
    int32 n = (*gList)->count;
    if (AZSetHandleSize(UHandle(gList), int32(sizeof(int32) + (n + 1) * sizeof(DevHandle))) != kMgErrNone)
        return kMgErrMemFull;
    int32 at = 0;
    while (at < n && CompareDev((*dev)->name, (*dev)->unit, (*gList)->devs[at]) > 0)
        ++at;
    std::memmove(&(*gList)->devs[at + 1], &(*gList)->devs[at], size_t(n - at) * sizeof(DevHandle));
    (*gList)->devs[at] = dev;
    (*gList)->count = n + 1;
    return kMgErrNone;
}

void RemoveLocked(int32 at) {
    QX_ASSERT_HELD(gListLock);
    int32 n = (*gList)->count;
    std::memmove(&(*gList)->devs[at], &(*gList)->devs[at + 1], size_t(n - at - 1) * sizeof(DevHandle));
    (*gList)->count = n - 1;
    AZSetHandleSize(UHandle(gList), int32(sizeof(int32) + (n - 1) * sizeof(DevHandle)));
}

int16 LoadResult(DevRequest* req) {
    return std::atomic_ref<int16>(req->result).load(std::memory_order_acquire);
}
void StoreResult(DevRequest* req, int16 v) {
    std::atomic_ref<int16>(req->result).store(v, std::memory_order_release);
}

// Where the application's window is read (DevSetAppWindowSource).
std::atomic<DevAppWindowProc> gAppWindowSource{nullptr};

WindowRef AppWindow() {
    DevAppWindowProc source = gAppWindowSource.load(std::memory_order_acquire);
    return source ? source() : nullptr;
}

int16 WindowWord() {
    return int16(uInt16(reinterpret_cast<uintptr_t>(AppWindow()) & 0xFFFF));
}

// Unlinks every request of the device that is no longer in progress and
// fires its completion occurrence.
void CompletionScan(DevHandle dev) {
    ThMutexLock hold(gListLock);
    DevRequest** link = &(*dev)->pending;
    while (*link) {
        DevRequest* req = *link;
        if (LoadResult(req) != kDevInProgress) {
            *link = req->link;
            req->link = nullptr;
            if (req->occur) Occur(req->occur);
        } else {
            link = &req->link;
        }
    }
}

bool IsPendingLocked(DevHandle dev, DevRequest* req) {
    QX_ASSERT_HELD(gListLock);
    for (DevRequest* r = (*dev)->pending; r; r = r->link)
        if (r == req) return true;
    return false;
}

void UnlinkLocked(DevHandle dev, DevRequest* req) {
    QX_ASSERT_HELD(gListLock);
    for (DevRequest** link = &(*dev)->pending; *link; link = &(*link)->link) {
        if (*link == req) {
            *link = req->link;
            req->link = nullptr;
            return;
        }
    }
}

// Polls the driver; the caller holds the device's lock.
void PollLocked(DevHandle dev) {
    QX_ASSERT_HELD((*dev)->lock);
    if ((*dev)->poll((*dev)->unit)) CompletionScan(dev);
}

// Counts a call on dev; false (the request answered 36) when dev is unknown.
// A request record handed in again while still pending leaves the list
// first: the call refills its link.
bool BeginCall(DevHandle dev, bool allowClosing, DevRequest* req = nullptr) {
    ThMutexLock hold(gListLock);
    if (FindLocked(dev, allowClosing) < 0) return false;
    if (req) UnlinkLocked(dev, req);
    (*dev)->calls++;
    return true;
}

void EndCall(DevHandle dev) {
    ThEvent done;
    {
        ThMutexLock hold(gListLock);
        (*dev)->calls--;
        done = (*dev)->done;
    }
    ThEventSignal(done);
}

// One call into the driver: fill, dispatch, then complete as asked.
int16 DevCall(DevHandle dev, DevRequest* req, int32 kind, int32 async, Occurrence occur, bool allowClosing) {
    if (!req) return int16(kMgErrNoRequest);
    if (!BeginCall(dev, allowClosing, req)) {
        StoreResult(req, int16(kMgErrUnknownDevice));
        return int16(kMgErrUnknownDevice);
    }
    ThMutex lock = (*dev)->lock;
    ThMutexAcquire(lock);
    req->reserved = 0;
    req->unit = (*dev)->unit;
    req->window = WindowWord();
    req->link = nullptr;
    req->occur = occur;
    req->kind = kind;
    StoreResult(req, 0);
    (*dev)->dispatch(dev, req);
    int16 result = LoadResult(req);
    if (result == kDevInProgress) {
        ThMutexLock hold(gListLock);
        req->link = (*dev)->pending;
        (*dev)->pending = req;
    }
    if (gUseAsync.load() && async) {
        CompletionScan(dev);
        result = LoadResult(req);
    } else {
        if (result != kDevInProgress) CompletionScan(dev);
        // No time limit: a driver that never completes keeps the caller here.
        while ((result = LoadResult(req)) == kDevInProgress)
            PollLocked(dev);
        // Completed without a poll reporting progress: unlink it now, so the
        // caller's record never stays on the list.
        bool linked;
        {
            ThMutexLock hold(gListLock);
            linked = IsPendingLocked(dev, req);
        }
        if (linked) CompletionScan(dev);
    }
    ThMutexRelease(lock);
    EndCall(dev);
    return result;
}

MgErr KillIO(DevHandle dev, DevRequest* req, bool allowClosing) {
    if (!req) return kMgErrNoRequest;
    {
        ThMutexLock hold(gListLock);
        if (FindLocked(dev, allowClosing) < 0) return kMgErrUnknownDevice;
        // Off the list first: the kill reuses the record (kind 0, no link),
        // and the driver knows the request by its address.
        UnlinkLocked(dev, req);
    }
    return DevCall(dev, req, kDevKill, 0, 0, allowClosing);
}

void DisposeRecord(DevHandle dev) {
    ThMutexDestroy((*dev)->lock);
    ThEventDestroy((*dev)->done);
    AZDisposeHandle(UHandle(dev));
}

// ---- Countdown ----------------------------------------------------------------------

std::atomic<uInt32*> gSlots[2] = {};
std::atomic<CDTickProc> gTickProc{nullptr};
uInt32 gSharedWord = 0; // touched through atomic_ref only
std::atomic<bool> gCDStarted{false};
std::atomic<bool> gCDRunning{false};
std::atomic<int32> gCDInterval{0};
std::atomic<int32> gCDPriorityClass{kThPriTimeCritical};
std::atomic<int32> gCDThreads{0}; // countdown threads that have not left yet
ThThread gCDThread = nullptr;

// What one countdown thread uses, its own: a thread that stalls past the
// stop's wait is given up on and runs on, and must neither read a later
// thread's stop flag nor lose its events. Freed, with its events, by the
// last of the thread and CDMgrFinish to let go.
struct CDRun {
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> stopped{false};
    std::atomic<int32> refs{2}; // the thread and the module
    ThEvent wake = nullptr;     // wakes the thread early to stop
    ThEvent done = nullptr;     // signalled as the thread leaves
    int32 interval = 0;
};
CDRun* gCDRun = nullptr;

void LetGoOf(CDRun* run) {
    if (run->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    ThEventDestroy(run->wake);
    ThEventDestroy(run->done);
    delete run;
}

void DecrementWord(uInt32* word) {
    std::atomic_ref<uInt32> w(*word);
    uInt32 v = w.load(std::memory_order_relaxed);
    while (v > 0 && !w.compare_exchange_weak(v, v - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
    }
    if (v == 1) QXNoteLoopEvent(); // the hold-off ended
}

int32 CountdownThread(void* arg) {
    CDRun* const run = static_cast<CDRun*>(arg);
    ThThreadSetPriority(ThThreadSelf(), gCDPriorityClass.load());
    while (!run->stopRequested.load()) {
        // The interval's sleep; a stop request cuts it short.
        ThEventWaitTimeout(run->wake, run->interval);
        if (run->stopRequested.load()) break;
        for (auto& slot : gSlots)
            if (uInt32* word = slot.load()) DecrementWord(word);
        if (CDTickProc tick = gTickProc.load()) tick();
    }
    run->stopped.store(true);
    ThEventSignal(run->done);
    LetGoOf(run);
    gCDThreads.fetch_sub(1, std::memory_order_acq_rel);
    return 0;
}

} // namespace

// ---- Drivers ----------------------------------------------------------------------------

DrvrHeader* LoadDRVR(ConstPStr name) {
    if (!name || !name[0]) return nullptr;
    MCCookie ref = 0;
    uInt32 type = 0, creator = 0;
    MgErr err = kMgErrNotFound;
    Path p = FEmptyPath(nullptr);
    if (p && FSystemDirPath(p) == kMgErrNone && FAppendName(p, name) == kMgErrNone)
        err = ROpenFile(p, kFMOpenRead, &ref, &type, &creator);
    FDestroyPath(&p);
    if (err) {
        Path dir = nullptr;
        if (CfgRead(kCfgPath, "QUORVEXRTDir", &dir) == kMgErrNone && FIsAPath(dir) &&
            FAppendName(dir, name) == kMgErrNone)
            err = ROpenFile(dir, kFMOpenRead, &ref, &type, &creator);
        FDestroyPath(&dir);
    }
    if (err) {
        DPrintf("ROpenFile failed in LoadDRVR");
        return nullptr;
    }
    DrvrHeader* driver = nullptr;
    ExtCodeHeader* code = nullptr;
    UHandle h = nullptr;
    if (type != kDrvrResType) {
        DPrintf("file type mismatch in LoadDRVR");
    } else if (RGetNamed(ref, kDrvrResType, name, &h) != kMgErrNone || !h) {
        DPrintf("resource not found in LoadDRVR");
    } else {
        RDetach(h);
        const int32 data = int32(reinterpret_cast<uintptr_t>(ExtCodeQXRTTable()));
        err = PrepExternalCode(h, &code, name, data);
        AZDisposeHandle(h);
        if (err || !code) {
            DPrintf("PrepExternalCode error in LoadDRVR");
            code = nullptr;
        } else if (code->mReserved != kDrvrMagic) {
            DPrintf("magic ID mismatch in LoadDRVR");
        } else {
            // The entry field holds the address of a cell holding the main routine.
            DrvrMainProc main = nullptr;
            if (code->mEntry) std::memcpy(&main, code->mEntry, sizeof main);
            const DrvrRoutines* table = main ? main() : nullptr;
            // A table with a missing routine could only crash a later call.
            if (table && table->open && table->dispatch && table->poll && table->close) {
                driver = reinterpret_cast<DrvrHeader*>(AZNewPClr(int32(sizeof(DrvrHeader))));
                if (driver) {
                    driver->code = code;
                    driver->routines = *table;
                    driver->useCount = 0;
                    std::memcpy(driver->name, name, size_t(name[0]) + 1);
                }
            }
        }
        if (code && !driver) DisposeExternalCode(code);
    }
    RCloseFile(ref);
    return driver;
}

void DisposeDRVR(DrvrHeader* driver) {
    if (!driver) return;
    DisposeExternalCode(driver->code);
    AZDisposePtr(reinterpret_cast<UPtr>(driver));
}

// ---- Devices -------------------------------------------------------------------------------

extern "C" QX_CALLBACK DevHandle DevOpen(ConstPStr name, int16 unit, MgErr* err) noexcept {
    MgErr dummy;
    if (!err) err = &dummy;
    *err = kMgErrNone;
    if (!name || !name[0]) {
        *err = kMgErrArg;
        return nullptr;
    }
    ThMutexLock hold(gListLock);
    if (!gList) {
        *err = kMgErrMemFull;
        return nullptr;
    }
    DrvrHeader* driver = nullptr;
    for (int32 i = 0; i < (*gList)->count; ++i) {
        DevHandle d = (*gList)->devs[i];
        if (PStrCmp(name, (*d)->name) != 0) continue;
        if ((*d)->unit == unit && !(*d)->closing) return d;
        if (!driver) {
            driver = (*d)->driver;
            DPrintf("BinSearch of handle 0x%lx returns %ld", (unsigned long)reinterpret_cast<uintptr_t>(d), long(i));
        }
    }
    if (!driver) driver = LoadDRVR(name);
    if (!driver) {
        *err = kMgErrDriverFailed;
        return nullptr;
    }
    auto dev = reinterpret_cast<DevHandle>(AZNewHClr(int32(sizeof(DevRecord))));
    MgErr made = dev ? kMgErrNone : kMgErrMemFull;
    if (!made) {
        std::memcpy((*dev)->name, name, size_t(name[0]) + 1);
        (*dev)->unit = unit;
        (*dev)->driver = driver;
        (*dev)->open = driver->routines.open;
        (*dev)->close = driver->routines.close;
        (*dev)->poll = driver->routines.poll;
        (*dev)->dispatch = driver->routines.dispatch;
        ThEvent done = nullptr;
        ThMutex lock = nullptr;
        made = ThEventCreate(&done, nullptr, false);
        if (!made) made = ThMutexCreate(&lock, "DevRights");
        (*dev)->done = done;
        (*dev)->lock = lock;
        (*dev)->driverNumber = -1;
    }
    if (!made) {
        if ((*dev)->open(dev, AppWindow(), kDrvrOpenMagic, unit) == 0) {
            driver->useCount++;
            if (InsertLocked(dev) != kMgErrNone) {
                (*dev)->close(dev, unit);
                driver->useCount--;
                made = kMgErrMemFull;
            }
        } else {
            made = kMgErrDriverFailed;
        }
    }
    if (made) {
        if (driver->useCount == 0) DisposeDRVR(driver);
        if (dev) DisposeRecord(dev);
        *err = made;
        return nullptr;
    }
    return dev;
}

extern "C" QX_CALLBACK int16 DevReadWrite(DevHandle dev, DevRequest* req, int32 write, int32 async,
                                          Occurrence occur) noexcept {
    return DevCall(dev, req, write ? kDevWrite : kDevRead, async, occur, false);
}

extern "C" QX_EXPORT QX_CALLBACK int16 DevCtrlStat(DevHandle dev, DevRequest* req, int32 control, int32 async,
                                                   Occurrence occur) noexcept {
    return DevCall(dev, req, control ? kDevControl : kDevStatus, async, occur, false);
}

extern "C" QX_CALLBACK MgErr DevKillIO(DevHandle dev, DevRequest* req) noexcept {
    return KillIO(dev, req, false);
}

extern "C" QX_EXPORT QX_CALLBACK void ProdDriver(DevHandle dev) noexcept {
    if (!BeginCall(dev, false)) return;
    ThMutex lock = (*dev)->lock;
    ThMutexAcquire(lock);
    PollLocked(dev);
    ThMutexRelease(lock);
    EndCall(dev);
}

extern "C" QX_EXPORT QX_CALLBACK MgErr DevClose(DevHandle dev) noexcept {
    {
        ThMutexLock hold(gListLock);
        if (FindLocked(dev, false) < 0) return kMgErrUnknownDevice;
        // From here on new calls see an unknown device.
        (*dev)->closing = 1;
        (*dev)->calls++;
    }
    for (;;) {
        DevRequest* first;
        {
            ThMutexLock hold(gListLock);
            first = (*dev)->pending;
        }
        if (!first) break;
        KillIO(dev, first, true);
    }
    for (;;) {
        int32 calls;
        ThEvent done;
        {
            ThMutexLock hold(gListLock);
            calls = (*dev)->calls;
            done = (*dev)->done;
        }
        if (calls <= 1) break;
        ThEventWait(done);
    }
    int32 closed = (*dev)->close(dev, (*dev)->unit);
    DrvrHeader* unload = nullptr;
    {
        ThMutexLock hold(gListLock);
        int32 at = FindLocked(dev, true);
        if (at >= 0) RemoveLocked(at);
        DrvrHeader* driver = (*dev)->driver;
        if (--driver->useCount == 0) unload = driver;
    }
    DisposeDRVR(unload);
    DisposeRecord(dev);
    return closed ? kMgErrDriverFailed : kMgErrNone;
}

void DevSetAppWindowSource(DevAppWindowProc source) {
    gAppWindowSource.store(source, std::memory_order_release);
}

extern "C" QX_EXPORT QX_CALLBACK int32 GetQXAppWindHandle(void** handle) noexcept {
    if (handle) *handle = AppWindow();
    return kAppWindHandleResult;
}

// ---- Module start and end ---------------------------------------------------------------------

MgErr DevMgrInit() {
    if (gList) return kMgErrNone;
    if (!gListLock && ThMutexCreate(&gListLock, "DevListRights") != kMgErrNone) return kMgErrMemFull;
    auto list = reinterpret_cast<DevListHandle>(AZNewHClr(int32(sizeof(int32))));
    if (!list) return kMgErrMemFull;
    ThMutexLock hold(gListLock);
    gList = list;
    return kMgErrNone;
}

void DevMgrExit() {
    if (!gListLock) return;
    // Close the first device until none is left; a device that another
    // thread is closing ends the loop rather than spin on it.
    for (;;) {
        DevHandle first = nullptr;
        {
            ThMutexLock hold(gListLock);
            if (gList && (*gList)->count > 0) first = (*gList)->devs[0];
        }
        if (!first || DevClose(first) == kMgErrUnknownDevice) break;
    }
    DevListHandle list;
    {
        ThMutexLock hold(gListLock);
        list = gList;
        gList = nullptr;
    }
    if (list) AZDisposeHandle(UHandle(list));
    ThMutex lock = gListLock;
    gListLock = nullptr;
    ThMutexDestroy(lock);
}

int32 DevMgrDeviceCount() {
    ThMutexLock hold(gListLock);
    return gList ? (*gList)->count : 0;
}

// ---- Countdown thread ---------------------------------------------------------------------------

MgErr CDMgrInit() {
    bool veryHigh = CfgReadBool("HardWaitVeryHigh", false);
    bool timeCritical = CfgReadBool("HardWaitTimeCritical", false) || veryHigh;
    if (veryHigh) {
        int32 old = 0;
        const int32 prio = kVeryHighKernelPriority;
        ThPriorityMapGetSet(kThPriVeryHigh, &prio, &old);
        DPrintf("change system priority %d to %d for gHardWaitVeryHigh", int(old), int(prio));
    }
    gCDPriorityClass.store(veryHigh ? kThPriHigh : timeCritical ? kThPriVeryHigh : kThPriTimeCritical);
    if (gCDStarted.exchange(true)) return kMgErrNone;
    int32 interval = kDefaultInterval;
    if (CfgRead(kCfgInt32, "CDIntervalTicks", &interval) != kMgErrNone) interval = kDefaultInterval;
    // Negative (and zero, which would spin the thread) means the default.
    if (interval <= 0) interval = kDefaultInterval;
    gSlots[0].store(&gSharedWord);
    OccurSetCountdownCounter(reinterpret_cast<int32*>(&gSharedWord));
    gUseAsync.store(CfgReadBool("useAsyncDeviceCalls", false));
    auto* run = new (std::nothrow) CDRun;
    if (!run || ThEventCreate(&run->wake, nullptr, false) != kMgErrNone ||
        ThEventCreate(&run->done, nullptr, false) != kMgErrNone) {
        if (run) {
            run->refs.store(1);
            LetGoOf(run);
        }
        gCDStarted.store(false);
        return kMgErrMemFull;
    }
    run->interval = interval;
    gCDInterval.store(interval);
    gCDThreads.fetch_add(1, std::memory_order_acq_rel);
    ThThread t = nullptr;
    MgErr err = ThThreadCreate(&t, CountdownThread, run);
    if (err) {
        gCDThreads.fetch_sub(1, std::memory_order_acq_rel);
        run->refs.store(1);
        LetGoOf(run);
        gCDStarted.store(false);
        gCDInterval.store(0);
        return err;
    }
    gCDRun = run;
    gCDThread = t;
    gCDRunning.store(true);
    return kMgErrNone;
}

MgErr CDMgrFinish() {
    if (!gCDStarted.exchange(false)) return kMgErrNone;
    if (gCDRunning.load()) {
        CDRun* const run = gCDRun;
        run->stopRequested.store(true);
        ThEventSignal(run->wake);
        for (int32 step = 0; step < kStopSteps && !run->stopped.load(); ++step)
            ThEventWaitTimeout(run->done, kStopStepMs);
        if (!run->stopped.load()) DPrintf("CDMgrFinish: countdown thread stalled");
        // A stalled thread is given up on: it keeps its run (stop flag and
        // events) and leaves at its next look at the flag.
        ThThreadDestroy(gCDThread);
        gCDThread = nullptr;
        gCDRun = nullptr;
        gCDRunning.store(false);
        LetGoOf(run);
    }
    gCDInterval.store(0);
    // Device calls are synchronous again until the next start reads the setting.
    gUseAsync.store(false);
    return kMgErrNone;
}

void CDMgrSetCountdownWord(uInt32* word) {
    gSlots[1].store(word);
}

void CDMgrSetTickProc(CDTickProc proc) {
    gTickProc.store(proc);
}

uInt32* CDMgrSharedCountdownWord() {
    return &gSharedWord;
}

int32 CDMgrThreadsLeft() {
    return gCDThreads.load();
}

int32 CDMgrInterval() {
    return gCDInterval.load();
}

bool CDMgrUseAsyncDeviceCalls() {
    return gUseAsync.load();
}
