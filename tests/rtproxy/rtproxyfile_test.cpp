// Host file, print and configuration requests of the RT proxy against a host
// side written in the test from the request formats: fields and results of
// each call, fread's chunked reply, refusals that never reach the host,
// printing while the connection is down, and the initial results without a
// transport.

#include "rtproxy/rtproxyfile.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "rtproxy/rtproxy.h"
#include "rtproxy/rtproxysock.h"
#include "tests/rtproxy/rtproxysock_test_util.h"

namespace {

using qxtest::SockReply;
using qxtest::SockReq;
using qxtest::SockServer;
using qxtest::TestWindow;

// A host with one file: handle 0x51, its bytes 0, 1, 2, ... (mod 251).
SockReply HostFiles(const SockReq& q, std::atomic<uInt32>* chunk) {
    SockReply r;
    switch (q.type) {
    // W(0) is the size of the caller's buffer and the reply carries exactly that many bytes, the
    // text first and zeros after it. The min keeps the copy inside a buffer smaller than the 18
    // bytes of the text and its terminator.
    case kRTProxyReqPrefetchConfig: {
        std::vector<uInt8> text(q.W(0), 0);
        const char kText[] = "prefetch=c:\\a.txt";
        memcpy(text.data(), kText, std::min(sizeof(kText), text.size()));
        return r.Word(1).Bytes(text);
    }
    case kRTProxyReqDaqConfig:
        return r.Word(0).Bytes(std::vector<uInt8>(q.W(0), 0));
    case kRTProxyReqPrintString:
        return r; // no reply fields
    case kRTProxyReqFOpen:
        return r.Word(q.Text(0) == "missing.txt" ? 0 : 0x51);
    case kRTProxyReqFClose:
        return r.Word(q.W(0) == 0x51 ? 0 : uInt32(-1));
    case kRTProxyReqFRead: {
        // The reply is the chunk size, the data in pieces of that size with a shorter last one,
        // then the item count. A total of 1536 with a chunk of 1024 goes out as 1024 and 512
        // bytes.
        uInt32 total = q.W(0), c = chunk->load();
        r.Word(c);
        // With a step of 0 the loop below would never end, so the reply stops after the chunk
        // word, with no data and no count.
        if (c == 0) return r; // a broken host
        for (uInt32 at = 0; at < total; at += c) {
            uInt32 n = std::min(c, total - at);
            std::vector<uInt8> piece(n);
            // Each byte follows from its position in the whole transfer, not in its piece. With a
            // chunk of 1024 the second piece starts with 1024 % 251 = 20, so a piece stored at the
            // wrong place shows up in the comparison.
            for (uInt32 i = 0; i < n; ++i)
                piece[i] = uInt8((at + i) % 251);
            r.Bytes(piece);
        }
        return r.Word(q.W(2));
    }
    case kRTProxyReqFReadLine: {
        std::vector<uInt8> line(q.W(0), 0);
        // Seven bytes leave out the terminator; the zeros already in the line supply it when the
        // size is above 7.
        memcpy(line.data(), "line 1\n", std::min<size_t>(7, line.size()));
        return r.Word(1).Bytes(line);
    }
    case kRTProxyReqFSeek:
        return r.Word(q.W(1) == 100 ? 0 : uInt32(-1));
    case kRTProxyReqFTell:
        return r.Word(100);
    case kRTProxyReqFEof:
        return r.Word(0);
    case kRTProxyReqUnlink:
        return r.Word(q.Text(0) == "gone.txt" ? 0 : uInt32(-1));
    default:
        return r.Word(0).Word(0);
    }
}

class RTProxyFile : public qxtest::SockServerTest {
protected:
    void StartServer() {
        // The handler reads chunk anew for every request, so a test can change the host's
        // behaviour between two calls without restarting it.
        SockServerTest::StartServer([this](const SockReq& q) { return HostFiles(q, &chunk); });
    }
    // Needs at least one recorded request. After a call that waits for its reply this is that
    // call's request; printing has no reply, so tests wait for the request first.
    SockReq Last() { return server->Requests().back(); }

    std::atomic<uInt32> chunk{1024};
};

TEST_F(RTProxyFile, EachCallSendsItsFieldsAndReturnsTheHostsResult) {
    StartServer();
    StartClient();
    RTProxyHostFile f = proxy_fopen("c:\\data\\a.txt", "rb");
    EXPECT_EQ(f, 0x51u);
    EXPECT_EQ(Last().type, kRTProxyReqFOpen);
    EXPECT_EQ(Last().Text(0), "c:\\data\\a.txt");
    EXPECT_EQ(Last().Text(1), "rb");
    EXPECT_EQ(proxy_fopen("missing.txt", "r"), 0u);

    EXPECT_EQ(proxy_fseek(f, 100, 0), 0);
    EXPECT_EQ(Last().words, (std::vector<uInt32>{0x51, 100, 0}));
    // Only offset 100 succeeds at this host; its uInt32(-1) must come back as a signed -1.
    EXPECT_EQ(proxy_fseek(f, 5, 1), -1);
    EXPECT_EQ(proxy_ftell(f), 100);
    EXPECT_EQ(proxy_feof(f), 0);
    EXPECT_EQ(Last().words, (std::vector<uInt32>{0x51}));

    char line[16];
    memset(line, '#', sizeof(line));
    // The size is 12 in a buffer of 16: the reply fills bytes 0 to 11 with the line and zeros, and
    // byte 12 keeps its mark.
    EXPECT_EQ(proxy_freadline(line, 12, f), 1);
    EXPECT_EQ(Last().words, (std::vector<uInt32>{12, 0x51}));
    EXPECT_STREQ(line, "line 1\n");
    EXPECT_EQ(line[12], '#'); // exactly size bytes

    EXPECT_EQ(proxy_fclose(f), 0);
    EXPECT_EQ(proxy_unlink("gone.txt"), 0);
    EXPECT_EQ(Last().Text(0), "gone.txt");
    // A null name is not refused locally: the request is sent, and the -1 is the host's answer.
    EXPECT_EQ(proxy_unlink(nullptr), -1);
    EXPECT_EQ(Last().words, (std::vector<uInt32>{0})); // a null text is length 0

    // A configuration text: exactly the buffer's size after the result.
    char cfg[1024];
    memset(cfg, '#', sizeof(cfg));
    EXPECT_EQ(proxy_request_prefetchconfig(cfg, 1024), 1);
    EXPECT_EQ(Last().words, (std::vector<uInt32>{1024}));
    EXPECT_STREQ(cfg, "prefetch=c:\\a.txt");
    EXPECT_EQ(cfg[1023], 0);
    EXPECT_EQ(proxy_request_kqdaqconfig(cfg, 16), 0);
    EXPECT_EQ(Last().type, kRTProxyReqDaqConfig);

    proxy_printstring("");
    // No reply marks the end of a print, so the call may return before the host has recorded the
    // request.
    ASSERT_TRUE(server->Wait([&] { return server->requests.back().type == kRTProxyReqPrintString; }));
    EXPECT_EQ(Last().words, (std::vector<uInt32>{0}));
    proxy_printstring("to the host\n");
    ASSERT_TRUE(server->Wait([&] { return server->requests.back().Text(0) == "to the host\n"; }));
}

struct FreadCase {
    int32 size, count;
    uInt32 chunk;
    size_t pieces;
};

class RTProxyFread : public RTProxyFile, public ::testing::WithParamInterface<FreadCase> {};

TEST_P(RTProxyFread, ReadsTheHostsPiecesIntoTheBuffer) {
    const FreadCase& c = GetParam();
    chunk = c.chunk;
    StartServer();
    StartClient();
    size_t total = size_t(c.size) * size_t(c.count);
    // The extra bytes catch a write past the end, and keep the buffer non-empty when the total is
    // 0.
    std::vector<uInt8> buf(total + 4, 0xEE);
    EXPECT_EQ(proxy_fread(buf.data(), c.size, c.count, 0x51), c.count);
    SockReq q = Last();
    EXPECT_EQ(q.type, kRTProxyReqFRead);
    EXPECT_EQ(q.words, (std::vector<uInt32>{uInt32(total), uInt32(c.size), uInt32(c.count), 0x51}));
    for (size_t i = 0; i < total; ++i)
        ASSERT_EQ(buf[i], uInt8(i % 251)) << i;
    EXPECT_EQ(buf[total], 0xEE);
    (void)c.pieces;
}

// The cases cover a short last piece, a chunk equal to the total, one larger than it (4096 for
// 1536), 20000 bytes as 7000, 7000 and 6000, and one-byte pieces. With size 0 no data follows, yet
// the result is still the count of 5, as the host sends it back.
INSTANTIATE_TEST_SUITE_P(Chunks, RTProxyFread,
                         ::testing::Values(FreadCase{512, 3, 1024, 2}, FreadCase{512, 3, 1536, 1},
                                           FreadCase{512, 3, 4096, 1}, FreadCase{1, 20000, 7000, 3},
                                           FreadCase{100, 1, 1, 100}, FreadCase{0, 5, 1024, 0}));

TEST_F(RTProxyFile, FreadRefusesOverflowAndAChunkOfZero) {
    StartServer();
    StartClient();
    uInt8 buf[16];
    size_t before = server->Count();
    // 65536 * 65536 is 2^32, which would wrap to 0 in 32 bits. This call and the four after it
    // must be refused before anything is sent, which the unchanged request count shows.
    EXPECT_EQ(proxy_fread(buf, 65536, 65536, 0x51), 0); // size * count overflows
    EXPECT_EQ(proxy_fread(buf, -1, 4, 0x51), 0);
    EXPECT_EQ(proxy_fread(buf, 4, -1, 0x51), 0);
    EXPECT_EQ(proxy_freadline(reinterpret_cast<char*>(buf), -1, 0x51), 0);
    EXPECT_EQ(proxy_request_prefetchconfig(reinterpret_cast<char*>(buf), -5), 0);
    EXPECT_EQ(server->Count(), before);

    // A chunk of 0 cannot be read in step: the connection is reset and the
    // call answers 0; later calls work again.
    chunk = 0;
    EXPECT_EQ(proxy_fread(buf, 4, 4, 0x51), 0);
    // The second connection shows that the client came back by itself after the reset.
    EXPECT_TRUE(server->Wait([&] { return server->connections >= 2; }));
    chunk = 8;
    // Sixteen bytes arrive as two pieces of 8, so byte 15 comes from the second piece.
    EXPECT_EQ(proxy_fread(buf, 4, 4, 0x51), 4);
    EXPECT_EQ(buf[15], 15);
}

TEST_F(RTProxyFile, PrintingWhileDownDoesNotWaitAndIsDropped) {
    StartClient(200); // no host yet
    ASSERT_EQ(RTProxyGetClient()->Channel()->IsUp(), 0);
    // Run on another thread so that a print that blocks fails the five-second wait below.
    auto printed = std::async(std::launch::async, [] { proxy_printstring("lost\n"); });
    ASSERT_EQ(printed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // A file call waits for the host.
    auto opened = std::async(std::launch::async, [] { return proxy_fopen("later.txt", "r"); });
    EXPECT_EQ(opened.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    StartServer();
    ASSERT_EQ(opened.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(opened.get(), 0x51u);
    // Checked after the open was answered: a print kept back and sent ahead of it would be in the
    // list by now.
    for (const SockReq& q : server->Requests())
        EXPECT_NE(q.type, kRTProxyReqPrintString);
}

// No client is started here, so these results come without a host. Open gives the null handle and
// end-of-file reads as reached, while close and unlink give 0, the value the host uses for
// success.
TEST(RTProxyFileNoTransport, InitialResults) {
    char buf[8];
    EXPECT_EQ(proxy_fopen("a", "r"), 0u);
    EXPECT_EQ(proxy_fclose(1), 0);
    EXPECT_EQ(proxy_fread(buf, 1, 8, 1), 0);
    EXPECT_EQ(proxy_freadline(buf, 8, 1), 0);
    EXPECT_EQ(proxy_fseek(1, 0, 0), -1);
    EXPECT_EQ(proxy_ftell(1), 0);
    EXPECT_EQ(proxy_feof(1), 1);
    EXPECT_EQ(proxy_unlink("a"), 0);
    EXPECT_EQ(proxy_request_prefetchconfig(buf, 8), 0);
    EXPECT_EQ(proxy_request_kqdaqconfig(buf, 8), 0);
    proxy_printstring("nobody");
}

} // namespace
