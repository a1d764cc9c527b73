// The HTTP server over real sockets: the engine's NC layer through the RT
// proxy and the in-process host side, clients on loopback (raw sockets,
// curl, a headless browser), a document root on the test's target drive.
// The test thread runs the server's completions; clients run beside it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/files/filemgr.h"
#include "mgsource/network/connect.h"
#include "mgsource/resources/resource.h"
#include "mgsource/settings/config.h"
#include "mgsource/threads/occurmgr.h"
#include "qxapi/memory.h"
#include "qxapi/paths.h"
#include "qxsource/server/qxwebseams.h"
#include "qxsource/server/webint.h"
#include "qxsource/server/webserver.h"
#include "qxsource/vi/appresfile.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/viobj.h"
#include "tests/qxsource/server/proxied_names_fixture.h"
#include "tests/support/failalloc.h"
#include "tests/support/pascal_string.h"
#include "tests/support/report_capture.h"
#include "tests/support/seam_scope.h"
#include "tests/support/target_root.h"
#include "tools/vifixture/appres.h"

namespace {

using namespace std::chrono_literals;

constexpr int kClientWaitMs = 30000;

// What a client saw: the bytes, and whether the server closed the connection.
struct Reply {
    std::string bytes;
    bool closed = false;
    bool connected = false;
};

// Reads into r until the server closes or the wait ends.
void ReadToEnd(int fd, Reply* r, std::chrono::steady_clock::time_point end) {
    while (!r->closed) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(left.count())) <= 0) break;
        char b[4096];
        const ssize_t n = recv(fd, b, sizeof b, 0);
        if (n <= 0) {
            r->closed = true;
            break;
        }
        r->bytes.append(b, size_t(n));
    }
}

// A plain Linux client: connects from source to 127.0.0.1:port, sends the
// request in pieces (a pause of pauseMs between them, when given), reads
// until the server closes or the wait ends.
Reply Exchange(uInt16 port, std::vector<std::string> pieces, const char* source = "127.0.0.1", int pauseMs = 0,
               int waitMs = kClientWaitMs, bool halfClose = false) {
    Reply r;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return r;
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, source, &src.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof(src));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(0x7F000001);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return r;
    }
    r.connected = true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (size_t i = 0; i < pieces.size(); i++) {
        if (i && pauseMs) {
            // Waits for the pause, or ends early when the server closes.
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, pauseMs) > 0) {
                char b[4096];
                const ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
                if (n == 0) {
                    r.closed = true;
                    break;
                }
                if (n > 0) r.bytes.append(b, size_t(n));
            }
        }
        if (send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL) < 0) break;
    }
    if (halfClose) shutdown(fd, SHUT_WR);
    ReadToEnd(fd, &r, end);
    close(fd);
    return r;
}

std::string RunCommand(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char b[4096];
        size_t n;
        while ((n = fread(b, 1, sizeof b, p)) > 0)
            out.append(b, n);
        pclose(p);
    }
    return out;
}

bool HaveTool(const char* name) {
    return RunCommand(std::string("command -v ") + name + " 2>/dev/null").size() > 0;
}

std::string StatusLine(const std::string& reply) {
    return reply.substr(0, reply.find("\r\n"));
}

// Bytes that differ from their neighbours, so that a piece sent twice,
// dropped or sent out of place shows.
std::string Patterned(size_t n) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++)
        s[i] = char(i * 7 + i / 251);
    return s;
}

std::string Body(const std::string& reply) {
    const size_t p = reply.find("\r\n\r\n");
    return p == std::string::npos ? std::string() : reply.substr(p + 4);
}

// ---- The server's table as the tests install it ------------------------------------------------

struct HookLog {
    uInt32 fppConn = 0;
    int renders = 0;
    QxWebImageParams lastImage{};
    std::string image; // rendered bytes; empty: no image
};
HookLog gHooks;

MgErr TakeOverFPP(uInt32 nc, ConstPStr, uInt32, int32) {
    gHooks.fppConn = nc;
    // The remote-panel server speaks on the connection it was handed.
    char hello[] = "HELLO";
    int32 len = 5;
    NCWrite2(nc, reinterpret_cast<UPtr>(hello), &len, 0, nullptr, 0);
    NCClose(nc);
    return kMgErrNone;
}

UHandle Render(ConstPStr, const QxWebImageParams* p) {
    gHooks.renders++;
    gHooks.lastImage = *p;
    if (gHooks.image.empty()) return nullptr;
    UHandle h = nullptr;
    DSNewHandleFromBytes(gHooks.image.data(), &h, int32(gHooks.image.size()));
    return h;
}

const QxWebSeams kTestSeams = {&TakeOverFPP, &Render, nullptr};

// The application resource file of the tests: the fixture builder's, whose
// token names 216 (the image type) and 357 (the CGI switch) name keys of
// the test's own.
std::vector<uint8_t> TestAppRes() {
    vifixture::AppResSpec plan = vifixture::DefaultAppRes();
    std::vector<std::string>& names = plan.stringLists[vifixture::kTokenList];
    names.at(216 - 1) = "Test.ImageType";
    names.at(357 - 1) = "Test.CGIEnabled";
    return vifixture::BuildAppRes(plan);
}

// A VI of that name in memory (idle, no data), as the VI list holds it;
// VIObjUninit disposes it.
void PutVIInMemory(const char* name) {
    auto* vi = new VIRec;
    LinkerNameFindOrCreate(qxtest::PStrBuf(name), &vi->linkerName);
    LinkerNameAddRef(vi->linkerName);
    InsertVIInList(vi);
}

class WebServerTest : public qxtest::ProxiedNamesFixture {
protected:
    void SetUp() override {
        ProxiedNamesFixture::SetUp();
        ASSERT_EQ(CfgInit(), kMgErrNone);
        ASSERT_EQ(LinkerNamesInit(), kMgErrNone);
        VIObjInit();
        const std::vector<uint8_t> res = TestAppRes();
        qxtest::WriteFile(mRoot.Host("C/kq-rt/system/qxapp.rsc"), std::string(res.begin(), res.end()));
        ASSERT_EQ(FMInit(), kMgErrNone);
        ASSERT_EQ(RInitResourceMgr(), kMgErrNone);
        ASSERT_EQ(OpenAppResFiles(), kMgErrNone);
        gHooks = HookLog{};
        mWeb.Use(kTestSeams);
        QxWebSetParams(QxWebParams{});
        qxtest::WriteFile(mRoot.Host("C/www/index.html"), "<html><body>home</body></html>");
        qxtest::WriteFile(mRoot.Host("C/www/style.css"), "body { color: black; }");
        qxtest::WriteFile(mRoot.Host("C/www/data.bin"), Patterned(300001));
        qxtest::WriteFile(mRoot.Host("C/www/sub/index.html"), "sub home");
        qxtest::WriteFile(mRoot.Host("C/www/odd.qqq"), "odd");
        qxtest::WriteFile(mRoot.Host("C/secret.txt"), "do not serve");
    }
    void TearDown() override {
        WebServerStop();
        WebServerUninit();
        QxWebSetCGIProcs(nullptr);
        mWeb.Restore();
        CloseAppResFiles();
        RFiniResourceMgr();
        VIObjUninit();
        RunLinkerNameSweep();
        LinkerNamesUninit();
        ExpectNoWarnings();
        ProxiedNamesFixture::TearDown();
    }

    // Nothing the server did was worth a warning, unless the test expects it.
    void ExpectNoWarnings() {
        for (const qxtest::CapturedReport& r : mReports.Reports())
            if (r.severity >= 1 && !mExpected.count(r.message))
                ADD_FAILURE() << "unexpected report: " << r.message << " (" << r.file << ":" << r.line << ")";
    }

    // Starts the server with the common settings and the test's own lines.
    void Start(const std::string& extra = "") {
        qxtest::WriteFile(mRoot.Host("C/kq-rt.ini"), "[qxrt]\r\nWebServer.Enabled=True\r\nWebServer.Port=0\r\n"
                                                     "WebServer.RootPath=C:\\www\r\nWebServer.LogPath=C:\\web.log\r\n"
                                                     "WebServer.LogEnabled=True\r\n" +
                                                         extra);
        ASSERT_EQ(WebServerInit(), kMgErrNone);
        mPort = QxWebListenerPort();
        ASSERT_NE(mPort, 0);
    }

    // Runs the client beside the server's thread, which serves until it ends.
    template <typename F> auto Pumped(F f) {
        auto fut = std::async(std::launch::async, f);
        qxtest::nc::PumpUntil([&] { return fut.wait_for(0s) == std::future_status::ready; }, kClientWaitMs * 2);
        return fut.get();
    }
    Reply Get(const std::string& request, const char* source = "127.0.0.1") {
        return Pumped([&] { return Exchange(mPort, {request}, source); });
    }
    std::string Curl(const std::string& args) {
        return Pumped([&] { return RunCommand("curl -s -i --max-time 20 " + args + " 2>/dev/null"); });
    }
    std::string Url(const std::string& path) const { return "'http://127.0.0.1:" + std::to_string(mPort) + path + "'"; }
    std::string Log() {
        // The log is written when a reply ends; let the server finish its pass.
        qxtest::nc::PumpUntil([] { return QxWebConnectionCount() == 0; }, 5000);
        return qxtest::ReadFile(mRoot.Host("C/web.log"));
    }

    uInt16 mPort = 0;
    qxtest::ReportCapture mReports;
    std::set<std::string> mExpected;
    qxtest::SeamOverride<QxWebSeams> mWeb{gQxWebSeams};
};

TEST_F(WebServerTest, DefaultSettingsListenNowhere) {
    ASSERT_EQ(WebServerInit(), kMgErrNone);
    EXPECT_EQ(QxWebListenerPort(), 0);
    Bool32 running = true;
    EXPECT_EQ(WebServerGetServerInfo(nullptr, &running), kMgErrNone);
    EXPECT_FALSE(running);
}

TEST_F(WebServerTest, ListensOnLoopbackOnly) {
    ASSERT_NO_FATAL_FAILURE(Start());
    Bool32 running = false;
    EXPECT_EQ(WebServerGetServerInfo(nullptr, &running), kMgErrNone);
    EXPECT_TRUE(running);
    // Bound to 127.0.0.1, not to every address: 127.0.0.2 finds no listener.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(mPort);
    inet_pton(AF_INET, "127.0.0.2", &sa.sin_addr);
    EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    close(fd);
}

// Files through curl: the reply header lines in order, content types, the
// directory index and the remote-panel marker.
TEST_F(WebServerTest, ServesFilesWithTheirHeaders) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string index = Curl(Url("/"));
    EXPECT_EQ(StatusLine(index), "HTTP/1.0 200 OK");
    const size_t server = index.find("\r\nServer: Quorvex/"), conn = index.find("\r\nConnection: close\r\n"),
                 date = index.find("\r\nDate: "), mod = index.find("\r\nLast-modified: "),
                 type = index.find("\r\nContent-type: text/html\r\n"), len = index.find("\r\nContent-length: 30\r\n");
    ASSERT_NE(server, std::string::npos);
    ASSERT_NE(mod, std::string::npos);
    EXPECT_TRUE(server < conn && conn < date && date < mod && mod < type && type < len) << index;
    EXPECT_EQ(Body(index), "<html><body>home</body></html>");

    struct Case {
        const char* path;
        const char* status;
        const char* type;
        const char* body;
    } cases[] = {
        {"/style.css", "HTTP/1.0 200 OK", "text/css", "body { color: black; }"},
        {"/sub/", "HTTP/1.0 200 OK", "text/html", "sub home"},
        {"/odd.qqq", "HTTP/1.0 200 OK", "text/html", "odd"},
        {"/STYLE.CSS", "HTTP/1.0 200 OK", "text/css", "body { color: black; }"}, // extensions in any case
        {"/missing.html", "HTTP/1.0 404 File Not Found", "text/html", nullptr},
        {"/sub", "HTTP/1.0 404 File Not Found", "text/html", nullptr},
        {"/x/.QX_FrontPanelProtocol.rpvi7?y", "HTTP/1.0 200 OK", "text/html", ".Quorvex FPP"},
    };
    for (const Case& c : cases) {
        const std::string r = Curl(Url(c.path));
        EXPECT_EQ(StatusLine(r), c.status) << c.path;
        EXPECT_NE(r.find(std::string("Content-type: ") + c.type + "\r\n"), std::string::npos) << c.path;
        if (c.body) {
            EXPECT_EQ(Body(r), c.body) << c.path;
        }
    }
    // The modification date is the file's own, read from the file served.
    const timeval stamp[2] = {{784111777, 0}, {784111777, 0}}; // Sun, 06 Nov 1994 08:49:37 GMT
    ASSERT_EQ(utimes(mRoot.Host("C/www/style.css").c_str(), stamp), 0);
    EXPECT_NE(Curl(Url("/style.css")).find("\r\nLast-modified: Sun, 6 Nov 1994 08:49:37 GMT\r\n"), std::string::npos);
    // A large file arrives whole, every byte in its place (it goes out in
    // pieces larger than the connection's own buffer).
    const std::string big = Curl(Url("/data.bin"));
    EXPECT_TRUE(Body(big) == Patterned(300001)) << Body(big).size();
    EXPECT_NE(big.find("Content-type: text/html"), std::string::npos); // "bin" is not in the list
}

// A file is read up to the length its reply states and no further: bytes it
// gains meanwhile are not the reply's (its header promised fewer), one it
// lost ends the body early, and the end needs no read of its own.
TEST_F(WebServerTest, AFileIsReadUpToTheLengthItsReplyStates) {
    qxtest::WriteFile(mRoot.Host("C/www/grow.bin"), std::string(3000, 'g'));
    const std::string name = "C:\\www\\grow.bin";
    const auto open = [&]() -> File {
        Path p = nullptr;
        if (FTextToPath(reinterpret_cast<const uChar*>(name.data()), int32(name.size()), &p) != kMgErrNone)
            return nullptr;
        File f = nullptr;
        const MgErr err = FMOpen(&f, p, kFMOpenRead, kFMDenyNone);
        FDestroyPath(&p);
        return err == kMgErrNone ? f : nullptr;
    };
    struct Case {
        int64 size; // as the reply states it; -1: not stated
        int32 want;
    } cases[] = {{1000, 1000}, {3000, 3000}, {5000, 3000}, {0, 0}, {-1, 3000}};
    for (const Case& c : cases) {
        SCOPED_TRACE("stated size " + std::to_string(c.size));
        const File f = open();
        ASSERT_NE(f, nullptr);
        std::unique_ptr<qxweb::OutObj> out = qxweb::FileOut(f, c.size);
        std::string got;
        uChar buf[700];
        for (int i = 0; i < 100; i++) {
            const int32 n = out->Read(buf, int32(sizeof buf));
            ASSERT_GE(n, 0);
            if (n == 0) break;
            got.append(reinterpret_cast<const char*>(buf), size_t(n));
        }
        EXPECT_EQ(got, std::string(size_t(c.want), 'g'));
        EXPECT_EQ(out->Read(buf, int32(sizeof buf)), 0); // and stays at its end
    }
}

TEST_F(WebServerTest, ConfiguredMimeTypesComeFirst) {
    ASSERT_NO_FATAL_FAILURE(Start("WebServer.MimeTypes=\"qqq;application/x-odd;css;text/x-mine\"\r\n"));
    EXPECT_NE(Curl(Url("/odd.qqq")).find("Content-type: application/x-odd\r\n"), std::string::npos);
    EXPECT_NE(Curl(Url("/style.css")).find("Content-type: text/x-mine\r\n"), std::string::npos);
}

// Request lines as raw bytes: versions, methods and the error pages.
TEST_F(WebServerTest, RequestLineTable) {
    ASSERT_NO_FATAL_FAILURE(Start());
    struct Case {
        const char* request;
        const char* expect; // the start of the reply
    } cases[] = {
        {"GET /style.css\r\n", "body { color: black; }"}, // HTTP/0.9: the body alone
        {"GET /style.css HTTP/1.1\r\n\r\n", "HTTP/1.0 200 OK\r\n"},
        {"POST /index.html HTTP/1.0\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.0 501 Method Not Implemented\r\n"},
        {"DELETE / HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Method Not Implemented\r\n"},
        {"GET / HTTX/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request\r\n"},
        {"GET / HTTP/\r\n\r\n", "HTTP/1.0 400 Bad Request\r\n"},
        {"GET / HTTP/1.x\r\n\r\n", "HTTP/1.0 400 Bad Request\r\n"},
        // Only digits with at most one point are a version.
        {"GET / HTTP/nan\r\n\r\n", "HTTP/1.0 400 Bad Request\r\n"},
        {"GET / HTTP/inf\r\n\r\n", "HTTP/1.0 400 Bad Request\r\n"},
        {"GET / HTTP/infinity\r\n\r\n", "HTTP/1.0 400 Bad Request\r\n"},
        {"GET / HTTP/-1.0\r\n\r\n", "HTTP/1.0 400 Bad Request\r\n"},
        {"GET / HTTP/+1.0\r\n\r\n", "HTTP/1.0 400 Bad Request\r\n"},
        {"GET / HTTP/1e3\r\n\r\n", "HTTP/1.0 400 Bad Request\r\n"},
        {"GET / HTTP/0x10\r\n\r\n", "HTTP/1.0 400 Bad Request\r\n"},
        {"GET / HTTP/1.\r\n\r\n", "HTTP/1.0 400 Bad Request\r\n"},
        {"GET / HTTP/1.0.1\r\n\r\n", "HTTP/1.0 400 Bad Request\r\n"},
        {"GET /style.css HTTP/2\r\n\r\n", "HTTP/1.0 200 OK\r\n"},
        {"GET /style.css HTTP/0.9\r\n\r\n", "body { color: black; }"},
        {"GET\tHTTP/1.0\r\n\r\n", "<HTML><HEAD><TITLE>File Not Found"}, // the URI "HTTP/1.0", no version
    };
    for (const Case& c : cases) {
        const Reply r = Get(c.request);
        EXPECT_TRUE(r.closed) << c.request;
        EXPECT_EQ(r.bytes.compare(0, std::strlen(c.expect), c.expect), 0) << c.request << " -> " << r.bytes;
    }
    // Error pages escape what they quote.
    const Reply r = Get("GET /<b>\"x\"&.html HTTP/1.0\r\n\r\n");
    EXPECT_NE(r.bytes.find("/&lt;b&gt;&quot;x&quot;&amp;.html"), std::string::npos) << r.bytes;
    EXPECT_EQ(r.bytes.find("<b>"), std::string::npos);
}

// Hostile paths: nothing outside the root, no piece that names more than
// one entry of its folder, bad escapes refused.
TEST_F(WebServerTest, TraversalIsRefused) {
    ASSERT_NO_FATAL_FAILURE(Start());
    struct Case {
        const char* uri;
        int status;
    } cases[] = {
        {"/../secret.txt", 404},
        {"/%2e%2e/secret.txt", 404},
        {"/%2E%2E/secret.txt", 404},
        {"/sub/%2e%2e/%2e%2e/secret.txt", 404},
        {"/%252e%252e/secret.txt", 404}, // decoded once: a folder named "%2e%2e"
        {"/..%5csecret.txt", 404},
        {"/%5c..%5csecret.txt", 404},
        {"/sub%2f..%2f..%2fsecret.txt", 404},
        {"/C:%5csecret.txt", 404},
        {"/index.html%00.css", 404},
        {"/./index.html", 404},
        {"//index.html", 404},
        {"/%zz", 400},
        {"/%4", 400},
        {"/a+b%20c", 404},
    };
    for (const Case& c : cases) {
        const Reply r = Get(std::string("GET ") + c.uri + " HTTP/1.0\r\n\r\n");
        EXPECT_EQ(r.bytes.substr(0, 12), "HTTP/1.0 " + std::to_string(c.status)) << c.uri;
        EXPECT_EQ(r.bytes.find("do not serve"), std::string::npos) << c.uri;
    }
}

// Each request finds the file as it is then: rewritten between two
// requests it is served fresh (body, length, date), removed it is not found;
// what is not a plain file (a folder, a FIFO, a name spelt otherwise than on
// disk) gets what it got before.
TEST_F(WebServerTest, EachRequestSeesTheFileAsItIsThen) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string file = mRoot.Host("C/www/news.txt");
    qxtest::WriteFile(file, "first");
    const timeval early[2] = {{784111777, 0}, {784111777, 0}}; // Sun, 06 Nov 1994 08:49:37 GMT
    ASSERT_EQ(utimes(file.c_str(), early), 0);
    const std::string one = Get("GET /news.txt HTTP/1.0\r\n\r\n").bytes;
    EXPECT_EQ(Body(one), "first");
    EXPECT_NE(one.find("\r\nContent-type: text/plain\r\nContent-length: 5\r\n"), std::string::npos) << one;
    EXPECT_NE(one.find("\r\nLast-modified: Sun, 6 Nov 1994 08:49:37 GMT\r\n"), std::string::npos) << one;

    qxtest::WriteFile(file, "second, longer");
    const timeval later[2] = {{784198177, 0}, {784198177, 0}}; // a day later
    ASSERT_EQ(utimes(file.c_str(), later), 0);
    const std::string two = Get("GET /news.txt HTTP/1.0\r\n\r\n").bytes;
    EXPECT_EQ(Body(two), "second, longer");
    EXPECT_NE(two.find("\r\nContent-length: 14\r\n"), std::string::npos) << two;
    EXPECT_NE(two.find("\r\nLast-modified: Mon, 7 Nov 1994 08:49:37 GMT\r\n"), std::string::npos) << two;

    ASSERT_EQ(unlink(file.c_str()), 0);
    EXPECT_EQ(StatusLine(Get("GET /news.txt HTTP/1.0\r\n\r\n").bytes), "HTTP/1.0 404 File Not Found");

    // Put back as a folder, then as a FIFO: neither is a document, and the
    // FIFO is not waited on.
    ASSERT_EQ(mkdir(file.c_str(), 0755), 0);
    EXPECT_EQ(StatusLine(Get("GET /news.txt HTTP/1.0\r\n\r\n").bytes), "HTTP/1.0 404 File Not Found");
    ASSERT_EQ(rmdir(file.c_str()), 0);
    ASSERT_EQ(mkfifo(file.c_str(), 0644), 0);
    EXPECT_EQ(StatusLine(Get("GET /news.txt HTTP/1.0\r\n\r\n").bytes), "HTTP/1.0 500 Internal Error");
    ASSERT_EQ(unlink(file.c_str()), 0);

    // A name spelt otherwise than on disk and a folder's index file.
    EXPECT_EQ(Body(Get("GET /INDEX.HTML HTTP/1.0\r\n\r\n").bytes), "<html><body>home</body></html>");
    EXPECT_EQ(Body(Get("GET /sub/ HTTP/1.0\r\n\r\n").bytes), "sub home");
    // The access log has a line for each, with its status and length.
    const std::string log = Log();
    EXPECT_NE(log.find("\"GET /news.txt HTTP/1.0\" 200 5"), std::string::npos) << log;
    EXPECT_NE(log.find("\"GET /news.txt HTTP/1.0\" 200 14"), std::string::npos) << log;
}

// The server's read of a file shares it as the file manager's deny-none read
// does: a file another open denies reading is not served (500, as ever), and
// while a reply reads a file, an open that denies reading it is refused,
// until the reply ends.
TEST_F(WebServerTest, AFilesReadKeepsToTheSharingOfItsOpens) {
    qxtest::WriteFile(mRoot.Host("C/www/big.bin"), std::string(8 << 20, 'b'));
    ASSERT_NO_FATAL_FAILURE(Start());
    const auto openDenyingReads = [](const char* name) -> File {
        Path p = nullptr;
        if (FTextToPath(reinterpret_cast<const uChar*>(name), int32(std::strlen(name)), &p) != kMgErrNone)
            return nullptr;
        File f = nullptr;
        const MgErr err = FMOpen(&f, p, kFMOpenRead, kFMDenyReadWrite);
        FDestroyPath(&p);
        return err == kMgErrNone ? f : nullptr;
    };

    const File held = openDenyingReads("C:\\www\\style.css");
    ASSERT_NE(held, nullptr);
    const std::string r = Get("GET /style.css HTTP/1.0\r\n\r\n").bytes;
    EXPECT_EQ(StatusLine(r), "HTTP/1.0 500 Internal Error") << r;
    EXPECT_EQ(r.find("color: black"), std::string::npos);
    FMClose(held);
    EXPECT_EQ(Body(Get("GET /style.css HTTP/1.0\r\n\r\n").bytes), "body { color: black; }");

    // A client that asks for 8 MiB and reads nothing keeps the reply's read open.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(mPort);
    sa.sin_addr.s_addr = htonl(0x7F000001);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    const std::string req = "GET /big.bin HTTP/1.0\r\n\r\n";
    ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
    File during = nullptr;
    bool refused = false;
    qxtest::nc::PumpUntil(
        [&] {
            during = openDenyingReads("C:\\www\\big.bin");
            if (during) {
                FMClose(during); // the reply has not opened it yet
                during = nullptr;
                return false;
            }
            return refused = true;
        },
        kClientWaitMs);
    EXPECT_TRUE(refused) << "an open denying reads was granted while the reply read the file";
    close(fd);
    qxtest::nc::PumpUntil([] { return QxWebConnectionCount() == 0; }, kClientWaitMs);
    const File after = openDenyingReads("C:\\www\\big.bin");
    EXPECT_NE(after, nullptr) << "the reply's read outlived its connection";
    if (after) FMClose(after);
}

// Names the target's drives cannot hold are not served even when the Linux
// folder has a file of that name; a trailing space is dropped, as on the
// target (a trailing dot is not a name beneath the root), and another
// spelling of a name finds it.
TEST_F(WebServerTest, NamesTheDrivesRefuseAreNotServed) {
    for (const char* name : {"con.html", "aux", "a*b.html", "q?.html", "a<b.html", "a|b.html", "a\"b.html"})
        qxtest::WriteFile(mRoot.Host(std::string("C/www/") + name), "do not serve");
    ASSERT_NO_FATAL_FAILURE(Start());
    struct Case {
        const char* uri;
        const char* status;
        const char* body;
    } cases[] = {
        {"/con.html", "HTTP/1.0 404 File Not Found", nullptr},
        {"/CON.html", "HTTP/1.0 404 File Not Found", nullptr},
        {"/aux", "HTTP/1.0 404 File Not Found", nullptr},
        {"/a*b.html", "HTTP/1.0 404 File Not Found", nullptr},
        {"/q%3f.html", "HTTP/1.0 404 File Not Found", nullptr},
        {"/a%3cb.html", "HTTP/1.0 404 File Not Found", nullptr},
        {"/a%7cb.html", "HTTP/1.0 404 File Not Found", nullptr},
        {"/a%22b.html", "HTTP/1.0 404 File Not Found", nullptr},
        {"/style.css.", "HTTP/1.0 404 File Not Found", nullptr},
        {"/style.css%20", "HTTP/1.0 200 OK", "body { color: black; }"},
        {"/Style.Css", "HTTP/1.0 200 OK", "body { color: black; }"},
        {"/SUB/index.HTML", "HTTP/1.0 200 OK", "sub home"},
    };
    for (const Case& c : cases) {
        const std::string r = Get(std::string("GET ") + c.uri + " HTTP/1.0\r\n\r\n").bytes;
        EXPECT_EQ(StatusLine(r), c.status) << c.uri;
        EXPECT_EQ(r.find("do not serve"), std::string::npos) << c.uri;
        if (c.body) {
            EXPECT_EQ(Body(r), c.body) << c.uri;
        }
    }
}

// Links in the root are followed while they stay in it; one that leaves it
// finds nothing, though it stays on the drive.
TEST_F(WebServerTest, LinksStayInTheRoot) {
    std::filesystem::create_symlink("../secret.txt", mRoot.Host("C/www/out.txt"));
    std::filesystem::create_symlink("..", mRoot.Host("C/www/up"));
    std::filesystem::create_symlink("index.html", mRoot.Host("C/www/in.html"));
    ASSERT_NO_FATAL_FAILURE(Start());
    for (const char* uri : {"/out.txt", "/up/secret.txt", "/up/www/index.html"}) {
        const Reply r = Get(std::string("GET ") + uri + " HTTP/1.0\r\n\r\n");
        EXPECT_EQ(StatusLine(r.bytes), "HTTP/1.0 404 File Not Found") << uri;
        EXPECT_EQ(r.bytes.find("do not serve"), std::string::npos) << uri;
    }
    EXPECT_EQ(Body(Get("GET /in.html HTTP/1.0\r\n\r\n").bytes), "<html><body>home</body></html>");
}

// The document folder is looked up afresh for each request, however its
// path is written: in another case than on disk, through a link that stays
// in its drive, or replaced by another folder of its name meanwhile; a link
// that leaves the drive, or no folder at all, serves nothing.
TEST_F(WebServerTest, TheDocumentFolderIsFoundAnewForEachRequest) {
    const std::string outside = mRoot.Host("../outside-" + std::to_string(getpid()));
    qxtest::WriteFile(outside + "/index.html", "outside");
    std::filesystem::create_symlink("www", mRoot.Host("C/pub"));
    std::filesystem::create_symlink(outside, mRoot.Host("C/out"));
    ASSERT_NO_FATAL_FAILURE(Start());
    const auto setRoot = [](const std::string& text) {
        Path p = nullptr;
        ASSERT_EQ(FTextToPath(reinterpret_cast<const uChar*>(text.data()), int32(text.size()), &p), kMgErrNone);
        ASSERT_EQ(WebServerSetRootDir(p), kMgErrNone);
        FDestroyPath(&p);
    };
    const struct {
        const char* root;
        const char* status;
        const char* body; // null: not asked
    } cases[] = {
        {"C:\\www", "HTTP/1.0 200 OK", "<html><body>home</body></html>"},
        {"C:\\WWW", "HTTP/1.0 200 OK", "<html><body>home</body></html>"},
        {"c:\\Www\\SUB", "HTTP/1.0 200 OK", "sub home"},
        {"C:\\pub", "HTTP/1.0 200 OK", "<html><body>home</body></html>"},
        {"C:\\out", "HTTP/1.0 404 File Not Found", nullptr},
        {"C:\\none", "HTTP/1.0 404 File Not Found", nullptr},
    };
    for (const auto& c : cases) {
        ASSERT_NO_FATAL_FAILURE(setRoot(c.root));
        const std::string r = Get("GET /index.html HTTP/1.0\r\n\r\n").bytes;
        EXPECT_EQ(StatusLine(r), c.status) << c.root;
        if (c.body) {
            EXPECT_EQ(Body(r), c.body) << c.root;
        }
        EXPECT_EQ(r.find("outside"), std::string::npos) << c.root;
    }
    // The folder replaced by another of its name: the next request reads the new one.
    ASSERT_NO_FATAL_FAILURE(setRoot("C:\\www"));
    EXPECT_EQ(Body(Get("GET /index.html HTTP/1.0\r\n\r\n").bytes), "<html><body>home</body></html>");
    std::filesystem::rename(mRoot.Host("C/www"), mRoot.Host("C/old"));
    qxtest::WriteFile(mRoot.Host("C/www/index.html"), "new home");
    EXPECT_EQ(Body(Get("GET /index.html HTTP/1.0\r\n\r\n").bytes), "new home");
    // Removed and made again at once (it may take the removed folder's file
    // number): the new one is read.
    std::filesystem::remove_all(mRoot.Host("C/www"));
    qxtest::WriteFile(mRoot.Host("C/www/index.html"), "newer home");
    EXPECT_EQ(Body(Get("GET /index.html HTTP/1.0\r\n\r\n").bytes), "newer home");
    // Removed: nothing is served from the folder that is gone.
    std::filesystem::remove_all(mRoot.Host("C/www"));
    EXPECT_EQ(StatusLine(Get("GET /index.html HTTP/1.0\r\n\r\n").bytes), "HTTP/1.0 404 File Not Found");
    // Through a link turned meanwhile to another folder of the drive, then
    // to one outside it: each request follows the link as it is then.
    ASSERT_NO_FATAL_FAILURE(setRoot("C:\\pub"));
    std::filesystem::remove(mRoot.Host("C/pub"));
    std::filesystem::create_symlink("old", mRoot.Host("C/pub"));
    EXPECT_EQ(Body(Get("GET /index.html HTTP/1.0\r\n\r\n").bytes), "<html><body>home</body></html>");
    qxtest::WriteFile(mRoot.Host("C/other/index.html"), "other home");
    std::filesystem::remove(mRoot.Host("C/pub"));
    std::filesystem::create_symlink("other", mRoot.Host("C/pub"));
    EXPECT_EQ(Body(Get("GET /index.html HTTP/1.0\r\n\r\n").bytes), "other home");
    std::filesystem::remove(mRoot.Host("C/pub"));
    std::filesystem::create_symlink(outside, mRoot.Host("C/pub"));
    const std::string r = Get("GET /index.html HTTP/1.0\r\n\r\n").bytes;
    EXPECT_EQ(StatusLine(r), "HTTP/1.0 404 File Not Found");
    EXPECT_EQ(r.find("outside"), std::string::npos);
    std::filesystem::remove_all(outside);
}

TEST_F(WebServerTest, LengthLimits) {
    QxWebParams p;
    p.maxHeaderBytes = 4096;
    QxWebSetParams(p);
    ASSERT_NO_FATAL_FAILURE(Start());
    struct Case {
        std::string request;
        const char* status;
    } cases[] = {
        {"GET /" + std::string(255, 'a') + " HTTP/1.0\r\n\r\n", "HTTP/1.0 404"},
        {"GET /" + std::string(256, 'a') + " HTTP/1.0\r\n\r\n", "HTTP/1.0 414"},
        {"GET /" + std::string(86, 'a') + std::string(170, 'b') + "%41 HTTP/1.0\r\n\r\n", "HTTP/1.0 414"},
        {"GET /.snap?" + std::string(256, 'v') + " HTTP/1.0\r\n\r\n", "HTTP/1.0 414"},
        {"GET / HTTP/1.0\r\nX-Fill: " + std::string(5000, 'f') + "\r\n\r\n", "HTTP/1.0 400"},
        // Lines ended by a bare LF count as those ended by CR LF.
        {"GET / HTTP/1.0\n" +
             [] {
                 std::string lines;
                 for (int i = 0; i < 700; i++)
                     lines += "X-A: b\n";
                 return lines;
             }() +
             "\n",
         "HTTP/1.0 400"},
    };
    for (const Case& c : cases) {
        const Reply r = Get(c.request);
        EXPECT_EQ(r.bytes.substr(0, 12), c.status) << c.request.substr(0, 40);
    }
}

// A peer the host list refuses gets 403 for every request, "FPP" included,
// and its body is not waited for.
TEST_F(WebServerTest, RefusedHostGets403) {
    ASSERT_NO_FATAL_FAILURE(Start("WebServer.TcpAccess=+127.0.0.1\r\n"));
    for (const char* req : {"GET / HTTP/1.0\r\n\r\n", "FPP / HTTP/1.0\r\n\r\n", "GET /.snap?x HTTP/1.0\r\n\r\n"}) {
        const Reply r = Get(req, "127.0.0.2");
        EXPECT_EQ(StatusLine(r.bytes), "HTTP/1.0 403 Forbidden") << req;
        EXPECT_NE(r.bytes.find("127.0.0.2"), std::string::npos) << r.bytes;
    }
    EXPECT_EQ(gHooks.fppConn, 0u);
    EXPECT_EQ(StatusLine(Get("GET / HTTP/1.0\r\n\r\n").bytes), "HTTP/1.0 200 OK");
}

TEST_F(WebServerTest, FPPHandsTheConnectionOver) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const Reply r = Get("FPP / HTTP/1.0\r\n\r\n");
    // The exact reply, then what the remote-panel server wrote on the same connection.
    EXPECT_EQ(r.bytes, "HTTP/1.0 200 FPP_OK\r\n\r\nHELLO");
    EXPECT_NE(gHooks.fppConn, 0u);
    EXPECT_EQ(QxWebConnectionCount(), 0);
}

TEST_F(WebServerTest, FPPWithoutRemotePanelServerCloses) {
    mWeb.Use(kQxWebSeamsLeast);
    ASSERT_NO_FATAL_FAILURE(Start());
    const Reply r = Get("FPP / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.bytes, "HTTP/1.0 200 FPP_OK\r\n\r\n");
    EXPECT_TRUE(r.closed);
}

// POST exists only with the CGI switch, the key the application resource
// file names for token 357; lengths are checked before the body is read.
// Without a running VI named "HTTP Server" nothing goes to the bridge: the
// request is served as a file. (The bridge's own VIs are run by the engine's
// test, tests/programs/httpengine_test.cpp.)
TEST_F(WebServerTest, PostAndTheCGIBridge) {
    ASSERT_NO_FATAL_FAILURE(Start("Test.CGIEnabled=True\r\n"));
    struct Case {
        const char* request;
        const char* status;
    } cases[] = {
        {"POST /cgi/run HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.0 404"}, // no bridge: no such file
        {"POST /cgi/run HTTP/1.0\r\nContent-Length: 5\r\nContent-length: 6\r\n\r\nhello!", "HTTP/1.0 400"},
        {"POST /cgi/run HTTP/1.0\r\nContent-Length: 99999999999999999999\r\n\r\nx", "HTTP/1.0 400"},
        {"POST /cgi/run HTTP/1.0\r\nContent-Length: 2000000\r\n\r\nx", "HTTP/1.0 400"},
        {"POST /index.html HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.0 200"}, // the file
    };
    for (const Case& c : cases)
        EXPECT_EQ(Get(c.request).bytes.substr(0, 12), c.status) << c.request;
    // An "HTTP Server" VI that is not running hands nothing over either.
    PutVIInMemory("HTTP Server");
    EXPECT_EQ(Get(cases[0].request).bytes.substr(0, 12), "HTTP/1.0 404");
    // A body shorter than its length, then the client stops sending: 400.
    mExpected.insert("NCRead2 length does not return expected length");
    const Reply shortBody = Pumped([&] {
        return Exchange(mPort, {"POST /cgi/run HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc"}, "127.0.0.1", 0,
                        kClientWaitMs, true);
    });
    EXPECT_EQ(shortBody.bytes.substr(0, 12), "HTTP/1.0 400");
}

// The CGI bridge's hold on a connection, with the bridge played by the test
// (the VIs themselves run in tests/programs/httpengine_test.cpp): what the
// bridge leaves open when it finishes is closed after what it wrote; what it
// still holds at the request time-out is taken back and closed under it
// while it lets the main loop run; while the connections lent to it are at
// their bound, a request it would claim is answered 503.
std::function<MgErr(uInt32 nc)> gBridge;

TEST_F(WebServerTest, ConnectionsLentToTheCGIBridgeAreBoundedAndClosed) {
    const QxWebCGIProcs procs = {
        [] { return true; },
        [](const char* request, bool* isCGI) {
            *isCGI = std::strstr(request, " /cgi/") != nullptr;
            return MgErr(kMgErrNone);
        },
        // The call's end is told as it returns, as a VI that ends at once
        // on another thread would tell it.
        [](uInt32, uInt32 nc, int32, const char*, const uChar*, int32, QxWebBridgeCall* call) {
            QxWebBridgeEnded(call, gBridge(nc));
            return MgErr(kMgErrNone);
        },
    };
    QxWebSetCGIProcs(&procs);
    QxWebParams p;
    p.requestDeadlineMs = 3000;
    p.maxCGI = 1;
    QxWebSetParams(p);
    ASSERT_NO_FATAL_FAILURE(Start("Test.CGIEnabled=True\r\n"));

    // Answers and finishes, leaving the connection open.
    gBridge = [](uInt32 nc) {
        char text[] = "HTTP/1.0 200 OK\r\n\r\nfrom the bridge";
        int32 len = int32(std::strlen(text));
        return NCWrite2(nc, reinterpret_cast<UPtr>(text), &len, 0, nullptr, 0);
    };
    Reply r = Get("GET /cgi/a HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.bytes, "HTTP/1.0 200 OK\r\n\r\nfrom the bridge");
    EXPECT_TRUE(r.closed);
    qxtest::nc::PumpUntil([] { return QxWebConnectionCount() == 0; }, kClientWaitMs);
    EXPECT_EQ(QxWebConnectionCount(), 0);

    // Holds on past the request time-out, letting the main loop run. A
    // request already being read when the bridge took the first one is
    // claimed meanwhile and finds the one place taken.
    const int other = qxtest::nc::RawConnect(mPort);
    ASSERT_GE(other, 0);
    const std::string head = "GET /cgi/b HTTP/1.0\r\n";
    ASSERT_EQ(send(other, head.data(), head.size(), MSG_NOSIGNAL), ssize_t(head.size()));
    ASSERT_TRUE(qxtest::nc::PumpUntil([] { return QxWebConnectionCount() == 1; }, kClientWaitMs));
    std::string otherReply;
    bool otherClosed = false, takenBack = false;
    gBridge = [&](uInt32 nc) {
        EXPECT_EQ(QxWebBridgeCount(), 1);
        EXPECT_EQ(send(other, "\r\n", 2, MSG_NOSIGNAL), 2);
        qxtest::nc::PumpUntil(
            [&] {
                char b[4096];
                ssize_t n;
                while ((n = recv(other, b, sizeof b, MSG_DONTWAIT)) > 0)
                    otherReply.append(b, size_t(n));
                otherClosed = n == 0;
                return otherClosed;
            },
            kClientWaitMs);
        takenBack = qxtest::nc::PumpUntil([nc] { return !NCIsConn(nc); }, kClientWaitMs);
        return MgErr(kMgErrNone);
    };
    r = Get("POST /cgi/c HTTP/1.0\r\nContent-Length: 2\r\n\r\nab");
    close(other);
    EXPECT_TRUE(otherClosed);
    EXPECT_EQ(StatusLine(otherReply), "HTTP/1.0 503 Service Temporarily Overloaded");
    EXPECT_TRUE(takenBack);
    EXPECT_TRUE(r.bytes.empty()) << r.bytes;
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(QxWebBridgeCount(), 0);
    EXPECT_EQ(mReports.Count("web Server: CGIBridge.vi held the connection from 127.0.0.1 past the request time-out; "
                             "closed"),
              1);

    // Closes the connection itself: nothing is left to close.
    gBridge = [](uInt32 nc) { return NCClose(nc); };
    r = Get("GET /cgi/d HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(r.bytes.empty());
    EXPECT_TRUE(r.closed);
    qxtest::nc::PumpUntil([] { return QxWebConnectionCount() == 0; }, kClientWaitMs);
    EXPECT_EQ(QxWebConnectionCount(), 0);
    EXPECT_EQ(StatusLine(Get("GET / HTTP/1.0\r\n\r\n").bytes), "HTTP/1.0 200 OK");
}

// The CGI switch is read under the name the application resource file gives
// token 357: without that file the key is unknown and POST stays off.
TEST_F(WebServerTest, TheCGISwitchIsReadUnderItsTokenName) {
    CloseAppResFiles();
    ASSERT_NO_FATAL_FAILURE(Start("Test.CGIEnabled=True\r\n"));
    EXPECT_EQ(StatusLine(Get("POST /index.html HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc").bytes),
              "HTTP/1.0 501 Method Not Implemented");
}

// Panel images: access, presence, depth; no renderer answers 500.
TEST_F(WebServerTest, SnapshotChecks) {
    ASSERT_NO_FATAL_FAILURE(Start("WebServer.ViAccess=\"+*;-Secret*\"\r\n"));
    EXPECT_EQ(StatusLine(Get("GET /.snap?Secret.vi&depth=5&type=jpeg HTTP/1.0\r\n\r\n").bytes),
              "HTTP/1.0 403 Forbidden");
    EXPECT_EQ(StatusLine(Get("GET /.snap?Main.vi&depth=5&type=jpeg HTTP/1.0\r\n\r\n").bytes),
              "HTTP/1.0 404 File Not Found");
    PutVIInMemory("Main Panel.vi");
    PutVIInMemory("Main.vi");
    const Reply r = Get("GET /.snap?Main%20Panel.vi&depth=5&type=jpeg&quality=70 HTTP/1.0\r\n\r\n");
    EXPECT_EQ(StatusLine(r.bytes), "HTTP/1.0 500 Internal Error");
    EXPECT_EQ(gHooks.lastImage.depth, 4);
    EXPECT_EQ(gHooks.lastImage.type, 2);
    EXPECT_EQ(gHooks.lastImage.quality, 70);

    // With a renderer the image goes out with its type and is cached.
    gHooks.image = "\x89PNG fake";
    const int before = gHooks.renders;
    const Reply png = Get("GET /.snap?Main.vi&type=png&refresh=60 HTTP/1.0\r\n\r\n");
    EXPECT_EQ(StatusLine(png.bytes), "HTTP/1.0 200 OK");
    EXPECT_NE(png.bytes.find("Content-type: image/png\r\n"), std::string::npos);
    EXPECT_NE(png.bytes.find("Expires: "), std::string::npos);
    EXPECT_EQ(Body(png.bytes), gHooks.image);
    Get("GET /.snap?Main.vi&type=png&refresh=60 HTTP/1.0\r\n\r\n");
    EXPECT_EQ(gHooks.renders, before + 1);
}

// Server push: always ends, with the closing boundary.
TEST_F(WebServerTest, ServerPushEnds) {
    QxWebParams p;
    p.maxPushFrames = 3;
    QxWebSetParams(p);
    ASSERT_NO_FATAL_FAILURE(Start());
    PutVIInMemory("Main.vi");
    gHooks.image = "IMG";
    const std::string ua = "User-Agent: Mozilla/4.0 (X11; U; Linux i686)\r\n";
    const std::string boundary = "--------------------------------------------Y_Web_Server";
    // Lifespan 0: exactly one frame.
    Reply one = Get("GET /.monitor?Main.vi&lifespan=0 HTTP/1.0\r\n" + ua + "\r\n");
    EXPECT_TRUE(one.closed);
    EXPECT_NE(one.bytes.find("multipart/x-mixed-replace; boundary=" + boundary), std::string::npos);
    EXPECT_NE(one.bytes.find("Content-type: image/jpeg\r\n\r\nIMG\r\n--" + boundary + "--\r\n"), std::string::npos);
    // A long lifespan with refresh 0: bounded by the frame cap.
    Reply capped = Get("GET /.monitor?Main.vi&lifespan=100000000&refresh=0 HTTP/1.0\r\n" + ua + "\r\n");
    EXPECT_TRUE(capped.closed);
    size_t frames = 0;
    for (size_t at = 0; (at = capped.bytes.find("Content-type: image/jpeg", at)) != std::string::npos; at++)
        frames++;
    EXPECT_EQ(frames, 3u);
    EXPECT_NE(capped.bytes.find("--" + boundary + "--\r\n"), std::string::npos);
}

// Slow and many clients: a drip is cut off at the deadline, a flood beyond
// the cap is answered 503, and the server goes on serving.
TEST_F(WebServerTest, SlowAndFloodingClients) {
    QxWebParams p;
    p.requestDeadlineMs = 1500;
    p.maxConnections = 4;
    QxWebSetParams(p);
    ASSERT_NO_FATAL_FAILURE(Start());
    std::vector<std::string> drip = {"GET / HTTP/1.0\r\n"};
    for (int i = 0; i < 200; i++)
        drip.push_back("X-Drip: 1\r\n");
    const Reply slow = Pumped([&] { return Exchange(mPort, drip, "127.0.0.1", 100); });
    EXPECT_TRUE(slow.closed);
    EXPECT_TRUE(slow.bytes.empty()) << slow.bytes;

    // Idle connections fill the cap; the next one gets 503 at once.
    p.requestDeadlineMs = 120000;
    QxWebSetParams(p);
    std::vector<int> idle;
    for (int i = 0; i < 4; i++)
        idle.push_back(qxtest::nc::RawConnect(mPort));
    qxtest::nc::PumpUntil([] { return QxWebConnectionCount() == 4; }, 10000);
    ASSERT_EQ(QxWebConnectionCount(), 4);
    EXPECT_EQ(StatusLine(Get("GET / HTTP/1.0\r\n\r\n").bytes), "HTTP/1.0 503 Service Temporarily Overloaded");
    for (int fd : idle)
        close(fd);
    qxtest::nc::PumpUntil([] { return QxWebConnectionCount() == 0; }, 10000);
    EXPECT_EQ(QxWebConnectionCount(), 0);

    // Many at once: every one answered, 200 or 503, none left open.
    auto fut = std::async(std::launch::async, [&] {
        std::vector<std::future<Reply>> all;
        for (int i = 0; i < 24; i++)
            all.push_back(std::async(std::launch::async, [&] { return Exchange(mPort, {"GET / HTTP/1.0\r\n\r\n"}); }));
        std::vector<Reply> out;
        for (auto& f : all)
            out.push_back(f.get());
        return out;
    });
    qxtest::nc::PumpUntil([&] { return fut.wait_for(0s) == std::future_status::ready; }, kClientWaitMs * 2);
    for (const Reply& r : fut.get()) {
        const std::string s = StatusLine(r.bytes);
        EXPECT_TRUE(s == "HTTP/1.0 200 OK" || s == "HTTP/1.0 503 Service Temporarily Overloaded") << s;
    }
    EXPECT_NE(StatusLine(Curl(Url("/"))), "");
}

// After its reply a connection lingers: the client reads the whole reply
// and the end of the stream while the server still takes in what it sends,
// and the server closes once the client is done, or at the linger's byte
// or time bound when it never is.
TEST_F(WebServerTest, AfterTheReplyTheConnectionLingersWithinItsBounds) {
    QxWebParams p;
    p.lingerBytes = 4096;
    p.lingerMs = 120000;
    QxWebSetParams(p);
    ASSERT_NO_FATAL_FAILURE(Start());
    // A request with more behind it than the server reads: the reply comes
    // whole with the end of the stream, and no reset.
    const std::string extra(3000, 'x');
    const Reply r = Get("GET / HTTP/1.0\r\n\r\n" + extra);
    EXPECT_EQ(StatusLine(r.bytes), "HTTP/1.0 200 OK");
    EXPECT_EQ(Body(r.bytes), "<html><body>home</body></html>");
    EXPECT_TRUE(r.closed);
    qxtest::nc::PumpUntil([] { return QxWebConnectionCount() == 0; }, kClientWaitMs);
    EXPECT_EQ(QxWebConnectionCount(), 0);

    // A client that reads its reply and then goes on sending: closed once the
    // byte bound is read, though the client never closes.
    const int fd = qxtest::nc::RawConnect(mPort);
    ASSERT_GE(fd, 0);
    const std::string get = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(send(fd, get.data(), get.size(), MSG_NOSIGNAL), ssize_t(get.size()));
    auto sender = std::async(std::launch::async, [fd] {
        // Until the server's close stops the sending (at most 4 MiB).
        const std::string chunk(1024, 'y');
        for (int i = 0; i < 4096; i++) {
            pollfd pf{fd, POLLOUT, 0};
            if (poll(&pf, 1, kClientWaitMs) != 1) return false;
            if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) return true;
        }
        return false;
    });
    qxtest::nc::PumpUntil([&] { return sender.wait_for(0s) == std::future_status::ready; }, kClientWaitMs * 2);
    EXPECT_TRUE(sender.get());
    close(fd);
    qxtest::nc::PumpUntil([] { return QxWebConnectionCount() == 0; }, kClientWaitMs);
    EXPECT_EQ(QxWebConnectionCount(), 0);

    // A client that neither sends nor closes: closed when the time bound ends.
    p.lingerMs = 200;
    QxWebSetParams(p);
    const int quiet = qxtest::nc::RawConnect(mPort);
    ASSERT_GE(quiet, 0);
    ASSERT_EQ(send(quiet, get.data(), get.size(), MSG_NOSIGNAL), ssize_t(get.size()));
    qxtest::nc::PumpUntil([] { return QxWebConnectionCount() == 1; }, kClientWaitMs);
    qxtest::nc::PumpUntil([] { return QxWebConnectionCount() == 0; }, kClientWaitMs);
    EXPECT_EQ(QxWebConnectionCount(), 0);
    close(quiet);
}

// A lingering connection waits only for its client's close, yet holds a
// watched socket of the server's share. Clients that read their reply and
// keep their end open (as a loaded client closes late) must not keep new
// clients out: while the share has too little room, quiet lingering
// connections are closed, oldest first; one whose client sent more than its
// request keeps lingering. Each client is served whole; none is refused.
TEST_F(WebServerTest, LingeringConnectionsGiveWayToNewClients) {
    QxWebParams p;
    p.maxConnections = 4;
    p.socketShare = 8; // 4 requests + the turn-away room
    p.maxPerClient = 64;
    p.lingerMs = 120000; // lingering ends only by the client or by the room it gives up
    QxWebSetParams(p);
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string get = "GET / HTTP/1.0\r\n\r\n";
    std::vector<int> held;
    // Sends the request, reads the reply to the end of the stream (the
    // server's shut sending half) and keeps its own end open.
    const auto served = [&](const std::string& request) {
        const int fd = Pumped([&] {
            const int c = qxtest::nc::RawConnect(mPort);
            if (c >= 0) send(c, request.data(), request.size(), MSG_NOSIGNAL);
            return c;
        });
        if (fd < 0) return std::string("no connection");
        held.push_back(fd);
        std::string bytes;
        const bool ended = qxtest::nc::PumpUntil(
            [&] {
                char b[4096];
                const ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
                if (n > 0) bytes.append(b, size_t(n));
                return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
            },
            kClientWaitMs);
        if (!ended) return std::string("no end of stream");
        return StatusLine(bytes) + (Body(bytes) == "<html><body>home</body></html>" ? "" : " (body cut)");
    };
    const std::string ok = "HTTP/1.0 200 OK";
    const auto countSettles = [](int32 n) {
        return qxtest::nc::PumpUntil([n] { return QxWebConnectionCount() == n; }, kClientWaitMs);
    };

    // A quiet connection (the whole request read, nothing since) is closed
    // once its reply is on its way, whatever the room.
    EXPECT_EQ(served(get), ok);
    EXPECT_TRUE(countSettles(0));
    // Four clients that send more behind their requests keep lingering.
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(served(get + "more"), ok) << i;
    EXPECT_TRUE(countSettles(4)) << QxWebConnectionCount();
    // Twice the share of quiet clients more, each keeping its end open: each
    // is served, and closed once served, while the others keep lingering.
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(served(get), ok) << i;
        EXPECT_TRUE(countSettles(4)) << i << ": " << QxWebConnectionCount();
    }
    for (int fd : held)
        close(fd);
    EXPECT_TRUE(countSettles(0)) << QxWebConnectionCount();
}

// Connections are capped per client address too: a client at its cap gets
// 503 (readable, ended cleanly) while another client is served.
TEST_F(WebServerTest, EachClientHasItsShareOfConnections) {
    QxWebParams p;
    p.maxPerClient = 2;
    QxWebSetParams(p);
    ASSERT_NO_FATAL_FAILURE(Start());
    std::vector<int> held;
    for (int i = 0; i < 2; i++)
        held.push_back(qxtest::nc::RawConnect(mPort));
    qxtest::nc::PumpUntil([] { return QxWebConnectionCount() == 2; }, kClientWaitMs);
    ASSERT_EQ(QxWebConnectionCount(), 2);
    const Reply over = Get("GET / HTTP/1.0\r\nX-Pad: " + std::string(2000, 'p') + "\r\n\r\n");
    EXPECT_EQ(StatusLine(over.bytes), "HTTP/1.0 503 Service Temporarily Overloaded");
    EXPECT_TRUE(over.closed);
    EXPECT_EQ(StatusLine(Get("GET / HTTP/1.0\r\n\r\n", "127.0.0.2").bytes), "HTTP/1.0 200 OK");
    for (int fd : held)
        close(fd);
    qxtest::nc::PumpUntil([] { return QxWebConnectionCount() == 0; }, kClientWaitMs);
    EXPECT_EQ(StatusLine(Get("GET / HTTP/1.0\r\n\r\n").bytes), "HTTP/1.0 200 OK");
}

// The access log: one escaped request line per reply; details without credentials.
TEST_F(WebServerTest, AccessLogEscapesAndHides) {
    ASSERT_NO_FATAL_FAILURE(Start("WebServer.logDetails=True\r\n"));
    Get("GET /a\"b\x01\x7f\\c HTTP/1.0\r\nAuthorization: Basic c2VjcmV0\r\nCookie: id=42\r\n\r\n");
    Get("GET /index.html HTTP/1.0\r\n\r\n");
    const std::string log = Log();
    EXPECT_NE(log.find("\"GET /a\\x22b\\x01\\x7F\\x5Cc HTTP/1.0\" 404 "), std::string::npos) << log;
    EXPECT_NE(log.find("\"GET /index.html HTTP/1.0\" 200 30\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("c2VjcmV0"), std::string::npos);
    EXPECT_EQ(log.find("id=42"), std::string::npos);
    EXPECT_NE(log.find("Authorization: (hidden)"), std::string::npos);
    EXPECT_NE(log.find("Turning on logging."), std::string::npos);
    EXPECT_NE(log.find("New incoming connection: CONNECTION ACCEPTED; client=\""), std::string::npos);
    // Every line of the log ends in CR LF; no raw control byte got in.
    for (char ch : log)
        EXPECT_TRUE(ch == '\r' || ch == '\n' || ch == '\t' || (ch >= 0x20 && ch != 0x7F));
}

TEST_F(WebServerTest, LogPathAndRootChangeAtRunTime) {
    ASSERT_NO_FATAL_FAILURE(Start());
    qxtest::WriteFile(mRoot.Host("C/other/index.html"), "other root");
    Path p = nullptr;
    const std::string other = "C:\\other";
    ASSERT_EQ(FTextToPath(reinterpret_cast<const uChar*>(other.data()), int32(other.size()), &p), kMgErrNone);
    ASSERT_EQ(WebServerSetRootDir(p), kMgErrNone);
    const std::string log2 = "C:\\second.log";
    Path lp = nullptr;
    ASSERT_EQ(FTextToPath(reinterpret_cast<const uChar*>(log2.data()), int32(log2.size()), &lp), kMgErrNone);
    ASSERT_EQ(WebServerSetLogPath(lp), kMgErrNone);
    EXPECT_EQ(Body(Get("GET / HTTP/1.0\r\n\r\n").bytes), "other root");
    Path root = FEmptyPath(nullptr);
    EXPECT_EQ(WebServerGetServerInfo(root, nullptr), kMgErrNone);
    EXPECT_EQ(FPathCmp(root, p), 0);
    FDestroyPath(&root);
    FDestroyPath(&p);
    FDestroyPath(&lp);
    qxtest::nc::PumpUntil([] { return QxWebConnectionCount() == 0; }, 5000);
    EXPECT_NE(qxtest::ReadFile(mRoot.Host("C/second.log")).find("\"GET / HTTP/1.0\" 200 10"), std::string::npos);
    EXPECT_TRUE(WebServerLogIsOpen());
    ASSERT_EQ(WebServerEnableLog(false), kMgErrNone);
    EXPECT_FALSE(WebServerLogIsOpen());
}

TEST_F(WebServerTest, StopClosesEverything) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const int fd = qxtest::nc::RawConnect(mPort);
    qxtest::nc::PumpUntil([] { return QxWebConnectionCount() == 1; }, 10000);
    EXPECT_EQ(QxWebConnectionCount(), 1);
    WebServerStop();
    EXPECT_EQ(QxWebConnectionCount(), 0);
    EXPECT_EQ(QxWebListenerPort(), 0);
    EXPECT_FALSE(WebServerLogIsOpen());
    close(fd);
    // On again, on a new port.
    EXPECT_EQ(WebServerSetStatus(1), kMgErrNone);
    mPort = QxWebListenerPort();
    EXPECT_EQ(StatusLine(Get("GET / HTTP/1.0\r\n\r\n").bytes), "HTTP/1.0 200 OK");
}

TEST(WebServerDates, BothForms) {
    char text[64];
    // 1994-11-06 08:49:37 GMT.
    const uInt32 secs = 784111777u + kUnixEpochSecs1904;
    WebServerFormatHTTPDate(secs, text);
    EXPECT_STREQ(text, "Sun, 6 Nov 1994 08:49:37 GMT");
    setenv("TZ", "UTC0", 1);
    tzset();
    WebServerFormatCLFDate(secs, text);
    EXPECT_STREQ(text, "06/Nov/1994:08:49:37 +0000");
    setenv("TZ", "EST5", 1);
    tzset();
    WebServerFormatCLFDate(secs, text);
    EXPECT_STREQ(text, "06/Nov/1994:03:49:37 -0500");
    unsetenv("TZ");
    tzset();
}

// A real browser loads a page; the log shows its stylesheet and image fetched.
TEST_F(WebServerTest, HeadlessBrowserLoadsAPage) {
    if (!HaveTool("chromium")) GTEST_SKIP() << "chromium is not installed (scripts/setup-deps installs it)";
    qxtest::WriteFile(mRoot.Host("C/www/page.html"),
                      "<html><head><link rel=\"stylesheet\" href=\"style.css\"></head>"
                      "<body><p id=\"t\">served page</p><img src=\"pic.gif\"></body></html>");
    const unsigned char gif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 1, 0, 1, 0,    0x80, 0, 0,    0, 0,
                                 0,    0xff, 0xff, 0xff, 0x21, 0xf9, 4, 1, 0, 0,    0,    0, 0x2c, 0, 0,
                                 0,    0,    1,    0,    1,    0,    0, 2, 2, 0x44, 1,    0, 0x3b};
    qxtest::WriteFile(mRoot.Host("C/www/pic.gif"), std::string(reinterpret_cast<const char*>(gif), sizeof gif));
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string dom = Pumped([&] {
        return RunCommand("timeout 60 chromium --headless --no-sandbox --disable-gpu --user-data-dir=" + mRoot.Dir() +
                          "/chrome --dump-dom " + Url("/page.html") + " 2>/dev/null");
    });
    EXPECT_NE(dom.find("served page"), std::string::npos) << dom;
    qxtest::nc::PumpUntil(
        [&] {
            const std::string log = qxtest::ReadFile(mRoot.Host("C/web.log"));
            return log.find("GET /style.css") != std::string::npos && log.find("GET /pic.gif") != std::string::npos;
        },
        10000);
    const std::string log = Log();
    EXPECT_NE(log.find("\"GET /style.css HTTP/1.1\" 200"), std::string::npos) << log;
    EXPECT_NE(log.find("\"GET /pic.gif HTTP/1.1\" 200"), std::string::npos) << log;
}

// ---- A full heap -------------------------------------------------------------------------------

struct HeapCase {
    const char* what;
    const char* extra; // settings beside the common ones
    std::string early; // sent while the heap has room (nothing: the heap runs out before the client connects)
    std::string late;  // sent once the serving thread is refused every block of failFrom bytes or more
    size_t failFrom;
    const char* starved;          // the status line the client then reads; "" for a close without a reply
    const char* logged = nullptr; // text the log then holds
};

std::ostream& operator<<(std::ostream& os, const HeapCase& k) {
    return os << k.what;
}

class WebServerHeapTest : public WebServerTest, public ::testing::WithParamInterface<HeapCase> {};

// The thread that serves the HTTP server runs out of memory while a request
// is read, answered or logged: that request fails alone, answered 503 from
// the connection's own buffer while nothing of another answer has gone out,
// else closed; a log line that finds no room loses its text, not the reply.
// No connection is left open, and once memory is back the same request is
// served as before. (The record of a connection is the largest block an
// accept takes, so a heap too full for what an accept takes after it cannot
// be made here with a size bound.)
TEST_P(WebServerHeapTest, AFullHeapFailsTheRequestNotTheServer) {
    const HeapCase& k = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start(k.extra));
    PutVIInMemory("Main.vi");
    gHooks.image = Patterned(8000);
    const std::string request = k.early + k.late;
    // With room: the answer to compare with, and a panel image cached.
    const Reply before = Get(request);
    ASSERT_TRUE(before.closed);

    const bool atAccept = k.early.empty();
    std::promise<void> go;
    auto client = std::async(std::launch::async, [&, ready = go.get_future()]() mutable {
        Reply r;
        const int fd = qxtest::nc::RawConnect(mPort);
        if (fd < 0) return r;
        r.connected = true;
        send(fd, k.early.data(), k.early.size(), MSG_NOSIGNAL);
        ready.wait();
        // In pieces, each read before the next comes: what the connection
        // layer holds of them stays small.
        for (size_t at = 0; at < k.late.size(); at += 1000) {
            if (at) std::this_thread::sleep_for(20ms);
            send(fd, k.late.data() + at, std::min<size_t>(1000, k.late.size() - at), MSG_NOSIGNAL);
        }
        ReadToEnd(fd, &r, std::chrono::steady_clock::now() + std::chrono::milliseconds(kClientWaitMs));
        close(fd);
        return r;
    });
    const auto clientDone = [&] { return client.wait_for(0s) == std::future_status::ready; };
    if (!atAccept) {
        // Taken in and its first bytes read with room.
        ASSERT_TRUE(qxtest::nc::PumpUntil([] { return QxWebConnectionCount() == 1; }, kClientWaitMs));
        qxtest::nc::PumpUntil([] { return false; }, 300);
    }
    // The reports so far are looked at and let go: those to come then find
    // room in the list they were kept in.
    ExpectNoWarnings();
    mReports.Clear();
    int32_t refused = 0;
    {
        qxtest::FailAllocs starve(k.failFrom);
        go.set_value();
        qxtest::nc::PumpUntil(clientDone, 5000);
        refused = starve.Refused();
    }
    qxtest::nc::PumpUntil(clientDone, kClientWaitMs);
    const Reply starved = client.get();
    EXPECT_GT(refused, 0);
    EXPECT_TRUE(starved.closed);
    EXPECT_EQ(StatusLine(starved.bytes), k.starved) << starved.bytes.substr(0, 300);
    if (StatusLine(starved.bytes) == "HTTP/1.0 503 Service Temporarily Overloaded") {
        EXPECT_NE(starved.bytes.find("\r\nContent-type: text/html\r\nContent-length: " +
                                     std::to_string(Body(starved.bytes).size()) + "\r\n\r\n"),
                  std::string::npos)
            << starved.bytes;
        EXPECT_NE(Body(starved.bytes).find("<H1>Service Temporarily Overloaded</H1>"), std::string::npos);
    }
    // Nothing is left open, the listener's share included.
    EXPECT_TRUE(qxtest::nc::PumpUntil([] { return QxWebConnectionCount() == 0; }, kClientWaitMs));
    int32 share = 0, used = -1;
    EXPECT_TRUE(qxtest::nc::PumpUntil(
        [&] { return NCListenerShare(qxweb::Srv().listener, &share, &used) && used == 0; }, kClientWaitMs))
        << used;
    const Reply after = Get(request);
    EXPECT_EQ(StatusLine(after.bytes), StatusLine(before.bytes));
    EXPECT_EQ(Body(after.bytes), Body(before.bytes));
    // Every line of the log is whole.
    const std::string log = Log();
    EXPECT_TRUE(log.empty() || log.compare(log.size() - 2, 2, "\r\n") == 0);
    if (k.logged) {
        EXPECT_NE(log.find(k.logged), std::string::npos) << log.substr(0, 2000);
    }
}

const std::string kPadded = "GET / HTTP/1.0\r\nX-Pad: " + std::string(9000, 'p') + "\r\n\r\n";
const std::string kPanelUA = "User-Agent: Mozilla/4.0 (X11; U; Linux i686)\r\n";

INSTANTIATE_TEST_SUITE_P(
    Heap, WebServerHeapTest,
    ::testing::Values(
        // The header outgrows what the heap has, read as the connection is taken in or later.
        HeapCase{"HeaderAtAccept", "", "", kPadded, 6000, "HTTP/1.0 503 Service Temporarily Overloaded"},
        HeapCase{"Header", "", "GET", kPadded.substr(3), 6000, "HTTP/1.0 503 Service Temporarily Overloaded"},
        // No room for the declared body.
        HeapCase{"Body", "Test.CGIEnabled=True\r\n", "POST",
                 " /index.html HTTP/1.0\r\nContent-Length: 50000\r\n\r\n" + std::string(50000, 'b'), 40000,
                 "HTTP/1.0 503 Service Temporarily Overloaded"},
        // No room for the path of a long address, nor for its error page.
        HeapCase{"ErrorPage", "", "GET /" + std::string(7000, 'n') + " HTTP/1.0\r\n", "\r\n", 6000,
                 "HTTP/1.0 503 Service Temporarily Overloaded"},
        // No room for a panel image from the cache: for the one image, and
        // for a frame of a push whose header went out (closed).
        HeapCase{"Snapshot", "", "GET /.snap?Main.vi&type=png&refresh=60 HTTP/1.0\r\n", "\r\n", 6000,
                 "HTTP/1.0 503 Service Temporarily Overloaded"},
        HeapCase{"PushFrame", "", "GET /.monitor?Main.vi&lifespan=0&refresh=60 HTTP/1.0\r\n" + kPanelUA, "\r\n", 6000,
                 "HTTP/1.0 200 OK"},
        // No room for the reply header: what the heap leaves is too little for an answer.
        HeapCase{"ReplyHeader", "", "GET", " / HTTP/1.0\r\n\r\n", 256, ""},
        // No room for a log line's text (at most 1 KiB of it is logged): the
        // reply goes out all the same.
        HeapCase{"AccessLogLine", "", "GET /index.html?" + std::string(2000, '"') + " HTTP/1.0\r\n", "\r\n", 1000,
                 "HTTP/1.0 200 OK", "] \"-\" 200 30\r\n"},
        HeapCase{"DetailLine", "WebServer.logDetails=True\r\n",
                 "GET / HTTP/1.0\r\nX-Quotes: " + std::string(2000, '"') + "\r\n", "\r\n", 1000, "HTTP/1.0 200 OK",
                 "\t\tRequest Header:\n\n\r\n"}),
    [](const ::testing::TestParamInfo<HeapCase>& i) { return std::string(i.param.what); });

} // namespace
