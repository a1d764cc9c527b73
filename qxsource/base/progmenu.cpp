// Run-time menus: owns the menu cookie jar (refnum -> VI), the per-VI menu
// records, the four posted menu requests that are forwarded to the VI's
// observers, the completion of their pending replies, and the menu routines
// of compiled code that answer "not supported" on this target.
//
// Calls the cookie jars, the memory manager, the path manager and the
// occurrences; reaches the VI's observers and the execution system through
// gRTMenuSeams. The requests run on the main thread; the jar pointer
// (atomic) is read by RTMenuIsValid on any thread while the jar's own lock
// guards its cookies. A VI's menu fields are set up by the thread that
// broadcasts the VI's state and given a path by a property request on the
// requester's thread: they are read and written under gMenuFieldsMutex,
// which is taken last (only the jar's and the memory manager's locks are
// taken under it, and nothing under those calls back here); the seams are
// called with it released.
#include "qxsource/base/progmenu.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "qxsource/base/rtmenuseams.h"

namespace {

std::atomic<MCCookieJar> gJar{nullptr};
std::mutex gMenuFieldsMutex;
void NoObservers(RTMenuVI*, std::vector<RTMenuObserver*>*) {}
bool NoRemoteObservers(RTMenuVI*) {
    return false;
}
void NoTrace(RTMenuVI*, int32, uInt32) {}
MgErr NoBaseFolder(Path*) {
    return kMgErrNotFound;
}
constexpr RTMenuSeams kRTMenuLeast{&NoObservers, &NoRemoteObservers, &NoTrace, &NoBaseFolder};

// The jar is made on first use on the main thread; others only read it.
MCCookieJar JarOrCreate() {
    MCCookieJar jar = gJar.load();
    if (!jar) {
        jar = MCNewJar();
        if (jar) gJar.store(jar);
    }
    return jar;
}

// The display's menu does not exist on this target: releasing it and
// refreshing a window's menu bar have nothing to do.
void ReleaseDisplayMenu(RTMenuRec*) {}
void RefreshWindowMenu(RTMenuVI*) {}

void ReleaseContents(RTMenuRec* rec) {
    ReleaseDisplayMenu(rec);
    rec->displayMenu = nullptr;
    if (rec->text) AZDisposeHandle(reinterpret_cast<UHandle>(rec->text));
    rec->text = nullptr;
    if (rec->list) AZDisposeHandle(rec->list);
    rec->list = nullptr;
    if (rec->cookie) MCDisposeCookie(gJar.load(), rec->cookie, nullptr);
    rec->cookie = 0;
}

void ReleaseLocked(RTMenuVI* vi) {
    if (!vi->menu) return;
    ReleaseContents(vi->menu);
    AZDisposePtr(reinterpret_cast<UPtr>(vi->menu));
    vi->menu = nullptr;
}

// Sets a handle to n zero bytes, creating it when absent.
bool ZeroHandle(UHandle* h, int32 n) {
    if (!*h) {
        *h = AZNewHClr(n);
        return *h != nullptr;
    }
    if (AZSetHandleSize(*h, n) != kMgErrNone) return false;
    std::memset(**h, 0, size_t(n));
    return true;
}

// ---- Payloads: texts as PStr (at most 255 bytes, absent as length 0) ----

int32 LStrLen(LStrHandle h) {
    if (!h || !*h) return 0;
    const int32 n = (*h)->cnt;
    return n < 0 ? 0 : n;
}

void PutText(std::vector<uChar>* out, LStrHandle h) {
    const int32 n = LStrLen(h) > 255 ? 255 : LStrLen(h);
    out->push_back(uChar(n));
    if (n) out->insert(out->end(), (*h)->str, (*h)->str + n);
}

void PutInt32(std::vector<uChar>* out, int32 v) {
    const uInt32 u = uInt32(v);
    for (int shift = 24; shift >= 0; shift -= 8)
        out->push_back(uChar(u >> shift));
}

int32 ArrayCount(const void* const* h) {
    if (!h || !*h) return 0;
    int32 n;
    std::memcpy(&n, *h, 4);
    return n < 0 ? 0 : n;
}

LStrHandle TextAt(LStrArrayHandle a, int32 i) {
    return (*a)->elt[i];
}

template <typename Build> bool Guarded(Build build) {
    try {
        build();
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

using ObserverOp = MgErr (RTMenuObserver::*)(MCCookie, const void*, const RTMenuPayload*, QXMenuAsyncRef**);

// Steps 1-4 of a posted request; build fills the payload (null: none).
int32 RunRequest(RTMenuRequestRecord* req, ObserverOp op, bool (*build)(const void*, std::vector<uChar>*)) {
    if (!req) return 0;
    req->secondary = kMgErrNone;
    MCCookieJar jar = gJar.load();
    RTMenuVI* vi = nullptr;
    if (!req->menuRef || !jar || !MCIsACookie(jar, req->menuRef) ||
        MCGetCookieInfo(jar, req->menuRef, &vi) != kMgErrNone || !vi) {
        req->result = kMgErrMenuNoSuchMenu;
        return 0;
    }
    const RTMenuSeams& seams = gRTMenuSeams.Now();
    std::vector<uChar> bytes;
    RTMenuPayload payload;
    const RTMenuPayload* payloadArg = nullptr;
    if (build && seams.hasRemoteObservers(vi)) {
        if (!req->params || !build(req->params, &bytes)) {
            req->result = req->params ? kMgErrMemFull : kMgErrArg;
            return 0;
        }
        payload.data = bytes.data();
        payload.size = int32(bytes.size());
        payloadArg = &payload;
    }
    std::vector<RTMenuObserver*> observers;
    if (!Guarded([&] { seams.observers(vi, &observers); })) {
        req->result = kMgErrMemFull;
        return 0;
    }
    QXMenuAsyncRef* bound = nullptr;
    bool pending = false;
    for (RTMenuObserver* obs : observers) {
        if (!obs) continue;
        QXMenuAsyncRef* ref = nullptr;
        const MgErr answer = (obs->*op)(req->menuRef, req->params, payloadArg, &ref);
        // A pending answer is no error of its own: the reply brings the result.
        const bool isPending = answer == kMgErrPending && ref;
        if (answer != kMgErrNone && !isPending && obs->AnswerCounts()) req->secondary = answer;
        if (ref && !bound) {
            bound = ref;
            obs->BindAsyncRef(ref, req);
        }
        if (isPending) pending = true;
    }
    if (pending && bound) {
        req->result = kMgErrPending;
        bound->mCompletion = RTMenuCallback;
        req->pending = bound;
        return 1;
    }
    // Nothing waits: a binding made above would point at a request that is
    // about to be gone, so it is undone.
    if (bound && bound->mObject) {
        delete bound->mObject;
        bound->mObject = nullptr;
    }
    req->result = req->secondary;
    return 0;
}

bool BuildLists(const void* p, std::vector<uChar>* out) {
    return RTMenuBuildItemListsPayload(*static_cast<const RTMenuItemListsParams*>(p), out);
}
bool BuildValue(const void* p, std::vector<uChar>* out) {
    return RTMenuBuildItemValuePayload(*static_cast<const RTMenuItemValueParams*>(p), out);
}
bool BuildAttrs(const void* p, std::vector<uChar>* out) {
    return RTMenuBuildItemAttrsPayload(*static_cast<const RTMenuItemAttrsParams*>(p), out);
}

// Takes the path (null: none) and the file kind on or off; the VI's window
// shows its menu anew. The path replaced is destroyed after the lock.
void SetPathFields(RTMenuVI* vi, Path path, bool file) {
    Path old = nullptr;
    {
        std::lock_guard<std::mutex> hold(gMenuFieldsMutex);
        old = vi->menuPath;
        vi->menuPath = path;
        vi->menuWord = (vi->menuWord & ~kRTMenuKindMask) | (file ? kRTMenuKindFile : 0);
        if ((vi->windowFlags & kRTMenuWindowMenuFlags) && vi->window) {
            if (vi->menu) ReleaseDisplayMenu(vi->menu);
            RefreshWindowMenu(vi);
        }
    }
    FDestroyPath(&old);
}

} // namespace

QXSeam<RTMenuSeams> gRTMenuSeams{&kRTMenuLeast};

void RTMenuObserver::BindAsyncRef(QXMenuAsyncRef* ref, RTMenuRequestRecord* request) {
    if (!ref) return;
    if (!ref->mObject) ref->mObject = new (std::nothrow) AsyncRefObject;
    if (ref->mObject) ref->mObject->request = request;
}

MgErr RTMenuSetup(RTMenuVI* vi) {
    if (!vi) return kMgErrArg;
    std::lock_guard<std::mutex> hold(gMenuFieldsMutex);
    if (!(vi->menuWord & kRTMenuHasMenuMask)) {
        ReleaseLocked(vi);
        return kMgErrNone;
    }
    MCCookieJar jar = JarOrCreate();
    if (!jar) return kMgErrMemFull;
    if (vi->menu) {
        // Reused: the VI keeps its refnum across state broadcasts, so that a
        // diagram holding it stays valid; the handles are reset below.
        ReleaseDisplayMenu(vi->menu);
    } else {
        vi->menu = reinterpret_cast<RTMenuRec*>(AZNewPClr(sizeof(RTMenuRec)));
        if (!vi->menu) return kMgErrMemFull;
    }
    RTMenuRec* rec = vi->menu;
    UHandle text = reinterpret_cast<UHandle>(rec->text);
    if (!ZeroHandle(&text, 4)) return kMgErrMemFull; // an empty long string
    rec->text = reinterpret_cast<LStrHandle>(text);
    if (!ZeroHandle(&rec->list, 4)) return kMgErrMemFull;
    if (!rec->cookie) rec->cookie = MCNewCookie(jar, &vi);
    vi->menuWord &= 0xFFFF;
    if (!(vi->menuWord & kRTMenuInitBit)) vi->menuWord |= kRTMenuInitHighBits;
    return rec->cookie ? kMgErrNone : kMgErrMemFull;
}

void RTMenuRelease(RTMenuVI* vi) {
    if (!vi) return;
    std::lock_guard<std::mutex> hold(gMenuFieldsMutex);
    ReleaseLocked(vi);
}

bool RTMenuIsValid(MCCookie menuRef) {
    MCCookieJar jar = gJar.load();
    return menuRef != 0 && jar && MCIsACookie(jar, menuRef);
}

MgErr RTMenuSetPath(RTMenuVI* vi, Path path) {
    if (!vi) return kMgErrArg;
    const RTMenuSeams& seams = gRTMenuSeams.Now();
    if (path && FIsAPath(path)) {
        Path copy = nullptr;
        if (FIsAPathOfType(path, kPathRelative)) {
            Path base = nullptr;
            MgErr err = seams.menuBaseFolder(&base);
            if (err == kMgErrNone) {
                copy = PathNewHandle(4);
                err = copy ? FAddPath(base, path, copy) : kMgErrMemFull;
            }
            FDestroyPath(&base);
            if (err != kMgErrNone) {
                FDestroyPath(&copy);
                return err;
            }
        } else {
            copy = path;
            if (FPathToPath(&copy) != kMgErrNone) return kMgErrMemFull;
        }
        SetPathFields(vi, copy, true);
    } else {
        SetPathFields(vi, nullptr, false);
    }
    seams.docModTrace(vi, 0, kRTMenuDocModMask);
    return kMgErrNone;
}

MgErr RTMenuCopyPath(RTMenuVI* vi, Path* out) {
    if (!vi || !out) return kMgErrArg;
    *out = nullptr;
    std::lock_guard<std::mutex> hold(gMenuFieldsMutex);
    if (!vi->menuPath) return kMgErrNone;
    Path copy = vi->menuPath;
    if (FPathToPath(&copy) != kMgErrNone) return kMgErrMemFull;
    *out = copy;
    return kMgErrNone;
}

void RTMenuFini() {
    MCCookieJar jar = gJar.exchange(nullptr);
    if (jar) MCDisposeJar(jar);
}

int32 RTMenuRequestNoData(RTMenuRequestRecord* req) {
    return RunRequest(req, &RTMenuObserver::MenuNoData, nullptr);
}
int32 RTMenuRequestItemLists(RTMenuRequestRecord* req) {
    return RunRequest(req, &RTMenuObserver::MenuItemLists, BuildLists);
}
int32 RTMenuRequestItemValue(RTMenuRequestRecord* req) {
    return RunRequest(req, &RTMenuObserver::MenuItemValue, BuildValue);
}
int32 RTMenuRequestItemAttrs(RTMenuRequestRecord* req) {
    return RunRequest(req, &RTMenuObserver::MenuItemAttrs, BuildAttrs);
}

void RTMenuCallback(QXMenuAsyncRef* ref) {
    if (!ref) return;
    AsyncRefObject* obj = ref->Object();
    RTMenuRequestRecord* req = obj ? obj->request : nullptr;
    if (!req || req->pending != ref) {
        // Another reply than the one awaited: the diagram keeps waiting.
        DWarn("asyncRef not same");
    } else {
        req->pending = nullptr;
        req->result = req->secondary != kMgErrNone ? req->secondary : ref->mResult;
        if (req->occ)
            Occur(req->occ);
        else
            DWarn("RTMenuCallback: no occurrence");
    }
    // The binding belongs to this reply alone; nothing refers to it now.
    delete obj;
    ref->mObject = nullptr;
}

bool RTMenuBuildItemListsPayload(const RTMenuItemListsParams& p, std::vector<uChar>* out) {
    out->clear();
    return Guarded([&] {
        if (p.tagKind == 15) PutText(out, p.tagText);
        PutText(out, p.menuText);
        if (p.itemKind == 15) {
            PutText(out, p.text1);
            PutText(out, p.text2);
        } else {
            const int32 a = ArrayCount(reinterpret_cast<const void* const*>(p.names));
            const int32 b = ArrayCount(reinterpret_cast<const void* const*>(p.tags));
            for (int32 i = 0; i < (a < b ? a : b); ++i) {
                PutText(out, TextAt(p.names, i));
                PutText(out, TextAt(p.tags, i));
            }
        }
    });
}

bool RTMenuBuildItemValuePayload(const RTMenuItemValueParams& p, std::vector<uChar>* out) {
    out->clear();
    return Guarded([&] {
        PutText(out, p.menuText);
        switch (p.kind) {
        case 3:
            PutInt32(out, p.value);
            break;
        case 15:
            PutText(out, p.text);
            break;
        case 25:
            for (int32 i = 0, n = ArrayCount(reinterpret_cast<const void*const*>(p.texts)); i < n; ++i)
                PutText(out, TextAt(p.texts, i));
            break;
        case 42:
            for (int32 i = 0, n = ArrayCount(reinterpret_cast<const void*const*>(p.values)); i < n; ++i)
                PutInt32(out, (*p.values)->elt[i]);
            break;
        default:
            break;
        }
    });
}

bool RTMenuBuildItemAttrsPayload(const RTMenuItemAttrsParams& p, std::vector<uChar>* out) {
    out->clear();
    return Guarded([&] {
        PutText(out, p.menuText);
        for (const uInt8* attr : p.attrs)
            if (attr) out->push_back(*attr);
        if (p.extraByte) {
            out->push_back(*p.extraByte);
            PutText(out, p.extraText);
        }
    });
}

extern "C" {

QX_CALLBACK MgErr RTMenuRoutineNotSupported(void) noexcept {
    return kMgErrMenuNotSupported;
}

QX_CALLBACK MgErr RTMenuRoutineNone(void) noexcept {
    return kMgErrNone;
}

} // extern "C"
