// RT proxy socket requests: the proxied WinSock 1.1 calls of the engine
// (connection, data and option calls, WSAStartup and WSACleanup) and the
// proxy's start-up entry ProxyInit.
//
// Each call follows one road:
//   1. local checks under the socket table's lock (accept, recv, recvfrom
//      may answer without the host);
//   2. bookkeeping before the request, under the lock (bound address,
//      options, ioctls, listen, startup count; free or forget the socket);
//   3. the request through the client transport (rtproxy.h): Marshal writes
//      the request fields, Unmarshal reads the reply on the reading thread and
//      may update the table (accept, ioctlsocket, socket); while the
//      connection is down the wake thread asks CompleteLocally;
//   4. the request's error becomes the calling thread's last error;
//   5. a level-3 trace line; the result is returned.
// The database calls live in rtproxysockdb.cpp, the calls answered on the
// target (select, byte order, address text, stubs) in rtproxysocklocal.cpp.
//
// Locking: the socket table's lock is held only for checks and bookkeeping,
// never while a caller waits for the host. CompleteLocally runs on the wake
// thread under the transport's dispatch lock and takes the table's lock
// inside it (the transport's documented nesting); Unmarshal runs on the
// reading thread (the service thread or a caller) and takes only the table's lock.
// On the transport's threads and a reading caller a wait for the table's
// lock ends when the client stops (the lock is then not held).
//
// Reply data never goes beyond the caller's buffers: address bytes are
// bounded by the caller's length (and by 16), received bytes by len, option
// bytes by *optlen, and the counts written back by what was stored; WSADATA
// is 400 bytes everywhere.

#include "rtproxy/rtproxysock.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "rtproxy/rtproxysockint.h"

using rtproxyint::AddressRoom;
using rtproxyint::CopyAddress;
using rtproxyint::ReadBounded;
using rtproxyint::SockRequest;
using rtproxyint::TableLock;

// ---- Shared helpers -----------------------------------------------------------

namespace rtproxyint {

void ReadBounded(RTProxyStream& ch, int32* status, void* dst, uInt32 cap, uInt32 n) {
    if (n == 0) return;
    if (!dst || cap == 0) {
        ch.ReadFramed(status, nullptr, n);
        return;
    }
    if (n <= cap) {
        ch.ReadFramed(status, dst, n);
        return;
    }
    // More than the caller's buffer holds: read the whole piece so that its
    // CRC is checked, keep the first cap bytes.
    void* scratch = malloc(n);
    if (!scratch) {
        ch.ReadFramed(status, nullptr, n);
        return;
    }
    ch.ReadFramed(status, scratch, n);
    if (*status == kRTProxyOK) memcpy(dst, scratch, cap);
    free(scratch);
}

void WriteString(RTProxyStream& ch, int32* status, const char* text, uInt32* counter, uInt8 measureOnly) {
    uInt32 n = text ? uInt32(strlen(text)) : 0;
    ch.WriteU32(status, n, counter, measureOnly);
    if (n > 0) ch.WriteFramed(status, text, n, counter, measureOnly);
}

void WriteU16(RTProxyStream& ch, int32* status, uInt16 v, uInt32* counter, uInt8 measureOnly) {
    uInt8 b[2] = {uInt8(v), uInt8(v >> 8)};
    ch.WriteFramed(status, b, 2, counter, measureOnly);
}

uInt16 ReadU16(RTProxyStream& ch, int32* status) {
    uInt8 b[2] = {};
    ch.ReadFramed(status, b, 2);
    return *status == kRTProxyOK ? uInt16(b[0] | b[1] << 8) : 0;
}

void CopyAddress(uInt8 out[16], const QXSockAddr* addr, int32 len) {
    memset(out, 0, 16);
    if (addr && len > 0) memcpy(out, addr, len < 16 ? size_t(len) : 16);
}

TableLock::TableLock(bool quiet) {
    // Counted as a caller while the table is held: RTProxyStop frees the
    // client, and its table, only once no caller is left. A thread that
    // expects another run finds no table: its numbers name none of this
    // run's sockets.
    RTProxyClient* client = RTProxyEnterCaller();
    if (!client) {
        if (!quiet) ProxyTrace(0, "LOCAL: Failed to lock socket manager\n");
        return;
    }
    // On the client's own threads, and on a caller reading a reply batch,
    // the wait ends at a stop.
    if (client->Table().Lock(client->TableLockAbort())) {
        mClient = client;
        mTable = &client->Table();
    } else {
        RTProxyLeaveCaller(client);
    }
}

TableLock::~TableLock() {
    if (!mTable) return;
    mTable->Unlock();
    RTProxyLeaveCaller(mClient);
}

} // namespace rtproxyint

namespace {

// The answer of accept, recv, recvfrom, send and sendto while the connection
// is down: a valid non-blocking socket would block; the others wait.
uInt8 WouldBlockWhileDown(QXSocket s, int32* result, int32* error) {
    TableLock lock;
    if (!lock.Held()) return 0;
    int32 n = int32(s);
    if (!lock.Table().IsValid(n) || lock.Table().Blocking(n)) return 0;
    *result = -1;
    *error = kQXWSAEWOULDBLOCK;
    return 1;
}

// Which local state a call that waits for data looks at before it goes to
// the host: accept and recv check the socket and take a flagged exception
// as ready; recvfrom looks only at the blocking byte and the readable flag.
enum class ReadyCheck { kFull, kReadableOnly };

// Under the socket table's lock: whether the call may go to the host. When
// not, the calling thread's last error says why (the connection is down,
// no such socket, or a non-blocking socket would block) and the caller
// answers -1.
bool ReadyToReceive(QXSocket s, ReadyCheck check) {
    TableLock lock;
    if (!lock.Held()) {
        RTProxySetLastError(kQXWSAENETDOWN);
        return false;
    }
    RTProxySocketTable& t = lock.Table();
    const int32 n = int32(s);
    const bool full = check == ReadyCheck::kFull;
    if (full && !t.IsValid(n)) {
        RTProxySetLastError(kQXWSAENOTSOCK);
        return false;
    }
    if (!t.Blocking(n) && !t.Readable(n) && !(full && t.Exception(n))) {
        RTProxySetLastError(kQXWSAEWOULDBLOCK);
        return false;
    }
    return true;
}

// A reply's address (16 bytes) and its length word, stored into the caller's
// buffer and length at most as far as the caller's length allows.
struct AddressReply {
    uInt8 bytes[16] = {};
    int32 length = 0;

    void Read(RTProxyStream& ch, int32* status) {
        ch.ReadFramed(status, bytes, 16);
        length = int32(ch.ReadU32(status));
    }
    // room: the caller's length when the call began (AddressRoom).
    void Store(void* addr, int32* len, int32 room) const {
        if (room > 0) memcpy(addr, bytes, size_t(room));
        if (!len) return;
        int32 n = length < 0 ? 0 : length;
        // Never claim more bytes than the caller's buffer received.
        *len = n < room ? n : room;
    }
};

// ---- accept ---------------------------------------------------------------------

class AcceptRequest : public SockRequest {
public:
    AcceptRequest(QXSocket s, QXSockAddr* addr, int32* addrlen)
        : SockRequest(kRTProxyReqAccept), mS(s), mAddr(addr), mAddrLen(addrlen), mRoom(AddressRoom(addr, addrlen)) {}
    void Marshal(RTProxyStream& ch, int32* status, uInt32* counter, uInt8 measureOnly) override {
        ch.WriteU32(status, mS, counter, measureOnly);
    }
    void Unmarshal(RTProxyStream& ch, int32* status) override {
        int32 result = int32(ch.ReadU32(status));
        AddressReply a;
        a.Read(ch, status);
        int32 error = int32(ch.ReadU32(status));
        if (*status != kRTProxyOK) return;
        a.Store(mAddr, mAddrLen, mRoom);
        if (result != -1) {
            // The new socket inherits the listening socket's blocking mode.
            TableLock lock;
            if (lock.Held()) {
                uInt8 blocking = lock.Table().Blocking(int32(mS));
                if (lock.Table().IsValid(result))
                    ProxyTrace(0, "LOCAL: ERROR: the host side handed out socket %d, which is in use\n", int(result));
                lock.Table().Open(result);
                lock.Table().SetBlocking(result, blocking);
                lock.Table().InheritKind(result, int32(mS));
            }
        }
        mResult = result;
        mError = error;
    }
    uInt8 CompleteLocally() override { return WouldBlockWhileDown(mS, &mResult, &mError); }
    // A connection the host side accepted for it stays with the caller.
    bool HeldWhenLeft() const override { return true; }
    bool MayOpenASocket() const override { return true; }

private:
    QXSocket mS;
    QXSockAddr* mAddr;
    int32* mAddrLen;
    int32 mRoom;
};

// Reads result and error: the reply of most calls.
class PlainRequest : public SockRequest {
public:
    using SockRequest::SockRequest;
    void Unmarshal(RTProxyStream& ch, int32* status) override {
        int32 result = int32(ch.ReadU32(status));
        int32 error = int32(ch.ReadU32(status));
        if (*status != kRTProxyOK) return;
        mResult = result;
        mError = error;
    }
};

// A request of words only; what it does while down is given.
class WordsRequest : public PlainRequest {
public:
    enum class Down { kWait, kSucceed, kFail };
    WordsRequest(uInt32 type, Down down, std::initializer_list<uInt32> words) : PlainRequest(type), mDown(down) {
        for (uInt32 w : words)
            if (mCount < 5) mWords[mCount++] = w;
    }
    void Marshal(RTProxyStream& ch, int32* status, uInt32* counter, uInt8 measureOnly) override {
        for (int32 i = 0; i < mCount; ++i)
            ch.WriteU32(status, mWords[i], counter, measureOnly);
    }
    uInt8 CompleteLocally() override {
        switch (mDown) {
        case Down::kSucceed:
            return Answer(0, 0);
        case Down::kFail:
            return Answer(-1, kQXWSAENETDOWN);
        case Down::kWait:
            break;
        }
        return 0;
    }

private:
    Down mDown;
    uInt32 mWords[5] = {};
    int32 mCount = 0;
};

// bind and connect: s, 16 address bytes, namelen.
class AddressRequest : public PlainRequest {
public:
    AddressRequest(uInt32 type, QXSocket s, const uInt8 address[16], int32 namelen)
        : PlainRequest(type), mS(s), mNameLen(namelen) {
        memcpy(mAddress, address, 16);
    }
    void Marshal(RTProxyStream& ch, int32* status, uInt32* counter, uInt8 measureOnly) override {
        ch.WriteU32(status, mS, counter, measureOnly);
        ch.WriteFramed(status, mAddress, 16, counter, measureOnly);
        ch.WriteU32(status, uInt32(mNameLen), counter, measureOnly);
    }
    bool HeldWhenLeft() const override { return mType == kRTProxyReqConnect; }
    uInt8 CompleteLocally() override {
        // bind is replayed after the reconnection; connect is not made.
        return mType == kRTProxyReqBind ? Answer(0, 0) : Answer(-1, kQXWSAENETDOWN);
    }
    // A bind whose address the table stored when it had written replays
    // replays: a replay written since has bound the host's socket already.
    void StoredAt(uInt32 replays) {
        mStored = true;
        mStoredAt = replays;
    }
    uInt8 CarriedByReplay(const RTProxySocketTable& table) override {
        if (!mStored || table.Replays() == mStoredAt) return 0;
        return Answer(0, 0);
    }
    // A connected socket cannot be re-created after a lost connection. From
    // the moment the connect may reach the host side until it is answered,
    // the replay lists the socket with the connecting mark, so that a host
    // side that kept its session keeps the socket whether it ran the
    // connect or not (the connect, sent again, then finds it); once
    // answered the replay leaves it out (Connected). One answered here
    // while down stays replayed, so the host side keeps knowing its number.
    void Leaving() override {
        if (mType != kRTProxyReqConnect) return;
        TableLock lock;
        if (!lock.Held()) return;
        lock.Table().MarkConnecting(int32(mS));
        mOpened = lock.Table().Opened(int32(mS));
    }
    // Called by the caller once the connect returned.
    void Connected() {
        if (mType != kRTProxyReqConnect || !mLeft) return;
        TableLock lock;
        if (lock.Held()) lock.Table().EndConnecting(int32(mS), mOpened);
    }

private:
    QXSocket mS;
    uInt8 mAddress[16];
    int32 mNameLen;
    bool mStored = false;
    uInt32 mStoredAt = 0;
    uInt32 mOpened = 0; // Opened(mS) when the connect left
};

// Whether a close of s, whose number was freed as freed says, was dealt
// with by a replay written since (RTProxySocketTable::GoneWithReplay): it
// must not reach the host side then. Takes the table's lock unless no
// replay was written since (the table's count, read without it, says so).
bool CloseGoneWithReplay(const RTProxySocketTable& table, QXSocket s, const RTProxyFreedSocket& freed) {
    if (table.Replays() == freed.replays) return false;
    TableLock lock;
    return lock.Held() && lock.Table().GoneWithReplay(int32(s), freed);
}

// A close of s nobody waits for, as RTProxyCloseSocketNoWait submits it
// (null when memory runs out).
SockRequest* MakeNoWaitClose(QXSocket s, const RTProxyFreedSocket& freed);

// closesocket: done while the connection is down. The number was freed
// when the call was made (FreeNumber) and may name a socket opened since
// (a local socket while down, an accept): it is not freed again here. A
// replay written since the free may have dealt with the socket already:
// the close is then done without the host side (CarriedByReplay), and a
// host side that answers it no longer holds the socket (10038) has closed
// it in that replay's reconciliation: done as well. Done here during a
// reset, the close of a connected socket still goes to a host side that
// kept its session, which keeps that socket: as a close nobody waits for.
class CloseRequest : public WordsRequest {
public:
    CloseRequest(QXSocket s, const RTProxyFreedSocket& freed)
        : WordsRequest(kRTProxyReqCloseSocket, Down::kSucceed, {s}), mS(s), mFreed(freed) {}
    uInt8 CarriedByReplay(const RTProxySocketTable& table) override {
        return CloseGoneWithReplay(table, mS, mFreed) ? Answer(0, 0) : 0;
    }
    // A socket the replay re-creates (tracked) is closed by the host side
    // when the replay leaves it out.
    RTProxyRequest* DetachedStandIn() override {
        return mFreed.inUse && !mFreed.tracked ? MakeNoWaitClose(mS, mFreed) : nullptr;
    }
    void Unmarshal(RTProxyStream& ch, int32* status) override {
        WordsRequest::Unmarshal(ch, status);
        if (*status != kRTProxyOK || mResult != -1 || mError != kQXWSAENOTSOCK || !mFreed.inUse) return;
        TableLock lock;
        if (lock.Held() && lock.Table().Replays() != mFreed.replays) Answer(0, 0);
    }

private:
    QXSocket mS;
    RTProxyFreedSocket mFreed;
};

// Runs a waiting closesocket of s, whose number the caller has freed.
int32 CloseFreed(QXSocket s, const RTProxyFreedSocket& freed) {
    CloseRequest r(s, freed);
    int32 error;
    rtproxyint::Run(r, &error);
    ProxyTrace(3, "LOCAL: closesocket(%d) = %d, gle = %d\n", int(s), int(r.mResult), int(error));
    return r.mResult;
}

// Frees s in the socket table: once per close, before the request.
RTProxyFreedSocket FreeNumber(QXSocket s) {
    TableLock lock;
    if (!lock.Held()) return RTProxyFreedSocket{};
    return lock.Table().FreeForClose(int32(s));
}

// How often s has been opened by now.
uInt32 OpenedNow(QXSocket s) {
    TableLock lock;
    return lock.Held() ? lock.Table().Opened(int32(s)) : 0;
}

class GetHostNameRequest : public SockRequest {
public:
    GetHostNameRequest(char* name, int32 namelen) : SockRequest(kRTProxyReqGetHostName), mName(name), mLen(namelen) {}
    void Marshal(RTProxyStream& ch, int32* status, uInt32* counter, uInt8 measureOnly) override {
        ch.WriteU32(status, uInt32(mLen), counter, measureOnly);
    }
    void Unmarshal(RTProxyStream& ch, int32* status) override {
        int32 result = int32(ch.ReadU32(status));
        uInt32 n = mLen > 0 ? uInt32(mLen) : 0;
        ReadBounded(ch, status, mName, n, n);
        int32 error = int32(ch.ReadU32(status));
        if (*status != kRTProxyOK) return;
        mResult = result;
        mError = error;
    }
    uInt8 CompleteLocally() override {
        static const char kLocal[] = "localhost";
        if (mName && mLen > int32(sizeof(kLocal))) {
            memcpy(mName, kLocal, sizeof(kLocal));
            return Answer(0, 0);
        }
        return Answer(-1, kQXWSAENETDOWN);
    }

private:
    char* mName;
    int32 mLen;
};

// getpeername and getsockname: s, the caller's length; reply result,
// address, length, error.
class NameRequest : public SockRequest {
public:
    NameRequest(uInt32 type, QXSocket s, QXSockAddr* name, int32* namelen)
        : SockRequest(type), mS(s), mName(name), mNameLen(namelen), mRoom(AddressRoom(name, namelen)) {}
    void Marshal(RTProxyStream& ch, int32* status, uInt32* counter, uInt8 measureOnly) override {
        ch.WriteU32(status, mS, counter, measureOnly);
        ch.WriteU32(status, mNameLen ? uInt32(*mNameLen) : 0, counter, measureOnly);
    }
    void Unmarshal(RTProxyStream& ch, int32* status) override {
        int32 result = int32(ch.ReadU32(status));
        AddressReply a;
        a.Read(ch, status);
        int32 error = int32(ch.ReadU32(status));
        if (*status != kRTProxyOK) return;
        a.Store(mName, mNameLen, mRoom);
        mResult = result;
        mError = error;
    }
    uInt8 CompleteLocally() override {
        if (mType != kRTProxyReqGetSockName) return 0;
        // The bound address the table keeps (zeros when none); the length
        // stays as the caller gave it.
        // With no table to look at (the client is stopping) the call is not
        // answered here: the stop answers it as failed, as it does a
        // socket's, rather than as bound to nothing.
        uInt8 address[16] = {};
        {
            TableLock lock;
            if (!lock.Held()) return 0;
            lock.Table().BoundAddress(int32(mS), address);
        }
        if (mRoom > 0) memcpy(mName, address, size_t(mRoom));
        return Answer(0, 0);
    }

private:
    QXSocket mS;
    QXSockAddr* mName;
    int32* mNameLen;
    int32 mRoom;
};

class GetSockOptRequest : public SockRequest {
public:
    GetSockOptRequest(QXSocket s, int32 level, int32 optname, char* optval, int32* optlen)
        : SockRequest(kRTProxyReqGetSockOpt), mS(s), mLevel(level), mOptName(optname), mOptVal(optval), mOptLen(optlen),
          mRoom(optval && optlen && *optlen > 0 ? *optlen : 0) {}
    void Marshal(RTProxyStream& ch, int32* status, uInt32* counter, uInt8 measureOnly) override {
        ch.WriteU32(status, mS, counter, measureOnly);
        ch.WriteU32(status, uInt32(mLevel), counter, measureOnly);
        ch.WriteU32(status, uInt32(mOptName), counter, measureOnly);
        ch.WriteU32(status, mOptLen ? uInt32(*mOptLen) : 0, counter, measureOnly);
    }
    void Unmarshal(RTProxyStream& ch, int32* status) override {
        int32 result = int32(ch.ReadU32(status));
        int32 n = int32(ch.ReadU32(status));
        if (n < 0) {
            // A negative length cannot be consumed: the reply is corrupt.
            if (*status == kRTProxyOK) *status = kRTProxyReset;
            return;
        }
        ReadBounded(ch, status, mOptVal, uInt32(mRoom), uInt32(n));
        int32 error = int32(ch.ReadU32(status));
        if (*status != kRTProxyOK) return;
        if (mOptLen) *mOptLen = n < mRoom ? n : mRoom;
        mResult = result;
        mError = error;
    }
    uInt8 CompleteLocally() override { return Answer(-1, kQXWSAENETDOWN); }

private:
    QXSocket mS;
    int32 mLevel;
    int32 mOptName;
    char* mOptVal;
    int32* mOptLen;
    int32 mRoom;
};

class IoctlRequest : public SockRequest {
public:
    IoctlRequest(QXSocket s, int32 cmd, uInt32* argp)
        : SockRequest(kRTProxyReqIoctlSocket), mS(s), mCmd(cmd), mArgp(argp), mValue(argp ? *argp : 0) {}
    void Marshal(RTProxyStream& ch, int32* status, uInt32* counter, uInt8 measureOnly) override {
        ch.WriteU32(status, mS, counter, measureOnly);
        ch.WriteU32(status, uInt32(mCmd), counter, measureOnly);
        ch.WriteU32(status, mValue, counter, measureOnly);
    }
    void Unmarshal(RTProxyStream& ch, int32* status) override {
        int32 result = int32(ch.ReadU32(status));
        uInt32 value = ch.ReadU32(status);
        int32 error = int32(ch.ReadU32(status));
        if (*status != kRTProxyOK) return;
        if (mArgp) *mArgp = value;
        if (result != -1 && mCmd == kQXFionbio) {
            // The mode the caller asked for and the host accepted.
            TableLock lock;
            if (lock.Held()) lock.Table().SetBlocking(int32(mS), mValue == 0 ? 1 : 0);
        }
        mResult = result;
        mError = error;
    }
    uInt8 CompleteLocally() override { return Answer(0, 0); }

private:
    QXSocket mS;
    int32 mCmd;
    uInt32* mArgp;
    uInt32 mValue; // the value argp pointed to at the call
};

class RecvRequest : public SockRequest {
public:
    RecvRequest(uInt32 type, QXSocket s, char* buf, int32 len, int32 flags, QXSockAddr* from, int32* fromlen)
        : SockRequest(type), mS(s), mBuf(buf), mLen(len), mFlags(flags), mFrom(from), mFromLen(fromlen),
          mRoom(AddressRoom(from, fromlen)) {}
    void Marshal(RTProxyStream& ch, int32* status, uInt32* counter, uInt8 measureOnly) override {
        ch.WriteU32(status, mS, counter, measureOnly);
        ch.WriteU32(status, uInt32(mLen), counter, measureOnly);
        ch.WriteU32(status, uInt32(mFlags), counter, measureOnly);
        if (mType == kRTProxyReqRecvFrom) ch.WriteU32(status, mFromLen ? uInt32(*mFromLen) : 0, counter, measureOnly);
    }
    void Unmarshal(RTProxyStream& ch, int32* status) override {
        int32 result = int32(ch.ReadU32(status));
        uInt32 room = mBuf && mLen > 0 ? uInt32(mLen) : 0;
        if (result > 0) ReadBounded(ch, status, mBuf, room, uInt32(result));
        AddressReply a;
        if (mType == kRTProxyReqRecvFrom) a.Read(ch, status);
        int32 error = int32(ch.ReadU32(status));
        if (*status != kRTProxyOK) return;
        if (mType == kRTProxyReqRecvFrom) a.Store(mFrom, mFromLen, mRoom);
        // Never report more bytes than the buffer received.
        if (result > 0 && uInt32(result) > room) result = int32(room);
        mResult = result;
        mError = error;
    }
    uInt8 CompleteLocally() override { return WouldBlockWhileDown(mS, &mResult, &mError); }
    bool HeldWhenLeft() const override { return true; }
    // Sent, and the host side that may have run it started afresh: its
    // connection went with that host side.
    uInt8 LostInReset() override { return Answer(-1, kQXWSAECONNRESET); }

private:
    QXSocket mS;
    char* mBuf;
    int32 mLen;
    int32 mFlags;
    QXSockAddr* mFrom;
    int32* mFromLen;
    int32 mRoom;
};

class SendRequest : public PlainRequest {
public:
    SendRequest(uInt32 type, QXSocket s, const char* buf, int32 len, int32 flags, const QXSockAddr* to, int32 tolen)
        : PlainRequest(type), mS(s), mBuf(buf), mLen(len), mFlags(flags), mToLen(tolen) {
        CopyAddress(mTo, to, tolen);
    }
    void Marshal(RTProxyStream& ch, int32* status, uInt32* counter, uInt8 measureOnly) override {
        ch.WriteU32(status, mS, counter, measureOnly);
        ch.WriteU32(status, uInt32(mFlags), counter, measureOnly);
        ch.WriteU32(status, uInt32(mLen), counter, measureOnly);
        if (mLen > 0) ch.WriteFramed(status, mBuf, uInt32(mLen), counter, measureOnly);
        if (mType == kRTProxyReqSendTo) {
            ch.WriteFramed(status, mTo, 16, counter, measureOnly);
            ch.WriteU32(status, uInt32(mToLen), counter, measureOnly);
        }
    }
    uInt8 CompleteLocally() override { return WouldBlockWhileDown(mS, &mResult, &mError); }
    bool HeldWhenLeft() const override { return true; }
    // As a receive's: never reported unsent when it may have gone out.
    uInt8 LostInReset() override { return Answer(-1, kQXWSAECONNRESET); }

private:
    QXSocket mS;
    const char* mBuf;
    int32 mLen;
    int32 mFlags;
    uInt8 mTo[16];
    int32 mToLen;
};

// Runs a recv, recvfrom, send or sendto request and traces it; addressed
// calls (recvfrom, sendto) show their two address arguments.
int32 RunTransfer(SockRequest& r, const char* name, QXSocket s, int32 len, int32 flags, bool addressed) {
    int32 error;
    rtproxyint::Run(r, &error);
    ProxyTrace(3, "LOCAL: %s(%d, _, %d, %d%s) = %d, gle = %d\n", name, int(s), int(len), int(flags),
               addressed ? ", _, _" : "", int(r.mResult), int(error));
    return r.mResult;
}

class SetSockOptRequest : public PlainRequest {
public:
    SetSockOptRequest(QXSocket s, int32 level, int32 optname, const char* optval, int32 optlen)
        : PlainRequest(kRTProxyReqSetSockOpt), mS(s), mLevel(level), mOptName(optname), mOptVal(optval),
          mOptLen(optlen) {}
    void Marshal(RTProxyStream& ch, int32* status, uInt32* counter, uInt8 measureOnly) override {
        ch.WriteU32(status, mS, counter, measureOnly);
        ch.WriteU32(status, uInt32(mLevel), counter, measureOnly);
        ch.WriteU32(status, uInt32(mOptName), counter, measureOnly);
        ch.WriteU32(status, uInt32(mOptLen), counter, measureOnly);
        if (mOptLen > 0) ch.WriteFramed(status, mOptVal, uInt32(mOptLen), counter, measureOnly);
    }
    uInt8 CompleteLocally() override { return Answer(0, 0); }

private:
    QXSocket mS;
    int32 mLevel;
    int32 mOptName;
    const char* mOptVal;
    int32 mOptLen;
};

class SocketRequest : public WordsRequest {
public:
    SocketRequest(int32 af, int32 type, int32 protocol)
        : WordsRequest(kRTProxyReqSocket, Down::kWait, {uInt32(af), uInt32(type), uInt32(protocol)}), mAf(af),
          mSockType(type), mProtocol(protocol) {}
    void Unmarshal(RTProxyStream& ch, int32* status) override {
        PlainRequest::Unmarshal(ch, status);
        if (*status == kRTProxyOK && mResult != -1) Track(mResult);
    }
    bool MayOpenASocket() const override { return true; }
    uInt8 CompleteLocally() override {
        // A local number now; the replay creates the socket on the host once
        // the connection is back.
        TableLock lock;
        if (!lock.Held()) return 0;
        if (lock.Client().NumbersInDoubt()) {
            // The lowest free number may be one a held accept's answer
            // names: one that never left waits for the connection, one
            // that left (its number, made there, is not in the replay, so
            // that host side closes it) fails as while down.
            return mLeft ? Answer(-1, kQXWSAENETDOWN) : 0;
        }
        int32 s = lock.Table().FindFree();
        if (s < 0) return Answer(-1, kQXWSAEMFILE);
        lock.Table().Open(s);
        lock.Table().RecordCreation(s, mAf, mSockType, mProtocol);
        return Answer(s, 0);
    }

private:
    void Track(int32 s) {
        TableLock lock;
        if (!lock.Held()) return;
        if (lock.Table().IsValid(s))
            ProxyTrace(0, "LOCAL: ERROR: the host side handed out socket %d, which is in use\n", int(s));
        lock.Table().Open(s);
        lock.Table().RecordCreation(s, mAf, mSockType, mProtocol);
    }
    int32 mAf;
    int32 mSockType;
    int32 mProtocol;
};

class StartupRequest : public SockRequest {
public:
    StartupRequest(uInt16 version, QXWSAData* data)
        : SockRequest(kRTProxyReqWSAStartup), mVersion(version), mData(data) {}
    void Marshal(RTProxyStream& ch, int32* status, uInt32* counter, uInt8 measureOnly) override {
        rtproxyint::WriteU16(ch, status, mVersion, counter, measureOnly);
    }
    void Unmarshal(RTProxyStream& ch, int32* status) override {
        int32 result = int32(ch.ReadU32(status));
        ReadBounded(ch, status, mData, mData ? kQXWSADataSize : 0, kQXWSADataSize);
        int32 error = int32(ch.ReadU32(status));
        if (*status != kRTProxyOK) return;
        mResult = result;
        mError = error;
    }
    uInt8 CompleteLocally() override {
        if (mData) {
            memset(mData, 0, sizeof(QXWSAData));
            mData->wVersion = mVersion;
            mData->wHighVersion = mVersion;
            strcpy(mData->szDescription, "Kelquin RTProxy");
            strcpy(mData->szSystemStatus, "Connection Down");
            mData->iMaxSockets = 256;
            mData->iMaxUdpDg = 4096;
            mData->lpVendorInfo = nullptr;
        }
        return Answer(0, 0);
    }

private:
    uInt16 mVersion;
    QXWSAData* mData;
};

// ---- Calls nobody waits for ---------------------------------------------------

// How many of them may be in flight at once: each holds a wake slot until
// its answer, and the slots are the waiting callers' too.
constexpr int32 kNoWaitLimit = 64;
std::atomic<int32> gNoWaitInFlight{0};

// A shutdown or closesocket on the heap: it goes to the host side in the
// order it was issued (behind every call issued before it) and deletes
// itself when answered.
class NoWaitRequest : public WordsRequest {
public:
    // closesocket (s); freed: what the table knew when s was freed
    NoWaitRequest(QXSocket s, const RTProxyFreedSocket& freed)
        : WordsRequest(kRTProxyReqCloseSocket, Down::kSucceed, {s}), mS(s), mOpened(freed.opened), mFreed(freed) {}
    // shutdown (s, how); opened: how often s had been opened then
    NoWaitRequest(QXSocket s, int32 how, uInt32 opened)
        : WordsRequest(kRTProxyReqShutdown, Down::kWait, {s, uInt32(how)}), mS(s), mOpened(opened) {}
    ~NoWaitRequest() override { gNoWaitInFlight.fetch_sub(1); }
    // While down (CompleteLocally) a close is done as a waiting one is,
    // without freeing its number again, and a shutdown waits.
    // At a reset, and when submitted before one was over, it is held back:
    // a host side that kept its session still holds the socket, and gets
    // it. Otherwise the connection went with the last host side, so a
    // shutdown has nothing left to end and a close nothing left to free.
    bool SentAgainWhenKept() const override { return true; }
    // Not when the number was opened again since (a socket made here while
    // the connection was down takes the lowest free number, and comes back
    // to the host side with the replay): the request would end that one.
    // A close is not sent either when a replay written since the free dealt
    // with its socket (as a waiting close, CloseRequest).
    bool StillNamesItsSocket() override {
        TableLock lock;
        if (!lock.Held() || lock.Table().Opened(int32(mS)) != mOpened) return false;
        return mType != kRTProxyReqCloseSocket || !lock.Table().GoneWithReplay(int32(mS), mFreed);
    }
    uInt8 CarriedByReplay(const RTProxySocketTable& table) override {
        if (mType != kRTProxyReqCloseSocket || !CloseGoneWithReplay(table, mS, mFreed)) return 0;
        return Answer(0, 0);
    }
    uInt8 LostInReset() override { return Answer(0, 0); }
    void Answered() override {
        ProxyTrace(3, "LOCAL: %s(%d) = %d, gle = %d (not waited for)\n",
                   mType == kRTProxyReqCloseSocket ? "closesocket" : "shutdown", int(mS), int(mResult), int(mError));
        delete this;
    }
    bool AnswersInline() const override { return true; } // a trace and its own deletion

private:
    QXSocket mS;
    uInt32 mOpened;
    RTProxyFreedSocket mFreed; // a close's
};

SockRequest* MakeNoWaitClose(QXSocket s, const RTProxyFreedSocket& freed) {
    // Counted as in flight (its end uncounts it) beyond the limit: it takes
    // the place of a waiting close.
    gNoWaitInFlight.fetch_add(1);
    SockRequest* r = new (std::nothrow) NoWaitRequest(s, freed);
    if (!r) gNoWaitInFlight.fetch_sub(1);
    return r;
}

// Submits a request made by make() without waiting; false (nothing
// submitted) when too many are in flight or the transport refuses it: the
// caller then makes the call itself.
template <class Make> bool SubmitNoWait(Make&& make) {
    if (gNoWaitInFlight.fetch_add(1) >= kNoWaitLimit) {
        gNoWaitInFlight.fetch_sub(1);
        return false;
    }
    SockRequest* r = make();
    if (!r) {
        gNoWaitInFlight.fetch_sub(1);
        return false;
    }
    if (RTProxySubmitDetached(r)) return true;
    delete r;
    return false;
}

// The address room of an accept answered later; a base of the request so
// that it is there before the accept's own part is built.
struct AcceptAheadAddress {
    QXSockAddr mPeer{};
    int32 mPeerLen = int32(sizeof(QXSockAddr));
};

// An accept on the heap for a caller that takes its answer later (done runs
// once, on a proxy thread, with the new socket or -1, the error and the
// peer's address). The new socket enters the table as a waited-for
// accept's does, before done runs.
class AcceptAheadRequest : private AcceptAheadAddress, public AcceptRequest {
public:
    AcceptAheadRequest(QXSocket s, RTProxyAcceptDone done, void* context)
        : AcceptRequest(s, &mPeer, &mPeerLen), mS(s), mDone(done), mContext(context) {}
    ~AcceptAheadRequest() override { gNoWaitInFlight.fetch_sub(1); }
    // At a reset it goes with its id to a host side that kept its session
    // (which answers it from its reply cache when it ran it: the accepted
    // socket is not left there). After a fresh start the listener comes
    // back with the next host side, the connection this accept was to take
    // does not: the caller accepts again.
    bool SentAgainWhenKept() const override { return true; }
    uInt8 LostInReset() override { return Answer(-1, kQXWSAENETDOWN); }
    void Answered() override {
        ProxyTrace(3, "LOCAL: accept(%d, _, _) = %d, gle = %d (answered later)\n", int(mS), int(mResult), int(mError));
        const bool ok = mResult != -1;
        mDone(mContext, mResult, ok ? 0 : mError, ok ? &mPeer : nullptr, ok ? mPeerLen : 0);
        delete this;
    }
    // done must not block (RTProxyAcceptAhead).
    bool AnswersInline() const override { return true; }

private:
    QXSocket mS;
    RTProxyAcceptDone mDone;
    void* mContext;
};

// A recv on the heap for a caller that takes its answer later (done runs
// once, on a proxy thread, with the result, the error and the bytes).
class RecvAheadRequest : public SockRequest {
public:
    RecvAheadRequest(QXSocket s, int32 len, RTProxyRecvDone done, void* context)
        : SockRequest(kRTProxyReqRecv), mS(s), mRoom(uInt32(len)), mDone(done), mContext(context) {}
    ~RecvAheadRequest() override { gNoWaitInFlight.fetch_sub(1); }
    void Marshal(RTProxyStream& ch, int32* status, uInt32* counter, uInt8 measureOnly) override {
        ch.WriteU32(status, mS, counter, measureOnly);
        ch.WriteU32(status, mRoom, counter, measureOnly);
        ch.WriteU32(status, 0, counter, measureOnly);
    }
    void Unmarshal(RTProxyStream& ch, int32* status) override {
        int32 result = int32(ch.ReadU32(status));
        const uInt32 room = mRoom;
        // The buffer holds what came (at most the room asked for), not the
        // room: most answers are far smaller. The reply fills it, so it is
        // not cleared first.
        if (result > 0) {
            mByteCount = std::min(room, uInt32(result));
            mBytes.reset(new uInt8[mByteCount]);
            ReadBounded(ch, status, reinterpret_cast<char*>(mBytes.get()), mByteCount, uInt32(result));
        }
        int32 error = int32(ch.ReadU32(status));
        if (*status != kRTProxyOK) return;
        if (result > 0 && uInt32(result) > room) result = int32(room);
        mResult = result;
        mError = error;
    }
    uInt8 CompleteLocally() override { return WouldBlockWhileDown(mS, &mResult, &mError); }
    // A host side that kept its session keeps the connection: sent again
    // (answered from its reply cache when it ran it, so no byte is lost).
    // After a fresh start the connection did not outlive the last host side.
    bool SentAgainWhenKept() const override { return true; }
    uInt8 LostInReset() override { return Answer(-1, kQXWSAECONNRESET); }
    void Answered() override {
        ProxyTrace(3, "LOCAL: recv(%d, _, %d, 0) = %d, gle = %d (answered later)\n", int(mS), int(mRoom), int(mResult),
                   int(mError));
        mDone(mContext, mResult, mResult == -1 ? mError : 0, mResult > 0 ? mBytes.get() : nullptr);
        delete this;
    }
    // done must not block (RTProxyRecvAhead): a caller that read the answer
    // hands it over at once rather than waking the service thread for it.
    bool AnswersInline() const override { return true; }

private:
    QXSocket mS;
    uInt32 mRoom;
    std::unique_ptr<uInt8[]> mBytes;
    uInt32 mByteCount = 0;
    RTProxyRecvDone mDone;
    void* mContext;
};

// A stream send on the heap for a caller that takes its answer later: it
// owns its bytes and asks the host side for a whole send.
class SendAheadRequest : public PlainRequest {
public:
    SendAheadRequest(QXSocket s, const char* buf, int32 len, RTProxySendDone done, void* context)
        : PlainRequest(kRTProxyReqSend), mS(s), mBytes(buf, buf + len), mDone(done), mContext(context) {}
    ~SendAheadRequest() override { gNoWaitInFlight.fetch_sub(1); }
    void Marshal(RTProxyStream& ch, int32* status, uInt32* counter, uInt8 measureOnly) override {
        const int32 len = int32(mBytes.size());
        ch.WriteU32(status, mS, counter, measureOnly);
        ch.WriteU32(status, uInt32(kRTProxySendWhole), counter, measureOnly);
        ch.WriteU32(status, uInt32(len), counter, measureOnly);
        if (len > 0) ch.WriteFramed(status, mBytes.data(), uInt32(len), counter, measureOnly);
    }
    // While the connection is down: a failure, never a "would block", since
    // a later send of the connection may already be on its way.
    uInt8 CompleteLocally() override { return Answer(-1, kQXWSAENETDOWN); }
    // As a receive ahead's: sent again to a host side that kept its session
    // (which answers it from its reply cache when it ran it, so nothing is
    // sent twice); after a fresh start the connection did not outlive the
    // last host side.
    bool SentAgainWhenKept() const override { return true; }
    uInt8 LostInReset() override { return Answer(-1, kQXWSAECONNRESET); }
    void Answered() override {
        ProxyTrace(3, "LOCAL: send(%d, _, %d, %d) = %d, gle = %d (answered later)\n", int(mS), int(mBytes.size()),
                   int(kRTProxySendWhole), int(mResult), int(mError));
        mDone(mContext, mResult, mResult == -1 ? mError : 0);
        delete this;
    }
    bool AnswersInline() const override { return true; }

private:
    QXSocket mS;
    std::vector<char> mBytes;
    RTProxySendDone mDone;
    void* mContext;
};

// ---- Start-up -----------------------------------------------------------------

std::mutex gInitLock;
std::atomic<uInt8> gStarted{0};

} // namespace

// ---- ProxyInit and the device configuration ------------------------------------

uInt8 ProxyInit() {
    if (gStarted.load(std::memory_order_acquire)) return 1;
    std::lock_guard<std::mutex> hold(gInitLock);
    if (gStarted.load(std::memory_order_acquire)) return 1;
    RTProxyStart();
    RTProxyRegistryStart(RTProxyThreadStateDestroy);
    gStarted.store(1, std::memory_order_release);
    return RTProxyGetClient() ? 1 : 0;
}

void ProxyShutdown() {
    std::lock_guard<std::mutex> hold(gInitLock);
    RTProxyStop();
    gStarted.store(0, std::memory_order_release);
}

// ---- Proxied calls --------------------------------------------------------------

extern "C" {

QXSocket QXWS_API QXWS_accept(QXSocket s, QXSockAddr* addr, int32* addrlen) {
    if (!ReadyToReceive(s, ReadyCheck::kFull)) return kQXInvalidSocket;
    AcceptRequest r(s, addr, addrlen);
    int32 error;
    rtproxyint::Run(r, &error);
    if (r.mResult != -1) ProxyTrace(3, "accept(%d, _, _) = %d, gle = %d\n", int(s), int(r.mResult), int(error));
    return QXSocket(r.mResult);
}

int32 QXWS_API QXWS_bind(QXSocket s, const QXSockAddr* name, int32 namelen) {
    // The family, the port and the address travel: the host binds the
    // address it is given, and maps only the wildcard to its configured bind
    // address (the network beyond this machine is opted into there). An
    // address that is not the host's fails there, as it would here.
    uInt8 address[16] = {};
    if (name && namelen >= 4) memcpy(address, name, 4);
    if (name && namelen >= 8) memcpy(address + 4, reinterpret_cast<const uInt8*>(name) + 4, 4);
    AddressRequest r(kRTProxyReqBind, s, address, namelen);
    {
        TableLock lock;
        if (lock.Held() && lock.Table().RecordBoundAddress(int32(s), address)) r.StoredAt(lock.Table().Replays());
    }
    int32 error;
    rtproxyint::Run(r, &error);
    ProxyTrace(3, "LOCAL: bind(%d, port %d, %d) = %d, gle = %d\n", int(s), int(address[2] << 8 | address[3]),
               int(namelen), int(r.mResult), int(error));
    return r.mResult;
}

int32 QXWS_API QXWS_closesocket(QXSocket s) {
    return CloseFreed(s, FreeNumber(s));
}

int32 QXWS_API QXWS_connect(QXSocket s, const QXSockAddr* name, int32 namelen) {
    uInt8 address[16];
    CopyAddress(address, name, namelen);
    // The socket is no longer replayed once the request was answered
    // (Leaving, Connected).
    AddressRequest r(kRTProxyReqConnect, s, address, namelen);
    int32 error;
    rtproxyint::Run(r, &error);
    r.Connected();
    ProxyTrace(3, "LOCAL: connect(%d, _, %d) = %d, gle = %d\n", int(s), int(namelen), int(r.mResult), int(error));
    return r.mResult;
}

int32 QXWS_API QXWS_gethostname(char* name, int32 namelen) {
    GetHostNameRequest r(name, namelen);
    int32 error;
    rtproxyint::Run(r, &error);
    bool text = r.mResult == 0 && name && namelen > 0 && memchr(name, 0, size_t(namelen));
    ProxyTrace(3, "LOCAL: gethostname(%s, %d) = %d, gle = %d\n", text ? name : "_", int(namelen), int(r.mResult),
               int(error));
    return r.mResult;
}

int32 QXWS_API QXWS_getpeername(QXSocket s, QXSockAddr* name, int32* namelen) {
    NameRequest r(kRTProxyReqGetPeerName, s, name, namelen);
    int32 error;
    rtproxyint::Run(r, &error);
    ProxyTrace(3, "LOCAL: getpeername(%d, _, _) = %d, gle = %d\n", int(s), int(r.mResult), int(error));
    return r.mResult;
}

int32 QXWS_API QXWS_getsockname(QXSocket s, QXSockAddr* name, int32* namelen) {
    NameRequest r(kRTProxyReqGetSockName, s, name, namelen);
    int32 error;
    rtproxyint::Run(r, &error);
    ProxyTrace(3, "LOCAL: getsockname(%d, _, _) = %d, gle = %d\n", int(s), int(r.mResult), int(error));
    return r.mResult;
}

int32 QXWS_API QXWS_getsockopt(QXSocket s, int32 level, int32 optname, char* optval, int32* optlen) {
    GetSockOptRequest r(s, level, optname, optval, optlen);
    int32 error;
    rtproxyint::Run(r, &error);
    ProxyTrace(3, "LOCAL: getsockopt(%d, %d, %d, _, _) = %d, gle = %d\n", int(s), int(level), int(optname),
               int(r.mResult), int(error));
    return r.mResult;
}

int32 QXWS_API QXWS_ioctlsocket(QXSocket s, int32 cmd, uInt32* argp) {
    {
        TableLock lock;
        if (lock.Held()) lock.Table().RecordIoctl(int32(s), cmd, argp);
    }
    IoctlRequest r(s, cmd, argp);
    int32 error;
    rtproxyint::Run(r, &error);
    ProxyTrace(3, "LOCAL: ioctlsocket(%d, %ld, _) = %d, gle = %d\n", int(s), long(cmd), int(r.mResult), int(error));
    return r.mResult;
}

int32 QXWS_API QXWS_listen(QXSocket s, int32 backlog) {
    {
        TableLock lock;
        if (lock.Held()) lock.Table().RecordListen(int32(s), backlog);
    }
    WordsRequest r(kRTProxyReqListen, WordsRequest::Down::kSucceed, {s, uInt32(backlog)});
    int32 error;
    rtproxyint::Run(r, &error);
    ProxyTrace(3, "LOCAL: listen(%d, %d) = %d, gle = %d\n", int(s), int(backlog), int(r.mResult), int(error));
    return r.mResult;
}

int32 QXWS_API QXWS_recv(QXSocket s, char* buf, int32 len, int32 flags) {
    if (!ReadyToReceive(s, ReadyCheck::kFull)) return -1;
    RecvRequest r(kRTProxyReqRecv, s, buf, len, flags, nullptr, nullptr);
    return RunTransfer(r, "recv", s, len, flags, false);
}

int32 QXWS_API QXWS_recvfrom(QXSocket s, char* buf, int32 len, int32 flags, QXSockAddr* from, int32* fromlen) {
    if (!ReadyToReceive(s, ReadyCheck::kReadableOnly)) return -1;
    RecvRequest r(kRTProxyReqRecvFrom, s, buf, len, flags, from, fromlen);
    return RunTransfer(r, "recvfrom", s, len, flags, true);
}

int32 QXWS_API QXWS_send(QXSocket s, const char* buf, int32 len, int32 flags) {
    SendRequest r(kRTProxyReqSend, s, buf, len, flags, nullptr, 0);
    return RunTransfer(r, "send", s, len, flags, false);
}

int32 QXWS_API QXWS_sendto(QXSocket s, const char* buf, int32 len, int32 flags, const QXSockAddr* to, int32 tolen) {
    SendRequest r(kRTProxyReqSendTo, s, buf, len, flags, to, tolen);
    return RunTransfer(r, "sendto", s, len, flags, true);
}

int32 QXWS_API QXWS_setsockopt(QXSocket s, int32 level, int32 optname, const char* optval, int32 optlen) {
    {
        TableLock lock;
        if (lock.Held()) lock.Table().RecordOption(int32(s), level, optname, optval, optlen);
    }
    SetSockOptRequest r(s, level, optname, optval, optlen);
    int32 error;
    rtproxyint::Run(r, &error);
    ProxyTrace(3, "LOCAL: setsockopt(%d, %d, %d, _, _) = %d, gle = %d\n", int(s), int(level), int(optname),
               int(r.mResult), int(error));
    return r.mResult;
}

int32 QXWS_API QXWS_shutdown(QXSocket s, int32 how) {
    WordsRequest r(kRTProxyReqShutdown, WordsRequest::Down::kWait, {s, uInt32(how)});
    int32 error;
    rtproxyint::Run(r, &error);
    ProxyTrace(3, "LOCAL: shutdown(%d, %d) = %d, gle = %d\n", int(s), int(how), int(r.mResult), int(error));
    return r.mResult;
}

QXSocket QXWS_API QXWS_socket(int32 af, int32 type, int32 protocol) {
    SocketRequest r(af, type, protocol);
    int32 error;
    rtproxyint::Run(r, &error);
    ProxyTrace(3, "LOCAL: socket(%d, %d, %d) = %d, gle = %d\n", int(af), int(type), int(protocol), int(r.mResult),
               int(error));
    return QXSocket(r.mResult);
}

int32 QXWS_API QXWS_WSACleanup() {
    {
        TableLock lock;
        if (lock.Held()) lock.Table().StartupDown();
    }
    WordsRequest r(kRTProxyReqWSACleanup, WordsRequest::Down::kSucceed, {});
    int32 error;
    rtproxyint::Run(r, &error);
    ProxyTrace(3, "LOCAL: WSACleanup() = %d, gle = %d\n", int(r.mResult), int(error));
    return r.mResult;
}

int32 QXWS_API QXWS_WSAStartup(uInt16 version, QXWSAData* data) {
    ProxyInit();
    {
        TableLock lock;
        if (lock.Held()) lock.Table().StartupUp();
    }
    StartupRequest r(version, data);
    int32 error;
    rtproxyint::Run(r, &error);
    ProxyTrace(3, "LOCAL: WSAStartup(0x%x, _) = %d, gle = %d\n", unsigned(version), int(r.mResult), int(error));
    return r.mResult;
}

} // extern "C"

// ---- Accepts answered later (rtproxysock.h) --------------------------------------

int32 QXWS_API RTProxyAcceptAhead(QXSocket s, QXSockAddr* addr, int32* addrlen, RTProxyAcceptDone done, void* context) {
    // As a recv ahead: only a connection the host side has reported goes
    // ahead; an accept that would wait is the ordinary call's.
    bool ready = false;
    {
        TableLock lock;
        if (lock.Held()) {
            RTProxySocketTable& t = lock.Table();
            ready = t.IsValid(int32(s)) && (t.Readable(int32(s)) || t.Exception(int32(s)));
        }
    }
    if (ready && done &&
        SubmitNoWait([&]() -> SockRequest* { return new (std::nothrow) AcceptAheadRequest(s, done, context); })) {
        RTProxySetLastError(0);
        return kRTProxyAcceptPending;
    }
    return int32(QXWS_accept(s, addr, addrlen));
}

// ---- Calls nobody waits for (rtproxysock.h) ---------------------------------------

uInt32 QXWS_API RTProxySocketRun() {
    return RTProxyRun();
}

uInt32 QXWS_API RTProxyExpectSocketRun(uInt32 run) {
    return RTProxyExpectRun(run);
}

int32 QXWS_API RTProxyCloseSocketNoWait(QXSocket s) {
    const RTProxyFreedSocket freed = FreeNumber(s);
    // The number is free from here on: the waiting close of a request that
    // could not be submitted does not free it again.
    if (!SubmitNoWait([s, freed]() -> SockRequest* { return new (std::nothrow) NoWaitRequest(s, freed); }))
        return CloseFreed(s, freed);
    RTProxySetLastError(0);
    return 0;
}

int32 QXWS_API RTProxyShutdownNoWait(QXSocket s, int32 how) {
    const uInt32 opened = OpenedNow(s);
    if (!SubmitNoWait([s, how, opened]() -> SockRequest* { return new (std::nothrow) NoWaitRequest(s, how, opened); }))
        return QXWS_shutdown(s, how);
    RTProxySetLastError(0);
    return 0;
}

int32 QXWS_API RTProxyRecvAhead(QXSocket s, char* buf, int32 len, RTProxyRecvDone done, void* context) {
    // Only data (or the end) the host side has reported goes ahead: a recv
    // that would wait is the ordinary call's (a local "would block", or a
    // blocking socket's wait).
    bool ready = false;
    {
        TableLock lock;
        if (lock.Held()) {
            RTProxySocketTable& t = lock.Table();
            ready = t.IsValid(int32(s)) && (t.Readable(int32(s)) || t.Exception(int32(s)));
        }
    }
    if (ready && done && len > 0) {
        // The answer's bytes go to done, not to buf: a whole piece is asked
        // for whatever the caller's room, so a stream read in small pieces
        // costs a round trip (and a reply kept on the host side) per piece
        // of the stream rather than per remainder of the caller's buffer.
        const int32 ask = kRTProxyRecvAheadMax;
        if (SubmitNoWait(
                [&]() -> SockRequest* { return new (std::nothrow) RecvAheadRequest(s, ask, done, context); })) {
            RTProxySetLastError(0);
            return kRTProxyRecvPending;
        }
    }
    return QXWS_recv(s, buf, len, 0);
}

int32 QXWS_API RTProxySendAhead(QXSocket s, const char* buf, int32 len, RTProxySendDone done, void* context) {
    if (!done || !buf || len <= 0 || len > kRTProxySendAheadMax) return kRTProxySendRefused;
    if (!SubmitNoWait(
            [&]() -> SockRequest* { return new (std::nothrow) SendAheadRequest(s, buf, len, done, context); }))
        return kRTProxySendRefused;
    RTProxySetLastError(0);
    return kRTProxySendPending;
}
