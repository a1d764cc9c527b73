// The target services over a real connection: the clock, the configuration
// exchange, the library test and the library fetch, the settings written
// back at start, the exported queries, every truncation of the bodies the
// target reads, and the VI channels.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/extcode/extcode.h"
#include "mgsource/extcode/fetchdll.h"
#include "mgsource/memory/memory.h"
#include "platform/clock.h"
#include "platform/environ.h"
#include "qxapi/files.h"
#include "qxapi/paths.h"
#include "qxsource/conn/rtopcodes.h"
#include "qxsource/hostproto/rtchannel.h"
#include "qxsource/hostproto/rterrlog.h"
#include "qxsource/hostproto/rtservices.h"
#include "qxsource/hostproto/rtserviceseams.h"
#include "qxsource/hostproto/rtsettings.h"
#include "qxsource/vi/viobj.h"
#include "tests/qxsource/hostproto/errlog_entries.h"
#include "tests/qxsource/hostproto/host_engine_fixture.h"
#include "tests/support/failalloc.h"
#include "tests/support/fakes/fixture_note.h"
#include "tests/support/report_capture.h"
#include "tests/support/seam_scope.h"

// The fake library reports its notices here; this test does not watch them.
void QXTestFixtureNote(const char*, void*) {}

namespace {

using qxtest::HostClient;
using qxtest::HostPacket;

std::vector<uint8_t> LE16(std::initializer_list<uint16_t> v) {
    std::vector<uint8_t> b;
    for (uint16_t x : v) {
        b.push_back(uint8_t(x));
        b.push_back(uint8_t(x >> 8));
    }
    return b;
}

std::vector<uint8_t> LE32(int32_t v) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

std::vector<uint8_t> FlatPath(const std::string& text) {
    Path p = nullptr;
    EXPECT_EQ(FTextToPath(reinterpret_cast<const uChar*>(text.data()), int32(text.size()), &p), kMgErrNone);
    std::vector<uint8_t> v(size_t(FFlattenPath(p, nullptr)));
    FFlattenPath(p, v.data());
    FDestroyPath(&p);
    return v;
}

std::vector<char> ReadBytes(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class HostServicesTest : public qxtest::HostEngineTest {
protected:
    void TearDown() override {
        pl::SetClockOffset(0);
        HostEngineTest::TearDown();
    }
    // The engine's loader ready on the engine thread, with a temporary folder.
    void StartLoader() {
        std::filesystem::create_directories(mRoot.Host("C/temp"));
        ASSERT_TRUE(Run([] {
            pl::SetEnvironmentVariableA("TMPDIR", "C:\\temp");
            ExtCodeInit();
        }));
    }
};

TEST_F(HostServicesTest, ClockBodiesAndImpossibleDates) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    // {year, month, day of week, day, hour, minute, second, millisecond}.
    const std::vector<uint8_t> good = LE16({2031, 6, 0, 15, 12, 30, 0, 0});
    struct Case {
        std::vector<uint8_t> body;
        const char* what;
    } bad[] = {
        {std::vector<uint8_t>(good.begin(), good.begin() + 15), "15 bytes"},
        {[&] {
             auto b = good;
             b.push_back(0);
             return b;
         }(),
         "17 bytes"},
        {LE16({2031, 13, 0, 1, 0, 0, 0, 0}), "month 13"},
        {LE16({2031, 0, 0, 1, 0, 0, 0, 0}), "month 0"},
        {LE16({2031, 2, 0, 29, 0, 0, 0, 0}), "29 February of a common year"},
        {LE16({2031, 4, 0, 31, 0, 0, 0, 0}), "31 April"},
        {LE16({2031, 4, 0, 0, 0, 0, 0, 0}), "day 0"},
        {LE16({2031, 4, 0, 1, 24, 0, 0, 0}), "hour 24"},
        {LE16({2031, 4, 0, 1, 0, 60, 0, 0}), "minute 60"},
        {LE16({2031, 4, 0, 1, 0, 0, 60, 0}), "second 60"},
        {LE16({2031, 4, 0, 1, 0, 0, 0, 1000}), "millisecond 1000"},
        {LE16({1600, 1, 0, 1, 0, 0, 0, 0}), "year 1600"},
        {LE16({65535, 1, 0, 1, 0, 0, 0, 0}), "year 65535"},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.what);
        h.Send(kOpSetSystemTime, 0, 0, {}, c.body);
        ASSERT_TRUE(h.Ping()); // no acknowledgement of its own: handled by now
        EXPECT_EQ(pl::GetClockOffset(), 0);
    }
    h.Send(kOpSetSystemTime, 0, 0, {}, LE16({2028, 2, 0, 29, 12, 0, 0, 0})); // a leap day
    ASSERT_TRUE(h.Ping());
    EXPECT_NE(pl::GetClockOffset(), 0);
    h.Send(kOpSetSystemTime, 0, 0, {}, good);
    ASSERT_TRUE(h.Ping());
    pl::FILETIME ft{};
    pl::GetSystemTimeAsFileTime(&ft);
    const int64_t now = int64_t((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    const int64_t unixSecs = (now - pl::kFileTimeUnixEpoch) / 10000000;
    // 2031-06-15, give or take a time zone and the test's own duration.
    const int64_t target = 1939293000; // 2031-06-15 12:30:00 UTC
    EXPECT_LT(std::llabs(unixSecs - target), 15 * 3600);
}

// Every truncation of the bodies the target reads: nothing breaks, the link
// goes on, and the answers are those of a refused body.
TEST_F(HostServicesTest, EveryTruncationOfTheBodiesIsRefused) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    qxtest::ReportCapture reports;
    // 81: a flattened long string "secret".
    const std::vector<uint8_t> pw = {0, 0, 0, 6, 's', 'e', 'c', 'r', 'e', 't'};
    // 85: two paths.
    std::vector<uint8_t> test = LE32(2);
    for (const char* p : {"C:\\a.dll", "C:\\b.dll"}) {
        const auto f = FlatPath(p);
        test.insert(test.end(), f.begin(), f.end());
    }
    // 79: a count beyond nothing, then values.
    std::vector<uint8_t> cfg = LE32(8);
    cfg.insert(cfg.end(), 8, 0);
    for (size_t n = 0; n < pw.size(); ++n) {
        HostPacket ack;
        ASSERT_TRUE(h.Call(kOpConfirmPassword, kOpConfirmPasswordAck, &ack, 0, 0, {},
                           std::vector<uint8_t>(pw.begin(), pw.begin() + long(n))));
        EXPECT_EQ(ack.Word(6), 0) << n;
    }
    for (size_t n = 1; n < test.size(); ++n) {
        HostPacket ack;
        ASSERT_TRUE(h.Call(kOpTestDLLLoadable, kOpTestDLLLoadableAck, &ack, 0, 0, {},
                           std::vector<uint8_t>(test.begin(), test.begin() + long(n))));
        EXPECT_EQ(ack.Word(5), 0) << n;
        EXPECT_EQ(ack.body, std::vector<uint8_t>(4, 0)) << n;
    }
    for (size_t n = 0; n < cfg.size(); ++n) {
        h.Send(kOpSendCfgInfo, 0, 0, {}, std::vector<uint8_t>(cfg.begin(), cfg.begin() + long(n)));
        ASSERT_TRUE(h.Ping()) << n;
    }
    for (size_t n = 0; n < cfg.size(); ++n) {
        const std::string said = "FinishSetCfgInfo: " + std::to_string(n < 4 ? -1 : 8) +
                                 " bytes of values announced in a body of " + std::to_string(n);
        EXPECT_EQ(reports.Count(said), 1) << said;
    }
    // A count larger than the body it came with is refused the same way.
    std::vector<uint8_t> huge = LE32(0x7FFFFFF0);
    h.Send(kOpTestDLLLoadable, 0, 0, {}, huge);
    HostPacket ack;
    ASSERT_TRUE(h.WaitFor(kOpTestDLLLoadableAck, &ack));
    EXPECT_EQ(ack.body, std::vector<uint8_t>(4, 0));
}

// The host reads the configuration block and sends it back: every value is
// read.
TEST_F(HostServicesTest, ConfigurationBlockGoesOutAndComesBack) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    HostPacket ack;
    ASSERT_TRUE(h.Call(kOpGetCfgInfo, kOpGetCfgInfoAck, &ack));
    ASSERT_GE(ack.body.size(), 8u);
    const uint32_t n =
        uint32_t(ack.body[4]) << 24 | uint32_t(ack.body[5]) << 16 | uint32_t(ack.body[6]) << 8 | ack.body[7];
    ASSERT_EQ(ack.body.size(), 8u + n);
    std::vector<uint8_t> back = LE32(int32_t(n));
    back.insert(back.end(), ack.body.begin() + 8, ack.body.end());
    qxtest::ReportCapture reports;
    h.Send(kOpSendCfgInfo, 0, 0, {0}, back);
    ASSERT_TRUE(h.Ping());
    EXPECT_EQ(reports.Count("FinishSetCfgInfo: extraSz != retSize"), 0);
    EXPECT_EQ(reports.Count("FinishSetCfgInfo: values refused, error %ld"), 0);
}

// kOpTestDLLLoadable: a loadable and a missing library; the loaded one is
// unloaded again before the answer.
TEST_F(HostServicesTest, TestDLLLoadableReportsEachLibrary) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    ASSERT_NO_FATAL_FAILURE(StartLoader());
    std::filesystem::create_directories(mRoot.Host("C/libs"));
    std::filesystem::copy_file(QX_FAKE_EXTLIB, mRoot.Host("C/libs/here.dll"));
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    std::vector<uint8_t> body = LE32(2);
    for (const char* p : {"C:\\libs\\here.dll", "C:\\libs\\missing.dll"}) {
        const auto f = FlatPath(p);
        body.insert(body.end(), f.begin(), f.end());
    }
    HostPacket ack;
    ASSERT_TRUE(h.Call(kOpTestDLLLoadable, kOpTestDLLLoadableAck, &ack, 0, 0, {}, body));
    EXPECT_EQ(ack.Word(5), 0);
    ASSERT_EQ(ack.body.size(), 12u);
    int32_t words[3];
    std::memcpy(words, ack.body.data(), 12);
    EXPECT_EQ(words[0], 2);
    EXPECT_NE(words[1], 0);
    EXPECT_EQ(words[2], 0);
    EXPECT_EQ(Get<int32>([] { return ExtCodeLoadedCount(); }), 0);
    // The result is sent once; the next answer without a test is one zero word.
    ASSERT_TRUE(h.Call(kOpTestDLLLoadable, kOpTestDLLLoadableAck, &ack, 0, 0, {}, LE32(0)));
    EXPECT_EQ(ack.body, LE32(0));
}

// A library missing on the target while the host has a VI loaded is fetched:
// the target asks with kOpDllRequest, the host answers kOpDllImage, the
// library loads from the image and the link goes on.
TEST_F(HostServicesTest, MissingLibraryIsFetchedFromTheHost) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    ASSERT_NO_FATAL_FAILURE(StartLoader());
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    std::promise<int32> answer;
    auto result = answer.get_future();
    std::thread poster([&] {
        Run([&] {
            RQXSetDownloadInProgress(1);
            pl::HMODULE lib = nullptr;
            int32 r = -1;
            if (LoadExternalLib("fetched.dll", &lib, nullptr) == kMgErrNone && lib) {
                void* foo = nullptr;
                if (LoadExternalFunc("foo", lib, &foo) == kMgErrNone && foo) r = reinterpret_cast<int (*)()>(foo)();
                UnloadExternalLib(lib);
            }
            RQXSetDownloadInProgress(0);
            answer.set_value(r);
        });
    });
    HostPacket request;
    ASSERT_TRUE(h.WaitFor(kOpDllRequest, &request));
    ASSERT_EQ(request.body.size(), 520u);
    EXPECT_STREQ(reinterpret_cast<const char*>(request.body.data()), "fetched.dll");
    EXPECT_STREQ(reinterpret_cast<const char*>(request.body.data() + 256), "fetched.dll");
    const std::vector<char> image = ReadBytes(QX_FAKE_EXTLIB);
    std::vector<uint8_t> record(kDllRecordHeader + image.size(), 0);
    std::memcpy(record.data(), "fetched.dll", 11);
    std::memcpy(record.data() + kDllRecordNameSize, "fetched.dll", 11);
    const int32_t size = int32_t(image.size()), source = 1;
    std::memcpy(record.data() + 2 * kDllRecordNameSize, &size, 4);
    std::memcpy(record.data() + 2 * kDllRecordNameSize + 4, &source, 4);
    std::memcpy(record.data() + kDllRecordHeader, image.data(), image.size());
    h.Send(kOpDllImage, 0, 0, {}, record);
    EXPECT_EQ(result.get(), 42);
    poster.join();
    EXPECT_TRUE(h.Ping());
    // Without a download in progress nothing is asked of the host.
    EXPECT_EQ(Get<int32>([] {
                  pl::HMODULE lib = nullptr;
                  return LoadExternalLib("other.dll", &lib, nullptr);
              }),
              kMgErrNotFound);
}

// Settings written back at start; the exported queries.
TEST_F(HostServicesTest, SettingsWrittenBackAndExportedQueries) {
    uInt32 address = 0;
    EXPECT_EQ(GetQXRTHostIP(&address), kNCErrNotConn);
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    const std::string ini = qxtest::ReadFile(mRoot.Host("C/kq-rt.ini"));
    EXPECT_NE(ini.find("RTTarget.ApplicationPath="), std::string::npos) << ini;
    EXPECT_EQ(GetTargetID(), 5136);
    EXPECT_EQ(_p_AdjustSleepTime(17), 17);
    EXPECT_EQ(GetQXRTHostIP(&address), kNCErrNotConn);
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    ASSERT_TRUE(h.Ping());
    EXPECT_EQ(GetQXRTHostIP(&address), kMgErrNone);
    EXPECT_EQ(address >> 24, 127u);
    Path p = nullptr;
    ASSERT_EQ(RQXEmbeddedRootPath(&p), kMgErrNone);
    EXPECT_TRUE(FIsEmptyPath(p));
    FDestroyPath(&p);
}

// Channels: one per data space, kept while the connection lives, all closed
// with it.
TEST_F(HostServicesTest, ChannelsLiveAsLongAsTheConnection) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    ASSERT_TRUE(h.Ping());
    UHandle ds = DSNewHandle(16);
    uInt32 id = 0;
    ASSERT_TRUE(Run([&] {
        RQXChannel* a = nullptr;
        RQXChannel* b = nullptr;
        EXPECT_EQ(RQXGetChannel(ds, &a), kMgErrNone);
        EXPECT_EQ(RQXGetChannel(ds, &b), kMgErrNone);
        EXPECT_EQ(a, b);
        RQXSetHostChannel(ds, 77);
        id = a->channelId;
        EXPECT_EQ(RQXChannelDataSpace(id, nullptr), ds);
        EXPECT_EQ(RQXDataSpaceOfHostChannel(77), ds);
        EXPECT_EQ(RQXChannelCount(), 1);
    }));
    EXPECT_EQ(RQXHostChannelOf(ds), 77);
    EXPECT_EQ(RQXVIHasChannel(ds), 1);
    h.Close();
    ASSERT_TRUE(qxtest::WaitUntil([] { return RQXProtocolState() == kRQXProtoClosed; }, qxtest::kEngineWaitMs));
    ASSERT_TRUE(Run([] {}));
    EXPECT_EQ(RQXVIHasChannel(ds), 0);
    EXPECT_EQ(RQXHostChannelOf(ds), 0);
    RQXChannel* none = nullptr;
    EXPECT_EQ(Get<MgErr>([&] { return RQXGetChannel(ds, &none); }), kNCErrClosed);
    DSDisposeHandle(ds);
}

} // namespace

namespace {

// The start-up libraries, last first: the one that is missing leaves the
// loader's record of its load and failure and the start-up's entry {1078,
// its name}; the one that loads leaves its load and its handle.
TEST_F(HostServicesTest, StartupDLLsLoadOrLeaveALogEntry) {
    std::filesystem::create_directories(mRoot.Host("C/libs"));
    std::filesystem::copy_file(QX_FAKE_EXTLIB, mRoot.Host("C/libs/start.dll"));
    ASSERT_NO_FATAL_FAILURE(StartEngine("StartupDLLs=C:\\libs\\start.dll;C:\\libs\\absent.dll\n"));
    ASSERT_NO_FATAL_FAILURE(StartLoader());
    RQXClearLogEntries();
    RQXSetStartupDLLPause(0);
    ASSERT_TRUE(Run([] { LoadStartupDLLs(); }));
    RQXSetStartupDLLPause(-1);
    EXPECT_EQ(Get<int32>([] { return ExtCodeLoadedCount(); }), 1);
    std::vector<qxtest::LogEntry> log = qxtest::LogEntries();
    ASSERT_EQ(log.size(), 5u);
    const std::string absent = "C:\\libs\\absent.dll", start = "C:\\libs\\start.dll";
    EXPECT_EQ(log[0], (qxtest::LogEntry{2, 0, 2, absent}));
    EXPECT_EQ(log[1], (qxtest::LogEntry{1, 0, 4, absent}));
    EXPECT_EQ(log[2], (qxtest::LogEntry{0, 2, 1078, absent}));
    EXPECT_EQ(log[3], (qxtest::LogEntry{2, 0, 2, start}));
    EXPECT_EQ(log[4].code, 2);
    EXPECT_EQ(log[4].text.rfind(start + "; Handle=", 0), 0u) << log[4];
    RQXClearLogEntries();
    ASSERT_TRUE(Run([] { ExtCodeExit(); }));
}

// The loader's record: a load and its handle, a failed load, an image loaded
// without a name (its generated name), an unload ("Handle=<handle>"); after
// the host protocol's shutdown the log is empty and the loader records
// nothing.
TEST_F(HostServicesTest, LoaderRecordsLoadsAndUnloads) {
    std::filesystem::create_directories(mRoot.Host("C/libs"));
    std::filesystem::copy_file(QX_FAKE_EXTLIB, mRoot.Host("C/libs/rec.dll"));
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    ASSERT_NO_FATAL_FAILURE(StartLoader());
    RQXClearLogEntries();
    struct Loaded {
        uintptr_t lib, image;
    };
    const std::vector<char> bytes = ReadBytes(QX_FAKE_EXTLIB);
    const Loaded got = Get<Loaded>([&] {
        pl::HMODULE lib = nullptr, missing = nullptr;
        LoadExternalLib("C:\\libs\\rec.dll", &lib, nullptr);
        LoadExternalLib("C:\\libs\\none.dll", &missing, nullptr);
        pl::HMODULE image = PharLapLoadLibrary(nullptr, bytes.data(), int32(bytes.size()));
        UnloadExternalLib(lib);
        UnloadExternalLib(image);
        return Loaded{uintptr_t(lib), uintptr_t(image)};
    });
    ASSERT_NE(got.lib, 0u);
    ASSERT_NE(got.image, 0u);
    auto hex = [](uintptr_t h) {
        char b[32];
        std::snprintf(b, sizeof b, "%lx", static_cast<unsigned long>(h));
        return std::string(b);
    };
    const std::vector<qxtest::LogEntry> log = qxtest::LogEntries();
    ASSERT_EQ(log.size(), 8u);
    const std::string rec = "C:\\libs\\rec.dll", none = "C:\\libs\\none.dll";
    const std::vector<qxtest::LogEntry> head = {
        {2, 0, 2, rec}, {2, 0, 2, rec + "; Handle=" + hex(got.lib)}, {2, 0, 2, none}, {1, 0, 4, none}, {2, 0, 2, ""},
    };
    EXPECT_EQ(std::vector<qxtest::LogEntry>(log.begin(), log.begin() + 5), head);
    EXPECT_EQ(log[5].text, "C:\\temp\\qxrt0.dll; Handle=" + hex(got.image));
    EXPECT_EQ(log[6], (qxtest::LogEntry{2, 0, 3, "Handle=" + hex(got.lib)}));
    EXPECT_EQ(log[7], (qxtest::LogEntry{2, 0, 3, "Handle=" + hex(got.image)}));
    // The host protocol ends: the log is cleared and loads are no longer
    // recorded.
    ASSERT_TRUE(Run([] { RQXShutdown(); }));
    EXPECT_EQ(RQXGetNumLogEntries(), 0);
    ASSERT_TRUE(Run([] {
        pl::HMODULE lib = nullptr;
        LoadExternalLib("C:\\libs\\rec.dll", &lib, nullptr);
        UnloadExternalLib(lib);
        ExtCodeExit();
    }));
    EXPECT_EQ(RQXGetNumLogEntries(), 0);
}

// While the host's library test runs, a library the target lacks is
// reported unloadable at once, even with a download in progress: nothing is
// asked of the host (its next packet is the test's answer).
TEST_F(HostServicesTest, LibraryTestNeverFetchesFromTheHost) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    ASSERT_NO_FATAL_FAILURE(StartLoader());
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    RQXSetDownloadInProgress(1);
    std::vector<uint8_t> body = LE32(1);
    const auto f = FlatPath("C:\\libs\\fetchme.dll");
    body.insert(body.end(), f.begin(), f.end());
    h.Send(kOpTestDLLLoadable, 0, 0, {}, body);
    HostPacket next;
    bool answered = false;
    for (int i = 0; i < 16 && !answered; ++i) {
        ASSERT_TRUE(h.ReadPacket(&next));
        ASSERT_NE(next.Op(), kOpDllRequest);
        answered = next.Op() == kOpTestDLLLoadableAck;
    }
    RQXSetDownloadInProgress(0);
    ASSERT_TRUE(answered);
    int32_t words[2] = {-1, -1};
    ASSERT_EQ(next.body.size(), 8u);
    std::memcpy(words, next.body.data(), 8);
    EXPECT_EQ(words[0], 1);
    EXPECT_EQ(words[1], 0);
    EXPECT_FALSE(RQXTestingLibrary());
    ASSERT_TRUE(Run([] { ExtCodeExit(); }));
}

// The application path is the file manager's, kept from the first use, which
// gives the target a PATH; the RAM disk root is cut to the buffer given.
TEST(HostTargetPaths, ApplicationPathAndRamDiskRoot) {
    char app[kRQXAppPathSize], fm[kRQXAppPathSize] = {};
    std::memset(app, 'x', sizeof app);
    TargetAppPath(app);
    FAppCStr(fm, sizeof fm);
    EXPECT_STREQ(app, fm);
    char path[8] = {};
    EXPECT_GT(pl::GetEnvironmentVariableA("PATH", path, sizeof path), 0u);
    struct Case {
        int32 size;
        const char* text;
    };
    for (const Case& c : {Case{8, "C:\\"}, Case{4, "C:\\"}, Case{3, "C:"}, Case{1, ""}}) {
        char buf[8];
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(RQXRamDiskRoot(buf, c.size), 1);
        EXPECT_STREQ(buf, c.text) << c.size;
    }
    EXPECT_EQ(RQXRamDiskRoot(nullptr, 4), 1);
}

// The download request: refused for a remote caller while dynamic download is
// off; a local caller's request reaches the host as a flattened path and
// waits for kOpDownLoadRequestAck.
TEST_F(HostServicesTest, DownloadRequestWaitsForTheHost) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    Path p = nullptr;
    const char text[] = "C:\\vis\\top.vi";
    ASSERT_EQ(FTextToPath(reinterpret_cast<const uChar*>(text), int32(sizeof text - 1), &p), kMgErrNone);
    EXPECT_EQ(RQXSendDownLoadRequest(p, nullptr, 0), kMgErrGeneric);
    auto asked = std::async(std::launch::async, [&] { return RQXSendDownLoadRequest(p, nullptr, 0x200); });
    HostPacket request;
    ASSERT_TRUE(h.WaitFor(kOpDownLoadRequest, &request));
    EXPECT_EQ(request.body, FlatPath(text));
    h.SendAck(kOpDownLoadRequestAck, request.w[0], 0, 0);
    EXPECT_EQ(asked.get(), kMgErrNone);
    FDestroyPath(&p);
}

// Once the host has answered a download request, the VI it downloaded is
// marked close-requested on the main thread, whichever thread asked: the
// look-up runs there with the name the requester gave. A requester that
// cannot hand the marking over (no memory for its copy of the name) leaves
// it to the main loop's next pass.
TEST_F(HostServicesTest, DownloadedVIIsMarkedOnTheMainThread) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    static UHandle sDS = nullptr;
    static std::atomic<bool> sLookedUpOnEngine{false};
    static std::thread::id sEngine;
    sDS = DSNewHandle(16);
    uInt32 id = 0;
    ASSERT_TRUE(Run([&] {
        sEngine = std::this_thread::get_id();
        RQXChannel* ch = nullptr;
        ASSERT_EQ(RQXGetChannel(sDS, &ch), kMgErrNone);
        id = ch->channelId;
    }));
    static const RQXDownloadSeams kFindTop = {[](ConstPStr name) -> UHandle {
        sLookedUpOnEngine.store(std::this_thread::get_id() == sEngine);
        return std::string(reinterpret_cast<const char*>(name + 1), name[0]) == "top.vi" ? sDS : nullptr;
    }};
    qxtest::SeamScope<RQXDownloadSeams> findTop(gRQXDownloadSeams, &kFindTop);
    Path p = nullptr;
    const char text[] = "C:\\vis\\top.vi";
    ASSERT_EQ(FTextToPath(reinterpret_cast<const uChar*>(text), int32(sizeof text - 1), &p), kMgErrNone);
    const uChar name[] = "\x06top.vi";
    auto flags = [&] {
        return Get<uInt32>([&] {
            RQXChannel* ch = nullptr;
            return RQXChannelDataSpace(id, &ch) == sDS && ch ? ch->flags : 0u;
        });
    };
    const struct {
        size_t dryFrom; // the requester's heap refuses blocks this large
        const char* what;
    } cases[] = {
        {size_t(-1), "the marking posted"},
        {256, "no copy of the name for the post"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sLookedUpOnEngine.store(false);
        ASSERT_TRUE(Run([&] {
            RQXChannel* ch = nullptr;
            if (RQXChannelDataSpace(id, &ch) == sDS && ch) ch->flags &= ~uInt32(kRQXChanCloseRequested);
        }));
        auto asked = std::async(std::launch::async, [&] {
            qxtest::FailAllocs dry(c.dryFrom);
            const MgErr err = RQXSendDownLoadRequest(p, name, 0x200);
            return std::make_pair(err, dry.Refused());
        });
        HostPacket request;
        ASSERT_TRUE(h.WaitFor(kOpDownLoadRequest, &request));
        h.SendAck(kOpDownLoadRequestAck, request.w[0], 0, 0);
        const auto [err, refused] = asked.get();
        EXPECT_EQ(err, kMgErrNone);
        EXPECT_EQ(refused > 0, c.dryFrom != size_t(-1));
        EXPECT_TRUE(qxtest::WaitUntil([&] { return (flags() & kRQXChanCloseRequested) != 0; }, qxtest::kEngineWaitMs));
        EXPECT_TRUE(sLookedUpOnEngine.load());
    }
    FDestroyPath(&p);
    h.Close();
    ASSERT_TRUE(qxtest::WaitUntil([] { return RQXProtocolState() == kRQXProtoClosed; }, qxtest::kEngineWaitMs));
    ASSERT_TRUE(Run([] {}));
    DSDisposeHandle(sDS);
}

} // namespace

namespace {

void CountVisit(VIRec*, void* arg) {
    ++*static_cast<int*>(arg);
}

// MarkTreeMembers marks a hierarchy once, shared subVIs included, and visits
// each newly marked VI.
TEST(HostChannelTree, MarkTreeMembersVisitsEachVIOnce) {
    ASSERT_EQ(MemInit(), kMgErrNone);
    ASSERT_EQ(ThInit(), kMgErrNone);
    VIRec top, a, b, shared;
    ASSERT_EQ(VIAddSubVI(&top, &a), kMgErrNone);
    ASSERT_EQ(VIAddSubVI(&top, &b), kMgErrNone);
    ASSERT_EQ(VIAddSubVI(&a, &shared), kMgErrNone);
    ASSERT_EQ(VIAddSubVI(&b, &shared), kMgErrNone);
    int visits = 0;
    EXPECT_EQ(MarkTreeMembers(&top, CountVisit, &visits), 4);
    EXPECT_EQ(visits, 4);
    EXPECT_TRUE(shared.execFlags & kExecFlagVisited);
    EXPECT_EQ(MarkTreeMembers(&top, CountVisit, &visits), 0); // already marked
    qxtest::ReportCapture reports;
    EXPECT_EQ(MarkTreeMembers(nullptr, CountVisit, &visits), 0);
    EXPECT_EQ(reports.Count("MarkTreeMembers(): NULL VI - no VIs marked"), 1);
    VIRemoveSubVI(&b, &shared);
    VIRemoveSubVI(&a, &shared);
    VIRemoveSubVI(&top, &b);
    VIRemoveSubVI(&top, &a);
}

} // namespace
