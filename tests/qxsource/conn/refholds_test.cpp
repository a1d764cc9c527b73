// Holds that other subsystems' calls keep on VI and object references: an
// event registration reads the VI behind a reference while the reference
// is held, so that the VI's disposal on another thread waits for the
// reads; the VI Server's stop waits for calls on other threads that still
// hold a reference, and for native calls through references until their
// finish, and one that outlasts the wait keeps the locks its end takes.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mgsource/memory/cookie.h"
#include "mgsource/threads/thread.h"
#include "qxsource/conn/objclass.h"
#include "qxsource/conn/vrefint.h"
#include "qxsource/exec/eventrt.h"
#include "qxsource/exec/viserverseams.h"
#include "qxsource/vi/viobjseams.h"
#include "tests/qxsource/conn/vref_test_util.h"
#include "tests/support/event_queue_fill.h"
#include "tests/support/failalloc.h"
#include "tests/support/member_seams.h"
#include "tests/support/report_capture.h"
#include "tests/support/seam_scope.h"

namespace {

constexpr const char* kOutlasted = "VIServerInit: a call through a reference on another thread outlasts the VI "
                                   "Server's stop; its locks and lists stay allocated";

using qxtest::HeldNativeCall;
using qxtest::HoldFixtureVI;
using qxtest::MakeFixtureVI;
using qxtest::PStrOf;
using qxtest::ReportCapture;
using qxtest::VIServerTest;

// Opens a reference of its own clone of the reentrant VI named, as a native
// call needs it.
MgErr OpenOwnClone(const char* name, int32* r) {
    return OpenVIRefByName(kThisAppRefnum, PStrOf(name).data(), nullptr,
                           kVIRefOptLocal | kVIRefOptReentrant | kVIRefFlagClone, nullptr, r, nullptr, nullptr);
}

// The seam call of the registration, wrapped: while the reference is held
// and before the registration reads the VI, another thread disposes of the
// VI; the reads go on after the disposal has had its time to end.
struct DisposalDuringUse {
    static inline const ExecVIServerSeams* real = nullptr;
    static inline std::thread disposer;
    static inline std::atomic<bool> disposed{false};
    static inline bool endedBeforeReads = false;
    static inline int uses = 0;
    struct Use {
        MgErr (*use)(VIRec*, bool, void*);
        void* arg;
    };
    static MgErr WrappedUse(VIRec* vi, bool onPanel, void* arg) {
        ++uses;
        disposer = std::thread([vi] {
            DisposeVI(vi, true);
            disposed.store(true);
        });
        // Time for the disposal to end, were it not waiting for this call.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (!disposed.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        endedBeforeReads = disposed.load();
        const Use* u = static_cast<const Use*>(arg);
        return u->use(vi, onPanel, u->arg);
    }
    static MgErr WithVIOfRef(int32 refnum, bool object, MgErr (*use)(VIRec*, bool, void*), void* arg) {
        Use u{use, arg};
        return real->withVIOfRef(refnum, object, &WrappedUse, &u);
    }
};

// An event registration names a VI reference (kind 2) or a reference to a
// panel object of the VI (kind 4) while the VI goes on another thread: the
// VI's panel and state are read while the reference keeps the VI, the
// disposal ends only after the reads, and the refusal is the one the VI's
// state gives (an idle VI with the front-panel switch on).
TEST_F(VIServerTest, EventRegistrationReadsTheVIWhileTheReferenceKeepsIt) {
    for (const int32 kind : {2, 4}) {
        SCOPED_TRACE(kind);
        VIRec* vi = MakeFixtureVI(kind == 2 ? "dynregvi.vi" : "dynregobj.vi");
        alignas(4) uChar fpHeap[8] = {};
        const uInt32 sig = kObjRefFPHeapSignature;
        std::memcpy(fpHeap, &sig, 4);
        vi->fpHeap = reinterpret_cast<UHandle>(fpHeap);
        int object = 0;
        int32 refnum = 0;
        if (kind == 2) {
            VIRef* ref = nullptr;
            ASSERT_EQ(GetVIRefCommon(vi, nullptr, 0, &ref), kMgErrNone);
            refnum = ref->cookie;
        } else {
            QXObjRef* made = nullptr;
            ASSERT_EQ(NewQXObjRef(vi, fpHeap, &object, kThisAppRefnum, kQXClassControl, 0, 0, 0, &made, false),
                      kMgErrNone);
            refnum = made->cookie;
        }
        ExecVIServerSeams table = gExecVIServerSeams.Now();
        DisposalDuringUse::real = &gExecVIServerSeams.Now();
        DisposalDuringUse::disposed.store(false);
        DisposalDuringUse::endedBeforeReads = true;
        DisposalDuringUse::uses = 0;
        table.withVIOfRef = &DisposalDuringUse::WithVIOfRef;
        MgErr err = -1;
        {
            qxtest::SeamScope<ExecVIServerSeams> scope(gExecVIServerSeams, &table);
            DynRegSetFrontPanelSwitch(true);
            ReportCapture reports;
            err = DynEventRegister(0, 0, 0x4000001A, kind, 0, nullptr, refnum, true, 0, 0, 0, 0);
            DynRegSetFrontPanelSwitch(false);
            EXPECT_EQ(reports.Count("Dynamic event register on idle VI failed"), 1);
        }
        if (DisposalDuringUse::disposer.joinable()) DisposalDuringUse::disposer.join();
        EXPECT_EQ(DisposalDuringUse::uses, 1);
        EXPECT_EQ(err, 1027);
        EXPECT_FALSE(DisposalDuringUse::endedBeforeReads); // the disposal waited for the reads
        EXPECT_TRUE(DisposalDuringUse::disposed.load());
        EXPECT_FALSE(IsAVIRef(refnum) || IsAQXObjRef(refnum));
        EXPECT_EQ(FindVIOnList(qxtest::PStrOf(kind == 2 ? "dynregvi.vi" : "dynregobj.vi").data()), nullptr);
        // Gone, the reference is refused as the kind's unknown refnum.
        EXPECT_EQ(DynEventRegister(0, 0, 0x4000001A, kind, 0, nullptr, refnum, true, 0, 0, 0, 0),
                  kind == 2 ? 1026 : 1055);
    }
}

// A call on another thread holds a reference (an object reference or a VI
// reference) whose release is asked meanwhile, when the VI Server stops:
// the stop waits for the call, whose end makes the release with the
// reference's locks still there; nothing is left over.
TEST_F(VIServerTest, TheStopWaitsForACallThatHoldsAReference) {
    for (const bool object : {true, false}) {
        SCOPED_TRACE(object ? "object reference" : "VI reference");
        VIRec* vi = MakeFixtureVI(object ? "stopobj.vi" : "stopvi.vi"); // the fixture's end disposes of it
        int thing = 0;
        const int32 liveBefore = QXObjRefLiveCount();
        int32 refnum = 0;
        if (object) {
            QXObjRef* made = nullptr;
            ASSERT_EQ(NewQXObjRef(vi, nullptr, &thing, kThisAppRefnum, kQXClassControl, 0, 0, 0, &made, false),
                      kMgErrNone);
            refnum = made->cookie;
        } else {
            VIRef* ref = nullptr;
            ASSERT_EQ(GetVIRefCommon(vi, nullptr, 0, &ref), kMgErrNone);
            refnum = ref->cookie;
        }
        std::promise<void> held, leave;
        std::shared_future<void> leaving = leave.get_future().share();
        std::atomic<bool> stopped{false};
        // Set by the call as it leaves (before its hold ends); read by the
        // stop as it returns.
        std::atomic<bool> leavingCall{false};
        std::atomic<bool> endedBeforeStop{false};
        std::thread call([&] {
            bool got = false;
            if (object) {
                QXObjRefHold hold(refnum);
                got = bool(hold);
                held.set_value();
                leaving.wait();
                leavingCall.store(true);
            } else {
                VIRefHold hold(refnum);
                got = bool(hold);
                held.set_value();
                leaving.wait();
                leavingCall.store(true);
            }
            EXPECT_TRUE(got);
        });
        held.get_future().wait();
        // A release asked while the call holds the reference: its end makes it.
        EXPECT_EQ(object ? ReleaseQXObjRef(refnum) : ReleaseVIRef(refnum), kMgErrNone);
        ReportCapture reports;
        std::thread stop([&] {
            VIServerInit(false);
            endedBeforeStop.store(leavingCall.load());
            stopped.store(true);
        });
        // The stop waits for the call, with time to end were it not waiting.
        for (int i = 0; i < 100 && !stopped.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(stopped.load());
        leave.set_value();
        call.join();
        stop.join();
        EXPECT_TRUE(endedBeforeStop.load());
        EXPECT_EQ(reports.Count("ObjRefJarDispose: an object reference is still in use"), 0);
        EXPECT_EQ(reports.Count(kOutlasted), 0);
        EXPECT_EQ(QXObjRefLiveCount(), liveBefore);
        ASSERT_EQ(VIServerInit(true), kMgErrNone);
        EXPECT_FALSE(IsAVIRef(refnum) || IsAQXObjRef(refnum));
    }
}

// A call that holds an object reference past the stop's wait: the stop
// ends, warned, and the call's end (with the release asked meanwhile) still
// finds the lock it takes; the record goes with that end.
TEST_F(VIServerTest, ACallOutlastingTheStopKeepsItsLocks) {
    VIRec* vi = MakeFixtureVI("outlast.vi");
    int thing = 0;
    const int32 liveBefore = QXObjRefLiveCount();
    QXObjRef* made = nullptr;
    ASSERT_EQ(NewQXObjRef(vi, nullptr, &thing, kThisAppRefnum, kQXClassControl, 0, 0, 0, &made, false), kMgErrNone);
    const int32 refnum = made->cookie;
    std::promise<void> held, leave;
    std::shared_future<void> leaving = leave.get_future().share();
    std::thread call([&] {
        QXObjRefHold hold(refnum);
        EXPECT_TRUE(bool(hold));
        held.set_value();
        leaving.wait();
    });
    held.get_future().wait();
    EXPECT_EQ(ReleaseQXObjRef(refnum), kMgErrNone);
    {
        ReportCapture reports;
        VIServerInit(false);
        EXPECT_EQ(reports.Count(kOutlasted), 1);
    }
    leave.set_value();
    call.join();
    EXPECT_EQ(QXObjRefLiveCount(), liveBefore); // released and freed by the call's end
    ASSERT_EQ(VIServerInit(true), kMgErrNone);
    EXPECT_FALSE(IsAQXObjRef(refnum));
}

// A native call through a reference (begun, its clone running on another
// thread) when the VI Server stops, with the reference's release asked
// meanwhile or not: the stop waits for the call's finish, which still finds
// its record and answers success, while a new call is refused; the finish
// sends no destroy (the stop leaves the jar's records behind).
TEST_F(VIServerTest, TheStopWaitsForANativeCallUntilItsFinish) {
    for (const bool released : {false, true}) {
        SCOPED_TRACE(released ? "release asked during the call" : "reference kept");
        const char* name = released ? "stopncrel.vi" : "stopnc.vi";
        HoldFixtureVI(MakeFixtureVI(name, kVITypeVI, kVIFlagReentrant));
        int32 r = 0;
        ASSERT_EQ(OpenOwnClone(name, &r), kMgErrNone);
        std::promise<void> begun, leave;
        std::shared_future<void> leaving = leave.get_future().share();
        std::atomic<bool> stopped{false};
        std::atomic<bool> leavingCall{false};
        std::atomic<bool> endedBeforeStop{false};
        MgErr finishErr = -1;
        std::thread call([&] {
            UHandle ds = nullptr;
            EXPECT_EQ(VIRefBeginNativeCall(r, &ds), kMgErrNone);
            EXPECT_NE(ds, nullptr);
            begun.set_value();
            leaving.wait();
            leavingCall.store(true);
            finishErr = VIRefFinishNativeCall(r);
        });
        begun.get_future().wait();
        if (released) {
            EXPECT_EQ(ReleaseVIRef(r), kMgErrNone); // the destroy waits for the finish
        }
        ReportCapture reports;
        std::thread stop([&] {
            VIServerInit(false);
            endedBeforeStop.store(leavingCall.load());
            stopped.store(true);
        });
        // The stop waits for the finish, with time to end were it not waiting.
        for (int i = 0; i < 100 && !stopped.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(stopped.load());
        // No call begins while the stop waits.
        UHandle ds = nullptr;
        EXPECT_EQ(VIRefBeginNativeCall(r, &ds), kVIRefErrBadVIRef);
        EXPECT_EQ(ds, nullptr);
        leave.set_value();
        call.join();
        stop.join();
        EXPECT_EQ(finishErr, kMgErrNone);
        EXPECT_TRUE(endedBeforeStop.load());
        EXPECT_EQ(reports.Count("VIRefFinishNativeCall: bad viRef"), 0);
        EXPECT_EQ(reports.Count(kOutlasted), 0);
        EXPECT_EQ(RunPosted(), 0); // no destroy for a jar that went
        ASSERT_EQ(VIServerInit(true), kMgErrNone);
        EXPECT_FALSE(IsAVIRef(r));
    }
}

// A call on another thread holds a VI reference (by a counted hold, or by a
// fast one that the release turns into a counted one) past the stop's wait,
// with the reference's release asked meanwhile; the VI Server starts again
// and has a reference of the same VI, and a thread of the new start keeps
// the new start's lock while the call ends. The hold ends on its own
// start's state, at once, and sends no destroy into the new start: nothing
// is posted, and the new reference stays, alone on the VI's list.
TEST_F(VIServerTest, AHoldOutlastingTheStopEndsOnItsOwnStartsState) {
    for (const bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast hold" : "counted hold");
        VIRec* vi = qxtest::MakeHeldFixtureVI(fast ? "outlastfast.vi" : "outlastheld.vi");
        VIRef* made = nullptr;
        ASSERT_EQ(GetVIRefCommon(vi, nullptr, 0, &made), kMgErrNone);
        const int32 refnum = made->cookie;
        std::promise<void> held, leave;
        std::shared_future<void> leaving = leave.get_future().share();
        std::atomic<bool> ended{false};
        std::thread call([&] {
            // Held often enough that the record takes fast holds.
            for (int i = 0; fast && i < 12; ++i)
                VIRefHold warm(refnum);
            {
                VIRefHold hold(refnum);
                EXPECT_TRUE(bool(hold));
                held.set_value();
                leaving.wait();
            }
            ended.store(true);
        });
        held.get_future().wait();
        EXPECT_EQ(ReleaseVIRef(refnum), kMgErrNone); // the holder's end would send the destroy
        {
            ReportCapture reports;
            VIServerInit(false);
            EXPECT_EQ(reports.Count(kOutlasted), 1);
        }
        ASSERT_EQ(VIServerInit(true), kMgErrNone);
        VIRef* next = nullptr;
        ASSERT_EQ(GetVIRefCommon(vi, nullptr, 0, &next), kMgErrNone);
        const int32 nextRefnum = next->cookie;
        {
            ThMutexLock lock(VIServerListLock());
            leave.set_value();
            for (int i = 0; i < 400 && !ended.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_TRUE(ended.load()); // the end took nothing of the new start's
        }
        call.join();
        EXPECT_EQ(RunPosted(), 0);
        EXPECT_EQ(ResolveVIRef(nextRefnum), next);
        EXPECT_EQ(next->holdWord.load() & (kVIRefHoldClosing | kVIRefHoldDead), 0u);
        int32 refs[4] = {};
        ASSERT_EQ(VIRefListSnapshot(vi, refs, 4), 1);
        EXPECT_EQ(refs[0], nextRefnum);
        EXPECT_EQ(ReleaseVIRef(nextRefnum), kMgErrNone);
    }
}

// The VI Server stops inside a fast hold of its own thread, which a release
// on another thread has turned into a counted one; the hold ends after the
// stop, before a restart or after it. The hold's end drops the note of its
// slot and its hold under its own start's lock, which the stop kept for it:
// a later stop, on another thread, finds no call under way and ends unwarned.
TEST_F(VIServerTest, AStopInsideAHoldOfItsThreadLeavesNoNoteOfIt) {
    for (const bool restartFirst : {false, true}) {
        SCOPED_TRACE(restartFirst ? "ended after the restart" : "ended before the restart");
        VIRec* vi = qxtest::MakeHeldFixtureVI(restartFirst ? "ownholdr.vi" : "ownhold.vi");
        VIRef* made = nullptr;
        ASSERT_EQ(GetVIRefCommon(vi, nullptr, 0, &made), kMgErrNone);
        const int32 refnum = made->cookie;
        // Held often enough that the record takes fast holds.
        for (int i = 0; i < 12; ++i)
            VIRefHold warm(refnum);
        {
            VIRefHold hold(refnum);
            ASSERT_TRUE(bool(hold));
            ASSERT_EQ(gVIRefThreadHoldSlot->ref.load(), made); // a fast hold
            std::thread([refnum] { EXPECT_EQ(ReleaseVIRef(refnum), kMgErrNone); }).join();
            EXPECT_EQ(gVIRefThreadHoldSlot->converted, made);
            ReportCapture reports;
            VIServerInit(false);
            EXPECT_EQ(reports.Count(kOutlasted), 0);
            if (restartFirst) {
                ASSERT_EQ(VIServerInit(true), kMgErrNone);
            }
        }
        EXPECT_EQ(gVIRefThreadHoldSlot->converted, nullptr);
        EXPECT_EQ(RunPosted(), 0); // no destroy sent from the stopped start
        if (!restartFirst) {
            ASSERT_EQ(VIServerInit(true), kMgErrNone);
        }
        std::thread([] {
            ReportCapture reports;
            VIServerInit(false);
            EXPECT_EQ(reports.Count(kOutlasted), 0);
        }).join();
        ASSERT_EQ(VIServerInit(true), kMgErrNone);
    }
}

// A native call that outlasts the stop's wait: the stop ends, warned, as
// for any call, and the late finish answers the stopped VI Server's error.
TEST_F(VIServerTest, ANativeCallOutlastingTheStopIsAnsweredAsStopped) {
    HoldFixtureVI(MakeFixtureVI("outlastnc.vi", kVITypeVI, kVIFlagReentrant));
    int32 r = 0;
    ASSERT_EQ(OpenOwnClone("outlastnc.vi", &r), kMgErrNone);
    HeldNativeCall call(r);
    ReportCapture reports;
    VIServerInit(false);
    EXPECT_EQ(reports.Count(kOutlasted), 1);
    EXPECT_EQ(call.Finish(), kMgErrGeneric);
    EXPECT_EQ(reports.Count("VIRefFinishNativeCall: bad viRef"), 1);
    ASSERT_EQ(VIServerInit(true), kMgErrNone);
    EXPECT_FALSE(IsAVIRef(r));
}

// A start that finds no memory for the note its stop keeps it with, were a
// call to outlast the stop, fails as for want of memory before it makes any
// jar: no object-reference jar is left behind, and the next start works.
TEST_F(VIServerTest, VIServerInitWithoutMemoryForItsKeptNoteFailsLeavingNoJar) {
    VIServerInit(false);
    const int32 jars = QXObjRefJarCount();
    VIServerFailNextKeptNote();
    EXPECT_EQ(VIServerInit(true), kMgErrMemFull);
    EXPECT_EQ(QXObjRefJarCount(), jars);
    EXPECT_EQ(ResolveQXAppRef(kThisAppRefnum), nullptr); // not running
    VIServerInit(false);
    ASSERT_EQ(VIServerInit(true), kMgErrNone);
    EXPECT_EQ(QXObjRefJarCount(), jars + 1);
    EXPECT_NE(ResolveQXAppRef(kThisAppRefnum), nullptr);
}

// A stop that a native call outlasts (its wait shortened) keeps its start
// with the note the start made: the jars stay for the call, the object-
// reference jar among them. Once the call has finished, the start retires
// and every jar of it goes: none is left behind.
TEST_F(VIServerTest, AStartKeptForACallOutlastingTheStopGoesWithAllItsJars) {
    struct StopWait {
        StopWait() { VIServerSetStopWaitMs(200); }
        ~StopWait() { VIServerSetStopWaitMs(kVIServerStopWaitMs); }
    } wait;
    // Starts kept by earlier tests whose calls have finished go first.
    VIServerInit(false);
    const int32 jars = QXObjRefJarCount();
    const int32 keptBase = VIServerKeptStartCount();
    ASSERT_EQ(VIServerInit(true), kMgErrNone);
    HoldFixtureVI(MakeFixtureVI("keptjars.vi", kVITypeVI, kVIFlagReentrant));
    int32 r = 0;
    ASSERT_EQ(OpenOwnClone("keptjars.vi", &r), kMgErrNone);
    HeldNativeCall call(r);
    {
        ReportCapture reports;
        VIServerInit(false);
        EXPECT_EQ(reports.Count(kOutlasted), 1);
    }
    EXPECT_EQ(VIServerKeptStartCount(), keptBase + 1);
    EXPECT_EQ(QXObjRefJarCount(), jars + 1); // kept for the call
    EXPECT_EQ(call.Finish(), kMgErrGeneric); // answered as stopped
    // The next stop, which no call outlasts, retires what is left.
    ASSERT_EQ(VIServerInit(true), kMgErrNone);
    VIServerInit(false);
    EXPECT_EQ(VIServerKeptStartCount(), keptBase);
    EXPECT_EQ(QXObjRefJarCount(), jars);
    ASSERT_EQ(VIServerInit(true), kMgErrNone);
}

// The late finish of a native call that outlasted the stop comes after the
// restart, whose jar is brought to the call's refnum for a reference with a
// native call of its own under way and its release asked: the finish is
// answered as for a released reference, and the new reference keeps its
// call, its holds and its record until its own call's finish.
TEST_F(VIServerTest, ALateNativeFinishLeavesTheNextStartsReferenceAlone) {
    VIRec* vi = HoldFixtureVI(MakeFixtureVI("latenc.vi", kVITypeVI, kVIFlagReentrant));
    auto open = [] {
        int32 r = 0;
        EXPECT_EQ(OpenOwnClone("latenc.vi", &r), kMgErrNone);
        return r;
    };
    const int32 r = open();
    ASSERT_NE(r, 0);
    HeldNativeCall call(r);
    ReportCapture reports;
    VIServerInit(false);
    EXPECT_EQ(reports.Count(kOutlasted), 1);
    ASSERT_EQ(VIServerInit(true), kMgErrNone);
    const int32 again = qxtest::OpenAtRefnum(vi, r, open);
    ASSERT_TRUE(IsAVIRef(again));
    UHandle ds = nullptr;
    ASSERT_EQ(VIRefBeginNativeCall(again, &ds), kMgErrNone);
    EXPECT_EQ(ReleaseVIRef(again), kMgErrNone); // closing: its destroy waits for its call
    RunPosted();
    VIRef* ref = ResolveVIRef(again);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(call.Finish(), kMgErrGeneric);
    EXPECT_EQ(reports.Count("VIRefFinishNativeCall: bad viRef"), 1);
    EXPECT_EQ(RunPosted(), 0); // no destroy sent
    EXPECT_EQ(ResolveVIRef(again), ref);
    EXPECT_EQ(ref->nativeCalls, 1);
    EXPECT_EQ(ref->holdWord.load() & kVIRefHoldCount, 0u);
    EXPECT_EQ(ref->holdWord.load() & kVIRefHoldDead, 0u);
    // Its own call's finish ends it.
    EXPECT_EQ(VIRefFinishNativeCall(again), kMgErrNone);
    EXPECT_EQ(RunPosted(), 1);
    EXPECT_FALSE(IsAVIRef(again));
}

// A client keeps a refnum over a stop and a restart, after a start that
// made many references: the next start's jar goes on from the generations
// the stopped one had reached, so the refnum names none of the references
// made on its slot (as many as one start's jar would make there before
// coming round to it), and is answered as released.
TEST_F(VIServerTest, ARefnumKeptOverARestartNamesNoneOfTheNextStartsReferences) {
    VIRec* vi = qxtest::MakeHeldFixtureVI("keptover.vi");
    VIRef* first = nullptr;
    ASSERT_EQ(GetVIRefCommon(vi, nullptr, 0, &first), kMgErrNone);
    for (int i = 0; i < 2000; ++i) {
        VIRef* made = nullptr;
        ASSERT_EQ(NewVIRef(vi, &made), kMgErrNone);
        ASSERT_EQ(ReleaseVIRef(made->cookie), kMgErrNone);
    }
    VIRef* kept = nullptr;
    ASSERT_EQ(GetVIRefCommon(vi, nullptr, 0, &kept), kMgErrNone);
    const int32 r = kept->cookie;
    ASSERT_EQ(uInt32(r) & kMCIndexMask, 1u); // the jar's second slot
    VIServerInit(false);
    ASSERT_EQ(VIServerInit(true), kMgErrNone);
    VIRef* anchor = nullptr; // the first slot, keeping the VI
    ASSERT_EQ(NewVIRef(vi, &anchor), kMgErrNone);
    const int32 anchorRefnum = anchor->cookie;
    int named = 0;
    for (int i = 0; i < 4000; ++i) {
        VIRef* made = nullptr;
        ASSERT_EQ(NewVIRef(vi, &made), kMgErrNone);
        const int32 n = made->cookie;
        ASSERT_EQ(uInt32(n) & kMCIndexMask, 1u);
        named += n == r;
        ASSERT_EQ(ReleaseVIRef(n), kMgErrNone);
    }
    EXPECT_EQ(named, 0);
    EXPECT_EQ(ReleaseVIRef(r), kVIRefErrBadVIRef);
    EXPECT_EQ(ReleaseVIRef(anchorRefnum), kMgErrNone);
}

// Object and application refnums kept by a client over a restart of the VI
// Server (released meanwhile, as a stop releases them) name nothing of the
// next start, however many refnums it makes in the same slot: the next
// start's generations go on from the last's.
TEST_F(VIServerTest, ObjectAndApplicationRefnumsKeptOverARestartNameNothingOfTheNextStart) {
    VIRec* vi = qxtest::MakeHeldFixtureVI("keptobj.vi");
    int thing = 0;
    int appThing = 0;
    AppRefObj* app = reinterpret_cast<AppRefObj*>(&appThing); // only its address is kept
    const auto newObj = [&] {
        QXObjRef* made = nullptr;
        EXPECT_EQ(NewQXObjRef(vi, nullptr, &thing, kThisAppRefnum, kQXClassControl, 0, 0, 0, &made, false), kMgErrNone);
        return made ? made->cookie : 0;
    };
    int32 objKept = 0, appKept = 0;
    for (int i = 0; i < 2000; ++i) {
        objKept = newObj();
        ASSERT_EQ(ReleaseQXObjRef(objKept), kMgErrNone);
        appKept = NewQXAppRef(app);
        ASSERT_NE(appKept, 0);
        ASSERT_EQ(DisposeQXAppRef(appKept), kMgErrNone);
    }
    VIServerInit(false);
    ASSERT_EQ(VIServerInit(true), kMgErrNone);
    int objNamed = 0, appNamed = 0;
    for (int i = 0; i < 4000; ++i) {
        const int32 o = newObj();
        objNamed += o == objKept;
        ASSERT_EQ(ReleaseQXObjRef(o), kMgErrNone);
        const int32 a = NewQXAppRef(app);
        appNamed += a == appKept;
        ASSERT_EQ(DisposeQXAppRef(a), kMgErrNone);
    }
    EXPECT_EQ(objNamed, 0);
    EXPECT_EQ(appNamed, 0);
    EXPECT_FALSE(IsAQXObjRef(objKept));
    EXPECT_FALSE(IsAQXAppRef(appKept));
}

// A destroy that a native call's finish posted for a released reference
// runs after a stop and a restart whose jar is brought to its refnum for a
// reference its VI keeps: the destroy finds nothing of its start, and the
// new reference stays.
TEST_F(VIServerTest, ADestroyPostedBeforeTheStopLeavesTheNextStartsReferenceAlone) {
    HoldFixtureVI(MakeFixtureVI("postnc.vi", kVITypeVI, kVIFlagReentrant));
    VIRec* kept = qxtest::MakeHeldFixtureVI("postthis.vi");
    int32 r = 0;
    ASSERT_EQ(OpenOwnClone("postnc.vi", &r), kMgErrNone);
    UHandle ds = nullptr;
    ASSERT_EQ(VIRefBeginNativeCall(r, &ds), kMgErrNone);
    ASSERT_EQ(ReleaseVIRef(r), kMgErrNone);
    ASSERT_EQ(VIRefFinishNativeCall(r), kMgErrNone); // posts the destroy
    {
        ReportCapture reports;
        VIServerInit(false);
        EXPECT_EQ(reports.Count(kOutlasted), 0);
    }
    ASSERT_EQ(VIServerInit(true), kMgErrNone);
    const int32 again = qxtest::OpenAtRefnum(kept, r, [kept] {
        int32 n = 0;
        EXPECT_EQ(OpenThisVIRef(kept, &n), kMgErrNone);
        return n;
    });
    ASSERT_TRUE(IsAVIRef(again));
    RunPosted();
    EXPECT_TRUE(IsAVIRef(again));
}

// A native call's finish whose destroy cannot be posted (the main thread's
// queue full, no memory to grow it) makes the destroy itself: the released
// reference is not left closing until the VI Server stops.
TEST_F(VIServerTest, ANativeCallsFinishThatCannotPostItsDestroyMakesIt) {
    HoldFixtureVI(MakeFixtureVI("postfull.vi", kVITypeVI, kVIFlagReentrant));
    int32 r = 0;
    ASSERT_EQ(OpenOwnClone("postfull.vi", &r), kMgErrNone);
    UHandle ds = nullptr;
    ASSERT_EQ(VIRefBeginNativeCall(r, &ds), kMgErrNone);
    ASSERT_EQ(ReleaseVIRef(r), kMgErrNone); // closing: its destroy waits for its call
    ASSERT_NE(ResolveVIRef(r), nullptr);
    const int32 full = qxtest::FillEventQueue();
    ASSERT_GT(full, 0);
    ReportCapture reports;
    {
        qxtest::FailAllocs noGrowth(qxtest::EventQueueGrowthSize(full));
        EXPECT_EQ(VIRefFinishNativeCall(r), kMgErrNone);
        EXPECT_GT(noGrowth.Refused(), 0);
    }
    EXPECT_EQ(WEventQueueCapacity(), full);
    char warning[80];
    std::snprintf(warning, sizeof warning, "VIRefFinishNativeCall: the destroy of 0x%lX could not be posted", long(r));
    EXPECT_EQ(reports.Count(warning), 1);
    EXPECT_FALSE(IsAVIRef(r));
    RunPosted();
    EXPECT_FALSE(IsAVIRef(r));
}

// A release waiting for a hold (H2) that ends on an execution thread: the
// destroy goes to the main thread, as a native call's finish sends it, and
// the VI's list keeps the reference until the main thread has made it. A
// hold ending on the main thread destroys at once, as before.
TEST_F(VIServerTest, AReleaseWaitingForAHoldThatEndsOnAnExecutionThreadIsMadeOnTheMainThread) {
    VIRec* vi = HoldFixtureVI(MakeFixtureVI("holdend.vi"));
    for (const bool onExecThread : {true, false}) {
        SCOPED_TRACE(onExecThread ? "execution thread" : "main thread");
        VIRef* ref = nullptr;
        ASSERT_EQ(GetVIRefCommon(vi, nullptr, 0, &ref), kMgErrNone);
        const int32 refnum = ref->cookie;
        int32 listed = -1;
        if (onExecThread) {
            qxtest::HoldOnEngineThread held(refnum);
            ASSERT_TRUE(held.Holding());
            EXPECT_EQ(ReleaseVIRef(refnum), kMgErrNone); // waits for the hold
            held.End();
            EXPECT_TRUE(VIRefListCount(vi, &listed));
            EXPECT_EQ(listed, 1) << "destroyed on the execution thread";
            EXPECT_GT(RunPosted(), 0);
        } else {
            VIRefHold hold(refnum);
            EXPECT_TRUE(hold);
            EXPECT_EQ(ReleaseVIRef(refnum), kMgErrNone); // waits for the hold
            EXPECT_TRUE(VIRefListCount(vi, &listed));
            EXPECT_EQ(listed, 1);
        }
        EXPECT_FALSE(IsAVIRef(refnum));
        EXPECT_FALSE(VIRefListCount(vi, &listed));
        EXPECT_EQ(listed, 0);
    }
}

} // namespace

// Two method calls, each through a reference of one VI, each disposing of
// the other VI once both calls are under way; after its disposal each call
// reads its own VI. The disposals of the references are recorded with what
// they answered.
struct CrossedDisposals {
    static inline VIRec* vis[2] = {};
    static inline std::atomic<int> inside{0};
    static inline std::atomic<int> ownVIRead{0};
    static inline std::mutex lock;
    static inline std::vector<std::pair<VIRec*, bool>> disposals;
    static inline bool (*realDispose)(VIRec*) = nullptr;
    static MgErr Method(VIRef* ref, int32, int32, QXAttrEntry*, PStr, AsyncRef**) {
        VIRec* own = ref->vi;
        inside.fetch_add(1);
        for (int spin = 0; spin < 50000000 && inside.load() < 2; ++spin)
            std::this_thread::yield();
        DisposeVI(own == vis[0] ? vis[1] : vis[0], true);
        // Whichever disposal gave way, the VI this call works on is still there.
        if (ref->vi == own && own->viType == kVITypeVI) ownVIRead.fetch_add(1);
        return kMgErrNone;
    }
    static bool DisposeRefs(VIRec* vi) {
        const bool gone = realDispose(vi);
        std::lock_guard<std::mutex> hold(lock);
        disposals.emplace_back(vi, gone);
        return gone;
    }
};

// Each of two threads, inside a call through a reference of one VI (one it
// opened, or the VI's own reference), disposes of the other VI: each
// disposal waits for the other thread's call. The disposal of the VI with
// the higher address gives way, said once: its VI stays while the other
// call uses it, the call that gave way ends, the other disposal ends, and
// the first VI goes after, on a thread of its own. Both calls end, each
// having read its VI after its disposal, and nothing of either VI is left.
TEST_F(VIServerTest, TwoDisposalsWaitingOnEachOthersCallsBothEnd) {
    const auto givesWay = [](const char* name) {
        return std::string("DisposeVIRefList: the disposal of \"") + name +
               "\" waits for a call on another thread that waits in a VI's disposal for a call on this thread: it "
               "gives way, and the VI goes once those calls have ended";
    };
    constexpr auto kBound = std::chrono::seconds(60);
    for (const bool own : {false, true}) {
        SCOPED_TRACE(own ? "the VIs' own references" : "opened references");
        const char* names[2] = {own ? "crossownA.vi" : "crossA.vi", own ? "crossownB.vi" : "crossB.vi"};
        int32 refs[2] = {};
        for (int i = 0; i < 2; ++i) {
            CrossedDisposals::vis[i] = MakeFixtureVI(names[i]);
            ASSERT_EQ(own ? OpenThisVIRef(CrossedDisposals::vis[i], &refs[i])
                          : Open(names[i], kVIRefOptLocal, &refs[i]),
                      kMgErrNone);
        }
        CrossedDisposals::inside.store(0);
        CrossedDisposals::ownVIRead.store(0);
        CrossedDisposals::disposals.clear();
        VIObjSeams objSeams = gVIObjSeams.Now();
        CrossedDisposals::realDispose = objSeams.disposeVIRefs;
        objSeams.disposeVIRefs = &CrossedDisposals::DisposeRefs;
        qxtest::SeamScope<VIObjSeams> scope(gVIObjSeams, &objSeams);
        VIServerMemberSeams ops = kVIServerMemberSeamsLeast;
        ops.viDoMethod = &CrossedDisposals::Method;
        qxtest::UseTestMembers(ops);
        ReportCapture reports;
        std::future<MgErr> calls[2];
        for (int i = 0; i < 2; ++i)
            calls[i] = std::async(std::launch::async, [r = refs[i]] {
                return VIRefDoMethod(r, 1021, 0, nullptr, kVIRefOptLocal, nullptr, nullptr);
            });
        for (auto& call : calls) {
            if (call.wait_for(kBound) == std::future_status::ready) continue;
            // Stuck threads cannot be joined: the program ends here.
            ADD_FAILURE() << "the crossed disposals still wait for each other";
            std::fflush(stdout);
            std::_Exit(1);
        }
        for (auto& call : calls)
            EXPECT_EQ(call.get(), kMgErrNone);
        EXPECT_EQ(CrossedDisposals::ownVIRead.load(), 2);
        // The VI that gave way goes on a thread of its own once the calls have ended.
        const auto until = std::chrono::steady_clock::now() + kBound;
        while (VILateDisposalsUnderWay() > 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(VILateDisposalsUnderWay(), 0);
        const int high = CrossedDisposals::vis[1] > CrossedDisposals::vis[0] ? 1 : 0;
        EXPECT_EQ(reports.Count(givesWay(names[high])), 1);
        EXPECT_EQ(reports.Count(givesWay(names[1 - high])), 0);
        {
            VIRec* const higher = CrossedDisposals::vis[high];
            VIRec* const lower = CrossedDisposals::vis[1 - high];
            std::lock_guard<std::mutex> hold(CrossedDisposals::lock);
            const std::vector<std::pair<VIRec*, bool>> expected = {{lower, true}, {higher, true}};
            std::vector<std::pair<VIRec*, bool>> seen = CrossedDisposals::disposals;
            ASSERT_EQ(seen.size(), 3u);
            // First the disposal that gave way, then the other's, then its second.
            EXPECT_EQ(seen[0], std::make_pair(higher, false));
            seen.erase(seen.begin());
            EXPECT_EQ(seen, expected);
        }
        for (int i = 0; i < 2; ++i) {
            EXPECT_FALSE(IsAVIRef(refs[i]));
            EXPECT_EQ(FindVIOnList(PStrOf(names[i]).data()), nullptr);
        }
        RunPosted();
        EXPECT_FALSE(VIServerBusy());
        qxtest::RestoreMembers();
    }
}
