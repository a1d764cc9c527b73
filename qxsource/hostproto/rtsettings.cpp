// Target settings, the application path, start-up libraries, the library
// test, the clock and the configuration exchange of the host connection.
//
// Owns the pending library-test result (a DS handle {n, n handles}, made by
// TestDLLLoadable and consumed by the kOpTestDLLLoadableAck builder, both on
// the main thread), the testing flag, the start-up pause, the token-245 flag
// and the application path text. Calls the configuration reader, the path
// and file managers, the external-code loader, the platform clock (an
// offset, never the machine's clock), the preference-value service and the
// error log. Main thread only, except the application path (kept once,
// std::call_once, then only read), the RAM disk root and the testing flag
// (an atomic), which any thread may ask for.
#include "qxsource/hostproto/rtsettings.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/extcode/extcode.h"
#include "mgsource/files/filemgr.h"
#include "mgsource/files/pathmgr.h"
#include "mgsource/memory/memory.h"
#include "mgsource/settings/config.h"
#include "mgsource/threads/thread.h"
#include "platform/clock.h"
#include "platform/environ.h"
#include "qxapi/files.h"
#include "qxapi/support.h"
#include "qxsource/base/pref.h"
#include "qxsource/base/prefcomm.h"
#include "qxsource/conn/rtopcodes.h"
#include "qxsource/hostproto/rterrlog.h"
#include "qxsource/hostproto/transport/rtcommand.h"
#include "qxsource/hostproto/transport/rtmsgtable.h"

namespace {

UHandle gPendingTest = nullptr; // DS {int32 n, n handles}
std::atomic<int32> gTestingLibrary{0};
int32 gStartupPauseMs = 100;
bool gStartupFlag = false;

constexpr char kDefaultAppPath[] = "C:\\kq-rt\\startup\\startup.exe";
constexpr char kDefaultStartupFolder[] = "C:\\kq-rt\\startup";

// The key of a configuration token; empty when the application resource
// file gives it no name (the reader then answers "token<n>").
std::string TokenKey(int32 token) {
    std::string k = PrefTokenName(token);
    if (k.empty() || k == "token" + std::to_string(token)) return std::string();
    return k;
}

// Reads a path setting; writes the default back when it is missing.
Path PathSetting(const std::string& key, const char* dflt) {
    Path p = nullptr;
    if (CfgRead(kCfgPath, key.c_str(), &p) == kMgErrNone && p && !FIsEmptyPath(p)) return p;
    if (p) FDestroyPath(&p);
    if (FTextToPath(reinterpret_cast<const uChar*>(dflt), int32(std::strlen(dflt)), &p) != kMgErrNone) return nullptr;
    if (MgErr err = CfgWrite(kCfgPath, key.c_str(), &p))
        DPrintf("%s: cannot be written back: error %ld", key.c_str(), long(err));
    return p;
}

std::string PathText(Path p) {
    LStrHandle s = nullptr;
    if (!p || FPathToDSString(p, &s) != kMgErrNone || !s) return std::string();
    std::string t(reinterpret_cast<const char*>((*s)->str), size_t((*s)->cnt));
    DSDisposeHandle(reinterpret_cast<UHandle>(s));
    return t;
}

void DestroyPathList(ObjListHandle h) {
    if (!h) return;
    for (int32 i = 0; *h && i < (*h)->count; ++i) {
        Path p = static_cast<Path>((*h)->objs[i]);
        if (p) FDestroyPath(&p);
    }
    AZDisposeHandle(reinterpret_cast<UHandle>(h));
}

void LoadList(const char* key) {
    ObjListHandle list = nullptr;
    if (CfgRead(kCfgPathList, key, &list) != kMgErrNone || !list || !*list) {
        if (list) DestroyPathList(list);
        return;
    }
    for (int32 i = (*list)->count - 1; i >= 0; --i) {
        const std::string name = PathText(static_cast<Path>((*list)->objs[i]));
        if (name.empty()) continue;
        pl::HMODULE lib = nullptr;
        const MgErr err = LoadExternalLib(name.c_str(), &lib, nullptr);
        DPrintf("%s has handle=%ld", name.c_str(), long(intptr_t(lib)));
        if (err != kMgErrNone || !lib) {
            RQXLogError(2, kRQXLogLibraryMissing, kRQXLogCText, name.c_str());
            DPrintf("Error loading dll =%ld", long(err));
            continue;
        }
        if (gStartupPauseMs > 0) WSleep(gStartupPauseMs);
    }
    DestroyPathList(list);
}

// ---- Library test ------------------------------------------------------------------------------

void SetPendingTest(UHandle h) {
    if (gPendingTest) DSDisposeHandle(gPendingTest);
    gPendingTest = h;
}

} // namespace

MgErr RQXBuildTestAck(RTEmbConnection*, RTProtoMsg*, UHandle, UHandle h, int32* size) {
    UHandle result = gPendingTest;
    gPendingTest = nullptr;
    const int32 n = result ? DSGetHandleSize(result) : 4;
    MgErr err = DSSetHandleSize(h, *size + n);
    if (!err) {
        if (result)
            std::memcpy(*h + *size, *result, size_t(n));
        else
            std::memset(*h + *size, 0, 4);
        *size += n;
        const int32 tail = *size - kRQXHeaderSize;
        std::memcpy(*h + 88, &tail, 4);
    }
    if (result) DSDisposeHandle(result);
    return err;
}

namespace {

// ---- Configuration --------------------------------------------------------------------------------

} // namespace

MgErr RQXBuildCfgAck(RTEmbConnection*, RTProtoMsg*, UHandle, UHandle h, int32* size) {
    const int32 n = FlatPrefValuesSize();
    if (n < 0) return kMgErrArg;
    if (MgErr err = DSSetHandleSize(h, *size + 8 + n)) return err;
    uChar* body = *h + *size;
    const int32 total = n + 4;
    std::memcpy(body, &total, 4); // in the packet's order (converted for hosts of the other order)
    FlatPutInt32(body + 4, n);    // the flattened block's own size, big-endian like its values
    if (n > 0 && FlattenPrefValues(body + 8) != body + 8 + n) return kMgErrArg;
    *size += 8 + n;
    const int32 tail = *size - kRQXHeaderSize;
    std::memcpy(*h + 88, &tail, 4);
    return kMgErrNone;
}

namespace {

// ---- Clock ----------------------------------------------------------------------------------------

bool IsLeap(int32 y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int32 DaysInMonth(int32 y, int32 m) {
    static constexpr int32 kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The current local time's distance from UTC in seconds (the time zone of TZ).
int64_t LocalBiasSeconds() {
    const time_t now = time(nullptr);
    struct tm local {};
    if (!localtime_r(&now, &local)) return 0;
    return local.tm_gmtoff;
}

void SetSystemFileTime(int64_t fileTime) {
    // The offset moves from its current value: readers never see the
    // machine's own time in between.
    pl::FILETIME ft{};
    pl::GetSystemTimeAsFileTime(&ft);
    const int64_t shown = int64_t((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    pl::SetClockOffset(fileTime - (shown - pl::GetClockOffset()));
}

} // namespace

// ---- Settings -------------------------------------------------------------------------------------

void RQXReadAppPathSettings() {
    std::string appKey = TokenKey(kRQXTokenAppPath);
    if (appKey.empty()) appKey = "RTTarget.ApplicationPath";
    Path app = PathSetting(appKey, kDefaultAppPath);
    if (app) FDestroyPath(&app);
    // Tokens the application resource file leaves unnamed have no setting.
    const std::string folderKey = TokenKey(kRQXTokenStartupFolder);
    if (!folderKey.empty()) {
        Path folder = PathSetting(folderKey, kDefaultStartupFolder);
        if (folder) {
            if (MgErr err = FNewDirRecursive(folder))
                DPrintf("RQXReadAppPathSettings: start-up folder not created: error %ld", long(err));
            FDestroyPath(&folder);
        }
    }
    gStartupFlag = false;
    const std::string flagKey = TokenKey(kRQXTokenStartupFlag);
    int32 flag = 0;
    if (!flagKey.empty() && CfgRead(kCfgBool, flagKey.c_str(), &flag) == kMgErrNone) gStartupFlag = flag != 0;
}

bool RQXStartupFlag() {
    return gStartupFlag;
}

MgErr RQXVIPath(Path* out) {
    if (!out) return kMgErrArg;
    *out = nullptr;
    return CfgRead(kCfgPath, "RTTarget.VIPath", out);
}

void RQXSetStartupDLLPause(int32 ms) {
    gStartupPauseMs = ms < 0 ? 100 : ms;
}

MgErr LoadStartupDLLs() {
    // The kernel's own loader of the controller has no counterpart here:
    // both lists go through the external-code loader.
    LoadList("SerialDownLoadDLLs");
    LoadList("StartupDLLs");
    return kMgErrNone;
}

// ---- Handlers ----------------------------------------------------------------------------------------

int32 TestDLLLoadable(RTEmbConnection* c, UHandle) {
    const int32 size = c->TailSize();
    const uChar* body = c->Tail();
    MgErr ackErr = kMgErrNone;
    int32 n = 0;
    if (size >= 4 && body) std::memcpy(&n, body, 4);
    // n comes from the wire: every path takes at least one byte of the body.
    // The acknowledgement's error stays 0 (the per-library answer is the
    // handle list); a malformed body leaves no result (one zero word).
    bool malformed = false;
    if (size != 0 && (size < 4 || !body || n < 0 || n > size - 4)) {
        DWarn("TestDLLLoadable: body of %ld bytes cannot hold %ld paths", long(size), long(n));
        malformed = true;
        n = 0;
    }
    if (n > 0) {
        UHandle result = DSNewHandle(4 + 4 * n);
        std::vector<pl::HMODULE> libs;
        int32 at = 4;
        for (int32 i = 0; result && i < n && !ackErr; ++i) {
            Path p = nullptr;
            MgErr err = kMgErrNone;
            const int32 used = FUnFlattenPathBounded(body + at, &p, size - at, &err);
            if (err || used <= 0 || used > size - at) {
                ackErr = kMgErrCorrupt;
                if (p) FDestroyPath(&p);
                break;
            }
            at += used;
            const std::string name = PathText(p);
            DPrintf("Path received #%d: %s", int(i), name.c_str());
            pl::HMODULE lib = nullptr;
            uChar last[256] = {};
            if (!name.empty() && FNamePtr(p, last) == kMgErrNone && last[0])
                LoadExternalLib(name.c_str(), &lib, nullptr);
            FDestroyPath(&p);
            libs.push_back(lib);
        }
        if (ackErr) {
            DWarn("TestDLLLoadable: a path runs past the body");
            ackErr = kMgErrNone;
            for (pl::HMODULE lib : libs)
                if (lib) UnloadExternalLib(lib);
            if (result) DSDisposeHandle(result);
            SetPendingTest(nullptr);
        } else if (result) {
            std::memcpy(*result, &n, 4);
            for (int32 i = 0; i < n; ++i) {
                const int32 h = int32(intptr_t(libs[size_t(i)]));
                std::memcpy(*result + 4 + 4 * i, &h, 4);
                if (!h)
                    DPrintf("library is unloadable");
                else
                    DPrintf("library handle = %lx", static_cast<unsigned long>(uInt32(h)));
                if (h) UnloadExternalLib(libs[size_t(i)]);
            }
            SetPendingTest(result);
        } else {
            for (pl::HMODULE lib : libs)
                if (lib) UnloadExternalLib(lib);
            SetPendingTest(nullptr);
        }
    } else if (malformed) {
        SetPendingTest(nullptr);
    } else {
        UHandle result = DSNewHandle(4);
        if (result) std::memset(*result, 0, 4);
        SetPendingTest(result);
    }
    RQXSendReply(RQXReplyTo(c, kOpTestDLLLoadableAck, ackErr, nullptr));
    return 1;
}

MgErr RQXSetClockFields(const uInt16 f[8]) {
    const int32 year = f[0], month = f[1], day = f[3], hour = f[4], minute = f[5], second = f[6], ms = f[7];
    // The range a system time can hold; the day of the week is not used.
    if (year < 1601 || year > 30827 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
        hour > 23 || minute > 59 || second > 59 || ms > 999)
        return kMgErrArg;
    const int64_t secs = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    const int64_t utc = pl::kFileTimeUnixEpoch + secs * 10000000LL + int64_t(ms) * 10000;
    // The system time, then the local time: the fields end up as the local time.
    SetSystemFileTime(utc);
    SetSystemFileTime(utc - LocalBiasSeconds() * 10000000LL);
    return kMgErrNone;
}

int32 FinishSetSystemTime(RTEmbConnection* c, UHandle) {
    if (c->TailSize() != 16 || !c->Tail()) {
        DWarn("FinishSetSystemTime: bad message length");
        return 1;
    }
    uInt16 f[8];
    std::memcpy(f, c->Tail(), sizeof f);
    if (RQXSetClockFields(f) != kMgErrNone)
        DWarn("FinishSetSystemTime: impossible date %u-%u-%u %u:%u:%u.%u", unsigned(f[0]), unsigned(f[1]),
              unsigned(f[3]), unsigned(f[4]), unsigned(f[5]), unsigned(f[6]), unsigned(f[7]));
    return 1;
}

int32 FinishSetCfgInfo(RTEmbConnection* c, UHandle) {
    const int32 size = c->TailSize();
    const uChar* body = c->Tail();
    int32 n = -1;
    if (size >= 4 && body) std::memcpy(&n, body, 4);
    // n comes from the wire: checked against the body before anything reads it.
    if (n < 0 || n > size - 4) {
        DWarn("FinishSetCfgInfo: %ld bytes of values announced in a body of %ld", long(n), long(size));
        return 1;
    }
    int32 read = 0;
    const MgErr err = ApplyHostPreferences(body + 4, n, c->HeaderW(7) != 0, &read);
    if (err) DWarn("FinishSetCfgInfo: values refused, error %ld", long(err));
    if (read != n) DWarn("FinishSetCfgInfo: extraSz != retSize");
    return 1;
}

// ---- Application path and the RAM disk ----------------------------------------------------------

namespace {

constexpr char kRootFolder[] = "C:\\";
std::once_flag gAppPathOnce;
char gAppPath[kRQXAppPathSize] = {};

} // namespace

extern "C" {

void TargetAppPath(char* dest) {
    std::call_once(gAppPathOnce, [] {
        // Libraries are looked for along PATH: without one of its own the
        // target searches its root folder.
        char have[8];
        if (pl::GetEnvironmentVariableA("PATH", have, sizeof have) == 0 &&
            !pl::SetEnvironmentVariableA("PATH", kRootFolder))
            DPrintf("Failed to Set env path to %s", kRootFolder);
        char path[kRQXAppPathSize] = {};
        FAppCStr(path, kRQXAppPathSize);
        path[kRQXAppPathSize - 1] = 0;
        DPrintf("AppPath = %s", path);
        std::memcpy(gAppPath, path, sizeof path);
    });
    if (dest) std::memcpy(dest, gAppPath, sizeof gAppPath);
}

int32 RQXRamDiskRoot(char* buf, int32 size) {
    if (buf && size > 0) {
        const size_t n = std::min(size_t(size) - 1, sizeof kRootFolder - 1);
        std::memcpy(buf, kRootFolder, n);
        buf[n] = 0;
    }
    return 1;
}

} // extern "C"

bool RQXTestingLibrary() {
    return gTestingLibrary.load() != 0;
}

// kOpTestDLLLoadable runs with the testing flag set: a library the target
// lacks is reported unloadable, never fetched from the host meanwhile.
int32 RQXHandleTestDLLLoadable(RTEmbConnection* c, UHandle dataSpace) {
    gTestingLibrary.fetch_add(1);
    const int32 r = TestDLLLoadable(c, dataSpace);
    gTestingLibrary.fetch_sub(1);
    return r;
}

void RQXSettingsInit() {
    RQXSetPartActive(RQXPart::kSettings, true);
}
