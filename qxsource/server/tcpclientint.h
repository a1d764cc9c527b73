// Inside the TCP VI Server's client: the remote application object, its
// client connection and what the connection half (tcpclient.cpp), the opens
// (tcpclientopen.cpp), the proxy callees' calls (tcpclientcall.cpp) and the
// request half (tcpclientreq.cpp: vectors, replies, object references,
// proxied references) share. Main thread only, except where noted.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "qxapi/occur.h"
#include "qxsource/conn/asyncref.h"
#include "qxsource/conn/objrefvisit.h"
#include "qxsource/conn/tcpvector.h"
#include "qxsource/server/tcpclient.h"
#include "qxsource/server/tcpserverint.h"

struct QXObjRef;

namespace tscli {

constexpr MgErr kErrNoObject = 42;
constexpr MgErr kErrNetClosed = 66;
constexpr MgErr kErrBadObjRef = 1055;

class ClientConnection;
class CheckConnAsyncRef;

struct TSTimer {
    Occurrence occ = 0;
    OccurHdlr hdlr = 0;
    bool registered = false;

    MgErr Register(OccurHdlrProc proc, uInt32 id);
    // A negative delay only cancels.
    MgErr Arm(int32 delayMs);
    void Stop();
};

// An application reference designating a remote application object: its
// number and the start of the VI Server whose jar made it (gVIRefJarSerial
// then). Once that start has stopped the reference is gone with its jar,
// and its number may name another application's reference in a later start.
struct AppCookie {
    int32 ref = 0;
    uInt32 start = 0;
    bool operator==(const AppCookie& o) const { return ref == o.ref && start == o.start; }
};

// A remote application reached over TCP.
class TSAppRefObj final : public AppRefObj {
public:
    TSAppRefObj();
    ~TSAppRefObj();

    MgErr OpenVIRefByName(ConstPStr name, const void* typeTD, uInt32 options, ConstPStr password, VIRef** out,
                          PStr errText, AsyncRef** pending) override {
        return GetRefCommon(name, nullptr, typeTD, options, password, out, errText, pending);
    }
    MgErr OpenVIRefByPath(Path path, const void* typeTD, uInt32 options, ConstPStr password, VIRef** out, PStr errText,
                          AsyncRef** pending) override {
        return GetRefCommon(nullptr, path, typeTD, options, password, out, errText, pending);
    }
    MgErr DestroyVIRef(VIRef* ref) override { return TSApp_Release(ref); }
    // Releases a VI reference of the remote application: the server's
    // reference is released too unless the local one is being disposed.
    MgErr TSApp_Release(VIRef* ref);
    void Nop(int32) override {}
    MgErr VIAttrVector(VIRef* ref, int32 count, QXAttrEntry* vec, uInt32 options, MgErr* err, int32* failIndex,
                       PStr errText, int32 classId, AsyncRef** pending) override;
    MgErr AppAttrVector(int32 count, QXAttrEntry* vec, uInt32 options, MgErr* err, AsyncRef** pending, PStr errText,
                        int32* failIndex) override;
    MgErr VIDoMethod(VIRef* ref, int32 methodId, int32 count, QXAttrEntry* vec, PStr errText,
                     AsyncRef** pending) override;
    MgErr ReleaseApp() override { return ReleaseAppRefnum(0); }
    MgErr ReleaseAppRefnum(int32 refnum) override;
    // Closes the application reference rec: disposed in its own start only,
    // and counted off (the last one closes the connection).
    MgErr ReleaseAppCookie(const AppCookie& rec);
    // The first application reference of the start running now; 0 when none.
    int32 LiveCookie() const;
    MgErr AppDoMethod(int32 methodId, int32 count, QXAttrEntry* vec, PStr errText, AsyncRef** pending) override;
    // Object references (tcpclientreq.cpp).
    MgErr OpenObjRef(void* args) override;
    MgErr ReleaseObjRefUnlessOwned(void* objRef) override;
    MgErr ReleaseObjRef(void* objRef) override;
    MgErr ObjAttrVector(void* objRef, int32 count, QXAttrEntry* vec, uInt32 options, MgErr* err, int32* failIndex,
                        PStr errText, AsyncRef** pending) override;
    MgErr ObjDoMethod(void* objRef, int32 methodId, int32 count, QXAttrEntry* vec, PStr errText,
                      AsyncRef** pending) override;
    MgErr TypeCastObjRef(void* objRef, const void* srcTD, const void* dstTD, uInt32 options, int32* out, PStr errText,
                         AsyncRef** pending) override;
    MgErr NewVI(void* args) override;
    MgErr NewVIObject(void* args) override;
    void SetFlags(uInt32 flags) override { mFlags = flags; }
    uInt32 GetFlags() override { return mFlags; }

    MgErr Status();
    // The checks of a request on a local VI (vi) or object reference: the
    // connection status, the server's counterpart (1026 or 1055 when none)
    // and somewhere to put the pending request.
    MgErr ServerRef(bool vi, int32 local, AsyncRef** pending, int32* remote);
    // Closes the connection (after the bye when it can say it) and forgets it.
    void DetachAndClose();
    MgErr GetRefCommon(ConstPStr name, Path path, const void* typeTD, uInt32 options, ConstPStr password, VIRef** out,
                       PStr errText, AsyncRef** pending);
    // The local part of opening a VI reference: a proxy callee named
    // "VI@server:port" and a local reference to it (one more viroRefCount).
    MgErr NewLocalVIRef(ConstPStr viName, const TD* type, VIRef** out);
    // Releases the local object references still paired (the connection
    // is gone; nothing is sent).
    void ReleaseLeftoverObjRefs();
    // Deletes the object when nothing designates it any more and nobody is
    // working on it.
    void MaybeDelete();

    PStr mNamePtr = nullptr;
    int32 mReserved = 0;
    uInt32 mFlags = 0;
    bool mReleasePending = false;
    int32 mCookieRefCount = 0;
    int32 mViroRefCount = 0;
    ClientConnection* mConn = nullptr;
    uChar mName[256] = {0};
    uInt32 mAddr = 0;
    int32 mPort = 0;
    int32 mBusy = 0; // nesting of work that must not see the object deleted
    bool mDeleting = false;
    std::vector<AppCookie> mCookies; // the application references designating it
    // Local VI references and local object references -> the server's.
    ProxyPairLists mPairs;
    std::vector<ProxyRefPair>& mVIs = mPairs.viRefPairs;
};

class ClientConnection final : public ConnInfo {
public:
    explicit ClientConnection(TSAppRefObj* app);
    ~ClientConnection() override;

    int32 CanClose() override;
    void CloseSelf(MgErr err) override;
    int32 HandleCompletedMessageSelf() override;
    void HandleReadWithError(MgErr err, ConstPStr text) override;
    int32 CheckMessageValidity(int32 code) override;
    void LogMessage(int32 kind, const char* title) override;
    void ShutDownSide() override {}
    // The client's visitor of references in replies (ProxifyObjRef).
    void* GetProxifyVisitor() override;

    void NoteActivity();
    void IdleTimerExpired();
    void CheckTimedOut();
    MgErr StartCheck(CheckConnAsyncRef** checkRef);
    void FinishChecks(MgErr err);

    TSAppRefObj* mApp; // null once the object has let the connection go
    int32 mAddressKind = 0;
    // The connection check.
    int32 mCheckState = 0; // 0 none, 1 ping out, 2 timed out
    int32 mIdlePeriod = 10000;
    int32 mCheckTimeout = 10000;
    TSTimer mIdleTimer, mCheckTimer;
    // The server's greeting is awaited no longer than the open's time-out
    // (negative: the connection check's idle period and check time-out).
    TSTimer mGreetingTimer;
    int32 mOpenTimeoutMs = -1;
    uInt32 mOpenStart = 0;
    bool mForceNewCheck = false;
    std::vector<CheckConnAsyncRef*> mPendingChecks; // oldest first
};

// Whether app is a live remote application object of this client.
bool IsClientApp(const AppRefObj* app);

inline uInt32 Uid(const AsyncRef* r) {
    return uInt32(uintptr_t(r));
}
void CopyText(uChar* dst, ConstPStr src);
// The start of every Finish: the error, and its text kept in text (256 bytes).
void KeepResult(AsyncRef* r, uChar* text, MgErr code, ConstPStr errText);
// A path's length word, then the path (0 and nothing for none).
void PutPathWithLength(TCPServerPacket& w, Path path);

// Sends on a greeted connection only (a request needs the greeting).
MgErr Send(ClientConnection* c, UPtr buffer, int32 size);
// Releases and resets carry the server's reference in the uniqueID word.
MgErr SendHeaderOnly(ClientConnection* c, int32 code, int32 uniqueID);
template <typename Packet, typename Body> MgErr SendRequest(ClientConnection* c, Packet* p, Body&& body) {
    if (MgErr err = TSBuildPacket(p, body)) return err;
    const int32 size = p->GetSize();
    UPtr b = p->ReleasePacket();
    if (!b) return kMgErrGeneric;
    return Send(c, b, size);
}

// The reader over the payload of the message being handled; a reply with
// another code than the expected one (when given) reads nothing (42).
struct Payload {
    explicit Payload(ClientConnection* c, int32 expected = -1)
        : r(c && c->mReadBuffer ? TCPPacketInflateHelper(c->mReadBuffer) : TCPPacketInflateHelper(nullptr, 0)) {
        if (expected >= 0 && (!c || c->mHeader.code != expected)) r.SetError(kErrNoObject);
    }
    TCPPacketInflateHelper r;
};

// The remote application objects of the client, under the client lock
// (taken alone, never across a callback).
extern std::mutex gClientLock;
extern std::vector<TSAppRefObj*> gApps;
// From TCPClientInit on, external code and the VI Server nodes may open
// application references.
extern std::atomic<bool> gOpensRemoteApps;
// Between TCPClientInit and TCPClientUninit: proxy callees' calls go out.
extern std::atomic<bool> gServesCallees;

// A millisecond difference that tolerates wrap-around.
int32 Since(uInt32 then);
// The start of the VI Server running now (gVIRefJarSerial; 0 when none).
uInt32 RunningStart();

// A local reference to a stand-in, as an open or a call made through it
// names it: its number, the start of the VI Server it is of (gVIRefJarSerial
// then) and the stand-in VI. The answer that comes later finds that
// reference or none, whatever the number names once the reference is gone
// (a close and another open, a stop and a start).
struct StandInRef {
    int32 local = 0;
    uInt32 start = 0;
    VIRec* vi = nullptr;
};

StandInRef StandInOf(const VIRef* ref);
// Whether ref, held, is the reference named by standIn, of app.
bool IsStandIn(const VIRef* ref, const AppRefObj* app, const StandInRef& standIn);

// Starts the connection of c to its server; the greeting is awaited no
// longer than timeoutMs (below 0: the connection check's periods).
MgErr CliEstablishConnection(ClientConnection* c, int32 timeoutMs);
// The opens still waiting for a name end and the service lookups still
// running are cut short and joined (TCPClientUninit).
void EndOpensWaiting();

// Finishes the request r with err (text: its error text; c: the connection
// whose message answers it) and lets go of the operation's hold.
void Complete(AsyncRef* r, MgErr err, ConstPStr text, ClientConnection* c);

// The pair lists (under their lock).
bool TakePair(ProxyPairLists* lists, bool vi, int32 local, int32* remote);
bool FindRemote(ProxyPairLists* lists, bool vi, int32 local, int32* remote);

} // namespace tscli
