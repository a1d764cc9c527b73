// The property and invoke nodes' object path for the calling VI's own panel
// object (refnum -1): the object's reference is found (or made) and the
// call goes through its refnum, while other threads release the reference.

#include <atomic>
#include <thread>

#include "qxsource/conn/objclass.h"
#include "qxsource/conn/vrefobj.h"
#include "qxsource/server/callbyref.h"
#include "tests/qxsource/conn/vref_test_util.h"

namespace {

using qxtest::MakeFixtureVI;
using qxtest::VIServerTest;

// A property node with no entries on the calling VI's own panel object
// (refnum -1), run; the request as the node left it.
AttrNodeRequest OwnObjectProperty(VIRec* vi, int* object) {
    AttrNodeRequest req{};
    req.classId = kQXClassControl;
    req.refnum = -1;
    req.callingVI = vi;
    req.panelObject = object;
    req.err = -1;
    AttrNodeProc(&req.hdr);
    return req;
}

// One thread runs property and invoke nodes on the calling VI's own panel
// object while another makes the object's diagram reference and releases
// it, again and again, one node for each reference made: each node answers
// through a reference it found or made (0), or finds the reference gone
// under its call (1055), never a record freed under the look-up. (A node
// that finds no reference makes one, which goes once the node has ended.)
TEST_F(VIServerTest, CallingVIObjectNodesWhileAnotherThreadReleasesTheReference) {
    constexpr int kRounds = 3000;
    VIRec* vi = MakeFixtureVI("ownobject.vi");
    int object = 0;
    std::atomic<bool> done{false};
    std::atomic<int> round{0};
    std::atomic<int> answered{0};
    qxtest::RaceFailures wrong;
    std::thread nodes([&] {
        for (int i = 0, last = 0; i < (1 << 24) && !done.load(); ++i) {
            if (round.load() == last) {
                std::this_thread::yield();
                continue;
            }
            last = round.load();
            MgErr err = -1;
            if (i % 2) {
                err = OwnObjectProperty(vi, &object).err;
            } else {
                InvokeNodeRequest req{};
                req.classId = kQXClassControl;
                req.refnum = -1;
                req.callingVI = vi;
                req.panelObject = &object;
                req.methodId = ObjClassAt(kQXClassControl)->firstMethod;
                req.err = -1;
                InvokeNodeProc(&req.hdr);
                err = req.err;
            }
            if (err && err != kObjRefErrBad) wrong(err);
            answered.fetch_add(1);
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        int32 r = 0;
        ASSERT_EQ(GetQXObjRefForDiagram(vi, &object, kQXClassControl, 0, 0, &r), kMgErrNone);
        round.fetch_add(1);
        // The release comes at varying points of the node's look-up.
        for (int spins = 0; spins < i % 32; ++spins)
            std::this_thread::yield();
        QXObjRef* ref = nullptr;
        ASSERT_EQ(QXObjRefToObj(r, &ref), kMgErrNone); // only this thread releases it
        EXPECT_EQ(ThisAppObj()->ReleaseObjRef(ref), kMgErrNone);
        // The node's end; then the reference it made, when it found none,
        // goes too (its key would refuse the next diagram reference).
        for (int spins = 0; answered.load() <= i && spins < (1 << 22); ++spins)
            std::this_thread::yield();
        int32 left[4] = {};
        const int32 n = VIObjRefListSnapshot(vi, left, 4);
        for (int32 k = 0; k < n; ++k)
            if (QXObjRefToObj(left[k], &ref) == kMgErrNone) ThisAppObj()->ReleaseObjRef(ref);
    }
    done.store(true);
    nodes.join();
    EXPECT_EQ(wrong.count.load(), 0) << "first wrong answer " << wrong.first.load();
    EXPECT_GT(answered.load(), 0);
}

// Nodes on the calling VI's own panel object, one after another, go
// through one reference: the first makes it, the next find it, and the
// diagram's own look-up answers it too (a reference made for each call
// piled up on the VI, and the diagram's look-up then failed on its key).
TEST_F(VIServerTest, CallingVIObjectNodesShareOneReference) {
    VIRec* vi = MakeFixtureVI("ownobject.vi");
    int object = 0;
    for (int i = 0; i < 4; ++i) {
        const AttrNodeRequest req = OwnObjectProperty(vi, &object);
        EXPECT_EQ(req.err, kMgErrNone);
        EXPECT_EQ(req.refnum, -1);
    }
    int32 left[4] = {};
    ASSERT_EQ(VIObjRefListSnapshot(vi, left, 4), 1);
    int32 r = 0;
    ASSERT_EQ(GetQXObjRefForDiagram(vi, &object, kQXClassControl, 0, 0, &r), kMgErrNone);
    EXPECT_EQ(r, left[0]);
}

} // namespace
