// The host connection: the listener on "RT_FPProtocol.Port" (3079), one host
// at a time, the 76-byte connect record, 92-byte packet headers with their
// bodies, and the read, write, post and close operations.
//
//     InitFPProtoServer();                      // application start-up
//     RTProtoMsg m; RQXMsgInit(&m, kOpSetVIState, dsH);
//     RQXPostMessage(&m);                       // any thread: queued, main loop writes it
//     RQXShutdown();                            // application shutdown
//
// Reading, writing, closing and every protocol state change run on the main
// thread and in NC completions (which the main thread's occurrence step
// runs). Posting may come from any thread: it takes the connection lock,
// which a close also takes before it unlinks the connection, so a post never
// touches a connection being deleted.
#pragma once

#include <string>
#include <vector>

#include "mgsource/main/eventq.h"
#include "mgsource/main/whostseams.h"
#include "qxapi/connect.h"
#include "qxapi/cookie.h"
#include "qxexport.h"
#include "qxsource/conn/connelems.h"
#include "qxsource/conn/protoconn.h"
#include "qxtypes.h"

// ---- Wire formats ---------------------------------------------------------------------

constexpr int32 kRQXConnectRecordSize = 76;
constexpr int32 kRQXHeaderSize = 92;
constexpr int32 kRQXHeaderWords = 23;
constexpr int32 kRQXProtocolVersion = 1;
constexpr int32 kRQXBufferSize = 4096;
constexpr int32 kRQXPasswordMax = 31;

// Offsets of the connect record.
enum : int32 {
    kRQXCrMagic = 0,
    kRQXCrVersion = 4,
    kRQXCrEngineVersion = 8,
    kRQXCrProcessor = 12,
    kRQXCrVICount = 16,
    kRQXCrPassword = 20,
    kRQXCrStatus = 52,
    kRQXCrFlags = 56,
};

// Status bits of the target's connect record.
enum : int32 {
    kRQXStatusAddress = 0x01,
    kRQXStatusPassword = 0x02,
    kRQXStatusVersion = 0x04,
    kRQXStatusMagic = 0x10,
    kRQXStatusBusy = 0x20,
};

// Protocol states.
enum : int32 {
    kRQXProtoNoListener = -1,
    kRQXProtoClosed = 0,
    kRQXProtoAccepted = 2,
    kRQXProtoConnected = 3,
};

// Application events of the host connection (kind 1000, window -2).
constexpr int32 kRQXEvKindRemote = 1000;
constexpr int32 kRQXEvKindInternal = -1000;
constexpr int32 kRQXSubReadAgain = 15;
constexpr int32 kRQXSubAck = 16;
constexpr int32 kRQXSubRemoteVIEvent = 19;

// The connect record's numbers are big-endian; the rest byte strings.
void RQXConnectRecordToWire(uChar rec[kRQXConnectRecordSize]);
void RQXConnectRecordFromWire(uChar rec[kRQXConnectRecordSize]);
// True for the processor tags whose packets need no conversion ("i386",
// "ux86", "PWNT", "axwn", "axlx", "axdu", "ARM ").
bool RQXProcessorIsLittleEndian(const uChar tag[4]);

// ---- Parameters -------------------------------------------------------------------------

// Watched sockets kept for the host protocol's connections (NCSetListenerShare):
// the one host, and newcomers being told that the target is busy. Kept
// under kRQXShareName from start-up on (NCReserveListenerShare), before the
// other servers start, so that no setting of theirs can take it.
constexpr int32 kRQXSocketShare = 4;
constexpr char kRQXShareName[] = "host protocol";

// Bounds of the waits and sizes that outside input reaches. Defaults are
// used in production; tests shorten the waits.
struct RQXParams {
    int32 connectRecordTimeoutMs = 10000; // the host's 76-byte record after accepting
    int32 headerRestTimeoutMs = 5000;     // the rest of a packet header once its first bytes are in
    int32 tailReadTimeoutMs = 60000;      // a packet body once its header is in
    int32 writeTimeoutMs = 60000;         // one packet or connect record
    int32 disconnectWaitMs = 5000;        // RQXDisconnect's wait for the close
    int32 maxTailBytes = 64 << 20;        // largest body accepted (VI and library images)
    int32 writeQueueLimit = 8192;         // queued messages before the connection is closed
    int32 closeDelayMs = 55;              // pause before closing after an error or a quit
    int32 passwordFreeFailures = 3;       // refused passwords in a row from one peer before it is slowed
    int32 passwordLockMs = 10000;         // then its attempts go unchecked this long, doubling per refusal
    int32 passwordLockMaxMs = 300000;     // up to this
};
void RQXSetParams(const RQXParams* params); // null restores the defaults
RQXParams RQXGetParams();

// ---- Connection classes -------------------------------------------------------------------

class RTConnection : public ProtocolConnection {
public:
    RTConnection(ConstPStr name, uInt32 peerAddress, int32 peerPort);
    ~RTConnection() override;

    ConnWriteQueElm* NewWriteElement() override;
    virtual ConnWriteQueElm* NewWriteElement(const RTProtoMsg& msg);
    UPtr BuildCurrentPacket(int32* size) override;
    int32 TailSize() const override { return mLongHeaders ? HeaderW(22) : 0; }
    int32 SecondSize() const override { return HeaderW(7); }
    int32 HeaderSize() const override { return mLongHeaders ? kRQXHeaderSize : kRQXConnectRecordSize; }
    UPtr HeaderBuffer() override { return mHeader; }
    int32 HeaderWord() const override { return HeaderW(5); }
    ProtocolConnection* ResolveConnID(uInt32 id) override;
    // The connection's object-reference visitor (the handlers', through the
    // handler seam).
    void* GetProxifyVisitor() override;
    virtual int32 EstablishAction(MgErr err) = 0;
    virtual int32 CommandAction(MgErr err) = 0;
    virtual int32 BuildPacket(RTProtoMsg* msg, UHandle handle, int32* size) = 0;

    // Header word i of the received header (native order, as received).
    int32 HeaderW(int32 i) const;
    // The received body: the read buffer's first TailSize() bytes.
    const uChar* Tail() const;

    int32 mReservedFlags = 0;
    int32 mChannelCount = 0;
    uChar mHeader[kRQXHeaderSize] = {};
    int32 mUnreadMessage = 0;
    int32 mByteSwap = 0;
    UHandle mWriteBuffer = nullptr;
    int32 mBytesToWrite = 0;
    RTProtoMsg mCurMsg = {};
    // The four synchronous-call slots live in rtsync (they outlive the
    // connection, so a waiter never reads a deleted record).
    uInt32 mSendSequence = 0;
    uInt32 mLastReceived = 0;
    int32 mPolledRead = 0;
    // Bytes the last completed read brought (a header's first part).
    int32 mLastReadDone = 0;
    // Set when the host's connect record was refused: the reply's write
    // completion closes the connection.
    int32 mRefused = 0;
};

class RTEmbConnection final : public RTConnection {
public:
    RTEmbConnection(ConstPStr name, uInt32 peerAddress, int32 peerPort);
    ~RTEmbConnection() override;

    int32 CanClose() override { return 0; }
    void CloseSelf(MgErr) override {}
    void DeleteSelf() override { delete this; }
    int32 IsServer() const override { return 1; }
    int32 EstablishAction(MgErr err) override;
    int32 CommandAction(MgErr err) override;
    // CommandAction's work on the message in hand.
    int32 DispatchCommand();
    int32 BuildPacket(RTProtoMsg* msg, UHandle handle, int32* size) override;
    // A property or method call on a panel object to the host: completion
    // (AsyncRef*, may be 0), data space, call (RQXAttrCall*); the rest 0.
    // RQXSendAttrVector's answer (the handlers', through the handler seam).
    int32 SendAttrCall(int32 completion, int32 dataSpace, int32 call, int32, int32, int32, int32) override;

    // Clumps waiting for the host's kOpUQSynchronize: {queue-element index,
    // data space}.
    struct SyncWaiter {
        int32 qeIndex;
        UHandle dataSpace;
    };
    std::vector<SyncWaiter> mSyncWaiters;
};

// ---- Start, stop, queries -------------------------------------------------------------

MgErr InitFPProtoServer();
MgErr RQXShutdown();

// The host-protocol setting of configuration token 393 (Boolean, off when
// missing or when the application file names no keys), read at start-up
// and kept for the host protocol; RQXHostProtocolPref answers it.
MgErr HostProtocolPrefsInit();
int32 RQXHostProtocolPref();
// The host connection jar: made at start-up, before the listener; disposed
// at shutdown. While a host connection still lives the jar stays for
// RQXShutdown, which closes the connection and then disposes it. The host
// element pool and its lock live to the end of the process: elements of a
// connection that RQXShutdown closes later still go back to it.
MgErr ChannelTableInit();
MgErr ChannelTableDispose();
// Whether the connection jar exists (checks and tests).
bool RQXConnectionJarExists();
// The main loop's host steps (installed by the composition root): pending
// writes, a write step (after a look at the host's pending resets) and
// WQuit's disconnect, acting while the server runs.
extern const WHostSeams kRQXWHostSeams;
int32 RQXDisconnectOnQuit();
int32 RQXIsConnected();
int32 RQXHasPendingWrites();
int32 RQXCurConnection();
uInt32 RQXConnectedHostIP();
RTEmbConnection* RQXResolveConnID(uInt32 id);
// True when id is the current connection's (an event posted for a
// connection that has closed since finds another one, or none).
bool RQXIsCurrentConnection(uInt32 id);

// Module state for the message set, diagnostics and tests.
int32 RQXProtocolState();
MgErr RQXLastError();
uInt32 RQXHostAddress();
// The port the listener actually got (0 when none).
uInt16 RQXListenerPort();
// The listener's NC connection (0 when none), to read where it is bound.
uInt32 RQXListener();
// The current connection (main thread only; null when none).
RTEmbConnection* RQXCurrentConnection();
// The channel jar of the current connection (main thread; null when none).
MCCookieJar RQXChannelJar();
// The host's connect record as kept after acceptance (numbers converted).
const uChar* RQXHostRecord();
int32 RQXInCommandAction();
void RQXSetInCommandAction(int32 on);
int32 RQXShuttingDown();
// The address the listener is bound to (host order).
uInt32 RQXListenAddress();

// ---- Posting ------------------------------------------------------------------------------

void RQXMsgInit(RTProtoMsg* msg, int32 opcode, UHandle dataSpace);
MgErr RQXPostMessage(RTProtoMsg* msg);
void RQXSetMsgHandle(RTProtoMsg* msg, UHandle handle, uInt32 flags);
void RQXFreeMsgHandle(RTProtoMsg* msg);

// ---- Reading, writing, closing (main thread) -----------------------------------------------

MgErr RQXReadPendingMsges();
MgErr RQXWritePendingMsges();
MgErr RQXCloseConnection(MgErr err);
// The main thread's host work looked at each pass of a loop that serves the
// host (pending resets; wakes, deletions, reference changes and download
// marks that could not be posted). Main thread only.
void RQXLookAtOwedWork();

// Handles the application events of the host connection (read again, the
// acknowledgement route, remote VI events); true when ev was one of them.
bool RQXHandleAppEvent(WEventRec* ev);

extern "C" {
QX_EXPORT int32 RTConnectionActive(void);
QX_EXPORT MgErr RQXDisconnect(void);
}
