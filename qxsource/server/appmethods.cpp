// The application methods of ThisApp (2000-2059): class operators through
// the class callback registry, type comparison, information read from VI
// files without loading them, remote-panel network load, internal
// commands, the TCP VI Server's connection defaults and the installation of
// a VI from an image for a TCP VI Server client.
//
// Calls: the class callback registry, the object-class table, the resource
// manager (VI files), the type comparison and validation of typed data, the
// internal commands, the VI references (OpenVIRefByPath, NewVIRef,
// ReleaseVIRef), the TCP VI Server's client address (tcpserver.h), the
// loader's load of a VI image (visearch.h) and, for the remote panels, the
// seam table of appmemberseams.h.
//
// Runs on the user-interface thread only; no lock of its own.
#include <cstring>
#include <string>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/settings/config.h"
#include "qxapi/abstime.h"
#include "qxapi/memory.h"
#include "qxapi/resource.h"
#include "qxapi/strings.h"
#include "qxsource/base/path.h"
#include "qxsource/base/pref.h"
#include "qxsource/conn/access.h"
#include "qxsource/conn/accesstables.h"
#include "qxsource/conn/objclass.h"
#include "qxsource/conn/panelseams.h"
#include "qxsource/conn/vrefobj.h"
#include "qxsource/server/appmemberseams.h"
#include "qxsource/server/appprops.h"
#include "qxsource/server/classcallback.h"
#include "qxsource/server/tcpserver.h"
#include "qxsource/typeddata/copyconv.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/flatten.h"
#include "qxsource/typeddata/qxvariant.h"
#include "qxsource/typeddata/tdcompare.h"
#include "qxsource/typeddata/tdvalidate.h"
#include "qxsource/vi/appconfig.h"
#include "qxsource/vi/appfolders.h"
#include "qxsource/vi/debugcmds.h"
#include "qxsource/vi/viobj.h"
#include "qxsource/vi/visearch.h"

namespace {

constexpr int32 kMaxCommandBytes = 100;
constexpr uInt32 kVIFileType = FourCC("QXIN");
constexpr uInt32 kVersionResType = FourCC("QXSR");
constexpr uInt32 kTitleResType = FourCC("TITL");
constexpr uInt32 kDescResType = FourCC("STRG");
constexpr int32 kQXINVersionOffset = 96;

// Parameter i of the vector: its data, or null when absent.
void* Param(int32 count, QXAttrEntry* vec, int32 i) {
    return i < count && vec ? vec[i].data : nullptr;
}

LStrHandle LStrParam(int32 count, QXAttrEntry* vec, int32 i) {
    void* d = Param(count, vec, i);
    LStrHandle h = nullptr;
    if (d) std::memcpy(&h, d, 4);
    return h;
}

int32 LStrLength(LStrHandle h) {
    return h && *h ? (*h)->cnt : 0;
}

std::string LStrText(LStrHandle h) {
    const int32 n = LStrLength(h);
    return n > 0 ? std::string(reinterpret_cast<const char*>((*h)->str), size_t(n)) : std::string();
}

// The class key of a class named by a long string (-1: unknown).
int32 ClassKeyOf(LStrHandle name) {
    const std::string n = LStrText(name);
    return ClassIdByName(n.data(), int32(n.size()));
}

MgErr ClassOperator(int32 methodId, int32 count, QXAttrEntry* vec) {
    LStrHandle className = LStrParam(count, vec, 1);
    LStrHandle opName = LStrParam(count, vec, 2);
    if (methodId == kAppMethRemoveAllOperators) {
        if (!opName) return kMgErrArg;
        const int32 n = ClassCallbackRemoveName(*opName);
        if (void* out = Param(count, vec, 0)) std::memcpy(out, &n, 4);
        return kMgErrNone;
    }
    if (!className || !opName) return kMgErrArg;
    const int32 key = ClassKeyOf(className);
    if (key < 0) return kMgErrArg;
    void* flagOut = Param(count, vec, 0);
    switch (methodId) {
    case kAppMethGetClassOperator: {
        ClassCallbackVIRef ref = 0;
        const bool found = ClassCallbackFind(key, *opName, &ref);
        if (void* out = Param(count, vec, 3)) std::memcpy(out, &ref, 4);
        if (flagOut) AppSetBool(flagOut, found);
        return kMgErrNone;
    }
    case kAppMethSetClassOperator: {
        void* pathVar = Param(count, vec, 3);
        Path path = nullptr;
        if (pathVar) std::memcpy(&path, pathVar, 4);
        if (!path) return kMgErrArg;
        int32 refnum = 0;
        MgErr err = OpenVIRefByPath(kThisAppRefnum, path, nullptr, kVIRefOptLocal, nullptr, &refnum, nullptr, nullptr);
        if (err) return err;
        VIRef* ref = ResolveVIRef(refnum);
        UHandle paneH = ref && ref->vi ? ref->vi->connPane : nullptr;
        const TD* pane = paneH && *paneH ? TDAt(*paneH) : nullptr;
        if (!pane || !CallbackVIPaneOK(key, pane)) {
            ReleaseVIRef(refnum);
            return kAppErrOperatorUnfit;
        }
        ClassCallbackVIRef old = 0;
        err = ClassCallbackSet(key, *opName, ClassCallbackVIRef(refnum), &old);
        if (err) {
            ReleaseVIRef(refnum);
            return err;
        }
        if (void* out = Param(count, vec, 4)) std::memcpy(out, &old, 4);
        if (flagOut) AppSetBool(flagOut, true);
        return kMgErrNone;
    }
    case kAppMethRemoveClassOperator: {
        ClassCallbackVIRef ref = 0;
        const bool removed = ClassCallbackRemove(key, *opName, &ref);
        if (flagOut) AppSetBool(flagOut, removed);
        return kMgErrNone;
    }
    default:
        return kVIRefErrBadSelector;
    }
}

// A type given as a string of its descriptor bytes: validated and copied to
// aligned memory. Empty strings are no type.
struct TypeArg {
    std::vector<uInt16> words;
    const TD* td() const { return words.empty() ? nullptr : reinterpret_cast<const TD*>(words.data()); }
};

MgErr ReadTypeArg(LStrHandle s, TypeArg* out) {
    const int32 n = LStrLength(s);
    if (n <= 0) return kMgErrNone;
    int32 size = 0;
    if (TDValidate((*s)->str, n, {}, &size) != kMgErrNone || size <= 0 || size > n) return kMgErrArg;
    out->words.assign(size_t((size + 1) / 2), 0);
    std::memcpy(out->words.data(), (*s)->str, size_t(size));
    return kMgErrNone;
}

MgErr CompareTypes(int32 count, QXAttrEntry* vec) {
    TypeArg a, b;
    MgErr err = ReadTypeArg(LStrParam(count, vec, 1), &a);
    if (!err) err = ReadTypeArg(LStrParam(count, vec, 2), &b);
    if (err) return err;
    uInt16 options = 0;
    if (void* o = Param(count, vec, 3)) std::memcpy(&options, o, 2);
    int32 result = 0;
    if (a.td() && b.td())
        result = CompareTDCore(a.td(), b.td(), options);
    else if (a.td() || b.td())
        result = 256;
    if (void* out = Param(count, vec, 0)) std::memcpy(out, &result, 4);
    return kMgErrNone;
}

// 2018: input 1 flattened data of the type of input 2, converted to the
// type of input 3; output 4 the converted flattened data, output 5 a copy of
// the target type. The types are validated before any walk and the data
// read with the checked reader.
MgErr ConvertTypeAndData(int32 count, QXAttrEntry* vec) {
    LStrHandle data = LStrParam(count, vec, 1);
    TypeArg from, to;
    if (!Param(count, vec, 1) || !Param(count, vec, 2) || !Param(count, vec, 3)) return kMgErrArg;
    MgErr err = ReadTypeArg(LStrParam(count, vec, 2), &from);
    if (!err) err = ReadTypeArg(LStrParam(count, vec, 3), &to);
    if (err || !from.td() || !to.td()) return kMgErrArg;
    void* out = Param(count, vec, 4);
    if (!out) return kMgErrNone;
    const int32 srcSize = DataSize(from.td());
    const int32 dstSize = DataSize(to.td());
    if (srcSize <= 0 || dstSize <= 0) return kMgErrArg;
    std::vector<uChar> src(size_t(srcSize) + 8, 0), dst(size_t(dstSize) + 8, 0);
    const int32 n = LStrLength(data);
    const int32 used = n > 0 ? UnflattenFromBufferOrFree((*data)->str, 0, from.td(), src.data(), n, 0) : n + 1;
    if (used > n) return kMgErrArg;
    err = CopyDataConvert(from.td(), to.td(), src.data(), dst.data(), 0);
    if (!err) {
        LStrHandle flat = nullptr;
        std::memcpy(&flat, out, 4);
        err = FlattenToLStr(&flat, to.td(), dst.data(), 0);
        std::memcpy(out, &flat, 4);
        DeflateValue(to.td(), dst.data());
    }
    DeflateValue(from.td(), src.data());
    if (!err) {
        if (void* type = Param(count, vec, 5)) {
            LStrHandle t = LStrParam(count, vec, 3);
            err = AppSetLStr(type, (*t)->str, LStrLength(t));
        }
    }
    return err;
}

// 2030 / 2034: the load records of the server's or the client connections
// since the earlier reading (input 1, none: from the start) into output 2.
MgErr NetworkLoad(int32 methodId, int32 count, QXAttrEntry* vec) {
    AbsTime since{};
    if (const void* in = Param(count, vec, 1)) std::memcpy(&since, in, sizeof since);
    // Before 1904 (negative) counts from the start; after 2040 from the end.
    const uInt32 sinceSecs = since.secHi < 0 ? 0u : since.secHi > 0 ? 0xFFFFFFFFu : since.secLo;
    if (MgErr err =
            gAppMemberSeams.Now().rpNetworkLoad(methodId == kAppMethServerNetworkLoad, sinceSecs, Param(count, vec, 2)))
        return err;
    if (void* out = Param(count, vec, 3)) {
        AbsTime now{};
        AbsTimeNow(&now);
        std::memcpy(out, &now, sizeof now);
    }
    return kMgErrNone;
}

MgErr InternalCommand(int32 count, QXAttrEntry* vec) {
    LStrHandle name = LStrParam(count, vec, 1);
    const int32 n = LStrLength(name);
    if (n <= 0 || n >= kMaxCommandBytes) return kMgErrArg;
    const std::string text = LStrText(name);
    QxVariant* arg = nullptr;
    if (void* v = Param(count, vec, 2)) std::memcpy(&arg, v, 4);
    // The command's result goes to output 0 (a variant); without that
    // output it is made and dropped.
    void* slot = Param(count, vec, 0);
    QxVariant* out = nullptr;
    if (slot) std::memcpy(&out, slot, 4);
    MgErr err = RunInternalCommand(text.c_str(), arg, &out);
    if (slot)
        std::memcpy(slot, &out, 4);
    else if (out)
        QxVariantDestroy(out);
    return err;
}

MgErr ConnectionInfo(int32 count, QXAttrEntry* vec) {
    if (void* in = Param(count, vec, 1)) {
        int32 v = 0;
        std::memcpy(&v, in, 4);
        AppSettingSetInt(kSetVIServer336, v == 0 ? 1 : v);
    }
    if (void* in = Param(count, vec, 3)) {
        int32 v = 0;
        std::memcpy(&v, in, 4);
        AppSettingSetInt(kSetVIServer337, v == 0 ? 1 : v);
    }
    if (void* out = Param(count, vec, 2)) {
        const int32 v = AppSettingInt(kSetVIServer336);
        std::memcpy(out, &v, 4);
    }
    if (void* out = Param(count, vec, 4)) {
        const int32 v = AppSettingInt(kSetVIServer337);
        std::memcpy(out, &v, 4);
    }
    return kMgErrNone;
}

Path PathParam(int32 count, QXAttrEntry* vec, int32 i) {
    void* d = Param(count, vec, i);
    Path p = nullptr;
    if (d) std::memcpy(&p, d, 4);
    return p;
}

bool IsVIFile(Path path) {
    uInt32 type = 0;
    return path && FIsAPath(path) && RGetFileType(path, &type, nullptr) == kMgErrNone && type == kVIFileType;
}

uInt32 BigEndian32(const uChar* p) {
    return (uInt32(p[0]) << 24) | (uInt32(p[1]) << 16) | (uInt32(p[2]) << 8) | uInt32(p[3]);
}

// The first resource of a type (1-based index 1); its bytes.
bool FirstResource(MCCookie ref, uInt32 type, std::vector<uChar>* out) {
    UHandle h = nullptr;
    if (RGetInd(ref, type, 1, &h) != kMgErrNone || !h) return false;
    int32 size = 0;
    RSize(h, &size);
    if (size < 0) size = 0;
    out->assign(*h, *h + size);
    RRelease(h);
    return true;
}

// 2041, 2053, 2054: information from a VI file without loading it. Every
// length and offset is checked against the resource it is read from.
MgErr VIFileInfo(int32 methodId, int32 count, QXAttrEntry* vec) {
    Path path = PathParam(count, vec, 1);
    if (!IsVIFile(path)) return kVIRefErrNotAVI;
    MCCookie ref = 0;
    if (ROpenFile(path, kFMOpenRead, &ref, nullptr, nullptr) != kMgErrNone) return kMgErrNotFound;
    MgErr err = kMgErrNone;
    std::vector<uChar> res;
    void* out = Param(count, vec, 2);
    switch (methodId) {
    case kAppMethGetVIVersion: {
        uInt32 version = 0;
        if (FirstResource(ref, kVersionResType, &res) && res.size() >= 4)
            version = BigEndian32(res.data());
        else if (FirstResource(ref, kVIFileType, &res) && res.size() >= size_t(kQXINVersionOffset + 4))
            version = BigEndian32(res.data() + kQXINVersionOffset);
        else
            err = kMgErrArg;
        if (!err && out) std::memcpy(out, &version, 4);
        if (!err) {
            if (void* text = Param(count, vec, 0)) {
                char buf[32];
                FPVersionToText(version, buf);
                err = AppSetCStrLStr(text, buf);
            }
        }
        break;
    }
    case kAppMethVITitle:
        if (!FirstResource(ref, kTitleResType, &res) || res.empty() || size_t(res[0]) + 1 > res.size())
            err = kMgErrArg;
        else if (out)
            err = AppSetLStr(out, res.data() + 1, res[0]);
        break;
    case kAppMethVIDescription: {
        if (!FirstResource(ref, kDescResType, &res) || res.size() < 4) {
            err = kMgErrArg;
            break;
        }
        const uInt32 len = BigEndian32(res.data());
        if (len > res.size() - 4)
            err = kMgErrArg;
        else if (out)
            err = AppSetLStr(out, res.data() + 4, int32(len));
        break;
    }
    default:
        break;
    }
    RCloseFile(ref);
    return err;
}

// The key of a configuration token the application resource file names
// (the fallback when it names none).
std::string TokenKey(int32 token, const char* fallback) {
    std::string k = PrefTokenName(token);
    if (k.empty() || k == "token" + std::to_string(token)) return fallback ? fallback : std::string();
    return k;
}

// An absolute, non-empty path setting (null otherwise).
Path AbsolutePathSetting(const std::string& key) {
    Path p = nullptr;
    if (key.empty() || CfgRead(kCfgPath, key.c_str(), &p) != kMgErrNone || !p) return nullptr;
    if (FIsAPathOfType(p, kPathAbsolute) && !FIsEmptyPath(p)) return p;
    FDestroyPath(&p);
    return nullptr;
}

constexpr uChar kDefaultInstallName[] = "\x0Astartup.vi";
constexpr char kDefaultAppPath[] = "C:\\kq-rt\\startup\\startup.exe";

// Where 2038 installs when the caller names no path: the start-up folder
// setting (token 244), else the folder of the application path setting
// (token 242, "RTTarget.ApplicationPath" when unnamed, by default
// C:\kq-rt\startup\startup.exe), with the default name appended. Null
// without memory.
Path DefaultInstallPath() {
    Path dir = AbsolutePathSetting(TokenKey(244, nullptr));
    if (!dir) {
        Path app = AbsolutePathSetting(TokenKey(242, "RTTarget.ApplicationPath"));
        if (!app && FTextToPath(reinterpret_cast<const uChar*>(kDefaultAppPath), int32(sizeof kDefaultAppPath - 1),
                                &app) != kMgErrNone)
            app = nullptr;
        if (!app) return nullptr;
        dir = FEmptyPath(nullptr);
        if (dir && FDirName(app, dir) != kMgErrNone) FDestroyPath(&dir);
        FDestroyPath(&app);
        if (!dir) return nullptr;
    }
    if (FAppendName(dir, kDefaultInstallName) != kMgErrNone) FDestroyPath(&dir);
    return dir;
}

// Destroys the path it holds when it goes.
struct OwnedPath {
    Path p = nullptr;
    ~OwnedPath() {
        if (p) FDestroyPath(&p);
    }
};

// 2038: installs a VI from a resource-file image for a TCP VI Server client
// that the server's host list allows. It runs the image's machine code once
// the VI is called: the client must come through a connection, and its
// address must pass the list.
MgErr InstallVI(int32 count, QXAttrEntry* vec) {
    const uInt32 connection = ThisAppObj()->GetFlags();
    uInt32 address = 0;
    if (!connection || !TSAppMembersUp() || !TSAppClientAddress(connection, &address) ||
        !QXSTcpAccessAllowed(QxHostAccessTable(kQxTcpServerHosts), address, 1))
        return kVIRefErrRemoteRefused;
    LStrHandle image = LStrParam(count, vec, 2);
    if (LStrLength(image) <= 0) return kMgErrArg;
    OwnedPath dflt;
    Path folder = PathParam(count, vec, 3);
    if (!folder) {
        dflt.p = DefaultInstallPath();
        if (!dflt.p) return kMgErrMemFull;
        folder = dflt.p;
    }
    // The folder: the given one when absolute, else the application folder.
    Path dir =
        (folder && FIsAPathOfType(folder, kPathAbsolute) && !FIsEmptyPath(folder)) ? folder : AppFolder(kFolderApp);
    if (!dir) return kMgErrArg;
    uChar name[256] = {0};
    if (!folder || FNamePtr(folder, name) != kMgErrNone || !name[0]) return kMgErrArg;
    if (FindVIOnList(name)) return kAppErrAlreadyInMemory;
    Path parent = FEmptyPath(nullptr);
    if (!parent) return kMgErrMemFull;
    MgErr err = FDirName(folder, parent);
    VIRec* vi = nullptr;
    // The loader loads the image as dir/name; an image that does not load is 7.
    if (!err) {
        LoadVIFromImage((*image)->str, (*image)->cnt, name, FIsAPathOfType(parent, kPathAbsolute) ? parent : dir, &vi);
        if (!vi) err = kMgErrNotFound;
    }
    FDestroyPath(&parent);
    if (err || !vi) return err ? err : kMgErrNotFound;
    VIRef* ref = nullptr;
    err = NewVIRef(vi, &ref);
    if (err) return err;
    if (void* out = Param(count, vec, 1)) std::memcpy(out, &ref->cookie, 4);
    return kMgErrNone;
}

} // namespace

void AppOperatorRefRelease(ClassCallbackVIRef ref) {
    if (ref) ReleaseVIRef(int32(ref));
}

MgErr ThisApp_AppDoMethod(int32 methodId, int32 count, QXAttrEntry* vec, PStr errText, AsyncRef** pending) {
    (void)errText;
    if (pending) *pending = nullptr;
    if (count < 0 || (count > 0 && !vec)) return kMgErrArg;
    if (methodId < 2014 || methodId > 2059 || (methodId >= 2015 && methodId <= 2017) || methodId == 2023 ||
        methodId == 2032 || methodId == 2055) {
        DPrintf("ThisApp_AppDoMethod: bad selector: %ld", long(methodId));
        return kVIRefErrBadSelector;
    }
    switch (methodId) {
    case kAppMethBringToFront:
    case kAppMethCheckConnection:
        return kMgErrNone;
    case kAppMethConvertTypeAndData:
        return ConvertTypeAndData(count, vec);
    case kAppMethCallInternalCommand:
        return InternalCommand(count, vec);
    case kAppMethGetClassOperator:
    case kAppMethSetClassOperator:
    case kAppMethRemoveClassOperator:
    case kAppMethRemoveAllOperators:
        return ClassOperator(methodId, count, vec);
    case kAppMethCompareTypes:
        return CompareTypes(count, vec);
    case kAppMethServerNetworkLoad:
    case kAppMethClientNetworkLoad:
        return NetworkLoad(methodId, count, vec);
    case kAppMethInstallVIImage:
        return InstallVI(count, vec);
    case kAppMethConnectionInfo:
        return ConnectionInfo(count, vec);
    case kAppMethGetVIVersion:
    case kAppMethVITitle:
    case kAppMethVIDescription:
        return VIFileInfo(methodId, count, vec);
    case kAppMethResolveSymbolicPath: {
        Path in = PathParam(count, vec, 1);
        void* out = Param(count, vec, 2);
        if (!in || !out) return kMgErrArg;
        MgErr err = CopyPathHandle(in, out);
        Path copy = nullptr;
        std::memcpy(&copy, out, 4);
        if (!err && copy) FResolveSymbolicPath(copy);
        return err;
    }
    case kAppMethSameObject: {
        int32 a = 0, b = 0;
        if (void* p = Param(count, vec, 1)) std::memcpy(&a, p, 4);
        if (void* p = Param(count, vec, 2)) std::memcpy(&b, p, 4);
        if (void* out = Param(count, vec, 3)) AppSetBool(out, SameQXObject(a, b));
        return kMgErrNone;
    }
    case kAppMethCloseRemotePanelConnection: {
        LStrHandle a = LStrParam(count, vec, 1);
        LStrHandle b = LStrParam(count, vec, 2);
        if (!a || !b) return kMgErrArg;
        int32 port = 80;
        if (void* p = Param(count, vec, 3)) std::memcpy(&port, p, 4);
        return gAppMemberSeams.Now().rpCloseConnectionToServer(a, b, port);
    }
    case kAppMethIsVIFile: {
        void* out = Param(count, vec, 2);
        if (out) AppSetBool(out, IsVIFile(PathParam(count, vec, 1)));
        return kMgErrNone;
    }
    default:
        return kVIRefErrUnsupported;
    }
}
