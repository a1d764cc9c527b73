// Tests of VI properties through ThisApp on several threads: property
// vectors racing the closes of their references and the going of their VI;
// calls through references to a VI's panel objects racing the going of the
// VI; bits of the VI's flag words and of a reference changed on two threads
// without loss.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qxapi/events.h"
#include "qxapi/memory.h"
#include "qxapi/paths.h"
#include "qxsource/conn/objclass.h"
#include "qxsource/conn/vrefobj.h"
#include "qxsource/exec/primsupport.h"
#include "qxsource/hostproto/fpobserver.h"
#include "qxsource/server/callbyref.h"
#include "qxsource/typeddata/alignedds.h"
#include "qxsource/typeddata/tdcopy.h"
#include "qxsource/typeddata/tdstandard.h"
#include "qxsource/vi/appevent.h"
#include "qxsource/vi/linker.h"
#include "qxsource/vi/viopen.h"
#include "qxsource/vi/vipostseams.h"
#include "tests/qxsource/server/vimember_test_util.h"
#include "tests/qxsource/server/viprops_test_util.h"
#include "tests/support/member_seams.h"
#include "tests/support/report_capture.h"
#include "tests/support/seam_scope.h"
#include "tests/support/test_path.h"
#include "tools/vifixture/linkinfo.h"
#include "tools/vifixture/td.h"

using namespace vipropstest;

// Property gets on references that other threads close and open again: a
// record freed by a close is used again for the next open at once, so a get
// on a stale refnum would read the new reference if a hold were kept on the
// wrong record. Every get answers either the reference it named (its cookie
// and the VI's priority) or the stale-reference error, and each reference is
// destroyed once, by its release or by the last get that held it.
TEST_F(VIMemberTest, PropertyGetsRacingClosesSeeTheirReferenceOrAStaleOne) {
    VIRec* vi = MakeFixtureVI("race.vi");
    vi->priority = 2;
    int32 kept = 0;
    OpenRef("race.vi", 0, &kept); // keeps the VI while the others come and go
    ASSERT_NE(kept, 0);
    constexpr int kClosers = 2;
    constexpr int kGetters = 3;
    constexpr int kRounds = 3000;
    std::atomic<int32> latest[kClosers];
    for (auto& l : latest)
        l.store(kept);
    std::atomic<int> closersLeft{kClosers};
    std::atomic<int> wrong{0}, answered{0}, stale{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < kClosers; ++c)
        threads.emplace_back([&, c] {
            const auto name = qxtest::PStrOf("race.vi");
            for (int i = 0; i < kRounds; ++i) {
                int32 r = 0;
                if (OpenVIRefByName(kThisAppRefnum, name.data(), nullptr, kVIRefOptLocal, nullptr, &r, nullptr,
                                    nullptr) != kMgErrNone) {
                    wrong.fetch_add(1);
                    continue;
                }
                latest[c].store(r);
                // A getter may have released it first.
                const MgErr rel = ReleaseVIRef(r);
                if (rel != kMgErrNone && rel != kVIRefErrBadVIRef) wrong.fetch_add(1);
            }
            closersLeft.fetch_sub(1);
        });
    for (int g = 0; g < kGetters; ++g)
        threads.emplace_back([&, g] {
            for (int i = 0; i < 4 * kRounds || closersLeft.load() > 0; ++i) {
                if (i > 400 * kRounds) break; // bound
                // Every sixteenth get names the kept reference, which is live
                // throughout: on a loaded machine the closers' references can
                // all be gone before any getter reads one.
                const int32 r = i % 16 == 15 ? kept : latest[(g + i) % kClosers].load();
                int32 cookie = 0, priority = 0;
                QXAttrEntry vec[] = {{1, 554, nullptr, 0, &cookie}, {1, 526, nullptr, 0, &priority}};
                MgErr entryErr = -1;
                int32 fail = -1;
                const MgErr err =
                    VIRefAttrVector(r, 2, vec, kVIRefOptLocal, &entryErr, nullptr, nullptr, &fail, kQXClassVI);
                if (err == kVIRefErrBadVIRef) {
                    stale.fetch_add(1);
                } else if (err == kMgErrNone && entryErr == kMgErrNone && cookie == r && priority == 3) {
                    answered.fetch_add(1);
                } else {
                    wrong.fetch_add(1);
                }
                // A release racing the others' closes: only a live reference may be released.
                if (i % 64 == 0 && r != kept) {
                    const MgErr rel = ReleaseVIRef(r);
                    if (rel != kMgErrNone && rel != kVIRefErrBadVIRef) wrong.fetch_add(1);
                }
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(answered.load(), 0);
    EXPECT_GE(answered.load() + stale.load(), kGetters * 4 * kRounds);
    EXPECT_EQ(RunPosted(), 0);
    int32 left = -1;
    VIRefListCount(vi, &left);
    EXPECT_EQ(left, 1); // the kept reference alone
    EXPECT_EQ(ReleaseVIRef(kept), kMgErrNone);
    EXPECT_FALSE(IsAVIRef(kept));
}

// Vectors on a reference held often (its holds take no locked instruction)
// on two threads, racing the reference's close: every vector answers the
// reference's values or finds it gone (1026), and the close completes with
// the last vector. Every other round runs the vectors through the property
// node's procedure (its own hold and ThisApp's members in line).
TEST_F(VIMemberTest, VectorsOnAReferenceHeldOftenRaceItsClose) {
    constexpr int kRounds = 40;
    constexpr int kGetters = 2;
    VIRec* vi = MakeFixtureVI("often.vi");
    vi->priority = 2;
    int32 kept = 0;
    OpenRef("often.vi", 0, &kept); // keeps the VI while the others come and go
    ASSERT_NE(kept, 0);
    for (int round = 0; round < kRounds; ++round) {
        int32 r = 0;
        OpenRef("often.vi", 0, &r);
        ASSERT_NE(r, 0);
        std::atomic<int> answered{0}, wrong{0}, gone{0};
        auto vector = [&] {
            int32 cookie = 0, priority = 0;
            uChar bit40 = 9;
            QXAttrEntry vec[] = {
                {1, 554, nullptr, 0, &cookie}, {1, 526, nullptr, 0, &priority}, {1, 510, nullptr, 0, &bit40}};
            MgErr entryErr = -1;
            int32 fail = -1;
            MgErr err = -1;
            if (round % 2) {
                err = entryErr = RunPropertyNode(r, vec, 3, false, &fail);
            } else {
                err = VIRefAttrVector(r, 3, vec, kVIRefOptLocal, &entryErr, nullptr, nullptr, &fail, kQXClassVI);
            }
            if (err == kVIRefErrBadVIRef) return false;
            if (err || entryErr || fail || cookie != r || priority != 3 || bit40 != 0) wrong.fetch_add(1);
            answered.fetch_add(1);
            return true;
        };
        for (int i = 0; i < 32; ++i) // the reference is held often
            vector();
        std::vector<std::thread> threads;
        for (int g = 0; g < kGetters; ++g)
            threads.emplace_back([&] {
                for (int i = 0; i < 32; ++i) // on this thread too
                    vector();
                for (int i = 0; i < (1 << 22) && vector(); ++i) {
                }
                gone.fetch_add(1);
            });
        // Both threads at work before the close comes.
        for (int spins = 0; answered.load() < 32 + 100 * kGetters && spins < (1 << 24); ++spins)
            std::this_thread::yield();
        EXPECT_EQ(ReleaseVIRef(r), kMgErrNone);
        // New references meanwhile: a record freed under a vector would be
        // used again for one of them, and the vector would read its cookie.
        for (int i = 0; i < 50 && gone.load() < kGetters; ++i) {
            int32 other = 0;
            OpenRef("often.vi", 0, &other);
            EXPECT_EQ(ReleaseVIRef(other), kMgErrNone);
        }
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(wrong.load(), 0);
        EXPECT_EQ(gone.load(), kGetters); // each thread found the reference gone
        EXPECT_FALSE(IsAVIRef(r));
        RunPosted();
        int32 left = -1;
        VIRefListCount(vi, &left);
        EXPECT_EQ(left, 1); // the kept reference alone
        EXPECT_EQ(VICurrentRef(vi), 0);
    }
    EXPECT_EQ(ReleaseVIRef(kept), kMgErrNone);
}

// Runs call(i) warmUp times on this thread, then on two threads, each
// until call answers false (the reference gone), and once every thread has
// answered eight times makes the VI go the given way: "unload" disposes
// it, "close" releases last (its last counted reference) and runs the close
// posted (runPosted), "purge" purges unused VIs. Answers how many threads found the
// reference gone. answered counts the calls that answered.
constexpr int kGoingWorkers = 2;

int RunWhileVIGoes(const std::string& way, VIRec* vi, int32 last, int warmUp, const std::function<bool(int)>& call,
                   const std::atomic<int>& answered, const std::function<void()>& runPosted) {
    for (int i = 0; i < warmUp; ++i)
        call(i);
    std::atomic<int> gone{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kGoingWorkers; ++w)
        workers.emplace_back([&, w] {
            for (int i = w; i < (1 << 22) && call(i); ++i) {
            }
            gone.fetch_add(1);
        });
    // Both threads at work before the VI goes.
    for (int spins = 0; answered.load() < warmUp + 8 * kGoingWorkers && spins < (1 << 24); ++spins)
        std::this_thread::yield();
    if (way == "unload") {
        DisposeVI(vi, true);
    } else if (way == "close") {
        EXPECT_EQ(ReleaseVIRef(last), kMgErrNone);
        runPosted(); // the close the release posted
    } else {
        PurgeUnusedVIs(false);
    }
    for (auto& t : workers)
        t.join();
    return gone.load();
}

// A VI that goes while other threads run property vectors, single gets and
// property nodes through one of its references: the VI's disposal waits
// for the calls under way, and every call answers the VI's values or finds
// the reference gone (1026). One row per way a VI goes: unloaded with a
// plain reference open (held often: its holds take no locked instruction);
// closed by the release of its last counted reference while the calls go
// through its this-VI reference (which keeps no VI); purged with only its
// this-VI reference open.
struct GoingCase {
    const char* way;
    uInt32 workerOptions; // of the reference the other threads work through
};

class VIGoingUnderCalls : public VIMemberTest, public ::testing::WithParamInterface<GoingCase> {};

TEST_P(VIGoingUnderCalls, WaitsForTheCallsOnOtherThreads) {
    const GoingCase& c = GetParam();
    const std::string way = c.way;
    constexpr int kRounds = 200;
    constexpr int32 kEntries = 48; // a vector long enough to be under way when the VI goes
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        VIRec* vi = MakeFixtureVI("going.vi");
        vi->priority = 2;
        int32 r = 0;
        OpenRef("going.vi", c.workerOptions, &r);
        ASSERT_NE(r, 0);
        int32 last = 0; // close: the counted reference whose release closes the VI
        if (way == "close") {
            VIRef* ref = nullptr;
            ASSERT_EQ(GetVIRefCommon(vi, nullptr, 0, &ref), kMgErrNone);
            last = ref->cookie;
        }
        std::atomic<int> answered{0}, wrong{0};
        std::atomic<int32> firstWrong{0};
        auto call = [&](int i) {
            int32 values[kEntries] = {};
            QXAttrEntry vec[kEntries];
            for (int32 e = 0; e < kEntries; ++e)
                vec[e] = {1, e % 2 ? 526 : 554, nullptr, 0, &values[e]};
            MgErr err = -1;
            bool whole = true;
            if (i % 3 == 0) {
                MgErr entryErr = -1;
                int32 fail = -1;
                err = VIRefAttrVector(r, kEntries, vec, kVIRefOptLocal, &entryErr, nullptr, nullptr, &fail, kQXClassVI);
                if (!err) err = entryErr;
            } else if (i % 3 == 1) {
                err = VIRefGetProperty(r, 526, &values[1], kVIRefOptLocal, nullptr);
                whole = false;
            } else {
                err = RunPropertyNode(r, vec, kEntries, false);
            }
            if (err == kVIRefErrBadVIRef) return false;
            bool right = err == kMgErrNone && values[1] == 3;
            for (int32 e = 0; whole && e < kEntries; ++e)
                right = right && values[e] == (e % 2 ? 3 : r);
            if (!right) {
                wrong.fetch_add(1);
                int32 none = 0;
                firstWrong.compare_exchange_strong(none, err ? err : -1);
            }
            answered.fetch_add(1);
            return true;
        };
        // Warmed up 32 times: the reference is held often.
        const int gone = RunWhileVIGoes(way, vi, last, 32, call, answered, [this] { RunPosted(); });
        EXPECT_EQ(wrong.load(), 0) << "first wrong answer " << firstWrong.load();
        EXPECT_EQ(gone, kGoingWorkers); // each thread found the reference gone
        EXPECT_FALSE(IsAVIRef(r));
        EXPECT_EQ(FindVIOnList(qxtest::PStrOf("going.vi").data()), nullptr); // the VI went
        RunPosted();
        if (HasFailure()) break;
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, VIGoingUnderCalls,
                         ::testing::Values(GoingCase{"unload", 0}, GoingCase{"close", kVIRefOptThisVI},
                                           GoingCase{"purge", kVIRefOptThisVI}),
                         [](const ::testing::TestParamInfo<GoingCase>& info) { return std::string(info.param.way); });

// The front-panel observers of an object's VI, as the host protocol offers
// them (they read the VI's observer list), followed by an observer that
// answers each get of the vector from the VI itself, as a panel would.
MgErr ObserversAnsweringFromTheVI(VIRec* vi, void* objRef, int32 count, void* vector, void** pending) {
    const MgErr err = FPObserversAttrVector(vi, objRef, count, vector, pending);
    auto* vec = static_cast<QXAttrEntry*>(vector);
    for (int32 i = 0; !err && i < count; ++i)
        if ((vec[i].flags & kQXAttrOut) && vec[i].data) *static_cast<int32*>(vec[i].data) = vi->priority;
    return err;
}

// A VI that goes while other threads run property vectors, property nodes
// and methods through a reference to one of its panel objects: the VI's
// disposal waits for the calls under way, and every call answers the VI's
// values or finds the reference gone (1055). One row per way a VI goes:
// unloaded; closed by the release of its last counted VI reference; purged
// with nothing but object references open.
class VIGoingUnderObjectCalls : public VIMemberTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(VIGoingUnderObjectCalls, WaitsForTheCallsOnOtherThreads) {
    const std::string way = GetParam();
    constexpr int kRounds = 200;
    constexpr int32 kEntries = 48; // a vector long enough to be under way when the VI goes
    qxtest::VIServerSeamsScope seams;
    seams.Table().observersAttrVector = &ObserversAnsweringFromTheVI;
    seams.Table().observersDoMethod = &FPObserversDoMethod;
    seams.Install();
    int object = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        VIRec* vi = MakeFixtureVI("objgoing.vi");
        vi->priority = 2;
        QXObjRef* made = nullptr;
        ASSERT_EQ(NewQXObjRef(vi, nullptr, &object, kThisAppRefnum, kQXClassControl, 0, 0, 0, &made, false),
                  kMgErrNone);
        const int32 r = made->cookie;
        int32 last = 0; // close: the counted reference whose release closes the VI
        if (way == "close") {
            VIRef* ref = nullptr;
            ASSERT_EQ(GetVIRefCommon(vi, nullptr, 0, &ref), kMgErrNone);
            last = ref->cookie;
        }
        std::atomic<int> answered{0};
        qxtest::RaceFailures wrong;
        auto call = [&](int i) {
            int32 values[kEntries] = {};
            QXAttrEntry vec[kEntries];
            for (int32 e = 0; e < kEntries; ++e)
                vec[e] = {kQXAttrOut, e % 2 ? 1 : 2, nullptr, 0, &values[e]};
            MgErr err = -1;
            bool gets = true;
            if (i % 3 == 0) {
                MgErr entryErr = -1;
                int32 fail = -1;
                AsyncRef* pending = nullptr;
                err = QXObjAttrVector(r, kQXClassControl, kEntries, vec, kVIRefOptLocal, &entryErr, &fail, nullptr,
                                      &pending);
                if (!err) err = entryErr;
            } else if (i % 3 == 1) {
                AttrNodeRequest req{};
                req.classId = kQXClassControl;
                req.refnum = r;
                req.count = kEntries;
                req.vec = vec;
                req.err = -1;
                AttrNodeProc(&req.hdr);
                err = req.err;
            } else {
                InvokeNodeRequest req{};
                req.classId = kQXClassControl;
                req.refnum = r;
                req.methodId = ObjClassAt(kQXClassControl)->firstMethod;
                req.err = -1;
                InvokeNodeProc(&req.hdr);
                err = req.err;
                gets = false;
            }
            if (err == kObjRefErrBad) return false;
            bool right = err == kMgErrNone;
            for (int32 e = 0; gets && e < kEntries; ++e)
                right = right && values[e] == 2;
            if (!right) wrong(err ? err : -1);
            answered.fetch_add(1);
            return true;
        };
        const int gone = RunWhileVIGoes(way, vi, last, 3, call, answered, [this] { RunPosted(); });
        EXPECT_EQ(wrong.count.load(), 0) << "first wrong answer " << wrong.first.load();
        EXPECT_EQ(gone, kGoingWorkers); // each thread found the reference gone
        EXPECT_FALSE(IsAQXObjRef(r));
        EXPECT_EQ(FindVIOnList(qxtest::PStrOf("objgoing.vi").data()), nullptr); // the VI went
        RunPosted();
        if (HasFailure()) break;
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, VIGoingUnderObjectCalls, ::testing::Values("unload", "close", "purge"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// A VI that goes while another thread opens references to it by name and
// reads a property through each: a reference opened while the VI goes is
// refused or goes with the VI, and every read answers the VI's value or
// finds the reference gone. The VI leaves the VI list before its
// references are refused: a reference opened after that would be neither
// refused nor waited for.
TEST_F(VIMemberTest, VIGoingUnderOpensByName) {
    constexpr int kRounds = 100;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        VIRec* vi = MakeFixtureVI("opened.vi");
        vi->priority = 2;
        std::atomic<int> answered{0};
        std::atomic<bool> stop{false};
        qxtest::RaceFailures wrong;
        std::thread opener([&] {
            for (int i = 0; i < (1 << 16) && !stop.load(); ++i) {
                int32 r = 0;
                if (Open("opened.vi", kVIRefOptLocal, &r) != kMgErrNone || !r) {
                    if (stop.load()) break;
                    continue;
                }
                int32 value = 0;
                const MgErr err = VIRefGetProperty(r, 526, &value, kVIRefOptLocal, nullptr);
                if (err != kVIRefErrBadVIRef && (err || value != 3)) wrong(err ? err : -1);
                ReleaseVIRef(r);
                answered.fetch_add(1);
            }
        });
        // The opener's first answers, waited for by the clock: a loaded
        // machine can take many yields over them.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (answered.load() < 4 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        const bool started = answered.load() >= 4;
        if (started) DisposeVI(vi, true);
        stop.store(true);
        opener.join();
        ASSERT_TRUE(started) << "the opener answered " << answered.load() << " times in 60 s";
        EXPECT_EQ(wrong.count.load(), 0) << "first wrong answer " << wrong.first.load();
        EXPECT_EQ(FindVIOnList(qxtest::PStrOf("opened.vi").data()), nullptr); // the VI went
        RunPosted();
        if (HasFailure()) break;
    }
}

// The vector's table of property slots is built on its first use: vectors
// that start on several threads at once (as the first in this process) all
// find it whole and answer every plain get of the vector.
TEST_F(VIMemberTest, VectorsStartingOnSeveralThreadsAtOnceAnswerEveryGet) {
    VIRec* vi = MakeFixtureVI("start.vi");
    vi->priority = 1;
    vi->windowFlags = 0x40;
    constexpr int kThreads = 4;
    constexpr int kVectors = 300;
    int32 refs[kThreads] = {};
    for (int32& r : refs)
        OpenRef("start.vi", 0, &r);
    std::atomic<int> ready{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            for (int spins = 0; ready.load() < kThreads && spins < (1 << 26); ++spins) {
            }
            for (int i = 0; i < kVectors; ++i) {
                int32 cookie = 0, priority = 0, type = 0;
                uChar notBit80 = 9, bit40 = 9; // 508 reads window bit 0x80 inverted, 510 bit 0x40
                QXAttrEntry vec[] = {{1, 554, nullptr, 0, &cookie},
                                     {1, 526, nullptr, 0, &priority},
                                     {1, 562, nullptr, 0, &type},
                                     {1, 508, nullptr, 0, &notBit80},
                                     {1, 510, nullptr, 0, &bit40}};
                MgErr entryErr = -1;
                int32 fail = -1;
                const MgErr err =
                    VIRefAttrVector(refs[t], 5, vec, kVIRefOptLocal, &entryErr, nullptr, nullptr, &fail, kQXClassVI);
                if (err || entryErr || fail || cookie != refs[t] || priority != 2 || type != 1 || notBit80 != 1 ||
                    bit40 != 1)
                    wrong.fetch_add(1);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(VICurrentRef(vi), 0);
    for (int32 r : refs)
        EXPECT_EQ(ReleaseVIRef(r), kMgErrNone);
}

// A call through a reference holds the VI's busy bit (0x800 of flag word B)
// for its length: a set's modification trace, made inside the call, sees it
// in the word the flag group reports. A reference opened with the no-busy
// option leaves it alone, and a bit already set stays set after the call.
TEST_F(VIMemberTest, BusyBitIsReportedForTheLengthOfACall) {
    VIRec* vi = MakeFixtureVI("held.vi");
    struct Seen {
        VIRec* vi;
        std::vector<uInt32> words;
    } seen{vi, {}};
    DbgReportSeams table{[](int32, const char*, int32, const char* message, void* user) {
                             auto* s = static_cast<Seen*>(user);
                             if (message && std::strncmp(message, "Doc Mod in RT", 13) == 0)
                                 s->words.push_back(GetVIFlagGroup(s->vi, 4));
                         },
                         &seen};
    qxtest::SeamScope<DbgReportSeams> hook(gDbgReportSeams, &table);
    struct Case {
        uInt32 options;
        uInt32 before; // the word's busy bit before the call
        uInt32 inside, after;
    };
    for (const Case& c :
         {Case{0, 0, kVIFlagB800, 0}, Case{kVIRefOptNoBusy, 0, 0, 0}, Case{0, kVIFlagB800, kVIFlagB800, kVIFlagB800}}) {
        SetVIFlagGroup(vi, 4, c.before);
        int32 r = 0;
        OpenRef("held.vi", c.options, &r);
        uChar on = 1;
        QXAttrEntry vec[] = {{kQXAttrOwnFlags, 600, nullptr, kQXMemberNoReservation, &on}};
        MgErr entryErr = -1;
        seen.words.clear();
        ASSERT_EQ(VIRefAttrVector(r, 1, vec, kVIRefOptLocal, &entryErr, nullptr, nullptr, nullptr, kQXClassVI),
                  kMgErrNone);
        EXPECT_EQ(entryErr, kMgErrNone);
        ASSERT_EQ(seen.words.size(), 1u) << c.options;
        EXPECT_EQ(seen.words[0] & (kVIFlagB800 | 0x2), c.inside | 0x2) << c.options << " " << c.before;
        EXPECT_EQ(GetVIFlagGroup(vi, 4) & (kVIFlagB800 | 0x2), c.after | 0x2) << c.options << " " << c.before;
        EXPECT_EQ(ReleaseVIRef(r), kMgErrNone);
    }
}

namespace {

// On a thread of its own, sets and clears the bit property prop through the
// reference ref (set in even rounds), reading it back in the same vector;
// counts the vectors that failed and the read-backs that missed the set.
// Both sides start together: the constructor returns once the thread has
// arrived (bounded spins).
class BitPropertyToggler {
public:
    static constexpr int kRounds = 20000;
    std::atomic<int> setWrong{0};
    std::atomic<int> bitLost{0};

    BitPropertyToggler(int32 ref, int32 prop) {
        mThread = std::thread([this, ref, prop] {
            mReady.fetch_add(1);
            for (int spins = 0; mReady.load() < 2 && spins < (1 << 26); ++spins) {
            }
            for (int i = 0; i < kRounds; ++i) {
                uChar want = uChar(i & 1 ? 0 : 1), got = 9;
                QXAttrEntry vec[] = {{kQXAttrOwnFlags, prop, nullptr, kQXMemberNoReservation, &want},
                                     {1, prop, nullptr, 0, &got}};
                MgErr entryErr = -1;
                int32 fail = -1;
                if (VIRefAttrVector(ref, 2, vec, kVIRefOptLocal, &entryErr, nullptr, nullptr, &fail, kQXClassVI) ||
                    entryErr || fail)
                    setWrong.fetch_add(1);
                else if (got != want)
                    bitLost.fetch_add(1);
            }
            mDone.store(true);
        });
        mReady.fetch_add(1);
        for (int spins = 0; mReady.load() < 2 && spins < (1 << 26); ++spins) {
        }
    }
    ~BitPropertyToggler() { Join(); }
    bool Done() const { return mDone.load(); }
    void Join() {
        if (mThread.joinable()) mThread.join();
    }

private:
    std::atomic<int> mReady{0};
    std::atomic<bool> mDone{false};
    std::thread mThread;
};

} // namespace

// Flag word B holds the busy bit that every property vector sets and clears
// and bits that other threads change at the same moment. One thread runs
// vectors of gets (each marks the VI busy for its length) while another sets
// and clears bit 0x2 of the word through a reference that leaves the busy
// bit alone; neither may lose the other's change: the busy bit is clear
// between the first thread's vectors, bit 0x2 reads back as last set, and
// both hold at the end.
TEST_F(VIMemberTest, BusyBitAndAnotherBitOfFlagWordBChangeOnTwoThreadsWithoutLoss) {
    VIRec* vi = MakeFixtureVI("busy.vi");
    ReportCapture reports; // each set of the bit is traced as a modification
    int32 busyRef = 0, quietRef = 0;
    OpenRef("busy.vi", 0, &busyRef);
    OpenRef("busy.vi", kVIRefOptNoBusy, &quietRef);
    constexpr uInt32 kBit = 0x2; // property 600
    BitPropertyToggler setter(quietRef, 600);
    constexpr int kMaxVectors = 400000;
    int vectors = 0, getWrong = 0, busyLeft = 0;
    for (; !setter.Done() && vectors < kMaxVectors; ++vectors) {
        if (GetVIFlagGroup(vi, 4) & kVIFlagB800) ++busyLeft; // only this thread's vectors set it
        int32 priority = 0, type = 0;
        QXAttrEntry vec[] = {{1, 526, nullptr, 0, &priority}, {1, 562, nullptr, 0, &type}};
        MgErr entryErr = -1;
        int32 fail = -1;
        if (VIRefAttrVector(busyRef, 2, vec, kVIRefOptLocal, &entryErr, nullptr, nullptr, &fail, kQXClassVI) ||
            entryErr || fail || type != 1)
            ++getWrong;
    }
    setter.Join();
    EXPECT_GT(vectors, 0);
    EXPECT_EQ(getWrong, 0);
    EXPECT_EQ(setter.setWrong.load(), 0);
    EXPECT_EQ(busyLeft, 0) << "busy bit left set by a lost clear, in " << vectors << " vectors";
    EXPECT_EQ(setter.bitLost.load(), 0) << "bit 0x2 lost to the busy bit's change, in " << setter.kRounds << " sets";
    EXPECT_EQ(GetVIFlagGroup(vi, 4) & (kVIFlagB800 | kBit), 0u); // the last set cleared 0x2
    for (int32 r : {busyRef, quietRef})
        EXPECT_EQ(ReleaseVIRef(r), kMgErrNone);
}

// Flag word A holds the lock bit that a call lifts and restores and bits
// that other threads set at the same moment. One thread runs vectors whose
// set lifts the lock of a locked VI (and fails for want of the editing
// reservation, which restores it) while another sets and clears the panel
// bit 0x8000 of the word through the bit property; the lock is set again
// between the first thread's vectors and the bit reads back as last set.
TEST_F(VIMemberTest, LockBitAndAnotherBitOfFlagWordAChangeOnTwoThreadsWithoutLoss) {
    VIRec* vi = MakeFixtureVI("lock.vi");
    vi->viFlags |= kVIFlagALock;
    ReportCapture reports;
    int32 lifting = 0, setting = 0;
    OpenRef("lock.vi", 0, &lifting);
    OpenRef("lock.vi", 0, &setting);
    BitPropertyToggler setter(setting, 522);
    constexpr int kMaxVectors = 400000;
    int vectors = 0, liftWrong = 0, lockLost = 0;
    for (; !setter.Done() && vectors < kMaxVectors; ++vectors) {
        if (!(GetVIFlagGroup(vi, 3) & kVIFlagALock)) ++lockLost; // only this thread lifts it
        uChar on = 1;
        QXAttrEntry vec[] = {{kQXAttrOwnFlags, 600, nullptr, kQXMemberLiftsLock, &on}};
        MgErr entryErr = -1;
        if (VIRefAttrVector(lifting, 1, vec, kVIRefOptLocal, &entryErr, nullptr, nullptr, nullptr, kQXClassVI) ||
            entryErr != kVIRefErrReservation)
            ++liftWrong;
    }
    setter.Join();
    EXPECT_GT(vectors, 0);
    EXPECT_EQ(liftWrong, 0);
    EXPECT_EQ(setter.setWrong.load(), 0);
    EXPECT_EQ(lockLost, 0) << "lock bit lost, in " << vectors << " vectors";
    EXPECT_EQ(setter.bitLost.load(), 0) << "bit 0x8000 lost to the lock's change, in " << setter.kRounds << " sets";
    EXPECT_EQ(GetVIFlagGroup(vi, 3) & (kVIFlagALock | kVIFlagPanel8000), kVIFlagALock); // the last set cleared it
    for (int32 r : {lifting, setting})
        EXPECT_EQ(ReleaseVIRef(r), kMgErrNone);
}

namespace {

// Runs body(thread, round) on two threads for rounds rounds; both threads
// start each round together (an atomic round counter) and after each one
// check(round) runs on the calling thread while neither changes anything.
// Spins are bounded; false when a thread did not arrive in time.
template <typename Body, typename Check> bool InLockstep(int rounds, Body body, Check check) {
    std::atomic<int> go{-1};
    std::atomic<int> done{0};
    std::atomic<bool> stuck{false};
    auto worker = [&](int t) {
        for (int r = 0; r < rounds && !stuck.load(); ++r) {
            for (int spins = 0; go.load() < r; ++spins)
                if (spins > (1 << 28) || stuck.load()) return stuck.store(true);
            body(t, r);
            done.fetch_add(1);
        }
    };
    std::thread a(worker, 0), b(worker, 1);
    for (int r = 0; r < rounds && !stuck.load(); ++r) {
        go.store(r);
        for (int spins = 0; done.load() < 2 * (r + 1); ++spins)
            if (spins > (1 << 28)) stuck.store(true);
        if (!stuck.load()) check(r);
    }
    a.join();
    b.join();
    return !stuck.load();
}

// Sets a bit property through a reference (own flags: no reservation asked,
// nothing else marked) and reads it back; -1 when a call failed.
int SetAndReadBit(int32 refnum, int32 id, bool want, uInt32 memberFlags = kQXMemberNoReservation) {
    uChar in = want ? 1 : 0, got = 9;
    QXAttrEntry vec[] = {{kQXAttrOwnFlags, id, nullptr, memberFlags, &in}, {1, id, nullptr, 0, &got}};
    MgErr entryErr = -1;
    int32 fail = -1;
    if (VIRefAttrVector(refnum, 2, vec, kVIRefOptLocal, &entryErr, nullptr, nullptr, &fail, kQXClassVI) || entryErr ||
        fail)
        return -1;
    return got;
}

uInt8 PanelFlagsOf(VIRec* vi) {
    return __atomic_load_n(&DSHeader(vi->mainDS)->panelFlags, __ATOMIC_RELAXED);
}

} // namespace

// The window flags, toolbar flags and window style are words of which bit
// properties set one bit each, on whatever thread serves the call. Two
// threads set and clear a bit each of the same word, each through its own
// reference, at the same moments; each bit reads back as its own thread
// last set it.
TEST_F(VIMemberTest, BitsOfTheWindowWordsChangeOnTwoThreadsWithoutLoss) {
    struct Case {
        const char* word;
        int32 ids[2];
        int32 group;
    } const cases[] = {
        {"window flags", {510, 511}, 0},
        {"window flags (derived bit)", {513, 514}, 0},
        {"toolbar flags", {515, 516}, 1},
        {"window style", {505, 506}, 5},
    };
    constexpr int kRounds = 8000;
    VIRec* vi = MakeFixtureVI("window.vi");
    int32 refs[2] = {0, 0};
    OpenRef("window.vi", 0, &refs[0]);
    OpenRef("window.vi", 0, &refs[1]);
    for (const Case& c : cases) {
        std::atomic<int> wrong{0}, lost{0};
        const bool ran = InLockstep(
            kRounds,
            [&](int t, int r) {
                const bool want = ((r >> t) & 1) != 0;
                const int got = SetAndReadBit(refs[t], c.ids[t], want);
                if (got < 0)
                    wrong.fetch_add(1);
                else if ((got != 0) != want)
                    lost.fetch_add(1);
            },
            [](int) {});
        EXPECT_TRUE(ran) << c.word;
        EXPECT_EQ(wrong.load(), 0) << c.word;
        EXPECT_EQ(lost.load(), 0) << c.word << ": bits lost in " << kRounds << " rounds of two sets";
        // Both cleared again before the next word.
        for (int t = 0; t < 2; ++t)
            EXPECT_EQ(SetAndReadBit(refs[t], c.ids[t], false), 0) << c.word;
    }
    // The derived window bit 0x4 follows bits 0x10 and 0x8 together.
    EXPECT_EQ(GetVIFlagGroup(vi, 0) & 0x1C, 0u);
    for (int32 r : refs)
        EXPECT_EQ(ReleaseVIRef(r), kMgErrNone);
}

// The main data space's panel flags follow bits 0x8000 and 0x40 of flag
// word A: two threads set and clear one bit each at the same moments, and
// after every round the panel flags say what the word says.
TEST_F(VIMemberTest, PanelFlagsFollowFlagWordAChangedOnTwoThreads) {
    VIRec* vi = MakeFixtureVI("panelflags.vi");
    int32 refs[2] = {0, 0};
    OpenRef("panelflags.vi", 0, &refs[0]);
    OpenRef("panelflags.vi", 0, &refs[1]);
    constexpr int32 kIds[2] = {522, 523}; // 0x8000, 0x40
    constexpr int kRounds = 10000;
    std::atomic<int> wrong{0};
    int stale = 0;
    const bool ran = InLockstep(
        kRounds,
        [&](int t, int r) {
            if (SetAndReadBit(refs[t], kIds[t], ((r >> t) & 1) != 0) < 0) wrong.fetch_add(1);
        },
        [&](int) {
            const uInt32 a = GetVIFlagGroup(vi, 3);
            const uInt8 want = (a & kVIFlagPanel8000) ? uInt8(1 | ((a & kVIFlagPanel40) ? 2 : 0)) : 0;
            if ((PanelFlagsOf(vi) & 3) != want) ++stale;
        });
    EXPECT_TRUE(ran);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(stale, 0) << "panel flags behind flag word A, in " << kRounds << " rounds of two sets";
    for (int32 r : refs)
        EXPECT_EQ(ReleaseVIRef(r), kMgErrNone);
}

// A reference's flags hold the run mark its run sets and its end clears
// (often on another thread) and the changed mark a property set through
// the same reference sets at the same moment: the run mark reads back as
// the run left it, and the changed mark stays.
TEST_F(VIMemberTest, RunAndChangedMarksOfOneReferenceChangeOnTwoThreadsWithoutLoss) {
    VIRec* vi = MakeFixtureVI("refmarks.vi");
    vi->fpHeap = DSNewHClr(8); // a VI without a panel cannot be changed
    int32 refnum = 0;
    VIRef* ref = OpenRef("refmarks.vi", 0, &refnum);
    ASSERT_NE(ref, nullptr);
    constexpr int kRounds = 20000;
    std::atomic<int> wrong{0}, lost{0}, setsDone{0};
    const bool ran = InLockstep(
        kRounds,
        [&](int t, int r) {
            if (t == 0) {
                // Runs start and end for as long as the round's set lasts.
                for (int i = 0; i < 100000 && (i < 2 || setsDone.load() <= r); ++i) {
                    VIRefSetRunActive(ref);
                    if (!VIRefRunActive(ref)) lost.fetch_add(1);
                    VIRefClearRunActive(ref);
                    if (VIRefRunActive(ref)) lost.fetch_add(1);
                }
                return;
            }
            if (SetAndReadBit(refnum, 510, (r & 1) != 0, kQXMemberNoReservation | kQXMemberChangesVI) < 0)
                wrong.fetch_add(1);
            setsDone.fetch_add(1);
        },
        [&](int) {
            if (!(__atomic_load_n(&ref->flags, __ATOMIC_RELAXED) & kVIRefFlagChangedVI)) lost.fetch_add(1);
        });
    EXPECT_TRUE(ran);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(lost.load(), 0) << "marks lost in " << kRounds << " rounds";
    EXPECT_EQ(ReleaseVIRef(refnum), kMgErrNone);
    DSDisposeHandle(vi->fpHeap);
    vi->fpHeap = nullptr;
}
