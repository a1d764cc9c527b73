// The application's folder table and palette-set names.
//
// Owns the folder paths and palette names. Calls the path and file managers
// (FAppPath, FGetAppDir, FGetTempDirPath, FResolveSymbolicPath, FNewDir),
// the preference file and the token names. Main thread only.
#include "qxsource/vi/appfolders.h"

#include <cstring>
#include <string>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/files/filemgr.h"
#include "mgsource/settings/config.h"
#include "qxapi/files.h"
#include "qxsource/base/path.h"
#include "qxsource/vi/appconfig.h"
#include "qxsource/vi/appresfile.h"

namespace {

// Each slot owns its path, and null means the folder is unset. AppFolder hands out the slot's own
// pointer, so a caller must not free it or keep it across InitAppFolders or DisposeAppFolders.
Path gFolders[kAppFolderCount] = {};
std::string gPalettes[kPaletteCount];

constexpr const char kSharedText[] = "C:\\KQ-RT\\SYSTEM\\SHARED";

// Writes a length byte followed by the characters, with no terminator. The length must fit one
// byte: a text of 300 characters would be stored with length 44.
void PStrOf(const char* text, uChar out[256]) {
    out[0] = uChar(std::strlen(text));
    std::memcpy(out + 1, text, out[0]);
}

// base/name as a new path; null when it cannot be made.
Path Below(Path base, const char* name) {
    if (!base) return nullptr;
    Path p = FEmptyPath(nullptr);
    if (!p) return nullptr;
    uChar n[256];
    PStrOf(name, n);
    // The new path is freed if either step fails. The return below relies on FDestroyPath setting
    // p to null.
    if (FPathCpy(p, base) != kMgErrNone || FAppendName(p, n) != kMgErrNone) FDestroyPath(&p);
    return p;
}

// Makes the folder and its missing parents.
void MakeFolders(Path p) {
    // FExists gives 2 for a folder, which ends the recursion at the deepest ancestor already
    // there.
    if (!p || FExists(p) == 2) return;
    Path parent = FEmptyPath(nullptr);
    // Parents are made first: with only a present, a\b\c makes a\b and then a\b\c. The depth test
    // stops the climb at the root.
    if (parent && FDirName(p, parent) == kMgErrNone && FDepth(parent) > 0) MakeFolders(parent);
    if (parent) FDestroyPath(&parent);
    // The result is not checked, so UserDataFolder returns its path even when the folder could not
    // be made.
    FNewDir(p, 0777);
}

// The user data folder: "<osdatadir>"/"Quorvex Data", resolved and made.
Path UserDataFolder() {
    // 32 bytes are enough here: the longer text has 12 characters and takes 13 with its length
    // byte.
    uChar sym[32], name[32];
    PStrOf("<osdatadir>", sym);
    PStrOf("Quorvex Data", name);
    Path p = FMakePath(nullptr, 0, sym, name, nullptr);
    if (!p) return nullptr;
    if (!FResolveSymbolicPath(p)) {
        DPrintf("the user data folder <osdatadir> cannot be resolved");
        FDestroyPath(&p);
        return nullptr;
    }
    MakeFolders(p);
    return p;
}

// Leaves out untouched when the key is empty or cannot be read, so the caller's built-in name
// stays in force.
void ReadPaletteName(ConstPStr key, std::string* out) {
    if (!key || key[0] == 0) return;
    uChar buf[256] = {};
    if (CfgRead(kCfgPStrBuf, key, buf) == kMgErrNone) out->assign(reinterpret_cast<const char*>(buf + 1), buf[0]);
}

void ReadPaletteTokenName(int32 token, std::string* out) {
    uChar key[256];
    ConstPStr name = GetConfigTokenName(token);
    std::memcpy(key, name, size_t(name[0]) + 1);
    ReadPaletteName(key, out);
}

} // namespace

MgErr InitAppFolders() {
    // Frees the paths of an earlier call, which the assignments below would otherwise leak.
    DisposeAppFolders();
    Path app = FEmptyPath(nullptr);
    if (!app) return kMgErrMemFull;
    // Without an application path app becomes null, and Below then leaves the folders derived from
    // it null too.
    if (FAppPath(app) != kMgErrNone) FDestroyPath(&app);
    gFolders[kFolderApp] = app;
    gFolders[kFolderVILib] = Below(app, "vi.lib");
    // blocks hangs off the FGetAppDir folder, not app. Below copies its base, so appDir is freed
    // here.
    if (Path appDir = FEmptyPath(nullptr)) {
        if (FGetAppDir(appDir) == kMgErrNone) gFolders[kFolderBlocks] = Below(appDir, "blocks");
        FDestroyPath(&appDir);
    }
    gFolders[kFolderControlLib] = Below(app, "control.lib");
    gFolders[kFolderHelp] = Below(app, "help");
    gFolders[kFolderProject] = Below(app, "project");
    gFolders[kFolderTemplates] = Below(app, "templates");
    gFolders[kFolderUserData] = UserDataFolder();
    // On success the table takes over temp, so only the failure branch frees it.
    if (Path temp = FEmptyPath(nullptr)) {
        if (FGetTempDirPath(temp) == kMgErrNone)
            gFolders[kFolderTemp] = temp;
        else
            FDestroyPath(&temp);
    }
    gFolders[kFolderMenus] = Below(app, "menus");
    gFolders[kFolderRTMenus] = Below(app, "rtmenus");
    gFolders[kFolderPDA] = Below(app, "PDA");
    gFolders[kFolderRemoteVIs] = Below(app, "rvi");
    // Must follow the filling of the kFolderTemp slot; without a temporary folder this slot stays
    // null.
    gFolders[kFolderStatusLog] = Below(gFolders[kFolderTemp], "QXStatus.txt");
    gFolders[kFolderExamples] = Below(app, "examples");
    gFolders[kFolderData] = Below(app, "data");
    Path shared = nullptr;
    if (FTextToPath(reinterpret_cast<const uChar*>(kSharedText), int32(std::strlen(kSharedText)), &shared) ==
            kMgErrNone &&
        shared && FExists(shared) == 2) {
        gFolders[kFolderShared] = shared;
    } else {
        if (shared) FDestroyPath(&shared);
        DPrintf("No KQ shared path defined.");
    }

    // Palette sets: built-in names, then "menuSetup" and tokens 342, 341,
    // 343 and 340; token 340 differing from the current set replaces it.
    gPalettes[kPaletteCurrent] = gPalettes[kPaletteDefault] = "default";
    gPalettes[kPalette342] = "functions";
    gPalettes[kPalette341] = "controls";
    gPalettes[kPalette343] = "tools";
    uChar key[256];
    PStrOf("menuSetup", key);
    ReadPaletteName(key, &gPalettes[kPaletteCurrent]);
    ReadPaletteTokenName(342, &gPalettes[kPalette342]);
    ReadPaletteTokenName(341, &gPalettes[kPalette341]);
    ReadPaletteTokenName(343, &gPalettes[kPalette343]);
    std::string view = gPalettes[kPaletteDefault];
    ReadPaletteTokenName(340, &view);
    gPalettes[kPaletteDefault] = view;
    if (view != gPalettes[kPaletteCurrent]) gPalettes[kPaletteCurrent] = view;
    return kMgErrNone;
}

void DisposeAppFolders() {
    // Palette names are kept. Calling this twice is harmless because freed slots are null.
    for (Path& p : gFolders)
        if (p) FDestroyPath(&p);
}

Path AppFolder(AppFolderId id) {
    return id >= 0 && id < kAppFolderCount ? gFolders[id] : nullptr;
}

Path AppStatusLogPath() {
    // The result belongs to the settings or to this table, and is null when neither has a path.
    if (Path p = AppSettingPath(kSetStatusLogPath)) return p;
    return gFolders[kFolderStatusLog];
}

const char* AppPaletteSetName(AppPaletteSet which) {
    // The pointer refers to the stored string and may go stale when InitAppFolders assigns the
    // names again.
    return which >= 0 && which < kPaletteCount ? gPalettes[which].c_str() : "";
}
