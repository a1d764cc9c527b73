// The host side of the RT proxy's shared-memory channel: window layout, the
// CRC-32 of every framed piece, and the server end of the two rings.
//
// The window is 0x8000 bytes shared with the engine. Its header holds two
// connect flags and two owner words; ring A carries replies (we write, the
// engine reads), ring B carries requests (the engine writes, we read). A ring
// is filled from its start by its owner and handed to the other side by
// writing the peer's side number into its owner word.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qxdoorbell.h"

namespace hostproxy {

// Window layout (byte offsets; words are 32-bit little-endian).
constexpr uint32_t kDefaultWindowSize = 0x8000;
constexpr uint32_t kOffServerConnect = 1184;
constexpr uint32_t kOffClientConnect = 1188;
constexpr uint32_t kOffOwnerA = 1192;
constexpr uint32_t kOffOwnerB = 1196;
constexpr uint32_t kOffRingA = 1248;
// Header area plus the unused tail, taken off before the two rings are cut.
constexpr uint32_t kWindowOverhead = 2272;
constexpr uint32_t kSideClient = 0;
constexpr uint32_t kSideServer = 1;

// Size of each ring for a window of the given size (15248 for 0x8000).
constexpr uint32_t RingSize(uint32_t windowSize) {
    return windowSize < kWindowOverhead ? 0 : ((windowSize - kWindowOverhead) & ~7u) / 2;
}
static_assert(RingSize(0x8000) == 15248);

// Channel status: every operation takes it by reference and does nothing
// once it is non-zero (begin/end and connect excepted, as noted there).
enum ChannelStatus : int32_t {
    kStatusOk = 0,
    kStatusFatal = 1,   // version mismatch or an unusable message: give up this connection for good
    kStatusReset = 2,   // a connect flag is raised, a CRC or sequence mismatch: reconnect
    kStatusTimeout = 3, // the peer did not answer in time, or we were told to stop
};

// CRC-32 of the channel: polynomial 0x51585254, MSB first, initial value and
// final complement all ones. CRC("abc") is 0x1A22DCBB.
uint32_t ChannelCrc(const void* data, size_t n, uint32_t crc = 0xFFFFFFFFu, bool finish = true);

// Little-endian words as they appear in the window and in framed pieces.
inline void PutLE32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline uint32_t GetLE32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The server end of the channel over a mapped window. One reading thread and
// one writing thread may use it at once (separate rings, separate positions);
// Connect and SignalReset run while neither is inside a message.
class ServerChannel {
public:
    // abort, when given, ends every wait, read and write at once (status
    // kStatusTimeout) while it reads true; Stop uses it. waitTimeoutMs bounds every wait for a ring
    // but the one between request batches (BeginReadFor): a peer that stops
    // in the middle of a message, or keeps a ring, then ends the wait with
    // kStatusTimeout (-1 would wait without limit); connectTimeoutMs bounds
    // one connect attempt. doorbell: ring the engine when a header word
    // changes and wait for its rings (qxdoorbell.h) instead of only polling;
    // the polling intervals stay as bounds of those waits.
    ServerChannel(uint8_t* window, uint32_t windowSize, int32_t waitTimeoutMs, int32_t connectTimeoutMs,
                  const std::atomic<bool>* abort, bool doorbell = true);

    uint32_t RingBytes() const { return mRing; }

    // Server connect: raise our connect flag, wait (bounded) for the client's,
    // then lower both and give ring B to the client, ring A to us.
    void Connect(int32_t& status);
    // Raises our connect flag: every wait of both sides then fails with
    // kStatusReset until a connect completes.
    void SignalReset();

    void BeginRead(int32_t& status);
    // BeginRead with its own limit (-1: none) for the wait between request
    // batches; a silent engine then ends the wait with kStatusTimeout. The
    // waits inside the message keep the channel's limit.
    void BeginReadFor(int32_t& status, int32_t timeoutMs);
    void EndRead();
    void BeginWrite(int32_t& status);
    void EndWrite();
    // Waits (at most timeoutMs) until the client has read our last message
    // and handed ring A back.
    void AwaitWriteRing(int32_t& status, int32_t timeoutMs);
    // Whether BeginWrite would return at once without a failure: ring A is
    // ours and no connect flag is raised.
    bool WriteRingFree() const {
        return LoadWord(kOffOwnerA) == kSideServer && LoadWord(kOffServerConnect) == 0 &&
               LoadWord(kOffClientConnect) != 1;
    }

    // Framed piece: n data bytes followed by zeros zero bytes (one piece of
    // n + zeros bytes), zero padding to 4, CRC of the piece. A null source
    // writes zeros; an empty piece writes nothing.
    void WriteFramed(int32_t& status, const void* src, uint32_t n, uint32_t zeros = 0);
    void WriteWord(int32_t& status, uint32_t v);
    // Reads n bytes and their CRC; a mismatch sets kStatusReset. A null
    // destination consumes the bytes without a check.
    void ReadFramed(int32_t& status, void* dst, uint32_t n);
    // ReadFramed into out, whose old contents go: the bytes are copied from
    // the ring straight into its storage, which is not zero-filled first.
    void ReadFramedInto(int32_t& status, std::vector<uint8_t>& out, uint32_t n);
    uint32_t ReadWord(int32_t& status);

    // Fault hook: the CRC of the next framed piece written is complemented.
    void CorruptNextCrc() { mCorruptNextCrc.store(true, std::memory_order_relaxed); }

    // Shared words, with the ordering that makes a ring's data visible before
    // its owner word changes. A store rings the doorbell of the waits that
    // watch the word: an owner word the doorbell of the side the ring is
    // handed to, a connect flag all four.
    uint32_t LoadWord(uint32_t off) const;
    void StoreWord(uint32_t off, uint32_t v);
    // Wakes every wait on the window at once (both sides): after a stop.
    void RingDoorbells() const;
    // A request batch is likely within microseconds: the engine was just
    // told of a socket that became readable, which it answers with a recv or
    // an accept. The reader's next wait for ring B spins for it first
    // (learnt and bounded, QxDoorbell::Await at kQxSpinAnswerDue) instead of
    // sleeping at once; a reader asleep is woken to do so, its wake-up then
    // overlapping the engine's own. Without it (or with the doorbells off)
    // the reader waits as before.
    void ExpectRequest();
    bool Doorbell() const { return mBells[0][0].Enabled(); }
    // Spins briefly until ring A comes back (WriteRingFree), as long as
    // about twice the recent times it took here and skipped while those
    // were longer than the doorbell's spin limit (qxdoorbell.h); never
    // sleeps. True when it came back.
    bool SpinForWriteRing();
    // For a thread with nothing urgent to write (readiness alone) while ring
    // A is with the engine: take the ticket, look at WriteRingFree, then
    // sleep until the ring comes back (or a connect flag changes), at most
    // ms, without spinning.
    uint32_t WriteRingTicket() const { return mBells[0][kSideServer].Ticket(); }
    void DozeForWriteRing(uint32_t ticket, int ms) const { Doze(mBells[0][kSideServer], ticket, ms); }
    // Whether the reader's next BeginRead would return at once: a request
    // batch waits in ring B, a connect flag is raised, or a stop was asked.
    bool ReadWaiting() const {
        return LoadWord(kOffOwnerB) == kSideServer || LoadWord(kOffServerConnect) != 0 ||
               LoadWord(kOffClientConnect) == 1 || Aborted();
    }

private:
    bool Aborted() const { return mAbort && mAbort->load(std::memory_order_acquire); }
    // Sets kStatusTimeout, as a wait does, when the abort ended a raw read
    // or write (or comes before it) while the status was still 0.
    void CutShortByAbort(int32_t& status) const;
    // site: kQxSpinPeerBusy inside a message (the engine streams the same
    // message and hands the ring back within microseconds); kQxSpinBurst
    // between request batches.
    void WaitRing(int32_t& status, uint32_t ownerOff, int32_t timeoutMs, uint32_t site = kQxSpinLearn);
    // Waits for a ring of bell after ticket, at most ms, after a short
    // adaptive spin (QxDoorbell::Await; sleeps ms when the doorbell is off).
    static void Pause(const QxDoorbell& bell, uint32_t ticket, int ms, uint32_t site = kQxSpinLearn);
    // The connect wait: sleeps at once.
    static void Doze(const QxDoorbell& bell, uint32_t ticket, int ms);
    // crc (may be null): the running CRC of the piece, into which each
    // stretch is folded once the ring holding it has been handed over (the
    // peer moves the ring meanwhile), and the rest at the end.
    void RawWrite(int32_t& status, const uint8_t* src, uint32_t n, uint32_t zeros, uint32_t* crc = nullptr);
    // into (dst null): the bytes are appended to it, which has room for
    // them (reserved: its storage does not move meanwhile).
    void RawRead(int32_t& status, uint8_t* dst, uint32_t n, uint32_t* crc = nullptr,
                 std::vector<uint8_t>* into = nullptr);
    // A framed piece into dst, or appended to into, or (both null) skipped.
    void ReadPiece(int32_t& status, uint8_t* dst, uint32_t n, std::vector<uint8_t>* into);
    // A piece's CRC against the one that came with it (status 2 when they differ).
    static void CheckCrc(int32_t& status, uint32_t computed, uint32_t received);

    uint8_t* mWin;
    uint32_t mWinSize;
    uint32_t mRing;
    int32_t mWaitTimeout;
    int32_t mConnectTimeout;
    const std::atomic<bool>* mAbort;
    uint32_t mReadStart;  // ring B
    uint32_t mWriteStart; // ring A
    uint32_t mReadPos;
    uint32_t mWritePos;
    std::atomic<bool> mCorruptNextCrc{false};
    // ExpectRequest's note to the reader, and how many of the reader's
    // spins for an expected request in a row saw none (capped); the writer's
    // count of expectations while those wake nobody.
    static constexpr uint32_t kDueMissesToStop = 4;
    static constexpr uint32_t kDueProbeEvery = 16;
    std::atomic<bool> mRequestDue{false};
    std::atomic<uint32_t> mDueMisses{0};
    std::atomic<uint32_t> mDueProbe{0};
    // [ring][side] (qxdoorbell.h); we wait on [ring][kSideServer].
    QxDoorbell mBells[2][2];
};

} // namespace hostproxy
