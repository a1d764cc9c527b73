// Tests of the run-time menus: setup and release of a VI's menu record, menu
// refnums, the menu path, the four posted requests reaching test observers,
// pending replies completed through RTMenuCallback with a real occurrence,
// and the payloads.
#include "qxsource/base/progmenu.h"

#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mgsource/memory/memory.h"
#include "mgsource/threads/occurmgr.h"
#include "mgsource/threads/thread.h"
#include "qxsource/base/progfind.h"
#include "qxsource/base/rtmenuseams.h"
#include "tests/support/occur_settings.h"
#include "tests/support/report_capture.h"
#include "tests/support/test_path.h"

namespace {

// An observer that records what it was asked and answers as told.
class TestObserver : public RTMenuObserver {
public:
    // One recorded call. The parameters are kept as a bare address and compared only for identity;
    // hadPayload tells a missing payload from an empty one, which the vector alone could not.
    struct Call {
        int op;
        MCCookie menu;
        const void* params;
        bool hadPayload;
        std::vector<uChar> payload;
    };
    // By default the observer succeeds, hands out no reference and has its answer counted. A test
    // changes only the member it is about.
    MgErr answer = kMgErrNone;
    QXMenuAsyncRef* handOut = nullptr; // given back through the reference place
    bool counts = true;
    std::vector<Call> calls;

    // When this is false, the observer is still called but its error does not become the request's
    // result.
    bool AnswerCounts() const override { return counts; }
    // The four overrides differ only in the number they record, 0 to 3. Tests use it to see that a
    // request arrived at the matching method.
    MgErr MenuNoData(MCCookie m, const void* p, const RTMenuPayload* d, QXMenuAsyncRef** r) override {
        return Record(0, m, p, d, r);
    }
    MgErr MenuItemLists(MCCookie m, const void* p, const RTMenuPayload* d, QXMenuAsyncRef** r) override {
        return Record(1, m, p, d, r);
    }
    MgErr MenuItemValue(MCCookie m, const void* p, const RTMenuPayload* d, QXMenuAsyncRef** r) override {
        return Record(2, m, p, d, r);
    }
    MgErr MenuItemAttrs(MCCookie m, const void* p, const RTMenuPayload* d, QXMenuAsyncRef** r) override {
        return Record(3, m, p, d, r);
    }

private:
    MgErr Record(int op, MCCookie m, const void* p, const RTMenuPayload* d, QXMenuAsyncRef** r) {
        Call c{op, m, p, d != nullptr, {}};
        // The bytes are copied, so a test can look at them after the request has returned. The
        // reference place is written on each call, with null when there is nothing to hand out.
        if (d) c.payload.assign(d->data, d->data + d->size);
        calls.push_back(c);
        *r = handOut;
        return answer;
    }
};

// What the hooks answer, per test.
struct HookState {
    // The base path belongs to this state and is destroyed by the fixture. While it is null, the
    // base folder hook answers not found.
    std::vector<RTMenuObserver*> observers;
    bool remote = false;
    int traces = 0;
    uInt32 traceMask = 0;
    Path base = nullptr;
};
// The hooks are plain functions without a context argument, so they reach the running test's state
// through this pointer. It is valid only between the fixture's SetUp and TearDown.
HookState* gState = nullptr;

void Observers(RTMenuVI*, std::vector<RTMenuObserver*>* out) {
    *out = gState->observers;
}
bool Remote(RTMenuVI*) {
    return gState->remote;
}
// Counts without a lock. Traces come from RTMenuSetPath, which the two-thread test calls from one
// thread only.
void Trace(RTMenuVI*, int32, uInt32 mask) {
    ++gState->traces;
    gState->traceMask = mask;
}
// FPathToPath replaces the path in the output place by a duplicate. The caller gets one of its
// own, and the fixture can still destroy the original.
MgErr Base(Path* out) {
    if (!gState->base) return kMgErrNotFound;
    *out = gState->base;
    return FPathToPath(out);
}

struct Fired {
    int count = 0;
};
// The pointer is the one given to AllocOccurHdlr, so each fixture counts its own firings.
void CountFiring(void* p) {
    ++static_cast<Fired*>(p)->count;
}

// Four bytes of count and the characters, without a terminating zero. The caller owns the handle
// and has to dispose of it with the DS routine.
LStrHandle Text(const std::string& s) {
    auto h = reinterpret_cast<LStrHandle>(DSNewHandle(int32(4 + s.size())));
    (*h)->cnt = int32(s.size());
    std::memcpy((*h)->str, s.data(), s.size());
    return h;
}

using qxtest::TextPath;

using qxtest::PathText;

// Gives each test one VI with a menu record and hooks that answer from mState. A test sets up
// mState and its observers, builds a record with Request() and posts it.
class RTMenuTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(kMgErrNone, MemInit());
        ASSERT_EQ(kMgErrNone, ThInit());
        ASSERT_EQ(kMgErrNone, qxtest::InitOccurrencesWithoutSettings());
        gState = &mState;
        // Static storage, because Install is given only the address and the table has to last
        // until Remove.
        static constexpr RTMenuSeams kObservers{&Observers, &Remote, &Trace, &Base};
        gRTMenuSeams.Install(&kObservers);
        // The menu kind must be in the word before RTMenuSetup: a VI without one gets no record,
        // and Request() would have no refnum to read.
        mVI.menuWord = kRTMenuKindFile;
        ASSERT_EQ(kMgErrNone, RTMenuSetup(&mVI));
    }
    void TearDown() override {
        // The record is released before RTMenuFini ends the menu support. gState is cleared only
        // after the hooks are removed, so no hook can run with a null state.
        RTMenuRelease(&mVI);
        FDestroyPath(&mVI.menuPath);
        FDestroyPath(&mState.base);
        gRTMenuSeams.Remove();
        RTMenuFini();
        gState = nullptr;
        EndOccurrences();
    }
    // The refnum is read at this moment. A record made before a release therefore keeps the old
    // refnum, which the test of disposed refnums relies on.
    RTMenuRequestRecord Request(const void* params = nullptr) {
        RTMenuRequestRecord r;
        r.menuRef = mVI.menu->cookie;
        r.params = params;
        return r;
    }

    HookState mState;
    RTMenuVI mVI;
};

// ---- Setup, release, refnums ----

TEST_F(RTMenuTest, SetupMakesARecordAndARefnum) {
    ASSERT_NE(nullptr, mVI.menu);
    const MCCookie ref = mVI.menu->cookie;
    EXPECT_TRUE(RTMenuIsValid(ref));
    EXPECT_FALSE(RTMenuIsValid(0));
    // An empty text is a real handle with nothing but its 4-byte count. The list is just as small.
    EXPECT_EQ(4, AZGetHandleSize(reinterpret_cast<UHandle>(mVI.menu->text)));
    EXPECT_EQ(0, (*mVI.menu->text)->cnt);
    EXPECT_EQ(4, AZGetHandleSize(mVI.menu->list));
    EXPECT_EQ(nullptr, mVI.menu->displayMenu);
    // A second setup keeps the record and the refnum, and empties the text.
    RTMenuRec* rec = mVI.menu;
    // Makes the text look used, 8 characters in 12 bytes, so that the second setup has something
    // to empty and to shrink back to 4 bytes.
    AZSetHandleSize(reinterpret_cast<UHandle>(rec->text), 12);
    (*rec->text)->cnt = 8;
    ASSERT_EQ(kMgErrNone, RTMenuSetup(&mVI));
    EXPECT_EQ(rec, mVI.menu);
    EXPECT_EQ(ref, mVI.menu->cookie);
    EXPECT_EQ(0, (*mVI.menu->text)->cnt);
    EXPECT_EQ(4, AZGetHandleSize(reinterpret_cast<UHandle>(mVI.menu->text)));
}

TEST_F(RTMenuTest, SetupMarksTheMenuWordInitialised) {
    // The upper half is replaced and not added to: FFFF0001 becomes 00030001. In the two rows that
    // have bit 0x4 set it ends as 0 instead, so 0001000E becomes 0000000E.
    struct Case {
        uInt32 before, after;
    } cases[] = {
        {0x00000002, 0x00030002}, {0xFFFF0001, 0x00030001}, {0x00000008, 0x00030008},
        {0x00000006, 0x00000006}, {0x0001000E, 0x0000000E},
    };
    for (const Case& c : cases) {
        // A new VI for each row, since setup acts differently on one that already has a record.
        RTMenuVI vi;
        vi.menuWord = c.before;
        EXPECT_EQ(kMgErrNone, RTMenuSetup(&vi));
        EXPECT_EQ(c.after, vi.menuWord) << std::hex << c.before;
        RTMenuRelease(&vi);
    }
}

TEST_F(RTMenuTest, AVIWithoutAMenuGetsNoRecordAndLosesItsOld) {
    RTMenuVI plain;
    plain.menuWord = 0x4 | 0x30000; // initialised, but no menu kind
    EXPECT_EQ(kMgErrNone, RTMenuSetup(&plain));
    EXPECT_EQ(nullptr, plain.menu);

    // The refnum is saved first because the record holding it is about to go. A setup with the
    // kind taken away then acts as a release, and the refnum becomes invalid.
    const MCCookie ref = mVI.menu->cookie;
    mVI.menuWord = 0;
    EXPECT_EQ(kMgErrNone, RTMenuSetup(&mVI));
    EXPECT_EQ(nullptr, mVI.menu);
    EXPECT_FALSE(RTMenuIsValid(ref));
}

// ---- Requests ----

TEST_F(RTMenuTest, ARequestWithNoObserversEndsAtOnceWithZero) {
    RTMenuRequestRecord r = Request();
    // A value no observer gave, which shows that the request stores its result even when there is
    // nobody to ask.
    r.result = 99;
    EXPECT_EQ(0, RTMenuRequestNoData(&r));
    EXPECT_EQ(kMgErrNone, r.result);
}

TEST_F(RTMenuTest, UnknownOrDisposedRefnumsAnswer1160) {
    TestObserver obs;
    mState.observers = {&obs};
    RTMenuRequestRecord r = Request();
    const MCCookie ref = r.menuRef;
    // The request still names the menu by its old refnum. It has to be found invalid at the
    // lookup, without touching the released record.
    RTMenuRelease(&mVI);
    EXPECT_EQ(0, RTMenuRequestNoData(&r));
    EXPECT_EQ(kMgErrMenuNoSuchMenu, r.result);
    r.menuRef = 0;
    EXPECT_EQ(0, RTMenuRequestItemValue(&r));
    EXPECT_EQ(kMgErrMenuNoSuchMenu, r.result);
    // The lower bits still match the refnum once given out, so only the check of the generation
    // can turn this one away.
    r.menuRef = ref ^ 0x100000; // another generation
    EXPECT_EQ(0, RTMenuRequestItemAttrs(&r));
    EXPECT_EQ(kMgErrMenuNoSuchMenu, r.result);
    // The observer was registered all along, so no calls means that the refnum is checked before
    // any observer is asked.
    EXPECT_TRUE(obs.calls.empty());
}

TEST_F(RTMenuTest, EachRequestReachesEveryObserverInOrder) {
    TestObserver a, b;
    mState.observers = {&a, &b};
    RTMenuItemListsParams lists;
    RTMenuItemValueParams value;
    RTMenuItemAttrsParams attrs;
    // One record for each request, since the result is stored in the record itself. The first
    // request has no parameters, and its observers must see null.
    RTMenuRequestRecord r0 = Request(), r1 = Request(&lists), r2 = Request(&value), r3 = Request(&attrs);
    EXPECT_EQ(0, RTMenuRequestNoData(&r0));
    EXPECT_EQ(0, RTMenuRequestItemLists(&r1));
    EXPECT_EQ(0, RTMenuRequestItemValue(&r2));
    EXPECT_EQ(0, RTMenuRequestItemAttrs(&r3));
    const void* params[] = {nullptr, &lists, &value, &attrs};
    for (TestObserver* o : {&a, &b}) {
        ASSERT_EQ(4u, o->calls.size());
        for (int op = 0; op < 4; ++op) {
            EXPECT_EQ(op, o->calls[op].op);
            EXPECT_EQ(mVI.menu->cookie, o->calls[op].menu);
            // The observers get the very pointer of the request and not a copy of the parameters.
            EXPECT_EQ(params[op], o->calls[op].params);
            EXPECT_FALSE(o->calls[op].hadPayload); // no remote observer
        }
    }
}

TEST_F(RTMenuTest, ErrorsOfObserversThatCountBecomeTheResult) {
    TestObserver quiet, silent, loud;
    silent.answer = 9;
    silent.counts = false;
    loud.answer = 7;
    // The counted error comes last, after one success and one error that does not count. The
    // result must be 7 and not the 9 met before it.
    mState.observers = {&quiet, &silent, &loud};
    RTMenuRequestRecord r = Request();
    EXPECT_EQ(0, RTMenuRequestNoData(&r));
    EXPECT_EQ(7, r.result);
    EXPECT_EQ(7, r.secondary);
    // The same record is used again, so the 7 of the first request also has to be cleared from the
    // result.
    mState.observers = {&quiet, &silent};
    EXPECT_EQ(0, RTMenuRequestNoData(&r));
    EXPECT_EQ(kMgErrNone, r.result);
}

// Adds a real occurrence with a handler that counts, so the tests can see whether a completed
// reply wakes the waiting side and how often.
class RTMenuPendingTest : public RTMenuTest {
protected:
    void SetUp() override {
        // The base fixture starts the occurrence manager, so it has to run before anything is
        // allocated from it.
        RTMenuTest::SetUp();
        mOcc = AllocOccur();
        ASSERT_NE(0u, mOcc);
        AllocOccurHdlr(mOcc, CountFiring, &mFired, &mHdlr);
        ASSERT_NE(0u, mHdlr);
        ASSERT_EQ(kMgErrNone, OnOccurrence(mHdlr, 1));
    }
    void TearDown() override {
        // Taken down in reverse: the handler before its occurrence, and both before the base
        // fixture ends the occurrences.
        DeallocOccurHdlr(mHdlr);
        DeallocOccur(mOcc);
        RTMenuTest::TearDown();
    }
    // Pending handlers are run on this thread first. Without that step a firing could still be
    // queued and the count would be too low.
    int FiredCount() {
        OccurRunPendingHere();
        return mFired.count;
    }

    Occurrence mOcc = 0;
    OccurHdlr mHdlr = 0;
    Fired mFired;
};

TEST_F(RTMenuPendingTest, APendingReplyWakesTheDiagramWithItsResult) {
    QXMenuAsyncRef ref;
    TestObserver first, later;
    first.answer = kMgErrPending;
    first.handOut = &ref;
    mState.observers = {&first, &later};
    RTMenuRequestRecord r = Request();
    r.occ = mOcc;
    // An answer of 1 means the caller has to wait. The request record and the reference must then
    // stay alive until the callback has run, which holds here because both are locals of the test.
    EXPECT_EQ(1, RTMenuRequestNoData(&r));
    EXPECT_EQ(kMgErrPending, r.result);
    EXPECT_EQ(&ref, r.pending);
    // The request binds the reference it was handed: it now leads back to the record and has
    // RTMenuCallback as its completion.
    ASSERT_NE(nullptr, ref.mObject);
    EXPECT_EQ(&r, ref.mObject->request);
    ASSERT_EQ(RTMenuCallback, ref.mCompletion);
    // A pending answer does not end the round, and the observers after it are still asked.
    EXPECT_EQ(1u, later.calls.size());
    EXPECT_EQ(0, FiredCount());

    // Plays the part of the replying side: the result is stored first, then the completion is
    // called, which copies it into the request.
    ref.mResult = 1234;
    ref.mCompletion(&ref);
    EXPECT_EQ(nullptr, r.pending);
    EXPECT_EQ(1234, r.result);
    // The binding is undone on completion, so the reference no longer leads to a record that may
    // go out of scope.
    EXPECT_EQ(nullptr, ref.mObject);
    EXPECT_EQ(1, FiredCount());
}

TEST_F(RTMenuPendingTest, AnErrorOfAnotherObserverWinsOverTheReply) {
    QXMenuAsyncRef ref;
    TestObserver pending, failing;
    pending.answer = kMgErrPending;
    pending.handOut = &ref;
    // This error is known when the request is posted, before the reply arrives. The reply's
    // success must not overwrite it.
    failing.answer = 42;
    mState.observers = {&pending, &failing};
    RTMenuRequestRecord r = Request();
    r.occ = mOcc;
    EXPECT_EQ(1, RTMenuRequestItemLists(&r));
    ref.mResult = 0;
    RTMenuCallback(&ref);
    EXPECT_EQ(42, r.result);
    EXPECT_EQ(1, FiredCount());
}

TEST_F(RTMenuPendingTest, AReplyOfAnotherReferenceIsIgnoredWithAWarning) {
    QXMenuAsyncRef ref, stray;
    TestObserver obs;
    obs.answer = kMgErrPending;
    obs.handOut = &ref;
    mState.observers = {&obs};
    RTMenuRequestRecord r = Request();
    r.occ = mOcc;
    ASSERT_EQ(1, RTMenuRequestNoData(&r));
    // The stray reference is bound to the same request, so the callback does find the record. Only
    // the comparison with r.pending shows that another reply is awaited.
    obs.BindAsyncRef(&stray, &r);
    qxtest::ReportCapture reports;
    RTMenuCallback(&stray);
    EXPECT_EQ(1, reports.Count("asyncRef not same"));
    // Nothing of the waiting state may change: the record is still pending, still names the first
    // reference, and the occurrence has not fired.
    EXPECT_EQ(kMgErrPending, r.result);
    EXPECT_EQ(&ref, r.pending);
    EXPECT_EQ(0, FiredCount());
    // The awaited reply still completes the request.
    RTMenuCallback(&ref);
    // The reference's result was never set, so it reads as success.
    EXPECT_EQ(kMgErrNone, r.result);
    EXPECT_EQ(1, FiredCount());
}

TEST_F(RTMenuPendingTest, AMissingOccurrenceIsReported) {
    QXMenuAsyncRef ref;
    TestObserver obs;
    obs.answer = kMgErrPending;
    obs.handOut = &ref;
    mState.observers = {&obs};
    RTMenuRequestRecord r = Request();
    // The occurrence is left out of the record on purpose. The request can still be posted, and
    // the lack shows only when the reply comes in.
    ASSERT_EQ(1, RTMenuRequestNoData(&r));
    qxtest::ReportCapture reports;
    RTMenuCallback(&ref);
    EXPECT_EQ(1, reports.Count("RTMenuCallback: no occurrence"));
    // The request is completed all the same and does not stay pending for good.
    EXPECT_EQ(nullptr, r.pending);
}

TEST_F(RTMenuTest, AReferenceWithoutAPendingAnswerDoesNotMakeTheRequestWait) {
    QXMenuAsyncRef ref;
    TestObserver obs;
    obs.handOut = &ref; // answers 0 but hands out a reference
    mState.observers = {&obs};
    RTMenuRequestRecord r = Request();
    EXPECT_EQ(0, RTMenuRequestNoData(&r));
    EXPECT_EQ(kMgErrNone, r.result);
    EXPECT_EQ(nullptr, r.pending);
    EXPECT_EQ(nullptr, ref.mObject); // not bound to a request that does not wait
}

// ---- Payloads ----

std::vector<uChar> Bytes(std::initializer_list<int> v) {
    // Takes ints, so that characters and values such as 0xFF can be mixed in one brace list
    // without narrowing errors.
    return std::vector<uChar>(v.begin(), v.end());
}

TEST_F(RTMenuTest, RemoteObserversReceiveThePayload) {
    TestObserver obs;
    mState.observers = {&obs};
    // The payload is built only when a remote observer is present; the local tests above see none.
    mState.remote = true;
    RTMenuItemValueParams value;
    value.menuText = Text("File");
    value.kind = 3;
    value.value = 0x01020304;
    RTMenuRequestRecord r = Request(&value);
    EXPECT_EQ(0, RTMenuRequestItemValue(&r));
    ASSERT_EQ(1u, obs.calls.size());
    ASSERT_TRUE(obs.calls[0].hadPayload);
    // The menu text comes first with its length byte, then the value with its highest byte first.
    EXPECT_EQ(Bytes({4, 'F', 'i', 'l', 'e', 1, 2, 3, 4}), obs.calls[0].payload);
    // The request does not take over the text; the test made it and disposes of it.
    DSDisposeHandle(reinterpret_cast<UHandle>(value.menuText));
}

TEST(RTMenuPayload, ItemValueByKind) {
    ASSERT_EQ(kMgErrNone, MemInit());
    LStrHandle menu = Text("M"), one = Text("ab");
    auto texts = reinterpret_cast<LStrArrayHandle>(DSNewHClr(4 + 2 * 4));
    (*texts)->count = 2;
    (*texts)->elt[0] = Text("x");
    (*texts)->elt[1] = nullptr; // absent text: length 0
    auto values = reinterpret_cast<Int32ArrayHandle>(DSNewHClr(4 + 2 * 4));
    (*values)->count = 2;
    (*values)->elt[0] = -1;
    (*values)->elt[1] = 0x100;
    // The kind alone decides what follows the menu text: the number -7 as FF FF FF F9, the single
    // text, the texts, the numbers, or nothing for 7. The arrays are written without a count in
    // front.
    struct Case {
        int32 kind;
        std::vector<uChar> expect;
    } cases[] = {
        {3, Bytes({1, 'M', 0xFF, 0xFF, 0xFF, 0xF9})},
        {15, Bytes({1, 'M', 2, 'a', 'b'})},
        {25, Bytes({1, 'M', 1, 'x', 0})},
        {42, Bytes({1, 'M', 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 1, 0})},
        {7, Bytes({1, 'M'})},
    };
    for (const Case& c : cases) {
        // All the members are filled for each kind, so a builder that wrote a member of another
        // kind would be caught.
        RTMenuItemValueParams p;
        p.menuText = menu;
        p.kind = c.kind;
        p.value = -7;
        p.text = one;
        p.texts = texts;
        p.values = values;
        std::vector<uChar> out;
        ASSERT_TRUE(RTMenuBuildItemValuePayload(p, &out));
        EXPECT_EQ(c.expect, out) << "kind " << c.kind;
    }
    // Texts longer than a short string are cut to 255 bytes.
    LStrHandle longText = Text(std::string(300, 'z'));
    RTMenuItemValueParams p;
    p.menuText = longText;
    std::vector<uChar> out;
    ASSERT_TRUE(RTMenuBuildItemValuePayload(p, &out));
    // One length byte of 255 and 255 characters. The length has to be cut as well, since 300 does
    // not fit into a byte.
    EXPECT_EQ(256u, out.size());
    EXPECT_EQ(255, out[0]);
    // The text inside the array is read here, so the array itself can be disposed of only
    // afterwards.
    for (LStrHandle h : {menu, one, longText, (*texts)->elt[0]})
        DSDisposeHandle(reinterpret_cast<UHandle>(h));
    DSDisposeHandle(reinterpret_cast<UHandle>(texts));
    DSDisposeHandle(reinterpret_cast<UHandle>(values));
}

TEST(RTMenuPayload, ItemListsAndAttributes) {
    ASSERT_EQ(kMgErrNone, MemInit());
    LStrHandle tag = Text("T"), menu = Text("M"), t1 = Text("a"), t2 = Text("b");
    // Three names against two tags. The arrays borrow their elements from t1 and t2, and one text
    // appears more than once, so the clean-up disposes of the texts by themselves and never
    // through the arrays.
    auto names = reinterpret_cast<LStrArrayHandle>(DSNewHClr(4 + 3 * 4));
    auto tags = reinterpret_cast<LStrArrayHandle>(DSNewHClr(4 + 2 * 4));
    (*names)->count = 3; // the shorter array decides
    (*names)->elt[0] = t1;
    (*names)->elt[1] = t2;
    (*names)->elt[2] = t1;
    (*tags)->count = 2;
    (*tags)->elt[0] = t2;
    (*tags)->elt[1] = t1;

    RTMenuItemListsParams lists;
    lists.tagKind = 15;
    lists.tagText = tag;
    lists.menuText = menu;
    lists.itemKind = 15;
    lists.text1 = t1;
    lists.text2 = t2;
    std::vector<uChar> out;
    ASSERT_TRUE(RTMenuBuildItemListsPayload(lists, &out));
    EXPECT_EQ(Bytes({1, 'T', 1, 'M', 1, 'a', 1, 'b'}), out);
    // tagText is still set, but with kind 3 it is left out of the payload.
    lists.tagKind = 3;
    lists.itemKind = 25;
    lists.names = names;
    lists.tags = tags;
    // The same vector is used again, so the builder has to replace its contents and not append to
    // them.
    ASSERT_TRUE(RTMenuBuildItemListsPayload(lists, &out));
    // After the menu text come the pairs of name and tag: a with b, then b with a. The third name
    // has no tag and is dropped.
    EXPECT_EQ(Bytes({1, 'M', 1, 'a', 1, 'b', 1, 'b', 1, 'a'}), out);

    // Attributes are passed by address, and a null pointer means not given. Slot 1 stays null and
    // leaves no byte, whereas checked is given as 0 and does write one.
    const uInt8 enabled = 1, checked = 0, extra = 0x41;
    RTMenuItemAttrsParams attrs;
    attrs.menuText = menu;
    attrs.attrs[0] = &enabled;
    attrs.attrs[2] = &checked;
    ASSERT_TRUE(RTMenuBuildItemAttrsPayload(attrs, &out));
    EXPECT_EQ(Bytes({1, 'M', 1, 0}), out);
    attrs.extraByte = &extra;
    attrs.extraText = t2;
    ASSERT_TRUE(RTMenuBuildItemAttrsPayload(attrs, &out));
    EXPECT_EQ(Bytes({1, 'M', 1, 0, 0x41, 1, 'b'}), out);
    for (LStrHandle h : {tag, menu, t1, t2})
        DSDisposeHandle(reinterpret_cast<UHandle>(h));
    DSDisposeHandle(reinterpret_cast<UHandle>(names));
    DSDisposeHandle(reinterpret_cast<UHandle>(tags));
}

// ---- Menu path ----

TEST_F(RTMenuTest, SetPathStoresACopyAndTheMenuKind) {
    Path p = TextPath("C:\\menus\\main.rtm");
    // Starts with another kind in the low bits. The set must replace it by 2 and keep the upper
    // half, giving 0x30002.
    mVI.menuWord = 0x30001;
    EXPECT_EQ(kMgErrNone, RTMenuSetPath(&mVI, p));
    EXPECT_EQ(0x30002u, mVI.menuWord);
    ASSERT_NE(nullptr, mVI.menuPath);
    EXPECT_NE(p, mVI.menuPath);
    EXPECT_EQ(0, FPathCmp(p, mVI.menuPath));
    EXPECT_EQ(1, mState.traces);
    EXPECT_EQ(kRTMenuDocModMask, mState.traceMask);
    // The stored path does not depend on the caller's, which may be destroyed straight after the
    // call.
    FDestroyPath(&p);

    // Null takes the path away and clears the kind. The not-a-path value below has to act in the
    // same way.
    EXPECT_EQ(kMgErrNone, RTMenuSetPath(&mVI, nullptr));
    EXPECT_EQ(0x30000u, mVI.menuWord);
    EXPECT_EQ(nullptr, mVI.menuPath);
    Path notAPath = FNotAPath(nullptr);
    mVI.menuWord = 2;
    EXPECT_EQ(kMgErrNone, RTMenuSetPath(&mVI, notAPath));
    EXPECT_EQ(0u, mVI.menuWord);
    FDestroyPath(&notAPath);
    // Each of the three sets is traced, including the two that only remove the path.
    EXPECT_EQ(3, mState.traces);
}

TEST_F(RTMenuTest, ARelativePathIsTakenFromTheBaseFolder) {
    // Each name starts with its length, 5 in both cases. The literals are split because a hex
    // escape takes in all the hex digits that follow it, and the a of a.rtm would become part of
    // it.
    Path rel = FMakePath(nullptr, kPathRelative,
                         "\x05"
                         "menus",
                         "\x05"
                         "a.rtm",
                         nullptr);
    ASSERT_NE(nullptr, rel);
    // No base folder: the error ends the operation and nothing changes.
    EXPECT_EQ(kMgErrNotFound, RTMenuSetPath(&mVI, rel));
    EXPECT_EQ(nullptr, mVI.menuPath);
    EXPECT_EQ(0, mState.traces);

    // With a base folder the same relative path succeeds, and what is stored is the joined,
    // absolute path.
    mState.base = TextPath("C:\\app");
    EXPECT_EQ(kMgErrNone, RTMenuSetPath(&mVI, rel));
    EXPECT_EQ("C:\\app\\menus\\a.rtm", PathText(mVI.menuPath));
    EXPECT_EQ(kRTMenuKindFile, mVI.menuWord & kRTMenuKindMask);
    FDestroyPath(&rel);
}

// A property request sets the path on its own thread while the state
// broadcasts set the menu up on theirs: every path set is read back whole,
// no change of either side is lost, and the record set up last is sound.
TEST_F(RTMenuTest, SetPathAndSetupOnTwoThreads) {
    constexpr int kRounds = 2000;
    Path paths[2] = {TextPath("C:\\menus\\one.rtm"), TextPath("C:\\menus\\two.rtm")};
    // A window that shows the menu bar: the set reads the record too.
    int window = 0;
    // Together with the window pointer this takes the set through its path for a visible menu bar,
    // which reads the record the other thread is setting up.
    mVI.windowFlags = 0x2;
    mVI.window = &window;
    // Both threads wait here for each other, so that their loops overlap and do not run one after
    // the other.
    std::latch start(2);
    // Each counter is written by one thread only and read after the joins, so plain integers are
    // enough.
    int setErrors = 0, readBackWrong = 0, setupErrors = 0;
    std::thread setter([&] {
        start.arrive_and_wait();
        // Rounds 0 to 3 set the first path, the second, the first again and then none, and the
        // pattern repeats.
        for (int i = 0; i < kRounds; ++i) {
            // Three of four rounds give a path, the fourth takes it away.
            Path p = i % 4 == 3 ? nullptr : paths[i % 2];
            if (RTMenuSetPath(&mVI, p) != kMgErrNone) ++setErrors;
            Path back = nullptr;
            // Only this thread sets paths, so the copy must match what was just set: the same
            // path, or null when it was taken away.
            if (RTMenuCopyPath(&mVI, &back) != kMgErrNone || (p ? !back || FPathCmp(p, back) != 0 : back != nullptr))
                ++readBackWrong;
            // The copy belongs to the caller and is destroyed each round.
            FDestroyPath(&back);
        }
        // The last set leaves a path.
        if (RTMenuSetPath(&mVI, paths[0]) != kMgErrNone) ++setErrors;
    });
    std::thread broadcaster([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i)
            if (RTMenuSetup(&mVI) != kMgErrNone) ++setupErrors;
    });
    setter.join();
    broadcaster.join();
    EXPECT_EQ(0, setErrors);
    EXPECT_EQ(0, readBackWrong);
    EXPECT_EQ(0, setupErrors);
    // One trace for each set, 2000 in the loop and the final one. The setups add none.
    EXPECT_EQ(kRounds + 1, mState.traces);
    // The last set's kind stays whatever the setups did meanwhile.
    EXPECT_EQ(kRTMenuKindFile, mVI.menuWord & kRTMenuKindMask);
    Path back = nullptr;
    ASSERT_EQ(kMgErrNone, RTMenuCopyPath(&mVI, &back));
    EXPECT_EQ("C:\\menus\\one.rtm", PathText(back));
    FDestroyPath(&back);
    // One more setup with no other thread running, so the checks after it do not depend on how the
    // loops happened to interleave.
    ASSERT_EQ(kMgErrNone, RTMenuSetup(&mVI));
    ASSERT_NE(nullptr, mVI.menu);
    EXPECT_TRUE(RTMenuIsValid(mVI.menu->cookie));
    EXPECT_EQ(0, (*mVI.menu->text)->cnt);
    // The window is a local of this test, and TearDown still works with mVI after it is gone.
    mVI.window = nullptr;
    for (Path& p : paths)
        FDestroyPath(&p);
}

// ---- Stubs ----

TEST(RTMenuStubs, FixedAnswers) {
    EXPECT_EQ(1165, RTMenuRoutineNotSupported());
    EXPECT_EQ(0, RTMenuRoutineNone());
    EXPECT_EQ(0, ProgrammaticFind());
    ProgrammaticFindHiliteResult();
    // No setup has given out this refnum, and the lookup has to cope with that without the
    // fixture's initialisation.
    EXPECT_FALSE(RTMenuIsValid(0x00100001));
}

} // namespace
