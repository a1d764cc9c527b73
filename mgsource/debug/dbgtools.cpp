// Debug reports and failure logs. Owns the "debugging" switch, the report
// settings (switches, limits, skip lists, the shown list), the current debug
// log and its rotation, the mirror sink, the console count and the report
// hook; writes failure logs and the thread dump.
//
// Calls the printf engine (every text), the string outputs (log files), the
// call-stack capture, the preference reader (through a settable reader,
// CfgRead by default), the kernel stand-in (TMPDIR, files, debugger break)
// and the thread manager only to learn whether it runs.
//
// Locking. One debug lock serialises the emission of reports, DBPrintf and
// trace lines, and with it the log file, the counters, the lists and the
// console. It is a plain process-wide mutex rather than a ThMutex: the
// memory and thread managers report before they have started and while
// holding their own locks, and ThMutexAcquire itself reports a bad tag, so
// the debug lock must neither need them nor report. A thread that raises a
// report while it is already emitting one (logging, capturing the stack,
// formatting) has it dropped: the per-thread owner flags say so, and they
// work before the thread manager knows the thread. Switches and counters are
// atomics so that the early-out tests may read them without the lock.
//
// Invariants:
//  1. Every text is formatted with bounds: messages, composed lines and
//     alert texts are short strings (255), console texts at most 4096.
//  2. A DAbort keeps the debug lock until the process ends, so no other
//     thread writes the log or the console after the abort began.
//  3. The counters never decrease: once a limit is reached no report of
//     that kind is logged for the rest of the run.

#include "mgsource/debug/dbgtools.h"
#include "mgsource/debug/dbgwanted.h"

#include "mgsource/debug/dbgreportseams.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "mgsource/debug/qxexcept.h"
#include "mgsource/files/filemgr.h"
#include "mgsource/files/pathmgr.h"
#include "mgsource/memory/memory.h"
#include "mgsource/settings/config.h"
#include "mgsource/text/StringClasses.h"
#include "mgsource/text/StringOutput.h"
#include "mgsource/text/sprintf.h"
#include "mgsource/text/support.h"
#include "mgsource/threads/thread.h"
#include "mgsource/time/timemgr.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "platform/files.h"
#include "platform/sysinfo.h"
#include "platform/threads.h"
#include "qxapi/window.h"

namespace {

constexpr int32 kConsoleMax = 4096;
constexpr int32 kTraceBufferSize = 4097;
constexpr const char kFailureLogName[] = "Quorvex_Failure_Log";
constexpr const char kCurLogFormat[] = "%s_%s_%p_cur.txt";
constexpr const char kPrevLogFormat[] = "%s_%s_%p_log.txt";
constexpr const char kTooLongText[] =
    "***\n***\n***\nError in _DumpToScreen.  debug message too long - unable to print\n***\n***\n";
constexpr const char kAlertFormat[] =
    "Internal Error %s: \"%s\", line %ld\nQuorvex version %p\nFor assistance in resolving this problem, please exit "
    "and relaunch Quorvex, or contact Kelquin.";
// The maker's support address closes the failure texts.
constexpr const char kSupportAddress[] = "https://www.kelquin.com/support";
constexpr const char kAbortNotice[] = "\n\n Quorvex RT engine is Shutting down due to internal error: ";

// A list of short strings whose containment test is a case-insensitive
// find of any entry anywhere in a line.
class DbgSkipList {
public:
    void Add(ConstPStr s) { mItems.emplace_back(reinterpret_cast<const char*>(s), size_t(s[0]) + 1); }
    bool Contains(ConstPStr line) const {
        for (const auto& item : mItems)
            if (PStrCaseFind(line, 0, reinterpret_cast<ConstPStr>(item.data())) >= 0) return true;
        return false;
    }
    size_t Size() const { return mItems.size(); }

private:
    std::vector<std::string> mItems; // each a length byte and the bytes
};

struct DbgSettings {
    std::atomic<int32> dwarnDialog{0};
    std::atomic<int32> dwarnDialogMultiple{0};
    std::atomic<int32> dwarnLogging{0};
    std::atomic<int32> dprintfLogging{0};
    std::atomic<FileStringOutput*> log{nullptr};
    DbgSkipList* dialogSkip = nullptr;
    DbgSkipList* shown = nullptr;
    DbgSkipList* logSkip = nullptr;
    std::atomic<int32> dwarnsLogged{0};
    std::atomic<int32> dprintfsLogged{0};
    std::atomic<int32> maxDWarns{100};
    std::atomic<int32> maxDPrintfs{10000};
    uChar version[256] = {0};
};

std::mutex gDebugLock;
DbgSettings gSettings;
std::atomic<int32> gDebugging{0};
std::atomic<int32> gExiting{0};
std::atomic<int32> gInternalDebugging{1};
std::atomic<int32> gConsoleCount{0};
LStrOutput* gMirror = nullptr;
bool gInitialised = false;
// Notices given before the debug log is open (the preference file is read
// before it is): written to the log when it opens. Guarded by gDebugLock.
constexpr size_t kMaxEarlyNotices = 64;
std::vector<std::string>* gEarlyNotices = nullptr;
char gLaunchName[260] = "";
char gCurLogName[LogFileName::kSize] = "";
char gPrevLogName[LogFileName::kSize] = "";
char gPrintfBuffer[kConsoleMax + 1];

// The report owner and printf owner of the calling thread.
thread_local bool tReportOwner = false;
thread_local bool tPrintfOwner = false;
thread_local bool tReadingPref = false;
// DBSPrintf's text: one buffer per thread, so callers never see another
// thread's text.
thread_local char tSPrintfBuffer[kConsoleMax + 1];

// While a thread emits (a report, a DBPrintf or a trace line) it owns both
// markers: whatever it raises meanwhile is dropped instead of waiting on the
// debug lock it holds.
class Emitting {
public:
    Emitting() : mReport(tReportOwner), mPrintf(tPrintfOwner) { tReportOwner = tPrintfOwner = true; }
    ~Emitting() {
        tReportOwner = mReport;
        tPrintfOwner = mPrintf;
    }
    Emitting(const Emitting&) = delete;
    Emitting& operator=(const Emitting&) = delete;

private:
    bool mReport, mPrintf;
};

const char* SeverityName(int32 severity) {
    switch (severity) {
    case kDbgPrintf:
        return "DPrintf";
    case kDbgWarn:
        return "DWarn";
    case kDbgAbort:
        return "DAbort";
    default:
        return "Unknown";
    }
}

// The source file name without its folders (either separator).
const char* BaseName(const char* file) {
    if (!file) return "";
    const char* base = file;
    for (const char* p = file; *p; ++p)
        if (*p == '\\' || *p == '/') base = p + 1;
    return base;
}

void PToC(ConstPStr p, char* out) {
    std::memcpy(out, p + 1, p[0]);
    out[p[0]] = 0;
}

// Formats into a PStr (255 at most).
void VFormatP(uChar* out, const char* format, va_list args) {
    int32 n = 0;
    if (format) n = SPrintfv(reinterpret_cast<CStr>(out + 1), 255, format, int32(std::strlen(format)), args);
    out[0] = uChar(n < 0 ? 0 : n > 255 ? 255 : n);
}

void FormatP(uChar* out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    VFormatP(out, format, args);
    va_end(args);
}

MgErr ReadPref(int32 kind, const char* key, void* value) {
    // A preference read may itself report; such a report must not read
    // preferences again.
    if (tReadingPref) return kMgErrPrefMissing;
    tReadingPref = true;
    MgErr err = CfgRead(kind, key, value);
    tReadingPref = false;
    return err;
}

// The launch name and the version text are read by failure logs on any
// thread, without the debug lock; their own small lock keeps the copies whole.
std::mutex gNameLock;

void LaunchName(char* out, size_t size) {
    std::lock_guard lock(gNameLock);
    if (!gLaunchName[0]) {
        // The program's file name without its folder and its extension.
        char module[260] = "";
        pl::DWORD n = pl::GetModuleFileNameA(nullptr, module, sizeof module);
        if (n > 4 && n < sizeof module) {
            module[n - 4] = 0;
            std::snprintf(gLaunchName, sizeof gLaunchName, "%s", BaseName(module));
        }
    }
    std::snprintf(out, size, "%s", gLaunchName);
}

void VersionText(char* out) {
    std::lock_guard lock(gNameLock);
    PToC(gSettings.version, out);
}

void VersionPStr(uChar* out) {
    std::lock_guard lock(gNameLock);
    std::memcpy(out, gSettings.version, size_t(gSettings.version[0]) + 1);
}

// One report in progress; the site text and composed line are built at most
// once, on first use.
struct DbgMessage {
    uChar message[256] = {0};
    uChar composed[256] = {0};
    uChar unused[256] = {0};
    uChar site[256] = {0};
    const char* file;
    const char* module;
    int32 line;
    int32 severity;
    bool haveSite = false;
    bool haveComposed = false;

    DbgMessage(const DbgPrintfSite& s)
        : file(s.file ? s.file : ""), module(s.module ? s.module : ""), line(s.line), severity(s.severity) {}
    ConstPStr Site() {
        if (!haveSite) FormatP(site, "%s(%d)", file, int(line));
        haveSite = true;
        return site;
    }
    ConstPStr Composed() {
        if (!haveComposed) FormatP(composed, "%p : %s: %p", Site(), SeverityName(severity), message);
        haveComposed = true;
        return composed;
    }
};

// The log and alert tests; with a message the lists are consulted too.
bool LogTest(int32 severity, DbgMessage* m) {
    if (severity == kDbgAbort) return true;
    if (severity == kDbgPrintf) {
        if (!gSettings.dprintfLogging || gSettings.dprintfsLogged >= gSettings.maxDPrintfs) return false;
    } else if (severity == kDbgWarn) {
        if (!gSettings.dwarnLogging || gSettings.dwarnsLogged >= gSettings.maxDWarns) return false;
    } else {
        return false;
    }
    return !m || !gSettings.logSkip || !gSettings.logSkip->Contains(m->Composed());
}

bool AlertTest(int32 severity, DbgMessage* m) {
    if (severity == kDbgAbort) return true;
    if (severity != kDbgWarn || !gSettings.dwarnDialog) return false;
    if (!m) return true;
    if (gSettings.dialogSkip && gSettings.dialogSkip->Contains(m->Composed())) return false;
    return gSettings.dwarnDialogMultiple || !gSettings.shown || !gSettings.shown->Contains(m->Composed());
}

void Alert(ConstPStr text, int32 mayContinue) {
    char c[256];
    PToC(text, c);
    std::fprintf(stdout, "Error Message =%s\n", c);
    std::fflush(stdout);
    if (mayContinue == 0) pl::DebugBreak();
}

void LogStep(DbgMessage& m) {
    FileStringOutput* log = gSettings.log.load();
    if (!log || !LogTest(m.severity, &m)) return;
    if (m.severity == kDbgWarn || m.severity == kDbgAbort) {
        log->Printf("\n%p\n%s\n", m.Composed(), m.module);
        DbgCallStack stack;
        stack.Capture(3);
        WriteCallStack(stack, log);
        ++gSettings.dwarnsLogged;
    } else {
        log->Printf("%p\n", m.message);
        ++gSettings.dprintfsLogged;
    }
    log->Flush();
}

void ConsoleStep(DbgMessage& m) {
    if (!gDebugging) return;
    char text[256];
    PToC(m.severity == kDbgPrintf ? m.message : m.Composed(), text);
    if (gMirror) gMirror->Printf("%s\n", text);
    _DumpToScreen(text);
    ++gConsoleCount;
}

void AlertStep(DbgMessage& m) {
    if (!AlertTest(m.severity, &m)) return;
    uChar text[256], version[256];
    VersionPStr(version);
    FormatP(text, kAlertFormat, "", BaseName(m.file), long(m.line), version);
    Alert(text, 1);
    if (m.severity == kDbgWarn && gSettings.shown && !gSettings.shown->Contains(m.Composed()))
        gSettings.shown->Add(m.Composed());
}

void LoadSkipList(const char* key, DbgSkipList** out) {
    auto* list = new (std::nothrow) DbgSkipList;
    if (!list) return;
    CPStrHandle h = nullptr;
    if (ReadPref(kCfgStrList, key, &h) == kMgErrNone && h && *h) {
        int32 count = (*h)->cnt;
        int32 size = AZGetHandleSize(reinterpret_cast<UHandle>(h));
        // Walk the list within the block's real size.
        int32 at = 4;
        for (int32 i = 0; i < count && at < size; ++i) {
            const uChar* s = reinterpret_cast<const uChar*>(*h) + at;
            if (at + 1 + s[0] > size) break;
            if (s[0] > 0) list->Add(s);
            at += 1 + s[0];
        }
    }
    if (h) AZDisposeHandle(reinterpret_cast<UHandle>(h));
    *out = list;
}

// The two log names "<launch>_<version>__cur.txt" and "..._log.txt".
void BuildLogNames(char* cur, char* prev, int32 size) {
    char version[256], launch[260];
    VersionText(version);
    LaunchName(launch, sizeof launch);
    const uChar empty[1] = {0};
    int32 n = SNPrintf(cur, size - 1, kCurLogFormat, launch, version, empty);
    cur[n < 0 ? 0 : n] = 0;
    n = SNPrintf(prev, size - 1, kPrevLogFormat, launch, version, empty);
    prev[n < 0 ? 0 : n] = 0;
}

// Drive path of a name in the temporary folder; false when it cannot be built.
bool TempFilePath(const char* name, bool addExtension, char* out) {
    try {
        LogFileName* full = NewLogFileName(kLogInTempDir, name, addExtension);
        if (!full) return false;
        std::snprintf(out, LogFileName::kSize, "%s", full->Name());
        delete full;
        return true;
    } catch (...) {
        QXExcept e;
        QXExceptFromCurrent(e);
        return false;
    }
}

bool TempFolderExists() {
    char tmp[LogFileName::kSize];
    pl::DWORD n = pl::GetEnvironmentVariableA("TMPDIR", tmp, sizeof tmp);
    if (n == 0 || n >= sizeof tmp) return false;
    pl::DWORD attrs = pl::GetFileAttributesA(tmp);
    return attrs != pl::INVALID_FILE_ATTRIBUTES && (attrs & pl::FILE_ATTRIBUTE_DIRECTORY);
}

void LoadSettings() {
    // A start is a new run: counters and limits begin afresh.
    gSettings.dwarnsLogged = 0;
    gSettings.dprintfsLogged = 0;
    gSettings.maxDWarns = 100;
    gSettings.maxDPrintfs = 10000;
    char curName[LogFileName::kSize], prevName[LogFileName::kSize];
    BuildLogNames(curName, prevName, LogFileName::kSize);
    bool haveCur = TempFilePath(curName, false, gCurLogName);
    bool havePrev = TempFilePath(prevName, false, gPrevLogName);
    // Rotation: the current log of the last run becomes the previous log.
    if (haveCur && havePrev && TempFolderExists()) {
        if (pl::GetFileAttributesA(gPrevLogName) != pl::INVALID_FILE_ATTRIBUTES) pl::DeleteFileA(gPrevLogName);
        if (pl::GetFileAttributesA(gCurLogName) != pl::INVALID_FILE_ATTRIBUTES)
            pl::MoveFileA(gCurLogName, gPrevLogName);
    }
    if (haveCur) {
        LogFileName* name = nullptr;
        try {
            name = NewLogFileName(kLogAsGiven, gCurLogName, false);
        } catch (...) {
            QXExcept e;
            QXExceptFromCurrent(e);
        }
        FileStringOutput* log = name ? NewFileStringOutput(name) : nullptr;
        delete name;
        if (log) {
            log->Open(0);
            if (log->IsOpen()) {
                WriteFailureLogHeader(log, nullptr, nullptr);
                log->Printf("\n\n");
                if (gEarlyNotices)
                    for (const std::string& n : *gEarlyNotices)
                        log->Printf("%s\n", n.c_str());
                log->Flush();
                gSettings.log = log;
            } else {
                delete log;
            }
        }
    }
    LoadSkipList("DebugDlgSkipList", &gSettings.dialogSkip);
    LoadSkipList("DebugLogSkipList", &gSettings.logSkip);
    int32 value = 0;
    if (ReadPref(kCfgInt32, "MaxDWarnsLogged", &value) == kMgErrNone) gSettings.maxDWarns = value;
    if (ReadPref(kCfgInt32, "MaxDPrintfsLogged", &value) == kMgErrNone) gSettings.maxDPrintfs = value;
    gSettings.shown = new (std::nothrow) DbgSkipList;
}

// A trace line "file(line) :" + tag + message, each part cut so that the
// whole fits with its terminator. Returns true when something was cut.
// A file name too long for the buffer is cut like the rest and noted as a cut
// message: the file comes from external code, and a caller's bad argument
// must not end the process with a DAbort.
bool ComposeTrace(char* buf, const char* file, int32 line, const char* tag, const char* message, bool* tagCut) {
    int32 used = 0;
    bool cut = false;
    *tagCut = false;
    auto append = [&](const char* text) {
        int32 n = int32(std::strlen(text));
        int32 room = kTraceBufferSize - 1 - used;
        if (n > room) {
            n = room;
            cut = true;
        }
        std::memcpy(buf + used, text, size_t(n));
        used += n;
    };
    if (!message) message = "";
    if (file && *file) {
        char lineText[16];
        std::snprintf(lineText, sizeof lineText, "(%d) :", int(line));
        append(file);
        append(lineText);
        bool before = cut;
        append(tag);
        *tagCut = !before && cut;
    }
    append(message);
    buf[used] = 0;
    return cut;
}

int32 TraceLine(const char* file, int32 line, const char* tag, const char* message) {
    if (!gDebugging || gExiting) return 0;
    if (tReportOwner) return 0;
    bool cut = false, tagCut = false;
    {
        std::lock_guard lock(gDebugLock);
        if (!gDebugging) return 0;
        Emitting emitting;
        // One trace buffer, used under the lock.
        static char buffer[kTraceBufferSize];
        cut = ComposeTrace(buffer, file, line, tag, message, &tagCut);
        _DumpToScreen(buffer);
        ++gConsoleCount;
    }
    // The notes about a cut text are printed once the lock is free.
    if (tagCut)
        DevAssertSite(__FILE__, __LINE__, "", 0).Printf("%s", "Severity exceeds max length of message string.");
    else if (cut)
        DevAssertSite(__FILE__, __LINE__, "", 0).Printf("%s", "Message exceeds max length of message string.");
    return 0;
}

// The time manager's date text (format 0), a blank and its time text with
// seconds.
void DefaultDateText(uInt32 secs1904, char* buf, int32 size) {
    char date[kTimeTextSize] = "", time[kTimeTextSize] = "";
    DateCStringBuf(secs1904, 0, date);
    TimeCStringBuf(secs1904, 1, time);
    std::snprintf(buf, size_t(size), "%s %s", date, time);
}

void NoReportTaken(int32, const char*, int32, const char*, void*) {}
constexpr DbgReportSeams kDbgReportLeast = {&NoReportTaken, nullptr};
// A report calls the table under the debug lock: once a change has taken and
// released it, no report still runs the old table.
void SettleReports() {
    std::lock_guard lock(gDebugLock);
}
} // namespace

constinit QXSeam<DbgReportSeams> gDbgReportSeams{&kDbgReportLeast, &SettleReports};

// ---- Sites --------------------------------------------------------------

DbgPrintfSite::DbgPrintfSite(const char* f, int32 l, const char* m, int32 s)
    : file(f), line(l), module(m), severity(s) {
    if (severity == kDbgInternal) {
        int32 promote = gInternalDebugging;
        int32 value = 0;
        if (ReadPref(kCfgBool, "promoteDWarnInternals", &value) == kMgErrNone) promote = value;
        severity = promote ? kDbgWarn : kDbgPrintf;
    }
}

void DbgPrintfSite::Printf(const char* format, ...) const {
    va_list args;
    va_start(args, format);
    VPrintf(format, args);
    va_end(args);
}

bool DbgReportWanted(int32 severity) {
    return gDebugging || gDbgReportSeams.Installed() || LogTest(severity, nullptr) || AlertTest(severity, nullptr);
}

void DbgPrintfSite::VPrintf(const char* format, va_list args) const {
    // Nothing wanted: no formatting at all.
    if (!gDebugging && !gDbgReportSeams.Installed() && !LogTest(severity, nullptr) && !AlertTest(severity, nullptr))
        return;
    if (tReportOwner) {
        // Raised while this thread emits a report: dropped, except that a
        // DAbort still ends the process (the thread may hold the lock).
        if (severity == kDbgAbort) DbgAbortExit();
        return;
    }

    DbgMessage m(*this);
    if (format) VFormatP(m.message, format, args);

    std::unique_lock lock(gDebugLock);
    Emitting emitting;
    if (gDbgReportSeams.Installed()) {
        char text[256];
        PToC(m.message, text);
        const DbgReportSeams& taker = gDbgReportSeams.Now();
        taker.report(severity, file, line, text, taker.user);
    }
    LogStep(m);
    ConsoleStep(m);
    AlertStep(m);
    if (severity == kDbgAbort) DbgAbortExit(); // the lock stays held (invariant 2)
}

void DbgPrintfSite::Notice(const char* format, ...) const {
    if (!format || gExiting || tReportOwner) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    StringOutput::FormatInto(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard lock(gDebugLock);
    Emitting emitting;
    const DbgReportSeams& taker = gDbgReportSeams.Now();
    taker.report(severity, file, line, text, taker.user);
    if (FileStringOutput* log = gSettings.log.load()) {
        log->Printf("%s\n", text);
        log->Flush();
    } else if (!gInitialised) {
        if (!gEarlyNotices) gEarlyNotices = new (std::nothrow) std::vector<std::string>;
        if (gEarlyNotices && gEarlyNotices->size() < kMaxEarlyNotices) gEarlyNotices->emplace_back(text);
    }
    if (gMirror) gMirror->Printf("%s\n", text);
    _DumpToScreen(text);
    ++gConsoleCount;
}

DevAssertSite::DevAssertSite(const char* f, int32 l, const char* m, int32 v) : file(f), module(m), line(l), value(v) {}

int32 DevAssertSite::Printf(const char* format, ...) const {
    if (gExiting) return 0;
    uChar message[256];
    va_list args;
    va_start(args, format);
    VFormatP(message, format, args);
    va_end(args);
    DBPrintf("DevAssert \"%s\" line %ld: %p", file ? file : "", long(line), message);
    return 0;
}

// ---- Switches and seams -------------------------------------------------

void DbgSetDebugging(bool on) {
    gDebugging = on ? 1 : 0;
}

bool DbgGetDebugging() {
    return gDebugging != 0;
}

void DbgSetReportSwitches(bool dwarnDialog, bool dwarnDialogMultiple, bool dwarnLogging, bool dprintfLogging) {
    gSettings.dwarnDialog = dwarnDialog;
    gSettings.dwarnDialogMultiple = dwarnDialogMultiple;
    gSettings.dwarnLogging = dwarnLogging;
    gSettings.dprintfLogging = dprintfLogging;
}

void InitDebugReportSettings() {
    struct {
        const char* key;
        int32 value;
    } keys[] = {{"DWarnDialog", 1}, {"DWarnDialogMultiple", 0}, {"DWarnLogging", 1}, {"DPrintfLogging", 0}};
    for (auto& k : keys) {
        int32 v = 0;
        if (ReadPref(kCfgBool, k.key, &v) == kMgErrNone) k.value = v;
    }
    DbgSetReportSwitches(keys[0].value, keys[1].value, keys[2].value, keys[3].value);
}

void DbgSetAppVersion(ConstPStr version) {
    std::lock_guard lock(gNameLock);
    if (version)
        std::memcpy(gSettings.version, version, size_t(version[0]) + 1);
    else
        gSettings.version[0] = 0;
}

void DbgSetLaunchName(const char* name) {
    std::lock_guard lock(gNameLock);
    std::snprintf(gLaunchName, sizeof gLaunchName, "%s", name ? name : "");
}

void DbgSetInternalDebugging(bool on) {
    gInternalDebugging = on ? 1 : 0;
}

bool DbgGetInternalDebugging() {
    return gInternalDebugging != 0;
}

LStrOutput* DbgGetMirror() {
    return gMirror;
}

MgErr DbgUseMirror(DbgMirrorUse use, void* arg) {
    if (!use) return kMgErrArg;
    std::lock_guard lock(gDebugLock);
    Emitting emitting; // a report raised here would wait on the lock held here
    return use(gMirror, arg);
}

int32 DbgDWarnsLogged() {
    return gSettings.dwarnsLogged;
}

int32 DbgDPrintfsLogged() {
    return gSettings.dprintfsLogged;
}

int32 DbgConsoleCount() {
    return gConsoleCount;
}

const char* DbgCurrentLogName() {
    return gCurLogName;
}

const char* DbgPreviousLogName() {
    return gPrevLogName;
}

// ---- Start and end ------------------------------------------------------

MgErr DbgInit() {
    std::lock_guard lock(gDebugLock);
    if (gInitialised) return kMgErrNone;
    Emitting emitting; // reports raised while starting would wait on the lock held here
    int32 on = 0;
    if (ReadPref(kCfgBool, "debugging", &on) == kMgErrNone) gDebugging = on ? 1 : 0;
    LoadSettings();
    delete gEarlyNotices;
    gEarlyNotices = nullptr;
    try {
        gMirror = new LStrOutput;
    } catch (...) {
        QXExcept e;
        QXExceptFromCurrent(e);
        gMirror = nullptr;
    }
    gInitialised = true;
    return kMgErrNone;
}

void DbgLateInit() {}

void DbgExit() {
    std::lock_guard lock(gDebugLock);
    delete gMirror;
    gMirror = nullptr;
}

void DbgCloseLog() {
    std::lock_guard lock(gDebugLock);
    delete gSettings.log.exchange(nullptr);
    delete gSettings.dialogSkip;
    delete gSettings.shown;
    delete gSettings.logSkip;
    gSettings.dialogSkip = gSettings.shown = gSettings.logSkip = nullptr;
    gInitialised = false;
}

void DbgDisposeMessageTexts() {}

// ---- Console ------------------------------------------------------------

void _DumpToScreen(const char* text) {
    if (!text) text = "";
    if (std::strlen(text) > size_t(kConsoleMax)) text = kTooLongText;
    flockfile(stdout);
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    funlockfile(stdout);
}

int32 DBPrintf(const char* format, ...) {
    // Nothing is printed before the thread manager runs.
    if (!format || gExiting || !gDebugging || tPrintfOwner || !ThIsInitialised()) return 0;
    std::lock_guard lock(gDebugLock);
    if (gDebugging) {
        Emitting emitting;
        va_list args;
        va_start(args, format);
        if (gMirror) {
            va_list copy;
            va_copy(copy, args);
            gMirror->VPrintf(format, copy);
            va_end(copy);
            gMirror->Printf("\n");
        }
        StringOutput::FormatInto(gPrintfBuffer, sizeof gPrintfBuffer, format, args);
        va_end(args);
        _DumpToScreen(gPrintfBuffer);
        ++gConsoleCount;
    }
    return gConsoleCount;
}

const char* DBSPrintf(const char* format, ...) {
    if (!format || !gDebugging || tPrintfOwner || !ThIsInitialised()) return "";
    tPrintfOwner = true;
    va_list args;
    va_start(args, format);
    StringOutput::FormatInto(tSPrintfBuffer, sizeof tSPrintfBuffer, format, args);
    va_end(args);
    tPrintfOwner = false;
    return tSPrintfBuffer;
}

// ---- Trace lines --------------------------------------------------------

int32 DBTrace(const char* file, int32 line, const char* message) {
    return TraceLine(file, line, "I: ", message);
}

int32 DBWarn(const char* file, int32 line, const char* message) {
    return TraceLine(file, line, "W: ", message);
}

int32 DBError(const char* file, int32 line, const char* message) {
    if (!gDebugging) return 0;
    DevAssertSite(file, line, "", 1).Printf("%s", message ? message : "");
    return TraceLine(file, line, "E: ", message);
}

// ---- Failure reports ----------------------------------------------------

int32 DBMgErr(const char* file, int32 line, MgErr err, const char* message, const char* rcs) {
    if (err == kMgErrNone) return 0;
    MemReportFailure(0, 7);
    uChar text[256];
    std::string format = std::string("Error #%ld: %s \"%s\" line %ld\n\nFor assistance in resolving this problem, "
                                     "please record the preceding information and navigate to ") +
                         kSupportAddress + ", or contact Kelquin.";
    FormatP(text, format.c_str(), long(err), message ? message : "", BaseName(file), long(line));
    DbgInternalError(text, rcs, true);
    return 1;
}

int32 DBAssert(const char* file, int32 line, const char* message, const char* rcs) {
    uChar text[256];
    std::string format = std::string("Failure %s: \"%s\" line %ld\n\nFor assistance in resolving this problem, please "
                                     "record the preceding information and navigate to ") +
                         kSupportAddress + ", or contact Kelquin.";
    FormatP(text, format.c_str(), message ? message : "", BaseName(file), long(line));
    DbgInternalError(text, rcs, true);
    return 0;
}

MgErr DBFail(const char* file, int32 line, const char* message) {
    DBAssert(file, line, message, "");
    return kMgErrNone;
}

void DbgInternalError(ConstPStr text, const char* rcs, bool toFile) {
    _DumpToScreen(kAbortNotice);
    Alert(text, 0);
    if (toFile) WriteFailureLog(text, rcs, true);
    if (gInternalDebugging)
        StopHere(nullptr);
    else
        DbgAbortExit();
}

int32 StopHere(const char* text) {
    pl::DebugBreak();
    DPrintf("StopHere: %s", text ? text : "");
    return 0;
}

void DbgAbortExit() {
    gExiting = 1;
    // Flush what the log and the console hold, then end at once: exit()
    // would run static destructors and atexit handlers under the feet of
    // threads that are still running.
    if (FileStringOutput* log = gSettings.log.load()) log->Flush();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(1);
}

MgErr GetLogFilePath(Path path) {
    if (!path) return kMgErrArg;
    if (MgErr err = FGetTempDirPath(path)) return err;
    char cur[LogFileName::kSize], prev[LogFileName::kSize];
    BuildLogNames(cur, prev, LogFileName::kSize);
    uChar name[256];
    int32 n = int32(std::strlen(prev));
    if (n > 255) return kMgErrArg;
    name[0] = uChar(n);
    std::memcpy(name + 1, prev, size_t(n));
    return FAppendName(path, name);
}

// ---- Failure logs -------------------------------------------------------

void WriteCallStack(const CallStack& stack, StringOutput* sink) {
    if (!sink) return;
    try {
        StackFrames* frames = stack.GetFrames();
        ResolvedFrameTable* table = nullptr;
        try {
            table = frames->Resolve();
        } catch (...) {
            delete frames;
            throw;
        }
        for (int32 i = 0; i < table->count; ++i)
            sink->Printf("0x%08lx - %s + %lx\n", (unsigned long)table->entries[i].address, table->entries[i].name,
                         (unsigned long)table->entries[i].offset);
        FreeResolvedFrames(table);
        delete frames;
    } catch (...) {
        QXExcept e;
        QXExceptFromCurrent(e);
    }
}

void WriteFailureLogHeader(StringOutput* sink, ConstPStr description, const char* rcs) {
    char date[64] = "";
    DefaultDateText(TimeInSecs(), date, int32(sizeof date));
    sink->Printf("####\n#Date: %s\n", date);
    if (description) sink->Printf("#Desc: %p\n", description);
    if (rcs) sink->Printf("#RCS: %s\n", rcs);
    uChar osName[256] = {0}, osVersion[256] = {0};
    GetOSName(osName);
    GetOSVersionString(osVersion);
    sink->Printf("#OSName: %p\n#OSVers: %p\n", osName, osVersion);
    char version[256], launch[260];
    VersionText(version);
    LaunchName(launch, sizeof launch);
    sink->Printf("#AppName: %s\n#Version: %s\n#AppKind: %s\n", launch, version, "AppLib");
}

void WriteFailureLog(ConstPStr message, const char* rcs, bool toFile) {
    StringOutput* sink = nullptr;
    if (toFile) {
        char path[LogFileName::kSize];
        if (!TempFilePath(kFailureLogName, true, path)) return;
        // The failure log is never rotated; a log that has grown past its
        // limit is started afresh instead of filling the disk.
        int32 mode = 1;
        pl::ResolvedPath resolved;
        if (pl::ResolveDrivePath(path, &resolved) == 0 && resolved.exists && resolved.st.st_size >= kFailureLogMaxBytes)
            mode = 0;
        LogFileName* name = nullptr;
        try {
            name = NewLogFileName(kLogAsGiven, path, false);
        } catch (...) {
            QXExcept e;
            QXExceptFromCurrent(e);
        }
        FileStringOutput* file = name ? NewFileStringOutput(name) : nullptr;
        delete name;
        if (!file) return;
        file->Open(mode);
        if (!file->IsOpen()) {
            delete file;
            return;
        }
        sink = file;
    } else {
        sink = new (std::nothrow) DebugStringOutput;
        if (!sink) return;
    }
    sink->Printf("\n\n");
    WriteFailureLogHeader(sink, message, rcs ? rcs : "unspecified");
    DumpCurrentThreadState();
    DbgCallStack stack;
    stack.Capture(4);
    WriteCallStack(stack, sink);
    delete sink;
}

// ---- Thread dump --------------------------------------------------------

namespace {

// Fields 3 (state) and 22 (start time in clock ticks since boot) of a
// /proc stat line; the name in parentheses may hold blanks.
bool ReadTaskStat(pid_t tid, char* state, unsigned long long* startTicks) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", int(tid));
    std::FILE* f = std::fopen(path, "r");
    if (!f) return false;
    char line[1024];
    bool ok = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!ok) return false;
    const char* p = std::strrchr(line, ')');
    if (!p) return false;
    // After ")": state is field 3, start time field 22.
    int field = 2;
    for (const char* q = p + 1; *q; ++q) {
        if (*q != ' ') continue;
        ++field;
        if (field == 3) *state = q[1];
        if (field == 22) {
            *startTicks = std::strtoull(q + 1, nullptr, 10);
            return true;
        }
    }
    return false;
}

long long BootTime() {
    std::FILE* f = std::fopen("/proc/stat", "r");
    if (!f) return -1;
    char line[256];
    long long boot = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "btime ", 6) == 0) boot = std::atoll(line + 6);
    std::fclose(f);
    return boot;
}

int CountOpenHandles() {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd)
        if (fcntl(fd, F_GETFD) != -1) ++n;
    return n;
}

} // namespace

void DumpCurrentThreadState() {
    // The kernel's id of this thread, asked afresh (a forked child's first
    // thread has a new one).
    pid_t tid = pid_t(syscall(SYS_gettid));
    char state = 'R';
    unsigned long long startTicks = 0;
    if (!ReadTaskStat(tid, &state, &startTicks)) {
        std::printf("Cannot read thread info ");
        std::fflush(stdout);
        return;
    }
    char name[32] = "";
    pthread_getname_np(pthread_self(), name, sizeof name);
    int priority = getpriority(PRIO_PROCESS, id_t(tid));
    uintptr_t stackLow = 0, stackHigh = 0;
    pl::ThreadStackBounds(&stackLow, &stackHigh);
    // Engine threads are the application's; the kernel's own would be system.
    std::printf(" Internal State for %s thread ID: %d, ", "Application", int(tid));
    std::printf(" Name=\"%s\"\n", name[0] ? name : "None");
    std::printf(" %sCurrent Thread, ", "");
    std::printf(" Open Handle Count=%d\n", CountOpenHandles());
    std::printf(" Base Priority=%d, Current Priority=%d\n", priority, priority);
    unsigned flags = (state == 'R') ? 0x1 : (state == 'S' || state == 'D') ? 0x2 : 0;
    std::printf(" State Flags=%X", flags);
    static constexpr struct {
        unsigned bit;
        const char* name;
    } kFlags[] = {{0x1, ", INRUNQ"},    {0x2, ", INSEMWAITQ"}, {0x4, ", INTIMEOUTQ"},
                  {0x8, ", SUSPENDED"}, {0x10, ", TOSUSP"},    {0x20, ", DEAD"},
                  {0x80, ", WAITMULT"}, {0x100, ", WAITALL"},  {0x2000, ", NOFORCEFUNC"}};
    for (const auto& f : kFlags)
        if (flags & f.bit) std::printf("%s", f.name);
    std::printf("\n");
    std::printf(" Suspend Count=%d, Last Error Code=%d, ExitCode=%d\n", 0, int(pl::GetLastError()), 259);
    std::printf(" Stack of size %d bytes located at %X\n", int(stackHigh - stackLow), unsigned(stackLow));
    std::printf(" Current Thread!  Current registers not available.\n");
    std::printf(" Thread Env. Block at: %08lX, Tls Table at: %08lX\n", 0ul, 0ul);
    std::printf(" Creation Time=");
    long long boot = BootTime();
    long hz = sysconf(_SC_CLK_TCK);
    std::tm tm{};
    if (boot < 0 || hz <= 0) {
        std::printf("Cannot convert FILETIME to SYSTEMTIME");
        std::printf("%d:%02d:%02d.%03d", 0, 0, 0, 0);
    } else {
        long long ms = boot * 1000 + (long long)(startTicks * 1000 / (unsigned long long)hz);
        std::time_t secs = std::time_t(ms / 1000);
        localtime_r(&secs, &tm);
        std::printf("%d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms % 1000));
    }
    std::printf(", Termination Time=Thread is still alive\n");
    std::fflush(stdout);
}
