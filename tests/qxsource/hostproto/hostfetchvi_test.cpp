// A VI that calls a function of a library the target lacks, loaded while the
// host has a VI loaded: the linker's load of the library asks the host
// (kOpDllRequest), the host answers with the image (kOpDllImage), the
// library loads from memory and the function's address lands in the VI's
// data space. The VI file is written by the independent fixture builder; the
// library is the fake one of tests/support/fakes; the host is a real client
// on loopback through the RT proxy.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "mgsource/extcode/extcode.h"
#include "mgsource/extcode/fetchdll.h"
#include "qxsource/conn/rtopcodes.h"
#include "qxsource/hostproto/rtservices.h"
#include "tests/qxsource/hostproto/host_engine_fixture.h"
#include "tests/qxsource/hostproto/host_vi_env.h"
#include "tests/qxsource/vi/loader_env.h"
#include "tests/support/fakes/fixture_note.h"

// The fake library reports its notices here; this test does not watch them.
void QXTestFixtureNote(const char*, void*) {}

namespace {

using qxtest::HostClient;
using qxtest::HostPacket;
namespace vf = vifixture;

// The VI loader's environment (its own target root with C:\lib), started and
// ended by the test on the engine's thread.
class LoaderEnv : public qxtest::LoaderFixture {
public:
    void TestBody() override {}
    void Start() { SetUp(); }
    void Stop() { TearDown(); }
    using LoaderFixture::Open;
    using LoaderFixture::PutVI;
};

class HostFetchVITest : public qxtest::HostEngineTest {};

// Answers the target's library request with the fake library's image.
void AnswerDllRequest(HostClient& h) {
    HostPacket request;
    ASSERT_TRUE(h.WaitFor(kOpDllRequest, &request));
    ASSERT_EQ(request.body.size(), 520u);
    const std::string name(reinterpret_cast<const char*>(request.body.data()));
    const std::string local(reinterpret_cast<const char*>(request.body.data() + kDllRecordNameSize));
    EXPECT_NE(name.find("fetched.dll"), std::string::npos) << name;
    std::ifstream in(QX_FAKE_EXTLIB, std::ios::binary);
    const std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(image.empty());
    std::vector<uint8_t> record(kDllRecordHeader + image.size(), 0);
    std::memcpy(record.data(), name.data(), name.size());
    std::memcpy(record.data() + kDllRecordNameSize, local.data(), local.size());
    const int32_t size = int32_t(image.size()), source = 1;
    std::memcpy(record.data() + 2 * kDllRecordNameSize, &size, 4);
    std::memcpy(record.data() + 2 * kDllRecordNameSize + 4, &source, 4);
    std::memcpy(record.data() + kDllRecordHeader, image.data(), image.size());
    h.Send(kOpDllImage, 0, 0, {}, record);
}

TEST_F(HostFetchVITest, LibraryOfAVIIsFetchedFromTheHost) {
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    LoaderEnv env;
    const vf::ViSpec plan = qxtest::CallsFunctions("fetchvi.vi", {"fetched.dll:foo"});
    const uint32_t slot = vf::DataOffsetOf(plan, 0);
    ASSERT_TRUE(Run([&] {
        env.Start();
        ExtCodeInit();
        env.PutVI(plan);
    }));
    ASSERT_FALSE(HasFatalFailure());

    std::promise<int32> answer;
    auto result = answer.get_future();
    std::thread loader([&] {
        Run([&] {
            RQXSetDownloadInProgress(1);
            VIRec* vi = env.Open("fetchvi.vi");
            RQXSetDownloadInProgress(0);
            int32 r = -1;
            const uInt32 address = vi ? qxtest::DSWord(vi->mainDS, int32(slot)) : 0;
            if (address > 1) r = reinterpret_cast<int (*)()>(uintptr_t(address))();
            answer.set_value(r);
        });
    });
    ASSERT_NO_FATAL_FAILURE(AnswerDllRequest(h));
    ASSERT_EQ(result.wait_for(std::chrono::milliseconds(qxtest::kEngineWaitMs)), std::future_status::ready);
    EXPECT_EQ(result.get(), 42);
    loader.join();
    EXPECT_EQ(Get<int32>([] { return ExtCodeLoadedCount(); }), 1);
    EXPECT_TRUE(h.Ping());
    // The VIs go with the loader's environment, and the library with them.
    ASSERT_TRUE(Run([&] {
        env.Stop();
        EXPECT_EQ(ExtCodeLoadedCount(), 0);
        ExtCodeExit();
    }));
    pl::SetTargetRoot(mRoot.Dir().c_str());
}

// The host downloads a VI whose library the target lacks: while the
// download's load runs, the library is asked of the host on the same
// connection, and the VI is acknowledged with the function linked.
class HostDownloadFetchTest : public qxtest::HostEngineTest {
protected:
    void SetUp() override {
        HostEngineTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(StartVIEngine());
        MgErr err = kMgErrNone;
        ASSERT_TRUE(Run([&] {
            err = qxtest::QxHostVIStart();
            ExtCodeInit();
        }));
        ASSERT_EQ(err, kMgErrNone);
    }
    void TearDown() override {
        Run([] {
            qxtest::QxHostVIStop();
            ExtCodeExit();
        });
        DllSetFetchWaitMs(0);
        HostEngineTest::TearDown();
    }
};

TEST_F(HostDownloadFetchTest, ADownloadedVIsMissingLibraryIsFetchedFromTheHost) {
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    const vf::ViSpec plan = qxtest::CallsFunctions("fetchdl.vi", {"fetched.dll:foo"});
    const uint32_t slot = vf::DataOffsetOf(plan, 0);
    qxtest::QxDownloadPlan dl;
    dl.name = "fetchdl.vi";
    dl.blocks[0] = vf::BuildVI(plan).bytes;
    const uint32_t seq = h.Send(kOpDownLoad, 5, 0, {}, qxtest::QxEncodeDownload(dl));
    ASSERT_NO_FATAL_FAILURE(AnswerDllRequest(h));
    HostPacket ack;
    ASSERT_TRUE(h.WaitAck(kOpDownLoadAck, seq, &ack));
    ASSERT_EQ(ack.Word(5), 0);
    EXPECT_NE(ack.Word(3), 0);
    EXPECT_EQ(Get<int32>([] { return ExtCodeLoadedCount(); }), 1);
    // The function the VI links to is the fetched library's.
    const int32 r = Get<int32>([&] {
        VIRec* vi = FindVIInMemory(reinterpret_cast<ConstPStr>("\012fetchdl.vi"));
        const uInt32 address = vi ? qxtest::DSWord(vi->mainDS, int32(slot)) : 0;
        return address > 1 ? reinterpret_cast<int (*)()>(uintptr_t(address))() : -1;
    });
    EXPECT_EQ(r, 42);
    // Outside a download the fetch is not asked for: the flag went down again.
    EXPECT_TRUE(h.Ping());
    for (const HostPacket& p : h.Inbox())
        EXPECT_NE(p.Op(), kOpDllRequest);
}

// A host that takes the library request and never answers it holds the
// load only for the fetch's bound: the download then goes on as for a
// library that is nowhere (the VI is answered, its function unlinked), and
// so does the connection.
TEST_F(HostDownloadFetchTest, AHostThatNeverAnswersTheRequestEndsTheFetch) {
    DllSetFetchWaitMs(1000);
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    const vf::ViSpec plan = qxtest::CallsFunctions("silent.vi", {"fetched.dll:foo"});
    qxtest::QxDownloadPlan dl;
    dl.name = "silent.vi";
    dl.blocks[0] = vf::BuildVI(plan).bytes;
    const uint32_t seq = h.Send(kOpDownLoad, 6, 0, {}, qxtest::QxEncodeDownload(dl));
    HostPacket request;
    ASSERT_TRUE(h.WaitFor(kOpDllRequest, &request));
    HostPacket ack;
    ASSERT_TRUE(h.WaitAck(kOpDownLoadAck, seq, &ack));
    EXPECT_EQ(Get<int32>([] { return ExtCodeLoadedCount(); }), 0);
    EXPECT_TRUE(h.Ping());
}

} // namespace
