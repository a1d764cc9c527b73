// A VI that calls a function of a library the target lacks, loaded while the
// host has a VI loaded: the linker's load of the library asks the host
// (kOpDllRequest), the host answers with the image (kOpDllImage), the
// library loads from memory and the function's address lands in the VI's
// data space. The VI file is written by the independent fixture builder; the
// library is the fake one of tests/support/fakes; the host is a real client
// on loopback through the RT proxy.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "mgsource/extcode.h"
#include "mgsource/fetchdll.h"
#include "qxsource/hostproto/rtopcodes.h"
#include "qxsource/hostproto/rtservices.h"
#include "tests/qxsource/hostproto/host_engine_fixture.h"
#include "tests/qxsource/vi/loader_env.h"

// The fake library reports its notices here; this test does not watch them.
extern "C" __attribute__((visibility("default"))) void QXTestFixtureNote(const char*, void*) {}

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

TEST_F(HostFetchVITest, LibraryOfAVIIsFetchedFromTheHost) {
    ASSERT_NO_FATAL_FAILURE(StartEngine(91));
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

} // namespace
