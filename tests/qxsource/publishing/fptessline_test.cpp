// Front-panel publishing bindings on the front-panel tests' fixture VIs
// (three front-panel data objects: an int32, an int32 array, a chart) over
// the in-process "test" scheme: the stored table and its checks, keys that
// name no object, publish-only values that wait for the connection, the
// handshake texts, no republish of a received value, and retries.

#include "qxsource/publishing/fptessline.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "commlibs/kqcom/kqcore/kqservices.h"
#include "commlibs/kqcom/kqtl/kqtl.h"
#include "kqcom/kqcom.h"
#include "qxapi/events.h"
#include "qxapi/occur.h"
#include "qxapi/window.h"
#include "qxsource/hostproto/fpbindingseams.h"
#include "qxsource/publishing/fptlseams.h"
#include "qxsource/publishing/tlbaseclass.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/tdimage.h"
#include "tests/qxsource/hostproto/fp_fixture.h"
#include "tests/support/seam_scope.h"
#include "tests/support/tessline_user.h"

namespace qxtest {
namespace {

// The stored form of a binding table, written as the format says.
struct Entry {
    // Written as a four-byte length and then the bytes, with no terminator, so an empty URL takes
    // only its length field.
    std::string url;
    int32 flags;
    // Index of a front-panel object. The fixture's three objects are 0 to 2, and -1 names none of
    // them.
    int32 key;
    int32 secondary;
};
// A negative count means the true number of entries. Any other value goes into the header as
// given, so a test can make the header disagree with the entries that follow.
std::vector<uChar> Stored(const std::vector<Entry>& entries, int32 count = -1) {
    std::vector<uChar> b;
    auto put = [&](int32 v) {
        // Highest byte first, whatever the machine's own order: 0x81 is written as 00 00 00 81.
        for (int s = 24; s >= 0; s -= 8)
            b.push_back(uChar(uInt32(v) >> s));
    };
    put(count < 0 ? int32(entries.size()) : count);
    for (const Entry& e : entries) {
        put(int32(e.url.size()));
        b.insert(b.end(), e.url.begin(), e.url.end());
        put(e.flags);
        put(e.key);
        put(e.secondary);
        put(0x12345678); // a stored pointer: never used
    }
    return b;
}
// The caller owns the handle that comes back. It is null if the allocation fails, and an empty
// vector skips the copy.
UHandle AsHandle(const std::vector<uChar>& b) {
    UHandle h = DSNewHandle(int32(b.size()));
    if (h && !b.empty()) std::memcpy(*h, b.data(), b.size());
    return h;
}
// The stored bytes are disposed of whether or not the load succeeds, so a loaded table has to
// stand without them.
int32 Load(const std::vector<uChar>& b, FPTLBindingTableHandle* t) {
    UHandle h = AsHandle(b);
    const int32 r = FPTLBindingsLoad(h, t);
    DSDisposeHandle(h);
    return r;
}

struct StatusSeen {
    std::mutex m;
    std::vector<std::pair<int32, std::string>> seen; // state, text
};
StatusSeen gStatus;
void RecordStatus(VIRec*, int32, int32 state, int32, const char* text) {
    std::lock_guard<std::mutex> hold(gStatus.m);
    // A std::string cannot be built from a null pointer, so a report without a text is kept as an
    // empty one.
    gStatus.seen.push_back({state, text ? text : ""});
}
int32 ErrorsSeen() {
    std::lock_guard<std::mutex> hold(gStatus.m);
    int32 n = 0;
    for (auto& s : gStatus.seen)
        n += s.first == kKQTLStateError;
    return n;
}

// What the seam answers for every VI. It borrows the fixture's table: Bind sets it once the
// bindings exist, and TearDown clears it after disposing of them.
FPTLBindingTableHandle gTableOfVI = nullptr;
FPTLBindingTableHandle TableOf(VIRec*) {
    return gTableOfVI;
}

// A reader of the test scheme that keeps the last int32 it was given.
class Reader final : public qxtest::TesslineUser {
public:
    // A value that does not convert to an int32 leaves the last one standing, so -1 there means
    // that nothing usable has arrived.
    KQResult OnDataUpdated(int32, CZPFlex* value) override {
        int32 n = 0;
        if (KQSucceeded(value->GetLong(&n))) last = n;
        return kS_OK;
    }
    KQResult OnStatusChanged(int32, int32, KQResult, IKQStr*) override { return kS_OK; }
    std::atomic<int32> last{-1};
};

class FPTesslineTest : public FPTest {
protected:
    void SetUp() override {
        // A fatal assertion in the base only returns from the base's own SetUp; this wrapper makes
        // this one stop as well.
        ASSERT_NO_FATAL_FAILURE(FPTest::SetUp());
        ASSERT_EQ(WEventQueueInit(1), kMgErrNone);
        // Both layers are taken down before they are started, so that each test begins with fresh
        // ones. The publishing layer goes down first and comes up last.
        KQTLUninit();
        KQComUninit();
        ASSERT_EQ(KQComInit(), kMgErrNone);
        ASSERT_EQ(KQTLInit(), kMgErrNone);
        KQTLSetTestPollInterval(5);
        TLBaseClassInit();
        mSeams.Use({&RecordStatus, &TableOf});
        gStatus.seen.clear();
        mVI = MakeFPVI("bound");
        ASSERT_NE(mVI, nullptr);
        if (!mVI->vi->mainDS) mVI->vi->mainDS = mVI->dsh;
        // The int32 object's descriptor, in a type map of the data space.
        constexpr auto kTypes = qxtd::TDClusterOf(qxtd::TDScalar(kTDI32), qxtd::TDScalar(kTDI32));
        mTypeMap = DSNewHandle(int32(kTypes.size()));
        ASSERT_NE(mTypeMap, nullptr);
        std::memcpy(*mTypeMap, kTypes.data(), kTypes.size());
        mVI->ds->typeMap = uInt32(uintptr_t(mTypeMap));
        // Only object 0 gets a descriptor offset; it is the only one of the three objects that the
        // tests bind by key.
        DCOEntryAt(mVI->ds, 0)->tdOffset = 10;
    }
    void TearDown() override {
        // The bindings go while the publishing layer is still up. A test that never called Bind
        // arrives here with a null table.
        FPTLBindingsDispose(&mTable);
        gTableOfVI = nullptr;
        mSeams.Restore();
        // The interval outlives the fixture, so the short one set by the retry test must not reach
        // later tests.
        FPTesslineSetRetryInterval(25000);
        KQTLTerminateApp();
        TLBaseClassUninit();
        KQTLUninit();
        KQComUninit();
        // The map describes the object only, not the data space: its
        // disposal must not walk it.
        if (mVI) mVI->ds->typeMap = 0;
        FPTest::TearDown();
        DSDisposeHandle(mTypeMap);
        WEventQueueInit(0);
    }
    // Each round runs the window events and then the pending occurrences before it asks pred, so
    // pred sees what that round delivered.
    bool Serve(const std::function<bool()>& pred) {
        return PumpUntil([&] {
            WDispatchPendingEvents();
            OccurRunPendingHere();
            return pred();
        });
    }
    // A failed assertion here returns from Bind only, not from the test, and leaves gTableOfVI
    // null.
    void Bind(const std::vector<Entry>& entries) {
        ASSERT_EQ(Load(Stored(entries), &mTable), 0);
        ASSERT_EQ(FPTLBindingsCreate(mVI->vi, mTable), 0);
        gTableOfVI = mTable;
    }
    // The tests' tables store 0 as the secondary id, and a search with -1 is expected to find
    // them. The result is null when no entry has the key.
    FPTessline* At(int32 key) {
        FPTLBinding* e = FPTLFindBinding(mTable, key, -1);
        return e ? e->binding : nullptr;
    }
    std::string URL(const char* tail) const {
        return std::string("test://fp/") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + tail;
    }

    TestVI* mVI = nullptr;
    UHandle mTypeMap = nullptr;
    FPTLBindingTableHandle mTable = nullptr;
    qxtest::SeamOverride<FPTLSeams> mSeams{gFPTLSeams};
};

TEST_F(FPTesslineTest, StoredTablesAreTakenOnlyWhenEveryByteFits) {
    const std::vector<Entry> three = {{"test://a", 0x81, 0, 7}, {"", 0x02, -1, 0}, {"test://ccc", 0x83, 2, -1}};
    FPTLBindingTableHandle t = nullptr;
    ASSERT_EQ(Load(Stored(three), &t), 0);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ((*t)->count, 3);
    EXPECT_EQ((*t)->entries[2].controlKey, 2);
    EXPECT_EQ((*t)->entries[2].flags, 0x83);
    EXPECT_EQ((*t)->entries[0].secondaryId, 7);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>((*(*t)->entries[2].url)->str), 10), "test://ccc");
    // The stored 0x12345678 must not come through as a binding.
    EXPECT_EQ((*t)->entries[0].binding, nullptr);
    EXPECT_EQ(FPTLFindBinding(t, 2, -1), &(*t)->entries[2]);
    // Entry 1 does hold the key -1, yet a search for -1 must find nothing.
    EXPECT_EQ(FPTLFindBinding(t, -1, -1), nullptr);
    EXPECT_EQ(FPTLFindBinding(nullptr, 0, -1), nullptr);
    FPTLBindingsDispose(&t);
    EXPECT_EQ(t, nullptr);

    std::vector<uChar> trailing = Stored(three);
    trailing.push_back(0);
    std::vector<uChar> cut = Stored(three);
    cut.pop_back();
    std::vector<uChar> longURL = Stored({{"test://a", 0x81, 0, 0}});
    // Bytes 0 to 3 are the count and 4 to 7 the first URL's length. Changing byte 7 turns 8 into
    // 127, while only 24 bytes follow.
    longURL[7] = 0x7F; // the URL's length runs past the end
    // In order: a byte too many, a byte too few, a URL too long, a count of 4 and one of 2 over
    // three entries, a huge count over none, and too few bytes for the count itself.
    const std::vector<uChar> cases[] = {
        trailing, cut, longURL, Stored(three, 4), Stored(three, 2), Stored({}, 0x7FFFFFFF), {0, 0, 0}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Cleared each round, so a table left behind by a refused load would show.
        t = nullptr;
        EXPECT_NE(Load(cases[i], &t), 0) << i;
        EXPECT_EQ(t, nullptr) << i;
    }
    EXPECT_NE(FPTLBindingsLoad(AsHandle(Stored(three)), nullptr), 0);
    t = nullptr;
    ASSERT_EQ(Load(Stored({}), &t), 0); // an empty table is a table
    EXPECT_EQ((*t)->count, 0);
    FPTLBindingsDispose(&t);
}

TEST_F(FPTesslineTest, KeysThatNameNoFrontPanelObjectStayUnbound) {
    // Key 3 is the first past the last object, -7 is negative without being the special -1, and
    // 0x40000000 lies far outside the range.
    Bind({{URL("a"), 0x81, 0, 0},
          {URL("b"), 0x81, -1, 0},
          {URL("c"), 0x81, 3, 0},
          {URL("d"), 0x81, -7, 0},
          {URL("e"), 0x81, 0x40000000, 0}});
    EXPECT_NE((*mTable)->entries[0].binding, nullptr);
    EXPECT_NE((*mTable)->entries[1].binding, nullptr); // -1: made, never activated
    EXPECT_EQ((*mTable)->entries[2].binding, nullptr);
    EXPECT_EQ((*mTable)->entries[3].binding, nullptr);
    EXPECT_EQ((*mTable)->entries[4].binding, nullptr);
    // Entries without a binding do not make the call fail.
    ASSERT_EQ(FPTLBindingsSetActive(mVI->vi, mTable, 1), 0);
    EXPECT_EQ(FPTesslineState((*mTable)->entries[0].binding), kKQTLStateActive);
    EXPECT_EQ(FPTesslineState((*mTable)->entries[1].binding), kKQTLStateUnconnected);
    // A missing VI gives -1 here but 1 from FPTLBindingsCreate.
    EXPECT_EQ(FPTLBindingsSetActive(nullptr, mTable, 1), -1);
    EXPECT_EQ(FPTLBindingsCreate(nullptr, mTable), 1);
    ASSERT_EQ(FPTLBindingsSetActive(mVI->vi, mTable, 0), 0);
}

TEST_F(FPTesslineTest, APublishOnlyValueWaitsForTheConnectionAndHandshakeTextsAreIgnored) {
    const std::string url = URL("");
    Bind({{url, 0x81, 0, 0}});
    Reader reader;
    ITessline* r = nullptr;
    ASSERT_EQ(KQTLCreateInstance(&reader, 1, &r, 0), kS_OK);
    CKQStr u(url.c_str());
    ASSERT_TRUE(KQSucceeded(r->Open(&u, kKQTLModeAutomatic | kKQTLModeRead | kKQTLModeNoFirstRead, 0)));

    EXPECT_EQ(FPTesslineState(At(0)), kKQTLStateUnconnected);
    EXPECT_STREQ(FPTesslineStatusText(At(0)), "Unconnected.");
    ASSERT_EQ(FPTLBindingsSetActive(mVI->vi, mTable, 1), 0);
    ASSERT_EQ(FPTesslineState(At(0)), kKQTLStateActive);
    // Copied now, so the later comparison does not depend on what the returned pointer then shows.
    const std::string active = FPTesslineStatusText(At(0));
    // Active: a value goes at once; the write handshake's texts change
    // neither the state nor the text.
    int32 v = 77;
    FPTLPublishValue(mTable, 0, BuiltinTD(kTDI32), &v);
    EXPECT_TRUE(Serve([&] { return reader.last.load() == 77; }));
    EXPECT_EQ(FPTesslineState(At(0)), kKQTLStateActive);
    EXPECT_EQ(FPTesslineStatusText(At(0)), active);
    {
        std::lock_guard<std::mutex> hold(gStatus.m);
        for (auto& s : gStatus.seen)
            EXPECT_EQ(s.second.find("Write "), std::string::npos) << s.second;
    }
    ASSERT_EQ(FPTLBindingsSetActive(mVI->vi, mTable, 0), 0);
    {
        // The disconnect is made under the publishing lock; the block ends first so that the
        // release happens outside it.
        CKQMutexLock hold(KQTLPublishingLock());
        r->Disconnect();
    }
    r->Release();
}

TEST_F(FPTesslineTest, AValueReceivedBothWaysIsNotPublishedBackUntilTheQueueHasShownIt) {
    // 0x83 is the other tests' 0x81 with bit 0x02 added; with it the binding receives values as
    // well as publishing them.
    Bind({{URL(""), 0x83, 0, 0}});
    SeamScope<FPBindingSeams> seams(gFPBindingSeams, &kFPTLBindingSeams);
    int32 v = 5150;
    // A value on the URL: the poller hands it to the binding.
    Reader reader;
    ITessline* w = nullptr;
    ASSERT_EQ(KQTLCreateInstance(&reader, 1, &w, 0), kS_OK);
    CKQStr u(URL("").c_str());
    ASSERT_TRUE(KQSucceeded(w->Open(&u, kKQTLModeAutomatic | kKQTLModeWrite, 0)));
    auto* flex = new CZPFlex(v);
    // Set before the binding is activated, so the value is already on its way when the binding
    // connects.
    w->SetValue(flex);
    // Gives up the reference held here since the value was created.
    flex->Release();
    ASSERT_EQ(FPTLBindingsSetActive(mVI->vi, mTable, 1), 0);
    // The value reaches the control (what goes to the diagram), and the
    // binding holds back publishing until the update queue has shown it.
    ASSERT_TRUE(Serve([&] { return state(mVI, 0)->toDataSpace == 1 && FPUpdateQueueLength(mVI->ds) > 0; }));
    int32 got = -1;
    EXPECT_EQ(TransferDCOValue(mVI->ds, 0, &got, 0, nullptr, nullptr), kMgErrNone);
    EXPECT_EQ(got, 5150);
    // Reading the value out does not end the hold; only the queue's dispatch below does.
    EXPECT_EQ(FPTesslineSuppressing(At(0)), 1);
    FPUpdateQueueDispatch(mVI->dsh, mVI->vi, 1);
    EXPECT_EQ(FPTesslineSuppressing(At(0)), 0);
    ASSERT_EQ(FPTLBindingsSetActive(mVI->vi, mTable, 0), 0);
    {
        CKQMutexLock hold(KQTLPublishingLock());
        w->Disconnect();
    }
    w->Release();
}

TEST_F(FPTesslineTest, ABindingInErrorIsRetried) {
    // Set before activation, so that the first failure is already followed by a quick retry.
    FPTesslineSetRetryInterval(20);
    Bind({{"nowhere://fp/none", 0x81, 0, 0}});
    ASSERT_EQ(FPTLBindingsSetActive(mVI->vi, mTable, 1), 0);
    // The first failure accounts for one error without any retry, so three show that the binding
    // was tried again more than once.
    EXPECT_TRUE(Serve([&] { return ErrorsSeen() >= 3; }));
    EXPECT_EQ(FPTesslineState(At(0)), kKQTLStateError);
    ASSERT_EQ(FPTLBindingsSetActive(mVI->vi, mTable, 0), 0);
}

} // namespace
} // namespace qxtest
