// A host side for the RT proxy request tests, written from the request and
// reply formats of the socket, host-file, print and configuration calls (not
// from the engine's code): on the test host loop of rtproxy_test_util.h
// (handshake, negotiation, request batches), it parses each record by the
// layouts below and answers through a handler the test supplies. Every
// request is recorded, so tests can count what reached the host.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtproxy/rtproxychannel.h"
#include "rtproxy/rtproxysock.h"
#include "tests/rtproxy/rtproxy_test_util.h"

namespace qxtest {

// One field of a request record.
enum class Fk : uInt8 {
    kWord,  // 4 bytes
    kHalf,  // 2 bytes
    kAddr,  // 16 bytes
    kText,  // length word, then the bytes (absent when 0)
    kBytes, // one piece whose length is the word field named by `of` (absent when <= 0)
};
struct Fs {
    Fk kind;
    int of = -1;
};

struct SockLayout {
    uInt32 type;
    std::vector<Fs> fields;
};

inline const std::vector<SockLayout>& SockLayouts() {
    const Fs W{Fk::kWord}, H{Fk::kHalf}, A{Fk::kAddr}, S{Fk::kText};
    auto B = [](int of) { return Fs{Fk::kBytes, of}; };
    static const std::vector<SockLayout> layouts = {
        {0x10002, {W}},                   // accept: s
        {0x10004, {W, A, W}},             // bind: s, address, namelen
        {0x10006, {W}},                   // closesocket: s
        {0x10008, {W, A, W}},             // connect: s, address, namelen
        {0x1000a, {W, B(0), W}},          // gethostbyaddr: len, bytes, type
        {0x1000c, {S}},                   // gethostbyname: name
        {0x1000e, {W}},                   // gethostname: namelen
        {0x10010, {W, W}},                // getsockname: s, namelen
        {0x10012, {W, W, W, W}},          // getsockopt: s, level, optname, optlen
        {0x10014, {W, W, W}},             // ioctlsocket: s, cmd, value
        {0x1001a, {W, W}},                // listen: s, backlog
        {0x1001c, {W, W, W}},             // recv: s, len, flags
        {0x1001e, {W, W, W, W}},          // recvfrom: s, len, flags, fromlen
        {0x10022, {W, W, W, B(2)}},       // send: s, flags, len, bytes
        {0x10024, {W, W, W, B(2), A, W}}, // sendto: s, flags, len, bytes, to, tolen
        {0x10026, {W, W, W, W, B(3)}},    // setsockopt: s, level, optname, optlen, bytes
        {0x10028, {W, W}},                // shutdown: s, how
        {0x1002a, {W, W, W}},             // socket: af, type, protocol
        {0x1002c, {}},                    // WSACleanup
        {0x1002e, {H}},                   // WSAStartup: version
        {0x1003a, {W, W}},                // getpeername: s, namelen
        {0x1003c, {S, S}},                // getservbyname: name, proto
        {0x1003e, {W, S}},                // getservbyport: port, proto
        {0x10040, {S}},                   // getprotobyname: name
        {0x10042, {W}},                   // getprotobynumber: number
        {0x20008, {W}},                   // prefetch configuration: size
        {0x20009, {W}},                   // data-acquisition configuration: size
        {0x2000c, {S}},                   // print: text
        {0x20014, {S, S}},                // fopen: name, mode
        {0x20018, {W}},                   // fclose: handle
        {0x20020, {W, W}},                // freadline: size, handle
        {0x20028, {W, W, W}},             // fseek: handle, offset, origin
        {0x2002c, {W}},                   // ftell: handle
        {0x20030, {W}},                   // feof: handle
        {0x20034, {S}},                   // unlink: name
        {0x20036, {W, W, W, W}},          // fread: total, size, count, handle
    };
    return layouts;
}

inline const SockLayout* FindSockLayout(uInt32 type) {
    for (const SockLayout& l : SockLayouts())
        if (l.type == type) return &l;
    return nullptr;
}

// A parsed request record.
struct SockReq {
    uInt32 type = 0, id = 0, length = 0;
    std::vector<uInt32> words;             // per field: the word, half, or length
    std::vector<std::vector<uInt8>> bytes; // per field: address, text or byte piece
    int connection = 0;
    uInt32 W(size_t i) const { return i < words.size() ? words[i] : 0xDEADBEEF; }
    std::string Text(size_t i) const {
        return i < bytes.size() ? std::string(bytes[i].begin(), bytes[i].end()) : std::string();
    }
};

// A reply's payload as framed pieces; without payload the type goes out
// with the top bit set.
class SockReply {
public:
    SockReply& Word(uInt32 v) { return Piece({uInt8(v), uInt8(v >> 8), uInt8(v >> 16), uInt8(v >> 24)}); }
    SockReply& Half(uInt16 v) { return Piece({uInt8(v), uInt8(v >> 8)}); }
    SockReply& Bytes(const std::vector<uInt8>& b) { return Piece(b); }
    SockReply& Bytes(const void* p, size_t n) {
        auto* b = static_cast<const uInt8*>(p);
        return Piece(std::vector<uInt8>(b, b + n));
    }
    SockReply& Text(const std::string& s) {
        Word(uInt32(s.size()));
        if (!s.empty()) Bytes(s.data(), s.size());
        return *this;
    }
    SockReply& List(const std::vector<std::string>& l) {
        Word(uInt32(l.size()));
        for (const std::string& s : l)
            Text(s);
        return *this;
    }
    SockReply& NoPayload() {
        payload = false;
        return *this;
    }
    bool payload = true;
    std::vector<std::vector<uInt8>> pieces;

private:
    SockReply& Piece(std::vector<uInt8> b) {
        pieces.push_back(std::move(b));
        return *this;
    }
};

// Answers one request; called on the server's thread.
using SockHandler = std::function<SockReply(const SockReq&)>;

class SockServer : public TestHost<SockReq> {
public:
    SockServer(void* window, SockHandler handler, int32 connectMs = 300)
        : TestHost(window, 0x8000, connectMs, 5000), mHandler(std::move(handler)) {
        Start();
    }
    ~SockServer() override { Stop(); }

private:
    // Reads one record's payload by its layout; checks the length word.
    bool ReadPayload(int32* status, SockReq& q) override {
        const SockLayout* l = FindSockLayout(q.type);
        EXPECT_NE(l, nullptr) << "unknown request type " << std::hex << q.type;
        if (!l) return false;
        uInt32 sum = 0;
        for (const Fs& f : l->fields) {
            uInt32 word = 0;
            std::vector<uInt8> bytes;
            switch (f.kind) {
            case Fk::kWord:
                word = U32(status);
                sum += 4;
                break;
            case Fk::kHalf: {
                uInt8 b[2] = {};
                mCh->ReadFramed(status, b, 2, &mAbort);
                word = uInt32(b[0] | b[1] << 8);
                sum += 2;
                break;
            }
            case Fk::kAddr:
                bytes.resize(16);
                mCh->ReadFramed(status, bytes.data(), 16, &mAbort);
                sum += 16;
                break;
            case Fk::kText:
                word = U32(status);
                sum += 4;
                EXPECT_LE(word, 1u << 20);
                bytes.resize(std::min<uInt32>(word, 1u << 20));
                if (!bytes.empty()) mCh->ReadFramed(status, bytes.data(), uInt32(bytes.size()), &mAbort);
                sum += uInt32(bytes.size());
                break;
            case Fk::kBytes: {
                int32 n = int32(q.words.at(size_t(f.of)));
                word = uInt32(n);
                if (n > 0) {
                    EXPECT_LE(n, 1 << 24);
                    bytes.resize(size_t(std::min(n, 1 << 24)));
                    mCh->ReadFramed(status, bytes.data(), uInt32(bytes.size()), &mAbort);
                    sum += uInt32(bytes.size());
                }
                break;
            }
            }
            q.words.push_back(word);
            q.bytes.push_back(std::move(bytes));
        }
        EXPECT_EQ(q.length, sum) << "length word of type " << std::hex << q.type;
        return *status == 0;
    }

    void Answer(int32* status, const std::vector<SockReq>& got) override {
        std::vector<SockReply> answers;
        for (const SockReq& q : got)
            answers.push_back(mHandler(q));
        BeginReply(status, uInt32(got.size()));
        for (size_t i = 0; i < got.size(); ++i) {
            uInt32 type = got[i].type | (answers[i].payload ? 0 : 0x80000000u);
            PutU32(status, type);
            PutU32(status, got[i].id);
            if (answers[i].payload)
                for (const std::vector<uInt8>& p : answers[i].pieces)
                    mCh->WriteFramed(status, p.data(), uInt32(p.size()), nullptr, 0, &mAbort);
            PutU32(status, got[i].id);
            PutU32(status, type);
        }
        mCh->EndWrite(status, &mAbort);
    }

    SockHandler mHandler;
};

// A test of the proxied calls against the request host above: a window of
// its own, the host started with the test's handler, and the engine's
// transport on top (ProxyInit). The transport's traces are captured and
// shown only when the test failed.
class SockServerTest : public ::testing::Test {
protected:
    void TearDown() override {
        ProxyShutdown();
        server.reset();
        if (capturing) {
            std::string out = testing::internal::GetCapturedStdout();
            if (HasFailure()) printf("%s", out.c_str()); // gtest's own failure lines were captured too
        }
    }
    void StartServer(SockHandler handler) { server = std::make_unique<SockServer>(window.Base(), std::move(handler)); }
    void StartClient(int32 connectMs = 3000) {
        RTProxyConfig cfg;
        cfg.window = window.Base();
        cfg.connectTimeoutMs = connectMs;
        cfg.heartbeatMs = 30;
        testing::internal::CaptureStdout(); // level-0 traces of resets
        capturing = true;
        ASSERT_TRUE(RTProxyStart(&cfg));
        ASSERT_EQ(ProxyInit(), 1);
    }

    TestWindow window;
    std::unique_ptr<SockServer> server;
    bool capturing = false;
};

} // namespace qxtest
