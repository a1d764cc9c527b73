// The connection to the process manager of one remote process: it asks
// where the points of that process are served (PMMSG_LOCATE), attaches each
// located point master to the real-time connection that serves it, asks
// again for names the manager did not know, and runs the idle pass that
// lets go of masters nobody uses. It is connected only while names wait for
// an answer.
//
// Locks, in this order: the state's lock, the connection lock (the master
// map, status delivery), then the real-time lock (taken by the idle pass);
// the socket lock before the names lock. A located master is attached
// (PointMaster::EditConn, which may wait for a move) with none of them held. The close lock (closing and the run event
// that goes with it) comes after all of them and calls nothing: a master let go under the real-time lock gives back its
// use, which may start the closing, without waiting for a thread that holds the connection lock and waits for the
// real-time lock. No lock is held while the socket is disconnected or a message is sent.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "platform/sync.h"
#include "platform/threads.h"
#include "quillon/buffer.h"
#include "quillon/qnsocket.h"
#include "quillon/qnthread.h"
#include "quillon/rtpoints/pointmaster.h"
#include "quillon/rtpoints/rtconn.h"

class QuillonRealTimeState;
class ProcManConn;

constexpr uint8_t PMMSG_LOCATE = 18;
constexpr uint8_t PMMSG_LOCATION = 27;
// The names wait of a pass, and the status word of a name the manager does
// not know.
constexpr uint32_t kPmNamesWaitMs = 2000;
constexpr uint32_t kPmResendPeriodMs = 10000;
constexpr uint32_t kPmUnknownName = 0x800000;
// Status flags.
constexpr uint32_t kPmFlagSeekMachine = 0x20000;
constexpr uint32_t kPmFlagNoMachine = 0x40000;
constexpr uint32_t kPmFlagLost = 0x200000;
constexpr uint32_t kPmFlagNoService = 0x400000;
constexpr int32_t kPmStatusWaiting = 6;
constexpr int32_t kPmStatusLocated = 7;

// One entry of a PMMSG_LOCATION.
struct PmLocation {
    std::u16string name;
    int32_t result = 0;
    uint8_t flags = 0;
    std::u16string computer, process, service, serverName;
};

// Reads a PMMSG_LOCATION, every count and length checked against the
// message: a message under 4 bytes or of another id gives nothing; an entry
// whose length is negative or passes the message's end ends the message;
// an entry whose fields pass its own end is dropped. Calls each(entry) for
// every whole entry.
template <typename Each> void ReadLocationMessage(const uint8_t* data, uint32_t size, Each each);
bool ReadLocationEntry(const uint8_t* p, const uint8_t* end, PmLocation* out);

class ProcManSendThread : public QnThread {
public:
    explicit ProcManSendThread(ProcManConn* conn) : mConn(conn) {}
    void Run() override;

private:
    ProcManConn* mConn;
};

class ProcManConn : public IQuillonSocketReceiver, public PointLocator {
public:
    ProcManConn(QuillonRealTimeState* state, const std::u16string& computer, const std::u16string& process,
                RealTimePassGate* gate = nullptr);
    virtual ~ProcManConn();
    ProcManConn(const ProcManConn&) = delete;
    ProcManConn& operator=(const ProcManConn&) = delete;

    int32_t QueryInterface(const QnGuid& iid, void** out) override;
    int32_t AddRef() override;
    int32_t Release() override;
    void Receive(Buffer& message) override { Receive(message.Data(), message.Size()); }
    void Receive(const uint8_t* data, uint32_t size);
    void Status(int32_t status, int32_t error, int32_t timeMs) override;

    // Takes a hold on the state, kept until the connection is destroyed, and
    // starts the send thread: 0 or 0x8ABC0034.
    int32_t Initialize();
    // Makes the connection end to "PROCESS" of the process when there is
    // none (socket lock).
    virtual int32_t Connect();
    std::u16string GetName() const { return mComputer + u"\\" + mProcess; }

    // Uses: the table's and one per master (taken under the state's lock).
    // Only the table's left: closing, and the send thread takes the
    // connection out of the table once it finds it so under the state's
    // lock; none: the socket is disconnected and the creation's reference
    // dropped.
    int32_t LockUses();
    int32_t UnlockUses();
    int32_t Uses() const { return __atomic_load_n(&mUses, __ATOMIC_ACQUIRE); }

    // The master map (connection lock).
    int32_t AddPointMaster(const std::u16string& name, PointMaster* master);
    int32_t RemovePointMaster(const std::u16string& name);
    PointMaster* FindPointMaster(const std::u16string& name) const;

    // A new master's name: connect, then send it.
    void LocateNew(const std::u16string& name);
    // A name to ask for again with the next full resend.
    void Relocate(const std::u16string& name);
    void Forget(const std::u16string& name);

    // PointLocator, for the masters.
    void Locate(const std::u16string& requestedName) override { Relocate(requestedName); }
    void Drop(PointMaster* master) override;
    void Lock() override { LockUses(); }
    void Unlock() override { UnlockUses(); }

    // Sends the names to send (which 1, moving them to the sent names) or
    // all sent names again.
    void SendNames(int which);
    void NotifyStatus(int32_t code, int32_t error, int32_t elapsed, uint32_t flags);
    // The idle pass: every master gets IdleCheck once idle time reaches the
    // minimum caching time (or the state closes).
    void IdleRelease(uint32_t minCachingMs, uint32_t* idleMs);

    // Tests.
    int32_t State() const { return mState; }
    uint32_t StatusFlags() const { return mStatusFlags; }
    std::set<std::u16string> NamesToSend();
    std::set<std::u16string> SentNames();
    bool Closing();
    void SetClosing(bool closing);
    pl::HANDLE RunEvent() const { return mRunEvent; }
    pl::HANDLE NamesEvent() const { return mNamesEvent; }
    pl::HANDLE ConnectEvent() const { return mConnectEvent; }
    pl::CRITICAL_SECTION* ConnectionLock() { return &mConnLock; }
    // The names wait (tests shorten it).
    void SetNamesWaitMs(uint32_t ms) { mNamesWaitMs = ms; }

protected:
    // Sends one message through the connection end (time-out -1).
    virtual void SendMessage(const uint8_t* data, uint32_t size);
    // Disconnects and lets go of a connection end taken out of the member.
    virtual void CloseSocket(IQuillonSocket* socket);
    IQuillonSocket* mSocket = nullptr; // socket lock
    pl::CRITICAL_SECTION mSocketLock;

private:
    friend class ProcManSendThread;
    void OnLocation(const PmLocation& entry);

    QuillonRealTimeState* mStateHolder;
    bool mHoldsState = false;
    RealTimePassGate* mGate;
    int32_t mUses = 0;
    int32_t mRefs = 1;
    std::u16string mComputer, mProcess;
    ProcManSendThread* mSendThread = nullptr;
    bool mStopThread = false;
    bool mDestroying = false;
    bool mClosing = false; // close lock
    bool mConnectWanted = false;
    int32_t mState = 10;
    uint32_t mStatusFlags = 0;
    int32_t mLastStatusTime = 0;
    uint32_t mResendPeriod = kPmResendPeriodMs;
    uint32_t mNamesWaitMs = kPmNamesWaitMs;
    pl::HANDLE mRunEvent, mNamesEvent, mConnectEvent;
    std::set<std::u16string> mToSend, mSent;
    std::map<std::u16string, PointMaster*> mMasters;
    pl::CRITICAL_SECTION mConnLock, mNamesLock;
    pl::CRITICAL_SECTION mCloseLock;
};

template <typename Each> void ReadLocationMessage(const uint8_t* data, uint32_t size, Each each) {
    if (data == nullptr || size < 4 || data[0] != PMMSG_LOCATION) return;
    const uint32_t count = uint32_t(data[2]) | (uint32_t(data[3]) << 8);
    const uint8_t* p = data + 4;
    const uint8_t* end = data + size;
    for (uint32_t i = 0; i < count; ++i) {
        if (end - p < 4) return;
        const int32_t n =
            int32_t(uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24));
        p += 4;
        if (n < 0 || uint32_t(n) > uint32_t(end - p)) return;
        PmLocation entry;
        if (ReadLocationEntry(p, p + n, &entry)) each(entry);
        p += n;
    }
}
