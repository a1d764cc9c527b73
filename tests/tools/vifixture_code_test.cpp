// The assembled fixture code run for real: the code resource is copied into
// executable memory, its patch list applied here (call sites bound to test
// routines standing in for the callback table, relocations by the block's
// address), then InitCodePtrs is called and the entry routine entered like
// clump code. Shows that the code reads and writes its data space through the
// shared header layout and reaches run-time routines by slot.

#include <gtest/gtest.h>

#include <cstring>
#include <sys/mman.h>
#include <vector>

#include "qxdata/dataspace.h"
#include "qxsource/exec/execrecords.h"
#include "tools/vifixture/codeblock.h"

extern "C" uint32_t qx_test_enter_clump(uint32_t code, void* dataSpace, uint32_t element);

namespace {

using namespace vifixture;

struct Calls {
    std::vector<uint32_t> install, mark, enterQE, enterEntry, exitEntry;
    int other = 0;
    uint32_t exitAnswer = 1; // what VIExit answers
} gCalls;

#define QX_TEST_ROUTINE extern "C" __attribute__((force_align_arg_pointer))
QX_TEST_ROUTINE uint32_t TestInstallDefaultCodeProcs(uint32_t ds) {
    gCalls.install.push_back(ds);
    return 0;
}
QX_TEST_ROUTINE uint32_t TestMarkDataSpaceChanged(uint32_t ds) {
    gCalls.mark.push_back(ds);
    return 0;
}
QX_TEST_ROUTINE uint32_t TestVIEntrance(uint32_t qe, uint32_t entry) {
    gCalls.enterQE.push_back(qe);
    gCalls.enterEntry.push_back(entry);
    return 0; // the subVI runs elsewhere: the caller gives up the thread
}
QX_TEST_ROUTINE uint32_t TestVIExit(uint32_t entry) {
    gCalls.exitEntry.push_back(entry);
    return gCalls.exitAnswer; // 1: the caller continues on another thread
}
QX_TEST_ROUTINE uint32_t TestOther() {
    ++gCalls.other;
    return 0;
}

uint32_t Routine(int32_t slot) {
    switch (slot) {
    case 429:
        return reinterpret_cast<uint32_t>(&TestVIEntrance);
    case 432:
        return reinterpret_cast<uint32_t>(&TestVIExit);
    case 445:
        return reinterpret_cast<uint32_t>(&TestInstallDefaultCodeProcs);
    case 745:
        return reinterpret_cast<uint32_t>(&TestMarkDataSpaceChanged);
    default:
        return reinterpret_cast<uint32_t>(&TestOther);
    }
}

// The code in executable memory, bound as the engine binds it.
class LoadedCode {
public:
    explicit LoadedCode(const Bytes& bytes) : mSize(bytes.size()) {
        mInfo = ParseCode(bytes);
        mBlock =
            static_cast<uint8_t*>(mmap(nullptr, mSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        EXPECT_NE(mBlock, MAP_FAILED);
        std::memcpy(mBlock, bytes.data(), mSize);
        const auto base = reinterpret_cast<uint32_t>(mBlock);
        for (const CallSite& s : mInfo.callSites) {
            const uint32_t target = Routine(s.index);
            const uint32_t value = (mBlock[s.offset - 1] & 0xF8) == 0xB8 ? target : target - (base + s.offset + 4);
            std::memcpy(mBlock + s.offset, &value, 4);
        }
        for (uint32_t r : mInfo.relocations) {
            uint32_t w;
            std::memcpy(&w, mBlock + r, 4);
            w += base; // base 1: never relocated
            std::memcpy(mBlock + r, &w, 4);
        }
        EXPECT_EQ(mprotect(mBlock, mSize, PROT_READ | PROT_EXEC), 0);
    }
    ~LoadedCode() { munmap(mBlock, mSize); }
    uint32_t InitCodePtrs(QXDataSpaceHeader* ds) const {
        using Fn = uint32_t (*)(QXDataSpaceHeader*);
        return reinterpret_cast<Fn>(mBlock + mInfo.initCodePtrs)(ds);
    }
    uint32_t Address(uint32_t offset) const { return reinterpret_cast<uint32_t>(mBlock) + offset; }
    const CodeInfo& info() const { return mInfo; }

private:
    size_t mSize;
    uint8_t* mBlock = nullptr;
    CodeInfo mInfo;
};

// A data space: the header followed by the VI's data and its execution
// tables (the fixtures keep them after their data).
struct DataSpace {
    alignas(32) uint8_t bytes[kQXDataSpaceHeaderSize + 512] = {};
    uint32_t procs[kQXCodeProcSlots] = {};
    DataSpace() { header()->procTable = reinterpret_cast<uint32_t>(procs); }
    QXDataSpaceHeader* header() { return reinterpret_cast<QXDataSpaceHeader*>(bytes); }
    DSExecB* exec() { return reinterpret_cast<DSExecB*>(header()->execArea2); }
    DSExecC* exec3() { return reinterpret_cast<DSExecC*>(header()->execArea3); }
    QE* element1() { return &reinterpret_cast<DSExecA*>(header()->viEntry)->element1; }
    QE* entryQE() { return &reinterpret_cast<DSExecA*>(header()->viEntry)->entry.entryQE; }
    const DSLayout* layout() { return reinterpret_cast<const DSLayout*>(bytes + exec()->layoutOffset); }
    void Put(size_t at, uint32_t v) { std::memcpy(bytes + kQXDataSpaceHeaderSize + at, &v, 4); }
    uint32_t Get(size_t at) const {
        uint32_t v;
        std::memcpy(&v, bytes + kQXDataSpaceHeaderSize + at, 4);
        return v;
    }
};

Bytes Code(const char* name) {
    auto b = resfixture::LoadFile(std::string(VI_CODE_DIR) + "/" + name + ".bin");
    EXPECT_TRUE(b) << name;
    return b.value_or(Bytes{});
}

class FixtureCode : public ::testing::Test {
protected:
    void SetUp() override { gCalls = Calls{}; }
};

TEST_F(FixtureCode, InitCodePtrsInstallsDefaultsTheRelocatedEntryRoutineAndTheLayoutRecord) {
    // The execution tables follow each code's data: add has three numbers,
    // caller one data-space handle, noop nothing.
    const struct {
        const char* name;
        uint32_t tables;
    } kCases[] = {{"noop", 328}, {"add", 340}, {"caller", 332}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        gCalls = Calls{};
        LoadedCode code(Code(c.name));
        DataSpace ds;
        EXPECT_EQ(code.InitCodePtrs(ds.header()), 0u);
        EXPECT_EQ(gCalls.install, (std::vector<uint32_t>{reinterpret_cast<uint32_t>(ds.header())}));
        const uint32_t entry = ds.procs[kQXCodeProcEntry];
        EXPECT_GT(entry, code.Address(code.info().initCodePtrs));
        EXPECT_LT(entry, code.Address(code.info().codeEnd));
        // The code base is the block (relocated), the size its code.
        EXPECT_EQ(ds.exec()->codeBase, code.Address(0));
        EXPECT_EQ(uint32_t(ds.exec3()->codeSize), code.info().codeEnd);
        // The layout record: no connectors, the parameter table before it,
        // start, resume and retry inside the code.
        ASSERT_EQ(uint32_t(ds.exec()->layoutOffset), c.tables + 44);
        const DSLayout* l = ds.layout();
        EXPECT_EQ(l->w[kLayParamCount], 0);
        EXPECT_EQ(uint32_t(l->w[kLayParamTD]), c.tables);
        EXPECT_GT(uint32_t(l->w[kLayStart]), code.info().initCodePtrs);
        EXPECT_LT(uint32_t(l->w[kLayStart]), code.info().codeEnd);
        EXPECT_EQ(l->w[kLayResume], l->w[kLayStart]);
        EXPECT_EQ(l->w[kLayRetry], l->w[kLayStart]);
        EXPECT_EQ(gCalls.other, 0);
    }
}

TEST_F(FixtureCode, EntryEndsTheTopLevelRunAtTheElementsCodeAndStartLeavesThroughTheVIEntry) {
    for (const char* name : {"noop", "add"}) {
        SCOPED_TRACE(name);
        gCalls = Calls{};
        LoadedCode code(Code(name));
        DataSpace ds;
        code.InitCodePtrs(ds.header());
        ds.element1()->codeAddr = 0x5150;
        EXPECT_EQ(
            qx_test_enter_clump(ds.procs[kQXCodeProcEntry], ds.header(), reinterpret_cast<uint32_t>(ds.element1())),
            0x5150u);
        // Entered with another element (a proxy caller's, running this data
        // space for a caller from outside): on to that element's code.
        QE other{};
        other.codeAddr = 0x6160;
        EXPECT_EQ(qx_test_enter_clump(ds.procs[kQXCodeProcEntry], ds.header(), reinterpret_cast<uint32_t>(&other)),
                  0x6160u);
        // As a subVI: VIExit with its own entry; a caller elsewhere: 0.
        const uint32_t start = code.Address(uint32_t(ds.layout()->w[kLayStart]));
        EXPECT_EQ(qx_test_enter_clump(start, ds.header(), reinterpret_cast<uint32_t>(ds.entryQE())), 0u);
        const uint32_t entry = reinterpret_cast<uint32_t>(ds.header()) + offsetof(QXDataSpaceHeader, viEntry);
        EXPECT_EQ(gCalls.exitEntry, (std::vector<uint32_t>{entry}));
        EXPECT_EQ(gCalls.other, 0);
    }
}

// VIExit's three answers as every subVI code follows them: a caller element
// continues here (on to its code), 1 gives up the thread, 0 serves the next
// waiting caller (the data space's start code again).
TEST_F(FixtureCode, StartCodeFollowsEachAnswerOfVIExit) {
    for (const char* name : {"noop", "add", "hold", "caller"}) {
        LoadedCode code(Code(name));
        DataSpace ds;
        code.InitCodePtrs(ds.header());
        ds.exec()->startCode = 0x7170;
        QE caller{};
        caller.codeAddr = 0x8180;
        const struct {
            uint32_t answer;
            uint32_t next;
        } kAnswers[] = {{reinterpret_cast<uint32_t>(&caller), 0x8180}, {1, 0}, {0, 0x7170}};
        for (const auto& a : kAnswers) {
            SCOPED_TRACE(std::string(name) + " answer " + std::to_string(a.answer));
            gCalls = Calls{};
            gCalls.exitAnswer = a.answer;
            uint32_t at = code.Address(uint32_t(ds.layout()->w[kLayStart]));
            // The caller's start calls its own subVI first (none linked here):
            // straight on to its continuation, the exit.
            if (std::string(name) == "caller")
                at = qx_test_enter_clump(at, ds.header(), reinterpret_cast<uint32_t>(ds.entryQE()));
            EXPECT_EQ(qx_test_enter_clump(at, ds.header(), reinterpret_cast<uint32_t>(ds.entryQE())), a.next);
            EXPECT_EQ(gCalls.exitEntry.size(), 1u);
        }
    }
}

TEST_F(FixtureCode, AddReadsItsDataSpaceAndMarksItChanged) {
    LoadedCode code(Code("add"));
    DataSpace ds;
    code.InitCodePtrs(ds.header());
    ds.Put(0, 2);
    ds.Put(4, 40);
    EXPECT_EQ(qx_test_enter_clump(ds.procs[kQXCodeProcEntry], ds.header(), reinterpret_cast<uint32_t>(ds.element1())),
              0u);
    EXPECT_EQ(ds.Get(8), 42u);
    EXPECT_EQ(gCalls.mark, (std::vector<uint32_t>{reinterpret_cast<uint32_t>(ds.header())}));
}

TEST_F(FixtureCode, CallerEntersAndLeavesTheSubVIDataSpaceByItsSlots) {
    LoadedCode code(Code("caller"));
    DataSpace ds, sub;
    code.InitCodePtrs(ds.header());
    QXDataSpaceHeader* subHeader = sub.header();
    ds.Put(0, reinterpret_cast<uint32_t>(&subHeader)); // the handle the linker patches in
    ds.element1()->codeAddr = 0x5150;
    // Top level, for each element the entry routine can be entered with (the
    // data space's own, or a proxy caller's running it for a caller from
    // outside): that element enters the subVI, which runs elsewhere (0: give
    // up the thread); its continuation, the end of its run, is left as it is
    // for the subVI's exit to bring it to.
    const uint32_t subEntry = reinterpret_cast<uint32_t>(subHeader) + offsetof(QXDataSpaceHeader, viEntry);
    DataSpace proxy;
    proxy.element1()->codeAddr = 0x6160;
    for (QE* caller : {ds.element1(), proxy.element1()}) {
        gCalls = Calls{};
        const uint32_t before = caller->codeAddr;
        EXPECT_EQ(qx_test_enter_clump(ds.procs[kQXCodeProcEntry], ds.header(), reinterpret_cast<uint32_t>(caller)), 0u);
        EXPECT_EQ(gCalls.enterQE, (std::vector<uint32_t>{reinterpret_cast<uint32_t>(caller)}));
        EXPECT_EQ(gCalls.enterEntry, (std::vector<uint32_t>{subEntry}));
        EXPECT_EQ(caller->codeAddr, before);
        // The call record follows the (empty) parameter table of the tables.
        EXPECT_EQ(reinterpret_cast<uint32_t>(caller->callRecord),
                  reinterpret_cast<uint32_t>(ds.header()) + 332 + ParamTableBytes(0));
    }
    EXPECT_EQ(ds.element1()->codeAddr, 0x5150u);

    // As a subVI itself: its entry element calls, and after the call it
    // leaves its own VIEntry through the routine loaded by the patched move.
    gCalls = Calls{};
    const uint32_t start = code.Address(uint32_t(ds.layout()->w[kLayStart]));
    EXPECT_EQ(qx_test_enter_clump(start, ds.header(), reinterpret_cast<uint32_t>(ds.entryQE())), 0u);
    EXPECT_EQ(gCalls.enterQE, (std::vector<uint32_t>{reinterpret_cast<uint32_t>(ds.entryQE())}));
    EXPECT_EQ(qx_test_enter_clump(ds.entryQE()->codeAddr, ds.header(), reinterpret_cast<uint32_t>(ds.entryQE())), 0u);
    const uint32_t ownEntry = reinterpret_cast<uint32_t>(ds.header()) + offsetof(QXDataSpaceHeader, viEntry);
    EXPECT_EQ(gCalls.exitEntry, (std::vector<uint32_t>{ownEntry}));

    // Not linked: no call, straight on to the continuation.
    gCalls = Calls{};
    ds.Put(0, 0);
    ds.element1()->codeAddr = 0x5150;
    const uint32_t cont =
        qx_test_enter_clump(ds.procs[kQXCodeProcEntry], ds.header(), reinterpret_cast<uint32_t>(proxy.element1()));
    EXPECT_EQ(cont, 0x6160u);
    EXPECT_TRUE(gCalls.enterQE.empty());
    EXPECT_EQ(gCalls.other, 0);
}

} // namespace
