// RT proxy socket table and per-thread state.
//
// Owns the 256 socket entries of the RT proxy client (with their creation
// records on the run-time heap) and the process-wide registry of thread
// states. Called by the client transport (state lists, replay, clearing on
// reset) and by the proxied WinSock calls (checks and bookkeeping).
//
// Locking: the table has one lock, a platform critical section (recursive,
// as the kernel mutex it stands for); callers hold it around each use and
// never while they wait for the host. The transport's threads and its
// readers of reply batches wait for it in a way the client's abort ends
// (Lock with an abort byte): a caller may keep the table as long as it
// likes, and a stop still ends them. The registry has its own lock; no
// operation holds both. A thread's state record is used only by its thread,
// so the registry lock guards only the array.
//
// Invariants:
//   1. tracked implies inUse; options, ioctls and address exist only while
//      tracked (Forget frees them, Free clears the whole entry).
//   2. Readiness flags are replaced as a whole by each reply batch and
//      cleared by the reset procedure before reconnecting.
//   3. mInUse has bit s set exactly while mEntries[s].inUse (Open sets both,
//      Free clears both).

#include "rtproxy/rtproxysocktable.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/sync.h"
#include "platform/threads.h"
#include "rtproxy/rtproxychannel.h"

// ---- Database records -------------------------------------------------------

void RTProxyFreeStringList(char** list) {
    if (!list) return;
    for (char** p = list; *p; ++p)
        free(*p);
    free(list);
}

void RTProxyFreeHostEnt(QXHostEnt* e) {
    if (!e) return;
    free(e->h_name);
    RTProxyFreeStringList(e->h_aliases);
    RTProxyFreeStringList(e->h_addr_list);
    free(e);
}

void RTProxyFreeServEnt(QXServEnt* e) {
    if (!e) return;
    free(e->s_name);
    RTProxyFreeStringList(e->s_aliases);
    free(e->s_proto);
    free(e);
}

void RTProxyFreeProtoEnt(QXProtoEnt* e) {
    if (!e) return;
    free(e->p_name);
    RTProxyFreeStringList(e->p_aliases);
    free(e);
}

// ---- Socket table -----------------------------------------------------------

template <class F> void RTProxySocketTable::ForEachInUse(F&& f) const {
    for (int32 w = 0; w < kInUseWords; ++w)
        for (uInt32 bits = mInUse[w]; bits != 0; bits &= bits - 1)
            f(w * 32 + __builtin_ctz(bits));
}

RTProxySocketTable::RTProxySocketTable() {
    memset(mEntries, 0, sizeof(mEntries));
}

RTProxySocketTable::~RTProxySocketTable() {
    for (RTProxySocketEntry& e : mEntries)
        ClearEntry(e);
    if (mInitialised) pl::DeleteCriticalSection(&mLock);
}

bool RTProxySocketTable::Init() {
    if (mInitialised) return true;
    pl::InitializeCriticalSection(&mLock);
    mInitialised = 1;
    return true;
}

uInt8 RTProxySocketTable::Lock(const std::atomic<uInt8>* abort) {
    if (!mInitialised) {
        ProxyTrace(0, "LOCAL: Failed to lock socket manager\n");
        return 0;
    }
    if (!abort) {
        pl::EnterCriticalSection(&mLock);
        return 1;
    }
    // A free lock costs what an enter costs; only a lock found taken waits
    // in a way the abort can end.
    if (pl::TryEnterCriticalSection(&mLock)) return 1;
    return LockContended(*abort);
}

uInt8 RTProxySocketTable::LockContended(const std::atomic<uInt8>& abort) {
    // Counted before the look at the lock (both sequentially consistent): an
    // unlock either comes before the try below or sees the count and rings.
    // The bell's ticket, taken before the try, keeps a ring in between from
    // being lost; the wait's bound only keeps it a poll at heart.
    constexpr int32 kBoundMs = 10;
    mLockWaiters.fetch_add(1, std::memory_order_seq_cst);
    uInt8 taken = 0;
    for (;;) {
        uInt32 ticket = mLockBell.Ticket();
        if (pl::TryEnterCriticalSection(&mLock)) {
            taken = 1;
            break;
        }
        if (abort.load(std::memory_order_acquire)) break;
        if (!mLockBell.Wait(ticket, kBoundMs)) pl::Sleep(1);
    }
    mLockWaiters.fetch_sub(1, std::memory_order_seq_cst);
    return taken;
}

void RTProxySocketTable::Unlock() {
    if (!mInitialised) return;
    pl::LeaveCriticalSection(&mLock);
    if (mLockWaiters.load(std::memory_order_seq_cst) != 0) mLockBell.Ring();
}

bool RTProxySocketTable::HeldByMe() {
    return mInitialised && pl::CriticalSectionHeldByMe(&mLock);
}

const RTProxySocketEntry* RTProxySocketTable::Entry(int32 s) const {
    return InRange(s) ? &mEntries[s] : nullptr;
}

void RTProxySocketTable::ClearEntry(RTProxySocketEntry& e) {
    for (int32 i = 0; i < e.optionCount; ++i)
        free(e.options[i].data);
    free(e.options);
    free(e.ioctls);
    free(e.address);
    memset(&e, 0, sizeof(e));
}

bool RTProxySocketTable::IsValid(int32 s) const {
    return InRange(s) && mEntries[s].inUse;
}

void RTProxySocketTable::Open(int32 s) {
    if (!InRange(s) || mEntries[s].inUse) return;
    RTProxySocketEntry& e = mEntries[s];
    // The host's readiness of the new socket may have come in the same
    // batch, before the reply that names it: it is kept.
    const uInt8 r = e.readable, w = e.writable, x = e.exception;
    ClearEntry(e);
    e.readable = r;
    e.writable = w;
    e.exception = x;
    e.inUse = 1;
    e.blocking = 1;
    mKind[s] = Kind{};
    mInUse[s / 32] |= 1u << (s % 32);
    ++mOpened[s];
}

void RTProxySocketTable::Free(int32 s) {
    if (!InRange(s) || !mEntries[s].inUse) return;
    if (mEntries[s].tracked) Forget(s);
    ClearEntry(mEntries[s]);
    mInUse[s / 32] &= ~(1u << (s % 32));
}

RTProxyFreedSocket RTProxySocketTable::FreeForClose(int32 s) {
    RTProxyFreedSocket freed;
    freed.inUse = IsValid(s);
    // A socket whose connect is on its way may be connected on the host
    // side, which keeps it when a replay leaves it out: as a connected one.
    freed.tracked = freed.inUse && mEntries[s].tracked && !mEntries[s].connecting;
    freed.replays = Replays();
    Free(s);
    freed.opened = Opened(s);
    return freed;
}

bool RTProxySocketTable::GoneWithReplay(int32 s, const RTProxyFreedSocket& freed) const {
    // A number not in use named no socket of the engine's: nothing was freed.
    const uInt32 now = Replays();
    if (!freed.inUse || now == freed.replays) return false;
    // Counts wrap: "since" is a distance from the free, at most now's.
    const uInt32 since = now - freed.replays;
    const auto after = [&](uInt32 at) { return at != 0 && at - freed.replays - 1 < since; };
    return freed.tracked || after(mFreshAt) || (InRange(s) && after(mListedAt[s]));
}

void RTProxySocketTable::Forget(int32 s) {
    if (!InRange(s) || !mEntries[s].tracked) return;
    RTProxySocketEntry& e = mEntries[s];
    e.tracked = 0;
    e.connecting = 0;
    for (int32 i = 0; i < e.optionCount; ++i)
        free(e.options[i].data);
    free(e.options);
    e.options = nullptr;
    e.optionCount = 0;
    free(e.ioctls);
    e.ioctls = nullptr;
    e.ioctlCount = 0;
    free(e.address);
    e.address = nullptr;
    e.family = e.type = e.protocol = 0;
    e.bound = e.listening = 0;
    e.backlog = 0;
}

void RTProxySocketTable::MarkConnecting(int32 s) {
    if (InRange(s) && mEntries[s].tracked) mEntries[s].connecting = 1;
}

void RTProxySocketTable::EndConnecting(int32 s, uInt32 opened) {
    if (IsValid(s) && mOpened[s] == opened && mEntries[s].connecting) Forget(s);
}

int32 RTProxySocketTable::FindFree() const {
    for (int32 s = 0; s < kRTProxyMaxSockets; ++s)
        if (!mEntries[s].inUse) return s;
    return -1;
}

void RTProxySocketTable::RecordCreation(int32 s, int32 family, int32 type, int32 protocol) {
    if (!IsValid(s)) return;
    RTProxySocketEntry& e = mEntries[s];
    e.family = family;
    e.type = type;
    e.protocol = protocol;
    e.tracked = 1;
    mKind[s] = Kind{family, type, protocol};
}

void RTProxySocketTable::InheritKind(int32 s, int32 from) {
    if (IsValid(s) && InRange(from)) mKind[s] = mKind[from];
}

void RTProxySocketTable::RecordOption(int32 s, int32 level, int32 name, const void* data, int32 length) {
    if (!InRange(s) || !mEntries[s].tracked) return;
    RTProxySocketEntry& e = mEntries[s];
    uInt8* copy = nullptr;
    if (data && length > 0) {
        copy = static_cast<uInt8*>(malloc(size_t(length)));
        if (copy) memcpy(copy, data, size_t(length)); // else the option is kept without its data
    }
    for (int32 i = 0; i < e.optionCount; ++i) {
        RTProxySocketOption& o = e.options[i];
        if (o.level == level && o.name == name) {
            free(o.data);
            o.data = copy;
            o.length = length;
            return;
        }
    }
    auto* grown =
        static_cast<RTProxySocketOption*>(realloc(e.options, sizeof(RTProxySocketOption) * size_t(e.optionCount + 1)));
    if (!grown) {
        free(copy);
        return;
    }
    e.options = grown;
    bool withData = data && length > 0;
    e.options[e.optionCount++] = RTProxySocketOption{level, name, copy, withData ? length : 0};
}

void RTProxySocketTable::RecordIoctl(int32 s, int32 command, const uInt32* value) {
    if (!InRange(s) || !mEntries[s].tracked) return;
    RTProxySocketEntry& e = mEntries[s];
    uInt32 v = value ? *value : 0;
    for (int32 i = 0; i < e.ioctlCount; ++i) {
        if (e.ioctls[i].command == command) {
            e.ioctls[i].value = v;
            return;
        }
    }
    auto* grown =
        static_cast<RTProxySocketIoctl*>(realloc(e.ioctls, sizeof(RTProxySocketIoctl) * size_t(e.ioctlCount + 1)));
    if (!grown) return;
    e.ioctls = grown;
    e.ioctls[e.ioctlCount++] = RTProxySocketIoctl{command, v};
}

bool RTProxySocketTable::RecordBoundAddress(int32 s, const uInt8 address[16]) {
    if (!InRange(s) || !mEntries[s].tracked || !address) return false;
    RTProxySocketEntry& e = mEntries[s];
    if (!e.address) e.address = static_cast<uInt8*>(malloc(16));
    if (!e.address) return false;
    memcpy(e.address, address, 16);
    e.bound = 1;
    return true;
}

void RTProxySocketTable::BoundAddress(int32 s, uInt8 out[16]) const {
    if (InRange(s) && mEntries[s].tracked && mEntries[s].bound && mEntries[s].address)
        memcpy(out, mEntries[s].address, 16);
    else
        memset(out, 0, 16);
}

void RTProxySocketTable::RecordListen(int32 s, int32 backlog) {
    if (!InRange(s) || !mEntries[s].tracked) return;
    mEntries[s].listening = 1;
    mEntries[s].backlog = backlog;
}

uInt8 RTProxySocketTable::Blocking(int32 s) const {
    return IsValid(s) ? mEntries[s].blocking : 0;
}

void RTProxySocketTable::SetBlocking(int32 s, uInt8 blocking) {
    if (IsValid(s)) mEntries[s].blocking = blocking;
}

uInt8 RTProxySocketTable::Readable(int32 s) const {
    return InRange(s) ? mEntries[s].readable : 0;
}

uInt8 RTProxySocketTable::Writable(int32 s) const {
    return InRange(s) ? mEntries[s].writable : 0;
}

uInt8 RTProxySocketTable::Exception(int32 s) const {
    return InRange(s) ? mEntries[s].exception : 0;
}

void RTProxySocketTable::ClearStates() {
    // Numbers not in use too: what a list said of one is not lent to the
    // socket that takes the number later.
    for (RTProxySocketEntry& e : mEntries)
        e.readable = e.writable = e.exception = 0;
}

bool RTProxySocketTable::ReadStateLists(RTProxyStream& ch, int32* status, const std::atomic<uInt8>* abort) {
    if (*status != kRTProxyOK) return false;
    // The lists are read from the ring first and only then stored under the
    // lock: every proxied call takes the lock, and reading a list may wait
    // for the host side to hand the ring over.
    uInt8 numbers[3][4 * kRTProxyMaxSockets];
    uInt32 counts[3] = {0, 0, 0};
    for (int list = 0; list < 3 && *status == kRTProxyOK; ++list) {
        uInt32 n = ch.ReadU32(status);
        if (*status != kRTProxyOK) break;
        if (n > uInt32(kRTProxyMaxSockets)) {
            // More numbers than the host can have: corrupt data, which the
            // transport answers with a reset.
            ProxyTrace(0, "LOCAL: ERROR: socket state list of %u entries\n", unsigned(n));
            *status = kRTProxyReset;
            break;
        }
        ch.ReadFramed(status, numbers[list], 4 * n);
        counts[list] = n;
    }
    if (*status != kRTProxyOK) return false;
    // Without the lock the lists cannot be stored; they were consumed, so
    // the rest of the batch still lines up. A wait the abort ended drops
    // them: the client stops and reads nothing more.
    if (!Lock(abort)) return false;
    // The flags of the sockets in use before this batch (the only ones
    // cleared here, and the only ones a raise is looked for in).
    uInt8 before[kRTProxyMaxSockets];
    ForEachInUse([&](int32 s) {
        RTProxySocketEntry& e = mEntries[s];
        before[s] = uInt8((e.readable ? 1 : 0) | (e.writable ? 2 : 0) | (e.exception ? 4 : 0));
    });
    // Every number's flags are replaced, those of numbers not in use too:
    // what an earlier batch said of a number freed since is not lent to
    // the socket that takes it next.
    for (RTProxySocketEntry& e : mEntries)
        e.readable = e.writable = e.exception = 0;
    bool raised = false;
    for (int list = 0; list < 3; ++list) {
        const uInt8 bit = uInt8(1u << list);
        for (uInt32 i = 0; i < counts[list]; ++i) {
            const uInt8* p = numbers[list] + 4 * i;
            uInt32 s = uInt32(p[0]) | uInt32(p[1]) << 8 | uInt32(p[2]) << 16 | uInt32(p[3]) << 24;
            if (s >= uInt32(kRTProxyMaxSockets)) continue;
            RTProxySocketEntry& e = mEntries[s];
            if (list == 0) e.readable = 1;
            if (list == 1) e.writable = 1;
            if (list == 2) e.exception = 1;
            // A socket not in use keeps what the lists say (Open takes it
            // over) but raises nothing.
            raised = raised || (e.inUse && (before[s] & bit) == 0);
        }
    }
    Unlock();
    return raised;
}

void RTProxySocketTable::WriteReplay(RTProxyStream& ch, int32* status, const std::atomic<uInt8>* abort,
                                     bool hostStartedAfresh) {
    if (!Lock(abort)) {
        // Ended by the abort: no version was refused, the client stops.
        const bool aborted = mInitialised && abort && abort->load(std::memory_order_acquire);
        if (*status == kRTProxyOK) *status = aborted ? kRTProxyReset : kRTProxyFatal;
        return;
    }
    ch.WriteU32(status, uInt32(mStartupCount));
    // The number this replay is counted as once written.
    const uInt32 replay = Replays() + 1;
    for (int32 s = 0; s < kRTProxyMaxSockets; ++s) {
        RTProxySocketEntry& e = mEntries[s];
        if (!e.inUse) continue;
        if (!e.tracked && hostStartedAfresh) {
            // A connected or accepted socket the host side no longer holds:
            // its number is the engine's until the engine closes it, so the
            // host side gets an unconnected socket of its kind in its place
            // (never handing the number to another socket), whose calls
            // fail as those of a socket whose connection is gone.
            const Kind k = mKind[s];
            RecordCreation(s, k.family != 0 ? k.family : kQXAfInet, k.family != 0 ? k.type : kQXSockStream, k.protocol);
            if (!e.blocking) {
                const uInt32 on = 1;
                RecordIoctl(s, int32(kQXFionbio), &on);
            }
            e.exception = 1;
        }
        if (!e.tracked) {
            // A connected or accepted socket cannot be re-created: flag it so
            // that select and the non-blocking calls report it.
            e.exception = 1;
            continue;
        }
        ch.WriteU32(status, uInt32(s) | (e.connecting ? kRTProxyReplayConnecting : 0));
        ch.WriteU32(status, uInt32(e.family));
        ch.WriteU32(status, uInt32(e.type));
        ch.WriteU32(status, uInt32(e.protocol));
        ch.WriteU32(status, uInt32(e.optionCount));
        for (int32 i = 0; i < e.optionCount; ++i) {
            const RTProxySocketOption& o = e.options[i];
            ch.WriteU32(status, uInt32(o.level));
            ch.WriteU32(status, uInt32(o.name));
            ch.WriteU32(status, uInt32(o.length));
            // A record whose data could not be copied sends zeros.
            if (o.length > 0) ch.WriteFramed(status, o.data, uInt32(o.length), nullptr, 0);
        }
        ch.WriteU32(status, uInt32(e.ioctlCount));
        for (int32 i = 0; i < e.ioctlCount; ++i) {
            ch.WriteU32(status, uInt32(e.ioctls[i].command));
            ch.WriteU32(status, e.ioctls[i].value);
        }
        bool bound = e.bound && e.address;
        ch.WriteU32(status, bound ? 1 : 0);
        if (bound) ch.WriteFramed(status, e.address, 16, nullptr, 0);
        ch.WriteU32(status, e.listening ? 1 : 0);
        if (e.listening) ch.WriteU32(status, uInt32(e.backlog));
    }
    ch.WriteU32(status, 0xFFFFFFFFu);
    // Only a replay written whole reaches the host side: one that a failed
    // write cut short (its negotiation fails with it) dealt with no socket
    // there, so it is not one that closed sockets (GoneWithReplay).
    if (*status == kRTProxyOK) {
        if (hostStartedAfresh) mFreshAt = replay;
        ForEachInUse([&](int32 s) {
            if (mEntries[s].tracked) mListedAt[s] = replay;
        });
    }
    // Under the lock: a record made from here on is not in this replay.
    // Counted only when written whole: a bind or close made before a replay
    // cut short was not done by it (CarriedByReplay, GoneWithReplay).
    mReplayed = true;
    if (*status == kRTProxyOK) mReplays.fetch_add(1, std::memory_order_acq_rel);
    Unlock();
}

// ---- Thread registry --------------------------------------------------------

namespace {

struct RegistryEntry {
    RTProxyThreadState* record;
    pl::HANDLE thread;
    pl::DWORD id;
};

// Zero-initialised static data: no constructor runs.
struct Registry {
    pl::CRITICAL_SECTION lock;
    bool lockMade;
    bool atExitSet;
    RegistryEntry* entries;
    int32 count;
    RTProxyThreadStateDtor dtor;
};
Registry gRegistry;

// Records removed so far (under the lock): a thread's record as it last
// found it (tFound) stays its record until a removal, which sends every
// thread back to the registry. The error word of every proxied call is
// read and written through it, so the common case takes no lock.
std::atomic<uInt32> gRemovals{0};
thread_local RTProxyThreadState* tFound = nullptr;
thread_local uInt32 tFoundAt = 0;

void RemoveLocked(int32 i) {
    Registry& r = gRegistry;
    if (i < 0 || i >= r.count) return;
    gRemovals.fetch_add(1, std::memory_order_acq_rel);
    RegistryEntry e = r.entries[i];
    if (r.dtor) r.dtor(e.record);
    if (e.thread) pl::CloseHandle(e.thread);
    r.entries[i] = r.entries[r.count - 1];
    --r.count;
    if (r.count == 0) {
        free(r.entries);
        r.entries = nullptr;
        return;
    }
    auto* shrunk = static_cast<RegistryEntry*>(realloc(r.entries, sizeof(RegistryEntry) * size_t(r.count)));
    if (!shrunk) {
        ProxyTrace(0, "LOCAL: ERROR: Failed to realloc TLS entry buffer\n");
        r.count = 0;
        return;
    }
    r.entries = shrunk;
}

void RemoveCallersRecord();

// Removes the thread's record as the thread ends: records would otherwise
// pile up with every thread that ever made a proxied call, and a thread
// given a finished thread's id would find that thread's last error.
struct RecordEndsWithThread {
    bool armed = false;
    ~RecordEndsWithThread() {
        if (armed) RemoveCallersRecord();
    }
};
thread_local RecordEndsWithThread tRecordEnd;

void AddLocked(RTProxyThreadState* st) {
    Registry& r = gRegistry;
    auto* grown = static_cast<RegistryEntry*>(realloc(r.entries, sizeof(RegistryEntry) * size_t(r.count + 1)));
    if (!grown) {
        ProxyTrace(0, "LOCAL: ERROR: Failed to alloc TLS entry index\n");
        return;
    }
    r.entries = grown;
    pl::HANDLE dup = nullptr;
    if (!pl::DuplicateHandle(pl::GetCurrentProcess(), pl::GetCurrentThread(), pl::GetCurrentProcess(), &dup, 0,
                             pl::FALSE, pl::DUPLICATE_SAME_ACCESS))
        dup = nullptr;
    r.entries[r.count++] = RegistryEntry{st, dup, pl::GetCurrentThreadId()};
    tRecordEnd.armed = true;
}

void RemoveCallersRecord() {
    Registry& r = gRegistry;
    if (!r.lockMade) return;
    const pl::DWORD me = pl::GetCurrentThreadId();
    pl::EnterCriticalSection(&r.lock);
    for (int32 i = r.count - 1; i >= 0; --i)
        if (r.entries[i].id == me) RemoveLocked(i);
    pl::LeaveCriticalSection(&r.lock);
}

void DestroyAtExit() {
    RTProxyRegistryDestroy();
}

} // namespace

void RTProxyThreadStateDestroy(RTProxyThreadState* st) {
    if (!st) return;
    RTProxyFreeHostEnt(st->hostEntry);
    RTProxyFreeServEnt(st->servByName);
    RTProxyFreeServEnt(st->servByPort);
    RTProxyFreeProtoEnt(st->protoByName);
    RTProxyFreeProtoEnt(st->protoByNumber);
    free(st->addressText);
    free(st);
}

bool RTProxyRegistryStart(RTProxyThreadStateDtor dtor) {
    Registry& r = gRegistry;
    if (r.lockMade || !dtor) return r.lockMade;
    pl::InitializeCriticalSection(&r.lock);
    r.lockMade = true;
    r.dtor = dtor;
    if (!r.atExitSet) {
        r.atExitSet = true;
        atexit(DestroyAtExit); // a refusal only leaves the records to the process's end
    }
    return true;
}

RTProxyThreadState* RTProxyThreadStateGet() {
    Registry& r = gRegistry;
    if (!r.lockMade) return nullptr;
    if (tFound && tFoundAt == gRemovals.load(std::memory_order_acquire)) return tFound;
    pl::DWORD me = pl::GetCurrentThreadId();
    pl::EnterCriticalSection(&r.lock);
    RTProxyThreadState* found = nullptr;
    for (int32 i = 0; i < r.count && !found; ++i)
        if (r.entries[i].id == me) found = r.entries[i].record;
    if (!found) {
        auto* st = static_cast<RTProxyThreadState*>(calloc(1, sizeof(RTProxyThreadState)));
        if (st) {
            int32 before = r.count;
            AddLocked(st);
            if (r.count > before)
                found = st;
            else
                free(st);
        }
    }
    tFound = found;
    tFoundAt = gRemovals.load(std::memory_order_acquire);
    pl::LeaveCriticalSection(&r.lock);
    return found;
}

void RTProxyRegistryAdd(RTProxyThreadState* st) {
    Registry& r = gRegistry;
    if (!r.lockMade || !st) return;
    pl::EnterCriticalSection(&r.lock);
    AddLocked(st);
    pl::LeaveCriticalSection(&r.lock);
}

void RTProxyRegistryRemove(int32 i) {
    Registry& r = gRegistry;
    if (!r.lockMade) return;
    pl::EnterCriticalSection(&r.lock);
    RemoveLocked(i);
    pl::LeaveCriticalSection(&r.lock);
}

void RTProxyRegistryDestroy() {
    Registry& r = gRegistry;
    if (!r.lockMade) return;
    pl::EnterCriticalSection(&r.lock);
    while (r.count > 0)
        RemoveLocked(0);
    pl::LeaveCriticalSection(&r.lock);
    pl::DeleteCriticalSection(&r.lock);
    r.lockMade = false;
    r.dtor = nullptr;
}

int32 RTProxyRegistryCount() {
    Registry& r = gRegistry;
    if (!r.lockMade) return 0;
    pl::EnterCriticalSection(&r.lock);
    int32 n = r.count;
    pl::LeaveCriticalSection(&r.lock);
    return n;
}

int32 RTProxyLastError() {
    RTProxyThreadState* st = RTProxyThreadStateGet();
    return st ? st->lastError : 0;
}

void RTProxySetLastError(int32 err) {
    if (RTProxyThreadState* st = RTProxyThreadStateGet()) st->lastError = err;
}
