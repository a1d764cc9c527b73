// The TCP VI Server's client: the engine as the client of its own server on
// loopback (application references, properties, methods, VI references, a
// remote call of a fixture VI, sharing and closing, releases made on the main
// thread, opens by host and service name), and of raw servers written by hand
// (replies that name no request, a server that falls silent, a server that
// goes away). The fixture is tcpclient_fixture.h.
#include <gtest/gtest.h>

#include "tests/qxsource/server/tcpclient_fixture.h"

using namespace tcpclitest;

namespace {

// Open, properties, methods, VI references; two application references
// share one connection; the last close with a VI reference open waits for it.
TEST_F(TCPClientTest, ApplicationAndVIReferencesOverOneConnection) {
    qxtest::MakeHeldFixtureVI("Add.vi");
    InstallMembers();
    ASSERT_NO_FATAL_FAILURE(Start());

    int32 a = 0, b = 0;
    ASSERT_EQ(OpenApp(mPort, &a), 0);
    ASSERT_NE(a, 0);
    ASSERT_NE(a, kThisAppRefnum);
    // The second reference finds the greeted connection: at once, shared.
    AsyncRef* pending = nullptr;
    ASSERT_EQ(TSOpenAppRefByTCP(kLoopback, mPort, 5000, &b, &pending), 0);
    EXPECT_EQ(pending, nullptr);
    EXPECT_NE(b, a);
    EXPECT_EQ(ResolveQXAppRef(a), ResolveQXAppRef(b));
    EXPECT_EQ(TSClientAppCount(), 1);
    EXPECT_EQ(TSConnectionCount(), 2); // one client and one server connection

    // Application property and method.
    int32 v = 0;
    EXPECT_EQ(GetAppI32(b, 16, &v), 0);
    EXPECT_EQ(v, 7);
    int32 in = 41, out = 0;
    QXAttrEntry m[2] = {{0, 0, const_cast<uChar*>(I32().data()), 0, &in},
                        {1, 0, const_cast<uChar*>(I32().data()), 0, &out}};
    EXPECT_EQ(AwaitCall([&] { return AppRefDoMethod(a, 2046, 2, m, kVIRefOptLocal, nullptr, &pending); }, &pending), 0);
    EXPECT_EQ(out, 42);

    // A VI reference: a local stand-in named after the server.
    int32 vref = 0;
    MgErr err = OpenVIRefByName(a,
                                reinterpret_cast<ConstPStr>("\x06"
                                                            "Add.vi"),
                                nullptr, kVIRefOptLocal, nullptr, &vref, nullptr, &pending);
    ASSERT_EQ(Await(err, pending), 0);
    VIRef* local = ResolveVIRef(vref);
    ASSERT_NE(local, nullptr);
    ASSERT_NE(local->vi, nullptr);
    // The server's reference: the one on its fixture VI.
    int32 serverRefs[4];
    ASSERT_EQ(VIRefListSnapshot(FindVIOnList(reinterpret_cast<ConstPStr>("\x06"
                                                                         "Add.vi")),
                                serverRefs, 4),
              1);
    const int32 serverRef = serverRefs[0];
    const std::string name(reinterpret_cast<const char*>(VIServerVIName(local->vi)) + 1, VIServerVIName(local->vi)[0]);
    EXPECT_EQ(name, "Add.vi@127.0.0.1:" + std::to_string(mPort));
    int32 pv = 0;
    QXAttrEntry pe{1, 5, const_cast<uChar*>(I32().data()), 0, &pv};
    MgErr ierr = 0;
    int32 fail = 0;
    EXPECT_EQ(
        AwaitCall(
            [&] { return VIRefAttrVector(vref, 1, &pe, kVIRefOptLocal, &ierr, &pending, nullptr, &fail, kQXClassVI); },
            &pending),
        0);
    EXPECT_EQ(pv, 8);
    in = 9;
    EXPECT_EQ(AwaitCall([&] { return VIRefDoMethod(vref, 1021, 2, m, kVIRefOptLocal, nullptr, &pending); }, &pending),
              0);
    EXPECT_EQ(out, 10);
    // A second reference released while the connection stays: the server
    // releases its counterpart.
    int32 vref2 = 0;
    err = OpenVIRefByName(a,
                          reinterpret_cast<ConstPStr>("\x06"
                                                      "Add.vi"),
                          nullptr, kVIRefOptLocal, nullptr, &vref2, nullptr, &pending);
    ASSERT_EQ(Await(err, pending), 0);
    VIRec* serverVI = FindVIOnList(reinterpret_cast<ConstPStr>("\x06"
                                                               "Add.vi"));
    EXPECT_EQ(VIRefListSnapshot(serverVI, serverRefs, 4), 2);
    EXPECT_EQ(ReleaseVIRef(vref2), 0);
    EXPECT_TRUE(Pump([&] { return VIRefListSnapshot(serverVI, serverRefs, 4) == 1; }, kWaitMs));
    EXPECT_NE(ResolveVIRef(serverRef), nullptr);
    // A failed open: the server does not have the VI; no local reference stays.
    int32 bad = 0;
    err = OpenVIRefByName(a,
                          reinterpret_cast<ConstPStr>("\x07"
                                                      "Nope.vi"),
                          nullptr, kVIRefOptLocal, nullptr, &bad, nullptr, &pending);
    EXPECT_NE(Await(err, pending), 0);
    int32 cookies = 0, viRefs = 0;
    ASSERT_TRUE(TSClientAppCounts(ResolveQXAppRef(a), &cookies, &viRefs));
    EXPECT_EQ(cookies, 2);
    EXPECT_EQ(viRefs, 1);

    // Closing both application references with the VI reference open keeps
    // the connection; releasing the VI reference says bye.
    EXPECT_EQ(ReleaseAppRef(a), 0);
    EXPECT_EQ(ResolveQXAppRef(a), nullptr);
    EXPECT_EQ(ReleaseAppRef(b), 0);
    EXPECT_EQ(TSClientAppCount(), 1);
    EXPECT_EQ(TSConnectionCount(), 2);
    EXPECT_EQ(ReleaseVIRef(vref), 0);
    EXPECT_EQ(TSClientAppCount(), 0);
    EXPECT_TRUE(Pump([] { return TSConnectionCount() == 0; }, kWaitMs));
    EXPECT_EQ(ResolveVIRef(serverRef), nullptr);
}

class TCPClientRoundsTest : public TCPClientTest {
protected:
    void SetUp() override {
        // The host side keeps each reply a minute for a reissue (up to
        // thousands): a few here, so that what the rounds keep is the
        // engine's alone.
        mProxyOptions.replyCacheMax = 16;
        TCPClientTest::SetUp();
    }
};

// A client that works for months gives back what each use took: rounds of
// open, a property, a method, a VI reference (opened, asked, closed), a
// connection check and the close, against the real server on loopback,
// leave the heap where the warm-up left it: the lowest heap reading after a
// round does not rise from one segment of the rounds to the next.
TEST_F(TCPClientRoundsTest, RoundsOfUseGiveBackWhatTheyTook) {
    if (!qxtest::kCountsHeap) GTEST_SKIP() << "the heap in use cannot be counted in this build";
    qxtest::MakeHeldFixtureVI("Add.vi");
    InstallMembers();
    ASSERT_NO_FATAL_FAILURE(Start());
    auto round = [&](int i) {
        SCOPED_TRACE(i);
        int32 a = 0;
        ASSERT_EQ(OpenApp(mPort, &a), 0);
        // The connection's own check time, whatever default earlier cases
        // left: the round's check with recent traffic answers at once.
        int32 idle = 0, check = 0;
        EXPECT_EQ(CheckTimes(a, -2, 60000, &idle, &check), 0);
        int32 v = 0;
        EXPECT_EQ(GetAppI32(a, 16, &v), 0);
        EXPECT_EQ(v, 7);
        int32 in = i, out = 0;
        QXAttrEntry m[2] = {{0, 0, const_cast<uChar*>(I32().data()), 0, &in},
                            {1, 0, const_cast<uChar*>(I32().data()), 0, &out}};
        AsyncRef* pending = nullptr;
        EXPECT_EQ(AwaitCall([&] { return AppRefDoMethod(a, 2046, 2, m, kVIRefOptLocal, nullptr, &pending); }, &pending),
                  0);
        EXPECT_EQ(out, i + 1);
        int32 vref = 0;
        ASSERT_EQ(OpenAdder(a, &vref), 0);
        int32 pv = 0;
        QXAttrEntry pe{1, 5, const_cast<uChar*>(I32().data()), 0, &pv};
        MgErr ierr = 0;
        int32 fail = 0;
        EXPECT_EQ(AwaitCall(
                      [&] {
                          return VIRefAttrVector(vref, 1, &pe, kVIRefOptLocal, &ierr, &pending, nullptr, &fail,
                                                 kQXClassVI);
                      },
                      &pending),
                  0);
        EXPECT_EQ(pv, 8);
        EXPECT_EQ(ReleaseVIRef(vref), 0);
        // A check with recent traffic answers at once.
        EXPECT_EQ(
            AwaitCall([&] { return AppRefDoMethod(a, 2039, 0, nullptr, kVIRefOptLocal, nullptr, &pending); }, &pending),
            0);
        EXPECT_EQ(ReleaseAppRef(a), 0);
        ASSERT_TRUE(Pump([] { return TSClientAppCount() == 0 && TSConnectionCount() == 0; }, kWaitMs));
    };
    // What a round keeps raises the lowest reading of every segment of the
    // rounds; what the loopback traffic, the server's threads and the logs
    // hold at a reading does not, nor what a busy machine makes grow once.
    // 8 bytes a round would be found.
    constexpr int kWarmUp = 20, kSegments = 8, kRounds = 25;
    const qxtest::HeapTrend trend = qxtest::MeasureHeapTrend(kWarmUp, kSegments, kRounds, round);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_LT(trend.LeakRise(), kRounds * 8) << trend.Describe();
}

// A request whose send needs the connection's completion queue to grow (a
// block every 128 messages) while the heap refuses blocks that big is
// refused with 2; the connection goes on, and once the heap serves again
// the requests are answered.
TEST_F(TCPClientTest, ARequestWhoseSendQueueCannotGrowIsRefused) {
    ASSERT_NO_FATAL_FAILURE(Start());
    InstallMembers();
    int32 a = 0;
    ASSERT_EQ(OpenApp(mPort, &a), 0);
    int32 refused = 0, answered = 0;
    for (int32 i = 0; i < 300; ++i) {
        int32 v = 0;
        QXAttrEntry e{1, 16, const_cast<uChar*>(I32().data()), 0, &v};
        AsyncRef* pending = nullptr;
        MgErr itemErr = 0;
        int32 failIndex = 0;
        MgErr err = -1;
        {
            qxtest::FailAllocs noBigBlocks(512);
            err = AppRefAttrVector(a, 1, &e, kVIRefOptLocal, &itemErr, &pending, nullptr, &failIndex);
        }
        if (err == kMgErrMemFull) {
            EXPECT_EQ(pending, nullptr);
            ++refused;
            break;
        }
        ASSERT_EQ(Await(err, pending), 0) << "request " << i;
        EXPECT_EQ(v, 7);
        ++answered;
    }
    EXPECT_EQ(refused, 1);
    EXPECT_GT(answered, 0);
    EXPECT_EQ(TSClientAppCount(), 1);
    int32 v = 0;
    EXPECT_EQ(GetAppI32(a, 16, &v), 0);
    EXPECT_EQ(v, 7);
    EXPECT_EQ(ReleaseAppRef(a), 0);
}

// Methods 2040 and 2039 are answered by the client: the connection's check
// times; a check with recent traffic answers at once.
TEST_F(TCPClientTest, CheckTimesAndCheckAnsweredLocally) {
    ASSERT_NO_FATAL_FAILURE(Start());
    int32 a = 0;
    ASSERT_EQ(OpenApp(mPort, &a), 0);
    int32 idle = 0, check = 0;
    // New connections take the application's defaults (10000 ms unless set).
    const int32 dIdle = AppSettingInt(kSetVIServer336), dCheck = AppSettingInt(kSetVIServer337);
    EXPECT_EQ(CheckTimes(a, -2, -2, &idle, &check), 0);
    EXPECT_EQ(idle, dIdle ? dIdle : 10000);
    EXPECT_EQ(check, dCheck ? dCheck : 10000);
    EXPECT_EQ(CheckTimes(a, 1234, 5678, &idle, &check), 0);
    EXPECT_EQ(idle, 1234);
    EXPECT_EQ(check, 5678);
    // 0 is stored as 1; a negative idle period stops the idle checks.
    EXPECT_EQ(CheckTimes(a, -1, 0, &idle, &check), 0);
    EXPECT_EQ(idle, -1);
    EXPECT_EQ(check, 1);
    EXPECT_EQ(CheckTimes(a, -2, 60000, &idle, &check), 0);
    AsyncRef* pending = nullptr;
    EXPECT_EQ(AppRefDoMethod(a, 2039, 0, nullptr, kVIRefOptLocal, nullptr, &pending), 0);
    EXPECT_EQ(pending, nullptr);
    // Against the live server, a forced check completes with its pong.
    EXPECT_EQ(CheckTimes(a, -2, 1, &idle, &check), 0);
    Pump([] { return false; }, 30);
    MgErr err = AppRefDoMethod(a, 2039, 0, nullptr, kVIRefOptLocal, nullptr, &pending);
    if (err == 55) {
        // The pong may come after the 1 ms check time-out on a slow machine.
        const MgErr r = Await(err, pending);
        EXPECT_TRUE(r == 0 || r == kTSErrCheckTimeout) << r;
    } else {
        EXPECT_EQ(err, 0);
    }
    EXPECT_EQ(ReleaseAppRef(a), 0);
}

// A raw server that greets and then falls silent: a check times out (1130)
// and takes the pending request with it; later requests see 1130.
TEST_F(TCPClientTest, SilentServerCheckTimesOut) {
    std::promise<void> release;
    auto released = release.get_future();
    RawServer raw([&](int) { released.wait_for(std::chrono::milliseconds(kWaitMs)); });
    ASSERT_NE(raw.Port(), 0);
    int32 a = 0;
    ASSERT_EQ(OpenApp(raw.Port(), &a), 0);
    int32 idle = 0, check = 0;
    ASSERT_EQ(CheckTimes(a, -1, 50, &idle, &check), 0);
    // A property request that the server never answers.
    int32 v = 0;
    QXAttrEntry e{1, 16, const_cast<uChar*>(I32().data()), 0, &v};
    AsyncRef* propPending = nullptr;
    MgErr ierr = 0;
    int32 fail = 0;
    ASSERT_EQ(AppRefAttrVector(a, 1, &e, kVIRefOptLocal, &ierr, &propPending, nullptr, &fail), 55);
    Waiter prop;
    ASSERT_TRUE(AsyncRefAttach(propPending, OnDone, uInt32(uintptr_t(&prop))));
    Pump([] { return false; }, 80);
    AsyncRef* pending = nullptr;
    const MgErr err = AppRefDoMethod(a, 2039, 0, nullptr, kVIRefOptLocal, nullptr, &pending);
    ASSERT_EQ(err, 55);
    EXPECT_EQ(Await(err, pending), kTSErrCheckTimeout);
    EXPECT_TRUE(Pump([&] { return prop.done; }, kWaitMs));
    EXPECT_EQ(prop.err, kTSErrCheckTimeout);
    AsyncRefDropWaiter(propPending);
    EXPECT_EQ(TSAppConnStatus(ResolveQXAppRef(a)), kTSErrCheckTimeout);
    EXPECT_EQ(GetAppI32(a, 16, &v), kTSErrCheckTimeout);
    release.set_value();
    EXPECT_EQ(ReleaseAppRef(a), 0);
    EXPECT_TRUE(Pump([] { return TSConnectionCount() == 0; }, kWaitMs));
}

// Replies that name no pending request are dropped without being read; a
// server that goes away fails the requests still pending.
TEST_F(TCPClientTest, UnknownReplyIgnoredAndServerGone) {
    std::promise<int32_t> seenUid;
    RawServer raw([&](int fd) {
        int32_t code = 0, uid = 0;
        Bytes payload;
        if (!RawServer::ReadRequest(fd, &code, &uid, &payload)) return;
        seenUid.set_value(uid);
        // A reply under another id, with a payload that would not parse, and
        // an error reply under another id.
        Bytes junk = qxtest::ts::Message(0, kTSAppAttrVectorReturn, uid + 4, Bytes(9, 0xEE));
        Bytes errReply = qxtest::ts::Message(1, kTSAppAttrVectorReturn, uid + 8, {});
        qxtest::tcp::SendAll(fd, junk.data(), junk.size(), kWaitMs);
        qxtest::tcp::SendAll(fd, errReply.data(), errReply.size(), kWaitMs);
        // A ping proves the client read both and stays.
        Bytes ping = tsgolden::kPing1234;
        qxtest::tcp::SendAll(fd, ping.data(), ping.size(), kWaitMs);
        RawServer::ReadRequest(fd, &code, &uid, &payload);
        // Gone, with the request unanswered.
    });
    ASSERT_NE(raw.Port(), 0);
    auto uidFuture = seenUid.get_future();
    int32 a = 0;
    ASSERT_EQ(OpenApp(raw.Port(), &a), 0);
    int32 v = 0;
    QXAttrEntry e{1, 16, const_cast<uChar*>(I32().data()), 0, &v};
    AsyncRef* pending = nullptr;
    MgErr ierr = 0;
    int32 fail = 0;
    ASSERT_EQ(AppRefAttrVector(a, 1, &e, kVIRefOptLocal, &ierr, &pending, nullptr, &fail), 55);
    Waiter w;
    ASSERT_TRUE(AsyncRefAttach(pending, OnDone, uInt32(uintptr_t(&w))));
    ASSERT_TRUE(
        Pump([&] { return uidFuture.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, kWaitMs));
    EXPECT_EQ(uInt32(uidFuture.get()), uInt32(uintptr_t(pending)));
    ASSERT_TRUE(Pump([&] { return w.done; }, kWaitMs));
    AsyncRefDropWaiter(pending);
    EXPECT_NE(w.err, 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(GetAppI32(a, 16, &v), 66);
    EXPECT_EQ(ReleaseAppRef(a), 0);
    EXPECT_EQ(TSClientAppCount(), 0);
}

// A release by release(refnum) on an engine thread of its own, as compiled
// code makes it on its execution thread: its answer and the number of
// remote applications alive when it returned there.
struct ThreadRelease {
    MgErr err = -1;
    int32 appsThen = -1;
};
ThreadRelease ReleaseOnAThread(MgErr (*release)(int32), int32 refnum) {
    struct Job {
        MgErr (*release)(int32);
        int32 refnum;
        ThreadRelease out;
    } job{release, refnum, {}};
    ThThread t = nullptr;
    EXPECT_EQ(ThThreadCreate(
                  &t,
                  [](void* arg) -> int32 {
                      auto* j = static_cast<Job*>(arg);
                      j->out.err = j->release(j->refnum);
                      j->out.appsThen = TSClientAppCount();
                      return 0;
                  },
                  &job),
              kMgErrNone);
    if (t) ThThreadDestroy(t); // waits for it to end
    return job.out;
}

// Compiled code closes an application reference of a remote application on
// its execution thread (callback slot 626): the release is made on the main
// thread, where every other change of the remote application's references
// and connection is made, and never beside the main thread's own work on
// the object or a stop of the VI Server.
TEST_F(TCPClientTest, ReleaseAppRefOnAnExecutionThreadReleasesOnTheMainThread) {
    ASSERT_EQ(ThInit(), kMgErrNone); // this test's thread is the main thread
    ASSERT_NO_FATAL_FAILURE(Start());
    InstallMembers();
    int32 a = 0;
    ASSERT_EQ(OpenApp(mPort, &a), 0);
    ASSERT_EQ(TSClientAppCount(), 1);
    const ThreadRelease release = ReleaseOnAThread(ReleaseAppRef, a);
    EXPECT_EQ(release.err, 0);
    EXPECT_EQ(release.appsThen, 1) << "released on the execution thread";
    EXPECT_EQ(TSClientAppCount(), 1);
    // The main thread's next pass makes the release.
    EXPECT_TRUE(Pump([] { return TSClientAppCount() == 0; }, kWaitMs));
    EXPECT_EQ(ResolveQXAppRef(a), nullptr);
    // Once gone, a second release changes nothing.
    EXPECT_EQ(ReleaseAppRef(a), kMgErrArg);
}

// Compiled code closes a VI reference of a remote application on its
// execution thread (callback slot 627): the release, which sends the
// server its release, changes the application's reference count and may
// close its connection, is made on the main thread, as for an application
// reference. Here the VI reference is the application's last: its release
// closes the connection.
TEST_F(TCPClientTest, ReleaseVIRefOnAnExecutionThreadReleasesOnTheMainThread) {
    ASSERT_EQ(ThInit(), kMgErrNone); // this test's thread is the main thread
    int32 a = 0;
    ASSERT_NO_FATAL_FAILURE(ServeAdder(&a));
    int32 vref = 0;
    ASSERT_EQ(OpenAdder(a, &vref), 0);
    VIRec* serverVI = nullptr;
    int32 serverRefs[4];
    ASSERT_NO_FATAL_FAILURE(ServerAdderRefs(&serverVI, serverRefs));
    ASSERT_EQ(ReleaseAppRef(a), 0);
    ASSERT_EQ(TSClientAppCount(), 1); // the VI reference keeps it
    using ReleaseSlot = MgErr (*)(int32);
    ReleaseSlot slot = nullptr;
    int32 count = 0;
    const GenCodeEntry* entries = VIServerGenCodeList(&count);
    for (int32 i = 0; i < count; ++i)
        if (entries[i].slot == 627) slot = reinterpret_cast<ReleaseSlot>(entries[i].proc);
    ASSERT_NE(slot, nullptr);
    const ThreadRelease release = ReleaseOnAThread(slot, vref);
    EXPECT_EQ(release.err, 0);
    EXPECT_EQ(release.appsThen, 1) << "released on the execution thread";
    EXPECT_EQ(TSClientAppCount(), 1);
    // The main thread's next pass makes the release: the server's reference
    // goes, and with the last reference the application and its connection.
    EXPECT_TRUE(Pump([] { return TSClientAppCount() == 0; }, kWaitMs));
    EXPECT_EQ(ResolveVIRef(vref), nullptr);
    EXPECT_TRUE(Pump([&] { return VIRefListSnapshot(serverVI, serverRefs, 4) == 0; }, kWaitMs));
    EXPECT_TRUE(Pump([] { return TSConnectionCount() == 0; }, kWaitMs));
    // Once gone, a second release from either thread changes nothing.
    EXPECT_EQ(ReleaseVIRef(vref), kVIRefErrBadVIRef);
    EXPECT_EQ(ReleaseOnAThread(slot, vref).err, kVIRefErrBadVIRef);
}

// The close node's procedure on a VI reference, as a release for
// ReleaseOnAThread: its answer is the node's error output.
MgErr CloseNode(int32 refnum) {
    CloseRefRequest close{};
    close.classId = kNodeClassVI;
    close.refnum = refnum;
    const MgErr err = CloseRefProc(&close.hdr);
    return err == close.err ? err : -100;
}

// The close node on a VI reference of a remote application, run on an
// execution thread: the release is made on the main thread, as the
// callback slot's (above); the node is answered at once.
TEST_F(TCPClientTest, CloseNodeOnAnExecutionThreadReleasesOnTheMainThread) {
    ASSERT_EQ(ThInit(), kMgErrNone); // this test's thread is the main thread
    int32 vref = 0;
    ASSERT_NO_FATAL_FAILURE(OpenLastReferenceOfRemoteApp(&vref));
    VIRec* serverVI = nullptr;
    int32 serverRefs[4];
    ASSERT_NO_FATAL_FAILURE(ServerAdderRefs(&serverVI, serverRefs));
    const ThreadRelease release = ReleaseOnAThread(CloseNode, vref);
    EXPECT_EQ(release.err, 0);
    EXPECT_EQ(release.appsThen, 1) << "released on the execution thread";
    EXPECT_EQ(TSClientAppCount(), 1);
    EXPECT_NE(ResolveVIRef(vref), nullptr);
    EXPECT_TRUE(Pump([] { return TSClientAppCount() == 0; }, kWaitMs));
    EXPECT_EQ(ResolveVIRef(vref), nullptr);
    EXPECT_TRUE(Pump([&] { return VIRefListSnapshot(serverVI, serverRefs, 4) == 0; }, kWaitMs));
    EXPECT_TRUE(Pump([] { return TSConnectionCount() == 0; }, kWaitMs));
    // Once gone, the node answers as for any reference that is not one.
    EXPECT_EQ(ReleaseOnAThread(CloseNode, vref).err, kVIRefErrBadVIRef);
    EXPECT_EQ(CloseNode(vref), kVIRefErrBadVIRef);
}

// A close node whose release cannot be posted (the main thread's queue is
// full and no memory is left to grow it) answers the error, and the
// reference stays as it was, the auto-dispose mark the node clears too;
// a later close releases it.
TEST_F(TCPClientTest, CloseNodeOnAnExecutionThreadThatCannotPostIsRefused) {
    ASSERT_EQ(ThInit(), kMgErrNone); // this test's thread is the main thread
    int32 vref = 0;
    ASSERT_NO_FATAL_FAILURE(OpenLastReferenceOfRemoteApp(&vref));
    VIRef* local = ResolveVIRef(vref);
    ASSERT_NE(local, nullptr);
    QXFlagWordSet(&local->flags, kVIRefFlagAutoDispose);
    // The queue filled to its capacity: its growth is the next post's.
    const int32 full = qxtest::FillEventQueue();
    ASSERT_GT(full, 0);
    struct Job {
        int32 refnum;
        MgErr err = -1;
        int32 refused = 0;
    } job{vref};
    ThThread t = nullptr;
    ASSERT_EQ(ThThreadCreate(
                  &t,
                  [](void* arg) -> int32 {
                      auto* j = static_cast<Job*>(arg);
                      { VIRefHold first(j->refnum); } // the thread's own records, made before
                      qxtest::FailAllocs noMemory;
                      j->err = CloseNode(j->refnum);
                      j->refused = noMemory.Refused();
                      return 0;
                  },
                  &job),
              kMgErrNone);
    ThThreadDestroy(t); // waits for it to end
    EXPECT_EQ(WEventQueueCapacity(), full);
    EXPECT_GT(job.refused, 0);
    EXPECT_EQ(job.err, kMgErrMemFull);
    EXPECT_EQ(TSClientAppCount(), 1);
    local = ResolveVIRef(vref);
    ASSERT_NE(local, nullptr);
    EXPECT_TRUE(local->flags & kVIRefFlagAutoDispose);
    EXPECT_FALSE(local->flags & kVIRefFlagClosing);
    QXFlagWordClear(&local->flags, kVIRefFlagAutoDispose);
    EXPECT_EQ(CloseNode(vref), 0);
    EXPECT_TRUE(Pump([] { return TSClientAppCount() == 0; }, kWaitMs));
    EXPECT_EQ(ResolveVIRef(vref), nullptr);
}

// A remote application's VI reference released on the main thread while
// the heap refuses everything and the main thread's event queue is full:
// the release must neither end the thread nor leave the reference half
// released. The local reference goes (its release message cannot be built:
// the server's reference goes with the connection, at once when it was the
// application's last reference, else when the application's last reference
// closes it), and the close of its stand-in VI, which cannot be posted,
// waits for a purge. A heap that still serves small requests (below 64
// bytes) lets the release message go.
struct NoMemoryRelease {
    const char* name;
    bool last;                    // the application's last reference
    MgErr (*release)(int32 vref); // the release under test
    size_t refusedFrom;           // the smallest request the heap refuses
};

void PrintTo(const NoMemoryRelease& r, std::ostream* os) {
    *os << r.name;
}

class TCPClientNoMemoryTest : public TCPClientTest, public ::testing::WithParamInterface<NoMemoryRelease> {};

TEST_P(TCPClientNoMemoryTest, ARemoteReleaseWithNoMemoryLeftReleasesTheLocalReference) {
    ASSERT_EQ(ThInit(), kMgErrNone); // this test's thread is the main thread
    const NoMemoryRelease& c = GetParam();
    int32 a = 0;
    ASSERT_NO_FATAL_FAILURE(ServeAdder(&a));
    int32 vref = 0;
    ASSERT_EQ(OpenAdder(a, &vref), 0);
    if (c.last) {
        ASSERT_EQ(ReleaseAppRef(a), 0);
    }
    VIRec* serverVI = nullptr;
    int32 serverRefs[4];
    ASSERT_NO_FATAL_FAILURE(ServerAdderRefs(&serverVI, serverRefs));
    const int32 full = qxtest::FillEventQueue();
    ASSERT_GT(full, 0);
    MgErr err = -1;
    int32 refused = 0;
    {
        qxtest::FailAllocs noMemory(c.refusedFrom);
        err = c.release(vref);
        refused = noMemory.Refused();
    }
    EXPECT_GT(refused, 0);
    EXPECT_EQ(WEventQueueCapacity(), full);
    EXPECT_EQ(err, kMgErrNone);
    EXPECT_EQ(ResolveVIRef(vref), nullptr);
    EXPECT_EQ(ReleaseVIRef(vref), kVIRefErrBadVIRef);
    if (!c.last) {
        // The application and its connection stay, and still serve.
        EXPECT_EQ(TSClientAppCount(), 1);
        int32 again = 0;
        EXPECT_EQ(OpenAdder(a, &again), 0);
        EXPECT_EQ(ReleaseVIRef(again), 0);
        EXPECT_EQ(ReleaseAppRef(a), 0);
    }
    EXPECT_TRUE(Pump([] { return TSClientAppCount() == 0; }, kWaitMs));
    EXPECT_TRUE(Pump([&] { return VIRefListSnapshot(serverVI, serverRefs, 4) == 0; }, kWaitMs));
    EXPECT_TRUE(Pump([] { return TSConnectionCount() == 0; }, kWaitMs));
}

INSTANTIATE_TEST_SUITE_P(Releases, TCPClientNoMemoryTest,
                         ::testing::Values(NoMemoryRelease{"LastByReleaseVIRef", true, &ReleaseVIRef, 0},
                                           NoMemoryRelease{"LastByTheCloseNode", true, &CloseNode, 0},
                                           NoMemoryRelease{"AnotherLeftByReleaseVIRef", false, &ReleaseVIRef, 0},
                                           NoMemoryRelease{"AnotherLeftByTheCloseNode", false, &CloseNode, 0},
                                           NoMemoryRelease{"LastSmallRequestsServed", true, &ReleaseVIRef, 64},
                                           NoMemoryRelease{"AnotherLeftSmallRequestsServed", false, &ReleaseVIRef, 64}),
                         [](const ::testing::TestParamInfo<NoMemoryRelease>& i) { return std::string(i.param.name); });

// A release waiting for a hold (H2) whose last hold ends on an execution
// thread that can neither post the destroy (the main thread's queue full,
// no memory to grow it) nor take any memory: the destroy is made there, in
// place, and must not end the thread; the reference, its application and
// the server's reference go.
TEST_F(TCPClientTest, AHoldEndingWithNoMemoryLeftMakesTheRemoteDestroyInPlace) {
    ASSERT_EQ(ThInit(), kMgErrNone); // this test's thread is the main thread
    int32 vref = 0;
    ASSERT_NO_FATAL_FAILURE(OpenLastReferenceOfRemoteApp(&vref));
    VIRec* serverVI = nullptr;
    int32 serverRefs[4];
    ASSERT_NO_FATAL_FAILURE(ServerAdderRefs(&serverVI, serverRefs));
    struct Job {
        int32 refnum;
        std::atomic<int32> step{0}; // 1: held; 2: may end
        bool held = false;
        int32 refused = 0;
        int32 appsAfter = -1;
    } job{vref};
    ThThread t = nullptr;
    ASSERT_EQ(ThThreadCreate(
                  &t,
                  [](void* arg) -> int32 {
                      auto* j = static_cast<Job*>(arg);
                      std::optional<VIRefHold> hold;
                      hold.emplace(j->refnum);
                      j->held = bool(*hold);
                      j->step.store(1);
                      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                      while (j->step.load() != 2 && std::chrono::steady_clock::now() < until)
                          std::this_thread::sleep_for(std::chrono::milliseconds(1));
                      qxtest::FailAllocs noMemory;
                      hold.reset();
                      j->refused = noMemory.Refused();
                      j->appsAfter = TSClientAppCount();
                      return 0;
                  },
                  &job),
              kMgErrNone);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (job.step.load() != 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(job.held);
    // Waits for the hold: the reference is closing, nothing is sent yet.
    EXPECT_EQ(ReleaseVIRef(vref), 0);
    EXPECT_EQ(TSClientAppCount(), 1);
    const int32 full = qxtest::FillEventQueue();
    EXPECT_GT(full, 0);
    job.step.store(2);
    ThThreadDestroy(t); // waits for it to end
    EXPECT_EQ(WEventQueueCapacity(), full);
    EXPECT_GT(job.refused, 0);
    EXPECT_EQ(job.appsAfter, 0) << "destroyed in place";
    EXPECT_EQ(ResolveVIRef(vref), nullptr);
    EXPECT_EQ(ReleaseVIRef(vref), kVIRefErrBadVIRef);
    EXPECT_TRUE(Pump([] { return TSClientAppCount() == 0; }, kWaitMs));
    EXPECT_TRUE(Pump([&] { return VIRefListSnapshot(serverVI, serverRefs, 4) == 0; }, kWaitMs));
    EXPECT_TRUE(Pump([] { return TSConnectionCount() == 0; }, kWaitMs));
}

// A release on the main thread that waits for a hold (H2) is made by the
// hold's end; a hold that ends on an execution thread has the main thread
// make it, as a native call's finish does.
TEST_F(TCPClientTest, AReleaseWaitingForAHoldThatEndsOnAnExecutionThreadIsMadeOnTheMainThread) {
    ASSERT_EQ(ThInit(), kMgErrNone); // this test's thread is the main thread
    int32 vref = 0;
    ASSERT_NO_FATAL_FAILURE(OpenLastReferenceOfRemoteApp(&vref));
    int32 appsThen = -1;
    qxtest::HoldOnEngineThread held(vref, [&appsThen] { appsThen = TSClientAppCount(); });
    ASSERT_TRUE(held.Holding());
    // Waits for the hold: the reference is closing, nothing is sent yet.
    EXPECT_EQ(ReleaseVIRef(vref), 0);
    EXPECT_EQ(TSClientAppCount(), 1);
    held.End();
    EXPECT_EQ(appsThen, 1) << "released on the execution thread";
    EXPECT_EQ(TSClientAppCount(), 1);
    EXPECT_TRUE(Pump([] { return TSClientAppCount() == 0; }, kWaitMs));
    EXPECT_EQ(ResolveVIRef(vref), nullptr);
    EXPECT_EQ(ReleaseVIRef(vref), kVIRefErrBadVIRef);
}

// Connecting to a port where nothing listens fails the open and leaves
// nothing behind.
TEST_F(TCPClientTest, RefusedConnectLeavesNothing) {
    RefusingPort refusing;
    const uInt16 port = refusing.Port();
    ASSERT_NE(port, 0);
    int32 a = 0;
    EXPECT_NE(OpenApp(port, &a), 0);
    // The failed open closed the reference it had handed out.
    EXPECT_EQ(ResolveQXAppRef(a), nullptr);
    EXPECT_EQ(TSClientAppCount(), 0);
    EXPECT_TRUE(Pump([] { return TSConnectionCount() == 0; }, kWaitMs));
    // The local application for an empty name.
    AsyncRef* pending = nullptr;
    EXPECT_EQ(TSOpenAppRefByTCP(reinterpret_cast<ConstPStr>("\0"), 1, 0, &a, &pending), 0);
    EXPECT_EQ(a, kThisAppRefnum);
}

// An open given up before the server's greeting: the application reference
// it handed out is nobody's, so the greeting closes it again (and with it
// the connection).
TEST_F(TCPClientTest, AnOpenGivenUpBeforeItsGreetingClosesItsReference) {
    ASSERT_NO_FATAL_FAILURE(Start());
    int32 a = 0;
    AsyncRef* pending = nullptr;
    ASSERT_EQ(TSOpenAppRefByTCP(kLoopback, mPort, 5000, &a, &pending), 55);
    ASSERT_NE(pending, nullptr);
    ASSERT_NE(a, 0);
    EXPECT_EQ(KillQXObjAsyncRef(pending), 0);
    EXPECT_TRUE(Pump([&] { return ResolveQXAppRef(a) == nullptr && TSClientAppCount() == 0; }, kWaitMs));
}

// A request given up from another thread (compiled code cancels on its
// own) while its completion is under way on the main thread, which reads
// what the waiter gave and calls it back under the request's call lock: the
// cancel returns only once the completion has let go, so nothing of it
// reaches the waiter afterwards (before, the cancel cleared the callback
// and the waiter's variables unlocked and returned at once).
TEST_F(TCPClientTest, ACancelFromAnotherThreadWaitsForTheCompletionUnderWay) {
    ASSERT_NO_FATAL_FAILURE(Start());
    int32 a = 0;
    AsyncRef* pending = nullptr;
    ASSERT_EQ(TSOpenAppRefByTCP(kLoopback, mPort, 5000, &a, &pending), 55);
    ASSERT_NE(pending, nullptr);
    const uInt32 waits = AsyncRefCancelWaits();
    std::atomic<bool> cancelReturned{false};
    std::thread canceller;
    {
        // The lock as the completion holds it.
        std::lock_guard<std::recursive_mutex> completing(pending->callLock);
        canceller = std::thread([&] {
            EXPECT_EQ(KillQXObjAsyncRef(pending), 0);
            cancelReturned.store(true);
        });
        // Not pumped meanwhile: the greeting waits, and the request with it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (!cancelReturned.load() && AsyncRefCancelWaits() == waits && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_FALSE(cancelReturned.load());
    }
    canceller.join();
    EXPECT_EQ(AsyncRefCancelWaits(), waits + 1);
    // Given up: the greeting closes the reference again.
    EXPECT_TRUE(Pump([&] { return ResolveQXAppRef(a) == nullptr && TSClientAppCount() == 0; }, kWaitMs));
}

// A remote call of the adder fixture through a typed VI reference; a second
// call fails when the server goes away in the middle of it.
TEST_F(TCPClientTest, RemoteCallOfFixtureVI) {
    using qxtest::TSAdder;
    int32 a = 0;
    ASSERT_NO_FATAL_FAILURE(ServeAdder(&a));
    int32 vref = 0;
    QXDataSpaceHeader* ds = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenTypedAdder(a, &vref, &ds));
    AdderCall call(ds, 2.5);

    void* started = nullptr;
    ASSERT_EQ(ProxyCalleeStartRemoteCall(ds, &started), 0);
    ASSERT_NE(started, nullptr);
    // The server's proxy call runs the adder, which answers y = 2x.
    ASSERT_TRUE(Pump([] { return TSAdder::entered.load() == 1; }, kWaitMs));
    EXPECT_EQ(*TSAdder::x.load(), 2.5);
    TSAdder::open = true;
    ASSERT_TRUE(Pump([] { return gCall.done; }, kWaitMs));
    EXPECT_EQ(gCall.err, 0);
    EXPECT_EQ(call.y, 5.0);

    call.Detach();
    EXPECT_EQ(ReleaseAppRef(a), 0);
    EXPECT_EQ(TSClientAppCount(), 1); // the VI reference holds it
    EXPECT_EQ(ReleaseVIRef(vref), 0);
    EXPECT_EQ(TSClientAppCount(), 0);
}

// A server that goes away in the middle of a call: the call fails, nothing
// hangs, and the local reference goes with the connection once the call that
// holds it has ended. The call holds the reference as compiled code does
// (begin and finish of a native call): its data space stays while it runs.
TEST_F(TCPClientTest, ServerGoneMidCall) {
    RawServer raw([](int fd) {
        int32_t code = 0, uid = 0;
        Bytes payload;
        if (!RawServer::ReadRequest(fd, &code, &uid, &payload) || code != kTSGetVIRefSend) return;
        Bytes reply;
        qxtest::ts::PutLong(&reply, 0x99);
        qxtest::ts::PutLong(&reply, 0);
        Bytes msg = qxtest::ts::Message(0, kTSGetVIRefReturn, uid, reply);
        if (!qxtest::tcp::SendAll(fd, msg.data(), msg.size(), kWaitMs)) return;
        RawServer::ReadRequest(fd, &code, &uid, &payload); // the call, never answered
    });
    ASSERT_NE(raw.Port(), 0);
    int32 a = 0;
    ASSERT_EQ(OpenApp(raw.Port(), &a), 0);
    int32 vref = 0;
    QXDataSpaceHeader* ds = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenTypedAdder(a, &vref, &ds));
    UHandle held = nullptr;
    ASSERT_EQ(VIRefBeginNativeCall(vref, &held), 0);
    ASSERT_EQ(DSHeader(held), ds);
    {
        AdderCall call(ds, 1.0);
        void* started = nullptr;
        ASSERT_EQ(ProxyCalleeStartRemoteCall(ds, &started), 0);
        ASSERT_TRUE(Pump([] { return gCall.done; }, kWaitMs));
        EXPECT_NE(gCall.err, 0);
        EXPECT_EQ(call.y, 0.0);
        EXPECT_EQ(TSAppConnStatus(ResolveQXAppRef(a)), 66);
        // The reference is closing with the connection: no new call begins.
        UHandle again = nullptr;
        EXPECT_EQ(VIRefBeginNativeCall(vref, &again), kVIRefErrBadVIRef);
        EXPECT_EQ(again, nullptr);
        // A call without a connection fails too.
        gCall = CallResult{};
        EXPECT_EQ(ProxyCalleeStartRemoteCall(ds, &started), 0);
        ASSERT_TRUE(Pump([] { return gCall.done; }, kWaitMs));
        EXPECT_EQ(gCall.err, 66);
    }
    EXPECT_EQ(VIRefFinishNativeCall(vref), 0);
    EXPECT_TRUE(Pump([&] { return ResolveVIRef(vref) == nullptr; }, kWaitMs));
    EXPECT_EQ(ReleaseAppRef(a), 0);
    EXPECT_EQ(TSClientAppCount(), 0);
}

// A server that grants every open of a VI reference (numbers from 0x91 on,
// not reentrant) and answers pings, telling onRelease of each reference
// released, until the client says goodbye or 64 requests have come.
void ServeGrantingOpens(int fd, const std::function<void(int32_t)>& onRelease) {
    int32_t next = 0x91;
    for (int i = 0; i < 64; ++i) {
        int32_t code = 0, uid = 0;
        Bytes payload;
        if (!RawServer::ReadRequest(fd, &code, &uid, &payload) || code == kTSClientBye) return;
        Bytes msg;
        if (code == kTSGetVIRefSend) {
            Bytes reply;
            qxtest::ts::PutLong(&reply, next++);
            qxtest::ts::PutLong(&reply, 0); // not reentrant
            msg = qxtest::ts::Message(0, kTSGetVIRefReturn, uid, reply);
        } else if (code == kTSPingSend) {
            msg = qxtest::ts::Message(0, kTSPingReturn, uid, {});
        } else if (code == kTSReleaseRef) {
            onRelease(uid);
        }
        if (!msg.empty() && !qxtest::tcp::SendAll(fd, msg.data(), msg.size(), kWaitMs)) return;
    }
}

// A server that lets two references of one VI be opened for calling (ours
// refuses the second itself): the client's two references would share the
// one data space of its stand-in for that VI, so the second open is refused
// here (1030) and its server reference released; the first keeps its call
// reservation, and once it is closed the VI opens for calling again.
TEST_F(TCPClientTest, ASecondReferenceForCallingOfOneRemoteVIIsRefusedLocally) {
    std::mutex lock;
    std::vector<int32_t> released;
    RawServer raw([&](int fd) {
        ServeGrantingOpens(fd, [&](int32_t uid) {
            std::lock_guard<std::mutex> hold(lock);
            released.push_back(uid);
        });
    });
    ASSERT_NE(raw.Port(), 0);
    int32 a = 0;
    ASSERT_EQ(OpenApp(raw.Port(), &a), 0);
    int32 first = 0;
    QXDataSpaceHeader* ds = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenTypedAdder(a, &first, &ds));
    ASSERT_EQ(ResolveVIRef(first)->reservation, kVIRefResCall);
    auto openTyped = [&](int32* vref) { return OpenTypedAdderAndWait(a, vref); };
    int32 second = 0;
    EXPECT_EQ(openTyped(&second), kVIRefErrReservedElsewhere);
    EXPECT_TRUE(Pump(
        [&] {
            std::lock_guard<std::mutex> hold(lock);
            return std::find(released.begin(), released.end(), 0x92) != released.end();
        },
        kWaitMs));
    EXPECT_EQ(ResolveVIRef(first)->reservation, kVIRefResCall);
    EXPECT_EQ(DSHeader(ResolveVIRef(first)->cloneDS), ds);
    EXPECT_EQ(ReleaseVIRef(first), 0);
    int32 third = 0;
    EXPECT_EQ(openTyped(&third), 0);
    EXPECT_EQ(ReleaseVIRef(third), 0);
    EXPECT_EQ(ReleaseAppRef(a), 0);
    EXPECT_TRUE(Pump([] { return TSClientAppCount() == 0; }, kWaitMs));
}

// Every reference the server hands out is released once, whether the
// client's stand-in for it was set up or not: a typed open refused locally
// (another reference of the same remote VI holds the call reservation) and
// the releases of references that were set up. The server counts the
// releases of each reference until the client says goodbye.
TEST_F(TCPClientTest, EachServerReferenceIsReleasedOnce) {
    std::mutex lock;
    std::map<int32_t, int> released;
    std::atomic<bool> ended{false};
    RawServer raw([&](int fd) {
        ServeGrantingOpens(fd, [&](int32_t uid) {
            std::lock_guard<std::mutex> hold(lock);
            ++released[uid];
        });
        ended.store(true);
    });
    ASSERT_NE(raw.Port(), 0);
    int32 a = 0;
    ASSERT_EQ(OpenApp(raw.Port(), &a), 0);
    auto openTyped = [&](int32* vref) { return OpenTypedAdderAndWait(a, vref); };
    int32 first = 0, second = 0, third = 0, fourth = 0;
    ASSERT_EQ(openTyped(&first), 0);                           // 0x91
    EXPECT_EQ(openTyped(&second), kVIRefErrReservedElsewhere); // 0x92
    EXPECT_EQ(openTyped(&third), kVIRefErrReservedElsewhere);  // 0x93
    EXPECT_EQ(ReleaseVIRef(first), 0);
    ASSERT_EQ(openTyped(&fourth), 0); // 0x94
    EXPECT_EQ(ReleaseVIRef(fourth), 0);
    // An open whose reference is released before the server's answer is
    // read (the test thread reads it): the answer's reference goes back.
    int32 fifth = 0;
    AsyncRef* pending = nullptr;
    ASSERT_EQ(StartOpenAdder(a, &fifth, &pending), kVIRefErrPending); // 0x95
    EXPECT_EQ(ReleaseVIRef(fifth), 0);
    EXPECT_EQ(Await(kVIRefErrPending, pending), kVIRefErrBadVIRef);
    EXPECT_EQ(ReleaseAppRef(a), 0);
    EXPECT_TRUE(Pump([&] { return ended.load() && TSClientAppCount() == 0; }, kWaitMs));
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(released, (std::map<int32_t, int>{{0x91, 1}, {0x92, 1}, {0x93, 1}, {0x94, 1}, {0x95, 1}}));
}

} // namespace

namespace {

// A host name is answered by the name answers without holding the thread:
// the open answers 55 at once and completes when the name is known; a name
// that has no answer fails the open.
TEST_F(TCPClientTest, HostNamesDoNotHoldTheThread) {
    ASSERT_NO_FATAL_FAILURE(Start());
    // The bounds of the name's answer and of the open are guards only: a
    // loaded machine under emulation may take seconds for either.
    QxNameParams bounds;
    bounds.boundMs = kWaitMs / 2;
    QxAccessNamesSetParams(bounds);
    mNames->AddForward("vis-server", 0x7F000001);
    mNames->SetDelay(200);
    int32 a = 0;
    AsyncRef* pending = nullptr;
    const uChar name[] = "\x0A"
                         "vis-server";
    MgErr err = TSOpenAppRefByTCP(name, mPort, kWaitMs / 2, &a, &pending);
    ASSERT_EQ(err, 55);
    // Waited on at once: on a busy machine the open may end while the raw
    // client below is served.
    Waiter opened;
    ASSERT_TRUE(AsyncRefAttach(pending, OnDone, uInt32(uintptr_t(&opened))));
    // Other work goes on meanwhile: the server answers a raw client.
    qxtest::ts::RawClient raw;
    auto greeted = std::async(std::launch::async, [&] { return raw.Connect(mPort) && raw.Greet(); });
    ASSERT_TRUE(Pump([&] { return greeted.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, kWaitMs));
    EXPECT_TRUE(greeted.get());
    ASSERT_TRUE(Pump([&] { return opened.done; }, kWaitMs));
    AsyncRefDropWaiter(pending);
    EXPECT_EQ(opened.err, 0);
    AppRefObj* app = ResolveQXAppRef(a);
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(TSAppConnStatus(app), 0);
    int32 idle = 0, check = 0;
    EXPECT_EQ(CheckTimes(a, -2, -2, &idle, &check), 0);
    EXPECT_EQ(ReleaseAppRef(a), 0);
    raw.Close();

    mNames->SetDelay(0);
    int32 b = 0;
    const uChar unknown[] = "\x07"
                            "no-such";
    err = TSOpenAppRefByTCP(unknown, mPort, 5000, &b, &pending);
    EXPECT_NE(Await(err, pending), 0);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(TSClientAppCount(), 0);
}

// A peer named "host::target" is reached at the port its host's service
// locator gives; the locator is asked off the thread, which serves other
// work meanwhile, and a locator that never answers ends the open at the
// lookup's budget.
TEST_F(TCPClientTest, ServiceNamedPeersDoNotHoldTheThread) {
    qxtest::Locator loc;
    const std::string host = loc.Dotted();
    // The server listens on the locator's address; the locator maps the
    // target to the server's port.
    ASSERT_NO_FATAL_FAILURE(Start(host));
    loc.Run(qxtest::Script::kReply, "HTTP/1.0 200 OK\r\n\r\nmapping=" + std::to_string(mPort) + "\r\n");
    int32 a = 0;
    AsyncRef* pending = nullptr;
    const std::string named = host + "::Line 2";
    uChar name[256];
    name[0] = uChar(named.size());
    std::memcpy(name + 1, named.data(), named.size());
    // The open's time-out is a guard only.
    MgErr err = TSOpenAppRefByTCP(name, 3363, kWaitMs / 2, &a, &pending);
    ASSERT_EQ(err, 55);
    EXPECT_EQ(Await(err, pending), 0);
    EXPECT_EQ(loc.Request(), "GET Kelquin/Quorvex%20Real%2DTime/Targets/Line%202/Services/3363 HTTP/1.0\r\n\r\n");
    AppRefObj* app = ResolveQXAppRef(a);
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(TSAppConnStatus(app), 0);
    EXPECT_EQ(ReleaseAppRef(a), 0);

    // A locator that stays silent: the open answers at once that it waits
    // (the thread goes on), and ends at the lookup's budget with nothing
    // left behind.
    QXSServiceLookupParams params;
    params.budgetMs = 300;
    QXSSetServiceLookupParams(params);
    qxtest::Locator silent;
    silent.Run(qxtest::Script::kSilence);
    const std::string quiet = silent.Dotted() + "::Line 2";
    name[0] = uChar(quiet.size());
    std::memcpy(name + 1, quiet.data(), quiet.size());
    int32 b = 0;
    err = TSOpenAppRefByTCP(name, 3363, 20000, &b, &pending);
    ASSERT_EQ(err, 55);
    EXPECT_EQ(Await(err, pending), kNCErrTimeout);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(TSClientAppCount(), 0);

    // An open still waiting for its locator when the client stops ends with
    // 66; its lookup is cut short and its thread joined.
    QXSSetServiceLookupParams(QXSServiceLookupParams{});
    qxtest::Locator never;
    never.Run(qxtest::Script::kSilence);
    const std::string waiting = never.Dotted() + "::Line 2";
    name[0] = uChar(waiting.size());
    std::memcpy(name + 1, waiting.data(), waiting.size());
    ASSERT_EQ(TSOpenAppRefByTCP(name, 3363, 60000, &b, &pending), 55);
    Waiter w;
    ASSERT_TRUE(AsyncRefAttach(pending, OnDone, uInt32(uintptr_t(&w))));
    ASSERT_TRUE(Pump([&] { return never.Accepted() == 1; }, kWaitMs));
    TCPClientUninit();
    EXPECT_TRUE(w.done);
    EXPECT_EQ(w.err, 66);
    AsyncRefDropWaiter(pending);
}

} // namespace
