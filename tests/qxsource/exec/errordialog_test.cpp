// The error dialog of a VI that stopped with an error: the configured dialog
// VI (a VI with compiled code and named terminals) is called with the error
// and the call chain, and its reply pauses or aborts the VI; an element of a
// data space that went is left alone.

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/memory/memory.h"
#include "qxapi/paths.h"
#include "qxdata/td.h"
#include "qxsource/exec/errordialog.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/vi/appevent.h"
#include "tests/qxsource/exec/vicall_fixture.h"
#include "tests/support/report_capture.h"

namespace qxtest {
namespace {

// A hand-built connector pane gives a stub dialog VI the named terminals that the table below
// lists. The fixture installs that VI as the error dialog, and its hook copies the inputs into a
// global and answers with the reply the test chose. Each test sets the reply first, raises the
// error on a separate thread, and reads the global only after joining it, so no lock is needed.
struct Term {
    const char* name;
    uInt8 code;
    bool out;
};
// The dialog VI's terminals, in pane order.
const Term kTerms[] = {
    {"error code", kTDI32, false},
    {"callChainDepth", kTDI32, false},
    {"errorLocationString", kTDString, false},
    {"instrName", kTDString, false},
    {"callChain", kTDString, false},
    {"showDebugBtn", kTDBoolean, false},
    {"reply", kTDI32, true},
    {"showStandardDialog", kTDBoolean, true},
};
constexpr int32 kTermCount = int32(sizeof kTerms / sizeof kTerms[0]);

UHandle DialogPane() {
    std::vector<uChar> elts;
    for (const Term& t : kTerms) {
        // The name follows the fixed part, which is 8 bytes for a string because of the extra I32
        // at offset 4, and 4 bytes otherwise.
        const int32 base = t.code == kTDString ? 8 : 4;
        const size_t len = std::strlen(t.name);
        int32 size = base + 1 + int32(len);
        // Descriptors are padded to an even size: "error code" takes 4 + 1 + 10 = 15 bytes and
        // becomes 16, while "instrName" takes 8 + 1 + 9 = 18 and stays.
        size += size & 1;
        std::vector<uChar> td(size_t(size), 0);
        TDPutU16(td.data(), uInt16(size));
        td[2] = t.code;
        td[3] = kTDFlagName;
        if (t.code == kTDString) TDPutI32(td.data() + 4, -1);
        td[size_t(base)] = uChar(len);
        std::memcpy(td.data() + base + 1, t.name, len);
        elts.insert(elts.end(), td.begin(), td.end());
    }
    // An 8-byte header and one 16-bit flag word per terminal come before the descriptors, so with
    // eight terminals these start at offset 24.
    const int32 size = 8 + 2 * kTermCount + int32(elts.size());
    UHandle h = AZNewHClr(size);
    uChar* p = *h;
    TDPutU16(p, uInt16(size));
    p[2] = uChar(functionCode);
    TDPutU16(p + 4, uInt16(kTermCount));
    for (int32 i = 0; i < kTermCount; ++i)
        TDPutU16(p + 8 + 2 * i, kTerms[i].out ? 0x100 : 0);
    std::memcpy(p + 8 + 2 * kTermCount, elts.data(), elts.size());
    return h;
}

struct DialogSeen {
    int32 runs = 0;
    int32 error = 0;
    int32 depth = 0;
    std::string instr;
    int32 reply = 0;
};
DialogSeen gDialog;

// Reads a string terminal, whose data is a handle to an I32 length followed by the characters; a
// null handle counts as the empty string.
std::string Text(void* var) {
    UHandle h = *static_cast<UHandle*>(var);
    if (!h) return std::string();
    int32 n = 0;
    std::memcpy(&n, *h, 4);
    return std::string(reinterpret_cast<const char*>(*h + 4), size_t(n));
}

// The entry numbers are positions in kTerms, so reordering the table means changing them here too.
void DialogHook(ParamTable* pt) {
    gDialog.runs++;
    gDialog.error = ParamI32(pt, 0);
    gDialog.depth = ParamI32(pt, 1);
    gDialog.instr = Text(pt->entries[3].data);
    SetParamI32(pt, 6, gDialog.reply);
    *static_cast<uInt8*>(pt->entries[7].data) = 0; // no standard dialog
}

class ErrorDialogTest : public CallTest {
protected:
    void SetUp() override {
        CallTest::SetUp();
        // The hook is a plain function and can reach only global state, which is therefore reset
        // for every test.
        gDialog = DialogSeen{};
        TestVI* t = MakeCallVI("errdlg", 2, 0, QX4_Hooked);
        ASSERT_NE(t, nullptr);
        // The two-terminal pane from MakeCallVI is freed before the named one takes its place.
        AZDisposeHandle(t->vi->connPane);
        t->vi->connPane = DialogPane();
        t->data()->hook = reinterpret_cast<ClumpHook>(&DialogHook);
        ASSERT_EQ(FTextToPath(reinterpret_cast<const uChar*>("C:\\lib\\errdlg"), 13, &mPath), kMgErrNone);
        AppSetErrorDialogVI(mPath);
        mVictim = MakeVI("victim", {.entry = Code(QXT_Simple)});
        ASSERT_NE(mVictim, nullptr);
    }
    void TearDown() override {
        // The setting is cleared while the path still exists, so it never refers to a disposed
        // one.
        AppSetErrorDialogVI(nullptr);
        FDisposePath(mPath);
        CallTest::TearDown();
    }
    // Internal message 42 for the victim's first element, as the main thread
    // serves it (from a thread of its own here, as the other calls into VIs).
    void Report(int32 error) {
        QE* qe = DSElement1(mVictim->ds);
        qe->state = kQESuspendEntry;
        const int32 word = int32(reinterpret_cast<intptr_t>(qe));
        std::thread t([&] {
            VIErrorDialog(word, error, 0, 0, 0);
            // Runs on the calling thread itself, before that thread ends.
            ReleaseThreadEC();
        });
        t.join();
        Pump([] { return false; }, 0);
    }

    Path mPath = nullptr;
    TestVI* mVictim = nullptr;
};

TEST_F(ErrorDialogTest, DialogVIHearsTheErrorAndItsReplyPausesTheVI) {
    gDialog.reply = 2;
    Report(1234);
    EXPECT_EQ(gDialog.runs, 1);
    EXPECT_EQ(gDialog.error, 1234);
    // The victim has no caller, so the chain holds one VI.
    EXPECT_EQ(gDialog.depth, 1);
    EXPECT_EQ(gDialog.instr, "victim");
    EXPECT_TRUE(mVictim->vi->execFlags & kExecFlagPaused);
}

TEST_F(ErrorDialogTest, ReplyZeroGoesOnWithoutPausing) {
    gDialog.reply = 0;
    Report(7);
    EXPECT_EQ(gDialog.runs, 1);
    EXPECT_FALSE(mVictim->vi->execFlags & kExecFlagPaused);
}

TEST_F(ErrorDialogTest, ElementOfNoLiveDataSpaceIsLeftAlone) {
    ReportCapture cap;
    // This element lives on the stack and belongs to no data space.
    QE stray{};
    std::thread t([&] {
        VIErrorDialog(int32(reinterpret_cast<intptr_t>(&stray)), 5, 0, 0, 0);
        ReleaseThreadEC();
    });
    t.join();
    EXPECT_EQ(gDialog.runs, 0);
    // Counts reports that begin with the message prefix and also contain the reason; exactly one
    // is expected.
    int32 reported = 0;
    for (const CapturedReport& r : cap.Reports())
        reported += r.message.find("internal message 42: element") == 0 &&
                    r.message.find("no longer exists") != std::string::npos;
    EXPECT_EQ(reported, 1);
}

} // namespace
} // namespace qxtest
