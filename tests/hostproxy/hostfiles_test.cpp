// Host file, print and configuration requests through the full handler,
// on real files in a temporary host root: fread in chunks, freadline, seek,
// tell, end of file, unlink, names that would leave the root, the fopen
// mode list, refused lengths, printed texts and the configuration answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "tests/hostproxy/proxy_harness.h"

using namespace hostproxy;
using namespace hptest;

namespace {

// A temporary directory holding the host root ("root") and a neighbour
// outside it ("outside"); removed at the end.
class TempRoot {
public:
    TempRoot() {
        char tmpl[] = "/tmp/qxhp-files.XXXXXX";
        mBase = mkdtemp(tmpl);
        mkdir((mBase + "/root").c_str(), 0755);
        mkdir((mBase + "/outside").c_str(), 0755);
    }
    ~TempRoot() {
        std::string cmd = "rm -rf '" + mBase + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    std::string Root() const { return mBase + "/root"; }
    std::string Outside() const { return mBase + "/outside"; }
    void Write(const std::string& path, const std::string& data) const {
        std::ofstream(path, std::ios::binary) << data;
    }
    std::string Read(const std::string& path) const {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::string mBase;
};

class HostFilesTest : public ::testing::Test {
protected:
    HostFilesTest() {
        mSettings.files.root = mTemp.Root();
        mSettings.files.freadChunk = 1024;
        mSettings.prefetchConfig = "prefetch.txt";
        mSettings.print = [this](const std::string& s) {
            std::lock_guard<std::mutex> hold(mPrintLock);
            mPrinted.push_back(s);
        };
        mH = std::make_unique<Harness>(mSettings);
    }
    uint32_t Open(const std::string& name, const std::string& mode) {
        return mH->Call(kReqFOpen, {LE(uint32_t(name.size())), Str(name), LE(uint32_t(mode.size())), Str(mode)}).W(0);
    }
    Rec Fread(uint32_t total, uint32_t size, uint32_t count, uint32_t handle) {
        return mH->Call(kReqFRead, {LE(total), LE(size), LE(count), LE(handle)}, total);
    }
    Rec ReadLine(uint32_t handle, int32_t size) {
        return mH->Call(kReqFReadLine, {LE(uint32_t(size)), LE(handle)}, uint32_t(std::max(size, 0)));
    }
    int32_t Word(uint32_t type, std::vector<Bytes> fields) { return mH->Call(type, fields).I(0); }

    TempRoot mTemp;
    HostSettings mSettings;
    std::mutex mPrintLock;
    std::vector<std::string> mPrinted;
    std::unique_ptr<Harness> mH;
};

} // namespace

TEST_F(HostFilesTest, FreadAnswersInChunksOfTheHostsSize) {
    std::string data;
    for (int i = 0; i < 1536; ++i)
        data += char('A' + i % 23);
    mTemp.Write(mTemp.Root() + "/data.bin", data);
    uint32_t h = Open("data.bin", "rb");
    ASSERT_NE(h, 0u);
    // 512 x 3 with a chunk of 1024: two pieces, 1024 and 512 bytes.
    Rec r = Fread(1536, 512, 3, h);
    ASSERT_FALSE(r.noPayload);
    EXPECT_EQ(r.W(0), 1024u);
    ASSERT_EQ(r.f.size(), 4u);
    EXPECT_EQ(r.f[1].size(), 1024u);
    EXPECT_EQ(r.f[2].size(), 512u);
    EXPECT_EQ(r.S(1) + r.S(2), data);
    EXPECT_EQ(r.I(3), 3);
    // At the end: the whole total still comes, zero filled, and 0 items.
    r = Fread(100, 100, 1, h);
    EXPECT_EQ(r.f[1], Bytes(100, 0));
    EXPECT_EQ(r.I(2), 0);
    EXPECT_EQ(Word(kReqFEof, {LE(h)}), 1);
    // Past the end within a piece: the file's bytes, then zeros, in one piece.
    EXPECT_EQ(Word(kReqFSeek, {LE(h), LE(1000), LE(0)}), 0);
    r = Fread(1000, 1, 1000, h);
    ASSERT_EQ(r.f.size(), 3u);
    EXPECT_EQ(r.S(1), data.substr(1000) + std::string(464, '\0'));
    EXPECT_EQ(r.I(2), 536);
    // Nothing asked: a chunk of at least 1 and no piece.
    r = Fread(0, 0, 5, h);
    EXPECT_GE(r.W(0), 1u);
    EXPECT_EQ(r.I(1), 0);
    EXPECT_EQ(Word(kReqFClose, {LE(h)}), 0);
    EXPECT_EQ(Word(kReqFClose, {LE(h)}), -1);
    EXPECT_EQ(mH->mHandler->Files().OpenCount(), 0u);
}

TEST_F(HostFilesTest, FreadRefusesAnOverflowingOrFalseTotal) {
    mTemp.Write(mTemp.Root() + "/f", "abc");
    uint32_t h = Open("f", "r");
    // 0x10000 * 0x10001 wraps to 0x10000 in 32 bits.
    EXPECT_TRUE(Fread(0x10000, 0x10000, 0x10001, h).noPayload);
    EXPECT_TRUE(Fread(10, 3, 3, h).noPayload);
    // Beyond what is held at once.
    EXPECT_TRUE(Fread(64u << 20, 1, 64u << 20, h).noPayload);
    // Freadline beyond its limit, too.
    EXPECT_TRUE(ReadLine(h, 1 << 20).noPayload);
    // An unknown handle reads nothing but still answers the whole total.
    Rec r = Fread(8, 4, 2, 0x7777);
    EXPECT_EQ(r.f[1], Bytes(8, 0));
    EXPECT_EQ(r.I(2), 0);
}

// A read reply holds what the file gave, never the whole total it answers:
// an unknown handle, a read past the end and a short file hold (almost)
// nothing, though each still answers 16 MiB.
TEST(HostFilesMemory, FreadRepliesHoldOnlyWhatTheFileGave) {
    TempRoot temp;
    temp.Write(temp.Root() + "/short", "abc");
    FileSettings s;
    s.root = temp.Root();
    HostFiles files(s);
    auto request = [](uint32_t type, std::vector<uint32_t> words, std::vector<std::string> texts = {}) {
        Request r;
        r.type = type;
        for (const std::string& t : texts) {
            RequestField f;
            f.word = uint32_t(t.size());
            f.bytes.assign(t.begin(), t.end());
            r.fields.push_back(f);
        }
        for (uint32_t w : words) {
            RequestField f;
            f.word = w;
            r.fields.push_back(f);
        }
        return r;
    };
    Reply opened = files.Handle(request(kReqFOpen, {}, {"short", "rb"}));
    uint32_t h = FromLE(opened.Pieces().at(0).Data());
    ASSERT_NE(h, 0u);
    const uint32_t total = 16u << 20;
    for (uint32_t handle : {0x7777u, h, h}) { // unknown, the short file, then at its end
        Reply r = files.Handle(request(kReqFRead, {total, 1, total, handle}));
        EXPECT_LT(r.Footprint(), 4096u) << "handle " << handle;
        ASSERT_EQ(r.Pieces().size(), 3u);
        EXPECT_EQ(r.Pieces()[1].size, total); // the engine still receives every byte
    }
}

TEST_F(HostFilesTest, FreadlineSeekTellAndEof) {
    mTemp.Write(mTemp.Root() + "/list.txt", "S 1 abc.txt\nB 0 cal.bin\nlast");
    uint32_t h = Open("list.txt", "r");
    ASSERT_NE(h, 0u);
    Rec r = ReadLine(h, 64);
    EXPECT_EQ(r.I(0), 12);
    EXPECT_EQ(r.f[1].size(), 64u);
    EXPECT_STREQ(reinterpret_cast<const char*>(r.f[1].data()), "S 1 abc.txt\n");
    // A short buffer takes size - 1 bytes and a terminator.
    r = ReadLine(h, 4);
    EXPECT_EQ(r.I(0), 3);
    EXPECT_STREQ(reinterpret_cast<const char*>(r.f[1].data()), "B 0");
    EXPECT_EQ(Word(kReqFTell, {LE(h)}), 15);
    EXPECT_STREQ(reinterpret_cast<const char*>(ReadLine(h, 64).f[1].data()), " cal.bin\n");
    EXPECT_EQ(Word(kReqFEof, {LE(h)}), 0);
    r = ReadLine(h, 64);
    EXPECT_EQ(r.I(0), 4);
    EXPECT_STREQ(reinterpret_cast<const char*>(r.f[1].data()), "last");
    EXPECT_EQ(Word(kReqFEof, {LE(h)}), 1);
    EXPECT_EQ(ReadLine(h, 64).I(0), 0);

    // Seek to the end: tell is the size; back to 4.
    EXPECT_EQ(Word(kReqFSeek, {LE(h), LE(0), LE(2)}), 0);
    EXPECT_EQ(Word(kReqFTell, {LE(h)}), 28);
    EXPECT_EQ(Word(kReqFSeek, {LE(h), LE(4), LE(0)}), 0);
    EXPECT_EQ(Word(kReqFEof, {LE(h)}), 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(ReadLine(h, 64).f[1].data()), "abc.txt\n");
    EXPECT_EQ(Word(kReqFSeek, {LE(h), LE(-100), LE(1)}), -1);
    EXPECT_EQ(Word(kReqFSeek, {LE(h), LE(0), LE(3)}), -1); // no such origin
    // No file: seek fails, tell fails, end of file is reported.
    EXPECT_EQ(Word(kReqFSeek, {LE(0x5555), LE(0), LE(0)}), -1);
    EXPECT_EQ(Word(kReqFTell, {LE(0x5555)}), -1);
    EXPECT_EQ(Word(kReqFEof, {LE(0x5555)}), 1);
}

TEST_F(HostFilesTest, UnlinkAndWritingModes) {
    uint32_t h = Open("sub/new.txt", "w");
    EXPECT_EQ(h, 0u); // the directory does not exist
    mkdir((mTemp.Root() + "/sub").c_str(), 0755);
    h = Open("sub\\new.txt", "wb"); // either separator
    ASSERT_NE(h, 0u);
    EXPECT_EQ(Word(kReqFClose, {LE(h)}), 0);
    struct stat st {};
    EXPECT_EQ(stat((mTemp.Root() + "/sub/new.txt").c_str(), &st), 0);
    EXPECT_EQ(Word(kReqUnlink, {LE(11), Str("sub/new.txt")}), 0);
    EXPECT_NE(stat((mTemp.Root() + "/sub/new.txt").c_str(), &st), 0);
    EXPECT_EQ(Word(kReqUnlink, {LE(11), Str("sub/new.txt")}), -1);
    EXPECT_EQ(Word(kReqUnlink, {LE(3), Str("sub")}), -1); // not a regular file
    // Modes outside the list.
    mTemp.Write(mTemp.Root() + "/m", "x");
    for (const char* mode : {"", "rw", "x", "r+x", "wbb", "rb\n"})
        EXPECT_EQ(Open("m", mode), 0u) << mode;
    for (const char* mode : {"r", "rb", "rt", "r+", "rb+", "a+b"}) {
        uint32_t k = Open("m", mode);
        EXPECT_NE(k, 0u) << mode;
        Word(kReqFClose, {LE(k)});
    }
}

TEST_F(HostFilesTest, NamesLeavingTheRootAreRefused) {
    mTemp.Write(mTemp.Outside() + "/secret", "outside");
    mTemp.Write(mTemp.Root() + "/inside", "inside");
    ASSERT_EQ(symlink((mTemp.Outside() + "/secret").c_str(), (mTemp.Root() + "/out-link").c_str()), 0);
    ASSERT_EQ(symlink(mTemp.Outside().c_str(), (mTemp.Root() + "/out-dir").c_str()), 0);
    ASSERT_EQ(symlink("inside", (mTemp.Root() + "/in-link").c_str()), 0);
    const char* refused[] = {
        "../outside/secret", "sub/../../outside/secret", "..", "/etc/passwd", "\\etc\\passwd", "C:\\kq-rt.ini",
        "out-link",          "out-dir/secret",           "",   ".",
    };
    for (const char* name : refused) {
        EXPECT_EQ(Open(name, "r"), 0u) << name;
        EXPECT_EQ(Open(name, "w"), 0u) << name;
    }
    EXPECT_EQ(mTemp.Read(mTemp.Outside() + "/secret"), "outside"); // "w" truncated nothing
    // Unlinking through a link or upwards removes nothing outside.
    EXPECT_EQ(Word(kReqUnlink, {LE(8), Str("out-link")}), -1);
    EXPECT_EQ(Word(kReqUnlink, {LE(17), Str("../outside/secret")}), -1);
    EXPECT_EQ(Word(kReqUnlink, {LE(14), Str("out-dir/secret")}), -1);
    EXPECT_EQ(mTemp.Read(mTemp.Outside() + "/secret"), "outside");
    // A link that stays inside is followed.
    uint32_t h = Open("in-link", "r");
    ASSERT_NE(h, 0u);
    Rec r = ReadLine(h, 16);
    EXPECT_STREQ(reinterpret_cast<const char*>(r.f[1].data()), "inside");
    // A FIFO is not a file: refused without waiting for a writer.
    ASSERT_EQ(mkfifo((mTemp.Root() + "/fifo").c_str(), 0600), 0);
    EXPECT_EQ(Open("fifo", "r"), 0u);
}

TEST_F(HostFilesTest, PrintReachesTheHostsOutput) {
    mH->Call(kReqPrintString, {LE(14), Str("hello, host!\r\n")});
    Rec r = mH->Call(kReqPrintString, {LE(0)});
    EXPECT_FALSE(r.noPayload);
    std::lock_guard<std::mutex> hold(mPrintLock);
    ASSERT_EQ(mPrinted.size(), 2u);
    EXPECT_EQ(mPrinted[0], "hello, host!\r\n");
    EXPECT_EQ(mPrinted[1], "");
}

TEST_F(HostFilesTest, ConfigurationAnswersExactlyTheAskedSize) {
    Rec r = mH->Call(kReqPrefetchConfig, {LE(1024)}, 1024);
    EXPECT_NE(r.I(0), 0);
    ASSERT_EQ(r.f[1].size(), 1024u);
    EXPECT_STREQ(reinterpret_cast<const char*>(r.f[1].data()), "prefetch.txt");
    EXPECT_EQ(r.f[1][1023], 0);
    // Nothing configured: result 0 and zeros.
    r = mH->Call(kReqDaqConfig, {LE(1024)}, 1024);
    EXPECT_EQ(r.I(0), 0);
    EXPECT_EQ(r.f[1], Bytes(1024, 0));
    // A text that does not fit is not sent cut short.
    r = mH->Call(kReqPrefetchConfig, {LE(8)}, 8);
    EXPECT_EQ(r.I(0), 0);
    EXPECT_EQ(r.f[1], Bytes(8, 0));
    // Beyond what is built: no payload (the engine keeps its 0).
    EXPECT_TRUE(mH->Call(kReqPrefetchConfig, {LE(1u << 30)}).noPayload);
}

TEST(HostSettings, FromTheEnvironment) {
    setenv("QXRT_BIND", "127.0.0.3", 1);
    setenv("QXRT_BROADCAST", "not an address", 1);
    setenv("QXRT_HOST_ROOT", "/tmp/somewhere", 1);
    setenv("QXRT_PREFETCH_CONFIG", "pf.txt", 1);
    HostSettings s = HostSettings::FromEnvironment();
    unsetenv("QXRT_BIND");
    unsetenv("QXRT_BROADCAST");
    unsetenv("QXRT_HOST_ROOT");
    unsetenv("QXRT_PREFETCH_CONFIG");
    EXPECT_EQ(s.sockets.bindAddress, htonl(0x7F000003));
    EXPECT_EQ(s.sockets.broadcastAddresses, std::vector<in_addr_t>{htonl(0x7FFFFFFF)});
    EXPECT_EQ(s.files.root, "/tmp/somewhere");
    EXPECT_EQ(s.prefetchConfig, "pf.txt");
    EXPECT_EQ(s.daqConfig, "");
    setenv("QXRT_BROADCAST", "127.0.9.2,127.0.9.3", 1);
    HostSettings d = HostSettings::FromEnvironment();
    unsetenv("QXRT_BROADCAST");
    EXPECT_EQ(d.sockets.broadcastAddresses, (std::vector<in_addr_t>{htonl(0x7F000902), htonl(0x7F000903)}));
    EXPECT_EQ(d.sockets.bindAddress, htonl(0x7F000001));
    EXPECT_EQ(d.files.root, "var/host");
}

// Names are resolved beneath the root's directory, by the kernel (openat2)
// or by our own walk: both modes face the same links and the same race.
class HostFilesResolveTest : public ::testing::TestWithParam<bool> {
protected:
    HostFilesResolveTest() {
        FileSettings s;
        s.root = mTemp.Root();
        s.resolveByWalk = GetParam();
        mFiles = std::make_unique<HostFiles>(s);
    }
    // The file's contents, or "(refused)".
    std::string ReadConfined(const std::string& name) {
        int fd = mFiles->OpenConfined(name, O_RDONLY);
        if (fd < 0) return "(refused)";
        char buf[64];
        ssize_t n = read(fd, buf, sizeof buf);
        close(fd);
        return std::string(buf, size_t(std::max<ssize_t>(n, 0)));
    }

    TempRoot mTemp;
    std::unique_ptr<HostFiles> mFiles;
};

TEST_P(HostFilesResolveTest, LinksAreFollowedOnlyWhileTheyStayInside) {
    mTemp.Write(mTemp.Outside() + "/secret", "outside");
    mTemp.Write(mTemp.Root() + "/inside", "inside");
    ASSERT_EQ(mkdir((mTemp.Root() + "/sub").c_str(), 0755), 0);
    const std::pair<const char*, std::string> links[] = {
        {"sub/up", "../inside"}, // climbs, but stays inside
        {"sub/chain", "up"},     // a link to a link inside
        {"sub/escape", "../../outside/secret"},
        {"abs", mTemp.Outside() + "/secret"},
        {"dir-out", "../outside"},
        {"loop", "loop"},
    };
    for (const auto& [at, target] : links)
        ASSERT_EQ(symlink(target.c_str(), (mTemp.Root() + "/" + at).c_str()), 0) << at;
    EXPECT_EQ(ReadConfined("sub/up"), "inside");
    EXPECT_EQ(ReadConfined("sub/chain"), "inside");
    for (const char* name : {"sub/escape", "abs", "dir-out/secret", "loop", "sub", "sub/missing", "inside/x"})
        EXPECT_EQ(ReadConfined(name), "(refused)") << name;
    // Writing through a link that leaves creates nothing outside.
    EXPECT_LT(mFiles->OpenConfined("dir-out/new", O_WRONLY | O_CREAT, 0644), 0);
    struct stat st {};
    EXPECT_NE(stat((mTemp.Outside() + "/new").c_str(), &st), 0);
}

TEST_P(HostFilesResolveTest, SwappingAPathPartForALinkNeverReachesOutside) {
    // root/sub is a folder; root/swap a link to the outside folder. Another
    // thread exchanges the two names as fast as it can while we open
    // "sub/f" to read and "sub/new" to append.
    ASSERT_EQ(mkdir((mTemp.Root() + "/sub").c_str(), 0755), 0);
    mTemp.Write(mTemp.Root() + "/sub/f", "inside");
    mTemp.Write(mTemp.Outside() + "/f", "outside");
    ASSERT_EQ(symlink(mTemp.Outside().c_str(), (mTemp.Root() + "/swap").c_str()), 0);
    const std::string a = mTemp.Root() + "/sub", b = mTemp.Root() + "/swap";
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        for (long i = 0; i < 5000000 && !stop.load(); ++i)
            if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    });
    int inside = 0, outside = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (int i = 0; i < 4000 && std::chrono::steady_clock::now() < end; ++i) {
        std::string got = ReadConfined("sub/f");
        inside += got == "inside";
        outside += got == "outside";
        int fd = mFiles->OpenConfined("sub/new", O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            EXPECT_EQ(write(fd, "x", 1), 1);
            close(fd);
        }
    }
    stop.store(true);
    swapper.join();
    EXPECT_EQ(outside, 0) << "opens that read the outside file (" << inside << " read inside, " << swaps.load()
                          << " swaps)";
    struct stat st {};
    EXPECT_NE(stat((mTemp.Outside() + "/new").c_str(), &st), 0) << "a file was made outside the root";
}

INSTANTIATE_TEST_SUITE_P(Modes, HostFilesResolveTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "OwnWalk" : "Kernel");
                         });

// A flood of big reads (every reply read) keeps the reply cache within its
// byte bound; a kept reply that was dropped answers its reissue without
// payload instead of reading the file again.
TEST(HostFilesMemory, ReplyCacheStaysWithinItsBytes) {
    TempRoot temp;
    temp.Write(temp.Root() + "/big", std::string(size_t(256) << 10, 'b'));
    HostSettings settings;
    settings.files.root = temp.Root();
    settings.files.freadChunk = 1 << 16;
    Options opts;
    opts.replyCacheBytes = size_t(512) << 10;
    opts.replyCacheEntryBytes = size_t(150) << 10;
    opts.replyCacheMs = 600000; // nothing expires for its age in this test
    Harness h(settings, opts);
    uint32_t file = h.Call(kReqFOpen, {LE(3), Str("big"), LE(2), Str("rb")}).W(0);
    ASSERT_NE(file, 0u);
    size_t most = 0;
    uint32_t firstBigRead = 0;
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(h.Call(kReqFSeek, {LE(file), LE(0), LE(0)}).I(0), 0);
        // Alternately the whole file and a quarter of it, then an unknown
        // handle asking for 256 KiB.
        uint32_t total = (i % 2 ? 64u : 256u) << 10;
        uint32_t id = h.Send(kReqFRead, {LE(total), LE(1), LE(total), LE(file)}, total);
        if (i == 0) firstBigRead = id;
        Rec r = h.Wait(id);
        EXPECT_EQ(r.I(r.f.size() - 1), int32_t(total));
        Rec none = h.Call(kReqFRead, {LE(256u << 10), LE(16), LE(16u << 10), LE(0x5151)}, 256u << 10);
        EXPECT_EQ(none.I(none.f.size() - 1), 0);
        most = std::max(most, h.mServer.GetStats().cacheBytes);
    }
    Stats st = h.mServer.GetStats();
    EXPECT_LE(most, opts.replyCacheBytes + (size_t(256) << 10)) << "at most one reply beyond the bound, while written";
    EXPECT_LE(st.cacheBytes, opts.replyCacheBytes);
    EXPECT_GT(st.repliesForgotten, 0u);
    // The engine resets and sends the first read again: no payload, and the
    // file is not read again (its position stays where the last read left it).
    h.mClient.Store(kClientFlag, 1);
    ASSERT_TRUE(h.mClient.ConnectAndNegotiate());
    ASSERT_TRUE(h.mServer.WaitNegotiations(2, 5000));
    int32_t before = h.Call(kReqFTell, {LE(file)}).I(0);
    Message again;
    again.Record(kReqFRead, firstBigRead, {LE(256u << 10), LE(1), LE(256u << 10), LE(file)});
    ASSERT_TRUE(h.mClient.SendBatch(again, 1));
    EXPECT_TRUE(h.Wait(firstBigRead).noPayload);
    EXPECT_EQ(h.Call(kReqFTell, {LE(file)}).I(0), before);
}
