// The publishing client's connection: one value read from or written to one
// URL, the interfaces between the connection, its protocols, its parsers
// and its client, the flex value exports, and the client's start and end.
//
//     ITessline* t = nullptr;
//     KQTLCreateInstance(myCallback, cookie, &t, 0);
//     CKQStr url("test://here/item");
//     t->Open(&url, kKQTLModeRead | kKQTLModeWrite, 0);
//     ... t->SetValue(v); t->GetValue(out); t->GetInfo(...);
//     t->Disconnect(); t->Release();
//
// Every operation of a connection and of the callbacks its protocols make
// runs under one process-wide publishing lock, taken
// only when the calling thread does not already hold it, so callbacks may
// re-enter. Protocols and the client may be called on any thread.
//
// Start-up calls KQTLInit after KQComInit; shutdown calls KQTLTerminateApp
// and then KQTLUninit before KQComUninit. All three are idempotent.
#pragma once

#include "commlibs/kqcom/flexdata/flexdata.h"
#include "commlibs/kqcom/kqcore/kqstr.h"
#include "commlibs/kqcom/kqcore/kqstream.h"
#include "kqcom/kqcom.h"
#include "qxseams.h"

class CTLURL;
class CKQMutex;

// ---- Connection states and access modes ----

enum : int32 {
    kKQTLStateUnconnected = 1,
    kKQTLStateActive = 2,
    kKQTLStateIdle = 3,
    kKQTLStateError = 4,
    kKQTLStateConnecting = 5,
};

enum : uInt32 {
    kKQTLModeAutomatic = 0x01,  // push written values at once; the test scheme polls
    kKQTLModeRead = 0x02,       //
    kKQTLModeWrite = 0x04,      //
    kKQTLModeAccessMask = 0x0F, // the access nibble: 2..15
    kKQTLModeNoForward = 0x20,  // a received "_ForwardURL" value is data
    kKQTLModeNoFirstRead = 0x40,
    kKQTLModeLossyWrites = 0x80,
};

enum : int32 {
    kKQTLBufferingOff = 1, // the newest value replaces the current one
    kKQTLBufferingOn = 2,  // values queue in the connection's packet queue
};

// Result codes of the publishing client.
constexpr KQResult kKQTLUnknownScheme = int32(0x8ABE0001u);
constexpr KQResult kKQTLBadURL = int32(0x8ABE0002u);
constexpr KQResult kKQTLEndOfData = int32(0x8ABF0002u);
constexpr KQResult kKQTLBadFormat = int32(0x800A76C1u);
constexpr KQResult kKQTLUnexpected = int32(0x8000FFFFu);
constexpr KQResult kKQTLAccessDenied = int32(0x80070005u);

// ---- Interfaces ----

// A byte stream whose first bytes can be looked at and then still read.
struct IPeekSequentialStream : ISequentialStream {
    virtual KQResult SetStream(ISequentialStream* inner) = 0;
    virtual KQResult Peek(void* buf, uInt32 n, uInt32* got) = 0;
    virtual KQResult ReadHeld(void* buf, uInt32 n, uInt32* got) = 0;

protected:
    ~IPeekSequentialStream() = default;
};

// What protocols and parsers call back on their connection.
struct ITesslineProtocolClient : IUnknown {
    virtual KQResult OnNewData(CZPFlex* value) = 0;
    virtual KQResult ProtocolSetStatus(int32 newState, KQResult hr, IKQStr* text, int32 raw) = 0;
    virtual KQResult GetUserSession(IKQStr* name, int32 reserved, void** session) = 0;
    virtual KQResult SetContentType(IKQStr* text) = 0;
    virtual KQResult ParseStream(ISequentialStream* stream, int32 ignored, int32 flags) = 0;
    virtual KQResult WriteStream(ISequentialStream* stream, CZPFlex* value) = 0;
    virtual int32 GetState() = 0;

protected:
    ~ITesslineProtocolClient() = default;
};

// A URL scheme's protocol. Connect reports its progress through the client's
// ProtocolSetStatus and delivers values through OnNewData, on any thread.
struct ITesslineProtocol : IUnknown {
    virtual KQResult Connect(ITesslineProtocolClient* client, CTLURL* url, uInt32 mode, int32 synchronousOpen) = 0;
    virtual KQResult Disconnect() = 0;
    virtual KQResult SyncRead() = 0;
    virtual KQResult SyncWrite(CZPFlex* value) = 0;

protected:
    ~ITesslineProtocol() = default;
};

// Optional on a protocol: browsing for a URL.
struct ITesslineSelectURL : IUnknown {
    virtual KQResult SetClient(ITesslineProtocolClient* client) = 0;
    virtual KQResult Select(CTLURL* url, int32 a1, int32 a2, int32 a3, int32 a4, int32 a5) = 0;

protected:
    ~ITesslineSelectURL() = default;
};

// What the connection's user implements.
struct ITesslineCallback : IUnknown {
    virtual KQResult OnDataUpdated(int32 cookie, CZPFlex* value) = 0;
    virtual KQResult OnStatusChanged(int32 cookie, int32 state, KQResult hr, IKQStr* text) = 0;
    virtual KQResult GetUserSession(IKQStr* name, int32 reserved, void** session) = 0;

protected:
    ~ITesslineCallback() = default;
};

// A data-format parser: bytes to values and back.
struct ITesslineParser : IUnknown {
    virtual KQResult Init(ITesslineProtocolClient* client, int32 reserved, uInt32 mode) = 0;
    virtual KQResult Term() = 0;
    virtual KQResult Reserved5() = 0;
    virtual KQResult Read(ISequentialStream* stream) = 0;
    virtual KQResult Write(ISequentialStream* stream, CZPFlex* value) = 0;
    virtual KQResult SetDelimiter(IKQStr* text) = 0;

protected:
    ~ITesslineParser() = default;
};

// The connection, slots 3..32 after the base interface's three.
struct ITessline : IUnknown {
    virtual KQResult Init(int32 cookie, ITesslineCallback* client) = 0;
    virtual KQResult Open(IKQStr* url, uInt32 mode, int32 flags) = 0;
    virtual KQResult Disconnect() = 0;
    virtual KQResult Update(uInt32 what) = 0;
    virtual KQResult GetValueObject(CZPFlex** out) = 0;
    virtual KQResult SetValueObject(CZPFlex* value) = 0;
    virtual KQResult SetValue(CZPFlex* value) = 0;
    virtual KQResult GetValue(CZPFlex* out) = 0;
    virtual KQResult GetInfo(int32* cookie, int32* state, KQResult* lastError, IKQStr* text) = 0;
    virtual KQResult GetURL(IKQStr* out) = 0;
    virtual KQResult GetMode(uInt32* out) = 0;
    virtual KQResult GetCurrentURL(IKQStr* out) = 0;
    virtual int32 HasNewData() = 0;
    virtual int32 StatusChanged() = 0;
    virtual KQResult SelectURL(IKQStr* url, int32 a1, int32 a2, int32 a3, int32 a4, int32 a5) = 0;
    virtual KQResult GetProtocolList(CZPFlex** out) = 0;
    virtual KQResult OpenWait(IKQStr* url, uInt32 mode, int32 ignored, int32 timeout) = 0;
    virtual KQResult DisconnectWait(int32 timeout) = 0;
    virtual KQResult ReadBuffered(int32 timeout, int32* flag) = 0;
    virtual KQResult WriteValue(CZPFlex* value, int32 timeout) = 0;
    virtual KQResult GetMaxBytes(int32* out) = 0;
    virtual KQResult SetMaxBytes(int32 bytes) = 0;
    virtual KQResult GetMaxPackets(int32* out) = 0;
    virtual KQResult SetMaxPackets(int32 packets) = 0;
    virtual KQResult GetByteUtilization(double* out) = 0;
    virtual KQResult GetPacketUtilization(double* out) = 0;
    virtual KQResult GetBufferingMode(int32* out) = 0;
    virtual KQResult SetBufferingMode(int32 mode) = 0;
    virtual KQResult SetStatusFromCode(int32 state, KQResult hr, int32 textId) = 0;
    virtual KQResult SelectParser(IPeekSequentialStream* stream) = 0;

protected:
    ~ITessline() = default;
};

// ---- Parameters ----

// The test scheme's poll interval in milliseconds (default 10).
void KQTLSetTestPollInterval(uInt32 ms);
// The most "_ForwardURL" links one Open follows (default 16); the next one
// ends the open with an Error status.
void KQTLSetForwardLimit(int32 limit);
int32 KQTLGetForwardLimit();
// The most blocks of received bytes (10240 bytes each) one receive report
// of a "tcpip" connection hands to its parser (default 16, at least 1);
// what remains is taken at the socket's next report.
void KQTLSetTCPReceiveBlockBound(int32 blocks);
int32 KQTLGetTCPReceiveBlockBound();
// The bytes a "tcpip" connection receives are parsed on a thread of that
// connection's own, one value after the other, never on the thread that
// runs the socket's reports; a large flexpacket value is checked and built
// there without the publishing lock, so it holds up no other connection and
// no shutdown. Such a thread ends when its connection has been quiet for
// this long (ms, default 500); answers the previous value.
uInt32 KQTLSetTCPReceiveLinger(uInt32 ms);
// Receiving threads running now, and the values whose walk was given up
// because their connection was closed or the client ended (for checks).
int32 KQTLTCPReceiveThreads();
int32 KQTLTCPReceiveAbandons();
// Moves every "tcpip" connection's receiving on (the values in progress are
// dropped, queued bytes too) and waits, without any lock held, until their
// threads have ended or ms have passed; true when they have. Part of the
// client's end (KQTLTerminateApp).
bool KQTLTCPReceiveTerminate(uInt32 ms);
// For checks: called on the receiving thread, with no lock held, as each
// flexpacket value of length bytes is about to be checked and built there.
using KQTLValueDecodeHook = void (*)(int32 length);
void KQTLSetValueDecodeHook(KQTLValueDecodeHook hook);

// ---- The client's state ----

// Makes the publishing lock and registers the status and description
// texts. Idempotent.
MgErr KQTLInit();
// Frees the lock after KQTLTerminateApp. Idempotent; safe after a partial
// start. Connections must be gone.
void KQTLUninit();
bool KQTLIsInitialized();
// The process-wide publishing lock (null before KQTLInit).
CKQMutex* KQTLPublishingLock();
// Threads of the client still running: the test scheme's pollers (each
// ends once its object is gone) and deferred forwards. For checks.
int32 KQTLClientThreads();

extern "C" {
QX_EXPORT KQResult KQTLCreateInstance(ITesslineCallback* client, int32 cookie, ITessline** out, int32 reserved);
// Tells the client's threads to stop (under the publishing lock: no poller
// delivers once that step has passed) and ends them (joined, bounded by the
// engine's thread object, without the publishing lock held), then releases
// the thread object. The client stays usable: threads started afterwards run
// on a new thread object. S_OK.
QX_EXPORT KQResult KQTLTerminateApp();
QX_EXPORT KQResult KQTLCZPFlexCreate(CZPFlex** out);
QX_EXPORT KQResult KQTLCZPFlexCopy(CZPFlex* source, CZPFlex** out);
QX_EXPORT KQResult KQTLCZPFlexDelete(CZPFlex* value);
QX_EXPORT KQResult KQTLCZPFlexGetSize(CZPFlex* value, int32* out);
QX_EXPORT KQResult KQTLCZPFlexSetAttribute(CZPFlex* value, const char* name, CZPFlex* attribute);
}
