// Diagram publishing refnums.
//
// Invariants:
//  1. The refnum lock guards both jars and every DiagramTL field. It is
//     never held across a call into the connection that can report back
//     (Connect, Disconnect, SetFlexData, Update); after such a call the
//     refnum is looked up again before the object is touched.
//  2. At most one operation (m_op) runs per object and at most one caller
//     waits on it (m_pb). Every end of a wait clears m_op, m_whatToDo and
//     m_pb and wakes the caller once, after the lock is given up.
//  3. A wait's deadline handler gets the wait's cookie in the wait jar, never
//     the object: releasing a refnum while a caller waits first disarms the
//     handler and disposes the wait cookie, then wakes the caller with
//     error 1, so a late deadline finds nothing.
//  4. An object is held by one reference from its creation until it is
//     released from the main thread (close, the VI's cleanup) or at
//     shutdown; the connection holds another while this object is its
//     client. Routines that give the lock up around a call into the
//     connection hold a reference of their own for the call.
//
// What a waiting object expects (m_whatToDo):
//
//     0 nothing   2 connection active   3 new data   4 disconnect (close)
//     5 "Write ack: "   6 "Write begin: "   7 "Write end: "
//
//   open/read/write --(unconnected)--> 2 --active--> read: 3 / write: 5
//   write: 5 --ack--> 6 --begin--> 7 --end--> 0 (the caller wakes)
//   close: 4 --unconnected/error--> 0 (released on the main thread)
//
// OnStatusUpdated turns the connection's reports into these moves; the
// deadline handler ends a wait whose time is up.

#include "qxsource/publishing/diagramtl.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "commlibs/kqcom/kqcore/kqsocket.h"
#include "commlibs/kqcom/kqtl/tlbuffering.h"
#include "mgsource/debug/dbgtools.h"
#include "mgsource/settings/config.h"
#include "mgsource/threads/thread.h"
#include "qxapi/cookie.h"
#include "qxapi/events.h"
#include "qxapi/memory.h"
#include "qxapi/strings.h"
#include "qxapi/thread.h"
#include "qxapi/timemgr.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/publishing/tlbaseclass.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/flex.h"
#include "qxsource/typeddata/gencode.h"
#include "qxsource/typeddata/qxvariant.h"
#include "qxsource/vi/appresfile.h"

namespace {

constexpr MgErr kErrArg = 1;
constexpr MgErr kErrMem = 2;
constexpr MgErr kErrBadURL = 54;
constexpr MgErr kErrPending = 55;
constexpr MgErr kErrTimedOut = 56;
constexpr MgErr kErrNoConvert = 91;
constexpr MgErr kErrNoReadAccess = 1114;
constexpr MgErr kErrNoWriteAccess = 1115;
constexpr MgErr kErrWaitingOther = 1132;
constexpr MgErr kErrWaitingConnect = 1133;
constexpr MgErr kErrWaitingData = 1134;
constexpr MgErr kErrBusy = 1180;
constexpr MgErr kErrNoAck = 1183;
constexpr MgErr kErrLost = 66;
// Index of the configuration key that RTTesslineRefInit looks up. A value found there replaces the
// default timeout below.
constexpr int32 kTimeoutToken = 290;

// The operation that owns an object, kept apart from what it waits for. A write keeps kOpWrite
// while m_whatToDo moves from connect through ack and begin to end, so no second operation can
// slip in between the steps.
enum : int32 { kOpNone = 0, kOpRead = 1, kOpWrite = 2, kOpOpen = 3, kOpClose = 4 };
enum : int32 {
    kWaitNothing = 0,
    kWaitConnect = 2,
    kWaitData = 3,
    kWaitDisconnect = 4,
    kWaitAck = 5,
    kWaitBegin = 6,
    kWaitEnd = 7,
};
// Bits of the connection mode. The read bit also decides whether arriving data is kept at all, and
// the buffered bit is added by ParseURL when the URL carries buffer options.
enum : uInt32 { kFlagRead = 0x02, kFlagWrite = 0x04, kFlagBuffered = 0x08 };

// Exists only between RTTesslineRefInit and RTTesslineRefUninit, which is why the exported
// routines test gInitialized before they call Lock.
ThMutex gLock = nullptr;
MCCookieJar gRefJar = nullptr;
MCCookieJar gWaitJar = nullptr;
std::atomic<bool> gInitialized{false};
// Milliseconds a read or write waits for a connection when its own timeout is 0. An open does not
// use it: it refuses a timeout of 0 with error 56.
std::atomic<int32> gDefaultTimeout{25000};
// Milliseconds allowed for the write handshake when the caller gave timeout 0, and the total
// allowed for a write to begin when the caller's own timeout is shorter than this.
std::atomic<int32> gHandshakeBound{10000};

void Lock() {
    ThMutexAcquire(gLock);
}
void Unlock() {
    ThMutexRelease(gLock);
}

// Turns the mode number of an open into mode bits. Mode 3 gives 0x0B, which holds the read and
// buffered bits but not 0x04, so a write through that refnum answers 1115. An unknown number is
// treated as mode 2, read and write.
uInt32 ModeFlags(int32 mode) {
    switch (mode) {
    case 0:
        return 0x03;
    case 1:
        return 0x45;
    case 2:
        return 0x07;
    case 3:
        return 0x0B;
    case 4:
        return 0x0F;
    default:
        return 0x07;
    }
}

// An error state may be reported with an HRESULT of 0. It is replaced by the HRESULT for 66 so
// that the caller does not see the failure as success; other values pass unchanged.
KQResult DefaultTo66(KQResult hr) {
    return hr == 0 ? TLMgErrToHResult(kErrLost) : hr;
}

// Reads a block of bytes once: how a flattened value becomes a container.
class BlockStream final : public ISequentialStream {
public:
    // The bytes are borrowed, so their owner must outlive the stream.
    BlockStream(const uChar* bytes, uInt32 n) : mBytes(bytes), mLeft(n) {}
    KQResult QueryInterface(const KQGUID&, void** out) override {
        if (out) *out = nullptr;
        return kE_NOINTERFACE;
    }
    // No counting is done: the stream lives on the stack of VariantToFlex, and a balanced or
    // unbalanced Release must not try to free it.
    uInt32 AddRef() override { return 1; }
    uInt32 Release() override { return 1; }
    // A short read hands out what is left and answers 1 instead of kS_OK. With 10 bytes left, a
    // request for 16 copies 10, sets *got to 10 and answers 1; the next request gets 0 bytes.
    KQResult Read(void* buf, uInt32 n, uInt32* got) override {
        const uInt32 k = n < mLeft ? n : mLeft;
        if (k) std::memcpy(buf, mBytes, k);
        mBytes += k;
        mLeft -= k;
        if (got) *got = k;
        return k == n ? kS_OK : 1;
    }
    KQResult Write(const void*, uInt32, uInt32*) override { return kE_FAIL; }

private:
    const uChar* mBytes;
    uInt32 mLeft;
};

// The variant's value as a new container (one reference), or an error.
MgErr VariantToFlex(QxVariant* v, CZPFlex** out) {
    *out = nullptr;
    // Two containers are needed: raw receives the flattened bytes, and the second one loads itself
    // from those bytes through the stream. The caller owns the single reference of the second and
    // must release it.
    auto* raw = new (std::nothrow) CZPFlex();
    if (!raw) return 2;
    MgErr err = FlattenToFlex(v, raw);
    CZPFlex* flex = err ? nullptr : new (std::nothrow) CZPFlex();
    if (!err && !flex) err = 2;
    if (!err) {
        BlockStream in(raw->GetBuffer(), uInt32(raw->GetSize()));
        if (KQFailed(flex->Load(&in))) err = 1;
    }
    // Only now may raw go, because the stream above reads straight from its buffer.
    raw->Release();
    if (err) {
        if (flex) flex->Release();
        return err;
    }
    *out = flex;
    return kMgErrNone;
}

class DiagramTL;

// Looks a refnum up (lock held): 0 and the object, or the jar's error (1
// when the jar gave none).
MgErr Lookup(MCCookie cookie, DiagramTL** out) {
    *out = nullptr;
    // The pointer answered is good only while the lock is held. Code that gives the lock up must
    // take a reference first, or keep the cookie and look it up again afterwards.
    if (!gRefJar || !cookie) return kErrArg;
    void* p = nullptr;
    const MgErr err = MCGetCookieInfo(gRefJar, cookie, &p);
    *out = static_cast<DiagramTL*>(p);
    if (err) return err;
    return p ? kMgErrNone : kErrArg;
}

void UpdateTimedOutTerminal(bool timedOut, TLParamBlock* pb) {
    if (!pb) {
        DWarn("Updating timed out terminal without parameter block\n");
        return;
    }
    if (pb->timedOut) *pb->timedOut = timedOut ? 1 : 0;
}

// Lock not held.
void WakeupCaller(bool timedOut, TLParamBlock* pb) {
    if (!pb) {
        DWarn("Wakeup without parameter block\n");
        return;
    }
    UpdateTimedOutTerminal(timedOut, pb);
    // waitingQE is cleared before the element is scheduled, so a second wake of the same block
    // schedules nothing. A block whose caller never suspended has no element and only gets its
    // timed-out output written.
    if (QE* qe = pb->waitingQE) {
        pb->waitingQE = nullptr;
        ScheduleQE(qe);
    }
}

void TimeoutCallback(void* arg);
void PostedConnect(int32 cookie, int32, int32, int32);
void PostedDisconnect(int32 cookie, int32, int32, int32);
void PostedRelease(int32 cookie, int32, int32, int32);
void PostedFinishClose(int32 cookie, int32 pb, int32 timedOut, int32);
void HandleWriteAndWakeup(int32 cookie, int32, int32, int32);
int32 DiagramTLCleanup(int32 cookie);

int32 AsInt(const void* p) {
    return int32(uintptr_t(p));
}
// A block's address crosses WPostProcEvent as an int32, which relies on addresses of 32 bits.
// Going through uInt32 keeps an address with the top bit set from being sign-extended.
TLParamBlock* AsBlock(int32 v) {
    return reinterpret_cast<TLParamBlock*>(uintptr_t(uInt32(v)));
}

// The object behind one refnum: its connection, its buffer of received values and the one wait
// that may be in progress. The members are public because the deadline handler, the posted
// procedures and the exported routines work on them directly under the lock. Reports arrive
// through OnDataUpdated and OnStatusChanged, which take the lock themselves.
class DiagramTL final : public TLBaseClass {
public:
    DiagramTL() = default;
    // By now AbandonWait or a finished wait should have cleared both m_pb and m_occCookie; a
    // warning here means a caller or a deadline may still refer to this object. The variant can be
    // null when Initialize failed part way.
    ~DiagramTL() override {
        if (m_pb) DWarn("Destroying DiagramTL with parameter block reference\n");
        if (m_occCookie) DWarn("m_occCookie is not reset\n");
        delete m_buffer;
        if (m_variant) QxVariantDestroy(m_variant);
        DSDisposeHandle(reinterpret_cast<UHandle>(m_url));
    }

    // ---- Creation ----

    // Lock held. 0, or an error after which the object is gone.
    static MgErr Create(DiagramTL** out) {
        *out = nullptr;
        auto* d = new (std::nothrow) DiagramTL;
        if (!d) return kErrMem;
        const MgErr err = d->Initialize();
        if (err) {
            // The cookie goes first, while the lock is still held, so a report raised by
            // Disconnect finds no refnum and is dropped. The lock is then given up for Disconnect
            // and taken again, since the callers of Create expect to hold it.
            if (d->m_cookie) MCDisposeCookie(gRefJar, d->m_cookie, nullptr);
            d->m_cookie = 0;
            Unlock();
            d->Disconnect();
            d->Release();
            Lock();
            return err;
        }
        *out = d;
        return kMgErrNone;
    }

    MgErr Initialize() {
        DiagramTL* self = this;
        // The cookie must exist before the cleanup is registered, because the cleanup gets the
        // cookie and not the object. If a later step here fails, Create disposes the cookie and
        // the cleanup then finds an invalid refnum and does nothing but warn.
        m_cookie = MCNewCookie(gRefJar, &self);
        if (!m_cookie) return kErrMem;
        // The registration answers 1 when it took the procedure, 0 when it did not.
        if (RTSetCleanupProc(&DiagramTLCleanup, int32(m_cookie), kCleanTopEnd) == 0)
            DPrintf("Initialize: could not setup DiagramTL:DiagramTLCleanup as the clean up proc");
        m_variant = NewQxVariant();
        m_buffer = KQTLNewBuffering();
        if (!m_variant || !m_buffer) return kErrMem;
        return kMgErrNone;
    }

    // ---- Status ----

    // The connection's state (lock held; the query takes no lock of the
    // connection's). A failing query answers its HRESULT.
    KQResult QueryState(int32* state) {
        *state = 0;
        KQResult err = 0;
        return GetStatus(nullptr, state, &err, nullptr);
    }

    // ---- Waits ----

    MgErr ScheduleOccurrence(int32 timeout, TLParamBlock* pb) {
        // Arms a wait with an occurrence, a handler and a wait cookie that is the handler's
        // argument. Success is answered as 55, not 0: the caller is to suspend until a report or
        // the deadline ends the wait. The caller sets m_whatToDo and has to reset it on any other
        // answer.
        if (!pb) {
            DWarn("Schedule occurrence without parameter block\n");
            return kErrArg;
        }
        if (timeout == 0) DWarn("Schedule occurrence with zero timeout\n");
        if (m_occCookie) DWarn("Schedule occurrence with cookie reference\n");
        if (pb->occurHdlr) DWarn("Schedule occurrence with unexpected occurrence\n");
        if (m_pb && m_pb != pb) DWarn("DiagramTL:: with unexpected parameter block\n");
        pb->occurrence = AllocOccur();
        DiagramTL* self = this;
        m_occCookie = pb->occurrence ? MCNewCookie(gWaitJar, &self) : 0;
        pb->occurHdlr = m_occCookie ? AllocOccurHdlr(pb->occurrence, &TimeoutCallback,
                                                     reinterpret_cast<void*>(uintptr_t(m_occCookie)), nullptr)
                                    : 0;
        // All or nothing: whatever was made is undone, and m_pb is left alone, so a failed wait
        // leaves no handler that could fire later.
        if (!pb->occurrence || !m_occCookie || !pb->occurHdlr) {
            if (pb->occurHdlr) DeallocOccurHdlr(pb->occurHdlr);
            if (pb->occurrence) DeallocOccur(pb->occurrence);
            if (m_occCookie) MCDisposeCookie(gWaitJar, m_occCookie, nullptr);
            pb->occurHdlr = 0;
            pb->occurrence = 0;
            m_occCookie = 0;
            return kErrMem;
        }
        m_pb = pb;
        OnOccurrence(pb->occurHdlr, 0);
        // At a clock of 100000, a timeout of 5000 sets the occurrence for 105000. A timeout of 0
        // or below sets no time at all, so the wait lasts until the connection reports or the
        // refnum is released.
        if (timeout > 0) OccurAtTime(pb->occurrence, MilliSecs() + uInt32(timeout));
        return kErrPending;
    }

    void DeallocOccurrence(TLParamBlock* pb) {
        if (!pb) {
            DWarn("Deallocating occurrence without parameter block\n");
            return;
        }
        if (pb->occurHdlr) DeallocOccurHdlr(pb->occurHdlr);
        if (pb->occurrence) {
            OccurCancelTimed(pb->occurrence);
            DeallocOccur(pb->occurrence);
        }
        pb->occurHdlr = 0;
        pb->occurrence = 0;
        MgErr err = kMgErrNone;
        if (m_occCookie) err = MCDisposeCookie(gWaitJar, m_occCookie, nullptr);
        m_occCookie = 0;
        // This overwrites the block's error with the result of disposing the cookie, so code that
        // ends a wait must store the operation's real error after this call, never before it.
        pb->error = err;
    }

    // Disarms the wait and frees its parts but does not schedule the caller. That is left to
    // WakeupCaller, which runs once the lock has been given up.
    void Wakeup(TLParamBlock* pb) {
        if (!pb) {
            DWarn("Cancelling occurrence without parameter block\n");
            return;
        }
        if (pb->occurHdlr) {
            if (MgErr err = CancelOnOccur(pb->occurHdlr))
                DPrintf("DiagramTL::Wakeup() - CancelOnOccur returned error %d", int(err));
        }
        DeallocOccurrence(pb);
    }

    // Ends the wait of a caller whose refnum is going away (lock held): the
    // handler is disarmed and the wait cookie disposed before the object
    // can be freed; the caller, woken after the lock is given up, sees 1.
    TLParamBlock* AbandonWait() {
        TLParamBlock* pb = m_pb;
        m_pb = nullptr;
        m_whatToDo = kWaitNothing;
        m_op = kOpNone;
        if (!pb) return nullptr;
        Wakeup(pb);
        pb->error = kErrArg;
        return pb;
    }

    // ---- Reads ----

    // Fills the caller's output from the next buffered value; answers
    // whether the buffer held new data.
    int32 UpdateDataOutputTerminal(bool timedOut, TLParamBlock* pb) {
        if (!pb) {
            DWarn("Updating data output terminal without parameter block\n");
            return 0;
        }
        if (!(pb->mode & kFlagRead) || !m_variant) return 0;
        const int32 hadData = m_buffer->HasData();
        if (timedOut && hadData) DWarn("UpdateDataOutputTerminal: timing out when fresh data is available");
        auto* flex = new (std::nothrow) CZPFlex();
        if (!flex) return hadData;
        // When Dequeue fails, m_variant keeps the value of an earlier read or write, and that
        // value is what the caller receives below. This is how a timed-out read can still deliver
        // the last known value.
        if (KQSucceeded(m_buffer->Dequeue(flex))) {
            const uChar* bytes = flex->GetBuffer();
            const int32 n = flex->GetSize();
            if (bytes && n > 0) m_variant->SetFromFlexBytes(bytes, n);
        }
        flex->Release();
        if (pb->type && pb->data && *pb->data) {
            void* dst = *pb->data + pb->offset;
            // An empty variant is handled like a value that cannot be converted: the caller's data
            // is reset to the default of its type. No error reaches the caller from here.
            const MgErr err = m_variant->IsEmpty() ? kErrNoConvert : m_variant->GetContents(dst, pb->type);
            if (err == kErrNoConvert) ResetToDefaultData(pb->type, dst);
        }
        return hadData;
    }

    MgErr Read(TLParamBlock* pb) {
        if (m_whatToDo != kWaitNothing) DWarn("Read is invoked when waiting for something\n");
        // With waitForUpdated set, only a value still in the buffer will do. Without it, any value
        // that has ever arrived is enough, since m_dataArrived is never cleared: a second read
        // after one arrival then returns at once with the same value. A timeout of 0 polls and
        // never waits.
        const int32 fresh = m_buffer->HasData();
        const bool available = pb->waitForUpdated ? fresh != 0 : m_dataArrived != 0;
        if (available || pb->timeout == 0) {
            const bool timedOut = !available;
            UpdateDataOutputTerminal(timedOut, pb);
            UpdateTimedOutTerminal(timedOut, pb);
            m_op = kOpNone;
            return kMgErrNone;
        }
        int32 state = 0;
        QueryState(&state);
        // A read that starts too early first waits for the connection. When that becomes active
        // with an empty buffer, OnStatusUpdated turns the wait into one for data under the same
        // deadline.
        if (state == kKQTLStateUnconnected || state == kKQTLStateConnecting) {
            if (m_op != kOpRead) DWarn("Read is invoked when other activity is in progress\n");
            m_whatToDo = kWaitConnect;
        } else {
            m_whatToDo = kWaitData;
        }
        const MgErr err = ScheduleOccurrence(pb->timeout, pb);
        if (err != kErrPending) {
            m_whatToDo = kWaitNothing;
            m_op = kOpNone;
        }
        pb->error = err;
        return err;
    }

    // ---- Connecting ----

    MgErr Connect(int32 timeout, TLParamBlock* pb) {
        m_buffer->Reset(1);
        m_whatToDo = kWaitConnect;
        const MgErr err = ScheduleOccurrence(timeout, pb);
        if (err == kErrPending) {
            // The connecting itself is posted because the lock is held here. m_whatToDo and m_pb
            // are already set, so even an immediate report finds the wait. The cookie is posted
            // instead of the object, so a refnum released in the meantime is simply not found.
            WPostProcEvent(&PostedConnect, 0, 0, int32(m_cookie), 0, 0, 0);
            return kErrPending;
        }
        m_whatToDo = kWaitNothing;
        return err;
    }

    // The URL's buffering options (lock held): 1 when the URL changed.
    int32 ParseURL() {
        std::string url;
        if (m_url && *m_url) url.assign(reinterpret_cast<const char*>((*m_url)->str), size_t((*m_url)->cnt));
        KQTLBufferOptions opts;
        std::string rest;
        int32 noBlock = 0;
        const int32 buffered = KQTLReadBufferOptions(url.c_str(), &opts, &rest, &noBlock);
        m_noBlock = noBlock;
        // The comparison uses the URL without its buffer options, so a change of options alone
        // resizes the buffer but does not reconnect. The flag makes the first parse count as a
        // change even when the remaining URL is empty.
        const bool changed = !m_hasCleanURL || rest != m_cleanURL;
        if (changed || opts.maxBytes != m_buffer->GetMaxBytes() || opts.maxPackets != m_buffer->GetMaxPackets() ||
            opts.diag != m_buffer->GetDiag())
            m_buffer->SetOptions(opts.maxBytes, opts.maxPackets, opts.diag);
        if (changed) {
            m_cleanURL = rest;
            m_hasCleanURL = true;
        }
        if (buffered) m_mode |= kFlagBuffered;
        return changed ? 1 : 0;
    }

    MgErr SetURL(LStrHandle url) {
        const int32 n = url && *url ? (*url)->cnt : 0;
        return LStrFromPtr(&m_url, n, n ? (*url)->str : nullptr);
    }

    MgErr Open(TLParamBlock* pb, LStrHandle url) {
        m_mode = pb->mode;
        m_op = kOpOpen;
        if (MgErr err = SetURL(url)) return err;
        ParseURL();
        return Connect(pb->timeout, pb);
    }

    // A timeout of 0 becomes the default, 25000 unless changed, while -1 stays -1 and means a wait
    // without a deadline.
    int32 EffectiveTimeout(int32 t) const { return t == 0 ? gDefaultTimeout.load() : t; }

    // The checks before a read or write (lock held; the lock may be given up
    // and taken again around an update of the connection).
    MgErr PrepareIO(void* input, int32 typeCode, TLParamBlock* pb) {
        // What Routine does next depends on the answer. 0 lets the read or write go on, and so
        // does 1133, because Read and Write can wait for the connection themselves. 55 means a
        // connection was started and the operation finishes later from a report. Anything else
        // ends the operation.
        if (typeCode != kTLInputURL && typeCode != kTLInputRefnum) return kErrArg;
        if (typeCode == kTLInputURL) {
            LStrHandle url = *static_cast<LStrHandle*>(input);
            // The same object is reused for the new URL. If only the buffer options differ,
            // ParseURL answers 0 and the read or write goes on over the existing connection.
            if (!m_url || !url || LStrCmp(*m_url, *url) != 0) {
                m_mode = pb->mode;
                if (MgErr err = SetURL(url)) return err;
                if (ParseURL()) return Connect(EffectiveTimeout(pb->timeout), pb);
                return kMgErrNone;
            }
        }
        int32 state = 0;
        const KQResult hr = QueryState(&state);
        if (KQFailed(hr)) return TLHResultToMgErr(hr);
        // An error reported while nobody was waiting is handed to the next read or write and then
        // forgotten, so the operation after that one can proceed.
        if (m_lastError) {
            const MgErr err = TLHResultToMgErr(m_lastError);
            m_lastError = 0;
            return err;
        }
        switch (state) {
        case kKQTLStateUnconnected:
        case kKQTLStateConnecting:
            return kErrWaitingConnect;
        case kKQTLStateActive:
            return kMgErrNone;
        case kKQTLStateIdle: {
            // After Release the object may be gone, so only these locals are used until the lookup
            // has confirmed the refnum.
            const MCCookie cookie = m_cookie;
            AddRef();
            Unlock();
            const KQResult uhr = Update(pb->mode);
            Release();
            Lock();
            DiagramTL* again = nullptr;
            if (MgErr err = Lookup(cookie, &again)) return err;
            return TLHResultToMgErr(uhr);
        }
        case kKQTLStateError:
            if (m_whatToDo != kWaitNothing) DWarn("Reconnecting when waiting for something\n");
            // A connection in error is set up again with m_op still naming the read or write, so
            // the report of the active state carries on with that operation.
            return Connect(EffectiveTimeout(pb->timeout), pb);
        default:
            return kMgErrNone;
        }
    }

    // ---- Writes ----

    // The write handshake (lock held on entry and on return; given up
    // around SetFlexData).
    MgErr Write(TLParamBlock* pb) {
        // Runs once when the connection is ready, or twice when it is not: the first call only
        // arms the wait for the connection, and HandleWriteAndWakeup calls again with the same
        // block once it is active. 55 means a report or a deadline will finish the write.
        int32 state = 0;
        QueryState(&state);
        m_writeTimedOut = 0;
        m_setFlexDataDone = 0;
        if (state == kKQTLStateUnconnected || state == kKQTLStateConnecting) {
            m_whatToDo = kWaitConnect;
            const MgErr err = ScheduleOccurrence(EffectiveTimeout(pb->timeout), pb);
            if (err != kErrPending) {
                m_whatToDo = kWaitNothing;
                m_op = kOpNone;
            }
            return err;
        }
        // Stands as the answer when the block has no type or no data.
        MgErr err = kErrArg;
        if (pb->type && pb->data && *pb->data) err = m_variant->SetContents(*pb->data + pb->offset, pb->type, false);
        CZPFlex* flex = nullptr;
        if (!err) err = VariantToFlex(m_variant, &flex);
        if (err) {
            if (flex) flex->Release();
            m_op = kOpNone;
            m_whatToDo = kWaitNothing;
            m_pb = nullptr;
            pb->error = err;
            return err;
        }
        // Set before the call because the ack, the begin and even the end may be reported while
        // SetFlexData is still running. No deadline is armed yet; m_pb only gives those reports a
        // place to leave an error.
        m_whatToDo = kWaitAck;
        m_pb = pb;
        const MCCookie cookie = m_cookie;
        AddRef();
        Unlock();
        const MgErr converted = TLHResultToMgErr(SetFlexData(flex));
        flex->Release();
        Release();
        Lock();
        DiagramTL* again = nullptr;
        const MgErr lookup = Lookup(cookie, &again);
        if (lookup || converted) {
            // A released refnum has already woken its caller (invariant 3).
            if (!lookup) {
                m_op = kOpNone;
                m_whatToDo = kWaitNothing;
                m_pb = nullptr;
            }
            pb->error = converted ? converted : lookup;
            return pb->error;
        }
        // From here on the handshake reports must wake the caller. While this was 0 they only
        // recorded their result, since the caller was still inside this method and not suspended.
        m_setFlexDataDone = 1;
        // The state shows how far the handshake got during the call. kWaitNothing means it ended
        // there, well or badly, and pb->error holds the outcome.
        switch (m_whatToDo) {
        case kWaitNothing:
            m_op = kOpNone;
            return pb->error;
        case kWaitAck:
            // No ack came during the call. That is error 1183 for a caller who gave a timeout; a
            // caller with timeout 0 does not ask for confirmation and keeps the error already in
            // the block.
            if (pb->timeout != 0) pb->error = kErrNoAck;
            m_pb = nullptr;
            m_whatToDo = kWaitNothing;
            m_op = kOpNone;
            return pb->error;
        default: {
            if (m_whatToDo != kWaitBegin && m_whatToDo != kWaitEnd) DWarn("SetFlexData returns with unexpected state");
            m_pb = nullptr;
            // Only the remaining steps are waited for. A timeout of 0 would set no deadline at
            // all, so the handshake bound takes its place.
            const MgErr r = ScheduleOccurrence(pb->timeout != 0 ? pb->timeout : gHandshakeBound.load(), pb);
            pb->error = r;
            if (r == kErrPending) {
                m_pb = pb;
                return r;
            }
            m_whatToDo = kWaitNothing;
            m_op = kOpNone;
            return r;
        }
        }
    }

    // The handshake texts: "Write ack: n" records n; begin and end must
    // carry the same n.
    bool ParseWriteStatus(const char* text) {
        const char* prefix = m_whatToDo == kWaitAck     ? "Write ack: "
                             : m_whatToDo == kWaitBegin ? "Write begin: "
                             : m_whatToDo == kWaitEnd   ? "Write end: "
                                                        : nullptr;
        if (!prefix || !text) return false;
        // The prefix may stand anywhere in the text. With "Write ack: 12" the number 12 is stored;
        // "Write begin: 12" is then accepted, while "Write begin: 11" belongs to another write and
        // leaves the state as it is.
        const char* at = std::strstr(text, prefix);
        if (!at) return false;
        const int32 n = int32(std::strtol(at + std::strlen(prefix), nullptr, 10));
        if (m_whatToDo == kWaitAck) {
            m_writeSeq = n;
            return true;
        }
        return n == m_writeSeq;
    }

    // ---- Closing ----

    MgErr Close(TLParamBlock* pb) {
        // Once set below, kOpClose is not reset when the close goes ahead, so later operations on
        // this refnum are refused until it is released.
        if (m_op != kOpNone) return kErrBusy;
        m_op = kOpClose;
        // Removed first so that the VI's cleanup does not post a second release for a refnum that
        // is already closing.
        if (RTSetCleanupProc(&DiagramTLCleanup, int32(m_cookie), kCleanRemove) == 0)
            DPrintf("RTTesslineRefClose: could not remove DiagramTL::DiagramTLCleanup clean up proc");
        MgErr err = kMgErrNone;
        // With a timeout the caller waits for the disconnect, and the refnum is released by
        // PostedFinishClose. With 0, or when the wait could not be armed, the release is posted at
        // once; the caller then gets 0 or the arming error.
        if (pb->timeout != 0) {
            m_whatToDo = kWaitDisconnect;
            err = ScheduleOccurrence(pb->timeout, pb);
            if (err == kErrPending) {
                WPostProcEvent(&PostedDisconnect, 0, 0, int32(m_cookie), 0, 0, 0);
                return kErrPending;
            }
            m_whatToDo = kWaitNothing;
        }
        WPostProcEvent(&PostedRelease, 0, 0, int32(m_cookie), 0, 0, 0);
        return err;
    }

    void ReportPending() const {
        if (m_op != kOpNone && m_op != kOpClose) DWarn("Releasing refnum with pending operation\n");
        if (m_whatToDo != kWaitNothing) DWarn("Releasing refnum when waiting for something\n");
        if (m_pb) DWarn("Releasing refnum with parameter block reference\n");
    }

    // ---- The connection's reports ----

    KQResult OnDataUpdated(int32, CZPFlex* value) override {
        Lock();
        DiagramTL* self = nullptr;
        // DisposeRefnum sets m_cookie to 0, so a report that arrives after the release fails this
        // lookup and is dropped.
        if (Lookup(m_cookie, &self) || self != this) {
            Unlock();
            return kS_OK;
        }
        int32 state = 0;
        QueryState(&state);
        TLParamBlock* wake = nullptr;
        // Data is ignored for a connection opened without the read bit and for one that is
        // unconnected or in error.
        if (state != kKQTLStateUnconnected && state != kKQTLStateError && (m_mode & kFlagRead)) {
            m_dataArrived = 1;
            if (value) m_buffer->Enqueue(value);
            if (m_whatToDo == kWaitData) {
                if (m_op != kOpRead) DWarn("Waiting for new data outside a read operation\n");
                if (!m_pb) DWarn("Data is updated without parameter block\n");
                // The wait is disarmed under the lock, so the deadline cannot claim the same
                // block. The output is filled next, and the caller is scheduled only after the
                // lock is gone. Without a waiting read the value stays in the buffer.
                if (TLParamBlock* pb = m_pb) {
                    Wakeup(pb);
                    m_pb = nullptr;
                    UpdateDataOutputTerminal(false, pb);
                    m_whatToDo = kWaitNothing;
                    m_op = kOpNone;
                    wake = pb;
                }
            }
        }
        Unlock();
        if (wake) WakeupCaller(false, wake);
        return kS_OK;
    }

    KQResult OnStatusChanged(int32, int32 state, KQResult hr, IKQStr* text) override {
        std::string copy;
        if (text && text->GetBuffer() && text->GetLength() > 0)
            copy.assign(text->GetBuffer(), size_t(text->GetLength()));
        Lock();
        DiagramTL* self = nullptr;
        if (Lookup(m_cookie, &self) || self != this) {
            Unlock();
            return kS_OK;
        }
        // The lock passes to OnStatusUpdated, which gives it up; unlocking here as well would
        // release it twice.
        OnStatusUpdated(0, state, hr, copy.c_str());
        return kS_OK;
    }

    // The state machine (entered with the lock held; gives it up).
    virtual void OnStatusUpdated(int32, int32 state, KQResult hr, const char* text) {
        // The cases below only note what has to be posted or woken. It is done at the end without
        // the lock, because a woken caller or a posted procedure may want the lock itself.
        TLParamBlock* wake = nullptr;
        bool timedOut = false;
        int32 postWrite = 0;
        TLParamBlock* finishClose = nullptr;
        // Ends the wait and the operation together. hr is captured by reference, so a case that
        // replaces hr before calling this decides the error the caller sees. Without a block the
        // state is still reset but nobody is woken.
        auto complete = [&](bool to) {
            TLParamBlock* pb = m_pb;
            if (pb) Wakeup(pb);
            m_pb = nullptr;
            m_whatToDo = kWaitNothing;
            m_op = kOpNone;
            if (pb) {
                pb->error = TLHResultToMgErr(hr);
                wake = pb;
                timedOut = to;
            }
        };
        switch (m_whatToDo) {
        case kWaitNothing:
            // Nobody is waiting, so the error is kept for PrepareIO to hand to the next read or
            // write.
            if (state == kKQTLStateError) m_lastError = DefaultTo66(hr);
            break;
        case kWaitConnect:
            if (state == kKQTLStateUnconnected) {
                // An unconnected report without a failure does not end the wait; only a failing
                // HRESULT does.
                if (hr < 0) complete(false);
            } else if (state == kKQTLStateActive) {
                // Reaching the active state counts as success even if a code comes with it, so
                // both the code and any older error are dropped.
                if (hr != 0) {
                    m_lastError = 0;
                    hr = 0;
                }
                if (!m_pb) {
                    DWarn("Waiting for connect without parameter block\n");
                    break;
                }
                switch (m_op) {
                case kOpRead:
                    // A value that is already buffered completes the read. Otherwise the wait goes
                    // on for data, with the occurrence still armed and its deadline unchanged.
                    if (UpdateDataOutputTerminal(false, m_pb))
                        complete(false);
                    else
                        m_whatToDo = kWaitData;
                    break;
                case kOpWrite:
                    // The connect wait is over, but the write cannot run here because SetFlexData
                    // must not be called under the lock. m_pb and m_op stay set: the posted
                    // HandleWriteAndWakeup takes the block from m_pb, and m_op keeps other
                    // operations out until then.
                    Wakeup(m_pb);
                    m_whatToDo = kWaitNothing;
                    m_pb->error = 0;
                    postWrite = 1;
                    break;
                case kOpOpen:
                    complete(false);
                    break;
                default:
                    DWarn("Unrecognized Action (whatToDo) in OnStatusUpdated()\n");
                    break;
                }
            } else if (state == kKQTLStateIdle) {
                complete(false);
            } else if (state == kKQTLStateError) {
                hr = DefaultTo66(hr);
                complete(false);
            }
            break;
        case kWaitData:
            if (state == kKQTLStateUnconnected || state == kKQTLStateIdle || state == kKQTLStateError) {
                if (state == kKQTLStateError) hr = DefaultTo66(hr);
                // A read that loses its connection ends like a timed-out one: the caller gets the
                // last value or the type's default, the timed-out output is set, and the error
                // comes from hr.
                if (m_pb) UpdateDataOutputTerminal(true, m_pb);
                complete(true);
            } else if (state == kKQTLStateConnecting) {
                // The connection is being made again, so the read goes back to waiting for it and
                // the buffer is reset. The deadline armed earlier keeps running.
                m_whatToDo = kWaitConnect;
                m_buffer->Reset(1);
            }
            break;
        case kWaitDisconnect:
            if (state == kKQTLStateUnconnected || state == kKQTLStateError) {
                m_whatToDo = kWaitNothing;
                if (TLParamBlock* pb = m_pb) {
                    Wakeup(pb);
                    pb->error = TLHResultToMgErr(hr);
                    // The closing caller is not woken here. PostedFinishClose first releases the
                    // refnum and then wakes it, so the refnum is no longer valid when the caller
                    // continues.
                    finishClose = pb;
                } else {
                    DWarn("Waiting for disconnect without parameter block\n");
                }
                m_pb = nullptr;
            }
            break;
        case kWaitAck:
            if (state == kKQTLStateActive && ParseWriteStatus(text)) {
                // In this mode the ack alone completes the write. No wake is needed: an ack is
                // awaited only while Write is still inside SetFlexData, and Write then returns the
                // result itself.
                if (m_noBlock) {
                    m_whatToDo = kWaitNothing;
                    m_pb = nullptr;
                } else {
                    m_whatToDo = kWaitBegin;
                }
            } else if (state == kKQTLStateError) {
                hr = DefaultTo66(hr);
                m_whatToDo = kWaitNothing;
                if (m_pb) m_pb->error = TLHResultToMgErr(hr);
                m_pb = nullptr;
            }
            break;
        case kWaitBegin:
            if (state == kKQTLStateActive && ParseWriteStatus(text)) {
                if (!m_pb) {
                    DWarn("Waiting for /'write begin/' without parameter block\n");
                    m_whatToDo = kWaitNothing;
                } else if (m_pb->timeout != 0) {
                    // Both flags set means the caller's own time is already up and only the begin
                    // was still awaited, so the write ends now with the timed-out output set.
                    // Otherwise the end has to come too.
                    if (m_setFlexDataDone && m_writeTimedOut)
                        complete(true);
                    else
                        m_whatToDo = kWaitEnd;
                } else {
                    // A caller with timeout 0 is satisfied once the write has begun. It is woken
                    // only if it has already suspended; otherwise Write finds kWaitNothing and
                    // returns directly.
                    m_whatToDo = kWaitNothing;
                    if (m_setFlexDataDone)
                        complete(false);
                    else
                        m_pb = nullptr;
                }
            } else if (state == kKQTLStateError) {
                EndHandshakeInError(hr, complete);
            }
            break;
        case kWaitEnd:
            if (state == kKQTLStateActive && ParseWriteStatus(text)) {
                m_whatToDo = kWaitNothing;
                if (m_setFlexDataDone)
                    complete(false);
                else
                    m_pb = nullptr;
            } else if (state == kKQTLStateError) {
                EndHandshakeInError(hr, complete);
            }
            break;
        default:
            break;
        }
        // Copied while the lock is held, since the fields must not be read after Unlock.
        const MCCookie cookie = m_cookie;
        Unlock();
        if (postWrite) WPostProcEvent(&HandleWriteAndWakeup, 0, 0, int32(cookie), 0, 0, 0);
        if (finishClose) WPostProcEvent(&PostedFinishClose, 0, 0, int32(cookie), AsInt(finishClose), 0, 0);
        if (wake) WakeupCaller(timedOut, wake);
    }

    // hr has to be the caller's own variable, because complete reads that variable when it sets
    // the error. Before SetFlexData has returned, the error is only left in the block for Write to
    // return.
    template <class Complete> void EndHandshakeInError(KQResult& hr, Complete& complete) {
        hr = DefaultTo66(hr);
        m_whatToDo = kWaitNothing;
        if (m_setFlexDataDone) {
            complete(false);
        } else {
            if (m_pb) m_pb->error = TLHResultToMgErr(hr);
            m_pb = nullptr;
        }
    }

    int32 m_op = kOpNone;
    // Set by the VI's cleanup before the release is posted. Until the release runs, a read or
    // write by URL sees this and creates a new object instead of reusing this one.
    int32 m_released = 0;
    int32 m_setFlexDataDone = 0;
    // Set when the caller's own time ran out before the write began while the handshake bound
    // still allowed more waiting. Write clears it at the start.
    int32 m_writeTimedOut = 0;
    int32 m_noBlock = 0;
    int32 m_dataArrived = 0;
    LStrHandle m_url = nullptr;
    uInt32 m_mode = 0;
    // Holds the last value read or written; reads and writes share it.
    QxVariant* m_variant = nullptr;
    MCCookie m_cookie = 0;
    int32 m_whatToDo = kWaitNothing;
    // An error reported while no operation was waiting, or 0.
    KQResult m_lastError = 0;
    TLParamBlock* m_pb = nullptr;
    // Nonzero only while a wait is armed. The deadline handler compares its own cookie with this
    // one.
    MCCookie m_occCookie = 0;
    std::string m_cleanURL;
    bool m_hasCleanURL = false;
    TLBuffering* m_buffer = nullptr;
    // The number from the last ack, which the begin and end texts must repeat.
    int32 m_writeSeq = 0;
};

// ---- The deadline ----

void TimeoutCallback(void* arg) {
    const MCCookie waitCookie = MCCookie(uintptr_t(arg));
    Lock();
    void* p = nullptr;
    // A wait that has already ended has disposed its cookie, so a deadline that comes too late
    // stops here without touching an object.
    if (!gWaitJar || MCGetCookieInfo(gWaitJar, waitCookie, &p) != kMgErrNone) {
        DWarn("Errors in retrieving copy param block\n");
        Unlock();
        return;
    }
    auto* d = static_cast<DiagramTL*>(p);
    // The order matters: the null test of the object comes before the tests that read its fields.
    const char* problem = !d                             ? "Timeout callback without DiagramTL object\n"
                          : !waitCookie                  ? "Timeout callback without a cookie\n"
                          : !d->m_pb                     ? "Timeout callback without a param block\n"
                          : waitCookie != d->m_occCookie ? "Timeout callback with unmatching cookies\n"
                                                         : nullptr;
    if (problem) {
        DWarn("%s", problem);
        Unlock();
        return;
    }
    TLParamBlock* pb = d->m_pb;
    d->m_pb = nullptr;
    // The handler has already fired, so the wait is freed directly, without the CancelOnOccur that
    // Wakeup makes. The block's error is overwritten here, so the cases below set theirs
    // afterwards.
    d->DeallocOccurrence(pb);
    bool wake = false;
    bool timedOut = true;
    bool finishClose = false;
    switch (d->m_whatToDo) {
    case kWaitConnect:
        pb->error = kErrTimedOut;
        d->m_op = kOpNone;
        wake = true;
        break;
    case kWaitData:
        // Running out of time is not an error for a read: the caller gets the last value or the
        // default, with the timed-out output set.
        d->UpdateDataOutputTerminal(true, pb);
        d->m_op = kOpNone;
        wake = true;
        break;
    case kWaitDisconnect:
        // The close goes ahead although the disconnect was not confirmed in time; the posted
        // procedure releases the refnum and reports the time-out.
        finishClose = true;
        break;
    case kWaitBegin:
        // A timeout of 0 means the handshake bound itself has run out, so the caller is woken
        // without the timed-out mark. With a timeout of 3000 and a bound of 10000, the first
        // deadline comes at 3000 and a second wait of 7000 is armed, 10000 in all; if that one
        // expires too, the last branch ends the write.
        if (pb->timeout == 0) {
            d->m_op = kOpNone;
            wake = true;
            timedOut = false;
        } else if (!d->m_writeTimedOut && pb->timeout > 0 && pb->timeout < gHandshakeBound.load()) {
            // The caller's time is up, but the connection gets the rest of
            // the handshake's bound to begin the write.
            d->m_writeTimedOut = 1;
            pb->error = d->ScheduleOccurrence(gHandshakeBound.load() - pb->timeout, pb);
            d->m_pb = pb;
            Unlock();
            return;
        } else {
            d->m_writeTimedOut = 1;
            d->m_op = kOpNone;
            wake = true;
        }
        break;
    case kWaitEnd:
        d->m_op = kOpNone;
        wake = true;
        break;
    default:
        DWarn("Timed out at unexpected state\n");
        break;
    }
    d->m_whatToDo = kWaitNothing;
    const MCCookie cookie = d->m_cookie;
    Unlock();
    if (finishClose) WPostProcEvent(&PostedFinishClose, 0, 0, int32(cookie), AsInt(pb), 1, 0);
    if (wake) WakeupCaller(timedOut, pb);
}

// ---- Posted procedures (main thread) ----

void PostedConnect(int32 cookie, int32, int32, int32) {
    Lock();
    DiagramTL* d = nullptr;
    if (Lookup(MCCookie(cookie), &d)) {
        Unlock();
        return;
    }
    // The URL and the mode are copied under the lock because both may change once it is given up.
    CKQStr url(d->m_cleanURL.c_str(), int32(d->m_cleanURL.size()));
    const uInt32 mode = d->m_mode;
    d->AddRef();
    Unlock();
    // The qualified name is needed because DiagramTL::Connect hides the base method and would only
    // arm another wait. The result is not used here; the waiting caller learns the outcome from
    // the reports or the deadline.
    d->TLBaseClass::Connect(&url, mode, 0);
    d->Release();
}

void PostedDisconnect(int32 cookie, int32, int32, int32) {
    Lock();
    DiagramTL* d = nullptr;
    if (Lookup(MCCookie(cookie), &d)) {
        Unlock();
        return;
    }
    if (d->m_whatToDo != kWaitNothing && d->m_whatToDo != kWaitDisconnect)
        DWarn("Disconnecting synchronously when waiting for something\n");
    if (d->m_op != kOpClose) DWarn("Disconnecting with pending activity\n");
    if (d->m_whatToDo == kWaitDisconnect && !d->m_pb) DWarn("Synchronous disconnect without parameter block\n");
    d->AddRef();
    Unlock();
    // The refnum stays valid here on purpose: the unconnected report must still find the object to
    // finish the close.
    d->Disconnect();
    d->Release();
}

// Disposes the refnum (lock held) and answers its object, with the wait of
// a caller still waiting ended (invariant 3) in *abandoned.
DiagramTL* DisposeRefnum(MCCookie cookie, TLParamBlock** abandoned) {
    *abandoned = nullptr;
    void* p = nullptr;
    // Only the first of several releases of a refnum gets the object; later ones fail here. That
    // keeps a close and a cleanup from releasing it twice. The reference held since creation
    // passes to the caller, who must disconnect and release after giving up the lock.
    if (!gRefJar || MCDisposeCookie(gRefJar, cookie, &p) != kMgErrNone || !p) return nullptr;
    auto* d = static_cast<DiagramTL*>(p);
    d->ReportPending();
    *abandoned = d->AbandonWait();
    // With no cookie, reports raised by the Disconnect that follows are dropped.
    d->m_cookie = 0;
    return d;
}

void PostedRelease(int32 cookie, int32, int32, int32) {
    Lock();
    TLParamBlock* abandoned = nullptr;
    DiagramTL* d = DisposeRefnum(MCCookie(cookie), &abandoned);
    Unlock();
    if (!d) {
        DWarn("Releasing RefNum with invalid refnum\n");
        return;
    }
    if (abandoned) WakeupCaller(false, abandoned);
    d->Disconnect();
    d->Release();
}

void PostedFinishClose(int32 cookie, int32 pbArg, int32 timedOut, int32) {
    TLParamBlock* pb = AsBlock(pbArg);
    Lock();
    TLParamBlock* abandoned = nullptr;
    DiagramTL* d = DisposeRefnum(MCCookie(cookie), &abandoned);
    Unlock();
    if (d) {
        // The close's own block was taken before this was posted; another
        // caller's would be a fault, woken all the same.
        if (abandoned && abandoned != pb) WakeupCaller(false, abandoned);
        d->Disconnect();
        d->Release();
    } else {
        DWarn("Invalid RefNum when releasing DiagramTL\n");
    }
    // Done even when the refnum was already gone, because the closing caller would otherwise stay
    // suspended for good.
    WakeupCaller(timedOut != 0, pb);
}

void HandleWriteAndWakeup(int32 cookie, int32, int32, int32) {
    Lock();
    DiagramTL* d = nullptr;
    if (Lookup(MCCookie(cookie), &d) || !d->m_pb) {
        DWarn("invalid refnum in HandleWriteAndWakeup");
        Unlock();
        return;
    }
    // The block is taken over from the finished connect wait, and Write sets m_pb again if it has
    // to wait for the handshake.
    TLParamBlock* pb = d->m_pb;
    d->m_pb = nullptr;
    const MgErr err = d->Write(pb);
    pb->error = err;
    // Write may have given the lock up: look again before reading the state.
    DiagramTL* again = nullptr;
    // The caller is woken here only if the write is over. While it is pending, a report or the
    // deadline will do that. If the refnum was released during Write, its caller was woken then,
    // and the second wake finds no element to schedule.
    const bool done = Lookup(MCCookie(cookie), &again) != kMgErrNone || again->m_whatToDo == kWaitNothing;
    Unlock();
    if (done && err != kErrPending) WakeupCaller(false, pb);
}

int32 DiagramTLCleanup(int32 cookie) {
    Lock();
    DiagramTL* d = nullptr;
    if (Lookup(MCCookie(cookie), &d)) {
        Unlock();
        DWarn("Cleaning up with invalid refnum\n");
        return 0;
    }
    // Marked at once because the release itself only happens later on the main thread.
    d->m_released = 1;
    Unlock();
    WPostProcEvent(&PostedRelease, 0, 0, cookie, 0, 0, 0);
    return 0;
}

// ---- Finding the object of a read or write (lock held) ----

MgErr LookupOrCreate(void* input, int32 typeCode, TLParamBlock* pb, DiagramTL** out) {
    *out = nullptr;
    if (!input) return kErrArg;
    if (typeCode == kTLInputRefnum) {
        const MCCookie ref = *static_cast<const MCCookie*>(input);
        if (MgErr err = Lookup(ref, out)) return err;
        pb->refnum = int32(ref);
        return kMgErrNone;
    }
    if (typeCode != kTLInputURL) return kErrArg;
    LStrHandle url = *static_cast<LStrHandle*>(input);
    if (!url || !*url || (*url)->cnt <= 0) return kErrBadURL;
    DiagramTL* d = nullptr;
    // The block remembers the refnum of its previous call, so repeated reads or writes by URL
    // share one object and its connection. A first call, with refnum 0, a dead refnum or a
    // released object leads to a new one.
    if (Lookup(MCCookie(pb->refnum), &d) || !d || d->m_released) {
        pb->refnum = 0;
        if (MgErr err = DiagramTL::Create(&d)) return err;
        pb->refnum = int32(d->m_cookie);
    }
    *out = d;
    return kMgErrNone;
}

MgErr Routine(void* input, int32 typeCode, int32 timeout, int32 waitForUpdated, TLParamBlock* pb, bool write) {
    if (!pb) return kErrArg;
    if (!gInitialized) return kErrArg;
    Lock();
    UpdateTimedOutTerminal(false, pb);
    DiagramTL* d = nullptr;
    if (MgErr err = LookupOrCreate(input, typeCode, pb, &d)) {
        Unlock();
        return err;
    }
    // Reads are tested for another operation first, writes only after the refnum checks, so the
    // answers differ: on a refnum still being opened, a read gets 1180 and a write gets 1133.
    if (!write && d->m_op != kOpNone) {
        Unlock();
        return kErrBusy;
    }
    if (typeCode == kTLInputRefnum) {
        if (!(d->m_mode & (write ? kFlagWrite : kFlagRead))) {
            Unlock();
            return write ? kErrNoWriteAccess : kErrNoReadAccess;
        }
        const int32 w = d->m_whatToDo;
        if (w != kWaitNothing) {
            Unlock();
            return w == 1 || w == kWaitConnect ? kErrWaitingConnect
                   : w == kWaitData            ? kErrWaitingData
                                               : kErrWaitingOther;
        }
    }
    if (write && d->m_op != kOpNone) {
        Unlock();
        return kErrBusy;
    }
    pb->error = 0;
    pb->timeout = timeout;
    pb->waitForUpdated = write ? 0 : waitForUpdated;
    // Claimed before PrepareIO, which may give up the lock; otherwise another caller could start
    // an operation in that gap.
    d->m_op = write ? kOpWrite : kOpRead;
    const MCCookie cookie = d->m_cookie;
    MgErr err = d->PrepareIO(input, typeCode, pb);
    DiagramTL* again = nullptr;
    // PrepareIO may have given up the lock, so the refnum can be gone by now and d must not be
    // used until this lookup succeeds.
    if (Lookup(cookie, &again) != kMgErrNone) {
        Unlock();
        return err ? err : kErrArg;
    }
    if (err == kErrPending) {
        Unlock();
        return kErrPending;
    }
    if (err == kMgErrNone || err == kErrWaitingConnect) {
        err = write ? d->Write(pb) : d->Read(pb);
    } else {
        d->m_op = kOpNone;
    }
    Unlock();
    return err;
}

} // namespace

// ---- The routines ----

extern "C" {

MgErr RTTesslineRefOpen(int32* refnumOut, LStrHandle url, int32 mode, int32 timeout, TLParamBlock* pb) noexcept {
    if (!url || !*url || (*url)->cnt <= 0) return kErrBadURL;
    if (!pb) return kErrArg;
    // An open always has to wait for its connection, so without any time it fails at once and
    // creates nothing.
    if (timeout == 0) return kErrTimedOut;
    if (!gInitialized) return kErrArg;
    Lock();
    UpdateTimedOutTerminal(false, pb);
    DiagramTL* d = nullptr;
    if (MgErr err = DiagramTL::Create(&d)) {
        Unlock();
        return err;
    }
    // Handed out before the connection is tried. If Open then fails, the refnum stays alive and
    // has to be closed, or is released by the VI's cleanup.
    if (refnumOut) *refnumOut = int32(d->m_cookie);
    pb->refnum = int32(d->m_cookie);
    pb->timeout = timeout;
    pb->mode = ModeFlags(mode);
    const MgErr err = d->Open(pb, url);
    if (err != kMgErrNone && err != kErrPending) {
        if (d->m_whatToDo != kWaitNothing)
            DWarn("State machine is not reset when there is error in opening connection\n");
        d->m_op = kOpNone;
    }
    Unlock();
    return err;
}

MgErr RTTesslineRefClose(int32 refnum, int32 timeout, TLParamBlock* pb) noexcept {
    if (!pb || !gInitialized) return kErrArg;
    Lock();
    UpdateTimedOutTerminal(false, pb);
    DiagramTL* d = nullptr;
    if (MgErr err = Lookup(MCCookie(refnum), &d)) {
        Unlock();
        return err;
    }
    pb->refnum = refnum;
    pb->timeout = timeout;
    const MgErr err = d->Close(pb);
    Unlock();
    return err;
}

MgErr RTTesslineRefRead(void* input, int32 typeCode, int32 timeout, int32 waitForUpdated, TLParamBlock* pb) noexcept {
    return Routine(input, typeCode, timeout, waitForUpdated, pb, false);
}

MgErr RTTesslineRefWrite(void* input, int32 typeCode, int32 timeout, TLParamBlock* pb) noexcept {
    return Routine(input, typeCode, timeout, 0, pb, true);
}

// The index decides what out must point to: 0 needs two int32 (state and error), 1 a string
// handle, 2 and 3 one int32 (the byte and packet limits), 4 and 5 one double (the use of each
// limit). A null out is accepted and does nothing.
MgErr RTTesslineRefGetProperty(int32 refnum, int32 index, void* out) noexcept {
    if (!out) return kMgErrNone;
    if (index < 0 || index > 5) return kErrArg;
    if (!gInitialized) return kErrArg;
    Lock();
    DiagramTL* d = nullptr;
    const MgErr lookup = Lookup(MCCookie(refnum), &d);
    MgErr result = kMgErrNone;
    switch (index) {
    case 0: {
        int32 state = 0;
        MgErr err = lookup;
        if (!lookup) {
            KQResult hr = d->QueryState(&state);
            if (KQFailed(hr))
                err = TLHResultToMgErr(hr);
            else if (d->m_lastError)
                err = TLHResultToMgErr(d->m_lastError);
            // A state outside the known range is reported as 0. A dead refnum also gives state 0,
            // with the lookup error in the second number. Reading m_lastError here does not clear
            // it.
            if (state < kKQTLStateUnconnected || state > kKQTLStateConnecting) state = 0;
        }
        auto* two = static_cast<int32*>(out);
        two[0] = state;
        two[1] = err;
        break;
    }
    case 1: {
        auto* h = static_cast<LStrHandle*>(out);
        const int32 n = !lookup && d->m_url && *d->m_url ? (*d->m_url)->cnt : 0;
        result = LStrFromPtr(h, n, n ? (*d->m_url)->str : nullptr);
        break;
    }
    case 2:
    case 3:
        *static_cast<int32*>(out) = lookup ? 0 : index == 2 ? d->m_buffer->GetMaxBytes() : d->m_buffer->GetMaxPackets();
        result = lookup;
        break;
    default:
        if (!lookup)
            *static_cast<double*>(out) =
                index == 4 ? d->m_buffer->GetByteUtilization() : d->m_buffer->GetPacketUtilization();
        break;
    }
    Unlock();
    return result;
}

MgErr RTTesslineRefSetProperty(int32 refnum, int32 index, void* in) noexcept {
    if (!in) return kMgErrNone;
    if (index != 2 && index != 3) return kErrArg;
    if (!gInitialized) return kErrArg;
    Lock();
    DiagramTL* d = nullptr;
    MgErr result = kErrArg;
    if (!Lookup(MCCookie(refnum), &d)) {
        const int32 v = *static_cast<const int32*>(in);
        TLBuffering* b = d->m_buffer;
        // SetOptions takes all the options together, so those not being changed are read back and
        // passed again.
        if (index == 2)
            b->SetOptions(v, b->GetMaxPackets(), b->GetDiag());
        else
            b->SetOptions(b->GetMaxBytes(), v, b->GetDiag());
        result = kMgErrNone;
    }
    Unlock();
    return result;
}

} // extern "C"

// ---- Module ----

MgErr RTTesslineRefInit() {
    if (gInitialized) return kMgErrNone;
    int32 t = 0;
    // Without a readable configuration value the present default stays in force.
    if (ConstPStr key = GetConfigTokenName(kTimeoutToken); key && CfgRead(kCfgInt32, key, &t) == kMgErrNone)
        gDefaultTimeout = t;
    if (ThMutexCreate(&gLock, "DiagramTL") != kMgErrNone) gLock = nullptr;
    gRefJar = MCNewJar();
    gWaitJar = MCNewJar();
    if (!gLock || !gRefJar || !gWaitJar) {
        MCDisposeJar(gRefJar);
        MCDisposeJar(gWaitJar);
        ThMutexDestroy(gLock);
        gRefJar = gWaitJar = nullptr;
        gLock = nullptr;
        return kErrMem;
    }
    // Set last, once the lock and both jars exist, because the other routines take this flag as
    // leave to use them.
    gInitialized = true;
    return kMgErrNone;
}

void RTTesslineRefUninit() {
    if (!gInitialized) return;
    // Every live refnum is released as a close would release it; a caller
    // still waiting is woken with error 1 (invariant 3).
    UHandle list = nullptr;
    Lock();
    // Only the list is taken under this lock. Each refnum is then disposed on its own, so that
    // Disconnect runs without the lock; one released in the meantime yields no object and is
    // skipped.
    MCGetCookieList(gRefJar, &list);
    Unlock();
    const int32 n = list && *list ? *reinterpret_cast<int32*>(*list) : 0;
    for (int32 i = 0; i < n; ++i) {
        int32 cookie = 0;
        // The list starts with a 4-byte count followed by 4-byte cookies, so cookie 2 lies at
        // offset 4 + 8 = 12.
        std::memcpy(&cookie, *list + 4 + 4 * i, 4);
        Lock();
        TLParamBlock* abandoned = nullptr;
        DiagramTL* d = DisposeRefnum(MCCookie(cookie), &abandoned);
        Unlock();
        if (abandoned) WakeupCaller(false, abandoned);
        if (d) {
            d->Disconnect();
            d->Release();
        }
    }
    AZDisposeHandle(list);
    Lock();
    MCDisposeJar(gRefJar);
    MCDisposeJar(gWaitJar);
    gRefJar = gWaitJar = nullptr;
    gInitialized = false;
    Unlock();
    ThMutexDestroy(gLock);
    gLock = nullptr;
    // Comes last, after every listed object has disconnected from the client.
    if (TLBaseClassClientBound()) KQTLTerminateApp();
}

Bool32 RTTesslineRefIsValid(uInt32 refnum) {
    if (!gInitialized) return 0;
    Lock();
    // A refnum that is closing still counts as valid until its release has run on the main thread.
    const Bool32 live = gRefJar && refnum && MCIsACookie(gRefJar, refnum) ? 1 : 0;
    Unlock();
    return live;
}

int32 RTTesslineRefLiveCount() {
    if (!gInitialized) return 0;
    int32 n = 0;
    Lock();
    MCJarSize(gRefJar, &n);
    Unlock();
    return n;
}

MgErr RTTesslineRefReportStatus(uInt32 refnum, int32 state, int32 hr, const char* text) {
    if (!gInitialized) return kErrArg;
    Lock();
    DiagramTL* d = nullptr;
    if (Lookup(MCCookie(refnum), &d)) {
        Unlock();
        return kErrArg;
    }
    // OnStatusChanged takes the lock itself, so it must be given up first; the reference keeps the
    // object alive in between. The report then runs the same path as one from the connection.
    d->AddRef();
    Unlock();
    CKQStr t(text ? text : "");
    d->OnStatusChanged(0, state, hr, &t);
    d->Release();
    return kMgErrNone;
}

int32 RTTesslineRefSetDefaultTimeout(int32 ms) {
    // The former value is returned so that the caller can restore it. Waits already armed keep
    // their deadline.
    return gDefaultTimeout.exchange(ms);
}

int32 RTTesslineRefSetHandshakeBound(int32 ms) {
    return gHandshakeBound.exchange(ms);
}

const GenCodeEntry* TesslineRefGenCodeList(int32* count) {
    static const GenCodeEntry kEntries[] = {
        {618, GenCodeProcOf(&RTTesslineRefOpen)},        {619, GenCodeProcOf(&RTTesslineRefClose)},
        {620, GenCodeProcOf(&RTTesslineRefRead)},        {621, GenCodeProcOf(&RTTesslineRefWrite)},
        {733, GenCodeProcOf(&RTTesslineRefGetProperty)}, {734, GenCodeProcOf(&RTTesslineRefSetProperty)},
    };
    *count = int32(sizeof kEntries / sizeof kEntries[0]);
    // The table is static, so the pointer stays valid and the caller must not free it; *count is
    // 6.
    return kEntries;
}
