// Protocol connections and their write queues: the base that the host
// protocol, the remote-panel protocol and the TCP VI Server share.
//
//     class MyConn : public ProtocolConnection { ... };       // one per peer
//     ConnWriteQueElm* e = conn->NewWriteElement(&msg);        // pooled copy
//     conn->WriteQueue().Enqueue(e, 1, 0);                    // coalesced, at the tail
//     ...                                                      // main thread:
//     conn->mCurElm = conn->WriteQueue().PopFront();
//     conn->BuildCurrentPacket(&size); ... write ...; conn->mCurElm->Release();
//
// Connection states (mState), the same numbers in every protocol:
//
//        accept            start read               start write
//     3 -------> 1 <------------------> 4        1 -----------> 5
//                ^  complete read       |        4 -----------> 6
//                |                      |   complete write: 5 -> 1, 6 -> 4
//                +------ 2 (closing, final; deleted on the main thread)
//
//   3 not connected (also while the host's connect record is pending)
//   1 idle   4 reading   5 writing   6 reading and writing   2 closing
//   0 treated as cannot-write by the writers
//
// Queue elements of the host and remote-panel kinds come from two
// process-wide pools (627 and 600 slots per chunk) that grow by whole chunks
// and never shrink; their locks live until the process ends, so an element
// may be returned at any point of shutdown.
#pragma once

#include <cstddef>

#include "mgsource/threads/thread.h"
#include "qxtypes.h"

class ConnWriteQueElm;

// Connection states.
enum : int32 {
    kConnStateCannotWrite = 0,
    kConnStateIdle = 1,
    kConnStateClosing = 2,
    kConnStateNotConnected = 3,
    kConnStateReading = 4,
    kConnStateWriting = 5,
    kConnStateReadWrite = 6,
};

// The state after starting or completing a read or a write (the state
// unchanged where the transition does not apply).
int32 ConnStateStartRead(int32 s);
int32 ConnStateEndRead(int32 s);
int32 ConnStateStartWrite(int32 s);
int32 ConnStateEndWrite(int32 s);

// Lock-guarded queue of outgoing elements, embedded in each connection.
// Every operation but Head takes the queue's own lock; releasing an element
// inside an operation takes a pool lock after it (never the reverse order).
class ConnWriteQueue {
public:
    ConnWriteQueue();
    ~ConnWriteQueue(); // Dispose: every queued element released, then the lock
    ConnWriteQueue(const ConnWriteQueue&) = delete;
    ConnWriteQueue& operator=(const ConnWriteQueue&) = delete;

    // Queues elem (see the coalescing rules of the element kinds): 0 when it
    // was queued or superseded by a queued element; kConnQueueFull when the
    // queue already holds its limit, elem then released. The limit counts
    // only elements that would be added: a superseding element always goes.
    MgErr Enqueue(ConnWriteQueElm* elem, int32 coalesce, int32 atFront);
    ConnWriteQueElm* PopFront();
    // The first element without locking or removing it (owner thread only).
    ConnWriteQueElm* Head() const { return mHead; }
    // Unlinks and releases every element whose IsForKey(key) is 1.
    void PurgeKey(int32 key);
    // The remote-panel form: elements whose message's VI reference (byVIRef)
    // or panel tag equals value, through the element's own test.
    void PurgeByField(int32 value, int32 byVIRef);
    int32 Count() const;
    // Most elements the queue holds (0: no limit).
    void SetLimit(int32 limit) { mLimit = limit; }
    int32 Limit() const { return mLimit; }
    // The queue's reserved word; the host protocol keeps its hierarchy-report
    // flag in bit 0.
    int32 mReserved = 0;

private:
    template <typename Match> void PurgeIf(Match match);
    int32 mCount = 0;
    ThMutex mLock = nullptr;
    ConnWriteQueElm* mHead = nullptr;
    ConnWriteQueElm* mTail = nullptr;
    int32 mLimit = 0;
};

// The queue refused an element because it holds its limit.
constexpr MgErr kConnQueueFull = 2;

// Abstract base of queue elements.
class ConnWriteQueElm {
public:
    ConnWriteQueElm() = default;
    ConnWriteQueElm(const ConnWriteQueElm&) = delete;
    ConnWriteQueElm& operator=(const ConnWriteQueElm&) = delete;

    virtual int32 CanCoalesce() const { return 0; }
    // Called on a queued element: 1 when newElem duplicates or supersedes it;
    // *replace then 1 when newElem takes this element's place, 0 when newElem
    // is dropped.
    virtual int32 Supersedes(const ConnWriteQueElm* newElem, int32* replace) const;
    // 0 when Supersedes answers 0 for every pair of this element's kind, so
    // that queueing need not walk the queue (a flood of state changes stays
    // linear).
    virtual int32 MaySupersede() const { return CanCoalesce(); }
    virtual void Reset() = 0;
    // Destroys the element (back to its pool for pooled kinds).
    void Release();
    virtual int32 IsForKey(int32 key) const = 0;
    virtual int32 Opcode() const = 0;
    // Remote-panel purge by VI reference or panel tag; other kinds never match.
    virtual int32 MatchesField(int32, int32) const { return 0; }
    virtual ~ConnWriteQueElm() = default;

    ConnWriteQueElm* mNext = nullptr;
    void (*mCompletion)(ConnWriteQueElm*) = nullptr; // TCP VI Server elements only
};

// Abstract base of every protocol connection. The virtual operations keep
// the slot order that the protocols share.
class ProtocolConnection {
public:
    ProtocolConnection(ConstPStr name, uInt32 peerAddress, int32 peerPort);
    virtual ~ProtocolConnection();
    ProtocolConnection(const ProtocolConnection&) = delete;
    ProtocolConnection& operator=(const ProtocolConnection&) = delete;

    virtual ConnWriteQueElm* NewWriteElement() = 0;
    // Builds the current element's packet into the write buffer; the bytes
    // to write (0 when building failed), also stored in *size.
    virtual UPtr BuildCurrentPacket(int32* size) = 0;
    virtual int32 TailSize() const = 0;
    virtual int32 SecondSize() const { return -1; }
    virtual int32 MessageCode() const { return -1; }
    virtual int32 HeaderSize() const = 0;
    virtual UPtr HeaderBuffer() = 0;
    virtual int32 HeaderWord() const = 0;
    virtual int32 CanClose() = 0;
    virtual void CloseSelf(MgErr err) = 0;
    virtual ProtocolConnection* ResolveConnID(uInt32 id) = 0;
    virtual void DeleteSelf() = 0;
    virtual void* GetProxifyVisitor() = 0;
    virtual int32 LookUpObjectRef(int32, int32*, int32*) { return 0; }
    virtual int32 SendAttrCall(int32, int32, int32, int32, int32, int32, int32) { return 0; }
    virtual int32 IsServer() const { return 0; }

    ConnWriteQueue& WriteQueue() { return mWriteQueue; }

    uInt32 mConnId = 0;   // cookie in the protocol's connection jar
    uInt32 mStream = 0;   // NC connection, 0 until the accepting code stores it
    uInt32 mPeerAddr = 0; // host byte order
    uChar mName[256] = {};
    int32 mPeerPort = 0;
    int32 mLongHeaders = 0;
    int32 mState = kConnStateNotConnected;
    UHandle mReadBuffer = nullptr; // DS handle, made by the subclass
    int32 (*mReadCompletion)(ProtocolConnection*, MgErr) = nullptr;
    ConnWriteQueElm* mCurElm = nullptr;

private:
    ConnWriteQueue mWriteQueue;
};

// ---- Element pools ------------------------------------------------------------

// Slots per chunk of the two pools.
constexpr int32 kRTElemChunk = 627;
constexpr int32 kFPElemChunk = 600;

// Statistics of one pool (for checks and tests).
struct ConnElemPoolStats {
    int32 exists;
    int32 handedOut;
    int32 total;
    int32 chunks;
};

// Creates the pool of host-protocol (RT) or remote-panel (FP) elements; 0
// also when it exists, 2 when the first chunk cannot be had.
MgErr RTElemPoolCreate();
MgErr FPElemPoolCreate();
ConnElemPoolStats RTElemPoolStats();
ConnElemPoolStats FPElemPoolStats();
