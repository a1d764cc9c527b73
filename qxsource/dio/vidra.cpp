// The registry of image-acquisition sessions: the image-acquisition library
// registers its sessions under cookies, and VIs read and write their
// attributes through the get and set functions that a session's description
// names (bound on first use).
//
// The jar is made on first use by whichever thread comes first, and a
// record's functions are bound on first use likewise: both happen once,
// under the registry's lock. Records are copied in and out of the jar (its
// own lock); the lock is never held across a call into the library.
#include <cstring>
#include <mutex>
#include <string>

#include "mgsource/extcode/extcode.h"
#include "mgsource/text/support.h"
#include "qxapi/memory.h"
#include "qxsource/dio/genericint.h"
#include "qxsource/dio/genericmgr.h"

using namespace genmgr;

namespace {

struct VidraSession {
    UPtr name; // short string copy
    MCCookie cookie;
    int32 session;
    void* get;
    void* set;
    void* lib;
};

std::mutex gVidraLock; // the jar's creation and the binding of functions
MCCookieJar gJar = nullptr;

MCCookieJar Jar(bool create) {
    std::lock_guard<std::mutex> hold(gVidraLock);
    if (!gJar && create) gJar = MCNewBigJar(int32(sizeof(VidraSession)));
    return gJar;
}

// The NUL-separated texts of a description: a first text, the library name,
// the get function's name, the set function's name.
bool ParseDesc(const char* desc, std::string* lib, std::string* get, std::string* set) {
    if (!desc) return false;
    const char* p = desc + std::strlen(desc) + 1;
    *lib = p;
    p += lib->size() + 1;
    *get = p;
    p += get->size() + 1;
    *set = p;
    return !lib->empty();
}

// The record of cookie with its functions bound; the jar's error, or the
// loader's.
MgErr BoundRecord(MCCookie cookie, const char* desc, VidraSession* rec) {
    MCCookieJar jar = Jar(false);
    if (!jar) return kMgErrArg;
    std::lock_guard<std::mutex> hold(gVidraLock);
    if (MgErr err = MCGetCookieInfo(jar, cookie, rec)) return err;
    if (rec->get && rec->set) return kMgErrNone;
    std::string lib, get, set;
    if (!ParseDesc(desc, &lib, &get, &set)) return kMgErrNotFound;
    pl::HMODULE h = nullptr;
    char errText[256];
    if (MgErr err = LoadExternalLib(lib.c_str(), &h, errText)) return err;
    void *setProc = nullptr, *getProc = nullptr;
    MgErr err = LoadExternalFunc(set.c_str(), h, &setProc);
    if (!err) err = LoadExternalFunc(get.c_str(), h, &getProc);
    if (err) {
        UnloadExternalLib(h);
        return err;
    }
    if (rec->lib) UnloadExternalLib(static_cast<pl::HMODULE>(rec->lib));
    rec->lib = h;
    rec->get = getProc;
    rec->set = setProc;
    return MCSetCookieInfo(jar, cookie, rec);
}

void FreeRecord(VidraSession* rec) {
    if (rec->name) DSDisposePtr(rec->name);
    if (rec->lib) UnloadExternalLib(static_cast<pl::HMODULE>(rec->lib));
}

constexpr int32 kTypeDouble = 10;
constexpr int32 kTypeString = 28;
constexpr int32 kTypeBoolean = 33;

} // namespace

void VidraUninit() {
    std::lock_guard<std::mutex> hold(gVidraLock);
    if (!gJar) return;
    UHandle list = nullptr;
    if (MCGetCookieList(gJar, &list) == kMgErrNone && list) {
        const int32 n = *reinterpret_cast<int32*>(*list);
        for (int32 i = 0; i < n; ++i) {
            MCCookie c;
            std::memcpy(&c, *list + 4 + 4 * i, 4);
            VidraSession rec{};
            if (MCDisposeCookie(gJar, c, &rec) == kMgErrNone) FreeRecord(&rec);
        }
        AZDisposeHandle(list);
    }
    MCDisposeJar(gJar);
    gJar = nullptr;
}

extern "C" {

MgErr VidraRegisterNewSesn(ConstPStr name, int32, int32 session, MCCookie* cookie) {
    if (!cookie || session == 0) return kMgErrArg;
    MCCookieJar jar = Jar(true);
    if (!jar) return kMgErrMemFull;
    const int32 n = name ? name[0] : 0;
    VidraSession rec{};
    rec.name = DSNewPtr(n + 1);
    if (!rec.name) return kMgErrMemFull;
    rec.name[0] = uChar(n);
    if (n) std::memcpy(rec.name + 1, name + 1, size_t(n));
    rec.session = session;
    const MCCookie c = MCNewCookie(jar, &rec);
    if (!c) {
        DSDisposePtr(rec.name);
        return kMgErrMemFull;
    }
    rec.cookie = c;
    MCSetCookieInfo(jar, c, &rec);
    *cookie = c;
    return kMgErrNone;
}

MgErr VidraUnRegisterSesn(MCCookie* cookie, int32* session) {
    MCCookieJar jar = Jar(false);
    if (!cookie || !jar) return kMgErrArg;
    VidraSession rec{};
    {
        std::lock_guard<std::mutex> hold(gVidraLock);
        if (MCDisposeCookie(jar, *cookie, &rec) != kMgErrNone) return kMgErrArg;
    }
    if (session) *session = rec.session;
    FreeRecord(&rec);
    return kMgErrNone;
}

MgErr VidraReturnIDs(MCCookie* cookie, int32* session) {
    if (!cookie || !session || *cookie == 0) return kMgErrNone;
    MCCookieJar jar = Jar(false);
    if (!jar) return kMgErrArg;
    VidraSession rec{};
    if (MgErr err = MCGetCookieInfo(jar, *cookie, &rec)) return err;
    *session = rec.session;
    return kMgErrNone;
}

MgErr VidraGetAttribute(MCCookie cookie, const char* desc, int32 attr, void* value, int32 type) noexcept {
    VidraSession rec{};
    if (MgErr err = BoundRecord(cookie, desc, &rec)) return err;
    int32 status = 0;
    bool returned;
    if (type == kTypeBoolean) {
        int32 local = 0;
        returned = LibCall(rec.get, 1, {uInt32(rec.session), uInt32(attr), W(&local)}, &status, false);
        if (returned && value) *static_cast<uChar*>(value) = local == 1 ? 1 : 0;
    } else {
        returned = LibCall(rec.get, 1, {uInt32(rec.session), uInt32(attr), W(value)}, &status, false);
    }
    if (!returned) {
        GEN_SITE(kDbgWarn).Printf("An exception was thrown in the image acquisition library");
        return kMgErrGeneric;
    }
    return status;
}

MgErr VidraSetAttribute(MCCookie cookie, const char* desc, int32 attr, void* value, int32 type) noexcept {
    VidraSession rec{};
    if (MgErr err = BoundRecord(cookie, desc, &rec)) return err;
    uInt32 arg;
    switch (type) {
    case kTypeDouble:
        arg = W(value);
        break;
    case kTypeBoolean:
        arg = value && *static_cast<const uChar*>(value) == 1 ? 1 : 0;
        break;
    case kTypeString: {
        LStrHandle s = nullptr;
        if (value) std::memcpy(&s, value, sizeof s);
        if (LStrLenH(s) == 0) return kMgErrNone;
        arg = W(value);
        break;
    }
    default:
        if (!value) return kMgErrArg;
        std::memcpy(&arg, value, 4);
        break;
    }
    int32 status = 0;
    if (!LibCall(rec.set, 1, {uInt32(rec.session), uInt32(attr), arg}, &status, false)) {
        GEN_SITE(kDbgWarn).Printf("An exception was thrown in the image acquisition library");
        return kMgErrGeneric;
    }
    return status;
}

} // extern "C"
