// RT proxy database requests: gethostbyname, gethostbyaddr, getservbyname,
// getservbyport, getprotobyname and getprotobynumber, answered by the host.
//
// The results are WinSock hostent, servent and protoent records whose
// strings and lists are separate allocations; each belongs to the calling
// thread's state record (rtproxysocktable.h), one slot per kind (the two
// host lookups share one), and stays valid until the thread's next call of
// the same kind, which frees it first. A thread without a state record gets
// null without a request.
//
// Replies are read on the service thread. Every count and length in them is
// checked before use: a negative or oversized length or list is corrupt data
// (status 2: the transport resets the connection); when memory runs out the
// record is still consumed from the stream but dropped (null, WSAENOBUFS).

#include <cstdlib>
#include <cstring>
#include <new>

#include "rtproxy/rtproxysock.h"
#include "rtproxy/rtproxysockint.h"

namespace {

constexpr int32 kWSAENOBUFS = 10055;

// Reads the strings, lists and numbers of a database record.
class EntryReader {
public:
    EntryReader(RTProxyStream& ch, int32* status) : mCh(ch), mStatus(status) {}

    bool Ok() const { return *mStatus == kRTProxyOK; }
    // Memory ran out somewhere: the record is dropped.
    bool Lost() const { return mLost; }

    uInt32 Word() { return mCh.ReadU32(mStatus); }
    int16 Half() { return int16(rtproxyint::ReadU16(mCh, mStatus)); }

    // Length (4), then the bytes as one piece; a copy with a terminator.
    char* String() {
        int32 n = int32(mCh.ReadU32(mStatus));
        if (!Ok()) return nullptr;
        if (n < 0 || n > kRTProxyMaxReplyString) {
            Corrupt("string", n);
            return nullptr;
        }
        char* s = static_cast<char*>(malloc(size_t(n) + 1));
        if (!s) {
            mLost = true;
            if (n > 0) mCh.ReadFramed(mStatus, nullptr, uInt32(n));
            return nullptr;
        }
        if (n > 0) mCh.ReadFramed(mStatus, s, uInt32(n));
        s[n] = 0;
        if (!Ok()) {
            free(s);
            return nullptr;
        }
        return s;
    }

    // Count (4), then count strings; null-terminated array of pointers. A
    // negative count is no list.
    char** List() {
        int32 n = int32(mCh.ReadU32(mStatus));
        if (!Ok() || n < 0) return nullptr;
        if (n > kRTProxyMaxReplyList) {
            Corrupt("list", n);
            return nullptr;
        }
        char** list = static_cast<char**>(calloc(size_t(n) + 1, sizeof(char*)));
        if (!list) mLost = true;
        bool complete = list != nullptr;
        for (int32 i = 0; i < n && Ok(); ++i) {
            char* s = String();
            if (!s) complete = false;
            if (list) {
                list[i] = s;
            } else {
                free(s);
            }
        }
        if (complete && Ok()) return list;
        // A hole would end the list early and leak what follows it.
        if (list) {
            for (int32 i = 0; i < n; ++i)
                free(list[i]);
            free(list);
        }
        return nullptr;
    }

private:
    void Corrupt(const char* what, int32 n) {
        ProxyTrace(0, "LOCAL: ERROR: database reply with a %s of %d entries\n", what, int(n));
        *mStatus = kRTProxyReset;
    }

    RTProxyStream& mCh;
    int32* mStatus;
    bool mLost = false;
};

// Frees what a record read into locals holds (not the record itself).
void FreeParts(QXHostEnt& e) {
    free(e.h_name);
    RTProxyFreeStringList(e.h_aliases);
    RTProxyFreeStringList(e.h_addr_list);
}
void FreeParts(QXServEnt& e) {
    free(e.s_name);
    RTProxyFreeStringList(e.s_aliases);
    free(e.s_proto);
}
void FreeParts(QXProtoEnt& e) {
    free(e.p_name);
    RTProxyFreeStringList(e.p_aliases);
}

// Moves a record read into locals to the heap; null (its parts freed) when
// memory runs out.
template <class T> T* Keep(T& local) {
    T* e = static_cast<T*>(malloc(sizeof(T)));
    if (!e) {
        FreeParts(local);
        return nullptr;
    }
    *e = local;
    return e;
}

// The base of the database requests: result null, error 10050 until an
// answer replaces them; null and 10050 while the connection is down.
template <class T> class DbRequest : public RTProxyRequest {
public:
    explicit DbRequest(uInt32 type) : RTProxyRequest(type) {}
    ~DbRequest() override = default;
    T* mResult = nullptr;
    int32 mError = kQXWSAENETDOWN;

    uInt8 CompleteLocally() override {
        mResult = nullptr;
        mError = kQXWSAENETDOWN;
        return 1;
    }

protected:
    // Reads "present" and the record (ReadBody), then the error.
    template <class F> void ReadEntry(RTProxyStream& ch, int32* status, F readBody) {
        EntryReader in(ch, status);
        uInt32 present = in.Word();
        T local{};
        if (in.Ok() && present) readBody(in, local);
        int32 error = int32(in.Word());
        if (!in.Ok() || !present || in.Lost()) {
            FreeParts(local);
            if (!in.Ok()) return; // reissued or abandoned: the initial values stand
            mResult = nullptr;
            mError = in.Lost() ? kWSAENOBUFS : error;
            return;
        }
        mResult = Keep(local);
        mError = mResult ? error : kWSAENOBUFS;
    }
};

void ReadHost(EntryReader& in, QXHostEnt& e) {
    e.h_name = in.String();
    if (in.Ok()) e.h_aliases = in.List();
    if (in.Ok()) e.h_addrtype = in.Half();
    if (in.Ok()) e.h_length = in.Half();
    if (in.Ok()) e.h_addr_list = in.List();
}

void ReadServ(EntryReader& in, QXServEnt& e) {
    e.s_name = in.String();
    if (in.Ok()) e.s_aliases = in.List();
    if (in.Ok()) {
        // The port travels as the host had it (network order) and is kept so.
        uInt16 port = uInt16(in.Half());
        memcpy(&e.s_port, &port, 2);
    }
    if (in.Ok()) e.s_proto = in.String();
}

void ReadProto(EntryReader& in, QXProtoEnt& e) {
    e.p_name = in.String();
    if (in.Ok()) e.p_aliases = in.List();
    if (in.Ok()) e.p_proto = in.Half();
}

class HostRequest : public DbRequest<QXHostEnt> {
public:
    // gethostbyname
    explicit HostRequest(const char* name) : DbRequest(kRTProxyReqGetHostByName), mName(name) {}
    // gethostbyaddr
    HostRequest(const char* addr, int32 len, int32 type)
        : DbRequest(kRTProxyReqGetHostByAddr), mAddr(addr), mLen(len), mAddrType(type) {}
    void Marshal(RTProxyStream& ch, int32* status, uInt32* counter, uInt8 measureOnly) override {
        if (mType == kRTProxyReqGetHostByName) {
            rtproxyint::WriteString(ch, status, mName, counter, measureOnly);
            return;
        }
        ch.WriteU32(status, uInt32(mLen), counter, measureOnly);
        if (mLen > 0) ch.WriteFramed(status, mAddr, uInt32(mLen), counter, measureOnly);
        ch.WriteU32(status, uInt32(mAddrType), counter, measureOnly);
    }
    void Unmarshal(RTProxyStream& ch, int32* status) override { ReadEntry(ch, status, ReadHost); }

private:
    const char* mName = nullptr;
    const char* mAddr = nullptr;
    int32 mLen = 0;
    int32 mAddrType = 0;
};

class ServRequest : public DbRequest<QXServEnt> {
public:
    ServRequest(const char* name, const char* proto)
        : DbRequest(kRTProxyReqGetServByName), mName(name), mProto(proto) {}
    ServRequest(int32 port, const char* proto) : DbRequest(kRTProxyReqGetServByPort), mPort(port), mProto(proto) {}
    void Marshal(RTProxyStream& ch, int32* status, uInt32* counter, uInt8 measureOnly) override {
        if (mType == kRTProxyReqGetServByName)
            rtproxyint::WriteString(ch, status, mName, counter, measureOnly);
        else
            ch.WriteU32(status, uInt32(mPort), counter, measureOnly);
        rtproxyint::WriteString(ch, status, mProto, counter, measureOnly);
    }
    void Unmarshal(RTProxyStream& ch, int32* status) override { ReadEntry(ch, status, ReadServ); }

private:
    const char* mName = nullptr;
    int32 mPort = 0;
    const char* mProto;
};

class ProtoRequest : public DbRequest<QXProtoEnt> {
public:
    explicit ProtoRequest(const char* name) : DbRequest(kRTProxyReqGetProtoByName), mName(name) {}
    explicit ProtoRequest(int32 number) : DbRequest(kRTProxyReqGetProtoByNumber), mNumber(number) {}
    void Marshal(RTProxyStream& ch, int32* status, uInt32* counter, uInt8 measureOnly) override {
        if (mType == kRTProxyReqGetProtoByName)
            rtproxyint::WriteString(ch, status, mName, counter, measureOnly);
        else
            ch.WriteU32(status, uInt32(mNumber), counter, measureOnly);
    }
    void Unmarshal(RTProxyStream& ch, int32* status) override { ReadEntry(ch, status, ReadProto); }

private:
    const char* mName = nullptr;
    int32 mNumber = 0;
};

// What a detached request asks about, made before the request itself (a
// base listed first) so that the request can point at it.
struct DetachedHostQuestion {
    explicit DetachedHostQuestion(const char* name) : mQuestionName(strdup(name ? name : "")) {}
    explicit DetachedHostQuestion(uInt32 addr) { memcpy(mQuestionAddr, &addr, 4); }
    ~DetachedHostQuestion() { free(mQuestionName); }
    DetachedHostQuestion(const DetachedHostQuestion&) = delete;
    DetachedHostQuestion& operator=(const DetachedHostQuestion&) = delete;
    char* mQuestionName = nullptr;
    char mQuestionAddr[4] = {};
};

// A host look-up on the heap that nobody waits for: it hands the answer to
// done and deletes itself.
class DetachedHostRequest : private DetachedHostQuestion, public HostRequest {
public:
    DetachedHostRequest(const char* name, RTProxyHostDone done, void* context)
        : DetachedHostQuestion(name), HostRequest(mQuestionName ? mQuestionName : ""), mDone(done), mContext(context) {}
    DetachedHostRequest(uInt32 addr, RTProxyHostDone done, void* context)
        : DetachedHostQuestion(addr), HostRequest(mQuestionAddr, 4, kQXAfInet), mDone(done), mContext(context) {}
    ~DetachedHostRequest() override { RTProxyFreeHostEnt(mResult); }
    void Answered() override {
        mDone(mContext, mResult ? 0 : (mError ? mError : kQXWSAENETDOWN), mResult);
        delete this;
    }

private:
    RTProxyHostDone mDone;
    void* mContext;
};

template <class... A> bool SubmitDetached(RTProxyHostDone done, void* context, A... args) {
    if (!done) return false;
    auto* r = new (std::nothrow) DetachedHostRequest(args..., done, context);
    if (!r) return false;
    if (RTProxySubmitDetached(r)) return true;
    delete r;
    return false;
}

// Frees the thread's previous record of the slot, runs the request and
// stores its result in the slot.
template <class T, class R> T* Lookup(T* RTProxyThreadState::*slot, void (*freeRecord)(T*), R& r) {
    RTProxyThreadState* st = RTProxyThreadStateGet();
    if (!st) return nullptr;
    freeRecord(st->*slot);
    st->*slot = nullptr;
    RTProxyCall(r);
    st->*slot = r.mResult;
    st->lastError = r.mError;
    return r.mResult;
}

} // namespace

bool RTProxyGetHostByNameDetached(const char* name, RTProxyHostDone done, void* context) {
    return SubmitDetached(done, context, name);
}

bool RTProxyGetHostByAddrDetached(uInt32 addr, RTProxyHostDone done, void* context) {
    return SubmitDetached(done, context, addr);
}

extern "C" {

QXHostEnt* QXWS_API QXWS_gethostbyaddr(const char* addr, int32 len, int32 type) {
    if (len > kRTProxyMaxHostAddr) {
        // No address family has addresses this long.
        RTProxySetLastError(kQXWSAEFAULT);
        return nullptr;
    }
    HostRequest r(addr, len, type);
    QXHostEnt* e = Lookup(&RTProxyThreadState::hostEntry, RTProxyFreeHostEnt, r);
    ProxyTrace(3, "LOCAL: gethostbyaddr(_, %d, %d) = %p, gle = %d\n", int(len), int(type), static_cast<void*>(e),
               int(r.mError));
    return e;
}

QXHostEnt* QXWS_API QXWS_gethostbyname(const char* name) {
    HostRequest r(name);
    QXHostEnt* e = Lookup(&RTProxyThreadState::hostEntry, RTProxyFreeHostEnt, r);
    ProxyTrace(3, "LOCAL: gethsotbyname(%s) = %p, gle = %d\n", name ? name : "", static_cast<void*>(e), int(r.mError));
    return e;
}

QXProtoEnt* QXWS_API QXWS_getprotobyname(const char* name) {
    ProtoRequest r(name);
    QXProtoEnt* e = Lookup(&RTProxyThreadState::protoByName, RTProxyFreeProtoEnt, r);
    ProxyTrace(3, "LOCAL: getprotobyname(%s) = _, gle = %d\n", name ? name : "", int(r.mError));
    return e;
}

QXProtoEnt* QXWS_API QXWS_getprotobynumber(int32 number) {
    ProtoRequest r(number);
    QXProtoEnt* e = Lookup(&RTProxyThreadState::protoByNumber, RTProxyFreeProtoEnt, r);
    ProxyTrace(3, "LOCAL: getprotobynumber(%d) = _, gle = %d\n", int(number), int(r.mError));
    return e;
}

QXServEnt* QXWS_API QXWS_getservbyname(const char* name, const char* proto) {
    ServRequest r(name, proto);
    QXServEnt* e = Lookup(&RTProxyThreadState::servByName, RTProxyFreeServEnt, r);
    ProxyTrace(3, "LOCAL: getservbyname(%s, %s) = _, gle = %d\n", name ? name : "", proto ? proto : "", int(r.mError));
    return e;
}

QXServEnt* QXWS_API QXWS_getservbyport(int32 port, const char* proto) {
    ServRequest r(port, proto);
    QXServEnt* e = Lookup(&RTProxyThreadState::servByPort, RTProxyFreeServEnt, r);
    ProxyTrace(3, "LOCAL: getservbyport(%d, %s) = _, gle = %d\n", int(port), proto ? proto : "", int(r.mError));
    return e;
}

} // extern "C"
