// Service-port lookup over HTTP and the blocking wrappers around the network
// layer's asynchronous calls. Calls the NC layer (connect, write, line reads,
// close), the occurrence manager (to deliver completions while it waits) and
// the name cache (host names, bounded). Holds no lock; the parameters are
// set before use (tests, start-up). A lookup may run on a thread of its own:
// its completions may then come from the thread that runs the network
// layer's poll, so an operation's status record is written and read
// atomically; QXSCancelServiceLookups ends the waits of every lookup early.
//
// Every wait ends: each network operation gets the remaining budget as its
// own time-out, a budget of -1 still gets a step bound, a reply is read only
// up to a byte limit, and a completion that never comes is given up after
// the operation's time-out and a grace (its status record is then left to
// the late callback).

#include "qxsource/server/servport.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/threads/occurmgr.h"
#include "platform/threads.h"
#include "qxsource/conn/accessnames.h"

namespace {

QXSServiceLookupParams gParams;

constexpr char kPathPrefix[] = "Kelquin/Quorvex%20Real%2DTime/Targets";
constexpr int32 kLineMax = 1024; // 1023 bytes and the NUL
constexpr int32 kGraceMs = 5000; // a completion past its own time-out
constexpr int32 kPollSleepMs = 5;

// The status of one blocking operation; on the heap so that a completion
// arriving after its waiter gave up finds it still there.
struct BlockingStatus {
    std::atomic<int32> status{kNCErrPending};
    std::atomic<int32> done{0};
};

std::atomic<bool> gCancel{false};

using Clock = std::chrono::steady_clock;

int32 ElapsedMs(Clock::time_point since) {
    return int32(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Waits until the completion came; false when it never did (the record is
// then abandoned to the late callback).
bool WaitDone(BlockingStatus* st, int32 timeoutMs, uInt32 conn) {
    const auto start = Clock::now();
    int32 limit = (timeoutMs < 0 ? gParams.stepMs : timeoutMs) + kGraceMs;
    bool closed = false;
    while (st->status.load(std::memory_order_acquire) == kNCErrPending) {
        pl::Sleep(kPollSleepMs);
        // A thread of the engine runs its own handlers (the time-outs of the
        // operations it started); a thread without a record leaves them to
        // the firing thread, which runs them for it.
        if (OccurCallerIndex() != kOccurFiringThread) OccurRunPendingHere();
        if (st->status.load(std::memory_order_acquire) != kNCErrPending) break;
        const int32 e = ElapsedMs(start);
        // Cancelled: given up now, as at its time-out.
        if (gCancel.load(std::memory_order_relaxed) && limit > e) limit = e;
        if (!closed && e >= limit && conn) {
            NCClose(conn); // completes what is pending on it
            closed = true;
        }
        if (e > limit + kGraceMs) return false;
    }
    return true;
}

MgErr Finish(BlockingStatus* st, int32 timeoutMs, uInt32 conn, int32* done) {
    if (!WaitDone(st, timeoutMs, conn)) {
        DWarn("blocking network operation gave up waiting for its completion");
        return kNCErrTimeout;
    }
    const MgErr err = st->status.load(std::memory_order_acquire);
    if (done) *done = st->done.load(std::memory_order_relaxed);
    delete st;
    return err;
}

int32 UserData(BlockingStatus* st) {
    return int32(reinterpret_cast<uintptr_t>(st));
}

BlockingStatus* StatusOf(NCEvt* evt) {
    return reinterpret_cast<BlockingStatus*>(uintptr_t(uInt32(evt->userData)));
}

// The time a step may take: what is left of the budget, or the step bound.
int32 StepLimit(int32 left) {
    return left < 0 ? gParams.stepMs : left;
}

// Charges a step against the budget: false (56) when it took longer.
bool Charge(int32* left, Clock::time_point start) {
    if (*left < 0) return true;
    const int32 e = ElapsedMs(start);
    if (e > *left) return false;
    *left -= e;
    return true;
}

bool IsDottedQuad(const uChar* s, int32 n, uInt32* out) {
    uInt32 a = 0, v = 0;
    int32 comps = 0, digits = 0;
    for (int32 i = 0; i <= n; ++i) {
        if (i == n || s[i] == '.') {
            if (digits == 0 || v > 255) return false;
            a = a << 8 | v;
            ++comps;
            v = 0;
            digits = 0;
        } else if (s[i] >= '0' && s[i] <= '9' && digits < 4) {
            v = v * 10 + uInt32(s[i] - '0');
            ++digits;
        } else {
            return false;
        }
    }
    if (comps != 4) return false;
    *out = a;
    return true;
}

// host "::" name, split at the first "::" (the network layer's own splitter
// reads a single "::" differently); true when a name follows.
bool SplitAtFirstColons(ConstPStr s, uChar* host, uChar* name) {
    host[0] = name[0] = 0;
    const int32 n = s ? s[0] : 0;
    int32 at = -1;
    for (int32 i = 0; i + 1 < n && at < 0; ++i)
        if (s[1 + i] == ':' && s[2 + i] == ':') at = i;
    const int32 hostLen = at < 0 ? n : at;
    host[0] = uChar(hostLen);
    if (hostLen) std::memcpy(host + 1, s + 1, size_t(hostLen));
    if (at < 0) return false;
    name[0] = uChar(n - at - 2);
    if (name[0]) std::memcpy(name + 1, s + 1 + at + 2, name[0]);
    return name[0] > 0;
}

} // namespace

void QXSSetServiceLookupParams(const QXSServiceLookupParams& params) {
    gParams = params;
}

QXSServiceLookupParams QXSGetServiceLookupParams() {
    return gParams;
}

void QXSCancelServiceLookups(bool on) {
    gCancel.store(on, std::memory_order_relaxed);
}

void RTProxyBlockingCallback(NCEvt* evt, uInt32) {
    BlockingStatus* st = StatusOf(evt);
    if (!st || st->status.load(std::memory_order_acquire) != kNCErrPending) {
        DWarn("RTProxyBlockingCallback callback illegally called.  Status variable not ncInProgress.");
        return;
    }
    st->status.store(evt->err, std::memory_order_release);
}

void RTProxyBlockingReadCallback(NCEvt* evt, uInt32) {
    BlockingStatus* st = StatusOf(evt);
    if (!st || st->status.load(std::memory_order_acquire) != kNCErrPending) {
        DWarn("RTProxyBlockingReadCallback callback illegally called.  Status variable not ncInProgress.");
        return;
    }
    st->done.store(evt->u.io.done, std::memory_order_relaxed);
    st->status.store(evt->err, std::memory_order_release);
}

MgErr BlockingConnect(NCAddr* remote, uInt32* conn, int32 timeoutMs) {
    auto* st = new (std::nothrow) BlockingStatus;
    if (!st) return kMgErrMemFull;
    *conn = 0;
    const MgErr err = NCConnect2(nullptr, remote, RTProxyBlockingCallback, UserData(st), timeoutMs, conn, 0);
    if (err != kNCErrPending) {
        delete st;
        return err;
    }
    return Finish(st, timeoutMs, *conn, nullptr);
}

MgErr BlockingWrite(uInt32 conn, const void* buf, int32 len, int32 timeoutMs) {
    const uChar* p = static_cast<const uChar*>(buf);
    const auto start = Clock::now();
    while (len > 0) {
        int32 left = timeoutMs < 0 ? -1 : timeoutMs - ElapsedMs(start);
        if (timeoutMs >= 0 && left <= 0) return kNCErrTimeout;
        auto* st = new (std::nothrow) BlockingStatus;
        if (!st) return kMgErrMemFull;
        int32 n = len;
        MgErr err = NCWrite2(conn, const_cast<UPtr>(p), &n, left, RTProxyBlockingCallback, UserData(st));
        if (err == kNCErrPending) {
            err = Finish(st, left, conn, nullptr);
            if (err) return err;
            n = len; // a write that completes later has written all it was given
        } else {
            delete st;
            if (err) return err;
        }
        if (n <= 0 || n > len) return kMgErrGeneric;
        p += n;
        len -= n;
    }
    return kMgErrNone;
}

MgErr BlockingReadLine(uInt32 conn, char* buf, int32 size, int32* got, int32 timeoutMs) {
    *got = 0;
    if (size < 2) return kMgErrArg;
    auto* st = new (std::nothrow) BlockingStatus;
    if (!st) return kMgErrMemFull;
    int32 n = size - 1;
    MgErr err = NCRead2(conn, reinterpret_cast<UPtr>(buf), &n, timeoutMs, RTProxyBlockingReadCallback, UserData(st),
                        kNCReadLine);
    if (err == kNCErrPending) {
        err = Finish(st, timeoutMs, conn, &n);
    } else {
        delete st;
    }
    if (n < 0 || n > size - 1) n = 0;
    buf[n] = 0;
    *got = n;
    return err;
}

void QXSServicePath(ConstPStr name, int32 service, char* out, int32 size) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    int32 at = std::snprintf(out, size_t(size), "%s/", kPathPrefix);
    for (int32 i = 0; name && i < name[0] && at + 4 < size; ++i) {
        const uChar c = name[1 + i];
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out[at++] = char(c);
        } else {
            out[at++] = '%';
            out[at++] = kHex[c >> 4];
            out[at++] = kHex[c & 0xF];
        }
    }
    out[at < size ? at : size - 1] = 0;
    if (at < size) std::snprintf(out + at, size_t(size - at), "/Services/%u", unsigned(uInt16(service)));
}

MgErr QueryServiceLocator(uInt32 address, ConstCStr path, uInt16* port, int32 budgetMs) {
    if (!path) return kNCErrAddr;
    int32 left = budgetMs;
    NCAddr remote{};
    remote.family = kNCFamilyIP;
    remote.addr = address;
    NCAddrSetPort(&remote, kQXSServiceLocatorPort);
    uInt32 conn = 0;
    auto start = Clock::now();
    MgErr err = BlockingConnect(&remote, &conn, StepLimit(left));
    if (err) return err;
    if (!Charge(&left, start)) {
        NCClose(conn);
        return kNCErrTimeout;
    }
    char request[1024];
    const int32 len = std::snprintf(request, sizeof request, "GET %s HTTP/1.0\r\n\r\n", path);
    start = Clock::now();
    err = len > 0 && len < int32(sizeof request) ? BlockingWrite(conn, request, len, StepLimit(left)) : kNCErrAddr;
    if (!err && !Charge(&left, start)) err = kNCErrTimeout;
    int32 total = 0;
    while (!err) {
        char line[kLineMax];
        int32 got = 0;
        start = Clock::now();
        err = BlockingReadLine(conn, line, kLineMax, &got, StepLimit(left));
        if (err) break;
        if (!Charge(&left, start)) {
            err = kNCErrTimeout;
            break;
        }
        total += got;
        for (int32 i = 0; i < got; ++i)
            if (line[i] >= 'A' && line[i] <= 'Z') line[i] = char(line[i] - 'A' + 'a');
        if (std::strncmp(line, "mapping=", 8) == 0) {
            uInt32 value = 0;
            for (const char* p = line + 8; *p >= '0' && *p <= '9' && value <= 65535; ++p)
                value = value * 10 + uInt32(*p - '0');
            if (value == 0 || value > 65535) {
                err = kNCErrAddr;
            } else {
                *port = uInt16(value);
            }
            break;
        }
        if (got == 0 || total > gParams.maxReplyBytes) {
            err = kNCErrAddr; // no usable port in what the locator is allowed to send
            break;
        }
    }
    NCClose(conn);
    return err;
}

MgErr LookupServicePort(uInt32 address, ConstPStr name, int32 service, uInt16* port, int32 budgetMs) {
    if (!name || name[0] == 0) return kNCErrAddr;
    char path[1024];
    QXSServicePath(name, service, path, int32(sizeof path));
    return QueryServiceLocator(address, path, port, budgetMs);
}

MgErr ResolveServiceAddress(ConstPStr address, int32 service, NCAddr* out) {
    if (!out) return kMgErrArg;
    uChar host[256], name[256];
    const bool named = SplitAtFirstColons(address, host, name);
    std::memset(out, 0, sizeof *out);
    out->family = kNCFamilyIP;
    const int32 budget = gParams.budgetMs;
    const auto start = Clock::now();
    uInt32 ip = 0;
    if (host[0] == 0 || IsDottedQuad(host + 1, host[0], &ip)) {
        if (host[0] == 0) {
            MgErr err = NCHostToAddr(host, out);
            if (err) return err;
            ip = out->addr;
        }
    } else {
        std::vector<uInt32> addrs;
        bool late = false;
        const std::string h(reinterpret_cast<const char*>(host + 1), host[0]);
        const QxNameState s = QxAccessNamesForward(h, &addrs, budget < 0 ? gParams.stepMs : budget, &late);
        if (s == QxNameState::kPending || late) return kNCErrTimeout;
        if (s != QxNameState::kFound || addrs.empty()) return kNCErrAddr;
        ip = addrs[0];
    }
    out->family = kNCFamilyIP;
    out->addr = ip;
    if (!named) return kMgErrNone;
    int32 left = budget;
    if (left >= 0) {
        const int32 e = ElapsedMs(start);
        if (e > left) return kNCErrTimeout;
        left -= e;
    }
    uInt16 port = 0;
    const MgErr err = LookupServicePort(ip, name, service, &port, left);
    if (!err) NCAddrSetPort(out, port);
    return err;
}
