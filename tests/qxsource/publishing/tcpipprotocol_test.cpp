// The "tcpip" scheme's protocol over the engine's socket, the NC layer and
// the machine's loopback sockets, against a scripted peer on 127.0.0.1:
// connects that succeed or are refused, peers that close before or after
// sending, received bytes in blocks, the bound on one receive report, and
// writes to a closed peer or one that stops reading. Last, a whole
// connection carries flexpackets split anywhere.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "commlibs/kqcom/kqcore/kqservices.h"
#include "commlibs/kqcom/kqcore/kqsocket.h"
#include "commlibs/kqcom/kqtl/kqtl.h"
#include "commlibs/kqcom/kqtl/kqtlint.h"
#include "commlibs/kqcom/kqtl/tltpthread.h"
#include "mgsource/network/connect.h"
#include "mgsource/network/wsocswch.h"
#include "qxapi/window.h"
#include "qxsource/publishing/qxasyncsocket.h"
#include "qxsource/publishing/qxthreadobj.h"
#include "tests/mgsource/nc_linuxsock.h"
#include "tests/mgsource/nc_test_util.h"
#include "tests/support/tessline_user.h"
#include "tests/support/tltp_fixture.h"

namespace {

constexpr int kWaitMs = 20000;
constexpr KQResult kRefused = int32(0x800A468Fu);
constexpr KQResult kTimedOut = int32(0x800A4688u);
constexpr KQResult kNotConnected = int32(0x800A4690u);
constexpr KQResult kClosedByPeer = int32(0x800A4692u);

struct Report {
    int32 state;
    KQResult hr;
    std::string text;
};

// The connection's side: records the reports, and the flags and bytes of
// every block handed over for parsing (on the connection's receiving
// thread, so under a lock; the test reads copies); writes the bytes it is
// given.
class RecordingClient final : public ITesslineProtocolClient {
public:
    KQResult QueryInterface(const KQGUID&, void** out) override {
        *out = nullptr;
        return kE_NOINTERFACE;
    }
    uInt32 AddRef() override { return 1; }
    uInt32 Release() override { return 1; }
    KQResult OnNewData(CZPFlex*) override { return kS_OK; }
    KQResult ProtocolSetStatus(int32 state, KQResult hr, IKQStr* text, int32) override {
        std::lock_guard<std::mutex> hold(mLock);
        mReports.push_back({state, hr, CKQStr(text).Str()});
        return kS_OK;
    }
    KQResult GetUserSession(IKQStr*, int32, void**) override { return kE_FAIL; }
    KQResult SetContentType(IKQStr*) override { return kS_OK; }
    KQResult ParseStream(ISequentialStream* stream, int32, int32 flags) override {
        std::lock_guard<std::mutex> hold(mLock);
        mFlags.push_back(flags);
        char buf[1000];
        uInt32 got = 0;
        size_t block = 0;
        do {
            got = 0;
            stream->Read(buf, sizeof buf, &got);
            mBytes.append(buf, got);
            block += got;
        } while (got > 0);
        mBlockSizes.push_back(block);
        return kS_OK;
    }
    KQResult WriteStream(ISequentialStream* stream, CZPFlex*) override {
        uInt32 written = 0;
        return stream->Write(mToWrite.data(), uInt32(mToWrite.size()), &written);
    }
    int32 GetState() override { return 0; }

    std::vector<Report> Reports() {
        std::lock_guard<std::mutex> hold(mLock);
        return mReports;
    }
    std::vector<int32> Flags() {
        std::lock_guard<std::mutex> hold(mLock);
        return mFlags;
    }
    std::vector<size_t> BlockSizes() {
        std::lock_guard<std::mutex> hold(mLock);
        return mBlockSizes;
    }
    std::string Bytes() {
        std::lock_guard<std::mutex> hold(mLock);
        return mBytes;
    }

    std::string mToWrite; // set and read on the test's thread

private:
    std::mutex mLock;
    std::vector<Report> mReports;
    std::vector<int32> mFlags;
    std::vector<size_t> mBlockSizes;
    std::string mBytes;
};

class TCPIPProtocolTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(tltptest::StartLayers()); }
    void TearDown() override {
        tltptest::StopLayers();
        for (int fd : mFds)
            close(fd);
    }

    uInt16 Listen() {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(qxtest::nc::kLoopback);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        EXPECT_EQ(listen(fd, 4), 0);
        socklen_t len = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        mListener = fd;
        mFds.push_back(fd);
        return ntohs(sa.sin_port);
    }
    int Accept() {
        const int fd = accept(mListener, nullptr, nullptr);
        mFds.push_back(fd);
        return fd;
    }
    void ClosePeer(int fd) {
        close(fd);
        std::erase(mFds, fd);
    }

    // A new protocol object of the scheme's class.
    static ITesslineProtocol* NewProtocol() {
        void* p = nullptr;
        EXPECT_EQ(KQComCreateInstance(kKQClassTCPIPProtocol, kIIDTesslineProtocol, &p), kS_OK);
        return static_cast<ITesslineProtocol*>(p);
    }
    static KQResult Connect(ITesslineProtocol* p, RecordingClient* client, const std::string& url) {
        CTLURL u;
        EXPECT_TRUE(u.Parse(url.c_str())) << url;
        return p->Connect(client, &u, kKQTLModeRead | kKQTLModeWrite, 0);
    }
    // Runs socket completions and the main thread's posted work until pred.
    template <class Pred> static bool PumpUntil(Pred pred) { return qxtest::nc::DispatchUntil(pred, kWaitMs); }
    // A protocol connected to a fresh peer, "Connected" reported.
    ITesslineProtocol* Connected(RecordingClient* client, int* peer) {
        const uInt16 port = Listen();
        ITesslineProtocol* p = NewProtocol();
        const KQResult hr = Connect(p, client, "tcpip://127.0.0.1:" + std::to_string(port) + "/1/[flexpacket]");
        EXPECT_TRUE(hr == kS_OK || hr == TLMgErrToHResult(kNCErrPending)) << std::hex << hr;
        EXPECT_TRUE(PumpUntil([&] { return !client->Reports().empty(); }));
        *peer = Accept();
        EXPECT_EQ(client->Reports().size(), 1u);
        if (!client->Reports().empty()) {
            EXPECT_EQ(client->Reports()[0].state, kKQTLStateActive);
            EXPECT_EQ(client->Reports()[0].text, "Connected");
        }
        return p;
    }
    static void End(ITesslineProtocol* p) {
        CKQMutexLock hold(TLTPThreadSocketLock());
        p->Disconnect();
        p->Release();
    }

    std::vector<int> mFds;
    int mListener = -1;
};

TEST_F(TCPIPProtocolTest, ConnectsToTheURLsHostAndPortAndAnswersItsThreeInterfaces) {
    // The host part ends at its first "?"; the port is the URL's.
    const uInt16 port = Listen();
    struct Case {
        std::string url;
    } cases[] = {{"tcpip://127.0.0.1:" + std::to_string(port) + "/7/[flexpacket]"},
                 {"tcpip://127.0.0.1?x=1:" + std::to_string(port)}};
    for (const Case& c : cases) {
        CTLURL u;
        ASSERT_TRUE(u.Parse(c.url.c_str())) << c.url;
        RecordingClient client;
        ITesslineProtocol* p = NewProtocol();
        EXPECT_EQ(p->SyncRead(), kS_OK);
        const KQResult hr = p->Connect(&client, &u, kKQTLModeRead, 0);
        EXPECT_TRUE(hr == kS_OK || hr == TLMgErrToHResult(kNCErrPending)) << c.url << std::hex << hr;
        ASSERT_TRUE(PumpUntil([&] { return !client.Reports().empty(); })) << c.url;
        const int peer = Accept();
        EXPECT_EQ(client.Reports()[0].text, "Connected") << c.url << " " << u.mHost.Str();
        void* q = nullptr;
        for (const KQGUID* iid : {&kIIDUnknown, &kIIDSequentialStream, &kIIDKQAsyncSocketCallback}) {
            EXPECT_EQ(p->QueryInterface(*iid, &q), kS_OK);
            static_cast<IUnknown*>(q)->Release();
        }
        EXPECT_EQ(p->QueryInterface(kIIDTesslineParser, &q), kE_NOINTERFACE);
        End(p);
        ClosePeer(peer);
    }
}

TEST_F(TCPIPProtocolTest, ConnectOutcomesAreReportedOnceWithTheirTexts) {
    // (what the peer does, the error report expected): a peer's close is
    // heard before and after its data.
    enum Peer { kRefuses, kClosesAtOnce, kSendsThenCloses };
    struct Case {
        Peer peer;
        const char* errorText;
    } cases[] = {{kRefuses, "Not Connected"}, {kClosesAtOnce, "Write failed"}, {kSendsThenCloses, "Not Connected"}};
    for (const Case& c : cases) {
        RecordingClient client;
        if (c.peer == kRefuses) {
            const uInt16 port = Listen();
            ClosePeer(mListener); // nobody listens there any more
            ITesslineProtocol* p = NewProtocol();
            Connect(p, &client, "tcpip://127.0.0.1:" + std::to_string(port) + "/1/[flexpacket]");
            ASSERT_TRUE(PumpUntil([&] { return !client.Reports().empty(); }));
            ASSERT_EQ(client.Reports().size(), 1u);
            EXPECT_EQ(client.Reports()[0].state, kKQTLStateError);
            EXPECT_EQ(client.Reports()[0].text, c.errorText);
            // As the NC layer names the refusal over the machine's sockets.
            EXPECT_TRUE(client.Reports()[0].hr == kRefused || client.Reports()[0].hr == kNotConnected)
                << std::hex << client.Reports()[0].hr;
            End(p);
            continue;
        }
        int peer = -1;
        ITesslineProtocol* p = Connected(&client, &peer);
        if (c.peer == kSendsThenCloses) {
            ASSERT_EQ(send(peer, "abc", 3, 0), 3);
            ASSERT_TRUE(PumpUntil([&] { return client.Bytes().size() == 3; }));
        }
        ClosePeer(peer);
        ASSERT_TRUE(PumpUntil([&] { return client.Reports().size() == 2; }));
        EXPECT_EQ(client.Reports()[1].state, kKQTLStateError);
        EXPECT_EQ(client.Reports()[1].hr, kClosedByPeer);
        EXPECT_EQ(client.Reports()[1].text, c.errorText);
        EXPECT_EQ(client.Bytes(), c.peer == kSendsThenCloses ? "abc" : "");
        // Our own close afterwards adds nothing.
        End(p);
        EXPECT_EQ(client.Reports().size(), 2u);
    }
}

TEST_F(TCPIPProtocolTest, OneReceiveReportTakesABoundedNumberOfBlocksAndTheRestFollows) {
    KQTLSetTCPReceiveBlockBound(2);
    RecordingClient client;
    int peer = -1;
    ITesslineProtocol* p = Connected(&client, &peer);
    // The peer fills both ends' buffers before the engine reads anything.
    fcntl(peer, F_SETFL, fcntl(peer, F_GETFL) | O_NONBLOCK);
    std::string sent;
    char chunk[4096];
    for (int i = 0; i < 4096 && sent.size() < (16u << 20); ++i) {
        for (size_t k = 0; k < sizeof chunk; ++k)
            chunk[k] = char('a' + (sent.size() + k) % 23);
        const ssize_t n = send(peer, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        sent.append(chunk, size_t(n));
    }
    ASSERT_GE(sent.size(), 5u * 10240u) << "the loopback buffers hold too little for this test";
    // Socket completions only, no posted work: the first report alone.
    ASSERT_TRUE(qxtest::nc::PumpUntil([&] { return !client.Flags().empty(); }, kWaitMs));
    EXPECT_LE(client.Flags().size(), 2u);
    EXPECT_LT(client.Bytes().size(), sent.size());
    // The socket reports the rest on its next waits.
    ASSERT_TRUE(PumpUntil([&] { return client.Bytes().size() >= sent.size(); }));
    EXPECT_TRUE(client.Bytes() == sent);
    ASSERT_GE(client.Flags().size(), sent.size() / 10240);
    EXPECT_EQ(client.Flags()[0], 0x11);
    for (size_t i = 1; i < client.Flags().size(); ++i)
        EXPECT_EQ(client.Flags()[i], 0x10) << i;
    for (size_t size : client.BlockSizes())
        EXPECT_LE(size, 10240u);
    EXPECT_EQ(client.Reports().size(), 1u);
    End(p);
    KQTLSetTCPReceiveBlockBound(16);
}

TEST_F(TCPIPProtocolTest, WritesReachThePeerAndFailedOnesAreReported) {
    // A write that arrives; then the peer goes (which is reported at once)
    // and a write finds it gone.
    {
        RecordingClient client;
        int peer = -1;
        ITesslineProtocol* p = Connected(&client, &peer);
        client.mToWrite = "packet";
        EXPECT_EQ(p->SyncWrite(nullptr), kS_OK);
        char got[6] = {};
        EXPECT_EQ(recv(peer, got, 6, MSG_WAITALL), 6);
        EXPECT_EQ(std::string(got, 6), "packet");
        ASSERT_EQ(send(peer, "x", 1, 0), 1);
        ASSERT_TRUE(PumpUntil([&] { return client.Bytes().size() == 1; }));
        ClosePeer(peer);
        ASSERT_TRUE(PumpUntil([&] { return client.Reports().size() == 2; }));
        EXPECT_EQ(client.Reports()[1].state, kKQTLStateError);
        EXPECT_EQ(client.Reports()[1].hr, kClosedByPeer);
        EXPECT_EQ(client.Reports()[1].text, "Not Connected");
        // Reports behind received data wait for it on the receiving thread;
        // once that thread is done, the write's report comes at once.
        ASSERT_TRUE(PumpUntil([] { return KQTLTCPReceiveThreads() == 0; }));
        for (int i = 0; i < 3 && client.Reports().size() < 3; ++i)
            p->SyncWrite(nullptr);
        ASSERT_EQ(client.Reports().size(), 3u);
        EXPECT_EQ(client.Reports()[2].state, kKQTLStateError);
        EXPECT_EQ(client.Reports()[2].text, "Write failed");
        EXPECT_TRUE(client.Reports()[2].hr == kNotConnected || client.Reports()[2].hr == kClosedByPeer)
            << std::hex << client.Reports()[2].hr;
        End(p);
    }
    // A peer that stops reading: the write that would wait without end is
    // given up at the bound, the socket closes and the failure is reported.
    {
        const int32 oldBound = QXAsyncSocketSetWriteBound(300);
        RecordingClient client;
        int peer = -1;
        ITesslineProtocol* p = Connected(&client, &peer);
        ASSERT_EQ(send(peer, "x", 1, 0), 1);
        ASSERT_TRUE(PumpUntil([&] { return client.Bytes().size() == 1; }));
        ASSERT_TRUE(PumpUntil([] { return KQTLTCPReceiveThreads() == 0; }));
        client.mToWrite.assign(32u << 20, 'w');
        EXPECT_EQ(p->SyncWrite(nullptr), kTimedOut);
        ASSERT_FALSE(client.Reports().empty());
        EXPECT_EQ(client.Reports().back().state, kKQTLStateError);
        EXPECT_EQ(client.Reports().back().hr, kTimedOut);
        EXPECT_EQ(client.Reports().back().text, "Write failed");
        End(p);
        QXAsyncSocketSetWriteBound(oldBound);
    }
}

TEST_F(TCPIPProtocolTest, SocketReportsReachTheClientOnlyUntilDisconnect) {
    RecordingClient client;
    int peer = -1;
    ITesslineProtocol* p = Connected(&client, &peer);
    void* cb = nullptr;
    ASSERT_EQ(p->QueryInterface(kIIDKQAsyncSocketCallback, &cb), kS_OK);
    auto* callback = static_cast<IKQAsyncSocketCallback*>(cb);
    const int32 run = TLTPThreadRequestsRun();
    // A report while connected reaches the client through a request.
    EXPECT_EQ(callback->OnWrite(kNotConnected), kS_OK);
    EXPECT_EQ(TLTPThreadRequestsRun(), run + 1);
    ASSERT_EQ(client.Reports().size(), 2u);
    EXPECT_EQ(client.Reports()[1].text, "Write failed");
    // Timed-out and other write results are not reported.
    EXPECT_EQ(callback->OnWrite(kTimedOut), kS_OK);
    EXPECT_EQ(callback->OnWrite(kS_OK), kS_OK);
    EXPECT_EQ(client.Reports().size(), 2u);
    // After Disconnect the client is let go: later reports reach no one.
    {
        CKQMutexLock hold(TLTPThreadSocketLock());
        p->Disconnect();
    }
    ASSERT_EQ(client.Reports().size(), 2u) << client.Reports().back().text << std::hex << client.Reports().back().hr;
    EXPECT_EQ(callback->OnReceive(kClosedByPeer), kS_OK);
    EXPECT_EQ(client.Reports().size(), 2u);
    callback->Release();
    End(p);
    ClosePeer(peer);
}

} // namespace

namespace {

// A connection's user: the texts of the values and the states it is told.
class ConnectionUser final : public qxtest::TesslineUser {
public:
    KQResult OnDataUpdated(int32, CZPFlex* value) override {
        CKQStr text;
        value->GetString(&text);
        std::lock_guard<std::mutex> hold(mLock);
        mValues.push_back(text.Str());
        return kS_OK;
    }
    KQResult OnStatusChanged(int32, int32 state, KQResult, IKQStr*) override {
        std::lock_guard<std::mutex> hold(mLock);
        mStates.push_back(state);
        return kS_OK;
    }
    std::vector<std::string> Values() {
        std::lock_guard<std::mutex> hold(mLock);
        return mValues;
    }
    std::vector<int32> States() {
        std::lock_guard<std::mutex> hold(mLock);
        return mStates;
    }

private:
    std::mutex mLock;
    std::vector<std::string> mValues;
    std::vector<int32> mStates;
};

// The flattened bytes of a text value.
std::string FlatText(const std::string& text) {
    struct Out final : ISequentialStream {
        KQResult QueryInterface(const KQGUID&, void** out) override {
            *out = nullptr;
            return kE_NOINTERFACE;
        }
        uInt32 AddRef() override { return 1; }
        uInt32 Release() override { return 1; }
        KQResult Read(void*, uInt32, uInt32*) override { return kE_FAIL; }
        KQResult Write(const void* buf, uInt32 n, uInt32* written) override {
            bytes.append(static_cast<const char*>(buf), n);
            if (written) *written = n;
            return kS_OK;
        }
        std::string bytes;
    } out;
    CZPFlex* v = new CZPFlex(0);
    CKQStr t(text.c_str());
    v->SetString(&t);
    v->Save(&out);
    v->Release();
    return out.bytes;
}

TEST_F(TCPIPProtocolTest, AConnectionReadsFlexpacketsSplitAnywhereAndWritesItsValues) {
    const uInt16 port = Listen();
    ConnectionUser user;
    ITessline* t = nullptr;
    {
        CKQMutexLock hold(TLTPThreadSocketLock());
        ASSERT_EQ(KQTLCreateInstance(&user, 1, &t, 0), kS_OK);
        CKQStr url(("tcpip://127.0.0.1:" + std::to_string(port) + "/1/[flexpacket]").c_str());
        ASSERT_EQ(t->Open(&url, kKQTLModeAutomatic | kKQTLModeRead | kKQTLModeWrite, 0), kS_OK);
    }
    ASSERT_TRUE(PumpUntil([&] { return !user.States().empty() && user.States().back() == kKQTLStateActive; }));
    const int peer = Accept();
    // Values of many lengths, so that packets straddle every block edge;
    // the peer sends the stream in pieces cut at odd places.
    std::vector<std::string> texts;
    std::string stream;
    for (int i = 0; i < 120; ++i) {
        texts.push_back(std::string(size_t(i * 97 % 3001), char('a' + i % 26)) + std::to_string(i));
        stream += FlatText(texts.back());
    }
    uInt32 seed = 12345;
    for (size_t at = 0; at < stream.size();) {
        seed = seed * 1103515245u + 12345u;
        const size_t piece = std::min<size_t>(stream.size() - at, 1 + (seed >> 16) % 5000);
        ASSERT_EQ(send(peer, stream.data() + at, piece, 0), ssize_t(piece));
        at += piece;
        qxtest::nc::PumpUntil([] { return true; }, 0);
        WDispatchPendingEvents();
    }
    ASSERT_TRUE(PumpUntil([&] { return user.Values().size() >= texts.size(); }));
    EXPECT_TRUE(user.Values() == texts);
    // A value written through the connection reaches the peer flattened.
    {
        CKQMutexLock hold(TLTPThreadSocketLock());
        CZPFlex* v = new CZPFlex(0);
        CKQStr text("to the peer");
        v->SetString(&text);
        EXPECT_EQ(t->SetValue(v), kS_OK);
        v->Release();
    }
    const std::string expected = FlatText("to the peer");
    std::string got(expected.size(), 0);
    EXPECT_EQ(recv(peer, got.data(), got.size(), MSG_WAITALL), ssize_t(got.size()));
    EXPECT_TRUE(got == expected);
    for (int32 state : user.States())
        EXPECT_NE(state, kKQTLStateError);
    {
        CKQMutexLock hold(TLTPThreadSocketLock());
        EXPECT_EQ(t->Disconnect(), kS_OK);
        t->Release();
    }
    EXPECT_EQ(user.States().back(), kKQTLStateUnconnected);
    ClosePeer(peer);
}

} // namespace
