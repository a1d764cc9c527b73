// The engine's thread object: threads of the component core that run the
// occurrence handlers aimed at them.
//
// Each started thread has a record of its own (thread, index, notify
// function and argument), kept until End. End removes the thread-notify
// procedures, asks the threads to stop (Service answers S_FALSE on a thread
// asked to stop) and joins each within the end bound; a thread that does not
// end in time keeps running and is reported, never terminated.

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

struct ThreadRecord {
    ThThread thread = nullptr;
    int32 index = 0; // 0 when no notify procedure is installed
    KQThreadProc proc = nullptr;
    void* arg = nullptr;
    KQThreadNotifyFn notify = nullptr;
    void* notifyArg = nullptr;
    std::atomic<bool> stopAsked{false};
};

// The record of the thread running it; it outlives the thread (freed only
// after the thread was joined).
thread_local ThreadRecord* tRecord = nullptr;

int32 RunRecord(void* p) {
    auto* rec = static_cast<ThreadRecord*>(p);
    tRecord = rec;
    return int32(rec->proc(rec->arg));
}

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
        if (n < 1) delete this;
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

    ~QXThreadObject() {
        std::vector<ThreadRecord*> ending;
        ending.swap(mThreads);
        EndThreads(ending);
        --gLiveObjects;
    }

private:
    KQResult Launch(KQThreadProc proc, void* arg, KQThreadNotifyFn notify, void* notifyArg, bool withNotify) {
        if (!proc) return kE_FAIL;
        auto* rec = new (std::nothrow) ThreadRecord;
        if (!rec) return kE_FAIL;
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

    static void EndThreads(std::vector<ThreadRecord*>& ending) {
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
                DBPrintf("Thread object: a thread did not stop; it is left running\n");
                continue;
            }
            ThThreadDestroy(rec->thread);
            --gLiveThreads;
            delete rec;
        }
    }

    std::atomic<int32> mRefCount{1};
    std::mutex mLock;
    std::vector<ThreadRecord*> mThreads;
};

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
