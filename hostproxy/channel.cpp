// Server end of the RT proxy channel over the shared-memory window.
//
// Owns nothing but positions: the window belongs to the engine (or to the
// test that made it) and is attached by window.cpp. Called by the server's
// reader thread (BeginRead/ReadFramed/EndRead, Connect, SignalReset) and its
// writer thread (BeginWrite/WriteFramed/EndWrite); they use separate rings and
// separate positions and share no lock. The only synchronisation with the
// engine is the four header words, loaded with acquire and stored with
// release so that a ring's bytes are visible before its owner word changes.
//
// Connection as the server sees it:
//
//     (any)  --SignalReset / client raises its flag-->  every wait fails (2)
//     Connect: server flag 1 -> wait for client flag 1 (bounded) ->
//              server flag 0, owner B := client, owner A := server,
//              client flag 0 (releases the client)
//
// A wait ends with status 2 while our flag is raised or the client's flag is
// 1, so a reset on either side drives both back into Connect.
//
// Doorbells (qxdoorbell.h, two in the window's unused bytes 1200-1215): every
// store of a header word rings the engine's waits on it after the store, and
// every wait here takes its ticket before it reads the words, then waits for
// a ring bounded by the interval it polls at (1 ms for a ring, 10 ms in
// Connect). An engine without doorbells is still seen at those intervals.
// A ring wait spins briefly before it sleeps (QxDoorbell::Await): to the
// spin limit inside a message, whose next turn the engine is already
// writing or reading, elsewhere as long as this thread's recent rings took;
// between request batches the first batch after a quiet spell is not
// counted (kQxSpinBurst), so that the spin stays for the batches after it.
#include "hostproxy/channel.h"

#include <sched.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "hostproxy/trace.h"
#include "qxproxycrc.h"

namespace hostproxy {

namespace {

uint32_t Round4(uint32_t n) {
    return (n + 3) & ~3u;
}

using Clock = std::chrono::steady_clock;

int64_t ElapsedMs(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

uint32_t ChannelCrc(const void* data, size_t n, uint32_t crc, bool finish) {
    crc = data ? qxcrc::Update(crc, data, n) : qxcrc::UpdateZeros(crc, n);
    return finish ? ~crc : crc;
}

ServerChannel::ServerChannel(uint8_t* window, uint32_t windowSize, int32_t waitTimeoutMs, int32_t connectTimeoutMs,
                             const std::atomic<bool>* abort, bool doorbell)
    : mWin(window), mWinSize(windowSize), mRing(RingSize(windowSize)), mWaitTimeout(waitTimeoutMs),
      mConnectTimeout(connectTimeoutMs), mAbort(abort), mReadStart(kOffRingA + mRing), mWriteStart(kOffRingA),
      mReadPos(mReadStart), mWritePos(mWriteStart) {
    static_assert(kQxDoorbellWindowStart >= kOffOwnerB + 4 && kQxDoorbellWindowEnd <= kOffRingA,
                  "the doorbells lie between the header words and ring A");
    for (uint32_t ring = 0; ring < 2; ++ring)
        for (uint32_t side = 0; side < 2; ++side)
            mBells[ring][side] =
                QxDoorbell(reinterpret_cast<uint32_t*>(window + QxDoorbellOffset(ring, side)), true, doorbell);
    Trace(2, "server channel: window %08x, ring %08x, read head %08x, write head %08x\n", mWinSize, mRing, mReadStart,
          mWriteStart);
}

uint32_t ServerChannel::LoadWord(uint32_t off) const {
    return __atomic_load_n(reinterpret_cast<const uint32_t*>(mWin + off), __ATOMIC_ACQUIRE);
}

void ServerChannel::StoreWord(uint32_t off, uint32_t v) {
    __atomic_store_n(reinterpret_cast<uint32_t*>(mWin + off), v, __ATOMIC_RELEASE);
    // A ring handed over wakes the side that receives it; a connect flag,
    // every wait.
    if (off == kOffOwnerA || off == kOffOwnerB)
        mBells[off == kOffOwnerA ? 0 : 1][v & 1].Ring();
    else
        RingDoorbells();
}

void ServerChannel::RingDoorbells() const {
    for (const auto& ring : mBells)
        for (const QxDoorbell& bell : ring)
            bell.Ring();
}

void ServerChannel::Pause(const QxDoorbell& bell, uint32_t ticket, int ms, uint32_t site) {
    if (!bell.Await(ticket, ms, site)) SleepMs(ms);
}

void ServerChannel::Doze(const QxDoorbell& bell, uint32_t ticket, int ms) {
    if (!bell.Wait(ticket, ms)) SleepMs(ms);
}

void ServerChannel::Connect(int32_t& status) {
    auto start = Clock::now();
    Trace(2, "Server Connecting\n");
    StoreWord(kOffServerConnect, 1);
    for (;;) {
        uint32_t ticket = mBells[1][kSideServer].Ticket();
        if (LoadWord(kOffClientConnect) != 0) break;
        // A stop request must not complete the handshake: we report it as a
        // timeout rather than granting a connection nobody will serve.
        if (Aborted() || ElapsedMs(start) > mConnectTimeout) {
            status = kStatusTimeout;
            return;
        }
        Doze(mBells[1][kSideServer], ticket, 10);
    }
    if (status != kStatusOk) return;
    StoreWord(kOffServerConnect, 0);
    StoreWord(kOffOwnerB, kSideClient);
    StoreWord(kOffOwnerA, kSideServer);
    mReadPos = mReadStart;
    mWritePos = mWriteStart;
    StoreWord(kOffClientConnect, 0);
    Trace(2, "Server Done Connecting\n");
}

void ServerChannel::SignalReset() {
    StoreWord(kOffServerConnect, 1);
}

void ServerChannel::WaitRing(int32_t& status, uint32_t ownerOff, int32_t timeoutMs, uint32_t site) {
    auto start = Clock::now();
    const QxDoorbell& bell = mBells[ownerOff == kOffOwnerA ? 0 : 1][kSideServer];
    for (;;) {
        uint32_t ticket = bell.Ticket(); // before the words are read
        if (Aborted()) {
            if (status == kStatusOk) status = kStatusTimeout;
            return;
        }
        if (LoadWord(kOffServerConnect) != 0 || LoadWord(kOffClientConnect) == 1) {
            status = kStatusReset;
            return;
        }
        if (LoadWord(ownerOff) == kSideServer) return;
        if (timeoutMs != -1 && ElapsedMs(start) >= timeoutMs) {
            status = kStatusTimeout;
            return;
        }
        // Between batches, after a readiness report: a request is due.
        if (ownerOff == kOffOwnerB && site == kQxSpinBurst && mRequestDue.exchange(false, std::memory_order_acq_rel)) {
            const uint32_t caught = qxdoorbell::SpinCatches();
            Pause(bell, ticket, 1, kQxSpinAnswerDue);
            // Whether waking this thread for it pays (ExpectRequest).
            if (qxdoorbell::SpinCatches() != caught)
                mDueMisses.store(0, std::memory_order_relaxed);
            else if (mDueMisses.load(std::memory_order_relaxed) < kDueMissesToStop)
                mDueMisses.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        Pause(bell, ticket, 1, site);
    }
}

void ServerChannel::ExpectRequest() {
    if (!Doorbell()) return;
    mRequestDue.store(true, std::memory_order_release);
    // Waking the reader pays only while its spins catch the requests: after
    // a few that did not (an engine slow to follow readiness, a loaded
    // machine) only one expectation in kDueProbeEvery wakes it, and a catch
    // brings the wakes back. An awake reader takes the flag at its next wait.
    if (mDueMisses.load(std::memory_order_relaxed) >= kDueMissesToStop &&
        (mDueProbe.fetch_add(1, std::memory_order_relaxed) + 1) % kDueProbeEvery != 0)
        return;
    // A ring that is not a hand-over: the reader looks at ring B's owner
    // word again, finds it still the engine's and waits again, now spinning.
    mBells[1][kSideServer].Ring();
}

bool ServerChannel::SpinForWriteRing() {
    if (WriteRingFree()) return true;
    if (!qxdoorbell::SpinPossible()) return false;
    // Per thread: the reader and the I/O thread learn apart.
    qxdoorbell::SpinSite& site = qxdoorbell::SiteFor(reinterpret_cast<const char*>(this) + 1);
    const uint64_t budget = qxdoorbell::SpinBudget(site, false);
    if (budget == 0) return false;
    const uint64_t start = qxdoorbell::NowNs();
    uint64_t nextYield = kQxDoorbellSpinYieldNs;
    for (uint32_t turn = 1;; ++turn) {
        if (WriteRingFree()) {
            qxdoorbell::LearnCaught(site, qxdoorbell::NowNs() - start);
            return true;
        }
        qxdoorbell::CpuRelax();
        if (turn % 8 != 0) continue;
        const uint64_t spun = qxdoorbell::NowNs() - start;
        if (spun >= budget || Aborted()) {
            qxdoorbell::LearnSlept(site, qxdoorbell::kSleptCapNs);
            return false;
        }
        if (spun >= nextYield) {
            sched_yield();
            nextYield = spun + kQxDoorbellSpinYieldNs;
        }
    }
}

void ServerChannel::BeginRead(int32_t& status) {
    BeginReadFor(status, mWaitTimeout);
}

void ServerChannel::BeginReadFor(int32_t& status, int32_t timeoutMs) {
    // Between request batches: the engine's requests come in bursts (a get
    // is a recv and a send within microseconds) with quiet spells between.
    WaitRing(status, kOffOwnerB, timeoutMs, kQxSpinBurst);
    mReadPos = mReadStart;
}

void ServerChannel::EndRead() {
    StoreWord(kOffOwnerB, kSideClient);
}

void ServerChannel::BeginWrite(int32_t& status) {
    WaitRing(status, kOffOwnerA, mWaitTimeout);
    mWritePos = mWriteStart;
}

void ServerChannel::EndWrite() {
    StoreWord(kOffOwnerA, kSideClient);
}

void ServerChannel::AwaitWriteRing(int32_t& status, int32_t timeoutMs) {
    WaitRing(status, kOffOwnerA, timeoutMs);
}

void ServerChannel::CutShortByAbort(int32_t& status) const {
    // The loops end at the abort without a status, as a wait does not: a
    // message cut short must not look whole, or its end would hand the ring
    // over (a reply batch the engine takes for one, request bytes taken for
    // read), and a read's CRC would be checked against bytes never read.
    if (status == kStatusOk && Aborted()) status = kStatusTimeout;
}

void ServerChannel::RawWrite(int32_t& status, const uint8_t* src, uint32_t n, uint32_t zeros, uint32_t* crc) {
    // What the ring holds whose CRC is not folded yet: source bytes, then
    // zeros.
    const uint8_t* unfolded = src;
    uint32_t unfoldedN = 0, unfoldedZeros = 0;
    auto fold = [&] {
        if (crc && unfoldedN + unfoldedZeros > 0)
            *crc = ChannelCrc(nullptr, unfoldedZeros, ChannelCrc(unfolded, unfoldedN, *crc, false), false);
        unfoldedN = unfoldedZeros = 0;
    };
    while (!Aborted() && status == kStatusOk && n + zeros > 0) {
        uint32_t avail = mWriteStart + mRing - mWritePos;
        if (avail == 0) {
            // Ring full: hand it to the client and continue at its start
            // once it comes back; the CRC of what it holds is folded while
            // the client takes it.
            StoreWord(kOffOwnerA, kSideClient);
            fold();
            WaitRing(status, kOffOwnerA, mWaitTimeout, kQxSpinPeerBusy);
            mWritePos = mWriteStart;
            avail = mRing;
            if (status == kStatusTimeout && !Aborted())
                Trace(0, "the engine did not take a reply ring for %d ms\n", mWaitTimeout);
            if (status != kStatusOk) break;
        }
        // The source's n bytes first (zeros for a null source), then the
        // zeros; padding only after the last byte.
        uint8_t* dst = mWin + mWritePos;
        uint32_t piece = n + zeros < avail ? n + zeros : avail;
        uint32_t fromSrc = n < piece ? n : piece;
        if (src && fromSrc)
            memcpy(dst, src, fromSrc);
        else
            memset(dst, 0, fromSrc);
        memset(dst + fromSrc, 0, piece - fromSrc);
        uint32_t padded = Round4(piece);
        memset(dst + piece, 0, padded - piece);
        mWritePos += padded;
        if (unfoldedN + unfoldedZeros == 0) unfolded = src;
        unfoldedN += fromSrc;
        unfoldedZeros += piece - fromSrc;
        if (src) src += fromSrc;
        n -= fromSrc;
        zeros -= piece - fromSrc;
    }
    fold();
    CutShortByAbort(status);
}

void ServerChannel::RawRead(int32_t& status, uint8_t* dst, uint32_t n, uint32_t* crc, std::vector<uint8_t>* into) {
    // Bytes taken whose CRC is not folded yet.
    const uint8_t* unfolded = dst;
    uint32_t unfoldedN = 0;
    auto fold = [&] {
        if (crc && (dst || into) && unfoldedN > 0) *crc = ChannelCrc(unfolded, unfoldedN, *crc, false);
        unfoldedN = 0;
    };
    while (!Aborted() && status == kStatusOk && n > 0) {
        uint32_t avail = mReadStart + mRing - mReadPos;
        if (avail == 0) {
            // Handed back first: the client fills it again while the CRC of
            // what it held is folded.
            StoreWord(kOffOwnerB, kSideClient);
            fold();
            WaitRing(status, kOffOwnerB, mWaitTimeout, kQxSpinPeerBusy);
            mReadPos = mReadStart;
            avail = mRing;
            if (status == kStatusTimeout && !Aborted())
                Trace(0, "the engine stopped in the middle of a message for %d ms\n", mWaitTimeout);
            if (status != kStatusOk) break;
        }
        uint32_t piece = n < avail ? n : avail;
        if (dst) {
            memcpy(dst, mWin + mReadPos, piece);
            if (unfoldedN == 0) unfolded = dst;
            unfoldedN += piece;
            dst += piece;
        } else if (into) {
            const uint8_t* from = mWin + mReadPos;
            into->insert(into->end(), from, from + piece);
            if (unfoldedN == 0) unfolded = into->data() + into->size() - piece;
            unfoldedN += piece;
        }
        mReadPos += Round4(piece);
        n -= piece;
    }
    fold();
    CutShortByAbort(status);
}

void ServerChannel::WriteFramed(int32_t& status, const void* src, uint32_t n, uint32_t zeros) {
    if (n + zeros == 0) return;
    uint32_t running = 0xFFFFFFFFu;
    RawWrite(status, static_cast<const uint8_t*>(src), n, zeros, &running);
    uint32_t crc = ~running;
    if (mCorruptNextCrc.exchange(false, std::memory_order_relaxed)) crc = ~crc;
    uint8_t word[4];
    PutLE32(word, crc);
    RawWrite(status, word, 4, 0);
}

void ServerChannel::WriteWord(int32_t& status, uint32_t v) {
    uint8_t word[4];
    PutLE32(word, v);
    // Most of a message is words: one with its CRC that fits in what is left
    // of the ring goes in at once, as WriteFramed would put it there.
    if (status == kStatusOk && !Aborted() && mWriteStart + mRing - mWritePos >= 8) {
        uint32_t crc = ChannelCrc(word, 4, 0xFFFFFFFFu, true);
        if (mCorruptNextCrc.exchange(false, std::memory_order_relaxed)) crc = ~crc;
        uint8_t* dst = mWin + mWritePos;
        memcpy(dst, word, 4);
        PutLE32(dst + 4, crc);
        mWritePos += 8;
        CutShortByAbort(status);
        return;
    }
    WriteFramed(status, word, 4);
}

void ServerChannel::ReadFramed(int32_t& status, void* dst, uint32_t n) {
    ReadPiece(status, static_cast<uint8_t*>(dst), n, nullptr);
}

void ServerChannel::ReadFramedInto(int32_t& status, std::vector<uint8_t>& out, uint32_t n) {
    out.clear();
    out.reserve(n);
    ReadPiece(status, nullptr, n, &out);
}

void ServerChannel::ReadPiece(int32_t& status, uint8_t* dst, uint32_t n, std::vector<uint8_t>* into) {
    if (n == 0) return;
    uint32_t running = 0xFFFFFFFFu;
    RawRead(status, dst, n, &running, into);
    uint8_t word[4] = {};
    RawRead(status, word, 4);
    if ((dst || into) && status == kStatusOk) CheckCrc(status, ~running, GetLE32(word));
}

void ServerChannel::CheckCrc(int32_t& status, uint32_t computed, uint32_t received) {
    if (computed != received) {
        Trace(0, "CRC Mismatch (0x%08x vs 0x%08x)\n", computed, received);
        status = kStatusReset;
    }
}

uint32_t ServerChannel::ReadWord(int32_t& status) {
    uint8_t word[4] = {};
    // A word and its CRC still in the ring are taken at once, as ReadPiece
    // would take them.
    if (status == kStatusOk && !Aborted() && mReadStart + mRing - mReadPos >= 8) {
        const uint8_t* src = mWin + mReadPos;
        memcpy(word, src, 4);
        const uint32_t received = GetLE32(src + 4);
        mReadPos += 8;
        CutShortByAbort(status);
        if (status == kStatusOk) CheckCrc(status, ChannelCrc(word, 4, 0xFFFFFFFFu, true), received);
        return status == kStatusOk ? GetLE32(word) : 0;
    }
    ReadFramed(status, word, 4);
    return status == kStatusOk ? GetLE32(word) : 0;
}

} // namespace hostproxy
