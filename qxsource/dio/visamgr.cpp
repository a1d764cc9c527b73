// The VISA session manager (see visamgr.h).
#include "qxsource/dio/visamgr.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/extcode/extcode.h"
#include "mgsource/settings/config.h"
#include "mgsource/text/support.h"
#include "mgsource/threads/thread.h"
#include "qxapi/memory.h"
#include "qxsource/dio/genericmgr.h"
#include "qxsource/dio/gpibboard.h"
#include "qxsource/exec/unitaccess.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/typeddata/omid.h"
#include "qxsource/vi/appresfile.h"

namespace {

// Under the refnum-object lock: the serial of the next attachment (never 0,
// which a record made only for its access record keeps).
uInt32 NextSerial() {
    // A plain static with no atomic: the lock the caller holds is all that keeps two attachments
    // from getting the same number.
    static uInt32 sLast = 0;
    // After 0xFFFFFFFF the first increment wraps to 0 and the second makes it 1, so a wrapped
    // counter still skips the value kept for unattached records.
    if (++sLast == 0) ++sLast;
    return sLast;
}

// VisaOpenSession reads the interface type first, then takes the board number from whichever of
// the other two attributes fits that type.
constexpr uInt32 kAttrIntfType = 0x3FFF0171, kAttrIntfNum = 0x3FFF0176, kAttrGpibVxiNum = 0x3FFF0101;
constexpr uInt16 kIntfGpib = 1, kIntfGpibVxi = 3;
constexpr int32 kVisaListMaxName = 255; // refnum object names are short strings

// Rows are found by position, with a VisaEntry value as the index, so their order must match that
// enumeration. VisaLoadLibrary looks up each name and fills proc; a null proc means not bound, or
// not offered by the library.
VisaEntryRow gEntries[kVisaEntryCount] = {
    {"viAssertTrigger", nullptr},
    {"viClose", nullptr},
    {"viClear", nullptr},
    {"viDisableEvent", nullptr},
    {"viDiscardEvents", nullptr},
    {"viEnableEvent", nullptr},
    {"viFindNext", nullptr},
    {"viFindRsrc", nullptr},
    {"viGetAttribute", nullptr},
    {"viMapAddress", nullptr},
    {"viOpen", nullptr},
    {"viOpenDefaultRM", nullptr},
    {"viIn8", nullptr},
    {"viIn16", nullptr},
    {"viIn32", nullptr},
    {"viOut8", nullptr},
    {"viOut16", nullptr},
    {"viOut32", nullptr},
    {"viPeek8", nullptr},
    {"viPeek16", nullptr},
    {"viPeek32", nullptr},
    {"viPoke8", nullptr},
    {"viPoke16", nullptr},
    {"viPoke32", nullptr},
    {"viRead", nullptr},
    {"viReadAsync", nullptr},
    {"viReadSTB", nullptr},
    {"viSetAttribute", nullptr},
    {"viStatusDesc", nullptr},
    {"viUnmapAddress", nullptr},
    {"viWaitOnEvent", nullptr},
    {"viWrite", nullptr},
    {"viWriteAsync", nullptr},
    {"viMoveIn8", nullptr},
    {"viMoveIn16", nullptr},
    {"viMoveIn32", nullptr},
    {"viMoveOut8", nullptr},
    {"viMoveOut16", nullptr},
    {"viMoveOut32", nullptr},
    {"viLock", nullptr},
    {"viUnlock", nullptr},
    {"viMemAlloc", nullptr},
    {"viMemFree", nullptr},
    {"viTerminate", nullptr},
    {"viSetBuf", nullptr},
    {"viFlush", nullptr},
    {"viMove", nullptr},
    {"viGpibControlREN", nullptr},
    {"viVxiCommandQuery", nullptr},
    {"viAssertIntrSignal", nullptr},
    {"viAssertUtilSignal", nullptr},
    {"viMapTrigger", nullptr},
    {"viUnmapTrigger", nullptr},
    {"viReadToFile", nullptr},
    {"viWriteFromFile", nullptr},
    {"viGpibCommand", nullptr},
    {"viGpibControlATN", nullptr},
    {"viGpibPassControl", nullptr},
    {"viGpibSendIFC", nullptr},
    {"viParseRsrc", nullptr},
    {"viUsbControlIn", nullptr},
    {"viUsbControlOut", nullptr},
};

// The state shared by the whole process. The mutex here guards only the binding of the library;
// session records are guarded by the refnum-object lock instead. A non-zero defaultRM is the sign
// that the library is bound and gEntries is filled.
struct Manager {
    std::atomic<uInt32> defaultRM{0};
    // Stays set when opening the default resource manager fails, so the next attempt skips loading
    // and only repeats the opening.
    pl::HMODULE lib = nullptr;
    // Made on demand by EnsureMutex and destroyed by VisaMgrUninit, hence the atomic pointer.
    std::atomic<ThMutex> mutex{nullptr};
    bool autoClose = false;
    // Indexed by KindSlot. Attaching or freeing a record sets the flag to 1, and
    // VisaSessionsChanged reads or resets it.
    std::atomic<int32> changed[2] = {0, 0}; // VISA, IVI
    std::atomic<int32> eventCounter{0};
    // Numbers the "temp N" names of both SesnToCookie and the generic path, so two calls at once
    // get different names.
    std::atomic<int32> tempCounter{0};
    std::atomic<bool> disposesSessions{false}; // from VisaMgrInit to VisaMgrUninit
};
Manager gMgr;

using OpenDefaultRMFn = int32(QX_STDCALL*)(uInt32*);
using OpenFn = int32(QX_STDCALL*)(uInt32, const char*, uInt32, uInt32, uInt32*);
using CloseFn = int32(QX_STDCALL*)(uInt32);
using GetAttrFn = int32(QX_STDCALL*)(uInt32, uInt32, void*);
using SetAttrFn = int32(QX_STDCALL*)(uInt32, uInt32, uInt32);
using FindRsrcFn = int32(QX_STDCALL*)(uInt32, const char*, uInt32*, uInt32*, char*);
using FindNextFn = int32(QX_STDCALL*)(uInt32, char*);
using ParseRsrcFn = int32(QX_STDCALL*)(uInt32, const char*, uInt16*, uInt16*);

// The cast is unchecked: Fn must match the signature and calling convention of the named library
// function. The result is null when the library is unbound or lacks the function, so callers test
// it before the call.
template <typename Fn> Fn Entry(VisaEntry e) {
    return reinterpret_cast<Fn>(gEntries[e].proc);
}

// Callable from several threads at once without a lock: each may create a mutex, but only the
// first one stored is kept. Null means creation failed.
ThMutex EnsureMutex() {
    ThMutex m = gMgr.mutex.load();
    if (m) return m;
    ThMutex made = nullptr;
    if (ThMutexCreate(&made, "VISA") != kMgErrNone || !made) return nullptr;
    ThMutex expected = nullptr;
    // On a lost race the exchange writes the winner's mutex into expected; the surplus one is
    // destroyed and everybody uses the same mutex.
    if (!gMgr.mutex.compare_exchange_strong(expected, made)) {
        ThMutexDestroy(made);
        return expected;
    }
    return made;
}

// Any kind other than IVI falls into slot 0, the VISA slot.
int32 KindSlot(int32 kind) {
    return kind == kRefObjIVI ? 1 : 0;
}

void SetChanged(const RefObj* obj) {
    gMgr.changed[KindSlot(obj->kind)].store(1);
}

// The usual case costs one atomic read. The mutex is taken only while no default resource manager
// is open, and VisaLoadLibrary then checks again under it.
int32 BindIfNeeded() {
    return gMgr.defaultRM.load() ? 0 : VisaLoadLibrary();
}

int32 CallClose(uInt32 object) {
    auto fn = Entry<CloseFn>(kViClose);
    return fn ? fn(object) : kVisaMissingEntry;
}

// An attribute read into an 8-byte local, whatever width the library stores.
int32 GetAttr64(uInt32 object, uInt32 attr, uInt64* value) {
    *value = 0;
    auto fn = Entry<GetAttrFn>(kViGetAttribute);
    if (!fn) return kVisaMissingEntry;
    // Zeroed first because the library may store only 1, 2 or 4 bytes; the untouched upper bytes
    // must read as zero when the whole 8 bytes are taken as the value.
    uInt64 local = 0;
    const int32 status = fn(object, attr, &local);
    *value = local;
    return status;
}

// A record alone doesn't mean an open session: VisaUnitAccess makes one merely to carry the access
// record. Any one of these three fields counts as holding something.
bool HoldsSession(const VisaSession* rec) {
    return rec && (rec->session || rec->cleanupWord || rec->second);
}

VisaSession* RecordOf(RefObj* obj) {
    return static_cast<VisaSession*>(obj->session);
}

// Call with the refnum-object lock held, since the name handle belongs to the object. A missing
// handle or a count of zero or less gives an empty string.
std::string NameOf(RefObj* obj) {
    LStrHandle h = obj->name;
    if (!h || (*h)->cnt <= 0) return {};
    return std::string(reinterpret_cast<const char*>((*h)->str), size_t((*h)->cnt));
}

// Names are passed on as Pascal strings, a length byte and then the text, so 255 characters is the
// limit and exactly fills the 256-byte buffer. Longer names are refused, not cut. Call it without
// the refnum-object lock, which find-or-create takes itself.
MgErr FindOrCreateByName(const std::string& name, const TD* td, RefObj** out) {
    if (name.size() > size_t(kVisaListMaxName)) return kMgErrArg;
    uChar p[256];
    p[0] = uChar(name.size());
    std::memcpy(p + 1, name.data(), name.size());
    return RefObjFindOrCreate(p, out, td);
}

// The duplicate list: {int32 capacity, int32 in use, RefObj* slots[capacity]}.
struct DupList {
    // Slots allocated; slot 0 belongs to duplicate number 1.
    int32 capacity;
    // Counts the taken slots, reservations included; the list is disposed when it falls to zero.
    int32 inUse;
    RefObj* slots[1];
};
using DupListHandle = DupList**;
// Marks a number as taken while its refnum object is still being made. It is a mere non-null value
// to compare with and must not be dereferenced.
RefObj* const kReserved = reinterpret_cast<RefObj*>(uintptr_t(1));

// The lowest free number wins. With slots {A, null, C} the answer is 2; with {A, B} no slot is
// free and the answer is 2 in use + 1 = 3; without a list it is 1.
int32 NextDuplicateIndexLocked(RefObj* primary) {
    auto h = reinterpret_cast<DupListHandle>(primary->owned);
    if (!h) return 1;
    for (int32 i = 0; i < (*h)->capacity; ++i)
        if (!(*h)->slots[i]) return i + 1;
    return (*h)->inUse + 1;
}

// Takes slot number index (from 1) in the primary's list; false when out of memory.
bool ReserveSlotLocked(RefObj* primary, int32 index) {
    auto h = reinterpret_cast<DupListHandle>(primary->owned);
    const int32 header = 2 * int32(sizeof(int32));
    if (!h) {
        // Cleared memory matters here: only the capacity is set afterwards, so inUse has to start
        // at 0 and the slots as null.
        h = reinterpret_cast<DupListHandle>(DSNewHClr(header + index * int32(sizeof(RefObj*))));
        if (!h) return false;
        (*h)->capacity = index;
        primary->owned = reinterpret_cast<UHandle>(h);
    } else if (index > (*h)->capacity) {
        const int32 old = (*h)->capacity;
        // The capacity is raised only after the resize succeeded, so a failure leaves the old list
        // and its count valid.
        if (DSSetHandleSize(reinterpret_cast<UHandle>(h), header + index * int32(sizeof(RefObj*))) != kMgErrNone)
            return false;
        // The added slots have to be nulled by hand, or leftover bytes would pass for taken
        // numbers.
        for (int32 i = old; i < index; ++i)
            (*h)->slots[i] = nullptr;
        (*h)->capacity = index;
    }
    (*h)->slots[index - 1] = kReserved;
    (*h)->inUse += 1;
    return true;
}

// Clears the first slot that holds entry, which may also be kReserved; an entry not in the list
// changes nothing.
void ClearSlotLocked(RefObj* primary, RefObj* entry) {
    auto h = reinterpret_cast<DupListHandle>(primary->owned);
    if (!h) return;
    for (int32 i = 0; i < (*h)->capacity; ++i) {
        if ((*h)->slots[i] != entry) continue;
        (*h)->slots[i] = nullptr;
        // The list goes with its last entry, so the next duplicate is numbered 1 again.
        if (--(*h)->inUse <= 0) {
            DSDisposeHandle(primary->owned);
            primary->owned = nullptr;
        }
        return;
    }
}

// Makes the numbered duplicate of primary (registered, with a session):
// " %d" with the next free number appended to the name. Called without the
// refnum-object lock (find-or-create takes it).
int32 MakeDuplicate(RefObj* primary, const std::string& name, const TD* td, RefObj** dup, std::string* dupName) {
    int32 index;
    {
        // Works in two steps because the lock must be released for find-or-create: the number is
        // reserved and the primary's count raised here, and both are settled or taken back once
        // the lock is held again.
        ThMutexLock hold(RefObjLock());
        if (!RefObjIsRegistered(primary, false, nullptr)) return kMgErrArg;
        index = NextDuplicateIndexLocked(primary);
        if (!ReserveSlotLocked(primary, index)) return kMgErrMemFull;
        LockedCountInc(&primary->second);
    }
    // For example, the name "GPIB0::5::INSTR" with index 2 becomes "GPIB0::5::INSTR 2".
    char number[16];
    std::snprintf(number, sizeof number, " %d", int(index));
    *dupName = name + number;
    RefObj* made = nullptr;
    MgErr err = FindOrCreateByName(*dupName, td, &made);
    ThMutexLock hold(RefObjLock());
    // The primary may have been disposed while the lock was free, so its registration is checked
    // again; the count and the reservation are given back only if it is still there.
    const bool primaryThere = RefObjIsRegistered(primary, false, nullptr);
    auto h = reinterpret_cast<DupListHandle>(primary->owned);
    if (err || !made || !primaryThere) {
        if (primaryThere) {
            LockedCountDec(&primary->second);
            ClearSlotLocked(primary, kReserved);
        }
        // When find-or-create succeeded but the primary has gone, there is no error code to pass
        // on, so kMgErrArg stands in.
        return err ? err : kMgErrArg;
    }
    if (h && index <= (*h)->capacity) (*h)->slots[index - 1] = made;
    // FreeSessionRecLocked follows this link to give the number back, and VisaResourceGpibBoard
    // follows it to find the resource's real name.
    made->next = primary;
    *dup = made;
    return kMgErrNone;
}

// Frees the record and what hangs from it, but doesn't close the session in the library; callers
// do that first where it is wanted. Afterwards rec is gone, so an object that survives must have
// its session pointer cleared. With freeAccess false the access record is left alone.
void FreeRecordBody(VisaSession* rec, bool freeAccess) {
    if (rec->name) DSDisposeHandle(reinterpret_cast<UHandle>(rec->name));
    if (rec->iviBinding) DSDisposePtr(static_cast<UPtr>(rec->iviBinding));
    if (rec->classId) OMIdDispose(rec->classId);
    // GPIB resources take turns by board number and never store the board's
    // record: nothing of the GPIB support's is freed here.
    if (freeAccess && rec->access && !(rec->flags & kVisaFlagGpib))
        DisposeUnitAccess(static_cast<UnitAccessRec*>(rec->access));
    if (rec->events) DSDisposeHandle(rec->events);
    if (rec->transfers) DSDisposeHandle(rec->transfers);
    DSDisposePtr(reinterpret_cast<UPtr>(rec));
}

// Needs the refnum-object lock and a registered obj. It undoes what attaching and MakeDuplicate
// set up: the record, the primary's count and slot, and the window fields.
int32 FreeSessionRecLocked(RefObj* obj) {
    VisaSession* rec = RecordOf(obj);
    if (!rec) return kVisaErrInvObject;
    FreeRecordBody(rec, true);
    RefObj* primary = obj->next;
    if (primary && obj->kind != kRefObjGeneric && RefObjIsRegistered(primary, false, nullptr)) {
        // The test keeps the primary's count from dropping below zero.
        if (LockedCountGet(&primary->second) > 0) LockedCountDec(&primary->second);
        ClearSlotLocked(primary, obj);
        obj->next = nullptr;
    }
    obj->session = nullptr;
    obj->window = nullptr;
    obj->windowSize = 0;
    SetChanged(obj);
    return 0;
}

// The refnum objects of list 1, each registered when read.
std::vector<RefObj*> VisaObjects() {
    std::vector<RefObj*> all;
    // The list can shrink between counting and reading, so the first null ends the walk. The
    // result is a snapshot: an object may be disposed right after, which is why callers check its
    // registration again under the lock before using it.
    const int32 n = RefObjListCount(true);
    for (int32 i = 0; i < n; ++i) {
        RefObj* o = RefObjListGet(i, true);
        if (o)
            all.push_back(o);
        else
            break;
    }
    return all;
}

// The clean-up datum is a signed 32-bit integer. Going through uInt32 stops sign extension: an
// address such as 0x80001000 would otherwise widen to a different pointer.
int32 CloseOnStop(int32 datum) {
    return VisaClose(reinterpret_cast<RefObj*>(uintptr_t(uInt32(datum))));
}

// Drops the record only and leaves the library's session open, since SesnToCookie was handed that
// session and didn't open it.
int32 DisposeOnStop(int32 datum) {
    return VisaDisposeSessionRec(reinterpret_cast<RefObj*>(uintptr_t(uInt32(datum))));
}

int32 VisaRefnumKindOf(const TD* td) {
    return td && TDCode(td) == kTDRefnum ? TDRefnumKind(td) : -1;
}

bool IsGenericKind(int32 kind) {
    return kind == kRefGeneric || kind == kRefGenericTag || kind == kRefGenericDeepCopy ||
           kind == kRefGenericByRefFlatten || kind == kRefGenericTagByRefFlatten;
}

// Compares a long string with a Pascal string, ignoring case for a to z only; other bytes must
// match exactly. A null on either side counts as an empty name.
bool SameClassName(LStrHandle a, ConstPStr b) {
    const int32 n = a ? (*a)->cnt : 0;
    const int32 m = b ? b[0] : 0;
    if (n != m) return false;
    for (int32 i = 0; i < n; ++i) {
        auto up = [](uChar c) { return c >= 'a' && c <= 'z' ? uChar(c - 32) : c; };
        if (up((*a)->str[i]) != up(b[1 + i])) return false;
    }
    return true;
}

// Generic refnums: the object of list 0 of the descriptor's class holding
// the session, else a temporary one attached through the generic session
// manager (closed when the top-level VI ends).
int32 GenericSesnToCookie(uInt32 session, const TD* td, RefObj** out) {
    // Two generic refnums may hold the same session number under different classes, so both the
    // session and the class name have to match.
    const ConstPStr cls = OMIdGenClass(TDGetOMId(td));
    const int32 n = RefObjListCount(false);
    for (int32 i = 0; i < n; ++i) {
        RefObj* obj = RefObjListGet(i, false);
        if (!obj) break;
        int32 held = 0, found = 0;
        if (GenCookieToSession(obj, &held, &found) != 0 || !found || uInt32(held) != session) continue;
        // The session was asked for without the lock, so the object must be confirmed as
        // registered before its class name is read.
        ThMutexLock hold(RefObjLock());
        if (RefObjIsRegistered(obj, false, nullptr) && SameClassName(obj->className, cls)) {
            *out = obj;
            return 0;
        }
    }
    char name[32];
    // The returned length leaves out the terminating NUL, which suits the long string built from
    // it: a count followed by exactly that many bytes.
    const int32 len = std::snprintf(name, sizeof name, "temp %d", int(gMgr.tempCounter.fetch_add(1)));
    auto h = reinterpret_cast<LStrHandle>(DSNewHandle(int32(sizeof(int32)) + len));
    if (!h) return kMgErrMemFull;
    (*h)->cnt = len;
    std::memcpy((*h)->str, name, size_t(len));
    RefObj* obj = nullptr;
    const MgErr err = GenRefnumAttachSession(h, int32(session), nullptr, &obj, td, kCleanTopEnd);
    // Disposed on success and failure alike, as the name handle stays this function's own.
    DSDisposeHandle(reinterpret_cast<UHandle>(h));
    if (err) return err;
    *out = obj;
    return 0;
}

} // namespace

// Refnum objects freed by the object manager take their record along.
void VisaDisposeAttachedSession(void* session) {
    // Outside the span from VisaMgrInit to VisaMgrUninit this does nothing; VisaMgrUninit frees
    // the records of the listed objects itself and then switches it off.
    if (gMgr.disposesSessions.load()) FreeRecordBody(static_cast<VisaSession*>(session), true);
}

// ---- Binding ---------------------------------------------------------------------

const VisaEntryRow* VisaEntryTable() {
    return gEntries;
}

// Only reads the value and doesn't bind: zero before a successful VisaLoadLibrary and again after
// VisaMgrUninit.
uInt32 VisaDefaultRM() {
    return gMgr.defaultRM.load();
}

int32 VisaLoadLibrary() {
    ThMutex m = EnsureMutex();
    if (!m) return kMgErrMemFull;
    ThMutexLock hold(m);
    // Checked again under the mutex, because a thread that waited here may find the binding
    // already done by another.
    if (gMgr.defaultRM.load()) return 0;
    if (!gMgr.lib) {
        pl::HMODULE lib = nullptr;
        if (LoadExternalLib("VISA32.DLL", &lib, nullptr) != kMgErrNone || !lib) return kVisaErrLibrary;
        gMgr.lib = lib;
        for (auto& row : gEntries) {
            row.proc = nullptr;
            // A function the library lacks doesn't fail the binding; its row stays null and only
            // the calls that need it answer kVisaMissingEntry.
            if (LoadExternalFunc(row.name, lib, &row.proc) != kMgErrNone) row.proc = nullptr;
        }
    }
    auto open = Entry<OpenDefaultRMFn>(kViOpenDefaultRM);
    uInt32 rm = 0;
    int32 status = open ? open(&rm) : kVisaMissingEntry;
    if (status == kMgErrNotFound) status = kVisaErrLibrary;
    if (status == kVisaWarnConfigNotLoaded) status = 0;
    // Warnings are positive and still deliver a usable session. This store comes last because
    // other threads take a non-zero value, read without the mutex, as proof that the table is
    // filled.
    if (status >= 0) gMgr.defaultRM.store(rm);
    return status;
}

// ---- Records -----------------------------------------------------------------------

int32 VisaRefnumToSession(RefObj** ref, const TD* td, VisaSession** out, bool lock) {
    // With a null td this is a pure lookup; with a td, an object that holds no session is opened
    // on the spot, and ref may then be changed. The record handed out is protected only while the
    // refnum-object lock is held.
    if (out) *out = nullptr;
    if (!ref || !*ref) return kVisaErrInvObject;
    RefObj* obj = *ref;
    {
        // A caller that already holds the lock passes false, and the guard gets no mutex to take.
        ThMutexLock hold(lock ? RefObjLock() : nullptr);
        if (!RefObjIsRegistered(obj, false, nullptr)) return kMgErrArg;
        VisaSession* rec = RecordOf(obj);
        if (out) *out = rec;
        // For a null td, success may come with a null record or with one that holds no session, so
        // callers have to test what they got.
        if (HoldsSession(rec) || !td) return 0;
        // An IVI refnum without a session can't be opened through viOpen by its name, so it is an
        // argument error.
        if (VisaRefnumKindOf(td) == kRefIVI) return kMgErrArg;
    }
    // Opening finds or creates refnum objects, which takes the refnum-object
    // lock: a caller holding it would wait for itself.
#ifndef NDEBUG
    if (ThMutexHeldByMe(RefObjLock())) {
        DWarn("VISA session opened with the refnum-object lock held");
        return kVisaErrInvObject;
    }
#endif
    int32 status = VisaOpenSession(obj, 4, 0, td, ref, 0);
    if (status == kVisaWarnConfigNotLoaded) status = 0;
    if (status == 0 && out) {
        // The lock was free during the opening, so the record is fetched anew, from the object
        // that ref now names.
        ThMutexLock hold(RefObjLock());
        *out = RefObjIsRegistered(*ref, false, nullptr) ? RecordOf(*ref) : nullptr;
    }
    return status;
}

// Only a forecast: nothing is reserved, so another thread may take the number before the caller
// uses it.
int32 VisaNextDuplicateIndex(RefObj* primary) {
    ThMutexLock hold(RefObjLock());
    return NextDuplicateIndexLocked(primary);
}

// Opens the object's name as a resource and attaches the new session to the object, or to a
// numbered duplicate of it. Must be called without the refnum-object lock, which it takes in short
// stretches so that viOpen runs with the lock free.
int32 VisaOpenSession(RefObj* obj, uInt32 mode, uInt32 timeout, const TD* td, RefObj** out, uInt8 duplicate) {
    if (int32 err = BindIfNeeded()) return err;
    if (!obj || !out) return kMgErrArg;
    std::string name; // a private copy: others read the object's name meanwhile
    bool hadSession;
    {
        ThMutexLock hold(RefObjLock());
        if (!RefObjIsRegistered(obj, false, nullptr)) return kMgErrArg;
        name = NameOf(obj);
        if (name.empty()) return kVisaErrRsrcName;
        VisaSession* rec = RecordOf(obj);
        hadSession = rec && rec->session;
        // An object that is already open is handed back as it is, with no second library session,
        // unless a duplicate was asked for.
        if (!duplicate && hadSession) {
            *out = obj;
            return 0;
        }
    }
    auto open = Entry<OpenFn>(kViOpen);
    uInt32 vi = 0;
    int32 status = open ? open(gMgr.defaultRM.load(), name.c_str(), mode, timeout, &vi) : kVisaMissingEntry;
    // Only negative values are failures; a positive status is a warning, and the session is kept
    // and the warning returned at the end.
    if (status < 0) return status;
    RefObj* target = obj;
    std::string attachName = name;
    // The first session goes on the object itself even when a duplicate is requested; a numbered
    // one is needed only when there is a session to stand beside.
    if (duplicate && hadSession) {
        if (MgErr err = MakeDuplicate(obj, name, td, &target, &attachName)) {
            // No record owns the new session yet, so it must be closed here or it would stay open
            // in the library.
            CallClose(vi);
            return err == kMgErrMemFull ? kVisaErrInvObject : int32(err);
        }
    }
    // The td is passed as null because the target is already settled; with a td the attachment
    // would look the object up by name again.
    const int32 attached =
        VisaAttachSessionBytes(reinterpret_cast<const uChar*>(attachName.data()), int32(attachName.size()),
                               td ? TDGetOMId(td) : nullptr, vi, &target, nullptr);
    if (attached) {
        CallClose(vi);
        return attached;
    }
    *out = target;
    // The board number is an extra: if either attribute can't be read, the session stays open,
    // merely without the GPIB mark.
    uInt64 type = 0, board = 0;
    if (GetAttr64(vi, kAttrIntfType, &type) >= 0) {
        const uInt16 intf = uInt16(type);
        const uInt32 attr = intf == kIntfGpib ? kAttrIntfNum : intf == kIntfGpibVxi ? kAttrGpibVxiNum : 0;
        if (attr && GetAttr64(vi, attr, &board) >= 0) {
            ThMutexLock hold(RefObjLock());
            VisaSession* rec = RefObjIsRegistered(target, false, nullptr) ? RecordOf(target) : nullptr;
            // The top 8 bits of flags hold the board and the low 24 the marks. Board 2 is stored
            // as 0x02000000 beside the marks, and VisaSessionGpibBoard gets 2 back by shifting
            // right 24. The mask clears the previous board first.
            if (rec) rec->flags = (rec->flags & 0x00FFFFFFu) | kVisaFlagGpib | (uInt32(board & 0xFF) << 24);
        }
    }
    if (gMgr.autoClose) RTSetCleanupProc(&CloseOnStop, int32(uintptr_t(target)), kCleanTopEnd);
    return status;
}

int32 VisaAttachSessionBytes(const uChar* name, int32 length, const void* classId, uInt32 session, RefObj** out,
                             const TD* td) {
    // Zero stands for no session and can't be attached. Without a td there is no lookup by name,
    // so the caller must supply the object in out.
    if (!out || session == 0 || (!td && !*out)) return kMgErrArg;
    const std::string nm(reinterpret_cast<const char*>(name), name && length > 0 ? size_t(length) : 0);
    RefObj* obj = *out;
    std::string recName = nm;
    if (td) {
        obj = nullptr;
        if (MgErr err = FindOrCreateByName(nm, td, &obj)) return err;
        if (!obj) return kMgErrArg;
        bool needDuplicate = false;
        {
            ThMutexLock hold(RefObjLock());
            VisaSession* rec = RecordOf(obj);
            if (HoldsSession(rec)) {
                // Attaching the same session to an IVI object twice is no error: the object is
                // returned unchanged, with no duplicate made.
                if (obj->kind == kRefObjIVI && (rec->session == session || rec->second == session)) {
                    *out = obj;
                    return 0;
                }
                needDuplicate = true;
            }
        }
        // Done after the block above has released the lock, since MakeDuplicate takes it itself
        // and calls find-or-create.
        if (needDuplicate) {
            RefObj* dup = nullptr;
            if (MgErr err = MakeDuplicate(obj, nm, td, &dup, &recName)) return err;
            obj = dup;
        }
    }
    ThMutexLock hold(RefObjLock());
    if (!RefObjIsRegistered(obj, false, nullptr)) return kMgErrArg;
    VisaSession* rec = RecordOf(obj);
    // made and madeId note what this call has created, so that a failure below undoes just that
    // and leaves an existing record as it was.
    const bool made = !rec;
    if (made) {
        rec = reinterpret_cast<VisaSession*>(DSNewPClr(int32(sizeof(VisaSession))));
        if (!rec) return kVisaErrInvObject;
    }
    const bool madeId = !rec->classId && classId;
    if (madeId) {
        rec->classId = OMIdDupAny(classId);
        if (!rec->classId) {
            if (made) DSDisposePtr(reinterpret_cast<UPtr>(rec));
            return kVisaErrInvObject;
        }
    }
    // The last step that can fail. It comes before the session is stored or the old name disposed,
    // so running out of memory doesn't leave the object half changed.
    LStrHandle copy = reinterpret_cast<LStrHandle>(DSNewHandle(int32(sizeof(int32)) + int32(recName.size())));
    if (!copy) {
        if (madeId) {
            OMIdDispose(rec->classId);
            rec->classId = nullptr;
        }
        if (made) DSDisposePtr(reinterpret_cast<UPtr>(rec));
        return kVisaErrInvObject;
    }
    (*copy)->cnt = int32(recName.size());
    if (!recName.empty()) std::memcpy((*copy)->str, recName.data(), recName.size());
    // For an IVI object with a COM class the session goes into second, and secondFlag tells
    // VCookieToSesn to answer with that one.
    if (obj->kind == kRefObjIVI && td && OMIdIsCOMClass(td, td)) {
        rec->second = session;
        rec->secondFlag = 1;
    } else {
        rec->session = session;
    }
    obj->session = rec;
    // Renewed even when the record is reused, so a caller that remembered the old serial can tell
    // that the session under the same address has changed.
    rec->serial = NextSerial();
    SetChanged(obj);
    if (rec->name) DSDisposeHandle(reinterpret_cast<UHandle>(rec->name));
    rec->name = copy;
    *out = obj;
    return 0;
}

// Frees the record without closing the library's session. Pass lock as false only with the
// refnum-object lock already held.
int32 VisaFreeSessionRec(RefObj* obj, bool lock) {
    if (!obj) return kVisaErrInvObject;
    ThMutexLock hold(lock ? RefObjLock() : nullptr);
    if (!RefObjIsRegistered(obj, false, nullptr)) return kVisaErrInvObject;
    return FreeSessionRecLocked(obj);
}

bool VisaRefnumIsValid(RefObj* obj) {
    if (!obj) return false;
    ThMutexLock hold(RefObjLock());
    return RefObjIsRegistered(obj, false, nullptr) && HoldsSession(RecordOf(obj));
}

int32 VisaSessionsChanged(int32 operation, int32 kind) {
    if (kind != kRefVISA && kind != kRefIVI) return 0;
    // Operation 0 reads and clears the flag, 1 reads and sets it, and others only read. The
    // exchange does both in one step, so a change noted by another thread in between isn't lost.
    std::atomic<int32>& flag = gMgr.changed[kind == kRefIVI ? 1 : 0];
    switch (operation) {
    case 0:
        return flag.exchange(0);
    case 1:
        return flag.exchange(1);
    default:
        return flag.load();
    }
}

// True means a session is open, even when board comes back as -1 for one not marked GPIB. False
// means there is no session to ask, and the caller must find the board from the resource name.
bool VisaSessionGpibBoard(RefObj* obj, int32* board) {
    if (board) *board = -1;
    if (!obj) return false;
    ThMutexLock hold(RefObjLock());
    if (!RefObjIsRegistered(obj, false, nullptr)) return false;
    VisaSession* rec = RecordOf(obj);
    if (!rec || !rec->session) return false;
    if (board && (rec->flags & kVisaFlagGpib)) *board = int32(rec->flags >> 24);
    return true;
}

int32 VisaNewEventRefnum(const uChar* rsrc, int32 length, uInt32 event, const TD* td, RefObj** out) {
    if (!out || !event || !td) return kMgErrArg;
    *out = nullptr;
    const std::string resource(reinterpret_cast<const char*>(rsrc), rsrc && length > 0 ? size_t(length) : 0);
    char number[16];
    // With the counter at 3, the resource "GPIB0::5::INSTR" gives the object name
    // "GPIB0::5::INSTREvent 3", so events of one resource get objects of their own.
    std::snprintf(number, sizeof number, " %d", int(gMgr.eventCounter.fetch_add(1)));
    RefObj* obj = nullptr;
    if (MgErr err = FindOrCreateByName(resource + "Event" + number, td, &obj)) return err;
    if (!obj) return kMgErrArg;
    // The record holds the event under the resource's name.
    if (int32 err = VisaAttachSessionBytes(rsrc, length, TDGetOMId(td), event, &obj, nullptr)) {
        // Without its event the refnum object is of no use, so it is disposed before the error is
        // returned.
        ThMutexLock hold(RefObjLock());
        RefObjDispose(obj);
        return err;
    }
    ThMutexLock hold(RefObjLock());
    if (VisaSession* rec = RefObjIsRegistered(obj, false, nullptr) ? RecordOf(obj) : nullptr) {
        // This mark makes VisaClose dispose the refnum object together with the record, where an
        // ordinary session's object stays.
        rec->flags |= kVisaFlagEvent;
        rec->session = event;
        // Cleared so that VCookieToSesn can't pick a leftover second session instead of the event.
        rec->second = 0;
        rec->secondFlag = 0;
    }
    *out = obj;
    return 0;
}

int32 VisaRecordEnabledEvent(RefObj* obj, const VisaSession* held, uInt32 serial, uInt32 type) {
    ThMutexLock hold(RefObjLock());
    if (!obj || !RefObjIsRegistered(obj, false, nullptr) || !RecordOf(obj)) return kVisaErrInvObject;
    VisaSession* rec = RecordOf(obj);
    // Both must match: a freed record's address may be used again for a new one, and a reused
    // record keeps its address but gets a new serial.
    if (rec != held || rec->serial != serial) return kVisaErrInvObject;
    // The handle holds a count followed by that many event types; no handle means none were
    // enabled yet.
    int32 n = rec->events ? *reinterpret_cast<int32*>(*rec->events) : 0;
    auto* types = rec->events ? reinterpret_cast<uInt32*>(*rec->events) + 1 : nullptr;
    for (int32 i = 0; i < n; ++i)
        if (types[i] == type) return 0;
    // Room for the count, the n old types and the new one: with n = 2 that is 4 words, 16 bytes.
    if (DSSetHandleSizeOrNew(&rec->events, int32(sizeof(int32)) * (n + 2)) != kMgErrNone) return kMgErrMemFull;
    // Resizing may move the block, so the pointer taken above is no longer good and is derived
    // again.
    types = reinterpret_cast<uInt32*>(*rec->events) + 1;
    types[n] = type;
    *reinterpret_cast<int32*>(*rec->events) = n + 1;
    return 0;
}

// ---- Browsing ----------------------------------------------------------------------

int32 VisaGetDefaultRM(uInt32* session) {
    if (session) *session = 0;
    const int32 err = BindIfNeeded();
    // Stored before the error is returned, so the caller gets the current value either way, zero
    // if nothing is open.
    if (session) *session = gMgr.defaultRM.load();
    if (err) return err;
    // A library that lacks any of these five functions is turned down here, before a search is
    // begun.
    for (VisaEntry e : {kViFindRsrc, kViFindNext, kViClose, kViSetAttribute, kViGetAttribute})
        if (!gEntries[e].proc) return -2;
    return 0;
}

// On success, the search list is a library object that the caller has to close with VisaCallClose.
// The desc buffer must have room for whatever text the library writes.
int32 VisaCallFindRsrc(uInt32 rm, const char* expr, uInt32* list, uInt32* count, char* desc) {
    if (int32 err = BindIfNeeded()) return err;
    auto fn = Entry<FindRsrcFn>(kViFindRsrc);
    return fn ? fn(rm, expr, list, count, desc) : kVisaMissingEntry;
}

int32 VisaCallFindNext(uInt32 list, char* desc) {
    if (int32 err = BindIfNeeded()) return err;
    auto fn = Entry<FindNextFn>(kViFindNext);
    return fn ? fn(list, desc) : kVisaMissingEntry;
}

int32 VisaCallClose(uInt32 object) {
    if (int32 err = BindIfNeeded()) return err;
    return CallClose(object);
}

int32 VisaCallSetAttribute(uInt32 object, uInt32 attribute, uInt32 value) {
    if (int32 err = BindIfNeeded()) return err;
    auto fn = Entry<SetAttrFn>(kViSetAttribute);
    return fn ? fn(object, attribute, value) : kVisaMissingEntry;
}

// The library stores as many bytes as the attribute has, so value must point to enough room;
// GetAttr64 shows the way for an attribute of unknown width.
int32 VisaCallGetAttribute(uInt32 object, uInt32 attribute, void* value) {
    if (int32 err = BindIfNeeded()) return err;
    auto fn = Entry<GetAttrFn>(kViGetAttribute);
    return fn ? fn(object, attribute, value) : kVisaMissingEntry;
}

// ---- Start-up and shut-down --------------------------------------------------------

namespace {

// The auto-close setting's key is the application's name for its token;
// the engine's own application file names it "VISAAutoClose", which is also
// the key while no application file is open.
constexpr int32 kVisaAutoCloseToken = 192;

std::string AutoCloseKey() {
    ConstPStr n = GetConfigTokenName(kVisaAutoCloseToken);
    return n[0] ? std::string(reinterpret_cast<const char*>(n + 1), n[0]) : std::string("VISAAutoClose");
}

} // namespace

MgErr VisaMgrInit() {
    int32 on = 0;
    const std::string key = AutoCloseKey();
    // A setting that can't be read counts as off.
    gMgr.autoClose = CfgRead(kCfgBool, key.c_str(), &on) == kMgErrNone && on != 0;
    gMgr.eventCounter.store(0);
    gMgr.tempCounter.store(0);
    // Created up front so that lack of memory shows at start-up; the disposer is switched on only
    // after that.
    if (!EnsureMutex()) return kMgErrMemFull;
    gMgr.disposesSessions.store(true);
    return kMgErrNone;
}

MgErr VisaMgrUninit() {
    // Every record goes, with the VISA library open or not: IVI sessions are
    // attached without it, and the records' disposer is taken away below.
    const uInt32 defaultRM = gMgr.defaultRM.load();
    for (RefObj* obj : VisaObjects()) {
        ThMutexLock hold(RefObjLock());
        if (!RefObjIsRegistered(obj, false, nullptr)) continue;
        VisaSession* rec = RecordOf(obj);
        if (!rec) continue;
        // Only VISA objects' sessions are closed, and only with the library bound; IVI sessions
        // aren't closed through viClose here, although their records are freed.
        if (defaultRM && obj->kind == kRefObjVISA && rec->session) CallClose(rec->session);
        // The GPIB support has stopped already and disposed its boards.
        FreeRecordBody(rec, !(rec->flags & kVisaFlagGpib));
        // Cleared at once, so that a later disposal of the refnum object doesn't free the same
        // record twice.
        obj->session = nullptr;
        obj->window = nullptr;
        obj->windowSize = 0;
    }
    // Comes after the loop: in VISA, closing the resource manager session also closes the sessions
    // opened through it, and their handles would be stale by the time the loop reached them.
    if (defaultRM) CallClose(defaultRM);
    gMgr.disposesSessions.store(false);
    if (gMgr.lib) UnloadExternalLib(gMgr.lib);
    gMgr.lib = nullptr;
    // The addresses point into the unloaded library; nulled, they make Entry's callers answer
    // kVisaMissingEntry instead of jumping there.
    for (auto& row : gEntries)
        row.proc = nullptr;
    // Zero sends the next BindIfNeeded through a full load again, with EnsureMutex making a new
    // mutex.
    gMgr.defaultRM.store(0);
    if (ThMutex m = gMgr.mutex.exchange(nullptr)) ThMutexDestroy(m);
    return kMgErrNone;
}

// ---- Routines and exports ----------------------------------------------------------

extern "C" {

int32 VisaAttachSession(LStrHandle name, const void* classId, uInt32 session, RefObj** out, const TD* td) noexcept {
    const uChar* bytes = name ? (*name)->str : nullptr;
    return VisaAttachSessionBytes(bytes, name ? (*name)->cnt : 0, classId, session, out, td);
}

int32 VisaDisposeSessionRec(RefObj* obj) noexcept {
    return VisaFreeSessionRec(obj, true);
}

int32 VCookieToSesn(RefObj* obj, uInt32* session) noexcept {
    if (!session) return kMgErrArg;
    *session = 0;
    ThMutexLock hold(RefObjLock());
    VisaSession* rec = nullptr;
    RefObj* ref = obj;
    // The null td makes this a pure lookup that opens nothing, and false says that the lock is
    // already held here.
    const int32 status = VisaRefnumToSession(&ref, nullptr, &rec, false);
    // A registered object without a record gives status 0 and session 0, so callers must look at
    // the session as well.
    if (status || !rec) return status;
    *session = obj->kind == kRefObjIVI && rec->secondFlag ? rec->second : rec->session;
    return 0;
}

int32 SesnToCookie(uInt32 session, const TD* td, RefObj** out) noexcept {
    const int32 kind = VisaRefnumKindOf(td);
    if (!out) return kMgErrArg;
    if (IsGenericKind(kind)) return GenericSesnToCookie(session, td, out);
    if (kind != kRefVISA && kind != kRefIVI) return kMgErrArg;
    // An object that already holds the session is preferred, so asking twice for one session gives
    // the same refnum; only otherwise is a temporary one made.
    for (RefObj* obj : VisaObjects()) {
        ThMutexLock hold(RefObjLock());
        if (!RefObjIsRegistered(obj, false, nullptr)) continue;
        VisaSession* rec = RecordOf(obj);
        if (rec && (rec->session == session || (rec->secondFlag && rec->second == session))) {
            *out = obj;
            return 0;
        }
    }
    char name[32];
    std::snprintf(name, sizeof name, "temp %d", int(gMgr.tempCounter.fetch_add(1)));
    RefObj* obj = nullptr;
    const int32 status = VisaAttachSessionBytes(reinterpret_cast<const uChar*>(name), int32(std::strlen(name)),
                                                TDGetOMId(td), session, &obj, td);
    if (status) return status;
    *out = obj;
    // Ties the temporary refnum's record to the top-level VI: it is dropped when that ends, while
    // the session itself is left open.
    RTSetCleanupProc(&DisposeOnStop, int32(uintptr_t(obj)), kCleanTopEnd);
    return 0;
}

int32 VisaClose(RefObj* obj) noexcept {
    if (int32 err = BindIfNeeded()) return err;
    ThMutexLock hold(RefObjLock());
    VisaSession* rec = nullptr;
    RefObj* ref = obj;
    int32 status = VisaRefnumToSession(&ref, nullptr, &rec, false);
    if (status || !rec) return status;
    // Read now, because the record is freed before the mark is needed.
    const bool event = rec->flags & kVisaFlagEvent;
    // Only the session field is closed in the library. A failure is reported but doesn't stop the
    // clean-up, so the refnum loses its record in any case.
    status = rec->session ? CallClose(rec->session) : 0;
    FreeSessionRecLocked(obj);
    if (event) RefObjDispose(obj);
    return status;
}

int32 VisaResourceGpibBoard(RefObj* obj, RefObj** out, LStrHandle* name, int32* board, const TD* td) noexcept {
    if (!board) return kMgErrArg;
    *board = -1;
    // A name, when given, replaces the object passed in; the object found or made for it is also
    // handed back through out.
    if (name && *name) {
        const std::string nm(reinterpret_cast<const char*>((**name)->str),
                             size_t((**name)->cnt > 0 ? (**name)->cnt : 0));
        obj = nullptr;
        if (FindOrCreateByName(nm, td, &obj) || !obj) return kVisaErrInvObject;
    }
    if (out) *out = obj;
    if (!obj) return kVisaErrInvObject;
    // The answer kept with an open session is used first; parsing the resource name is for objects
    // that have none.
    if (VisaSessionGpibBoard(obj, board)) return 0;
    std::string rsrc;
    {
        ThMutexLock hold(RefObjLock());
        if (!RefObjIsRegistered(obj, false, nullptr)) return kMgErrArg;
        // A duplicate's own name ends in its number, as in "GPIB0::5::INSTR 2", which isn't a
        // resource name, so the primary's name is parsed.
        RefObj* primary = obj->next && RefObjIsRegistered(obj->next, false, nullptr) ? obj->next : obj;
        rsrc = NameOf(primary);
    }
    if (int32 err = BindIfNeeded()) return err;
    auto parse = Entry<ParseRsrcFn>(kViParseRsrc);
    if (!parse) return kVisaMissingEntry;
    uInt16 type = 0, number = 0;
    const int32 status = parse(gMgr.defaultRM.load(), rsrc.c_str(), &type, &number);
    if (status < 0) return status;
    // Other interfaces leave the board at -1 with status 0: success, but no GPIB board.
    if (type == kIntfGpib || type == kIntfGpibVxi) *board = number;
    return 0;
}

int32 VisaUnitAccess(RefObj** ref, int32* answer, QE* qe, int32 operation) noexcept {
    if (int32 err = BindIfNeeded()) return err;
    if (!ref || !*ref || !answer) return kMgErrArg;
    RefObj* obj = *ref;
    if (VisaRefnumToSession(&obj, nullptr, nullptr, true)) {
        *answer = kUnitDone;
        return kVisaErrInvObject;
    }
    // The open session is asked first, then the resource name. A failure of both is no error: the
    // board stays -1 and the session takes turns through an access record of its own.
    int32 board = -1;
    if (!VisaSessionGpibBoard(obj, &board)) {
        if (VisaResourceGpibBoard(obj, nullptr, nullptr, &board, nullptr)) board = -1;
    }
    // Every session on one GPIB board takes turns with the board's other users.
    if (board >= 0) return GpibBoardUnitAccess(board, answer, qe, operation);
    // Held to the end, so the record can't be freed between finding or making its access record
    // and using it.
    ThMutexLock hold(RefObjLock());
    if (!RefObjIsRegistered(obj, false, nullptr)) {
        *answer = kUnitDone;
        return kVisaErrInvObject;
    }
    VisaSession* rec = RecordOf(obj);
    if (!rec) {
        // This record has no session and its serial stays 0, so HoldsSession is false for it, and
        // a later attachment fills in the same record.
        rec = reinterpret_cast<VisaSession*>(DSNewPClr(int32(sizeof(VisaSession))));
        if (!rec) {
            *answer = kUnitDone;
            return kMgErrMemFull;
        }
        obj->session = rec;
    }
    // Made on first use and kept in the record, so later calls on this refnum take turns on the
    // same access record until the record is freed.
    if (!rec->access) rec->access = NewUnitAccessEx(kUnitAccessMinSize, 5, -1, true);
    if (!rec->access) {
        *answer = kUnitDone;
        return kMgErrMemFull;
    }
    *answer = UnitAccess(static_cast<UnitAccessRec*>(rec->access), qe, operation);
    return 0;
}

int32 VisaOpenSessionRT(RefObj* obj, uInt32 mode, uInt32 timeout, const TD* td, RefObj** out,
                        uInt8 duplicate) noexcept {
    return VisaOpenSession(obj, mode, timeout, td, out, duplicate);
}

int32 VGetAllOpenSessions(UHandle h) noexcept {
    if (!h) return kMgErrArg;
    // Gathered first, so that the handle is sized once and the lock isn't held during the resize.
    // A session closed meanwhile is still listed, so the result is a snapshot.
    std::vector<RefObj*> open;
    for (RefObj* obj : VisaObjects()) {
        ThMutexLock hold(RefObjLock());
        if (RefObjIsRegistered(obj, false, nullptr) && HoldsSession(RecordOf(obj))) open.push_back(obj);
    }
    const int32 n = int32(open.size());
    // One word for the count and one per refnum: three open sessions take 16 bytes. The handle is
    // dereferenced only after this, as resizing may move it.
    if (MgErr err = DSSetHandleSize(h, int32(sizeof(int32)) * (1 + n))) return err;
    auto* words = reinterpret_cast<int32*>(*h);
    words[0] = n;
    for (int32 i = 0; i < n; ++i)
        words[1 + i] = int32(uintptr_t(open[size_t(i)]));
    return 0;
}

int32 TSCookieToSesn(RefObj** ref, uInt32* session, const TD* td) noexcept {
    if (!ref) return kMgErrArg;
    // The descriptor alone decides the route: VISA and IVI refnums are read from their records,
    // generic ones through the generic session manager, and other types are refused.
    const int32 kind = VisaRefnumKindOf(td);
    if (kind == kRefVISA || kind == kRefIVI) return VCookieToSesn(*ref, session);
    if (IsGenericKind(kind)) {
        if (!session) return kMgErrArg;
        int32 value = 0;
        const int32 status = GenCookieToSession(*ref, &value, nullptr);
        *session = uInt32(value);
        return status;
    }
    return kMgErrArg;
}

int32 TSCookieToName(LStrHandle* name, RefObj** ref) noexcept {
    // Unlike the checks made under the lock, which pass false, this one passes true because the
    // lock isn't held here.
    if (!name || !ref || !RefObjIsRegistered(*ref, true, nullptr)) return kMgErrArg;
    return RefObjGetName(*ref, name, -1);
}

int32 TSNameToCookie(LStrHandle name, const TD* td, RefObj** out) noexcept {
    if (!out) return kMgErrArg;
    // No name is a valid input and gives a null refnum with success, not an error.
    if (!name) {
        *out = nullptr;
        return 0;
    }
    const std::string nm(reinterpret_cast<const char*>((*name)->str), size_t((*name)->cnt > 0 ? (*name)->cnt : 0));
    return FindOrCreateByName(nm, td, out);
}

int32 TSSesnToCookie(uInt32 session, const TD* td, RefObj** out) noexcept {
    return SesnToCookie(session, td, out);
}

} // extern "C"
