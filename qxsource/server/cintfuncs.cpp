// The VI Server's function table for external code and its request
// hand-over to the user-interface thread.
//
// Every entry that touches VI Server state fills a VIServerRequest and
// calls RunVIServerRequest. Hand-over, from a thread other than the main one
// (or when the request must run at the root level and the main loop is
// nested):
//
//     caller                          main thread
//     ------                          -----------
//     ticket {state 0, 2 holds}
//     post DoPostedRequest(ticket) -> state 0 -> 1 (taken up)
//     wait on the hand-over event     DoVIServerRequest(req)
//                                     signal hand-over; drop hold
//     drop hold; status
//
// A quit that begins while the request is still waiting in the queue lets
// the caller take it back (state 0 -> 2, abandoned): the caller answers
// kVIServerRequestQuitting and the posted procedure, should it run after
// all, finds the abandoned state and touches nothing of the caller's. Once
// taken up, the caller waits for the end (the main thread finishes a
// request it started). Requests are refused from the start once a quit is
// under way. The ticket is freed by whichever side drops the last hold.
//
// Calls: the VI Server's front doors (vref.h), the asynchronous references'
// attach and release, the execution system (contexts, the run of a proxy
// caller's data space, the quit request), the application event queue, and
// the typed-data, path and memory services that the table exposes as they
// are. Locks: none of its own; the ticket's state is atomic.
#include "qxsource/server/cintfuncs.h"

#include "qxsource/server/cintkqcomseams.h"
#include "qxsource/server/cintseams.h"

#include <atomic>
#include <cstring>
#include <new>

#include "kqcom/wdtwaveform.h"
#include "mgsource/debug/dbgtools.h"
#include "qxapi/archive.h"
#include "qxapi/automation.h"
#include "qxapi/cintfuncs.h"
#include "qxapi/events.h"
#include "qxapi/memory.h"
#include "qxapi/numtext.h"
#include "qxapi/paths.h"
#include "qxapi/qxclient.h"
#include "qxapi/strings.h"
#include "qxapi/window.h"
#include "qxdata/dataspace.h"
#include "qxdata/td.h"
#include "qxsource/conn/asyncref.h"
#include "qxsource/conn/objclass.h"
#include "qxsource/exec/execrecords.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/viep.h"
#include "qxsource/server/tcpclient.h"
#include "qxsource/typeddata/arrays.h"
#include "qxsource/typeddata/flatten.h"
#include "qxsource/vi/appevent.h"
#include "qxsource/vi/appquit.h"
#include "qxsource/vi/viobj.h"

namespace {

// The longest a waiting thread goes before it looks at its stop condition again, so a quit is
// noticed within about 50 ms. On the main thread it is also the longest gap between two pumps of
// the main loop while it waits.
constexpr int32 kWaitSliceMs = 50;
constexpr uInt32 kCallRunsToEnd = 0x8000000;
constexpr uInt16 kTermOutput = 0x100;
constexpr uInt8 kFunctionTypeCode = 0xF0;

// Requests still waiting in the event queue, not those being served. A posting adds one; the
// take-up or the abandonment takes it off again. Both of these move the ticket's state away from
// kTicketWaiting with a compare-exchange that one side alone can win, so a posting is subtracted
// once.
std::atomic<int32> gPosted{0};

bool Quitting() {
    return ExecQuitRequested() || WQuitting();
}

// ---- Hand-over ticket ----

enum : int32 { kTicketWaiting = 0, kTicketTaken = 1, kTicketAbandoned = 2 };

// Shared by the caller and the posted procedure, which may finish in either order, hence two holds
// from the start. The ticket owns the hand-over event but only borrows req, which lives in the
// caller's frame: the main thread may follow req only after it has moved state from 0 to 1.
struct Ticket {
    std::atomic<int32> state{kTicketWaiting};
    std::atomic<int32> holds{2};
    VIServerRequest* req = nullptr;
    ThEvent handOver = nullptr;
};

void DropTicket(Ticket* t) {
    // fetch_sub answers the value before the subtraction, so 1 marks the last hold. With both
    // sides present the holds go 2 -> 1 -> 0, and the second one to arrive destroys the event and
    // the ticket.
    if (t->holds.fetch_sub(1) == 1) {
        ThEventDestroy(t->handOver);
        delete t;
    }
}

void DoPostedRequest(int32 a, int32, int32, int32) {
    // The ticket's address travels in the event's first int32 argument. The step through uInt32
    // keeps an address with the top bit set from being sign-extended on its way back to a pointer.
    Ticket* t = reinterpret_cast<Ticket*>(uintptr_t(uInt32(a)));
    int32 expected = kTicketWaiting;
    // If the caller has abandoned the request, state is 2, the exchange fails, and t->req is not
    // read, as the caller's request may be gone by then. The hold is dropped on both paths.
    if (t->state.compare_exchange_strong(expected, kTicketTaken)) {
        gPosted.fetch_sub(1);
        DoVIServerRequest(t->req); // signals the hand-over event
    }
    DropTicket(t);
}

// Waits for an event in slices, keeping the main loop going on the main
// thread. false when stop() said to stop before the event came.
template <class Stop> bool WaitEvent(ThEvent e, Stop stop) {
    for (;;) {
        // The main thread has to keep pumping here, because the completion it waits for may depend
        // on events that only its own loop delivers. The stop condition is asked after a slice has
        // run out, so an event that arrives within the slice wins over a quit.
        if (IsUIThread()) ThPumpMainLoop(0);
        if (ThEventWaitTimeout(e, kWaitSliceMs)) return true;
        if (stop()) return false;
    }
}

// ---- Pending completions ----

void CopyPendingResult(AsyncRef* ref, VIServerRequest* req) {
    // The text is replaced only when the reference brings one: a first byte of 0 is an empty
    // Pascal string, and the request then keeps whatever text it already had.
    req->status = ref->err;
    if (ref->eStr && ref->eStr[0]) PStrCpy(req->errText, ref->eStr);
}

// Completion callback attached by AwaitPending, with the request's address as user data. The
// result is stored before the signal because the waiter reads status as soon as it wakes; nothing
// may touch req after the signal, since the waiter can then return and end the request's lifetime.
void PendingDone(AsyncRef* ref, uInt32 uDat) {
    auto* req = reinterpret_cast<VIServerRequest*>(uintptr_t(uDat));
    CopyPendingResult(ref, req);
    ThEventSignal(req->completion);
}

// Answer 55: the pending reference calls back into the request; the
// request waits for it (bounded by the quit request).
MgErr AwaitPending(VIServerRequest* req, AsyncRef* pending) {
    // A procedure that answers pending without handing over a reference leaves nothing to wait on,
    // so this becomes a generic error instead of a wait without end.
    if (!pending) return kMgErrGeneric;
    req->status = kVIRefErrPending;
    // status is set to pending before the attach because the callback may overwrite it from then
    // on; the other order could wipe out a real result. When the attach answers false no callback
    // is counted on, and the result is read from the reference directly.
    if (!AsyncRefAttach(pending, &PendingDone, uInt32(uintptr_t(req)))) {
        CopyPendingResult(pending, req);
    } else if (!WaitEvent(req->completion, Quitting)) {
        // On a quit the reference is killed and the function leaves at once, without the
        // AsyncRefDropWaiter that ends the two other paths. The caller sees
        // kVIServerRequestQuitting, not the reference's own error.
        KillQXObjAsyncRef(pending);
        req->status = kVIServerRequestQuitting;
        return req->status;
    }
    AsyncRefDropWaiter(pending);
    return req->status;
}

// ---- Kinds ----

MgErr OpenVIByPath(VIServerRequest* req) {
    int32 app = *req->appRefnum;
    Path path = static_cast<Path>(req->target);
    auto password = static_cast<ConstPStr>(req->second);
    uInt32 options = uInt32(req->word);
    AsyncRef* pending = nullptr;
    // Any application other than this one takes the remote path: there is no parameter table or
    // connector pane to hand out, so both outputs are nulled, and the reference is opened with
    // kVIRefFlagClone. Only this path can go on to wait for a pending answer.
    if (app != kNoAppRefnum && app != kThisAppRefnum) {
        if (req->outParamTable) *req->outParamTable = nullptr;
        if (req->outConnPane) *req->outConnPane = nullptr;
        MgErr err = OpenVIRefByPath(app, path, nullptr, options | kVIRefFlagClone, password, req->viRefnum,
                                    req->errText, &pending);
        if (err == kVIRefErrPending) return AwaitPending(req, pending);
        return err;
    }
    // Locally just the low five option bits count, so 0x25 becomes 0x05. The reservation is added
    // by this function itself, and only when the table and the connector pane are both wanted.
    options &= 0x1F;
    if (req->outParamTable && req->outConnPane) options |= kVIRefOptReserve;
    MgErr err =
        OpenVIRefByPath(kThisAppRefnum, path, nullptr, options, password, req->viRefnum, req->errText, &pending);
    if (err) return err;
    // From here on the VI reference is open. A failure in fetching the table or the pane returns
    // with *req->viRefnum still set, and CIntOpenVIRef relies on that to close the reference
    // again.
    if (req->outParamTable) {
        UHandle pxDS = nullptr;
        err = VIRefGetVIParamTable(*req->viRefnum, req->outParamTable, &pxDS, true);
        if (err) return err;
    }
    if (req->outConnPane) {
        VIRef* ref = ResolveVIRef(*req->viRefnum);
        if (!ref || !ref->vi) return kVIRefErrBadVIRef;
        *req->outConnPane = ref->vi->connPane ? *ref->vi->connPane : nullptr;
    }
    return kMgErrNone;
}

// Reserves the reference for calls, then hands out the address of the first entry of its parameter
// table. The reservation comes first, as CIntParamInfo and CIntCallVI work only on a reference in
// the kVIRefResCall state.
MgErr Reserve(VIServerRequest* req) {
    VIRef* ref = IsAVIRef(*req->viRefnum) ? ResolveVIRef(*req->viRefnum) : nullptr;
    if (!ref) return kVIRefErrBadVIRef;
    MgErr err = SetVIRefReservation(ref, kVIRefResCall);
    if (err) return err;
    void* table = nullptr;
    UHandle pxDS = nullptr;
    err = VIRefGetVIParamTable(*req->viRefnum, &table, &pxDS, true);
    if (err) return err;
    auto* pt = static_cast<ParamTable*>(table);
    if (!pt) return kMgErrGeneric;
    // The table's flags are replaced as a whole, not merged, so a new reservation also clears the
    // kCallRunsToEnd bit that an earlier CIntCallVI left there.
    pt->flags = uInt32(req->word);
    if (req->outEntries) *req->outEntries = &pt->entries[0];
    if (req->outConnPane) *req->outConnPane = ref->vi && ref->vi->connPane ? *ref->vi->connPane : nullptr;
    return kMgErrNone;
}

// Takes the reference back to kVIRefResNone. CIntCallVI then answers kVIRefErrReservation for it
// until it is reserved again.
MgErr Unreserve(VIServerRequest* req) {
    VIRef* ref = IsAVIRef(*req->viRefnum) ? ResolveVIRef(*req->viRefnum) : nullptr;
    if (!ref) return kVIRefErrBadVIRef;
    return SetVIRefReservation(ref, kVIRefResNone);
}

// Fills the direction words of a proxy caller's table from the VI's
// connector-pane type: outputs (terminal flag 0x100) and inputs.
MgErr FillParamInfo(ParamTable* pt, VIRec* vi) {
    if (!pt || !vi || !vi->connPane || !*vi->connPane) return kMgErrArg;
    const TD* fn = TDAt(*vi->connPane);
    // Eight bytes are the least that hold the terminal count, a 16-bit word at byte 4, and reach
    // the first flag word at byte 8. The size is tested before the count is read.
    if (TDCode(fn) != kFunctionTypeCode || TDSize(fn) < 8) return kMgErrArg;
    const int32 n = TDGetU16(TDBytes(fn) + 4);
    // Both bounds are needed: the first keeps the loop within the caller's entries, the second
    // within the type descriptor. With n = 3 the descriptor must have at least 8 + 6 = 14 bytes,
    // and the flag words lie at bytes 8, 10 and 12.
    if (n > pt->count || TDSize(fn) < 8 + 2 * n) return kMgErrArg;
    for (int32 i = 0; i < n; ++i)
        pt->entries[i].word = (TDGetU16(TDBytes(fn) + 8 + 2 * i) & kTermOutput) ? kParamOutput : kParamInput;
    return kMgErrNone;
}

// Turns the request's Pascal text into a C string. A Pascal string holds at most 255 characters,
// so a buffer of 256 bytes takes the longest text with its terminator. A null buffer means the
// caller wants no text.
void CopyError(VIServerRequest* req, char* out) {
    if (!out) return;
    if (req->errText[0])
        PToCStr(req->errText, out);
    else
        out[0] = 0; // the texts of error codes are empty on this target
}

// Makes sure a foreign thread can take part (an execution context).
void AdoptThread() {
    if (!IsUIThread()) GetExecContext();
}

// The common way of the entries into the hand-over. The text is copied out after the request has
// ended, on the caller's own thread, so the main thread writes to the request and not to the
// external code's text buffer.
MgErr Run(VIServerRequest* req, char* errOut) {
    AdoptThread();
    MgErr err = RunVIServerRequest(req);
    CopyError(req, errOut);
    return err;
}

} // namespace

// ---- Request objects ----

MgErr VIServerRequestObj::ApplyAttrVector(PStr errText, AsyncRef** pending) {
    // A property vector reports on two channels: the return value for the call as a whole and
    // mEntryErr for a single entry. Both result fields are reset here so that an object used twice
    // does not show the last run's failure; DoVIServerRequest joins the two.
    mEntryErr = kMgErrNone;
    mFailIndex = 0;
    if (mClass == kQXClassApplication)
        return AppRefAttrVector(mRefnum, mCount, mVec, 0, &mEntryErr, pending, errText, &mFailIndex);
    return VIRefAttrVector(mRefnum, mCount, mVec, 0, &mEntryErr, pending, errText, &mFailIndex, kQXClassVI);
}

MgErr VIServerRequestObj::CallMethod(int32 methodId, PStr errText, AsyncRef** pending) {
    if (mClass == kQXClassApplication) return AppRefDoMethod(mRefnum, methodId, mCount, mVec, 0, errText, pending);
    return VIRefDoMethod(mRefnum, methodId, mCount, mVec, 0, errText, pending);
}

// ---- Hand-over ----

void DoVIServerRequest(VIServerRequest* req) {
    MgErr err = kMgErrNone;
    AsyncRef* pending = nullptr;
    switch (req->kind) {
    case kVISReqAttrVector:
    case kVISReqMethod:
        if (!req->object) {
            err = kMgErrArg;
            break;
        }
        err = req->kind == kVISReqAttrVector ? req->object->ApplyAttrVector(req->errText, &pending)
                                             : req->object->CallMethod(req->object->mMethodId, req->errText, &pending);
        // An entry's own error counts only when the call as a whole succeeded and did not go
        // pending; after a wait the result comes from the pending reference instead.
        if (err == kVIRefErrPending)
            err = AwaitPending(req, pending);
        else if (!err && req->kind == kVISReqAttrVector)
            err = req->object->mEntryErr;
        break;
    case kVISReqOpenAppRef:
        err = TSOpenAppRefForExternalCode(static_cast<const char*>(req->target), req->word, req->timeoutMs,
                                          req->appRefnum, &pending);
        if (err == kVIRefErrPending) err = AwaitPending(req, pending);
        break;
    case kVISReqOpenVIRef:
        err = OpenVIByPath(req);
        break;
    case kVISReqReserve:
        err = Reserve(req);
        break;
    case kVISReqUnreserve:
        err = Unreserve(req);
        break;
    case kVISReqCloseAppRef:
        err = ReleaseAppRef(*req->appRefnum);
        break;
    case kVISReqCloseVIRef:
        err = ReleaseVIRef(*req->viRefnum);
        break;
    case kVISReqFileInArchive:
        err = FileInArchive(static_cast<Path>(req->target), static_cast<ConstPStr>(req->second),
                            static_cast<uInt32*>(req->output));
        break;
    default:
        err = kMgErrArg;
        break;
    }
    // status must be written before the signal, since the waiting caller reads it on waking and
    // may then let the request go. The event itself outlives the signal call, because the posted
    // procedure still has its hold on the ticket.
    req->status = err;
    if (req->handOver) ThEventSignal(req->handOver);
}

// Runs a request to its end and answers its result. The request may live on the caller's stack:
// the function returns only when the request has been served, refused or taken back, so pointers
// stored in it need to last no longer than this call.
MgErr RunVIServerRequest(VIServerRequest* req) {
    if (!req) return kMgErrArg;
    if (Quitting()) {
        req->status = kVIServerRequestQuitting;
        return req->status;
    }
    // Created before the route is chosen, because a request served directly and one served by
    // posting can both end up waiting in AwaitPending.
    MgErr err = ThEventCreate(&req->completion, "VIServerRequest", 0);
    if (err) return err;
    // The main thread serves its own request without posting. A root-level one qualifies only at
    // loop depth 0 or 1: at depth 2 it falls through to the refusal below, while a request without
    // that demand runs at any depth.
    if (IsUIThread() && (!req->rootLevel || WGetLoopDepth() <= 1)) {
        DoVIServerRequest(req);
        ThEventDestroy(req->completion);
        req->completion = nullptr;
        return req->status;
    }
    // A request for the root level cannot be served while the main thread
    // waits for it inside a nested loop: refused rather than waited for
    // without end.
    if (IsUIThread()) {
        DWarn("RunVIServerRequest: a root-level request from a nested main loop");
        ThEventDestroy(req->completion);
        req->completion = nullptr;
        req->status = kMgErrArg;
        return req->status;
    }
    auto* t = new (std::nothrow) Ticket;
    // delete takes a null ticket as well, so one branch covers both failures. The ticket has no
    // destructor that would destroy an event, and none exists yet at this point.
    if (!t || ThEventCreate(&t->handOver, "VIServerHandOver", 0) != kMgErrNone) {
        delete t;
        ThEventDestroy(req->completion);
        req->completion = nullptr;
        return kMgErrMemFull;
    }
    t->req = req;
    req->handOver = t->handOver;
    // Nested main loops may serve the request unless it must run at the root level.
    err = WPostEventProc(&DoPostedRequest, 0, kWKeyLast, int32(uintptr_t(t)), 0, 0, 0, req->rootLevel ? 0 : -1);
    if (err) {
        // The post failed, so no procedure will ever drop the second hold. Setting holds to 1 lets
        // the one DropTicket free the event and the ticket.
        t->holds.store(1);
        DropTicket(t);
    } else {
        gPosted.fetch_add(1);
        // The stop condition gives up only if a quit is under way and the ticket goes from 0 to 2.
        // If the main thread has already made it 1, the exchange fails, the answer is false, and
        // the wait goes on until the hand-over event comes.
        const bool done = WaitEvent(t->handOver, [t] {
            int32 expected = kTicketWaiting;
            if (!Quitting() || !t->state.compare_exchange_strong(expected, kTicketAbandoned)) return false;
            gPosted.fetch_sub(1);
            return true;
        });
        // status is read only after the hand-over event. For an abandoned request it was not
        // filled in by the main thread, so the quitting answer is put in its place and stored
        // below.
        err = done ? req->status : kVIServerRequestQuitting;
        DropTicket(t);
    }
    req->handOver = nullptr;
    ThEventDestroy(req->completion);
    req->completion = nullptr;
    req->status = err;
    return err;
}

// A snapshot of the requests not yet taken up. Those that the main thread runs directly are not
// counted, and the number may have changed by the time the caller looks at it.
int32 VIServerRequestsPosted() {
    return gPosted.load();
}

// ---- The entries ----

namespace {

extern "C" {

// No machine name, or an empty one, means this application: the fixed refnum is answered at once,
// without a request, so this succeeds even during a quit. The const_cast only fits the name into
// the request's untyped field; DoVIServerRequest turns it back into a const pointer.
QX_CALLBACK MgErr CIntOpenAppRef(const char* machine, int32 port, int32 timeoutMs, int32* appRef,
                                 char* errText) noexcept {
    if (errText) errText[0] = 0;
    if (!appRef) return kMgErrArg;
    if (!machine || !machine[0]) {
        *appRef = kThisAppRefnum;
        return kMgErrNone;
    }
    VIServerRequest req;
    req.kind = kVISReqOpenAppRef;
    req.appRefnum = appRef;
    req.target = const_cast<char*>(machine);
    req.word = port;
    req.timeoutMs = timeoutMs;
    return Run(&req, errText);
}

// Opens a VI and, when entries or connPane are given, also hands out its parameter entries and
// connector pane. *viRef is zeroed before anything can fail later, so a value other than zero
// after an error means that the reference was opened and has to be closed again.
QX_CALLBACK MgErr CIntOpenVIRef(int32 appRef, const char* pathText, const char* password, uInt32 options, int32* viRef,
                                uInt32 tableFlags, void** entries, void** connPane, char* errText) noexcept {
    if (errText) errText[0] = 0;
    if (!viRef || !pathText) return kMgErrArg;
    *viRef = 0;
    Path path = nullptr;
    MgErr err = FTextToPath(reinterpret_cast<const uChar*>(pathText), int32(std::strlen(pathText)), &path);
    if (err) return err;
    uChar pw[256] = {0};
    if (password) CToPStr(password, pw);
    void* table = nullptr;
    VIServerRequest req;
    req.kind = kVISReqOpenVIRef;
    int32 app = appRef;
    req.appRefnum = &app;
    req.viRefnum = viRef;
    req.target = path;
    req.second = pw;
    req.word = int32(options);
    req.outParamTable = entries ? &table : nullptr;
    req.outConnPane = connPane;
    err = Run(&req, errText);
    // The path belongs to this function and can go now: once Run is back the request has ended or
    // was taken back, and an abandoned ticket no longer leads to it.
    FDestroyPath(&path);
    if (!err && entries) {
        auto* pt = static_cast<ParamTable*>(table);
        // A successful open can still come without a table, as it does for a VI of another
        // application. The caller then gets null entries, and tableFlags have nowhere to go.
        if (pt) {
            pt->flags = tableFlags;
            *entries = &pt->entries[0];
        } else {
            *entries = nullptr;
        }
    }
    // The VI was opened but a later step failed. The half-finished reference is closed by a second
    // request that works on a copy of the refnum, and the first error stays the answer.
    if (err && *viRef) {
        int32 opened = *viRef;
        VIServerRequest close;
        close.kind = kVISReqCloseVIRef;
        close.viRefnum = &opened;
        RunVIServerRequest(&close);
        *viRef = 0;
    }
    return err;
}

// Answers no error when there is nothing to fill: a bad refnum, a reference not reserved for
// calls, or no table to be had. The one error it can report is kMgErrArg from FillParamInfo, when
// the connector pane's type does not fit the table.
QX_CALLBACK MgErr CIntParamInfo(int32 viRef) noexcept {
    VIRef* ref = IsAVIRef(viRef) ? ResolveVIRef(viRef) : nullptr;
    if (!ref || ref->reservation != kVIRefResCall) return kMgErrNone;
    void* table = nullptr;
    UHandle pxDS = nullptr;
    if (VIRefGetVIParamTable(viRef, &table, &pxDS, true) != kMgErrNone) return kMgErrNone;
    return FillParamInfo(static_cast<ParamTable*>(table), ref->vi);
}

// Unlike the open entry, this one insists on both outputs. The address of the by-value viRef may
// go into the request, since Run does not return while the request can still use it.
QX_CALLBACK MgErr CIntReserve(int32 viRef, uInt32 flags, void** entries, void** connPane, char* errText) noexcept {
    if (errText) errText[0] = 0;
    if (!entries || !connPane) return kMgErrArg;
    VIServerRequest req;
    req.kind = kVISReqReserve;
    req.viRefnum = &viRef;
    req.word = int32(flags);
    req.outEntries = entries;
    req.outConnPane = connPane;
    return Run(&req, errText);
}

QX_CALLBACK MgErr CIntUnreserve(int32 viRef, char* errText) noexcept {
    if (errText) errText[0] = 0;
    VIServerRequest req;
    req.kind = kVISReqUnreserve;
    req.viRefnum = &viRef;
    return Run(&req, errText);
}

// Runs the VI on the calling thread, without a hand-over to the main thread. The reference must be
// valid, local, reserved for calls and not a clone, tested in that order, so the first condition
// that fails picks the error.
QX_CALLBACK MgErr CIntCallVI(int32 viRef, char* errText) noexcept {
    AdoptThread();
    MgErr err = kMgErrNone;
    VIRef* ref = IsAVIRef(viRef) ? ResolveVIRef(viRef) : nullptr;
    if (!ref)
        err = kVIRefErrBadVIRef;
    else if (!VIRefIsLocal(viRef))
        err = kMgErrArg;
    else if (ref->reservation != kVIRefResCall)
        err = kVIRefErrReservation;
    else if (ref->flags & kVIRefFlagClone)
        err = kMgErrArg;
    if (!err) {
        void* table = nullptr;
        UHandle pxDS = nullptr;
        err = VIRefGetVIParamTable(viRef, &table, &pxDS, true);
        if (!err && (!table || !pxDS)) err = kMgErrGeneric;
        if (!err) {
            // The bit is added to the flags given at the reservation: 0x1 becomes 0x8000001. It
            // stays in the table for later calls until the flags are written anew.
            static_cast<ParamTable*>(table)->flags |= kCallRunsToEnd;
            err = VIEntryRunInApp(DSHeader(pxDS), nullptr, false);
        }
    }
    if (err && errText) errText[0] = 0;
    return err;
}

// The refnum is cleared only after Run, because the request reads it through this pointer, and it
// is cleared even when the close fails, so the caller must not count on trying again with it. A
// refnum that is already 0 is an argument error.
QX_CALLBACK MgErr CIntCloseAppRef(int32* appRef) noexcept {
    if (!appRef || !*appRef) return kMgErrArg;
    VIServerRequest req;
    req.kind = kVISReqCloseAppRef;
    req.appRefnum = appRef;
    MgErr err = Run(&req, nullptr);
    *appRef = 0;
    return err;
}

QX_CALLBACK MgErr CIntCloseVIRef(int32* viRef) noexcept {
    if (!viRef || !*viRef) return kMgErrArg;
    VIServerRequest req;
    req.kind = kVISReqCloseVIRef;
    req.viRefnum = viRef;
    MgErr err = Run(&req, nullptr);
    *viRef = 0;
    return err;
}

// The value types of the class table: null for a zero first argument or a
// member without one.
QX_CALLBACK const void* CIntAppPropertyType(int32 nonzero, int32 propId) noexcept {
    return nonzero ? GetPropertyTD(kQXClassApplication, propId, nullptr) : nullptr;
}
QX_CALLBACK const void* CIntVIPropertyType(int32 nonzero, int32 propId) noexcept {
    return nonzero ? GetPropertyTD(kQXClassVI, propId, nullptr) : nullptr;
}
QX_CALLBACK const void* CIntAppMethodParamType(int32 nonzero, int32 methodId, int32 index) noexcept {
    return nonzero ? GetMethodParamTD(kQXClassApplication, methodId, index) : nullptr;
}
QX_CALLBACK const void* CIntVIMethodParamType(int32 nonzero, int32 methodId, int32 index) noexcept {
    return nonzero ? GetMethodParamTD(kQXClassVI, methodId, index) : nullptr;
}

// Reads or writes one property as a vector of one entry, whose first word is 1 for a read and 0
// for a write. The entry and the object stay in this frame while Run waits.
MgErr OneProperty(int32 classId, int32 refnum, int32 propId, void* data, bool set, char* errText) {
    if (errText) errText[0] = 0;
    if (!data) return kMgErrArg;
    QXAttrEntry e = {set ? 0u : 1u, propId, nullptr, 0, data};
    VIServerRequestObj obj(classId, refnum, 1, &e);
    VIServerRequest req;
    req.kind = kVISReqAttrVector;
    req.object = &obj;
    // The class table decides whether the property needs the root level. Such a property asked for
    // on the main thread inside a nested loop is refused with kMgErrArg; from another thread it is
    // posted for the root level and waits its turn.
    req.rootLevel = PropertyHasFlag(classId, propId, nullptr, kQXMemberRootLevel) ? 1 : 0;
    return Run(&req, errText);
}

QX_CALLBACK MgErr CIntGetAppProp(int32 refnum, int32 propId, void* data, char* errText) noexcept {
    return OneProperty(kQXClassApplication, refnum, propId, data, false, errText);
}
QX_CALLBACK MgErr CIntGetVIProp(int32 refnum, int32 propId, void* data, char* errText) noexcept {
    return OneProperty(kQXClassVI, refnum, propId, data, false, errText);
}
QX_CALLBACK MgErr CIntSetAppProp(int32 refnum, int32 propId, void* data, char* errText) noexcept {
    return OneProperty(kQXClassApplication, refnum, propId, data, true, errText);
}
QX_CALLBACK MgErr CIntSetVIProp(int32 refnum, int32 propId, void* data, char* errText) noexcept {
    return OneProperty(kQXClassVI, refnum, propId, data, true, errText);
}

// Entries 19 and 20: the vector is built in a buffer of 64 entries, so a
// call with more parameters is refused rather than written past it.
MgErr Method(int32 classId, int32 refnum, int32 methodId, int32 count, void** data, char* errText) {
    if (errText) errText[0] = 0;
    if (count < 0 || count > kCIntMaxMethodParams || (count > 0 && !data)) return kMgErrArg;
    QXAttrEntry vec[kCIntMaxMethodParams] = {};
    const QXMethodRecord* rec = GetClassMethodRecord(classId, methodId);
    for (int32 i = 0; i < count; ++i) {
        // The direction comes from the method's record. Without a record, or beyond its parameter
        // count, a parameter counts as an input: if the record has two parameters and the second
        // is an output, a call with three gets the words 0, 1, 0.
        const bool out = rec && rec->params && i < rec->paramCount && (rec->params[i].direction & kQXParamOut);
        vec[i] = {out ? 1u : 0u, 0, nullptr, 0, data[i]};
    }
    VIServerRequestObj obj(classId, refnum, count, vec);
    obj.mMethodId = methodId;
    VIServerRequest req;
    req.kind = kVISReqMethod;
    req.object = &obj;
    req.rootLevel = MethodHasFlag(classId, methodId, kQXMemberRootLevel) ? 1 : 0;
    return Run(&req, errText);
}

QX_CALLBACK MgErr CIntAppMethod(int32 refnum, int32 methodId, int32 count, void** data, char* errText) noexcept {
    return Method(kQXClassApplication, refnum, methodId, count, data, errText);
}
QX_CALLBACK MgErr CIntVIMethod(int32 refnum, int32 methodId, int32 count, void** data, char* errText) noexcept {
    return Method(kQXClassVI, refnum, methodId, count, data, errText);
}

// ---- Typed data ----

const TD* TypeOfHandle(UHandle h) {
    // A null handle and an empty one both give a null type, which callers must test before reading
    // its code.
    return h && *h ? TDAt(*h) : nullptr;
}

QX_CALLBACK const void* CIntElementType(UHandle type, int32 index) noexcept {
    const TD* td = TypeOfHandle(type);
    if (!td || index < 0) return nullptr;
    td = TDSkipWrapper(td);
    const int32 code = TDCode(td);
    // Only clusters and function types are accepted, and the test comes before the element count
    // is asked for. The index starts at 0, so with three elements 0 to 2 are good and 3 answers
    // null.
    if (code != kTDCluster && code != kFunctionTypeCode) return nullptr;
    if (index >= TDEltCount(td)) return nullptr;
    return TDNthElt(td, index);
}

QX_CALLBACK UHandle CIntNewArray(const void* arrayType, const int32* dims, int32 ndims) noexcept {
    const TD* td = static_cast<const TD*>(arrayType);
    // The number of dimensions must match the array type exactly; the sizes may be 0 but not
    // negative. For a two-dimensional type, {2, 3} and {0, 0} pass, while {2, -1} is refused
    // before anything is allocated.
    if (!td || !TDCodeIsArray(TDCode(td)) || ndims <= 0 || ndims != TDArrayDims(td) || !dims) return nullptr;
    UHandle h = nullptr;
    int32* d = const_cast<int32*>(dims);
    for (int32 i = 0; i < ndims; ++i)
        if (dims[i] < 0) return nullptr;
    if (SetArraySizeFromDims(TDArrayElt(td), ndims, &h, &d) != kMgErrNone) return nullptr;
    return h;
}

// The same rules as CIntNewArray, but the caller's handle is resized in place and a refusal comes
// back as an error code. The sizes are all tested before the call, so a bad one leaves the array
// as it was.
QX_CALLBACK MgErr CIntResizeArray(const void* arrayType, const int32* dims, UHandle* h, int32 ndims) noexcept {
    const TD* td = static_cast<const TD*>(arrayType);
    if (!td || !h || !dims || !TDCodeIsArray(TDCode(td)) || ndims <= 0 || ndims != TDArrayDims(td)) return kMgErrArg;
    for (int32 i = 0; i < ndims; ++i)
        if (dims[i] < 0) return kMgErrArg;
    int32* d = const_cast<int32*>(dims);
    return SetArraySizeFromDims(TDArrayElt(td), ndims, h, &d);
}

// Goes one level down into a type: to the element of an array, to the first element of a cluster,
// while any other type stays itself. The caller's type pointer moves along even when data is null.
// For a cluster that begins with an int32 the type becomes that int32 and size 4.
QX_CALLBACK void* CIntNextElement(const TD** typeAddr, void* data, int32* size) noexcept {
    if (!typeAddr || !*typeAddr) return nullptr;
    const TD* td = TDSkipWrapper(*typeAddr);
    const TD* elt = TDCodeIsArray(TDCode(td)) ? TDArrayElt(td) : TDCode(td) == kTDCluster ? TDNthElt(td, 0) : td;
    *typeAddr = elt;
    if (size) *size = elt ? DataSize(elt) : 0;
    return elt && data ? TDAlignedPtr(elt, data) : nullptr;
}

// A zero flag or a null base gives null, so a caller can chain the answer without a test of its
// own. The offset is in bytes and is not checked against the block.
QX_CALLBACK void* CIntOffset(int32 flag, void* base, int32 offset) noexcept {
    return flag && base ? static_cast<uChar*>(base) + offset : nullptr;
}

// The size is reported even when no block is made, as for a null type or one of size 0. The block
// comes cleared and is handed back through CIntFreeData.
QX_CALLBACK void* CIntNewData(const void* type, int32* size) noexcept {
    const TD* td = static_cast<const TD*>(type);
    const int32 n = td ? DataSize(td) : 0;
    if (size) *size = n;
    return n > 0 ? DSNewPClr(n) : nullptr;
}

QX_CALLBACK MgErr CIntFreeData(void* p) noexcept {
    // Null counts as already freed. The entry gets no type, so it cannot find handles stored
    // inside the block; the caller disposes of those first.
    return p ? DSDisposePtr(static_cast<UPtr>(p)) : kMgErrNone;
}

QX_CALLBACK const void* CIntTypeBody(const void* type) noexcept {
    const TD* td = static_cast<const TD*>(type);
    // Six bytes in is just past the 16-bit count at byte 4 that FillParamInfo reads from a
    // function type. Wrappers are skipped first, so the offset is taken in the inner type.
    return td ? TDBytes(TDSkipWrapper(td)) + 6 : nullptr;
}

// Moves from one element to its neighbour: past the current element's bytes, then up to the next
// type's alignment. From a 2-byte element at offset 0 to one aligned to 4, that is 0 + 2 = 2, then
// 4. No element count is kept here, so the caller must stop at the last element.
QX_CALLBACK void* CIntStep(const TD** typeAddr, void* data) noexcept {
    if (!typeAddr || !*typeAddr || !data) return nullptr;
    const TD* cur = *typeAddr;
    const int32 size = DataSize(cur);
    const TD* next = TDNextElt(cur);
    *typeAddr = next;
    return TDAlignedPtr(next, static_cast<uChar*>(data) + size);
}

// The error code is not looked at: the text always comes back empty and the call succeeds.
QX_CALLBACK MgErr CIntErrorText(MgErr, char* text) noexcept {
    if (text) text[0] = 0;
    return kMgErrNone;
}

// The name is converted into a buffer in this frame, which the main thread reads while Run waits.
// There is no text parameter, so a failure shows in the return value alone.
QX_CALLBACK MgErr CIntFileInArchive(Path archive, const char* name, uInt32* out) noexcept {
    if (!archive || !name) return kMgErrArg;
    uChar pname[256] = {0};
    CToPStr(name, pname);
    VIServerRequest req;
    req.kind = kVISReqFileInArchive;
    req.target = archive;
    req.second = pname;
    req.output = out;
    return Run(&req, nullptr);
}

QX_CALLBACK MgErr CIntResizeOrMake(UHandle* h, int32 size) noexcept {
    return DSSetHandleSizeOrNew(h, size);
}

QX_CALLBACK uInt8* CIntFlatten(const void* type, void* data) noexcept {
    const TD* td = static_cast<const TD*>(type);
    if (!td || !data) return nullptr;
    // The flat bytes are written directly behind the data itself, so the caller's buffer must have
    // room for both. For a 4-byte value they start at byte 4 of the buffer.
    return FlattenData(static_cast<uInt8*>(data) + DataSize(td), td, data);
}

// Entry 46 is reserved: it answers 53 to whoever calls it.
QX_CALLBACK MgErr CIntNotHere() noexcept {
    return kVIRefErrNotSupported;
}

// The session conversions, through the session managers' seam.
QX_CALLBACK int32 TSCookieToNameEntry(LStrHandle* name, RefObj** ref) noexcept {
    // Now() is asked on each call instead of once, so a set of functions put into the seam later
    // takes effect for external code that already holds the table.
    return gCIntSessionSeams.Now().cookieToName(name, ref);
}
QX_CALLBACK int32 TSNameToCookieEntry(LStrHandle name, const TD* td, RefObj** out) noexcept {
    return gCIntSessionSeams.Now().nameToCookie(name, td, out);
}
QX_CALLBACK int32 TSSesnToCookieEntry(uInt32 session, const TD* td, RefObj** out) noexcept {
    return gCIntSessionSeams.Now().sesnToCookie(session, td, out);
}
QX_CALLBACK int32 TSCookieToSesnEntry(RefObj** ref, uInt32* session, const TD* td) noexcept {
    return gCIntSessionSeams.Now().cookieToSesn(ref, session, td);
}

// The waveform conversions, through the publishing side's seam.
MgErr CIntQXDataToKQCOM(void* data, const void* td, IUnknown* object, int32 isArray) {
    return gCIntKQCOMSeams.Now().dataToKQCOM(data, td, object, isArray);
}
MgErr CIntKQCOMToQXData(IUnknown* object, const void* td, void* data, int32 isArray) {
    return gCIntKQCOMSeams.Now().kqcomToData(object, td, data, isArray);
}

} // extern "C"

int32 NoCookieToName(LStrHandle*, RefObj**) {
    return kVIRefErrNotSupported;
}
int32 NoNameToCookie(LStrHandle, const TD*, RefObj**) {
    return kVIRefErrNotSupported;
}
int32 NoSesnToCookie(uInt32, const TD*, RefObj**) {
    return kVIRefErrNotSupported;
}
int32 NoCookieToSesn(RefObj**, uInt32*, const TD*) {
    return kVIRefErrNotSupported;
}
// Each slot has a function, which is why the entries above call through the seam without testing
// for null.
constexpr CIntSessionSeams kNoSessions{&NoCookieToName, &NoNameToCookie, &NoSesnToCookie, &NoCookieToSesn};

MgErr NoDataToKQCOM(void*, const void*, IUnknown*, int32) {
    return kVIRefErrNotSupported;
}
MgErr NoKQCOMToData(IUnknown*, const void*, void*, int32) {
    return kVIRefErrNotSupported;
}
constexpr CIntKQCOMSeams kNoKQCOM{&NoDataToKQCOM, &NoKQCOMToData};

// Erases the signature so that functions of different types fit into one table. Nothing checks the
// call afterwards: external code must convert an entry back to its exact signature.
template <class F> void* Entry(F f) {
    return reinterpret_cast<void*>(f);
}

// The position is the contract: external code finds a function by its index, counted from 0, so
// CIntAppMethod must stay at 19 and CIntNotHere at 46. Inserting or removing a line shifts all
// that follow. Too many entries do not compile, but too few leave null pointers at the end.
void* const kTable[kCIntEntryCount] = {
    Entry(&InitQXClient),
    Entry(&UninitQXClient),
    Entry(&WaitQXClientReady),
    Entry(&CIntOpenAppRef),
    Entry(&CIntOpenVIRef),
    Entry(&CIntParamInfo),
    Entry(&CIntReserve),
    Entry(&CIntUnreserve),
    Entry(&CIntCallVI),
    Entry(&CIntCloseAppRef),
    Entry(&CIntCloseVIRef),
    Entry(&CIntAppPropertyType),
    Entry(&CIntVIPropertyType),
    Entry(&CIntAppMethodParamType),
    Entry(&CIntVIMethodParamType),
    Entry(&CIntGetAppProp),
    Entry(&CIntGetVIProp),
    Entry(&CIntSetAppProp),
    Entry(&CIntSetVIProp),
    Entry(&CIntAppMethod),
    Entry(&CIntVIMethod),
    Entry(&CIntElementType),
    Entry(&CreateQXClassInstance),
    Entry(&CIntNewArray),
    Entry(&CIntResizeArray),
    Entry(&CIntNextElement),
    Entry(&CIntOffset),
    Entry(&CIntNewData),
    Entry(&CIntFreeData),
    Entry(&CIntTypeBody),
    Entry(&CIntStep),
    Entry(&LStrFromPtr),
    Entry(&FTextToPath),
    Entry(&FSetPathType),
    Entry(&FPathToDSString),
    Entry(&FIsAPath),
    Entry(&CIntErrorText),
    Entry(&CIntFileInArchive),
    Entry(&DSNewHClr),
    Entry(&CIntResizeOrMake),
    Entry(&DSDisposeHandle),
    Entry(&FDestroyPath),
    Entry(&MoveBlock),
    Entry(&CIntFlatten),
    Entry(&BldDllConvertToAutoRefnum),
    Entry(&BldDllConvertToAXDispatchPtr),
    Entry(&CIntNotHere),
    Entry(static_cast<void (*)(int32, const void*, int32, void*)>(&ConvertNum)),
    Entry(&BldDllConvertToQXData),
    Entry(&BldDllConvertToAXVariant),
    Entry(&CIntQXDataToKQCOM),
    Entry(&CIntKQCOMToQXData),
    Entry(&TSCookieToNameEntry),
    Entry(&TSNameToCookieEntry),
    Entry(&TSSesnToCookieEntry),
    Entry(&TSCookieToSesnEntry),
};

} // namespace

// constinit makes the compiler insist on static initialization, so the seams already hold their
// default sets when constructors of other static objects run, whatever the order of those.
constinit QXSeam<CIntSessionSeams> gCIntSessionSeams{&kNoSessions};
constinit QXSeam<CIntKQCOMSeams> gCIntKQCOMSeams{&kNoKQCOM};

// The table is constant and lives as long as the program, so the caller neither frees it nor needs
// to copy it.
void* const* GetCIntVIServerFuncs(void) {
    return kTable;
}
