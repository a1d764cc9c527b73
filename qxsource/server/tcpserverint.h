// Inside the TCP VI Server: the connection classes, the write-queue element,
// the module state and what the connection layer (tcpserver.cpp) and the
// request handlers (tcprequests.cpp) share. Main thread only, except where
// noted.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "mgsource/memory/cookie.h"
#include "qxapi/files.h"
#include "qxsource/conn/access.h"
#include "qxsource/conn/connelems.h"
#include "qxsource/conn/protoconn.h"
#include "qxsource/conn/tcpmsg.h"
#include "qxsource/server/tcpserver.h"

// What CheckMessageValidity answers of a message's code.
enum QXTSMsgValidity : int32 {
    kTSMsgValid = 0,
    kTSMsgNotGreeting = 1, // should have been the greeting
    kTSMsgOutOfRange = 2,
    kTSMsgWrongDirection = 3,
};

class ConnInfo;
using TSCompletion = void (*)(ConnInfo* conn);

// A connection of the TCP VI Server protocol (either side).
class ConnInfo : public ProtocolConnection {
public:
    ConnInfo(ConstPStr name, uInt32 peerAddress, int32 peerPort, uInt32 nc);
    ~ConnInfo() override;

    ConnWriteQueElm* NewWriteElement() override { return nullptr; }
    UPtr BuildCurrentPacket(int32* size) override;
    int32 TailSize() const override { return mHeader.length; }
    int32 MessageCode() const override { return mHeader.code; }
    int32 HeaderSize() const override { return kTSHeaderSize; }
    UPtr HeaderBuffer() override { return mHeaderBytes; }
    int32 HeaderWord() const override { return mHeader.error; }
    ProtocolConnection* ResolveConnID(uInt32 id) override;
    void DeleteSelf() override { delete this; }
    void* GetProxifyVisitor() override { return nullptr; }

    // A whole message is in: handled, then the next header is read.
    void HandleCompletedMessage();
    // 1 when the message is complete and handled (the next header follows),
    // 0 when the connection has been closed.
    virtual int32 HandleCompletedMessageSelf() = 0;
    virtual void HandleReadWithError(MgErr err, ConstPStr text) = 0;
    // A kTSMsg* answer (QXTSMsgValidity).
    virtual int32 CheckMessageValidity(int32 code) = 0;
    virtual void LogMessage(int32 kind, const char* title) = 0;
    virtual void ShutDownSide() = 0;

    TSMsgHeader mHeader{};
    uChar mHeaderBytes[kTSHeaderSize] = {};
    UPtr mWriteBuffer = nullptr;
    int32 mWriteSize = 0;
    int32 mQueuedBytes = 0; // bytes queued or being written
    uInt32 mLastActivity = 0;
    int32 mDiscardLeft = 0;
    bool mGreeted = false;
    bool mOverflow = false; // the queued-bytes bound was hit: close at the next safe point
    // A read that completed and waits for its handler, and whether the read
    // loop of this connection is running (ReadPump in tcpserver.cpp).
    bool mReadReady = false;
    MgErr mReadErr = kMgErrNone;
    bool mPumping = false;
    // The completion of each queued packet, in queue order (the queue never
    // coalesces or reorders TCP VI Server packets).
    std::deque<TSCompletion> mCompletions;
};

// The engine is the server: it answers requests and keeps the references it
// handed to this client.
class ServerConnection : public ConnInfo {
public:
    ServerConnection(ConstPStr name, uInt32 peerAddress, uInt32 nc) : ConnInfo(name, peerAddress, 0, nc) {}
    ~ServerConnection() override;

    int32 CanClose() override;
    void CloseSelf(MgErr err) override;
    int32 IsServer() const override { return 1; }
    int32 HandleCompletedMessageSelf() override;
    void HandleReadWithError(MgErr err, ConstPStr text) override;
    int32 CheckMessageValidity(int32 code) override;
    void LogMessage(int32 kind, const char* title) override;
    void ShutDownSide() override;

    // The references handed to this client.
    std::vector<int32> m_viRefList;
    std::vector<int32> m_qxObjRefList;
    // Requests of this client still alive (parsed, posted or waiting for a
    // call or method to end): a connection with one never makes room.
    int32 mRequests = 0;
    uInt32 mGreetingOcc = 0;
    uInt32 mGreetingHdlr = 0;
};

namespace tcpsrv {

struct Module {
    uInt32 listener = 0;
    bool closing = false;
    MgErr lastStartError = 0;
    uInt16 actualPort = 0;
    int32 port = kTSDefaultPort;
    uInt32 listenAddr = 0x7F000001;
    bool enabled = true;
    bool paranoid = true;
    MCCookieJar jar = nullptr;
    TcpAccessTable access = nullptr;
    bool accessBuilt = false;
    // The "server.tcp.access" text the table was built from (missing: no
    // key); a different text found at an accept rebuilds the table.
    bool accessKeyPresent = false;
    std::string accessKeyText;
    File log = nullptr;
    Path logPath = nullptr;
    bool logOn = false;
    bool verbose = false;
    uChar discard[512] = {};
    TSParams params;
    uInt32 acceptOcc = 0;
    uInt32 acceptHdlr = 0;
    // Connections whose reads go on at the next pass of the main loop.
    std::vector<uInt32> resume;
    uInt32 resumeOcc = 0;
    uInt32 resumeHdlr = 0;
};
Module& M();

// Writing.
MgErr TSSendPacket(ConnInfo* c, UPtr buffer, int32 size, TSCompletion done);
MgErr TSSendMessage(ConnInfo* c, int32 code, int32 uniqueID, TSCompletion done);
MgErr TSSendErrorReply(ConnInfo* c, int32 code, int32 uniqueID, MgErr err, ConstPStr text);
// Builds with body (two passes) and queues the packet.
template <typename Packet, typename Body> MgErr SendBuilt(ConnInfo* c, Packet* p, Body&& body) {
    if (MgErr err = TSBuildPacket(p, body)) return err;
    const int32 size = p->GetSize();
    UPtr b = p->ReleasePacket();
    if (!b) return kMgErrGeneric;
    return TSSendPacket(c, b, size, nullptr);
}
int32 TSCloseConnection(ConnInfo* c, MgErr err);
// Starts reading message headers on a connected connection (the client's
// connection once it has greeted).
void StartReading(ConnInfo* c);
// Closes the connection when it hit the queued-bytes bound.
void CheckOverflow(uInt32 id);
// Posting to the main loop (WPostProcEvent) and the root-level test
// (WIsAtRootLevel).
MgErr Post(void (*proc)(int32, int32, int32, int32), int32 a, int32 b);
bool AtRootLevel();
ConnInfo* TSResolveConn(uInt32 id);
std::string Escape(const std::string& text);
std::string PStrText(ConstPStr p);
// A text escaped for a log line (a peer's name, say); empty when the heap
// has no room for it, so that a full heap costs the line its text, never
// the caller.
std::string LogText(const char* text, size_t size) noexcept;
std::string LogText(ConstPStr text) noexcept;
// A connection's closing line ("CLIENT" or "SERVER" as side). The escaped
// name is built only for a line that will be written; a heap too full for
// it drops the name from the line, never the close.
void TSLogClosing(int32 kind, const char* side, uInt32 connId, ConstPStr name);

// Request handling (tcprequests.cpp): the payload of the message just read.
int32 DispatchServerMessage(ServerConnection* c, UHandle payload);
// A connection is closing: its running requests forget it.
void ReleaseLeftovers(ServerConnection* c);
// Whether a client's call is under way (started and not yet completed).
bool TSCallsUnderWay();

} // namespace tcpsrv
