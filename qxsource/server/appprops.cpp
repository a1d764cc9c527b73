// The application attribute vector of ThisApp: properties 0-99 of the
// application class (identity of the engine, the settings of its servers,
// stored switches), the replacement of the four access lists by property,
// and the service-locator update that a change of the TCP VI Server's
// listener state starts. The methods are in appmethods.cpp.
//
// Calls: the object-class table (member flags), the preference file
// (CfgRead/CfgWrite/CfgRemove), the access tables (QxAccessTableRespecify,
// VIServerSpecifyViAccess), the HTTP server's exports, the application's
// folders and versions, the VI list, and, for the TCP VI Server and the
// remote panels, the seam table AppMemberSeams (appmemberseams.h).
//
// Runs on the user-interface thread only (the VI Server executes requests
// there); the stored settings and the cached lists take no lock.
#include "qxsource/server/appprops.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/files/filemgr.h"
#include "mgsource/settings/config.h"
#include "mgsource/text/supportinit.h"
#include "qxapi/events.h"
#include "qxapi/memory.h"
#include "qxapi/mginit.h"
#include "qxapi/strings.h"
#include "qxapi/window.h"
#include "qxsource/conn/access.h"
#include "qxsource/conn/accesstables.h"
#include "qxsource/conn/objclass.h"
#include "qxsource/conn/panelseams.h"
#include "qxsource/conn/vrefseams.h"
#include "qxsource/server/appmemberseams.h"
#include "qxsource/server/classcallback.h"
#include "qxsource/server/tcpserver.h"
#include "qxsource/server/webserver.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/vi/appconfig.h"
#include "qxsource/vi/appfolders.h"
#include "qxsource/vi/appquit.h"
#include "qxsource/vi/appresfile.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/viobj.h"

namespace {

// The version number property copies this word as it stands, while the version text property falls
// back on kVersionText when systemText is empty. A change of version has to touch both constants.
constexpr uInt32 kVersionWord = 0x07006061;
constexpr const char kVersionText[] = "7.0b61";
// Tested against QXFlagsB of a VI in VIsInMemory: set means a user VI, clear a system VI.
constexpr uInt32 kFlagBNotSystem = 0x8;
// The most that the single length byte of a Pascal string can count. AppReplaceAccessList tests it
// before ValidEntry, which copies into a 256-byte buffer without a test of its own.
constexpr int32 kMaxEntryBytes = 255;

// ---- Seam defaults ----

bool NoTcp() {
    return false;
}
MgErr TcpUnsupported(bool) {
    return kVIRefErrNotSupported;
}
// Fills the variable only when it is still null, so a path the caller already holds is not lost.
// The new path belongs to the caller, and AproGetAttribute disposes of it after copying it out.
MgErr NoTcpLogPath(Path* out) {
    if (out && !*out) *out = FNotAPath(nullptr);
    return kMgErrNone;
}
MgErr TcpSetPathUnsupported(Path) {
    return kVIRefErrNotSupported;
}
int32 NoTcpPort() {
    return 0;
}
MgErr TcpPortUnsupported(int32) {
    return kVIRefErrNotSupported;
}

// ---- The TCP VI Server (this floor) ----
// Its answers while it is up (TCPServerInit to TCPServerUninit); before and
// after, a target's without it: not listening (switching it on answers 53),
// no log, no port.
bool TcpListening() {
    // Each of these wrappers asks TSAppMembersUp on every call, so the answers follow the server
    // as it comes up and goes down, with no table to install or take back.
    return TSAppMembersUp() ? TSAppListening() : NoTcp();
}
MgErr TcpSetListening(bool on) {
    return TSAppMembersUp() ? TSAppSetListening(on) : TcpUnsupported(on);
}
bool TcpLogOn() {
    return TSAppMembersUp() ? TSAppLogOn() : NoTcp();
}
MgErr TcpSetLogOn(bool on) {
    return TSAppMembersUp() ? TSAppSetLogOn(on) : TcpUnsupported(on);
}
MgErr TcpGetLogPath(Path* out) {
    return TSAppMembersUp() ? TSAppGetLogPath(out) : NoTcpLogPath(out);
}
MgErr TcpSetLogPath(Path p) {
    return TSAppMembersUp() ? TSAppSetLogPath(p) : TcpSetPathUnsupported(p);
}
int32 TcpPort() {
    return TSAppMembersUp() ? TSAppPort() : NoTcpPort();
}
MgErr TcpRestartOnPort(int32 port) {
    return TSAppMembersUp() ? TSAppRestartOnPort(port) : TcpPortUnsupported(port);
}
MgErr RpStatusUnsupported(bool, void*) {
    return kVIRefErrNotSupported;
}
// Network-load statistics: the remote-panel server's own switch.
bool RpStatsOn() {
    return gConnPanelSeams.Now().netLoadLoggingOn() != 0;
}
MgErr RpSetStats(bool on) {
    // The switch itself reports nothing, so this answers no error whatever happens behind the
    // seam.
    gConnPanelSeams.Now().setNetLoadLogging(on ? 1 : 0);
    return kMgErrNone;
}
MgErr RpLoadUnsupported(bool, uInt32, void*) {
    return kVIRefErrNotSupported;
}
MgErr RpCloseUnsupported(LStrHandle, LStrHandle, int32) {
    return kVIRefErrNotSupported;
}

} // namespace

// The entries are matched by position to the members of AppMemberSeams. A member added there
// without an entry here would be a null pointer, and the property and method code calls through
// the table without testing for one.
const AppMemberSeams kAppMemberSeamsLeast = {
    &RpStatusUnsupported,
    &RpLoadUnsupported,
    &RpCloseUnsupported,
};
QXSeam<AppMemberSeams> gAppMemberSeams{&kAppMemberSeamsLeast};

namespace {

// ---- Stored settings ----

struct Stored {
    // The initial values in this struct are also what AppMembersUninit goes back to, since it
    // assigns a fresh Stored.
    bool tipStrips = true; // 63
    // Of these switches b98 alone is also written to the preference file when set; the others last
    // until AppMembersUninit. A read answers the member here, not the file.
    bool b77 = false, b82 = false, b83 = false, b96 = false, b98 = false;
    // Both paths are owned copies, and null means not set: property 78 then reads as not-a-path,
    // and the engine folder property as the application folder.
    Path p78 = nullptr, p88 = nullptr;
    // Counts the requests for an update, not the runs: it goes up before the event is posted.
    int32 serviceLocatorUpdates = 0;
    // The current access lists (26, 27, 52, 53), read on first use.
    CPStrHandle lists[4] = {};
    // Kept apart from the handles because null is a possible outcome of a read. Testing the handle
    // alone would repeat the read on every call.
    bool listsRead[4] = {};
};
Stored gStored;
// Guards only AppMembersInit and AppMembersUninit. The property code does not test it.
std::atomic<bool> gInited{false};

// The stored Boolean of a property (63, 77, 82, 83, 96, 98), or null.
bool* StoredBool(int32 id) {
    switch (id) {
    case kAppPropShowTipStrips:
        return &gStored.tipStrips;
    case kAppPropSilentLoad:
        return &gStored.b77;
    case kAppPropStoredBool82:
        return &gStored.b82;
    case kAppPropStoredBool83:
        return &gStored.b83;
    case kAppPropStoredBool96:
        return &gStored.b96;
    case kAppPropStoredBool98:
        return &gStored.b98;
    default:
        return nullptr;
    }
}

// Properties whose value is a constant int32 (3 kind, 4 operating system,
// 5 processor); false for others.
bool ConstantInt(int32 id, int32* v) {
    switch (id) {
    case kAppPropKind:
        *v = 4;
        return true;
    case kAppPropTargetOS:
        *v = 15;
        return true;
    case kAppPropTargetCPU:
        *v = 3;
        return true;
    default:
        return false;
    }
}

// ---- Values ----

void DisposeStringArray(UHandle h) {
    if (!h) return;
    int32 n = 0;
    if (DSGetHandleSize(h) >= 4) std::memcpy(&n, *h, 4);
    // The number of handles that really fit, so that a wrong count cannot lead the loop past the
    // block. A 12-byte handle has room for (12 - 4) / 4 = 2 strings, and a count of 5 in it still
    // frees just 2.
    const int32 room = (DSGetHandleSize(h) - 4) / 4;
    for (int32 i = 0; i < n && i < room; ++i) {
        UHandle s = nullptr;
        std::memcpy(&s, *h + 4 + 4 * i, 4);
        if (s) DSDisposeHandle(s);
    }
    DSDisposeHandle(h);
}

// Replaces the array handle variable with a new array of the texts.
MgErr SetStringArray(void* var, const std::vector<std::string>& texts) {
    // The array is an int32 count followed by one 4-byte string handle for each text, so three
    // texts take 4 + 4 * 3 = 16 bytes.
    const int32 n = int32(texts.size());
    // The block has to start cleared: if a later string cannot be made, DisposeStringArray walks
    // all n slots and must find null in those not yet filled.
    UHandle h = DSNewHClr(4 + 4 * n);
    if (!h) return kMgErrMemFull;
    std::memcpy(*h, &n, 4);
    for (int32 i = 0; i < n; ++i) {
        LStrHandle s = nullptr;
        // An empty text gets no handle of its own. Its slot stays null, which ReadStringArray
        // reads back as an empty text.
        if (!texts[size_t(i)].empty() &&
            LStrFromPtr(&s, int32(texts[size_t(i)].size()), texts[size_t(i)].data()) != kMgErrNone) {
            DisposeStringArray(h);
            return kMgErrMemFull;
        }
        std::memcpy(*h + 4 + 4 * i, &s, 4);
    }
    // The old array goes only once the new one is complete, so a failure above leaves the variable
    // as it was. The variable must hold null or a valid array of strings on entry, as its content
    // is disposed of here.
    UHandle old = nullptr;
    std::memcpy(&old, var, 4);
    DisposeStringArray(old);
    std::memcpy(var, &h, 4);
    return kMgErrNone;
}

// The texts of an array-of-strings handle; false when it is malformed.
bool ReadStringArray(UHandle h, std::vector<std::string>* out) {
    out->clear();
    // A null handle is an empty array, not a malformed one.
    if (!h) return true;
    const int32 size = DSGetHandleSize(h);
    int32 n = 0;
    if (size < 4) return false;
    std::memcpy(&n, *h, 4);
    // Dividing the room avoids the overflow that 4 * n could have with a huge count. A handle of
    // 20 bytes admits a count of at most 4.
    if (n < 0 || n > (size - 4) / 4) return false;
    for (int32 i = 0; i < n; ++i) {
        LStrHandle s = nullptr;
        std::memcpy(&s, *h + 4 + 4 * i, 4);
        // The empty text is still added, so that the result keeps one text for each element and
        // the order of the array.
        if (!s) {
            out->emplace_back();
            continue;
        }
        int32 len = 0;
        const int32 ssize = DSGetHandleSize(reinterpret_cast<UHandle>(s));
        std::memcpy(&len, *s, 4);
        if (len < 0 || ssize < 4 || len > ssize - 4) return false;
        out->emplace_back(reinterpret_cast<const char*>(*s) + 4, size_t(len));
    }
    return true;
}

// Byte 0 is the length and the text starts at byte 1, with no terminator needed. Null gives an
// empty string.
std::string PStrText(ConstPStr p) {
    return p ? std::string(reinterpret_cast<const char*>(p + 1), p[0]) : std::string();
}

// Copies the path into the variable, and the caller keeps its own: several callers dispose of
// theirs right after this. A null path is answered as not-a-path, so the reader gets a path value
// even for a setting that is missing.
MgErr SetPath(void* var, Path p) {
    Path tmp = p;
    MgErr err = kMgErrNone;
    if (!tmp) {
        tmp = FNotAPath(nullptr);
        if (!tmp) return kMgErrMemFull;
        err = CopyPathHandle(tmp, var);
        FDestroyPath(&tmp);
        return err;
    }
    return CopyPathHandle(tmp, var);
}

// ---- Lists of VIs in memory ----

bool Referenceable(const VIRec* vi) {
    return vi->viType == kVITypeVI || vi->viType == kVITypeLinked4 || vi->viType == kVITypeCustomControl ||
           vi->viType == kVITypeLinked7;
}

// 8: exported, 28: all user VIs, 30: system VIs.
MgErr VIsInMemory(int32 which, void* var) {
    std::vector<std::string> names;
    // Taken once before the walk, so that every VI of one answer is judged by the same settings.
    const VIServerSettings s = VIServerGetSettings();
    int32 bound = 0;
    QXVIListHold hold;
    // The count ends the walk after a million steps even if the links should form a ring. VIs that
    // are skipped count as steps too.
    for (VIRec* vi = VIListHead(); vi && bound < 1000000; vi = vi->nextVI, ++bound) {
        if (!Referenceable(vi) || !vi->linkerName) continue;
        const bool user = QXFlagsB(vi) & kFlagBNotSystem;
        // Property 30 drops the user VIs; 8 and 28 drop the system ones.
        if (which == kAppPropAllSystemVIsInMemory ? user : !user) continue;
        if (which == kAppPropExportedVIsInMemory) {
            // With both calls and property access switched off nothing is exported, and the answer
            // is an empty array, not an error.
            if (!s.viCalls && !s.viPropsMethods) continue;
            if (!QXSViAccessAllowed(QxViAccessTable(kQxViServerVIs), vi->linkerName->text, vi->path)) continue;
        }
        names.push_back(PStrText(vi->linkerName->text));
    }
    return SetStringArray(var, names);
}

// ---- Access lists ----

int32 ListSlot(int32 propId) {
    // The slot number is shared by gStored.lists, listsRead, the table ids in ListTable, the
    // choice of parser in ValidEntry and the slot 0 case in AppReplaceAccessList. A new order here
    // has to be carried through all of them. Properties without a list give -1, which must not be
    // used as an index.
    switch (propId) {
    case kAppPropServerVIAccessList:
        return 0;
    case kAppPropServerTCPAccessList:
        return 1;
    case kAppPropWebHostAccessList:
        return 2;
    case kAppPropWebVIAccessList:
        return 3;
    default:
        return -1;
    }
}

QxAccessTableId ListTable(int32 slot) {
    constexpr QxAccessTableId kIds[4] = {kQxViServerVIs, kQxTcpServerHosts, kQxWebServerHosts, kQxWebServerVIs};
    return kIds[slot];
}

// The built-in default of a list: its table's default entry ("+" and the
// target's own name for the TCP VI Server's hosts; none when unknown). The
// own name comes from the name cache: a look-up never holds the main loop.
std::vector<std::string> DefaultEntries(int32 slot) {
    const QxAccessTableDesc* d = QxAccessTableDescFor(ListTable(slot));
    if (!d) return {};
    // A fixed default wins over the host name. Otherwise a cached own name of "bench" would give
    // the single entry "+bench".
    if (d->dflt) return {d->dflt};
    const std::string own = QxOwnHostNameNoWait();
    if (own.empty()) return {};
    return {"+" + own};
}

// Unpacks an int32 count followed by Pascal strings without padding. The entries "+a" and "-bc"
// start at bytes 4 and 7 and end at byte 11. Null, or a handle too short for the count, gives no
// entries.
std::vector<std::string> ListEntries(CPStrHandle h) {
    std::vector<std::string> out;
    if (!h) return out;
    const int32 size = AZGetHandleSize(reinterpret_cast<UHandle>(h));
    int32 n = 0;
    if (size < 4) return out;
    std::memcpy(&n, *h, 4);
    int32 pos = 4;
    for (int32 i = 0; i < n && pos < size; ++i) {
        const int32 len = reinterpret_cast<const uChar*>(*h)[pos];
        // An entry that would run past the handle ends the reading; the entries before it are
        // kept.
        if (pos + 1 + len > size) break;
        out.emplace_back(reinterpret_cast<const char*>(*h) + pos + 1, size_t(len));
        pos += 1 + len;
    }
    return out;
}

// Reads a list on first use and answers the cached handle from then on. gStored owns it, so
// callers must neither dispose of it nor change it. The slot must be 0 to 3.
CPStrHandle CurrentList(int32 slot) {
    if (!gStored.listsRead[slot]) {
        // Set before the read, so a list that could not be made stays null and is not tried again
        // until AppMembersUninit clears the flag.
        gStored.listsRead[slot] = true;
        const QxAccessTableDesc* d = QxAccessTableDescFor(ListTable(slot));
        CPStrHandle h = nullptr;
        // The built-in entries stand in both when the key cannot be read and when the read gives
        // no list.
        if (d && (CfgRead(kCfgStrList, d->key, &h) != kMgErrNone || !h)) h = QxNewAccessList(DefaultEntries(slot));
        gStored.lists[slot] = h;
    }
    return gStored.lists[slot];
}

// Needs a text of at most 255 bytes: with 256 the length byte would wrap to 0 and the copy would
// overrun the buffer. The parsed entry is dropped, since just its syntax is of interest here.
bool ValidEntry(int32 slot, const std::string& text) {
    uChar p[256];
    p[0] = uChar(text.size());
    std::memcpy(p + 1, text.data(), text.size());
    // Slots 1 and 2 hold host entries, 0 and 3 hold VI entries; the two kinds have different
    // parsers.
    if (slot == 1 || slot == 2) {
        TcpAccessEntry e{};
        return ParseTcpAccessEntry(p, &e);
    }
    ViAccessEntry e{};
    return ParseViAccessEntry(p, &e);
}

// ---- Service locator ----

void PostedServiceLocatorUpdate(int32, int32, int32, int32) {
    // Runs later from the event that VIServerUpdateServiceLocator posts, so no caller is left to
    // take an error. Without an application folder it does nothing.
    Path app = AppFolder(kFolderApp);
    if (!app) return;
    uChar a[256], b[256], c[256], d[256];
    CToPStr("resource", a);
    CToPStr("system", b);
    CToPStr("ServiceLocator Interface.qlb", c);
    CToPStr("Update VI Server with SL.vi", d);
    // The path is put together in steps: the relative part from the first three names, then the
    // application folder in front of it, then the VI's name at the end, which gives resource,
    // system, the library and the VI below the application folder.
    Path rel = FMakePath(nullptr, kPathRelative, a, b, c, nullptr);
    Path vi = FEmptyPath(nullptr);
    if (rel && vi && FAddPath(app, rel, vi) == kMgErrNone && FAppendName(vi, d) == kMgErrNone) {
        // Opened and run as the application's own VIs are (the loader, a
        // floor below).
        VIRec* opened = nullptr;
        if (MgErr err = AppOpenInstrument(vi, kOpenRun, 1, &opened))
            DPrintf("VIServerUpdateServiceLocator: the update VI could not run (error %ld)", long(err));
    }
    // Either path may be null here when memory ran out, so each is tested for itself.
    if (rel) FDestroyPath(&rel);
    if (vi) FDestroyPath(&vi);
}

// ---- Get ----

// The locale types that have a language code of their own.
enum LocaleType : int32 { kLocaleUS = 0, kLocaleFrench = 1, kLocaleGerman = 3, kLocaleJapanese = 14 };

// The engine's texts follow one fixed locale, of type 0.
constexpr int32 kLocaleType = kLocaleUS;

// The locale type is a constant, so the answer is "US". The other cases take effect when
// kLocaleType is changed, and a type without a case would give an empty text.
MgErr GetLanguage(void* var) {
    const char* code = "";
    switch (kLocaleType) {
    case kLocaleUS:
        code = "US";
        break;
    case kLocaleFrench:
        code = "FR";
        break;
    case kLocaleGerman:
        code = "DE";
        break;
    case kLocaleJapanese:
        code = "JP";
        break;
    default:
        break;
    }
    return AppSetCStrLStr(var, code);
}

bool WebRunning() {
    Bool32 running = 0;
    // A server that cannot give its state counts as not running.
    return WebServerGetServerInfo(nullptr, &running) == kMgErrNone && running;
}

MgErr GetAppFileName(void* var) {
    uChar name[256] = {0};
    Path file = FEmptyPath(nullptr);
    if (!file) return kMgErrMemFull;
    MgErr err = FAppFilePath(file);
    if (!err) err = FNamePtr(file, name);
    FDestroyPath(&file);
    // The name is a Pascal string in a 256-byte buffer, so the text starts at byte 1 and its
    // length is byte 0.
    return err ? err : AppSetLStr(var, name + 1, name[0]);
}

MgErr GetOSText(void* var, bool version) {
    uChar buf[256] = {0};
    if (version)
        GetOSVersionString(buf);
    else
        GetOSName(buf);
    return AppSetLStr(var, buf + 1, buf[0]);
}

MgErr GetLaunchArgsList(void* var) {
    int32 n = 0;
    char** list = nullptr;
    MGLaunchArgsGet(&n, &list);
    std::vector<std::string> args;
    // A null argument becomes an empty text instead of being left out, so the positions in the
    // answer match those of the launch arguments.
    for (int32 i = 0; i < n && list; ++i)
        args.emplace_back(list[i] ? list[i] : "");
    return SetStringArray(var, args);
}

MgErr GetListProperty(int32 propId, void* var) {
    // Must be called for one of the four list properties: any other id gives slot -1, and
    // CurrentList would index outside its arrays.
    return SetStringArray(var, ListEntries(CurrentList(ListSlot(propId))));
}

// Answers by direction. Property 73 is refused both for reading and for writing, 84 for reading
// alone, and the user name can be read, as an empty text, but not written. Both entry points ask
// this first, so a case added to their switches for an id listed here is not reached.
bool Unsupported(int32 id, bool set) {
    if ((id >= 9 && id <= 24) || (id >= 36 && id <= 38) || (id >= 41 && id <= 45) || id == 31 || id == 54 || id == 91 ||
        id == 97)
        return true;
    if (set) return id == kAppPropUserName || (id >= 72 && id <= 74);
    return id == 29 || id == 68 || (id >= 70 && id <= 75) || id == 84 || id == 85;
}

// Lists known properties that can be read but not written. A new one of that kind belongs here:
// without it a write would still fail, but would also be logged as a bad selector.
bool ReadOnly(int32 id) {
    switch (id) {
    case kAppPropName:
    case kAppPropVersionText:
    case kAppPropKind:
    case kAppPropTargetOS:
    case kAppPropTargetCPU:
    case kAppPropOSName:
    case kAppPropOSVersion:
    case kAppPropExportedVIsInMemory:
    case kAppPropDirectory:
    case kAppPropAllVIsInMemory:
    case kAppPropAllSystemVIsInMemory:
    case kAppPropPrimaryWorkspace:
    case kAppPropAllMonitors:
    case kAppPropVersionNumber:
    case kAppPropEmbeddedRootPath:
    case kAppPropPrefFilePath:
    case kAppPropPrefSection:
    case kAppPropDownloadedVIs:
    case kAppPropRemotePanelClientConnections:
    case kAppPropRemotePanelServerConnections:
    case kAppPropRemoteWebServerActive:
    case kAppPropCommandLineArgs:
    case kAppPropProcessId:
    case kAppPropDefaultDataDir:
    case kAppPropReadsFalse89:
    case kAppPropHostConnected:
    case kAppPropRemotePanelSupported:
    case kAppPropPropertiesSetting:
    case kAppPropLanguage:
        return true;
    default:
        return false;
    }
}

} // namespace

// ---- Value helpers ----

MgErr AppSetLStr(void* var, const void* bytes, int32 len) {
    // The handle already in the variable is passed on for reuse and written back whatever the
    // result. The variable must therefore hold null or a valid string handle, not leftover bytes.
    LStrHandle h = nullptr;
    std::memcpy(&h, var, 4);
    MgErr err = LStrFromPtr(&h, len, bytes);
    std::memcpy(var, &h, 4);
    return err;
}

MgErr AppSetCStrLStr(void* var, const char* text) {
    // The text must not be null, as its length is measured here.
    return AppSetLStr(var, text, int32(std::strlen(text)));
}

bool AppBool(const void* data) {
    // Any non-zero byte counts as true, while AppSetBool stores exactly 0 or 1.
    return *static_cast<const uChar*>(data) != 0;
}

void AppSetBool(void* data, bool v) {
    *static_cast<uChar*>(data) = v ? 1 : 0;
}

// ---- Properties ----

MgErr AproGetAttribute(int32 id, void* data) {
    // Comes before the test of the data pointer, so an unsupported property gets its own error
    // even when no data is given.
    if (Unsupported(id, false)) return kVIRefErrUnsupported;
    if (!data) return kMgErrArg;
    // The stored switches and the constant values are answered before the switch below, which
    // needs no cases for them.
    if (const bool* b = StoredBool(id)) {
        AppSetBool(data, *b);
        return kMgErrNone;
    }
    if (int32 v = 0; ConstantInt(id, &v)) {
        std::memcpy(data, &v, 4);
        return kMgErrNone;
    }
    switch (id) {
    case kAppPropName:
        return GetAppFileName(data);
    case kAppPropUserName:
        return AppSetLStr(data, nullptr, 0);
    case kAppPropVersionText: {
        // A Pascal string: a length byte of 0 means there is no version text, and the built-in one
        // is used.
        const uChar* text = GetAppVersions().systemText;
        if (text[0]) return AppSetLStr(data, text + 1, text[0]);
        return AppSetCStrLStr(data, kVersionText);
    }
    case kAppPropOSName:
    case kAppPropOSVersion:
        return GetOSText(data, id == kAppPropOSVersion);
    case kAppPropExportedVIsInMemory:
    case kAppPropAllVIsInMemory:
    case kAppPropAllSystemVIsInMemory:
        return VIsInMemory(id, data);
    case kAppPropDirectory:
        return SetPath(data, AppFolder(kFolderApp));
    case kAppPropServerVIAccessList:
    case kAppPropServerTCPAccessList:
    case kAppPropWebHostAccessList:
    case kAppPropWebVIAccessList:
        return GetListProperty(id, data);
    case kAppPropServerTCPActive:
        AppSetBool(data, TcpListening());
        return kMgErrNone;
    case kAppPropPrimaryWorkspace:
        // The caller must provide eight bytes here, more than for the other plain values.
        std::memset(data, 0, 8);
        return kMgErrNone;
    case kAppPropAllMonitors:
        return SetStringArray(data, {});
    case kAppPropServerLogEnabled:
        AppSetBool(data, TcpLogOn());
        return kMgErrNone;
    case kAppPropServerLogPath: {
        Path p = nullptr;
        MgErr err = TcpGetLogPath(&p);
        // The path was handed to this code, so it is copied out and then disposed of. One that is
        // still null reads as not-a-path.
        if (!err) err = SetPath(data, p);
        if (p) FDestroyPath(&p);
        return err;
    }
    case kAppPropWebServerActive:
    case kAppPropRemoteWebServerActive:
        AppSetBool(data, WebRunning());
        return kMgErrNone;
    case kAppPropWebRootPath:
        return SetPath(data, AppSettingPath(kSetHttpRoot));
    case kAppPropWebPort: {
        // This port is a 16-bit value, read and written as two bytes, while the TCP VI Server's
        // port below takes four. With no stored port the answer is 80.
        const uInt16 port = uInt16(CfgReadInt("WebServer.Port", 80));
        std::memcpy(data, &port, 2);
        return kMgErrNone;
    }
    case kAppPropWebReadTimeout: {
        const int32 v = CfgReadInt("WebServer.Timeout", 60);
        std::memcpy(data, &v, 4);
        return kMgErrNone;
    }
    case kAppPropWebLogEnabled:
        AppSetBool(data, WebServerLoggingOn());
        return kMgErrNone;
    case kAppPropWebLogPath:
        return SetPath(data, AppSettingPath(kSetHttpLogPath));
    case kAppPropVersionNumber:
        std::memcpy(data, &kVersionWord, 4);
        return kMgErrNone;
    case kAppPropEmbeddedRootPath: {
        // The literal is split on purpose: C is a hexadecimal digit, so written in one piece the
        // escape would swallow it and give the single byte 0x1C. Split, it is length 1 and the
        // name "C".
        Path root = FMakePath(nullptr, kPathAbsolute,
                              reinterpret_cast<ConstPStr>("\x01"
                                                          "C"),
                              nullptr);
        MgErr err = SetPath(data, root);
        if (root) FDestroyPath(&root);
        return err;
    }
    case kAppPropPrefFilePath: {
        Path p = nullptr;
        MgErr err = CfgGetPrefFilePath(&p);
        if (!err) err = SetPath(data, p);
        if (p) FDestroyPath(&p);
        return err;
    }
    case kAppPropPrefSection: {
        LStrHandle h = nullptr;
        MgErr err = CfgGetPrefSection(&h);
        // No section name is answered as an empty text. The handle is owned here, and so disposed
        // of below after the copy.
        if (!err) err = h ? AppSetLStr(data, (*h)->str, (*h)->cnt) : AppSetLStr(data, nullptr, 0);
        if (h) DSDisposeHandle(reinterpret_cast<UHandle>(h));
        return err;
    }
    case kAppPropDownloadedVIs:
        return kMgErrNone;
    case kAppPropRemotePanelClientConnections:
    case kAppPropRemotePanelServerConnections:
        return gAppMemberSeams.Now().rpConnectionStatus(id == kAppPropRemotePanelServerConnections, data);
    case kAppPropRemotePanelNetLoadMonitor:
        AppSetBool(data, RpStatsOn());
        return kMgErrNone;
    case kAppPropStoredPath78:
        return SetPath(data, gStored.p78);
    case kAppPropCommandLineArgs:
        return GetLaunchArgsList(data);
    case kAppPropProcessId: {
        const int32 pid = SupportProcessId();
        std::memcpy(data, &pid, 4);
        return kMgErrNone;
    }
    case kAppPropDefaultDataDir:
        // The user data folder stands in when there is no data folder.
        return SetPath(data, AppFolder(kFolderData) ? AppFolder(kFolderData) : AppFolder(kFolderUserData));
    case kAppPropEngineAppDir:
        return SetPath(data, gStored.p88 ? gStored.p88 : AppFolder(kFolderApp));
    case kAppPropReadsFalse89:
        AppSetBool(data, false);
        return kMgErrNone;
    case kAppPropHostConnected:
        AppSetBool(data, gVIServerSeams.Now().hostConnected());
        return kMgErrNone;
    case kAppPropServerPort: {
        const int32 port = TcpPort();
        std::memcpy(data, &port, 4);
        return kMgErrNone;
    }
    case kAppPropRemotePanelSupported:
        AppSetBool(data, true);
        return kMgErrNone;
    case kAppPropPropertiesSetting: {
        // Two settings folded into one number, the first taking precedence: 2 whenever
        // kSetAppProperties is on, 1 when only the other one is, 0 when neither is.
        const int32 v = AppSettingInt(kSetAppProperties) ? 2 : (AppSettingInt(kSetAppProperties352) ? 1 : 0);
        std::memcpy(data, &v, 4);
        return kMgErrNone;
    }
    case kAppPropLanguage:
        return GetLanguage(data);
    default:
        DPrintf("AproGetAttribute: bad selector: %ld", long(id));
        return kAppErrNotAProperty;
    }
}

// Writes one property. The checks run in a fixed order: unsupported, read-only or out of range,
// then missing data, so the error tells the first of these that applies. Values are copied out of
// data, and it stays the caller's.
MgErr ThisApp_SetAppAttribute(int32 id, void* data) {
    if (Unsupported(id, true)) return kVIRefErrUnsupported;
    if (ReadOnly(id) || id < 0 || id > 99) {
        // A read-only property gets the same error but no log line, because its id is a known one.
        if (!ReadOnly(id)) DPrintf("ThisApp_SetAttribute: bad selector: %ld", long(id));
        return kAppErrNotAProperty;
    }
    if (!data) return kMgErrArg;
    if (bool* b = StoredBool(id)) {
        *b = AppBool(data);
        // Property 98 goes on to the switch, where its new value is also written to the preference
        // file. The other switches are finished once stored.
        if (id != 98) return kMgErrNone;
    }
    switch (id) {
    case kAppPropServerVIAccessList:
    case kAppPropServerTCPAccessList:
    case kAppPropWebHostAccessList:
    case kAppPropWebVIAccessList: {
        UHandle h = nullptr;
        std::memcpy(&h, data, 4);
        return AppReplaceAccessList(id, h);
    }
    case kAppPropServerTCPActive: {
        const bool on = AppBool(data);
        // Asking for the present state is a success that neither touches the listener nor starts a
        // service-locator update.
        if (on == TcpListening()) return kMgErrNone;
        MgErr err = TcpSetListening(on);
        // The state is read again, so the update is posted only when the listener really is as
        // asked. Its own result is dropped and does not fail the property.
        if (!err && TcpListening() == on) VIServerUpdateServiceLocator();
        return err;
    }
    case kAppPropServerLogEnabled:
        return TcpSetLogOn(AppBool(data));
    case kAppPropServerLogPath: {
        Path p = nullptr;
        std::memcpy(&p, data, 4);
        return TcpSetLogPath(p);
    }
    case kAppPropWebServerActive: {
        const bool on = AppBool(data);
        const int32 v = on ? 1 : 0;
        // The setting is stored before the server is switched, so the wish is kept even when the
        // switch below fails.
        CfgWrite(kCfgBool, "WebServer.Enabled", &v);
        return on == WebRunning() ? kMgErrNone : WebServerSetStatus(on ? 1 : 0);
    }
    case kAppPropWebRootPath: {
        Path p = nullptr;
        std::memcpy(&p, data, 4);
        if (!p || !FIsAPath(p)) return kMgErrArg;
        MgErr err = WebServerSetRootDir(p);
        // Unlike the enabled switch, the folder is stored only after the server has accepted it,
        // so a refused path does not reach the preference file.
        if (!err) CfgWrite(kCfgPath, "WebServer.RootPath", &p);
        return err;
    }
    case kAppPropWebPort: {
        uInt16 port = 0;
        std::memcpy(&port, data, 2);
        // Widened first, because the preference entry is written from an int32 and the caller's
        // data has just two bytes.
        const int32 v = port;
        MgErr err = CfgWrite(kCfgInt32, "WebServer.Port", &v);
        if (!err && WebRunning()) {
            // A running server is stopped and started so that it takes up the new port, and the
            // result of the start is the answer. A server that is not running stays so, with only
            // the setting changed.
            WebServerSetStatus(0);
            err = WebServerSetStatus(1);
        }
        return err;
    }
    case kAppPropWebReadTimeout: {
        int32 v = 0;
        std::memcpy(&v, data, 4);
        // Only the setting is written here; the running server is neither told nor restarted.
        return CfgWrite(kCfgInt32, "WebServer.Timeout", &v);
    }
    case kAppPropWebLogEnabled: {
        const int32 v = AppBool(data) ? 1 : 0;
        CfgWrite(kCfgBool, "WebServer.LogEnabled", &v);
        return WebServerEnableLog(v);
    }
    case kAppPropWebLogPath: {
        Path p = nullptr;
        std::memcpy(&p, data, 4);
        if (!p || !FIsAPath(p)) return kMgErrArg;
        MgErr err = WebServerSetLogPath(p);
        if (!err) CfgWrite(kCfgPath, "WebServer.LogPath", &p);
        return err;
    }
    case kAppPropRemotePanelNetLoadMonitor:
        return RpSetStats(AppBool(data));
    case kAppPropStoredBool98: {
        const int32 v = gStored.b98 ? 1 : 0;
        // The key comes from configuration token 357. When the token has no name, the switch is
        // kept in memory alone.
        const std::string key = PStrText(GetConfigTokenName(357));
        if (!key.empty()) CfgWrite(kCfgBool, key.c_str(), &v);
        return kMgErrNone;
    }
    case kAppPropStoredPath78:
    case kAppPropEngineAppDir: {
        Path p = nullptr;
        std::memcpy(&p, data, 4);
        Path& slot = id == kAppPropStoredPath78 ? gStored.p78 : gStored.p88;
        // The old path goes before the new one is looked at. A value that is null or not a path
        // therefore clears the property, and a failed copy leaves it cleared as well.
        if (slot) FDestroyPath(&slot);
        // An empty path clears property 78, but is kept as a value for the engine folder.
        if (p && FIsAPath(p) && !(id == kAppPropStoredPath78 && FIsEmptyPath(p))) {
            slot = FEmptyPath(nullptr);
            if (!slot || FPathCpy(slot, p) != kMgErrNone) {
                if (slot) FDestroyPath(&slot);
                return kMgErrMemFull;
            }
        }
        return kMgErrNone;
    }
    case kAppPropServerPort: {
        int32 port = 0;
        std::memcpy(&port, data, 4);
        return TcpRestartOnPort(port);
    }
    default:
        DPrintf("ThisApp_SetAttribute: bad selector: %ld", long(id));
        return kAppErrNotAProperty;
    }
}

// Answers the cached handle itself, not a copy. It is good until AppReplaceAccessList puts another
// list in its place or AppMembersUninit runs, so callers should ask again rather than keep it.
// Null for a property without a list.
CPStrHandle AppAccessList(int32 propId) {
    const int32 slot = ListSlot(propId);
    return slot < 0 ? nullptr : CurrentList(slot);
}

// Checks the whole array before anything changes, so one bad entry refuses all of it. The caller's
// array is only read and stays its own; a null one stands for an empty list.
MgErr AppReplaceAccessList(int32 propId, UHandle strings) {
    const int32 slot = ListSlot(propId);
    if (slot < 0) return kMgErrArg;
    std::vector<std::string> entries;
    if (!ReadStringArray(strings, &entries)) return kMgErrArg;
    for (const std::string& e : entries)
        if (e.size() > size_t(kMaxEntryBytes) || !ValidEntry(slot, e)) return kMgErrArg;
    // The comparison includes the order of the entries. An equal list needs no new table and no
    // write to the preference file.
    if (entries == ListEntries(CurrentList(slot))) return kMgErrNone;
    CPStrHandle list = QxNewAccessList(entries);
    if (!list) return kMgErrMemFull;
    MgErr err = QxAccessTableRespecify(ListTable(slot), list);
    if (!err && slot == 0) err = VIServerSpecifyViAccess(list);
    if (err) {
        AZDisposeHandle(reinterpret_cast<UHandle>(list));
        return err;
    }
    // The cached list is exchanged only after the calls above have succeeded, so a refused list
    // leaves the earlier one as the answer to reads.
    if (gStored.lists[slot]) AZDisposeHandle(reinterpret_cast<UHandle>(gStored.lists[slot]));
    gStored.lists[slot] = list;
    const QxAccessTableDesc* d = QxAccessTableDescFor(ListTable(slot));
    if (d) {
        // A list equal to the default is stored by removing its key. A later start then works out
        // the default afresh, which matters for the entry made from the target's own host name.
        if (entries == DefaultEntries(slot))
            CfgRemove(d->key);
        else
            CfgWrite(kCfgStrList, d->key, &list);
    }
    return kMgErrNone;
}

// Runs the entries in order. A property that fails does not show in the return value, which
// reports only a bad count or vector: its error goes to err and its 1-based position to failIndex,
// so a failure at vec[2] gives 3 and 0 means none.
MgErr ThisApp_AppAttrVector(int32 count, QXAttrEntry* vec, uInt32 options, MgErr* err, AsyncRef** pending, PStr errText,
                            int32* failIndex) {
    (void)errText;
    if (pending) *pending = nullptr;
    if (err) *err = kMgErrNone;
    if (failIndex) *failIndex = 0;
    if (count < 0 || (count > 0 && !vec)) return kMgErrArg;
    // A request counts as remote unless the local option is set, so a caller that forgets the
    // option gets the stricter treatment.
    const bool remote = !(options & kVIRefOptLocal);
    const bool goOn = options & kVIRefOptContinue;
    MgErr first = kMgErrNone;
    for (int32 i = 0; i < count; ++i) {
        QXAttrEntry& e = vec[i];
        // An entry without data is passed over without an error.
        if (!e.data) continue;
        const bool get = e.flags & 0x1;
        MgErr r = kMgErrNone;
        // Tested before the property is read or written, so a refused entry has no effect.
        if (remote && PropertyHasFlag(kQXClassApplication, e.id, nullptr, kQXMemberRemoteForbidden))
            r = kVIRefErrRemoteRefused;
        else
            r = get ? AproGetAttribute(e.id, e.data) : ThisApp_SetAppAttribute(e.id, e.data);
        if (!r) continue;
        // Later failures do not overwrite the first one, even when the caller asked to go on.
        if (!first) {
            first = r;
            if (err) *err = r;
            if (failIndex) *failIndex = i + 1;
        }
        if (goOn) {
            // An output that failed gets the default value of its type, so the caller does not
            // take old content for an answer.
            if (get && e.td) ResetToDefaultData(static_cast<const TD*>(e.td), e.data);
            continue;
        }
        // Stopping resets the failed output and all those after it. With four reads and a failure
        // at index 1, outputs 1 to 3 get defaults and output 0 keeps its value. Properties already
        // written are not put back.
        for (int32 j = i; j < count; ++j)
            if ((vec[j].flags & 0x1) && vec[j].data && vec[j].td)
                ResetToDefaultData(static_cast<const TD*>(vec[j].td), vec[j].data);
        break;
    }
    return kMgErrNone;
}

// Only queues the update and returns the result of the posting; whether the VI then runs is not
// known here.
MgErr VIServerUpdateServiceLocator() {
    ++gStored.serviceLocatorUpdates;
    return WPostProcEvent(&PostedServiceLocatorUpdate, 0, kWKeyLast, 0, 0, 0, 0);
}

int32 AppServiceLocatorUpdates() {
    return gStored.serviceLocatorUpdates;
}

// ---- Start and stop ----

MgErr AppMembersInit() {
    if (gInited) return kMgErrNone;
    gInited = true;
    return kMgErrNone;
}

bool AppMembersStarted() {
    return gInited;
}

void AppMembersUninit() {
    // A second call, or one without a start, does nothing.
    if (!gInited) return;
    gInited = false;
    for (int32 i = 0; i < 4; ++i) {
        if (gStored.lists[i]) AZDisposeHandle(reinterpret_cast<UHandle>(gStored.lists[i]));
        gStored.lists[i] = nullptr;
        // Clearing the flag makes CurrentList read the preference file again after a new start.
        gStored.listsRead[i] = false;
    }
    // The paths have to be released before the assignment below, which would overwrite the
    // pointers and lose what they own.
    if (gStored.p78) FDestroyPath(&gStored.p78);
    if (gStored.p88) FDestroyPath(&gStored.p88);
    gStored = Stored{};
    gInited = false;
}
