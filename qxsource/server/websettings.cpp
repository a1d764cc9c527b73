// The HTTP server's settings: the configuration tokens it reads (root and
// log paths, access lists, image defaults, MIME types), the string lists it
// keeps them in and their release.
#include "qxsource/server/webserver.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <string_view>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/network/connect.h"
#include "mgsource/network/wsocswch.h"
#include "mgsource/settings/config.h"
#include "mgsource/threads/occurmgr.h"
#include "qxapi/events.h"
#include "qxapi/memory.h"
#include "qxapi/strings.h"
#include "qxapi/timemgr.h"
#include "qxsource/conn/accessnames.h"
#include "qxsource/conn/connaccept.h"
#include "qxsource/server/qxwebseams.h"
#include "qxsource/server/webint.h"
#include "qxsource/vi/appresfile.h"
#include "qxversion.h"

namespace qxweb {

// A string list handle with the given entries (null when out of memory).
CPStrHandle NewList(const std::vector<std::string>& entries) {
    // The handle starts with room for the count alone; the entries are added behind it one by one.
    // The caller owns the list and releases it with DisposeList.
    CPStrHandle h = reinterpret_cast<CPStrHandle>(AZNewHandle(sizeof(int32)));
    if (!h) return nullptr;
    (*h)->cnt = 0;
    int32 i = 0;
    for (const std::string& e : entries) {
        uChar p[256];
        // A Pascal string keeps its length in one byte, so a longer entry is cut: of 300 bytes the
        // first 255 are kept.
        const size_t n = std::min<size_t>(e.size(), 255);
        p[0] = uChar(n);
        std::memcpy(p + 1, e.data(), n);
        // Inserting at 0, 1, 2 and so on keeps the vector's order. One failed insert gives up the
        // whole list, so a caller gets every entry or null, not a part.
        if (CPStrInsert(h, p, i++) != kMgErrNone) {
            AZDisposeHandle(reinterpret_cast<UHandle>(h));
            return nullptr;
        }
    }
    return h;
}

// Takes the address of the handle so that it can be nulled: a second call on the same field then
// does nothing.
void DisposeList(CPStrHandle* h) {
    if (*h) AZDisposeHandle(reinterpret_cast<UHandle>(*h));
    *h = nullptr;
}

// The entries are copies that outlive the handle; a null or emptied handle gives an empty vector.
std::vector<std::string> ListEntries(CPStrHandle h) {
    std::vector<std::string> v;
    if (!h || !*h) return v;
    for (int32 i = 0; i < (*h)->cnt; i++) {
        PStr p = CPStrIndex(h, i);
        if (p) v.emplace_back(reinterpret_cast<const char*>(p + 1), p[0]);
    }
    return v;
}

// On failure *out keeps what it held, so a caller can set its default beforehand.
bool ReadString(const char* key, std::string* out) {
    uChar buf[256] = {0};
    if (CfgRead(kCfgPStrBuf, key, buf) != kMgErrNone) return false;
    out->assign(reinterpret_cast<const char*>(buf + 1), buf[0]);
    return true;
}

Path ReadPath(const char* key) {
    Path p = nullptr;
    // A read can succeed and still leave something that is not a valid path; that is destroyed
    // below and reported as null. A path returned here belongs to the caller.
    if (CfgRead(kCfgPath, key, &p) == kMgErrNone && p && FIsAPath(p)) return p;
    if (p) FDestroyPath(&p);
    return nullptr;
}

// A path in the application folder named by entry index of string list 26000.
Path AppFolderPath(int32 index) {
    // The path is built in place: first the application's folder, then the name appended. Each
    // failure destroys it, so the caller owns either a complete path or nothing.
    Path p = FEmptyPath(nullptr);
    if (!p) return nullptr;
    if (FAppPath(p) != kMgErrNone) {
        FDestroyPath(&p);
        return nullptr;
    }
    const std::string name = AppString(26000, index);
    uChar pn[256];
    pn[0] = uChar(std::min<size_t>(name.size(), 255));
    std::memcpy(pn + 1, name.data(), pn[0]);
    if (FAppendName(p, pn) != kMgErrNone) {
        FDestroyPath(&p);
        return nullptr;
    }
    return p;
}

// The configuration key of a numbered token (empty without a name).
std::string TokenKey(int32 token) {
    ConstPStr name = GetConfigTokenName(token);
    return std::string(reinterpret_cast<const char*>(name + 1), name[0]);
}

int32 TokenInt(int32 token, int32 dflt) {
    const std::string key = TokenKey(token);
    // A token without a name gives the default, and the configuration is not asked.
    return key.empty() ? dflt : CfgReadInt(key.c_str(), dflt);
}

bool TokenBool(int32 token, bool dflt) {
    const std::string key = TokenKey(token);
    return key.empty() ? dflt : CfgReadBool(key.c_str(), dflt);
}

void ReadImageDefaults(QxWebImageParams* d) {
    std::string type;
    const std::string key = TokenKey(216);
    d->type = kImageJPEG;
    // The count of 4 takes in the terminating zero, so "PNG" matches but "pngx" does not. A
    // missing or different value leaves JPEG.
    if (!key.empty() && ReadString(key.c_str(), &type) && StrNCaseEqual(type.c_str(), "png", 4)) d->type = kImagePNG;
    d->depth = TokenInt(217, 0);
    d->quality = TokenInt(218, 0);
    d->compression = TokenInt(219, 0);
    d->refreshMs = TokenInt(220, 0);
    d->lifespanS = TokenInt(221, 0);
    d->full = TokenBool(222, false) ? 1 : 0;
}

// A copy of a valid path in *out.
MgErr CopyPath(Path path, Path* out) {
    // *out is written only once the copy is complete, and the caller then owns that copy; what
    // *out held before is not released.
    if (!path || !FIsAPath(path)) return kMgErrArg;
    Path copy = FEmptyPath(nullptr);
    if (!copy) return kMgErrMemFull;
    if (MgErr err = FPathCpy(copy, path)) {
        FDestroyPath(&copy);
        return err;
    }
    *out = copy;
    return kMgErrNone;
}

void FreeSettings() {
    Server& s = Srv();
    // Held for the whole release, so that an accessor copying settings under this lock does not
    // meet a half-freed set.
    std::lock_guard g(s.lock);
    if (s.rootPath) FDestroyPath(&s.rootPath);
    if (s.logPath) FDestroyPath(&s.logPath);
    // Nulled so that a repeated call does not destroy the same paths twice.
    s.rootPath = s.logPath = nullptr;
    QXSSpecifyTcpAccess(&s.tcpTable, nullptr);
    QXSSpecifyViAccess(&s.viTable, nullptr);
    DisposeList(&s.tcpList);
    DisposeList(&s.viList);
    s.mime.clear();
}

} // namespace qxweb
