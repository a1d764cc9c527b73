// The host side's server: one reader thread and one writer thread over the
// server end of the channel, the reply cache, and the in-process Start/Stop.
//
// Invariants:
//  1. Only the reader thread reads ring B and only the writer thread writes
//     ring A, except while the writer is parked: then the reader connects and
//     negotiates (it writes ring A for the version and sequence answers).
//  2. A reply goes out only on the connection on which its request was (last)
//     received (entry.gen == mGeneration). The engine matches replies against
//     the requests it has sent on the current connection; a reply for one it
//     has not re-sent yet would make it reset.
//  3. Each (id, type) is executed once while its cache entry lives. A request
//     seen again is answered from the cache (Done), or left to its pending
//     execution (Executing) or queued reply (Queued): never answered twice on
//     one connection.
//  4. mServerSeq and mExpectedClientSeq change only on the writer (the
//     former) and the reader (the latter), and in Reconnect and Negotiate
//     while the writer is parked. mServerSeq tells the engine in each
//     negotiation whether we kept its session: a restart (ForgetSession
//     before the connect) sets it to 0, and a kept session never answers 0
//     (a session that wrote no batch yet answers 1), so the engine knows
//     whether the sockets it closed while the connection was down are still
//     open here. Neither counter is reset otherwise, as the engine's are
//     not.
//  5. The cache's entries and the replies they hold cost mReplyBytes heap
//     bytes, each entry counted in full (its node and records, the reply with
//     every allocation's header: small replies cost more in overhead than in
//     payload). While that exceeds replyCacheBytes, kept (Done) replies are
//     dropped, oldest first, and then, if the entries alone still exceed it,
//     the oldest Done entries themselves (as the count bound drops them); one
//     reply bigger than replyCacheEntryBytes is dropped as soon as it is
//     written. A dropped reply leaves its entry (invariant 3): a reissue is
//     answered without payload.
//  6. Ring A has one writer at a time: whoever holds the write token
//     (mWriting). The writer thread takes it for every batch; a thread that
//     has just answered requests (the reader after a request batch, the
//     socket service's I/O thread after a poll) takes it to write those
//     answers itself, saving the writer thread's wake-up, but only when that
//     cannot wait: connected, ring A ours at that moment, and the batch small
//     enough to fit the ring. Otherwise the writer thread is woken as always.
//     Reconnect waits for the token to be free as well as for the park.
//  7. While the reader holds a request batch (from the engine's handing
//     ring B over until its requests ran) a batch of readiness alone does
//     not go out: the reader's own answers follow within microseconds with
//     fresh state lists, and a readiness batch written first would hold ring
//     A until the engine took it, so that those answers waited for a round
//     of the engine's. The reader's Flush after the batch pushes the
//     readiness (or wakes the writer thread for it), so the push is late
//     only by the batch's run. The writer thread looks again after it has
//     put such a batch together (the reader may have taken a request batch
//     meanwhile), and waits for ring A to come back from the engine before
//     it takes the write token for one.
//
// Connection states of the server:
//
//     +--------+  Connect ok +   +-----------+  status != 0 / fault   +----------+
//     | parked |--Negotiate ok-->| connected |----------------------->| resetting|
//     +--------+                 +-----------+                        +----------+
//         ^   Connect timeout:          reader: ReadBatch                  |
//         +---retry every connectTimeoutMs---------------------------------+
//
//     Reconnect (reader)   : reset flag, SignalReset, wait for the writer to
//                            park, move unsent replies to Done, Connect,
//                            Negotiate, handler Reconcile, generation + 1.
//     WriterLoop (writer)  : parks while the reset flag is set; on a failed
//                            write raises our connect flag so the reader
//                            notices.
//
// Locking: mLock guards the queue, the cache, the flags, the statistics and
// the armed faults; it is never held across a channel wait or a handler call.
#include "hostproxy/hostproxy.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <sys/prctl.h>
#include <thread>
#include <unordered_map>

#include "hostproxy/channel.h"
#include "hostproxy/handlers.h"
#include "hostproxy/session.h"
#include "hostproxy/trace.h"
#include "hostproxy/window.h"

namespace hostproxy {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kMaxRepliesPerBatch = 32;
// Reply payload a thread other than the writer writes at most in one batch
// (invariant 6): a fraction of the ring, so that the batch never waits for
// the engine to hand the ring back half-way.
constexpr size_t kInlineReplyBytes = 4096;
// State pushes (count-0 batches after a readiness change) that only clear
// readiness go out at most this often; one that reports a socket newly
// ready goes out at once, since the engine may be waiting for it (such
// pushes are bounded by the engine's own calls: a socket is ready again only
// after a call of the engine's took its data or filled its buffer).
constexpr std::chrono::milliseconds kStateGap{1};
constexpr uint32_t kBogusId = 0xFFFFFF00u;

uint64_t Key(uint32_t type, uint32_t id) {
    return uint64_t(type & ~kNoPayloadBit) << 32 | id;
}

enum class EntryState : uint8_t { kExecuting, kQueued, kDone };

struct CacheEntry {
    uint32_t type = 0;
    uint32_t id = 0;
    EntryState state = EntryState::kExecuting;
    uint64_t gen = 0;
    // Shared with the writer while it writes the reply, so that the cache
    // never copies one; null while executing.
    std::shared_ptr<const Reply> reply;
    size_t bytes = 0; // what the entry costs (EntryBytes), counted in mReplyBytes
    Clock::time_point when;
};

// Nodes of dropped cache entries kept for new ones, at most.
constexpr size_t kSpareCacheNodes = 64;
// Replies of dropped entries kept for new ones, at most.
constexpr size_t kSpareReplies = 64;
// The room a request's piece keeps for the next batch's records at most.
constexpr size_t kKeptRequestPieceRoom = 1024;

// What the allocator adds to each allocation (its header and rounding), at
// least.
constexpr size_t kAllocHeader = 2 * sizeof(void*);
// What an entry costs without its reply: its node in the cache (with the
// node's link and its share of the buckets) and its record in the order of
// Done entries.
constexpr size_t kEntryBytes = sizeof(std::pair<const uint64_t, CacheEntry>) + 2 * sizeof(void*) + kAllocHeader +
                               sizeof(std::pair<Clock::time_point, uint64_t>);

// What an entry holding reply costs (shared: the reply is not its own).
size_t EntryBytes(const Reply* reply, bool shared) {
    size_t n = kEntryBytes;
    if (!reply || shared) return n;
    // The reply and its control block (one allocation), its piece list,
    // each piece's bytes.
    n += sizeof(Reply) + 4 * sizeof(void*) + kAllocHeader + reply->Footprint();
    if (reply->PiecesOnHeap()) n += kAllocHeader;
    for (const ReplyPiece& p : reply->Pieces())
        if (p.bytes.capacity() > 0) n += kAllocHeader;
    return n;
}

struct OutRecord {
    uint32_t type;
    uint32_t id;
    std::shared_ptr<const Reply> reply;
};

void WriteList(ServerChannel& ch, int32_t& status, const std::vector<int32_t>& list) {
    uint32_t n = uint32_t(list.size());
    ch.WriteWord(status, n);
    if (n == 0) return;
    // CapList keeps n within kMaxSockets.
    uint8_t bytes[kMaxSockets * 4];
    for (uint32_t i = 0; i < n; ++i)
        PutLE32(&bytes[size_t(i) * 4], uint32_t(list[i]));
    ch.WriteFramed(status, bytes, n * 4);
}

// How long a wait inside a message may last (never without limit: an engine
// that stops half-way must not hold the reader for ever).
int32_t MessageWaitMs(const Options& o) {
    if (o.waitTimeoutMs > 0) return o.waitTimeoutMs;
    return o.clientSilenceMs > 0 ? o.clientSilenceMs : kDefaultMessageWaitMs;
}

void CapList(std::vector<int32_t>& list) {
    if (list.size() > kMaxSockets) list.resize(kMaxSockets);
}

// Bytes a reply puts on the wire, framing aside.
size_t WireBytes(const Reply& r) {
    size_t n = 0;
    for (const ReplyPiece& p : r.Pieces())
        n += p.size;
    return n;
}

// Answers completed on this thread between Hold and Flush are left to Flush
// (invariant 6) instead of waking the writer; per thread, and nested.
thread_local const void* tHoldFor = nullptr;
thread_local int tHoldDepth = 0;

} // namespace

struct Server::Impl : ReplySink {
    Options mOpts;
    Window mWindow;
    std::unique_ptr<ServerChannel> mCh;
    std::shared_ptr<RequestHandler> mHandler;
    std::atomic<bool> mAbort{false};
    std::atomic<bool> mStop{false};
    std::atomic<bool> mFinished{false};
    std::thread mReader;
    std::thread mWriter;

    mutable std::mutex mLock;
    mutable std::condition_variable mCv;
    // Waiters for the statistics (WaitStats) only: a request batch read
    // wakes them without waking the writer thread.
    mutable std::condition_variable mStatsCv;

    void NotifyAll() {
        mCv.notify_all();
        mStatsCv.notify_all();
    }
    bool mResetFlag = true; // the writer stays parked until the first negotiation
    bool mParked = false;
    bool mWriting = false; // the write token (invariant 6)
    bool mWriterWantsToken = false;
    // The reader holds a request batch (invariant 7).
    // Set and cleared under mLock; WriteBatch also looks without it.
    std::atomic<bool> mReaderBusy{false};
    // The writer thread waits until mWriterWakeAt for its next look
    // (heartbeat, sweep, state push), unless notified.
    bool mWriterWaiting = false;
    Clock::time_point mWriterWakeAt;
    // The writer's bookkeeping, kept by the token's holder.
    Clock::time_point mLastSent = Clock::now();
    Clock::time_point mLastStatePush = Clock::now() - std::chrono::milliseconds(1);
    std::vector<int32_t> mLastLists[3];
    // WriteBatch's own lists and records, kept between batches so that a
    // batch allocates nothing for them once they have grown.
    std::vector<int32_t> mBatchLists[3];
    std::vector<OutRecord> mBatchRecords;
    // ReadBatch's records, kept between batches (the reader thread's own):
    // a record's field list and its small pieces are read into the room the
    // last batch left.
    std::vector<Request> mBatchRequests;
    bool mConnected = false;
    bool mForceStatePush = false;
    bool mStatesDirty = false;
    // The lists were looked at since the last change and reported nothing
    // newly ready: the push waits for kStateGap.
    bool mStatesLooked = false;
    bool mRestartRequested = false;
    uint64_t mGeneration = 0;
    std::deque<uint64_t> mOutQueue;
    std::unordered_map<uint64_t, CacheEntry> mCache;
    std::vector<std::unordered_map<uint64_t, CacheEntry>::node_type> mSpareNodes;
    // Replies of dropped entries kept for new ones (made as non-const
    // objects, so that they may be filled again); kForgotten is never one.
    std::vector<std::shared_ptr<Reply>> mSpareReplies;
    std::deque<std::pair<Clock::time_point, uint64_t>> mDoneOrder;
    // Invariant 5; mDoneOrder's records before mTrimCursor were looked at by
    // the trim already.
    size_t mReplyBytes = 0;
    size_t mTrimCursor = 0;
    Stats mStats;
    bool mFaultDrop = false, mFaultCrc = false, mFaultSeq = false, mFaultUnknownId = false, mFaultVersion = false,
         mFaultLoseRequests = false;

    uint32_t mServerSeq = 0;
    uint32_t mExpectedClientSeq = 0;
    // No negotiation completed since the start or the last restart: the
    // session is new (invariant 4).
    bool mFreshSession = true;
    bool mNegotiatedOnce = false;

    // ReplySink
    void Complete(uint32_t type, uint32_t id, Reply reply) override {
        std::lock_guard<std::mutex> hold(mLock);
        auto it = mCache.find(Key(type, id));
        if (it == mCache.end() || it->second.state != EntryState::kExecuting) {
            Trace(0, "reply for request %u (type 0x%x) that is not executing: ignored\n", id, type);
            return;
        }
        CacheEntry& e = it->second;
        std::shared_ptr<Reply> kept;
        if (!mSpareReplies.empty()) {
            kept = std::move(mSpareReplies.back());
            mSpareReplies.pop_back();
            *kept = std::move(reply);
        } else {
            kept = std::make_shared<Reply>(std::move(reply));
        }
        SetReply(e, std::move(kept));
        e.when = Clock::now();
        if (mConnected && e.gen == mGeneration) {
            e.state = EntryState::kQueued;
            mOutQueue.push_back(it->first);
            if (tHoldFor != this) NotifyAll(); // else Flush writes it or wakes the writer
        } else {
            MarkDone(*it, e.when); // answered when the engine sends it again (invariant 2)
        }
    }

    // An entry whose reply is kept for a reissue; mDoneOrder remembers when,
    // so that the sweep finds the oldest without walking the whole cache.
    void MarkDone(std::pair<const uint64_t, CacheEntry>& entry, Clock::time_point when) {
        entry.second.state = EntryState::kDone;
        entry.second.when = when;
        mDoneOrder.emplace_back(when, entry.first);
        // A reply too big to keep is not kept: a reissue of its request is
        // answered without payload (the engine's call fails) rather than run
        // again (a second fread would return the next bytes of the file).
        if (entry.second.bytes > mOpts.replyCacheEntryBytes) Forget(entry.second);
        TrimCache();
    }

    void SetReply(CacheEntry& e, std::shared_ptr<const Reply> reply, bool shared = false) {
        mReplyBytes -= e.bytes;
        e.bytes = EntryBytes(reply.get(), shared);
        e.reply = std::move(reply);
        mReplyBytes += e.bytes;
    }

    // Drops a kept reply but keeps its entry (invariant 3 still holds): a
    // reissue is answered without payload.
    void Forget(CacheEntry& e) {
        static const std::shared_ptr<const Reply> kForgotten = std::make_shared<const Reply>(Reply::NoPayload());
        Trace(1, "reply to request %u (type 0x%x, %zu bytes) no longer kept\n", e.id, e.type, e.bytes);
        SetReply(e, kForgotten, true);
        ++mStats.repliesForgotten;
    }

    // Invariant 5.
    void TrimCache() {
        while (mReplyBytes > mOpts.replyCacheBytes && mTrimCursor < mDoneOrder.size()) {
            auto [when, key] = mDoneOrder[mTrimCursor++];
            auto it = mCache.find(key);
            if (it != mCache.end() && it->second.state == EntryState::kDone && it->second.when == when &&
                it->second.bytes > kEntryBytes)
                Forget(it->second);
        }
        // The entries alone still exceed the bound (many small replies):
        // the oldest go, as beyond the count bound; the newest stays, its
        // reply may still be on its way.
        while (mReplyBytes > mOpts.replyCacheBytes && mDoneOrder.size() > 1) {
            auto [when, key] = mDoneOrder.front();
            mDoneOrder.pop_front();
            if (mTrimCursor > 0) --mTrimCursor;
            auto it = mCache.find(key);
            if (it != mCache.end() && it->second.state == EntryState::kDone && it->second.when == when) {
                mReplyBytes -= it->second.bytes;
                Drop(it);
            }
        }
    }

    // Takes an entry out of the cache; its node is kept for a later entry
    // (a few, so that the cache's steady turnover allocates none).
    void Drop(std::unordered_map<uint64_t, CacheEntry>::iterator it) {
        auto node = mCache.extract(it);
        KeepSpareReply(node.mapped().reply);
        if (mSpareNodes.size() >= kSpareCacheNodes) return;
        node.mapped() = CacheEntry{}; // lets its reply go now
        mSpareNodes.push_back(std::move(node));
    }

    // Keeps a dropped entry's reply for a later one when nobody else holds
    // it: every copy is made from the cache under mLock, so one that is the
    // last stays the last. Its pieces go now.
    void KeepSpareReply(std::shared_ptr<const Reply>& reply) {
        if (!reply || reply.use_count() != 1 || mSpareReplies.size() >= kSpareReplies) return;
        // The writer's last reads of it came before its copy went.
        std::atomic_thread_fence(std::memory_order_acquire);
        std::shared_ptr<Reply> spare = std::const_pointer_cast<Reply>(std::move(reply));
        *spare = Reply();
        mSpareReplies.push_back(std::move(spare));
    }

    // A new entry for key (not in the cache), in a kept node when there is one.
    CacheEntry& AddEntry(uint64_t key) {
        if (mSpareNodes.empty()) return mCache[key];
        auto node = std::move(mSpareNodes.back());
        mSpareNodes.pop_back();
        node.key() = key;
        return mCache.insert(std::move(node)).position->second;
    }

    void Hold() override {
        if (tHoldDepth++ == 0) tHoldFor = this;
    }

    void Flush() override {
        if (tHoldDepth == 0 || --tHoldDepth > 0 || tHoldFor != this) return;
        tHoldFor = nullptr;
        std::unique_lock<std::mutex> hold(mLock);
        bool statesDirty = mStatesDirty || mForceStatePush;
        if (mOutQueue.empty() && !statesDirty) return;
        // Readiness alone waits for the reader's answers (invariant 7).
        if (mOutQueue.empty() && mReaderBusy) return;
        bool stateDue = statesDirty && Clock::now() - mLastStatePush >= kStateGap;
        bool stateLook = statesDirty && !stateDue && !mStatesLooked;
        // Answers while ring A is with the engine (it takes a batch written
        // just before, most often readiness alone): the engine gives it back
        // within microseconds, so this thread, awake, spins for it briefly
        // (learnt, bounded) holding the token, rather than wake the writer
        // thread to wait for it.
        if (mConnected && !mResetFlag && !mWriting && !mStop.load() && !mOutQueue.empty() &&
            FirstFits(kInlineReplyBytes) && !mCh->WriteRingFree()) {
            mWriting = true;
            hold.unlock();
            const bool back = mCh->SpinForWriteRing();
            hold.lock();
            mWriting = false;
            stateDue = (mStatesDirty || mForceStatePush) && Clock::now() - mLastStatePush >= kStateGap;
            (void)back; // the check below looks again
        }
        if (!mConnected || mResetFlag || mWriting || mStop.load() || !mCh->WriteRingFree() ||
            (mOutQueue.empty() ? !stateDue && !stateLook : !FirstFits(kInlineReplyBytes))) {
            // The writer thread writes them; woken once the lock is free (woken
            // under it, it would only wait for the lock). A state push that
            // waits for kStateGap needs no wake when the writer looks again
            // by then anyway.
            bool wake = !WriterLooksBy(mLastStatePush + kStateGap) || !mOutQueue.empty() || mResetFlag ||
                        mWriterWantsToken || !mConnected || mStop.load();
            hold.unlock();
            if (wake) NotifyAll();
            return;
        }
        mWriting = true;
        int32_t status = kStatusOk;
        if (WriteBatch(hold, false, stateDue, kInlineReplyBytes, status) && status == kStatusOk) ++mStats.directBatches;
        if (status != kStatusOk) {
            // Raised while the token is held, so that a reconnect waiting for
            // the token comes after it; the reader sees the flag at its next
            // wait and reconnects.
            hold.unlock();
            mCh->SignalReset();
            hold.lock();
        }
        mWriting = false;
        // Only who needs it: replies left over for the writer, the token
        // free for the writer or a reconnect, a state push the writer would
        // not look at in time. After the lock is let go, as above.
        bool wake = !mOutQueue.empty() || mResetFlag || mWriterWantsToken ||
                    ((mStatesDirty || mForceStatePush) && !WriterLooksBy(mLastStatePush + kStateGap));
        hold.unlock();
        if (wake) NotifyAll();
    }

    // Invariant 7: the reader holds a request batch, or one waits for it in
    // ring B (it takes it within microseconds, and its answers follow).
    bool ReaderHasABatch() const { return mReaderBusy.load() || mCh->ReadWaiting(); }

    // Whether the writer thread looks at the queue and the states again by
    // when without a notification: it is not waiting at all (it looks
    // before it waits), or its timed wait ends by then. Under mLock.
    bool WriterLooksBy(Clock::time_point when) const { return !mWriterWaiting || mWriterWakeAt <= when; }

    // Whether the first queued reply's payload is at most limit bytes.
    bool FirstFits(size_t limit) {
        auto it = mCache.find(mOutQueue.front());
        return it == mCache.end() || !it->second.reply || WireBytes(*it->second.reply) <= limit;
    }

    void NotifyStateChange() override {
        std::lock_guard<std::mutex> hold(mLock);
        mStatesDirty = true;
        mStatesLooked = false;
        if (tHoldFor != this) NotifyAll(); // else Flush pushes it or wakes the writer
    }

    // ---- reader thread -------------------------------------------------

    void ReaderLoop() {
        bool needConnect = true;
        while (!mStop.load()) {
            if (needConnect) {
                if (!Reconnect()) break;
                needConnect = false;
            }
            int32_t status = kStatusOk;
            ReadBatch(status);
            bool restart;
            {
                std::lock_guard<std::mutex> hold(mLock);
                restart = mRestartRequested;
            }
            if (status != kStatusOk || restart) {
                if (!mStop.load()) Trace(1, "connection reset (status %d)\n", status);
                std::lock_guard<std::mutex> hold(mLock);
                ++mStats.resets;
                needConnect = true;
            }
        }
        std::lock_guard<std::mutex> hold(mLock);
        mConnected = false;
        NotifyAll();
    }

    // Parks the writer, then connects and negotiates until both succeed.
    // False when told to stop (or the window is gone).
    bool Reconnect() {
        {
            std::unique_lock<std::mutex> hold(mLock);
            mResetFlag = true;
            mConnected = false;
            NotifyAll();
        }
        mCh->SignalReset();
        {
            std::unique_lock<std::mutex> hold(mLock);
            mCv.wait(hold, [&] { return (mParked && !mWriting) || mStop.load(); });
            // Replies not yet written wait for the engine to send their
            // requests again on the new connection (invariant 2).
            for (uint64_t key : mOutQueue) {
                auto it = mCache.find(key);
                if (it != mCache.end()) MarkDone(*it, Clock::now());
            }
            mOutQueue.clear();
        }
        for (;;) {
            if (mStop.load()) return false;
            bool restart;
            {
                std::lock_guard<std::mutex> hold(mLock);
                restart = mRestartRequested;
                mRestartRequested = false;
                if (restart) ++mStats.faultsFired;
            }
            if (restart) {
                ForgetSession();
                mServerSeq = 0; // invariant 4
                mFreshSession = true;
            }
            if (mOpts.stopWhenWindowGone && !Window::Exists(mWindow.Name())) {
                Trace(0, "window %s is gone: stopping\n", mWindow.Name().c_str());
                mFinished.store(true);
                return false;
            }
            int32_t status = kStatusOk;
            mCh->Connect(status);
            if (status != kStatusOk) continue; // nobody there yet: try again
            {
                std::lock_guard<std::mutex> hold(mLock);
                ++mStats.connects;
            }
            Replay replay;
            bool newEngine = false;
            Negotiate(status, replay, newEngine);
            if (status != kStatusOk) {
                if (status == kStatusTimeout && !mStop.load())
                    Trace(0, "the engine stopped in the negotiation: resetting\n");
                mCh->SignalReset();
                std::lock_guard<std::mutex> hold(mLock);
                ++mStats.resets;
                continue;
            }
            if (newEngine) {
                // The engine's batch counter went back: another engine process
                // attached the window. Its ids start again at 1, so nothing of
                // the previous one may answer it.
                Trace(1, "a new engine attached: the session starts afresh\n");
                ForgetSession();
                std::lock_guard<std::mutex> hold(mLock);
                ++mStats.newEngines;
            }
            mHandler->Reconcile(replay);
            std::lock_guard<std::mutex> hold(mLock);
            ++mGeneration;
            ++mStats.negotiations;
            mStats.replayStartupCount = replay.startupCount;
            mStats.replaySockets = uint32_t(replay.sockets.size());
            mConnected = true;
            mFreshSession = false;
            mResetFlag = false;
            // The engine marks its connected sockets exceptional until our
            // first batch: send one at once.
            mForceStatePush = true;
            NotifyAll();
            return true;
        }
    }

    // Forgets the replies, the queue and the handler's session (a host-side
    // restart, or a new engine). The handler's DropSession also cancels work
    // still pending, so that no answer of the old session arrives later.
    void ForgetSession() {
        {
            std::lock_guard<std::mutex> hold(mLock);
            mCache.clear();
            mOutQueue.clear();
            mDoneOrder.clear();
            mReplyBytes = 0;
            mTrimCursor = 0;
        }
        mHandler->DropSession();
    }

    void Negotiate(int32_t& status, Replay& replay, bool& newEngine) {
        mCh->BeginRead(status);
        uint32_t major = mCh->ReadWord(status);
        uint32_t minor = mCh->ReadWord(status);
        if (status != kStatusOk) return;
        mCh->EndRead();
        uint32_t answerMajor = kProtocolMajor;
        {
            std::lock_guard<std::mutex> hold(mLock);
            mStats.clientMajor = major;
            mStats.clientMinor = minor;
            if (mFaultVersion) {
                mFaultVersion = false;
                ++mStats.faultsFired;
                answerMajor = 3;
            }
        }
        mCh->BeginWrite(status);
        mCh->WriteWord(status, answerMajor);
        mCh->WriteWord(status, kProtocolMinor);
        if (status != kStatusOk) return;
        mCh->EndWrite();
        Trace(10, "Connection Negotiate: Client version number is %u.%u\n", major, minor);
        Trace(10, "Connection Negotiate: Server version number is %u.%u.\n", answerMajor, kProtocolMinor);
        if (major != answerMajor) {
            Trace(0, "engine speaks version %u.%u, we answered %u.%u: resetting\n", major, minor, answerMajor,
                  kProtocolMinor);
            // Let the engine read our answer before the reset: a raised flag
            // would fail its read first, and it would retry for ever instead
            // of learning that the versions differ.
            mCh->AwaitWriteRing(status, std::max(mOpts.connectTimeoutMs, 2000));
            status = kStatusFatal;
            return;
        }
        mCh->BeginRead(status);
        uint32_t clientSeq = mCh->ReadWord(status);
        if (status != kStatusOk) return;
        mCh->EndRead();
        if (!mFreshSession && mServerSeq == 0) mServerSeq = 1; // invariant 4
        mCh->BeginWrite(status);
        mCh->WriteWord(status, mServerSeq);
        if (status != kStatusOk) return;
        mCh->EndWrite();
        Trace(10, "Connection Negotiate: Client sequence number is %u\n", clientSeq);
        Trace(10, "Connection Negotiate: Server sequence number is %u\n", mServerSeq);
        mCh->BeginRead(status);
        ReadReplay(*mCh, status, replay);
        if (status != kStatusOk) return;
        mCh->EndRead();
        // Within one engine process the counter never goes back (invariant 4).
        newEngine = mNegotiatedOnce && clientSeq < mExpectedClientSeq;
        mNegotiatedOnce = true;
        mExpectedClientSeq = clientSeq;
    }

    void ReadBatch(int32_t& status) {
        // The engine sends an idle batch every few seconds; a longer silence
        // (when a limit is set) means it is gone or stuck: reconnect.
        mCh->BeginReadFor(status, mOpts.clientSilenceMs > 0 ? mOpts.clientSilenceMs : -1);
        if (status == kStatusOk) QxTrace(kQxTraceHostIn);
        // Until its requests ran (invariant 7); cleared before any Flush of
        // the batch's answers, whichever way the batch ends.
        struct Busy {
            Impl& d;
            bool on = true;
            explicit Busy(Impl& impl) : d(impl) { Set(true); }
            ~Busy() { End(); }
            void End() {
                if (on) Set(false);
                on = false;
            }
            void Set(bool v) {
                std::lock_guard<std::mutex> hold(d.mLock);
                d.mReaderBusy = v;
            }
        } busy(*this);
        if (status == kStatusTimeout && !mStop.load())
            Trace(0, "no request batch for %d ms: resetting\n", mOpts.clientSilenceMs);
        // From here on every wait is the channel's, bounded (MessageWaitMs).
        uint32_t seq = mCh->ReadWord(status);
        if (status == kStatusOk) {
            ++mExpectedClientSeq;
            if (seq != mExpectedClientSeq) {
                Trace(0, "request batch sequence %u, expected %u: resetting\n", seq, mExpectedClientSeq);
                status = kStatusReset;
            }
        }
        uint32_t count = mCh->ReadWord(status);
        if (status == kStatusOk && count > kMaxRequestsPerBatch) {
            Trace(0, "request batch of %u records (at most %u): resetting\n", count, kMaxRequestsPerBatch);
            status = kStatusReset;
        }
        if (status == kStatusOk && count > 0) {
            // As a bad CRC in its first record would: nothing of it runs, and
            // ring B goes to the next connect with the batch unread.
            std::lock_guard<std::mutex> hold(mLock);
            if (mFaultLoseRequests) {
                mFaultLoseRequests = false;
                ++mStats.faultsFired;
                mStatsCv.notify_all();
                status = kStatusReset;
            }
        }
        // The answers given while the batch is read go out right after it,
        // from this thread when the ring is free (invariant 6).
        struct HeldAnswers {
            ReplySink* sink;
            explicit HeldAnswers(ReplySink& s) : sink(&s) { sink->Hold(); }
            ~HeldAnswers() { Release(); }
            void Release() {
                if (sink) sink->Flush();
                sink = nullptr;
            }
        } held(*this);
        // The whole batch is read before any of it runs, and ring B goes back
        // to the engine first: its next batch is written while these run.
        std::vector<Request>& reqs = mBatchRequests;
        size_t verified = 0, touched = 0;
        for (uint32_t i = 0; i < count && status == kStatusOk; ++i) {
            if (reqs.size() <= verified) reqs.emplace_back();
            touched = verified + 1;
            Request& req = reqs[verified];
            req.type = mCh->ReadWord(status);
            req.id = mCh->ReadWord(status);
            req.length = mCh->ReadWord(status);
            if (status != kStatusOk) break;
            const RequestLayout* layout = FindRequestLayout(req.type);
            if (!layout) {
                Trace(0, "request %u of unknown type 0x%x: resetting\n", req.id, req.type);
                status = kStatusReset;
                break;
            }
            ReadRequestPayload(*mCh, status, *layout, req, mOpts.maxRequestPiece);
            uint32_t trailId = mCh->ReadWord(status);
            uint32_t trailType = mCh->ReadWord(status);
            if (status == kStatusOk && (trailId != req.id || trailType != req.type)) {
                Trace(0, "record check failed: type 0x%x vs 0x%x, id %u vs %u: resetting\n", req.type, trailType,
                      req.id, trailId);
                status = kStatusReset;
            }
            if (status == kStatusOk) ++verified;
        }
        // A failed batch leaves ring B to the next connect; the records
        // verified before the failure still run, as they would have one by
        // one.
        {
            std::lock_guard<std::mutex> hold(mLock);
            mStats.requests += verified;
        }
        if (status == kStatusOk) mCh->EndRead();
        for (size_t i = 0; i < verified; ++i)
            Dispatch(reqs[i]);
        QxTrace(kQxTraceHostRun, uint32_t(verified));
        // Big pieces (file and socket data) are not kept for the next batch.
        for (size_t i = 0; i < touched; ++i)
            for (RequestField& f : reqs[i].fields)
                if (f.bytes.capacity() > kKeptRequestPieceRoom) std::vector<uint8_t>().swap(f.bytes);
        busy.End();
        if (status != kStatusOk) return;
        // Before the notification below, which would wake the writer for
        // the answers.
        held.Release();
        {
            std::lock_guard<std::mutex> hold(mLock);
            ++mStats.requestBatches;
            mStats.clientSequence = seq;
            mStatsCv.notify_all();
        }
        // A call of the batch that had to wait may be answerable within
        // microseconds: the handler looks for it until the next batch comes,
        // instead of leaving it to its own thread's wake-up.
        mHandler->AfterBatch([this] { return mCh->ReadWaiting(); });
    }

    void Dispatch(const Request& req) {
        uint64_t key = Key(req.type, req.id);
        {
            std::lock_guard<std::mutex> hold(mLock);
            auto it = mCache.find(key);
            if (it != mCache.end()) {
                CacheEntry& e = it->second;
                e.gen = mGeneration;
                if (e.state == EntryState::kDone) {
                    e.state = EntryState::kQueued;
                    mOutQueue.push_back(key);
                    ++mStats.cacheHits;
                    NotifyAll();
                }
                return; // invariant 3
            }
            CacheEntry& e = AddEntry(key);
            e.type = req.type;
            e.id = req.id;
            e.gen = mGeneration;
            e.when = Clock::now();
            e.bytes = kEntryBytes;
            mReplyBytes += e.bytes;
            ++mStats.executed;
        }
        Reply reply;
        bool now = true;
        if (req.Oversized()) {
            Trace(0, "request %u (type 0x%x) carries a piece too long to hold: answered without payload\n", req.id,
                  req.type);
            reply = Reply::NoPayload();
        } else {
            try {
                now = mHandler->Handle(req, reply, *this);
            } catch (...) {
                Trace(0, "handler failed on request %u (type 0x%x)\n", req.id, req.type);
                reply = Reply::NoPayload();
                now = true;
            }
        }
        if (now) Complete(req.type, req.id, std::move(reply));
    }

    // ---- writer thread -------------------------------------------------

    // Drops kept replies older than the cache's life, then the oldest ones
    // beyond its size. Records of mDoneOrder whose entry has gone or changed
    // since are stale and skipped.
    void SweepCache(Clock::time_point now) {
        auto limit = std::chrono::milliseconds(mOpts.replyCacheMs);
        while (!mDoneOrder.empty()) {
            auto [when, key] = mDoneOrder.front();
            auto it = mCache.find(key);
            bool current = it != mCache.end() && it->second.state == EntryState::kDone && it->second.when == when;
            if (current && now - when <= limit && mCache.size() <= mOpts.replyCacheMax) break;
            mDoneOrder.pop_front();
            if (mTrimCursor > 0) --mTrimCursor;
            if (current) {
                mReplyBytes -= it->second.bytes;
                Drop(it);
            }
        }
    }

    // Writes one reply batch: the queued replies (at most
    // kMaxRepliesPerBatch, and no more than byteLimit payload bytes beyond the
    // first; none at all when the first alone is bigger), the state lists and
    // the armed faults. Called by the write token's holder with hold locked;
    // returns with it locked. False when nothing went out (status then 0).
    bool WriteBatch(std::unique_lock<std::mutex>& hold, bool heartbeatDue, bool stateDue, size_t byteLimit,
                    int32_t& status) {
        auto now = Clock::now();
        // Take the records of this batch; once taken they are Done, so a
        // failed write leaves them to be answered from the cache.
        std::vector<OutRecord>& records = mBatchRecords;
        // Emptied on every way out: the records hold replies the cache may
        // drop meanwhile.
        struct Emptied {
            std::vector<OutRecord>& r;
            ~Emptied() { r.clear(); }
        } emptied{records};
        size_t bytes = 0;
        while (!mOutQueue.empty() && records.size() < kMaxRepliesPerBatch) {
            uint64_t key = mOutQueue.front();
            auto it = mCache.find(key);
            if (it == mCache.end()) {
                mOutQueue.pop_front();
                continue;
            }
            bytes += WireBytes(*it->second.reply);
            if (bytes > byteLimit) break;
            mOutQueue.pop_front();
            // Taken before MarkDone, which may drop the kept copy.
            records.push_back({it->second.type, it->second.id, it->second.reply});
            MarkDone(*it, now);
        }
        if (mFaultDrop && !records.empty()) {
            mFaultDrop = false;
            ++mStats.faultsFired;
            Trace(1, "fault: reply to request %u dropped\n", records.front().id);
            records.erase(records.begin());
        }
        bool unknownId = mFaultUnknownId;
        bool wrongSeq = mFaultSeq;
        bool corrupt = mFaultCrc;
        mFaultUnknownId = mFaultSeq = mFaultCrc = false;
        mStats.faultsFired += uint64_t(unknownId) + uint64_t(wrongSeq) + uint64_t(corrupt);
        bool forced = mForceStatePush;
        bool dirty = mStatesDirty;
        mStatesDirty = mForceStatePush = false;
        hold.unlock();

        std::vector<int32_t>(&lists)[3] = mBatchLists;
        for (auto& l : lists)
            l.clear();
        mHandler->StateLists(lists[0], lists[1], lists[2]);
        for (auto& l : lists)
            CapList(l);
        bool changed = forced || lists[0] != mLastLists[0] || lists[1] != mLastLists[1] || lists[2] != mLastLists[2];
        // A socket in a list that was not in it in the last batch (both
        // sorted): it became ready.
        bool newlyReady = false;
        for (int i = 0; i < 3; ++i)
            newlyReady = newlyReady ||
                         !std::includes(mLastLists[i].begin(), mLastLists[i].end(), lists[i].begin(), lists[i].end());
        uint32_t count = uint32_t(records.size()) + (unknownId ? 1 : 0);
        bool send = count > 0 || heartbeatDue || (changed && (stateDue || forced || newlyReady));
        // Readiness alone, and the reader took a request batch while this
        // one was put together (the lists wait for the lock of the sockets,
        // which the reader's calls hold): it waits for the reader's answers,
        // which carry the fresh lists (invariant 7).
        const bool deferred = send && count == 0 && !heartbeatDue && !forced && ReaderHasABatch();
        if (deferred) send = false;
        status = kStatusOk;
        if (send) {
            if (corrupt) mCh->CorruptNextCrc();
            mCh->BeginWrite(status);
            if (status == kStatusOk) ++mServerSeq;
            mCh->WriteWord(status, mServerSeq + (wrongSeq ? 1 : 0));
            mCh->WriteWord(status, count);
            for (const auto& l : lists)
                WriteList(*mCh, status, l);
            for (const OutRecord& r : records)
                WriteReplyRecord(*mCh, status, r.type, r.id, *r.reply);
            if (unknownId) WriteReplyRecord(*mCh, status, kReqCloseSocket, kBogusId, Reply::NoPayload());
            if (status == kStatusOk) mCh->EndWrite();
            QxTrace(kQxTraceHostReplyOut, count);
            // Only readiness, and a socket newly readable (or a listener with
            // a client waiting): the engine's recv or accept for it follows
            // at once. (A batch with replies finds the engine busy with them.)
            if (status == kStatusOk && count == 0 &&
                !std::includes(mLastLists[0].begin(), mLastLists[0].end(), lists[0].begin(), lists[0].end()))
                mCh->ExpectRequest();
        }

        hold.lock();
        auto after = Clock::now();
        if (deferred) {
            // Still to go: the reader's Flush pushes it (or wakes this thread).
            mStatesDirty = true;
            mStatesLooked = false;
            ++mStats.statesHeld;
        } else if (stateDue || (send && changed)) {
            mLastStatePush = after;
        }
        if (!send && !deferred && changed && !mStatesDirty && !mForceStatePush) {
            // Only cleared readiness: it waits for kStateGap.
            mStatesDirty = dirty;
            mForceStatePush = forced;
            mStatesLooked = true;
        }
        if (!send) {
            // Nothing went out: the faults wait for the next batch.
            mFaultSeq = mFaultSeq || wrongSeq;
            mFaultCrc = mFaultCrc || corrupt;
            mStats.faultsFired -= uint64_t(wrongSeq) + uint64_t(corrupt);
            return false;
        }
        if (status != kStatusOk) return true;
        mLastSent = after;
        // The last lists are not needed again: StateLists empties them first.
        for (int i = 0; i < 3; ++i)
            mLastLists[i].swap(lists[i]);
        ++mStats.replyBatches;
        mStats.repliesSent += records.size();
        mStats.serverSequence = mServerSeq;
        if (count == 0) {
            if (changed)
                ++mStats.stateBatches;
            else
                ++mStats.idleBatches;
        }
        mStatsCv.notify_all(); // the writer need not look: whoever wrote is awake
        return true;
    }

    void WriterLoop() {
        auto heartbeat = std::chrono::milliseconds(mOpts.heartbeatMs);
        auto lastSweep = Clock::now();
        // Sweep often enough for a short-lived cache, at most once a second.
        const auto sweepGap = std::chrono::milliseconds(std::clamp(mOpts.replyCacheMs / 2, 10, 1000));
        std::unique_lock<std::mutex> hold(mLock);
        mLastSent = Clock::now();
        mLastStatePush = Clock::now() - kStateGap;
        while (!mStop.load()) {
            if (mResetFlag) {
                mParked = true;
                NotifyAll();
                mCv.wait(hold, [&] { return !mResetFlag || mStop.load(); });
                mParked = false;
                mLastSent = Clock::now();
                continue;
            }
            if (mWriting) {
                // Another thread writes a batch (invariant 6).
                mWriterWantsToken = true;
                mCv.wait(hold);
                mWriterWantsToken = false;
                continue;
            }
            auto now = Clock::now();
            if (now - lastSweep >= sweepGap || mCache.size() > mOpts.replyCacheMax) {
                SweepCache(now);
                lastSweep = now;
            }
            bool haveReplies = !mOutQueue.empty() || mFaultUnknownId;
            bool stateDue = (mStatesDirty || mForceStatePush) && now - mLastStatePush >= kStateGap;
            bool stateLook = (mStatesDirty || mForceStatePush) && !stateDue && !mStatesLooked;
            bool heartbeatDue = now - mLastSent >= heartbeat;
            // Readiness alone waits for the reader's answers (invariant 7):
            // its Flush wakes this thread when the push is still to go.
            const bool readerBusy = ReaderHasABatch() && !haveReplies && !heartbeatDue;
            if (readerBusy && (stateDue || stateLook)) {
                stateDue = stateLook = false;
                ++mStats.statesHeld;
                mStatsCv.notify_all();
            }
            if (!haveReplies && !stateDue && !stateLook && !heartbeatDue) {
                auto wake = mLastSent + heartbeat;
                if ((mStatesDirty || mForceStatePush) && !readerBusy) wake = std::min(wake, mLastStatePush + kStateGap);
                wake = std::min(wake, lastSweep + sweepGap);
                mWriterWaiting = true;
                mWriterWakeAt = wake;
                mCv.wait_until(hold, wake);
                mWriterWaiting = false;
                continue;
            }
            // Readiness alone while ring A is with the engine: the ring is
            // awaited without the token and without a spin, and everything
            // is looked at again once it is back. Meanwhile the reader may
            // have taken a request batch (invariant 7: its answers carry the
            // fresh lists) or answers may have come; a readiness batch
            // written as soon as the ring came back would go ahead of them
            // and hold the ring for a round of the engine's. And a thread
            // spinning here takes a processor the threads that answer need.
            if (!haveReplies && !heartbeatDue) {
                const uint32_t ticket = mCh->WriteRingTicket(); // before the look
                if (!mCh->WriteRingFree()) {
                    hold.unlock();
                    mCh->DozeForWriteRing(ticket, 1);
                    hold.lock();
                    continue;
                }
            }
            mWriting = true;
            int32_t status = kStatusOk;
            bool sent = WriteBatch(hold, heartbeatDue, stateDue, SIZE_MAX, status);
            mWriting = false;
            NotifyAll();
            if (sent && status != kStatusOk) {
                // The reader may be waiting on a ring that will never come:
                // raise our flag so that it sees the reset too.
                hold.unlock();
                mCh->SignalReset();
                hold.lock();
                mCv.wait(hold, [&] { return mResetFlag || mStop.load(); });
            }
        }
        mParked = true;
        NotifyAll();
    }
};

Server::Server() : mImpl(std::make_unique<Impl>()) {}

Server::~Server() {
    Stop();
}

MgErr Server::Start(const std::string& windowName, const Options& options) {
    if (mImpl->mReader.joinable()) return kMgErrExists;
    if (options.windowSize < kWindowOverhead + 8 || options.connectTimeoutMs < 0 || options.heartbeatMs <= 0)
        return kMgErrArg;
    if (mImpl->mStop.load()) mImpl = std::make_unique<Impl>(); // a fresh start after Stop
    Impl& d = *mImpl;
    d.mOpts = options;
    if (options.traceLevel > TraceLevel()) SetTraceLevel(options.traceLevel);
    MgErr err = options.createWindow ? d.mWindow.Create(windowName, options.windowSize)
                                     : d.mWindow.Attach(windowName, options.windowSize);
    if (err != kMgErrNone) return err;
    d.mHandler = options.handler ? options.handler : std::make_shared<CoreHandler>();
    d.mCh = std::make_unique<ServerChannel>(d.mWindow.Base(), options.windowSize, MessageWaitMs(options),
                                            options.connectTimeoutMs, &d.mAbort, options.doorbell);
    d.mHandler->SetSink(&d);
    d.mWriter = std::thread([&d] {
        prctl(PR_SET_NAME, "hpWriter");
        d.WriterLoop();
    });
    d.mReader = std::thread([&d] {
        prctl(PR_SET_NAME, "hpReader");
        d.ReaderLoop();
    });
    return kMgErrNone;
}

void Server::Stop() {
    Impl& d = *mImpl;
    if (!d.mReader.joinable() && !d.mWriter.joinable()) return;
    {
        std::lock_guard<std::mutex> hold(d.mLock);
        d.mStop.store(true);
        d.mAbort.store(true);
        d.NotifyAll();
    }
    if (d.mCh) d.mCh->RingDoorbells(); // our own waits end at once
    if (d.mReader.joinable()) d.mReader.join();
    if (d.mWriter.joinable()) d.mWriter.join();
    if (d.mHandler) d.mHandler->SetSink(nullptr);
    // Tell the engine we are gone: its waits fail and it reconnects to
    // whichever server comes next.
    if (d.mCh && d.mWindow.Base()) d.mCh->SignalReset();
    d.mWindow.Detach();
}

bool Server::Running() const {
    return mImpl->mReader.joinable() && !mImpl->mFinished.load() && !mImpl->mStop.load();
}

bool Server::Finished() const {
    return mImpl->mFinished.load();
}

void Server::InjectFault(Fault fault) {
    Impl& d = *mImpl;
    bool restart = false;
    {
        std::lock_guard<std::mutex> hold(d.mLock);
        switch (fault) {
        case Fault::kDropReply:
            d.mFaultDrop = true;
            break;
        case Fault::kCorruptCrc:
            d.mFaultCrc = true;
            break;
        case Fault::kWrongSequence:
            d.mFaultSeq = true;
            break;
        case Fault::kUnknownId:
            d.mFaultUnknownId = true;
            break;
        case Fault::kVersion3:
            d.mFaultVersion = true;
            break;
        case Fault::kLoseRequests:
            d.mFaultLoseRequests = true;
            break;
        case Fault::kRestart:
            d.mRestartRequested = true;
            restart = true;
            break;
        }
        d.NotifyAll();
    }
    // The reader notices a restart through the failed wait our flag causes.
    if (restart && d.mCh) d.mCh->SignalReset();
}

Stats Server::GetStats() const {
    std::lock_guard<std::mutex> hold(mImpl->mLock);
    Stats s = mImpl->mStats;
    s.cacheEntries = uint32_t(mImpl->mCache.size());
    s.cacheBytes = mImpl->mReplyBytes;
    return s;
}

bool Server::WaitNegotiations(uint64_t n, int32_t timeoutMs) const {
    return WaitStats([n](const Stats& s) { return s.negotiations >= n; }, timeoutMs);
}

bool Server::WaitStats(const std::function<bool(const Stats&)>& pred, int32_t timeoutMs) const {
    std::unique_lock<std::mutex> hold(mImpl->mLock);
    return mImpl->mStatsCv.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return pred(mImpl->mStats); });
}

// ---- the process's in-process server ---------------------------------------

namespace {
std::mutex gServerLock;
Server* gServer = nullptr;
} // namespace

MgErr Start(const char* windowName, const Options& options) {
    if (!windowName) return kMgErrArg;
    std::lock_guard<std::mutex> hold(gServerLock);
    if (gServer) return kMgErrExists;
    auto server = std::make_unique<Server>();
    // The engine's own host side serves sockets, files and printing.
    Options opts = options;
    if (!opts.handler) opts.handler = std::make_shared<HostHandler>();
    MgErr err = server->Start(windowName, opts);
    if (err != kMgErrNone) return err;
    gServer = server.release();
    return kMgErrNone;
}

void Stop() {
    std::lock_guard<std::mutex> hold(gServerLock);
    delete gServer;
    gServer = nullptr;
}

Server* Running() {
    std::lock_guard<std::mutex> hold(gServerLock);
    return gServer;
}

} // namespace hostproxy
