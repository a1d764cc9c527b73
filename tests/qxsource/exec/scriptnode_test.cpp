// Script nodes against a fake script server loaded from the "script"
// folder of the application folder (codes 1046-1050, 1053, 1089), and the
// timed-loop routines against the two fake libraries and their absence.

#include <cstring>
#include <filesystem>
#include <string>

#include "mgsource/extcode/extcode.h"
#include "mgsource/memory/memory.h"
#include "qxapi/strings.h"
#include "qxsource/base/errcluster.h"
#include "qxsource/exec/scriptnode.h"
#include "tests/qxsource/exec/exec_fixture.h"
#include "tests/support/report_capture.h"

namespace qxtest {
namespace {

// Data-space offsets of the script node's values (inside the test block).
constexpr int32 kScriptHandle = kTData + 40; // gate word: the script's handle
// Both values are int32 and are moved as four raw bytes with memcpy. A case writes x at kInX, runs
// the node and reads y at kOutY.
constexpr int32 kInX = kTData + 44;
constexpr int32 kOutY = kTData + 56;

// The status of LoadExternalFunc is dropped, so a caller learns of a missing export from the
// pointer alone. It starts as null for the case where the lookup stores nothing.
void* Proc(void* lib, const char* name) {
    void* p = nullptr;
    LoadExternalFunc(name, static_cast<pl::HMODULE>(lib), &p);
    return p;
}

// The node receives a pointer to t with varCount 2 and finds its second variable in the record
// behind vars[0]. The member more must therefore stay directly after t, or the output variable
// would be read from the wrong place.
struct Table2 {
    ScriptRuntimeTable t;
    ScriptVarRec more;
};

// Holds what one script node needs: a VI whose data space carries the script string and both
// variables, a runtime table pointing at them, the bound server and a raw error cluster. A test
// calls InstallServer, then ScriptServerInitNew, then Script, and only then can ScriptNodeExec
// succeed. Leaving out one of the first two steps is itself tested.
class ScriptNodeTest : public ExecTest {
protected:
    // The table is zeroed first, so server and session begin as null and 0, the state the
    // no-server test starts from. The last field of a variable record gives the direction: 0 for
    // the input x, 1 for the output y.
    void SetUp() override {
        ExecTest::SetUp();
        mVI = MakeVI("script", {.entry = Code(QXT_Simple)});
        ASSERT_NE(mVI, nullptr);
        std::memset(&mTable, 0, sizeof mTable);
        mTable.t.sig = kScriptTableSig;
        mTable.t.scriptOffset = kScriptHandle;
        mTable.t.varCount = 2;
        mTable.t.vars[0] = {kInX, "x", 3, 0};
        mTable.more = {kOutY, "y", 3, 1};
        std::memset(mCluster, 0, sizeof mCluster);
    }
    // The fixture owns the script string and the error text. The script handle lies in the VI's
    // data space, so it is read and disposed before the base class tears down. The server library
    // is unloaded only if InstallServer bound one.
    void TearDown() override {
        LStrHandle h = nullptr;
        std::memcpy(&h, Byte(kScriptHandle), sizeof h);
        if (h) DSDisposeHandle(reinterpret_cast<UHandle>(h));
        std::memcpy(&h, mCluster + kErrClusterSource, sizeof h);
        if (h) DSDisposeHandle(reinterpret_cast<UHandle>(h));
        if (mServer.library) UnloadExternalLib(static_cast<pl::HMODULE>(mServer.library));
        TimedLoopUnload();
        ExecTest::TearDown();
    }
    uInt8* Byte(int32 off) { return reinterpret_cast<uInt8*>(mVI->ds) + off; }
    // Passes the current handle back to LStrFromPtr, so a later script replaces the earlier string
    // instead of leaking it. The handle is stored again because the call may change it, as it must
    // when it starts out null.
    void Script(const char* text) {
        LStrHandle h = nullptr;
        std::memcpy(&h, Byte(kScriptHandle), sizeof h);
        ASSERT_EQ(LStrFromPtr(&h, int32(std::strlen(text)), text), kMgErrNone);
        std::memcpy(Byte(kScriptHandle), &h, sizeof h);
    }
    // The fake is copied into the script folder under the fixture's root before loading, because
    // LoadScriptServer is given a bare file name. Setting t.server last is what moves the node
    // from the no-server error to the no-session error.
    void InstallServer() {
        std::filesystem::create_directories(mRoot->Host("C/kq-rt/system/script"));
        std::filesystem::copy_file(QX_FAKE_SCRIPTSRV, mRoot->Host("C/kq-rt/system/script/fakesrv.dll"));
        void* lib = nullptr;
        ASSERT_EQ(LoadScriptServer("fakesrv.dll", &lib), kMgErrNone);
        BindScriptServer(lib, &mServer);
        mTable.t.server = &mServer;
    }
    // The length comes from cnt, since the counted string need not end in a zero byte. A null
    // handle reads as empty text.
    std::string ClusterText() {
        LStrHandle h = nullptr;
        std::memcpy(&h, mCluster + kErrClusterSource, sizeof h);
        return h ? std::string(reinterpret_cast<const char*>((*h)->str), (*h)->cnt) : "";
    }
    TestVI* mVI = nullptr;
    Table2 mTable;
    ScriptServerTable mServer{};
    uInt8 mCluster[kErrClusterSize];
};

// Walks the two failures that come before a script can run. Without a server the cluster gets
// status 1, the code, and the script folder's path as its text.
TEST_F(ScriptNodeTest, NoServerNoSession) {
    EXPECT_EQ(ScriptNodeExec(mVI->ds, &mTable.t, mCluster), kScriptErrNoServer);
    uInt8 status = 0;
    MgErr code = 0;
    ErrClusterGet(mCluster, &status, &code);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(code, kScriptErrNoServer);
    EXPECT_EQ(ClusterText(), "c:\\kq-rt\\system\\script");
    void* lib = nullptr;
    EXPECT_NE(LoadScriptServer("absent.dll", &lib), kMgErrNone);
    InstallServer();
    // The server is bound now but session is still 0. The null cluster shows that the error output
    // is optional and the code is still returned.
    EXPECT_EQ(ScriptNodeExec(mVI->ds, &mTable.t, nullptr), kScriptErrNoSession);
}

TEST_F(ScriptNodeTest, SessionsAndResults) {
    InstallServer();
    // Checks the sum alone, so the three type numbers may come in any order.
    EXPECT_EQ(mServer.types[0] + mServer.types[1] + mServer.types[2], 6);
    for (int32 i = 0; i < kSnEntryCount; ++i) {
        // The fake exports just these nine entries. The remaining slots must stay null after
        // binding, which shows that a missing export does not make the binding fail.
        const bool present = i == kSnInitNew || i == kSnCleanup || i == kSnSetScript || i == kSnExecute ||
                             i == kSnServerSupportTypes || i == kSnSetData || i == kSnGetData || i == kSnBeginExecute ||
                             i == kSnEndExecute;
        EXPECT_EQ(mServer.entry[i] != nullptr, present) << i;
    }
    // The session number is returned and also stored in the table, where ScriptNodeExec looks for
    // it.
    const int32 session = ScriptServerInitNew(&mTable.t);
    EXPECT_GT(session, 100);
    EXPECT_EQ(mTable.t.session, session);
    struct Case {
        const char* script;
        const char* in;
        const char* out;
        MgErr result;
        const char* text;
    } cases[] = {
        {"y = x * 2", "x", "y", kMgErrNone, ""},
        {"y = x * 2", "badin", "y", kScriptErrSetInput, "badin"},
        {"set fails", "x", "y", kScriptErrSetScript, ""},
        {"error at 3", "x", "y", kScriptErrExecute, "line 3, column 7: undefined symbol"},
        {"error at 0", "x", "y", kScriptErrExecuteNoLine, "undefined symbol"},
        {"y = x * 2", "x", "badout", kScriptErrGetOutput, "badout"},
    };
    // The fake's counters run on from case to case, so each case compares the values before and
    // after its own call.
    int32 counts[4], before[4];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        Script(c.script);
        mTable.t.vars[0].name = c.in;
        mTable.more.name = c.out;
        // With x = 21 the script y = x * 2 must leave 42. Resetting y to 0 lets a failed case
        // prove that the node wrote no output.
        int32 x = 21, y = 0;
        std::memcpy(Byte(kInX), &x, 4);
        std::memcpy(Byte(kOutY), &y, 4);
        std::memset(mCluster, 0, kErrClusterStatus + 5);
        auto counter = reinterpret_cast<void (*)(int32*)>(Proc(mServer.library, "QxScriptFake_Counts"));
        ASSERT_NE(counter, nullptr);
        counter(before);
        EXPECT_EQ(ScriptNodeExec(mVI->ds, &mTable.t, mCluster), c.result);
        counter(counts);
        // Holds for failing cases too: even a refused input is enclosed by one begin and one end.
        EXPECT_EQ(counts[1] - before[1], 1); // begin and end around every execution
        EXPECT_EQ(counts[2] - before[2], 1);
        uInt8 status = 0;
        MgErr code = 0;
        ErrClusterGet(mCluster, &status, &code);
        EXPECT_EQ(code, c.result);
        if (c.result) {
            EXPECT_EQ(ClusterText(), c.text);
        }
        std::memcpy(&y, Byte(kOutY), 4);
        EXPECT_EQ(y, c.result ? 0 : 42);
    }
    EXPECT_EQ(ScriptServerCleanup(&mTable.t), 0);
    EXPECT_EQ(mTable.t.session, 0);
    int32 after[4];
    reinterpret_cast<void (*)(int32*)>(Proc(mServer.library, "QxScriptFake_Counts"))(after);
    // An absolute count, unlike the differences above. It relies on the fake's counters starting
    // at zero when this test loads the library, hence on other tests unloading it.
    EXPECT_EQ(after[3], 1);
}

// Offsets come from the table and would otherwise be turned into addresses directly. One offset is
// wrong at a time, so each refusal has a single cause.
TEST_F(ScriptNodeTest, VariablesOutsideTheDataSpaceAreRefused) {
    InstallServer();
    ScriptServerInitNew(&mTable.t);
    Script("y = x * 2");
    // The first offset past the block, which tests the upper bound exactly.
    mTable.more.dataOffset = kTSize;
    EXPECT_EQ(ScriptNodeExec(mVI->ds, &mTable.t, mCluster), kMgErrArg);
    mTable.more.dataOffset = kOutY;
    mTable.t.scriptOffset = -8;
    EXPECT_EQ(ScriptNodeExec(mVI->ds, &mTable.t, mCluster), kMgErrArg);
    mTable.t.scriptOffset = kScriptHandle;
    ScriptServerCleanup(&mTable.t);
}

// With no library to wait on, finished must go from 0 to 1 along with the error, or a loop that
// tests only this flag would never end.
TEST_F(ScriptNodeTest, TimedLoopsWithoutTheirLibraries) {
    TimedLoopRec loop{{1, 2}, 10, 3, 0};
    TimedLoopTiming timing{0};
    uInt8 flags[3] = {1, 1, 1};
    uInt8 finished = 0;
    int32 o1 = -1, o2 = -1, o3 = -1, o4 = -1, timeout = 0;
    EXPECT_NE(TimedLoopWait(&loop, &timing, flags, &o1, &o2, &o3, &o4, 0, 0, &timeout, &finished), kMgErrNone);
    EXPECT_EQ(finished, 1);
    ReportCapture reports;
    EXPECT_NE(TimedLoopSource(1, 2, "", 3, 4, 5, false, true), kMgErrNone);
    EXPECT_EQ(reports.Count("Error loading qxalarms.dll in the init proc"), 1);
    EXPECT_NE(TimedLoopDeactivate(1, 2), kMgErrNone);
    EXPECT_NE(TimedLoopActivate(1, nullptr, 2, 3), kMgErrNone);
}

// Runs the calls against the fakes and reads back what they recorded, so both directions of the
// argument passing are checked.
TEST_F(ScriptNodeTest, TimedLoopsThroughTheirLibraries) {
    std::filesystem::create_directories(mRoot->Host("C/kq-rt/system"));
    std::filesystem::copy_file(QX_FAKE_QXALARMS, mRoot->Host("C/kq-rt/system/qxalarms.dll"));
    std::filesystem::copy_file(QX_FAKE_QXALARMM, mRoot->Host("C/kq-rt/system/qxalarmm.dll"));
    TimedLoopRec loop{{7, 8}, 25, 5, 0};
    TimedLoopTiming timing{2};
    uInt8 flags[3] = {0, 1, 0};
    uInt8 finished = 9;
    int32 o[4] = {}, timeout = 100;
    ASSERT_EQ(TimedLoopWait(&loop, &timing, flags, &o[0], &o[1], &o[2], &o[3], 31, 32, &timeout, &finished), 0);
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(o[0], 25); // the period went out (flag byte 1) and came back
    EXPECT_EQ(o[1], 11);
    EXPECT_EQ(timeout, 101);
    // The test loads the library again to reach the fake's record. This relies on getting the same
    // module the wait used, and the extra load is balanced by the unload below.
    pl::HMODULE sched = nullptr;
    ASSERT_EQ(LoadExternalLib("qxalarms.dll", &sched, nullptr), kMgErrNone);
    auto last = reinterpret_cast<void (*)(int32*)>(Proc(sched, "QxAlarmsFake_Last"));
    int32 req[16];
    last(req);
    EXPECT_EQ(req[0], 1); // started
    EXPECT_EQ(req[1], 7);
    EXPECT_EQ(req[2], 8);
    EXPECT_EQ(req[4], 4);
    EXPECT_EQ(req[5], 0); // no offset without flag byte 2
    EXPECT_EQ(req[7], 31);
    EXPECT_EQ(req[10], 2);
    // A stopping loop or a negative timing index finishes without a call.
    loop.stopping = 1;
    // The previous wait left finished at 0, so the 1 comes from this call. Stopping is a normal
    // end and returns no error.
    EXPECT_EQ(TimedLoopWait(&loop, &timing, flags, &o[0], &o[1], &o[2], &o[3], 0, 0, &timeout, &finished), 0);
    EXPECT_EQ(finished, 1);
    loop.stopping = 0;
    // Flag byte 2 lets the offset through. Without it the request would carry 0, as checked above,
    // and the fake would not see the -1.
    flags[2] = 1;
    loop.offset = -1; // the fake ends the loop
    ASSERT_EQ(TimedLoopWait(&loop, &timing, flags, &o[0], &o[1], &o[2], &o[3], 0, 0, &timeout, &finished), 0);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(TimedLoopDeactivate(3, 4), 5);
    UnloadExternalLib(sched);

    pl::HMODULE alarms = nullptr;
    ASSERT_EQ(LoadExternalLib("qxalarmm.dll", &alarms, nullptr), kMgErrNone);
    auto lastm = reinterpret_cast<int32 (*)(char*, char*, int32*)>(Proc(alarms, "QxAlarmmFake_Last"));
    char call[32], name[256];
    int32 args[4];
    // The last argument chooses between creating (true) and deleting (false) the source. The
    // recorded order differs from the call: 1, 2 and 3 arrive as 1, 3, 2.
    EXPECT_EQ(TimedLoopSource(1, 2, "", 3, 4, 5, false, true), 0);
    lastm(call, name, args);
    EXPECT_STREQ(call, "AlarmNew");
    EXPECT_EQ(args[0], 1);
    EXPECT_EQ(args[1], 3);
    EXPECT_EQ(args[2], 2);
    // The fake's error code 9 must come back unchanged.
    EXPECT_EQ(TimedLoopSource(1, 2, "fail", 3, 4, 5, false, true), 9);
    EXPECT_EQ(TimedLoopSource(1, 2, "src", 3, 4, 5, false, false), 0);
    lastm(call, name, args);
    EXPECT_STREQ(call, "AlarmDeleteRef");
    EXPECT_STREQ(name, "src");
    LStrHandle alarm = nullptr;
    // 300 characters exceed the limit, so the name is cut to 255, which with its ending zero just
    // fills the 256-byte buffer. The string still belongs to the test after the call and is
    // disposed here.
    const std::string longName(300, 'a');
    ASSERT_EQ(LStrFromPtr(&alarm, int32(longName.size()), longName.data()), kMgErrNone);
    EXPECT_EQ(TimedLoopActivate(6, alarm, 7, 8), 0);
    lastm(call, name, args);
    EXPECT_STREQ(call, "AlarmActivate");
    EXPECT_EQ(std::string(name), std::string(255, 'a')); // at most 255 characters
    DSDisposeHandle(reinterpret_cast<UHandle>(alarm));
    UnloadExternalLib(alarms);
}

} // namespace
} // namespace qxtest
