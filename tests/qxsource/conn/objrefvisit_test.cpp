// Object references crossing a connection: the walk over nested values,
// arrays whose dimensions are corrupt, and the TCP VI Server client's
// visitor with its pairs (one stand-in per remote reference, VI references
// of proxy callees).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <ostream>
#include <vector>

#include "qxapi/memory.h"
#include "qxsource/app/refseams.h"
#include "qxsource/conn/objrefvisit.h"
#include "qxsource/conn/proxyrefseams.h"
#include "qxsource/conn/vrefint.h"
#include "qxsource/typeddata/tdimage.h"
#include "tests/qxsource/conn/vref_test_util.h"

namespace {

using qxtd::Cat;
using qxtd::TDArrayOf;
using qxtd::TDClusterOf;
using qxtd::TDDesc;
using qxtd::TDImg;
using qxtd::TDScalar;
using qxtd::U16;
using qxtest::MakeFixtureVI;
using qxtest::VIServerTest;

// The descriptor body is two 16-bit words, the object refnum kind and then the sub kind; the sub
// kind is what Record reads back through ObjRefSubKind.
constexpr auto ObjRefnum(uInt16 subKind) {
    return TDDesc(kTDRefnum, 0, Cat(U16(kObjRefnumKind), U16(subKind)));
}

// {I32, objref(3), [ {objref(5), I32} ], objref(1)}.
constexpr auto kInner = TDClusterOf(ObjRefnum(5), TDScalar(kTDI32));
// Refnums sit before, inside and after the array, each with its own sub kind, so the recorded list
// shows both the order of the walk and which descriptor each slot was paired with.
constexpr auto kOuter = TDImg(TDClusterOf(TDScalar(kTDI32), ObjRefnum(3), TDArrayOf(kInner), ObjRefnum(1)));
// A two-dimensional array of object refnums.
constexpr auto kArray2D = TDImg(TDDesc(kTDArray, 0, Cat(U16(2), qxtd::I32(-1), qxtd::I32(-1), ObjRefnum(3))));

// Values as they stood before Record changed them, each with its sub kind, in the order visited.
struct Seen {
    std::vector<std::pair<int32, uInt16>> refs;
};

// Visitor that notes the slot and then adds 1000 to it. The change shows that the walk hands out
// the address of the stored value and not a copy, and a slot visited twice would end 2000 higher.
MgErr Record(int32* slot, const TD* td, void* a1, void*) {
    static_cast<Seen*>(a1)->refs.push_back({*slot, ObjRefSubKind(td)});
    *slot += 1000;
    return kMgErrNone;
}

// The data of kOuter: offsets of a 32-bit layout (4-byte alignment).
struct Outer {
    int32 i;
    int32 ref;
    UHandle arr;
    // Sub kind 1. The plain walk does report this field, as {99, 1}.
    int32 skipped;
};
struct InnerElt {
    int32 ref;
    int32 v;
};

// Builds the array as the walk expects it: a 4-byte count, then 8-byte elements starting at offset
// 4. Three refs take 4 + 3 * 8 = 28 bytes. The caller disposes of the handle.
UHandle InnerArray(const std::vector<int32>& refs) {
    const int32 n = int32(refs.size());
    UHandle h = DSNewHClr(4 + n * int32(sizeof(InnerElt)));
    std::memcpy(*h, &n, 4);
    for (int32 k = 0; k < n; ++k) {
        InnerElt e{refs[size_t(k)], k};
        std::memcpy(*h + 4 + k * int32(sizeof e), &e, sizeof e);
    }
    return h;
}

// Reads element k back by the same layout as InnerArray. Nothing checks k here, so it must be
// below the stored count.
int32 InnerRef(UHandle h, int32 k) {
    InnerElt e{};
    std::memcpy(&e, *h + 4 + k * int32(sizeof e), sizeof e);
    return e.ref;
}

TEST(VisitAllObjRefs, EveryNonZeroRefnumAtEveryLevelOnce) {
    static constexpr auto kInnerImg = TDImg(kInner);
    // InnerElt is written by hand, so its size has to agree with the descriptor's; otherwise the
    // offsets used by InnerArray and InnerRef would not be those of the walk.
    ASSERT_EQ(DataSize(&kInnerImg.head), int32(sizeof(InnerElt)));
    Outer o{7, 11, InnerArray({21, 0, 23}), 99};
    Seen seen;
    ASSERT_EQ(VisitAllObjRefs(&kOuter.head, &o, &Record, &seen, nullptr), kMgErrNone);
    // Descriptor order, with the array's elements in the place of the array. The middle element
    // holds 0, which is no reference, so it is missing here and stays 0 below.
    const std::vector<std::pair<int32, uInt16>> expected = {{11, 3}, {21, 5}, {23, 5}, {99, 1}};
    EXPECT_EQ(seen.refs, expected);
    EXPECT_EQ(o.ref, 1011);
    EXPECT_EQ(InnerRef(o.arr, 0), 1021);
    EXPECT_EQ(InnerRef(o.arr, 1), 0);
    EXPECT_EQ(InnerRef(o.arr, 2), 1023);
    EXPECT_EQ(o.i, 7);
    DSDisposeHandle(o.arr);
}

struct DimsCase {
    const char* what;
    int32 d0, d1;
    // How many 4-byte elements the handle has room for, chosen independently of d0 and d1 so that
    // the dimensions can claim more than is there.
    int32 eltsStored;
    MgErr expected;
};

// GoogleTest finds this by its name and prints the case's label instead of the raw bytes of the
// struct.
void PrintTo(const DimsCase& c, std::ostream* os) {
    *os << c.what;
}

class CorruptArrays : public ::testing::TestWithParam<DimsCase> {};

// Lays out two 4-byte dimensions and then the elements, and passes the address of the handle,
// since an array's data is the slot that holds its handle.
TEST_P(CorruptArrays, Answer) {
    const DimsCase c = GetParam();
    UHandle h = DSNewHClr(8 + 4 * c.eltsStored);
    std::memcpy(*h, &c.d0, 4);
    std::memcpy(*h + 4, &c.d1, 4);
    for (int32 k = 0; k < c.eltsStored; ++k) {
        // Starts at 1, because a zero element would be passed over and could hide a visit.
        const int32 v = k + 1;
        std::memcpy(*h + 8 + 4 * k, &v, 4);
    }
    Seen seen;
    EXPECT_EQ(VisitAllObjRefs(&kArray2D.head, &h, &Record, &seen, nullptr), c.expected) << c.what;
    // A refused array must be refused before its first element: a visitor rewrites slots, so a
    // partial walk would leave the value half changed.
    if (c.expected) {
        EXPECT_TRUE(seen.refs.empty()) << c.what;
    }
    DSDisposeHandle(h);
}

// 65536 * 65536 is 2^32, which wraps to 0 in 32 bits and would pass for an empty array if the
// product were not checked. 4 * 4 asks for 16 elements where 6 are stored, while 0 * 5 is a valid
// empty array.
INSTANTIATE_TEST_SUITE_P(Dims, CorruptArrays,
                         ::testing::Values(DimsCase{"sound", 2, 3, 6, 0}, DimsCase{"empty", 0, 5, 0, 0},
                                           DimsCase{"negative", -1, 3, 6, 42},
                                           DimsCase{"overflowing", 65536, 65536, 2, 42},
                                           DimsCase{"past the handle", 4, 4, 6, 42}),
                         [](const auto& i) {
                             // GoogleTest allows no spaces in a parameter name, so "past the
                             // handle" becomes "past_the_handle".
                             std::string n = i.param.what;
                             for (char& ch : n)
                                 if (ch == ' ') ch = '_';
                             return n;
                         });

// A remote application object as the TCP VI Server's client makes them.
class RemoteApp final : public AppRefObj {
public:
    RemoteApp() { ThMutexCreate(&mAsyncLock, "RemoteApp"); }
    ~RemoteApp() { ThMutexDestroy(mAsyncLock); }
    MgErr OpenVIRefByName(ConstPStr, const void*, uInt32, ConstPStr, VIRef**, PStr, AsyncRef**) override { return 53; }
    MgErr OpenVIRefByPath(Path, const void*, uInt32, ConstPStr, VIRef**, PStr, AsyncRef**) override { return 53; }
    // Unlike the stubs around it, this one does real work: VI references made under this object
    // are destroyed by the local application's own routine.
    MgErr DestroyVIRef(VIRef* ref) override { return ThisApp_DestroyVIRef(ref); }
    void Nop(int32) override {}
    MgErr VIAttrVector(VIRef*, int32, QXAttrEntry*, uInt32, MgErr*, int32*, PStr, int32, AsyncRef**) override {
        return 53;
    }
    MgErr AppAttrVector(int32, QXAttrEntry*, uInt32, MgErr*, AsyncRef**, PStr, int32*) override { return 53; }
    MgErr VIDoMethod(VIRef*, int32, int32, QXAttrEntry*, PStr, AsyncRef**) override { return 53; }
    MgErr ReleaseApp() override { return 0; }
    MgErr AppDoMethod(int32, int32, QXAttrEntry*, PStr, AsyncRef**) override { return 53; }
    MgErr OpenObjRef(void*) override { return 53; }
    MgErr ReleaseObjRefUnlessOwned(void*) override { return 0; }
    MgErr ReleaseObjRef(void*) override { return 0; }
    MgErr ObjAttrVector(void*, int32, QXAttrEntry*, uInt32, MgErr*, int32*, PStr, AsyncRef**) override { return 53; }
    MgErr ObjDoMethod(void*, int32, int32, QXAttrEntry*, PStr, AsyncRef**) override { return 53; }
    MgErr TypeCastObjRef(void*, const void*, const void*, uInt32, int32*, PStr, AsyncRef**) override { return 53; }
    MgErr NewVI(void*) override { return 53; }
    MgErr NewVIObject(void*) override { return 53; }
    void SetFlags(uInt32) override {}
    uInt32 GetFlags() override { return 0; }
};

class ProxifyTest : public VIServerTest {
protected:
    void SetUp() override {
        VIServerTest::SetUp();
        // Gives mApp a refnum. The visitor needs one for the application it works for, and the VI
        // references it makes carry it as appRefnum.
        mAppRef = NewQXAppRef(&mApp);
        ASSERT_NE(mAppRef, 0);
        ASSERT_EQ(ThMutexCreate(&mPairs.lock, "pairs"), kMgErrNone);
    }
    void TearDown() override {
        for (const ProxyRefPair& p : mPairs.objRefPairs) {
            QXObjRef* r = nullptr;
            if (QXObjRefToObj(p.local, &r) == kMgErrNone) ThisApp_ReleaseObjRef(r);
        }
        ThMutexDestroy(mPairs.lock);
        VIServerTest::TearDown();
        DisposeQXAppRef(mAppRef);
    }
    RemoteApp mApp;
    int32 mAppRef = 0;
    ProxyPairLists mPairs;
};

// Four refnum slots in the order of kTwice; the two must be changed together. A test sets a slot
// to 0 to keep the visitor away from it.
struct Twice {
    int32 a;
    int32 b;
    int32 vi;
    int32 skipped;
};
constexpr auto kTwice = TDImg(TDClusterOf(ObjRefnum(3), ObjRefnum(3), ObjRefnum(kObjRefSubKindVI), ObjRefnum(1)));

TEST_F(ProxifyTest, TheSameServerObjectTwiceGivesOneProxy) {
    VIRec* owner = MakeFixtureVI("callee", kVITypeProxyCallee);
    ProxyRefContext ctx{&mApp, owner};
    Twice t{0x5001, 0x5001, 0x7007, 0x9009};
    ASSERT_EQ(VisitAllObjRefs(&kTwice.head, &t, &ProxifyObjRef, &ctx, &mPairs), kMgErrNone);
    EXPECT_NE(t.a, 0x5001);
    // The second slot finds the pair recorded for the first, so both get the same local refnum and
    // one pair is listed.
    EXPECT_EQ(t.a, t.b);
    // Sub kind 1 is neither replaced nor treated as an error by this visitor.
    EXPECT_EQ(t.skipped, 0x9009);
    ASSERT_EQ(mPairs.objRefPairs.size(), 1u);
    QXObjRef* proxy = nullptr;
    ASSERT_EQ(QXObjRefToObj(t.a, &proxy), kMgErrNone);
    EXPECT_EQ(proxy->app, &mApp);
    EXPECT_EQ(proxy->flags, kProxyObjRefFlags);
    EXPECT_EQ(proxy->classId, 3);
    // The VI reference stands for the server's under the remote application.
    ASSERT_EQ(mPairs.viRefPairs.size(), 1u);
    EXPECT_EQ(mPairs.viRefPairs[0].remote, 0x7007);
    VIRef* ref = ResolveVIRef(t.vi);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->app, &mApp);
    EXPECT_EQ(ref->appRefnum, mAppRef);
    EXPECT_EQ(ref->vi, owner);
}

TEST_F(ProxifyTest, AVIReferenceForAnOwnerThatIsNoProxyCalleeFails) {
    VIRec* owner = MakeFixtureVI("plain");
    ProxyRefContext ctx{&mApp, owner};
    Twice t{0, 0, 0x7007, 0};
    EXPECT_EQ(VisitAllObjRefs(&kTwice.head, &t, &ProxifyObjRef, &ctx, &mPairs), kMgErrArg);
    // On failure the slot keeps the remote number and no pair is recorded.
    EXPECT_EQ(t.vi, 0x7007);
    EXPECT_TRUE(mPairs.viRefPairs.empty());
    // An application that is no reference of the jar has no stand-ins either.
    RemoteApp stranger;
    // The owner is a proxy callee this time, so the failure comes from the application and not
    // from the owner.
    ProxyRefContext other{&stranger, MakeFixtureVI("callee2", kVITypeProxyCallee)};
    Twice u{0x5001, 0, 0, 0};
    EXPECT_EQ(VisitAllObjRefs(&kTwice.head, &u, &ProxifyObjRef, &other, &mPairs), kMgErrArg);
    EXPECT_EQ(u.a, 0x5001);
}

// A VI reference in a value without an owner VI is opened by the TCP VI
// Server's client under the remote application's refnum; without the client
// nothing opens it.
TEST_F(ProxifyTest, AVIReferenceWithoutAnOwnerIsOpenedByTheClient) {
    ProxyRefContext ctx{&mApp, nullptr};
    Twice t{0, 0, 0x7007, 0};
    // The client knows no remote application object of this kind.
    EXPECT_EQ(VisitAllObjRefs(&kTwice.head, &t, &ProxifyObjRef, &ctx, &mPairs), kVIRefErrBadAppRef);
    EXPECT_EQ(t.vi, 0x7007);
    ASSERT_TRUE(gProxyRefSeams.Installed());
    // The seams are global to the process. The result is kept in a variable and the seams are put
    // back before anything is checked, so later tests find them installed. The first walk left
    // t.vi at 0x7007, so the same value can be walked again.
    gProxyRefSeams.Remove();
    const MgErr absent = VisitAllObjRefs(&kTwice.head, &t, &ProxifyObjRef, &ctx, &mPairs);
    AppInstallProxyRefSeams();
    EXPECT_EQ(absent, kVIRefErrNotSupported);
    EXPECT_EQ(t.vi, 0x7007);
    EXPECT_TRUE(mPairs.viRefPairs.empty());
}

// The host connection's mapping, as a plain table.
std::map<int32, int32> gMap;
// Lookup first, then recording. Both ignore their first argument and use gMap, which is why the
// target below can pass a null one. A failed lookup returns false and leaves *local unset.
const ConnObjRefOps kMapOps = {
    [](void*, int32 remote, int32* local) {
        auto it = gMap.find(remote);
        if (it == gMap.end()) return false;
        *local = it->second;
        return true;
    },
    [](void*, int32 local, int32 remote) -> MgErr {
        // Keyed by the remote number, although the local one comes first in the arguments.
        gMap[remote] = local;
        return kMgErrNone;
    },
    nullptr,
};

TEST_F(ProxifyTest, HostVisitorMapsThroughTheConnection) {
    // The table outlives a test, so entries from an earlier run in the same process would be found
    // instead of new ones being made.
    gMap.clear();
    VIRec* vi = MakeFixtureVI("panel");
    ProxyRefContext ctx{ThisAppObj(), vi};
    // This visitor takes a ConnProxifyTarget as its last argument where ProxifyObjRef takes the
    // pair lists. Both pass through an untyped pointer, so the compiler won't catch a mix-up.
    ConnProxifyTarget target{&kMapOps, nullptr};
    Twice t{0x6001, 0x6001, 0, 0};
    ASSERT_EQ(VisitAllObjRefs(&kTwice.head, &t, &HostProxifyObjRef, &ctx, &target), kMgErrNone);
    EXPECT_EQ(t.a, t.b);
    EXPECT_TRUE(IsAQXObjRef(t.a));
    // Two slots with 0x6001 leave one entry: the second is answered by the lookup.
    EXPECT_EQ(gMap.size(), 1u);
    EXPECT_EQ(gMap[0x6001], t.a);
}

} // namespace
