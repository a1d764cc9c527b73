// Helpers of the RT proxy tests: golden framed bytes built by hand (with a
// bit-by-bit CRC, independent of the channel's table), a window of its own
// per test, a test request, and a host side written in the test: a server
// loop that follows the channel's and transport's message formats, with
// fault hooks (corrupt a reply, wrong sequence, reply without payload,
// version, held replies).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/physmem.h"
#include "qxsource/rtproxy.h"
#include "qxsource/rtproxychannel.h"

namespace qxtest {

// CRC-32 of the channel computed one bit at a time.
inline uInt32 BitwiseCrc(const uInt8* p, size_t n) {
    uInt32 c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= uInt32(p[i]) << 24;
        for (int b = 0; b < 8; ++b)
            c = (c & 0x80000000u) ? (c << 1) ^ 0x51585254u : c << 1;
    }
    return ~c;
}

// The bytes a sequence of framed pieces occupies in a ring.
class Golden {
public:
    Golden& Piece(const std::vector<uInt8>& data) {
        if (data.empty()) return *this;
        mBytes.insert(mBytes.end(), data.begin(), data.end());
        while (mBytes.size() % 4)
            mBytes.push_back(0);
        uInt32 crc = BitwiseCrc(data.data(), data.size());
        for (int i = 0; i < 4; ++i)
            mBytes.push_back(uInt8(crc >> (8 * i)));
        return *this;
    }
    Golden& U32(uInt32 v) { return Piece({uInt8(v), uInt8(v >> 8), uInt8(v >> 16), uInt8(v >> 24)}); }
    const std::vector<uInt8>& Bytes() const { return mBytes; }

private:
    std::vector<uInt8> mBytes;
};

// A fresh shared-memory window for one test.
class TestWindow {
public:
    TestWindow() { EXPECT_TRUE(pl::PhysWindowOpen(nullptr, &mWin)); }
    ~TestWindow() { pl::PhysWindowClose(&mWin); }
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;
    uInt8* Base() const { return static_cast<uInt8*>(mWin.base); }
    uInt32 Word(uInt32 off) const { return std::atomic_ref<uInt32>(*reinterpret_cast<uInt32*>(Base() + off)).load(); }
    void SetWord(uInt32 off, uInt32 v) { std::atomic_ref<uInt32>(*reinterpret_cast<uInt32*>(Base() + off)).store(v); }
    // The state right after a server's grant.
    void Connected() {
        SetWord(kRTProxyServerConnectOffset, 0);
        SetWord(kRTProxyClientConnectOffset, 0);
        SetWord(kRTProxyOwnerAOffset, kRTProxyServerSide);
        SetWord(kRTProxyOwnerBOffset, kRTProxyClientSide);
    }
    const char* Name() const { return mWin.name; }

private:
    pl::PhysWindow mWin;
};

// Waits (bounded) until pred holds under lock; false on time-out.
template <class Pred> bool WaitUntil(std::mutex& m, std::condition_variable& cv, Pred pred, int ms = 10000) {
    std::unique_lock<std::mutex> hold(m);
    return cv.wait_for(hold, std::chrono::milliseconds(ms), pred);
}

// Request types of the tests (group 1, functions the socket calls leave free).
constexpr uInt32 kTypeEmpty = RTProxyType(1, 0x7F00);
constexpr uInt32 kTypeEcho = RTProxyType(1, 0x7F01);

// A request carrying one value; the test server answers value + 1 and 0.
struct EchoRequest : RTProxyRequest {
    explicit EchoRequest(uInt32 value, bool local = false) : RTProxyRequest(kTypeEcho), mValue(value), mLocal(local) {}
    void Marshal(RTProxyStream& ch, int32* status, uInt32* counter, uInt8 measureOnly) override {
        ch.WriteU32(status, mValue, counter, measureOnly);
    }
    void Unmarshal(RTProxyStream& ch, int32* status) override {
        mResult = int32(ch.ReadU32(status));
        mError = int32(ch.ReadU32(status));
    }
    uInt8 CompleteLocally() override {
        if (!mLocal) return 0;
        mResult = 0;
        mError = 0;
        mAnsweredLocally = true;
        return 1;
    }
    uInt32 mValue;
    bool mLocal;
    bool mAnsweredLocally = false;
    int32 mResult = -1;
    int32 mError = 10050;
};

struct EmptyRequest : RTProxyRequest {
    EmptyRequest() : RTProxyRequest(kTypeEmpty) {}
};

// What a replay carried, as the server parsed it.
struct ReplayedSocket {
    uInt32 s, family, type, protocol;
    struct Option {
        uInt32 level, name, length;
        std::vector<uInt8> data;
    };
    std::vector<Option> options;
    std::vector<std::pair<uInt32, uInt32>> ioctls;
    bool bound = false;
    std::vector<uInt8> address;
    bool listening = false;
    uInt32 backlog = 0;
};
struct Replay {
    uInt32 startupCount = 0;
    std::vector<ReplayedSocket> sockets;
};

// Reads the socket-table replay a client sends while negotiating, up to its
// end marker (counts and lengths capped, so a broken replay cannot run away).
inline void ReadReplay(RTProxyChannel* ch, RTProxyAbort* abort, int32* status, Replay* r) {
    auto u32 = [&] { return ch->ReadU32(status, abort); };
    r->startupCount = u32();
    for (int guard = 0; guard < 257 && *status == 0; ++guard) {
        uInt32 s = u32();
        if (s == 0xFFFFFFFFu || *status != 0) return;
        ReplayedSocket e{};
        e.s = s;
        e.family = u32();
        e.type = u32();
        e.protocol = u32();
        uInt32 nOpt = std::min<uInt32>(u32(), 64);
        for (uInt32 i = 0; i < nOpt; ++i) {
            ReplayedSocket::Option o{};
            o.level = u32();
            o.name = u32();
            o.length = std::min<uInt32>(u32(), 4096);
            o.data.resize(o.length);
            if (o.length) ch->ReadFramed(status, o.data.data(), o.length, abort);
            e.options.push_back(o);
        }
        uInt32 nIoctl = std::min<uInt32>(u32(), 64);
        for (uInt32 i = 0; i < nIoctl; ++i) {
            uInt32 cmd = u32();
            e.ioctls.emplace_back(cmd, u32());
        }
        e.bound = u32() != 0;
        if (e.bound) {
            e.address.resize(16);
            ch->ReadFramed(status, e.address.data(), 16, abort);
        }
        e.listening = u32() != 0;
        if (e.listening) e.backlog = u32();
        r->sockets.push_back(e);
    }
}

// Writes one of a reply batch's socket-state lists: the count, then the
// socket numbers as one framed piece (none when the list is empty).
inline void WriteList(RTProxyChannel* ch, RTProxyAbort* abort, int32* status, const std::vector<uInt32>& list) {
    ch->WriteU32(status, uInt32(list.size()), nullptr, 0, abort);
    if (list.empty()) return;
    std::vector<uInt8> bytes;
    for (uInt32 v : list)
        for (int i = 0; i < 4; ++i)
            bytes.push_back(uInt8(v >> (8 * i)));
    ch->WriteFramed(status, bytes.data(), uInt32(bytes.size()), nullptr, 0, abort);
}

struct SeenRequest {
    uInt32 type, id, value;
    int connection;
};

// The host side written in the test.
class TestServer {
public:
    struct Faults {
        std::atomic<uInt32> major{2};
        std::atomic<int> corruptNextReply{0}; // flip the first byte of the next answering batch
        std::atomic<int> badSequenceNext{0};  // wrong sequence number in the next answering batch
        std::atomic<int> noPayloadEcho{0};    // answer echoes with the top bit, no payload
        std::atomic<int> holdUntil{0};        // keep echo replies until this many are held
        std::atomic<int> replyUnknownId{0};   // answer an id that was never sent
        std::atomic<int> badTrailer{0};       // trailing id of the next echo answer off by one
    };

    TestServer(void* window, uInt32 size, int32 connectMs = 300) {
        mCh = RTProxyChannel::Create(kRTProxyServerSide, -1, window, size, "HOST", connectMs);
        EXPECT_NE(mCh, nullptr);
        mThread = std::thread([this] { Run(); });
    }
    ~TestServer() { Stop(); }
    void Stop() {
        mAbort.store(1);
        if (mThread.joinable()) mThread.join();
        delete mCh;
        mCh = nullptr;
    }

    Faults faults;
    std::mutex m;
    std::condition_variable cv;
    // Guarded by m:
    int connections = 0;
    std::vector<Replay> replays;
    std::vector<std::pair<uInt32, uInt32>> batches; // (sequence, count) of each request batch
    std::vector<SeenRequest> requests;
    std::vector<uInt32> clientSeqAtNegotiation;
    uInt32 serverSeq = 1000;                           // its own numbering: the client adopts it
    std::vector<uInt32> readable, writable, exception; // state lists to send

    template <class Pred> bool Wait(Pred pred, int ms = 10000) { return WaitUntil(m, cv, pred, ms); }

private:
    void Note(const std::function<void()>& f) {
        {
            std::lock_guard<std::mutex> hold(m);
            f();
        }
        cv.notify_all();
    }

    void Run() {
        while (!mAbort.load()) {
            int32 status = 0;
            mCh->Connect(&status, &mAbort);
            if (status != 0 || mAbort.load()) continue;
            if (!Negotiate(&status)) {
                // Give the client time to read the answer: connect again only
                // once it asks for a new connection.
                WaitForClientFlag();
                continue;
            }
            Serve(&status);
        }
    }

    void WaitForClientFlag() {
        auto* flag = reinterpret_cast<uInt32*>(mCh->Window() + kRTProxyClientConnectOffset);
        while (!mAbort.load() && std::atomic_ref<uInt32>(*flag).load() != 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    bool Negotiate(int32* status) {
        mCh->BeginRead(status, &mAbort);
        uInt32 major = mCh->ReadU32(status, &mAbort);
        uInt32 minor = mCh->ReadU32(status, &mAbort);
        mCh->EndRead(status, &mAbort);
        mCh->BeginWrite(status, &mAbort);
        mCh->WriteU32(status, faults.major.load(), nullptr, 0, &mAbort);
        mCh->WriteU32(status, 2, nullptr, 0, &mAbort);
        mCh->EndWrite(status, &mAbort);
        if (*status != 0 || major != 2 || minor != 2 || faults.major.load() != 2) return false;
        mCh->BeginRead(status, &mAbort);
        uInt32 clientSeq = mCh->ReadU32(status, &mAbort);
        mCh->EndRead(status, &mAbort);
        uInt32 seq;
        {
            std::lock_guard<std::mutex> hold(m);
            seq = serverSeq;
        }
        mCh->BeginWrite(status, &mAbort);
        mCh->WriteU32(status, seq, nullptr, 0, &mAbort);
        mCh->EndWrite(status, &mAbort);
        mCh->BeginRead(status, &mAbort);
        Replay replay;
        ReadReplay(mCh, &mAbort, status, &replay);
        mCh->EndRead(status, &mAbort);
        if (*status != 0) return false;
        Note([&] {
            ++connections;
            replays.push_back(replay);
            clientSeqAtNegotiation.push_back(clientSeq);
        });
        return true;
    }

    struct Held {
        uInt32 type, id, value;
    };

    void Serve(int32* status) {
        std::vector<Held> held;
        while (*status == 0 && !mAbort.load()) {
            mCh->BeginRead(status, &mAbort);
            uInt32 seq = mCh->ReadU32(status, &mAbort);
            uInt32 count = mCh->ReadU32(status, &mAbort);
            std::vector<Held> got;
            for (uInt32 i = 0; i < count && i < 128 && *status == 0; ++i) {
                Held h{};
                h.type = mCh->ReadU32(status, &mAbort);
                h.id = mCh->ReadU32(status, &mAbort);
                uInt32 length = mCh->ReadU32(status, &mAbort);
                if (h.type == kTypeEcho && length == 4) h.value = mCh->ReadU32(status, &mAbort);
                uInt32 id2 = mCh->ReadU32(status, &mAbort);
                uInt32 type2 = mCh->ReadU32(status, &mAbort);
                EXPECT_EQ(id2, h.id);
                EXPECT_EQ(type2, h.type);
                got.push_back(h);
            }
            mCh->EndRead(status, &mAbort);
            if (*status != 0 || mAbort.load()) return;
            int conn;
            Note([&] {
                batches.emplace_back(seq, count);
                for (const Held& h : got)
                    requests.push_back(SeenRequest{h.type, h.id, h.value, connections});
                conn = connections;
            });
            (void)conn;
            held.insert(held.end(), got.begin(), got.end());
            std::vector<Held> answer;
            if (int(held.size()) >= faults.holdUntil.load()) answer.swap(held);
            WriteReply(status, answer);
        }
    }

    void WriteReply(int32* status, const std::vector<Held>& answer) {
        uInt32 seq;
        std::vector<uInt32> r, w, x;
        {
            std::lock_guard<std::mutex> hold(m);
            seq = ++serverSeq;
            r = readable;
            w = writable;
            x = exception;
        }
        // Faults hit the next batch that answers something, so that a request
        // is certainly in flight when the connection breaks.
        if (!answer.empty() && faults.badSequenceNext.exchange(0)) seq += 7;
        bool corrupt = !answer.empty() && faults.corruptNextReply.exchange(0);
        mCh->BeginWrite(status, &mAbort);
        mCh->WriteU32(status, seq, nullptr, 0, &mAbort);
        bool unknown = faults.replyUnknownId.exchange(0) != 0;
        mCh->WriteU32(status, uInt32(answer.size() + (unknown ? 1 : 0)), nullptr, 0, &mAbort);
        WriteList(mCh, &mAbort, status, r);
        WriteList(mCh, &mAbort, status, w);
        WriteList(mCh, &mAbort, status, x);
        if (unknown) {
            mCh->WriteU32(status, kTypeEmpty, nullptr, 0, &mAbort);
            mCh->WriteU32(status, 0xDEAD, nullptr, 0, &mAbort);
            mCh->WriteU32(status, 0xDEAD, nullptr, 0, &mAbort);
            mCh->WriteU32(status, kTypeEmpty, nullptr, 0, &mAbort);
        }
        bool noPayload = faults.noPayloadEcho.load() != 0;
        for (const Held& h : answer) {
            uInt32 type = h.type;
            if (type == kTypeEcho && noPayload) type |= kRTProxyNoPayload;
            mCh->WriteU32(status, type, nullptr, 0, &mAbort);
            mCh->WriteU32(status, h.id, nullptr, 0, &mAbort);
            if (type == kTypeEcho) {
                mCh->WriteU32(status, h.value + 1, nullptr, 0, &mAbort);
                mCh->WriteU32(status, 0, nullptr, 0, &mAbort);
            }
            uInt32 trailId = h.id;
            if (h.type == kTypeEcho && faults.badTrailer.exchange(0)) ++trailId;
            mCh->WriteU32(status, trailId, nullptr, 0, &mAbort);
            mCh->WriteU32(status, type, nullptr, 0, &mAbort);
        }
        if (corrupt) mCh->WriteRing()[0] ^= 0xFF; // breaks the sequence's CRC
        mCh->EndWrite(status, &mAbort);
    }

    RTProxyChannel* mCh = nullptr;
    RTProxyAbort mAbort{0};
    std::thread mThread;
};

} // namespace qxtest
