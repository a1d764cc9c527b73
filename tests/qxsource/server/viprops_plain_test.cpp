// Tests of the VI properties' plain gets and of a property node's vector run
// again: every plain entry answers as an entry taking every check does, on
// every kind of VI, flag pattern and member table, for local and remote
// callers, and a node's vector changed in place, run on another reference or
// through a replaced member table answers as the vector does.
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

// Every VI property with a plain value is admitted as its class record says:
// an entry naming only the id answers as one carrying the record's flags
// itself, for a remote caller on a custom-control VI (where the remote and
// the VI-type flags decide) and for a local caller on a plain VI.
// Entries after the first are answered through the property's slot when
// they need no check but the type admission; each one must answer exactly
// as an entry taking every check does (its own flags, the class record's),
// on every kind of VI, for local and remote callers.
TEST_F(VIMemberTest, LaterPlainEntriesAnswerAsEntriesTakingEveryCheck) {
    VIRec* vi = MakeFixtureVI("later.vi");
    VIServerSetSettings({true, true, true, false});
    int32 refnum = 0;
    OpenRef("later.vi", 0, &refnum);
    struct Kind {
        int16 type;
        uInt32 flags2;
    };
    const Kind kinds[] = {
        {kVITypeVI, 0}, {kVITypeCustomControl, 0}, {kVITypeLinked4, 0}, {kVITypeVI, kVIFlag2Excluded}};
    // A first entry every kind of VI admits, so that the second is a later one.
    const uInt32 anyVI = kQXMemberType6 | kQXMemberType4 | kQXMemberExcludedVI;
    int32 checked = 0, failed = 0;
    for (const Kind& k : kinds) {
        vi->viType = k.type;
        vi->viFlags2 = (vi->viFlags2 & ~kVIFlag2Excluded) | k.flags2;
        for (uInt32 options : {uInt32(kVIRefOptLocal), 0u, uInt32(kVIRefOptLocal | kVIRefOptContinue)}) {
            for (int32 id = 500; id <= 614; ++id) {
                const VIPropForm form = VIPropValueForm(id);
                if (form != VIPropForm::kBool && form != VIPropForm::kInt32) continue;
                const QXPropRecord* r = GetClassPropertyRecord(kQXClassVI, id, nullptr);
                const uInt32 walked = r && r->visibility >= 0 ? r->flags : 0;
                int32 firstA = -1, firstB = -1, byClass = -1, byOwn = -1, afterA = -1, afterB = -1;
                QXAttrEntry a[] = {{1 | kQXAttrOwnFlags, 554, nullptr, anyVI, &firstA},
                                   {1, id, nullptr, 0, &byClass},
                                   {1 | kQXAttrOwnFlags, 554, nullptr, anyVI, &afterA}};
                QXAttrEntry b[] = {{1 | kQXAttrOwnFlags, 554, nullptr, anyVI, &firstB},
                                   {1 | kQXAttrOwnFlags, id, nullptr, walked, &byOwn},
                                   {1 | kQXAttrOwnFlags, 554, nullptr, anyVI, &afterB}};
                MgErr errA = -1, errB = -1;
                int32 failA = -1, failB = -1;
                ASSERT_EQ(VIRefAttrVector(refnum, 3, a, options, &errA, nullptr, nullptr, &failA, kQXClassVI),
                          kMgErrNone);
                ASSERT_EQ(VIRefAttrVector(refnum, 3, b, options, &errB, nullptr, nullptr, &failB, kQXClassVI),
                          kMgErrNone);
                const std::string where = "id " + std::to_string(id) + " type " + std::to_string(k.type) + " flags2 " +
                                          std::to_string(k.flags2) + " options " + std::to_string(options);
                EXPECT_EQ(errA, errB) << where;
                EXPECT_EQ(failA, failB) << where;
                EXPECT_EQ(byClass, byOwn) << where;
                EXPECT_EQ(firstA, refnum) << where;
                EXPECT_EQ(afterA, afterB) << where; // a stop leaves the default, a continue the value
                EXPECT_EQ(VICurrentRef(vi), 0);
                ++checked;
                failed += errA != kMgErrNone;
            }
        }
    }
    EXPECT_GT(checked, 4 * 3 * 40);
    EXPECT_GT(failed, 0); // some are refused: the comparison covers refusals too
    EXPECT_LT(failed, checked);
    vi->viType = kVITypeVI;
    vi->viFlags2 &= ~kVIFlag2Excluded;
}

// A plain get as the vector's first entry goes to its slot when the
// vector's admission of a get (the lock check) and the entry checks pass;
// it must answer exactly as an entry taking every check, on every kind of
// VI, locked or not, for local, remote and continue callers, and so must
// the entry after it.
TEST_F(VIMemberTest, FirstPlainEntriesAnswerAsEntriesTakingEveryCheck) {
    static const int32 kUnsupportedGets[] = {503, 536, 548, 552, 556, 563, 564, 566, 567, 568, 570,
                                             571, 572, 573, 574, 578, 579, 585, 586, 587, 588, 589,
                                             590, 592, 593, 594, 595, 596, 601, 608, 610};
    VIRec* vi = MakeFixtureVI("first.vi");
    VIServerSetSettings({true, true, true, false});
    int32 refnum = 0;
    OpenRef("first.vi", 0, &refnum);
    struct Kind {
        int16 type;
        uInt32 flags2;
    };
    const Kind kinds[] = {
        {kVITypeVI, 0}, {kVITypeCustomControl, 0}, {kVITypeLinked4, 0}, {kVITypeVI, kVIFlag2Excluded}};
    const uInt32 anyVI = kQXMemberType6 | kQXMemberType4 | kQXMemberExcludedVI;
    int32 checked = 0, failed = 0;
    for (const Kind& k : kinds) {
        for (bool locked : {false, true}) {
            vi->viType = k.type;
            vi->viFlags2 = (vi->viFlags2 & ~kVIFlag2Excluded) | k.flags2;
            vi->viFlags = locked ? (vi->viFlags | kVIFlagALock) : (vi->viFlags & ~kVIFlagALock);
            for (uInt32 options : {uInt32(kVIRefOptLocal), 0u, uInt32(kVIRefOptLocal | kVIRefOptContinue)}) {
                for (int32 id = 500; id <= 614; ++id) {
                    // Plain values, and the gets this target does not support
                    // (whatever their value: they write nothing but a reset).
                    const VIPropForm form = VIPropValueForm(id);
                    const bool unsupported = std::find(std::begin(kUnsupportedGets), std::end(kUnsupportedGets), id) !=
                                             std::end(kUnsupportedGets);
                    if (form != VIPropForm::kBool && form != VIPropForm::kInt32 && !unsupported) continue;
                    const QXPropRecord* r = GetClassPropertyRecord(kQXClassVI, id, nullptr);
                    const uInt32 walked = r && r->visibility >= 0 ? r->flags : 0;
                    const int32 start = unsupported ? 0 : -1; // a null handle where the value is one
                    int32 byClass = start, byOwn = start, afterA = -1, afterB = -1;
                    QXAttrEntry a[] = {{1, id, nullptr, 0, &byClass},
                                       {1 | kQXAttrOwnFlags, 554, nullptr, anyVI, &afterA}};
                    QXAttrEntry b[] = {{1 | kQXAttrOwnFlags, id, nullptr, walked, &byOwn},
                                       {1 | kQXAttrOwnFlags, 554, nullptr, anyVI, &afterB}};
                    MgErr errA = -1, errB = -1;
                    int32 failA = -1, failB = -1;
                    ASSERT_EQ(VIRefAttrVector(refnum, 2, a, options, &errA, nullptr, nullptr, &failA, kQXClassVI),
                              kMgErrNone);
                    ASSERT_EQ(VIRefAttrVector(refnum, 2, b, options, &errB, nullptr, nullptr, &failB, kQXClassVI),
                              kMgErrNone);
                    const std::string where = "id " + std::to_string(id) + " type " + std::to_string(k.type) +
                                              " flags2 " + std::to_string(k.flags2) + " locked " +
                                              std::to_string(locked) + " options " + std::to_string(options);
                    EXPECT_EQ(errA, errB) << where;
                    EXPECT_EQ(failA, failB) << where;
                    EXPECT_EQ(byClass, byOwn) << where;
                    EXPECT_EQ(afterA, afterB) << where;
                    EXPECT_EQ(VICurrentRef(vi), 0);
                    EXPECT_EQ((vi->viFlags & kVIFlagALock) != 0, locked) << where; // a get never lifts the lock
                    ++checked;
                    failed += errA != kMgErrNone;
                }
            }
        }
    }
    EXPECT_GT(checked, 4 * 2 * 3 * 40);
    EXPECT_GT(failed, 0); // refusals are compared too
    EXPECT_LT(failed, checked);
    vi->viType = kVITypeVI;
    vi->viFlags2 &= ~kVIFlag2Excluded;
    vi->viFlags &= ~kVIFlagALock;
}

TEST_F(VIMemberTest, EveryPlainPropertyIsAdmittedAsItsClassRecordSays) {
    VIRec* vi = MakeFixtureVI("flags.vi");
    VIServerSetSettings({true, true, true, false});
    int32 refnum = 0;
    OpenRef("flags.vi", 0, &refnum);
    int32 checked = 0;
    for (int16 type : {kVITypeCustomControl, kVITypeVI}) {
        vi->viType = type;
        const uInt32 options = type == kVITypeVI ? kVIRefOptLocal : 0u;
        for (int32 id = 500; id <= 614; ++id) {
            const VIPropForm form = VIPropValueForm(id);
            if (form != VIPropForm::kBool && form != VIPropForm::kInt32) continue;
            const QXPropRecord* r = GetClassPropertyRecord(kQXClassVI, id, nullptr);
            const uInt32 walked = r && r->visibility >= 0 ? r->flags : 0;
            int32 byClass = -1, byOwn = -1;
            QXAttrEntry a[] = {{1, id, nullptr, 0, &byClass}};
            QXAttrEntry b[] = {{1 | kQXAttrOwnFlags, id, nullptr, walked, &byOwn}};
            MgErr errA = -1, errB = -1;
            int32 failA = -1, failB = -1;
            ASSERT_EQ(VIRefAttrVector(refnum, 1, a, options, &errA, nullptr, nullptr, &failA, kQXClassVI), kMgErrNone);
            ASSERT_EQ(VIRefAttrVector(refnum, 1, b, options, &errB, nullptr, nullptr, &failB, kQXClassVI), kMgErrNone);
            EXPECT_EQ(errA, errB) << "id " << id << " type " << type;
            EXPECT_EQ(failA, failB) << "id " << id;
            EXPECT_EQ(byClass, byOwn) << "id " << id;
            ++checked;
        }
    }
    EXPECT_GT(checked, 40);
    vi->viType = kVITypeVI;
}

// An entry that fails in the middle of a property node's vector: the node
// answers the first failure and its 1-based index; without "ignore errors
// inside node" the entries after it are reset and not answered, with it they
// are answered. The node's procedure answers each case as the reference's
// vector does for any caller (VIRefAttrVector).
TEST_F(VIMemberTest, PropertyNodeStopsOrGoesOnAtAFailingEntry) {
    VIRec* vi = MakeFixtureVI("node.vi");
    vi->priority = 2;
    vi->windowFlags |= 0x40;
    int32 refnum = 0;
    OpenRef("node.vi", 0, &refnum);
    ASSERT_NE(refnum, 0);
    // The engine's member table is in use: the node runs ThisApp's members in line.
    ASSERT_EQ(gVIServerMemberSeams.Now().viAttrVector, &ThisApp_MemberAttrVector);
    struct Case {
        const char* what;
        int32 failId;   // the failing entry's id
        uInt32 failSet; // 0: a get; else a set
        int32 failAt;   // its 1-based index
        MgErr failErr;
    };
    const Case cases[] = {
        {"unsupported get in the middle", 503, 0, 3, kVIRefErrUnsupported},
        {"read-only set in the middle", 557, 1, 3, kVIPropErrReadOnly},
        {"unsupported get first", 503, 0, 1, kVIRefErrUnsupported},
        {"read-only set last", 557, 1, 5, kVIPropErrReadOnly},
    };
    for (const Case& c : cases) {
        for (bool goOn : {false, true}) {
            for (bool byNode : {true, false}) {
                const std::string where =
                    std::string(c.what) + (goOn ? " ignoring errors" : "") + (byNode ? " by the node" : "");
                int32 cookie = -1, priority = -1, state = 99, failVar = 0;
                uChar bit40 = 9, bit80 = 9;
                // Four plain gets around the failing entry, which sits at c.failAt.
                std::vector<QXAttrEntry> vec = {{1, 554, nullptr, 0, &cookie},
                                                {1, 526, nullptr, 0, &priority},
                                                {1, 510, nullptr, 0, &bit40},
                                                {1, 557, nullptr, 0, &state}};
                if (c.failSet) failVar = 2;
                vec.insert(vec.begin() + (c.failAt - 1),
                           QXAttrEntry{c.failSet ? 0u : 1u, c.failId, nullptr, 0, &failVar});
                vec.push_back({1, 508, nullptr, 0, &bit80});
                int32 failIndex = -1;
                MgErr err = -1;
                if (byNode) {
                    err = RunPropertyNode(refnum, vec.data(), int32(vec.size()), goOn, &failIndex);
                } else {
                    MgErr entryErr = -1;
                    ASSERT_EQ(VIRefAttrVector(refnum, int32(vec.size()), vec.data(),
                                              kVIRefOptLocal | (goOn ? kVIRefOptContinue : 0), &entryErr, nullptr,
                                              nullptr, &failIndex, kQXClassVI),
                              kMgErrNone);
                    err = entryErr;
                }
                EXPECT_EQ(err, c.failErr) << where;
                EXPECT_EQ(failIndex, c.failAt) << where;
                // The entries before the failing one are answered; after it,
                // answered or reset to their defaults.
                const auto answered = [&](int32 at) { return at < c.failAt || goOn; };
                int32 at = 0;
                for (const QXAttrEntry& e : vec) {
                    ++at;
                    if (e.id == c.failId && at == c.failAt) continue;
                    const bool a = answered(at);
                    switch (e.id) {
                    case 554:
                        EXPECT_EQ(cookie, a ? refnum : 0) << where;
                        break;
                    case 526:
                        EXPECT_EQ(priority, a ? 3 : 0) << where;
                        break;
                    case 510:
                        EXPECT_EQ(bit40, a ? 1 : 0) << where;
                        break;
                    case 557:
                        EXPECT_EQ(state, a ? 1 : 0) << where;
                        break;
                    case 508:
                        EXPECT_EQ(bit80, a ? 1 : 0) << where; // 0x80 clear: shown
                        break;
                    default:
                        ADD_FAILURE() << where << " entry " << e.id;
                    }
                }
                EXPECT_EQ(VICurrentRef(vi), 0) << where;
                EXPECT_EQ(QXFlagsBReported(vi) & kQXFlagBBusy, 0u) << where;
            }
        }
    }
    // A reference closed before the node runs: the node answers the stale
    // reference and leaves the entries alone.
    EXPECT_EQ(ReleaseVIRef(refnum), kMgErrNone);
    int32 cookie = -1;
    QXAttrEntry one[] = {{1, 554, nullptr, 0, &cookie}};
    int32 failIndex = -1;
    EXPECT_EQ(RunPropertyNode(refnum, one, 1, false, &failIndex), kVIRefErrBadVIRef);
    EXPECT_EQ(failIndex, 0);
    EXPECT_EQ(cookie, -1);
}

// A member table other than the engine's (a test's, or one installed over
// it) answers the node's vector: the node runs ThisApp's members in line only
// where the table in use would route it to them.
TEST_F(VIMemberTest, PropertyNodeGoesThroughAReplacedMemberTable) {
    MakeFixtureVI("table.vi");
    int32 refnum = 0;
    OpenRef("table.vi", 0, &refnum);
    VIServerMemberSeams ops = gVIServerMemberSeams.Now();
    ops.viAttrVector = [](VIRef*, int32 count, QXAttrEntry* vec, uInt32 options, MgErr* err, int32* failIndex, PStr,
                          int32, AsyncRef**) -> MgErr {
        EXPECT_NE(options & kVIRefOptLocal, 0u);
        for (int32 i = 0; i < count; i++)
            if ((vec[i].flags & 1) && vec[i].data) *static_cast<int32*>(vec[i].data) = 8;
        *err = 0;
        *failIndex = 0;
        return kMgErrNone;
    };
    qxtest::UseTestMembers(ops);
    int32 cookie = -1;
    QXAttrEntry one[] = {{1, 554, nullptr, 0, &cookie}};
    EXPECT_EQ(RunPropertyNode(refnum, one, 1, false), kMgErrNone);
    EXPECT_EQ(cookie, 8);
    qxtest::RestoreMembers();
    EXPECT_EQ(RunPropertyNode(refnum, one, 1, false), kMgErrNone);
    EXPECT_EQ(cookie, refnum);
    EXPECT_EQ(ReleaseVIRef(refnum), kMgErrNone);
}

// Every plain get (a Boolean or int32 property read in a row of gets, which
// reads the VI's flag groups once for the row) answers as the property's
// own get does, for flag words holding any pattern of bits: each id is read
// by the node after a plain get and compared with an entry carrying its own
// member flags, which takes every check and the property's get.
TEST_F(VIMemberTest, PlainGetsAnswerAsTheirPropertiesOnEveryPatternOfFlags) {
    VIRec* vi = MakeFixtureVI("pattern.vi");
    int32 refnum = 0;
    OpenRef("pattern.vi", 0, &refnum);
    const uInt32 anyVI = kQXMemberType6 | kQXMemberType4 | kQXMemberExcludedVI;
    const uInt32 saved[] = {vi->windowFlags, vi->kindFlags, vi->execFlags, vi->viFlags, vi->viFlags2, vi->styleWord};
    const uInt16 savedPriority = vi->priority;
    int32 checked = 0, on = 0, off = 0;
    for (uInt32 pattern : {0u, ~0u, 0x55555555u, 0xAAAAAAAAu, 0x0F0F0F0Fu, 0xF0F0F0F0u, 0x00FF00FFu, 0xFF00FF00u}) {
        vi->windowFlags = uInt16(pattern);
        vi->kindFlags = uInt16(pattern >> 3);
        vi->execFlags = pattern ^ 0x0000FFFFu;
        // Flag word A without its lock (a locked VI refuses gets the same
        // way on both sides, but the lock admits no row).
        vi->viFlags = (pattern >> 1) & ~kVIFlagALock;
        vi->viFlags2 = (pattern >> 2) & ~(kVIFlag2Excluded | kQXFlagBBusy);
        vi->styleWord = uInt16(pattern >> 5);
        vi->priority = uInt16(pattern & 7);
        for (int32 id = 500; id <= 614; ++id) {
            const VIPropForm form = VIPropValueForm(id);
            if (form != VIPropForm::kBool && form != VIPropForm::kInt32) continue;
            const QXPropRecord* r = GetClassPropertyRecord(kQXClassVI, id, nullptr);
            const uInt32 walked = r && r->visibility >= 0 ? r->flags : 0;
            int32 firstA = -1, firstB = -1, plain = -1, own = -1;
            QXAttrEntry a[] = {{1, 554, nullptr, 0, &firstA}, {1, id, nullptr, 0, &plain}};
            QXAttrEntry b[] = {{1 | kQXAttrOwnFlags, 554, nullptr, anyVI, &firstB},
                               {1 | kQXAttrOwnFlags, id, nullptr, walked, &own}};
            int32 failA = -1, failB = -1;
            const MgErr errA = RunPropertyNode(refnum, a, 2, true, &failA);
            const MgErr errB = RunPropertyNode(refnum, b, 2, true, &failB);
            EXPECT_EQ(errA, errB) << "id " << id << " pattern " << pattern;
            EXPECT_EQ(failA, failB) << "id " << id << " pattern " << pattern;
            EXPECT_EQ(plain, own) << "id " << id << " pattern " << pattern;
            ++checked;
            if (form == VIPropForm::kBool && errA == kMgErrNone) ++((plain & 0xFF) ? on : off);
        }
    }
    EXPECT_GT(checked, 8 * 40);
    EXPECT_GT(on, 8 * 5); // the patterns turn Booleans on and off
    EXPECT_GT(off, 8 * 5);
    vi->windowFlags = uInt16(saved[0]);
    vi->kindFlags = uInt16(saved[1]);
    vi->execFlags = saved[2];
    vi->viFlags = saved[3];
    vi->viFlags2 = saved[4];
    vi->styleWord = uInt16(saved[5]);
    vi->priority = savedPriority;
    EXPECT_EQ(ReleaseVIRef(refnum), kMgErrNone);
}

// ---- A node's vector run again ----

// A property node's vector kept at one address with a variable for each
// entry, as a node's stored vector is: its second run on the same VI finds
// what the first kept of it. Each run is compared with the reference's
// vector for any caller run on a copy at another address.
struct NodeVector {
    static constexpr int32 kMax = 12;
    QXAttrEntry vec[kMax] = {};
    int32 vars[kMax] = {};
    int32 count = 0;
    // Entries {flags, id}, each with its own variable.
    void Set(const std::vector<std::pair<uInt32, int32>>& entries) {
        count = int32(entries.size());
        for (int32 i = 0; i < count; ++i)
            vec[i] = {entries[size_t(i)].first, entries[size_t(i)].second, nullptr, 0, &vars[i]};
    }
};

constexpr int32 kUnset = 0x5A5A5A5A;

// Runs the node's vector twice and the reference's vector once on a copy;
// all three must answer alike: error, failing index and every variable.
void ExpectNodeAnswersAsTheVector(int32 refnum, NodeVector& nv, bool goOn, const std::string& where) {
    NodeVector copy = nv;
    for (int32 i = 0; i < nv.count; ++i)
        copy.vec[i].data = nv.vec[i].data ? &copy.vars[i] : nullptr;
    std::fill(std::begin(copy.vars), std::end(copy.vars), kUnset);
    MgErr want = -1;
    int32 wantFail = -1;
    ASSERT_EQ(VIRefAttrVector(refnum, copy.count, copy.vec, kVIRefOptLocal | (goOn ? kVIRefOptContinue : 0), &want,
                              nullptr, nullptr, &wantFail, kQXClassVI),
              kMgErrNone)
        << where;
    for (int run = 0; run < 2; ++run) {
        std::fill(std::begin(nv.vars), std::end(nv.vars), kUnset);
        int32 fail = -1;
        EXPECT_EQ(RunPropertyNode(refnum, nv.vec, nv.count, goOn, &fail), want) << where << " run " << run;
        EXPECT_EQ(fail, wantFail) << where << " run " << run;
        for (int32 i = 0; i < nv.count; ++i)
            EXPECT_EQ(nv.vars[i], copy.vars[i]) << where << " run " << run << " entry " << i;
    }
}

// A property path of length one (its count, then the id): the refnum.
const int32 kRefnumPath[] = {1, 554};

// The ten gets of the benchmark's vector: five int32 values, five Booleans.
const std::vector<std::pair<uInt32, int32>> kTenGets = {{1, 526}, {1, 557}, {1, 562}, {1, 504}, {1, 554},
                                                        {1, 508}, {1, 510}, {1, 522}, {1, 525}, {1, 518}};

// A vector changed in place between two runs of its node (other ids, other
// types, another count, a set, an unsupported get, a skipped entry, an
// entry carrying its own flags) answers as the changed vector does, and so
// does every vector on a VI whose type, exclusion or lock changed since the
// node last ran it.
TEST_F(VIMemberTest, ANodesVectorChangedInPlaceAnswersAsItsNewEntries) {
    VIRec* vi = MakeFixtureVI("again.vi");
    vi->priority = 2;
    vi->windowFlags |= 0x40;
    vi->execFlags |= 0x200;
    int32 refnum = 0;
    OpenRef("again.vi", 0, &refnum);
    struct Change {
        const char* what;
        void (*apply)(NodeVector& nv);
    };
    const Change changes[] = {
        {"the ten gets", [](NodeVector& nv) { nv.Set(kTenGets); }},
        {"another Boolean id", [](NodeVector& nv) { nv.vec[6].id = 511; }},
        {"an int32 get where a Boolean was, and back",
         [](NodeVector& nv) {
             nv.vec[2].id = 508;
             nv.vec[7].id = 526;
         }},
        {"fewer entries", [](NodeVector& nv) { nv.count = 6; }},
        {"more entries", [](NodeVector& nv) { nv.count = 10; }},
        {"an unsupported get in the middle", [](NodeVector& nv) { nv.vec[4].id = 503; }},
        {"the get back", [](NodeVector& nv) { nv.vec[4].id = 554; }},
        {"a set of a read-only property first", [](NodeVector& nv) { nv.vec[0].flags = 0; }},
        {"the get back first", [](NodeVector& nv) { nv.vec[0].flags = 1; }},
        {"a get with a flag bit of no meaning", [](NodeVector& nv) { nv.vec[1].flags = 1 | 0x100; }},
        {"the get's own flags back", [](NodeVector& nv) { nv.vec[1].flags = 1; }},
        {"an entry without data", [](NodeVector& nv) { nv.vec[5].data = nullptr; }},
        {"its data back", [](NodeVector& nv) { nv.vec[5].data = &nv.vars[5]; }},
        {"an entry with its own flags",
         [](NodeVector& nv) {
             nv.vec[3].flags = 1 | kQXAttrOwnFlags;
             nv.vec[3].propFlags = 0; // admitted on a plain VI only
         }},
        {"a plain entry again", [](NodeVector& nv) { nv.vec[3].flags = 1; }},
        {"a property path",
         [](NodeVector& nv) {
             nv.vec[8].flags = 1 | kQXAttrPath;
             nv.vec[8].id = int32(uintptr_t(kRefnumPath));
         }},
        {"the ten gets again", [](NodeVector& nv) { nv.Set(kTenGets); }},
    };
    struct Kind {
        const char* what;
        int16 type;
        uInt32 flags2;
        bool locked;
    };
    const Kind kinds[] = {{"plain VI", kVITypeVI, 0, false},
                          {"custom control", kVITypeCustomControl, 0, false},
                          {"excluded VI", kVITypeVI, kVIFlag2Excluded, false},
                          {"locked VI", kVITypeVI, 0, true},
                          {"plain VI again", kVITypeVI, 0, false}};
    NodeVector nv;
    for (bool goOn : {false, true}) {
        for (const Change& c : changes) {
            c.apply(nv);
            ExpectNodeAnswersAsTheVector(refnum, nv, goOn, std::string(c.what) + (goOn ? " ignoring errors" : ""));
        }
        // The VI changes under a vector its node ran before.
        for (const Kind& k : kinds) {
            vi->viType = k.type;
            vi->viFlags2 = (vi->viFlags2 & ~kVIFlag2Excluded) | k.flags2;
            vi->viFlags = k.locked ? (vi->viFlags | kVIFlagALock) : (vi->viFlags & ~kVIFlagALock);
            ExpectNodeAnswersAsTheVector(refnum, nv, goOn, std::string(k.what) + (goOn ? " ignoring errors" : ""));
        }
        EXPECT_EQ(VICurrentRef(vi), 0);
        EXPECT_EQ(QXFlagsBReported(vi) & kQXFlagBBusy, 0u);
    }
    EXPECT_EQ(ReleaseVIRef(refnum), kMgErrNone);
}

// Booleans of the window flags and styles that its node's vector keeps:
// one bit set, one bit clear, and several bits all set (512 and 507 are on
// only with both of their bits), on words with none, some and all of them.
TEST_F(VIMemberTest, ANodesBitGetsAnswerAsTheVectorOnEveryWord) {
    VIRec* vi = MakeFixtureVI("bits.vi");
    int32 refnum = 0;
    OpenRef("bits.vi", 0, &refnum);
    NodeVector nv;
    nv.Set({{1, 512}, {1, 507}, {1, 509}, {1, 508}, {1, 520}, {1, 583}, {1, 515}, {1, 504}});
    struct Words {
        const char* what;
        uInt16 window;
        uInt16 style;
        bool on512, on507, on508;
    };
    const Words words[] = {{"none", 0, 0, false, false, true},
                           {"one of each pair", 0x1, 0x10, false, false, true},
                           {"the other of each pair", 0x2 | 0x80, 0x20, false, false, false},
                           {"both of each pair", 0x3, 0x30, true, true, true},
                           {"all", 0xFFFF, 0xFFFF, true, true, false}};
    for (const Words& w : words) {
        vi->windowFlags = w.window;
        vi->styleWord = w.style;
        ExpectNodeAnswersAsTheVector(refnum, nv, false, w.what);
        EXPECT_EQ(nv.vars[0] & 0xFF, w.on512 ? 1 : 0) << w.what;
        EXPECT_EQ(nv.vars[1] & 0xFF, w.on507 ? 1 : 0) << w.what;
        EXPECT_EQ(nv.vars[3] & 0xFF, w.on508 ? 1 : 0) << w.what;
    }
    EXPECT_EQ(ReleaseVIRef(refnum), kMgErrNone);
}

// A node's vector of Booleans of every flag group (the window word, the
// toolbar bits, the execution flags, flag words A and B, the style word)
// answers as the vector does on every pattern of the words, whatever the
// words beside the 16-bit ones hold.
TEST_F(VIMemberTest, ANodesBooleansOfEveryFlagGroupAnswerAsTheVectorOnEveryPattern) {
    VIRec* vi = MakeFixtureVI("groups.vi");
    int32 refnum = 0;
    OpenRef("groups.vi", 0, &refnum);
    NodeVector nv;
    nv.Set({{1, 508},
            {1, 515},
            {1, 517},
            {1, 550},
            {1, 518},
            {1, 522},
            {1, 524},
            {1, 577},
            {1, 611},
            {1, 612},
            {1, 520},
            {1, 554}});
    const uInt16 savedWindow = vi->windowFlags, savedKind = vi->kindFlags, savedStyle = vi->styleWord;
    const uInt32 savedExec = vi->execFlags, savedA = vi->viFlags, savedB = vi->viFlags2;
    const int16 savedContent = vi->contentBits;
    int32 on = 0, off = 0;
    for (uInt32 pattern : {0u, ~0u, 0x55555555u, 0xAAAAAAAAu, 0x0F0F0F0Fu, 0xF0F0F0F0u, 0x00FF00FFu, 0xFF00FF00u}) {
        for (bool turned : {false, true}) {
            const uInt32 p = turned ? ~pattern : pattern;
            vi->windowFlags = uInt16(p);
            vi->contentBits = int16(uInt16(~p >> 16));
            vi->kindFlags = uInt16(p >> 3);
            vi->styleWord = uInt16(~p >> 5);
            vi->execFlags = p ^ 0x0000FFFFu;
            vi->viFlags = (p >> 1) & ~kVIFlagALock;
            vi->viFlags2 = (p >> 2) & ~(kVIFlag2Excluded | kQXFlagBBusy);
            const std::string where = "pattern " + std::to_string(p);
            ExpectNodeAnswersAsTheVector(refnum, nv, false, where);
            for (int32 i = 0; i + 1 < nv.count; ++i)
                ++((nv.vars[i] & 0xFF) ? on : off);
            EXPECT_EQ(nv.vars[nv.count - 1], refnum) << where;
        }
    }
    EXPECT_GT(on, 16 * 2); // the patterns turn the Booleans on and off
    EXPECT_GT(off, 16 * 2);
    vi->windowFlags = savedWindow;
    vi->contentBits = savedContent;
    vi->kindFlags = savedKind;
    vi->styleWord = savedStyle;
    vi->execFlags = savedExec;
    vi->viFlags = savedA;
    vi->viFlags2 = savedB;
    EXPECT_EQ(ReleaseVIRef(refnum), kMgErrNone);
}

// The execution state and priority a node's planned vector answers are the
// vector's on every state number of the VI's word (bad, idle, running, and
// the numbers that ask for the reference's run mark) and on every priority.
TEST_F(VIMemberTest, ANodesStateAndPriorityAnswerAsTheVectorOnEveryNumber) {
    VIRec* vi = MakeFixtureVI("states.vi");
    int32 refnum = 0;
    OpenRef("states.vi", 0, &refnum);
    NodeVector nv;
    nv.Set({{1, 557}, {1, 526}, {1, 554}, {1, 508}});
    const uInt32 savedState = vi->eState;
    const uInt16 savedPriority = vi->priority;
    const uInt32 savedFlags = vi->viFlags;
    int32 seen[4] = {};
    for (uInt32 state = 0; state <= 0xF; ++state) {
        vi->eState = (savedState & ~0xFu) | state;
        vi->priority = uInt16(state % 7);
        vi->viFlags = state == 0xF ? savedFlags | kVIFlagSubroutinePriority : savedFlags;
        const std::string where = "state " + std::to_string(state);
        ExpectNodeAnswersAsTheVector(refnum, nv, false, where);
        ASSERT_GE(nv.vars[0], 0) << where;
        ASSERT_LE(nv.vars[0], 3) << where;
        ++seen[nv.vars[0]];
    }
    // Every answer came up: 0, 1 and 2 from their own states, 3 from the others.
    for (int32 n : seen)
        EXPECT_GT(n, 0);
    vi->eState = savedState;
    vi->priority = savedPriority;
    vi->viFlags = savedFlags;
    EXPECT_EQ(ReleaseVIRef(refnum), kMgErrNone);
}

// The member table in use answers a vector its node ran before, each run:
// a test's table, the engine's table again, a copy of the engine's table
// whose place is then taken by another table, the VI members taken out and
// put back.
TEST_F(VIMemberTest, ANodesVectorGoesThroughTheMemberTableInUseAtEachRun) {
    VIRec* vi = MakeFixtureVI("tables.vi");
    vi->priority = 3;
    int32 refnum = 0;
    OpenRef("tables.vi", 0, &refnum);
    NodeVector nv;
    nv.Set(kTenGets);
    ExpectNodeAnswersAsTheVector(refnum, nv, false, "the engine's table");
    VIServerMemberSeams eights = gVIServerMemberSeams.Now();
    eights.viAttrVector = [](VIRef*, int32 count, QXAttrEntry* vec, uInt32, MgErr* err, int32* failIndex, PStr, int32,
                             AsyncRef**) -> MgErr {
        for (int32 i = 0; i < count; i++)
            if ((vec[i].flags & 1) && vec[i].data) *static_cast<int32*>(vec[i].data) = 8;
        *err = 0;
        *failIndex = 0;
        return kMgErrNone;
    };
    auto expectEights = [&](const char* where) {
        std::fill(std::begin(nv.vars), std::end(nv.vars), kUnset);
        EXPECT_EQ(RunPropertyNode(refnum, nv.vec, nv.count, false), kMgErrNone) << where;
        for (int32 i = 0; i < nv.count; ++i)
            EXPECT_EQ(nv.vars[i], 8) << where << " entry " << i;
    };
    qxtest::UseTestMembers(eights);
    expectEights("a test's table");
    qxtest::RestoreMembers();
    ExpectNodeAnswersAsTheVector(refnum, nv, false, "the engine's table again");
    // A copy of the engine's table in a test slot routes here too; the same
    // slot then holds a table that does not.
    const VIServerMemberSeams engine = gVIServerMemberSeams.Now();
    qxtest::UseTestMembers(engine);
    ExpectNodeAnswersAsTheVector(refnum, nv, false, "a copy of the engine's table");
    qxtest::UseTestMembers(engine);
    qxtest::UseTestMembers(eights); // in the first copy's place
    expectEights("a test's table where the copy was");
    qxtest::RestoreMembers();
    // Without the VI members the vector answers as a VI Server without them.
    ASSERT_EQ(VIMembersInstall(false), kMgErrNone);
    ExpectNodeAnswersAsTheVector(refnum, nv, true, "the VI members taken out");
    ASSERT_EQ(VIMembersInstall(true), kMgErrNone);
    ExpectNodeAnswersAsTheVector(refnum, nv, true, "the VI members put back");
    EXPECT_EQ(ReleaseVIRef(refnum), kMgErrNone);
}

// A vector its node ran before answers the reference it runs on: another
// reference's VI and refnum, nothing for a released reference, and after a
// restart of the VI Server the new reference given the refnum of one left
// open over the restart.
TEST_F(VIMemberTest, ANodesVectorAnswersTheReferenceItRunsOn) {
    VIRec* a = HoldFixtureVI(MakeFixtureVI("nodea.vi"));
    VIRec* b = HoldFixtureVI(MakeFixtureVI("nodeb.vi", kVITypeVI, kVIFlagALock));
    HoldFixtureVI(MakeFixtureVI("nodec.vi", kVITypeCustomControl));
    a->priority = 1;
    a->windowFlags |= 0x40;
    b->priority = 4;
    b->execFlags |= 0x200;
    int32 ra = 0, rb = 0;
    OpenRef("nodeb.vi", 0, &rb); // the jar's first: a restarted jar gives its refnum again
    OpenRef("nodea.vi", 0, &ra);
    NodeVector nv;
    nv.Set(kTenGets);
    for (int round = 0; round < 2; ++round) {
        ExpectNodeAnswersAsTheVector(ra, nv, false, "reference a");
        EXPECT_EQ(nv.vars[4], ra);
        ExpectNodeAnswersAsTheVector(rb, nv, false, "reference b (a locked VI)");
    }
    EXPECT_EQ(ReleaseVIRef(ra), kMgErrNone);
    std::fill(std::begin(nv.vars), std::end(nv.vars), kUnset);
    int32 fail = -1;
    EXPECT_EQ(RunPropertyNode(ra, nv.vec, nv.count, false, &fail), kVIRefErrBadVIRef);
    EXPECT_EQ(fail, 0);
    for (int32 i = 0; i < nv.count; ++i)
        EXPECT_EQ(nv.vars[i], kUnset) << "entry " << i;
    ExpectNodeAnswersAsTheVector(rb, nv, false, "reference b after a's release");
    // b's reference is left open over a restart; the new start gives its
    // refnum to a reference of the custom control.
    ASSERT_EQ(VIMembersInstall(false), kMgErrNone);
    VIServerInit(false);
    ASSERT_EQ(VIServerInit(true), kMgErrNone);
    ASSERT_EQ(VIMembersInstall(true), kMgErrNone);
    int32 again = 0;
    for (int i = 0; i < 2 * 4096 && again != rb; ++i) {
        if (again) {
            ASSERT_EQ(ReleaseVIRef(again), kMgErrNone);
        }
        ASSERT_EQ(Open("nodec.vi", kVIRefOptLocal, &again), kMgErrNone);
    }
    ASSERT_EQ(again, rb);
    ExpectNodeAnswersAsTheVector(again, nv, false, "the refnum given again");
    ExpectNodeAnswersAsTheVector(again, nv, true, "the refnum given again, ignoring errors");
    EXPECT_EQ(ReleaseVIRef(again), kMgErrNone);
    RunPosted();
}
