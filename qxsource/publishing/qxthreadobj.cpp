// The engine's thread object: threads of the component core that run the
// occurrence handlers aimed at them.
//
// Each started thread has a record of its own (thread, index, notify
// function and argument), kept until End. End removes the thread-notify
// procedures, asks the threads to stop (Service answers S_FALSE on a thread
// asked to stop) and joins each within the end bound; a thread that does not
// end in time keeps running and is reported, never terminated. Such a thread
// keeps its record and the object (it may still call Service) until its
// procedure returns.

#include "qxsource/publishing/qxthreadobj.h"

#include "qxsource/publishing/qxasyncsocket.h"
#include "qxsource/publishing/qxwaveformobj.h"
#include "qxsource/publishing/tlbaseclass.h"

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "mgsource/threads/thread.h"
#include "platform/sync.h"
#include "qxapi/debug.h"
#include "qxapi/occur.h"
#include "qxsource/vi/appquit.h"

namespace {

// Service's answer on a thread asked to stop (S_FALSE).
constexpr KQResult kStopAsked = 1;

std::atomic<uInt32> gEndBound{10000};
std::atomic<int32> gLiveThreads{0};
std::atomic<int32> gLiveObjects{0};

class QXThreadObject;

// A record's procedure has returned, or the object gave up waiting for it:
// whichever comes second decides who lets go of the record.
enum : int32 { kRunning = 0, kReturned = 1, kGivenUp = 2 };

struct ThreadRecord {
    ThThread thread = nullptr;
    int32 index = 0; // 0 when no notify procedure is installed
    KQThreadProc proc = nullptr;
    void* arg = nullptr;
    KQThreadNotifyFn notify = nullptr;
    void* notifyArg = nullptr;
    std::atomic<bool> stopAsked{false};
    std::atomic<int32> state{kRunning};
    QXThreadObject* owner = nullptr;
};

// The record of the thread running it; it outlives the thread's procedure
// (freed after the thread was joined, or by a thread given up on as its
// procedure returns).
thread_local ThreadRecord* tRecord = nullptr;

int32 RunRecord(void* p);

void NotifyRecord(void* p) {
    auto* rec = static_cast<ThreadRecord*>(p);
    if (rec->notify) rec->notify(rec->notifyArg);
}

class QXThreadObject final : public IKQHostThread {
public:
    QXThreadObject() { ++gLiveObjects; }
    KQResult QueryInterface(const KQGUID&, void** out) override {
        if (out) *out = nullptr;
        return kE_FAIL;
    }
    uInt32 AddRef() override { return uInt32(++mRefCount); }
    uInt32 Release() override {
        const int32 n = --mRefCount;
        if (n == 0) Retire();
        return uInt32(n < 0 ? 0 : n);
    }
    KQResult Start(KQThreadProc proc, void* arg, KQThreadNotifyFn notify, void* notifyArg) override {
        return Launch(proc, arg, notify, notifyArg, true);
    }
    KQResult StartWithoutNotify(KQThreadProc proc, void* arg) override {
        return Launch(proc, arg, nullptr, nullptr, false);
    }
    KQResult Service() override {
        OccurRunPendingHere();
        return tRecord && tRecord->stopAsked.load() ? kStopAsked : kS_OK;
    }
    KQResult GetThread(void** out) override {
        if (!out) return kE_POINTER;
        std::lock_guard<std::mutex> hold(mLock);
        *out = mThreads.empty() ? nullptr : &mThreads.back()->thread;
        return kS_OK;
    }
    KQResult End(void* thread) override {
        std::vector<ThreadRecord*> ending;
        {
            std::lock_guard<std::mutex> hold(mLock);
            for (auto it = mThreads.begin(); it != mThreads.end();) {
                if (thread && (*it)->thread != static_cast<ThThread>(thread)) {
                    ++it;
                    continue;
                }
                ending.push_back(*it);
                it = mThreads.erase(it);
            }
        }
        EndThreads(ending);
        return kS_OK;
    }

    // A thread given up on has returned from its procedure: it lets go of
    // its record and of the object.
    void GivenUpThreadLeft(ThreadRecord* rec) {
        --gLiveThreads;
        delete rec;
        LetGo();
    }

    ~QXThreadObject() { --gLiveObjects; }

private:
    KQResult Launch(KQThreadProc proc, void* arg, KQThreadNotifyFn notify, void* notifyArg, bool withNotify) {
        if (!proc) return kE_FAIL;
        auto* rec = new (std::nothrow) ThreadRecord;
        if (!rec) return kE_FAIL;
        rec->owner = this;
        rec->proc = proc;
        rec->arg = arg;
        rec->notify = withNotify ? notify : nullptr;
        rec->notifyArg = withNotify ? notifyArg : nullptr;
        ThThread made = nullptr;
        {
            // The record is listed before the thread runs, so the thread's
            // first Service already finds it.
            std::lock_guard<std::mutex> hold(mLock);
            if (ThThreadCreate(&made, &RunRecord, rec) != kMgErrNone || !made) {
                delete rec;
                return kE_FAIL;
            }
            rec->thread = made;
            mThreads.push_back(rec);
        }
        ++gLiveThreads;
        if (withNotify) {
            const int32 index = ThThreadGetIndex(made);
            rec->index = index;
            OccurAliasThread(index, index);
            OccurSetThreadNotifyProc(index, &NotifyRecord, rec);
        }
        return kS_OK;
    }

    // The last reference went: the threads still listed are ended; the
    // object goes once no thread given up on can reach it any more.
    void Retire() {
        std::vector<ThreadRecord*> ending;
        {
            std::lock_guard<std::mutex> hold(mLock);
            ending.swap(mThreads);
        }
        EndThreads(ending);
        LetGo();
    }

    void LetGo() {
        if (mHolds.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    void EndThreads(std::vector<ThreadRecord*>& ending) {
        for (ThreadRecord* rec : ending) {
            if (rec->index) OccurSetThreadNotifyProc(rec->index, nullptr, nullptr);
            rec->stopAsked.store(true);
        }
        const ThThread self = ThThreadSelf();
        for (ThreadRecord* rec : ending) {
            if (rec->thread == self) {
                // A thread cannot wait for itself: its record stays.
                DBPrintf("Thread object: a thread asked to end itself\n");
                continue;
            }
            if (pl::WaitForSingleObject(rec->thread->handle, gEndBound.load()) != pl::WAIT_OBJECT_0) {
                // Held for the thread before it can see the mark.
                mHolds.fetch_add(1, std::memory_order_acq_rel);
                if (rec->state.exchange(kGivenUp) != kReturned) {
                    DBPrintf("Thread object: a thread did not stop; it is left running\n");
                    continue;
                }
                // Its procedure returned just now: the thread ends at once.
                mHolds.fetch_sub(1, std::memory_order_acq_rel);
                pl::WaitForSingleObject(rec->thread->handle, pl::INFINITE);
            }
            ThThreadDestroy(rec->thread);
            --gLiveThreads;
            delete rec;
        }
    }

    std::atomic<int32> mRefCount{1};
    // The references' one hold, and one for each thread given up on.
    std::atomic<int32> mHolds{1};
    std::mutex mLock;
    std::vector<ThreadRecord*> mThreads;
};

int32 RunRecord(void* p) {
    auto* rec = static_cast<ThreadRecord*>(p);
    tRecord = rec;
    const int32 result = int32(rec->proc(rec->arg));
    tRecord = nullptr;
    if (rec->state.exchange(kReturned) == kGivenUp) rec->owner->GivenUpThreadLeft(rec);
    return result;
}

} // namespace

IKQHostThread* QXThreadObjectCreate() {
    return new (std::nothrow) QXThreadObject;
}

uInt32 QXThreadObjectSetEndBound(uInt32 ms) {
    return gEndBound.exchange(ms);
}

int32 QXThreadObjectLiveThreads() {
    return gLiveThreads.load();
}

int32 QXThreadObjectLiveObjects() {
    return gLiveObjects.load();
}

void* QXHostClassMake(int32 classId, void*) {
    return QXHostClassCreate(classId);
}

void* QXHostClassCreate(int32 classId) {
    switch (classId) {
    case kQXClassAsyncSocket:
        return QXAsyncSocketCreate();
    case kQXClassUserSessionManager:
        return QXUserSessionManagerGet();
    case kQXClassThreadObject:
        return QXThreadObjectCreate();
    case kQXClassWaveformA:
    case kQXClassWaveformB: {
        void* object = nullptr;
        WDTCreateWaveformObject(&object, kMDTDBLWaveform, classId == kQXClassWaveformB ? 1 : 0);
        return object;
    }
    default:
        return nullptr;
    }
}

void QXHostClassesInstall() {
    KQSetQXClassCreator(&QXHostClassCreate);
}

void QXHostClassesUninstall() {
    KQSetQXClassCreator(nullptr);
}
