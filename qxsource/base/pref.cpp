// Run-time preference blocks: owns MgrPrefBlock, AppPrefBlock with its
// defaults, the table of exchanged and written-back settings, and the
// update from the host: write-back or removal of every changed setting,
// the changes applied to the TCP VI server and the web server, and the root
// password.
//
// Calls the preference file access (CfgWrite, CfgRemove), the exchange list
// reader (prefcomm), the root password, the path manager, and the servers
// and the application through gPrefServerSeams and gPrefAppSeams
// (prefseams.h; a recording stand-in where the servers are not there).
// Runs on the main thread that handles host messages; no lock.
//
// An update, in order:
//   1. the list is read and checked into a staging list (nothing changes on error);
//   2. the block is saved (the saved copy takes over its handles) and its
//      handle fields cleared; the staged values are stored;
//   3. changed settings are written or removed, group by group, with the
//      access lists, the web server and the password in between;
//   4. the password items are cleared from the block; the saved copy's
//      handles are freed.
#include "qxsource/base/pref.h"

#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "mgsource/settings/config.h"
#include "mgsource/settings/rootpassword.h"
#include "mgsource/text/sprintf.h"
#include "platform/sysinfo.h"
#include "qxsource/base/prefcomm.h"
#include "qxsource/base/prefseams.h"

namespace {

// ---- The blocks ----

alignas(4) uChar gAppBlock[kAppPrefBlockSize];
alignas(4) uChar gAppDefaults[kAppPrefBlockSize];
int32 gMgrBlock[kMgrPrefWords];
// The manager block as the last update saw it: zero-filled and never
// refreshed, so a non-zero word 30 is written at every update.
int32 gMgrSaved[kMgrPrefWords];
bool gAppInited = false;

constexpr int32 kNone = -1;

constexpr PrefItemInfo kItems[] = {
    {206, 832, kPrefTypeInt32, 178, kCfgBool, 0, false},
    {207, 836, kPrefTypeInt32, 179, kCfgInt32, 3363, false},
    {209, 860, kPrefTypeInt32, 183, kCfgBool, 1, false},
    {210, 864, kPrefTypeInt32, 184, kCfgBool, 1, false},
    {211, 868, kPrefTypeInt32, 185, kCfgBool, 1, false},
    {220, 840, kPrefTypeInt32, 180, kCfgBool, 1, false},
    {214, 844, kPrefTypeCPStr, 181, kCfgStrList, 0, false},
    {222, 848, kPrefTypeCPStr, 182, kCfgStrList, 0, false},
    {229, 940, kPrefTypeInt32, 208, kCfgBool, 0, false},
    {230, 952, kPrefTypePath, 211, kCfgPath, 0, false},
    {231, 956, kPrefTypeInt32, 212, kCfgInt32, 80, false},
    {233, 960, kPrefTypeInt32, 213, kCfgInt32, 60, false},
    {235, 944, kPrefTypeInt32, 209, kCfgBool, 0, false},
    {236, 948, kPrefTypePath, 210, kCfgPath, 0, false},
    {238, 964, kPrefTypeCPStr, 214, kCfgStrList, 0, false},
    {246, 968, kPrefTypeCPStr, 215, kCfgStrList, 0, false},
    {254, 1328, kPrefTypeCPStr, 240, kCfgStrList, 0, false},
    {260, kPrefNewPasswordOffset, kPrefTypeCPStr, kNone, kNone, 0, true},
    {261, kPrefPresentPasswordOffset, kPrefTypeCPStr, kNone, kNone, 0, true},
    {263, 1344, kPrefTypePath, 242, kCfgPath, 0, false},
    {264, 1348, kPrefTypeInt32, 243, kCfgBool, 0, false},
    {265, 1352, kPrefTypePath, 244, kCfgPath, 0, false},
    {266, 1356, kPrefTypeInt32, 245, kCfgBool, 0, false},
    {192, 880, kPrefTypeInt32, 192, kCfgBool, 0, false},
};
constexpr int32 kItemCount = int32(sizeof kItems / sizeof kItems[0]);

// Settings written back but not exchanged: {offset, token, kind, default}.
struct WrittenSetting {
    int32 offset, token, kind, dflt;
};
constexpr WrittenSetting kWrittenOnly[] = {
    {132, 46, kCfgBool, 1}, {136, 47, kCfgInt32, 500}, {140, 48, kCfgInt32, 2000},
    {412, 65, kCfgBool, 0}, {824, 139, kCfgInt32, -2}, {1284, 186, kCfgBool, 1},
};
constexpr int32 kMgrWord30 = 30;
constexpr int32 kMgrWord30Token = 79;

constexpr int32 kHandleOffsets[] = {844, 848, 964, 968, 1328, kPrefNewPasswordOffset, kPrefPresentPasswordOffset};
constexpr int32 kPathOffsets[] = {948, 952, 1344, 1352};

// Descriptor groups, each ended by a zero item id.
constexpr PrefItemDesc kGeneralGroup[] = {
    {-1, kCfgBool, 46, 0, 1, 132}, {-1, kCfgInt32, 47, 0, 1, 136},  {-1, kCfgInt32, 48, 0, 1, 140},
    {-1, kCfgBool, 65, 0, 1, 412}, {-1, kCfgBool, 186, 0, 1, 1284}, {192, kCfgBool, 192, 0, 1, 880},
    {0, kNone, 0, 0, 0, kNone},
};
constexpr PrefItemDesc kTcpServerGroup[] = {
    {206, kCfgBool, 178, 0, 1, 832}, {207, kCfgInt32, 179, 0, 1, 836}, {220, kCfgBool, 180, 0, 1, 840},
    {209, kCfgBool, 183, 0, 1, 860}, {210, kCfgBool, 184, 0, 1, 864},  {211, kCfgBool, 185, 0, 1, 868},
    {0, kNone, 0, 0, 0, kNone},
};
constexpr PrefItemDesc kWebServerGroup[] = {
    {229, kCfgBool, 208, 0, 1, 940},  {235, kCfgBool, 209, 0, 1, 944}, {231, kCfgInt32, 212, 0, 1, 956},
    {233, kCfgInt32, 213, 0, 1, 960}, {0, kNone, 0, 0, 0, kNone},
};
constexpr PrefItemDesc kLastGroup[] = {
    {263, kCfgPath, 242, 0, 1, 1344}, {264, kCfgBool, 243, 0, 1, 1348}, {265, kCfgPath, 244, 0, 1, 1352},
    {266, kCfgBool, 245, 0, 1, 1356}, {0, kNone, 0, 0, 0, kNone},
};

PrefExchangeItem gStandardList[kItemCount + 1];

// ---- The recording stand-in and the least application table ----

PrefServerRecord* gRecord = nullptr;

PrefServerRecord& Record() {
    if (!gRecord) gRecord = new PrefServerRecord; // lives until the process ends
    return *gRecord;
}

const char* ListWord(CPStrHandle list) {
    return list ? "list" : "none";
}

void RecSpecifyTcp(int32 table, void*, CPStrHandle list) {
    Record().calls.push_back("QXSSpecifyTcpAccess " + std::to_string(table) + " " + ListWord(list));
}
void RecSpecifyVi(int32 table, void*, CPStrHandle list) {
    Record().calls.push_back("QXSSpecifyViAccess " + std::to_string(table) + " " + ListWord(list));
}
void RecTcpRestart() {
    Record().calls.push_back("TCPServerRestart");
}
bool RecTcpRunning() {
    return Record().tcpRunning;
}
MgErr RecWebSetStatus(bool on, void (*report)(MgErr)) {
    PrefServerRecord& r = Record();
    r.calls.push_back(std::string("WebServerSetStatus ") + (on ? "1" : "0"));
    if (!on) {
        r.webRunning = false;
        return kMgErrNone;
    }
    if (r.webStartError != kMgErrNone) {
        if (report) report(r.webStartError);
        return r.webStartError;
    }
    r.webRunning = true;
    return kMgErrNone;
}
bool RecWebRunning() {
    return Record().webRunning;
}
void RecWebRoot(Path) {
    Record().calls.push_back("WebServerSetRootDir");
}
void RecWebLogPath(Path) {
    Record().calls.push_back("WebServerSetLogPath");
}
void RecWebEnableLog(bool on) {
    Record().calls.push_back(std::string("WebServerEnableLog ") + (on ? "1" : "0"));
}

std::string LeastTokenName(int32 token) {
    char buf[32];
    const int32 n = SNPrintf(buf, int32(sizeof buf), "token%ld", long(token));
    return std::string(buf, size_t(n > 0 ? n : 0));
}
std::string NoIndString(int32, int32) {
    return std::string();
}
void AlertByLog(const char* text) {
    DPrintf("%s", text);
}

// ---- Comparing and writing settings ----

Path PathAt(const uChar* block, int32 offset) {
    return static_cast<Path>(PrefGetHandle(block, offset));
}
CPStrHandle ListAt(const uChar* block, int32 offset) {
    return static_cast<CPStrHandle>(PrefGetHandle(block, offset));
}

bool SamePath(Path a, Path b) {
    if (!a || !b) return a == b;
    return FPathCmp(a, b) == 0;
}

// Whole-handle comparison of two string lists (absent equals absent).
bool SameList(CPStrHandle a, CPStrHandle b) {
    if (!a || !b) return a == b;
    const int32 na = AZGetHandleSize(reinterpret_cast<UHandle>(a));
    const int32 nb = AZGetHandleSize(reinterpret_cast<UHandle>(b));
    return na == nb && na >= 0 && std::memcmp(*a, *b, size_t(na)) == 0;
}

// Writes the value under the token's key, or removes the key when the value
// is its default. Errors of the file are not reported: the block keeps the
// new value either way.
void WriteOrRemove(int32 kind, int32 token, const void* value, bool atDefault) {
    const std::string key = PrefTokenName(token);
    if (atDefault)
        CfgRemove(key.c_str());
    else
        CfgWrite(kind, key.c_str(), value);
}

void WriteInt32Setting(int32 kind, int32 token, int32 value, int32 dflt) {
    WriteOrRemove(kind, token, &value, value == dflt);
}

void WritePathSetting(int32 token, Path value, Path dflt) {
    WriteOrRemove(kCfgPath, token, &value, !value || SamePath(value, dflt));
}

// Writes every setting of a group whose value differs from the saved copy.
void WriteChangedPrefItems(const PrefItemDesc* group, const uChar* saved) {
    for (const PrefItemDesc* d = group; d->itemId != 0; ++d) {
        if (d->kind < 0 || d->offset < 0 || d->block != 1) continue;
        const uChar* now = AppPrefBlock();
        const uChar* dflt = AppPrefDefaults();
        switch (d->kind) {
        case kCfgBool:
        case kCfgInt32: {
            const int32 v = PrefGetInt32(now, d->offset);
            if (v != PrefGetInt32(saved, d->offset))
                WriteInt32Setting(d->kind, d->token, v, PrefGetInt32(dflt, d->offset));
            break;
        }
        case kCfgFloat: {
            float32 a, b, c;
            std::memcpy(&a, now + d->offset, 4);
            std::memcpy(&b, saved + d->offset, 4);
            std::memcpy(&c, dflt + d->offset, 4);
            if (a != b) WriteOrRemove(kCfgFloat, d->token, &a, a == c);
            break;
        }
        case kCfgPath: {
            Path p = PathAt(now, d->offset);
            if (!SamePath(p, PathAt(saved, d->offset))) WritePathSetting(d->token, p, PathAt(dflt, d->offset));
            break;
        }
        default:
            DWarn("Bogus switch item");
            break;
        }
    }
}

// A string list: true when it changed (and was then written or removed).
bool WriteChangedList(int32 offset, int32 token, const uChar* saved) {
    CPStrHandle now = ListAt(AppPrefBlock(), offset);
    if (SameList(now, ListAt(saved, offset))) return false;
    WriteOrRemove(kCfgStrList, token, &now, !now);
    return true;
}

void ApplyAccessListPref(int32 itemId, const uChar* saved, const PrefServerSeams& s) {
    uChar* block = AppPrefBlock();
    switch (itemId) {
    case 214: {
        const bool changed = WriteChangedList(844, 181, saved);
        s.tcpServerRestart();
        if (s.tcpServerRunning())
            s.specifyTcpAccess(kPrefTcpServerHosts, nullptr, ListAt(block, 844));
        else if (changed)
            s.specifyTcpAccess(kPrefTcpServerHosts, nullptr, nullptr);
        break;
    }
    case 222:
        if (WriteChangedList(848, 182, saved)) s.specifyViAccess(kPrefTcpServerVIs, nullptr, ListAt(block, 848));
        break;
    case 238: {
        const bool changed = WriteChangedList(964, 214, saved);
        if (s.webServerRunning())
            s.specifyTcpAccess(kPrefWebServerHosts, nullptr, ListAt(block, 964));
        else if (changed)
            s.specifyTcpAccess(kPrefWebServerHosts, nullptr, nullptr);
        break;
    }
    case 246:
        if (WriteChangedList(968, 215, saved)) s.specifyViAccess(kPrefWebServerVIs, nullptr, ListAt(block, 968));
        break;
    case 254:
        if (WriteChangedList(1328, 240, saved))
            s.specifyTcpAccess(kPrefBlockHosts, block + kPrefHostAccessTableOffset, ListAt(block, 1328));
        break;
    default:
        break;
    }
}

void ApplyWebServerPrefs(const uChar* saved, const PrefServerSeams& s) {
    uChar* block = AppPrefBlock();
    const uChar* dflt = AppPrefDefaults();
    Path root = PathAt(block, 952);
    if (!SamePath(root, PathAt(saved, 952))) {
        s.webServerSetRootDir(root);
        WritePathSetting(211, root, PathAt(dflt, 952));
    }
    Path log = PathAt(block, 948);
    if (!SamePath(log, PathAt(saved, 948))) {
        s.webServerSetLogPath(log);
        WritePathSetting(210, log, PathAt(dflt, 948));
    }
    const bool enabled = PrefGetInt32(block, 940) != 0;
    bool running = s.webServerRunning();
    if (PrefGetInt32(block, 956) != PrefGetInt32(saved, 956) && running && enabled) {
        s.webServerSetStatus(false, ReportWebServerError);
        running = s.webServerSetStatus(true, ReportWebServerError) == kMgErrNone;
    }
    if (enabled != running) {
        const MgErr err = s.webServerSetStatus(enabled, ReportWebServerError);
        // A server that did not start is off: so say the block and the file.
        if (enabled && err != kMgErrNone) PrefSetInt32(block, 940, 0);
    }
    const int32 logOn = PrefGetInt32(block, 944);
    if (logOn != PrefGetInt32(saved, 944)) s.webServerEnableLog(logOn != 0);
    WriteChangedPrefItems(kWebServerGroup, saved);
}

// The text of a password item: its count includes the terminating zero.
std::string PasswordText(const uChar* block, int32 offset, int32* count) {
    *count = 0;
    auto h = static_cast<CPStrHandle>(PrefGetHandle(block, offset));
    if (!h) return "";
    const int32 size = AZGetHandleSize(reinterpret_cast<UHandle>(h));
    const int32 cnt = (*h)->cnt;
    *count = cnt;
    if (cnt <= 1 || size < 4) return "";
    const int32 n = cnt - 1 < size - 4 ? cnt - 1 : size - 4;
    const char* p = reinterpret_cast<const char*>((*h)->str);
    return std::string(p, strnlen(p, size_t(n)));
}

void ApplyPassword(const uChar* block) {
    int32 newCount = 0, presentCount = 0;
    const std::string next = PasswordText(block, kPrefNewPasswordOffset, &newCount);
    const std::string present = PasswordText(block, kPrefPresentPasswordOffset, &presentCount);
    if (newCount <= 1)
        RootPasswordClear(present.c_str());
    else
        RootPasswordSet(present.c_str(), next.c_str());
}

void ClearPasswordItems(uChar* block) {
    for (int32 offset : {kPrefNewPasswordOffset, kPrefPresentPasswordOffset}) {
        auto h = static_cast<UHandle>(PrefGetHandle(block, offset));
        if (h) {
            // The clear text does not outlive the update.
            const int32 size = AZGetHandleSize(h);
            if (size > 0) std::memset(*h, 0, size_t(size));
            AZDisposeHandle(h);
        }
        PrefSetHandle(block, offset, nullptr);
    }
}

} // namespace

// ---- Blocks ----

uChar* AppPrefBlock() {
    return gAppBlock;
}
uChar* AppPrefDefaults() {
    return gAppDefaults;
}
int32* MgrPrefBlock() {
    return gMgrBlock;
}

const int32* MgrPrefDefaults() {
    static constexpr int32 kDefaults[kMgrPrefWords] = {
        0, 0,   0, 0,   0, 0xB3B3B3, 0, 0xFFFFFF, 0, 0xFFFFFF, // 0-9
        0, 1,   0, 0,   0, 0,        1, 1,        0, 1,        // 10-19
        0, 0,   0, 0,   0, 0,        0, 0,        1, 0,        // 20-29
        0, 100, 1, 1,   1, 1,        1, 0,        0, 0,        // 30-39
        0, 0,   1, 0,   0, 0,        0, 1,        1, 0,        // 40-49
        0, 0,   1, 100, 1, 1,        1,                        // 50-56
    };
    return kDefaults;
}

void MgrPrefBlockInit() {
    std::memcpy(gMgrBlock, MgrPrefDefaults(), sizeof gMgrBlock);
    const uInt32 major = pl::GetVersion() & 0xFF;
    gMgrBlock[45] = major < 5 ? 1 : 0;
}

int32 PrefGetInt32(const uChar* block, int32 offset) {
    int32 v;
    std::memcpy(&v, block + offset, 4);
    return v;
}

void PrefSetInt32(uChar* block, int32 offset, int32 value) {
    std::memcpy(block + offset, &value, 4);
}

void* PrefGetHandle(const uChar* block, int32 offset) {
    void* h;
    std::memcpy(&h, block + offset, sizeof h);
    return h == reinterpret_cast<void*>(-1) ? nullptr : h;
}

void PrefSetHandle(uChar* block, int32 offset, const void* handle) {
    std::memcpy(block + offset, &handle, sizeof handle);
}

void FreePrefHandles(uChar* block) {
    for (int32 offset : kHandleOffsets) {
        if (auto h = static_cast<UHandle>(PrefGetHandle(block, offset))) AZDisposeHandle(h);
        PrefSetHandle(block, offset, nullptr);
    }
    for (int32 offset : kPathOffsets) {
        Path p = static_cast<Path>(PrefGetHandle(block, offset));
        FDestroyPath(&p);
        PrefSetHandle(block, offset, nullptr);
    }
}

void AppPrefBlockInit() {
    if (gAppInited) return;
    std::memset(gAppDefaults, 0, sizeof gAppDefaults);
    for (const PrefItemInfo& it : kItems)
        if (it.type == kPrefTypeInt32) PrefSetInt32(gAppDefaults, it.offset, it.dflt);
    for (const WrittenSetting& w : kWrittenOnly)
        PrefSetInt32(gAppDefaults, w.offset, w.dflt);
    std::memcpy(gAppBlock, gAppDefaults, sizeof gAppBlock);
    gAppInited = true;
}

void AppPrefBlockFini() {
    if (!gAppInited) return;
    FreePrefHandles(gAppBlock);
    FreePrefHandles(gAppDefaults);
    gAppInited = false;
}

const PrefItemInfo* PrefItemInfoFor(int32 itemId) {
    for (const PrefItemInfo& it : kItems)
        if (it.itemId == itemId) return &it;
    return nullptr;
}

PrefExchangeItem* PrefStandardList() {
    for (int32 i = 0; i < kItemCount; ++i)
        gStandardList[i] = {kItems[i].itemId, gAppBlock + kItems[i].offset, gAppDefaults + kItems[i].offset};
    gStandardList[kItemCount] = {0, nullptr, nullptr};
    return gStandardList;
}

// ---- The seams ----

constinit const PrefServerSeams kPrefServerRecording{
    &RecSpecifyTcp, &RecSpecifyVi, &RecTcpRestart, &RecTcpRunning,   &RecWebSetStatus,
    &RecWebRunning, &RecWebRoot,   &RecWebLogPath, &RecWebEnableLog,
};
constinit QXSeam<PrefServerSeams> gPrefServerSeams{&kPrefServerRecording};

constinit const PrefAppSeams kPrefAppLeast{&LeastTokenName, &NoIndString, &AlertByLog};
constinit QXSeam<PrefAppSeams> gPrefAppSeams{&kPrefAppLeast};

PrefServerRecord& PrefServerRecording() {
    return Record();
}

std::string PrefTokenName(int32 token) {
    return gPrefAppSeams.Now().tokenName(token);
}

// ---- The update ----

MgErr ApplyHostPreferences(const uChar* data, int32 length, bool passwordFlag, int32* bytesRead) {
    if (bytesRead) *bytesRead = 0;
    AppPrefBlockInit();
    PrefStagedList* staged = nullptr;
    int32 used = 0;
    if (MgErr err = PrefStageValues(data, length, PrefStandardList(), &used, &staged)) return err;

    // The saved copy takes over the block's handles; the block's fields are
    // then cleared and refilled from the list.
    auto* saved = static_cast<uChar*>(static_cast<void*>(DSNewPtr(kAppPrefBlockSize)));
    if (!saved) {
        PrefDiscardValues(staged);
        return kMgErrMemFull;
    }
    uChar* block = AppPrefBlock();
    std::memcpy(saved, block, kAppPrefBlockSize);
    for (int32 offset : kHandleOffsets)
        PrefSetHandle(block, offset, nullptr);
    for (int32 offset : kPathOffsets)
        PrefSetHandle(block, offset, nullptr);
    PrefCommitValues(staged);

    const PrefServerSeams& servers = gPrefServerSeams.Now();
    // The general group and the two special words.
    WriteChangedPrefItems(kGeneralGroup, saved);
    const int32 word30 = gMgrBlock[kMgrWord30];
    if (word30 != gMgrSaved[kMgrWord30])
        WriteInt32Setting(kCfgInt32, kMgrWord30Token, word30, MgrPrefDefaults()[kMgrWord30]);
    const int32 v824 = PrefGetInt32(block, 824);
    if (v824 != PrefGetInt32(saved, 824)) WriteInt32Setting(kCfgInt32, 139, v824, PrefGetInt32(AppPrefDefaults(), 824));

    WriteChangedPrefItems(kTcpServerGroup, saved);
    ApplyAccessListPref(214, saved, servers);
    ApplyAccessListPref(222, saved, servers);
    ApplyWebServerPrefs(saved, servers);
    ApplyAccessListPref(238, saved, servers);
    ApplyAccessListPref(246, saved, servers);
    ApplyAccessListPref(254, saved, servers);
    if (passwordFlag) ApplyPassword(block);
    ClearPasswordItems(block);
    WriteChangedPrefItems(kLastGroup, saved);

    FreePrefHandles(saved);
    DSDisposePtr(saved);
    if (bytesRead) *bytesRead = used;
    return kMgErrNone;
}

void ReportWebServerError(MgErr code) {
    if (code == kMgErrNone) return;
    const PrefAppSeams& app = gPrefAppSeams.Now();
    auto ind = [&](int32 index) { return app.indString(309, index); };
    // Error texts are not built into this target: the text of the code is empty.
    const std::string codeText;
    std::string text = ind(4);
    if (code == 60) {
        text += ' ';
        text += ind(6);
    }
    text += "\n\n";
    text += codeText;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    app.oneButtonAlert(text.c_str());
}
