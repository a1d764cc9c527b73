// A panel object's method offered to the observers of its VI: a remote
// panel's observer with an open connection hands it to its client, naming
// the method; one whose connection is not open is passed over; an error of
// the request ends the walk. Real clients on loopback (fpmsg_fixture.h).

#include "tests/qxsource/hostproto/fpmsg_fixture.h"

namespace qxtest {
namespace {

constexpr uChar kMethodI32[4] = {4, 0, 0x03, 0};

class FPObserverMethodTest : public FPMsgTest {};

TEST_F(FPObserverMethodTest, ARemotePanelTakesTheMethodOnlyOverAnOpenConnection) {
    TestVI* t = PanelVI("method.vi");
    ASSERT_NE(t, nullptr);
    static int sObject = 0;
    QXObjRef* obj = nullptr;
    ASSERT_EQ(NewQXObjRef(t->vi, &sObject, &sObject, kThisAppRefnum, 30, 0xC0000, 7, 8, &obj, false), kMgErrNone);
    Seat w{"w"};
    ASSERT_NO_FATAL_FAILURE(Attach("method.vi", {&w}));
    FPServerConnection* conn = ConnOf(w.ref);
    ASSERT_NE(conn, nullptr);
    static int32 sArg = 7;
    QXAttrEntry vec[1] = {{0, 0, const_cast<uChar*>(kMethodI32), 0, &sArg}};
    const struct {
        const char* name;
        int32 state;
        int32 failure;
        bool sent;
        MgErr result;
    } kCases[] = {
        {"open", kConnStateIdle, 0, true, kMgErrNone},
        {"closing", kConnStateClosing, 0, false, kMgErrNone},
        {"not connected", kConnStateNotConnected, 0, false, kMgErrNone},
        {"the request fails", kConnStateIdle, 1, false, kFPErrNoConnection},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const int32 state = conn->mState;
        conn->mState = c.state;
        conn->mFailure = c.failure;
        void* pending = nullptr;
        EXPECT_EQ(FPObserversDoMethod(t->vi, obj, 1234, 1, vec, &pending), c.result);
        conn->mState = state;
        conn->mFailure = 0;
        EXPECT_EQ(pending, nullptr);
        if (c.sent) {
            // The values after the flattened parameters: 0, the class, the
            // method, the entry count, 0 and the object's reference.
            RPPacket p;
            ASSERT_TRUE(Expect(w, kFPOpAttrCall, &p));
            EXPECT_EQ(p.Word(6), 1);
            ASSERT_GE(p.body.size(), 24u);
            std::vector<uint8_t> values(p.body.end() - 24, p.body.end());
            std::vector<uint8_t> want;
            for (uint32_t v : {0u, 30u, 1234u, 1u, 0u, uint32_t(obj->cookie)})
                PutBE(want, v);
            EXPECT_EQ(values, want);
        } else {
            EXPECT_TRUE(Silent(w, kFPOpAttrCall));
        }
    }
}

} // namespace
} // namespace qxtest
