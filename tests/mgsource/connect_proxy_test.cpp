// NC layer reads answered later over the proxied WinSock when memory is
// full: a read ahead's bytes wait for the next reads, none lost.

#include "mgsource/network/connect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "mgsource/network/connectint.h"
#include "mgsource/network/ncseams.h"
#include "tests/mgsource/nc_layer_fixture.h"
#include "tests/support/seam_scope.h"

namespace {

using namespace qxtest::nclayer;

// ---- Reads answered later when memory is full -----------------------------------------

// An accept whose answer the test holds: the real call is made, and its
// answer reaches the layer when the test lets it (until then, other reads
// of the layer go ahead, their answers taken in by the poll handler).
struct HeldAccept {
    decltype(NCWinSockSeams::acceptAhead) real = nullptr;
    void (*done)(void*, int32, int32, const QXSockAddr*, int32) = nullptr;
    void* context = nullptr;
    int32 result = 0, error = 0, peerLen = 0;
    QXSockAddr peer[2] = {};
    std::atomic<bool> answered{false};
};
HeldAccept* gHeldAccept = nullptr;

void HeldAcceptDone(void*, int32 result, int32 error, const QXSockAddr* peer, int32 peerLen) {
    HeldAccept& h = *gHeldAccept;
    h.result = result;
    h.error = error;
    h.peerLen = peer ? std::min(peerLen, int32(sizeof(h.peer))) : 0;
    if (h.peerLen > 0) std::memcpy(h.peer, peer, size_t(h.peerLen));
    h.answered.store(true);
}

int32 NC_SOCKAPI HeldAcceptAhead(QXSocket s, QXSockAddr* addr, int32* addrlen,
                                 void (*done)(void*, int32, int32, const QXSockAddr*, int32), void* context) {
    HeldAccept& h = *gHeldAccept;
    if (h.done) return h.real(s, addr, addrlen, done, context); // only the first is held
    const int32 rc = h.real(s, addr, addrlen, &HeldAcceptDone, context);
    if (rc == kNCAcceptAheadPending) {
        h.done = done;
        h.context = context;
    }
    return rc;
}

class NCProxyTest : public ::testing::Test, protected NCLayer {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartLayer(Provider::kProxy)); }
    void TearDown() override {
        ::nc::SetAheadKeepFailures(0);
        StopLayer();
    }
};

// A read ahead's bytes that the connection's buffer cannot take (memory is
// full) wait for the next reads: every byte comes, in order, none is lost
// and the stream is not reported closed.
TEST_F(NCProxyTest, AReadAheadsBytesWaitWhenTheBufferCannotGrow) {
    // Another connection's read waits, and a listener's accept is on its
    // way (held): the connection's reads go ahead.
    StandingRead standing;
    ASSERT_NO_FATAL_FAILURE(StartStandingRead(&standing));
    int peer = -1;
    const uInt32 conn = AcceptFromRaw(&peer);
    ASSERT_NE(conn, 0u);
    uInt16 port = 0;
    const uInt32 l = Listen(&port);
    mRaw.push_back(RawConnect(port));
    HeldAccept held;
    gHeldAccept = &held;
    qxtest::SeamOverride<NCWinSockSeams> seam(gNCWinSockSeams);
    NCWinSockSeams table = gNCWinSockSeams.Now();
    held.real = table.acceptAhead;
    ASSERT_NE(held.real, nullptr);
    table.acceptAhead = &HeldAcceptAhead;
    seam.Use(table);
    Completions accepted;
    uInt32 none = 0;
    ASSERT_EQ(NCWaitOnListen(l, -1, Completions::Callback, accepted.Data(), &none, nullptr), kNCErrPending);
    ASSERT_TRUE(PumpUntil([&] { return held.answered.load(); }));

    ::nc::SetAheadKeepFailures(1);
    const std::string first = "ab\r\ncd\r\n";
    ASSERT_EQ(send(peer, first.data(), first.size(), 0), ssize_t(first.size()));
    struct Step {
        int32 mode;
        int32 len;
        const char* sendFirst;
        const char* want;
    };
    const Step steps[] = {
        {kNCReadLine, 100, "", "ab\r\n"},
        {kNCReadLine, 100, "", "cd\r\n"},
        {kNCReadStandard, 2, "ef", "ef"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.want);
        if (*step.sendFirst) {
            ASSERT_EQ(send(peer, step.sendFirst, std::strlen(step.sendFirst), 0), 2);
        }
        uChar buf[100] = {};
        int32 len = step.len;
        MgErr err = ReadWaited(conn, buf, &len, step.mode, kWaitMs);
        EXPECT_EQ(err, kMgErrNone);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size_t(len)), step.want);
    }
    EXPECT_EQ(::nc::AheadKeepFailuresLeft(), 0) << "no read went ahead";

    // The held accept's answer reaches the layer: the wait takes its client.
    held.done(held.context, held.result, held.error, held.peerLen > 0 ? held.peer : nullptr, held.peerLen);
    ASSERT_TRUE(PumpUntil([&] { return accepted.Count() == 1; }));
    EXPECT_EQ(accepted.At(0).evt.err, 0);
    seam.Restore();
    gHeldAccept = nullptr;
    if (accepted.At(0).evt.u.accept.newConn) {
        EXPECT_EQ(NCClose(accepted.At(0).evt.u.accept.newConn), 0);
    }
    EXPECT_EQ(NCClose(l), 0);
    EXPECT_EQ(NCClose(conn), 0);
    ASSERT_NO_FATAL_FAILURE(EndStandingRead(&standing));
}

} // namespace
