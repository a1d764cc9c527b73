// The RT proxy channel: the shared-memory window between the engine (client,
// side 0) and the host-side proxy (server, side 1), its two rings passed back
// and forth by owner words, and the framed stream on top (every piece of data
// followed by its CRC-32). The class serves both sides.
//
// Window layout (offsets in bytes, words 32-bit little-endian, S the ring size):
//     1184 server-connect flag      1188 client-connect flag
//     1192 owner of ring A          1196 owner of ring B
//     1248 ring A (server writes)   1248 + S ring B (client writes)
// S = ((window size - 2272) rounded down to a multiple of 8) / 2, 15248 for
// the 0x8000-byte window. Between the header words and ring A (1200-1215)
// lie the four doorbells of qxdoorbell.h, which wake the peer's waits.
#pragma once

#include <atomic>

#include "qxdoorbell.h"
#include "qxtypes.h"

// Statuses of every channel operation.
enum : int32 {
    kRTProxyOK = 0,
    kRTProxyFatal = 1,   // version mismatch, socket table not lockable
    kRTProxyReset = 2,   // a connect flag is raised, CRC or sequence mismatch
    kRTProxyTimeout = 3, // no peer within the time limit
};

enum : int32 {
    kRTProxyClientSide = 0,
    kRTProxyServerSide = 1,
};

constexpr uInt32 kRTProxyServerConnectOffset = 1184;
constexpr uInt32 kRTProxyClientConnectOffset = 1188;
constexpr uInt32 kRTProxyOwnerAOffset = 1192;
constexpr uInt32 kRTProxyOwnerBOffset = 1196;
constexpr uInt32 kRTProxyRingAOffset = 1248;
constexpr uInt32 kRTProxyReservedBytes = 2272; // header area plus the unused tail
constexpr uInt32 kRTProxyWindowAddr = 0xD0000;
constexpr uInt32 kRTProxyWindowSize = 0x8000;

// The ring size for a window; 0 when the window is too small for two rings.
constexpr uInt32 RTProxyRingSize(uInt32 windowSize) {
    return windowSize < kRTProxyReservedBytes + 8 ? 0 : ((windowSize - kRTProxyReservedBytes) & ~7u) / 2;
}
static_assert(RTProxyRingSize(kRTProxyWindowSize) == 15248);

// Default connect limits: the client waits 10 s for a server, the server 5 s
// for a client.
constexpr int32 kRTProxyClientConnectMs = 10000;
constexpr int32 kRTProxyServerConnectMs = 5000;

// The RT proxy's own trace: formats like printf; only level 0 is printed, on
// the console directly (never through the debug reports, which would send
// the text through the proxy again). Levels: 0 errors, 2 channel details,
// 3 one line per proxied call, 10 connection negotiation and reset.
void ProxyTrace(int32 level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// CRC-32 of the channel (polynomial 0x51585254, MSB first, initial and final
// complement). The CRC of "abc" is 0x1A22DCBB.
uInt32 RTProxyCrc(const void* data, size_t n);

// An abort byte: operations stop as soon as it reads non-zero.
using RTProxyAbort = std::atomic<uInt8>;

// The framed channel, independent of where its rings live.
class RTProxyStream {
public:
    RTProxyStream(int32 side, int32 timeoutMs, const char* name);
    virtual ~RTProxyStream();
    RTProxyStream(const RTProxyStream&) = delete;
    RTProxyStream& operator=(const RTProxyStream&) = delete;

    virtual void Connect(int32* status, RTProxyAbort* abort = nullptr);
    virtual void SignalReset(int32* status, RTProxyAbort* abort = nullptr);
    virtual void BeginRead(int32* status, RTProxyAbort* abort = nullptr);
    // Reads n bytes and their CRC; a null destination discards them unchecked.
    virtual void ReadFramed(int32* status, void* dst, uInt32 n, RTProxyAbort* abort = nullptr);
    virtual void EndRead(int32* status, RTProxyAbort* abort = nullptr);
    virtual void BeginWrite(int32* status, RTProxyAbort* abort = nullptr);
    // Writes n bytes (zeros for a null source) and their CRC unless measuring;
    // adds n to *counter when given.
    virtual void WriteFramed(int32* status, const void* src, uInt32 n, uInt32* counter, uInt8 measureOnly,
                             RTProxyAbort* abort = nullptr);
    virtual void EndWrite(int32* status, RTProxyAbort* abort = nullptr);
    virtual int32 Hook1(int32* status, RTProxyAbort* abort = nullptr);
    virtual uInt8 IsUp();
    virtual void SetUp(uInt8 up);
    virtual void Hook2();

    // The halt byte: a framed read or write given no abort byte of its own
    // stops at this one as at its own, and then sets status 2 (when it was
    // 0), so that what it read is never taken for data. The engine's client
    // halts at its stop, so that the requests' own fields (marshalled and
    // unmarshalled without an abort byte) never hold a stop up. Null: none.
    void SetHalt(RTProxyAbort* halt) { mHalt = halt; }

    int32 Side() const { return mSide; }
    int32 Timeout() const { return mTimeout; }
    const char* Name() const { return mName; }
    // False when the name could not be copied (the object is then unusable).
    bool Valid() const { return mName != nullptr; }

    // Framed helpers for 4-byte little-endian fields.
    void WriteU32(int32* status, uInt32 v, uInt32* counter = nullptr, uInt8 measureOnly = 0,
                  RTProxyAbort* abort = nullptr);
    uInt32 ReadU32(int32* status, RTProxyAbort* abort = nullptr);

protected:
    virtual void ChanConnect(int32* status, RTProxyAbort* abort) = 0;
    virtual void ChanSignalReset(int32* status, RTProxyAbort* abort) = 0;
    virtual void ChanBeginRead(int32* status, RTProxyAbort* abort) = 0;
    virtual void RawRead(int32* status, void* dst, uInt32 n, RTProxyAbort* abort) = 0;
    virtual void ChanEndRead(int32* status, RTProxyAbort* abort) = 0;
    virtual void ChanBeginWrite(int32* status, RTProxyAbort* abort) = 0;
    virtual void RawWrite(int32* status, const void* src, uInt32 n, RTProxyAbort* abort) = 0;
    virtual void ChanEndWrite(int32* status, RTProxyAbort* abort) = 0;
    virtual int32 Hook1Body(int32* status, RTProxyAbort* abort) = 0;
    virtual void Hook2Body() = 0;
    // A framed word (its 4 bytes, then its CRC) put into or taken from the
    // ring in one step when both fit in what is left of it; false (nothing
    // moved) when they do not, or the stream has no ring of its own.
    virtual bool PutWordInRing(const uInt8 word[4], uInt32 crc) {
        (void)word, (void)crc;
        return false;
    }
    virtual bool TakeWordFromRing(uInt8 word[4], uInt32* crc) {
        (void)word, (void)crc;
        return false;
    }
    // Sets status 2 (traced) when a piece's CRC differs from the one that came with it.
    void CheckCrc(int32* status, uInt32 computed, uInt32 received) const;

    // The CRC of the framed piece whose bytes a raw write (mWriteCrc) or a
    // raw read (mReadCrc) is moving: null outside one, and for a read that
    // discards. One each: the reading and the writing thread work at once.
    // The raw operations fold each stretch of the piece in once it is in the
    // ring (or out of it) and the ring has been handed over: the CRC is then
    // computed while the peer moves the ring rather than before the first
    // byte goes in or after the last came out. Folded stretches follow each
    // other from the piece's start; what a raw operation did not fold, the
    // framed one folds after it.
    struct PieceCrc {
        uInt32 running = 0xFFFFFFFFu;
        uInt32 folded = 0; // bytes of the piece in running
    };
    PieceCrc* mWriteCrc = nullptr;
    PieceCrc* mReadCrc = nullptr;
    // Folds the next n bytes of a piece (at p; null: zeros) into crc, when
    // one is being made.
    static void FoldPieceCrc(PieceCrc* crc, const uInt8* p, uInt32 n);

    int32 mSide;
    int32 mTimeout; // ms for a ring wait, -1 without limit
    char* mName;
    RTProxyAbort* mHalt = nullptr;
    std::atomic<uInt8> mUp{1};
};

// The framed channel bound to a window.
class RTProxyChannel : public RTProxyStream {
public:
    // A channel for a side over window[0, windowSize); null when memory runs
    // out or the window cannot hold two rings. connectMs is the connect limit
    // (-1: the side's default, 10 s for the client, 5 s for the server).
    static RTProxyChannel* Create(int32 side, int32 timeoutMs, void* window, uInt32 windowSize, const char* name,
                                  int32 connectMs = -1);

    uInt32 RingSize() const { return mRingSize; }
    uInt8* ReadRing() const { return mReadRing; }
    uInt8* WriteRing() const { return mWriteRing; }
    uInt8* Window() const { return mWindow; }
    void SetConnectTimeout(int32 ms) { mConnectMs = ms; }
    // A limit for every ring wait (begin read and write, and the turns of a
    // message longer than the ring) that overrides the channel's timeout
    // while it is not -1: a wait still unanswered after ms ends with status
    // 3. Set by the one thread that uses the channel at the time (the
    // client's negotiation), and back to -1 when it is done.
    void SetWaitLimit(int32 ms) { mWaitLimit.store(ms, std::memory_order_release); }
    // The doorbells (on by default): every change of a header word rings
    // the peer, and every wait for one waits for a ring, bounded by the
    // interval it polls at. Off: this side neither rings nor waits for
    // rings and polls only. Set before the channel is used.
    void SetDoorbell(bool on);
    bool Doorbell() const { return mBells[0][0].Enabled(); }
    // Wakes every wait on this window at once (both sides): after an abort
    // byte was set.
    void RingDoorbells() const;
    // Whether a begin write would return at once and succeed: the side owns
    // its write ring and no connect flag is raised.
    bool WriteRingFree() const {
        return Load(WriteOwner()) == uInt32(mSide) && Load(OwnFlag()) == 0 && Load(PeerFlag()) != 1;
    }
    // Whether a begin read would return at once and succeed: the peer has
    // handed the read ring over and no connect flag is raised.
    bool ReadRingReady() const {
        return Load(ReadOwner()) == uInt32(mSide) && Load(OwnFlag()) == 0 && Load(PeerFlag()) != 1;
    }
    // The read ring's doorbell, for a thread that waits for the read ring
    // outside a begin read: take the ticket before ReadRingReady, then wait
    // at most ms for a ring, after a short adaptive spin (sleeps ms when the
    // doorbell is off).
    // Whether a connect flag is raised: a begin read would fail (reset).
    bool ConnectFlagRaised() const { return Load(OwnFlag()) != 0 || Load(PeerFlag()) == 1; }
    uInt32 ReadTicket() const { return BellFor(ReadOwner()).Ticket(); }
    void WaitRead(uInt32 ticket, int32 ms) const { Pause(BellFor(ReadOwner()), ticket, ms); }
    // Wakes this side's other waits for the read ring (WaitRead): a thread
    // that read a message they may be waiting for (the ring handed back
    // rings only the peer).
    void RingRead() const { BellFor(ReadOwner()).Ring(); }
    // The client takes back its request for a connection (it stops): lowers
    // the client-connect flag unless a server has granted the connection
    // meanwhile, so that no host side answers a handshake with nobody.
    void WithdrawConnect() const;

protected:
    RTProxyChannel(int32 side, int32 timeoutMs, void* window, uInt32 windowSize, const char* name, int32 connectMs);

    void ChanConnect(int32* status, RTProxyAbort* abort) override;
    void ChanSignalReset(int32* status, RTProxyAbort* abort) override;
    void ChanBeginRead(int32* status, RTProxyAbort* abort) override;
    void RawRead(int32* status, void* dst, uInt32 n, RTProxyAbort* abort) override;
    void ChanEndRead(int32* status, RTProxyAbort* abort) override;
    void ChanBeginWrite(int32* status, RTProxyAbort* abort) override;
    void RawWrite(int32* status, const void* src, uInt32 n, RTProxyAbort* abort) override;
    void ChanEndWrite(int32* status, RTProxyAbort* abort) override;
    int32 Hook1Body(int32* status, RTProxyAbort* abort) override;
    void Hook2Body() override;
    bool PutWordInRing(const uInt8 word[4], uInt32 crc) override;
    bool TakeWordFromRing(uInt8 word[4], uInt32* crc) override;

private:
    uInt32* Word(uInt32 offset) const { return reinterpret_cast<uInt32*>(mWindow + offset); }
    uInt32 Load(uInt32 offset) const;
    void Store(uInt32 offset, uInt32 v) const;
    uInt32 OwnFlag() const {
        return mSide == kRTProxyServerSide ? kRTProxyServerConnectOffset : kRTProxyClientConnectOffset;
    }
    uInt32 PeerFlag() const {
        return mSide == kRTProxyServerSide ? kRTProxyClientConnectOffset : kRTProxyServerConnectOffset;
    }
    uInt32 ReadOwner() const { return mSide == kRTProxyServerSide ? kRTProxyOwnerBOffset : kRTProxyOwnerAOffset; }
    uInt32 WriteOwner() const { return mSide == kRTProxyServerSide ? kRTProxyOwnerAOffset : kRTProxyOwnerBOffset; }
    int32 Peer() const { return 1 - mSide; }
    // Waits until the side owns the ring whose owner word is at ownerOffset;
    // site: kQxSpinPeerBusy inside a message (the peer streams the same
    // message and hands the ring back within microseconds).
    void WaitForRing(int32* status, uInt32 ownerOffset, RTProxyAbort* abort, uint32_t site = kQxSpinLearn);
    // The doorbell this side waits on for the ring whose owner word is at
    // ownerOffset (rung when the ring is handed to this side).
    const QxDoorbell& BellFor(uInt32 ownerOffset) const {
        return mBells[ownerOffset == kRTProxyOwnerAOffset ? 0 : 1][mSide];
    }
    // Waits for a ring of bell after ticket, at most ms, after a short
    // adaptive spin (QxDoorbell::Await; sleeps ms when the doorbell is off).
    static void Pause(const QxDoorbell& bell, uInt32 ticket, int32 ms, uint32_t site = kQxSpinLearn);
    // The connect wait: sleeps at once.
    static void Doze(const QxDoorbell& bell, uInt32 ticket, int32 ms);

    uInt8* mWindow;
    uInt32 mWindowSize;
    uInt32 mRingSize;
    int32 mConnectMs;
    std::atomic<int32> mWaitLimit{-1};
    uInt8* mReadRing;
    uInt32 mReadPos; // offset into the read ring
    uInt8* mWriteRing;
    uInt32 mWritePos;
    // [ring][side]: rung when the ring (0 A, 1 B) is handed to the side, and
    // when a connect flag changes (qxdoorbell.h).
    QxDoorbell mBells[2][2];
};
