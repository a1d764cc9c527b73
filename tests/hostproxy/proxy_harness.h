// A host side with the full handler over a real window, driven by the
// hand-written engine side of tests/support/channel_client.h. Requests are
// written here from the request formats alone; replies are read field by
// field with the reply format of each type (some depend on a result or on
// the size asked).
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "hostproxy/handlers.h"
#include "hostproxy/hostproxy.h"
#include "tests/support/channel_client.h"

namespace hptest {

using namespace qxpeer;

// One reply as Parse stored it. Indexes count the fields pushed to f, not words on the wire: the
// presence word of a database entry goes to present, and the length word before a text is dropped.
struct Rec {
    uint32_t type = 0, id = 0;
    bool noPayload = false;
    std::vector<Bytes> f; // every framed field of the payload, in order
    bool present = false; // database entries: whether one came

    // A missing or short field reads as 0xDEADBEEF, so a wrong index shows up as a failed
    // comparison instead of a read out of bounds.
    uint32_t W(size_t i) const { return i < f.size() && f[i].size() >= 4 ? FromLE(f[i].data()) : 0xDEADBEEFu; }
    int32_t I(size_t i) const { return int32_t(W(i)); }
    std::string S(size_t i) const { return i < f.size() ? std::string(f[i].begin(), f[i].end()) : std::string(); }
};

inline Bytes Half(uint16_t v) {
    return {uint8_t(v), uint8_t(v >> 8)};
}
inline Bytes Str(const std::string& s) {
    return Bytes(s.begin(), s.end());
}
// The 16-byte socket address of the channel.
inline Bytes Addr(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
    // The family is low byte first but the port is high byte first: port 8080 (0x1F90) is written
    // as 0x1F, 0x90.
    return {2, 0, uint8_t(port >> 8), uint8_t(port), a, b, c, d, 0, 0, 0, 0, 0, 0, 0, 0};
}
inline uint16_t PortOf(const Bytes& addr) {
    return addr.size() >= 4 ? uint16_t(addr[2] << 8 | addr[3]) : 0;
}

// Send notes the size asked under a new id, ReadOne parses whole batches into mGot, and Wait takes
// one reply out, so replies may arrive in any order. None of this is locked: one thread must drive
// the harness.
class Harness {
public:
    explicit Harness(const hostproxy::HostSettings& settings = {}, hostproxy::Options opts = {}) {
        mHandler = std::make_shared<hostproxy::HostHandler>(settings);
        // These three override whatever the caller put in opts; its other options pass through.
        // The long heartbeat keeps idle batches out of short tests.
        opts.connectTimeoutMs = 300;
        opts.heartbeatMs = 60000;
        opts.handler = mHandler;
        // The server must be started before the client connects. A constructor cannot use ASSERT,
        // so a failure here is recorded and construction goes on.
        EXPECT_EQ(mServer.Start(mWin.Name(), opts), kMgErrNone);
        EXPECT_TRUE(mClient.ConnectAndNegotiate());
        EXPECT_TRUE(mServer.WaitNegotiations(1, 5000));
    }
    ~Harness() { mServer.Stop(); }

    // Sends one request record (fields as pieces; words as LE(v)); size is
    // the byte count the reply carries for "exactly size bytes" answers.
    uint32_t Send(uint32_t type, const std::vector<Bytes>& fields, uint32_t size = 0) {
        uint32_t id = ++mId;
        // The reply does not repeat this size, so Parse looks it up by id. A wrong size puts every
        // field after it out of step.
        mSizes[id] = size;
        Message m;
        m.Record(type, id, fields);
        EXPECT_TRUE(mClient.SendBatch(m, 1));
        return id;
    }
    // Reads batches until the reply to id arrives (bounded).
    Rec Wait(uint32_t id, int ms = 5000) {
        // The deadline is checked between reads, so a wait can run over by about one read.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!mGot.count(id)) {
            if (std::chrono::steady_clock::now() > end) {
                ADD_FAILURE() << "no reply to request " << id;
                // The blank record lets the test go on: its W(0) gives 0xDEADBEEF.
                return {};
            }
            ReadOne(100);
        }
        Rec r = mGot[id];
        // A reply can be taken once; a second Wait for the same id runs into the timeout.
        mGot.erase(id);
        return r;
    }
    // Blocks until the reply comes. For a call that the test itself must wake, use Send, act, then
    // Wait.
    Rec Call(uint32_t type, const std::vector<Bytes>& fields, uint32_t size = 0) {
        return Wait(Send(type, fields, size));
    }
    // Reads nothing itself: it sees only replies that an earlier read stored and no Wait has
    // taken.
    bool Answered(uint32_t id) const { return mGot.count(id) > 0; }
    // Reads whatever batches come within ms.
    void Drain(int ms) {
        // Runs for the whole time even if a batch comes at once, which suits checks that something
        // stays unanswered.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end)
            ReadOne(10);
    }
    // Reads batches until n calls are parked on the host's threads
    // (bounded): a request is parked only once the reader has run it.
    bool WaitParked(int32_t n, int ms = 5000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // The count must match exactly, so n = 0 waits until no call is parked. Replies read
        // meanwhile stay in mGot.
        while (mHandler->Sockets().ParkedCount() != n) {
            if (std::chrono::steady_clock::now() > end) return false;
            ReadOne(10);
        }
        return true;
    }
    // Reads batches until the state lists satisfy pred (bounded).
    bool WaitState(const std::function<bool(const std::vector<uint32_t>*)>& pred, int ms = 5000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // The lists already held are tested first, so a state seen earlier satisfies pred without
        // a new batch.
        while (!pred(mLists)) {
            if (std::chrono::steady_clock::now() > end) return false;
            ReadOne(50);
        }
        return true;
    }
    static bool Has(const std::vector<uint32_t>& list, int32_t n) {
        return std::find(list.begin(), list.end(), uint32_t(n)) != list.end();
    }

    // Socket calls.
    int32_t Socket(int32_t type) {
        Rec r = Call(hostproxy::kReqSocket, {LE(2), LE(uint32_t(type)), LE(0)});
        return r.I(0);
    }
    Rec Bind(int32_t s, const Bytes& addr) { return Call(hostproxy::kReqBind, {LE(s), addr, LE(16)}); }
    Rec Name(int32_t s) { return Call(hostproxy::kReqGetSockName, {LE(s), LE(16)}); }
    Rec Listen(int32_t s) { return Call(hostproxy::kReqListen, {LE(s), LE(5)}); }
    Rec Close(int32_t s) { return Call(hostproxy::kReqCloseSocket, {LE(s)}); }
    Rec Ioctl(int32_t s, uint32_t cmd, uint32_t v) { return Call(hostproxy::kReqIoctlSocket, {LE(s), LE(cmd), LE(v)}); }
    Rec SetOpt(int32_t s, int32_t level, int32_t name, const Bytes& v) {
        return Call(hostproxy::kReqSetSockOpt,
                    {LE(s), LE(uint32_t(level)), LE(uint32_t(name)), LE(uint32_t(v.size())), v});
    }
    Rec GetOpt(int32_t s, int32_t level, int32_t name, int32_t len = 4) {
        return Call(hostproxy::kReqGetSockOpt, {LE(s), LE(uint32_t(level)), LE(uint32_t(name)), LE(uint32_t(len))});
    }
    // Returns the request id without waiting, as Recv and RecvFrom do; pass it to Wait for the
    // reply.
    uint32_t SendData(int32_t s, const std::string& data) {
        return Send(hostproxy::kReqSend, {LE(s), LE(0), LE(uint32_t(data.size())), Str(data)});
    }
    uint32_t Recv(int32_t s, int32_t len) { return Send(hostproxy::kReqRecv, {LE(s), LE(uint32_t(len)), LE(0)}); }
    uint32_t RecvFrom(int32_t s, int32_t len, int32_t fromlen = 16) {
        return Send(hostproxy::kReqRecvFrom, {LE(s), LE(uint32_t(len)), LE(0), LE(uint32_t(fromlen))});
    }
    Rec SendTo(int32_t s, const std::string& data, const Bytes& to) {
        return Call(hostproxy::kReqSendTo, {LE(s), LE(0), LE(uint32_t(data.size())), Str(data), to, LE(16)});
    }

    TestWindow mWin;
    // Built from mWin, so mWin must stay declared before it.
    TestClient mClient{mWin.Base()};
    std::shared_ptr<hostproxy::HostHandler> mHandler;
    hostproxy::Server mServer;
    std::vector<uint32_t> mLists[3];

private:
    Bytes Text() {
        uint32_t n = mClient.Word();
        // Zero or a length of 1 MiB and up reads no bytes and gives an empty field; the cap keeps
        // a garbled length from causing a huge read.
        return n > 0 && n < (1u << 20) ? mClient.Framed(n) : Bytes{};
    }
    // Pushes the count, then one field per item, so the indexes of later fields shift with the
    // list's length.
    void List(Rec& r) {
        uint32_t n = mClient.Word();
        r.f.push_back(LE(n));
        for (uint32_t i = 0; i < n && i < 1000; ++i)
            r.f.push_back(Text());
    }

    // Must consume exactly the payload of each type, or ReadOne's check of the trailing id fails.
    void Parse(Rec& r) {
        using namespace hostproxy;
        uint32_t size = mSizes[r.id];
        auto word = [&] { r.f.push_back(LE(mClient.Word())); };
        auto bytes = [&](size_t n) { r.f.push_back(mClient.Framed(n)); };
        switch (r.type) {
        case kReqAccept:
        case kReqGetSockName:
        case kReqGetPeerName:
            word(), bytes(16), word(), word();
            break;
        case kReqRecv:
        case kReqRecvFrom: {
            word();
            int32_t n = r.I(0);
            // Pushes a field even when the result is zero or negative, so the fields after it keep
            // their indexes.
            bytes(n > 0 ? size_t(n) : 0);
            if (r.type == kReqRecvFrom) bytes(16), word();
            word();
            break;
        }
        case kReqGetSockOpt: {
            word(), word();
            // The length is the word just read, not the one the request asked for.
            bytes(r.W(1));
            word();
            break;
        }
        case kReqIoctlSocket:
            word(), word(), word();
            break;
        case kReqWSAStartup:
            word(), bytes(400), word();
            break;
        case kReqGetHostName:
            word(), bytes(size), word();
            break;
        case kReqGetHostByName:
        case kReqGetHostByAddr:
        case kReqGetServByName:
        case kReqGetServByPort:
        case kReqGetProtoByName:
        case kReqGetProtoByNumber: {
            r.present = mClient.Word() != 0;
            if (r.present) {
                r.f.push_back(Text()); // name
                List(r);               // aliases
                // With one alias the fields run: name, 1, alias, two halves, then the address
                // count at f[5] and the first address at f[6]. With no alias the count is at f[4].
                if (r.type == kReqGetHostByName || r.type == kReqGetHostByAddr) {
                    bytes(2), bytes(2);
                    List(r); // addresses
                } else if (r.type == kReqGetServByName || r.type == kReqGetServByPort) {
                    bytes(2);
                    r.f.push_back(Text()); // protocol
                } else {
                    bytes(2);
                }
            }
            word();
            break;
        }
        case kReqPrintString:
            break;
        case kReqPrefetchConfig:
        case kReqDaqConfig:
        case kReqFReadLine:
            word(), bytes(size);
            break;
        case kReqFRead: {
            word(); // chunk
            uint32_t chunk = r.W(0);
            // Size 1300 with chunk 512 gives pieces of 512, 512 and 276 bytes in f[1] to f[3], and
            // the closing word in f[4]. A chunk of 0 has no pieces.
            for (uint32_t off = 0; chunk > 0 && off < size; off += chunk)
                bytes(std::min(chunk, size - off));
            word();
            break;
        }
        case kReqFOpen:
        case kReqFClose:
        case kReqFSeek:
        case kReqFTell:
        case kReqFEof:
        case kReqUnlink:
            word();
            break;
        // A type whose reply has another layout needs its own case above.
        default: // result, error
            word(), word();
        }
    }

    void ReadOne(int ms) {
        if (!mClient.BeginRead(ms)) return;
        mClient.Word(); // sequence
        uint32_t count = mClient.Word();
        // Each batch replaces all three lists, even one that carries replies.
        for (auto& l : mLists) {
            l.clear();
            uint32_t n = mClient.Word();
            Bytes b = n <= 256 ? mClient.Framed(size_t(n) * 4) : Bytes{};
            // A list that is too long or came short stays empty rather than half filled.
            for (uint32_t i = 0; i < n && b.size() == n * 4; ++i)
                l.push_back(FromLE(&b[i * 4]));
        }
        // Stops at the first failed read, so a garbled count cannot keep the loop going.
        for (uint32_t i = 0; i < count && !mClient.Failed(); ++i) {
            Rec r;
            r.type = mClient.Word();
            r.id = mClient.Word();
            // The top bit of the type marks an answer without payload; it is cleared so that tests
            // compare the plain type, and f stays empty.
            r.noPayload = (r.type & 0x80000000u) != 0;
            r.type &= ~0x80000000u;
            if (!r.noPayload) Parse(r);
            EXPECT_EQ(mClient.Word(), r.id);
            mClient.Word();
            mGot[r.id] = r;
        }
        mClient.EndRead();
    }

    uint32_t mId = 0;
    // Entries stay for the harness's lifetime; an id never sent looks up as size 0.
    std::map<uint32_t, uint32_t> mSizes;
    std::map<uint32_t, Rec> mGot;
};

} // namespace hptest
