// IrDA switch: "irda.dll" (the fake of tests/support/fakes/irda.cpp, copied
// into a temporary target root's system folder) bound through the
// external-code loader, its start-up settings, IrDA connections through the
// wrapper table, closing without the WinSock shutdown, and the device
// enumeration checked against its buffer.

#include "mgsource/network/wsocswch.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "mgsource/extcode/extcode.h"
#include "mgsource/memory/memory.h"
#include "mgsource/network/connect.h"
#include "mgsource/threads/occurmgr.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "tests/mgsource/mainloop_fixture.h"
#include "tests/mgsource/nc_linuxsock.h"
#include "tests/support/target_root.h"

namespace {

// The IP set of the tests counts WinSock shutdown calls: an IrDA close must
// never make one (its number would name an unrelated proxied socket).
std::atomic<int> gShutdowns{0};
// Counts the call and then forwards it to the Linux socket set, so an IP connection closed in a
// test still gets a real shutdown.
int32 NC_SOCKAPI CountingShutdown(QXSocket s, int32 how) {
    ++gShutdowns;
    return qxtest::nclinux::Shutdown(s, how);
}
// Copies the Linux set and swaps one entry, so every other IP socket call behaves exactly as in
// the plain set.
NCIPSocketSet MakeCountingSet() {
    NCIPSocketSet set = *qxtest::nclinux::Set();
    set.shutdown = CountingShutdown;
    return set;
}
// Lives at namespace scope because SetUpRoot hands over its address: the table must stay valid
// until TearDown takes it out again, after NCExit has run.
const NCIPSocketSet gCountingSet = MakeCountingSet();

using IrGetFn = int (*)(const char*);
using IrSetFn = void (*)(int);
using IrVoidFn = void (*)();
using IrBytesFn = const unsigned char* (*)();

// There is no SetUp override: each test calls SetUpRoot itself, as its first step, because the ini
// text that decides how IrDA starts differs from test to test. TearDown then runs for each of
// them.
class IrdaTest : public ::testing::Test {
protected:
    // The order matters. The root, the copied library and the ini must be in place before the
    // loader and the NC layer start, the control functions must be bound before mReset can be
    // called, and the counting set goes in before NCInit so that connections are made with it.
    void SetUpRoot(const char* ini) {
        pl::SetTargetRoot(mRoot.Dir().c_str());
        pl::ResetEnvironment();
        std::filesystem::create_directories(mRoot.Host("C/temp"));
        std::filesystem::create_directories(mRoot.Host("C/kq-rt/system"));
        std::filesystem::copy_file(QX_FAKE_IRDA, mRoot.Host("C/kq-rt/system/irda.dll"),
                                   std::filesystem::copy_options::overwrite_existing);
        qxtest::WriteFile(mRoot.Host("C/kq-rt.ini"), ini);
        ASSERT_EQ(MemInit(), kMgErrNone);
        ASSERT_EQ(ThInit(), kMgErrNone);
        ASSERT_EQ(WEventQueueInit(1), kMgErrNone);
        ASSERT_EQ(qxtest::InitOccurrencesWithoutSettings(), kMgErrNone);
        ExtCodeInit();
        // The test's own handle on the same module (the loader returns the
        // module already loaded under the name) reaches the control API.
        ASSERT_EQ(LoadExternalLib("irda.dll", &mLib, nullptr), kMgErrNone);
        Bind("IrFake_Get", &mGet);
        Bind("IrFake_SetDeviceCount", &mSetDevices);
        Bind("IrFake_Reset", &mReset);
        Bind("IrFake_ConnectAddr", &mConnectAddr);
        Bind("IrFake_BindAddr", &mBindAddr);
        Bind("IrFake_QueueIncoming", &mQueueIncoming);
        Bind("IrFake_MapService", &mMapService);
        Bind("IrFake_SetNextSocket", &mSetNextSocket);
        // Clears the fake's state before NCInit runs, so the start-up count, port and type that a
        // test reads back come from this test's own start-up and not from an earlier one.
        mReset();
        gShutdowns = 0;
        NCSetIPSocketSet(&gCountingSet);
        ASSERT_EQ(NCPollInit(), kMgErrNone);
        ASSERT_EQ(NCInit(), kMgErrNone);
    }
    // Fn is deduced from the member passed in, so the untyped pointer from the loader is cast to
    // that member's signature. The signatures are not checked against the library: a changed
    // export there needs the matching member changed here.
    template <typename Fn> void Bind(const char* name, Fn* out) {
        void* p = nullptr;
        ASSERT_EQ(LoadExternalFunc(name, mLib, &p), kMgErrNone) << name;
        *out = reinterpret_cast<Fn>(p);
    }
    void TearDown() override {
        // The NC layer ends first, while the fixture still holds its own handle on the library.
        // Only then is that handle released, so the loader's count checked below can reach zero.
        NCExit();
        EXPECT_FALSE(IrdaAvailable());
        NCSetIPSocketSet(nullptr);
        if (mLib) UnloadExternalLib(mLib);
        // Zero shows that neither the NC layer nor the fixture still holds a module. A reference
        // left behind would carry the loaded library into the next test.
        EXPECT_EQ(ExtCodeLoadedCount(), 0);
        EndOccurrences();
        WEventQueueInit(0);
        pl::ResetEnvironment();
        pl::SetTargetRoot(nullptr);
    }

    qxtest::TempTargetRoot mRoot;
    pl::HMODULE mLib = nullptr;
    IrGetFn mGet = nullptr;
    IrSetFn mSetDevices = nullptr;
    IrVoidFn mReset = nullptr;
    IrBytesFn mConnectAddr = nullptr;
    IrBytesFn mBindAddr = nullptr;
    void (*mQueueIncoming)(unsigned, const char*) = nullptr;
    int (*mMapService)(const char*, int) = nullptr;
    IrSetFn mSetNextSocket = nullptr;
};

TEST_F(IrdaTest, DefaultTypeKeepsIrdaUnavailableEvenWithTheLibrary) {
    SetUpRoot("[qxrt]\n");
    EXPECT_FALSE(IrdaAvailable());
    EXPECT_EQ(mGet("startups"), 0); // type -1: the library is never started
    NCSockFuncs t;
    // The table is filled with a non-zero pattern first, so the null socket entry checked below
    // proves that the failing call cleared it.
    std::memset(&t, 0xAB, sizeof(t));
    EXPECT_EQ(NCIrdaTable(&t), 1);
    EXPECT_EQ(t.socket, nullptr);
    NCAddr remote{};
    // A length-prefixed string: 4, then "beam". The literal is split because a hex escape takes in
    // every hex digit that follows, and "\x04beam" would read b, e and a as part of the number.
    uChar name[] = "\x04"
                   "beam";
    // Turning a name into an address works even without the library; it is the connect that
    // follows which is refused.
    ASSERT_EQ(NCIrdaNameToAddr(name, &remote), 0);
    uInt32 conn = 0;
    EXPECT_EQ(NCConnect2(nullptr, &remote, nullptr, 0, 0, &conn, 0), 1);
    UHandle list = nullptr;
    EXPECT_EQ(NCIrdaEnumDevices(&list), kMgErrGeneric); // SockToMgErr(-1)
}

TEST_F(IrdaTest, ConnectWriteAndCloseGoThroughTheLibraryOnly) {
    SetUpRoot("[qxrt]\nirdaOnPharLapType=1\nirdaOnPharLapCommPort=3\n");
    ASSERT_TRUE(IrdaAvailable());
    EXPECT_EQ(mGet("port"), 3);
    EXPECT_EQ(mGet("type"), 1);
    NCSockFuncs t{};
    ASSERT_EQ(NCIrdaTable(&t), 0);
    EXPECT_NE(t.socket, nullptr);
    EXPECT_EQ(t.recvfrom, nullptr);
    EXPECT_EQ(t.getsockname, nullptr);
    NCAddr remote{};
    uChar name[] = "\x07"
                   "IrDA:IrCOMM";
    // The address is filled in by hand here instead of through NCIrdaNameToAddr, which leaves the
    // device id and the service field under the test's control.
    remote.family = kNCFamilyIrda;
    remote.addr = 0x01020304;
    // Skips the length byte and copies 7 of the 11 characters, giving "IrDA:Ir". The rest of the
    // address was zeroed, so the service name ends there.
    std::memcpy(remote.service, name + 1, 7);
    uInt32 conn = 0;
    ASSERT_EQ(NCConnect2(nullptr, &remote, nullptr, 0, 0, &conn, 0), 0);
    NCRec* r = NConnInfo(conn);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->family, kNCFamilyIrda);
    const int32 sock = r->socket;
    EXPECT_EQ(sock, 40);
    EXPECT_EQ(SelectListInterest(sock), kSelInterestNC);
    // The connect address: af 26, the device id, the service name.
    const unsigned char* a = mConnectAddr();
    // The family is read as two bytes, low byte first: 26 and 0 give 26. With 2 bytes of family
    // and 4 of device id, the service name starts at offset 6.
    EXPECT_EQ(a[0] | a[1] << 8, 26);
    uInt32 id;
    // Copied out bytewise, since an id at offset 2 is not aligned for a 32-bit read.
    std::memcpy(&id, a + 2, 4);
    EXPECT_EQ(id, 0x01020304u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a + 6)), "IrDA:Ir");
    uChar data[] = "beam me";
    int32 len = 7;
    EXPECT_EQ(NCWrite2(conn, data, &len, 0, nullptr, 0), 0);
    EXPECT_EQ(len, 7);
    EXPECT_EQ(mGet("sentLen"), 7);
    // No data: a read that must not wait times out.
    uChar buf[4];
    // The length is both input and output, so it is set again to the buffer's size before the
    // read.
    len = 4;
    EXPECT_EQ(NCRead2(conn, buf, &len, 0, nullptr, 0, kNCReadStandard), kNCErrTimeout);
    EXPECT_EQ(NCClose(conn), 0);
    EXPECT_EQ(mGet("closed"), 1);
    EXPECT_EQ(mGet("lastClosed"), 40);
    EXPECT_EQ(gShutdowns.load(), 0);
    EXPECT_EQ(SelectListInterest(sock), 0u);
    // An IP connection still gets its shutdown.
    NCAddr local{};
    local.addr = 0x7F000001;
    ASSERT_EQ(NCConnect2(&local, nullptr, nullptr, 0, 0, &conn, 0), 0);
    EXPECT_EQ(NCClose(conn), 0);
    // The rise from 0 to 1 also shows that the counting entry is really in use, which gives the
    // zero after the IrDA close its meaning.
    EXPECT_EQ(gShutdowns.load(), 1);
}

struct AcceptSeen {
    std::atomic<int> count{0};
    NCEvt evt{};
};

// The record's address travels through the event's 32-bit user data, so it has to fit in 32 bits.
// Going through uInt32 first keeps an address with its top bit set, such as 0xF0001000, from being
// sign-extended when widened.
void OnAccept(NCEvt* evt, uInt32) {
    auto* seen = reinterpret_cast<AcceptSeen*>(uintptr_t(uInt32(evt->userData)));
    seen->evt = *evt;
    // Raised only after the event has been copied: the test waits on this count and then reads
    // evt, so the copy must be complete by then.
    ++seen->count;
}

TEST_F(IrdaTest, AListenerAcceptsThroughTheLibrarysSelect) {
    SetUpRoot("[qxrt]\nirdaOnPharLapType=0\n");
    ASSERT_TRUE(IrdaAvailable());
    NCAddr local{};
    uChar service[] = "\x03"
                      "svc";
    ASSERT_EQ(NCIrdaNameToAddr(service, &local), 0);
    uInt32 listener = 0;
    // Starts at 7 so that the 0 expected afterwards can only have been written by the call.
    uInt16 port = 7;
    // IrDA has no port to report.
    ASSERT_EQ(NCCreateListener2(&local, &listener, 0, &port), 0);
    EXPECT_EQ(port, 0);
    const unsigned char* b = mBindAddr();
    EXPECT_EQ(b[0] | b[1] << 8, 26);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 6)), "svc");
    AcceptSeen seen;
    uInt32 conn = 0;
    ASSERT_EQ(NCWaitOnListen(listener, -1, OnAccept, int32(reinterpret_cast<uintptr_t>(&seen)), &conn, nullptr),
              kNCErrPending);
    // The peer is queued only after the wait was reported as pending, so the accept has to arrive
    // through the callback while the loop is pumped.
    mQueueIncoming(0x0A0B0C0D, "peer-svc");
    ASSERT_TRUE(qxtest::PumpUntil([&] { return seen.count.load() == 1; }));
    EXPECT_EQ(seen.evt.err, 0);
    EXPECT_NE(seen.evt.u.accept.newConn, 0u);
    EXPECT_EQ(seen.evt.u.accept.peer.family, kNCFamilyIrda);
    EXPECT_EQ(seen.evt.u.accept.peer.addr, 0x0A0B0C0Du);
    EXPECT_STREQ(seen.evt.u.accept.peer.service, "peer-svc");
    NCRec* r = NConnInfo(seen.evt.u.accept.newConn);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->family, kNCFamilyIrda);
    EXPECT_EQ(NCClose(listener), 0);
    EXPECT_EQ(gShutdowns.load(), 0);
}

TEST_F(IrdaTest, EnumDevicesChecksTheCountAgainstItsBuffer) {
    SetUpRoot("[qxrt]\nirdaOnPharLapType=0\n");
    ASSERT_TRUE(IrdaAvailable());
    mSetDevices(2);
    UHandle list = nullptr;
    ASSERT_EQ(NCIrdaEnumDevices(&list), 0);
    ASSERT_NE(list, nullptr);
    // The list is a 4-byte count followed by whole NCAddr records, with no slack: two devices give
    // 4 + 2 * sizeof(NCAddr), and record i starts at 4 + i * sizeof(NCAddr).
    ASSERT_EQ(DSGetHandleSize(list), int32(4 + 2 * sizeof(NCAddr)));
    int32 count = 0;
    std::memcpy(&count, *list, 4);
    EXPECT_EQ(count, 2);
    NCAddr second;
    std::memcpy(&second, *list + 4 + sizeof(NCAddr), sizeof(NCAddr));
    EXPECT_EQ(second.family, kNCFamilyIrda);
    EXPECT_EQ(second.addr, 0x1001u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(second.data)), "dev1");
    EXPECT_EQ(second.service[0], 0);
    // 11 records fill the 325-byte buffer; a larger count is corrupt and
    // leaves the caller's list as it was.
    mSetDevices(11);
    EXPECT_EQ(NCIrdaEnumDevices(&list), 0);
    // A Windows device record takes 29 bytes (4 of id, 22 of name, 3 of hints and character set).
    // After the 4-byte count, 11 records end at 323, within 325, while 12 would need 352.
    mSetDevices(12);
    EXPECT_EQ(NCIrdaEnumDevices(&list), kMgErrCorrupt);
    // A negative count needs its own check, because a signed comparison with the upper limit alone
    // would let -3 through.
    mSetDevices(-3);
    EXPECT_EQ(NCIrdaEnumDevices(&list), kMgErrCorrupt);
    // Still 11, from the last call that succeeded: neither failed call touched the list.
    std::memcpy(&count, *list, 4);
    EXPECT_EQ(count, 11);
    DSDisposeHandle(list);
}

struct IoSeen {
    std::atomic<int> count{0};
    NCEvt evt{};
};

// Works as OnAccept does: the address is rebuilt from 32 bits, and the count is raised last so
// that a waiting test finds the event complete.
void OnIo(NCEvt* evt, uInt32) {
    auto* seen = reinterpret_cast<IoSeen*>(uintptr_t(uInt32(evt->userData)));
    seen->evt = *evt;
    ++seen->count;
}

// Devices enumerated (one name filling its whole field), then a connection
// to a service the library serves on a loopback listener: the NC layer's
// write reaches the peer, and the peer's answer completes a pending read
// through the library's select.
TEST_F(IrdaTest, EnumerateAndTalkToAServiceOnLoopback) {
    SetUpRoot("[qxrt]\nirdaOnPharLapType=0\n");
    ASSERT_TRUE(IrdaAvailable());
    mSetDevices(3);
    UHandle list = nullptr;
    ASSERT_EQ(NCIrdaEnumDevices(&list), 0);
    NCAddr full;
    // The third record, index 2, is the one whose name uses all 22 bytes of the library's field
    // and so leaves no room there for a terminator.
    std::memcpy(&full, *list + 4 + 2 * sizeof(NCAddr), sizeof(NCAddr));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(full.data), 22), "QX-IRDA-FULL-NAME-22CH");
    EXPECT_EQ(full.data[22], 0); // the record's field ends there
    DSDisposeHandle(list);

    const int peer = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(peer, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so bind picks a free one and getsockname reads back which; it is
    // that port the service name is mapped to.
    socklen_t atLen = sizeof at;
    ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(peer, 1), 0);
    ASSERT_EQ(::getsockname(peer, reinterpret_cast<sockaddr*>(&at), &atLen), 0);
    ASSERT_EQ(mMapService("echo", ntohs(at.sin_port)), 0);

    NCAddr remote{};
    uChar name[] = "\x04"
                   "echo";
    ASSERT_EQ(NCIrdaNameToAddr(name, &remote), 0);
    remote.addr = 0x1000;
    uInt32 conn = 0;
    ASSERT_EQ(NCConnect2(nullptr, &remote, nullptr, 0, 0, &conn, 0), 0);
    // The connect has already succeeded, so the connection is waiting in the listener's backlog
    // and this accept does not block.
    const int served = ::accept(peer, nullptr, nullptr);
    ASSERT_GE(served, 0);
    uChar ping[] = "ping";
    int32 len = 4;
    ASSERT_EQ(NCWrite2(conn, ping, &len, 0, nullptr, 0), 0);
    EXPECT_EQ(len, 4);
    char got[8] = {};
    pollfd p{served, POLLIN, 0};
    // Waits at most five seconds before the blocking recv, so a write that never arrives fails the
    // test instead of hanging it.
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_EQ(::recv(served, got, sizeof got, 0), 4);
    EXPECT_STREQ(got, "ping");

    IoSeen seen;
    uChar answer[8] = {};
    len = 4;
    // The peer has sent nothing yet, so the read must stay pending. Both answer and seen are
    // written at completion and have to outlive it.
    ASSERT_EQ(NCRead2(conn, answer, &len, 5000, OnIo, int32(reinterpret_cast<uintptr_t>(&seen)), kNCReadStandard),
              kNCErrPending);
    ASSERT_EQ(::send(served, "pong", 4, 0), 4);
    ASSERT_TRUE(qxtest::PumpUntil([&] { return seen.count.load() == 1; }));
    EXPECT_EQ(seen.evt.err, 0);
    EXPECT_EQ(seen.evt.u.io.done, 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(answer), 4), "pong");
    EXPECT_EQ(NCClose(conn), 0);
    ::close(served);
    ::close(peer);
}

// IP and IrDA sockets are numbered apart, so one number may name a socket
// of each. The library's indication that data arrived (from its own thread)
// goes to the IrDA connection of its number, whose pending read completes;
// the IP connection of the same number is left alone and reads on.
TEST_F(IrdaTest, AnIndicationGoesToTheIrdaConnectionOfItsNumberOnly) {
    SetUpRoot("[qxrt]\nirdaOnPharLapType=0\n");
    ASSERT_TRUE(IrdaAvailable());
    // Two loopback listeners: the IP connection's peer and the IrDA
    // service's.
    int listeners[2] = {-1, -1};
    uInt16 ports[2] = {};
    for (int i = 0; i < 2; ++i) {
        listeners[i] = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(listeners[i], 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t atLen = sizeof at;
        ASSERT_EQ(::bind(listeners[i], reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        ASSERT_EQ(::listen(listeners[i], 1), 0);
        ASSERT_EQ(::getsockname(listeners[i], reinterpret_cast<sockaddr*>(&at), &atLen), 0);
        ports[i] = ntohs(at.sin_port);
    }
    ASSERT_EQ(mMapService("echo", ports[1]), 0);
    IoSeen connected, ipRead, irRead;
    uInt32 ip = 0, ir = 0;
    // Whatever happens, no completion is left to write into this frame.
    struct Closer {
        // Holds pointers, not values, because both connections are still 0 here and are opened
        // later. Being declared after the IoSeen records, it is destroyed before them, so they
        // still exist while the connections close.
        uInt32* conns[2];
        ~Closer() {
            for (uInt32* c : conns)
                if (*c) NCClose(*c);
        }
    } closer{{&ip, &ir}};

    NCAddr ipRemote{};
    ipRemote.family = kNCFamilyIP;
    ipRemote.addr = 0x7F000001;
    NCAddrSetPort(&ipRemote, ports[0]);
    const MgErr cerr =
        NCConnect2(nullptr, &ipRemote, OnIo, int32(reinterpret_cast<uintptr_t>(&connected)), 5000, &ip, 0);
    ASSERT_TRUE(cerr == 0 || cerr == kNCErrPending) << cerr;
    // A connect may finish at once or later, and both are accepted. The callback is waited for
    // only when the call said it was pending.
    if (cerr == kNCErrPending) {
        ASSERT_TRUE(qxtest::PumpUntil([&] { return connected.count.load() == 1; }));
    }
    const int ipPeer = ::accept(listeners[0], nullptr, nullptr);
    ASSERT_GE(ipPeer, 0);
    const NCRec* ipRec = NConnInfo(ip);
    ASSERT_NE(ipRec, nullptr);
    // The IP connection is opened first because its number is chosen by the system; the fake
    // library can then be told to hand out the same one.
    const int32 number = ipRec->socket;

    // The IrDA connection takes the same number.
    mSetNextSocket(number);
    NCAddr irRemote{};
    uChar name[] = "\x04"
                   "echo";
    ASSERT_EQ(NCIrdaNameToAddr(name, &irRemote), 0);
    irRemote.addr = 0x1000;
    ASSERT_EQ(NCConnect2(nullptr, &irRemote, nullptr, 0, 0, &ir, 0), 0);
    const NCRec* irRec = NConnInfo(ir);
    ASSERT_NE(irRec, nullptr);
    // Confirms that the two numbers really collide. Without that, the rest would pass even if
    // indications were matched by number alone.
    ASSERT_EQ(irRec->socket, number);
    const int irPeer = ::accept(listeners[1], nullptr, nullptr);
    ASSERT_GE(irPeer, 0);

    uChar ipBuf[4] = {}, irBuf[4] = {};
    int32 len = 4;
    // Both reads are pending before any data is sent, and the minute's limit keeps the IP read
    // from timing out while the IrDA one is served. A wrongly delivered indication would therefore
    // show in ipRead.
    ASSERT_EQ(NCRead2(ip, ipBuf, &len, 60000, OnIo, int32(reinterpret_cast<uintptr_t>(&ipRead)), kNCReadStandard),
              kNCErrPending);
    len = 4;
    ASSERT_EQ(NCRead2(ir, irBuf, &len, 60000, OnIo, int32(reinterpret_cast<uintptr_t>(&irRead)), kNCReadStandard),
              kNCErrPending);
    // Data for the IrDA connection: the library indicates it.
    ASSERT_EQ(::send(irPeer, "beam", 4, 0), 4);
    ASSERT_TRUE(qxtest::PumpUntil([&] { return irRead.count.load() == 1; }))
        << "the IrDA connection's read did not end; the IP one's ended " << ipRead.count.load() << " times";
    EXPECT_EQ(irRead.evt.err, 0);
    EXPECT_EQ(irRead.evt.u.io.done, 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(irBuf), 4), "beam");
    EXPECT_EQ(ipRead.count.load(), 0);
    // Data for the IP peer shows that its read was still waiting and not merely silent: it now
    // completes with its own four bytes.
    ASSERT_EQ(::send(ipPeer, "data", 4, 0), 4);
    ASSERT_TRUE(qxtest::PumpUntil([&] { return ipRead.count.load() == 1; }));
    EXPECT_EQ(ipRead.evt.err, 0);
    EXPECT_EQ(ipRead.evt.u.io.done, 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(ipBuf), 4), "data");
    // The exchange sets the variable to 0 as it passes the connection on, so Closer does not close
    // it a second time.
    EXPECT_EQ(NCClose(std::exchange(ir, 0)), 0);
    EXPECT_EQ(NCClose(std::exchange(ip, 0)), 0);
    for (int fd : {ipPeer, irPeer, listeners[0], listeners[1]})
        ::close(fd);
}

} // namespace
