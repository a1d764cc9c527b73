// The VISA primitives (see visaprims.h).
#include "qxsource/dio/visaprims.h"

#include <cstring>
#include <new>
#include <string>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/threads/thread.h"
#include "qxapi/memory.h"
#include "qxapi/paths.h"
#include "qxapi/timemgr.h"
#include "qxsource/dio/visaint.h"
#include "qxsource/dio/visamgr.h"
#include "qxsource/typeddata/gencode.h"

namespace {

constexpr uInt32 kAttrTimeout = 0x3FFF001A, kAttrJobStatus = 0x3FFF4025, kAttrRetCount = 0x3FFF4026,
                 kAttrJobId = 0x3FFF4006;
constexpr int32 kVisaErrPendingRead = int32(0xBFFF0039), kVisaErrPendingWrite = int32(0xBFFF003B);
constexpr uInt16 kQueueMechanism = 1;
constexpr uInt32 kInfinite = 0xFFFFFFFFu;

using GetAttrFn = int32(QX_STDCALL*)(uInt32, uInt32, void*);
using ReadFn = int32(QX_STDCALL*)(uInt32, uInt8*, uInt32, uInt32*);
using WriteFn = int32(QX_STDCALL*)(uInt32, const uInt8*, uInt32, uInt32*);
using EnableEventFn = int32(QX_STDCALL*)(uInt32, uInt32, uInt16, uInt32);
using WaitOnEventFn = int32(QX_STDCALL*)(uInt32, uInt32, uInt32, uInt32*, uInt32*);
using TerminateFn = int32(QX_STDCALL*)(uInt32, uInt16, uInt32);
using CloseFn = int32(QX_STDCALL*)(uInt32);
using SetBufFn = int32(QX_STDCALL*)(uInt32, uInt16, uInt32);
using FlushFn = int32(QX_STDCALL*)(uInt32, uInt16);
using StatusDescFn = int32(QX_STDCALL*)(uInt32, int32, char*);
using UsbOutFn = int32(QX_STDCALL*)(uInt32, int16, int16, uInt16, uInt16, uInt16, const uInt8*);
constexpr uInt32 kAttrUsbIntSize = 0x3FFF41B0, kAttrUsbIntData = 0xBFFF41B1;
// A finished read: the string cut to the count returned. A library that
// claims more than the count asked is cut to the count, with an error.
int32 FinishRead(LStrHandle* data, uInt32 count, uInt32* retCount, int32 status) {
    if (*retCount > count) {
        DWarn("VISA read answered %u bytes for %u asked", unsigned(*retCount), unsigned(count));
        *retCount = count;
        if (status >= 0) status = kVisaErrIO;
    }
    if (*retCount == 0) {
        VisaDisposeString(data);
    } else if (data && *data) {
        (**data)->cnt = int32(*retCount);
    }
    return status;
}

int32 PollCompletion(uInt32 session, uInt32 timeout, uInt32* event) {
    auto wait = VisaProc<WaitOnEventFn>(kViWaitOnEvent);
    if (!wait) return kVisaMissingEntry;
    uInt32 type = 0;
    return wait(session, kVisaEventIOCompletion, timeout, &type, event);
}

void CloseEvent(uInt32 event) {
    if (auto close = VisaProc<CloseFn>(kViClose)) close(event);
}

// Whether the refnum still holds the record (and session) it resolved to.
// Another clump's VisaClose, or the auto-close at the end of a VI, frees the
// record whenever this one is outside the refnum-object lock, in the library
// above all: every touch of the record after such a gap checks this first,
// under the lock.
bool Holds(RefObj* obj, VisaSession* rec, uInt32 session, uInt32 serial) {
    return VisaStillHeld(obj, rec, serial) && rec->session == session;
}

// A transfer whose session was closed under it: the close ended the job in
// the library, and nothing of it is left to wait for.
int32 SessionGone(bool read, LStrHandle* data, uInt32* retCount, VisaIOControl* ctl) {
    ctl->status = kVisaErrInvObject;
    ctl->pending = 0;
    *retCount = 0;
    if (read) VisaDisposeString(data);
    return kVisaErrInvObject;
}

// ---- The record's transfers (all under the refnum-object lock) ----

int32 TransferCount(const VisaSession* rec) {
    return rec->transfers ? *reinterpret_cast<const int32*>(*rec->transfers) : 0;
}

VisaTransfer* TransferAt(VisaSession* rec, int32 i) {
    return reinterpret_cast<VisaTransfer*>(*rec->transfers + sizeof(int32)) + i;
}

// The record's entry for the transfer of the control block ctl, or null.
VisaTransfer* TransferOf(VisaSession* rec, const VisaIOControl* ctl) {
    for (int32 i = 0, n = TransferCount(rec); i < n; ++i)
        if (TransferAt(rec, i)->ctl == ctl) return TransferAt(rec, i);
    return nullptr;
}

// The entry of a job still running, or null.
VisaTransfer* TransferOfJob(VisaSession* rec, uInt32 job) {
    for (int32 i = 0, n = TransferCount(rec); i < n; ++i) {
        VisaTransfer* t = TransferAt(rec, i);
        if (t->job == job && !t->ended) return t;
    }
    return nullptr;
}

// Takes ctl's entry off the record: the last entry moves into its slot.
void RemoveTransfer(VisaSession* rec, const VisaIOControl* ctl) {
    const int32 n = TransferCount(rec);
    for (int32 i = 0; i < n; ++i) {
        if (TransferAt(rec, i)->ctl != ctl) continue;
        if (n == 1) {
            DSDisposeHandle(rec->transfers);
            rec->transfers = nullptr;
            return;
        }
        *TransferAt(rec, i) = *TransferAt(rec, n - 1);
        *reinterpret_cast<int32*>(*rec->transfers) = n - 1;
        DSSetHandleSize(rec->transfers, int32(sizeof(int32) + size_t(n - 1) * sizeof(VisaTransfer)));
        return;
    }
}

// Lists ctl's transfer (its job not known yet) before the library starts it,
// so that a started job always has its entry; 2 when the list cannot grow.
MgErr AddTransfer(VisaSession* rec, const VisaIOControl* ctl) {
    RemoveTransfer(rec, ctl);
    const int32 n = TransferCount(rec);
    if (n >= 0x7FFFFFF0 / int32(sizeof(VisaTransfer))) return kMgErrMemFull;
    const int32 size = int32(sizeof(int32) + size_t(n + 1) * sizeof(VisaTransfer));
    if (MgErr err = DSSetHandleSizeOrNew(&rec->transfers, size)) return err;
    *reinterpret_cast<int32*>(*rec->transfers) = n + 1;
    *TransferAt(rec, n) = VisaTransfer{ctl, 0, 0, 0, 0};
    return kMgErrNone;
}

// Ends ctl's entry on the record when the refnum still holds it.
void DropTransfer(RefObj* obj, VisaSession* rec, uInt32 session, uInt32 serial, const VisaIOControl* ctl) {
    ThMutexLock hold(RefObjLock());
    if (Holds(obj, rec, session, serial)) RemoveTransfer(rec, ctl);
}

// How a job ended: the count moved and its status.
struct Outcome {
    uInt32 count = 0;
    int32 status = 0;
};

// Reads a completion event's outcome and closes the event.
Outcome TakeEvent(uInt32 event) {
    uInt64 moved = 0, jobStatus = 0;
    VisaGetAttr64(event, kAttrRetCount, &moved);
    VisaGetAttr64(event, kAttrJobStatus, &jobStatus);
    CloseEvent(event);
    return Outcome{uInt32(moved), int32(uInt32(jobStatus))};
}

// Whether ctl's entry was ended by another transfer's poll; takes its
// outcome and the entry off when so. False also when the refnum no longer
// holds the record.
bool TakeEnded(RefObj* obj, VisaSession* rec, uInt32 session, uInt32 serial, const VisaIOControl* ctl, Outcome* out) {
    ThMutexLock hold(RefObjLock());
    if (!Holds(obj, rec, session, serial)) return false;
    const VisaTransfer* t = TransferOf(rec, ctl);
    if (!t || !t->ended) return false;
    *out = Outcome{t->count, t->status};
    RemoveTransfer(rec, ctl);
    return true;
}

// Waits up to timeout ms for the completion of ctl's job, whose entry the
// record lists: 0 with its outcome (the entry taken off), or the failed
// poll's status. The session's completion events arrive in the order the
// jobs end, whoever polls: an event of another transfer listed on the record
// is kept on that transfer's entry for its own poll; an event of a job that
// nobody waits for any more (its control block started anew) is closed. A
// library that does not say which job an event ends has it taken as ctl's.
int32 AwaitOwn(RefObj* obj, VisaSession* rec, uInt32 session, uInt32 serial, const VisaIOControl* ctl, uInt32 job,
               uInt32 timeout, Outcome* out) {
    const uInt32 start = GetTickCount();
    int32 rounds;
    {
        // A close may have freed the record since the caller looked.
        ThMutexLock hold(RefObjLock());
        if (!Holds(obj, rec, session, serial)) return kVisaErrInvObject;
        rounds = TransferCount(rec) + 8;
    }
    int32 st = kVisaErrTimeout;
    while (rounds-- > 0) {
        if (TakeEnded(obj, rec, session, serial, ctl, out)) return 0;
        const uInt32 spent = GetTickCount() - start;
        uInt32 event = 0;
        st = PollCompletion(session, spent >= timeout ? 0 : timeout - spent, &event);
        if (st < 0) break;
        uInt64 evJob = 0;
        const bool known = VisaGetAttr64(event, kAttrJobId, &evJob) >= 0;
        const Outcome o = TakeEvent(event);
        if (!known || uInt32(evJob) == job) {
            *out = o;
            DropTransfer(obj, rec, session, serial, ctl);
            return 0;
        }
        ThMutexLock hold(RefObjLock());
        if (!Holds(obj, rec, session, serial)) return kVisaErrInvObject;
        if (VisaTransfer* other = TransferOfJob(rec, uInt32(evJob))) {
            other->ended = 1;
            other->count = o.count;
            other->status = o.status;
        }
        st = kVisaErrTimeout; // none of this job's yet
    }
    // Another poll may have handed this job's event over meanwhile.
    return TakeEnded(obj, rec, session, serial, ctl, out) ? 0 : st;
}

// The end of a transfer: pending off, the count and status taken, a read's
// string cut.
void Finish(bool read, LStrHandle* data, uInt32 count, uInt32* retCount, VisaIOControl* ctl, const Outcome& o) {
    ctl->pending = 0;
    *retCount = o.count;
    ctl->status = o.status;
    if (read) ctl->status = FinishRead(data, count, retCount, ctl->status);
}

// One Read or Write call: its arguments and the session its refnum
// resolved to (read with Holds under the refnum-object lock).
struct RWCall {
    bool read;
    RefObj* obj;
    VisaSession* rec;
    uInt32 session, serial;
    LStrHandle* data;
    uInt32 count;
    uInt32* retCount;
    VisaIOControl* ctl;
};

int32 Gone(const RWCall& c) {
    return SessionGone(c.read, c.data, c.retCount, c.ctl);
}

// An asynchronous transfer's set-up: its deadline from the session's
// timeout, and the session's completion events enabled once. False when
// the call ends here, with *result its return.
bool SetUpAsync(const RWCall& c, int32* result) {
    uInt64 timeout = 0;
    const int32 st = VisaGetAttr64(c.session, kAttrTimeout, &timeout);
    if (st < 0) {
        c.ctl->status = st;
    } else {
        c.ctl->deadline = uInt32(timeout) == kInfinite ? -1 : int32(GetTickCount() + uInt32(timeout));
    }
    bool enabled;
    {
        ThMutexLock hold(RefObjLock());
        if (!Holds(c.obj, c.rec, c.session, c.serial)) {
            *result = Gone(c);
            return false;
        }
        enabled = c.rec->ioCompletion != 0;
    }
    if (enabled) return true;
    auto enable = VisaProc<EnableEventFn>(kViEnableEvent);
    const int32 st2 = enable ? enable(c.session, kVisaEventIOCompletion, kQueueMechanism, 0) : kVisaMissingEntry;
    if (st2 < 0) {
        c.ctl->status = st2;
        c.ctl->pending = 0;
        *c.retCount = 0;
        if (c.read) VisaDisposeString(c.data);
        *result = 0;
        return false;
    }
    ThMutexLock hold(RefObjLock());
    if (!Holds(c.obj, c.rec, c.session, c.serial)) {
        *result = Gone(c);
        return false;
    }
    c.rec->ioCompletion = 1;
    return true;
}

// Every job is listed on the record before it starts, so that it is
// polled to its own end whatever else runs on the session; a list that
// cannot grow starts nothing (2, as for the read's string).
int32 ListTransfer(const RWCall& c, bool async) {
    if (!async) return 0;
    MgErr err;
    {
        ThMutexLock hold(RefObjLock());
        if (!Holds(c.obj, c.rec, c.session, c.serial)) return Gone(c);
        err = AddTransfer(c.rec, c.ctl);
    }
    if (err) {
        c.ctl->status = 0;
        *c.retCount = 0;
    }
    return err;
}

// The library's read started (async: its job) or done; *moved when it was
// asked at all (a read of 0 bytes is not). Non-zero: the call's return.
int32 IssueRead(const RWCall& c, bool async, int32* status, bool* moved, uInt32* job) {
    if (c.count == 0) return 0;
    if (c.count > 0x7FFFFFF0u) return kMgErrArg;
    if (MgErr err = DSSetHandleSizeOrNew(reinterpret_cast<UHandle*>(c.data), int32(c.count) + 4)) return err;
    (**c.data)->cnt = 0;
    if (int32 err = ListTransfer(c, async)) return err;
    *moved = true;
    if (async) {
        auto fn = VisaProc<ReadFn>(kViReadAsync);
        *status = fn(c.session, (**c.data)->str, c.count, job);
    } else {
        auto fn = VisaProc<ReadFn>(kViRead);
        *status = fn ? fn(c.session, (**c.data)->str, c.count, c.retCount) : kVisaMissingEntry;
    }
    return 0;
}

// The library's write started (async: its job) or done, as IssueRead.
int32 IssueWrite(const RWCall& c, bool async, int32* status, bool* moved, uInt32* job) {
    LStrHandle* data = c.data;
    const uInt32 n = data && *data && (**data)->cnt > 0 ? uInt32((**data)->cnt) : 0;
    const uInt8* bytes = n ? (**data)->str : nullptr;
    if (int32 err = ListTransfer(c, async)) return err;
    *moved = true;
    if (async) {
        auto fn = VisaProc<WriteFn>(kViWriteAsync);
        *status = fn(c.session, bytes, n, job);
    } else {
        auto fn = VisaProc<WriteFn>(kViWrite);
        *status = fn ? fn(c.session, bytes, n, c.retCount) : kVisaMissingEntry;
        if (*status >= 0 && *c.retCount > n) {
            DWarn("VISA write answered %u bytes for %u sent", unsigned(*c.retCount), unsigned(n));
            *c.retCount = n;
            *status = kVisaErrIO;
        }
    }
    return 0;
}

// An asynchronous transfer started: its job on the record's entry while it
// runs (the entry taken off when it did not start), the status and pending
// flag on the control block.
int32 KeepJob(const RWCall& c, int32 status, uInt32 job) {
    const bool pending = status >= 0 || status == kVisaErrPendingRead || status == kVisaErrPendingWrite;
    {
        ThMutexLock hold(RefObjLock());
        if (!Holds(c.obj, c.rec, c.session, c.serial)) return Gone(c);
        c.rec->jobId = job;
        VisaTransfer* t = TransferOf(c.rec, c.ctl);
        if (t && pending)
            t->job = job;
        else
            RemoveTransfer(c.rec, c.ctl);
    }
    c.ctl->status = status;
    c.ctl->pending = pending ? 1 : 0;
    return 0;
}

// Steps 0 and 1: a transfer starts, synchronous or (asked for and offered
// by the library) asynchronous.
int32 StartTransfer(const RWCall& c, bool asyncAsked) {
    VisaIOControl* ctl = c.ctl;
    ctl->pending = 0;
    ctl->deadline = 0;
    {
        ThMutexLock hold(RefObjLock());
        if (!Holds(c.obj, c.rec, c.session, c.serial)) return Gone(c);
        c.rec->jobId = 0;
        // A transfer this control block left behind (never polled to its
        // end) is over: a new one starts in its place, and the old job's
        // event, should it come, is nobody's.
        RemoveTransfer(c.rec, ctl);
    }
    const VisaEntry asyncEntry = c.read ? kViReadAsync : kViWriteAsync;
    bool async = asyncAsked;
    if (async && !VisaEntryTable()[asyncEntry].proc) {
        DPrintf("VISA Read/Write operations will be synchronous.");
        async = false;
    }
    if (async) {
        int32 result = 0;
        if (!SetUpAsync(c, &result)) return result;
    }
    int32 status = 0;
    bool moved = false;
    uInt32 job = 0;
    *c.retCount = 0;
    if (int32 err = c.read ? IssueRead(c, async, &status, &moved, &job) : IssueWrite(c, async, &status, &moved, &job))
        return err;
    if (!moved) {
        ctl->status = 0;
        ctl->pending = 0;
        *c.retCount = 0;
        VisaDisposeString(c.data);
        return 0;
    }
    if (async) return KeepJob(c, status, job);
    if (c.read) status = FinishRead(c.data, c.count, c.retCount, status);
    ctl->status = status;
    return status;
}

// Step 2: a poll of the job; past its deadline the job is ended and the
// transfer answers a timeout.
int32 PollTransfer(const RWCall& c) {
    RefObj* const obj = c.obj;
    VisaSession* const rec = c.rec;
    const uInt32 session = c.session, serial = c.serial;
    VisaIOControl* const ctl = c.ctl;
    uInt32 job = 0;
    {
        // The compiled code's control block has no room for the record
        // its transfer started on: the record lists it. A record attached
        // after a close (even at the same address, for the same session
        // value) does not, and its own transfers' events and jobs are left
        // to them.
        ThMutexLock hold(RefObjLock());
        const VisaTransfer* t = Holds(obj, rec, session, serial) ? TransferOf(rec, ctl) : nullptr;
        if (!t) return Gone(c);
        job = t->job;
    }
    Outcome o;
    int32 st = AwaitOwn(obj, rec, session, serial, ctl, job, 0, &o);
    if (st >= 0) {
        Finish(c.read, c.data, c.count, c.retCount, ctl, o);
        return 0;
    }
    if (ctl->pending && ctl->deadline != -1 && int32(GetTickCount() - uInt32(ctl->deadline)) >= 0) {
        {
            // The job is ended while the lock keeps the session open: a
            // session value closed meanwhile may already name another.
            ThMutexLock hold(RefObjLock());
            const VisaTransfer* t = Holds(obj, rec, session, serial) ? TransferOf(rec, ctl) : nullptr;
            if (!t) return Gone(c);
            if (!t->ended)
                if (auto term = VisaProc<TerminateFn>(kViTerminate)) term(session, 0, t->job);
        }
        DPrintf("VISA: Async timeout forced");
        st = AwaitOwn(obj, rec, session, serial, ctl, job, 250, &o);
        if (st >= 0) {
            Finish(c.read, c.data, c.count, c.retCount, ctl, o);
            if (ctl->status == kVisaErrAbort || (ctl->status >= 0 && *c.retCount == 0)) ctl->status = kVisaErrTimeout;
        } else {
            DropTransfer(obj, rec, session, serial, ctl);
            ctl->pending = 0;
            ctl->status = kVisaErrTimeout;
            *c.retCount = 0;
            if (c.read) VisaDisposeString(c.data);
        }
    }
    return 0;
}

// Step 3: an abort; a job still running is ended and its event consumed.
int32 AbortTransfer(const RWCall& c) {
    RefObj* const obj = c.obj;
    VisaSession* const rec = c.rec;
    const uInt32 session = c.session, serial = c.serial;
    VisaIOControl* const ctl = c.ctl;
    ctl->pending = 0;
    uInt32 job = 0;
    int32 status = 0;
    bool running = false;
    {
        // A session closed meanwhile took its job along; a record
        // attached since has none of this control block's. A job whose
        // event another poll kept for it has ended already.
        ThMutexLock hold(RefObjLock());
        VisaTransfer* t = Holds(obj, rec, session, serial) ? TransferOf(rec, ctl) : nullptr;
        if (t) {
            job = t->job;
            running = !t->ended && job;
            if (rec->jobId == job) rec->jobId = 0;
            if (!running) {
                RemoveTransfer(rec, ctl);
            } else {
                auto term = VisaProc<TerminateFn>(kViTerminate);
                status = term ? term(session, 0, job) : kVisaMissingEntry;
            }
        }
    }
    if (running) {
        ctl->status = status;
        DPrintf("VISA: got abort in Read/Write");
        // The ended job's event is consumed here, and no other
        // transfer's: those are kept for their own polls.
        Outcome o;
        if (AwaitOwn(obj, rec, session, serial, ctl, job, 250, &o) < 0) DropTransfer(obj, rec, session, serial, ctl);
    }
    return 0;
}

int32 ReadWrite(bool read, RefObj** ref, LStrHandle* data, uInt32 count, uInt32* retCount, VisaIOControl* ctl,
                const TD* td) {
    uInt32 localCount = 0;
    if (!retCount) retCount = &localCount;
    VisaIOControl localCtl{0, 0, 0, 0};
    if (!ctl) ctl = &localCtl;
    const int32 step = ctl->step;
    VisaSession* rec = nullptr;
    uInt32 session = 0, serial = 0;
    // Only the step that starts a transfer opens a refnum on first use; a
    // later step polls or ends the job of the session that started it, and
    // a refnum closed meanwhile has no job to poll.
    const bool starting = step == 0 || step == 1;
    const int32 resolved = VisaResolve(ref, starting ? td : nullptr, &rec, &session, &serial);
    if (!starting && (resolved || !session)) {
        if (step != 3) return SessionGone(read, data, retCount, ctl);
        ctl->pending = 0; // an abort: the close took the job along
        return 0;
    }
    if (resolved) return resolved;
    const RWCall c{read, *ref, rec, session, serial, data, count, retCount, ctl};
    if (step == 0 || step == 1) return StartTransfer(c, step == 1);
    if (step == 2) return PollTransfer(c);
    if (step == 3) return AbortTransfer(c);
    return kMgErrArg;
}

int32 MaskCall(RefObj** ref, uInt16 mask, uInt32 size, bool setBuf, const TD* td) {
    uInt32 session = 0;
    if (int32 err = VisaResolve(ref, td, nullptr, &session)) return err;
    if (mask & 0x0F) return kVisaErrBufMask;
    if (setBuf) {
        auto fn = VisaProc<SetBufFn>(kViSetBuf);
        return fn ? fn(session, mask, size) : kVisaMissingEntry;
    }
    auto fn = VisaProc<FlushFn>(kViFlush);
    return fn ? fn(session, mask) : kVisaMissingEntry;
}

} // namespace

// ---- Shared with the other primitives' sources ----

int32 VisaStoreText(const char* buf, LStrHandle* out, const char* what) {
    const size_t len = strnlen(buf, kVisaTextRoom);
    if (len > 255) {
        DWarn("%s", what);
        return kVisaErrIO;
    }
    if (!out) return 0;
    if (DSSetHandleSizeOrNew(reinterpret_cast<UHandle*>(out), int32(sizeof(int32) + len)) != kMgErrNone)
        return kMgErrMemFull;
    (**out)->cnt = int32(len);
    if (len) std::memcpy((**out)->str, buf, len);
    return 0;
}

int32 VisaResolve(RefObj** ref, const TD* td, VisaSession** rec, uInt32* session, uInt32* serial) {
    *session = 0;
    if (!VisaDefaultRM()) {
        if (int32 err = VisaLoadLibrary()) return err;
    }
    VisaSession* r = nullptr;
    const int32 status = VisaRefnumToSession(ref, td, &r, true);
    if (status < 0) return status;
    if (!r) return status ? status : kVisaErrInvObject;
    ThMutexLock hold(RefObjLock());
    // Closed since it was resolved: the record may be freed already.
    if (!*ref || !RefObjIsRegistered(*ref, false, nullptr) || (*ref)->session != r) return kVisaErrInvObject;
    *session = r->session;
    if (serial) *serial = r->serial;
    if (rec) *rec = r;
    return 0;
}

bool VisaStillHeld(RefObj* obj, const VisaSession* rec, uInt32 serial) {
    return obj && rec && RefObjIsRegistered(obj, false, nullptr) && obj->session == rec && rec->serial == serial;
}

int32 VisaGetAttr64(uInt32 object, uInt32 attr, uInt64* value) {
    *value = 0;
    auto fn = VisaProc<GetAttrFn>(kViGetAttribute);
    if (!fn) return kVisaMissingEntry;
    uInt64 local[2] = {0, 0}; // room beyond 8 bytes for a library that writes more
    const int32 status = fn(object, attr, local);
    *value = local[0];
    return status;
}

void VisaDisposeString(LStrHandle* data) {
    if (data && *data) {
        DSDisposeHandle(reinterpret_cast<UHandle>(*data));
        *data = nullptr;
    }
}

int32 VisaWidthOf(int32 typeCode) {
    return typeCode == kTDU8 ? 1 : typeCode == kTDU16 ? 2 : typeCode == kTDU32 ? 4 : 0;
}

extern "C" {

int32 VisaRead(RefObj** ref, LStrHandle* data, uInt32 count, uInt32* retCount, VisaIOControl* ctl,
               const TD* td) noexcept {
    return ReadWrite(true, ref, data, count, retCount, ctl, td);
}

int32 VisaWrite(RefObj** ref, LStrHandle* data, uInt32* retCount, VisaIOControl* ctl, const TD* td) noexcept {
    return ReadWrite(false, ref, data, 0, retCount, ctl, td);
}

int32 VisaGetAttribute(RefObj** ref, uInt32 attribute, void* value, int32 typeCode, const TD* td) noexcept {
    uInt32 session = 0;
    if (int32 err = VisaResolve(ref, td, nullptr, &session)) return err;
    if (!VisaProc<GetAttrFn>(kViGetAttribute)) return kVisaMissingEntry;
    if (typeCode == kTDString) {
        // A guarded buffer well beyond the 256 bytes a description may take.
        constexpr size_t kRoom = 4096;
        char* buf = new (std::nothrow) char[kRoom]();
        if (!buf) return kMgErrMemFull;
        const int32 status = VisaProc<GetAttrFn>(kViGetAttribute)(session, attribute, buf);
        const size_t len = strnlen(buf, kRoom);
        int32 result = status;
        if (len > 255) {
            DWarn("Attribute String length must be 255 or less");
            result = kVisaErrIO;
        } else if (status >= 0 && len > 0 && value) {
            auto* out = static_cast<LStrHandle*>(value);
            if (DSSetHandleSizeOrNew(reinterpret_cast<UHandle*>(out), int32(sizeof(int32) + len)) != kMgErrNone) {
                result = kMgErrMemFull;
            } else {
                (**out)->cnt = int32(len);
                std::memcpy((**out)->str, buf, len);
            }
        }
        delete[] buf;
        return result;
    }
    uInt64 v = 0;
    const int32 status = VisaGetAttr64(session, attribute, &v);
    if (!value) return status;
    switch (typeCode) {
    case kTDBoolean:
        *static_cast<uInt8*>(value) = uInt16(v) == 1 ? 1 : 0;
        break;
    case kTDU8:
    case kTDI8:
        *static_cast<uInt8*>(value) = uInt8(v);
        break;
    case kTDU16:
    case kTDI16:
        *static_cast<uInt16*>(value) = uInt16(v);
        break;
    case kTDI64:
    case kTDU64:
    case kTDDBL:
        std::memcpy(value, &v, 8);
        break;
    default: // 32 bits
        *static_cast<uInt32*>(value) = uInt32(v);
        break;
    }
    return status;
}

int32 VisaStatusDescription(RefObj** ref, const void* errorCluster, LStrHandle* description, const TD* td) noexcept {
    if (!VisaDefaultRM()) {
        if (int32 err = VisaLoadLibrary()) return err;
    }
    uInt32 session = 0;
    VisaSession* rec = nullptr;
    // A refnum without a record asks with session 0: describing a status
    // opens nothing.
    (void)td;
    if (VisaRefnumToSession(ref, nullptr, &rec, true) == 0 && rec) {
        ThMutexLock hold(RefObjLock());
        if (RefObjIsRegistered(*ref, false, nullptr) && (*ref)->session == rec) session = rec->session;
    }
    int32 code = 0;
    if (errorCluster) std::memcpy(&code, static_cast<const uInt8*>(errorCluster) + 1, sizeof code);
    auto fn = VisaProc<StatusDescFn>(kViStatusDesc);
    if (!fn) return kVisaMissingEntry;
    char* buf = new (std::nothrow) char[kVisaTextRoom]();
    if (!buf) return kMgErrMemFull;
    int32 status = fn(session, code, buf);
    buf[kVisaTextRoom - 1] = 0;
    if (status >= 0) {
        if (int32 err = VisaStoreText(buf, description, "Visa Status Desc, len > 255")) status = err;
    } else if (strnlen(buf, kVisaTextRoom) > 255) {
        status = kVisaErrIO;
    }
    delete[] buf;
    return status;
}

int32 VisaUsbControlOut(RefObj** ref, int16 requestType, int16 request, uInt16 value, uInt16 index, LStrHandle data,
                        const TD* td) noexcept {
    uInt32 session = 0;
    if (int32 err = VisaResolve(ref, td, nullptr, &session)) return err;
    const int32 n = data && (*data)->cnt > 0 ? (*data)->cnt : 0;
    if (n > 65535) return kVisaErrUsbLength;
    auto fn = VisaProc<UsbOutFn>(kViUsbControlOut);
    if (!fn) return kVisaMissingEntry;
    return fn(session, requestType, request, value, index, uInt16(n), n ? (*data)->str : nullptr);
}

int32 VisaGetUSBIntData(uInt32 event, UHandle* array) noexcept {
    UHandle temp = nullptr;
    UHandle* arr = array ? array : &temp;
    auto setLength = [arr](int32 n) -> bool {
        if (DSSetHandleSizeOrNew(arr, int32(sizeof(int32)) + n) != kMgErrNone) return false;
        *reinterpret_cast<int32*>(**arr) = n;
        return true;
    };
    int32 result = 0;
    if (!VisaDefaultRM() && (result = VisaLoadLibrary()) != 0) {
    } else if (event == 0) {
        setLength(0);
        result = kVisaErrInvObject;
    } else if (!VisaProc<GetAttrFn>(kViGetAttribute)) {
        result = kVisaMissingEntry;
    } else {
        uInt64 size = 0;
        result = VisaGetAttr64(event, kAttrUsbIntSize, &size);
        const int32 n = int32(uInt16(size));
        if (result >= 0) {
            // The library may write past the size it reported: it writes into
            // room for the largest size a 16-bit count can give.
            uInt8* room = new (std::nothrow) uInt8[65536 + 16]();
            if (!room || !setLength(n)) {
                result = kMgErrMemFull;
            } else {
                result = VisaProc<GetAttrFn>(kViGetAttribute)(event, kAttrUsbIntData, room);
                if (n) std::memcpy(reinterpret_cast<uInt8*>(**arr) + sizeof(int32), room, size_t(n));
            }
            delete[] room;
        }
    }
    if (temp) DSDisposeHandle(temp);
    return result;
}

int32 VisaSetBuf(RefObj** ref, uInt16 mask, uInt32 size, const TD* td) noexcept {
    return MaskCall(ref, mask, size, true, td);
}

int32 VisaFlush(RefObj** ref, uInt16 mask, const TD* td) noexcept {
    return MaskCall(ref, mask, 0, false, td);
}

} // extern "C"

// ---- Thin routines ----

namespace {

using SetAttrFn = int32(QX_STDCALL*)(uInt32, uInt32, uInt32);
using U16Fn = int32(QX_STDCALL*)(uInt32, uInt16);
using PlainFn = int32(QX_STDCALL*)(uInt32);
using ReadSTBFn = int32(QX_STDCALL*)(uInt32, uInt16*);
using VxiQueryFn = int32(QX_STDCALL*)(uInt32, uInt16, uInt32, uInt32*);
using IntrSignalFn = int32(QX_STDCALL*)(uInt32, int16, uInt32);
using MapTriggerFn = int32(QX_STDCALL*)(uInt32, int16, int16, uInt16);
using UnmapTriggerFn = int32(QX_STDCALL*)(uInt32, int16, int16);
using FileFn = int32(QX_STDCALL*)(uInt32, const char*, uInt32, uInt32*);
using GpibCommandFn = int32(QX_STDCALL*)(uInt32, const uInt8*, uInt32, uInt32*);
using PassControlFn = int32(QX_STDCALL*)(uInt32, uInt16, uInt16);
using LockFn = int32(QX_STDCALL*)(uInt32, uInt32, uInt32, const char*, char*);
using UsbInFn = int32(QX_STDCALL*)(uInt32, int16, int16, uInt16, uInt16, uInt16, uInt8*, uInt16*);

constexpr uInt32 kSharedLock = 2;

// Resolves and calls the entry through call(proc, session); 15 when missing.
template <typename Fn, typename Call> int32 Thin(RefObj** ref, const TD* td, VisaEntry e, Call call) {
    uInt32 session = 0;
    if (int32 err = VisaResolve(ref, td, nullptr, &session)) return err;
    auto fn = VisaProc<Fn>(e);
    return fn ? call(fn, session) : kVisaMissingEntry;
}

// A count from the library above the count given: cut, with an error.
int32 CutCount(uInt32* got, uInt32 asked, int32 status, const char* what) {
    if (*got <= asked) return status;
    DWarn("VISA %s answered %u bytes for %u", what, unsigned(*got), unsigned(asked));
    *got = asked;
    return status >= 0 ? kVisaErrIO : status;
}

int32 FileTransfer(RefObj** ref, Path path, uInt32 count, uInt32* retCount, const TD* td, VisaEntry e,
                   const char* what) {
    uInt32 local = 0;
    if (!retCount) retCount = &local;
    *retCount = 0;
    uInt32 session = 0;
    if (int32 err = VisaResolve(ref, td, nullptr, &session)) return err;
    auto fn = VisaProc<FileFn>(e);
    if (!fn) return kVisaMissingEntry;
    LStrHandle text = nullptr;
    if (!path || FPathToDSString(path, &text) != kMgErrNone || !text) {
        if (text) DSDisposeHandle(reinterpret_cast<UHandle>(text));
        return kMgErrMemFull;
    }
    const std::string name(reinterpret_cast<const char*>((*text)->str), size_t((*text)->cnt > 0 ? (*text)->cnt : 0));
    DSDisposeHandle(reinterpret_cast<UHandle>(text));
    const int32 status = fn(session, name.c_str(), count, retCount);
    return CutCount(retCount, count, status, what);
}

} // namespace

extern "C" {

int32 VisaSetAttribute(RefObj** ref, uInt32 attribute, uInt32 value, const TD* td) noexcept {
    if (!ref || !*ref) return kMgErrArg;
    return Thin<SetAttrFn>(ref, td, kViSetAttribute, [&](auto fn, uInt32 s) { return fn(s, attribute, value); });
}

int32 VisaAssertTrigger(RefObj** ref, uInt16 protocol, const TD* td) noexcept {
    return Thin<U16Fn>(ref, td, kViAssertTrigger, [&](auto fn, uInt32 s) { return fn(s, protocol); });
}

int32 VisaReadSTB(RefObj** ref, uInt16* status, const TD* td) noexcept {
    return Thin<ReadSTBFn>(ref, td, kViReadSTB, [&](auto fn, uInt32 s) {
        uInt16 stb = 0;
        const int32 st = fn(s, &stb);
        if (st >= 0 && status) *status = stb;
        return st;
    });
}

int32 VisaClear(RefObj** ref, const TD* td) noexcept {
    return Thin<PlainFn>(ref, td, kViClear, [](auto fn, uInt32 s) { return fn(s); });
}

int32 VisaUnlock(RefObj** ref, const TD* td) noexcept {
    return Thin<PlainFn>(ref, td, kViUnlock, [](auto fn, uInt32 s) { return fn(s); });
}

int32 VisaGpibControlREN(RefObj** ref, uInt16 mode, const TD* td) noexcept {
    return Thin<U16Fn>(ref, td, kViGpibControlREN, [&](auto fn, uInt32 s) { return fn(s, mode); });
}

int32 VisaVxiCommandQuery(RefObj** ref, uInt16 mode, uInt32 command, uInt32* response, const TD* td) noexcept {
    return Thin<VxiQueryFn>(ref, td, kViVxiCommandQuery, [&](auto fn, uInt32 s) {
        uInt32 local = 0;
        const int32 st = fn(s, mode, command, &local);
        if (response) *response = local;
        return st;
    });
}

int32 VisaAssertIntrSignal(RefObj** ref, int16 mode, uInt32 statusId, const TD* td) noexcept {
    return Thin<IntrSignalFn>(ref, td, kViAssertIntrSignal, [&](auto fn, uInt32 s) { return fn(s, mode, statusId); });
}

int32 VisaAssertUtilSignal(RefObj** ref, uInt16 line, const TD* td) noexcept {
    return Thin<U16Fn>(ref, td, kViAssertUtilSignal, [&](auto fn, uInt32 s) { return fn(s, line); });
}

int32 VisaMapTrigger(RefObj** ref, int16 source, int16 destination, uInt16 mode, const TD* td) noexcept {
    return Thin<MapTriggerFn>(ref, td, kViMapTrigger,
                              [&](auto fn, uInt32 s) { return fn(s, source, destination, mode); });
}

int32 VisaUnmapTrigger(RefObj** ref, int16 source, int16 destination, const TD* td) noexcept {
    return Thin<UnmapTriggerFn>(ref, td, kViUnmapTrigger,
                                [&](auto fn, uInt32 s) { return fn(s, source, destination); });
}

int32 VisaReadToFile(RefObj** ref, Path path, uInt32 count, uInt32* retCount, const TD* td) noexcept {
    return FileTransfer(ref, path, count, retCount, td, kViReadToFile, "read to file");
}

int32 VisaWriteFromFile(RefObj** ref, Path path, uInt32 count, uInt32* retCount, const TD* td) noexcept {
    return FileTransfer(ref, path, count, retCount, td, kViWriteFromFile, "write from file");
}

int32 VisaGpibCommand(RefObj** ref, LStrHandle data, uInt32* retCount, const TD* td) noexcept {
    uInt32 local = 0;
    if (!retCount) retCount = &local;
    *retCount = 0;
    uInt32 session = 0;
    if (int32 err = VisaResolve(ref, td, nullptr, &session)) return err;
    auto fn = VisaProc<GpibCommandFn>(kViGpibCommand);
    if (!fn) return kVisaMissingEntry;
    if (!data) return kMgErrMemFull;
    const uInt32 n = (*data)->cnt > 0 ? uInt32((*data)->cnt) : 0;
    // A NUL-terminated private copy of the bytes.
    uInt8* buf = new (std::nothrow) uInt8[n + 1];
    if (!buf) return kMgErrMemFull;
    if (n) std::memcpy(buf, (*data)->str, n);
    buf[n] = 0;
    const int32 status = fn(session, buf, n, retCount);
    delete[] buf;
    return CutCount(retCount, n, status, "GPIB command");
}

int32 VisaGpibControlATN(RefObj** ref, uInt16 mode, const TD* td) noexcept {
    return Thin<U16Fn>(ref, td, kViGpibControlATN, [&](auto fn, uInt32 s) { return fn(s, mode); });
}

int32 VisaGpibPassControl(RefObj** ref, uInt16 primary, uInt16 secondary, const TD* td) noexcept {
    return Thin<PassControlFn>(ref, td, kViGpibPassControl,
                               [&](auto fn, uInt32 s) { return fn(s, primary, secondary); });
}

int32 VisaGpibSendIFC(RefObj** ref, const TD* td) noexcept {
    return Thin<PlainFn>(ref, td, kViGpibSendIFC, [](auto fn, uInt32 s) { return fn(s); });
}

int32 VisaLock(RefObj** ref, uInt32 timeout, uInt32 lockType, LStrHandle requestedKey, LStrHandle* accessKey,
               const TD* td) noexcept {
    uInt32 session = 0;
    int32 status = VisaResolve(ref, td, nullptr, &session);
    if (!status) {
        auto fn = VisaProc<LockFn>(kViLock);
        if (!fn) {
            status = kVisaMissingEntry;
        } else if (lockType != kSharedLock) {
            status = fn(session, lockType, timeout, nullptr, nullptr);
        } else {
            std::string asked;
            if (requestedKey && (*requestedKey)->cnt > 0)
                asked.assign(reinterpret_cast<const char*>((*requestedKey)->str), size_t((*requestedKey)->cnt));
            char* key = new (std::nothrow) char[kVisaTextRoom]();
            if (!key) {
                status = kMgErrMemFull;
            } else {
                status = fn(session, lockType, timeout, asked.c_str(), key);
                key[kVisaTextRoom - 1] = 0;
                if (status >= 0) {
                    if (int32 err = VisaStoreText(key, accessKey, "keyOut length should never exceed 255"))
                        status = err;
                }
                delete[] key;
            }
        }
    }
    if (status < 0 || (status > 0 && status < 0x10000)) VisaDisposeString(accessKey);
    return status;
}

int32 VisaUsbControlIn(RefObj** ref, int16 requestType, int16 request, uInt16 value, uInt16 index, uInt16 length,
                       UHandle* array, const TD* td) noexcept {
    uInt32 session = 0;
    if (int32 err = VisaResolve(ref, td, nullptr, &session)) return err;
    auto fn = VisaProc<UsbInFn>(kViUsbControlIn);
    if (!fn) return kVisaMissingEntry;
    UHandle temp = nullptr;
    UHandle* arr = array ? array : &temp;
    if (DSSetHandleSizeOrNew(arr, int32(sizeof(int32)) + length) != kMgErrNone) return kMgErrMemFull;
    *reinterpret_cast<int32*>(**arr) = length;
    uInt16 got = 0;
    int32 status =
        fn(session, requestType, request, value, index, length, length ? **arr + sizeof(int32) : nullptr, &got);
    uInt32 n = got;
    status = CutCount(&n, length, status, "USB control in");
    *reinterpret_cast<int32*>(**arr) = status < 0 && n == 0 ? 0 : int32(n);
    if (temp) DSDisposeHandle(temp);
    return status;
}

} // extern "C"

// ---- The routine list ----

const GenCodeEntry* VisaGenCodeList(int32* count) {
    static const GenCodeEntry kEntries[] = {
        {304, GenCodeProcOf(&VisaAttachSession)},
        {305, GenCodeProcOf(&VisaDisposeSessionRec)},
        {306, GenCodeProcOf(&VCookieToSesn)},
        {307, GenCodeProcOf(&SesnToCookie)},
        {308, GenCodeProcOf(&VisaFindResource)},
        {309, GenCodeProcOf(&VisaClose)},
        {310, GenCodeProcOf(&VisaSetAttribute)},
        {311, GenCodeProcOf(&VisaGetAttribute)},
        {312, GenCodeProcOf(&VisaStatusDescription)},
        {313, GenCodeProcOf(&VisaEnableEvent)},
        {314, GenCodeProcOf(&VisaDisableEvent)},
        {315, GenCodeProcOf(&VisaDiscardEvents)},
        {316, GenCodeProcOf(&VisaWaitOnEvent)},
        {317, GenCodeProcOf(&VisaRead)},
        {318, GenCodeProcOf(&VisaWrite)},
        {319, GenCodeProcOf(&VisaAssertTrigger)},
        {320, GenCodeProcOf(&VisaReadSTB)},
        {321, GenCodeProcOf(&VisaClear)},
        {322, GenCodeProcOf(&VisaIn)},
        {323, GenCodeProcOf(&VisaOut)},
        {324, GenCodeProcOf(&VisaMapAddress)},
        {325, GenCodeProcOf(&VisaUnmapAddress)},
        {326, GenCodeProcOf(&VisaPeek)},
        {327, GenCodeProcOf(&VisaPoke)},
        {328, GenCodeProcOf(&VisaUnitAccess)},
        {329, GenCodeProcOf(&VisaMoveIn)},
        {330, GenCodeProcOf(&VisaMoveOut)},
        {331, GenCodeProcOf(&VisaLock)},
        {332, GenCodeProcOf(&VisaUnlock)},
        {333, GenCodeProcOf(&VisaMemAlloc)},
        {334, GenCodeProcOf(&VisaMemFree)},
        {335, GenCodeProcOf(&VisaSetBuf)},
        {336, GenCodeProcOf(&VisaFlush)},
        {337, GenCodeProcOf(&VisaMove)},
        {338, GenCodeProcOf(&VisaGpibControlREN)},
        {339, GenCodeProcOf(&VisaVxiCommandQuery)},
        {340, GenCodeProcOf(&VisaOpenSessionRT)},
        {341, GenCodeProcOf(&VisaAssertIntrSignal)},
        {342, GenCodeProcOf(&VisaAssertUtilSignal)},
        {343, GenCodeProcOf(&VisaMapTrigger)},
        {344, GenCodeProcOf(&VisaUnmapTrigger)},
        {345, GenCodeProcOf(&VisaReadToFile)},
        {346, GenCodeProcOf(&VisaWriteFromFile)},
        {347, GenCodeProcOf(&VisaGpibCommand)},
        {348, GenCodeProcOf(&VisaGpibControlATN)},
        {349, GenCodeProcOf(&VisaGpibPassControl)},
        {350, GenCodeProcOf(&VisaGpibSendIFC)},
        {351, GenCodeProcOf(&VisaResourceGpibBoard)},
        {352, GenCodeProcOf(&VisaUsbControlIn)},
        {353, GenCodeProcOf(&VisaUsbControlOut)},
    };
    *count = int32(sizeof kEntries / sizeof kEntries[0]);
    return kEntries;
}
