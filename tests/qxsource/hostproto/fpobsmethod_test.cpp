// A panel object's method offered to the observers of its VI: a remote
// panel's observer with an open connection hands it to the remote-panel
// server's property request, naming the method; one whose connection is
// not open is passed over; an error of the request ends the walk.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "qxsource/conn/vref.h"
#include "qxsource/hostproto/fpobserver.h"
#include "qxsource/hostproto/fpobserverseams.h"
#include "qxsource/hostproto/rtconn.h"
#include "qxsource/vi/viobj.h"

namespace {

struct Request {
    ProtocolConnection* conn;
    int32 methodId, count;
    const QXAttrEntry* vec;
};
std::vector<Request> gRequests;
MgErr gAnswer = kMgErrNone;

MgErr RecordRequest(ProtocolConnection* conn, VIRec*, const void* params, int32 size, void** pendingRef) {
    if (pendingRef) *pendingRef = nullptr;
    if (size != int32(sizeof(FPPropertyRequest))) return kMgErrArg;
    const auto* r = static_cast<const FPPropertyRequest*>(params);
    gRequests.push_back({conn, r->methodId, r->count, r->vec});
    return gAnswer;
}

class FPObserverMethodTest : public ::testing::Test {
protected:
    void SetUp() override {
        gRequests.clear();
        gAnswer = kMgErrNone;
        mSeams.requestProperty = RecordRequest;
        gFPObserverSeams.Install(&mSeams);
        mConn = std::make_unique<RTEmbConnection>(reinterpret_cast<ConstPStr>("\4test"), 0x7f000001, 1);
    }
    void TearDown() override {
        DisposeAllFPObservers(&mVI);
        gFPObserverSeams.Remove();
    }
    FPObserverSeams mSeams = kFPObserverSeamsLeast;
    VIRec mVI;
    std::unique_ptr<RTEmbConnection> mConn;
};

TEST_F(FPObserverMethodTest, ARemotePanelTakesTheMethodOnlyOverAnOpenConnection) {
    static int32 sArg = 7;
    QXAttrEntry vec[1] = {{0, 0, nullptr, 0, &sArg}};
    FPObserverListAdd(&mVI, new RemoteFPObserver(mConn.get()));
    const struct {
        const char* name;
        int32 state;
        MgErr answer;
        size_t sent;
        MgErr result;
    } kCases[] = {
        {"open", kConnStateIdle, kMgErrNone, 1, kMgErrNone},
        {"closing", kConnStateClosing, kMgErrNone, 0, kMgErrNone},
        {"not connected", kConnStateNotConnected, kMgErrNone, 0, kMgErrNone},
        {"the request fails", kConnStateIdle, kFPErrNoConnection, 1, kFPErrNoConnection},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        gRequests.clear();
        gAnswer = c.answer;
        mConn->mState = c.state;
        void* pending = nullptr;
        EXPECT_EQ(FPObserversDoMethod(&mVI, nullptr, 1234, 1, vec, &pending), c.result);
        EXPECT_EQ(pending, nullptr);
        ASSERT_EQ(gRequests.size(), c.sent);
        if (c.sent) {
            EXPECT_EQ(gRequests[0].conn, mConn.get());
            EXPECT_EQ(gRequests[0].methodId, 1234);
            EXPECT_EQ(gRequests[0].count, 1);
            EXPECT_EQ(gRequests[0].vec, vec);
        }
    }
}

} // namespace
