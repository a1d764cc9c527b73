// The remote-panel server's handling of received packets as far as the
// transport goes (the handshake 0, close 1, acknowledgement 31 and the
// acknowledgement step), the handshake's checks, the access-log lines and
// the small exports of the browser plug-in.
//
// Runs on the main thread. Calls the HTTP server's host table and access
// log, and the message set (fpmsgset.h) for every other opcode.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "mgsource/debug/dbgtools.h"
#include "qxapi/timemgr.h"
#include "qxsource/conn/webseams.h"
#include "qxsource/hostproto/fplog.h"
#include "qxsource/hostproto/fpmsgset.h"

namespace {

// The application's minimum compatible client version: none on this target.
constexpr uInt32 kFPMinCompatVersion = 0;

std::string FromPStr(ConstPStr p) {
    return p ? std::string(reinterpret_cast<const char*>(p + 1), p[0]) : std::string();
}

void PostReply(FPServerConnection* conn, int32 status, int32 code) {
    FPProtoMsg m;
    FPMsgInit(conn, &m, kFPOpHandshakeReply, 0, 0);
    m.arg2 = status;
    FPMsgSetWord(&m, 0, code);
    conn->PostMessage(&m, 0);
}

// The acknowledgement step, after every received packet.
void AckStep(FPServerConnection* conn) {
    if (conn->mClosingBit || conn->mState == kConnStateClosing) return;
    const uInt32 s = uInt32(conn->HeaderW(kFPWSequence));
    const uInt32 a = conn->mLastClientSeqAcked;
    if (s < a + uInt32(kFPWindow / 2)) return;
    if (s > a + uInt32(kFPWindow / 2))
        DWarnInternal("seqNo greater than window size!? msgSeqNo= %d lastMsgSeqNoAck= %d", int(s), int(a));
    FPProtoMsg m;
    FPMsgInit(conn, &m, kFPOpAck, 0, 0);
    m.arg1 = int32(s);
    conn->mLastClientSeqAcked = s;
    conn->PostMessage(&m, 1);
}

} // namespace

int32 FPLogReasonIndex(int32 statusChar, int32 code) {
    if (statusChar == '*' && code >= 1 && code <= 5) return code + 4;
    if (statusChar == '?') {
        if (code == kFPHsHostDenied) return 1;
        if (code == kFPHsProtocol) return 3;
        if (code == kFPHsVersion) return 2;
    }
    return 0;
}

namespace {

void WriteAccessLine(FPServerConnection* conn, ConstPStr viName, int32 event, int32 reason, const char* text) {
    static const char* const kEvents[] = {"ConnAllowed", "ConnDenied",     "ConnClosed",     "VIReqAllowed",
                                          "VIReqDenied", "ControlGranted", "ControlRegained"};
    static const char* const kReasons[] = {"-",
                                           "TCPAccessDenied",
                                           "IncompatibleQXVersion",
                                           "IncompatibleFPProtocolVersion",
                                           "-",
                                           "VIAccessDenied",
                                           "VIIsBroken",
                                           "WrongVIType",
                                           "VIIsNotInMemory",
                                           "InvalidVIState"};
    const ConnWebSeams& web = gConnWebSeams.Now();
    if (!web.logOpen()) return;
    if (event < 0 || event > 6) event = kFPLogConnClosed;
    if (reason < 0 || reason > 9) reason = 0;
    char date[64] = {};
    web.formatDate(TimeInSecs(), date);
    // Everything a peer chose (its name, the client and VI names, texts that
    // quote them) is escaped: the log's formatter would turn a backslash-n
    // into a line of its own.
    const auto EscapeForLog = web.escapeForLog;
    const std::string peer = conn ? EscapeForLog(FromPStr(conn->mName)) : std::string("localhost");
    std::string vi = "-";
    if (viName) {
        // Appended piece by piece (GCC 12 at -O3 misreads a literal + string).
        vi.assign(1, '"');
        vi += EscapeForLog(FromPStr(viName));
        vi += '"';
    }
    const std::string client = conn ? EscapeForLog(FromPStr(conn->mClientName)) : std::string();
    char addr[40] = "";
    if (conn) {
        const uInt32 a = conn->mPeerAddr;
        std::snprintf(addr, sizeof addr, "(%ld.%ld.%ld.%ld)", long(a >> 24), long((a >> 16) & 255),
                      long((a >> 8) & 255), long(a & 255));
    }
    const std::string line = peer + " - - [" + date + "] FPP " + kEvents[event] + " " + kReasons[reason] + " " + vi +
                             " " + client + " " + addr + " " + EscapeForLog(text ? text : "");
    web.logWrite(line.c_str());
}

} // namespace

// The log is optional: a line that finds the heap full is dropped, and what
// was being logged goes on.
void FPPLogAccess(FPServerConnection* conn, ConstPStr viName, int32 event, int32 reason, const char* text) {
    try {
        WriteAccessLine(conn, viName, event, reason, text);
    } catch (const std::bad_alloc&) {
        DPrintf("FPPLogAccess: no memory for the access log's line; dropped");
    }
}

void FPServerHandshake(FPServerConnection* conn) {
    const uInt32 appVersion = uInt32(conn->HeaderW(5));
    const uInt32 second = uInt32(conn->HeaderW(6));
    const int32 protocol = conn->HeaderW(7);
    const uInt32 minVersion = kFPMinCompatVersion;
    int32 code = kFPHsAccepted;
    char text[200] = "";
    // The check uses the address the peer really came from.
    if (!gConnWebSeams.Now().hostAllowed(conn->mRealPeerAddr)) {
        code = kFPHsHostDenied;
    } else if (protocol != kFPProtocolVersion) {
        code = kFPHsProtocol;
        std::snprintf(text, sizeof text,
                      "Incompatible Remote Panel Protocol version. server version = %ld. client version = %ld",
                      long(kFPProtocolVersion), long(protocol));
    } else if (appVersion < minVersion || second > kFPServerVersion) {
        code = kFPHsVersion;
        char client[32];
        FPVersionToText(appVersion, client);
        std::snprintf(text, sizeof text, "Incompatible Quorvex version. server version = %s. client version = %s",
                      kFPServerVersionText, client);
    }
    const int32 status = code == kFPHsAccepted ? 0 : '?';
    // The client's name: a PStr whose length must fit the body.
    const int32 tail = conn->TailSize();
    const uChar* body = conn->Body();
    conn->mClientName[0] = 0;
    if (body && tail > 0) {
        int32 n = body[0];
        if (n > tail - 1) {
            DPrintf("FPServerHandshake: client name of %ld bytes in a body of %ld", long(n), long(tail));
            n = tail - 1;
        }
        conn->mClientName[0] = uChar(n);
        std::memcpy(conn->mClientName + 1, body + 1, size_t(n));
    }
    if (code == kFPHsAccepted)
        conn->mAccepted = 1;
    else
        conn->mRefused = 1; // the reply is final: the connection ends once it is written
    FPPLogAccess(conn, nullptr, code == kFPHsAccepted ? kFPLogConnAllowed : kFPLogConnDenied,
                 FPLogReasonIndex(status, code), text);
    PostReply(conn, status, code);
}

int32 FPServerConnection::CommandAction(MgErr err) {
    if (err) {
        if (!mFailure) mFailure = 59;
        return 0;
    }
    LogNetTraffic(this, HeaderW(kFPWOpcode), kFPHeaderSize + TailSize(), 1);
    const int32 op = HeaderW(kFPWOpcode);
    if (!mAccepted && op != kFPOpHandshake && op != kFPOpClose) {
        // Nothing but the handshake and a close before the handshake is accepted.
        DPrintf("FPServerConnection::CommandAction: opcode %ld before the handshake ignored", long(op));
    } else {
        switch (op) {
        case kFPOpHandshake:
            if (!mRefused) FPServerHandshake(this);
            break;
        case kFPOpClose:
            FPConnectionClose(this, kMgErrArg);
            return 0;
        case kFPOpAck:
            mWindowOpen = 1;
            mLastServerSeqAcked = uInt32(HeaderW(kFPWArg1));
            FPPostMessageToWrite(mConnId);
            break;
        default: {
            FPMsgCommand(this);
            break;
        }
        }
    }
    if (mRefused || mClosingBit || mState == kConnStateClosing) return 0;
    AckStep(this);
    return (mClosingBit || mState == kConnStateClosing) ? 0 : 1;
}

extern "C" {

QX_EXPORT void GetPluginCompatVers(uInt32* version, uInt32* compatVersion) {
    if (version) *version = kFPServerVersion;
    if (compatVersion) *compatVersion = kFPPluginCompatVersion;
}

QX_EXPORT MgErr NPGetRemotePanelErrorString(int32, int32, char* text) {
    if (!text) return kMgErrArg;
    const std::string s = gConnWebSeams.Now().appString(27002, 1);
    const size_t n = s.size() < 255 ? s.size() : 255;
    std::memcpy(text, s.data(), n);
    text[n] = 0;
    return kMgErrNone;
}

QX_EXPORT void FPBrowserPluginDrawForPrinting(void) {}

} // extern "C"
