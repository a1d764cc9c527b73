// Debug reports against real log files in a temporary target root: limits,
// skip lists, alerts, rotation, failure logs, traces and the DAbort exit.
#include "mgsource/debug/dbgtools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/debug/dbgreportseams.h"
#include "mgsource/files/pathmgr.h"
#include "mgsource/memory/memory.h"
#include "mgsource/settings/config.h"
#include "mgsource/text/StringClasses.h"
#include "mgsource/text/support.h"
#include "mgsource/threads/thread.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "tests/support/report_capture.h"
#include "tests/support/seam_scope.h"
#include "tests/support/target_root.h"
#include "tests/support/wait_until.h"

namespace {

// Counts matches that do not overlap: each search resumes behind the last match. A pattern that
// starts and ends with a newline therefore misses a direct repeat: "\nx\n" is found once in
// "\nx\nx\n". The pattern must not be empty, because the position would then never advance and the
// loop would not end.
int Occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// A fresh target root with a temporary folder, the preference file in it,
// and the debug module started on it (the version text "8.2", so the logs
// are "qxengine_8.2__cur.txt" and "qxengine_8.2__log.txt").
class DbgTest : public ::testing::Test {
protected:
    // The target root comes first, because TMPDIR names a folder inside it: C:\temp for the engine
    // is C/temp under the temporary root, which is where the log readers below look.
    void SetUp() override {
        pl::SetTargetRoot(mRoot.Dir().c_str());
        qxtest::WriteFile(mRoot.Host("C/temp/.keep"), "");
        pl::SetEnvironmentVariableA("TMPDIR", "C:\\temp");
        // A length byte of 3 and the text. The literal is split because a hex escape takes every
        // hex digit that follows, so "\x038.2" would swallow the 8.
        const uChar version[] = "\x03"
                                "8.2";
        DbgSetAppVersion(version);
        // Remembered before ThInit, so that TearDown ends the thread module only when this fixture
        // started it.
        mStartedThreads = !ThIsInitialised();
        ThInit();
    }
    // The logs are closed first, while the target root and TMPDIR still lead to the temporary
    // folder. After that the process-wide switches go back to the state that the next test relies
    // on, with internal debugging on and the rest off.
    void TearDown() override {
        Stop();
        DbgSetDebugging(false);
        DbgSetReportSwitches(false, false, false, false);
        DbgSetInternalDebugging(true);
        DbgSetAppVersion(nullptr);
        if (mStartedThreads) ThExit();
        pl::SetEnvironmentVariableA("TMPDIR", nullptr);
        pl::SetTargetRoot(nullptr);
    }
    // Limits and skip lists are written with SetPref or SetList before this call, while the four
    // switches are set after DbgInit succeeded. A failed assertion here returns from this helper
    // only, not from the test that called it.
    void Start(bool dwarnDialog = true, bool multiple = false, bool dwarnLog = true, bool dprintfLog = true) {
        ASSERT_EQ(DbgInit(), kMgErrNone);
        DbgSetReportSwitches(dwarnDialog, multiple, dwarnLog, dprintfLog);
    }
    // Also runs from TearDown, so it has to work for tests that never called Start and for those
    // that already stopped a run themselves.
    void Stop() {
        DbgExit();
        DbgCloseLog();
    }
    // The value is passed by address, and what it points at depends on the kind: an int32 for
    // kCfgBool and kCfgInt32, the list handle itself for kCfgStrList.
    void SetPref(int32 kind, const char* key, const void* value) { ASSERT_EQ(CfgWrite(kind, key, value), kMgErrNone); }
    // Turns text separated by semicolons into a list of length-prefixed strings and stores it as a
    // preference: "noisy;zzz" becomes two entries of 5 and 3 bytes. Each part must fit the single
    // length byte, so 255 bytes at most.
    void SetList(const char* key, const char* text) {
        std::string raw(text);
        // Four cleared bytes make an empty list: cnt starts at 0, and the first insertion goes to
        // index 0.
        CPStrHandle list = reinterpret_cast<CPStrHandle>(AZNewHClr(4));
        size_t start = 0;
        // The comparison includes the size itself, so the part behind a final semicolon, or an
        // empty text, still gives one empty entry. For "QUIET", end becomes 5 and start 6, which
        // ends the loop after one entry.
        while (start <= raw.size()) {
            size_t end = raw.find(';', start);
            if (end == std::string::npos) end = raw.size();
            uChar s[256];
            s[0] = uChar(end - start);
            raw.copy(reinterpret_cast<char*>(s + 1), end - start, start);
            // Inserting at the current count appends, which keeps the entries in the order of the
            // text.
            CPStrInsert(list, s, (*list)->cnt);
            start = end + 1;
        }
        SetPref(kCfgStrList, key, &list);
        AZDisposeHandle(reinterpret_cast<UHandle>(list));
    }
    // Tests call this while the debug module is still running, so an entry must have reached the
    // file by the time the reporting call returns.
    std::string CurLog() { return qxtest::ReadFile(mRoot.Host("C/temp/qxengine_8.2__cur.txt")); }
    std::string PrevLog() { return qxtest::ReadFile(mRoot.Host("C/temp/qxengine_8.2__log.txt")); }
    std::string FailureLog() { return qxtest::ReadFile(mRoot.Host("C/temp/Quorvex_Failure_Log.txt")); }

    qxtest::TempTargetRoot mRoot;
    bool mStartedThreads = false;
};

TEST_F(DbgTest, HookSeesEveryReportWithItsSeverity) {
    // Start is not called here: the hook gets its reports even though no log has been opened.
    qxtest::ReportCapture capture;
    DPrintf("note %d", 1);
    DWarn("warning %s", "two");
    auto reports = capture.Reports();
    // An assertion rather than an expectation, since the lines below index both elements.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].severity, kDbgPrintf);
    EXPECT_EQ(reports[0].message, "note 1");
    EXPECT_EQ(reports[1].severity, kDbgWarn);
    EXPECT_EQ(reports[1].message, "warning two");
}

// A notice reaches the console and the log with every switch off, raises no
// alert, and is handed to the hook as a warning of its site.
TEST_F(DbgTest, ANoticeReachesConsoleAndLogWhateverTheSwitches) {
    // Only the dialog switch is on. An alert would therefore show up in the captured output, and
    // the exact comparison below fails on any additional text.
    Start(true, false, false, false);
    qxtest::ReportCapture capture;
    testing::internal::CaptureStdout();
    DNotice("The %s cannot listen on %s port %ld", "server", "127.0.0.1", 42L);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "The server cannot listen on 127.0.0.1 port 42\n");
    // The newline directly before the text shows that the log entry carries no file and line in
    // front, unlike that of a DWarn.
    EXPECT_NE(CurLog().find("\nThe server cannot listen on 127.0.0.1 port 42\n"), std::string::npos) << CurLog();
    EXPECT_EQ(capture.Count("The server cannot listen on 127.0.0.1 port 42", kDbgWarn), 1);
}

TEST_F(DbgTest, InternalWarningsArePromotedByPreferenceOrInternalDebugging) {
    qxtest::ReportCapture capture;
    // Four cases, one letter each. Without the preference the internal debugging switch decides: a
    // is a warning with the switch on, b a plain print with it off.
    DWarnInternal("a"); // no key: InternalDebugging (on)
    DbgSetInternalDebugging(false);
    DWarnInternal("b");
    int32 on = 1;
    // From here on the preference contradicts the switch, true against off for c and false against
    // on for d, so the results show that the preference wins in both directions.
    SetPref(kCfgBool, "promoteDWarnInternals", &on);
    DWarnInternal("c");
    int32 off = 0;
    DbgSetInternalDebugging(true);
    SetPref(kCfgBool, "promoteDWarnInternals", &off);
    DWarnInternal("d");
    EXPECT_EQ(capture.Count("a", kDbgWarn), 1);
    // A warning that is not promoted is still reported, only with the lower severity.
    EXPECT_EQ(capture.Count("b", kDbgPrintf), 1);
    EXPECT_EQ(capture.Count("c", kDbgWarn), 1);
    EXPECT_EQ(capture.Count("d", kDbgPrintf), 1);
}

TEST_F(DbgTest, LogHoldsBareDPrintfsAndDWarnsWithTheirStack) {
    Start();
    testing::internal::CaptureStdout();
    DPrintf("plain %d", 42);
    uChar name[] = "\x04"
                   "pstr";
    // Here %p takes a length-prefixed string, and the log must read "warned pstr". The line number
    // is computed from the statement that follows, so the two must stay on neighbouring lines:
    // anything put between them makes the expected number wrong.
    DWarn("warned %p", name);
    int line = __LINE__ - 1;
    std::string out = testing::internal::GetCapturedStdout();
    std::string log = CurLog();
    // Searching backwards from position 0 can match only at the very start, so this tests that the
    // log begins with its header.
    EXPECT_EQ(log.rfind("####\n#Date: ", 0), 0u) << log;
    EXPECT_NE(log.find("#OSName: PharLap\n#OSVers: 4.0\n#AppName: qxengine\n#Version: 8.2\n#AppKind: AppLib\n\n\n"),
              std::string::npos);
    EXPECT_NE(log.find("\nplain 42\n"), std::string::npos);
    // The log names the site with the whole of __FILE__, while the alert checked further down
    // shows only the bare file name.
    std::string composed = std::string(__FILE__) + "(" + std::to_string(line) + ") : DWarn: warned pstr";
    // The message is followed by an empty line and then by the stack, whose first entry starts
    // with 0x.
    EXPECT_NE(log.find("\n" + composed + "\n\n0x"), std::string::npos) << log;
    // The walk shows the caller's frames; how many of the report's own frames
    // are left depends on the optimiser's inlining, and the chain ends at the
    // first library built without frame pointers.
    EXPECT_GE(Occurrences(log, " - <unknown> + 0\n"), 1);
    // Debugging off: no console text, but the DWarn is alerted.
    EXPECT_EQ(out.find("plain 42"), std::string::npos);
    EXPECT_NE(out.find("Error Message =Internal Error : \"dbgtools_test.cpp\", line " + std::to_string(line) +
                       "\nQuorvex version 8.2\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(DbgDWarnsLogged(), 1);
    EXPECT_EQ(DbgDPrintfsLogged(), 1);
}

TEST_F(DbgTest, LimitsStopLoggingButNotAlerting) {
    // Both limits lie below the five reports of each kind made in the loop, so each one is crossed
    // during the run.
    int32 maxWarns = 3, maxPrints = 2;
    SetPref(kCfgInt32, "MaxDWarnsLogged", &maxWarns);
    SetPref(kCfgInt32, "MaxDPrintfsLogged", &maxPrints);
    Start(true, true);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 5; ++i) {
        DWarn("warning %d", i);
        DPrintf("print %d", i);
    }
    std::string out = testing::internal::GetCapturedStdout();
    std::string log = CurLog();
    for (int i = 0; i < 5; ++i) {
        // Warnings 0 to 2 and prints 0 and 1 are logged once each, and the later ones not at all.
        // The two limits count separately, although the calls alternate.
        EXPECT_EQ(Occurrences(log, "DWarn: warning " + std::to_string(i) + "\n"), i < 3 ? 1 : 0) << i;
        EXPECT_EQ(Occurrences(log, "\nprint " + std::to_string(i) + "\n"), i < 2 ? 1 : 0) << i;
    }
    // The limit applies to the log alone: the five warnings are alerted, including 3 and 4, which
    // were not logged.
    EXPECT_EQ(Occurrences(out, "Error Message =Internal Error"), 5);
    // The counters stop at the limits, because they count entries written and not reports made.
    EXPECT_EQ(DbgDWarnsLogged(), 3);
    EXPECT_EQ(DbgDPrintfsLogged(), 2);
}

TEST_F(DbgTest, SkipListsMatchAnywhereIgnoringCase) {
    // The first list filters the log, for DWarn and DPrintf alike, and the second filters alerts.
    // The entry "zzz" matches nothing and shows that one matching entry is enough.
    SetList("DebugLogSkipList", "noisy;zzz");
    SetList("DebugDlgSkipList", "QUIET");
    Start();
    testing::internal::CaptureStdout();
    DWarn("A NoIsY thing");
    DWarn("a quiet thing");
    DPrintf("noisy print");
    DPrintf("kept print");
    std::string out = testing::internal::GetCapturedStdout();
    std::string log = CurLog();
    EXPECT_EQ(log.find("NoIsY"), std::string::npos);
    EXPECT_EQ(log.find("noisy print"), std::string::npos);
    // A match in the dialog list alone leaves the log entry in place.
    EXPECT_NE(log.find("DWarn: a quiet thing"), std::string::npos);
    EXPECT_NE(log.find("kept print"), std::string::npos);
    EXPECT_EQ(Occurrences(out, "Error Message ="), 1); // the noisy one; the quiet one is not alerted
}

TEST_F(DbgTest, RepeatedAlertsOnlyWhenAllowed) {
    // With repeats off, the first "same text" is alerted, the second is suppressed, and "same
    // other" is alerted again because its text differs. This gives 2 of 3, although the three come
    // from the same source line.
    Start();
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; ++i)
        DWarn("same %s", i < 2 ? "text" : "other");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Occurrences(out, "Error Message ="), 2);
    Stop();
    // The same text three times now gives three alerts, since the second argument allows repeats.
    Start(true, true);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; ++i)
        DWarn("same %s", "text");
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Occurrences(out, "Error Message ="), 3);
}

TEST_F(DbgTest, SecondStartRotatesTheLogs) {
    // Planted as a leftover of an older run. The first start must remove it, and the second must
    // move the first run's log to this name.
    qxtest::WriteFile(mRoot.Host("C/temp/qxengine_8.2__log.txt"), "two runs ago\n");
    Start();
    DPrintf("first run");
    Stop();
    EXPECT_EQ(PrevLog(), ""); // removed at the start; there was no current log to take its place
    Start();
    DPrintf("second run");
    EXPECT_NE(PrevLog().find("first run"), std::string::npos);
    EXPECT_EQ(PrevLog().find("two runs ago"), std::string::npos);
    EXPECT_EQ(CurLog().find("first run"), std::string::npos);
    EXPECT_NE(CurLog().find("second run"), std::string::npos);
    EXPECT_STREQ(DbgPreviousLogName(), "C:\\temp\\qxengine_8.2__log.txt");

    // GetLogFilePath fills a path that the caller made and has to destroy. It names the previous
    // run's log, not the one now being written.
    Path p = FEmptyPath(nullptr);
    ASSERT_EQ(GetLogFilePath(p), kMgErrNone);
    LStrHandle text = nullptr;
    ASSERT_EQ(FPathToDSString(p, &text), kMgErrNone);
    // The string handle carries a count and no terminator, so the length is passed explicitly.
    std::string s(reinterpret_cast<const char*>((*text)->str), size_t((*text)->cnt));
    // Only the end is compared, which leaves the form of the folder part open.
    EXPECT_EQ(s.substr(s.size() - std::string("qxengine_8.2__log.txt").size()), "qxengine_8.2__log.txt");
    DSDisposeHandle(reinterpret_cast<UHandle>(text));
    FDestroyPath(&p);
    EXPECT_EQ(GetLogFilePath(nullptr), kMgErrArg);
}

TEST_F(DbgTest, ConsoleMirrorAndDBPrintf) {
    Start();
    // Console text needs debugging on. The mirror is enabled separately, before the first print
    // that it is expected to keep.
    DbgSetDebugging(true);
    ASSERT_NE(DbgGetMirror(), nullptr);
    DbgGetMirror()->SetEnabled(true);
    testing::internal::CaptureStdout();
    DPrintf("to console %d", 1);
    // DBPrintf returns the console count after its own print, so it is compared with the count
    // taken just before. With debugging off it returns 0.
    int32 before = DbgConsoleCount();
    EXPECT_EQ(DBPrintf("db %s", "printf"), before + 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("to console 1\n"), std::string::npos);
    EXPECT_NE(out.find("db printf\n"), std::string::npos);
    LStrHandle mirror = DbgGetMirror()->Handle();
    std::string kept(reinterpret_cast<const char*>((*mirror)->str), size_t((*mirror)->cnt));
    // The mirror holds exactly the two texts in the order of the calls, whether they came from
    // DPrintf or DBPrintf.
    EXPECT_EQ(kept, "to console 1\ndb printf\n");
    DbgSetDebugging(false);
    EXPECT_EQ(DBPrintf("quiet"), 0);
}

TEST_F(DbgTest, DBSPrintfUsesABufferPerThread) {
    DbgSetDebugging(true);
    const char* mine = DBSPrintf("main %d", 1);
    std::string theirs;
    // The result is copied into a string inside the thread, because the buffer belongs to that
    // thread and must not be read after it ended. The pointer in mine must still show the main
    // thread's text afterwards.
    std::thread t([&] { theirs = DBSPrintf("other %d", 2); });
    t.join();
    EXPECT_STREQ(mine, "main 1");
    EXPECT_EQ(theirs, "other 2");
    DbgSetDebugging(false);
    // With debugging off the answer is an empty string and not null, so a caller can print it
    // without a check.
    EXPECT_STREQ(DBSPrintf("off"), "");
}

TEST_F(DbgTest, TraceLinesAreBounded) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(DBTrace("f.c", 3, "off"), 0); // debugging off: nothing
    DbgSetDebugging(true);
    DBTrace("f.c", 3, "traced");
    // Without a file name the line consists of the message alone, with no position or severity
    // mark.
    DBWarn(nullptr, 4, "bare");
    DBError("g.c", 5, "bad");
    const std::string longMessage(5000, 'm');
    DBTrace("h.c", 6, longMessage.c_str());
    const std::string longFile(5000, 'f');
    DBWarn(longFile.c_str(), 7, "x");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("off"), std::string::npos);
    EXPECT_NE(out.find("f.c(3) :I: traced\n"), std::string::npos);
    EXPECT_NE(out.find("\nbare\n"), std::string::npos);
    // DBError prints two lines: a DevAssert line with the quoted file, then the usual trace line
    // marked :E:.
    EXPECT_NE(out.find("DevAssert \"g.c\" line 5: bad\ng.c(5) :E: bad\n"), std::string::npos) << out;
    // The limit of 4096 covers the whole line. The prefix "h.c(6) :I: " takes 11 characters, which
    // leaves 4085 for the message.
    EXPECT_NE(out.find("h.c(6) :I: " + std::string(4096 - 11, 'm') + "\n"), std::string::npos);
    EXPECT_NE(out.find("Message exceeds max length of message string."), std::string::npos);
    // A file name that is too long uses up the 4096 characters by itself, so nothing of the
    // position or the message is left.
    EXPECT_NE(out.find(std::string(4096, 'f') + "\n"), std::string::npos);
}

TEST_F(DbgTest, DumpToScreenRefusesOverlongText) {
    testing::internal::CaptureStdout();
    // The limit is inclusive: 4096 characters are printed, while 4097 are refused as a whole and
    // replaced by the error text instead of being cut. Debugging is off here, so this output does
    // not depend on it.
    _DumpToScreen(std::string(4096, 'a').c_str());
    _DumpToScreen(std::string(4097, 'b').c_str());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(std::string(4096, 'a') + "\n"), std::string::npos);
    EXPECT_EQ(out.find("bbbb"), std::string::npos);
    EXPECT_NE(out.find("Error in _DumpToScreen.  debug message too long - unable to print"), std::string::npos);
}

TEST_F(DbgTest, FailureReportsWriteTheFailureLog) {
    Start();
    qxtest::ReportCapture capture;
    testing::internal::CaptureStdout();
    // Error code 0 means no failure: the call returns 0 and prints nothing, although a text was
    // passed. The next call, with code 7, returns 1.
    EXPECT_EQ(DBMgErr("src\\mod.cpp", 12, 0, "nothing", "rcs"), 0);
    std::string quiet = testing::internal::GetCapturedStdout();
    EXPECT_EQ(quiet, "");
    testing::internal::CaptureStdout();
    EXPECT_EQ(DBMgErr("src\\mod.cpp", 12, 7, "lost", "v1.2"), 1);
    // The two sites use different separators, a backslash above and slashes here. Both are reduced
    // to the bare file name in the output.
    EXPECT_EQ(DBAssert("a/b/asserting.cpp", 99, "cond", nullptr), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Occurrences(out, "\n\n Quorvex RT engine is Shutting down due to internal error: \n"), 2);
    EXPECT_NE(out.find("Error Message =Error #7: lost \"mod.cpp\" line 12\n\nFor assistance"), std::string::npos);
    EXPECT_NE(out.find(" Internal State for Application thread ID: "), std::string::npos);
    EXPECT_EQ(capture.Count("StopHere: ", kDbgPrintf), 2); // InternalDebugging on: execution goes on
    std::string log = FailureLog();
    EXPECT_EQ(Occurrences(log, "####\n#Date: "), 2);
    EXPECT_NE(log.find("#Desc: Error #7: lost \"mod.cpp\" line 12\n"), std::string::npos);
    EXPECT_NE(log.find("#RCS: v1.2\n"), std::string::npos);
    EXPECT_NE(log.find("#Desc: Failure cond: \"asserting.cpp\" line 99\n"), std::string::npos);
    EXPECT_NE(log.find("#RCS: unspecified\n"), std::string::npos);
    // At least four stack lines over the two entries. The exact number is left open for the reason
    // given in the DWarn log test.
    EXPECT_GE(Occurrences(log, " - <unknown> + 0\n"), 4);
}

TEST_F(DbgTest, FailureLogIsCapped) {
    // The log starts at its maximum size. The next report must leave it below 100000 bytes and
    // still holding the new entry.
    qxtest::WriteFile(mRoot.Host("C/temp/Quorvex_Failure_Log.txt"), std::string(kFailureLogMaxBytes, 'o'));
    testing::internal::CaptureStdout();
    DBFail("f.cpp", 1, "capped");
    testing::internal::GetCapturedStdout();
    std::string log = FailureLog();
    EXPECT_LT(log.size(), 100000u);
    EXPECT_NE(log.find("#Desc: Failure capped"), std::string::npos);
    testing::internal::CaptureStdout();
    // With room in the log again, the second report is added behind the first instead of replacing
    // it.
    DBFail("f.cpp", 2, "appended");
    testing::internal::GetCapturedStdout();
    log = FailureLog();
    EXPECT_NE(log.find("capped"), std::string::npos);
    EXPECT_NE(log.find("appended"), std::string::npos);
}

TEST_F(DbgTest, WriteFailureLogToReports) {
    qxtest::ReportCapture capture;
    uChar text[] = "\x04"
                   "oops";
    testing::internal::CaptureStdout();
    // The description is a length-prefixed string, and the null argument is shown as
    // "unspecified". Called with false, the entry must arrive as DPrintf reports, which the
    // capture then counts.
    WriteFailureLog(text, nullptr, false);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(capture.Count("#Desc: oops", kDbgPrintf), 1);
    EXPECT_EQ(capture.Count("#RCS: unspecified", kDbgPrintf), 1);
}

TEST_F(DbgTest, ReportsRaisedWhileEmittingAreDropped) {
    // The hook runs while this thread emits a report; whatever it raises is
    // dropped instead of waiting on the debug lock the thread holds.
    static std::atomic<int> calls{0};
    calls = 0;
    DbgSetDebugging(true);
    static constexpr DbgReportSeams kNesting = {[](int32, const char*, int32, const char*, void*) {
                                                    ++calls;
                                                    DWarn("nested %d", 1);
                                                    DBPrintf("nested printf");
                                                    DBTrace("n.c", 1, "nested trace");
                                                },
                                                nullptr};
    std::string out;
    {
        qxtest::SeamScope<DbgReportSeams> reports(gDbgReportSeams, &kNesting);
        testing::internal::CaptureStdout();
        DPrintf("outer");
        out = testing::internal::GetCapturedStdout();
    }
    // A single call proves that the nested DWarn did not enter the hook again. The outer print
    // still reaches the console.
    EXPECT_EQ(calls, 1);
    EXPECT_NE(out.find("outer\n"), std::string::npos);
    EXPECT_EQ(out.find("nested"), std::string::npos);
}

TEST_F(DbgTest, ConcurrentReportersKeepEveryLogEntryWhole) {
    // Alerts are off, so 80 warnings and 80 prints go to the log only. The default logging limits
    // must allow that many of each.
    Start(false);
    constexpr int kThreads = 4, kEach = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                DWarn("thread %d warning %d", t, i);
                DPrintf("thread %d print %d", t, i);
            }
        });
    for (auto& th : threads)
        th.join();
    std::string log = CurLog();
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i) {
            std::string id = "thread " + std::to_string(t);
            // Message and start of the stack are matched as one piece, so an entry of another
            // thread written in between would break the match. The newline behind the number keeps
            // warning 1 from matching 10 to 19.
            EXPECT_EQ(Occurrences(log, "DWarn: " + id + " warning " + std::to_string(i) + "\n\n0x"), 1);
            EXPECT_EQ(Occurrences(log, "\n" + id + " print " + std::to_string(i) + "\n"), 1);
        }
    EXPECT_EQ(DbgDWarnsLogged(), kThreads * kEach);
}

// A taker of reports removed while other threads report is never called
// again once its removal returned: a report that already took it has ended,
// and a later one takes the next table. Each taker is freed right after its
// removal (a late call would read freed memory, which the sanitizer reports)
// after the reporters finished more reports, so a late call would be counted.
TEST_F(DbgTest, ARemovedReportTakerIsNeverCalledAfterItsRemovalReturned) {
    Start(false);
    struct Taker {
        std::atomic<int> calls{0};
        std::atomic<bool> removed{false};
        std::atomic<int> late{0};
        static void Take(int32, const char*, int32, const char*, void* user) {
            auto* self = static_cast<Taker*>(user);
            // Tested before the call is counted. The flag is set only after the removal returned,
            // so a call that sees it set came too late.
            if (self->removed) ++self->late;
            ++self->calls;
        }
    };
    constexpr int kReporters = 3, kRounds = 200;
    // Between rounds nothing takes the reports and they cost next to nothing:
    // the reporters run until told to stop, bounded by a deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::atomic<bool> stop{false};
    std::atomic<int> reported{0};
    std::vector<std::thread> reporters;
    for (int t = 0; t < kReporters; ++t)
        reporters.emplace_back([&, t] {
            // The mask sends i from 16777215 back to 0, so the counter cannot overflow however
            // long the loop runs.
            for (int i = 0; !stop && std::chrono::steady_clock::now() < deadline; i = (i + 1) & 0xFFFFFF) {
                DPrintf("reporter %d report %d", t, i);
                ++reported;
            }
        });
    for (int round = 0; round < kRounds; ++round) {
        // Taker and table are declared outside the inner block, so both outlive the scope that
        // installs them.
        auto* taker = new Taker;
        const DbgReportSeams table = {&Taker::Take, taker};
        {
            qxtest::SeamScope<DbgReportSeams> scope(gDbgReportSeams, &table);
            // Waiting for one call makes sure that reports were really reaching this taker before
            // it is removed.
            ASSERT_TRUE(qxtest::WaitUntil([&] { return taker->calls > 0; }, 10000)) << round;
        }
        taker->removed = true;
        const int seen = reported;
        // Six more finished reports. When the count is read, each of the three reporters can be
        // inside at most one report, so at least three of the six began after the removal.
        ASSERT_TRUE(qxtest::WaitUntil([&] { return reported >= seen + 2 * kReporters; }, 10000)) << round;
        EXPECT_EQ(taker->late, 0) << round;
        delete taker;
    }
    stop = true;
    for (auto& th : reporters)
        th.join();
}

using DbgDeathTest = DbgTest;

// GoogleTest runs suites whose names end in DeathTest before the others, which is why the fixture
// gets a second name for the tests from here on.
TEST_F(DbgDeathTest, DAbortLogsAndExitsWithCodeOne) {
    Start();
    // The statement runs in a child process. The parent lives on and reads the log file that the
    // child left behind, and the empty pattern accepts any error output.
    EXPECT_EXIT(DAbort("fatal %d", 3), testing::ExitedWithCode(1), "");
    std::string log = CurLog();
    EXPECT_NE(log.find(" : DAbort: fatal 3\n\n0x"), std::string::npos) << log;
}

TEST_F(DbgDeathTest, DAbortEndsWhileOtherThreadsReport) {
    Start(false);
    EXPECT_EXIT(
        {
            std::atomic<bool> started{false};
            std::thread noisy([&] {
                for (int i = 0; i < 1000000; ++i) {
                    DWarn("busy %d", i);
                    // Set after the first warning has returned, so DAbort is called while the
                    // other thread is in the middle of its reports. The loop is finite, so the
                    // child ends even when DAbort does not.
                    started = true;
                }
            });
            while (!started)
                std::this_thread::yield();
            DAbort("stop now");
            noisy.join();
        },
        testing::ExitedWithCode(1), "");
    EXPECT_NE(CurLog().find("DAbort: stop now"), std::string::npos);
}

TEST_F(DbgDeathTest, DAbortRaisedWhileEmittingStillExits) {
    // Raised from inside the emission of another report, where ordinary reports are dropped.
    // DAbort must not be dropped with them: the process still has to end with code 1.
    static constexpr DbgReportSeams kAborting = {
        [](int32, const char*, int32, const char*, void*) { DAbort("from inside"); }, nullptr};
    EXPECT_EXIT(
        {
            qxtest::SeamScope<DbgReportSeams> reports(gDbgReportSeams, &kAborting);
            DPrintf("outer");
        },
        testing::ExitedWithCode(1), "");
}

TEST_F(DbgDeathTest, InternalErrorExitsWithoutInternalDebugging) {
    Start();
    // This switch decides whether DBAssert comes back. With it on, the failure report test above
    // gets 0 and runs on; with it off the process exits, after the failure log has been written.
    DbgSetInternalDebugging(false);
    EXPECT_EXIT(DBAssert("x.cpp", 1, "broken", "r"), testing::ExitedWithCode(1), "");
    EXPECT_NE(FailureLog().find("#Desc: Failure broken"), std::string::npos);
}

} // namespace
