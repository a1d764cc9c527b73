// Property vectors and methods of panel objects forwarded to the remote-panel
// client that controls the panel: the request, the answer filling the
// caller's vector, watchers, bad answers and a client that leaves.

#include "tests/qxsource/hostproto/fpmsg_fixture.h"

#include "qxsource/conn/tcpvector.h"

namespace qxtest {
namespace {

// ---- Property vectors and methods forwarded to clients ------------------------------------------

constexpr uChar kFwdI32[4] = {4, 0, 0x03, 0};
constexpr auto kFwdObjRefTD = qxtd::TDImg(
    qxtd::TDDesc(kTDRefnum, 0, qxtd::Cat(qxtd::U16(kObjRefnumKind), qxtd::U16(30), qxtd::TDScalar(kTDVoid))));

std::vector<uint8_t> Wire(const TD* td) {
    std::vector<uint8_t> b(TDBytes(td), TDBytes(td) + TDSize(td));
    EXPECT_EQ(TDStandardize(TDAt(b.data()), 1), kMgErrNone);
    return b;
}
void Append(std::vector<uint8_t>& v, const std::vector<uint8_t>& more) {
    v.insert(v.end(), more.begin(), more.end());
}
// One entry of a property answer: access, id, size, type and value.
std::vector<uint8_t> PropAnswer(uint32_t access, uint32_t id, const TD* td, uint32_t value) {
    std::vector<uint8_t> e;
    PutBE(e, access);
    PutBE(e, id);
    const std::vector<uint8_t> t = Wire(td);
    PutBE(e, uint32_t(t.size() + 4));
    Append(e, t);
    PutBE(e, value);
    return e;
}

std::atomic<int> gFwdCount{0};
std::atomic<MgErr> gFwdErr{-1};
void NoteForwarded(AsyncRef* r, uInt32) {
    gFwdErr = r->err;
    ++gFwdCount;
}

class FPForwardTest : public FPMsgTest {
protected:
    void SetUp() override {
        FPMsgTest::SetUp();
        if (HasFatalFailure()) return;
        mVI = PanelVI("fpv.vi");
        ASSERT_NE(mVI, nullptr);
        static int sObject = 0;
        ASSERT_EQ(NewQXObjRef(mVI->vi, &sObject, &sObject, kThisAppRefnum, 30, 0xC0000, 7, 8, &mObj, false),
                  kMgErrNone);
    }
    // Offers the vector (or, with methodId >= 0, the method) to the VI's
    // observers; a pending reference gets NoteForwarded attached.
    MgErr Offer(QXAttrEntry* vec, int32 count, AsyncRef** pending, int32 methodId = -1) {
        void* ref = nullptr;
        mBefore = gFwdCount.load();
        MgErr err = methodId < 0 ? FPObserversAttrVector(mVI->vi, mObj, count, vec, &ref)
                                 : FPObserversDoMethod(mVI->vi, mObj, methodId, count, vec, &ref);
        *pending = static_cast<AsyncRef*>(ref);
        if (err == 55 && (!ref || !AsyncRefAttach(*pending, &NoteForwarded, 0))) err = -1;
        return err;
    }
    // The result the caller's callback saw, once.
    MgErr Result(AsyncRef* pending) {
        EXPECT_TRUE(Pump([this] { return gFwdCount.load() == mBefore + 1; }));
        AsyncRefDropWaiter(pending);
        return gFwdErr.load();
    }
    // The client's opcode 8 for call 23 p: the reply vector (offset in word
    // 5), then the mapping entries' count and entries.
    void Answer(RPClient& c, int32_t viRef, const RPPacket& p, const std::vector<uint8_t>& reply,
                const std::vector<uint8_t>& entries = {}, uint32_t count = 0) {
        std::vector<uint8_t> body = reply;
        PutBE(body, count);
        Append(body, entries);
        ASSERT_TRUE(C([&] { return c.Send(8, viRef, {p.Seq(), 0, uint32_t(reply.size())}, body), true; }));
    }
    TestVI* mVI = nullptr;
    QXObjRef* mObj = nullptr;
    int mBefore = 0;
};

// A get on the controller's panel goes out as opcode 23 (the flattened
// request under the client's identity of the object, then the six values);
// the watcher, asking only gets, is not asked. The controller's answer fills
// the caller's vector; the client's reference in it becomes a local one
// that both connections know.
TEST_F(FPForwardTest, APropertyGetGoesToTheControllerAndItsAnswerFillsTheVector) {
    Seat a{"a", kInControl}, w{"w"};
    ASSERT_NO_FATAL_FAILURE(Attach("fpv.vi", {&a, &w}));
    FPServerConnection* ca = ConnOf(a.ref);
    FPServerConnection* cw = ConnOf(w.ref);
    ASSERT_TRUE(ca && cw);
    const int32 known[9] = {mObj->cookie, 0x5150};
    ASSERT_EQ(FPAddObjRefEntry(ca, known), kMgErrNone);
    static int32 sValue = 0, sRef = 0;
    QXAttrEntry vec[2] = {{1, 7, const_cast<uChar*>(kFwdI32), 0, &sValue},
                          {1 | 4, 9, const_cast<TD*>(&kFwdObjRefTD.head), 0x400, &sRef}};
    AsyncRef* pending = nullptr;
    ASSERT_EQ(Offer(vec, 2, &pending), 55);
    RPPacket p;
    ASSERT_TRUE(Expect(a, 23, &p));
    EXPECT_EQ(p.Word(6), 0);
    EXPECT_EQ(p.Word(7), 0x5150);
    UPtr flat = nullptr;
    int32 size = 0;
    ASSERT_EQ(TCPPacketFlattenParams(0x5150, 30, -1, 0, 2, vec, 0, kTSObjAttrVectorSend, &flat, &size), kMgErrNone);
    std::vector<uint8_t> want(flat, flat + size);
    DSDisposePtr(flat);
    for (uint32_t v : {0u, 30u, 0xFFFFFFFFu, 2u, 0u, uint32_t(mObj->cookie)})
        PutBE(want, v);
    EXPECT_EQ(p.Word(5), size);
    EXPECT_EQ(p.body, want);
    ASSERT_EQ(ca->mPendingCalls.size(), 1u);
    EXPECT_TRUE(Silent(w, 23));
    std::vector<uint8_t> reply;
    for (uint32_t v : {2u, 0u, 0u})
        PutBE(reply, v);
    Append(reply, PropAnswer(1, 7, TDAt(kFwdI32), 0x12345678u));
    Append(reply, PropAnswer(1, 9, &kFwdObjRefTD.head, 0x7007));
    Answer(a, a.ref, p, reply);
    EXPECT_EQ(Result(pending), kMgErrNone);
    EXPECT_EQ(uint32_t(sValue), 0x12345678u);
    ASSERT_NE(sRef, 0);
    EXPECT_NE(sRef, 0x7007);
    QXObjRef* made = nullptr;
    ASSERT_EQ(QXObjRefToObj(sRef, &made), kMgErrNone);
    EXPECT_EQ(made->vi, mVI->vi);
    auto knows = [](FPServerConnection* c, int32 local, int32 remote) {
        for (const auto& e : c->mObjRefs)
            if (e.w[0] == local && e.w[1] == remote) return true;
        return false;
    };
    EXPECT_TRUE(knows(ca, sRef, 0x7007));
    EXPECT_TRUE(knows(cw, sRef, 0));
    EXPECT_TRUE(ca->mPendingCalls.empty());
    // The same client reference again is the same local one.
    const int32 first = sRef;
    sRef = 0;
    ASSERT_EQ(Offer(vec, 2, &pending), 55);
    ASSERT_TRUE(Expect(a, 23, &p));
    Answer(a, a.ref, p, reply);
    EXPECT_EQ(Result(pending), kMgErrNone);
    EXPECT_EQ(sRef, first);
}

// A method on the controller's panel: opcode 23 names it, the answer's
// output reaches the caller, the input is left alone.
TEST_F(FPForwardTest, AMethodGoesToTheControllerAndItsOutputsReachTheCaller) {
    Seat a{"a", kInControl};
    ASSERT_NO_FATAL_FAILURE(Attach("fpv.vi", {&a}));
    static int32 sIn = 42, sOut = 0;
    QXAttrEntry vec[2] = {{0, 0, const_cast<uChar*>(kFwdI32), 0, &sIn}, {1, 0, const_cast<uChar*>(kFwdI32), 0, &sOut}};
    AsyncRef* pending = nullptr;
    ASSERT_EQ(Offer(vec, 2, &pending, 5), 55);
    RPPacket p;
    ASSERT_TRUE(Expect(a, 23, &p));
    EXPECT_EQ(p.Word(6), 1);
    EXPECT_EQ(p.Word(7), 0); // the client has no identity for the object
    ASSERT_GE(p.body.size(), 24u);
    std::vector<uint8_t> values(p.body.end() - 24, p.body.end());
    std::vector<uint8_t> want;
    for (uint32_t v : {0u, 30u, 5u, 2u, 0u, uint32_t(mObj->cookie)})
        PutBE(want, v);
    EXPECT_EQ(values, want);
    std::vector<uint8_t> reply;
    for (uint32_t v : {2u, 0u, 0u, 1u})
        PutBE(reply, v);
    const std::vector<uint8_t> t = Wire(TDAt(kFwdI32));
    PutBE(reply, uint32_t(t.size() + 4));
    Append(reply, t);
    PutBE(reply, 0x0BADF00Du);
    Answer(a, a.ref, p, reply);
    EXPECT_EQ(Result(pending), kMgErrNone);
    EXPECT_EQ(uint32_t(sOut), 0x0BADF00Du);
    EXPECT_EQ(sIn, 42);
    // A connection that recorded a failure takes no call: 64, nothing pending.
    FPServerConnection* ca = ConnOf(a.ref);
    ASSERT_NE(ca, nullptr);
    ca->mFailure = 59;
    EXPECT_EQ(Offer(vec, 2, &pending, 5), kFPErrNoConnection);
    EXPECT_EQ(pending, nullptr);
    EXPECT_TRUE(ca->mPendingCalls.empty());
    ca->mFailure = 0;
}

// A watcher (here nobody but the target controls the panel) gets a vector
// with a set without a pending reference; one of gets alone is not sent;
// a method still reaches it, again without a pending reference.
TEST_F(FPForwardTest, AWatcherGetsTheRequestWithoutAPendingReference) {
    Seat w{"w"};
    ASSERT_NO_FATAL_FAILURE(Attach("fpv.vi", {&w}));
    FPServerConnection* cw = ConnOf(w.ref);
    ASSERT_NE(cw, nullptr);
    static int32 sValue = 5;
    QXAttrEntry get[1] = {{1, 7, const_cast<uChar*>(kFwdI32), 0, &sValue}};
    QXAttrEntry set[1] = {{0, 7, const_cast<uChar*>(kFwdI32), 0, &sValue}};
    AsyncRef* pending = nullptr;
    EXPECT_EQ(Offer(get, 1, &pending), kMgErrNone);
    EXPECT_EQ(pending, nullptr);
    EXPECT_TRUE(Silent(w, 23));
    EXPECT_EQ(Offer(set, 1, &pending), kMgErrNone);
    EXPECT_EQ(pending, nullptr);
    RPPacket p;
    ASSERT_TRUE(Expect(w, 23, &p));
    EXPECT_EQ(p.Word(6), 0);
    EXPECT_TRUE(cw->mPendingCalls.empty());
    EXPECT_EQ(Offer(set, 1, &pending, 5), kMgErrNone);
    EXPECT_EQ(pending, nullptr);
    ASSERT_TRUE(Expect(w, 23, &p));
    EXPECT_EQ(p.Word(6), 1);
    EXPECT_TRUE(cw->mPendingCalls.empty());
    // An answer for no pending call changes nothing.
    Answer(w, w.ref, p, {});
    EXPECT_EQ(sValue, 5);
}

// Answers cut short are refused: outside the body the call keeps waiting;
// a reply vector that does not fit the request ends it with 42. The value
// stays as it was, the connection serves on, and a good answer lands.
TEST_F(FPForwardTest, ABadAnswerIsRefusedWithoutHarm) {
    Seat a{"a", kInControl};
    ASSERT_NO_FATAL_FAILURE(Attach("fpv.vi", {&a}));
    FPServerConnection* ca = ConnOf(a.ref);
    ASSERT_NE(ca, nullptr);
    static int32 sValue = 0;
    QXAttrEntry vec[1] = {{1, 7, const_cast<uChar*>(kFwdI32), 0, &sValue}};
    std::vector<uint8_t> reply;
    for (uint32_t v : {1u, 0u, 0u})
        PutBE(reply, v);
    Append(reply, PropAnswer(1, 7, TDAt(kFwdI32), 0x5555));
    std::vector<uint8_t> full = reply;
    PutBE(full, 0);
    sValue = 99;
    AsyncRef* pending = nullptr;
    ASSERT_EQ(Offer(vec, 1, &pending), 55);
    RPPacket p;
    ASSERT_TRUE(Expect(a, 23, &p));
    // Every truncation of the body, and offsets outside it.
    for (size_t n = 0; n < full.size(); ++n)
        ASSERT_TRUE(C([&] {
            return a->Send(8, a.ref, {p.Seq(), 0, uint32_t(reply.size())},
                           std::vector<uint8_t>(full.begin(), full.begin() + long(n))),
                   true;
        }));
    for (uint32_t at : {uint32_t(-4), uint32_t(full.size()), 0x7FFFFFFFu})
        ASSERT_TRUE(C([&] { return a->Send(8, a.ref, {p.Seq(), 0, at}, full), true; }));
    ASSERT_TRUE(Silent(a, 8));
    EXPECT_EQ(gFwdCount.load(), mBefore);
    EXPECT_EQ(ca->mPendingCalls.size(), 1u);
    EXPECT_EQ(sValue, 99);
    // A reply vector cut inside its entry, with a well-formed body.
    std::vector<uint8_t> cut(reply.begin(), reply.end() - 2);
    Answer(a, a.ref, p, cut);
    EXPECT_EQ(Result(pending), 42);
    EXPECT_EQ(sValue, 99);
    EXPECT_TRUE(ca->mPendingCalls.empty());
    ASSERT_EQ(Offer(vec, 1, &pending), 55);
    ASSERT_TRUE(Expect(a, 23, &p));
    Answer(a, a.ref, p, reply);
    EXPECT_EQ(Result(pending), kMgErrNone);
    EXPECT_EQ(sValue, 0x5555);
}

// The controller disconnects while the call waits: the call ends with 66
// and the vector is left alone.
TEST_F(FPForwardTest, TheClientLeavingEndsThePendingCall) {
    Seat a{"a", kInControl};
    ASSERT_NO_FATAL_FAILURE(Attach("fpv.vi", {&a}));
    static int32 sValue = 0;
    QXAttrEntry vec[1] = {{1, 7, const_cast<uChar*>(kFwdI32), 0, &sValue}};
    sValue = 7;
    AsyncRef* pending = nullptr;
    ASSERT_EQ(Offer(vec, 1, &pending), 55);
    RPPacket p;
    ASSERT_TRUE(Expect(a, 23, &p));
    a->Close();
    EXPECT_EQ(Result(pending), 66);
    EXPECT_EQ(sValue, 7);
}

} // namespace
} // namespace qxtest
