// Database calls of the host side: IPv4 look-ups through getaddrinfo and
// getnameinfo, services and protocols through the C library's reentrant
// readers, and the hostent/servent/protoent encodings of the channel.
// Two worker threads run the look-ups; mLock guards their queue, mDeliverLock
// the sink and the generation that DropAll advances (an answer of an older
// generation is dropped). Neither lock is held while a look-up runs.
#include "hostproxy/netdb.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "hostproxy/errmap.h"

namespace hostproxy {

namespace {

constexpr size_t kMaxName = 255;           // a DNS name never exceeds it
constexpr size_t kMaxAddresses = 35;       // what a WinSock hostent holds
constexpr int32_t kMaxHostNameBuf = 65536; // gethostname's answer is exactly the asked size
// All look-ups share one queue, so two slow host names keep even a service or protocol look-up
// waiting.
constexpr int kWorkers = 2;

// The count goes first because no end mark follows; an empty list is a single zero word.
void EncodeList(Reply& r, const std::vector<std::string>& list) {
    r.Word(uint32_t(list.size()));
    for (const std::string& s : list)
        r.Text(s);
}

} // namespace

void EncodeHostEntry(Reply& r, const HostEntry* e) {
    r.Word(e ? 1 : 0);
    if (!e) return;
    r.Text(e->name);
    EncodeList(r, e->aliases);
    // Address family and address length for the whole entry, fixed because the look-ups here
    // produce only 4-byte IPv4 addresses.
    r.Half(uint16_t(kWsaAfInet)).Half(4);
    r.Word(uint32_t(e->addresses.size()));
    for (const std::vector<uint8_t>& a : e->addresses)
        r.Word(uint32_t(a.size())).Bytes(a.data(), a.size());
}

void EncodeServEntry(Reply& r, const ServEntry* e) {
    r.Word(e ? 1 : 0);
    if (!e) return;
    r.Text(e->name);
    EncodeList(r, e->aliases);
    r.Half(e->port);
    r.Text(e->proto);
}

void EncodeProtoEntry(Reply& r, const ProtoEntry* e) {
    r.Word(e ? 1 : 0);
    if (!e) return;
    r.Text(e->name);
    EncodeList(r, e->aliases);
    r.Half(e->number);
}

// An empty name asks for this machine. The entry is written only after getaddrinfo succeeds, but
// kWsaNoData can still come back with a name in it, so callers must go by the return value and not
// by the entry.
int32_t LookUpHostByName(const std::string& asked, HostEntry& out) {
    std::string name = asked;
    if (name.empty()) {
        char host[256] = {};
        // The last byte stays out of reach because gethostname need not terminate a name it had to
        // cut.
        if (gethostname(host, sizeof host - 1) != 0) return kWsaNoRecovery;
        name = host;
    }
    // c_str() would end at an inner zero byte and a different, shorter name would be looked up.
    if (name.size() > kMaxName || memchr(name.data(), 0, name.size())) return kWsaHostNotFound;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type getaddrinfo lists the same address once for each type it knows.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
    if (rc != 0) return WsaFromGai(rc);
    out = HostEntry{};
    // Only the first result carries the canonical name; without one the asked name stands in.
    out.name = (res && res->ai_canonname) ? res->ai_canonname : name;
    // Must come before the alias test: after this fallback the two names are equal and no alias is
    // added.
    if (out.name.size() > kMaxName) out.name = name;
    // The comparison is byte by byte, so a canonical name that differs only in case also makes the
    // asked name an alias.
    if (out.name != name) out.aliases.push_back(name);
    // The bound counts addresses kept, not results seen, so duplicates do not use up the 35
    // places.
    for (addrinfo* ai = res; ai && out.addresses.size() < kMaxAddresses; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(sockaddr_in)) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        std::vector<uint8_t> a(4);
        // s_addr is already in network order in memory, so a plain copy gives the bytes HostEntry
        // wants.
        memcpy(a.data(), &in->sin_addr.s_addr, 4);
        bool seen = false;
        for (const auto& b : out.addresses)
            seen = seen || b == a;
        if (!seen) out.addresses.push_back(a);
    }
    // The entry holds copies by now, so nothing points into the list any more.
    freeaddrinfo(res);
    // A successful call whose results held no usable IPv4 address counts as a name without data.
    return out.addresses.empty() ? kWsaNoData : 0;
}

// The type is judged before the length: a foreign type with a wrong length gives kWsaEAfNoSupport,
// not kWsaEFault.
int32_t LookUpHostByAddr(const std::vector<uint8_t>& addr, int32_t type, HostEntry& out) {
    if (type != kWsaAfInet) return kWsaEAfNoSupport;
    if (addr.size() != 4) return kWsaEFault;
    sockaddr_in in{};
    in.sin_family = AF_INET;
    memcpy(&in.sin_addr.s_addr, addr.data(), 4);
    char host[NI_MAXHOST] = {};
    // Without NI_NAMEREQD an address that has no name would succeed, with its digits as the name.
    int rc = getnameinfo(reinterpret_cast<const sockaddr*>(&in), sizeof in, host, sizeof host, nullptr, 0, NI_NAMEREQD);
    if (rc != 0) return WsaFromGai(rc);
    out = HostEntry{};
    out.name = host;
    out.addresses.push_back(addr);
    return 0;
}

namespace {

// Copies the strings of a null-terminated list, at most 64; a null list gives none. The copies
// matter because the C library's strings lie in the look-up's stack buffer, which is gone when it
// returns.
std::vector<std::string> Aliases(char** list) {
    std::vector<std::string> out;
    for (size_t i = 0; list && list[i] && i < 64; ++i)
        out.emplace_back(list[i]);
    return out;
}

// Keeps out names that c_str() would cut at an inner zero byte. An empty string passes, which the
// service look-ups rely on for "any protocol".
bool Clean(const std::string& s) {
    return s.size() <= kMaxName && !memchr(s.data(), 0, s.size());
}

void FromServent(const servent& se, ServEntry& out) {
    out.name = se.s_name ? se.s_name : "";
    out.aliases = Aliases(se.s_aliases);
    // On a little-endian machine port 80 is therefore held as 0x5000; swapping it here would break
    // the entry.
    out.port = uint16_t(se.s_port); // already network order, as WinSock keeps it
    out.proto = se.s_proto ? se.s_proto : "";
}

void FromProtoent(const protoent& pe, ProtoEntry& out) {
    out.name = pe.p_name ? pe.p_name : "";
    out.aliases = Aliases(pe.p_aliases);
    out.number = uint16_t(pe.p_proto);
}

} // namespace

int32_t LookUpServByName(const std::string& name, const std::string& proto, ServEntry& out) {
    if (!Clean(name) || !Clean(proto)) return kWsaNoData;
    servent se{}, *res = nullptr;
    char buf[4096];
    // An empty protocol becomes null, which matches any protocol. A missing entry can come back as
    // return value 0 with a null result, so both are tested; an entry too big for buf also ends as
    // kWsaNoData.
    if (getservbyname_r(name.c_str(), proto.empty() ? nullptr : proto.c_str(), &se, buf, sizeof buf, &res) != 0 || !res)
        return kWsaNoData;
    FromServent(se, out);
    return 0;
}

// Only the low 16 bits of port are used.
int32_t LookUpServByPort(uint32_t port, const std::string& proto, ServEntry& out) {
    if (!Clean(proto)) return kWsaNoData;
    servent se{}, *res = nullptr;
    char buf[4096];
    // The caller gives the port in network order, as getservbyport takes it.
    if (getservbyport_r(int(uint16_t(port)), proto.empty() ? nullptr : proto.c_str(), &se, buf, sizeof buf, &res) !=
            0 ||
        !res)
        return kWsaNoData;
    FromServent(se, out);
    return 0;
}

int32_t LookUpProtoByName(const std::string& name, ProtoEntry& out) {
    if (!Clean(name)) return kWsaNoData;
    protoent pe{}, *res = nullptr;
    char buf[4096];
    if (getprotobyname_r(name.c_str(), &pe, buf, sizeof buf, &res) != 0 || !res) return kWsaNoData;
    FromProtoent(pe, out);
    return 0;
}

int32_t LookUpProtoByNumber(int32_t number, ProtoEntry& out) {
    protoent pe{}, *res = nullptr;
    char buf[4096];
    if (getprotobynumber_r(number, &pe, buf, sizeof buf, &res) != 0 || !res) return kWsaNoData;
    FromProtoent(pe, out);
    return 0;
}

// ---- Test name table ----------------------------------------------------------

namespace {

// Changes ASCII letters only, whatever the locale. AddForward and ByName must both use it, or
// their keys would not meet.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// Most significant byte first: 0x7F000001 gives 127, 0, 0, 1. ByAddr does the reverse.
std::vector<uint8_t> NetBytes(uint32_t addr) {
    return {uint8_t(addr >> 24), uint8_t(addr >> 16), uint8_t(addr >> 8), uint8_t(addr)};
}

} // namespace

void TestNameTable::AddForward(const std::string& name, uint32_t addr) {
    std::lock_guard<std::mutex> hold(mLock);
    // Adding a name again appends another address, and ByName returns them in that order.
    mForward[Lower(name)].push_back(addr);
}

void TestNameTable::AddReverse(uint32_t addr, const std::string& name) {
    std::lock_guard<std::mutex> hold(mLock);
    // An address has one name: a second call replaces the first.
    mReverse[addr] = name;
}

int32_t TestNameTable::ByName(const std::string& asked, HostEntry& out) {
    // With no zero byte in the text, find gives npos and the whole string is kept.
    const std::string name = asked.substr(0, asked.find('\0')); // the engine sends its terminator
    std::lock_guard<std::mutex> hold(mLock);
    auto it = mForward.find(Lower(name));
    if (it == mForward.end()) return kWsaHostNotFound;
    out = HostEntry{};
    // The answer carries the name as it was asked, not the lower-case key.
    out.name = name;
    for (uint32_t a : it->second)
        if (out.addresses.size() < kMaxAddresses) out.addresses.push_back(NetBytes(a));
    return 0;
}

int32_t TestNameTable::ByAddr(const std::vector<uint8_t>& addr, int32_t type, HostEntry& out) {
    if (type != kWsaAfInet) return kWsaEAfNoSupport;
    if (addr.size() != 4) return kWsaEFault;
    // The casts come before the shifts because a byte promotes to int, where 200 << 24 would not
    // fit.
    const uint32_t a = uint32_t(addr[0]) << 24 | uint32_t(addr[1]) << 16 | uint32_t(addr[2]) << 8 | addr[3];
    std::lock_guard<std::mutex> hold(mLock);
    auto it = mReverse.find(a);
    if (it == mReverse.end()) return kWsaHostNotFound;
    out = HostEntry{};
    out.name = it->second;
    out.addresses.push_back(addr);
    return 0;
}

// ---- Resolver ----------------------------------------------------------------

struct Resolver::Impl {
    // run is called on a worker after Handle has returned, so it must own whatever it uses.
    struct Job {
        uint64_t gen;
        uint32_t type, id;
        std::function<Reply()> run;
        int32_t delayMs = 0; // the test name table's delay
    };
    std::mutex mLock;
    std::condition_variable mCv;
    std::deque<Job> mJobs;
    bool mStop = false;
    std::mutex mDeliverLock;
    // Not owned; while it is null, finished answers are discarded.
    ReplySink* mSink = nullptr;
    uint64_t mGen = 1; // guarded by mDeliverLock (read for new jobs under both)
    std::vector<std::thread> mThreads;
    std::shared_ptr<TestNameTable> mTestNames; // guarded by mLock

    // The threads start in the body, when the members declared after mThreads exist too.
    Impl() {
        for (int i = 0; i < kWorkers; ++i)
            mThreads.emplace_back([this] { Work(); });
    }
    // Jobs still queued are abandoned. mStop is set under mLock so that a worker about to sleep
    // cannot miss it, and the joins come before any member the workers use is destroyed.
    ~Impl() {
        {
            std::lock_guard<std::mutex> hold(mLock);
            mStop = true;
        }
        mCv.notify_all();
        for (std::thread& t : mThreads)
            t.join();
    }

    void Work() {
        for (;;) {
            Job job;
            {
                std::unique_lock<std::mutex> hold(mLock);
                mCv.wait(hold, [&] { return mStop || !mJobs.empty(); });
                // Tested before the queue, so stopping does not wait for the remaining jobs.
                if (mStop) return;
                job = std::move(mJobs.front());
                mJobs.pop_front();
                if (job.delayMs > 0 &&
                    mCv.wait_for(hold, std::chrono::milliseconds(job.delayMs), [&] { return mStop; }))
                    return;
            }
            Reply reply = job.run();
            // The generation test and the delivery share one hold of the lock, so once DropAll or
            // SetSink returns no older answer can still reach the old sink. Complete must
            // therefore not call back into either: this thread already holds the lock.
            std::lock_guard<std::mutex> hold(mDeliverLock);
            if (mSink && job.gen == mGen) mSink->Complete(job.type, job.id, std::move(reply));
        }
    }

    // Returns a copy of the pointer, so a job keeps its table alive even if SetTestNames replaces
    // it meanwhile.
    std::shared_ptr<TestNameTable> TestNames() {
        std::lock_guard<std::mutex> hold(mLock);
        return mTestNames;
    }

    void Queue(const Request& req, std::function<Reply()> run, int32_t delayMs = 0) {
        uint64_t gen;
        {
            std::lock_guard<std::mutex> hold(mDeliverLock);
            // Read before the job is pushed: if DropAll runs in between, the job carries the old
            // number and its answer is dropped at delivery. The two locks are taken one after the
            // other, not nested.
            gen = mGen;
        }
        {
            std::lock_guard<std::mutex> hold(mLock);
            mJobs.push_back({gen, req.type, req.id, std::move(run), delayMs});
        }
        mCv.notify_one();
    }
};

Resolver::Resolver() : mImpl(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
Resolver::~Resolver() = default;

// Waits for a Complete under way, so after SetSink(nullptr) returns the old sink may be destroyed.
void Resolver::SetSink(ReplySink* sink) {
    std::lock_guard<std::mutex> hold(mImpl->mDeliverLock);
    mImpl->mSink = sink;
}

// Keep this list in step with the cases of Handle.
bool Resolver::Serves(uint32_t type) {
    switch (type) {
    case kReqGetHostName:
    case kReqGetHostByName:
    case kReqGetHostByAddr:
    case kReqGetServByName:
    case kReqGetServByPort:
    case kReqGetProtoByName:
    case kReqGetProtoByNumber:
        return true;
    default:
        return false;
    }
}

// When this returns false, reply is left untouched, and a worker may already have delivered the
// answer through the sink.
bool Resolver::Handle(const Request& req, Reply& reply) {
    switch (req.type) {
    case kReqGetHostName: {
        int32_t size = req.Int(0);
        // The engine reads exactly size bytes after the result: beyond what we
        // are willing to build, the call gets no payload (its -1, 10050).
        if (size > kMaxHostNameBuf) {
            reply = Reply::NoPayload();
            return true;
        }
        if (size <= 0) {
            // No buffer bytes go between the result and the error here, as there is no size to
            // fill.
            reply.Word(uint32_t(-1)).Word(kWsaEFault);
            return true;
        }
        // Zeroed, so the copy below needs no terminator of its own and a failed call still sends
        // size bytes.
        std::vector<uint8_t> buf(size_t(size), 0);
        char host[256] = {};
        int32_t error = 0;
        if (gethostname(host, sizeof host - 1) != 0)
            error = WsaFromErrno(errno);
        else if (strlen(host) + 1 > size_t(size))
            error = kWsaEFault;
        else
            memcpy(buf.data(), host, strlen(host));
        reply.Word(error ? uint32_t(-1) : 0).Bytes(buf.data(), buf.size()).Word(uint32_t(error));
        return true;
    }
    case kReqGetHostByName: {
        // Copied out of the request, whose record the server's reader fills again for its next
        // batch.
        std::string name = req.Text(0);
        // Fetched on arrival and captured, so a later SetTestNames does not affect this look-up.
        std::shared_ptr<TestNameTable> names = mImpl->TestNames();
        if (names) names->Count();
        mImpl->Queue(
            req,
            [name, names] {
                HostEntry e;
                int32_t err = names ? names->ByName(name, e) : LookUpHostByName(name, e);
                Reply r;
                // On an error the entry is sent as absent, whatever the look-up left in it; the
                // error word follows either way.
                EncodeHostEntry(r, err ? nullptr : &e);
                return r.Word(uint32_t(err));
            },
            names ? names->Delay() : 0);
        return false;
    }
    case kReqGetHostByAddr: {
        std::vector<uint8_t> addr = req.Bytes(1);
        int32_t len = req.Int(0), type = req.Int(2);
        std::shared_ptr<TestNameTable> names = mImpl->TestNames();
        if (names) names->Count();
        mImpl->Queue(
            req,
            [addr, len, type, names] {
                HostEntry e;
                // The stated length must match the bytes that came: 4 with only three bytes fails
                // here, before the table or the resolver is asked. A matching length other than 4
                // is refused by the look-up itself.
                int32_t err = len != int32_t(addr.size()) ? kWsaEFault
                              : names                     ? names->ByAddr(addr, type, e)
                                                          : LookUpHostByAddr(addr, type, e);
                Reply r;
                EncodeHostEntry(r, err ? nullptr : &e);
                return r.Word(uint32_t(err));
            },
            names ? names->Delay() : 0);
        return false;
    }
    case kReqGetServByName:
    case kReqGetServByPort: {
        bool byName = req.type == kReqGetServByName;
        // Field 0 is text for the one type and a word for the other, so only the reader that fits
        // is called.
        std::string name = byName ? req.Text(0) : std::string();
        uint32_t port = byName ? 0 : req.Word(0);
        std::string proto = req.Text(1);
        // The test name table has no part in service and protocol look-ups; they go to the C
        // library.
        mImpl->Queue(req, [byName, name, port, proto] {
            ServEntry e;
            int32_t err = byName ? LookUpServByName(name, proto, e) : LookUpServByPort(port, proto, e);
            Reply r;
            EncodeServEntry(r, err ? nullptr : &e);
            return r.Word(uint32_t(err));
        });
        return false;
    }
    case kReqGetProtoByName:
    case kReqGetProtoByNumber: {
        bool byName = req.type == kReqGetProtoByName;
        std::string name = byName ? req.Text(0) : std::string();
        int32_t number = byName ? 0 : req.Int(0);
        mImpl->Queue(req, [byName, name, number] {
            ProtoEntry e;
            int32_t err = byName ? LookUpProtoByName(name, e) : LookUpProtoByNumber(number, e);
            Reply r;
            EncodeProtoEntry(r, err ? nullptr : &e);
            return r.Word(uint32_t(err));
        });
        return false;
    }
    default:
        reply = Reply::NoPayload();
        return true;
    }
}

void Resolver::SetTestNames(std::shared_ptr<TestNameTable> table) {
    std::lock_guard<std::mutex> hold(mImpl->mLock);
    mImpl->mTestNames = std::move(table);
}

void Resolver::DropAll() {
    {
        std::lock_guard<std::mutex> hold(mImpl->mDeliverLock);
        // Clearing the queue cannot reach a job a worker has already taken; the number can. A job
        // of generation 1 that finishes when mGen is 2 is not delivered. Advancing first also
        // covers a job taken just before the queue is cleared.
        ++mImpl->mGen;
    }
    std::lock_guard<std::mutex> hold(mImpl->mLock);
    mImpl->mJobs.clear();
}

} // namespace hostproxy
