// A library fetched over the host protocol against the same bytes over a
// raw TCP stream through the same RT proxy, in the same run:
//  - BM_Fetch1MiB: the engine's library fetch (kOpDllRequest answered by a
//    kOpDllImage of 1 MiB: the host's packet read through the proxy into the
//    read buffer, dispatched, the image copied into the library table)
//    against a Linux server that sends 1 MiB to the engine's proxied socket
//    for each one-byte request. Reports "ratio_vs_proxied_stream" and the
//    fetch's MiB/s.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_util.h"
#include "bench/support/host_login.h"
#include "bench/support/proxied_echo.h"
#include "mgsource/extcode/fetchdll.h"
#include "mgsource/memory/memory.h"
#include "mgsource/settings/config.h"
#include "mgsource/threads/thread.h"
#include "platform/drives.h"
#include "qxsource/hostproto/rtservices.h"
#include "tests/qxsource/hostproto/engine_loop.h"

namespace {

constexpr int kImage = 1 << 20;
constexpr int kPacket = 92;
constexpr uint32_t kBenchHost = 0x7F000001; // 127.0.0.1

bool RecvAll(int fd, void* p, int n) {
    return qxbench::RecvAll(fd, static_cast<char*>(p), n);
}

// The host: answers every kOpDllRequest with the image under the requested
// names, until the stream ends.
void ServeFetches(int fd, const std::vector<uint8_t>& image) {
    uint32_t seq = 1;
    for (;;) {
        uint8_t hdr[kPacket];
        if (!RecvAll(fd, hdr, kPacket)) return;
        uint32_t w[23];
        std::memcpy(w, hdr, sizeof w);
        // Only requests (520 bytes: two names and two words) come this way.
        uint8_t body[520];
        if (w[22] != sizeof body || !RecvAll(fd, body, int(sizeof body))) return;
        if (w[1] != 1193) continue;
        const size_t total = kPacket + kDllRecordHeader + image.size();
        std::unique_ptr<uint8_t[]> packet(new uint8_t[total]());
        uint32_t h[23] = {};
        h[0] = seq++;
        h[1] = 64; // kOpDllImage
        h[22] = uint32_t(kDllRecordHeader + image.size());
        std::memcpy(packet.get(), h, sizeof h);
        std::memcpy(packet.get() + kPacket, body, 512); // both names as asked
        const int32_t size = int32_t(image.size()), source = 1;
        std::memcpy(packet.get() + kPacket + 512, &size, 4);
        std::memcpy(packet.get() + kPacket + 516, &source, 4);
        std::memcpy(packet.get() + kPacket + kDllRecordHeader, image.data(), image.size());
        if (!qxbench::SendAll(fd, packet.get(), total)) return;
    }
}

// The baseline's Linux peer: 1 MiB for every byte it reads.
class StreamServer {
public:
    StreamServer() {
        mFd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(mFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        getsockname(mFd, reinterpret_cast<sockaddr*>(&sa), &len);
        mPort = ntohs(sa.sin_port);
        listen(mFd, 1);
        mThread = std::thread([this] {
            const int c = accept(mFd, nullptr, nullptr);
            if (c < 0) return;
            std::vector<uint8_t> data(kImage, 0x5A);
            uint8_t b;
            while (recv(c, &b, 1, 0) == 1)
                if (!qxbench::SendAll(c, data.data(), data.size())) break;
            close(c);
        });
    }
    ~StreamServer() {
        shutdown(mFd, SHUT_RDWR);
        close(mFd);
        if (mThread.joinable()) mThread.join();
    }
    uint16_t Port() const { return mPort; }

private:
    int mFd = -1;
    uint16_t mPort = 0;
    std::thread mThread;
};

void BM_Fetch1MiB(benchmark::State& state) {
    qxbench::LeaveSingleThreaded();
    const std::string root = std::filesystem::temp_directory_path() / ("qxfetchbench." + std::to_string(getpid()));
    std::filesystem::create_directories(root + "/C");
    std::ofstream(root + "/C/kq-rt.ini")
        << "[qxrt]\nRT_FPProtocol.BindAddress=127.0.0.1\nRT_FPProtocol.Port=0\nserver.tcp.enabled=False\n"
        << "SelectCallInterval=0\n";
    pl::SetTargetRoot(root.c_str());
    qxbench::ProxiedHost proxy;
    if (const char* failed = proxy.Start()) {
        state.SkipWithError(failed);
        return;
    }
    MemInit();
    ThInit();
    CfgInit();
    qxtest::QxEngineLoop engine;
    bool ok = engine.Start(0, 30000) == kMgErrNone;
    const int host = ok ? qxbench::ConnectHost(kBenchHost, engine.Port()) : -1;
    ok = ok && host >= 0 && qxbench::HostLogin(host);
    std::vector<uint8_t> image(kImage);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i * 31);
    std::thread hostThread;
    if (ok) hostThread = std::thread([&] { ServeFetches(host, image); });
    StreamServer stream;
    QXSocket s = ok ? qxbench::ConnectProxied(stream.Port()) : kQXInvalidSocket;
    ok = ok && s != kQXInvalidSocket;
    if (!ok) state.SkipWithError("no connection");
    std::vector<char> sink(kImage);
    double fetchTime = 0, streamTime = 0;
    for (auto _ : state) {
        if (!ok) break;
        std::promise<bool> done;
        auto fetched = done.get_future();
        fetchTime += qxbench::Seconds([&] {
            engine.Post([&] {
                RQXSetDownloadInProgress(1);
                bool good = DllTablePrepare() == kMgErrNone;
                const int32 i = good ? FetchDLLFromHost("big.dll") : -1;
                int32 size = 0;
                good = i >= 0 && DllTableImage(i, &size) && size == kImage;
                DllTableEmpty();
                RQXSetDownloadInProgress(0);
                done.set_value(good);
            });
            ok = fetched.get();
        });
        streamTime += qxbench::Seconds([&] {
            const char req = 1;
            ok = ok && QXWS_send(s, &req, 1, 0) == 1 && qxbench::ProxiedRecvAll(s, sink.data(), kImage);
        });
        if (!ok) state.SkipWithError("transfer failed");
    }
    if (s != kQXInvalidSocket) QXWS_closesocket(s);
    if (host >= 0) shutdown(host, SHUT_RDWR);
    if (hostThread.joinable()) hostThread.join();
    if (host >= 0) close(host);
    engine.Stop();
    proxy.Stop();
    pl::SetTargetRoot(nullptr);
    std::filesystem::remove_all(root);
    state.counters["ratio_vs_proxied_stream"] = qxbench::Ratio(fetchTime, streamTime);
    state.counters["fetch_MiB_per_s"] = fetchTime > 0 ? double(state.iterations()) / fetchTime : 0;
}
BENCHMARK(BM_Fetch1MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
