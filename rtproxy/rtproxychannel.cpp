// RT proxy channel: the framed stream over the shared-memory window.
//
// Owns nothing but its own positions: the window belongs to the platform
// (platform/physmem.h) and is shared with the host side. Each side has at most
// one reading and one writing thread on a channel; reading and writing keep
// separate rings and positions, so the channel takes no lock. The only
// synchronisation with the peer is the four header words:
//
//   1. A ring's owner word names the side that may use the ring now. It is
//      stored (release) only after the last byte of the ring's data and loaded
//      (acquire) before the first byte is read, so the data is visible to the
//      new owner.
//   2. While any connect flag is raised every ring wait of both sides fails
//      with status 2; the server's connect procedure lowers both flags (the
//      client's last) and hands ring B to the client, ring A to the server.
//   3. Every store of a header word rings the doorbell of the waits that
//      watch it (qxdoorbell.h: a ring's owner word the doorbell of the side
//      it is handed to, a connect flag all four), after the store. Every wait takes its ticket before it looks at the
//      words and waits for a ring at most as long as it would have slept, so
//      a peer without doorbells is still polled at the same intervals. A ring
//      wait spins briefly before it sleeps (QxDoorbell::Await): to the spin
//      limit inside a message, whose next turn the peer is already writing
//      or reading, elsewhere as long as this thread's recent rings took.
//
// Connection as one side sees it:
//
//     [connecting] --server grants--> [connected] --flag raised / CRC error--> [reset]
//          ^                                                                    |
//          +------------------------------ Connect() ---------------------------+
//
// Whom it calls: platform clock and Sleep, the doorbells' futex; ProxyTrace
// prints with printf.

#include "rtproxy/rtproxychannel.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/clock.h"
#include "platform/threads.h"
#include "qxproxycrc.h"

namespace {

constexpr uInt32 RoundUp4(uInt32 n) {
    return (n + 3u) & ~3u;
}

bool Aborted(RTProxyAbort* abort) {
    return abort && abort->load(std::memory_order_acquire) != 0;
}

void PutLE32(uInt8* p, uInt32 v) {
    p[0] = uInt8(v);
    p[1] = uInt8(v >> 8);
    p[2] = uInt8(v >> 16);
    p[3] = uInt8(v >> 24);
}

uInt32 GetLE32(const uInt8* p) {
    return uInt32(p[0]) | uInt32(p[1]) << 8 | uInt32(p[2]) << 16 | uInt32(p[3]) << 24;
}

} // namespace

void ProxyTrace(int32 level, const char* format, ...) {
    if (level != 0 || !format) return;
    char buf[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(buf, sizeof(buf), format, args); // cuts at 1023 characters and terminates
    va_end(args);
    // The console directly: a debug report would travel through the proxy
    // again and could recurse into the very connection being traced.
    printf("%s", buf);
    fflush(stdout);
}

uInt32 RTProxyCrc(const void* data, size_t n) {
    return ~qxcrc::Update(0xFFFFFFFFu, data, n);
}

// ---- RTProxyStream ----------------------------------------------------------

RTProxyStream::RTProxyStream(int32 side, int32 timeoutMs, const char* name)
    : mSide(side), mTimeout(timeoutMs), mName(nullptr) {
    if (!name) name = "";
    size_t len = strlen(name);
    mName = new (std::nothrow) char[len + 1];
    if (mName) memcpy(mName, name, len + 1);
}

RTProxyStream::~RTProxyStream() {
    delete[] mName;
}

void RTProxyStream::Connect(int32* status, RTProxyAbort* abort) {
    ChanConnect(status, abort);
}

void RTProxyStream::SignalReset(int32* status, RTProxyAbort* abort) {
    ChanSignalReset(status, abort);
}

void RTProxyStream::BeginRead(int32* status, RTProxyAbort* abort) {
    ChanBeginRead(status, abort);
}

void RTProxyStream::EndRead(int32* status, RTProxyAbort* abort) {
    ChanEndRead(status, abort);
}

void RTProxyStream::BeginWrite(int32* status, RTProxyAbort* abort) {
    ChanBeginWrite(status, abort);
}

void RTProxyStream::EndWrite(int32* status, RTProxyAbort* abort) {
    ChanEndWrite(status, abort);
}

int32 RTProxyStream::Hook1(int32* status, RTProxyAbort* abort) {
    return Hook1Body(status, abort);
}

void RTProxyStream::Hook2() {
    Hook2Body();
}

uInt8 RTProxyStream::IsUp() {
    return mUp.load(std::memory_order_acquire);
}

void RTProxyStream::SetUp(uInt8 up) {
    mUp.store(up, std::memory_order_release);
}

void RTProxyStream::FoldPieceCrc(PieceCrc* crc, const uInt8* p, uInt32 n) {
    if (!crc || n == 0) return;
    crc->running = p ? qxcrc::Update(crc->running, p, n) : qxcrc::UpdateZeros(crc->running, n);
    crc->folded += n;
}

void RTProxyStream::WriteFramed(int32* status, const void* src, uInt32 n, uInt32* counter, uInt8 measureOnly,
                                RTProxyAbort* abort) {
    if (!abort && mHalt) {
        RTProxyStream::WriteFramed(status, src, n, counter, measureOnly, mHalt);
        if (Aborted(mHalt) && *status == kRTProxyOK) *status = kRTProxyReset;
        return;
    }
    if (*status != kRTProxyOK || Aborted(abort)) return;
    if (!measureOnly && n > 0) {
        const uInt8* p = static_cast<const uInt8*>(src);
        PieceCrc crc;
        mWriteCrc = &crc;
        RawWrite(status, src, n, abort);
        mWriteCrc = nullptr;
        if (*status == kRTProxyOK && !Aborted(abort)) {
            if (crc.folded < n) FoldPieceCrc(&crc, p ? p + crc.folded : nullptr, n - crc.folded);
            uInt8 crcBytes[4];
            PutLE32(crcBytes, ~crc.running);
            RawWrite(status, crcBytes, 4, abort);
        }
    }
    if (counter) *counter += n;
}

// The trace texts of the channel ("%08.08x") carry a zero flag that a
// precision overrides; they are kept as the host side's logs know them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"

void RTProxyStream::ReadFramed(int32* status, void* dst, uInt32 n, RTProxyAbort* abort) {
    if (!abort && mHalt) {
        RTProxyStream::ReadFramed(status, dst, n, mHalt);
        if (Aborted(mHalt) && *status == kRTProxyOK) *status = kRTProxyReset;
        return;
    }
    if (*status != kRTProxyOK || Aborted(abort) || n == 0) return;
    uInt8 crcBytes[4] = {};
    PieceCrc crc;
    mReadCrc = dst ? &crc : nullptr;
    RawRead(status, dst, n, abort);
    mReadCrc = nullptr;
    RawRead(status, crcBytes, 4, abort);
    if (!dst || *status != kRTProxyOK || Aborted(abort)) return;
    if (crc.folded < n) FoldPieceCrc(&crc, static_cast<const uInt8*>(dst) + crc.folded, n - crc.folded);
    CheckCrc(status, ~crc.running, GetLE32(crcBytes));
}

void RTProxyStream::CheckCrc(int32* status, uInt32 computed, uInt32 received) const {
    if (computed != received) {
        ProxyTrace(2, "%s: CRC Mismatch (0x%08.08x vs 0x%08.08x)\n", mName, computed, received);
        *status = kRTProxyReset;
    }
}

#pragma GCC diagnostic pop

void RTProxyStream::WriteU32(int32* status, uInt32 v, uInt32* counter, uInt8 measureOnly, RTProxyAbort* abort) {
    uInt8 b[4];
    PutLE32(b, v);
    // Most of a message is words: one that fits with its CRC in what is left
    // of the ring goes in at once, as WriteFramed would put it there (the
    // halt byte, when no abort byte is given, as there).
    RTProxyAbort* stop = abort ? abort : mHalt;
    if (!measureOnly && *status == kRTProxyOK && !Aborted(stop) && PutWordInRing(b, ~qxcrc::Update(~0u, b, 4))) {
        if (!abort && Aborted(mHalt)) *status = kRTProxyReset;
        if (counter) *counter += 4;
        return;
    }
    WriteFramed(status, b, 4, counter, measureOnly, abort);
}

uInt32 RTProxyStream::ReadU32(int32* status, RTProxyAbort* abort) {
    uInt8 b[4] = {};
    // A word and its CRC still in the ring are taken at once, as ReadFramed
    // would take them.
    RTProxyAbort* stop = abort ? abort : mHalt;
    uInt32 received = 0;
    if (*status == kRTProxyOK && !Aborted(stop) && TakeWordFromRing(b, &received)) {
        if (Aborted(stop)) {
            if (!abort) *status = kRTProxyReset;
        } else {
            CheckCrc(status, ~qxcrc::Update(~0u, b, 4), received);
        }
        return *status == kRTProxyOK ? GetLE32(b) : 0;
    }
    ReadFramed(status, b, 4, abort);
    return *status == kRTProxyOK ? GetLE32(b) : 0;
}

// ---- RTProxyChannel ---------------------------------------------------------

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"

RTProxyChannel* RTProxyChannel::Create(int32 side, int32 timeoutMs, void* window, uInt32 windowSize, const char* name,
                                       int32 connectMs) {
    if (!window || RTProxyRingSize(windowSize) == 0 || (side != kRTProxyClientSide && side != kRTProxyServerSide))
        return nullptr;
    if (reinterpret_cast<uintptr_t>(window) % 4 != 0) return nullptr; // the header words are atomics
    if (connectMs < 0) connectMs = side == kRTProxyServerSide ? kRTProxyServerConnectMs : kRTProxyClientConnectMs;
    RTProxyChannel* ch = new (std::nothrow) RTProxyChannel(side, timeoutMs, window, windowSize, name, connectMs);
    if (ch && !ch->Valid()) {
        delete ch;
        return nullptr;
    }
    if (!ch) return nullptr;
    ProxyTrace(2, "%s: Comm side:         %08.08x\n", ch->mName, unsigned(side));
    ProxyTrace(2, "%s: Window size:       %08.08x\n", ch->mName, unsigned(windowSize));
    ProxyTrace(2, "%s: Data segment size: %08.08x\n", ch->mName, unsigned(ch->mRingSize));
    ProxyTrace(2, "%s: Read head:         %08.08x\n", ch->mName, unsigned(ch->mReadRing - ch->mWindow));
    ProxyTrace(2, "%s: Write head:        %08.08x\n", ch->mName, unsigned(ch->mWriteRing - ch->mWindow));
    return ch;
}

#pragma GCC diagnostic pop

RTProxyChannel::RTProxyChannel(int32 side, int32 timeoutMs, void* window, uInt32 windowSize, const char* name,
                               int32 connectMs)
    : RTProxyStream(side, timeoutMs, name), mWindow(static_cast<uInt8*>(window)), mWindowSize(windowSize),
      mRingSize(RTProxyRingSize(windowSize)), mConnectMs(connectMs) {
    static_assert(kQxDoorbellWindowStart >= kRTProxyOwnerBOffset + 4 && kQxDoorbellWindowEnd <= kRTProxyRingAOffset,
                  "the doorbells lie between the header words and ring A");
    SetDoorbell(true);
    uInt8* ringA = mWindow + kRTProxyRingAOffset;
    uInt8* ringB = ringA + mRingSize;
    mReadRing = side == kRTProxyServerSide ? ringB : ringA;
    mWriteRing = side == kRTProxyServerSide ? ringA : ringB;
    mReadPos = 0;
    mWritePos = 0;
}

uInt32 RTProxyChannel::Load(uInt32 offset) const {
    return std::atomic_ref<uInt32>(*Word(offset)).load(std::memory_order_acquire);
}

void RTProxyChannel::Store(uInt32 offset, uInt32 v) const {
    std::atomic_ref<uInt32>(*Word(offset)).store(v, std::memory_order_release);
    // Invariant 3: a ring handed over wakes the side that receives it; a
    // connect flag, every wait.
    if (offset == kRTProxyOwnerAOffset || offset == kRTProxyOwnerBOffset)
        mBells[offset == kRTProxyOwnerAOffset ? 0 : 1][v & 1].Ring();
    else
        RingDoorbells();
}

void RTProxyChannel::SetDoorbell(bool on) {
    for (uInt32 ring = 0; ring < 2; ++ring)
        for (uInt32 side = 0; side < 2; ++side)
            mBells[ring][side] = QxDoorbell(Word(QxDoorbellOffset(ring, side)), true, on);
}

void RTProxyChannel::RingDoorbells() const {
    for (const auto& ring : mBells)
        for (const QxDoorbell& bell : ring)
            bell.Ring();
}

void RTProxyChannel::Pause(const QxDoorbell& bell, uInt32 ticket, int32 ms, uint32_t site) {
    if (!bell.Await(ticket, ms, site)) pl::Sleep(pl::DWORD(ms));
}

void RTProxyChannel::Doze(const QxDoorbell& bell, uInt32 ticket, int32 ms) {
    if (!bell.Wait(ticket, ms)) pl::Sleep(pl::DWORD(ms));
}

void RTProxyChannel::WaitForRing(int32* status, uInt32 ownerOffset, RTProxyAbort* abort, uint32_t site) {
    pl::DWORD start = pl::GetTickCount();
    const QxDoorbell& bell = BellFor(ownerOffset);
    const int32 limit = mWaitLimit.load(std::memory_order_acquire);
    const int32 timeout = limit != -1 ? limit : mTimeout;
    for (;;) {
        uInt32 ticket = bell.Ticket(); // invariant 3: before the words are read
        if (Aborted(abort)) return;
        if (Load(OwnFlag()) != 0 || Load(PeerFlag()) == 1) {
            *status = kRTProxyReset;
            return;
        }
        if (Load(ownerOffset) == uInt32(mSide)) return;
        if (timeout != -1 && pl::GetTickCount() - start >= uInt32(timeout)) {
            *status = kRTProxyTimeout;
            return;
        }
        Pause(bell, ticket, 1, site);
    }
}

void RTProxyChannel::ChanConnect(int32* status, RTProxyAbort* abort) {
    pl::DWORD start = pl::GetTickCount();
    if (mSide == kRTProxyClientSide) {
        ProxyTrace(2, "%s: Client connecting\n", mName);
        Store(kRTProxyClientConnectOffset, 1);
        for (;;) {
            const QxDoorbell& bell = BellFor(kRTProxyOwnerAOffset);
            uInt32 ticket = bell.Ticket();
            if (Load(kRTProxyClientConnectOffset) != 1) break;
            if (Aborted(abort)) break;
            Doze(bell, ticket, 10);
            if (pl::GetTickCount() - start > uInt32(mConnectMs)) {
                *status = kRTProxyTimeout;
                break;
            }
        }
        mReadPos = 0;
        mWritePos = 0;
        ProxyTrace(2, "%s: Client Done connecting\n", mName);
        return;
    }
    ProxyTrace(2, "%s: Server Connecting\n", mName);
    Store(kRTProxyServerConnectOffset, 1);
    for (;;) {
        const QxDoorbell& bell = BellFor(kRTProxyOwnerBOffset);
        uInt32 ticket = bell.Ticket();
        if (Load(kRTProxyClientConnectOffset) != 0) break;
        // An aborted server grants nothing: the client must not believe a
        // server is there.
        if (Aborted(abort)) return;
        Doze(bell, ticket, 10);
        if (pl::GetTickCount() - start > uInt32(mConnectMs)) {
            *status = kRTProxyTimeout;
            break;
        }
    }
    if (*status != kRTProxyOK) return;
    mReadPos = 0;
    mWritePos = 0;
    Store(kRTProxyServerConnectOffset, 0);
    Store(kRTProxyOwnerBOffset, kRTProxyClientSide);
    Store(kRTProxyOwnerAOffset, kRTProxyServerSide);
    Store(kRTProxyClientConnectOffset, 0); // last: releases the client
    ProxyTrace(2, "%s: Server Done Connecting\n", mName);
}

void RTProxyChannel::WithdrawConnect() const {
    uInt32 raised = 1;
    if (std::atomic_ref<uInt32>(*Word(kRTProxyClientConnectOffset))
            .compare_exchange_strong(raised, 0, std::memory_order_acq_rel))
        RingDoorbells();
}

void RTProxyChannel::ChanSignalReset(int32*, RTProxyAbort*) {
    Store(OwnFlag(), 1);
}

void RTProxyChannel::ChanBeginRead(int32* status, RTProxyAbort* abort) {
    WaitForRing(status, ReadOwner(), abort);
    mReadPos = 0;
}

void RTProxyChannel::ChanBeginWrite(int32* status, RTProxyAbort* abort) {
    WaitForRing(status, WriteOwner(), abort);
    mWritePos = 0;
}

void RTProxyChannel::ChanEndRead(int32*, RTProxyAbort*) {
    Store(ReadOwner(), uInt32(Peer()));
}

void RTProxyChannel::ChanEndWrite(int32*, RTProxyAbort*) {
    Store(WriteOwner(), uInt32(Peer()));
}

void RTProxyChannel::RawWrite(int32* status, const void* src, uInt32 n, RTProxyAbort* abort) {
    const uInt8* p = static_cast<const uInt8*>(src);
    // Bytes in the ring whose CRC is not folded yet (mWriteCrc).
    const uInt8* unfolded = p;
    uInt32 unfoldedN = 0;
    while (!Aborted(abort) && *status == kRTProxyOK && n > 0) {
        uInt32 available = mRingSize - mWritePos;
        if (available == 0) {
            // The ring is full: hand it to the reader and continue at its
            // start once it comes back; the CRC of what it holds is folded
            // while the reader takes it.
            Store(WriteOwner(), uInt32(Peer()));
            FoldPieceCrc(mWriteCrc, unfolded, unfoldedN);
            unfoldedN = 0;
            WaitForRing(status, WriteOwner(), abort, kQxSpinPeerBusy);
            mWritePos = 0;
            available = mRingSize;
        }
        if (*status != kRTProxyOK || Aborted(abort)) break;
        uInt32 piece = n < available ? n : available;
        uInt8* at = mWriteRing + mWritePos;
        uInt32 whole = piece & ~3u;
        if (p)
            memcpy(at, p, whole);
        else
            memset(at, 0, whole);
        if (piece != whole) {
            // The tail goes into a zero-filled word: padding is always zero.
            uInt8 last[4] = {};
            if (p) memcpy(last, p + whole, piece - whole);
            memcpy(at + whole, last, 4);
        }
        if (unfoldedN == 0) unfolded = p;
        unfoldedN += piece;
        mWritePos += RoundUp4(piece);
        if (p) p += piece;
        n = piece == n ? 0 : n - RoundUp4(piece);
    }
    FoldPieceCrc(mWriteCrc, unfolded, unfoldedN);
}

void RTProxyChannel::RawRead(int32* status, void* dst, uInt32 n, RTProxyAbort* abort) {
    uInt8* p = static_cast<uInt8*>(dst);
    // Bytes taken from the ring whose CRC is not folded yet (mReadCrc).
    const uInt8* unfolded = p;
    uInt32 unfoldedN = 0;
    while (!Aborted(abort) && *status == kRTProxyOK && n > 0) {
        uInt32 available = mRingSize - mReadPos;
        if (available == 0) {
            // Handed back first: the writer fills it again while the CRC of
            // what it held is folded.
            Store(ReadOwner(), uInt32(Peer()));
            if (p) FoldPieceCrc(mReadCrc, unfolded, unfoldedN);
            unfoldedN = 0;
            WaitForRing(status, ReadOwner(), abort, kQxSpinPeerBusy);
            mReadPos = 0;
            available = mRingSize;
        }
        if (*status != kRTProxyOK || Aborted(abort)) break;
        uInt32 piece = n < available ? n : available;
        if (p) {
            memcpy(p, mReadRing + mReadPos, piece);
            if (unfoldedN == 0) unfolded = p;
            unfoldedN += piece;
            p += piece;
        }
        mReadPos += RoundUp4(piece);
        n = piece == n ? 0 : n - RoundUp4(piece);
    }
    if (p) FoldPieceCrc(mReadCrc, unfolded, unfoldedN);
}

bool RTProxyChannel::PutWordInRing(const uInt8 word[4], uInt32 crc) {
    if (mRingSize - mWritePos < 8) return false;
    uInt8* at = mWriteRing + mWritePos;
    memcpy(at, word, 4);
    PutLE32(at + 4, crc);
    mWritePos += 8;
    return true;
}

bool RTProxyChannel::TakeWordFromRing(uInt8 word[4], uInt32* crc) {
    if (mRingSize - mReadPos < 8) return false;
    const uInt8* at = mReadRing + mReadPos;
    memcpy(word, at, 4);
    *crc = GetLE32(at + 4);
    mReadPos += 8;
    return true;
}

int32 RTProxyChannel::Hook1Body(int32*, RTProxyAbort*) {
    return 0;
}

void RTProxyChannel::Hook2Body() {}
