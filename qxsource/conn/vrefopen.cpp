// Opening and closing VI references: ThisApp's opens by name and by path
// (the look-up of the VI in memory, the load, the admission of remote
// callers), the new record's listing, the front doors that take a refnum or
// an application refnum (open, release, properties and methods), the
// two-phase release and the destroy. The rules are at the top of vref.cpp.
#include "qxsource/conn/vref.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "qxapi/events.h"
#include "qxapi/files.h"
#include "qxdata/dataspace.h"
#include "qxsource/conn/objclass.h"
#include "qxsource/conn/vrefcore.h"
#include "qxsource/conn/vrefseams.h"
#include "qxsource/exec/runctl.h"
#include "qxsource/exec/vrefexec.h"
#include "qxsource/vi/linkload.h"
#include "qxsource/vi/viopen.h"
#include "qxsource/vi/visearch.h"

using namespace vrefcore;

namespace vrefcore {

constinit ThisAppObject gThisApp;

// jar: the serial of the start that posted the destroy; the destroy finds
// nothing in another start's jar.
void PostedDestroy(int32 refnum, int32 jar, int32, int32) {
    DestroyMessage(refnum, uInt32(jar));
}

} // namespace vrefcore

namespace {

// A release asked off the main thread, made on it: in the start it was
// asked in only (another start's jar holds nothing of it), with the flags
// it clears.
void PostedRelease(int32 refnum, int32 jar, int32 clearFlags, int32);

// Posts the release of refnum (its record ref, live in the start entered)
// to the main thread and changes nothing here: a reference whose release
// has begun is refused as the release itself refuses it, and one whose
// start's stop has begun goes with that stop. A release that cannot be
// posted is refused too. The lock of the start held.
[[gnu::noinline]] MgErr PostRelease(const VIRef* ref, int32 refnum, uInt32 clearFlags) {
    if (ref->holdWord.load(std::memory_order_acquire) & (kVIRefHoldClosing | kVIRefHoldDead)) return kVIRefErrBadVIRef;
    const uInt32 start = __atomic_load_n(&gVIRefJarSerial, __ATOMIC_ACQUIRE);
    if (!start) return kMgErrNone;
    return WPostProcEvent(&PostedRelease, 0, 0, refnum, int32(start), int32(clearFlags), 0);
}

// Opening from a remote caller: either VI setting and the exported-VI list.
[[gnu::noinline]] bool RemoteOpenAllowed(ConstPStr name, Path path) {
    const VIServerSettings s = VIServerGetSettings();
    if (!s.viCalls && !s.viPropsMethods) return false;
    ServerCall call; // the list goes with the VI Server's stop
    if (!call) return false;
    return QXSViAccessAllowed(gState.viAccess, name, path) != 0;
}

// ---- The loader ----

bool IsVIFile(Path path) {
    int32 err = 0;
    return PathIsVIFileOfType(path, kVIAnyFileType, &err) != 0;
}

bool FileExists(Path path) {
    return path && FExists(path) == 1;
}

// Find-or-load of the path's VI without questions to the user unless the
// open asks for them (option 0x10); 7 when nothing loaded. Without option
// 0x2 a template opens as a new unsaved instance (renamed when the load made
// one); with it the open state is left at 0.
MgErr LoadVIOfPath(Path path, uInt32 options, VIRec** vi) {
    *vi = nullptr;
    uChar name[256] = {0};
    if (MgErr err = FNamePtr(path, name)) return err;
    const int32 mode = VIOpenMode();
    const bool instance = !(options & kVIRefOptSkipFlagB) && mode == 0;
    if (instance) VISetOpenMode(3);
    const bool found = FindOrLoadVI(name, path, vi, (options & kVIRefOptNoSilentLoad) ? 0u : 0x80u, nullptr);
    if (instance) {
        if (VIOpenMode() == 2) RenameTemplateVIs();
        VISetOpenMode(mode);
    } else if (options & kVIRefOptSkipFlagB) {
        VISetOpenMode(0);
    }
    if (!found) *vi = nullptr;
    return found && *vi ? kMgErrNone : kMgErrNotFound;
}

} // namespace

// ---- Opening ----

namespace {

// NewVIRefWith's undo: a record that got no cookie (the start stopped, or no
// memory), or a cookie but no list entry.
[[gnu::noinline]] MgErr UndoNewVIRef(const ServerCall& call, VIRef* ref, MCCookie cookie, bool stopped) {
    if (!cookie) {
        // A holder of the record's earlier life may be ending its hold.
        if ((ref->holdWord.fetch_or(kHoldDead, std::memory_order_acq_rel) & kHoldCount) == 0) PoolGive(ref);
        return stopped ? kVIRefErrBadAppRef : kMgErrMemFull;
    }
    {
        // The cookie was live for a moment: a holder may have found it (H1).
        ThMutexFastLock hold(call.Lock());
        MarkDeadAndHold(ref);
        MCDisposeCookieHeld(call.Jar(), cookie, nullptr);
    }
    DropDeadHold(ref);
    return kMgErrMemFull;
}

// The new record of the entered start (call): listed in that start's jar and
// lists, or not at all once its stop has ended their use (an open that
// outlasted the stop answers as the stopped VI Server, kVIRefErrBadAppRef).
// kFaults: a test fault is pending (gFailStep), and each step asks whether
// it fails; without one the steps ask nothing.
// own: the open's options and marks for the record's flags, set with its
// other fields, before its refnum is live.
template <bool kFaults>
[[gnu::always_inline]] inline MgErr NewVIRefSteps(const ServerCall& call, VIRec* vi, bool leaving, uInt32 own,
                                                  VIRef** out) {
    *out = nullptr;
    const MCCookieJar jar = call.Jar();
    if (!jar) return kMgErrMemFull;
    // Not yet listed nor given a cookie: the record's fields are this open's
    // own, set in plain stores.
    VIRef* ref = (kFaults && FailAt(1))
                     ? nullptr
                     : PoolTake(VIRefFields{
                           .app = &gThisApp, .flags = (leaving ? kVIRefFlagLeavesVI : 0) | own, .vi = vi, .jar = jar});
    if (!ref) return kMgErrMemFull;
    // The cookie and the list entry in one round of the list lock, which is
    // the jar's (locking note 2).
    MCCookie cookie = 0;
    bool listed = false;
    bool stopped = false;
    {
        JarRound hold(call.Lock());
        if (!call.SameStart()) [[unlikely]]
            stopped = true;
        else if (kFaults && FailAt(2))
            cookie = 0;
        else if (gKeptJars.load(std::memory_order_relaxed)) [[unlikely]]
            cookie = NewCookiePassingKeptHeld(jar, ref);
        else
            cookie = MCNewCookieHeld(jar, &ref);
        if (cookie) {
            __atomic_store_n(&ref->cookie, int32(cookie), __ATOMIC_RELEASE); // read by TryHold without the lock
            VIServerVIState* st = (kFaults && FailAt(3)) ? nullptr : StateOf(vi, true);
            if (st) {
                try {
                    st->refs.push_back(ref->cookie);
                    listed = true;
                } catch (...) {
                }
            }
            // A leaving reference is counted in the round that lists it, so
            // that no release sees it listed and uncounted.
            if (listed && leaving) ++st->leavingRefs;
        }
    }
    if (!cookie || !listed) [[unlikely]]
        return UndoNewVIRef(call, ref, cookie, stopped);
    *out = ref;
    return kMgErrNone;
}

[[gnu::noinline]] MgErr NewVIRefWithFaults(const ServerCall& call, VIRec* vi, bool leaving, uInt32 own, VIRef** out) {
    return NewVIRefSteps<true>(call, vi, leaving, own, out);
}

[[gnu::always_inline]] inline MgErr NewVIRefWith(const ServerCall& call, VIRec* vi, bool leaving, VIRef** out,
                                                 uInt32 own = 0) {
    if (__atomic_load_n(&gFailStep, __ATOMIC_RELAXED)) [[unlikely]]
        return NewVIRefWithFaults(call, vi, leaving, own, out);
    return NewVIRefSteps<false>(call, vi, leaving, own, out);
}

// GetVIRefWith's steps for the rarer options: the this-VI reference, a
// type to check, a reservation. The record is listed and not yet handed
// out; on an error it is destroyed here.
[[gnu::noinline]] MgErr FinishVIRefOptions(const ServerCall& call, VIRec* vi, const void* typeTD, uInt32 options,
                                           VIRef* ref) {
    MgErr err = kMgErrNone;
    if (options & kVIRefOptThisVI) {
        ThMutexFastLock hold(call.Lock());
        if (VIServerVIState* st = call.SameStart() ? StateOf(vi, false) : nullptr) st->thisVIRef = ref->cookie;
    }
    if (typeTD) {
        err = VIRefExecCheckConPane(vi, typeTD) ? kVIRefErrTypeMismatch : kMgErrNone;
        if (!err) {
            QXFlagWordSet(&ref->flags, kVIRefFlagTyped);
            err = SetVIRefReservation(ref, kVIRefResCall);
        }
    } else if (options & (kVIRefOptReentrant | kVIRefOptReserve)) {
        err = SetVIRefReservation(ref, kVIRefResCall);
    }
    // else: a new record has no reservation, which is what was asked.
    // Undo: the destroy removes the cookie, the list entry and the this-VI mark.
    if (err) ThisApp_DestroyVIRef(ref);
    return err;
}

// The this-VI reference the VI has already, asked for again.
[[gnu::noinline]] MgErr ExistingThisVIRef(int32 existing, VIRef** out) {
    DPrintf("GetVIRefCommon: request for vi->thisVIRef??");
    *out = ResolveVIRef(existing);
    return *out ? kMgErrNone : kMgErrGeneric;
}

// typeChecked: the caller found vi by a look-up that answers referenceable
// VIs only (FindReferenceableVI's), so its type is not read again.
[[gnu::always_inline]] inline MgErr GetVIRefWith(VIRec* vi, const void* typeTD, uInt32 options, bool leaving,
                                                 VIRef** out, OpeningMark* opening = nullptr,
                                                 bool typeChecked = false) {
    *out = nullptr;
    if (!typeChecked && (!vi || !IsReferenceableType(vi->viType))) return kVIRefErrBadVIType;
    if ((options & kVIRefOptReentrant) && !IsReentrant(vi)) return kVIRefErrNotReentrant;
    // The open's steps look in the jar and the lists from here to its end,
    // in the start the open began in: one that outlasted that start's stop
    // (a load, the host's download, a wait for the VI list) answers as the
    // stopped VI Server does, and leaves a later start alone. An open whose
    // mark is still on enters with it: the mark stays, naming nothing, once
    // the reference is listed, and ends with the open.
    ServerCall call(opening && opening->Entered() ? ServerCall::kOnEntry : ServerCall::kEnter);
    if (!call) return opening ? kVIRefErrBadAppRef : kMgErrMemFull;
    if (opening && __atomic_load_n(&gVIRefJarSerial, __ATOMIC_ACQUIRE) != opening->Start()) [[unlikely]]
        return kVIRefErrBadAppRef;
    if (options & kVIRefOptThisVI) [[unlikely]] {
        if (const int32 existing = VIThisVIRef(vi)) return ExistingThisVIRef(existing, out);
    }
    // The record's flags are set with its other fields, before its refnum
    // is live: whoever finds it listed finds them.
    uInt32 own = options & 0xFFFF;
    if (options & kVIRefOptThisVI) own |= kVIRefFlagIsThisVI;
    if (options & kVIRefOptOwned) own |= kVIRefFlagOwnedByVI;
    VIRef* ref = nullptr;
    MgErr err = NewVIRefWith(call, vi, leaving, &ref, own);
    // Listed: the VI's disposal takes it from here.
    if (opening) call.Marked() ? opening->End() : opening->Settle();
    if (err) return err;
    if (typeTD || (options & (kVIRefOptThisVI | kVIRefOptReentrant | kVIRefOptReserve))) [[unlikely]] {
        if ((err = FinishVIRefOptions(call, vi, typeTD, options, ref))) return err;
    }
    *out = ref;
    return kMgErrNone;
}

} // namespace

MgErr NewVIRef(VIRec* vi, VIRef** out) {
    ServerCall call;
    if (!call) {
        *out = nullptr;
        return kMgErrMemFull;
    }
    return NewVIRefWith(call, vi, false, out);
}

MgErr GetVIRefCommon(VIRec* vi, const void* typeTD, uInt32 options, VIRef** out) {
    return GetVIRefWith(vi, typeTD, options, false, out);
}

MgErr GetVIRefLeavingVI(VIRec* vi, VIRef** out) {
    return GetVIRefWith(vi, nullptr, 0, true, out);
}

namespace {
// FindReferenceableVI (below) for a name other than the one found last.
[[gnu::noinline]] MgErr FindReferenceableVIOnList(ConstPStr name, VIRec** out) {
    QXVIListHold hold;
    VIRec* vi = FindVIOnList(name);
    *out = vi && IsReferenceableType(vi->viType) ? vi : nullptr;
    return vi && !*out ? kVIRefErrBadVIType : kMgErrNone;
}

// The VI of the name, or null; a proxy VI (which other threads make and free)
// is refused with 1035 while the list's hold keeps it in memory.
inline MgErr FindReferenceableVI(ConstPStr name, VIRec** out) {
    // The VI found last is never a proxy VI, which another thread could free
    // before its type is read; any other is looked up and checked under the
    // list's hold.
    VIRec* vi = FindVIOnListRemembered(name);
    if (!vi) return FindReferenceableVIOnList(name, out);
    *out = IsReferenceableType(vi->viType) ? vi : nullptr;
    return *out ? kMgErrNone : kVIRefErrBadVIType;
}
} // namespace

namespace {
// The open by name of a VI in memory of the local application; find(&vi)
// looks the VI up (FindReferenceableVI's answers) once the open's mark is on.
template <class Find>
[[gnu::always_inline]] inline MgErr OpenLocalByName(const AppRefObj* app, Find find, const void* typeTD, uInt32 options,
                                                    VIRef** out) {
    *out = nullptr;
    OpeningMark opening;
    if (!opening) return OpeningMark::Refusal();
    VIRec* vi = nullptr;
    if (MgErr err = find(&vi)) return err;
    if (!vi) return kVIRefErrNotInMemory;
    if (IsRemote(options, app) && !RemoteOpenAllowed(VIName(vi), vi->path)) return kVIRefErrRemoteRefused;
    if (!(options & kVIRefOptSkipFlagB) && (QXFlagsB(vi) & kVIFlag2Template)) return kVIRefErrTemplate;
    // The VI was in memory before this open: whoever loaded it (a start-up
    // launch, the host, another reference) decides when it goes.
    return GetVIRefWith(vi, typeTD, options, true, out, &opening, true);
}
} // namespace

// Inline where the front door calls it.
[[gnu::always_inline]] inline MgErr vrefcore::ThisAppObject::OpenVIRefByName(ConstPStr name, const void* typeTD,
                                                                             uInt32 options, ConstPStr, VIRef** out,
                                                                             PStr, AsyncRef**) {
    return OpenLocalByName(
        this, [name](VIRec** vi) { return FindReferenceableVI(name, vi); }, typeTD, options, out);
}

MgErr vrefcore::ThisAppObject::OpenVIRefByPath(Path path, const void* typeTD, uInt32 options, ConstPStr, VIRef** out,
                                               PStr, AsyncRef**) {
    *out = nullptr;
    uChar name[256] = {0};
    MgErr err = FNamePtr(path, name);
    if (err) return err;
    const VIServerSeams& seams = gVIServerSeams.Now();
    OpeningMark opening;
    if (!opening) return OpeningMark::Refusal();
    VIRec* vi = nullptr;
    if ((err = FindReferenceableVI(name, &vi))) return err;
    // A load (or the host's download) may take long: an open that makes
    // the VI itself carries no mark.
    if (!vi) opening.End();
    // A VI already in memory is left as this open found it at the release;
    // one this open loads (or has the host download) is closed with it.
    const bool wasInMemory = vi != nullptr;
    if (IsRemote(options, this) && !(vi ? RemoteOpenAllowed(VIName(vi), vi->path) : RemoteOpenAllowed(name, path)))
        return kVIRefErrRemoteRefused;
    bool loadedHere = false;
    MgErr result = kMgErrNone;
    if (!vi) {
        if (IsVIFile(path)) {
            result = LoadVIOfPath(path, options, &vi);
            loadedHere = vi != nullptr;
        } else if (FileExists(path)) {
            result = kVIRefErrNotAVI;
        }
        if (!vi && seams.hostConnected()) {
            seams.hostRequestDownload(path, name, int32(options));
            if ((err = FindReferenceableVI(name, &vi))) return err;
        }
    }
    if (!vi) return result ? result : kMgErrNotFound;
    if (!(options & kVIRefOptSkipFlagB) && (QXFlagsB(vi) & kVIFlag2Template)) err = kVIRefErrTemplate;
    if (!err) err = GetVIRefWith(vi, typeTD, options, wasInMemory, out, &opening);
    if (err && loadedHere) PostCloseVI(vi);
    return err;
}

// ---- Front doors ----

// Flattened: the steps of the local application's open, its round of the
// jar's lock too, run in line (the rarer ones are calls of their own).
[[gnu::flatten]] MgErr OpenVIRefByName(int32 appRefnum, ConstPStr name, const void* typeTD, uInt32 options,
                                       ConstPStr password, int32* refnum, PStr errText, AsyncRef** pending) {
    if (refnum) *refnum = 0;
    if (pending) *pending = nullptr;
    if (!name || !name[0]) return kMgErrArg;
    // Most opens are the local application's: its refnum resolves here.
    AppRefObj* app = appRefnum == kThisAppRefnum ? ThisAppWhileEnabled() : ResolveQXAppRef(appRefnum);
    if (!app) return kVIRefErrBadAppRef;
    VIRef* ref = nullptr;
    // The local application's open is called directly: most opens are its.
    MgErr err = app == &gThisApp
                    ? gThisApp.ThisAppObject::OpenVIRefByName(name, typeTD, options, password, &ref, errText, pending)
                    : app->OpenVIRefByName(name, typeTD, options, password, &ref, errText, pending);
    // A pending open (a remote application) has made its local reference already.
    if ((!err || err == kVIRefErrPending) && ref && refnum) *refnum = ref->cookie;
    return err;
}

namespace {
// A long string's name as a short string (its first 255 bytes).
void ShortNameOf(const LStr* s, uChar out[256]) {
    const int32 n = s ? std::clamp<int32>(s->cnt, 0, 255) : 0;
    out[0] = uChar(n);
    if (n) std::memcpy(out + 1, s->str, size_t(n));
}

[[gnu::noinline]] MgErr OpenVIRefByShortCopy(int32 appRefnum, const LStr* name, const void* typeTD, uInt32 options,
                                             ConstPStr password, int32* refnum, PStr errText, AsyncRef** pending) {
    uChar shortName[256];
    ShortNameOf(name, shortName);
    return OpenVIRefByName(appRefnum, shortName, typeTD, options, password, refnum, errText, pending);
}
} // namespace

// The local application's open answers from the VI found last without a
// short copy of the name when the spelling is the same; any other open
// makes the copy and goes as OpenVIRefByName.
[[gnu::flatten]] MgErr OpenVIRefByLStr(int32 appRefnum, LStrHandle name, const void* typeTD, uInt32 options,
                                       ConstPStr password, int32* refnum, PStr errText, AsyncRef** pending) {
    const LStr* s = name ? *name : nullptr;
    if (appRefnum != kThisAppRefnum || !s || s->cnt <= 0 || ThisAppWhileEnabled() != &gThisApp)
        return OpenVIRefByShortCopy(appRefnum, s, typeTD, options, password, refnum, errText, pending);
    if (pending) *pending = nullptr;
    VIRef* ref = nullptr;
    const MgErr err = OpenLocalByName(
        &gThisApp,
        [s](VIRec** vi) {
            if (VIRec* found = FindVIOnListRememberedLStr(s)) {
                // As FindReferenceableVI: the VI found last is never a proxy VI.
                *vi = IsReferenceableType(found->viType) ? found : nullptr;
                return *vi ? kMgErrNone : kVIRefErrBadVIType;
            }
            uChar shortName[256];
            ShortNameOf(s, shortName);
            return FindReferenceableVI(shortName, vi);
        },
        typeTD, options, &ref);
    // The refnum (0 on an error) written once, as the open ends.
    if (refnum) *refnum = !err && ref ? ref->cookie : 0;
    return err;
}

MgErr OpenVIRefByPath(int32 appRefnum, Path path, const void* typeTD, uInt32 options, ConstPStr password, int32* refnum,
                      PStr errText, AsyncRef** pending) {
    if (refnum) *refnum = 0;
    if (pending) *pending = nullptr;
    AppRefObj* app = ResolveQXAppRef(appRefnum);
    if (!app) return kVIRefErrBadAppRef;
    VIRef* ref = nullptr;
    MgErr err = app->OpenVIRefByPath(path, typeTD, options, password, &ref, errText, pending);
    if ((!err || err == kVIRefErrPending) && ref && refnum) *refnum = ref->cookie;
    return err;
}

namespace {

// The release; clearFlags leave the record's flags in the round that looks
// it up, before anything else is decided. jar: the start whose refnum it is
// (its jar serial), 0 for the one running. In line in the close node's
// release; a call of its own for the others (ReleaseWithCall).
[[gnu::always_inline]] inline MgErr ReleaseWith(int32 refnum, uInt32 clearFlags, uInt32 jar) {
    VIRef* ref = nullptr;
    bool resetCall = false;
    bool destroyHere = false;
    bool cookieGone = false;
    bool quick = false;
    Unlisted unlisted;
    ServerCall call;
    if (!call) return kVIRefErrBadVIRef;
    CallMark mark;
    {
        JarRound hold(call.Lock());
        // While entered, the serial is the running start's or 0; under its
        // lock, a start named is the one whose jar is looked in. An entry
        // that outlasted its start's stop finds nothing of a later start.
        if (!call.SameStart()) return kVIRefErrBadVIRef;
        if (jar && __atomic_load_n(&gVIRefJarSerial, __ATOMIC_ACQUIRE) != jar) return kVIRefErrBadVIRef;
        void* slot = nullptr;
        ref = LiveVIRef(refnum, &slot);
        if (!ref) return kVIRefErrBadVIRef;
        // A remote application's reference released off the main thread:
        // its destroy sends the server its release, changes the
        // application's reference count and may close its connection, all
        // of which change on the main thread only. The release is made
        // there, whole.
        if (ref->app != &gThisApp && OffTheMainThread()) [[unlikely]]
            return PostRelease(ref, refnum, clearFlags);
        QXFlagWordClear(&ref->flags, clearFlags);
        uInt32 w = ref->holdWord.load(std::memory_order_acquire);
        uInt32 next = 0;
        bool deferred = false;
        do {
            if ((w & (kHoldFast | kHoldNoFast)) == kHoldFast && !(ref->flags & kVIRefKeptWithVI)) { // H5
                EndFastHolds(ref);
                w = ref->holdWord.load(std::memory_order_acquire);
            }
            if (w & (kHoldClosing | kHoldDead)) return kVIRefErrBadVIRef; // another release came first
            if (ref->flags & kVIRefKeptWithVI) return kMgErrNone;
            resetCall = destroyHere = false;
            // With calls in progress the last VIRefFinishNativeCall sends the
            // destroy; with front-door calls the last of them (H2). Holders
            // end under this lock once the record is closing.
            deferred = ref->nativeCalls || (w & kHoldCount) > 0;
            if (deferred) {
                // A remote client's call in progress is reset (its end answers
                // the waiter), with a hold over the reset.
                const auto* px = static_cast<const ProxyCallerAsyncRef*>(ref->pxAsync);
                resetCall = px && px->stag == kPxCallRunning;
                next = (w | kHoldClosing) + (resetCall ? 1 : 0);
            } else if (ref->app == &gThisApp) {
                // Nothing holds it: the destroy starts in this round and owns
                // the record, which takes no hold once dead.
                next = w | kHoldClosing | kHoldDead;
                destroyHere = true;
            } else {
                next = (w | kHoldClosing) + 1; // held over the application's destroy
            }
        } while (!ref->holdWord.compare_exchange_weak(w, next, std::memory_order_acq_rel, std::memory_order_acquire));
        if (destroyHere) {
            // The word just taken shows no holder and no native call runs, and
            // the dead mark refuses new holds: every other change of the
            // record's flags is made under this lock or by a holder, so none
            // can come now, and a plain store does.
            const uInt32 flags = QXFlagWord(&ref->flags) | kVIRefFlagClosing | kVIRefFlagDestroying;
            __atomic_store_n(&ref->flags, flags, __ATOMIC_RELAXED);
            // Without a reservation there is nothing to undo before the cookie
            // goes, so it goes in this round, with the list entry.
            if (ref->reservation == kVIRefResNone) {
                // The cookie is the refnum, its slot found live in this round.
                MCDisposeLiveCookieHeld(gState.viJar, MCCookie(refnum), slot);
                unlisted.found = RemoveFromVIListHeld(ref->vi, ref->cookie, flags, &unlisted.left, &unlisted.keepVI);
                cookieGone = true;
                // Nothing else to undo: no reservation, no mark on the VI to
                // revisit, and other references keep the VI.
                quick = unlisted.found && unlisted.left > 0 && !(flags & (kVIRefFlagChangedVI | kVIRefFlagFPAttached));
            }
        } else {
            QXFlagWordSet(&ref->flags, kVIRefFlagClosing);
            if (deferred && !resetCall) return kMgErrNone;
        }
        // Whatever else follows reads the VI: marked in the round that marks
        // the record dead or closing (H6).
        if (!quick) mark.Set(ref);
    }
    if (quick) {
        PoolGive(ref);
        return kMgErrNone;
    }
    if (destroyHere) return DestroyMarked(ref, true, cookieGone ? &unlisted : nullptr);
    if (resetCall) {
        VIRefExecResetDS(ref->vi, ref->pxDS);
        UnholdRef(ref, true);
        return kMgErrNone;
    }
    const MgErr err = ref->app->DestroyVIRef(ref);
    UnholdRef(ref, false);
    return err;
}

} // namespace

namespace {
[[gnu::noinline]] MgErr ReleaseWithCall(int32 refnum, uInt32 jar) {
    return ReleaseWith(refnum, 0, jar);
}

void PostedRelease(int32 refnum, int32 jar, int32 clearFlags, int32) {
    ReleaseWith(refnum, uInt32(clearFlags), uInt32(jar));
}
} // namespace

MgErr ReleaseVIRef(int32 refnum) {
    return ReleaseWithCall(refnum, 0);
}

MgErr ReleaseVIRefOf(int32 refnum, uInt32 jar) {
    return jar ? ReleaseWithCall(refnum, jar) : kVIRefErrBadVIRef;
}

MgErr ReleaseVIRefClearingAutoDispose(int32 refnum) {
    return ReleaseWith(refnum, kVIRefFlagAutoDispose, 0);
}

MgErr VIRefAttrVector(int32 refnum, int32 count, QXAttrEntry* vec, uInt32 options, MgErr* err, AsyncRef** pending,
                      PStr errText, int32* failIndex, int32 classId) {
    if (pending) *pending = nullptr;
    VIRefHold ref = FrontDoorHold(refnum);
    if (!ref) return kVIRefErrBadVIRef;
    if (IsRemote(options, ref->app) && !VIServerGetSettings().viPropsMethods) {
        DPrintf("A remote app tried to do a forbidden VI attrVector!!");
        return kVIRefErrRemoteRefused;
    }
    return ref->app->VIAttrVector(ref.get(), count, vec, options, err, failIndex, errText, classId, pending);
}

namespace {

MgErr OneProperty(int32 refnum, int32 propId, void* data, uInt32 options, PStr errText, bool set) {
    VIRefHold ref = FrontDoorHold(refnum);
    if (!ref) return kVIRefErrBadVIRef;
    if (IsRemote(options, ref->app) && (!VIServerGetSettings().viPropsMethods ||
                                        PropertyHasFlag(kQXClassVI, propId, nullptr, kQXMemberRemoteForbidden))) {
        DPrintf("A remote app tried to %s a VI property (which is forbidden)!!", set ? "set" : "get");
        return kVIRefErrRemoteRefused;
    }
    QXAttrEntry e = {set ? 0u : 1u, propId, nullptr, 0, data};
    MgErr entryErr = kMgErrNone;
    int32 failIndex = 0;
    MgErr err = ref->app->VIAttrVector(ref.get(), 1, &e, options, &entryErr, &failIndex, errText, kQXClassVI, nullptr);
    return err ? err : entryErr;
}

} // namespace

MgErr VIRefSetProperty(int32 refnum, int32 propId, void* data, uInt32 options, PStr errText) {
    return OneProperty(refnum, propId, data, options, errText, true);
}

MgErr VIRefGetProperty(int32 refnum, int32 propId, void* data, uInt32 options, PStr errText) {
    return OneProperty(refnum, propId, data, options, errText, false);
}

MgErr AppRefAttrVector(int32 appRefnum, int32 count, QXAttrEntry* vec, uInt32 options, MgErr* err, AsyncRef** pending,
                       PStr errText, int32* failIndex) {
    if (pending) *pending = nullptr;
    ServerCall call;
    AppRefObj* app = call ? ResolveQXAppRef(appRefnum) : nullptr;
    if (!app) return kVIRefErrBadAppRef;
    if (IsRemote(options, app) && !VIServerGetSettings().appPropsMethods) {
        DPrintf("A remote app tried to do a forbidden app attrVector!!");
        return kVIRefErrRemoteRefused;
    }
    return app->AppAttrVector(count, vec, options, err, pending, errText, failIndex);
}

MgErr VIRefDoMethod(int32 refnum, int32 methodId, int32 count, QXAttrEntry* vec, uInt32 options, PStr errText,
                    AsyncRef** pending) {
    if (pending) *pending = nullptr;
    VIRefHold ref = FrontDoorHold(refnum);
    if (!ref) return kVIRefErrBadVIRef;
    if (IsRemote(options, ref->app)) {
        const VIServerSettings s = VIServerGetSettings();
        const bool allowed = methodId == 1003 ? s.viCalls : s.viPropsMethods;
        if (!allowed || MethodHasFlag(kQXClassVI, methodId, kQXMemberRemoteForbidden)) {
            DPrintf("A remote app tried to do a forbidden call!!");
            return kVIRefErrRemoteRefused;
        }
    }
    return ref->app->VIDoMethod(ref.get(), methodId, count, vec, errText, pending);
}

MgErr AppRefDoMethod(int32 appRefnum, int32 methodId, int32 count, QXAttrEntry* vec, uInt32 options, PStr errText,
                     AsyncRef** pending) {
    if (pending) *pending = nullptr;
    ServerCall call;
    AppRefObj* app = call ? ResolveQXAppRef(appRefnum) : nullptr;
    if (!app) return kVIRefErrBadAppRef;
    if (IsRemote(options, app) && (!VIServerGetSettings().appPropsMethods ||
                                   MethodHasFlag(kQXClassApplication, methodId, kQXMemberRemoteForbidden))) {
        DPrintf("A remote app tried to do an app method (which is forbidden!!)");
        return kVIRefErrRemoteRefused;
    }
    return app->AppDoMethod(methodId, count, vec, errText, pending);
}

MgErr ReleaseAppRef(int32 appRefnum) {
    ServerCall call;
    AppRefObj* app = call ? ResolveQXAppRef(appRefnum) : nullptr;
    return app ? app->ReleaseAppRefnum(appRefnum) : kMgErrArg;
}

// ---- Destroy ----

MgErr ThisApp_DestroyVIRef(VIRef* ref) {
    if (!ref) return kMgErrArg;
    ServerCall call;
    if (!call) return kVIRefErrBadVIRef;
    CallMark mark(ref); // before the record is marked dead (H6)
    {
        // The destroy holds the record while it runs (H1); the dead mark is
        // set under the lock of the record's own start.
        ThMutexFastLock hold(StartLockOf(ref));
        if (ref->holdWord.load(std::memory_order_acquire) & kHoldDead) return kMgErrNone;
        MarkDeadAndHold(ref);
    }
    return DestroyMarked(ref);
}

namespace vrefcore {

MgErr DestroyMarked(VIRef* ref, bool owned, const Unlisted* unlisted) {
    VIRefDisposeParallelDS(ref); // errors ignored
    VIRec* vi = ref->vi;
    // Each step works on the record's own start: its jar, that jar's lock
    // and its lists. A destroy that outlasts the stop of its start (one
    // that timed out) ends there, whatever start runs by then, and leaves
    // the VI to the start that runs ("Refnums of one start and of another").
    const MCCookieJar jar = ref->jar;
    int32 left = 0;
    bool keepVI = false;
    bool found = false;
    bool running = true;
    // What the rest needs of the record is read while it is held: the
    // destroy's hold goes in the same round as the cookie.
    const uInt32 flags = ref->flags;
    if (unlisted) {
        found = unlisted->found;
        left = unlisted->left;
        keepVI = unlisted->keepVI;
    } else {
        // Completions on execution threads resolve and touch records under
        // the lock of their start: once the cookie is gone under it, none can
        // reach this one.
        ThMutexFastLock hold(StartLockOf(ref));
        found = RemoveFromStateHeld(StateOfStartHeld(jar, vi, &running), ref->cookie, flags, &left, &keepVI);
        // Native calls still under way (the VI goes) no longer keep the
        // stop: their finish finds no record. A record of a jar that a stop
        // kept was never counted in the start that runs now.
        if (MCDisposeCookieHeld(jar, MCCookie(ref->cookie), nullptr) == kMgErrNone && running)
            gNativeCallsUnderWay = std::max(0, gNativeCallsUnderWay - ref->nativeCalls);
    }
    if (!found)
        DPrintf("ThisApp_ReleaseRef: didn't find ref (0x%lx) in \"%p\"'s reflist!!", long(ref->cookie), VIName(vi));
    if (owned)
        PoolGive(ref);
    else
        DropDeadHold(ref); // the record is dead: UnholdRef without the release
    ref = nullptr;
    // The marks on the VI and its close are the running start's to decide
    // from its own references: a start that has stopped leaves them, as its
    // stop leaves its other records.
    if (!running) return kMgErrNone;
    if (flags & (kVIRefFlagChangedVI | kVIRefFlagFPAttached)) {
        bool changed = false;
        bool attached = false;
        int32 refs[256];
        const int32 n = ListSnapshotOfStart(jar, vi, refs, 256, &running);
        for (int32 i = 0; i < n; ++i) {
            ClosingHold other(refs[i]);
            if (!other) continue;
            changed = changed || (other->flags & kVIRefFlagChangedVI);
            attached = attached || (other->flags & kVIRefFlagFPAttached);
        }
        if (!running) return kMgErrNone;
        QXFlagsBClear(vi, kFlagB20000 | (changed ? 0 : kFlagBChanged));
        if (!attached) {
            QXFlagWordClear(&vi->viFlags3, kFlagCPanelAttached);
            // The front-panel data leaves the main data space, unless another
            // party's panel (the host's, a remote panel server's) is attached.
            QXDataSpaceHeader* main = DSHeader(vi->mainDS);
            if (main && DSFrontPanel(main) == static_cast<void*>(vi->fpHeap)) SetDSFrontPanel(main, nullptr, false);
        }
    }
    const bool purge = flags & kVIRefOptPurgeOnClose;
    const VIServerSeams& seams = gVIServerSeams.Now();
    // Other references left at the removal keep the VI; with none, the list
    // is asked again (an open may have come meanwhile).
    if (left > 0 || ListCountOfStart(jar, vi, &running) > 0 || !running) return kMgErrNone;
    // A reference that found the VI in memory leaves it as it found it.
    if (keepVI) return kMgErrNone;
    if (VICanBeDisposed(vi)) {
        if (purge)
            PostPurgeUnusedVIs();
        else
            PostCloseVI(vi);
    } else if (seams.hostConnected()) {
        seams.hostRequestClose(vi);
    }
    return kMgErrNone;
}

} // namespace vrefcore

extern "C" {

QX_CALLBACK MgErr VIRefDestroyMessage(int32 refnum) noexcept {
    return DestroyMessage(refnum, 0);
}

} // extern "C"

namespace vrefcore {

// The destroy message for refnum; jar: the start it was sent in, 0 for the
// one running. While entered, the serial is the running start's or 0 (its
// stop has begun).
MgErr DestroyMessage(int32 refnum, uInt32 jar) {
    VIRef* ref = nullptr;
    RefSnapshot snap = {0, 0};
    bool destroy = false;
    ServerCall call;
    if (!call) return kVIRefErrBadVIRef;
    if (jar && __atomic_load_n(&gVIRefJarSerial, __ATOMIC_ACQUIRE) != jar) return kVIRefErrBadVIRef;
    {
        ThMutexFastLock hold(call.Lock());
        ref = call.SameStart() ? LiveVIRef(refnum) : nullptr;
        if (!ref) return kVIRefErrBadVIRef;
        if (ref->holdWord.load(std::memory_order_acquire) & kHoldDead) return kMgErrNone; // under way elsewhere
        snap = {ref->flags, ref->nativeCalls};
        const bool marked = snap.flags & kVIRefFlagClosing;
        // A holder still at work sends the destroy itself when it ends (H2).
        if (marked && snap.calls == 0 && HoldsOf(ref) > 0) return kMgErrNone;
        destroy = (snap.flags & kVIRefKeptWithVI) || (marked && snap.calls == 0);
        // Taken under the lock the dead mark is set under: the record is not dead (H3).
        if (destroy) ref->holdWord.fetch_add(1, std::memory_order_acq_rel);
    }
    const bool isThis = snap.flags & kVIRefKeptWithVI;
    const bool marked = snap.flags & kVIRefFlagClosing;
    if (destroy) {
        const MgErr err = ref->app->DestroyVIRef(ref);
        UnholdRef(ref, false);
        return err;
    }
    DWarn("VIRefDestroyMessage: isThis=%s; marked=%s; callCount=%d", isThis ? "true" : "false",
          marked ? "true" : "false", int(snap.calls));
    return kMgErrNone;
}

} // namespace vrefcore
