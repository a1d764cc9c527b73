// The application's settings block and VI search paths.
//
// Owns the values of the settings table (integers, string-list handles,
// paths) and the search-path lists. Calls the preference file (CfgRead,
// CfgWrite, CfgRemove), the token names of the application resource file
// and the path and object-list routines. Main thread only (start-up,
// shutdown and the modules they start), so no lock.
#include "qxsource/vi/appconfig.h"

#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/settings/config.h"
#include "qxapi/config.h"
#include "qxapi/memory.h"
#include "qxsource/base/path.h"
#include "qxsource/vi/appresfile.h"

namespace {

// Holds application settings whose keys, kinds and defaults come from one table, and builds the VI
// search path from them. AppSettingsSetDefaults must run before ReadDefaultConfig, because reading
// replaces only the values the preference file supplies. The getters return the stored handles and
// paths themselves, not copies, so a later read or DisposeConfigGlobals can make them invalid.
// WriteBackSettings compares three switches with the file and writes only what differs.
const AppSettingRow kRows[] = {
    {kSetVisaSelectionIndex, "VisaSelectionIndex", 0, kCfgInt32, 1, nullptr},
    {kSetPromoteDWarnInternals, nullptr, 23, kCfgBool, 1, nullptr},
    {kSetDataSpaceDebug, nullptr, 65, kCfgBool, 0, nullptr},
    {kSetTimeFormat114, nullptr, 114, kCfgInt32, 0, nullptr},
    {kSetTimeFormat115, nullptr, 115, kCfgInt32, 0, nullptr},
    {kSetPreallocateUI, nullptr, 251, kCfgBool, 1, nullptr},
    {kSetVIServerOn, nullptr, 252, kCfgBool, 1, nullptr},
    {kSetAppProperties, nullptr, 255, kCfgBool, 1, nullptr},
    {kSetTcpEnabled, "server.tcp.enabled", 0, kCfgBool, 1, nullptr},
    {kSetTcpPort, "server.tcp.port", 0, kCfgInt32, 3363, nullptr},
    {kSetTcpParanoid, "server.tcp.paranoid", 0, kCfgBool, 1, nullptr},
    // "+" and the engine's own address: the engine's services are bound to
    // the loopback address unless widened, so that is its own address here.
    {kSetTcpAccess, "server.tcp.access", 0, kCfgStrList, 0, "+127.0.0.1"},
    {kSetVIAccess, nullptr, 182, kCfgStrList, 0, "+*"},
    {kSetVIServer183, nullptr, 183, kCfgBool, 1, nullptr},
    {kSetVIServer184, nullptr, 184, kCfgBool, 1, nullptr},
    {kSetVIServer185, nullptr, 185, kCfgBool, 1, nullptr},
    {kSetHttpAccess, nullptr, 240, kCfgStrList, 0, "+*"},
    {kSetHttpRoot, nullptr, 242, kCfgPath, 0, nullptr},
    {kSetHttpLogPath, nullptr, 244, kCfgPath, 0, nullptr},
    {kSetHttp243, nullptr, 243, kCfgBool, 0, nullptr},
    {kSetHttp245, nullptr, 245, kCfgBool, 0, nullptr},
    {kSetWriteBack335, nullptr, 335, kCfgBool, 1, nullptr},
    {kSetWriteBack344, nullptr, 344, kCfgBool, 1, nullptr},
    {kSetNewVIFlag350, nullptr, 350, kCfgBool, 1, nullptr},
    {kSetAppProperties352, nullptr, 352, kCfgBool, 1, nullptr},
    {kSetWriteBack354, nullptr, 354, kCfgBool, 0, nullptr},
    {kSetHttp357, nullptr, 357, kCfgBool, 0, nullptr},
    {kSetAutoPreallocate, "autoPreallocate", 0, kCfgBool, 0, nullptr},
    {kSetVIServer336, nullptr, 336, kCfgInt32, 10000, nullptr},
    {kSetVIServer337, nullptr, 337, kCfgInt32, 10000, nullptr},
    {kSetProbes398, nullptr, 398, kCfgBool, 0, nullptr},
    {kSetSearchPath, nullptr, 3, kCfgPathList, 0, nullptr},
    {kSetNumStatusItemsToLog, "numStatusItemsToLog", 0, kCfgInt32, 0, nullptr},
    {kSetStatusLogPath, "statusLogPath", 0, kCfgPath, 0, nullptr},
};
// Checks the number of rows but not their order. ReadDefaultConfig looks up kRows[kSetSearchPath],
// so that row must stand at the position of its id.
static_assert(sizeof kRows / sizeof kRows[0] == kAppSettingCount);

// These three arrays are indexed by setting id, and the row's kind tells which one holds the
// value. Booleans are kept in gInts.
int32 gInts[kAppSettingCount];
CPStrHandle gLists[kAppSettingCount];
Path gPaths[kAppSettingCount];

// The list in use. It is either the configured list or a copy of gDefaultSearchPath, which is kept
// beside it.
ObjListHandle gSearchPath = nullptr;
ObjListHandle gDefaultSearchPath = nullptr;
ObjListHandle gFoundDirs = nullptr;
// Position of the "<foundvi>" entry in gSearchPath, or -1 when there is none. It means nothing
// once that list is replaced, so both change together.
int32 gFoundDirsIndex = -1;
bool gFoundDirsRecursive = false;

// Makes a string with a leading length byte, so text may have at most 255 bytes. Only the length
// plus one byte is written, which lets callers pass buffers smaller than 256.
void PStrOf(const char* text, uChar out[256]) {
    out[0] = uChar(std::strlen(text));
    std::memcpy(out + 1, text, out[0]);
}

// The preference key of a token: its name (empty when it has none).
void TokenKey(int32 token, uChar key[256]) {
    ConstPStr name = GetConfigTokenName(token);
    // The extra byte is the length itself. A token without a name gives a key of length 0, which
    // callers take as nothing to look up.
    std::memcpy(key, name, size_t(name[0]) + 1);
}

// The key of a row: its own text, or the name of its token.
void RowKey(const AppSettingRow& r, uChar key[256]) {
    // A row with its own text never uses its token; those rows have token 0.
    if (r.key)
        PStrOf(r.key, key);
    else
        TokenKey(r.token, key);
}

// Builds a 4-byte count followed by strings with a length byte. For "+*" that is 7 bytes: the
// count 1, the length 2 and two characters. A null entry gives just the count 0.
CPStrHandle NewStrList(const char* entry) {
    const int32 n = entry ? int32(std::strlen(entry)) : 0;
    CPStrHandle h = reinterpret_cast<CPStrHandle>(AZNewHandle(entry ? 4 + 1 + n : 4));
    if (!h) {
        DAbort("Could not initialize default config token.");
        return nullptr;
    }
    uChar* p = reinterpret_cast<uChar*>(*h);
    int32 count = entry ? 1 : 0;
    std::memcpy(p, &count, 4);
    if (entry) {
        p[4] = uChar(n);
        std::memcpy(p + 5, entry, size_t(n));
    }
    return h;
}

ObjListHandle NewObjList() {
    UHandle h = AZNewHandle(int32(sizeof(ObjListRec)));
    if (!h) return nullptr;
    // Zeroing the record makes the list start with a count of 0.
    std::memset(*h, 0, sizeof(ObjListRec));
    return reinterpret_cast<ObjListHandle>(h);
}

// The entries are cleared before the handle is disposed, since they cannot be reached afterwards.
// The pointer is set to null, so a second call does nothing.
void DisposePathList(ObjListHandle* list) {
    if (!*list) return;
    FPathListClear(*list);
    AZDisposeHandle(reinterpret_cast<UHandle>(*list));
    *list = nullptr;
}

// The search-path lists gone, and with them what was found in them.
void DisposeSearchPaths() {
    // The index and the recursive flag describe an entry of the list that goes away here, so they
    // are reset with it.
    DisposePathList(&gSearchPath);
    DisposePathList(&gDefaultSearchPath);
    DisposePathList(&gFoundDirs);
    gFoundDirsIndex = -1;
    gFoundDirsRecursive = false;
}

// The default search path: "<topvi>"/"*", "<foundvi>", "<vilib>"/"*",
// "<userlib>"/"*", "<instrlib>"/"*"; cache index 1 ("<foundvi>").
void BuildDefaultSearchPath() {
    // The order is the search order. "<foundvi>" stands at index 1, which must agree with the
    // value given to gFoundDirsIndex at the end.
    static const char* const kFirst[] = {"<topvi>", "<foundvi>", "<vilib>", "<userlib>", "<instrlib>"};
    uChar star[4];
    PStrOf("*", star);
    for (const char* first : kFirst) {
        uChar name[32];
        PStrOf(first, name);
        // "<foundvi>" is a path of one component; the other four get "*" as a second one.
        const bool alone = std::strcmp(first, "<foundvi>") == 0;
        Path p = alone ? FMakePath(nullptr, 1, name, nullptr) : FMakePath(nullptr, 1, name, star, nullptr);
        if (!p) {
            DAbort("Can't allocate %s path.", first);
            continue;
        }
        // Inserting at the current count appends the entry. When that fails the list has not taken
        // the path, so it is destroyed here.
        if (HObjListInsert(gDefaultSearchPath, p, (*gDefaultSearchPath)->count) != kMgErrNone) {
            FDestroyPath(&p);
            DAbort("Can't insert %s into objlist.", first);
        }
    }
    gFoundDirsIndex = 1;
}

// Names of a relative path entry: first and second (empty when absent).
void EntryNames(Path p, int32* depth, uChar first[256], uChar second[256]) {
    first[0] = second[0] = 0;
    *depth = FDepth(p);
    // Paths of other depths leave both names empty, and so does a failed allocation below. The
    // caller then finds no match.
    if (*depth < 1 || *depth > 2) return;
    // The components are read by peeling copies from the end.
    Path copy = FEmptyPath(nullptr);
    if (!copy) return;
    FPathCpy(copy, p);
    // The last component is read first and then cut off. For "<foundvi>" followed by "*", second
    // becomes "*" and the shortened copy then yields "<foundvi>" as first. The copy keeps the
    // list's own path unchanged.
    if (*depth == 2) {
        FNamePtr(copy, second);
        FDirName(copy, copy);
    }
    FNamePtr(copy, first);
    FDestroyPath(&copy);
}

void ScanSearchPathForFoundDirs() {
    gFoundDirsIndex = -1;
    gFoundDirsRecursive = false;
    for (int32 i = 0; i < (*gSearchPath)->count; ++i) {
        Path p = static_cast<Path>((*gSearchPath)->objs[i]);
        int32 depth = 0;
        uChar first[256], second[256];
        EntryNames(p, &depth, first, second);
        // The first matching entry wins. The length 9 is tested too, so a longer name with the
        // same beginning does not match.
        if ((depth == 1 || depth == 2) && first[0] == 9 && std::memcmp(first + 1, "<foundvi>", 9) == 0) {
            gFoundDirsIndex = i;
            // Recursive only if the second component is exactly "*". "<foundvi>" alone, or
            // followed by another name, is still found but not marked.
            gFoundDirsRecursive = depth == 2 && second[0] == 1 && second[1] == '*';
            return;
        }
    }
}

} // namespace

const AppSettingRow* AppSettingsTable(int32* count) {
    if (count) *count = kAppSettingCount;
    return kRows;
}

void AppSettingsSetDefaults() {
    // Frees lists and paths from an earlier run before new ones are stored. The search paths go as
    // well and stay null until ReadDefaultConfig builds them.
    DisposeConfigGlobals();
    for (const AppSettingRow& r : kRows) {
        gInts[r.id] = r.defInt;
        // Path settings get no default and remain unset until the file supplies one.
        if (r.kind == kCfgStrList) gLists[r.id] = NewStrList(r.defList);
    }
}

MgErr ReadDefaultConfig() {
    for (const AppSettingRow& r : kRows) {
        uChar key[256];
        RowKey(r, key);
        if (key[0] == 0) continue; // no token names: the default stays
        switch (r.kind) {
        case kCfgBool:
        case kCfgInt32: {
            int32 v = 0;
            // A failed read keeps the default. A Boolean is reduced to 0 or 1, so a stored 5
            // becomes 1.
            if (CfgRead(r.kind, key, &v) == kMgErrNone) gInts[r.id] = r.kind == kCfgBool ? (v != 0) : v;
            break;
        }
        case kCfgStrList: {
            CPStrHandle h = nullptr;
            if (CfgRead(kCfgStrList, key, &h) == kMgErrNone && h) {
                // The old list is freed only once a new one has arrived, and gLists then owns the
                // new handle.
                if (gLists[r.id]) AZDisposeHandle(reinterpret_cast<UHandle>(gLists[r.id]));
                gLists[r.id] = h;
            } else if (h) {
                // A read that failed but still handed back a handle leaves it to this code, so it
                // is freed and the default list stays.
                AZDisposeHandle(reinterpret_cast<UHandle>(h));
            }
            break;
        }
        case kCfgPath: {
            Path p = nullptr;
            // The result must also be a real path. Otherwise it is destroyed below and the earlier
            // value is kept.
            if (CfgRead(kCfgPath, key, &p) == kMgErrNone && p && FIsAPath(p)) {
                if (gPaths[r.id]) FDestroyPath(&gPaths[r.id]);
                gPaths[r.id] = p;
            } else if (p) {
                FDestroyPath(&p);
            }
            break;
        }
        default:
            break; // the search path below
        }
    }
    // "server.tcp.enabled" false: the TCP VI Server gets no access table.
    if (!gInts[kSetTcpEnabled] && gLists[kSetTcpAccess]) {
        // This also drops a list that came from the file, so AppSettingList then returns null for
        // this id.
        AZDisposeHandle(reinterpret_cast<UHandle>(gLists[kSetTcpAccess]));
        gLists[kSetTcpAccess] = nullptr;
    }

    // Search paths.
    DisposeSearchPaths();
    gSearchPath = NewObjList();
    gDefaultSearchPath = NewObjList();
    gFoundDirs = NewObjList();
    // Lists that were made before the failure stay in their globals, where the next
    // DisposeSearchPaths frees them.
    if (!gSearchPath || !gDefaultSearchPath || !gFoundDirs) return kMgErrMemFull;
    BuildDefaultSearchPath();
    uChar key[256];
    RowKey(kRows[kSetSearchPath], key);
    ObjListHandle configured = nullptr;
    if (key[0] && CfgRead(kCfgPathList, key, &configured) == kMgErrNone && configured) {
        // The empty list made above has to go before its pointer is overwritten, or it would leak.
        DisposePathList(&gSearchPath);
        gSearchPath = configured;
        // The index 1 set for the default list does not apply to a configured one, so it is
        // searched for again.
        ScanSearchPathForFoundDirs();
    } else {
        if (configured) DisposePathList(&configured);
        // The copy keeps the default order, so the index 1 from BuildDefaultSearchPath stays right
        // for gSearchPath. A failed copy only gives a warning, and the function still reports
        // success.
        if (MgErr err = FPathListCopy(gSearchPath, gDefaultSearchPath))
            DWarn("Error %d while initializing VI Search Path list.", int(err));
    }
    return kMgErrNone;
}

// Releases what is held in handles and paths; the integers keep their values.
void DisposeConfigGlobals() {
    for (int32 i = 0; i < kAppSettingCount; ++i) {
        if (gLists[i]) AZDisposeHandle(reinterpret_cast<UHandle>(gLists[i]));
        gLists[i] = nullptr;
        if (gPaths[i]) FDestroyPath(&gPaths[i]);
    }
    DisposeSearchPaths();
}

// An id outside the table gives 0, which the caller cannot tell from a stored 0.
int32 AppSettingInt(AppSettingId id) {
    return id >= 0 && id < kAppSettingCount ? gInts[id] : 0;
}

void AppSettingSetInt(AppSettingId id, int32 value) {
    if (id >= 0 && id < kAppSettingCount) gInts[id] = value;
}

// Null for a bad id, for a setting that is not a list, and for the TCP access list when the server
// is switched off.
CPStrHandle AppSettingList(AppSettingId id) {
    return id >= 0 && id < kAppSettingCount ? gLists[id] : nullptr;
}

Path AppSettingPath(AppSettingId id) {
    return id >= 0 && id < kAppSettingCount ? gPaths[id] : nullptr;
}

ObjListHandle AppSearchPath() {
    return gSearchPath;
}
ObjListHandle AppDefaultSearchPath() {
    return gDefaultSearchPath;
}
int32 AppFoundDirsIndex() {
    return gFoundDirsIndex;
}
bool AppFoundDirsRecursive() {
    return gFoundDirsRecursive;
}

// Here compared is the value that holds when the file has no key. With compared 1 and no key, a
// current 0 is written. If the file holds 0 and current is 1, the key is removed, since its
// absence already means 1.
void WriteBackSetting(int32 token, int32 current, int32 compared) {
    uChar key[256];
    TokenKey(token, key);
    if (key[0] == 0) return;
    int32 stored = compared;
    if (CfgRead(kCfgBool, key, &stored) != kMgErrNone) stored = compared;
    // Reduced to 0 or 1 so that the comparisons below work on truth values and not on different
    // nonzero numbers.
    current = current != 0;
    if ((stored != 0) == current) return;
    if (current == (compared != 0))
        CfgRemove(key);
    else
        CfgWrite(kCfgBool, key, &current);
}

void WriteBackSettings() {
    // The third argument repeats the default of the setting's row in kRows. The two must change
    // together; otherwise a key removed here would be read back as the other value at the next
    // start.
    WriteBackSetting(354, gInts[kSetWriteBack354], 0);
    WriteBackSetting(344, gInts[kSetWriteBack344], 1);
    WriteBackSetting(335, gInts[kSetWriteBack335], 1);
}
