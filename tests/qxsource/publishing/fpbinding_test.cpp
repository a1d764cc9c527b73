// Front-panel publishing bindings connected to VIs, as a host meets them:
// the test host client downloads VIs with stored bindings ('TlEL') written by
// the independent fixture builder, the engine's real loader makes the
// bindings, a run activates them (the run's indicator value goes out on the
// URL, read back through the in-process "test" scheme), their status reaches
// the host as kOpFPTLStatusUpdate, the VI's idle disconnects them and its
// close destroys them.

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "commlibs/kqcom/kqcore/kqservices.h"
#include "commlibs/kqcom/kqtl/kqtl.h"
#include "kqcom/kqcom.h"
#include "qxsource/conn/rtopcodes.h"
#include "qxsource/exec/execrecords.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/hostproto/dco.h"
#include "qxsource/hostproto/dcoseams.h"
#include "qxsource/hostproto/updatequeue.h"
#include "qxsource/publishing/fptessline.h"
#include "qxsource/publishing/tlbaseclass.h"
#include "qxsource/vi/viobj.h"
#include "qxsource/vi/visearch.h"
#include "tests/qxsource/hostproto/host_engine_fixture.h"
#include "tests/qxsource/hostproto/host_vi_env.h"
#include "tests/support/seam_scope.h"
#include "tests/support/tessline_user.h"
#include "tools/resfixture/resfixture.h"
#include "tools/vifixture/td.h"
#include "tools/vifixture/value.h"
#include "tools/vifixture/vifile.h"

namespace qxtest {
namespace {

using Bytes = std::vector<uint8_t>;

// The bound VI (its code adds x and y into sum and writes sum to its one
// front-panel object, which is published) with the given bindings.
vifixture::ViSpec Plan(const std::string& name, std::vector<vifixture::Binding> bindings) {
    using namespace vifixture;
    ViSpec p;
    p.name = name;
    p.conPane = FunctionTd({});
    // As bound.vi has them: the code finds the sum's descriptor by its
    // offset in the type map, which the names are part of.
    const Td x = ParseTd("I32 'x'"), y = ParseTd("I32 'y'");
    p.data = {{x, ParseValue("2", x)},
              {y, ParseValue("3", y)},
              {ParseTd("I32 'sum'"), std::nullopt},
              {ParseTd("Block(144) 'panel objects'"), std::nullopt},
              {ParseTd("Block(236) 'execution tables'"), std::nullopt}};
    auto code = resfixture::LoadFile(std::string(VI_CODE_DIR) + "/bound.bin");
    EXPECT_TRUE(code.has_value());
    p.code = code.value_or(Bytes{});
    p.bindings = std::move(bindings);
    return p;
}

// A reader of the test scheme that keeps the last int32 it was given.
class Reader final : public qxtest::TesslineUser {
public:
    KQResult OnDataUpdated(int32, CZPFlex* value) override {
        int32 n = 0;
        if (KQSucceeded(value->GetLong(&n))) last = n;
        return kS_OK;
    }
    KQResult OnStatusChanged(int32, int32, KQResult, IKQStr*) override { return kS_OK; }
    std::atomic<int32> last{-1};
};

Bytes NameBody(const std::string& n) {
    Bytes b(1, uint8_t(n.size()));
    b.insert(b.end(), n.begin(), n.end());
    return b;
}

// The DCO code publishes through the bindings, as the engine wires it.
FPDCOSeams gDCOWithBindings;

class FPBindingVITest : public HostEngineTest {
protected:
    void SetUp() override {
        HostEngineTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(StartVIEngine());
        ASSERT_TRUE(Run([this] {
            mInitErr = QxHostVIStart();
            if (!mInitErr) mInitErr = KQComInit();
            if (!mInitErr) mInitErr = KQTLInit();
            KQTLSetTestPollInterval(5);
            TLBaseClassInit();
            FPTesslineInit();
        }));
        ASSERT_EQ(mInitErr, kMgErrNone);
        gDCOWithBindings = gFPDCOSeams.Now();
        gDCOWithBindings.publish = &FPTLPublishDCO;
        mDCO = std::make_unique<SeamScope<FPDCOSeams>>(gFPDCOSeams, &gDCOWithBindings);
    }
    void TearDown() override {
        Run([] {
            FPTesslineUninit();
            QxHostVIStop();
            KQTLTerminateApp();
            TLBaseClassUninit();
            KQTLUninit();
            KQComUninit();
        });
        mDCO.reset();
        HostEngineTest::TearDown();
    }
    VIRec* InMemory(const std::string& name) {
        return Get<VIRec*>([name] { return FindVIOnList(NameBody(name).data()); });
    }
    // Downloads the plan's VI on hostChannel: the target's channel, or 0.
    uint32_t Attach(HostClient& h, int32_t hostChannel, const vifixture::ViSpec& plan) {
        QxDownloadPlan d;
        d.name = plan.name;
        d.blocks[0] = vifixture::BuildVI(plan).bytes;
        HostPacket ack;
        EXPECT_TRUE(h.Download(hostChannel, QxEncodeDownload(d), &ack));
        EXPECT_EQ(ack.Word(5), 0) << plan.name;
        return uint32_t(ack.Word(3));
    }
    // The VI's bindings as the loader left them: per entry, 1 with a binding
    // object, 0 without; empty without a table.
    std::vector<int32> Bound(VIRec* vi) {
        return Get<std::vector<int32>>([vi] {
            std::vector<int32> r;
            if (vi && vi->fptlBindings)
                for (int32 i = 0; i < (*vi->fptlBindings)->count; ++i)
                    r.push_back((*vi->fptlBindings)->entries[i].binding != nullptr);
            return r;
        });
    }
    std::string URL(const char* tail) const {
        return std::string("test://fpvi/") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + tail;
    }
    MgErr mInitErr = kMgErrNone;
    std::unique_ptr<SeamScope<FPDCOSeams>> mDCO;
};

TEST_F(FPBindingVITest, TheLoaderMakesAStoredTableAndDropsOneThatDoesNotFitItsBytes) {
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    // The ready fixture of tools/.
    {
        QxDownloadPlan d;
        d.name = "bound.vi";
        auto image = resfixture::LoadFile(std::string(VI_FIXTURE_DIR) + "/bound.vi");
        ASSERT_TRUE(image.has_value());
        d.blocks[0] = *image;
        HostPacket ack;
        ASSERT_TRUE(h.Download(20, QxEncodeDownload(d), &ack));
        ASSERT_EQ(ack.Word(5), 0);
        EXPECT_EQ(Bound(InMemory("bound.vi")), (std::vector<int32>{1}));
    }
    // Keys: -1 is made but never activated; keys naming no front-panel
    // object of the VI (it has one) stay without binding.
    struct Case {
        const char* name;
        std::vector<vifixture::Binding> bindings;
        bool trailingByte;
        std::vector<int32> bound;
    };
    const Case cases[] = {
        {"keys.vi",
         {{URL("a"), 0x81, 0}, {URL("b"), 0x81, -1}, {URL("c"), 0x81, 1}, {URL("d"), 0x83, -5}},
         false,
         {1, 1, 0, 0}},
        {"trailing.vi", {{URL("e"), 0x81, 0}}, true, {}},
    };
    int32_t hostChannel = 21;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vifixture::ViSpec plan = Plan(c.name, c.bindings);
        if (c.trailingByte) {
            // The table as stored, one byte longer than its entries.
            vifixture::Out o;
            o.U32(uint32_t(c.bindings.size()));
            for (const auto& b : c.bindings) {
                o.LStr(b.url);
                for (uint32_t v : {b.flags, uint32_t(b.key), uint32_t(b.secondary), 0u})
                    o.U32(v);
            }
            o.bytes.push_back(0);
            plan.replace[vifixture::kTypeBindings] = o.bytes;
        }
        ASSERT_NE(Attach(h, hostChannel++, plan), 0u);
        VIRec* vi = InMemory(c.name);
        ASSERT_NE(vi, nullptr);
        EXPECT_EQ(Bound(vi), c.bound);
    }
}

// The VI's run states as the execution system sets them (its run-state
// notes reach the bindings), with its indicator written as its code writes
// it: the value written before the connection is active goes out once it is.
TEST_F(FPBindingVITest, ARunningVIPublishesItsIndicatorAndTheBindingsStatusReachesTheHost) {
    const std::string url = URL("sum");
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    const uint32_t channel = Attach(h, 30, Plan("sum.vi", {{url, 0x81, 0}}));
    ASSERT_NE(channel, 0u);
    VIRec* vi = InMemory("sum.vi");
    ASSERT_EQ(Bound(vi), (std::vector<int32>{1}));

    Reader reader;
    ITessline* r = nullptr;
    ASSERT_EQ(KQTLCreateInstance(&reader, 1, &r, 0), kS_OK);
    CKQStr u(url.c_str());
    ASSERT_TRUE(KQSucceeded(r->Open(&u, kKQTLModeAutomatic | kKQTLModeRead | kKQTLModeNoFirstRead, 0)));

    // The run starts and writes 77 to the indicator at once, while the
    // binding may still be connecting (its value then waits in its cache).
    ASSERT_TRUE(Run([vi] {
        SetVIRunning(vi);
        const int32 v = 77;
        WriteDCOFromDataSpace(DSHeader(vi->mainDS), 0, &v, 2, nullptr, nullptr);
    }));
    // The binding's status reaches the host for the control's key, the
    // write handshake's texts never; once active, the value goes out.
    HostPacket st;
    bool active = false;
    for (int i = 0; i < 8 && !active && h.WaitFor(kOpFPTLStatusUpdate, &st); ++i) {
        EXPECT_EQ(uint32_t(st.Word(3)), channel);
        EXPECT_EQ(st.Word(7), 0); // the control key
        ASSERT_EQ(size_t(st.Word(11)), st.body.size());
        const std::string text(st.body.begin(), st.body.end());
        EXPECT_EQ(text.find("Write "), std::string::npos) << text;
        EXPECT_EQ(st.Word(9), 0) << text;
        active = st.Word(8) == kKQTLStateActive;
        h.Inbox().clear();
    }
    EXPECT_TRUE(active);
    EXPECT_TRUE(qxtest::WaitUntil([&] { return reader.last.load() == 77; }, kEngineWaitMs));

    // Idle: the binding is disconnected; a later write goes nowhere, and a
    // new run connects it again and publishes the indicator's value.
    ASSERT_TRUE(Run([vi] {
        SetVIIdle(vi);
        const int32 v = 5;
        WriteDCOFromDataSpace(DSHeader(vi->mainDS), 0, &v, 2, nullptr, nullptr);
    }));
    ASSERT_TRUE(Run([vi] { SetVIRunning(vi); }));
    EXPECT_TRUE(qxtest::WaitUntil([&] { return reader.last.load() == 5; }, kEngineWaitMs));
    ASSERT_TRUE(Run([vi] { SetVIIdle(vi); }));
    {
        CKQMutexLock hold(KQTLPublishingLock());
        r->Disconnect();
    }
    r->Release();
    // Closing the VI destroys its bindings with it.
    h.Send(kOpCloseInstrument, 30, channel);
    ASSERT_TRUE(h.Ping());
    EXPECT_EQ(InMemory("sum.vi"), nullptr);
}

// The ready fixture run by the host: its code writes the published
// indicator on an execution thread while the run-state notes start and stop
// the binding; the run ends idle and closing the VI (its posted work for the
// binding possibly still queued) destroys the binding with it.
TEST_F(FPBindingVITest, AHostRunOfTheBoundFixtureEndsIdleAndItsCloseDestroysTheBinding) {
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    QxDownloadPlan d;
    d.name = "bound.vi";
    auto image = resfixture::LoadFile(std::string(VI_FIXTURE_DIR) + "/bound.vi");
    ASSERT_TRUE(image.has_value());
    d.blocks[0] = *image;
    HostPacket ack;
    ASSERT_TRUE(h.Download(40, QxEncodeDownload(d), &ack));
    ASSERT_EQ(ack.Word(5), 0);
    const uint32_t channel = uint32_t(ack.Word(3));
    VIRec* vi = InMemory("bound.vi");
    ASSERT_NE(vi, nullptr);
    HostPacket run;
    ASSERT_TRUE(h.Run(40, channel, "bound.vi", &run));
    ASSERT_EQ(run.Word(5), 0);
    EXPECT_TRUE(qxtest::WaitUntil(
        [&] {
            return Get<bool>([vi] {
                return GetVIEState(vi) == kVIStateIdle && DSElement1(DSHeader(vi->mainDS))->state == 0 &&
                       *reinterpret_cast<int32*>(*vi->mainDS + kQXDataSpaceHeaderSize + 8) == 5;
            });
        },
        kEngineWaitMs));
    h.Send(kOpCloseInstrument, 40, channel);
    ASSERT_TRUE(h.Ping());
    EXPECT_EQ(InMemory("bound.vi"), nullptr);
    ASSERT_TRUE(h.Ping()); // the engine goes on serving
}

// A binding both ways (0x03) does not publish back a value it received: its
// publishing stays held back until the front-panel update queue has shown
// the value (the kind-5 record, batched here so that it waits), the queue
// finding the binding through the VI's own table.
TEST_F(FPBindingVITest, AValueReceivedBothWaysIsHeldBackUntilTheQueueHasShownIt) {
    const std::string url = URL("both");
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    const uint32_t channel = Attach(h, 50, Plan("both.vi", {{url, 0x83, 0}}));
    ASSERT_NE(channel, 0u);
    VIRec* vi = InMemory("both.vi");
    ASSERT_EQ(Bound(vi), (std::vector<int32>{1}));
    ASSERT_TRUE(Run([] {
        FPUpdateSettings batched;
        batched.updateRate = 1 << 30; // records wait for the batch list's turn
        FPSetSettings(batched);
    }));
    Reader reader;
    ITessline* w = nullptr;
    ASSERT_EQ(KQTLCreateInstance(&reader, 1, &w, 0), kS_OK);
    CKQStr u(url.c_str());
    ASSERT_TRUE(KQSucceeded(w->Open(&u, kKQTLModeAutomatic | kKQTLModeWrite, 0)));
    auto* flex = new CZPFlex(int32(5150));
    w->SetValue(flex);
    flex->Release();

    ASSERT_TRUE(Run([vi] { SetVIRunning(vi); }));
    auto binding = [vi] { return (*vi->fptlBindings)->entries[0].binding; };
    // The value reached the control: the queue holds the record that ends
    // the hold, and until it is shown the binding publishes nothing.
    ASSERT_TRUE(qxtest::WaitUntil(
        [&] { return Get<bool>([vi] { return FPUpdateQueueLength(DSHeader(vi->mainDS)) > 0; }); }, kEngineWaitMs));
    EXPECT_EQ(Get<int32>([&] { return FPTesslineSuppressing(binding()); }), 1);
    // (The test scheme hands the binding its value again at every poll, so
    // the hold is looked at in the same turn of the engine's loop.)
    EXPECT_EQ(Get<int32>([&] {
                  FPProcessPendingUpdateQueues();
                  return FPTesslineSuppressing(binding());
              }),
              0);
    ASSERT_TRUE(Run([vi] {
        SetVIIdle(vi);
        FPSetSettings(FPUpdateSettings{});
    }));
    {
        CKQMutexLock hold(KQTLPublishingLock());
        w->Disconnect();
    }
    w->Release();
}

// A binding whose URL names no scheme the client knows reports its error to
// the host and is retried while the VI runs.
TEST_F(FPBindingVITest, ABindingInErrorReportsToTheHostAndIsRetried) {
    FPTesslineSetRetryInterval(20);
    HostClient h;
    ASSERT_NO_FATAL_FAILURE(Login(h));
    const uint32_t channel = Attach(h, 31, Plan("lost.vi", {{"nowhere://fpvi/none", 0x81, 0}}));
    ASSERT_NE(channel, 0u);
    VIRec* vi = InMemory("lost.vi");
    ASSERT_TRUE(Run([vi] { SetVIRunning(vi); }));
    int errors = 0;
    HostPacket st;
    for (int i = 0; i < 16 && errors < 3 && h.WaitFor(kOpFPTLStatusUpdate, &st); ++i) {
        EXPECT_EQ(st.Word(7), 0);
        if (st.Word(8) == kKQTLStateError) {
            ++errors;
            EXPECT_NE(st.Word(9), 0); // the failure's result
        }
        h.Inbox().clear();
    }
    EXPECT_GE(errors, 3);
    ASSERT_TRUE(Run([vi] { SetVIIdle(vi); }));
    FPTesslineSetRetryInterval(25000);
}

} // namespace
} // namespace qxtest
