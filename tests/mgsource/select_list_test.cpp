// The select thread's list and one poll of it, without the layer's thread
// in the way: report order and serials, what the wait watches, broken
// sockets, the 65th registration, and listener shares and reservations.

#include "mgsource/network/connect.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "mgsource/network/wsocswch.h"
#include "tests/mgsource/nc_layer_fixture.h"
#include "tests/mgsource/nc_linuxsock.h"

namespace {

using namespace qxtest::nclayer;

// The list and one poll, without the layer's thread in the way: sockets that
// no connection owns are polled directly.
class SelectListTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(MemInit(), kMgErrNone);
        ASSERT_EQ(ThInit(), kMgErrNone);
        NCSetIPSocketSet(qxtest::nclinux::Set()); // its getsockopt names broken sockets
        mTable = &qxtest::nclinux::Set()->funcs;
    }
    void TearDown() override {
        for (int fd : mFds) {
            SelectListUpdate(fd, 0, nullptr, 0, 0);
            close(fd);
        }
        NCSetIPSocketSet(nullptr);
        EXPECT_EQ(SelectListCount(), 0);
    }
    int Udp() {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(kLoopback);
        bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        mFds.push_back(fd);
        return fd;
    }
    void MakeReadable(int fd) {
        sockaddr_in sa{};
        socklen_t len = sizeof(sa);
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        ASSERT_TRUE(WaitReadable(fd, 1));
    }
    const NCSockFuncs* mTable = nullptr;
    std::vector<int> mFds;
};

TEST_F(SelectListTest, ReadinessIsReportedInListOrder) {
    const int a = Udp(), b = Udp(), c = Udp();
    for (int fd : {c, a, b})
        ASSERT_EQ(SelectListUpdate(fd, kSelInterestNC, mTable, 0, 1), 0);
    MakeReadable(a);
    SelectReport r[kSelectListSize];
    int32 n = 0;
    EXPECT_EQ(SelectPollFamily(0, r, &n), 0);
    ASSERT_EQ(n, 3);
    // The first writability means "connected" (0x10); readable adds 1.
    EXPECT_EQ(r[0].socket, c);
    EXPECT_EQ(r[0].code, 0x10u);
    EXPECT_EQ(r[1].socket, a);
    EXPECT_EQ(r[1].code, 0x11u);
    EXPECT_EQ(r[2].socket, b);
    EXPECT_EQ(SelectPollFamily(0, r, &n), 0);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(r[0].code, 0x2u);
    EXPECT_EQ(r[1].code, 0x3u);
    // Removing the middle entry keeps the other two in order.
    ASSERT_EQ(SelectListUpdate(a, 0, nullptr, 0, 0), 0);
    EXPECT_EQ(SelectPollFamily(0, r, &n), 0);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(r[0].socket, c);
    EXPECT_EQ(r[1].socket, b);
    // A listener's readability is reported as 8; IrDA has nothing listed.
    ASSERT_EQ(SelectListMarkListener(c, 0), 0);
    MakeReadable(c);
    EXPECT_EQ(SelectPollFamily(0, r, &n), 0);
    EXPECT_EQ(r[0].code & 0xFFu, 0xAu);
    EXPECT_EQ(SelectPollFamily(1, r, &n), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(SelectListMarkListener(9999, 0), 1);
    EXPECT_EQ(SelectListMarkListener(c, 3), 1);
}

// The thread's wait before a poll watches only what the last poll did not
// find, so a socket that stays readable (nobody reads it) or writable does
// not end every wait at once, and a new condition ends it.
TEST_F(SelectListTest, EachListingHasItsOwnSerialAndReportsCarryIt) {
    const int a = Udp();
    ASSERT_EQ(SelectListUpdate(a, kSelInterestNC, mTable, 0, 1), 0);
    const uInt32 first = SelectListSerial(a, 0);
    EXPECT_NE(first, 0u);
    EXPECT_EQ(SelectListSerial(a, 1), 0u); // another family's socket
    ASSERT_EQ(SelectListUpdate(a, kSelInterestNC, mTable, 0, 1), 0);
    EXPECT_EQ(SelectListSerial(a, 0), first); // the same listing
    SelectReport r[kSelectListSize];
    int32 n = 0;
    EXPECT_EQ(SelectPollFamily(0, r, &n), 0);
    ASSERT_EQ(n, 1); // writable
    EXPECT_EQ(r[0].socket, a);
    EXPECT_EQ(r[0].serial, first);
    // Out and in again, as when the number goes to a new socket.
    ASSERT_EQ(SelectListUpdate(a, 0, nullptr, 0, 0), 0);
    EXPECT_EQ(SelectListSerial(a, 0), 0u);
    ASSERT_EQ(SelectListUpdate(a, kSelInterestNC, mTable, 0, 1), 0);
    const uInt32 second = SelectListSerial(a, 0);
    EXPECT_NE(second, 0u);
    EXPECT_NE(second, first);
    EXPECT_EQ(SelectPollFamily(0, r, &n), 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(r[0].serial, second);
}

TEST_F(SelectListTest, TheWaitWatchesOnlyWhatTheLastPollDidNotFind) {
    const int a = Udp(), b = Udp();
    for (int fd : {a, b})
        ASSERT_EQ(SelectListUpdate(fd, kSelInterestNC, mTable, 0, 1), 0);
    auto sets = [](QXFdSet* rd, QXFdSet* wr, QXFdSet* ex) {
        SelectFn fn = nullptr;
        const int32 n = SelectWaitSets(rd, wr, ex, &fn);
        EXPECT_NE(fn, nullptr);
        return n;
    };
    QXFdSet rd, wr, ex;
    EXPECT_EQ(sets(&rd, &wr, &ex), 2);
    EXPECT_EQ(rd.fd_count, 2u); // nothing seen yet: everything watched
    EXPECT_EQ(wr.fd_count, 2u);
    EXPECT_EQ(ex.fd_count, 2u);
    MakeReadable(a);
    SelectReport r[kSelectListSize];
    int32 n = 0;
    EXPECT_EQ(SelectPollFamily(0, r, &n), 0);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(sets(&rd, &wr, &ex), 2);
    ASSERT_EQ(rd.fd_count, 1u); // a was seen readable: only b is watched
    EXPECT_EQ(rd.fd_array[0], QXSocket(b));
    EXPECT_EQ(wr.fd_count, 0u); // both were seen writable
    EXPECT_EQ(ex.fd_count, 2u);
    // A new condition (b readable) ends a wait at once, however long its bound.
    MakeReadable(b);
    EXPECT_TRUE(SelectWaitForChange(60000));
    // Once a's datagram is read, the next poll no longer finds it readable
    // and the wait watches it again.
    char byte;
    ASSERT_EQ(recv(a, &byte, 1, 0), 1);
    EXPECT_EQ(SelectPollFamily(0, r, &n), 0);
    EXPECT_EQ(sets(&rd, &wr, &ex), 2);
    ASSERT_EQ(rd.fd_count, 1u);
    EXPECT_EQ(rd.fd_array[0], QXSocket(a));
}

// A socket the poll newly finds readable is left out of the wait until its
// reader notes that it found it empty; the thread's next wait is for that
// note (so that the next data is watched for at once, not after the
// interval). A listener's note comes from its accept; an entry removed ends
// its await.
TEST_F(SelectListTest, AReaderFindingItsSocketEmptyPutsItBackInTheWait) {
    const int a = Udp(), b = Udp(), l = Udp();
    for (int fd : {a, b, l})
        ASSERT_EQ(SelectListUpdate(fd, kSelInterestNC, mTable, 0, 1), 0);
    ASSERT_EQ(SelectListMarkListener(l, 0), 0);
    auto readSet = [] {
        QXFdSet rd, wr, ex;
        SelectFn fn = nullptr;
        SelectWaitSets(&rd, &wr, &ex, &fn);
        std::vector<int> fds;
        for (uInt32 i = 0; i < rd.fd_count; ++i)
            fds.push_back(int(rd.fd_array[i]));
        std::sort(fds.begin(), fds.end());
        return fds;
    };
    SelectReport r[kSelectListSize];
    int32 n = 0;
    EXPECT_EQ(SelectPollFamily(0, r, &n), 0);
    EXPECT_FALSE(SelectTakeAwaitingDrain()); // nothing readable
    MakeReadable(l);
    EXPECT_EQ(SelectPollFamily(0, r, &n), 0);
    // A listener is read by its accept: awaited as any reader is, and out of
    // the wait until the accept notes it.
    auto sorted = [](std::vector<int> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_TRUE(SelectTakeAwaitingDrain());
    EXPECT_EQ(readSet(), sorted({a, b}));
    SelectListNoteDrained(l, 0);
    EXPECT_FALSE(SelectTakeAwaitingDrain());
    EXPECT_EQ(readSet(), sorted({a, b, l}));
    ASSERT_EQ(SelectListUpdate(l, 0, nullptr, 0, 0), 0);
    MakeReadable(a);
    MakeReadable(b);
    EXPECT_EQ(SelectPollFamily(0, r, &n), 0);
    EXPECT_TRUE(SelectTakeAwaitingDrain());
    EXPECT_TRUE(readSet().empty());
    // a's reader takes its datagram and finds the socket empty: a is watched
    // again; b still awaited.
    char byte;
    ASSERT_EQ(recv(a, &byte, 1, 0), 1);
    SelectListNoteDrained(a, 0);
    EXPECT_EQ(readSet(), std::vector<int>{a});
    EXPECT_TRUE(SelectTakeAwaitingDrain());
    // b leaves the list: nothing is awaited any more.
    ASSERT_EQ(SelectListUpdate(b, 0, nullptr, 0, 0), 0);
    EXPECT_FALSE(SelectTakeAwaitingDrain());
    // A socket that stays readable is awaited once, not at every poll.
    ASSERT_EQ(SelectListUpdate(b, kSelInterestNC, mTable, 0, 1), 0);
    EXPECT_EQ(SelectPollFamily(0, r, &n), 0);
    EXPECT_TRUE(SelectTakeAwaitingDrain());
    SelectEndAwaitingDrain();
    EXPECT_FALSE(SelectTakeAwaitingDrain());
    EXPECT_EQ(SelectPollFamily(0, r, &n), 0);
    EXPECT_FALSE(SelectTakeAwaitingDrain());
    // Notes for unlisted sockets or other families change nothing.
    SelectListNoteDrained(9999, 0);
    SelectListNoteDrained(b, 1);
    EXPECT_EQ(readSet(), std::vector<int>{a});
}

// A reader's note that comes after the thread's wait for it has ended (while
// the thread selects) must not end the next pass's wait before that pass's
// own reader has drained its socket: the socket would stay out of the select
// and its next data wait for the whole interval.
TEST_F(SelectListTest, ALateNoteDoesNotEndTheNextPassWait) {
    const int a = Udp();
    ASSERT_EQ(SelectListUpdate(a, kSelInterestNC, mTable, 0, 1), 0);
    SelectReport r[kSelectListSize];
    int32 n = 0;
    char byte;
    MakeReadable(a);
    ASSERT_EQ(SelectPollFamily(0, r, &n), 0);
    ASSERT_TRUE(SelectTakeAwaitingDrain());
    // The pass's wait ends first (here without waiting), then the note comes.
    EXPECT_FALSE(SelectWaitDrained(0));
    ASSERT_EQ(recv(a, &byte, 1, 0), 1);
    SelectListNoteDrained(a, 0);
    SelectEndAwaitingDrain();
    // The next data: the next pass awaits the reader again.
    MakeReadable(a);
    ASSERT_EQ(SelectPollFamily(0, r, &n), 0);
    ASSERT_TRUE(SelectTakeAwaitingDrain());
    EXPECT_FALSE(SelectWaitDrained(0)) << "the wait ended on the previous pass's note";
    ASSERT_EQ(recv(a, &byte, 1, 0), 1);
    SelectListNoteDrained(a, 0);
    EXPECT_TRUE(SelectWaitDrained(0));
    SelectEndAwaitingDrain();
}

TEST_F(SelectListTest, ABrokenSocketIsReportedAndTheHealthyOnePolledAgain) {
    const int healthy = Udp();
    const int broken = Udp();
    ASSERT_EQ(SelectListUpdate(broken, kSelInterestNC, mTable, 0, 1), 0);
    ASSERT_EQ(SelectListUpdate(healthy, kSelInterestNC, mTable, 0, 1), 0);
    MakeReadable(healthy);
    // Close the number under the list: select fails on it.
    mFds.pop_back();
    close(broken);
    SelectReport r[kSelectListSize];
    int32 n = 0;
    EXPECT_EQ(SelectPollFamily(0, r, &n), 1); // WSAENOTSOCK mapped
    ASSERT_EQ(n, 2);
    EXPECT_EQ(r[0].socket, broken);
    EXPECT_EQ(r[0].code, uInt32(10038) << 16);
    EXPECT_EQ(r[1].socket, healthy);
    EXPECT_EQ(r[1].code, 0x11u);
    SelectListUpdate(broken, 0, nullptr, 0, 0);
}

TEST_F(SelectListTest, The65thRegistrationIsRefusedAndBadOnesIgnored) {
    for (int32 i = 0; i < kSelectListSize; ++i)
        EXPECT_EQ(SelectListUpdate(1000 + i, 1, mTable, 0, 1), 0);
    EXPECT_EQ(SelectListUpdate(2000, 1, mTable, 0, 1), kMgErrTooManyFiles);
    EXPECT_EQ(SelectListCount(), kSelectListSize);
    // An existing entry still takes more interest bits.
    EXPECT_EQ(SelectListUpdate(1005, 0x400, mTable, 0, 1), 0);
    EXPECT_EQ(SelectListInterest(1005), 0x401u);
    EXPECT_EQ(SelectListUpdate(-1, 1, mTable, 0, 1), 0);
    EXPECT_EQ(SelectListUpdate(3000, 1, mTable, 2, 1), 0);
    EXPECT_EQ(SelectListCount(), kSelectListSize);
    for (int32 i = 0; i < kSelectListSize; ++i)
        SelectListUpdate(1000 + i, 0, nullptr, 0, 0);
}

// Shares of the list: each keeps its size for its listener's connections;
// a share is granted at most what the free room can spare beyond the
// listeners' room; a refusal is reported at most once a second.
TEST_F(SelectListTest, SharesKeepTheirEntriesAndAreGrantedWhatIsFree) {
    constexpr int32 kA = 500, kB = 501; // two listeners
    ASSERT_EQ(SelectListAdd(kA, 1, mTable, 0, kSelChargeListener), 0);
    ASSERT_EQ(SelectListAdd(kB, 1, mTable, 0, kSelChargeListener), 0);
    EXPECT_EQ(SelectListSetShare(kA, 0, 10, "server A"), 10);
    EXPECT_EQ(SelectListSetShare(999, 0, 10, "not listed"), 0);
    // Asking for more than is free: granted what the room can spare.
    const int32 spare = kSelectListSize - 2 - 10 - kSelectListenerRoom;
    EXPECT_EQ(SelectListSetShare(kB, 0, 1000, "server B"), spare);
    EXPECT_EQ(SelectListRoomForConnections(), 0);
    EXPECT_EQ(SelectListAdd(600, 1, mTable, 0, kSelChargeConnection), kMgErrTooManyFiles);
    // B shrinks; its room goes back to the others.
    EXPECT_EQ(SelectListSetShare(kB, 0, spare - 5, "server B"), spare - 5);
    EXPECT_EQ(SelectListRoomForConnections(), 5);
    // A's connections: ten, then refusals, the first reported, the next
    // counted until a report is due.
    for (int32 i = 0; i < 10; ++i)
        EXPECT_EQ(SelectListAdd(700 + i, 1, mTable, 0, kA), 0) << i;
    SelectShareRefusal r;
    EXPECT_EQ(SelectListAdd(710, 1, mTable, 0, kA, &r), kMgErrTooManyFiles);
    EXPECT_TRUE(r.full);
    EXPECT_TRUE(r.report);
    EXPECT_EQ(r.size, 10);
    EXPECT_STREQ(r.name, "server A");
    EXPECT_EQ(SelectListAdd(711, 1, mTable, 0, kA, &r), kMgErrTooManyFiles);
    EXPECT_TRUE(r.full);
    EXPECT_FALSE(r.report);
    int32 size = 0, used = 0;
    EXPECT_TRUE(SelectListShareOf(kA, 0, &size, &used));
    EXPECT_EQ(size, 10);
    EXPECT_EQ(used, 10);
    // A connection of a listener without a share draws on the free room.
    EXPECT_EQ(SelectListAdd(720, 1, mTable, 0, 999), 0);
    EXPECT_EQ(SelectListRoomForConnections(), 4);
    // A's listener leaves: its share keeps its ten connections, no more.
    SelectListUpdate(kA, 0, nullptr, 0, 0);
    EXPECT_FALSE(SelectListShareOf(kA, 0, nullptr, nullptr));
    EXPECT_EQ(SelectListRoomForConnections(), 5);
    for (int32 i = 0; i < 10; ++i)
        SelectListUpdate(700 + i, 0, nullptr, 0, 0);
    EXPECT_EQ(SelectListRoomForConnections(), 15);
    // B gives its share back: no share is kept, so no room is kept for
    // listeners either.
    EXPECT_EQ(SelectListSetShare(kB, 0, 0, nullptr), 0);
    EXPECT_EQ(SelectListRoomForConnections(), kSelectListSize - 2);
    SelectListUpdate(720, 0, nullptr, 0, 0);
    SelectListUpdate(kB, 0, nullptr, 0, 0);
    EXPECT_EQ(SelectListCount(), 0);
}

// A share reserved by name before its listener exists: shares asked for
// earlier are granted no part of it (nor of the entry its listener will
// take), the listener that comes later under that name is granted it in
// full, and a share the room cannot spare at all stays, empty, so that its
// connections are refused as its.
TEST_F(SelectListTest, AReservedShareIsKeptForTheListenerThatComesLater) {
    constexpr int32 kA = 500, kB = 501, kHost = 502;
    constexpr int32 kKept = 4;
    ASSERT_EQ(SelectListReserveShare("late server", kKept), kKept);
    ASSERT_EQ(SelectListAdd(kA, 1, mTable, 0, kSelChargeListener), 0);
    // The reservation and its listener's entry are kept from A.
    const int32 spare = kSelectListSize - 1 - kSelectListenerRoom - (kKept + 1);
    EXPECT_EQ(SelectListSetShare(kA, 0, 1000, "server A"), spare);
    // B's listener still finds the listeners' room; its share finds nothing.
    ASSERT_EQ(SelectListAdd(kB, 1, mTable, 0, kSelChargeListener), 0);
    EXPECT_EQ(SelectListSetShare(kB, 0, 10, "server B"), 0);
    int32 size = -1, used = -1;
    EXPECT_TRUE(SelectListShareOf(kB, 0, &size, &used));
    EXPECT_EQ(size, 0);
    SelectShareRefusal r;
    EXPECT_EQ(SelectListAdd(800, 1, mTable, 0, kB, &r), kMgErrTooManyFiles);
    EXPECT_TRUE(r.full);
    EXPECT_STREQ(r.name, "server B");
    // Nor does any other connection take what is reserved.
    EXPECT_EQ(SelectListAdd(600, 1, mTable, 0, kSelChargeConnection), kMgErrTooManyFiles);
    // The late listener comes and is granted its share in full.
    ASSERT_EQ(SelectListAdd(kHost, 1, mTable, 0, kSelChargeListener), 0);
    EXPECT_EQ(SelectListSetShare(kHost, 0, kKept, "late server"), kKept);
    for (int32 i = 0; i < kKept; ++i)
        EXPECT_EQ(SelectListAdd(900 + i, 1, mTable, 0, kHost), 0) << i;
    // Its listener leaves and comes back: the share is still there for it.
    for (int32 i = 0; i < kKept; ++i)
        SelectListUpdate(900 + i, 0, nullptr, 0, 0);
    SelectListUpdate(kHost, 0, nullptr, 0, 0);
    // A asks again: granted what it had, less the entry B's listener took.
    EXPECT_EQ(SelectListSetShare(kA, 0, 1000, "server A"), spare - 1);
    ASSERT_EQ(SelectListAdd(kHost, 1, mTable, 0, kSelChargeListener), 0);
    EXPECT_EQ(SelectListSetShare(kHost, 0, kKept, "late server"), kKept);
    EXPECT_EQ(SelectListReserveShare("late server", 0), 0);
    for (int32 l : {kA, kB, kHost})
        SelectListUpdate(l, 0, nullptr, 0, 0);
    EXPECT_EQ(SelectListCount(), 0);
}

} // namespace
