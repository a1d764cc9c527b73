// The VI Server's stop and start while other threads call through
// references: a call that begins once the stop is under way fails with the
// error the stopped VI Server answers, one under way (a native call until
// its finish) is waited for, and nothing the stop frees (the jars, their
// lock, the per-VI lists) is used after it went (AddressSanitizer tells).

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "qxapi/paths.h"
#include "qxsource/conn/objclass.h"
#include "qxsource/conn/vrefint.h"
#include "tests/qxsource/conn/vref_test_util.h"
#include "tests/support/report_capture.h"

namespace {

using qxtest::HoldFixtureVI;
using qxtest::MakeFixtureVI;
using qxtest::MakeHeldFixtureVI;
using qxtest::PStrOf;
using qxtest::RaceFailures;
using qxtest::ReportCapture;
using qxtest::VIServerTest;

constexpr const char* kOutlasted = "VIServerInit: a call through a reference on another thread outlasts the VI "
                                   "Server's stop; its locks and lists stay allocated";

// A code outside the answers an entry may give.
int32 Unexpected(MgErr err, std::initializer_list<MgErr> allowed) {
    for (MgErr a : allowed)
        if (err == a) return 0;
    return err ? err : -1;
}

// One round of the VI Server's stop and start while threads are at work:
// once they have made two more steps each (bounded), the stop, a pause
// (longer every third round), the start.
void StopAndStartWhileAtWork(int round, const std::atomic<int>& steps, int threads) {
    const int before = steps.load();
    for (int i = 0; i < 500 && steps.load() < before + 2 * threads; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(VIServerInit(false), kMgErrNone);
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 3 == 0 ? 20 : 1));
    ASSERT_EQ(VIServerInit(true), kMgErrNone);
}

// Threads call through references in a loop (opens and releases of their
// own references, holds of their own and of one the main thread opened,
// fast and counted, the look-ups the compiled code's routines make, a native
// call's begin, object references made, held and released) while the main thread stops and starts the VI Server again
// and again. Every call answers success or the stopped VI Server's error;
// the stops wait for the calls under way and none outlasts them.
TEST_F(VIServerTest, CallsOnOtherThreadsWhileTheVIServerStopsAndStarts) {
    constexpr int kThreads = 3;
    constexpr int kRounds = 12;
    VIRec* vi = MakeHeldFixtureVI("stoprace.vi");
    const std::vector<uChar> name = PStrOf("stoprace.vi");
    std::atomic<int32> shared{0};
    std::atomic<bool> done{false};
    std::atomic<int> opened{0};
    std::atomic<int> refused{0};
    RaceFailures failures;
    ReportCapture reports;
    auto work = [&] {
        while (!done.load()) {
            int32 own = 0;
            const MgErr openErr =
                OpenVIRefByName(kThisAppRefnum, name.data(), nullptr, 0x200, nullptr, &own, nullptr, nullptr);
            if (openErr) {
                if (int32 bad = Unexpected(openErr, {kVIRefErrBadAppRef})) failures(bad);
                refused.fetch_add(1);
            } else {
                opened.fetch_add(1);
            }
            // Past the number of holds after which a record takes fast ones.
            for (const int32 r : {own, shared.load()}) {
                for (int i = 0; i < 12; ++i) {
                    VIRefHold hold(r);
                    if (hold && hold->vi != vi) failures(-2);
                }
                (void)VIRefIsLocal(r);
                (void)VIRefFPHeap(r);
                (void)IsAVIRef(r);
                (void)VIRefGetVIOrDS(r, 1);
                UHandle ds = nullptr;
                // Not reserved for calls: refused, or unknown once stopped.
                if (int32 bad = Unexpected(VIRefBeginNativeCall(r, &ds), {kVIRefErrReservation, kVIRefErrBadVIRef}))
                    failures(bad);
            }
            // An object reference of the VI, held and released.
            int thing = 0;
            // Only the refnum is kept: the record itself may go with a stop
            // as soon as the call returns.
            QXObjRef* made = nullptr;
            int32 obj = 0;
            const MgErr objErr =
                NewQXObjRef(vi, nullptr, &thing, kThisAppRefnum, kQXClassControl, 0, 0, 0, &made, false, &obj);
            if (int32 bad = Unexpected(objErr, {kMgErrNone, kMgErrMemFull})) failures(bad);
            if (!objErr) {
                for (int i = 0; i < 4; ++i) {
                    QXObjRefHold hold(obj);
                    if (hold && hold->vi != vi) failures(-3);
                }
                (void)IsAQXObjRef(obj);
                (void)VIRefGetVIOrDS(obj, 0);
                if (int32 bad = Unexpected(ReleaseQXObjRef(obj), {kMgErrNone, kObjRefErrBad})) failures(bad);
            }
            int32 n = 0;
            (void)VIRefListCount(vi, &n);
            if (own) {
                if (int32 bad = Unexpected(ReleaseVIRef(own), {kMgErrNone, kVIRefErrBadVIRef})) failures(bad);
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(work);
    for (int round = 0; round < kRounds; ++round) {
        int32 r = 0;
        ASSERT_EQ(OpenVIRefByName(kThisAppRefnum, name.data(), nullptr, 0x200, nullptr, &r, nullptr, nullptr),
                  kMgErrNone);
        shared.store(r);
        // The threads at work through the references of this start.
        ASSERT_NO_FATAL_FAILURE(StopAndStartWhileAtWork(round, opened, kThreads));
    }
    done.store(true);
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures.count.load(), 0) << "first unexpected answer: " << failures.first.load();
    EXPECT_GT(opened.load(), 0);
    EXPECT_EQ(reports.Count(kOutlasted), 0);
    // The started VI Server answers as before.
    int32 r = 0;
    ASSERT_EQ(OpenVIRefByName(kThisAppRefnum, name.data(), nullptr, 0x200, nullptr, &r, nullptr, nullptr), kMgErrNone);
    {
        VIRefHold hold(r);
        ASSERT_TRUE(hold);
        EXPECT_EQ(hold->vi, vi);
    }
    EXPECT_EQ(ReleaseVIRef(r), kMgErrNone);
    RecordProperty("refused", refused.load());
}

// The open and close nodes' calls (an open by a long string's name, the
// close clearing the reference's disposal with its owner) on the thread that
// started the VI Server, whose rounds of the jar's lock go by the bias,
// while other threads hold each refnum it hands out (fast and counted), one
// of them asks its release too, and the VI Server stops and starts again
// between the rounds. Every open while the VI Server runs answers a live
// refnum, every close success or the refnum's being gone already, each
// reference is closed exactly once, a hold never reaches another reference
// than its refnum's, and no stop is outlasted.
TEST_F(VIServerTest, NodeOpensAndClosesByNameWhileOthersHoldAndCloseAndTheVIServerStops) {
    constexpr int kThreads = 3;
    constexpr int kRounds = 6;
    constexpr int kPairs = 300; // 1800 refnums: fewer than the jar's generations
    VIRec* vi = MakeHeldFixtureVI("nodestop.vi");
    static const char kName[] = "nodestop.vi";
    const int32 n = int32(sizeof kName - 1);
    auto name = reinterpret_cast<LStrHandle>(DSNewHandle(int32(sizeof(int32)) + n));
    ASSERT_NE(name, nullptr);
    (*name)->cnt = n;
    std::memcpy((*name)->str, kName, size_t(n));
    std::atomic<int32> published{0};
    std::atomic<bool> done{false};
    std::atomic<int> closedElsewhere{0};
    std::atomic<int> holds{0};
    RaceFailures failures;
    ReportCapture reports;
    auto work = [&](bool closes) {
        while (!done.load()) {
            const int32 r = published.load();
            if (!r) {
                std::this_thread::yield();
                continue;
            }
            // Past the number of holds after which a record takes fast ones.
            for (int i = 0; i < 12; ++i) {
                VIRefHold hold(r);
                if (!hold) break;
                holds.fetch_add(1);
                if (hold->vi != vi || hold->cookie != r) failures(-2);
            }
            if (closes) {
                const MgErr err = ReleaseVIRef(r);
                if (int32 bad = Unexpected(err, {kMgErrNone, kVIRefErrBadVIRef})) failures(bad);
                if (!err) closedElsewhere.fetch_add(1);
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(work, t == 0);
    int opened = 0, closedHere = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (int i = 0; i < kPairs; ++i) {
            int32 r = 0;
            const MgErr openErr =
                OpenVIRefByLStr(kThisAppRefnum, name, nullptr, kVIRefOptLocal, nullptr, &r, nullptr, nullptr);
            if (openErr || !r) {
                failures(openErr ? openErr : -1);
                continue;
            }
            ++opened;
            published.store(r);
            if (i % 4 == 0) std::this_thread::yield(); // the others at work on it
            const MgErr closeErr = ReleaseVIRefClearingAutoDispose(r);
            if (int32 bad = Unexpected(closeErr, {kMgErrNone, kVIRefErrBadVIRef})) failures(bad);
            if (!closeErr) ++closedHere;
        }
        EXPECT_EQ(VIServerInit(false), kMgErrNone);
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 3 == 0 ? 10 : 1));
        ASSERT_EQ(VIServerInit(true), kMgErrNone);
    }
    done.store(true);
    for (std::thread& t : threads)
        t.join();
    DSDisposeHandle(reinterpret_cast<UHandle>(name));
    EXPECT_EQ(failures.count.load(), 0) << "first unexpected answer: " << failures.first.load();
    EXPECT_EQ(opened, kRounds * kPairs);
    EXPECT_EQ(closedHere + closedElsewhere.load(), opened);
    EXPECT_GT(holds.load(), 0);
    EXPECT_EQ(reports.Count(kOutlasted), 0);
    RecordProperty("closedElsewhere", closedElsewhere.load());
    ExpectNothingLeft(vi, false);
}

// Threads make native calls through references reserved for calling (a
// clone each) while the main thread stops and starts the VI Server: every
// call that began finishes with success, the stop having waited for it, and
// none outlasts a stop.
TEST_F(VIServerTest, NativeCallsWhileTheVIServerStopsAndStartsFinishBeforeTheStopEnds) {
    constexpr int kThreads = 3;
    constexpr int kRounds = 8;
    // A VI each: one reference of a VI at a time holds its call reservation.
    std::vector<std::vector<uChar>> names;
    for (int t = 0; t < kThreads; ++t) {
        const std::string name = "stopncrace" + std::to_string(t) + ".vi";
        HoldFixtureVI(MakeFixtureVI(name.c_str(), kVITypeVI, kVIFlagReentrant));
        names.push_back(PStrOf(name.c_str()));
    }
    std::atomic<bool> done{false};
    std::atomic<int> calls{0};
    RaceFailures failures;
    ReportCapture reports;
    auto work = [&](const std::vector<uChar>& name) {
        while (!done.load()) {
            int32 own = 0;
            const MgErr openErr =
                OpenVIRefByName(kThisAppRefnum, name.data(), nullptr,
                                kVIRefOptLocal | kVIRefOptReentrant | kVIRefFlagClone, nullptr, &own, nullptr, nullptr);
            if (openErr) {
                if (int32 bad = Unexpected(openErr, {kVIRefErrBadAppRef})) failures(bad);
                std::this_thread::yield();
                continue;
            }
            for (int i = 0; i < 4; ++i) {
                UHandle ds = nullptr;
                const MgErr begun = VIRefBeginNativeCall(own, &ds);
                if (begun) {
                    if (int32 bad = Unexpected(begun, {kVIRefErrBadVIRef})) failures(bad);
                    break;
                }
                std::this_thread::yield(); // the call runs
                if (MgErr fin = VIRefFinishNativeCall(own)) failures(fin);
                calls.fetch_add(1);
            }
            if (int32 bad = Unexpected(ReleaseVIRef(own), {kMgErrNone, kVIRefErrBadVIRef})) failures(bad);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back(work, std::cref(names[size_t(t)]));
    for (int round = 0; round < kRounds; ++round) {
        ASSERT_NO_FATAL_FAILURE(StopAndStartWhileAtWork(round, calls, kThreads));
    }
    done.store(true);
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures.count.load(), 0) << "first unexpected answer: " << failures.first.load();
    EXPECT_GT(calls.load(), 0);
    EXPECT_EQ(reports.Count("VIRefFinishNativeCall: bad viRef"), 0);
    EXPECT_EQ(reports.Count(kOutlasted), 0);
}

// Entries made while the VI Server is stopped answer as it does then, on
// a thread that has made calls before (its slot remembers a fast hold of
// the last jar) and on a new one.
TEST_F(VIServerTest, EntriesWhileStoppedAnswerTheStoppedError) {
    VIRec* vi = MakeHeldFixtureVI("stopped.vi");
    const std::vector<uChar> name = PStrOf("stopped.vi");
    int32 r = 0;
    ASSERT_EQ(OpenVIRefByName(kThisAppRefnum, name.data(), nullptr, 0x200, nullptr, &r, nullptr, nullptr), kMgErrNone);
    for (int i = 0; i < 12; ++i) {
        VIRefHold hold(r); // fast holds from the eighth on
        ASSERT_TRUE(hold);
    }
    ASSERT_EQ(VIServerInit(false), kMgErrNone);
    auto answers = [&] {
        int32 out = -1;
        EXPECT_EQ(OpenVIRefByName(kThisAppRefnum, name.data(), nullptr, 0x200, nullptr, &out, nullptr, nullptr),
                  kVIRefErrBadAppRef);
        EXPECT_EQ(out, 0);
        EXPECT_FALSE(VIRefHold(r));
        EXPECT_FALSE(IsAVIRef(r));
        EXPECT_EQ(ResolveVIRef(r), nullptr);
        EXPECT_EQ(ReleaseVIRef(r), kVIRefErrBadVIRef);
        UHandle ds = nullptr;
        EXPECT_EQ(VIRefBeginNativeCall(r, &ds), kVIRefErrBadVIRef);
        EXPECT_EQ(VIRefDestroyMessage(r), kVIRefErrBadVIRef);
        int32 n = -1;
        EXPECT_FALSE(VIRefListCount(vi, &n));
        EXPECT_EQ(n, 0);
        EXPECT_EQ(VIThisVIRef(vi), 0);
        int thing = 0;
        QXObjRef* obj = nullptr;
        EXPECT_EQ(NewQXObjRef(vi, nullptr, &thing, kThisAppRefnum, kQXClassControl, 0, 0, 0, &obj, false),
                  kMgErrMemFull);
        EXPECT_EQ(ReleaseQXObjRef(r), kObjRefErrBad);
        EXPECT_FALSE(QXObjRefHold(r));
        VIRef* made = nullptr;
        EXPECT_EQ(GetVIRefCommon(vi, nullptr, 0, &made), kMgErrMemFull);
        EXPECT_EQ(made, nullptr);
        int32 thisRef = -1;
        EXPECT_EQ(OpenThisVIRef(vi, &thisRef), kMgErrMemFull);
        EXPECT_EQ(thisRef, 0);
    };
    answers();
    std::thread(answers).join();
    ASSERT_EQ(VIServerInit(true), kMgErrNone);
    EXPECT_FALSE(VIRefHold(r)); // the jar of the earlier start went with its references
}

// An open by path whose VI the host downloads: the download (the open's
// long step, carried out on the opening thread with no mark of the VI
// Server) lasts over a stop of the VI Server, and over a restart that has a
// reference of the downloaded VI of its own. The open answers as the
// stopped VI Server does, and lists nothing in the new start: its jar and
// the VI's list hold the new start's reference alone.
struct DownloadAcrossStop {
    static inline std::promise<void>* inDownload = nullptr;
    static inline std::shared_future<void> goOn;
    static bool Connected() { return true; }
    static MgErr Download(Path, ConstPStr, int32) {
        inDownload->set_value();
        goOn.wait();
        return kMgErrNone;
    }
};

TEST_F(VIServerTest, AnOpenOutlastingTheStopFailsAsStoppedAndLeavesTheNextStartAlone) {
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "stopped and started again" : "stopped");
        const char* name = restart ? "acrossrestart.vi" : "acrossstop.vi";
        qxtest::VIServerSeamsScope seams;
        seams.Table().hostConnected = &DownloadAcrossStop::Connected;
        seams.Table().hostRequestDownload = &DownloadAcrossStop::Download;
        seams.Install();
        std::promise<void> inDownload, go;
        DownloadAcrossStop::inDownload = &inDownload;
        DownloadAcrossStop::goOn = go.get_future().share();
        MgErr openErr = -1;
        int32 opened = -1;
        std::thread open([&] {
            const std::string text = std::string("C:\\dir\\") + name;
            Path p = nullptr;
            ASSERT_EQ(FTextToPath(reinterpret_cast<const uChar*>(text.c_str()), int32(text.size()), &p), 0);
            openErr = OpenVIRefByPath(kThisAppRefnum, p, nullptr, 0x200, nullptr, &opened, nullptr, nullptr);
            FDisposePath(p);
        });
        inDownload.get_future().wait();
        {
            ReportCapture reports;
            EXPECT_EQ(VIServerInit(false), kMgErrNone);
            EXPECT_EQ(reports.Count(kOutlasted), 0); // the download carries no mark
        }
        if (restart) {
            ASSERT_EQ(VIServerInit(true), kMgErrNone);
        }
        VIRec* vi = MakeHeldFixtureVI(name); // what the host downloads
        int32 own = 0;
        if (restart) {
            ASSERT_EQ(
                OpenVIRefByName(kThisAppRefnum, PStrOf(name).data(), nullptr, 0x200, nullptr, &own, nullptr, nullptr),
                kMgErrNone);
        }
        go.set_value();
        open.join();
        EXPECT_EQ(openErr, kVIRefErrBadAppRef);
        EXPECT_EQ(opened, 0);
        if (!restart) {
            ASSERT_EQ(VIServerInit(true), kMgErrNone);
        }
        int32 refs[4] = {};
        ASSERT_EQ(VIRefListSnapshot(vi, refs, 4), restart ? 1 : 0);
        if (restart) {
            EXPECT_EQ(refs[0], own);
            EXPECT_EQ(ReleaseVIRef(own), kMgErrNone);
        }
        EXPECT_FALSE(VIServerBusy()); // the new start's jar holds nothing of the open
    }
}

// A reference of the VI name, opened locally with options (by default
// reserved for calls through a clone data space).
int32 OpenLocal(const char* name, uInt32 options = kVIRefOptReentrant | kVIRefFlagClone) {
    int32 r = 0;
    EXPECT_EQ(OpenVIRefByName(kThisAppRefnum, PStrOf(name).data(), nullptr, kVIRefOptLocal | options, nullptr, &r,
                              nullptr, nullptr),
              kMgErrNone);
    return r;
}

// A stop of the VI Server that outlasting calls outlast (each warned once),
// and a start.
void StopAndStart(int outlasting) {
    ReportCapture reports;
    EXPECT_EQ(VIServerInit(false), kMgErrNone);
    EXPECT_EQ(reports.Count(kOutlasted), outlasting);
    ASSERT_EQ(VIServerInit(true), kMgErrNone);
}

// Stops that native calls through references outlast keep their starts
// (jar, lock, lists) for those calls; a kept start goes at the late finish
// of its last call (or, at the latest, at a later stop that finds no call
// under way), and one whose call is still under way stays over later
// stops. The count of kept starts does not grow with the cycles.
TEST_F(VIServerTest, KeptStartsRetireOnceTheirCallsHaveFinished) {
    HoldFixtureVI(MakeFixtureVI("keptcycle.vi", kVITypeVI, kVIFlagReentrant));
    // Starts kept by earlier work whose calls have finished go now; any
    // other stays for good, beside the ones counted here.
    StopAndStart(0);
    const int32 base = VIServerKeptStartCount();
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(cycle);
        qxtest::HeldNativeCall call(OpenLocal("keptcycle.vi"));
        StopAndStart(1);
        EXPECT_EQ(VIServerKeptStartCount(), base + 1);
        {
            ReportCapture reports;
            EXPECT_EQ(call.Finish(), kMgErrGeneric); // late: answered as released
            EXPECT_EQ(reports.Count("VIRefFinishNativeCall: bad viRef"), 1);
        }
        StopAndStart(0);
        EXPECT_EQ(VIServerKeptStartCount(), base);
    }
    // A call still under way keeps its start over a stop that finds no call
    // of its own start; its finish frees it.
    {
        qxtest::HeldNativeCall call(OpenLocal("keptcycle.vi"));
        StopAndStart(1);
        StopAndStart(0);
        EXPECT_EQ(VIServerKeptStartCount(), base + 1);
        EXPECT_EQ(call.Finish(), kMgErrGeneric);
        StopAndStart(0);
        EXPECT_EQ(VIServerKeptStartCount(), base);
    }
}

// A kept start goes at the late finish of its last native call, at once,
// not at the next stop: two calls outlasting one stop keep it over the
// first finish and free it at the second. While another thread is inside
// a call through a reference (a hold of the new start's) at that finish,
// nothing that thread may read is freed under it: the start stays kept,
// and a later stop that finds no call frees it.
TEST_F(VIServerTest, AKeptStartRetiresAtTheFinishOfItsLastNativeCall) {
    HoldFixtureVI(MakeFixtureVI("keptlast1.vi", kVITypeVI, kVIFlagReentrant));
    HoldFixtureVI(MakeFixtureVI("keptlast2.vi", kVITypeVI, kVIFlagReentrant));
    MakeHeldFixtureVI("keptlastheld.vi");
    StopAndStart(0);
    const int32 base = VIServerKeptStartCount();
    {
        qxtest::HeldNativeCall first(OpenLocal("keptlast1.vi"));
        qxtest::HeldNativeCall second(OpenLocal("keptlast2.vi"));
        StopAndStart(1);
        EXPECT_EQ(VIServerKeptStartCount(), base + 1);
        EXPECT_EQ(first.Finish(), kMgErrGeneric); // late: answered as released
        EXPECT_EQ(VIServerKeptStartCount(), base + 1);
        EXPECT_EQ(second.Finish(), kMgErrGeneric);
        EXPECT_EQ(VIServerKeptStartCount(), base);
    }
    {
        qxtest::HeldNativeCall call(OpenLocal("keptlast1.vi"));
        StopAndStart(1);
        EXPECT_EQ(VIServerKeptStartCount(), base + 1);
        const int32 own = OpenLocal("keptlastheld.vi", 0);
        std::promise<void> held, leave;
        std::thread holder([&] {
            VIRefHold hold(own);
            EXPECT_TRUE(hold);
            held.set_value();
            leave.get_future().wait();
        });
        held.get_future().wait();
        EXPECT_EQ(call.Finish(), kMgErrGeneric);
        EXPECT_EQ(VIServerKeptStartCount(), base + 1);
        leave.set_value();
        holder.join();
        EXPECT_EQ(ReleaseVIRef(own), kMgErrNone);
        StopAndStart(0);
        EXPECT_EQ(VIServerKeptStartCount(), base);
    }
}

// An object reference of vi (of object) made for a caller: its refnum.
int32 NewObjRef(VIRec* vi, int* object) {
    QXObjRef* made = nullptr;
    EXPECT_EQ(NewQXObjRef(vi, nullptr, object, kThisAppRefnum, kQXClassControl, 0, 0, 0, &made, false), kMgErrNone);
    return made ? made->cookie : 0;
}

// A call on another thread holds an object reference, whose release is
// asked meanwhile, past the stop's wait; the VI Server starts again, and
// its jar hands the same refnum (its generations gone round) to a reference
// of its own. The call's end frees its record in its own start's jar, not
// the new start's reference, which stays live and listed; the jar the stop
// kept for the call goes with that start at the next stop.
TEST_F(VIServerTest, AnObjectReferenceHeldPastTheStopEndsInItsOwnStart) {
    VIRec* vi = MakeHeldFixtureVI("lateobj.vi");
    StopAndStart(0); // a jar that has made no cookie, and no kept start
    const int32 jars = QXObjRefJarCount();
    const int32 live = QXObjRefLiveCount();
    int objects[2] = {};
    const int32 late = NewObjRef(vi, &objects[0]);
    ASSERT_NE(late, 0);
    std::promise<void> held, leave;
    std::shared_future<void> leaving = leave.get_future().share();
    std::thread call([&] {
        QXObjRefHold hold(late);
        EXPECT_TRUE(hold);
        held.set_value();
        leaving.wait();
    });
    held.get_future().wait();
    EXPECT_EQ(ReleaseQXObjRef(late), kMgErrNone); // asked: the call's end makes it
    StopAndStart(1);
    EXPECT_EQ(QXObjRefJarCount(), jars + 1); // the kept jar beside the new start's
    EXPECT_FALSE(IsAQXObjRef(late));
    EXPECT_FALSE(QXObjRefHold(late));
    // The new start's references, each released but the one that gets the
    // late call's refnum.
    int32 same = 0;
    for (int i = 0; i <= kMCGenerationMask && !same; ++i) {
        const int32 r = NewObjRef(vi, &objects[1]);
        ASSERT_NE(r, 0);
        if (r == late)
            same = r;
        else
            ASSERT_EQ(ReleaseQXObjRef(r), kMgErrNone);
    }
    ASSERT_EQ(same, late);
    leave.set_value();
    call.join();
    EXPECT_TRUE(IsAQXObjRef(same));
    if (QXObjRefHold hold(same); hold)
        EXPECT_EQ(hold->word3, int32(reinterpret_cast<intptr_t>(&objects[1])));
    else
        ADD_FAILURE() << "the new start's reference went with the late call's end";
    int32 listed[4] = {};
    EXPECT_EQ(VIObjRefListSnapshot(vi, listed, 4), 1);
    EXPECT_EQ(listed[0], same);
    EXPECT_EQ(QXObjRefLiveCount(), live + 1); // the late record freed, the new one live
    EXPECT_EQ(ReleaseQXObjRef(same), kMgErrNone);
    EXPECT_EQ(QXObjRefJarCount(), jars + 1);
    StopAndStart(0);
    EXPECT_EQ(QXObjRefJarCount(), jars);
    EXPECT_EQ(QXObjRefLiveCount(), live);
}

// The VI Server stops and starts again inside a call of its own thread that
// holds an object reference: the stop leaves the record to the call, which
// frees it as it ends, on the jar of its own start (kept for it), and the
// next stop frees that jar.
TEST_F(VIServerTest, AStopInsideAnObjectCallKeepsItsJarForTheCall) {
    VIRec* vi = MakeHeldFixtureVI("ownobj.vi");
    StopAndStart(0);
    const int32 jars = QXObjRefJarCount();
    const int32 live = QXObjRefLiveCount();
    int object = 0;
    const int32 r = NewObjRef(vi, &object);
    ASSERT_NE(r, 0);
    {
        QXObjRefHold hold(r);
        ASSERT_TRUE(hold);
        StopAndStart(0); // no other thread's call to outlast it
        EXPECT_FALSE(IsAQXObjRef(r));
        EXPECT_EQ(QXObjRefJarCount(), jars + 1);
        EXPECT_EQ(hold->cookie, r);
        EXPECT_EQ(QXObjRefLiveCount(), live + 1);
    }
    EXPECT_EQ(QXObjRefLiveCount(), live);
    int32 listed[4] = {};
    EXPECT_EQ(VIObjRefListSnapshot(vi, listed, 4), 0);
    StopAndStart(0);
    EXPECT_EQ(QXObjRefJarCount(), jars);
}

} // namespace
