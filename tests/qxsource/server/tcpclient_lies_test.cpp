// The TCP VI Server's client against servers that lie or are hostile:
// replies whose lengths, counts, codes and values do not hold, servers that
// never greet, hang up or flood, and call replies that do not fit the call.
// Each request ends with an error and leaves nothing behind. The fixture is
// tcpclient_fixture.h.
#include <gtest/gtest.h>

#include "tests/qxsource/server/tcpclient_fixture.h"

using namespace tcpclitest;

namespace {

// A property reply in pieces: the header as given and the payload (the
// header's length need not be the payload's).
Bytes Reply(int32_t error, int32_t code, int32_t uid, int32_t length, const Bytes& payload) {
    Bytes b = qxtest::ts::Header(error, code, uid, length);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

// What a lying server sends in answer to the request it read (its uniqueID
// given), and whether it hangs up after sending. Sent in segments of
// `segment` bytes with a pause between them when segment is not 0.
struct LieCase {
    const char* name;
    std::function<Bytes(int32_t uid)> answer;
    bool close = false;
    size_t segment = 0;
    bool mustFail = true; // otherwise: success with the true value only
};

// A server that greets, reads one request, answers it as the case says and
// then falls silent (or hangs up) until the client goes.
void ServeLie(int fd, const LieCase& c) {
    int32_t code = 0, uid = 0;
    Bytes payload;
    if (!RawServer::ReadRequest(fd, &code, &uid, &payload)) return;
    const Bytes out = c.answer(uid);
    if (c.segment == 0) {
        qxtest::tcp::SendAll(fd, out.data(), out.size(), kWaitMs);
    } else {
        for (size_t at = 0; at < out.size(); at += c.segment) {
            if (!qxtest::tcp::SendAll(fd, out.data() + at, std::min(c.segment, out.size() - at), kWaitMs)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    if (c.close) return;
    // Silent: whatever comes is read and dropped until the client's bye or
    // its close.
    uint8_t sink[512];
    for (int i = 0; i < 4096; ++i) {
        const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        if (n <= 0) return;
    }
}

Bytes WithTD(const Bytes& head, const Bytes& td, const Bytes& tail) {
    return Cat({head, td, tail});
}

} // namespace

// The fixture of the lying servers: each case's server answers a property
// request of the client (the check at 100 ms idle, 200 ms time-out, so that
// a reply that never completes ends by that bound).
class TCPClientLiesTest : public TCPClientTest {
protected:
    // Each case's server, an application reference open on it with the
    // short check; ask(a, c) makes the request; then the reference goes and
    // no connection or application is left.
    template <size_t N, class Ask> void ForEachLyingServer(const LieCase (&cases)[N], Ask ask) {
        for (const LieCase& c : cases) {
            SCOPED_TRACE(c.name);
            RawServer raw([&](int fd) { ServeLie(fd, c); });
            ASSERT_NE(raw.Port(), 0);
            int32 a = 0;
            ASSERT_EQ(OpenApp(raw.Port(), &a), 0);
            int32 idle = 0, check = 0;
            ASSERT_EQ(CheckTimes(a, 100, 200, &idle, &check), 0);
            ask(a, c);
            EXPECT_EQ(ReleaseAppRef(a), 0);
            EXPECT_TRUE(Pump([] { return TSConnectionCount() == 0; }, kWaitMs));
            EXPECT_EQ(TSClientAppCount(), 0);
        }
    }

    template <size_t N> void AskLyingServers(const LieCase (&cases)[N]) {
        ForEachLyingServer(cases, [this](int32 a, const LieCase& c) {
            const long before = qxtest::HeapBytesInUse();
            int32 v = 0;
            const MgErr err = GetAppI32(a, 16, &v);
            EXPECT_NE(err, -4) << "no answer within " << kWaitMs << " ms";
            // What a lie holds is bounded by the bytes that came, not by the
            // lengths they claim.
            EXPECT_LT(qxtest::HeapBytesInUse() - before, 4L << 20);
            if (c.mustFail) {
                EXPECT_NE(err, 0);
                EXPECT_EQ(v, 0);
            } else if (err == 0) {
                EXPECT_EQ(v, 7);
            }
        });
        // An honest server afterwards.
        AnHonestServerAnswers();
    }
};

// Property replies whose header or vector lies, cut off, split, repeated or
// answered by another message: the request fails by the connection check's
// bound at the latest (never success with wrong data), and the client works
// against an honest server afterwards.
TEST_F(TCPClientLiesTest, LyingPropertyRepliesFailTheRequest) {
    using qxtest::ts::Header;
    using qxtest::ts::Message;
    const Bytes td = tsgolden::kTDI32;
    const Bytes good = I32ReplyVector(true, 16, 7);
    const int32_t n = int32_t(good.size());
    const Bytes value = Longs({7});
    const LieCase cases[] = {
        {"length 0", [&](int32_t u) { return Header(0, kTSAppAttrVectorReturn, u, 0); }},
        {"length -1", [&](int32_t u) { return Reply(0, kTSAppAttrVectorReturn, u, -1, good); }},
        {"length -1 closed", [&](int32_t u) { return Reply(0, kTSAppAttrVectorReturn, u, -1, good); }, true},
        {"length huge", [&](int32_t u) { return Reply(0, kTSAppAttrVectorReturn, u, 0x7FFFFFF0, good); }},
        {"one short", [&](int32_t u) { return Reply(0, kTSAppAttrVectorReturn, u, n - 1, good); }},
        {"one long", [&](int32_t u) { return Reply(0, kTSAppAttrVectorReturn, u, n + 1, good); }},
        {"one long with a byte more",
         [&](int32_t u) {
             return Reply(0, kTSAppAttrVectorReturn, u, n + 1, Cat({good, {0}}));
         },
         false, 0, false},
        {"cut off and closed",
         [&](int32_t u) { return Reply(0, kTSAppAttrVectorReturn, u, n, Bytes(good.begin(), good.begin() + n / 2)); },
         true},
        {"header cut off and closed",
         [&](int32_t u) {
             const Bytes h = Header(0, kTSAppAttrVectorReturn, u, n);
             return Bytes(h.begin(), h.begin() + 7);
         },
         true},
        {"one-byte segments", [&](int32_t u) { return Message(0, kTSAppAttrVectorReturn, u, good); }, false, 1, false},
        {"sent twice",
         [&](int32_t u) {
             const Bytes m = Message(0, kTSAppAttrVectorReturn, u, good);
             return Cat({m, m, tsgolden::kPing1234});
         },
         false, 0, false},
        {"count huge",
         [&](int32_t u) {
             return Message(0, kTSAppAttrVectorReturn, u, WithTD(Longs({0x7FFFFFFF, 0, 0, 1, 16, 8}), td, value));
         }},
        {"count 0",
         [&](int32_t u) {
             return Message(0, kTSAppAttrVectorReturn, u, Longs({0, 0, 0}));
         }},
        {"count -1",
         [&](int32_t u) {
             return Message(0, kTSAppAttrVectorReturn, u, Longs({-1, 0, 0}));
         }},
        {"count 2",
         [&](int32_t u) {
             return Message(0, kTSAppAttrVectorReturn, u, WithTD(Longs({2, 0, 0, 1, 16, 8}), td, value));
         }},
        {"a set entry",
         [&](int32_t u) {
             return Message(0, kTSAppAttrVectorReturn, u, WithTD(Longs({1, 0, 0, 0, 16, 8}), td, value));
         }},
        {"another id",
         [&](int32_t u) {
             return Message(0, kTSAppAttrVectorReturn, u, WithTD(Longs({1, 0, 0, 1, 17, 8}), td, value));
         }},
        {"a path of 2^31-1 ids",
         [&](int32_t u) {
             return Message(0, kTSAppAttrVectorReturn, u, WithTD(Longs({1, 0, 0, 1, -1, 0x7FFFFFFF}), td, value));
         }},
        {"a path of -1 ids",
         [&](int32_t u) {
             return Message(0, kTSAppAttrVectorReturn, u, WithTD(Longs({1, 0, 0, 1, -1, -1}), td, value));
         }},
        {"entry size huge",
         [&](int32_t u) {
             return Message(0, kTSAppAttrVectorReturn, u, WithTD(Longs({1, 0, 0, 1, 16, 0x7FFFFFF0}), td, value));
         }},
        {"entry size -8",
         [&](int32_t u) {
             return Message(0, kTSAppAttrVectorReturn, u, WithTD(Longs({1, 0, 0, 1, 16, -8}), td, value));
         }},
        {"entry size 8, value missing",
         [&](int32_t u) {
             return Message(0, kTSAppAttrVectorReturn, u, WithTD(Longs({1, 0, 0, 1, 16, 8}), td, {}));
         }},
        {"descriptor size 0",
         [&](int32_t u) {
             return Message(0, kTSAppAttrVectorReturn, u, WithTD(Longs({1, 0, 0, 1, 16, 8}), {0, 0, 0, 3}, value));
         }},
        {"descriptor size 2",
         [&](int32_t u) {
             return Message(0, kTSAppAttrVectorReturn, u, WithTD(Longs({1, 0, 0, 1, 16, 8}), {0, 2, 0, 3}, value));
         }},
        {"descriptor size 1",
         [&](int32_t u) {
             return Message(0, kTSAppAttrVectorReturn, u, WithTD(Longs({1, 0, 0, 1, 16, 8}), {0, 1, 0, 3}, value));
         }},
        {"descriptor size huge",
         [&](int32_t u) {
             return Message(0, kTSAppAttrVectorReturn, u,
                            WithTD(Longs({1, 0, 0, 1, 16, 8}), {0x7F, 0xFF, 0, 3}, value));
         }},
        {"descriptor of a double",
         [&](int32_t u) {
             return Message(0, kTSAppAttrVectorReturn, u,
                            WithTD(Longs({1, 0, 0, 1, 16, 12}), {0, 4, 0, 0x0A}, Bytes(8, 0x40)));
         }},
        {"descriptor of a string with a huge count",
         [&](int32_t u) {
             return Message(0, kTSAppAttrVectorReturn, u,
                            WithTD(Longs({1, 0, 0, 1, 16, 8}), {0, 4, 0, 0x30}, Longs({0x7FFFFFFF})));
         }},
        {"error text longer than the payload",
         [&](int32_t u) {
             return Reply(1, kTSAppAttrVectorReturn, u, 4, {200, 'a', 'b', 'c'});
         }},
        {"error text of 100000 bytes",
         [&](int32_t u) { return Message(1, kTSAppAttrVectorReturn, u, Bytes(100000, 0xFF)); }},
        {"another reply code",
         [&](int32_t u) {
             return Message(0, kTSGetVIRefReturn, u, Longs({0x91, 0}));
         }},
        {"a second greeting", [&](int32_t) { return tsgolden::kGreetingReply; }},
        {"a bye with a payload", [&](int32_t) { return Message(0, kTSServerBye, 0, Bytes(5, 1)); }},
        {"a request code", [&](int32_t u) { return Message(0, kTSAppAttrVectorSend, u, good); }},
        {"code 40", [&](int32_t u) { return Message(0, 40, u, good); }},
    };
    AskLyingServers(cases);
}

// Lies the layers below the client must catch: a header claiming 64 MiB
// (the connection layer's bound for a payload) makes the connection hold
// only what came, not what it claims; a get entry answered without a value
// (size 0, or a type descriptor and no value) fails the request, the
// caller's value untouched.
TEST_F(TCPClientLiesTest, ClaimedLengthsAndGetEntriesWithoutValues) {
    using qxtest::ts::Message;
    const Bytes good = I32ReplyVector(true, 16, 7);
    const LieCase cases[] = {
        {"length 64 MiB", [&](int32_t u) { return Reply(0, kTSAppAttrVectorReturn, u, 64 << 20, good); }},
        {"entry size 0",
         [&](int32_t u) {
             return Message(0, kTSAppAttrVectorReturn, u, Longs({1, 0, 0, 1, 16, 0}));
         }},
        {"entry size 4 (no value)",
         [&](int32_t u) {
             return Message(0, kTSAppAttrVectorReturn, u, WithTD(Longs({1, 0, 0, 1, 16, 4}), tsgolden::kTDI32, {}));
         }},
    };
    AskLyingServers(cases);
}

// Open-VI replies that lie: the open fails and leaves no local reference.
TEST_F(TCPClientLiesTest, LyingOpenVIRepliesLeaveNoReference) {
    using qxtest::ts::Header;
    using qxtest::ts::Message;
    const LieCase cases[] = {
        {"length 0", [](int32_t u) { return Header(0, kTSGetVIRefReturn, u, 0); }},
        {"length huge",
         [](int32_t u) {
             return Reply(0, kTSGetVIRefReturn, u, 0x7FFFFFF0, Longs({0x91, 0}));
         }},
        {"one long",
         [](int32_t u) {
             return Reply(0, kTSGetVIRefReturn, u, 9, Longs({0x91, 0}));
         }},
        {"cut off and closed", [](int32_t u) { return Reply(0, kTSGetVIRefReturn, u, 8, Longs({0x91})); }, true},
        {"a second greeting", [](int32_t) { return tsgolden::kGreetingReply; }},
        {"reference 0",
         [](int32_t u) {
             return Message(0, kTSGetVIRefReturn, u, Longs({0, 0}));
         }},
        {"another reply code",
         [](int32_t u) {
             return Message(0, kTSGetObjRefReturn, u, Longs({0x91, 0}));
         }},
        {"error text longer than the payload",
         [](int32_t u) {
             return Reply(1030, kTSGetVIRefReturn, u, 2, {255, 'x'});
         }},
    };
    ForEachLyingServer(cases, [&](int32 a, const LieCase&) {
        int32 vref = 0;
        const MgErr err = OpenAdder(a, &vref);
        EXPECT_NE(err, 0);
        EXPECT_NE(err, -4) << "no answer within " << kWaitMs << " ms";
        EXPECT_EQ(ResolveVIRef(vref), nullptr);
    });
}

namespace {

// Reads and drops until the peer closes (bounded).
void Drain(int fd) {
    uint8_t sink[512];
    for (int i = 0; i < 4096; ++i)
        if (::recv(fd, sink, sizeof sink, 0) <= 0) return;
}

} // namespace

// Servers that never greet, hang up at once, greet byte by byte, flood the
// client with bytes it never asked for; and a port that refuses many opens
// in a row. Each open ends by its bound with an error or works, and nothing
// stays behind.
TEST_F(TCPClientTest, HostileServersEndEveryWaitAndLeaveNothing) {
    struct Way {
        const char* name;
        std::function<void(int)> script;
        bool opens;
        MgErr err = 0; // the open's error, when one is expected
        // The open's time-out: the bound under test for the server that
        // never greets, a guard for the others (a loaded machine under
        // emulation may take seconds for a greeting).
        int32 timeoutMs = kWaitMs / 2;
    };
    const Way ways[] = {
        {"never greets", [](int fd) { Drain(fd); }, false, kNCErrTimeout, 2000},
        {"hangs up at once", [](int) {}, false},
        {"greets byte by byte",
         [](int fd) {
             uint8_t h[16];
             if (!qxtest::tcp::ReadExact(fd, h, 16, kWaitMs)) return;
             for (uint8_t b : tsgolden::kGreetingReply) {
                 qxtest::tcp::SendAll(fd, &b, 1, kWaitMs);
                 std::this_thread::sleep_for(std::chrono::milliseconds(2));
             }
             Drain(fd);
         },
         true},
        {"greets with the wrong version and a lying text",
         [](int fd) {
             uint8_t h[16];
             if (!qxtest::tcp::ReadExact(fd, h, 16, kWaitMs)) return;
             const Bytes m = Reply(kTSErrBadVersion, kTSServerSaysHeaveno, 6, 3, {250, 'a', 'b'});
             qxtest::tcp::SendAll(fd, m.data(), m.size(), kWaitMs);
             Drain(fd);
         },
         false},
        {"answers the greeting with something else",
         [](int fd) {
             uint8_t h[16];
             if (!qxtest::tcp::ReadExact(fd, h, 16, kWaitMs)) return;
             const Bytes m = qxtest::ts::Message(0, kTSAppAttrVectorReturn, 6, Longs({1, 0, 0}));
             qxtest::tcp::SendAll(fd, m.data(), m.size(), kWaitMs);
             Drain(fd);
         },
         false},
    };
    for (const Way& w : ways) {
        SCOPED_TRACE(w.name);
        RawServer bare(w.script, false);
        ASSERT_NE(bare.Port(), 0);
        int32 a = 0;
        AsyncRef* pending = nullptr;
        const MgErr started = TSOpenAppRefByTCP(kLoopback, bare.Port(), w.timeoutMs, &a, &pending);
        const MgErr err = Await(started, pending);
        EXPECT_NE(err, -4) << "no answer within " << kWaitMs << " ms";
        if (w.opens) {
            EXPECT_EQ(err, 0);
            if (err == 0) {
                EXPECT_EQ(ReleaseAppRef(a), 0);
            }
        } else {
            EXPECT_NE(err, 0);
            if (w.err) {
                EXPECT_EQ(err, w.err);
            }
            EXPECT_EQ(ResolveQXAppRef(a), nullptr);
        }
        EXPECT_TRUE(Pump([] { return TSConnectionCount() == 0 && TSClientAppCount() == 0; }, kWaitMs));
    }

    // A flood of unasked bytes after the greeting while a request waits:
    // headers of every kind, lengths that lie, and garbage.
    {
        RawServer raw([](int fd) {
            int32_t code = 0, uid = 0;
            Bytes payload;
            if (!RawServer::ReadRequest(fd, &code, &uid, &payload)) return;
            Bytes chunk;
            for (int i = 0; i < 64; ++i) {
                // Every code but the server's bye, which would end the flood.
                const int32_t code = i % 45 - 2 == kTSServerBye ? kTSPingReturn : i % 45 - 2;
                const Bytes m = qxtest::ts::Message(i % 3, code, uid + i, Bytes(size_t(i * 7), uint8_t(i)));
                chunk.insert(chunk.end(), m.begin(), m.end());
            }
            for (int i = 0; i < 256; ++i)
                chunk.push_back(uint8_t(i * 37));
            for (int round = 0; round < 256; ++round)
                if (!qxtest::tcp::SendAll(fd, chunk.data(), chunk.size(), 2000)) break;
            Drain(fd);
        });
        ASSERT_NE(raw.Port(), 0);
        int32 a = 0;
        ASSERT_EQ(OpenApp(raw.Port(), &a), 0);
        int32 idle = 0, check = 0;
        ASSERT_EQ(CheckTimes(a, 100, 200, &idle, &check), 0);
        const long before = qxtest::HeapBytesInUse();
        int32 v = 0;
        const MgErr err = GetAppI32(a, 16, &v);
        EXPECT_NE(err, 0);
        EXPECT_NE(err, -4);
        EXPECT_EQ(v, 0);
        EXPECT_LT(qxtest::HeapBytesInUse() - before, 4L << 20);
        EXPECT_EQ(ReleaseAppRef(a), 0);
        EXPECT_TRUE(Pump([] { return TSConnectionCount() == 0 && TSClientAppCount() == 0; }, kWaitMs));
    }

    // Refused, again and again.
    RefusingPort refusing;
    const uInt16 port = refusing.Port();
    ASSERT_NE(port, 0);
    for (int i = 0; i < 30; ++i) {
        int32 a = 0;
        EXPECT_NE(OpenApp(port, &a), 0);
        EXPECT_EQ(ResolveQXAppRef(a), nullptr);
    }
    EXPECT_TRUE(Pump([] { return TSConnectionCount() == 0 && TSClientAppCount() == 0; }, kWaitMs));

    // And an honest server afterwards.
    AnHonestServerAnswers();
}

// Call replies that lie about the outputs of a typed call of the adder
// ({in DBL x, in int32 n, out DBL y}): the call fails and neither the wanted
// output nor the caller's inputs take a value from the lie.
TEST_F(TCPClientTest, LyingCallRepliesFailTheCall) {
    using qxtest::ts::Message;
    const Bytes dbl = tsgolden::kTDDBL;
    const Bytes five = {0x40, 0x14, 0, 0, 0, 0, 0, 0};
    const struct {
        const char* name;
        std::function<Bytes(int32_t uid)> answer;
    } cases[] = {
        {"two sizes of three",
         [&](int32_t u) {
             return Message(0, kTSCallReturn, u, Longs({0, 0}));
         }},
        {"no payload: no size at all", [&](int32_t u) { return Message(0, kTSCallReturn, u, Bytes{}); }},
        {"the output's size huge",
         [&](int32_t u) {
             return Message(0, kTSCallReturn, u, Cat({Longs({0, 0, 0x7FFFFFF0}), dbl, five}));
         }},
        {"the output's size -12",
         [&](int32_t u) {
             return Message(0, kTSCallReturn, u, Cat({Longs({0, 0, -12}), dbl, five}));
         }},
        {"the output's size short of its value",
         [&](int32_t u) {
             return Message(0, kTSCallReturn, u, Cat({Longs({0, 0, 8}), dbl, five}));
         }},
        {"the output as an int32",
         [&](int32_t u) {
             return Message(0, kTSCallReturn, u, Cat({Longs({0, 0, 8}), tsgolden::kTDI32, Longs({5})}));
         }},
        {"the output's descriptor size 0",
         [&](int32_t u) {
             return Message(0, kTSCallReturn, u, Cat({Longs({0, 0, 12}), {0, 0, 0, 0x0A}, five}));
         }},
        {"the output's descriptor past the payload",
         [&](int32_t u) {
             return Message(0, kTSCallReturn, u, Cat({Longs({0, 0, 12}), {0x7F, 0xF0, 0, 0x0A}, five}));
         }},
        {"the output's value missing",
         [&](int32_t u) {
             return Message(0, kTSCallReturn, u, Cat({Longs({0, 0, 12}), dbl}));
         }},
        {"a value for the input x",
         [&](int32_t u) {
             return Message(0, kTSCallReturn, u, Cat({Longs({12}), dbl, five, Longs({0, 12}), dbl, five}));
         }},
        {"another reply code",
         [&](int32_t u) {
             return Message(0, kTSGetVIRefReturn, u, Longs({0x99, 0}));
         }},
        {"a second greeting", [&](int32_t) { return tsgolden::kGreetingReply; }},
        {"a stop whose text runs past the payload",
         [&](int32_t u) {
             return Reply(1, kTSErrorStopSend, u, 2, {250, 'x'});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer raw([&](int fd) {
            int32_t code = 0, uid = 0;
            Bytes payload;
            if (!RawServer::NextRequest(fd, &code, &uid, &payload) || code != kTSGetVIRefSend) return;
            Bytes msg = qxtest::ts::Message(0, kTSGetVIRefReturn, uid, Longs({0x99, 0}));
            if (!qxtest::tcp::SendAll(fd, msg.data(), msg.size(), kWaitMs)) return;
            if (!RawServer::NextRequest(fd, &code, &uid, &payload) || code != kTSCallSend) return;
            msg = c.answer(uid);
            if (!qxtest::tcp::SendAll(fd, msg.data(), msg.size(), kWaitMs)) return;
            Drain(fd);
        });
        ASSERT_NE(raw.Port(), 0);
        int32 a = 0;
        ASSERT_EQ(OpenApp(raw.Port(), &a), 0);
        int32 vref = 0;
        QXDataSpaceHeader* ds = nullptr;
        ASSERT_NO_FATAL_FAILURE(OpenTypedAdder(a, &vref, &ds));
        // The check at 100 ms idle, 200 ms time-out for the call alone, so
        // that a call the lie leaves waiting ends by that bound: the open
        // must not fail by it on a slow machine.
        int32 idle = 0, check = 0;
        ASSERT_EQ(CheckTimes(a, 100, 200, &idle, &check), 0);
        gCall = CallResult{};
        {
            AdderCall call(ds, 2.5);
            void* started = nullptr;
            ASSERT_EQ(ProxyCalleeStartRemoteCall(ds, &started), 0);
            ASSERT_TRUE(Pump([] { return gCall.done; }, kWaitMs));
            EXPECT_NE(gCall.err, 0);
            EXPECT_EQ(call.y, 0.0);
            EXPECT_EQ(call.x, 2.5);
        }
        EXPECT_EQ(ReleaseAppRef(a), 0);
        EXPECT_EQ(ReleaseVIRef(vref), 0);
        EXPECT_TRUE(Pump([] { return TSConnectionCount() == 0 && TSClientAppCount() == 0; }, kWaitMs));
    }
}

// The reference a remote call goes through (FindCallTarget): the one whose
// data space runs the call; for a data space that is no reference's own (a
// proxy caller's call of the stand-in), one without a call reservation, and
// never the typed reference whose server reference is reserved for its own
// caller's calls: without such a reference the call is refused and nothing
// is sent.
TEST_F(TCPClientTest, FindCallTargetTakesNoOtherCallersReference) {
    constexpr int32_t kTypedRemote = 0x99;
    constexpr int32_t kUntypedRemote = 0x77;
    std::mutex lock;
    std::vector<int32_t> calledThrough;
    RawServer raw([&](int fd) {
        int opens = 0;
        for (int i = 0; i < 100; ++i) {
            int32_t code = 0, uid = 0;
            Bytes payload;
            if (!RawServer::NextRequest(fd, &code, &uid, &payload)) return;
            Bytes msg;
            if (code == kTSGetVIRefSend) {
                // Reentrant: each typed reference gets a data space of its own.
                msg = qxtest::ts::Message(0, kTSGetVIRefReturn, uid,
                                          Longs({opens++ == 0 ? kTypedRemote : kUntypedRemote, 1}));
            } else if (code == kTSCallSend && payload.size() >= 4) {
                {
                    std::lock_guard<std::mutex> hold(lock);
                    calledThrough.push_back(int32_t(uint32_t(payload[0]) << 24 | uint32_t(payload[1]) << 16 |
                                                    uint32_t(payload[2]) << 8 | uint32_t(payload[3])));
                }
                msg = qxtest::ts::Message(0, kTSCallReturn, uid, Longs({0, 0, 0}));
            } else {
                continue;
            }
            if (!qxtest::tcp::SendAll(fd, msg.data(), msg.size(), kWaitMs)) return;
        }
    });
    ASSERT_NE(raw.Port(), 0);
    int32 a = 0;
    ASSERT_EQ(OpenApp(raw.Port(), &a), 0);
    int32 typed = 0;
    QXDataSpaceHeader* own = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenTypedAdder(a, &typed, &own));
    VIRec* standIn = ResolveVIRef(typed)->vi;
    UHandle other = nullptr;
    ASSERT_EQ(NewPxCalleeDS(standIn, &other), kMgErrNone);
    auto call = [&](QXDataSpaceHeader* ds) {
        gCall = CallResult{};
        AdderCall c(ds, 1.5);
        void* started = nullptr;
        EXPECT_EQ(ProxyCalleeStartRemoteCall(ds, &started), 0);
        EXPECT_TRUE(Pump([] { return gCall.done; }, kWaitMs));
        return gCall.err;
    };
    auto seen = [&] {
        std::lock_guard<std::mutex> hold(lock);
        return calledThrough;
    };
    // Only the typed reference: its server reference is its caller's.
    EXPECT_NE(call(DSHeader(other)), 0);
    EXPECT_EQ(seen(), std::vector<int32_t>{});
    // An untyped reference of the same stand-in: the call goes through it.
    int32 untyped = 0;
    AsyncRef* pending = nullptr;
    const MgErr opened = OpenVIRefByName(a,
                                         reinterpret_cast<ConstPStr>("\x06"
                                                                     "Add.vi"),
                                         nullptr, kVIRefOptLocal, nullptr, &untyped, nullptr, &pending);
    ASSERT_EQ(Await(opened, pending), 0);
    EXPECT_EQ(call(DSHeader(other)), 0);
    // The typed reference's own data space goes through it.
    EXPECT_EQ(call(own), 0);
    EXPECT_EQ(seen(), (std::vector<int32_t>{kUntypedRemote, kTypedRemote}));
    EXPECT_EQ(DisposePxCalleeDS(standIn, other), kMgErrNone);
    EXPECT_EQ(ReleaseVIRef(untyped), 0);
    EXPECT_EQ(ReleaseVIRef(typed), 0);
    EXPECT_EQ(ReleaseAppRef(a), 0);
    EXPECT_TRUE(Pump([] { return TSConnectionCount() == 0 && TSClientAppCount() == 0; }, kWaitMs));
}

// Get entries of a string and of an array whose counts in the reply lie:
// the request fails, and what it took is bounded by the bytes that came.
// A true count reads (the entry works at all).
TEST_F(TCPClientTest, LyingCountsInsideReplyValuesFailTheRequest) {
    using qxtest::ts::Message;
    const Bytes string = {0x00, 0x08, 0x00, 0x30, 0xFF, 0xFF, 0xFF, 0xFF};
    const Bytes array = {0x00, 0x0E, 0x00, 0x40, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x04, 0x00, 0x03};
    const struct {
        const char* name;
        Bytes td;
        Bytes value;
        bool works;
    } cases[] = {
        {"a string of 3", string, Cat({Longs({3}), {'a', 'b', 'c'}}), true},
        {"a string of 2^31-1", string, Cat({Longs({0x7FFFFFFF}), {'a', 'b', 'c'}}), false},
        {"a string of -1", string, Longs({-1}), false},
        {"a string of 5 with 3", string, Cat({Longs({5}), {'a', 'b', 'c'}}), false},
        {"an array of 2", array, Longs({2, 5, 6}), true},
        {"an array of 2^31-1", array, Longs({0x7FFFFFFF, 5, 6}), false},
        {"an array of 2^30", array, Longs({0x40000000, 5, 6}), false},
        {"an array of -2", array, Longs({-2, 5, 6}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes entry = Cat({c.td, c.value});
        if (entry.size() & 1) entry.push_back(0);
        const Bytes reply = Cat({Longs({1, 0, 0, 1, 16, int32_t(entry.size())}), entry});
        const LieCase lie{c.name, [&](int32_t u) { return Message(0, kTSAppAttrVectorReturn, u, reply); }};
        RawServer raw([&](int fd) { ServeLie(fd, lie); });
        ASSERT_NE(raw.Port(), 0);
        int32 a = 0;
        ASSERT_EQ(OpenApp(raw.Port(), &a), 0);
        // A lie ends by the check's bound at the latest; a true answer is
        // waited for under the defaults (on a slow machine it may come after
        // a 200 ms check time-out).
        if (!c.works) {
            int32 idle = 0, check = 0;
            ASSERT_EQ(CheckTimes(a, 100, 200, &idle, &check), 0);
        }
        const std::vector<uChar> td = NativeTD(c.td);
        UHandle h = nullptr;
        QXAttrEntry e{1, 16, const_cast<uChar*>(td.data()), 0, &h};
        AsyncRef* pending = nullptr;
        MgErr ierr = 0;
        int32 fail = 0;
        const long before = qxtest::HeapBytesInUse();
        const MgErr err = AwaitCall(
            [&] { return AppRefAttrVector(a, 1, &e, kVIRefOptLocal, &ierr, &pending, nullptr, &fail); }, &pending);
        EXPECT_LT(qxtest::HeapBytesInUse() - before, 4L << 20);
        if (c.works) {
            EXPECT_EQ(err, 0);
            EXPECT_NE(h, nullptr);
        } else {
            EXPECT_NE(err, 0);
            EXPECT_NE(err, -4);
        }
        if (h) DSDisposeHandle(h);
        EXPECT_EQ(ReleaseAppRef(a), 0);
        EXPECT_TRUE(Pump([] { return TSConnectionCount() == 0 && TSClientAppCount() == 0; }, kWaitMs));
    }
}
