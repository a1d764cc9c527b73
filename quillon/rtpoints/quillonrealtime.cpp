// The real-time client object of one user session
// (quillon/rtpoints/quillonrealtime.h).
#include "quillon/rtpoints/quillonrealtime.h"

#include <new>

#include "quillon/qnsystem.h"
#include "quillon/rtpoints/pointattr.h"
#include "quillon/vardata.h"

namespace {

// Raised by Release when its wait for the connections times out, lowered by Reap once it can
// finish the object.
int32_t gAbandoned = 0;

// Two names are the same when neither sorts before the other, so whatever QnKeyLess treats as
// equal matches here.
bool SameName(const char16_t* a, const char16_t* b) {
    const QnKeyLess less;
    const std::u16string x(a), y(b);
    return !less(x, y) && !less(y, x);
}

// A setting's number: truncated toward zero, within 0 to 2^32 - 1.
uint32_t SettingNumber(double v) {
    // The negated test also catches NaN, for which v > 0 is false, and gives 0 for it as for zero
    // and negative numbers.
    if (!(v > 0)) return 0;
    // Checked before the cast, since converting a double outside the range of uint32_t is
    // undefined. 5.9 becomes 5, and 5e9 becomes 0xFFFFFFFF.
    if (v >= 4294967295.0) return 0xFFFFFFFFu;
    return uint32_t(v);
}

} // namespace

QuillonRealTime::QuillonRealTime(void* userSession) : mUserSession(userSession) {}

QuillonRealTime::~QuillonRealTime() = default;

int32_t QuillonRealTime::Initialize(IQuillonRealTimeClient* client) {
    // Made first because the Set calls below write into it. On failure the object keeps its count
    // of 1, and the creator has to release it.
    mState = new (std::nothrow) QuillonRealTimeState(mUserSession);
    if (mState == nullptr) return kQnEOutOfMemory;
    if (client != nullptr) {
        client->AddRef();
        mClient = client;
    }
    VarData v;
    v.SetDouble(QnProfileGetInt(kQrtSettingsSection, "RealTimeTransmitWinsize", 5, kQrtSettingsFile));
    // Goes through Set so that values from the file get the same conversion as a client's. The
    // connection tables have no entries yet, so only the state's field changes.
    Set(u"TRANSMIT_WINSIZE", v);
    v.SetDouble(QnProfileGetInt(kQrtSettingsSection, "RealTimeReceiveWinsize", 5, kQrtSettingsFile));
    Set(u"RECEIVE_WINSIZE", v);
    v.SetBool(QnProfileGetInt(kQrtSettingsSection, "RealTimePacketCoalesce", 0, kQrtSettingsFile) != 0);
    Set(u"QUILLONSOCK_COALESCING", v);
    return 0;
}

bool NewQuillonRealTime(void* userSession, IQuillonRealTimeClient* client, IQuillonRealTime** out) {
    if (out == nullptr) return false;
    QuillonRealTime* rt = new (std::nothrow) QuillonRealTime(userSession);
    if (rt == nullptr) return false;
    if (rt->Initialize(client) != 0) {
        // Takes the count from 1 to 0. With no state made, Release skips the block and the waits
        // and goes straight to Finish.
        rt->Release();
        return false;
    }
    *out = rt;
    return true;
}

int32_t QuillonRealTime::QueryInterface(const QnGuid& iid, void** out) {
    if (out == nullptr) return kQnEPointer;
    if (iid == kQnIidUnknown || iid == kQnIidRealTime || iid == kQnIidRealTime2) {
        AddRef();
        *out = static_cast<IQuillonRealTime*>(this);
        return 0;
    }
    // This interface is a separate base with its own table of virtual functions, so the pointer
    // handed out must be cast to it and not to IQuillonRealTime.
    if (iid == kQnIidQuillonAttribute) {
        AddRef();
        *out = static_cast<IQuillonAttribute*>(this);
        return 0;
    }
    *out = nullptr;
    return kQnENoInterface;
}

int32_t QuillonRealTime::AddRef() {
    return QnLockedIncrement(&mRefs);
}

int32_t QuillonRealTime::Release() {
    const int32_t n = QnLockedDecrement(&mRefs);
    if (n != 0) return n;
    IQuillonRealTimeClient* client = nullptr;
    {
        // Notifications run under the real-time lock, so one in progress ends before the client is
        // taken away and later ones find null. The client's own Release is called after the lock
        // is let go.
        QnGlobalLock lock(&QnRealTimeLock);
        client = mClient;
        mClient = nullptr;
    }
    if (client != nullptr) client->Release();
    // A block left open would hold the connections' send passes.
    if (mState != nullptr) CloseWriteBlock();
    if (mState != nullptr && !WaitForConnections(mReleaseWaitMs)) {
        // Connections still running use the state, the pass gate and this
        // object as their owner: leave all of it in place.
        mReleaseResult = kRtErrTimeout;
        QnLockedIncrement(&gAbandoned);
        return 0;
    }
    Finish();
    return 0;
}

// Marks the state closing, wakes each process-manager connection through both its events, then
// waits for the two tables to empty with ms as one shared bound. It can be repeated, which is how
// Reap tries again after a timeout.
bool QuillonRealTime::WaitForConnections(uint32_t ms) {
    {
        QnGlobalLock lock(mState->Lock());
        mState->closing = true;
        mState->ForEachProcMan([](ProcManConn* conn) {
            pl::SetEvent(conn->RunEvent());
            pl::SetEvent(conn->NamesEvent());
        });
    }
    const uint32_t t0 = RtNowMs();
    if (pl::WaitForSingleObject(mState->ProcManEmpty(), ms) != pl::WAIT_OBJECT_0) return false;
    // The unsigned difference stays right when the millisecond counter wraps. With ms 1000 and 300
    // spent on the first wait, the second gets 700; with nothing left it gets 0, which still
    // succeeds if the table is already empty.
    const uint32_t spent = RtNowMs() - t0;
    return pl::WaitForSingleObject(mState->RealTimeEmpty(), spent < ms ? ms - spent : 0) == pl::WAIT_OBJECT_0;
}

void QuillonRealTime::Finish() {
    // Gives up this object's hold on the state instead of deleting it, as a connection that has
    // left its table may still keep it. After the delete below no member may be touched.
    if (mState != nullptr) mState->Drop();
    mState = nullptr;
    delete this;
}

bool QuillonRealTime::Reap(uint32_t ms) {
    // The result is tested first so that an object still in use returns before WaitForConnections
    // would mark its state closing. After true the object no longer exists.
    if (mReleaseResult != kRtErrTimeout || !WaitForConnections(ms)) return false;
    QnLockedDecrement(&gAbandoned);
    Finish();
    return true;
}

int32_t QuillonRealTime::Abandoned() {
    return __atomic_load_n(&gAbandoned, __ATOMIC_ACQUIRE);
}

void QuillonRealTime::SetWaitBounds(uint32_t writeBlockMs, uint32_t releaseMs) {
    mWriteBlockWaitMs = writeBlockMs;
    mReleaseWaitMs = releaseMs;
}

ProcManConn* QuillonRealTime::MakeProcMan(const std::u16string& computer, const std::u16string& process) {
    return new (std::nothrow) ProcManConn(mState, computer, process, &mState->gate);
}

RealTimeConn* QuillonRealTime::MakeRealTime(const std::u16string& computer, const std::u16string& process,
                                            const std::u16string& service) {
    return new (std::nothrow) RealTimeConn(computer, process, service, mState, &mState->gate);
}

// ---- Points ------------------------------------------------------------------------

int32_t QuillonRealTime::CreatePoint(const char16_t* name, int32_t cookie, const PointOptions& options,
                                     IQuillonRealTimePoint** out) {
    if (out == nullptr) return kQnEPointer;
    if (name == nullptr) return kQnEInvalidArg;
    // Options and name are checked before a lock is taken or a table changed, so a refused call
    // leaves nothing behind.
    int32_t rc = CheckPointOptions(options);
    if (rc != 0) return rc;
    std::u16string computer, process, point;
    rc = ParsePointName(name, &computer, &process, &point);
    if (rc != 0) return rc;

    // The point is not part of the key, so all points of one process on one computer share a
    // process-manager connection.
    const std::u16string key = computer + u"\\" + process;
    ProcManConn* pm = nullptr;
    bool isNew = false;
    QRTPoint* made = nullptr;
    {
        // Held from the lookup to the insertion, so two callers asking for the same process cannot
        // both make a connection.
        QnGlobalLock stateLock(mState->Lock());
        pm = mState->FindProcMan(key);
        if (pm == nullptr) {
            pm = MakeProcMan(computer, process);
            if (pm == nullptr) return kQnEOutOfMemory;
            // Initialised before it goes into the table, so a failed connection is only released
            // and no other caller can find it.
            rc = pm->Initialize();
            if (rc != 0) {
                pm->Release();
                return rc;
            }
            mState->InsertProcMan(key, pm);
        } else {
            pm->SetClosing(false);
        }
        // Kept over the locate and connect below, which run without locks.
        pm->AddRef();
        // Nested inside the state's lock, in the documented order; taking the two the other way
        // round elsewhere could deadlock. It also keeps two calls from making two masters for one
        // name.
        QnGlobalLock connLock(pm->ConnectionLock());
        PointMaster* master = pm->FindPointMaster(point);
        if (master == nullptr) {
            master = new PointMaster(point);
            master->Attach(this, pm);
            pm->AddPointMaster(point, master);
            isNew = true;
        }
        made = new QRTPoint(this, cookie, options);
        // Joined while the connection's lock is held, so a thread that takes this lock does not
        // find the new master without its point.
        made->Join(master);
    }
    *out = made;
    // A further point of the same name shares the existing master and asks for no second locate.
    if (isNew) pm->LocateNew(point);
    pm->Connect();
    pm->Release();
    return 0;
}

void QuillonRealTime::OnDataChange(int32_t cookie, uint32_t flags, const VarData& value, int32_t status, int64_t time) {
    if (flags == 0 || mClient == nullptr) return;
    // The client takes the time as two 32-bit halves: 0x0000000100000002 gives high 1 and low 2.
    // Without kPuTime both stay 0.
    uint32_t low = 0, high = 0;
    if (flags & kPuTime) {
        low = uint32_t(uint64_t(time));
        high = uint32_t(uint64_t(time) >> 32);
    }
    mClient->OnDataChange(cookie, flags, value, status, low, high);
}

void QuillonRealTime::OnStatusChange(int32_t cookie, int32_t code, int32_t argument, int32_t count) {
    if (mClient != nullptr) mClient->OnStatusChange(cookie, code, argument, count);
}

void QuillonRealTime::OnAttributeChange(int32_t cookie, const PointAttributesClient& attributes) {
    if (mClient != nullptr) mClient->OnAttributeChange(cookie, attributes);
}

// ---- Connections -------------------------------------------------------------------

bool QuillonRealTime::CountingWrites() {
    // Pairs with the release stores in BeginWriteBlock and CloseWriteBlock.
    return __atomic_load_n(&mTracking, __ATOMIC_ACQUIRE);
}

void QuillonRealTime::CountWrites(int32_t delta) {
    // The count sits in the state's gate, where EndWriteBlock reads it to decide whether it has to
    // wait.
    __atomic_add_fetch(&mState->gate.writesInFlight, delta, __ATOMIC_ACQ_REL);
}

int32_t QuillonRealTime::OpenConnection(const std::u16string& computer, const std::u16string& process,
                                        const std::u16string& service, RealTimeConn** out, bool* created) {
    // Covers lookup, creation and insertion, so callers asking for the same service share one
    // connection. On an error the table, *out and *created are unchanged.
    QnGlobalLock lock(&QnRealTimeLock);
    const std::u16string key = computer + u"\\" + process + u"\\" + service;
    if (RealTimeConn* conn = mState->FindRealTime(key)) {
        *out = conn;
        *created = false;
        return 0;
    }
    RealTimeConn* conn = MakeRealTime(computer, process, service);
    if (conn == nullptr) return kQnEOutOfMemory;
    const int32_t rc = conn->Initialize();
    if (rc != 0) {
        conn->Release();
        return rc;
    }
    mState->InsertRealTime(key, conn);
    *out = conn;
    *created = true;
    return 0;
}

// ---- Write blocks ------------------------------------------------------------------

int32_t QuillonRealTime::BeginWriteBlock() {
    RealTimePassGate* gate = Gate();
    // Taken once, so the bound covers all rounds of the loop together.
    const uint32_t t0 = RtNowMs();
    for (;;) {
        const uint32_t spent = RtNowMs() - t0;
        // Testing spent first keeps the subtraction from wrapping below zero. With a bound of
        // 30000 and 12000 spent, this round waits at most 18000.
        if (spent >= mWriteBlockWaitMs ||
            pl::WaitForSingleObject(gate->passEvent, mWriteBlockWaitMs - spent) != pl::WAIT_OBJECT_0)
            return kRtErrTimeout;
        // Under the real-time lock, as writes are counted and passes decide
        // whether everything was sent. The block closes the pass until it
        // ends; another block that opened first is waited for.
        QnGlobalLock lock(&QnRealTimeLock);
        pl::ResetEvent(gate->passEvent);
        // Two threads can wake for the same opening. The second to get the lock finds the block
        // open and waits again; leaving the loop body frees the lock, and CloseWriteBlock sets the
        // event that was just reset.
        if (gate->blockOpen) continue;
        gate->blockOpen = true;
        // Reset before counting starts, so a signal left by an earlier pass is cleared.
        pl::ResetEvent(gate->flushedEvent);
        __atomic_store_n(&mTracking, true, __ATOMIC_RELEASE);
        return 0;
    }
}

// Shared by EndWriteBlock, CancelWriteBlock and Release. It does not check who opened the block,
// so it ends whichever one is open on this object.
void QuillonRealTime::CloseWriteBlock() {
    QnGlobalLock lock(&QnRealTimeLock);
    __atomic_store_n(&mTracking, false, __ATOMIC_RELEASE);
    Gate()->blockOpen = false;
    pl::SetEvent(Gate()->passEvent);
}

int32_t QuillonRealTime::EndWriteBlock() {
    // The pass has to be opened before the wait, since the writes waited for cannot be sent while
    // the block holds it closed.
    CloseWriteBlock();
    {
        // A pass that ended between the start of the block and a write's
        // count set the event for nothing: with writes in flight only a pass
        // that finds none left (under this lock) sets it again.
        QnGlobalLock lock(&QnRealTimeLock);
        // A block without writes returns at once. BeginWriteBlock has reset the flushed event, so
        // waiting on it could last until the bound.
        if (WritesInFlight() == 0) return 0;
        // The lock is let go before the wait below, because the pass that sets the event needs it.
        pl::ResetEvent(Gate()->flushedEvent);
    }
    // A peer that never takes the write (or a connection that never comes)
    // does not hold the writer beyond the bound.
    if (pl::WaitForSingleObject(Gate()->flushedEvent, mWriteBlockWaitMs) != pl::WAIT_OBJECT_0) return kRtErrTimeout;
    return 0;
}

// Writes already made are not taken back; the caller merely does not wait for them.
void QuillonRealTime::CancelWriteBlock() {
    CloseWriteBlock();
}

// ---- Attributes --------------------------------------------------------------------

QuillonRealTime::Setting QuillonRealTime::SettingOf(const char16_t* name) {
    if (name == nullptr) return Setting::kUnknown;
    if (SameName(name, u"QUILLON_DISCONNECT_TIMEOUT")) return Setting::kDisconnect;
    if (SameName(name, u"QUILLON_PING_TIMEOUT")) return Setting::kPing;
    if (SameName(name, u"QUILLON_MINCACHING_TIMEOUT")) return Setting::kMinCaching;
    if (SameName(name, u"TRANSMIT_WINSIZE")) return Setting::kTransmit;
    if (SameName(name, u"RECEIVE_WINSIZE")) return Setting::kReceive;
    if (SameName(name, u"QUILLONSOCK_COALESCING")) return Setting::kCoalescing;
    return Setting::kUnknown;
}

int32_t QuillonRealTime::Set(const char16_t* name, const VarData& value) {
    const Setting s = SettingOf(name);
    if (s == Setting::kUnknown) return kQnErrUnknownName;
    QuillonRealTimeState& st = *mState;
    if (s == Setting::kCoalescing) {
        bool on = false;
        // Converted before the lock is taken, so a value of the wrong kind changes nothing.
        if (!value.GetBool(&on)) return kQnErrValueKind;
        QnGlobalLock lock(&QnRealTimeLock);
        if (on == st.coalescing) return 0;
        st.coalescing = on;
        st.ForEachRealTime([on](RealTimeConn* conn) { conn->SetCoalescing(on); });
        return 0;
    }
    double number = 0;
    if (!value.GetDouble(&number)) return kQnErrValueKind;
    const uint32_t n = SettingNumber(number);
    // Held over both the store and the calls on the connections, so OpenConnection cannot insert
    // one in between that misses the change.
    QnGlobalLock lock(&QnRealTimeLock);
    uint32_t* field = nullptr;
    // The switch picks the state's field and the matching connection method together, so the
    // compare, store and apply steps below serve four settings.
    int32_t (RealTimeConn::*apply)(uint32_t) = nullptr;
    switch (s) {
    case Setting::kDisconnect:
        field = &st.disconnectTimeout;
        apply = &RealTimeConn::SetDisconnectTimeout;
        break;
    case Setting::kPing:
        field = &st.pingTimeout;
        apply = &RealTimeConn::SetPingTimeout;
        break;
    // Kept in the state only; no connection is called for it.
    case Setting::kMinCaching:
        st.minCachingTime = n;
        return 0;
    case Setting::kTransmit:
        field = &st.transmitWindow;
        apply = &RealTimeConn::SetTransmitWinsize;
        break;
    // Only kReceive gets here, as unknown names and coalescing have returned above.
    default:
        field = &st.receiveWindow;
        apply = &RealTimeConn::SetReceiveWinsize;
        break;
    }
    // Compared after truncation: setting 5.7 where 5 is stored gives n = 5 and leaves the
    // connections alone.
    if (*field == n) return 0;
    *field = n;
    // The connections' results are dropped, so Set answers 0 once the state holds the value.
    st.ForEachRealTime([apply, n](RealTimeConn* conn) { (conn->*apply)(n); });
    return 0;
}

int32_t QuillonRealTime::Get(const char16_t* name, VarData& out) {
    const QuillonRealTimeState& st = *mState;
    switch (SettingOf(name)) {
    case Setting::kPing:
        // Returns the stored whole number, not the one passed to Set: 7.9 comes back as 7. A
        // double holds each uint32_t exactly.
        out.SetDouble(st.pingTimeout);
        return 0;
    case Setting::kDisconnect:
        out.SetDouble(st.disconnectTimeout);
        return 0;
    case Setting::kTransmit:
        out.SetDouble(st.transmitWindow);
        return 0;
    case Setting::kReceive:
        out.SetDouble(st.receiveWindow);
        return 0;
    case Setting::kCoalescing:
        out.SetBool(st.coalescing);
        return 0;
    default:
        return kQnErrUnknownName;
    }
}
