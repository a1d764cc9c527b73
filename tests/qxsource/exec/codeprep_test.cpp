// Preparing compiled code resources: fixture code assembled from .S files is
// copied into executable memory, checked, bound to the callback table and run
// through the clump-entry convention; hand-made resources from the fixture
// builder cover the patch-list rules, and a table of corrupt headers,
// trailers, patch lists and relocations shows that each is refused with its
// report and leaves the block untouched and not runnable.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mgsource/debug/dbgreportseams.h"
#include "mgsource/debug/dbgtools.h"
#include "qxdata/codeiface.h"
#include "qxdata/dataspace.h"
#include "qxsource/app/compattable.h"
#include "qxsource/exec/codebind.h"
#include "qxsource/exec/codeprepseams.h"
#include "qxsource/exec/execrecords.h"
#include "qxsource/typeddata/gencode.h"
#include "qxsource/vi/compattable.h"
#include "qxsource/vi/viobj.h"
#include "tests/qxsource/vi/loader_env.h"
#include "tests/support/report_capture.h"
#include "tests/support/seam_scope.h"
#include "tools/vifixture/codeblock.h"

// The caller fills the first three words and presets result and kept, then reads those two back
// after the call. The aggregate initialisers depend on this field order.
struct QxCompiledCall {
    uint32_t code, dataSpace, element, result, kept;
};
extern "C" void QxEnterCompiledCode(QxCompiledCall* rec);

namespace {

using vifixture::Bytes;
using vifixture::CallSite;
using vifixture::CodeSpec;

// Keeps the low 32 bits of a pointer, because the code blocks, the data space and the
// compiled-call record hold addresses as 32-bit words. It equals the address only while pointers
// fit in 32 bits.
uint32_t Word(const void* p) {
    return uint32_t(reinterpret_cast<uintptr_t>(p));
}
// Copies through memcpy because patch sites such as offset 33 are not aligned for a 32-bit read.
uint32_t Get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void Put32(uint8_t* p, uint32_t v) {
    std::memcpy(p, &v, 4);
}
void Put16(uint8_t* p, uint16_t v) {
    std::memcpy(p, &v, 2);
}

// ---- Routines standing in the slots the fixture code calls ----

// Which routine was called, with which data space.
enum Routine { kInstall, kMark, kViaCall, kViaMove, kViaTable, kRoutines };
// The recorders have no context argument, so they log here, indexed by Routine. Both fixtures
// clear the lists in SetUp, since a leftover entry would break the tests that expect exactly one
// call.
std::vector<uint32_t> gCalls[kRoutines];

// A routine that records its data-space argument and answers a number.
template <Routine R, uint32_t Answer> QX_CALLBACK uint32_t Recorder(uint32_t ds) {
    // R and Answer are template arguments, so each pair is a separate function with its own
    // address to put in a slot.
    gCalls[R].push_back(ds);
    return Answer;
}

// Puts a test routine into a slot for one test and the slot's routine back
// afterwards (whatever module owns the slot).
class SlotOverride {
public:
    // mSaved is read in the initialiser list, before the body overwrites the slot. Create the
    // override before loading code: binding copies the routine's address into the call sites, so a
    // later change to the table would not reach them.
    template <class F> SlotOverride(int32 slot, F* proc) : mSlot(slot), mSaved(GenCodeRoutineAt(slot)) {
        GenCodeCallbackTable[slot] = GenCodeProcOf(proc);
    }
    ~SlotOverride() { GenCodeCallbackTable[mSlot] = mSaved; }
    // A copy would write the saved routine back a second time, possibly over a newer override.
    SlotOverride(const SlotOverride&) = delete;
    SlotOverride& operator=(const SlotOverride&) = delete;

private:
    int32 mSlot;
    GenCodeProc mSaved;
};

std::vector<std::string> gAlerts;
// The text is a Pascal string: byte 0 is the length and the characters start at byte 1, so the
// length is passed explicitly instead of looking for a terminator.
void CaptureAlert(ConstPStr text) {
    gAlerts.emplace_back(reinterpret_cast<const char*>(text + 1), text[0]);
}

// A data space: the header, the VI's data and the code-proc table.
struct DataSpace {
    alignas(32) uint8_t bytes[kQXDataSpaceHeaderSize + 512] = {}; // data and execution tables
    uint32_t procs[kQXCodeProcSlots] = {};
    // The header points at this object's own procs array. A copied DataSpace would still point at
    // the array of the original, so pass it by reference.
    DataSpace() { header()->procTable = Word(procs); }
    QXDataSpaceHeader* header() { return reinterpret_cast<QXDataSpaceHeader*>(bytes); }
    // Offsets count from the end of the header, so Put(4, v) writes the second word of the VI's
    // data.
    void Put(size_t at, uint32_t v) { Put32(bytes + kQXDataSpaceHeaderSize + at, v); }
    uint32_t Get(size_t at) const { return Get32(bytes + kQXDataSpaceHeaderSize + at); }
};

Bytes LoadBin(const std::string& path) {
    // A missing file is recorded as a failure and yields empty bytes, because a function that
    // returns a value cannot use the ASSERT macros.
    auto b = resfixture::LoadFile(path);
    EXPECT_TRUE(b) << path;
    return b.value_or(Bytes{});
}

uint8_t* BlockOf(UHandle code) {
    return *code;
}

// The protection of the mapping that holds p, as /proc/self/maps shows it.
std::string Protection(const void* p) {
    // An unreadable maps file or an address in no mapping gives an empty string, which fails a
    // comparison with "r-x" or "rw-" instead of passing unnoticed.
    FILE* f = std::fopen("/proc/self/maps", "r");
    if (!f) return "";
    char line[512];
    std::string perms;
    const auto at = reinterpret_cast<uintptr_t>(p);
    while (std::fgets(line, sizeof line, f)) {
        unsigned long lo = 0, hi = 0;
        char prot[8] = {};
        // The end of a mapping is exclusive, so an address equal to hi belongs to a later line.
        if (std::sscanf(line, "%lx-%lx %7s", &lo, &hi, prot) == 3 && at >= lo && at < hi) {
            perms = prot;
            break;
        }
    }
    std::fclose(f);
    // Drops the fourth letter, which tells private from shared mappings, so that "r-xp" compares
    // as "r-x".
    return perms.substr(0, 3);
}

// Calls the compiled InitCodePtrs of a prepared block for a data space.
void InitCodePtrs(UHandle code, DataSpace& ds) {
    // The header word is an offset from the block's start, not an address. The routine fills the
    // table that the data space's procTable points at, so this must run before Enter reads the
    // entry address from it. The block must already be prepared, since its code is executed here.
    uint8_t* block = BlockOf(code);
    using Fn = uint32_t (*)(QXDataSpaceHeader*);
    auto init = reinterpret_cast<Fn>(block + Get32(block + offsetof(QXCodeEntryHeader, initCodePtrs)));
    EXPECT_EQ(init(ds.header()), 0u);
}

QxCompiledCall Enter(DataSpace& ds, uint32_t element) {
    // result starts at 0xFFFFFFFF and kept at 0, values the tests do not expect back, so a run
    // that fails to set them is noticed.
    QxCompiledCall call{ds.procs[kQXCodeProcEntry], Word(ds.header()), element, 0xFFFFFFFF, 0};
    QxEnterCompiledCode(&call);
    return call;
}

class CodePrep : public ::testing::Test {
protected:
    void SetUp() override {
        // The call logs, the alerts, the error flags and the suppression switch are process-wide,
        // so they are reset here and do not carry over from an earlier test.
        for (auto& calls : gCalls)
            calls.clear();
        gAlerts.clear();
        GenCodeSetErrorFlags(0);
        mAlert.Use({&CaptureAlert});
        SetCodePatchAlertsSuppressed(false);
    }
    void TearDown() override {
        mAlert.Restore();
        GenCodeSetErrorFlags(0);
    }
    VIRec mVI;
    qxtest::SeamOverride<CodePatchSeams> mAlert{gCodePatchSeams};
};

// ---- Fixture code, bound and run ----

TEST_F(CodePrep, PrepareCodeResourceBindsTheAddFixtureThatAddsItsDataAndCallsARoutineBySlot) {
    // Both slots are replaced before the load, because binding writes the routines' addresses into
    // the code.
    SlotOverride install(445, &Recorder<kInstall, 0>);
    SlotOverride mark(745, &Recorder<kMark, 0>);
    const Bytes bytes = LoadBin(std::string(VI_CODE_DIR) + "/add.bin");
    // The second member is the companion word. A recognisable value lets the trailer check below
    // show that it was carried over unchanged.
    const QXCodeLoaderRecord rec{&mVI, 0xC0FFEE};
    UHandle code = nullptr;
    ASSERT_EQ(LoadCodeResource(bytes.data(), int32(bytes.size()), &rec, &code), kMgErrNone);
    ASSERT_TRUE(code);
    EXPECT_TRUE(IsCodeBlock(code));
    EXPECT_TRUE(CodeBlockRunnable(code));
    EXPECT_EQ(CodeBlockSize(code), int32(bytes.size()));
    uint8_t* block = BlockOf(code);
    // Preparing ends with the block executable and no longer writable. A block that was refused
    // stays "rw-", as the corrupt cases check.
    EXPECT_EQ(Protection(block), "r-x");

    // The engine's words in the header and the trailer.
    EXPECT_EQ(Get32(block + offsetof(QXCodeEntryHeader, self)), Word(block));
    EXPECT_EQ(Get32(block + offsetof(QXCodeEntryHeader, vi)), Word(&mVI));
    // codeEnd is the block-relative offset of the trailer, so trailer fields are found at block +
    // codeEnd + field offset.
    const uint32_t codeEnd = Get32(block + offsetof(QXCodeEntryHeader, codeEnd));
    EXPECT_EQ(Get32(block + codeEnd + offsetof(QXCodeEndTrailer, vi)), Word(&mVI));
    EXPECT_EQ(Get32(block + codeEnd + offsetof(QXCodeEndTrailer, callbackTable)), Word(GenCodeCallbackTable));
    EXPECT_EQ(Get32(block + codeEnd + offsetof(QXCodeEndTrailer, companion)), 0xC0FFEEu);
    // The table ends with its own address.
    EXPECT_EQ(Word(reinterpret_cast<const void*>(GenCodeCallbackTable[kGenCodeSlotCount])), Word(GenCodeCallbackTable));

    DataSpace ds;
    InitCodePtrs(code, ds);
    // Slot 445 is called once while the code pointers are set up, with the data space as its
    // argument, before the entry code has run.
    EXPECT_EQ(gCalls[kInstall], (std::vector<uint32_t>{Word(ds.header())}));
    const uint32_t entry = ds.procs[kQXCodeProcEntry];
    // InitCodePtrs stores an absolute address, which must lie after the block's start and before
    // the trailer.
    EXPECT_GT(entry, Word(block));
    EXPECT_LT(entry, Word(block) + codeEnd);

    // The fixture adds the words at 0 and 4 and stores the sum at 8: 2 + 40 gives the 42 checked
    // below.
    ds.Put(0, 2);
    ds.Put(4, 40);
    // The element it is entered with (no code address yet: the run gives up
    // the thread at its end).
    alignas(4) uint8_t element[64] = {};
    const QxCompiledCall call = Enter(ds, Word(element));
    EXPECT_EQ(call.result, 0u);
    EXPECT_EQ(call.kept, 1u);
    EXPECT_EQ(ds.Get(8), 42u);
    EXPECT_EQ(gCalls[kMark], (std::vector<uint32_t>{Word(ds.header())}));
    // A clean bind leaves no trace in any of the three places where a refusal shows: the VI's
    // flags, the global error flag and the alerts.
    EXPECT_FALSE(mVI.viFlags & kQXVIFlagsCompileBad);
    EXPECT_EQ(GenCodeOptionsRec().errorFlags & kGenCodePatchErrorFlag, 0);
    EXPECT_TRUE(gAlerts.empty());

    EXPECT_EQ(DisposeCodeBlock(code), kMgErrNone);
    EXPECT_FALSE(IsCodeBlock(code));
}

// The three routines answer 1, 20 and 300, one per way of reaching a slot. The run stores their
// sum, 321, so a routine that is skipped or called twice changes a recognisable digit.
TEST_F(CodePrep, PrepareCodeResourceBindsCallsMovesAndTheTrailerTable) {
    SlotOverride install(445, &Recorder<kInstall, 0>);
    SlotOverride viaCall(466, &Recorder<kViaCall, 1>);
    SlotOverride viaMove(467, &Recorder<kViaMove, 20>);
    SlotOverride viaTable(468, &Recorder<kViaTable, 300>);
    const Bytes bytes = LoadBin(std::string(EXEC_CODE_DIR) + "/bind.bin");
    const vifixture::CodeInfo info = vifixture::ParseCode(bytes);
    UHandle code = nullptr;
    const QXCodeLoaderRecord rec{&mVI, 0};
    ASSERT_EQ(LoadCodeResource(bytes.data(), int32(bytes.size()), &rec, &code), kMgErrNone);
    uint8_t* block = BlockOf(code);

    // The move takes the routine's address, the call its displacement.
    for (const CallSite& s : info.callSites) {
        // Reads the slot through the table, so for the overridden slots this is the recorder's
        // address.
        const uint32_t routine = Word(reinterpret_cast<const void*>(GenCodeRoutineAt(s.index)));
        // A relative call counts from the end of its 4-byte displacement, hence the + 4 in the
        // expected value. The move takes the absolute address and depends on neither the site nor
        // the block.
        const uint32_t patched = Get32(block + s.offset);
        if (s.index == 467)
            EXPECT_EQ(patched, routine);
        else
            EXPECT_EQ(patched, routine - (Word(block) + s.offset + 4)) << s.index;
    }
    // Relocated words now hold addresses inside the block.
    for (uint32_t r : info.relocations)
        EXPECT_EQ(Get32(block + r) - Word(block), Get32(bytes.data() + r)) << r;

    DataSpace ds;
    InitCodePtrs(code, ds);
    const QxCompiledCall call = Enter(ds, 1);
    EXPECT_EQ(call.result, 0u);
    EXPECT_EQ(call.kept, 1u);
    EXPECT_EQ(ds.Get(0), 321u);
    const std::vector<uint32_t> once{Word(ds.header())};
    EXPECT_EQ(gCalls[kViaCall], once);
    EXPECT_EQ(gCalls[kViaMove], once);
    EXPECT_EQ(gCalls[kViaTable], once);

    // Preparing again relocates from the stored base: nothing moves.
    const Bytes before(block, block + bytes.size());
    // The stored base already equals the block's address, so the relocation difference is 0. The
    // call displacements come out the same because neither the sites nor the overridden slots have
    // changed.
    ASSERT_EQ(PrepareCodeResource(code, &rec), kMgErrNone);
    EXPECT_TRUE(CodeBlockRunnable(code));
    EXPECT_EQ(Bytes(block, block + bytes.size()), before);
    DisposeCodeBlock(code);
}

// ---- The patch list, on hand-made resources ----

// Body bytes: a relative call at 32 (site 33), a move into %ebx at 37 (site
// 38), and a word at 42 that holds a block-relative address.
CodeSpec SampleSpec() {
    // The 24 body bytes follow a 32-byte header, so body[n] sits at block offset 32 + n. The
    // unused bytes are no-ops and the last one is a return.
    CodeSpec plan;
    plan.body = Bytes(24, 0x90);
    // 0xE8 is a relative call and 0xBB a move of a 32-bit constant into %ebx, each followed by the
    // four bytes to patch. A site record carries just an offset and a slot, so these opcodes are
    // what tells the two kinds apart.
    plan.body[0] = 0xE8;
    plan.body[5] = 0xBB;
    // body[10] is block offset 42. The word holds 0x20, the offset of the body's first byte, and
    // must read block + 0x20 once relocated.
    Put32(plan.body.data() + 10, 0x20);
    plan.body[23] = 0xC3;
    plan.callSites = {{33, 451}, {38, 452}};
    plan.relocations = {42};
    return plan;
}

// The header stores the list's position as an offset from the block's start. The tests add it to
// whichever address the bytes currently have.
uint32_t PatchListOf(const Bytes& b) {
    return Get32(b.data() + offsetof(QXCodeEntryHeader, patchList));
}

TEST_F(CodePrep, PatchCodeCallbacksWithOnlyTheEndRecordChangesNothing) {
    CodeSpec plan = SampleSpec();
    plan.callSites.clear();
    plan.relocations.clear();
    Bytes b = vifixture::BuildCode(plan);
    const Bytes before = b;
    // A false result means that no record was refused. The bytes can live in an ordinary vector
    // here because they are patched but not run.
    EXPECT_FALSE(PatchCodeCallbacks(b.data() + PatchListOf(b), b.data(), int32(b.size())));
    EXPECT_EQ(b, before);
}

TEST_F(CodePrep, PatchCodeCallbacksWritesAddressesForMovesAndDisplacementsForCalls) {
    Bytes b = vifixture::BuildCode(SampleSpec());
    ASSERT_FALSE(PatchCodeCallbacks(b.data() + PatchListOf(b), b.data(), int32(b.size())));
    const uint32_t call = Word(reinterpret_cast<const void*>(GenCodeRoutineAt(451)));
    const uint32_t move = Word(reinterpret_cast<const void*>(GenCodeRoutineAt(452)));
    EXPECT_EQ(Get32(b.data() + 33), call - (Word(b.data()) + 33 + 4));
    EXPECT_EQ(Get32(b.data() + 38), move);
}

TEST_F(CodePrep, PatchCodeCallbacksRelocatesFromTheStoredBaseAfterTheBlockMoved) {
    Bytes b = vifixture::BuildCode(SampleSpec());
    const uint32_t list = PatchListOf(b);
    // A call-site record takes 8 bytes, so two of them put the relocation record 16 bytes into the
    // list. Its first word is the base the block was last relocated for.
    const uint32_t reloc = list + 2 * 8; // after the two call sites
    ASSERT_EQ(Get32(b.data() + reloc), kQXCodeRelocNeverBase);
    // The first pass finds the marker for "not relocated yet", adds the block's address to the
    // plain offset 0x20 and stores that address as the base.
    ASSERT_FALSE(PatchCodeCallbacks(b.data() + list, b.data(), int32(b.size())));
    EXPECT_EQ(Get32(b.data() + 42), Word(b.data()) + 0x20);
    EXPECT_EQ(Get32(b.data() + reloc), Word(b.data()));

    // b stays alive, so the copy is certain to have a different address.
    Bytes moved(b.size() + 64);
    uint8_t* at = moved.data() + 64;
    std::memcpy(at, b.data(), b.size());
    // The copied word already holds the old address + 0x20, so the difference between new and old
    // base must be added. Adding the whole new address would count the old one as well.
    ASSERT_FALSE(PatchCodeCallbacks(at + list, at, int32(b.size())));
    EXPECT_EQ(Get32(at + 42), Word(at) + 0x20);
    EXPECT_EQ(Get32(at + reloc), Word(at));
}

TEST_F(CodePrep, PatchCodeCallbacksStepsOverAPaddedRelocationBlock) {
    // One group of three offsets: the 8-byte head and five 16-bit words
    // padded to 16, so the record after it starts 24 bytes on.
    CodeSpec plan = SampleSpec();
    plan.callSites.clear();
    // These three words end at offset 54, still inside the body, which runs from 32 to 56.
    plan.relocations = {42, 46, 50};
    Bytes b = vifixture::BuildCode(plan);
    const uint32_t list = PatchListOf(b);
    // Confirms the layout the edits below rely on: 24 bytes of padded relocation record, then the
    // 8-byte end record.
    ASSERT_EQ(b.size(), list + 24 + 8);
    b.resize(b.size() + 8, 0); // a call site where the end record was, then the end
    Put32(b.data() + list + 24, 33);
    Put32(b.data() + list + 28, 451);
    // The five 16-bit words end 18 bytes into the record. A walk that continued there instead of
    // at 24 would read padding as a record and miss the call site, leaving offset 33 unpatched.
    ASSERT_FALSE(PatchCodeCallbacks(b.data() + list, b.data(), int32(b.size())));
    const uint32_t call = Word(reinterpret_cast<const void*>(GenCodeRoutineAt(451)));
    EXPECT_EQ(Get32(b.data() + 33), call - (Word(b.data()) + 37));
}

// ---- Verifiers: reported, loading goes on ----

struct VerifierCase {
    const char* name;
    size_t field; // the word changed: a header offset, or kQXTrailer + a trailer offset
    uint32_t value;
    const char* report;
    bool trailerWritten;
};
// Larger than any offset in the 32-byte header, so one number can name either place: 0x1000 + 16
// means byte 16 of the trailer.
constexpr size_t kQXTrailer = 0x1000;

class CodePrepVerifier : public CodePrep, public ::testing::WithParamInterface<VerifierCase> {};

TEST_P(CodePrepVerifier, PrepareCodeResourceReportsAndBinds) {
    const VerifierCase& c = GetParam();
    Bytes b = vifixture::BuildCode(SampleSpec());
    const uint32_t codeEnd = Get32(b.data() + offsetof(QXCodeEntryHeader, codeEnd));
    // codeEnd is read before this write, so the trailer's position is known whichever word is
    // changed.
    Put32(b.data() + (c.field >= kQXTrailer ? codeEnd + c.field - kQXTrailer : c.field), c.value);
    qxtest::ReportCapture reports;
    const QXCodeLoaderRecord rec{&mVI, 5};
    UHandle code = nullptr;
    // A wrong verifier is reported, yet the load succeeds and the code is patched, relocated and
    // runnable. What differs is which engine words get written.
    ASSERT_EQ(LoadCodeResource(b.data(), int32(b.size()), &rec, &code), kMgErrNone);
    EXPECT_EQ(reports.Count(c.report), 1) << c.report;
    uint8_t* block = BlockOf(code);
    EXPECT_TRUE(CodeBlockRunnable(code));
    EXPECT_EQ(Get32(block + offsetof(QXCodeEntryHeader, self)), Word(block));
    // With a wrong header verifier (field 20) the VI word stays 0, while self is still written.
    EXPECT_EQ(Get32(block + offsetof(QXCodeEntryHeader, vi)), c.field == 20 ? 0 : Word(&mVI));
    // The loader record carries companion 5. It reaches the trailer when the trailer's verifier is
    // accepted, even if the back word is wrong, and otherwise the word stays 0.
    EXPECT_EQ(Get32(block + codeEnd + offsetof(QXCodeEndTrailer, companion)), c.trailerWritten ? 5u : 0u);
    EXPECT_EQ(Get32(block + 42), Word(block) + 0x20);
    EXPECT_FALSE(mVI.viFlags & kQXVIFlagsCompileBad);
    DisposeCodeBlock(code);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CodePrepVerifier,
    ::testing::Values(VerifierCase{"header", 20, FourCC("cod!"), "CodeEntry has wrong verifirer", false},
                      VerifierCase{"trailer", kQXTrailer + 0, FourCC("CODX"), "CodeEnd has wrong verifier", false},
                      VerifierCase{"back", kQXTrailer + 16, 0x99, "CodeEnd does not look right!", true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Corrupt resources: refused, nothing written ----

struct CorruptCase {
    // The name becomes part of the test's name, so it must be unique and use letters, digits and
    // underscores.
    const char* name;
    void (*mutate)(Bytes& b);
    const char* message; // the report, as alerted after the compiler-error text
};

uint32_t CodeEndOf(const Bytes& b) {
    return Get32(b.data() + offsetof(QXCodeEntryHeader, codeEnd));
}
// The first relocated offset of SampleSpec's block (after two call sites,
// the head, the group count and the group's count).
uint8_t* FirstRelocOffset(Bytes& b) {
    // That is 16 + 8 + 2 + 2 = 28 bytes into the list. Two bytes back lies the group's own count
    // and four bytes back the number of groups, which some cases change. It holds only while the
    // spec keeps both call sites.
    return b.data() + PatchListOf(b) + 2 * 8 + 8 + 2 + 2;
}

// The raw header offsets are 0 for InitCodePtrs, 8 for the patch list and 28 for CodeEnd. A
// message ending in "0x" is a prefix whose number depends on the size of the built block; the
// others fix the value, as in RelocInHeader, where offset 12 is reported as 0xC. Sites near a
// border check the whole word: CodeEnd - 2 starts inside the code, but its 4 bytes reach two into
// the trailer.
const CorruptCase kCorrupt[] = {
    {"CodeEndPastBlock", [](Bytes& b) { Put32(b.data() + 28, uint32_t(b.size()) - 10); },
     "qxrt CodeEnd out of range: ofst=0x"},
    {"CodeEndInHeader", [](Bytes& b) { Put32(b.data() + 28, 8); }, "qxrt CodeEnd out of range: ofst=0x8"},
    {"InitCodePtrsZero", [](Bytes& b) { Put32(b.data() + 0, 0); }, "qxrt InitCodePtrs out of range: ofst=0x0"},
    {"InitCodePtrsPastCode", [](Bytes& b) { Put32(b.data() + 0, CodeEndOf(b)); },
     "qxrt InitCodePtrs out of range: ofst=0x"},
    {"PatchListPastBlock", [](Bytes& b) { Put32(b.data() + 8, uint32_t(b.size())); },
     "qxrt patch list out of range: ofst=0x"},
    {"PatchListInHeader", [](Bytes& b) { Put32(b.data() + 8, 16); }, "qxrt patch list out of range: ofst=0x10"},
    {"PatchListWithoutEnd", [](Bytes& b) { b.resize(b.size() - 8); }, "qxrt patch list runs past the code: ofst=0x"},
    {"PatchListOverCodeEnd", [](Bytes& b) { Put32(b.data() + 8, CodeEndOf(b) + 4); },
     "qxrt patch list overlaps CodeEnd: ofst=0x"},
    {"SiteInHeader", [](Bytes& b) { Put32(b.data() + PatchListOf(b), 4); }, "qxrt patch out of range: ofst=0x4"},
    {"SiteOverCodeEnd", [](Bytes& b) { Put32(b.data() + PatchListOf(b), CodeEndOf(b) - 2); },
     "qxrt patch out of range: ofst=0x"},
    {"SitePastBlock", [](Bytes& b) { Put32(b.data() + PatchListOf(b) + 8, 0x7FFFFFF0); },
     "qxrt patch out of range: ofst=0x7FFFFFF0"},
    {"SiteAtBlockEnd", [](Bytes& b) { Put32(b.data() + PatchListOf(b) + 8, uint32_t(b.size()) - 2); },
     "qxrt patch out of range: ofst=0x"},
    {"SiteInPatchList", [](Bytes& b) { Put32(b.data() + PatchListOf(b), PatchListOf(b) + 4); },
     "qxrt patch out of range: ofst=0x"},
    {"Index772", [](Bytes& b) { Put32(b.data() + PatchListOf(b) + 12, 772); }, "qxrt index out of range: idx=772"},
    {"IndexMinus2", [](Bytes& b) { Put32(b.data() + PatchListOf(b) + 4, uint32_t(-2)); },
     "qxrt index out of range: idx=-2"},
    {"RelocGroupsOverEnd", [](Bytes& b) { Put16(FirstRelocOffset(b) - 4, 3); }, // groups read into the end record
     "qxrt patch list runs past the code: ofst=0x"},
    {"RelocWordPastBlock", [](Bytes& b) { Put16(FirstRelocOffset(b), uint16_t(b.size() - 2)); },
     "qxrt relocation out of range: ofst=0x"},
    {"RelocInPatchList", [](Bytes& b) { Put16(FirstRelocOffset(b), uint16_t(PatchListOf(b) + 8)); },
     "qxrt relocation out of range: ofst=0x"},
    {"RelocInHeader", [](Bytes& b) { Put16(FirstRelocOffset(b), 12); }, "qxrt relocation out of range: ofst=0xC"},
    {"RelocGroupsPastBlock", [](Bytes& b) { Put16(FirstRelocOffset(b) - 2, 0xFFFF); },
     "qxrt patch list runs past the code: ofst=0x"},
};

class CodePrepCorrupt : public CodePrep, public ::testing::WithParamInterface<CorruptCase> {};

TEST_P(CodePrepCorrupt, PrepareCodeResourceRefusesAndWritesNothing) {
    const CorruptCase& c = GetParam();
    Bytes b = vifixture::BuildCode(SampleSpec());
    c.mutate(b);
    qxtest::ReportCapture reports;
    const QXCodeLoaderRecord rec{&mVI, 5};

    UHandle code = nullptr;
    // Creating and preparing are separate calls here, so the block still exists after the refusal
    // and can be examined.
    ASSERT_EQ(NewCodeBlock(b.data(), int32(b.size()), &code), kMgErrNone);
    EXPECT_EQ(PrepareCodeResource(code, &rec), kMgErrCorrupt);
    EXPECT_FALSE(CodeBlockRunnable(code));
    EXPECT_EQ(Protection(BlockOf(code)), "rw-");
    // Compares the whole block, including the header words for self and VI, so the checks have to
    // finish before the first write.
    EXPECT_EQ(Bytes(BlockOf(code), BlockOf(code) + b.size()), b);
    EXPECT_EQ(mVI.viFlags & kQXVIFlagsCompileBad, kQXVIFlagsCompileBad);
    EXPECT_EQ(GenCodeOptionsRec().errorFlags & kGenCodePatchErrorFlag, kGenCodePatchErrorFlag);
    // One damaged record must give one alert, not a series of follow-up errors.
    ASSERT_EQ(gAlerts.size(), 1u);
    const std::string prefix = "Compiler error.  Report this problem to Kelquin Tech Support.\r\n\r\n";
    EXPECT_EQ(gAlerts[0].substr(0, prefix.size()), prefix);
    EXPECT_EQ(gAlerts[0].substr(prefix.size(), std::strlen(c.message)), c.message) << gAlerts[0];
    // The debug report carries the same text as the alert, without the prefix.
    EXPECT_EQ(reports.Count(gAlerts[0].substr(prefix.size())), 1);
    DisposeCodeBlock(code);

    // In one call: nothing is kept.
    mVI.viFlags = 0;
    // code starts out non-null, so the null found afterwards shows that the failed load cleared
    // it.
    uint8_t* stale = nullptr;
    code = &stale;
    EXPECT_EQ(LoadCodeResource(b.data(), int32(b.size()), &rec, &code), kMgErrCorrupt);
    EXPECT_EQ(code, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, CodePrepCorrupt, ::testing::ValuesIn(kCorrupt),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CodePrep, PatchCodeCallbacksReportsEveryBadRecordAndPatchesNone) {
    CodeSpec plan = SampleSpec();
    // The first site is good, the second names a slot out of range and the third lies inside the
    // header. Two alerts and unchanged bytes show that the whole list is checked before anything
    // is patched, so the good site is left alone too.
    plan.callSites = {{33, 451}, {38, 772}, {4, 10}};
    Bytes b = vifixture::BuildCode(plan);
    const Bytes before = b;
    EXPECT_TRUE(PatchCodeCallbacks(b.data() + PatchListOf(b), b.data(), int32(b.size())));
    EXPECT_EQ(b, before);
    EXPECT_EQ(gAlerts.size(), 2u);
}

TEST_F(CodePrep, PatchFailureAlertsCanBeSuppressed) {
    CodeSpec plan = SampleSpec();
    plan.callSites = {{33, 9999}};
    Bytes b = vifixture::BuildCode(plan);
    qxtest::ReportCapture reports;
    // Suppression silences the alert but not the debug report or the error flag, so a caller can
    // still detect the failure.
    SetCodePatchAlertsSuppressed(true);
    EXPECT_TRUE(PatchCodeCallbacks(b.data() + PatchListOf(b), b.data(), int32(b.size())));
    SetCodePatchAlertsSuppressed(false);
    EXPECT_TRUE(gAlerts.empty());
    EXPECT_EQ(reports.Count("qxrt index out of range: idx=9999"), 1);
    EXPECT_EQ(GenCodeOptionsRec().errorFlags & kGenCodePatchErrorFlag, kGenCodePatchErrorFlag);
}

TEST_F(CodePrep, PrepareCodeResourceOfACompileBadVIWritesTheHeaderAndPatchesNothing) {
    CodeSpec plan = SampleSpec();
    plan.callSites = {{33, 772}}; // would be refused if it were checked
    const Bytes b = vifixture::BuildCode(plan);
    mVI.viFlags = kVIFlagBrokenCode;
    const QXCodeLoaderRecord rec{&mVI, 0};
    UHandle code = nullptr;
    // The load succeeds even though the call site is bad, because the patch list of a VI already
    // marked broken is not applied. The block keeps its unpatched words and is left writable and
    // not runnable.
    ASSERT_EQ(LoadCodeResource(b.data(), int32(b.size()), &rec, &code), kMgErrNone);
    uint8_t* block = BlockOf(code);
    EXPECT_FALSE(CodeBlockRunnable(code));
    EXPECT_EQ(Protection(block), "rw-");
    EXPECT_EQ(Get32(block + offsetof(QXCodeEntryHeader, self)), Word(block));
    EXPECT_EQ(Get32(block + 33), Get32(b.data() + 33));
    EXPECT_EQ(Get32(block + 42), 0x20u);
    // The flag is neither cleared nor joined by others.
    EXPECT_EQ(mVI.viFlags, kVIFlagBrokenCode);
    EXPECT_TRUE(gAlerts.empty());
    DisposeCodeBlock(code);
}

TEST_F(CodePrep, CodeBlocksRefuseWhatIsNotTheirs) {
    const Bytes b = vifixture::BuildCode(SampleSpec());
    UHandle code = nullptr;
    // 31 bytes is one short of the 32-byte header.
    EXPECT_EQ(NewCodeBlock(b.data(), 31, &code), kMgErrCorrupt);
    EXPECT_EQ(code, nullptr);
    EXPECT_EQ(NewCodeBlock(nullptr, 64, &code), kMgErrArg);
    EXPECT_EQ(NewCodeBlock(b.data(), int32(b.size()), nullptr), kMgErrArg);

    // A readable handle that NewCodeBlock did not make. The calls below must answer or refuse it
    // without treating its null master pointer as a block.
    uint8_t* fake[1] = {nullptr};
    auto foreign = reinterpret_cast<UHandle>(fake);
    EXPECT_FALSE(IsCodeBlock(foreign));
    EXPECT_EQ(CodeBlockSize(foreign), 0);
    EXPECT_EQ(PrepareCodeResource(foreign, nullptr), kMgErrArg);
    EXPECT_EQ(DisposeCodeBlock(foreign), kMgErrArg);
    EXPECT_EQ(DisposeCodeBlock(nullptr), kMgErrArg);

    // Without a loader record: no VI, companion 0.
    ASSERT_EQ(LoadCodeResource(b.data(), int32(b.size()), nullptr, &code), kMgErrNone);
    EXPECT_EQ(Get32(BlockOf(code) + offsetof(QXCodeEntryHeader, vi)), 0u);
    EXPECT_EQ(DisposeCodeBlock(code), kMgErrNone);
    // Disposing the same handle again is an error, not a second release.
    EXPECT_EQ(DisposeCodeBlock(code), kMgErrArg);
}

// ---- The callback table's start-up check ----

TEST(CheckCallbackTable, ASoundTableEndsWithItsOwnAddress) {
    EXPECT_EQ(CheckCallbackTable(), kMgErrNone);
    // The table has one element beyond its kGenCodeSlotCount routines, and that element holds the
    // table's own address as a sentinel.
    EXPECT_EQ(Word(reinterpret_cast<const void*>(GenCodeCallbackTable[kGenCodeSlotCount])), Word(GenCodeCallbackTable));
}

TEST(CheckCallbackTableDeathTest, AWrongSentinelEndsTheEngine) {
    // This style runs the statement in a freshly started process, so the overwritten table does
    // not affect the tests that follow.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto check = [] {
        // EXPECT_EXIT matches its pattern against the child's standard error, so the report has to
        // be sent there. The brackets show that the message is matched as a whole.
        static constexpr DbgReportSeams kToStderr = {
            [](int32, const char*, int32, const char* message, void*) { std::fprintf(stderr, "[%s]\n", message); },
            nullptr};
        qxtest::SeamScope<DbgReportSeams> reports(gDbgReportSeams, &kToStderr);
        GenCodeRoutineAt(0); // filled, then overwritten past its last slot
        // A routine's address stands in for the sentinel. The table had to be filled first, or
        // filling it later could put the right value back.
        GenCodeCallbackTable[kGenCodeSlotCount] = GenCodeCallbackTable[0];
        CheckCallbackTable();
    };
    // The check must end the process with code 1. If it returned, the death test would fail.
    EXPECT_EXIT(check(), testing::ExitedWithCode(1), "\\[Callback table is out of sync\\]");
}

// ---- Loaded VIs: the loader hands their code to the binder ----

class BoundLoad : public qxtest::LoaderFixture {
protected:
    void SetUp() override {
        LoaderFixture::SetUp();
        for (auto& calls : gCalls)
            calls.clear();
        // The binder is installed once the loader environment is up and removed before that
        // environment is torn down.
        QXInstallCodeBinder();
    }
    void TearDown() override {
        QXRemoveCodeBinder();
        LoaderFixture::TearDown();
    }
};

TEST_F(BoundLoad, AHierarchyLoadsWithBoundCodeAndTheLeafAddsItsData) {
    // The overrides come before Open, because loading the hierarchy already binds the code to the
    // slots.
    SlotOverride install(445, &Recorder<kInstall, 0>);
    SlotOverride mark(745, &Recorder<kMark, 0>);
    for (const char* n : {"top.vi", "mid.vi", "leaf.vi"})
        PutAt(n, qxtest::FixtureFile(n));
    VIRec* top = Open("top.vi");
    ASSERT_NE(top, nullptr);
    VIRec* leaf = InMemory("leaf.vi");
    ASSERT_NE(leaf, nullptr);
    for (VIRec* v : {top, InMemory("mid.vi"), leaf}) {
        ASSERT_NE(v, nullptr);
        // Each VI's code is a sealed code block that its data space points at.
        ASSERT_TRUE(IsCodeBlock(v->codeHandle));
        EXPECT_TRUE(CodeBlockRunnable(v->codeHandle));
        EXPECT_EQ(Protection(*v->codeHandle), "r-x");
        // The data space holds the block's address, not the handle.
        EXPECT_EQ(DSHeader(v->mainDS)->codeBlock, Word(*v->codeHandle));
        EXPECT_EQ(v->execFlags & kExecFlagNoUsableCode, 0u);
        EXPECT_EQ(Get32(*v->codeHandle + offsetof(QXCodeEntryHeader, vi)), Word(v));
    }
    // The leaf's code runs on its own data space: x = 2 and y = 3 stored as
    // defaults, their sum written, and a run-time routine called by slot.
    QXDataSpaceHeader* ds = DSHeader(leaf->mainDS);
    // InitCodePtrs writes through procTable, so a local table is swapped in to catch the entry
    // address. It must be swapped out again before the function returns, and the checks in between
    // are EXPECTs, which do not leave early.
    uint32_t procs[kQXCodeProcSlots] = {};
    const uint32_t savedProcs = ds->procTable;
    ds->procTable = Word(procs);
    uint8_t* block = *leaf->codeHandle;
    using Fn = uint32_t (*)(QXDataSpaceHeader*);
    EXPECT_EQ(reinterpret_cast<Fn>(block + Get32(block + offsetof(QXCodeEntryHeader, initCodePtrs)))(ds), 0u);
    // Entered with the data space's own element, as a top-level run is.
    QxCompiledCall call{procs[kQXCodeProcEntry], Word(ds), Word(DSElement1(ds)), 0xFFFFFFFF, 0};
    QxEnterCompiledCode(&call);
    EXPECT_EQ(call.kept, 1u);
    // The add fixture was entered with a zeroed element and answered 0. Here the element is the
    // data space's own, and the result must be its code address.
    EXPECT_EQ(call.result, DSElement1(ds)->codeAddr);
    EXPECT_EQ(qxtest::DSWord(leaf->mainDS, 336), 5u);
    EXPECT_EQ(gCalls[kMark], (std::vector<uint32_t>{Word(ds)}));
    ds->procTable = savedProcs;
}

TEST_F(BoundLoad, CodeThatFailsItsChecksRefusesTheVI) {
    vifixture::ViSpec plan = qxtest::SmallVI("bad.vi");
    CodeSpec code;
    code.body = {0xC3, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};
    // The site lies within the body and slot 10 is acceptable, so the later change of index is the
    // one thing wrong with the resource.
    code.callSites.push_back(CallSite{vifixture::kCodeHeaderSize + 2, 10});
    plan.code = vifixture::BuildCode(code);
    // The stored code resource names a routine beyond the table.
    Bytes bad = *plan.code;
    // The slot index is the second word of the first record, 4 bytes into the list.
    Put32(bad.data() + vifixture::ParseCode(bad).patchList + 4, 900);
    plan.replace[vifixture::Fcc("VICD")] = bad;
    PutVI(plan);
    // This fixture does not capture alerts as CodePrep does, so they are switched off around the
    // load.
    SetCodePatchAlertsSuppressed(true);
    VIRec* vi = nullptr;
    EXPECT_NE(LoadDirect("bad.vi", &vi), kMgErrNone);
    SetCodePatchAlertsSuppressed(false);
    // The refusal must leave neither a returned VI nor an entry in memory under its name.
    EXPECT_EQ(vi, nullptr);
    EXPECT_EQ(InMemory("bad.vi"), nullptr);
}

} // namespace
