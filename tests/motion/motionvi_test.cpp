// A VI that calls the motion library as compiled VIs do: a VI file written
// by the independent fixture builder, whose code (tools/vifixture/code/
// motionid.S) opens a motion ID and closes it again, each call made through
// the external-call routine; the functions reach the VI's data space through
// its "XFun" links, which the real loader resolves in the real library
// (kqmcdrv.dll), bound in turn to the board emulator.

#include <cstring>
#include <filesystem>
#include <string>

#include "mgsource/extcode/extcode.h"
#include "qxapi/loader.h"
#include "qxdata/codeiface.h"
#include "qxdata/dataspace.h"
#include "qxsource/exec/codebind.h"
#include "qxsource/exec/execrecords.h"
#include "qxsource/exec/extcall.h"
#include "qxsource/typeddata/gencode.h"
#include "qxsource/vi/viobj.h"
#include "standins/board/motionemu.h"
#include "tests/qxsource/vi/loader_env.h"

struct QxCompiledCall {
    uint32_t code, dataSpace, element, result, kept;
};
extern "C" void QxEnterCompiledCode(QxCompiledCall* rec);

namespace {

using namespace qxtest;

constexpr int32 kNoBoard = -70012;
constexpr int32 kBadHandle = -70168;

// The VI's data after the header (motionid.S).
enum Word : uint32_t {
    kOpenFn = 0,
    kCloseFn = 4,
    kBoard = 8,
    kMotionId = 12,
    kOpenResult = 16,
    kCloseResult = 20,
    kCallOpen = 24,
    kCallClose = 28,
    kDrift = 32,
};

uint32_t W(const void* p) {
    return uint32_t(reinterpret_cast<uintptr_t>(p));
}

// Puts a routine into a callback slot for one test.
class SlotOverride {
public:
    template <class F> SlotOverride(int32 slot, F* proc) : mSlot(slot), mSaved(GenCodeRoutineAt(slot)) {
        GenCodeCallbackTable[slot] = GenCodeProcOf(proc);
    }
    ~SlotOverride() { GenCodeCallbackTable[mSlot] = mSaved; }
    SlotOverride(const SlotOverride&) = delete;
    SlotOverride& operator=(const SlotOverride&) = delete;

private:
    int32 mSlot;
    GenCodeProc mSaved;
};

// The engine's default code procedures need a running execution system;
// this VI's run does without them.
QX_CALLBACK uint32_t NoDefaultProcs(uint32_t) {
    return 0;
}

class MotionVITest : public LoaderFixture {
protected:
    void SetUp() override {
        LoaderFixture::SetUp();
        ExtCodeInit();
        QXInstallCodeBinder();
        // The library beside the VI; the board emulator and the store where
        // the library's own loads look (the system folder).
        Install(QX_KQMCDRV, "C/lib/kqmcdrv.dll");
        Install(QX_FAKE_KQMTNCOM, "C/kq-rt/system/KQMtnCom.dll");
        Install(QX_FAKE_KQMCINIT, "C/kq-rt/system/KQMCInit.dll");
        mEmuLib = LoadLibraryA("KQMtnCom.dll");
        ASSERT_NE(mEmuLib, nullptr);
        mReset = reinterpret_cast<QXEmuResetFn>(GetProcAddress(mEmuLib, "QXEmuReset"));
        mAddBoard = reinterpret_cast<QXEmuAddBoardFn>(GetProcAddress(mEmuLib, "QXEmuAddBoard"));
        mCounter = reinterpret_cast<QXEmuCounterFn>(GetProcAddress(mEmuLib, "QXEmuCounter"));
        ASSERT_TRUE(mReset && mAddBoard && mCounter);
        mReset();
    }
    void TearDown() override {
        LoaderFixture::TearDown();
        // The VI's libraries went with it: no communication object is left.
        if (mCounter) {
            EXPECT_EQ(mCounter(kQXEmuObjects), 0);
        }
        if (mEmuLib) FreeLibrary(mEmuLib);
        QXRemoveCodeBinder();
        EXPECT_EQ(ExtCodeLoadedCount(), 0);
    }
    void Install(const char* from, const std::string& to) {
        const std::string host = mRoot.Host(to);
        std::filesystem::create_directories(std::filesystem::path(host).parent_path());
        std::filesystem::copy_file(from, host, std::filesystem::copy_options::overwrite_existing);
    }
    // The VI: the two linked function slots, its numbers, its tables.
    static vf::ViSpec MotionIdVI() {
        vf::ViSpec p;
        p.name = "motionid.vi";
        p.conPane = vf::ParseTd("Func(0)");
        for (int i = 0; i < 4; i++) {
            vf::DataElem e;
            e.type = vf::ParseTd("U32");
            p.data.push_back(e);
        }
        for (int i = 0; i < 5; i++) {
            vf::DataElem e;
            e.type = vf::ParseTd("I32");
            p.data.push_back(e);
        }
        vf::DataElem tables;
        tables.type = vf::ParseTd("Block(236)");
        p.data.push_back(tables);
        auto code = resfixture::LoadFile(std::string(VI_CODE_DIR) + "/motionid.bin");
        EXPECT_TRUE(code.has_value());
        p.code = code.value_or(vf::Bytes{});
        vf::LinkInfo lids = vf::DefaultLIds(p);
        const char* functions[] = {"kqmcdrv.dll:kqmcOpenMotionID", "kqmcdrv.dll:kqmcCloseMotionID"};
        for (size_t i = 0; i < 2; ++i) {
            vf::LinkRefSpec ref;
            ref.cls = vf::Fcc("XFun");
            ref.name = functions[i];
            ref.offsets = {int32_t(vf::DataOffsetOf(p, i))};
            lids.publics[0].refs.push_back(ref);
        }
        p.lids = lids;
        return p;
    }
    static uint32_t Get(QXDataSpaceHeader* ds, uint32_t at) {
        uint32_t v;
        std::memcpy(&v, reinterpret_cast<uint8_t*>(ds) + kQXDataSpaceHeaderSize + at, 4);
        return v;
    }
    static void Put(QXDataSpaceHeader* ds, uint32_t at, uint32_t v) {
        std::memcpy(reinterpret_cast<uint8_t*>(ds) + kQXDataSpaceHeaderSize + at, &v, 4);
    }

    QXModule mEmuLib = nullptr;
    QXEmuResetFn mReset = nullptr;
    QXEmuAddBoardFn mAddBoard = nullptr;
    QXEmuCounterFn mCounter = nullptr;
};

TEST_F(MotionVITest, AFixtureVIOpensAndClosesAMotionIDThroughTheExternalCallRoutine) {
    mAddBoard(1, 27);
    SlotOverride install(445, &NoDefaultProcs);
    SlotOverride call(702, &CallExternalFunction);
    vf::ViSpec plan = MotionIdVI();
    ASSERT_EQ(vf::DataOffsetOf(plan, 0), kQXDataSpaceHeaderSize);
    ASSERT_EQ(vf::DataOffsetOf(plan, 9), kQXDataSpaceHeaderSize + 36);
    PutVI(plan);
    // Libraries are looked for along the search path: the VI's folder.
    TestPath folder(Os(""));
    Path entries[] = {folder};
    VISearchSetPath(entries, 1, -1, false);
    VIRec* vi = Open("motionid.vi");
    ASSERT_NE(vi, nullptr);
    QXDataSpaceHeader* ds = DSHeader(vi->mainDS);
    // The loader linked both functions to the library's exports (0: none;
    // 1: not yet resolved).
    for (uint32_t at : {kOpenFn, kCloseFn}) {
        ASSERT_NE(Get(ds, at), 0u);
        ASSERT_NE(Get(ds, at), 1u);
    }
    ASSERT_NE(Get(ds, kOpenFn), Get(ds, kCloseFn));

    uint32_t procs[kQXCodeProcSlots] = {};
    const uint32_t savedProcs = ds->procTable;
    ds->procTable = W(procs);
    uint8_t* block = *vi->codeHandle;
    uint32_t init;
    std::memcpy(&init, block + offsetof(QXCodeEntryHeader, initCodePtrs), 4);
    using Fn = uint32_t (*)(QXDataSpaceHeader*);
    ASSERT_EQ(reinterpret_cast<Fn>(block + init)(ds), 0u);

    // Board 1 opens and closes; board 0 is refused, and closing the null
    // motion ID that leaves is refused too. Each run is a top-level run,
    // entered with the data space's own element.
    const struct {
        uint32_t mBoard;
        int32 mOpen, mClose;
        bool mOpened;
    } rows[] = {
        {1, 0, 0, true},
        {0, kNoBoard, kBadHandle, false},
        {1, 0, 0, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "board " << r.mBoard);
        Put(ds, kBoard, r.mBoard);
        Put(ds, kMotionId, 0);
        for (uint32_t at : {kOpenResult, kCloseResult, kCallOpen, kCallClose, kDrift})
            Put(ds, at, 0x5A5A5A5A);
        Put(ds, kDrift, 0);
        QxCompiledCall run{procs[kQXCodeProcEntry], W(ds), W(DSElement1(ds)), 0xFFFFFFFF, 0};
        QxEnterCompiledCode(&run);
        EXPECT_EQ(run.kept, 1u);
        EXPECT_EQ(run.result, DSElement1(ds)->codeAddr);
        EXPECT_EQ(int32(Get(ds, kCallOpen)), 0);
        EXPECT_EQ(int32(Get(ds, kCallClose)), 0);
        EXPECT_EQ(int32(Get(ds, kOpenResult)), r.mOpen);
        EXPECT_EQ(int32(Get(ds, kCloseResult)), r.mClose);
        EXPECT_EQ(Get(ds, kMotionId) != 0, r.mOpened);
        // Each stdcall callee removed exactly its arguments.
        EXPECT_EQ(int32(Get(ds, kDrift)), 0);
    }
    // The board's link (and its communication object) lives while the
    // library is loaded.
    EXPECT_EQ(mCounter(kQXEmuObjects), 1);
    ds->procTable = savedProcs;
}

} // namespace
