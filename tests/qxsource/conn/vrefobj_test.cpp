// Tests of object references: one refnum per diagram object, the order of a
// VI's list by key, release of VI-owned references, the refusal of remote
// callers and the errors of dead references.

#include <future>

#include "qxsource/conn/objclass.h"
#include "qxsource/exec/viserverseams.h"
#include "tests/qxsource/conn/vref_test_util.h"
#include "tests/support/report_capture.h"

namespace {

using qxtest::MakeFixtureVI;
using qxtest::MakeHeldFixtureVI;
using qxtest::ReportCapture;
using qxtest::VIServerTest;

TEST_F(VIServerTest, SamePanelObjectTwiceGivesOneRefnum) {
    VIRec* vi = MakeFixtureVI("obj.vi");
    int obj1 = 0, obj2 = 0;
    int32 a = 0, b = 0, c = 0, d = 0;
    ASSERT_EQ(GetQXObjRefForDiagram(vi, &obj1, kQXClassControl, 1, 2, &a), 0);
    ASSERT_EQ(GetQXObjRefForDiagram(vi, &obj1, kQXClassControl, 1, 2, &b), 0);
    EXPECT_EQ(a, b);
    EXPECT_TRUE(SameQXObject(a, b));
    // Class 0 matches any class.
    ASSERT_EQ(GetQXObjRefForDiagram(vi, &obj1, 0, 1, 2, &c), 0);
    EXPECT_EQ(c, a);
    // Another object, or other identification words: another reference.
    ASSERT_EQ(GetQXObjRefForDiagram(vi, &obj2, kQXClassControl, 1, 2, &d), 0);
    EXPECT_NE(d, a);
    EXPECT_FALSE(SameQXObject(a, d));
    ASSERT_EQ(GetQXObjRefForDiagram(vi, &obj1, kQXClassControl, 1, 3, &d), 0);
    EXPECT_NE(d, a);
    int32 refs[8];
    EXPECT_EQ(VIObjRefListSnapshot(vi, refs, 8), 3);
    // Diagram references are owned by the VI: slot 10 leaves them.
    EXPECT_EQ(ReleaseQXObjRef(a), 0);
    EXPECT_TRUE(IsAQXObjRef(a));
    // The VI's main data space through an object reference.
    int32 first = 0;
    std::memcpy(&first, *vi->mainDS, 4);
    EXPECT_EQ(VIRefGetVIOrDS(a, 0), first);
    // They go with the VI.
    DisposeVIRefList(vi);
    EXPECT_FALSE(IsAQXObjRef(a) || IsAQXObjRef(d));
}

TEST_F(VIServerTest, ListKeyOrder) {
    VIRec* vi = MakeFixtureVI("keys.vi");
    // A front-panel heap container sorts after every other container.
    alignas(4) uChar fpHeap[8] = {};
    const uInt32 sig = kObjRefFPHeapSignature;
    std::memcpy(fpHeap, &sig, 4);
    alignas(4) uChar other[8] = {};
    struct Key {
        void* container;
        intptr_t object; // word 3
        int32 a, b;      // words 5 and 7
    };
    const Key keys[] = {
        {fpHeap, 5, 0, 0},  {nullptr, 9, 1, 1}, {nullptr, 3, 7, 1}, {nullptr, 3, 1, 2},
        {nullptr, 3, 2, 1}, {other, 4, 0, 0},   {fpHeap, 1, 0, 0},
    };
    std::vector<QXObjRef*> made;
    for (const Key& k : keys) {
        QXObjRef* r = nullptr;
        ASSERT_EQ(NewQXObjRef(vi, k.container, reinterpret_cast<void*>(k.object), kThisAppRefnum, kQXClassControl, 0,
                              k.a, k.b, &r, false),
                  0);
        made.push_back(r);
    }
    int32 refs[16];
    const int32 n = VIObjRefListSnapshot(vi, refs, 16);
    ASSERT_EQ(n, int32(std::size(keys)));
    for (int32 i = 1; i < n; ++i) {
        QXObjRef* prev = nullptr;
        QXObjRef* cur = nullptr;
        ASSERT_EQ(QXObjRefToObj(refs[i - 1], &prev), 0);
        ASSERT_EQ(QXObjRefToObj(refs[i], &cur), 0);
        EXPECT_LT(QXObjRefKeyCompare(*prev, *cur), 0) << i;
    }
    // Same container: word 3, then word 7, then word 5 decide.
    QXObjRef k1{}, k2{};
    k1.word3 = k2.word3 = 3;
    k1.word7 = 1;
    k2.word7 = 2;
    k1.word5 = 9;
    k2.word5 = 0;
    EXPECT_LT(QXObjRefKeyCompare(k1, k2), 0);
    // An FP-heap key after another container, another container's key before it.
    QXObjRef heapKey{}, otherKey{};
    heapKey.container = fpHeap;
    otherKey.container = other;
    EXPECT_GT(QXObjRefKeyCompare(heapKey, otherKey), 0);
    EXPECT_LT(QXObjRefKeyCompare(otherKey, heapKey), 0);
}

TEST_F(VIServerTest, EqualKeysAndRelease) {
    VIRec* vi = MakeFixtureVI("eq.vi");
    int obj = 0;
    QXObjRef* first = nullptr;
    QXObjRef* dup = nullptr;
    ASSERT_EQ(NewQXObjRef(vi, nullptr, &obj, kThisAppRefnum, 3, kObjRefFlagOwnedByVI, 0, 0, &first, false), 0);
    ReportCapture reports;
    // An equal key owned by the VI is refused, and leaves nothing behind.
    EXPECT_NE(NewQXObjRef(vi, nullptr, &obj, kThisAppRefnum, 3, kObjRefFlagOwnedByVI, 0, 0, &dup, false), 0);
    EXPECT_EQ(dup, nullptr);
    EXPECT_EQ(reports.Count("QXObjRefListFindWhereToInsert: reference is already in the objRefList!!!"), 1);
    int32 refs[4];
    EXPECT_EQ(VIObjRefListSnapshot(vi, refs, 4), 1);
    // Without 0x80000 it is added.
    ASSERT_EQ(NewQXObjRef(vi, nullptr, &obj, kThisAppRefnum, 3, 0, 0, 0, &dup, false), 0);
    EXPECT_EQ(VIObjRefListSnapshot(vi, refs, 4), 2);
    // Slot 628 releases a reference the VI does not own.
    const int32 dupRefnum = dup->cookie;
    EXPECT_EQ(ReleaseQXObjRef(dupRefnum), 0);
    EXPECT_FALSE(IsAQXObjRef(dupRefnum));
    EXPECT_EQ(ReleaseQXObjRef(dupRefnum), 1055);
    // Slot 11 releases even an owned one.
    const int32 firstRefnum = first->cookie;
    EXPECT_EQ(ThisAppObj()->ReleaseObjRef(first), 0);
    EXPECT_FALSE(IsAQXObjRef(firstRefnum));
    EXPECT_EQ(VIObjRefListSnapshot(vi, refs, 4), 0);
    EXPECT_EQ(ThisAppObj()->ReleaseObjRef(nullptr), 1);
    EXPECT_EQ(reports.Count("Null obro"), 1);
    // No application: reported.
    EXPECT_EQ(NewQXObjRef(vi, nullptr, &obj, 0, 3, 0, 0, 0, &dup, false), 2);
    EXPECT_EQ(reports.Count("Bad Appref"), 1);
    // No VI: refused with an argument error, nothing made.
    EXPECT_EQ(NewQXObjRef(nullptr, nullptr, &obj, kThisAppRefnum, 3, 0, 0, 0, &dup, false), 1);
    EXPECT_EQ(dup, nullptr);
    EXPECT_EQ(reports.Count("NewQXObjRef: no VI"), 1);
    int32 none = -1;
    EXPECT_EQ(GetQXObjRefForDiagram(nullptr, &obj, kQXClassControl, 0, 0, &none), 1);
    EXPECT_EQ(none, 0);
}

TEST_F(VIServerTest, ObjectFrontDoors) {
    VIRec* vi = MakeFixtureVI("fd.vi");
    int obj = 0;
    int32 r = 0;
    ASSERT_EQ(GetQXObjRefForDiagram(vi, &obj, kQXClassControl, 0, 0, &r), 0);
    MgErr e = 0;
    int32 f = 0;
    struct Row {
        const char* what;
        MgErr got, want;
    };
    VIServerSetSettings({true, true, true, false}); // the object switch stays off whatever is set
    const int32 controlMethod = ObjClassAt(kQXClassControl)->firstMethod;
    const Row rows[] = {
        {"local vector: no observers", QXObjAttrVector(r, kQXClassControl, 0, nullptr, 0x200, &e, &f, nullptr, nullptr),
         0},
        {"remote vector", QXObjAttrVector(r, kQXClassControl, 0, nullptr, 0, &e, &f, nullptr, nullptr), 1032},
        {"local method", QXObjDoMethod(r, kQXClassControl, controlMethod, 0, nullptr, 0x200, nullptr, nullptr), 0},
        {"remote method", QXObjDoMethod(r, kQXClassControl, controlMethod, 0, nullptr, 0, nullptr, nullptr), 1032},
        {"dead refnum vector", QXObjAttrVector(0x777, kQXClassControl, 0, nullptr, 0x200, &e, &f, nullptr, nullptr),
         1055},
        {"dead refnum method", QXObjDoMethod(0x777, kQXClassControl, 0, 0, nullptr, 0x200, nullptr, nullptr), 1055},
        {"open object ref", ThisAppObj()->OpenObjRef(nullptr), 53},
        {"new VI", ThisAppObj()->NewVI(nullptr), 53},
        {"new VI object", ThisAppObj()->NewVIObject(nullptr), 53},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.got, row.want) << row.what;
    QXObjRef* ref = nullptr;
    EXPECT_EQ(QXObjRefToObj(0, &ref), 1055);
    // A type cast needs a container and an object.
    ASSERT_EQ(QXObjRefToObj(r, &ref), 0);
    int32 out = -1;
    EXPECT_EQ(ThisAppObj()->TypeCastObjRef(ref, nullptr, nullptr, 0, &out, nullptr, nullptr), 1055);
    EXPECT_EQ(out, 0);
}

// An observer of the VI's panel that keeps an object property call open
// until the test lets it end, then reads the record it was given.
struct HeldObserver {
    static inline std::promise<void>* entered = nullptr;
    static inline std::shared_future<void> leave;
    static inline int32 seenCookie = 0;
    static inline VIRec* seenVI = nullptr;
    static MgErr AttrVector(VIRec*, void* objRef, int32, void*, void**) {
        entered->set_value();
        leave.wait();
        seenCookie = static_cast<QXObjRef*>(objRef)->cookie;
        seenVI = static_cast<QXObjRef*>(objRef)->vi;
        return kMgErrNone;
    }
};

// Releasing an object reference while a property call through it runs: the
// record stays for the call, and the release is made when the call ends.
TEST_F(VIServerTest, ObjectReleaseDuringACallIsMadeWhenTheCallEnds) {
    VIRec* vi = MakeFixtureVI("objdoor.vi");
    int obj = 0;
    QXObjRef* made = nullptr;
    ASSERT_EQ(NewQXObjRef(vi, nullptr, &obj, kThisAppRefnum, kQXClassControl, 0, 0, 0, &made, false), kMgErrNone);
    const int32 r = made->cookie;
    std::promise<void> entered, leave;
    HeldObserver::entered = &entered;
    HeldObserver::leave = leave.get_future().share();
    qxtest::VIServerSeamsScope seams;
    seams.Table().observersAttrVector = &HeldObserver::AttrVector;
    seams.Install();
    std::future<MgErr> call = std::async(std::launch::async, [r] {
        MgErr e = 0;
        int32 f = 0;
        return QXObjAttrVector(r, kQXClassControl, 0, nullptr, 0x200, &e, &f, nullptr, nullptr);
    });
    entered.get_future().wait();
    EXPECT_EQ(ReleaseQXObjRef(r), kMgErrNone); // answered at once
    EXPECT_TRUE(IsAQXObjRef(r));               // the record stays for the call
    leave.set_value();
    EXPECT_EQ(call.get(), kMgErrNone);
    EXPECT_EQ(HeldObserver::seenCookie, r);
    EXPECT_EQ(HeldObserver::seenVI, vi);
    EXPECT_FALSE(IsAQXObjRef(r)); // released as the call ended
    int32 left[4];
    EXPECT_EQ(VIObjRefListSnapshot(vi, left, 4), 0);
}

// The execution system looks up a panel object's VI through its reference
// (an event registration) on an execution thread while another thread
// releases the reference: each look-up answers the object's VI or finds
// the reference gone (1055), never the record freed under it.
TEST_F(VIServerTest, PanelObjectLookUpWhileAnotherThreadReleases) {
    constexpr int kRefs = 2000;
    VIRec* vi = MakeFixtureVI("lookup.vi");
    alignas(4) uChar fpHeap[8] = {};
    const uInt32 sig = kObjRefFPHeapSignature;
    std::memcpy(fpHeap, &sig, 4);
    int object = 0;
    std::atomic<int32> current{0};
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    qxtest::RaceFailures wrong;
    std::thread reader([&] {
        for (int i = 0; i < (1 << 24) && !done.load(); ++i) {
            const int32 r = current.load();
            if (!r) continue;
            VIRec* got = nullptr;
            bool onPanel = false;
            const MgErr err = gExecVIServerSeams.Now().panelObjectOfRef(r, &got, &onPanel);
            if (err == kObjRefErrBad) continue;
            if (err || got != vi || !onPanel) wrong(err ? err : -1);
            answered.fetch_add(1);
        }
    });
    for (int i = 0; i < kRefs; ++i) {
        QXObjRef* made = nullptr;
        const MgErr err = NewQXObjRef(vi, fpHeap, &object, kThisAppRefnum, kQXClassControl, 0, i, 0, &made, false);
        EXPECT_EQ(err, kMgErrNone);
        if (err) break;
        const int32 r = made->cookie;
        current.store(r);
        // The reader at work on this reference before it goes.
        for (int spins = 0, seen = answered.load(); answered.load() == seen && spins < (1 << 12); ++spins)
            std::this_thread::yield();
        EXPECT_EQ(ReleaseQXObjRef(r), kMgErrNone);
    }
    done.store(true);
    reader.join();
    EXPECT_EQ(wrong.count.load(), 0) << "first wrong answer " << wrong.first.load();
    EXPECT_GT(answered.load(), 0);
    int32 left[4];
    EXPECT_EQ(VIObjRefListSnapshot(vi, left, 4), 0);
}

// Object references left open when the VI Server stops (their VI still in
// memory: one the VI owns, one made for a caller) go with it, records and
// all; the next start knows none of them.
TEST_F(VIServerTest, ObjectReferencesLeftOpenGoWhenTheVIServerStops) {
    VIRec* vi = MakeHeldFixtureVI("leftopen.vi");
    const int32 before = QXObjRefLiveCount();
    int objects[2] = {};
    int32 owned = 0;
    ASSERT_EQ(GetQXObjRefForDiagram(vi, &objects[0], kQXClassControl, 1, 2, &owned), kMgErrNone);
    QXObjRef* made = nullptr;
    ASSERT_EQ(NewQXObjRef(vi, nullptr, &objects[1], kThisAppRefnum, kQXClassControl, 0, 0, 0, &made, false),
              kMgErrNone);
    const int32 plain = made->cookie;
    EXPECT_EQ(QXObjRefLiveCount(), before + 2);
    VIServerInit(false);
    EXPECT_EQ(QXObjRefLiveCount(), before);
    ASSERT_EQ(VIServerInit(true), kMgErrNone);
    EXPECT_FALSE(IsAQXObjRef(owned));
    EXPECT_FALSE(IsAQXObjRef(plain));
    int32 left[4];
    EXPECT_EQ(VIObjRefListSnapshot(vi, left, 4), 0);
}

} // namespace
