// The remote-panel server's connections: a connection the HTTP server hands
// over after "FPP", its 52-byte big-endian packet headers and bodies, the
// read and write machines, posting with flow control and the sequence window.
//
//     InitFPServer();                                 // application start-up
//     AppInstallSeams();                              // app/: the HTTP server hands "FPP" here
//     ...                                             // main thread, each pass:
//     FPHandleAppEvent(&ev);                          //   events of kind 1000, sub-kinds 34-36
//     FPPWriteAllPendingMsges();                      //   the background step
//     CleanUPFPPConnections();                        // application shutdown
//
// Everything runs on the main thread: NC completions (which the main
// thread's occurrence step runs) only finish a read or write step and post
// an event; handling, posting and writing happen from the event loop.
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

#include "mgsource/main/eventq.h"
#include "qxsource/conn/connelems.h"
#include "qxsource/conn/fpmsgreleaseseams.h"
#include "qxsource/conn/protoconn.h"
#include "qxsource/hostproto/fpasyncref.h"
#include "qxsource/hostproto/fptraffic.h"
#include "qxtypes.h"

// ---- Wire format ----------------------------------------------------------------------

constexpr int32 kFPHeaderSize = 52;
constexpr int32 kFPHeaderWords = 13;
constexpr int32 kFPBufferSize = 4096;
constexpr int32 kFPWindow = 10; // sequence window; acknowledgements every kFPWindow / 2
constexpr int32 kFPMaxOpcode = 64;

// Header words.
enum : int32 {
    kFPWViRef = 0,
    kFPWSequence = 1,
    kFPWOpcode = 2,
    kFPWArg1 = 3,
    kFPWArg2 = 4,
    kFPWTail = 12,
};

// Opcodes the transport itself knows.
enum : int32 {
    kFPOpHandshake = 0,
    kFPOpClose = 1,
    kFPOpHandshakeReply = 15,
    kFPOpServerClose = 16,
    kFPOpClosePanel = 29,
    kFPOpAck = 31,
    kFPOpDisconnected = 56,
};

// The header in memory: thirteen words, native order after StandardizePacket.
struct FPPacketHeader {
    uInt32 w[kFPHeaderWords];
};
static_assert(sizeof(FPPacketHeader) == kFPHeaderSize);

enum : int32 { kFPToNative = 0, kFPToWire = 1 };

// Converts header and body between wire (big-endian) and native order.
// bodyLen bytes of body are there (body may be null). Every length and body
// word the conversion walks is checked against bodyLen first: 0 when the
// packet fits, kMgErrCorrupt when it lies (nothing beyond the body is read
// or written; the fields before the bad one are converted).
MgErr StandardizePacket(FPPacketHeader* header, uChar* body, int32 bodyLen, int32 direction);
// The body size a received header announces (its tail word, read from wire
// order); may be negative or beyond any bound: the reader checks it.
int32 FPWireTailSize(const FPPacketHeader& wireHeader);
// A received packet to native order: header as it came off the wire, and the
// body the reader read for it (capacity bytes at body). The body's size is
// the header's tail word read from wire order; it must lie within capacity,
// and every length the conversion walks within it. kMgErrCorrupt when the
// packet does not fit (the packet is then to be refused whole).
MgErr FPStandardizeReceived(FPPacketHeader* wireHeader, uChar* body, int32 capacity);

// ---- Settings, bounds and seams -------------------------------------------------------

// The five settings of the configuration key list, as read by InitFPServer.
struct FPServerSettings {
    int32 bucketSecs = 1;    // 276
    int32 setting277 = 20;   // 277 (kept only)
    int32 controlSecs = 300; // 278
    int32 stallSecs = 60;    // 293
    int32 queueLimit = 500;  // 294
};
FPServerSettings FPGetSettings();
// Tests may replace what the settings read gave (takes effect at once).
void FPSetSettings(const FPServerSettings& s);

// Bounds on what peers can make the server wait for or hold. Defaults are
// for production; tests shorten them.
struct FPServerParams {
    int32 handshakeTimeoutMs = 30000; // from take-over until an accepted handshake
    int32 headerTimeoutMs = 30000;    // the rest of a header once its first byte is in
    int32 bodyTimeoutMs = 600000;     // a body once its header is in
    int32 writeTimeoutMs = 600000;    // one packet
    int32 maxTailBytes = 16 << 20;    // largest body accepted
    // Remote-panel connections at once, in all and from one client address:
    // a bound of the server's own behind the HTTP server's (which answers
    // "FPP" beyond its own, lower, bounds with 503).
    int32 maxConnections = 16;
    int32 maxPerClient = 8;
    int32 errorCloseDelayMs = 55;    // pause before closing after a failed write
    uInt32 (*clockSecs)() = nullptr; // seconds since 1904; null: the time manager's
};
void FPSetParams(const FPServerParams* params); // null restores the defaults
FPServerParams FPGetParams();
uInt32 FPNowSecs();

class FPServerConnection;

// ---- Connections ------------------------------------------------------------------------

class FPConnection : public ProtocolConnection {
public:
    FPConnection(ConstPStr name, uInt32 peerAddress, int32 peerPort, uInt32 nc);
    ~FPConnection() override;

    ConnWriteQueElm* NewWriteElement() override;
    UPtr BuildCurrentPacket(int32* size) override;
    int32 TailSize() const override { return int32(mHeader.w[kFPWTail]); }
    int32 SecondSize() const override;
    int32 HeaderSize() const override { return kFPHeaderSize; }
    UPtr HeaderBuffer() override { return reinterpret_cast<UPtr>(&mHeader); }
    int32 HeaderWord() const override { return int32(mHeader.w[kFPWArg2]); }
    ProtocolConnection* ResolveConnID(uInt32 id) override;
    // The connection's object-reference visitor (connvisit.cpp).
    void* GetProxifyVisitor() override;

    virtual ConnWriteQueElm* NewWriteElement(const FPProtoMsg& msg);
    virtual int32 CommandAction(MgErr err) = 0;
    virtual int32 BuildPacket(FPProtoMsg* msg, UHandle packet, int32* size) = 0;
    virtual MgErr PostMessage(FPProtoMsg* msg, int32 atHead) = 0;
    virtual int32 VIRefCount() const = 0;
    virtual int32 GetNetLoadData(uInt32, UHandle) { return 0; }
    virtual int32 LoadRecordCount() { return 0; }
    virtual int32 ReportConnectionStatus(UHandle, int32*) { return 0; }

    // The received body (TailSize() bytes of the read buffer).
    uChar* Body() const { return mReadBuffer && TailSize() > 0 ? *mReadBuffer : nullptr; }
    int32 HeaderW(int32 i) const { return (i >= 0 && i < kFPHeaderWords) ? int32(mHeader.w[i]) : 0; }

    uInt32 mMsgCounter = 0;
    uInt32 mPacketSeq = 0;
    uInt32 mLastClientSeqAcked = 0;
    uInt32 mLastServerSeqAcked = 0;
    int32 mWindowOpen = 1;
    FPTrafficRing mSentTraffic;
    FPTrafficRing mRecvTraffic;
    FPPacketHeader mHeader = {};
    UHandle mWriteBuffer = nullptr;
    int32 mBytesToWrite = 0;
    FPProtoMsg mCurMsg = {};
    // Closing bit of the connection's flags.
    int32 mClosingBit = 0;
    // Closed, and its deletion could not be posted: the main loop's next
    // pass deletes it (FPLookAtOwedDeletions).
    int32 mDeletionOwed = 0;
    // Reading: the header arrives in up to two reads (what has come, then
    // the rest) so that only a started header is timed.
    int32 mHeaderPart = 0;
    int32 mLastReadDone = 0; // bytes the last read brought
    // MilliSecs of the take-over; until the handshake is accepted every wait
    // ends by the handshake bound.
    uInt32 mTakenOverMs = 0;
    // MilliSecs of the last bytes the client sent (the take-over at first):
    // the session that has been silent longest yields its place to a
    // newcomer (FPPYieldIdlest).
    uInt32 mLastInputMs = 0;
};

class FPServerConnection final : public FPConnection {
public:
    FPServerConnection(ConstPStr name, uInt32 peerAddress, int32 peerPort, uInt32 nc);
    ~FPServerConnection() override;

    int32 CanClose() override;
    void CloseSelf(MgErr err) override;
    void DeleteSelf() override { delete this; }
    int32 IsServer() const override { return 1; }
    int32 CommandAction(MgErr err) override;
    int32 BuildPacket(FPProtoMsg* msg, UHandle packet, int32* size) override;
    MgErr PostMessage(FPProtoMsg* msg, int32 atHead) override;
    int32 VIRefCount() const override { return int32(mVIRefs.size()); }
    int32 GetNetLoadData(uInt32 since, UHandle records) override;
    int32 LoadRecordCount() override;
    int32 ReportConnectionStatus(UHandle records, int32* count) override;
    // The status records of this connection's observers (of onlyVI alone
    // when given); controllerAt gets the index of a controlling observer's
    // record (status 2-4).
    int32 ReportStatus(UHandle records, int32* count, void* onlyVI, int32* controllerAt);

    // vi (may be null) is kept beside the reference for threads that may not
    // resolve references (read under the FP server lock).
    MgErr AddVIRef(int32 ref, void* vi = nullptr);
    void DeleteVIRef(int32 ref);
    int32 FindVIRef(int32 ref) const;
    int32 VIRefAt(int32 i) const { return (i >= 0 && i < VIRefCount()) ? mVIRefs[size_t(i)].ref : 0; }

    struct VIRefEntry {
        int32 ref;
        int32 charts;
        UHandle xValues;
        void* vi;
    };
    // The reference of vi in the list (0: none), under the FP server lock.
    int32 RefOfVI(const void* vi);
    std::vector<VIRefEntry> mVIRefs;
    uChar mClientName[256] = {};
    int32 mPostingEnabled = 1;
    uInt32 mWindowClosedSecs = 0;
    uInt32 mWriteStartSecs = 0;
    int32 mWriteInProgress = 0;
    int32 mFailure = 0;  // first error recorded by CommandAction
    int32 mAccepted = 0; // the handshake was accepted
    int32 mRefused = 0;  // the handshake was refused: close once the reply is written
    // The peer's real address (before any substitution), for access checks.
    uInt32 mRealPeerAddr = 0;
    // Pending dialogs, sub-panel acknowledgements and menu requests.
    FPAsyncRefList mPending;
    // Pending front-panel object property calls, by call id.
    struct PendingCall {
        uInt32 callId;
        FPAsyncRef* ref;
        void* vi; // the VI whose panel object is called (null: not known)
    };
    std::vector<PendingCall> mPendingCalls;
    // The connection's object-reference mapping: 36-byte entries whose word
    // 0 is a local object reference of the VI Server (fpobjrefs.cpp).
    struct ObjRefEntry {
        int32 w[9];
    };
    std::vector<ObjRefEntry> mObjRefs;
};

// Queues msg on conn from any thread without writing: the write happens
// from the main loop's write event. 66 when the connection is closing.
MgErr FPQueueMessage(FPServerConnection* conn, FPProtoMsg* msg);
ThMutex FPServerLock();

// ---- Server ---------------------------------------------------------------------------------

MgErr InitFPServer();
void CleanUPFPPConnections();
// Closes every connection and leaves the server taking new ones (the
// host's clean-up of its test set).
void FPPCloseConnections();
// Ends the server's globals (after CleanUPFPPConnections; idempotent).
void FPServerUninit();
// The release of what a queued remote-panel message owns, for the
// composition root to install.
extern const FPMsgReleaseSeams kFPMsgReleaseSeams;
// From a successful InitFPServer to FPServerUninit (any thread).
bool FPServerStarted();
int32 FPDefaultControlTime();
// Takes over a connection the HTTP server hands over after "FPP" (its entry
// of the server's table, server/qxwebseams.h).
MgErr FPPTakeOverConnection(uInt32 nc, ConstPStr name, uInt32 peerAddress, int32 peerPort);
// For the HTTP server, when a newcomer finds every remote-panel place
// taken: closes the session whose client has sent nothing for the longest
// time, if that is idleMs or more (idleMs < 0: none); true when it did.
bool FPPYieldIdlest(int32 idleMs);
FPServerConnection* FPResolveConnID(uInt32 id);
// 0 or 1 (already closed).
int32 FPConnectionClose(FPConnection* conn, MgErr err);
void FPConnDeleteSelf(uInt32 id);
// The main loop's host step, each pass (main thread): deletes the closed
// connections whose deletion could not be posted.
void FPLookAtOwedDeletions();
// Live connections (for tests and exit checks).
int32 FPConnectionCount();
// Ids of the live connections.
std::vector<uInt32> FPConnectionIds();

void FPMsgInit(FPConnection* conn, FPProtoMsg* msg, int32 opcode, int32 panelTag, int32 viRef);
MgErr FPReadPendingMsges(FPConnection* conn);
MgErr FPPWritePendingMsges(FPConnection* conn);
void FPPWriteAllPendingMsges();

// Application events of the server (kind 1000, window -2).
constexpr int32 kFPEvKind = 1000;
constexpr int32 kFPSubRead = 34;
constexpr int32 kFPSubWrite = 35;
constexpr int32 kFPSubVIEvent = 36;
MgErr FPPostMessageToRead(uInt32 id);
MgErr FPPostMessageToWrite(uInt32 id);
// Handles sub-kinds 34, 35 and 36; true when ev was one of them.
bool FPHandleAppEvent(WEventRec* ev);
// Sub-kind 36: data words {36, kind, vi, arg, connection id, read flag}.
void FPHandleRemoteVIEvent(int32 kind, void* vi, int32 arg, uInt32 connId, int32 readFlag);
// Posts a sub-kind 36 event for the VI (any thread); its handler runs on the
// main thread.
MgErr FPPostRemoteVIEvent(int32 kind, void* vi, int32 arg);

// Header-only and word-only packets the transport builds (15, 16, 31 and
// the notifications without data); 1 when built.
int32 FPBuildTransportPacket(FPConnection* conn, FPProtoMsg* msg, UHandle packet, int32* size);
// Words 5.. of an outgoing message (field +28 on).
inline void FPMsgSetWord(FPProtoMsg* msg, int32 i, int32 v) {
    if (i >= 0 && i < 134) std::memcpy(msg->area + 4 * i, &v, 4);
}
