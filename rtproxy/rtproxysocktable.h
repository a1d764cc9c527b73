// RT proxy socket table and per-thread state.
//
// The table keeps, for each of the 256 socket numbers the host side may hand
// out, whether it is in use, its blocking mode, the readiness the host last
// reported and, for sockets that can be re-created after a lost connection,
// their creation record (family, type, protocol, options, ioctls, bound
// address, listen backlog), which is replayed to the host after every
// reconnection. The per-thread state holds each calling thread's WinSock last
// error and the database results that stay valid until its next call of the
// same kind.
#pragma once

#include <atomic>

#include "platform/win32.h"
#include "qxdoorbell.h"
#include "qxtypes.h"
#include "qxwinsock.h"

class RTProxyStream;

constexpr int32 kRTProxyMaxSockets = 256;

// The WinSock database records are qxwinsock.h's.

// Free a record with every string and list it holds (all malloc'd
// separately); null is ignored.
void RTProxyFreeStringList(char** list);
void RTProxyFreeHostEnt(QXHostEnt* e);
void RTProxyFreeServEnt(QXServEnt* e);
void RTProxyFreeProtoEnt(QXProtoEnt* e);

struct RTProxySocketOption {
    int32 level;
    int32 name;
    uInt8* data; // owned copy, may be absent
    int32 length;
};

struct RTProxySocketIoctl {
    int32 command;
    uInt32 value;
};

struct RTProxySocketEntry {
    uInt8 inUse;
    uInt8 blocking;
    uInt8 readable;
    uInt8 writable;
    uInt8 exception;
    uInt8 tracked;
    int32 family;
    int32 type;
    int32 protocol;
    int32 optionCount;
    RTProxySocketOption* options;
    int32 ioctlCount;
    RTProxySocketIoctl* ioctls;
    uInt8 bound;
    uInt8* address; // 16 bytes, owned
    uInt8 listening;
    int32 backlog;
    // A tracked socket whose connect may have reached the host side and is
    // not answered yet (MarkConnecting): replayed with the connecting mark.
    uInt8 connecting;
};

// The mark of a replayed socket number whose connect is on its way (see
// RTProxySocketTable::MarkConnecting): the host side keeps what it holds
// under the number, made by the record only when it holds nothing there.
constexpr uInt32 kRTProxyReplayConnecting = 0x40000000u;

// What the table knew of a socket when a close freed its number
// (FreeForClose): whether it was in use and tracked (the replay would have
// re-created it), how many replays had been written and how often the
// number had been opened.
struct RTProxyFreedSocket {
    bool inUse = false;
    bool tracked = false;
    uInt32 replays = 0;
    uInt32 opened = 0;
};

// One per client. Lock and Unlock take the table's lock; every other
// operation expects the caller to hold it.
class RTProxySocketTable {
public:
    RTProxySocketTable();
    ~RTProxySocketTable();
    RTProxySocketTable(const RTProxySocketTable&) = delete;
    RTProxySocketTable& operator=(const RTProxySocketTable&) = delete;

    // Creates the lock; false when it cannot be made.
    bool Init();
    bool Initialised() const { return mInitialised != 0; }

    // 1 when the lock is taken; 0 (traced) when the table or the RT proxy
    // client does not exist. With an abort byte (the client's threads and
    // its readers of reply batches): a wait for a lock another thread holds
    // also ends when the byte is set, untraced, with 0, so that a stop is
    // never held up by a caller that keeps the table.
    uInt8 Lock(const std::atomic<uInt8>* abort = nullptr);
    void Unlock();
    // Wakes the waits of Lock that watch an abort byte: call after setting it.
    void RingLockWaiters() { mLockBell.Ring(); }
    // Threads inside such a wait now (for tests).
    int32 LockWaiters() const { return mLockWaiters.load(); }
    // For asserts: the calling thread holds the lock.
    bool HeldByMe();

    bool IsValid(int32 s) const;
    void Open(int32 s);
    void Free(int32 s);
    // Free for a close: what the close needs to know later (GoneWithReplay).
    RTProxyFreedSocket FreeForClose(int32 s);
    void Forget(int32 s);
    // A connect of s is on its way to the host side, which may have run it
    // (the socket is connected there) or not (an unconnected socket it
    // would close when the replay left it out): until the connect is
    // answered (EndConnecting) the replay lists s with the connecting mark,
    // which keeps either. Only for a tracked entry.
    void MarkConnecting(int32 s);
    // The connect of s is answered (or given up): s is no longer replayed
    // (Forget), when the number still names the socket that was opened
    // the opened-th time (Opened).
    void EndConnecting(int32 s, uInt32 opened);
    int32 FindFree() const;
    void RecordCreation(int32 s, int32 family, int32 type, int32 protocol);
    // s (in use, an accepted socket) is of the kind of the socket from
    // (family, type, protocol), which a replay to a host side that started
    // afresh gives it (see WriteReplay).
    void InheritKind(int32 s, int32 from);
    void RecordOption(int32 s, int32 level, int32 name, const void* data, int32 length);
    void RecordIoctl(int32 s, int32 command, const uInt32* value);
    // Stores the bound address of a tracked entry; false when nothing was
    // stored (the entry is not tracked, or memory ran out), so that no replay
    // will carry the bind.
    bool RecordBoundAddress(int32 s, const uInt8 address[16]);
    void BoundAddress(int32 s, uInt8 out[16]) const;
    void RecordListen(int32 s, int32 backlog);
    uInt8 Blocking(int32 s) const;
    void SetBlocking(int32 s, uInt8 blocking);
    uInt8 Readable(int32 s) const;
    uInt8 Writable(int32 s) const;
    uInt8 Exception(int32 s) const;
    // How many times s has been opened (0 for numbers without an entry):
    // a request made for a socket checks later that its number still names
    // that socket (not freed and opened again since).
    uInt32 Opened(int32 s) const { return InRange(s) ? mOpened[s] : 0; }
    void StartupUp() { ++mStartupCount; }
    void StartupDown() { --mStartupCount; }
    int32 StartupCount() const { return mStartupCount; }
    void ClearStates();
    // Read-only view of an entry (null for s outside 0..255), for tests.
    const RTProxySocketEntry* Entry(int32 s) const;

    // The three state lists at the start of a reply batch (readable,
    // writable, exception): takes the lock itself (Lock with abort); a count
    // above 256 is corrupt data and sets status 2. When the abort ends the
    // wait for the lock the lists, already read, are dropped. True when a
    // flag of a socket in use was raised that was not before (what a select
    // may be waiting for).
    bool ReadStateLists(RTProxyStream& ch, int32* status, const std::atomic<uInt8>* abort = nullptr);
    // The socket-table replay of a negotiation: takes the lock itself (Lock
    // with abort; status 1 when it cannot, 2 when the abort ended the wait);
    // sets the exception flag of every entry in use that is not replayed.
    // To a host side that started afresh, an entry in use that is not
    // tracked (connected, accepted) is replayed as an unconnected socket of
    // its kind, tracked from then on, and flagged exceptional all the same:
    // its number is never unknown to the host side while the engine holds
    // it.
    // Counts the replay and marks it written (Replayed) for the connection
    // being negotiated. hostStartedAfresh: the host side being negotiated
    // with holds none of the sockets of the last one (a restart). What it
    // listed, and a fresh start, count for GoneWithReplay only when it was
    // written whole (status still 0): a replay cut short never reached the
    // host side.
    void WriteReplay(RTProxyStream& ch, int32* status, const std::atomic<uInt8>* abort = nullptr,
                     bool hostStartedAfresh = false);

    // Replays and the calls answered while the connection is down. What a
    // call records here reaches the host side through the replay of the
    // next negotiation only when it was recorded before that replay was
    // written. Under the lock: Replayed is set by WriteReplay and cleared by
    // ConnectionDown (the connection was lost, or a negotiation failed).
    // While it is clear a call may be answered here (its record travels with
    // the next replay); once set, what a call does must go to the host side,
    // which has already been sent the table.
    bool Replayed() const { return mReplayed; }
    void ConnectionDown() { mReplayed = false; }
    // How many replays were written (read without the lock): a record made
    // when this read n was carried to the host side by a later replay once
    // it reads more.
    uInt32 Replays() const { return mReplays.load(std::memory_order_acquire); }
    // Whether the host side has already dealt with a socket whose number a
    // close freed (freed: what FreeForClose returned), through a replay
    // written since: a tracked socket was left out of it, so the host side
    // closed it; a number the replay listed since names another socket the
    // host side made in its place (closing the one it held); a host side
    // that started afresh since holds none of the earlier sockets. The
    // close must then not reach the host side, where the number may name
    // another socket by now. False without a replay since the free (a
    // connected socket stays with a host side that keeps its session) and
    // for a number that was not in use.
    bool GoneWithReplay(int32 s, const RTProxyFreedSocket& freed) const;

private:
    static bool InRange(int32 s) { return s >= 0 && s < kRTProxyMaxSockets; }
    void ClearEntry(RTProxySocketEntry& e);
    // Calls f(s) for every socket in use, in ascending order.
    template <class F> void ForEachInUse(F&& f) const;
    // Lock with an abort byte, once the lock was found taken.
    uInt8 LockContended(const std::atomic<uInt8>& abort);

    static constexpr int32 kInUseWords = kRTProxyMaxSockets / 32;

    pl::CRITICAL_SECTION mLock;
    // Waits of Lock that watch an abort byte: each counts itself and waits
    // for the bell, which an unlock rings while any is counted (an unlock
    // with none costs one plain load), and so does the abort.
    std::atomic<int32> mLockWaiters{0};
    QxLocalDoorbell mLockBell;
    int32 mStartupCount = 0;
    RTProxySocketEntry mEntries[kRTProxyMaxSockets];
    uInt32 mOpened[kRTProxyMaxSockets] = {}; // kept when an entry is freed
    // The replay (counted as Replays counts) that last listed each number,
    // 0 for none; kept when an entry is freed. mFreshAt: the last replay
    // written to a host side that started afresh.
    uInt32 mListedAt[kRTProxyMaxSockets] = {};
    // Each socket's family, type and protocol, kept when a connect forgets
    // its creation record; cleared by Open.
    struct Kind {
        int32 family = 0, type = 0, protocol = 0;
    };
    Kind mKind[kRTProxyMaxSockets];
    uInt32 mFreshAt = 0;
    // Bit s % 32 of word s / 32 set while entry s is in use (invariant 3):
    // the reply batches, several a request, visit only the sockets in use
    // rather than all 256 entries.
    uInt32 mInUse[kInUseWords] = {};
    uInt8 mInitialised = 0;
    bool mReplayed = false;
    std::atomic<uInt32> mReplays{0};
};

// The state of one thread that made a proxied WinSock call.
struct RTProxyThreadState {
    QXHostEnt* hostEntry;      // gethostbyname / gethostbyaddr
    QXServEnt* servByName;     // getservbyname
    QXServEnt* servByPort;     // getservbyport
    QXProtoEnt* protoByName;   // getprotobyname
    QXProtoEnt* protoByNumber; // getprotobynumber
    char* addressText;         // inet_ntoa
    int32 lastError;
};

using RTProxyThreadStateDtor = void (*)(RTProxyThreadState*);

// Frees a record with everything it holds (the registry's usual destructor).
void RTProxyThreadStateDestroy(RTProxyThreadState* st);

// The per-process registry of thread states.
// Starts the registry with the destructor called on each record when its
// entry is removed; false (traced) when the lock cannot be made. Nothing
// happens when it already runs or no destructor is given. The first start
// registers RTProxyRegistryDestroy with atexit.
bool RTProxyRegistryStart(RTProxyThreadStateDtor dtor);
// The calling thread's record, made zeroed on first need; null when memory
// runs out or the registry is not started. A thread's record is removed
// (its destructor called) when the thread ends.
RTProxyThreadState* RTProxyThreadStateGet();
// Adds a record for the calling thread (traced failure when the array cannot
// grow).
void RTProxyRegistryAdd(RTProxyThreadState* st);
// Removes entry i: destructor on the record, thread handle closed, last entry
// moved into its place.
void RTProxyRegistryRemove(int32 i);
// Removes every entry, closes the lock and forgets the destructor.
void RTProxyRegistryDestroy();
int32 RTProxyRegistryCount();

// The calling thread's WinSock last error (0 without a record), and setting
// it (nothing without a record).
int32 RTProxyLastError();
void RTProxySetLastError(int32 err);
