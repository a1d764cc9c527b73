// The application resource files, their version records, extension tables
// and configuration token names.
//
// Owns the list of open application resource files (the first is
// "qxapp.rsc"), the application file, the version records and the token-name
// buffer. Calls the resource manager (ROpenAppResFile, ROpenFile, RGet,
// RDetach, RGetIndString, RCloseFile), the preference file (token 242) and
// the file manager (FSetRezExtTables). Everything but GetConfigTokenName
// runs on the main thread during start-up and shutdown; the token-name
// buffer is shared by every caller and valid until the next call, so the
// callers copy it before they yield.
#include "qxsource/vi/appresfile.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/files/filemgr.h"
#include "mgsource/settings/config.h"
#include "qxapi/compat.h"
#include "qxapi/files.h"
#include "qxapi/memory.h"
#include "qxapi/resource.h"
#include "qxapi/support.h"

ConstPStr GetConfigTokenName(int32 n); // forward for the file-local helpers

namespace {

MCCookie gResFiles[kAppMaxResFiles] = {};
int32 gResFileCount = 0;
MCCookie gAppFile = 0;
Path gAppFilePath = nullptr; // where gAppFile was opened from
AppVersions gVersions;

std::mutex gTokenLock;
uChar gTokenName[256];

constexpr uInt32 kVersType = FourCC("vers");

// Big-endian readers over a resource's bytes.
uInt32 BE32(const uChar* p) {
    return uInt32(p[0]) << 24 | uInt32(p[1]) << 16 | uInt32(p[2]) << 8 | p[3];
}

// The bytes of vers id: false (and nothing copied) when the record is missing
// or shorter than its fixed part and its text.
bool ReadVers(int32 id, uInt32* version, uChar text[256], UHandle* whole) {
    UHandle h = nullptr;
    if (RGet(AppResFile(), kVersType, id, &h) != kMgErrNone || !h) return false;
    const int32 size = AZGetHandleSize(h);
    if (size < 7) return false;
    const uChar* p = reinterpret_cast<const uChar*>(*h);
    const int32 textLen = p[6];
    if (7 + textLen > size) return false;
    if (version) *version = BE32(p);
    if (text) std::memcpy(text, p + 6, size_t(textLen) + 1);
    if (whole) {
        UHandle copy = AZNewHandle(size);
        if (!copy) return false;
        std::memcpy(*copy, *h, size_t(size));
        *whole = copy;
    }
    return true;
}

void VersionText(uInt32 v, char* out, size_t size) {
    uChar p[256] = {};
    VersionToPStr(v, p);
    std::snprintf(out, size, "%.*s", int(p[0]), reinterpret_cast<const char*>(p + 1));
}

// "EXTL" id, detached, its count converted to host order; null when missing
// or when its count does not fit the bytes it has (8 bytes an entry).
UHandle ReadExtTable(int32 id) {
    UHandle h = nullptr;
    if (RGet(AppResFile(), FourCC("EXTL"), id, &h) != kMgErrNone || !h) return nullptr;
    const int32 size = AZGetHandleSize(h);
    if (size < 4) return nullptr;
    const uInt32 count = BE32(reinterpret_cast<const uChar*>(*h));
    if (count > uInt32(size - 4) / 8) {
        DWarn("EXTL %ld: %lu entries do not fit %ld bytes; ignored", long(id), (unsigned long)count, long(size));
        return nullptr;
    }
    if (RDetach(h) != kMgErrNone) return nullptr;
    int32 hostCount = int32(count);
    std::memcpy(*h, &hostCount, 4);
    return h;
}

} // namespace

MgErr OpenAppResFiles() {
    if (gResFileCount > 0) return kMgErrNone;
    Path p = FEmptyPath(nullptr);
    if (!p) return kMgErrMemFull;
    MgErr err = FAppPath(p);
    uChar name[32];
    name[0] = uChar(std::strlen(kAppResFileName));
    std::memcpy(name + 1, kAppResFileName, name[0]);
    if (!err) err = FAppendName(p, name);
    MCCookie ref = 0;
    if (!err) err = ROpenAppResFile(p, 1, &ref);
    FDestroyPath(&p);
    if (err) return err;
    gResFiles[gResFileCount++] = ref;

    // A built application keeps its VIs in the file named by token 242.
    Path appFile = nullptr;
    if (CfgRead(kCfgPath, GetConfigTokenName(242), &appFile) == kMgErrNone && appFile && FIsAPath(appFile) &&
        FExists(appFile) == 1) {
        MCCookie a = 0;
        MgErr e = ROpenFile(appFile, 1, &a, nullptr, nullptr);
        if (e == kMgErrNone) {
            gAppFile = a;
            gAppFilePath = appFile;
            appFile = nullptr;
        } else if (e != kMgErrNotResFile)
            err = e;
    }
    if (appFile) FDestroyPath(&appFile);
    return err;
}

void CloseAppResFiles() {
    for (int32 i = gResFileCount - 1; i >= 0; --i) {
        if (MgErr e = RCloseFile(gResFiles[i])) DPrintf("error closing application resource file: %ld", long(e));
        gResFiles[i] = 0;
    }
    gResFileCount = 0;
    CloseAppFile();
}

void CloseAppFile() {
    if (gAppFile) RCloseFile(gAppFile);
    gAppFile = 0;
    if (gAppFilePath) FDestroyPath(&gAppFilePath);
    gAppFilePath = nullptr;
}

MCCookie AppResFile() {
    return gResFileCount > 0 ? gResFiles[0] : 0;
}

MCCookie AppFile() {
    return gAppFile;
}

Path AppFilePath() {
    return gAppFile ? gAppFilePath : nullptr;
}

MgErr ReadAppVersions() {
    if (!AppResFile()) return kMgErrNone;
    uInt32 v = 0;
    if (!ReadVers(1, &v, nullptr, nullptr)) {
        // Reported and refused rather than stopping the engine: the file is
        // corrupt, and the start-up ends with a clear message.
        DWarn("nofile vers");
        return kMgErrCorrupt;
    }
    if (v != kAppEngineVersion) {
        char mine[64], theirs[64], text[256];
        VersionText(kAppEngineVersion, mine, sizeof mine);
        VersionText(v, theirs, sizeof theirs);
        std::snprintf(text, sizeof text,
                      "Executable version (%s) doesn't match resource file (%s).\nCheck your configuration.", mine,
                      theirs);
        uChar p[256];
        p[0] = uChar(std::strlen(text));
        std::memcpy(p + 1, text, p[0]);
        WAlert(p, 1);
        // The alert has no reader on a target without a display: the debug
        // log keeps the reason the engine did not start.
        DWarn("%s", text);
        return kMgErrArg;
    }
    gVersions.current = v;
    if (!ReadVers(2, nullptr, gVersions.systemText, nullptr)) DWarn("nosys vers");
    if (!ReadVers(3, &gVersions.oldestLoadable, nullptr, nullptr)) DWarn("noOldestLoadable vers");
    if (!ReadVers(4, &gVersions.oldestCompatible, nullptr, nullptr)) DWarn("noOldestCompat vers");
    if (gVersions.language) AZDisposeHandle(gVersions.language);
    gVersions.language = nullptr;
    if (!ReadVers(5, nullptr, nullptr, &gVersions.language)) DWarn("no lang vers");
    return kMgErrNone;
}

const AppVersions& GetAppVersions() {
    return gVersions;
}

void DisposeAppVersions() {
    if (gVersions.language) AZDisposeHandle(gVersions.language);
    gVersions = AppVersions{};
}

void ReadAppExtTables() {
    FSetRezExtTables(ReadExtTable(0), ReadExtTable(1));
}

ConstPStr GetConfigTokenName(int32 n) {
    std::lock_guard hold(gTokenLock);
    gTokenName[0] = 0;
    const MCCookie ref = AppResFile();
    if (!ref) return gTokenName;
    MgErr err = RGetIndString(ref, gTokenName, kAppTokenNameList, n);
    if (err != kMgErrNone || gTokenName[0] == 0) {
        DWarn("Error(%ld) getting config token(%ld)", long(err ? err : kMgErrNotFound), long(n));
        char t[32];
        int len = std::snprintf(t, sizeof t, "token%ld", long(n));
        gTokenName[0] = uChar(len);
        std::memcpy(gTokenName + 1, t, size_t(len));
    }
    return gTokenName;
}

int32 GetAppFlag(int32 id, int32 def) {
    if (!gAppFile) return def;
    UHandle h = nullptr;
    if (RGet(gAppFile, FourCC("FLAG"), id, &h) != kMgErrNone || !h || AZGetHandleSize(h) < 1) return def;
    return (*reinterpret_cast<const uChar*>(*h)) & 1;
}
