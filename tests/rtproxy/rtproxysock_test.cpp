// The engine's WinSock entry points over the RT proxy, against a host side
// written in the test from the request formats (rtproxysock_test_util.h):
// request fields and replies per call, reply data bounded by the caller's
// buffers, socket-table bookkeeping, calls answered without the host, select,
// the answers while the connection is down, the database records, and the
// export table's plain and decorated names.

#include "rtproxy/rtproxysock.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtproxy/rtproxy.h"
#include "rtproxy/wsexports.h"
#include "tests/rtproxy/rtproxysock_test_util.h"

namespace {

using qxtest::SockReply;
using qxtest::SockReq;
using qxtest::SockServer;
using qxtest::TestWindow;

// The port is given in host order and stored in network order: 4000 is 0x0FA0, so bytes 2 and 3
// become 0x0F and 0xA0. The value-initialised rest stays zero, which lets AddrBytes compare a
// whole address byte for byte.
QXSockAddrIn Inet(uInt16 port, const char* addr) {
    QXSockAddrIn a{};
    a.sin_family = int16(kQXAfInet);
    a.sin_port = QXWS_htons(port);
    a.sin_addr.s_addr = QXWS_inet_addr(addr);
    return a;
}

const QXSockAddr* Sa(const QXSockAddrIn& a) {
    return reinterpret_cast<const QXSockAddr*>(&a);
}

// The 16 bytes of the address as they lie in memory. This is the form the host side receives and
// sends, and 16 is also the length the tests pass along with such an address.
std::vector<uInt8> AddrBytes(const QXSockAddrIn& a) {
    const auto* p = reinterpret_cast<const uInt8*>(&a);
    return std::vector<uInt8>(p, p + 16);
}

// Fixture whose host side can be changed while it runs. Each request goes through the callback
// given in StartServer, which asks `host` if a test has set one and Default otherwise. Both `host`
// and the counter nextSocket are used there under hostLock.
class RTProxySock : public qxtest::SockServerTest {
protected:
    // The host answers through `host` (replaceable by each test).
    void StartServer() {
        // The lock is held for as long as the answer is being made, so a function given to SetHost
        // must not call SetHost itself: the mutex is not recursive and the thread would wait for
        // itself.
        SockServerTest::StartServer([this](const SockReq& q) {
            std::lock_guard<std::mutex> hold(hostLock);
            return host ? host(q) : Default(q);
        });
    }
    // Works before StartServer as well as after it. A request already being answered finishes with
    // the old function, because the swap waits for hostLock; the next one sees the new function.
    void SetHost(std::function<SockReply(const SockReq&)> f) {
        std::lock_guard<std::mutex> hold(hostLock);
        host = std::move(f);
    }
    // A plausible host: socket numbers from 7 up, every reply in its call's
    // format, results 0 and errors 0, host names not found.
    SockReply Default(const SockReq& q) {
        SockReply r;
        // The one peer that accept, recvfrom, getpeername and getsockname report, so a test can
        // look for port 4000 in what its call stored.
        const std::vector<uInt8> peer = AddrBytes(Inet(4000, "127.0.0.1"));
        switch (q.type) {
        case kRTProxyReqSocket:
            // socket and accept draw on the same counter, as the numbers share one table on the
            // client's side. A test that calls socket and then accept therefore gets 7 and 8.
            return r.Word(nextSocket++).Word(0);
        case kRTProxyReqAccept:
            return r.Word(nextSocket++).Bytes(peer).Word(16).Word(0);
        case kRTProxyReqGetHostName: {
            // The reply carries as many name bytes as the caller asked for, padded with zeros.
            // Asked for 20, it is "testhost" and 12 zeros; asked for 5, the min cuts it to "testh"
            // with no terminator.
            std::vector<uInt8> name(q.W(0), 0);
            memcpy(name.data(), "testhost", std::min<size_t>(8, name.size()));
            return r.Word(0).Bytes(name).Word(0);
        }
        case kRTProxyReqGetPeerName:
        case kRTProxyReqGetSockName:
        case kRTProxyReqRecvFrom:
            return r.Word(0).Bytes(peer).Word(16).Word(0);
        case kRTProxyReqGetSockOpt:
            // Result, length of the value, the value, last error. The second word says 4, so the
            // word 8192 that follows serves as the four bytes of the value.
            return r.Word(0).Word(4).Word(8192).Word(0);
        case kRTProxyReqIoctlSocket:
            // The argument comes back as it was sent, so the caller's variable keeps its value
            // after the call.
            return r.Word(0).Word(q.W(2)).Word(0);
        case kRTProxyReqWSAStartup:
            return r.Word(0).Bytes(std::vector<uInt8>(400, 0)).Word(0);
        case kRTProxyReqGetHostByName:
        case kRTProxyReqGetHostByAddr:
            // The first word says whether a record follows. With 0 there is none and the next word
            // is already the last error, which is why these replies are two words long.
            return r.Word(0).Word(kQXWSAHOST_NOT_FOUND);
        case kRTProxyReqGetServByName:
        case kRTProxyReqGetServByPort:
        case kRTProxyReqGetProtoByName:
        case kRTProxyReqGetProtoByNumber:
            return r.Word(0).Word(0);
        default:
            return r.Word(0).Word(0);
        }
    }
    // Readiness reaches the socket table some time after the host side has set it, so a test waits
    // here before a call that depends on it. The lock is dropped between looks to let the update
    // in. 5000 looks with a sleep of 1 ms each bound the wait at a little over 5 seconds.
    bool WaitReadable(int32 s) {
        RTProxySocketTable& t = RTProxyGetClient()->Table();
        for (int i = 0; i < 5000; ++i) {
            t.Lock();
            bool r = t.Readable(s);
            t.Unlock();
            if (r) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // The socket table entry of s (read under the table's lock).
    RTProxySocketEntry Entry(int32 s) {
        // Returns a copy, so the caller compares fields without holding the lock. s must have an
        // entry in the table, as the pointer is followed unchecked. A closed socket still has one,
        // with inUse 0.
        RTProxySocketTable& t = RTProxyGetClient()->Table();
        t.Lock();
        RTProxySocketEntry e = *t.Entry(s);
        t.Unlock();
        return e;
    }

    std::mutex hostLock;
    std::function<SockReply(const SockReq&)> host;
    // Starting above 0 keeps the host's numbers apart from those the client gives out itself while
    // the connection is down, which begin at 0.
    uInt32 nextSocket = 7;
};

// ---- Request fields -------------------------------------------------------------

TEST_F(RTProxySock, EveryProxiedCallSendsItsFieldsInOrder) {
    StartServer();
    StartClient();
    QXSockAddrIn peer = Inet(0x1234, "10.1.2.3");
    // Shared by several cases, so their order matters: send and sendto read "hello" from it and
    // come before recv, getsockopt and gethostname, which may write into it.
    char buf[64] = "hello";
    int32 one = 1;
    // An in and out value for accept, recvfrom, getsockname and getpeername. Default answers 16 to
    // each of them, so the next case still sends the 16 it expects.
    int32 len = 16;
    uInt32 nb = 1;
    QXSockAddr out{};
    QXWSAData wsa{};

    struct Case {
        const char* name;
        std::function<void()> call;
        uInt32 type;
        std::vector<uInt32> words; // expected word fields (the length for text and byte fields)
        // Runs parallel to words; an empty element, or an index past the end, is not compared. The
        // address in bind, connect and sendto stands as 0 in words, and its 16 bytes are checked
        // here instead.
        std::vector<std::vector<uInt8>> bytes;
    };
    auto bound = AddrBytes(peer);
    // bind sends the caller's family, port and address (the host side binds
    // the address it is given; only the wildcard goes to its bind address).
    std::fill(bound.begin() + 8, bound.end(), 0);
    // The order is part of the test. The socket case opens number 7 in the table for the cases
    // after it. ioctlsocket makes 7 non-blocking and so follows accept, recv and recvfrom, which
    // would otherwise be answered locally without a request. closesocket ends the use of 7. In
    // getservbyport, port 80 is 0x0050 and goes out swapped as 0x5000, and the null protocol goes
    // out as length 0.
    std::vector<Case> cases = {
        {"socket", [&] { QXWS_socket(kQXAfInet, kQXSockStream, kQXIpProtoTcp); }, kRTProxyReqSocket, {2, 1, 6}, {}},
        {"bind", [&] { QXWS_bind(7, Sa(peer), 16); }, kRTProxyReqBind, {7, 0, 16}, {{}, bound, {}}},
        {"connect", [&] { QXWS_connect(7, Sa(peer), 16); }, kRTProxyReqConnect, {7, 0, 16}, {{}, AddrBytes(peer), {}}},
        {"listen", [&] { QXWS_listen(7, 5); }, kRTProxyReqListen, {7, 5}, {}},
        {"accept", [&] { QXWS_accept(7, &out, &len); }, kRTProxyReqAccept, {7}, {}},
        {"send",
         [&] { QXWS_send(7, buf, 5, 0); },
         kRTProxyReqSend,
         {7, 0, 5, 5},
         {{}, {}, {}, {'h', 'e', 'l', 'l', 'o'}}},
        {"sendto",
         [&] { QXWS_sendto(7, buf, 2, 4, Sa(peer), 16); },
         kRTProxyReqSendTo,
         {7, 4, 2, 2, 0, 16},
         {{}, {}, {}, {'h', 'e'}, AddrBytes(peer), {}}},
        {"recv", [&] { QXWS_recv(7, buf, 64, 2); }, kRTProxyReqRecv, {7, 64, 2}, {}},
        {"recvfrom", [&] { QXWS_recvfrom(7, buf, 32, 0, &out, &len); }, kRTProxyReqRecvFrom, {7, 32, 0, 16}, {}},
        {"setsockopt",
         [&] { QXWS_setsockopt(7, kQXSolSocket, kQXSoReuseAddr, reinterpret_cast<char*>(&one), 4); },
         kRTProxyReqSetSockOpt,
         {7, 0xFFFF, 4, 4, 4},
         {{}, {}, {}, {}, {1, 0, 0, 0}}},
        {"getsockopt",
         [&] {
             // A length of its own, because getsockopt writes the stored length back and the
             // shared len must stay 16 for the calls after it.
             int32 l = 4;
             QXWS_getsockopt(7, kQXSolSocket, kQXSoRcvBuf, buf, &l);
         },
         kRTProxyReqGetSockOpt,
         {7, 0xFFFF, 0x1002, 4},
         {}},
        {"ioctlsocket", [&] { QXWS_ioctlsocket(7, kQXFionbio, &nb); }, kRTProxyReqIoctlSocket, {7, 0x8004667E, 1}, {}},
        {"getsockname", [&] { QXWS_getsockname(7, &out, &len); }, kRTProxyReqGetSockName, {7, 16}, {}},
        {"getpeername", [&] { QXWS_getpeername(7, &out, &len); }, kRTProxyReqGetPeerName, {7, 16}, {}},
        {"shutdown", [&] { QXWS_shutdown(7, kQXSdBoth); }, kRTProxyReqShutdown, {7, 2}, {}},
        {"closesocket", [&] { QXWS_closesocket(7); }, kRTProxyReqCloseSocket, {7}, {}},
        {"gethostname", [&] { QXWS_gethostname(buf, 20); }, kRTProxyReqGetHostName, {20}, {}},
        {"gethostbyname",
         [&] { QXWS_gethostbyname("target"); },
         kRTProxyReqGetHostByName,
         {6},
         {{'t', 'a', 'r', 'g', 'e', 't'}}},
        {"gethostbyaddr",
         [&] { QXWS_gethostbyaddr("\x7f\x00\x00\x01", 4, kQXAfInet); },
         kRTProxyReqGetHostByAddr,
         {4, 4, 2},
         {{}, {0x7f, 0, 0, 1}, {}}},
        {"getservbyname",
         [&] { QXWS_getservbyname("http", "tcp"); },
         kRTProxyReqGetServByName,
         {4, 3},
         {{'h', 't', 't', 'p'}, {'t', 'c', 'p'}}},
        {"getservbyport",
         [&] { QXWS_getservbyport(QXWS_htons(80), nullptr); },
         kRTProxyReqGetServByPort,
         {0x5000, 0},
         {}},
        {"getprotobyname", [&] { QXWS_getprotobyname("udp"); }, kRTProxyReqGetProtoByName, {3}, {{'u', 'd', 'p'}}},
        {"getprotobynumber", [&] { QXWS_getprotobynumber(17); }, kRTProxyReqGetProtoByNumber, {17}, {}},
        {"WSAStartup", [&] { QXWS_WSAStartup(0x0101, &wsa); }, kRTProxyReqWSAStartup, {0x0101}, {}},
        {"WSACleanup", [&] { QXWS_WSACleanup(); }, kRTProxyReqWSACleanup, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = server->Count();
        c.call();
        // Waits for the count instead of reading it at once, so a call that returns before the
        // host side has recorded its request still passes. Exactly one new request is expected;
        // otherwise back() below could belong to another call.
        ASSERT_TRUE(server->Wait([&] { return server->requests.size() == before + 1; }));
        SockReq q = server->Requests().back();
        EXPECT_EQ(q.type, c.type);
        ASSERT_EQ(q.words.size(), c.words.size());
        for (size_t i = 0; i < c.words.size(); ++i)
            EXPECT_EQ(q.words[i], c.words[i]) << "field " << i;
        for (size_t i = 0; i < c.bytes.size(); ++i)
            if (!c.bytes[i].empty()) {
                // at() makes a missing byte field an exception that fails the test, where an index
                // past the end would read foreign memory.
                EXPECT_EQ(q.bytes.at(i), c.bytes[i]) << "field " << i;
            }
    }
}

// ---- Replies bounded by the caller's buffers ------------------------------------------

TEST_F(RTProxySock, RepliesNeverGoBeyondTheCallersBuffers) {
    StartServer();
    SetHost([](const SockReq& q) {
        SockReply r;
        std::vector<uInt8> addr(16);
        // Each address byte tells its own position, 0xA0 for byte 0 up to 0xAF for byte 15, so the
        // checks can see exactly where copying stopped.
        for (int i = 0; i < 16; ++i)
            addr[i] = uInt8(0xA0 + i);
        switch (q.type) {
        case kRTProxyReqRecv: // 12 bytes for a 5-byte buffer
            return r.Word(12).Bytes("abcdefghijkl", 12).Word(0);
        case kRTProxyReqRecvFrom:
            return r.Word(3).Bytes("xyz", 3).Bytes(addr).Word(16).Word(0);
        case kRTProxyReqAccept:
            return r.Word(9).Bytes(addr).Word(16).Word(0);
        case kRTProxyReqGetSockOpt:
            return r.Word(0).Word(8).Bytes("12345678", 8).Word(0);
        case kRTProxyReqGetHostName:
            // The count of 8 keeps the zeros after "host"; built from the literal alone, the
            // string would end at the first of them and Bytes would read past its text.
            return r.Word(0).Bytes(std::string("host\0\0\0\0", 8).data(), 8).Word(0);
        case kRTProxyReqWSAStartup: {
            std::vector<uInt8> data(400, 0x5A);
            return r.Word(0).Bytes(data).Word(0);
        }
        default:
            return r.Word(0).Word(0);
        }
    });
    StartClient();
    {
        // The host's answers here do not create socket 3, so it is opened in the table by hand.
        // Without an entry, recv would fail with WSAENOTSOCK and send nothing.
        RTProxySocketTable& t = RTProxyGetClient()->Table();
        t.Lock();
        t.Open(3);
        t.Unlock();
    }
    char buf[16];
    // The '#' filling marks bytes a call has not written. Each buffer below is filled this way,
    // and the byte just past the allowed length is then checked.
    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(QXWS_recv(3, buf, 5, 0), 5);
    // Six characters are compared on purpose: the five that fit out of the twelve sent, and the
    // marker behind them.
    EXPECT_EQ(std::string(buf, 6), "abcde#");

    char from[16];
    memset(from, '#', sizeof(from));
    // Half an address. Bytes 0xA0 to 0xA7 are stored and from[8] keeps its marker; the length ends
    // as 8, the count stored, and not as the 16 in the reply.
    int32 fromlen = 8;
    memset(buf, '#', sizeof(buf));
    EXPECT_EQ(QXWS_recvfrom(3, buf, 16, 0, reinterpret_cast<QXSockAddr*>(from), &fromlen), 3);
    EXPECT_EQ(fromlen, 8);
    EXPECT_EQ(uInt8(from[7]), 0xA7);
    EXPECT_EQ(from[8], '#');

    // accept: at most *addrlen address bytes; the length says how many.
    char addr[16];
    memset(addr, '#', sizeof(addr));
    int32 addrlen = 4;
    EXPECT_EQ(QXWS_accept(3, reinterpret_cast<QXSockAddr*>(addr), &addrlen), 9u);
    EXPECT_EQ(addrlen, 4);
    EXPECT_EQ(uInt8(addr[3]), 0xA3);
    EXPECT_EQ(addr[4], '#');
    EXPECT_EQ(QXWS_accept(3, nullptr, nullptr), 9u); // reply consumed, nothing stored

    char opt[8];
    memset(opt, '#', sizeof(opt));
    // The host sends 8 bytes of value: three are stored, the length says 3, and the fourth byte of
    // opt stays '#'.
    int32 optlen = 3;
    EXPECT_EQ(QXWS_getsockopt(3, kQXSolSocket, kQXSoRcvBuf, opt, &optlen), 0);
    EXPECT_EQ(optlen, 3);
    EXPECT_EQ(std::string(opt, 4), "123#");

    // WSADATA is 400 bytes: the reply fills exactly those.
    struct {
        QXWSAData data;
        uInt8 guard[8];
    } wsa;
    // The guard lies directly behind the 400 bytes. Byte 399 must change to 0x5A and the guard
    // must keep 0xEE, which together fix the end of the copy from both sides.
    memset(&wsa, 0xEE, sizeof(wsa));
    EXPECT_EQ(QXWS_WSAStartup(0x0101, &wsa.data), 0);
    EXPECT_EQ(reinterpret_cast<uInt8*>(&wsa.data)[399], 0x5A);
    for (uInt8 g : wsa.guard)
        EXPECT_EQ(g, 0xEE);

    // One byte longer than the length passed to gethostname, so name[8] is the first byte the call
    // may not touch.
    char name[9];
    memset(name, '#', sizeof(name));
    EXPECT_EQ(QXWS_gethostname(name, 8), 0);
    EXPECT_STREQ(name, "host");
    EXPECT_EQ(name[8], '#');
}

// ---- Socket table bookkeeping ----------------------------------------------------------

TEST_F(RTProxySock, TableFollowsSocketIoctlAcceptConnectAndClose) {
    StartServer();
    StartClient();
    QXSocket s = QXWS_socket(kQXAfInet, kQXSockStream, kQXIpProtoTcp);
    ASSERT_EQ(s, 7u);
    EXPECT_EQ(QXWS_WSAGetLastError(), 0);
    RTProxySocketEntry e = Entry(7);
    EXPECT_EQ(e.inUse, 1);
    // tracked marks a socket that is created again when a connection comes back. The successful
    // connect further down clears it, and the socket returned by accept does not have it.
    EXPECT_EQ(e.tracked, 1);
    EXPECT_EQ(e.blocking, 1);
    EXPECT_EQ(e.type, kQXSockStream);

    // A change of mode goes to the host, which holds the real socket.
    uInt32 on = 1;
    // Counted before the call, so that the wait below sees the one request the change of mode must
    // cause, even if the host side records it late.
    size_t asked = server->Count();
    EXPECT_EQ(QXWS_ioctlsocket(s, kQXFionbio, &on), 0);
    EXPECT_EQ(Entry(7).blocking, 0);
    ASSERT_TRUE(server->Wait([&] { return server->requests.size() == asked + 1; }));
    EXPECT_EQ(server->Requests().back().type, kRTProxyReqIoctlSocket);
    // Non-blocking and not readable: answered here, no request.
    size_t before = server->Count();
    char buf[4];
    EXPECT_EQ(QXWS_recv(s, buf, 4, 0), -1);
    EXPECT_EQ(QXWS_WSAGetLastError(), kQXWSAEWOULDBLOCK);
    EXPECT_EQ(QXWS_accept(s, nullptr, nullptr), kQXInvalidSocket);
    EXPECT_EQ(QXWS_WSAGetLastError(), kQXWSAEWOULDBLOCK);
    EXPECT_EQ(server->Count(), before);

    // Readable per the host: accept goes out, and the new socket inherits
    // the listener's non-blocking mode.
    server->SetReadable({7});
    // Without this wait accept could still find the socket unreadable in the table and answer
    // WSAEWOULDBLOCK itself.
    ASSERT_TRUE(WaitReadable(7));
    QXSockAddrIn from{};
    int32 fromlen = 16;
    QXSocket a = QXWS_accept(s, reinterpret_cast<QXSockAddr*>(&from), &fromlen);
    EXPECT_EQ(a, 8u);
    // The port of the peer in Default's accept reply, stored in network order and so swapped back
    // for the comparison.
    EXPECT_EQ(QXWS_ntohs(from.sin_port), 4000);
    EXPECT_EQ(Entry(8).inUse, 1);
    EXPECT_EQ(Entry(8).blocking, 0);
    EXPECT_EQ(Entry(8).tracked, 0);

    uInt32 off = 0;
    asked = server->Count();
    EXPECT_EQ(QXWS_ioctlsocket(s, kQXFionbio, &off), 0);
    EXPECT_EQ(Entry(7).blocking, 1);
    ASSERT_TRUE(server->Wait([&] { return server->requests.size() == asked + 1; }));
    EXPECT_EQ(server->Requests().back().type, kRTProxyReqIoctlSocket);

    QXSockAddrIn peer = Inet(80, "127.0.0.1");
    EXPECT_EQ(QXWS_connect(s, Sa(peer), 16), 0);
    EXPECT_EQ(Entry(7).tracked, 0); // no longer replayed
    EXPECT_EQ(Entry(7).inUse, 1);
    // Close gives the entry up but leaves it in the table, so Entry(7) can still be read to see
    // inUse go to 0.
    EXPECT_EQ(QXWS_closesocket(s), 0);
    EXPECT_EQ(Entry(7).inUse, 0);
}

// ---- Calls answered without the host -----------------------------------------------------

TEST_F(RTProxySock, LocallyAnsweredCallsSendNothingToTheHost) {
    StartServer();
    StartClient();
    {
        // 5: non-blocking, not readable; 6: blocking, writable per the table.
        RTProxySocketTable& t = RTProxyGetClient()->Table();
        // Both sockets are put into the table directly. Made through QXWS_socket they would cost
        // requests, and their numbers would be the host's choice. A 0 passed to SetBlocking makes
        // 5 non-blocking.
        t.Lock();
        t.Open(5);
        t.SetBlocking(5, 0);
        t.Open(6);
        t.Unlock();
    }
    server->SetReadable({});
    char buf[8];
    QXTimeVal zero{0, 0};
    struct Case {
        const char* name;
        // Results of other types are brought to an int32: kQXInvalidSocket becomes -1, and a case
        // that checks several values returns 1 when they all hold.
        std::function<int32()> call;
        int32 result;
        int32 error; // -1: last error not looked at
    };
    // recv and recvfrom differ for a number that is not open: recv on 40 reports WSAENOTSOCK,
    // while recvfrom on 40 reports WSAEWOULDBLOCK. The first argument of select is 0 in all of its
    // cases, so the sets alone say which sockets are meant.
    std::vector<Case> cases = {
        {"recv, socket not open", [&] { return QXWS_recv(40, buf, 8, 0); }, -1, kQXWSAENOTSOCK},
        {"recv, would block", [&] { return QXWS_recv(5, buf, 8, 0); }, -1, kQXWSAEWOULDBLOCK},
        {"recvfrom, not open and not readable", [&] { return QXWS_recvfrom(40, buf, 8, 0, nullptr, nullptr); }, -1,
         kQXWSAEWOULDBLOCK},
        {"recvfrom, would block", [&] { return QXWS_recvfrom(5, buf, 8, 0, nullptr, nullptr); }, -1, kQXWSAEWOULDBLOCK},
        {"accept, socket not open", [&] { return int32(QXWS_accept(300, nullptr, nullptr)); }, -1, kQXWSAENOTSOCK},
        {"accept, would block", [&] { return int32(QXWS_accept(5, nullptr, nullptr)); }, -1, kQXWSAEWOULDBLOCK},
        {"select, zero time-out, nothing ready",
         [&] {
             QXFdSet r{1, {5}};
             return QXWS_select(0, &r, nullptr, nullptr, &zero);
         },
         0, 0},
        {"select, a socket not open",
         [&] {
             QXFdSet r{3, {5, 41, 6}};
             int32 n = QXWS_select(0, &r, nullptr, nullptr, &zero);
             EXPECT_EQ(r.fd_count, 0u); // 41 removed as not valid, 5 and 6 as not ready
             return n;
         },
         -1, kQXWSAENOTSOCK},
        {"select, short time-out",
         [&] {
             // 20000 microseconds, that is 20 ms, so this select really waits before it gives up.
             // After a time-out the set still lists both sockets; a caller must go by the result 0
             // and not by what is left in the set.
             QXTimeVal t{0, 20000};
             QXFdSet r{2, {5, 6}};
             int32 n = QXWS_select(0, &r, nullptr, nullptr, &t);
             EXPECT_EQ(r.fd_count, 2u); // unchanged on a time-out
             return n;
         },
         0, 0},
        {"select, null time-out and empty sets",
         [&] {
             // With no socket to watch and no time limit nothing could end the wait, so the call
             // is refused with WSAEINVAL.
             QXFdSet r{0, {}};
             return QXWS_select(0, &r, nullptr, nullptr, nullptr);
         },
         -1, kQXWSAEINVAL},
        {"__WSAFDIsSet",
         [&] {
             // Three answers in one number: 4 is in the set and gives 1 * 10, while 5 is absent
             // and a null set holds nothing, each adding 0. A wrong yes from either of the last
             // two would make it 11 or more.
             QXFdSet r{2, {9, 4}};
             return QXWS_WSAFDIsSet(4, &r) * 10 + QXWS_WSAFDIsSet(5, &r) + QXWS_WSAFDIsSet(4, nullptr);
         },
         10, -1},
        {"htons", [] { return int32(QXWS_htons(0x1234)); }, 0x3412, -1},
        {"ntohs", [] { return int32(QXWS_ntohs(0x3412)); }, 0x1234, -1},
        {"htonl", [] { return int32(QXWS_htonl(0x01020304)); }, 0x04030201, -1},
        {"ntohl", [] { return int32(QXWS_ntohl(0x04030201)); }, 0x01020304, -1},
        {"inet_addr", [] { return int32(QXWS_inet_addr("127.0.0.1")); }, 0x0100007F, -1},
        {"inet_ntoa",
         [] {
             // The lowest byte comes first in memory: 0x0302A8C0 lies there as C0 A8 02 03, which
             // is 192.168.2.3.
             QXInAddr a{0x0302A8C0};
             return std::string(QXWS_inet_ntoa(a)) == "192.168.2.3" ? 1 : 0;
         },
         1, -1},
        {"WSASetLastError",
         [] {
             QXWS_WSASetLastError(12345);
             return QXWS_WSAGetLastError();
         },
         12345, -1},
        {"WSAAsyncSelect", [] { return QXWS_WSAAsyncSelect(5, nullptr, 0, 0); }, 0, -1},
        {"WSAAsyncGetHostByName",
         [] { return int32(reinterpret_cast<intptr_t>(QXWS_WSAAsyncGetHostByName(nullptr, 0, "x", nullptr, 0))); }, 0,
         -1},
        {"WSACancelBlockingCall", [] { return QXWS_WSACancelBlockingCall(); }, 0, -1},
        {"WSAIsBlocking", [] { return QXWS_WSAIsBlocking(); }, 0, -1},
        {"WSAUnhookBlockingHook", [] { return QXWS_WSAUnhookBlockingHook(); }, 0, -1},
        {"EtsTCPGetDeviceHandle", [] { return QXWS_EtsTCPGetDeviceHandle("ether0"); }, 1, -1},
        {"EtsTCPGetDeviceCfg",
         [] {
             const auto* c = static_cast<const uInt8*>(QXWS_EtsTCPGetDeviceCfg(1));
             const uInt8 want[12] = {0x7F, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0};
             // Only the first 8 bytes of want are compared. Bytes 372 and 377 must be 0xEE while
             // 371 is still 0, which pins where that run begins.
             int32 ok = memcmp(c + 24, want, 8) == 0 && c[372] == 0xEE && c[377] == 0xEE && c[0] == 0 && c[371] == 0;
             return ok;
         },
         1, -1},
        {"ProxyGetInterfaceInfo",
         [] {
             ProxyStackInfo s{};
             ProxyNameServerInfo n{};
             ProxyGatewayInfo g{};
             ProxyGetInterfaceInfo(&s, &n, &g);
             // Each part may be null and is then left out. The values compared below are those of
             // the first call, so this one must neither crash nor disturb them.
             ProxyGetInterfaceInfo(nullptr, nullptr, nullptr);
             return int32(s.size == 16 && s.maxSockets == 65536 && n.address == 0x0100007F && n.timeoutSeconds == 10 &&
                          n.attempts == 0 && g.address == 0x0100007F);
         },
         1, -1},
    };
    size_t before = server->Count();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A value none of the cases expects. A failing call that forgets to set the last error
        // leaves 777 and is caught, and the select cases with error 0 show that success clears it.
        QXWS_WSASetLastError(777);
        EXPECT_EQ(c.call(), c.result);
        if (c.error >= 0) {
            EXPECT_EQ(QXWS_WSAGetLastError(), c.error);
        }
    }
    // A proxied call afterwards is the only request the host sees: nothing
    // above was queued ahead of it.
    char name[32];
    EXPECT_EQ(QXWS_gethostname(name, 32), 0);
    ASSERT_TRUE(server->Wait([&] { return server->requests.size() >= before + 1; }));
    EXPECT_EQ(server->Count(), before + 1);
    EXPECT_EQ(server->Requests().back().type, kRTProxyReqGetHostName);
}

TEST_F(RTProxySock, SelectWaitsForAReplyBatchThatReportsReadiness) {
    StartServer();
    StartClient();
    ASSERT_EQ(QXWS_socket(kQXAfInet, kQXSockDgram, kQXIpProtoUdp), 7u);
    // select blocks without limit here, so it runs on another thread while this one checks that it
    // waits and then changes the readiness.
    auto result = std::async(std::launch::async, [] {
        QXFdSet r{1, {7}};
        QXFdSet x{1, {7}};
        int32 n = QXWS_select(0, &r, nullptr, &x, nullptr);
        // Both set sizes in one number, the read set in the tens and the exception set in the
        // units; 11 means that 7 stayed in each.
        return std::make_pair(n, r.fd_count * 10 + x.fd_count);
    });
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    {
        // Both lists change under one hold of the server's lock. Set one after the other,
        // readiness alone could wake select, and it would return 1 with an empty exception set.
        std::lock_guard<std::mutex> hold(server->m);
        server->readable = {7};
        server->exception = {7, 300}; // 300 has no entry: skipped
    }
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto [n, counts] = result.get();
    // 7 is counted once for the read set and once for the exception set.
    EXPECT_EQ(n, 2); // an exception counts like a ready socket
    EXPECT_EQ(counts, 11u);
}

// ---- While the connection is down ----------------------------------------------------------

TEST_F(RTProxySock, AnswersWhileTheConnectionIsDownAndTheReplayAfterwards) {
    StartClient(200); // no host: the connection stays down
    ASSERT_EQ(RTProxyGetClient()->Channel()->IsUp(), 0);
    QXSocket s = QXWS_socket(kQXAfInet, kQXSockStream, kQXIpProtoTcp);
    // While the connection is down the client picks the numbers itself, lowest free one first. 0
    // is a valid socket, so failure has to be tested against kQXInvalidSocket and not against 0.
    EXPECT_EQ(s, 0u);
    EXPECT_EQ(QXWS_WSAGetLastError(), 0);
    EXPECT_EQ(QXWS_socket(kQXAfInet, kQXSockDgram, kQXIpProtoUdp), 1u);

    int32 one = 1;
    // This call and the ioctlsocket, bind and listen after it succeed without a host: they are
    // noted in the table and sent when the connection comes up, as the replay checked at the end
    // shows.
    EXPECT_EQ(QXWS_setsockopt(s, kQXSolSocket, kQXSoReuseAddr, reinterpret_cast<char*>(&one), 4), 0);
    uInt32 nb = 0;
    EXPECT_EQ(QXWS_ioctlsocket(s, kQXFionbio, &nb), 0);
    QXSockAddrIn any = Inet(3079, "0.0.0.0");
    EXPECT_EQ(QXWS_bind(s, Sa(any), 16), 0);
    EXPECT_EQ(QXWS_listen(s, 4), 0);
    QXSockAddrIn got{};
    int32 gotlen = 16;
    // Answered from the address that bind noted, since there is no host to ask.
    EXPECT_EQ(QXWS_getsockname(s, reinterpret_cast<QXSockAddr*>(&got), &gotlen), 0);
    EXPECT_EQ(QXWS_ntohs(got.sin_port), 3079);
    EXPECT_EQ(gotlen, 16);

    QXSockAddrIn peer = Inet(80, "127.0.0.1");
    // Connecting cannot be put off like the calls above, because its result depends on the peer.
    // Like the option query and the name lookup below, it fails at once with WSAENETDOWN.
    EXPECT_EQ(QXWS_connect(1, Sa(peer), 16), -1);
    EXPECT_EQ(QXWS_WSAGetLastError(), kQXWSAENETDOWN);
    int32 optlen = 4;
    EXPECT_EQ(QXWS_getsockopt(s, kQXSolSocket, kQXSoRcvBuf, reinterpret_cast<char*>(&one), &optlen), -1);
    EXPECT_EQ(QXWS_WSAGetLastError(), kQXWSAENETDOWN);
    EXPECT_EQ(QXWS_gethostbyname("x"), nullptr);
    EXPECT_EQ(QXWS_WSAGetLastError(), kQXWSAENETDOWN);

    char name[11];
    // "localhost" takes 10 bytes with its terminator, yet a length of 10 is refused and 11 is the
    // first that is accepted. The two calls fix that limit.
    EXPECT_EQ(QXWS_gethostname(name, 10), -1);
    EXPECT_EQ(QXWS_WSAGetLastError(), kQXWSAENETDOWN);
    EXPECT_EQ(QXWS_gethostname(name, 11), 0);
    EXPECT_STREQ(name, "localhost");

    QXWSAData wsa;
    // Filled with a value that none of the checks below expects, so a field the local answer left
    // unwritten would show.
    memset(&wsa, 0x11, sizeof(wsa));
    EXPECT_EQ(QXWS_WSAStartup(0x0101, &wsa), 0);
    EXPECT_EQ(wsa.wVersion, 0x0101);
    EXPECT_EQ(wsa.wHighVersion, 0x0101);
    EXPECT_STREQ(wsa.szDescription, "Kelquin RTProxy");
    EXPECT_STREQ(wsa.szSystemStatus, "Connection Down");
    EXPECT_EQ(wsa.iMaxSockets, 256);
    EXPECT_EQ(wsa.iMaxUdpDg, 4096);
    EXPECT_EQ(wsa.lpVendorInfo, nullptr);

    // Socket 1 is closed locally; a non-blocking valid socket would block.
    EXPECT_EQ(QXWS_closesocket(1), 0);
    uInt32 on = 1;
    QXSocket u = QXWS_socket(kQXAfInet, kQXSockDgram, kQXIpProtoUdp);
    EXPECT_EQ(u, 1u); // the freed number again
    EXPECT_EQ(QXWS_ioctlsocket(u, kQXFionbio, &on), 0);
    {
        RTProxySocketTable& t = RTProxyGetClient()->Table();
        t.Lock();
        t.SetBlocking(1, 0); // the local ioctl answer leaves the mode as it was
        t.Unlock();
    }
    char buf[4];
    EXPECT_EQ(QXWS_send(u, buf, 4, 0), -1);
    EXPECT_EQ(QXWS_WSAGetLastError(), kQXWSAEWOULDBLOCK);

    // A blocking recv waits until the connection is back.
    SetHost([](const SockReq& q) {
        // Set before the host side starts, since the waiting recv is answered as soon as the
        // connection is up. Default would answer it with 0 bytes and the text would come out
        // empty.
        SockReply r;
        if (q.type == kRTProxyReqRecv) return r.Word(2).Bytes("ok", 2).Word(0);
        return r.Word(0).Word(0);
    });
    auto pending = std::async(std::launch::async, [&] {
        char b[8] = {};
        int32 n = QXWS_recv(s, b, 8, 0);
        // A failed recv returns -1, which as a size_t would be a huge length; it becomes an empty
        // string and fails the comparison instead.
        return std::string(b, n > 0 ? size_t(n) : 0);
    });
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    StartServer();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(pending.get(), "ok");

    // The replay re-created the sockets made while down.
    std::lock_guard<std::mutex> hold(server->m);
    ASSERT_GE(server->replays.size(), 1u);
    const qxtest::Replay& rp = server->replays[0];
    EXPECT_EQ(rp.startupCount, 1u);
    // Three sockets were made but number 1 was closed and given out again, so two are left. The
    // closed one must not appear in the replay.
    ASSERT_EQ(rp.sockets.size(), 2u);
    const qxtest::ReplayedSocket& r0 = rp.sockets[0];
    EXPECT_EQ(r0.s, 0u);
    EXPECT_EQ(r0.type, uInt32(kQXSockStream));
    ASSERT_EQ(r0.options.size(), 1u);
    EXPECT_EQ(r0.options[0].name, uInt32(kQXSoReuseAddr));
    ASSERT_EQ(r0.ioctls.size(), 1u);
    EXPECT_EQ(r0.ioctls[0].first, uInt32(kQXFionbio));
    EXPECT_TRUE(r0.bound);
    // Bytes 2 and 3 of the address hold the port, high byte first: 3079 is 0x0C07, so they are
    // 0x0C and 0x07.
    EXPECT_EQ(r0.address[2], 3079 >> 8);
    EXPECT_EQ(r0.address[3], 3079 & 0xFF);
    EXPECT_TRUE(r0.listening);
    EXPECT_EQ(r0.backlog, 4u);
    EXPECT_EQ(rp.sockets[1].s, 1u);
    EXPECT_EQ(rp.sockets[1].type, uInt32(kQXSockDgram));
}

TEST_F(RTProxySock, WithoutATransportCallsFailWithNetDown) {
    RTProxyRegistryStart(RTProxyThreadStateDestroy); // last errors need the registry
    testing::internal::CaptureStdout();
    capturing = true;
    EXPECT_EQ(QXWS_socket(kQXAfInet, kQXSockStream, 0), kQXInvalidSocket);
    EXPECT_EQ(QXWS_WSAGetLastError(), kQXWSAENETDOWN);
    char buf[4];
    EXPECT_EQ(QXWS_recv(0, buf, 4, 0), -1); // the table cannot be locked
    EXPECT_EQ(QXWS_WSAGetLastError(), kQXWSAENETDOWN);
    EXPECT_EQ(QXWS_gethostbyname("x"), nullptr);
    EXPECT_EQ(QXWS_WSAGetLastError(), kQXWSAENETDOWN);
    EXPECT_EQ(QXWS_listen(0, 1), -1);
    QXTimeVal zero{0, 0};
    QXFdSet r{1, {0}};
    // Without a transport select does not fail as the calls above do: with a zero time-out it
    // reports that nothing is ready.
    EXPECT_EQ(QXWS_select(0, &r, nullptr, nullptr, &zero), 0);
}

// ---- Database records ---------------------------------------------------------------------

TEST_F(RTProxySock, DatabaseRecordsBelongToTheCallingThread) {
    StartServer();
    // exchange(0) returns 1 the first time and 0 afterwards, so the first lookup of "bad" gets the
    // corrupt reply and the second a proper record. It is atomic because the host side reads it
    // while answering.
    std::atomic<int> corruptOnce{1};
    SetHost([&](const SockReq& q) {
        SockReply r;
        switch (q.type) {
        case kRTProxyReqGetHostByName:
            if (q.Text(0) == "none") return r.Word(0).Word(kQXWSAHOST_NOT_FOUND);
            if (q.Text(0) == "bad" && corruptOnce.exchange(0)) return r.Word(1).Word(0xFFFFFFF0u); // length -16
            // A host record in the order of its reply: 1 for found, name, aliases, address family,
            // address length, addresses, last error. An address is sent as a string with an
            // explicit count of 4, since its zero bytes would otherwise end it.
            return r.Word(1)
                .Text(q.Text(0))
                .List({"alias1", "alias2"})
                .Half(2)
                .Half(4)
                .List({std::string("\x7f\x00\x00\x01", 4), std::string("\x0a\x00\x00\x02", 4)})
                .Word(0);
        case kRTProxyReqGetHostByAddr:
            return r.Word(1).Text("byaddr").List({}).Half(2).Half(4).List({}).Word(0);
        case kRTProxyReqGetServByName:
            return r.Word(1).Text("http").List({"www"}).Half(0x5000).Text("tcp").Word(0);
        case kRTProxyReqGetProtoByNumber:
            return r.Word(1).Text("udp").Word(0xFFFFFFFFu).Half(17).Word(0);
        default:
            return r.Word(0).Word(0);
        }
    });
    StartClient();
    QXHostEnt* h = QXWS_gethostbyname("target");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->h_name, "target");
    ASSERT_NE(h->h_aliases, nullptr);
    EXPECT_STREQ(h->h_aliases[0], "alias1");
    EXPECT_STREQ(h->h_aliases[1], "alias2");
    EXPECT_EQ(h->h_aliases[2], nullptr);
    EXPECT_EQ(h->h_addrtype, 2);
    EXPECT_EQ(h->h_length, 4);
    ASSERT_NE(h->h_addr_list, nullptr);
    EXPECT_EQ(memcmp(h->h_addr_list[0], "\x7f\x00\x00\x01", 4), 0);
    EXPECT_EQ(memcmp(h->h_addr_list[1], "\x0a\x00\x00\x02", 4), 0);
    EXPECT_EQ(h->h_addr_list[2], nullptr);
    // The record is owned by the state of the calling thread, not by the caller: it must not be
    // freed, and it lasts until a later lookup replaces it.
    EXPECT_EQ(RTProxyThreadStateGet()->hostEntry, h);

    // gethostbyaddr shares the slot: the earlier record is freed (ASan
    // would report a use or a leak).
    QXHostEnt* a = QXWS_gethostbyaddr("\x7f\x00\x00\x01", 4, kQXAfInet);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->h_name, "byaddr");
    // An empty list is still a list, holding just the closing null. The protocol record below has
    // the other case, where the count is negative and the pointer itself is null.
    EXPECT_EQ(a->h_aliases[0], nullptr);
    EXPECT_EQ(RTProxyThreadStateGet()->hostEntry, a);

    EXPECT_EQ(QXWS_gethostbyname("none"), nullptr);
    EXPECT_EQ(QXWS_WSAGetLastError(), kQXWSAHOST_NOT_FOUND);

    QXServEnt* sv = QXWS_getservbyname("http", "tcp");
    ASSERT_NE(sv, nullptr);
    // The port stays in network order, as WinSock callers expect: 0x5000 is port 80 with its bytes
    // swapped.
    EXPECT_EQ(uInt16(sv->s_port), 0x5000); // as sent
    EXPECT_STREQ(sv->s_proto, "tcp");
    EXPECT_STREQ(sv->s_aliases[0], "www");

    QXProtoEnt* p = QXWS_getprotobynumber(17);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->p_name, "udp");
    EXPECT_EQ(p->p_aliases, nullptr); // a negative count is no list
    EXPECT_EQ(p->p_proto, 17);

    // Another thread has records of its own.
    QXHostEnt* mine = QXWS_gethostbyname("main");
    ASSERT_NE(mine, nullptr);
    std::thread([] {
        // The join comes before the first thread's record is read again. If the two shared one
        // slot, this lookup would have replaced that record and "main" would be gone.
        QXHostEnt* mine = QXWS_gethostbyname("other");
        ASSERT_NE(mine, nullptr);
        EXPECT_STREQ(mine->h_name, "other");
    }).join();
    EXPECT_STREQ(mine->h_name, "main");

    // A corrupt reply resets the connection; the reset answers the lookup
    // as while down (null, WSAENETDOWN) and the next one gets its answer.
    EXPECT_EQ(QXWS_gethostbyname("bad"), nullptr);
    EXPECT_EQ(QXWS_WSAGetLastError(), kQXWSAENETDOWN);
    EXPECT_TRUE(server->Wait([&] { return server->connections >= 2; }));
    // The host side counts the connection before the client has finished
    // its side of it: wait (bounded) until the client's channel is up again.
    RTProxyClient* client = RTProxyGetClient();
    ASSERT_NE(client, nullptr);
    // A lookup made too early would be answered as while down, with null. The loop gives up after
    // at least 10 seconds without failing by itself; the lookup behind it then fails.
    for (int i = 0; i < 10000 && !(client->Ready() && client->Channel()->IsUp()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    QXHostEnt* b = QXWS_gethostbyname("bad");
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->h_name, "bad");
}

// ---- inet_addr and inet_ntoa --------------------------------------------------------------

struct InetCase {
    const char* text;
    // Given as bytes so that a row reads like the dotted text and does not depend on how the
    // number itself is written.
    uInt8 bytes[4]; // the address in memory order
};

class InetAddrTable : public ::testing::TestWithParam<InetCase> {};

TEST_P(InetAddrTable, QXInetAddrIsInetAddr) {
    const InetCase& c = GetParam();
    uInt32 v = QXInetAddr(c.text);
    uInt8 b[4];
    memcpy(b, &v, 4);
    EXPECT_EQ(b[0], c.bytes[0]);
    EXPECT_EQ(b[1], c.bytes[1]);
    EXPECT_EQ(b[2], c.bytes[2]);
    EXPECT_EQ(b[3], c.bytes[3]);
    EXPECT_EQ(QXWS_inet_addr(c.text), v);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, InetAddrTable,
    ::testing::Values(InetCase{"127.0.0.1", {127, 0, 0, 1}}, InetCase{"192.168.10.250", {192, 168, 10, 250}},
                      InetCase{"255.255.255.255", {255, 255, 255, 255}}, InetCase{"0.0.0.0", {0, 0, 0, 0}},
                      InetCase{"127.1", {127, 0, 0, 1}}, InetCase{"10.0.0", {10, 0, 0, 0}},
                      InetCase{"10.1.258", {10, 1, 1, 2}}, InetCase{"1.65537", {1, 1, 0, 1}},
                      InetCase{"2130706433", {127, 0, 0, 1}}, InetCase{"0x7f.0.0.0x1", {127, 0, 0, 1}},
                      InetCase{"0X7F.1", {127, 0, 0, 1}}, InetCase{"0177.0.0.01", {127, 0, 0, 1}},
                      InetCase{"010.010.010.010", {8, 8, 8, 8}}, InetCase{"0.0x.0.1", {0, 0, 0, 1}},
                      InetCase{"0x", {0, 0, 0, 0}}, InetCase{"1.2.3.4.5", {1, 2, 3, 4}},
                      InetCase{"300.2.3.4", {44, 2, 3, 4}}, InetCase{"1a.2b.3c.4d", {1, 2, 3, 4}},
                      InetCase{"09.1.1.1", {0, 1, 1, 1}}, InetCase{"", {0, 0, 0, 0}}, InetCase{"abc", {0, 0, 0, 0}},
                      InetCase{"1..3", {1, 0, 0, 3}}));

TEST(RTProxyInet, NullTextIsZeroAndNtoaPrintsMemoryOrder) {
    EXPECT_EQ(QXInetAddr(nullptr), 0u);
    char buf[16];
    QXInetNtoa(QXInetAddr("255.255.255.255"), buf);
    EXPECT_STREQ(buf, "255.255.255.255");
    QXInetNtoa(QXInetAddr("10.0.0.7"), buf);
    EXPECT_STREQ(buf, "10.0.0.7");
}

TEST(RTProxyInet, NtoaBufferBelongsToTheThread) {
    // No client is started in this test, so the registry behind the per-thread state is started by
    // hand; the text buffer belongs to that state.
    RTProxyRegistryStart(RTProxyThreadStateDestroy);
    char* first = QXWS_inet_ntoa(QXInAddr{QXInetAddr("1.2.3.4")});
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "1.2.3.4");
    std::string other;
    // The text is copied into a string inside the thread, because the buffer belongs to that
    // thread and need not outlive it.
    std::thread([&] { other = QXWS_inet_ntoa(QXInAddr{QXInetAddr("5.6.7.8")}); }).join();
    EXPECT_EQ(other, "5.6.7.8");
    EXPECT_STREQ(first, "1.2.3.4");
    // first is not read after this call, since a thread's next conversion may overwrite the text
    // of the one before.
    char* second = QXWS_inet_ntoa(QXInAddr{QXInetAddr("9.9.9.9")});
    EXPECT_STREQ(second, "9.9.9.9");
}

// ---- Export table ---------------------------------------------------------------------------

TEST(WinSockExports, PlainAndDecoratedNamesReachTheSameFunction) {
    struct Name {
        const char* plain;
        // The size of the arguments in bytes, which stdcall names carry after the '@'. Each
        // argument takes 4: the three of socket make 12, the six of recvfrom 24.
        int bytes;
        void* address;
    };
    const Name names[] = {
        {"socket", 12, reinterpret_cast<void*>(&QXWS_socket)},
        {"accept", 12, reinterpret_cast<void*>(&QXWS_accept)},
        {"select", 20, reinterpret_cast<void*>(&QXWS_select)},
        {"recvfrom", 24, reinterpret_cast<void*>(&QXWS_recvfrom)},
        {"WSAStartup", 8, reinterpret_cast<void*>(&QXWS_WSAStartup)},
        {"WSACleanup", 0, reinterpret_cast<void*>(&QXWS_WSACleanup)},
        {"__WSAFDIsSet", 8, reinterpret_cast<void*>(&QXWS_WSAFDIsSet)},
        {"inet_ntoa", 4, reinterpret_cast<void*>(&QXWS_inet_ntoa)},
        {"WSAAsyncGetHostByAddr", 28, reinterpret_cast<void*>(&QXWS_WSAAsyncGetHostByAddr)},
    };
    for (const Name& n : names) {
        SCOPED_TRACE(n.plain);
        // For socket this gives "socket@12". With the plain name and a leading underscore on each
        // of them, four spellings have to reach one address.
        std::string decorated = std::string(n.plain) + "@" + std::to_string(n.bytes);
        EXPECT_EQ(QXWinSockExportLookup(n.plain), n.address);
        EXPECT_EQ(QXWinSockExportLookup(decorated.c_str()), n.address);
        EXPECT_EQ(QXWinSockExportLookup(("_" + decorated).c_str()), n.address);
        EXPECT_EQ(QXWinSockExportLookup(("_" + std::string(n.plain)).c_str()), n.address);
    }
    // Every entry of the table: a decorated name reaches what its plain name
    // reaches.
    size_t count = 0;
    const QXExportEntry* table = QXWinSockExports(&count);
    ASSERT_GT(count, 90u);
    for (size_t i = 0; i < count; ++i) {
        std::string name = table[i].name;
        size_t at = name.find('@');
        EXPECT_NE(table[i].address, nullptr);
        // For an entry that carries a suffix, the name up to the '@' is looked up and must lead to
        // the same address. Entries without one are checked only for having an address.
        if (at != std::string::npos) {
            EXPECT_EQ(QXWinSockExportLookup(name.substr(0, at).c_str()), table[i].address);
        }
    }
    EXPECT_EQ(QXWinSockExportLookup("EtsTCPGetDeviceCfg"), reinterpret_cast<void*>(&QXWS_EtsTCPGetDeviceCfg));
    EXPECT_EQ(QXWinSockExportLookup("_EtsTCPGetDeviceHandle@4"), reinterpret_cast<void*>(&QXWS_EtsTCPGetDeviceHandle));
    // Called as Win32 code calls an import: stdcall, through the address.
    using Htons = uInt16(__attribute__((stdcall))*)(uInt16);
    using InetAddr = uInt32(__attribute__((stdcall))*)(const char*);
    // The pointer types must name stdcall, where the called function removes its arguments from
    // the stack. Called with the default convention, the caller would remove them a second time.
    auto htons = reinterpret_cast<Htons>(QXWinSockExportLookup("_htons@4"));
    auto inetAddr = reinterpret_cast<InetAddr>(QXWinSockExportLookup("inet_addr@4"));
    ASSERT_NE(htons, nullptr);
    ASSERT_NE(inetAddr, nullptr);
    EXPECT_EQ(htons(0x1234), 0x3412);
    EXPECT_EQ(inetAddr("127.0.0.1"), 0x0100007Fu);
    // A name must match as a whole: neither a known name with a letter added nor a suffix without
    // a name finds an entry.
    EXPECT_EQ(QXWinSockExportLookup("socketx"), nullptr);
    EXPECT_EQ(QXWinSockExportLookup("@12"), nullptr);
    EXPECT_EQ(QXWinSockExportLookup(""), nullptr);
    EXPECT_EQ(QXWinSockExportLookup(nullptr), nullptr);
}

} // namespace
