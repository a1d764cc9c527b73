// The process-manager connection (quillon/rtpoints/pmconn.h).
#include "quillon/rtpoints/pmconn.h"

#include <new>
#include <vector>

#include "quillon/mainsocket.h"
#include "quillon/packedstring.h"
#include "quillon/qnbase.h"
#include "quillon/rtpoints/rtmessage.h"
#include "quillon/rtpoints/rtstate.h"

namespace {

// Little-endian whatever the host's order: the bytes 05 40 00 80 give 0x80004005, a negative
// result. With fewer than four bytes left it fails and moves neither the cursor nor the output.
bool ReadI32(const uint8_t** p, const uint8_t* end, int32_t* out) {
    if (end - *p < 4) return false;
    const uint8_t* b = *p;
    *out = int32_t(uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24));
    *p += 4;
    return true;
}

// A packed text or the four zero bytes of the empty text, never past end.
bool ReadText(const uint8_t** p, const uint8_t* end, std::u16string* out) {
    // Tested ahead of the packed reader, so four zero bytes are consumed as a whole and give an
    // empty text.
    if (end - *p >= 4 && (*p)[0] == 0 && (*p)[1] == 0 && (*p)[2] == 0 && (*p)[3] == 0) {
        out->clear();
        *p += 4;
        return true;
    }
    return BufferReadPackedString(p, end, out);
}

} // namespace

// The cursor is taken by value, so the caller's own position does not move and it must step to the
// next entry itself. On false, the fields read before the failure are already overwritten.
bool ReadLocationEntry(const uint8_t* p, const uint8_t* end, PmLocation* out) {
    if (!ReadText(&p, end, &out->name) || !ReadI32(&p, end, &out->result)) return false;
    // A refused name ends here: flags and the other texts are not read and keep what the caller
    // put in them.
    if (out->result < 0) return true;
    if (p >= end) return false;
    out->flags = *p++;
    if (!ReadText(&p, end, &out->computer) || !ReadText(&p, end, &out->process) || !ReadText(&p, end, &out->service))
        return false;
    // Bit 0 of the flags says that a server name follows. Without it serverName is left as it was,
    // and OnLocation builds a name when it finds it empty.
    if ((out->flags & 0x01) && !ReadText(&p, end, &out->serverName)) return false;
    return true;
}

ProcManConn::ProcManConn(QuillonRealTimeState* state, const std::u16string& computer, const std::u16string& process,
                         RealTimePassGate* gate)
    : mStateHolder(state), mGate(gate), mComputer(computer), mProcess(process) {
    pl::InitializeCriticalSection(&mSocketLock);
    pl::InitializeCriticalSection(&mConnLock);
    pl::InitializeCriticalSection(&mNamesLock);
    pl::InitializeCriticalSection(&mCloseLock);
    // All three events are manual-reset and start unsignalled, so each stays set through any
    // number of waits until a ResetEvent here or in the send thread.
    mRunEvent = pl::CreateEventA(nullptr, pl::TRUE, pl::FALSE, nullptr);
    mNamesEvent = pl::CreateEventA(nullptr, pl::TRUE, pl::FALSE, nullptr);
    mConnectEvent = pl::CreateEventA(nullptr, pl::TRUE, pl::FALSE, nullptr);
}

ProcManConn::~ProcManConn() {
    if (mSendThread != nullptr) {
        mStopThread = true;
        // The thread may be waiting on either event, and it tests mStopThread after each wait, so
        // both are set. It must be joined before the events and locks it uses are destroyed.
        pl::SetEvent(mRunEvent);
        pl::SetEvent(mNamesEvent);
        mSendThread->Join();
        delete mSendThread;
    }
    // Masters that die here give back their uses without closing anything.
    mDestroying = true;
    // The map is emptied before the masters are released, so a call back into this object during a
    // release cannot disturb the loop.
    std::map<std::u16string, PointMaster*> masters;
    masters.swap(mMasters);
    for (auto& entry : masters)
        entry.second->Release();
    for (pl::HANDLE h : {mRunEvent, mNamesEvent, mConnectEvent})
        if (h != nullptr) pl::CloseHandle(h);
    pl::DeleteCriticalSection(&mCloseLock);
    pl::DeleteCriticalSection(&mNamesLock);
    pl::DeleteCriticalSection(&mConnLock);
    pl::DeleteCriticalSection(&mSocketLock);
    // Last: until now the connection end could still report through the
    // owner's gate, which the state keeps.
    if (mHoldsState) mStateHolder->Drop();
}

int32_t ProcManConn::QueryInterface(const QnGuid& iid, void** out) {
    return RtQueryReceiver(this, iid, out);
}

int32_t ProcManConn::AddRef() {
    return QnLockedIncrement(&mRefs);
}

int32_t ProcManConn::Release() {
    const int32_t n = QnLockedDecrement(&mRefs);
    if (n == 0) delete this;
    return n;
}

int32_t ProcManConn::Initialize() {
    mSendThread = new (std::nothrow) ProcManSendThread(this);
    return RtStartSendThread(mSendThread, mStateHolder, &mHoldsState);
}

// Does nothing when a socket is already there, so callers may ask repeatedly. The send thread
// calls it with mSocketLock already held, which works because a critical section is recursive.
int32_t ProcManConn::Connect() {
    QnGlobalLock lock(&mSocketLock);
    if (mSocket != nullptr) return 0;
    return NewQuillonClientSocket(nullptr, mComputer.c_str(), mProcess.c_str(), u"PROCESS", this, &mSocket);
}

// The socket gets a reference of its own under the lock and is used outside it, so a close on
// another thread can take mSocket meanwhile without the object vanishing under Send. Without a
// socket the message is dropped, and the caller is not told.
void ProcManConn::SendMessage(const uint8_t* data, uint32_t size) {
    IQuillonSocket* socket = nullptr;
    {
        QnGlobalLock lock(&mSocketLock);
        socket = mSocket;
        if (socket != nullptr) socket->AddRef();
    }
    if (socket == nullptr) return;
    socket->Send(data, size, 0xFFFFFFFFu);
    socket->Release();
}

// Uses up the caller's reference. Callers first take the pointer out of mSocket under the socket
// lock and come here after leaving it, so no new sender can find the socket being closed.
void ProcManConn::CloseSocket(IQuillonSocket* socket) {
    if (socket == nullptr) return;
    socket->Disconnect();
    socket->Release();
}

int32_t ProcManConn::LockUses() {
    return QnLockedIncrement(&mUses);
}

// The state's table holds one use beside those of the masters. With two masters the count goes
// from 3 to 2 with no effect, then to 1, which marks the closing and wakes the send thread; that
// thread gives back the table's use, and at 0 the socket is closed.
int32_t ProcManConn::UnlockUses() {
    const int32_t n = QnLockedDecrement(&mUses);
    // In the destructor the masters still give back their uses; going on to the 0 case would
    // release an object that is already being destroyed.
    if (mDestroying) return n;
    if (n == 1) {
        // Masters go under the real-time lock: the close lock is the only one
        // taken here.
        QnGlobalLock lock(&mCloseLock);
        mClosing = true;
        pl::SetEvent(mRunEvent);
        pl::SetEvent(mNamesEvent);
    } else if (n == 0) {
        IQuillonSocket* socket = nullptr;
        {
            QnGlobalLock lock(&mSocketLock);
            socket = mSocket;
            mSocket = nullptr;
        }
        CloseSocket(socket);
        // This may delete the object, so only the local n is used afterwards.
        Release();
    }
    return n;
}

void ProcManConn::SetClosing(bool closing) {
    QnGlobalLock lock(&mCloseLock);
    mClosing = closing;
}

bool ProcManConn::Closing() {
    QnGlobalLock lock(&mCloseLock);
    return mClosing;
}

// The map owns a reference to each master. A name already present keeps its old master, and the
// new one gets no reference. No lock is taken here: the map's users hold mConnLock, as Drop does.
int32_t ProcManConn::AddPointMaster(const std::u16string& name, PointMaster* master) {
    if (!mMasters.emplace(name, master).second) return kRtErrPresent;
    master->AddRef();
    return 0;
}

int32_t ProcManConn::RemovePointMaster(const std::u16string& name) {
    auto it = mMasters.find(name);
    if (it == mMasters.end()) return kRtErrNotFound;
    PointMaster* m = it->second;
    mMasters.erase(it);
    m->Release();
    return 0;
}

// The pointer carries no reference: it holds good only under the connection lock, and a caller
// that leaves the lock must add one first, as OnLocation does.
PointMaster* ProcManConn::FindPointMaster(const std::u16string& name) const {
    auto it = mMasters.find(name);
    return it != mMasters.end() ? it->second : nullptr;
}

void ProcManConn::LocateNew(const std::u16string& name) {
    Connect();
    QnGlobalLock lock(&mNamesLock);
    if (mToSend.insert(name).second) pl::SetEvent(mNamesEvent);
}

// The name goes straight among the sent ones, so it is asked for with the next periodic resend and
// not at once. Opening the socket is left to the send thread, which mConnectEvent wakes.
void ProcManConn::Relocate(const std::u16string& name) {
    QnGlobalLock lock(&mNamesLock);
    mSent.insert(name);
    mConnectWanted = true;
    pl::SetEvent(mConnectEvent);
}

void ProcManConn::Forget(const std::u16string& name) {
    QnGlobalLock lock(&mNamesLock);
    mToSend.erase(name);
    mSent.erase(name);
}

// The name is copied first because removing the master may destroy it. The pointer is compared so
// that another master since entered under the same name stays in the map.
void ProcManConn::Drop(PointMaster* master) {
    const std::u16string name = master->RequestedName();
    Forget(name);
    QnGlobalLock lock(&mConnLock);
    auto it = mMasters.find(name);
    if (it != mMasters.end() && it->second == master) RemovePointMaster(name);
}

std::set<std::u16string> ProcManConn::NamesToSend() {
    QnGlobalLock lock(&mNamesLock);
    return mToSend;
}

std::set<std::u16string> ProcManConn::SentNames() {
    QnGlobalLock lock(&mNamesLock);
    return mSent;
}

// With 1 the new names are sent and become sent ones; with another value the sent names are
// repeated and stay where they are. The message is built under the names lock but sent after it is
// released.
void ProcManConn::SendNames(int which) {
    Buffer message;
    const uint32_t countAt = WriteMessageHeader(message, PMMSG_LOCATE);
    BufferAppendWideText(message, mComputer.c_str());
    BufferAppendWideText(message, mProcess.c_str());
    uint16_t count = 0;
    {
        QnGlobalLock lock(&mNamesLock);
        std::set<std::u16string>& names = which == 1 ? mToSend : mSent;
        for (const std::u16string& name : names) {
            if (count == 0xFFFF) break; // the rest goes with the next message
            {
                LengthPatch length(message, 4);
                BufferAppendWideText(message, name.c_str());
            }
            ++count;
        }
        if (which == 1) {
            // What did not fit stays to be sent.
            auto it = mToSend.begin();
            // The lock has been held since the names were written, so the first count names of the
            // set are exactly those in the message. With 70000 queued, 65535 move over and 4465
            // stay; the event then stays set and the thread's next round sends them.
            for (uint16_t i = 0; i < count; ++i) {
                mSent.insert(*it);
                it = mToSend.erase(it);
            }
            if (mToSend.empty()) pl::ResetEvent(mNamesEvent);
        }
    }
    // Nothing may be left to send, for instance when every name was answered or forgotten after
    // the event was set.
    if (count == 0 || Closing()) return;
    SetMessageCount(message, countAt, count);
    SendMessage(message.Data(), message.Size());
}

// Turns a socket status into the state and flags that the masters see. The flags outlast a loss,
// so a retry still shows why the last attempt failed; only status 4 clears them all. An unknown
// status reports the old state again.
void ProcManConn::Status(int32_t status, int32_t error, int32_t timeMs) {
    const int32_t elapsed = RtStatusElapsed(status, timeMs, &mLastStatusTime);
    switch (status) {
    case 0:
        mState = 0;
        break;
    case 1:
        mStatusFlags |= kPmFlagSeekMachine;
        mState = 1;
        break;
    case 2:
        mStatusFlags &= ~kPmFlagNoMachine;
        mState = 2;
        break;
    case 3:
        mStatusFlags &= ~kPmFlagNoService;
        mState = 3;
        break;
    case 4:
        mStatusFlags = 0;
        mState = 4;
        pl::SetEvent(mRunEvent);
        break;
    case 5: {
        // The state before the loss tells how far the attempt got, so it is tested before being
        // overwritten: status 1 followed by 5 blames the machine, 2 followed by 5 the service.
        if (mState == 1) mStatusFlags |= kPmFlagNoMachine;
        if (mState == 2) mStatusFlags |= kPmFlagNoService;
        mStatusFlags |= kPmFlagLost;
        mState = 5;
        // UnlockUses marks the closing and sets the run event under this same lock. Resetting the
        // event after that would keep the send thread in its first wait, short of the test that
        // ends the connection.
        QnGlobalLock lock(&mCloseLock);
        if (!mClosing) pl::ResetEvent(mRunEvent);
        break;
    }
    default:
        break;
    }
    NotifyStatus(mState, error, elapsed, mStatusFlags);
    if (mState == 4) NotifyStatus(kPmStatusWaiting, 0, 0, 0);
}

void ProcManConn::NotifyStatus(int32_t code, int32_t error, int32_t elapsed, uint32_t flags) {
    QnGlobalLock lock(&mConnLock);
    // The masters are held before the loop, and each reference goes back once its master has been
    // told, so a callback that drops a master cannot free it in mid-call.
    for (PointMaster* m : RtHoldMasters(mMasters)) {
        m->ManagerStatusWord(flags);
        m->ManagerStatus(code, error, elapsed);
        m->Release();
    }
    if (code == 5) RtOpenGateOnLoss(mGate);
}

void ProcManConn::Receive(const uint8_t* data, uint32_t size) {
    ReadLocationMessage(data, size, [this](const PmLocation& entry) { OnLocation(entry); });
}

void ProcManConn::OnLocation(const PmLocation& entry) {
    if (entry.result < 0) {
        {
            QnGlobalLock lock(&mConnLock);
            if (PointMaster* m = FindPointMaster(entry.name)) m->ManagerStatusWord(kPmUnknownName);
        }
        QnGlobalLock lock(&mNamesLock);
        // A name the manager does not know is not given up: it joins the sent names and is asked
        // for again at the next resend. One that was forgotten meanwhile is in neither set and is
        // not brought back.
        if (mToSend.erase(entry.name) != 0) mSent.insert(entry.name);
        return;
    }
    std::u16string server = entry.serverName;
    // Built from this connection's own computer and process, not the entry's: PC1, P and Tank give
    // \\PC1\P\Tank.
    if (server.empty()) server = u"\\\\" + mComputer + u"\\" + mProcess + u"\\" + entry.name;
    PointMaster* located = nullptr;
    {
        QnGlobalLock lock(&mConnLock);
        if (PointMaster* m = FindPointMaster(entry.name)) {
            m->AddRef();
            m->ManagerStatusWord(0);
            m->ManagerStatus(kPmStatusLocated, 0, 0);
            located = m;
        }
    }
    if (located != nullptr) {
        // Without the connection lock: a move waits (bounded) for the old
        // connection's unsubscribe, and the lock's other users (points made,
        // states, the idle pass) go on meanwhile. An idle pass that lets the
        // master go meanwhile keeps it from being attached.
        located->EditConn(entry.computer, entry.process, entry.service, server);
        located->Release();
    }
    if (Closing()) return;
    IQuillonSocket* taken = nullptr;
    {
        QnGlobalLock socketLock(&mSocketLock);
        QnGlobalLock namesLock(&mNamesLock);
        mToSend.erase(entry.name);
        mSent.erase(entry.name);
        // The socket is kept only while some name awaits its answer. With A still to send and B
        // sent, the answer for A leaves it open and the one for B takes it. The order here is
        // socket lock, then names lock.
        if (mToSend.empty() && mSent.empty()) {
            mConnectWanted = false;
            pl::ResetEvent(mConnectEvent);
            taken = mSocket;
            mSocket = nullptr;
        }
    }
    CloseSocket(taken);
}

// The caller's idle time adds up over several calls and is cleared only when a pass runs. With a
// minimum of 2000 ms, three waits of 900 ms run the pass at 2700. A closing state runs it at once.
void ProcManConn::IdleRelease(uint32_t minCachingMs, uint32_t* idleMs) {
    const bool stateClosing = mStateHolder != nullptr && mStateHolder->closing;
    if (!stateClosing && *idleMs < minCachingMs) return;
    *idleMs = 0;
    // The masters' unsubscribes change the real-time connections' lists and
    // maps, which their send threads drain under the real-time lock.
    QnGlobalLock lock(&mConnLock);
    QnGlobalLock realTime(&QnRealTimeLock);
    for (PointMaster* m : RtHoldMasters(mMasters)) {
        m->IdleCheck(stateClosing);
        m->Release();
    }
}

void ProcManSendThread::Run() {
    ProcManConn* conn = mConn;
    QuillonRealTimeState* state = conn->mStateHolder;
    // The number of timed-out name waits that make up one resend period, rounded down: a period of
    // six and a half waits gives 6. A period shorter than one wait gives 0, which resends at each
    // timeout.
    const uint32_t resends = conn->mResendPeriod / kPmNamesWaitMs;
    uint32_t idle = 0;
    uint32_t timeouts = 0;
    for (;;) {
        const uint32_t minCaching = state != nullptr ? state->minCachingTime : 2000;
        const uint32_t t0 = RtNowMs();
        pl::HANDLE both[2] = {conn->mRunEvent, conn->mConnectEvent};
        // The wait is bounded so that idle masters are also checked while there is no connection.
        // Index 0 means connected or closing, index 1 a request to connect.
        const pl::DWORD w = pl::WaitForMultipleObjects(2, both, pl::FALSE, minCaching);
        if (conn->mStopThread) break;
        if (w == pl::WAIT_OBJECT_0 + 1) {
            QnGlobalLock lock(&conn->mSocketLock);
            // OnLocation withdraws the wish under this same socket lock once the last name is
            // answered, so a wake that comes too late opens no socket.
            const bool wanted = conn->mConnectWanted;
            pl::ResetEvent(conn->mConnectEvent);
            if (wanted) conn->Connect();
            continue;
        }
        // Unsigned subtraction stays right when the clock wraps: from 0xFFFFFFF0 to 0x10 is 32 ms.
        idle += RtNowMs() - t0;
        conn->IdleRelease(minCaching, &idle);
        // Names are handled only while the run event is set; after a timeout the loop just waits
        // again.
        if (w != pl::WAIT_OBJECT_0) continue;
        const uint32_t t1 = RtNowMs();
        const pl::DWORD names = pl::WaitForSingleObject(conn->mNamesEvent, conn->mNamesWaitMs);
        idle += RtNowMs() - t1;
        if (conn->mStopThread) break;
        if (conn->Closing()) {
            // Without a state there is no table to take the connection from, so the thread simply
            // ends.
            if (state == nullptr) break;
            ProcManConn* taken = nullptr;
            bool closed = false;
            {
                // Masters take their uses under the state's lock, so a count
                // of one here (the table's) stays one. More means a point was
                // made between the last master giving back its use and the
                // closing being marked: the connection stays.
                QnGlobalLock stateLock(state->Lock());
                QnGlobalLock lock(&conn->mCloseLock);
                if (conn->mClosing && conn->Uses() == 1) {
                    closed = true;
                    taken = state->TakeProcMan(conn->GetName());
                } else {
                    conn->mClosing = false;
                }
            }
            if (!closed) continue;
            // The table's use goes back outside the locks; it may destroy
            // the connection and this object.
            if (taken != nullptr) taken->UnlockUses();
            return;
        }
        if (names == pl::WAIT_TIMEOUT) {
            conn->NotifyStatus(kPmStatusWaiting, 0, int32_t(kPmNamesWaitMs), 0);
            // The timeouts are counted since the last resend and new names do not restart the
            // count, so a steady flow of them cannot put off the repeat of unanswered ones.
            if (++timeouts >= resends) {
                conn->SendNames(2);
                timeouts = 0;
            }
        } else {
            conn->SendNames(1);
        }
    }
}
