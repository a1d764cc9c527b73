// Posted procedures. Owns the posted-record cache: 32 slots of spare
// PostedProcRec handles with a take and a put cursor, guarded by one ThMutex
// held only around the slot scans. Taking leaves the put cursor on the slot
// it emptied and returning leaves the take cursor on the slot it filled, so
// the record returned last is the next one taken. Also the posting itself:
// run at once for a clump of the user-interface system, otherwise posted to
// the main thread's event queue, with the block's occurrence the only link
// back to the waiting clump.
#include "qxsource/dio/postproc.h"
#include "qxsource/dio/postedkindseams.h"

#include <atomic>
#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "qxapi/memory.h"
#include "qxapi/occur.h"
#include "qxapi/thread.h"
#include "qxapi/window.h"
#include "qxsource/exec/execrecords.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/profiler.h"
#include "qxsource/exec/tracetool.h"
#include "qxsource/vi/appevent.h"
#include "qxsource/vi/viobj.h"

namespace {

struct Cache {
    PostedProcRecHandle slots[kPostedProcCacheSlots] = {};
    int32 take = 0;
    int32 put = 0;
    ThMutex mutex = nullptr;
};
Cache gCache;

PostedProcRecHandle NewRecord() {
    return reinterpret_cast<PostedProcRecHandle>(AZNewHClr(sizeof(PostedProcRec)));
}

} // namespace

MgErr PostedProcCacheInit() {
    if (gCache.mutex) return kMgErrNone;
    if (ThMutexCreate(&gCache.mutex, "posted records") != kMgErrNone || !gCache.mutex) {
        gCache.mutex = nullptr;
        return kMgErrMemFull;
    }
    for (auto& slot : gCache.slots) {
        slot = NewRecord();
        if (!slot) {
            PostedProcCacheUninit();
            return kMgErrMemFull;
        }
    }
    gCache.take = gCache.put = 0;
    return kMgErrNone;
}

MgErr PostedProcCacheUninit() {
    MgErr first = kMgErrNone;
    for (auto& slot : gCache.slots) {
        if (!slot) continue;
        MgErr err = AZDisposeHandle(reinterpret_cast<UHandle>(slot));
        if (err && !first) first = err;
        slot = nullptr;
    }
    if (gCache.mutex) {
        ThMutexDestroy(gCache.mutex);
        gCache.mutex = nullptr;
    }
    return first;
}

PostedProcRecHandle PostedProcRecTake() {
    PostedProcRecHandle rec = nullptr;
    if (gCache.mutex) {
        ThMutexAcquire(gCache.mutex);
        for (int32 n = 0; n < kPostedProcCacheSlots && !rec; ++n) {
            int32 i = (gCache.take + n) % kPostedProcCacheSlots;
            if (gCache.slots[i]) {
                rec = gCache.slots[i];
                gCache.slots[i] = nullptr;
                gCache.put = i;
            }
        }
        ThMutexRelease(gCache.mutex);
    }
    if (!rec) return NewRecord();
    std::memset(*rec, 0, sizeof(PostedProcRec));
    return rec;
}

void PostedProcRecReturn(PostedProcRecHandle rec) {
    if (!rec) return;
    bool kept = false;
    if (gCache.mutex) {
        ThMutexAcquire(gCache.mutex);
        for (int32 n = 0; n < kPostedProcCacheSlots && !kept; ++n) {
            int32 i = (gCache.put - n + kPostedProcCacheSlots) % kPostedProcCacheSlots;
            if (!gCache.slots[i]) {
                gCache.slots[i] = rec;
                gCache.take = i;
                kept = true;
            }
        }
        ThMutexRelease(gCache.mutex);
    }
    if (!kept) AZDisposeHandle(reinterpret_cast<UHandle>(rec));
}

int32 PostedProcCacheSpare() {
    if (!gCache.mutex) return 0;
    ThMutexAcquire(gCache.mutex);
    int32 n = 0;
    for (auto* slot : gCache.slots)
        n += slot ? 1 : 0;
    ThMutexRelease(gCache.mutex);
    return n;
}

// ---- Posting ------------------------------------------------------------------------------------

namespace {

// This module's own kinds: the dialogs.
constexpr PostedProc kOwnKinds[kPostedProcKinds] = {
    &FileDialogProc,
    &OneButtonDialogProc,
    &TwoButtonDialogProc,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    &DatalogConvertPromptProc,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    &FileDialogOrPathProc,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PostedProc NoKind(int32) {
    return nullptr;
}
constexpr PostedKindSeams kNoKinds{&NoKind};

PostedProcBlockHeader ReadHeader(const void* block) {
    PostedProcBlockHeader h;
    std::memcpy(&h, block, sizeof h);
    return h;
}

void WriteRec(void* block, PostedProcRecHandle rec) {
    std::memcpy(static_cast<uInt8*>(block) + offsetof(PostedProcBlockHeader, rec), &rec, sizeof rec);
}

// The clump gives its thread up: the trace tool and the profiler see it go.
void WaitHooks(ExecContext* ctx, QE* qe) {
    if (!ctx) return;
    if (ctx->traceFlags & 2) TraceToolLogQEScheduled(qe);
    if (ctx->traceFlags & 1) ProfTimeSwitch(qe, nullptr);
}

// A refused posting: the clump must not wait for an occurrence nobody
// fires. Its handler is armed and fired at once, so it is relaunched on the
// thread that armed it once it has given that thread up.
void ResumeAtOnce(const PostedProcBlockHeader& h) {
    if (h.handler && OnOccurrence(h.handler, 1) == kMgErrNone && OccurHdlrFireNow(h.handler) == kMgErrNone) return;
    if (h.qe) ScheduleQE(h.qe);
}

void RunPostedProcEvent(int32 a, int32, int32, int32) {
    RunPostedProc(reinterpret_cast<PostedProcRecHandle>(uintptr_t(uInt32(a))));
}

bool DataSpaceOfVI(VIRec* vi, UHandle dsh) {
    constexpr int32 kWalkMax = 1 << 16;
    QXCloneLock clones; // the chain, as the VI Server's clones come and go
    UHandle h = vi->mainDS;
    for (int32 n = 0; h && *h && n < kWalkMax; ++n) {
        if (h == dsh) return true;
        h = reinterpret_cast<UHandle>(uintptr_t(reinterpret_cast<QXDataSpaceHeader*>(*h)->nextClone));
    }
    return false;
}

} // namespace

constinit QXSeam<PostedKindSeams> gPostedNodeSeams{&kNoKinds};
constinit QXSeam<PostedKindSeams> gPostedMenuSeams{&kNoKinds};

PostedProc PostedProcForKind(int32 kind) {
    if (kind < 0 || kind >= kPostedProcKinds) return nullptr;
    if (PostedProc own = kOwnKinds[kind]) return own;
    if (PostedProc menu = gPostedMenuSeams.Now().forKind(kind)) return menu;
    return gPostedNodeSeams.Now().forKind(kind);
}

int32 RTPostProcedure(QXDataSpaceHeader* ds, void* block, int32 kind, uInt32 mode) noexcept {
    if (!block) return kMgErrArg;
    const PostedProcBlockHeader h = ReadHeader(block);
    PostedProc proc = PostedProcForKind(kind);
    if (!proc) {
        DWarn("invalid dialog %d", int(kind));
        ResumeAtOnce(h);
        return kMgErrArg;
    }
    PostedProcRecHandle rec = PostedProcRecTake();
    if (!rec) {
        ResumeAtOnce(h);
        return kMgErrMemFull;
    }
    PostedProcRec& r = **rec;
    r.proc = proc;
    r.block = block;
    r.occurrence = h.occurrence;
    if (ds) {
        r.vi = reinterpret_cast<void*>(uintptr_t(ds->vi));
        r.dataSpace = reinterpret_cast<void*>(uintptr_t(ds->dsHandle));
        r.generationAddr = reinterpret_cast<int32*>(&DSA(ds)->generation);
        r.generation = *r.generationAddr;
    }
    WriteRec(block, rec);

    ExecContext* ctx = h.qe ? h.qe->ctx : nullptr;
    const bool alwaysPost = (mode & kPostedProcAlwaysPost) != 0;
    mode &= ~kPostedProcAlwaysPost;
    if (!alwaysPost && ctx && ctx->esIndex == 0 && (mode != 1 || WIsAtRootLevel())) {
        if (ctx->current == h.qe) {
            // The handler is armed before the procedure runs, as for a
            // posting: an answer that completes while the procedure attaches
            // its callback (on this thread or another) fires an armed
            // handler instead of one armed after the firing, which would
            // wait for a firing that already came.
            OnOccurrence(h.handler, 1);
            QE* saved = ctx->parked;
            ctx->parked = h.qe;
            const int32 answer = proc(block);
            ctx->parked = saved;
            if (answer) {
                WaitHooks(ctx, h.qe);
                return answer;
            }
            // Finished: nothing fires for this posting.
            CancelOnOccur(h.handler);
            PostedProcRecReturn(rec);
            if (ctx->current == h.qe) return 0;
            EnqExecQ(ctx->prEQ, h.qe);
            return 1;
        }
        // A block whose element this context is not running would have the
        // procedure run for a clump that is not here: it is posted instead.
        DWarn("Wrong execution context for queue element!");
    }
    WaitHooks(ctx, h.qe);
    OnOccurrence(h.handler, 1);
    const MgErr err = WPostEventProc(&RunPostedProcEvent, 0, int32(mode), int32(uintptr_t(rec)), 0, 0, 0, 1);
    if (err) {
        CancelOnOccur(h.handler);
        PostedProcRecReturn(rec);
        ResumeAtOnce(h);
        return err;
    }
    return 1;
}

void RunPostedProc(PostedProcRecHandle rec) {
    if (!rec || !*rec) return;
    if (PostedProcTargetValid(rec)) {
        if ((**rec).proc((**rec).block)) return;
        if (PostedProcTargetValid(rec) && (**rec).occurrence) {
            if (MgErr err = Occur((**rec).occurrence)) DWarn("PostedProc's Occur failed. Error: %d", int(err));
        }
    }
    PostedProcRecReturn(rec);
}

bool PostedProcTargetValid(PostedProcRecHandle rec) {
    if (!rec || !*rec) return false;
    const PostedProcRec& r = **rec;
    if (r.vi) {
        auto* vi = static_cast<VIRec*>(r.vi);
        if (!IsVIInMemory(vi) || !r.dataSpace || !DataSpaceOfVI(vi, static_cast<UHandle>(r.dataSpace))) return false;
    }
    return !r.generationAddr || *r.generationAddr == r.generation;
}
