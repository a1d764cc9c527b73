// The state a real-time client object shares with its connections: the
// socket settings, the user session, the connection tables, the pass gate
// and the life count that keeps all of it while a connection still exists.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/sync.h"

class RealTimeConn;
class ProcManConn;

// What a real-time client object shares with its connections: the pass
// event (manual reset, set except while a write block is open: the send
// passes wait for it, so that a block's writes go out together once it
// ends, and a second block waits for the first), the flushed event (set
// once nothing written is in flight), the count of points with writes in
// flight (library lock) and whether a block is open (real-time lock; a pass
// that ends meanwhile leaves the pass event reset).
struct RealTimePassGate {
    pl::HANDLE passEvent = nullptr;
    pl::HANDLE flushedEvent = nullptr;
    int32_t writesInFlight = 0;
    bool blockOpen = false;
};

// A connection that reports its loss lets an owner waiting at the gate
// through when no write is in flight: the flushed event, then the pass
// event, unless the pass event is set already.
void RtOpenGateOnLoss(RealTimePassGate* gate);

// The steady clock in milliseconds (wrapping), for the connections' and
// the client object's elapsed times.
uint32_t RtNowMs();

// Table keys compare without regard to case.
struct QnKeyLess {
    bool operator()(const std::u16string& a, const std::u16string& b) const;
};

class QuillonRealTimeState {
public:
    explicit QuillonRealTimeState(void* userSession = nullptr);
    QuillonRealTimeState(const QuillonRealTimeState&) = delete;
    QuillonRealTimeState& operator=(const QuillonRealTimeState&) = delete;

    // Life count: the owner's hold plus one per connection, from the
    // connection's start until it is destroyed (its connection end may still
    // report a status after the table let it go); at 0 the state is
    // destroyed.
    void Hold();
    void Drop();
    int32_t Life() const { return __atomic_load_n(&mLife, __ATOMIC_ACQUIRE); }

    // The real-time connection table (real-time lock). Insert takes a hold
    // on the connection (RealTimeConn::Lock); Take removes the entry and
    // hands its hold to the caller, who gives it back (RealTimeConn::Unlock)
    // once it holds no lock; null when absent.
    RealTimeConn* FindRealTime(const std::u16string& key) const;
    void InsertRealTime(const std::u16string& key, RealTimeConn* conn);
    RealTimeConn* TakeRealTime(const std::u16string& key);
    size_t RealTimeCount() const { return mRealTime.size(); }
    // Manual reset: signalled while the real-time table is empty.
    pl::HANDLE RealTimeEmpty() const { return mRealTimeEmpty; }
    // Every real-time connection in table order (real-time lock).
    template <typename Each> void ForEachRealTime(Each each) const {
        for (const auto& entry : mRealTime)
            each(entry.second);
    }

    // The process-manager connection table (the state's lock), likewise.
    ProcManConn* FindProcMan(const std::u16string& key) const;
    void InsertProcMan(const std::u16string& key, ProcManConn* conn);
    ProcManConn* TakeProcMan(const std::u16string& key);
    size_t ProcManCount() const { return mProcMan.size(); }
    pl::HANDLE ProcManEmpty() const { return mProcManEmpty; }
    // Every process-manager connection in table order (the state's lock).
    template <typename Each> void ForEachProcMan(Each each) const {
        for (const auto& entry : mProcMan)
            each(entry.second);
    }

    pl::CRITICAL_SECTION* Lock() { return &mLock; }

    void* userSession;
    uint32_t disconnectTimeout = 12000;
    uint32_t pingTimeout = 10000;
    uint32_t minCachingTime = 2000;
    bool closing = false;
    uint32_t transmitWindow = 10;
    uint32_t receiveWindow = 10;
    bool coalescing = true;
    // The owner's pass gate: the connections report through it until they
    // are destroyed, so it lives as long as the state.
    RealTimePassGate gate;

private:
    ~QuillonRealTimeState();

    int32_t mLife = 1;
    pl::HANDLE mRealTimeEmpty;
    std::map<std::u16string, RealTimeConn*, QnKeyLess> mRealTime;
    pl::HANDLE mProcManEmpty;
    std::map<std::u16string, ProcManConn*, QnKeyLess> mProcMan;
    pl::CRITICAL_SECTION mLock;
};
