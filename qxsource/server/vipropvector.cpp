// The attribute vector of a VI reference for ThisApp: one admission check
// for the whole vector, its entries through the member checks to the
// property sets and gets (viprops.cpp), the rows of plain gets answered in
// line, the plans of repeated vectors kept per thread and the property
// node's vector on a held reference; and the member admission and scope
// shared with the methods (vimethods.cpp).
//
// Locking: runs on the requester's thread; no lock is held across a set or
// get handler. The plans are the thread's own.
//
// Rules kept by the vector (cited where asserted):
//   1. one admission check for the whole vector, at its first entry;
//   2. the first failure is the one reported, with its 1-based index;
//   3. a failed or skipped get leaves the default of its value form;
//   4. whatever the vector changed around the calls (flag word B 0x800, the
//      lock bit, the current reference, a reservation) is restored.
#include "qxsource/server/viprops.h"

#include <array>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "qxapi/events.h"
#include "qxapi/files.h"
#include "qxapi/memory.h"
#include "qxapi/paths.h"
#include "qxapi/strings.h"
#include "qxdata/codeiface.h"
#include "qxsource/base/progmenu.h"
#include "qxsource/conn/objclass.h"
#include "qxsource/conn/panelseams.h"
#include "qxsource/conn/vimemberseams.h"
#include "qxsource/conn/vrefint.h"
#include "qxsource/exec/execrecords.h"
#include "qxsource/exec/primsupport.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/server/callbyref.h"
#include "qxsource/server/vimethods.h"
#include "qxsource/server/vipropsint.h"
#include "qxsource/typeddata/alignedds.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/tdcompare.h"
#include "qxsource/typeddata/tdcopy.h"
#include "qxsource/typeddata/tdstandard.h"
#include "qxsource/vi/appevent.h"
#include "qxsource/vi/appmemory.h"
#include "qxsource/vi/linker.h"
#include "qxsource/vi/viload.h"
#include "qxsource/vi/viobj.h"
#include "qxsource/vi/viopen.h"

using namespace viprop;

namespace {

// The VI class's own properties are looked up once (their slots): the
// class table is constant, so each answer stays what the class walk gives.
uInt32 EntryPropFlags(const QXAttrEntry& e, int32 classId, int32 id, const int32* path) {
    if (e.flags & kQXAttrOwnFlags) return e.propFlags;
    if (classId == kQXClassVI && !path && IsVIPropId(id)) return VIPropSlotOf(id).memberFlags;
    return ClassPropFlags(classId, id, path);
}

// The property id of an entry: the id itself, or the last id of a path of
// length one (a path into another class's members is not served here).
bool EntryId(const QXAttrEntry& e, int32* id) {
    if (!(e.flags & kQXAttrPath)) return *id = e.id, true;
    const auto* path = reinterpret_cast<const int32*>(uintptr_t(uInt32(e.id)));
    if (!path) return false;
    int32 n = 0;
    std::memcpy(&n, path, 4);
    if (n != 1) return false;
    std::memcpy(id, path + 1, 4);
    return true;
}

void ResetEntry(const QXAttrEntry& e) {
    if (!e.data || !(e.flags & kQXAttrOut)) return;
    if (e.td)
        ResetToDefaultData(static_cast<const TD*>(e.td), e.data);
    else {
        int32 id = 0;
        if (EntryId(e, &id)) VIPropResetValue(VIPropValueForm(id), e.data);
    }
}

} // namespace

// ---- Admission shared with the methods ----

MgErr VIMemberAdmitReservation(VIMemberScope* scope, uInt32 flags) {
    VIRef* ref = scope->ref;
    VIRec* vi = ref->vi;
    const bool locked = (vi->viFlags & kVIFlagALock) != 0;
    if (flags & kQXMemberNoReservation) {
        if ((flags & kQXMemberRefusedLocked) && locked) return kVIPropErrLocked;
        return kMgErrNone;
    }
    if (ref->reservation == kVIRefResCall) return kVIRefErrBusy;
    if (ref->reservation == kVIRefResNone) {
        if (locked) {
            if (!(flags & kQXMemberLiftsLock)) return kVIPropErrLocked;
            // Lifted by this call only when it was still set (another
            // thread's call may have lifted it meanwhile).
            scope->liftedLock = (QXFlagWordClear(&vi->viFlags, kVIFlagALock) & kVIFlagALock) != 0;
        }
        const MgErr err = SetVIRefReservation(ref, kVIRefResEdit);
        if (err) return err;
        scope->reserved = true;
    }
    return kMgErrNone;
}

namespace {

// What the VI's type admission and lock check are made of, as one word: its
// type in the low half, its exclusion bit (flag word B) and its lock bit
// (flag word A, moved up out of the type's half).
constexpr int32 kAdmissionLockShift = 4;
constexpr uInt32 kAdmissionLock = kVIFlagALock << kAdmissionLockShift;
static_assert(kVIFlag2Excluded > 0xFFFF && kAdmissionLock > 0xFFFF && (kVIFlag2Excluded & kAdmissionLock) == 0);
[[gnu::always_inline]] inline uInt32 AdmissionWord(const VIRec* vi) {
    // One part at a time into the word: two registers make it.
    uInt32 word = uInt32(uInt16(vi->viType));
    word |= QXFlagsB(vi) & kVIFlag2Excluded;
    word |= (QXFlagWord(&vi->viFlags) & kVIFlagALock) << kAdmissionLockShift;
    return word;
}

// The member flags a member must carry to be used on a VI of this
// admission word.
uInt32 TypeNeedOf(uInt32 admission) {
    const int16 type = int16(uInt16(admission));
    uInt32 need = 0;
    if (type == kVITypeCustomControl) need |= kQXMemberType6;
    if (type == kVITypeLinked4) need |= kQXMemberType4;
    if (admission & kVIFlag2Excluded) need |= kQXMemberExcludedVI;
    return need;
}

// The member flags a member must carry to be used on this VI as it is now.
uInt32 TypeNeed(const VIRec* vi) {
    return TypeNeedOf(uInt32(uInt16(vi->viType)) | (QXFlagsB(vi) & kVIFlag2Excluded));
}

} // namespace

MgErr VIMemberAdmitType(VIRef* ref, uInt32 flags) {
    const uInt32 need = TypeNeed(ref->vi);
    return (flags & need) == need ? kMgErrNone : kVIRefErrBadVIType;
}

MgErr VIMemberMarkChanged(VIRef* ref, uInt32 flags) {
    if (!(flags & kQXMemberChangesVI)) return kMgErrNone;
    // Panels are never loaded later on this target: a VI without one cannot change.
    if (!HasPanel(ref->vi)) return kVIRefErrNotSupported;
    QXFlagsBSet(ref->vi, kVIFlagBChanged);
    QXFlagWordSet(&ref->flags, kVIRefFlagChangedVI);
    return kMgErrNone;
}

namespace {

// The VI's current reference word, read and written in line as
// VICurrentRef and VISetCurrentRef do (acquire and release).
std::atomic_ref<int32> CurrentRefOf(VIRec* vi) {
    return std::atomic_ref<int32>(vi->curRef);
}

} // namespace

namespace {

// The scope's enter and leave, in line in the vector.
[[gnu::always_inline]] inline void EnterScope(VIMemberScope* scope, VIRef* ref, const char* who) {
    scope->ref = ref;
    scope->entered = true;
    VIRec* vi = ref->vi;
    // A read and a store, not an exchange: the value read only feeds the
    // report below, and a locked exchange costs as much as a few properties.
    const int32 cur = CurrentRefOf(vi).load(std::memory_order_acquire);
    CurrentRefOf(vi).store(ref->cookie, std::memory_order_release);
    if (cur) DPrintf("YIKES!!! %s: already has curRef set to 0x%08lx!!!", who, (unsigned long)uInt32(cur));
    if (!(QXFlagWord(&ref->flags) & kVIRefOptNoBusy)) scope->setB800 = QXTakeBusyMark(vi);
}

[[gnu::always_inline]] inline void LeaveScope(VIMemberScope* scope) {
    VIRef* ref = scope->ref;
    if (!ref) return;
    VIRec* vi = ref->vi;
    if (scope->setB800) QXGiveBusyMark(vi);
    if (scope->liftedLock) QXFlagWordSet(&vi->viFlags, kVIFlagALock);
    if (scope->entered) CurrentRefOf(vi).store(0, std::memory_order_release);
    if (scope->reserved) SetVIRefReservation(ref, kVIRefResNone);
    *scope = VIMemberScope{};
}

} // namespace

void VIMemberEnter(VIMemberScope* scope, VIRef* ref, const char* who) {
    EnterScope(scope, ref, who);
}

void VIMemberLeave(VIMemberScope* scope) {
    LeaveScope(scope);
}

// ---- The vector ----

namespace {

// A plain get's value that asks more than the VI's fields (the run mark of
// a VI reserved for a run, the report of a VI type without a value); kept
// apart, so that the row of plain gets makes no call and needs no PIC base.
[[gnu::noinline, gnu::cold]] int32 PlainValueAsked(uInt8 source, VIRef* ref, VIRec* vi) {
    return source == kPlainExecState ? ExecStateValue(ref, vi) : VITypeValue(vi);
}

// The int32 value a plain get reads.
[[gnu::always_inline]] inline int32 PlainValue(uInt8 source, VIRef* ref, VIRec* vi) {
    switch (source) {
    case kPlainReservation:
        return ref->reservation;
    case kPlainRefnum:
        return ref->cookie;
    case kPlainPriority:
        return PriorityValue(vi);
    case kPlainExecState: {
        // ExecStateValue's answers that read the VI alone.
        // A bad, idle or running VI answers its state's own number.
        static_assert(kVIStateBad == 0 && kVIStateIdle == 1 && kVIStateRunning == 2);
        const uInt32 st = QXEState(vi);
        if (st <= kVIStateRunning) return int32(st);
        return PlainValueAsked(source, ref, vi);
    }
    default:
        // VITypeValue's answers without the report.
        if (const int32 v = VITypeValueOf(vi->viType, (QXFlagsB(vi) & kVIFlag2Excluded) != 0)) return v;
        return PlainValueAsked(source, ref, vi);
    }
}

// An entry a plain get answers: a get of a VI property with data, without
// a path or flags of its own, whose plain get's flags pass the gate.
[[gnu::always_inline]] inline bool PlainGetPasses(const PlainGetOp* ops, const QXAttrEntry& e, uInt32 gate,
                                                  uInt32 need) {
    const uInt32 k = uInt32(e.id) - uInt32(kFirstVIProp);
    return (e.flags & (kQXAttrOut | kQXAttrPath | kQXAttrOwnFlags)) == kQXAttrOut &&
           k <= uInt32(kLastVIProp - kFirstVIProp) && e.data && (ops[k].plainFlags & gate) == need;
}

// Runs a row of plain gets from entry i on, the first checked against
// firstGate, the others against gate (nothing in the row changes what the
// gate holds, nor the flag groups, which are read once); answers the index
// of the first entry that is not a plain get (count when none is left).
// Kept out of line: in line in the vector it shares the vector's registers
// and runs slower.
[[gnu::noinline]] int32 PlainGetRow(const PlainGetOp* ops, VIRef* ref, VIRec* vi, QXAttrEntry* vec, int32 i,
                                    int32 count, uInt32 firstGate, uInt32 gate, uInt32 need) {
    if (i >= count || !PlainGetPasses(ops, vec[i], firstGate, need)) return i;
    // GetVIFlagGroup's groups 0-5, read in line.
    const uInt32 groups[kPlainGroups] = {QXFlagWord(&vi->windowFlags), QXFlagWord(&vi->kindFlags),
                                         QXFlagWord(&vi->execFlags),   QXFlagWord(&vi->viFlags),
                                         QXFlagsBReported(vi),         QXFlagWord(&vi->styleWord)};
    // Each entry's id and data are read once, before the store of the entry
    // before it can be taken to change them.
    const QXAttrEntry* e = vec + i;
    const PlainGetOp* op = ops + (e->id - kFirstVIProp);
    void* data = e->data;
    for (;;) {
        if (op->source < kPlainGroups)
            WriteBool(data, ((groups[op->source] & op->bits) == op->expect) != op->flip);
        else
            WriteI32(data, PlainValue(op->source, ref, vi));
        if (++i >= count) return i;
        ++e;
        const uInt32 flags = e->flags;
        const uInt32 k = uInt32(e->id) - uInt32(kFirstVIProp);
        data = e->data;
        if ((flags & (kQXAttrOut | kQXAttrPath | kQXAttrOwnFlags)) != kQXAttrOut ||
            k > uInt32(kLastVIProp - kFirstVIProp) || !data)
            return i;
        op = ops + k;
        if ((op->plainFlags & gate) != need) return i;
    }
}

// What every entry of one vector is checked against.
struct VectorChecks {
    VIMemberScope* scope;
    int32 classId;
    bool remote;
    uInt32 typeNeed; // the type admission as one mask, made again after any entry that may change the VI
    uInt32 result;   // a set's result flags
};

// One entry through every check: entries named by path or carrying their
// own flags, other classes, sets and the vector's first entry (rule 1).
// *skipped: an entry without data, passed over.
MgErr CheckedEntry(VectorChecks* c, QXAttrEntry& e, bool firstEntry, bool* skipped) {
    VIRef* ref = c->scope->ref;
    const bool get = (e.flags & kQXAttrOut) != 0;
    int32 id = 0;
    const bool known = EntryId(e, &id);
    const auto* path = (e.flags & kQXAttrPath) ? reinterpret_cast<const int32*>(uintptr_t(uInt32(e.id))) : nullptr;
    const uInt32 pf = known ? EntryPropFlags(e, c->classId, id, path) : 0;
    MgErr err = kMgErrNone;
    if (firstEntry) // rule 1
        err = VIMemberAdmitReservation(c->scope, get ? (pf | kQXMemberNoReservation) : pf);
    if (!err && !e.data) {
        *skipped = true;
        return kMgErrNone;
    }
    if (!err && !known) err = kVIRefErrUnsupported;
    if (!err && c->remote && (pf & kQXMemberRemoteForbidden)) err = kVIRefErrRemoteRefused;
    if (!err && (pf & c->typeNeed) != c->typeNeed) err = kVIRefErrBadVIType;
    if (!err) err = VIMemberMarkChanged(ref, pf);
    if (!err) {
        err = get ? ThisApp_GetAttribute(ref, id, e.data) : ThisApp_SetAttribute(ref, id, e.data, &c->result);
        c->typeNeed = TypeNeed(ref->vi);
    }
    return err;
}

} // namespace

namespace {

// The vector's entries from entry start on, in the scope the caller entered
// for the vector, and its end (rule 4, the reports): the entries before
// start were answered as plain gets (the row of plain gets or a plan).
[[gnu::always_inline]] inline MgErr VectorFrom(VIMemberScope* scope, int32 start, int32 count, QXAttrEntry* vec,
                                               uInt32 options, MgErr* errOut, int32* failIndex, int32 classId) {
    VIRef* ref = scope->ref;
    VIRec* vi = ref->vi;
    const bool remote = !(options & kVIRefOptLocal) && VIServerIsRemote(options, ref->app);
    VectorChecks checks{scope, classId, remote, TypeNeed(vi), 0};
    // A plain get of a VI property goes straight to its slot's get when that
    // only reads and the member flags pass the type admission and ask for no
    // other check (a remote refusal, a changed-VI mark); at the first entry
    // they must pass the vector's admission of a get too (the lock check).
    // The slot's plain flags hold all of it as one mask: the entry passes
    // when the gate's bits of them are exactly the type admission's.
    // Everything else takes every check in order.
    const PlainGetOp* ops = classId == kQXClassVI ? VIPropPlainGets() : nullptr;
    uInt32 later = kQXMemberChangesVI | (remote ? kQXMemberRemoteForbidden : 0) | checks.typeNeed;
    uInt32 gate = later | (start == 0 && (vi->viFlags & kVIFlagALock) ? kQXMemberRefusedLocked : 0);
    MgErr first = kMgErrNone;
    int32 firstIndex = 0;
    int32 resetFrom = count; // the first entry not run
    for (int32 i = start; i < count; ++i) {
        // A reference destroyed meanwhile (by a member of this vector, or
        // with its VI) runs no further member: the rest answer it gone.
        if (ref->holdWord.load(std::memory_order_relaxed) & kVIRefHoldDead) {
            if (!first) {
                first = kVIRefErrBadVIRef;
                firstIndex = i + 1;
            }
            resetFrom = i;
            break;
        }
        if (ops) {
            const int32 next = PlainGetRow(ops, ref, vi, vec, i, count, gate, later, checks.typeNeed);
            if (next > i) {
                gate = later;
                i = next;
                if (i >= count) break;
            }
        }
        QXAttrEntry& e = vec[i];
        bool skipped = false;
        const MgErr err = CheckedEntry(&checks, e, i == 0, &skipped);
        // The type admission may have changed with the VI.
        later = kQXMemberChangesVI | (remote ? kQXMemberRemoteForbidden : 0) | checks.typeNeed;
        gate = later;
        if (skipped || !err) continue;
        if (!first) { // rule 2
            first = err;
            firstIndex = i + 1;
        }
        if (e.flags & kQXAttrOut) ResetEntry(e); // rule 3
        if (!(options & kVIRefOptContinue)) {
            resetFrom = i + 1;
            break;
        }
    }
    for (int32 i = resetFrom; i < count; ++i)
        ResetEntry(vec[i]);
    // Toolbar changes have no display to update on this target.
    LeaveScope(scope); // rule 4
    if (errOut) *errOut = first;
    if (failIndex) *failIndex = firstIndex;
    return kMgErrNone;
}

// The vector of ThisApp_VIAttrVector, in line in it and in the node's path.
[[gnu::always_inline]] inline MgErr RunVector(VIRef* ref, int32 count, QXAttrEntry* vec, uInt32 options, MgErr* errOut,
                                              int32* failIndex, int32 classId, AsyncRef** pending) {
    if (pending) *pending = nullptr;
    if (errOut) *errOut = kMgErrNone;
    if (failIndex) *failIndex = 0;
    if (!ref || !ref->vi || count < 0 || (count && !vec)) return kMgErrArg;
    VIMemberScope scope;
    EnterScope(&scope, ref, "ThisApp_VIAttrVector");
    return VectorFrom(&scope, 0, count, vec, options, errOut, failIndex, classId);
}

// ---- Plans of repeated vectors ----
//
// A property node runs the same vector (the same entries at the same
// address) call after call. A local vector of VI property gets whose every
// entry is a plain get is kept as a plan: each entry's flags and id as they
// were, with the plain get they resolved to. The next call of the same
// vector runs the plan in one pass; each entry is checked against its step
// on the way (its flags and id the same, its data not null), and at the
// first one that differs the vector goes on through the vector's loop from
// there, as after a row of plain gets, and is planned anew on its next call.
//
// A plan is kept per thread, keyed by the vector's address and count. It
// holds nothing of a reference or a VI: the values are read from the held
// reference and its VI at every call. It is taken only while everything it
// was made under is still so, compared at every call: the application of
// the reference (ThisApp), the members' turn (gVIServerMembersTurn: the
// member table in use, which routed ThisApp's members here, and the VI
// members' installation), and the VI's type admission and lock bit.
// (Nothing of it belongs to one start of the VI Server: the
// tables of plain gets and ThisApp are the process's.)
constexpr int32 kPlanSteps = 14; // longer vectors are not planned
constexpr int32 kPlans = 4;
// The int32 values a planned vector reads once (the plain sources from
// kPlainReservation on), by their index.
constexpr int32 kPlanValues = kPlainVIType - kPlainReservation + 1;
constexpr uInt32 PlanValueIndex(uInt8 source) {
    return uInt32(source - kPlainReservation);
}
constexpr int32 kPlanVITypeShift = 16;
static_assert(kPlanValues + kPlainReservation <= kPlanVITypeShift);

// One entry's step: its id as it was (its flags were the get's alone) and
// where its value comes from. A Boolean reads its flag group's word where
// it lies in the VI record, at its own turn (at: the offset of the aligned
// 32-bit word that holds the group), and is on when the bits of the word
// are as expect (a get that answers the bits the other way round has its
// one bit turned in expect; a 16-bit group's bits are moved to its half of
// the word). An int32 answers the value at index at of the ones read for
// the vector (at < kPlanValues; every group lies further in the record). A
// step is as long as an entry, so that the run steps through both with one
// index.
struct PlanStep {
    int32 id;
    uInt32 bits;
    uInt32 expect;
    uInt32 at;
    uInt32 unused;
};
static_assert(sizeof(PlanStep) == sizeof(QXAttrEntry));

// The admission word of a slot without a plan: no VI's (its bits lie
// outside the type's half, the exclusion bit and the lock bit).
constexpr uInt32 kPlanNone = 0xFFFFFFFF;
static_assert((0xFFFFu | kVIFlag2Excluded | kAdmissionLock) != kPlanNone);

struct alignas(64) VectorPlan {
    const QXAttrEntry* vec = nullptr;
    int32 count = 0;
    uInt32 members = 0;             // the members' turn it was made under
    const AppRefObj* app = nullptr; // ThisApp
    uInt32 admission = kPlanNone;   // AdmissionWord of the VI it was made for; kPlanNone: no plan
    // Bit s: plain source s is read by a step. The VI type's value is fixed
    // by the admission word: where a step reads it, it is kept here, in the
    // bits from kPlanVITypeShift on.
    uInt32 sources = 0;
    PlanStep steps[kPlanSteps] = {};
    uInt32 spare[52] = {}; // to eight lines, so that a plan is found by a shift
};
static_assert(sizeof(VectorPlan) == 512);

__thread VectorPlan gThreadVectorPlans[kPlans];

inline VectorPlan* PlanSlotOf(const QXAttrEntry* vec) {
    return &gThreadVectorPlans[(uintptr_t(vec) >> 4) & (kPlans - 1)];
}

// A flag group's word as a planned Boolean reads it: the aligned 32-bit
// word at offset at of the VI record (a 16-bit group's half of it).
using PlanGroupWord [[gnu::may_alias]] = uInt32;
[[gnu::always_inline]] inline uInt32 PlanGroupWordAt(const VIRec* vi, uInt32 at) {
    return __atomic_load_n(reinterpret_cast<const PlanGroupWord*>(reinterpret_cast<const char*>(vi) + at),
                           __ATOMIC_RELAXED);
}

// Where a planned Boolean of a flag group reads it: its word's offset in
// the VI record and the shift of the group's bits in that word; false for
// a group it cannot read there (flag word B's busy bit, which is the
// busy mark's, or a group that does not lie as the step needs).
bool PlanGroupAt(const VIRec* vi, uInt32 group, uInt32 bits, uInt32* at, uInt32* shift) {
    const auto offsetOf = [vi](const void* field) {
        return uInt32(reinterpret_cast<const char*>(field) - reinterpret_cast<const char*>(vi));
    };
    uInt32 off = 0;
    bool half = false; // a 16-bit group
    switch (group) {
    case kVIGroupWindow:
        off = offsetOf(&vi->windowFlags), half = true;
        break;
    case kVIGroupToolbar:
        off = offsetOf(&vi->kindFlags), half = true;
        break;
    case kVIGroupExec:
        off = offsetOf(&vi->execFlags);
        break;
    case kVIGroupFlagsA:
        off = offsetOf(&vi->viFlags);
        break;
    case kVIGroupFlagsB:
        if (bits & kQXFlagBBusy) return false;
        off = offsetOf(&vi->viFlags2);
        break;
    case kVIGroupStyle:
        off = offsetOf(&vi->styleWord), half = true;
        break;
    default:
        return false;
    }
    static_assert(sizeof(VIRec::windowFlags) == 2 && sizeof(VIRec::kindFlags) == 2 && sizeof(VIRec::styleWord) == 2);
    static_assert(sizeof(VIRec::execFlags) == 4 && sizeof(VIRec::viFlags) == 4 && sizeof(VIRec::viFlags2) == 4);
    if (half ? (off % 2 != 0 || bits > 0xFFFF) : off % 4 != 0) return false;
    *at = off & ~3u;
    *shift = (off % 4) * 8;
    return *at >= uInt32(kPlanValues) && *at + 4 <= sizeof(VIRec);
}

// Makes the plan of a vector whose every entry is a plain get of the VI
// as it is now, for a local caller on a reference of app (ThisApp, while
// the member table in use routes its members here); false when it has none.
[[gnu::noinline]] bool MakePlan(VectorPlan* plan, uInt32 turn, const AppRefObj* app, VIRec* vi, const QXAttrEntry* vec,
                                int32 count) {
    plan->admission = kPlanNone;
    if (count <= 0 || count > kPlanSteps || !vec) return false;
    const PlainGetOp* ops = VIPropPlainGets();
    // The checks below are made of the admission word, read once: the plan
    // fits a VI whose word is the same.
    const uInt32 admission = AdmissionWord(vi);
    const uInt32 need = TypeNeedOf(admission);
    const bool locked = (admission & kAdmissionLock) != 0;
    const uInt32 later = kQXMemberChangesVI | need;
    uInt32 gate = later | (locked ? kQXMemberRefusedLocked : 0);
    uInt32 sources = 0;
    for (int32 i = 0; i < count; ++i) {
        const QXAttrEntry& e = vec[i];
        if (e.flags != kQXAttrOut || !PlainGetPasses(ops, e, gate, need)) return false;
        gate = later;
        const PlainGetOp& op = ops[e.id - kFirstVIProp];
        uInt32 expect = op.expect;
        if (op.flip) {
            // Turned round by its one bit only.
            if (op.bits == 0 || (op.bits & (op.bits - 1)) != 0) return false;
            expect ^= op.bits;
        }
        sources |= 1u << op.source;
        if (op.source < kPlainGroups) {
            uInt32 at = 0, shift = 0;
            if (!PlanGroupAt(vi, op.source, op.bits, &at, &shift)) return false;
            plan->steps[i] = {e.id, op.bits << shift, expect << shift, at, 0};
        } else {
            plan->steps[i] = {e.id, 0, 0, PlanValueIndex(op.source), 0};
        }
    }
    plan->count = count;
    plan->members = turn;
    plan->app = app;
    if (sources & (1u << kPlainVIType)) {
        // VITypeValue of the admission word's type and exclusion bit; a
        // type without a value is reported at each get, so is not planned.
        const int32 value = VITypeValueOf(int16(uInt16(admission)), (admission & kVIFlag2Excluded) != 0);
        if (!value) return false;
        sources |= uInt32(value) << kPlanVITypeShift;
    }
    plan->sources = sources;
    plan->vec = vec;
    plan->admission = admission;
    return true;
}

// True when the plan is the one of this vector and count, made under what
// holds now for the reference and its VI (one test of every difference).
[[gnu::always_inline]] inline bool PlanFits(const VectorPlan* plan, const QXAttrEntry* vec, int32 count,
                                            const VIRef* ref, const VIRec* vi) {
    return plan->vec == vec && plan->count == count && plan->admission == AdmissionWord(vi) && plan->app == ref->app &&
           plan->members == gVIServerMembersTurn.load(std::memory_order_acquire);
}

// The rest of a planned vector through the vector's loop, from the first
// entry the plan did not answer, in the scope the plan entered (the current
// reference set, the busy mark taken where marked).
[[gnu::noinline]] MgErr PlanLeftAt(VIRef* ref, bool marked, int32 start, int32 count, QXAttrEntry* vec, uInt32 options,
                                   MgErr* errOut, int32* failIndex) {
    VIMemberScope scope;
    scope.ref = ref;
    scope.entered = true;
    scope.setB800 = marked;
    return VectorFrom(&scope, start, count, vec, options, errOut, failIndex, kQXClassVI);
}

// The scope's report of a current reference already set, out of line so
// that the planned path makes no call on its way.
[[gnu::noinline, gnu::cold]] void ReportCurrentRef(int32 cur) {
    DPrintf("YIKES!!! %s: already has curRef set to 0x%08lx!!!", "ThisApp_VIAttrVector", (unsigned long)uInt32(cur));
}

// Runs a vector on a held reference of its VI by the plan that PlanFits
// found fitting. The member scope (EnterScope and LeaveScope, of which a
// vector of plain gets uses the current reference and the busy mark alone)
// is made in line. leftAt(start, marked) goes on through the vector's loop
// (PlanLeftAt) from the first entry the plan does not answer. In line in
// the node's path, where the hold and the plan share one frame.
template <typename LeftAt>
[[gnu::always_inline]] inline MgErr PlannedVector(VectorPlan* plan, VIRef* ref, VIRec* vi, QXAttrEntry* vec,
                                                  int32 count, LeftAt leftAt, MgErr* errOut, int32* failIndex) {
    const int32 cur = CurrentRefOf(vi).load(std::memory_order_acquire);
    CurrentRefOf(vi).store(ref->cookie, std::memory_order_release);
    if (cur) ReportCurrentRef(cur);
    // A VI is seldom busy: the mark is taken in line.
    // (Kept as a word: one store, whether the loop's end or leftAt reads it.)
    uInt32 marked = 0;
    if (!(QXFlagWord(&ref->flags) & kVIRefOptNoBusy)) [[likely]] {
        // QXTakeBusyMark's steps.
        if (!(QXFlagsB(vi) & kQXFlagBBusy) && !__atomic_load_n(&vi->busyMark, __ATOMIC_RELAXED)) [[likely]] {
            __atomic_store_n(&vi->busyMark, uInt16(1), __ATOMIC_RELAXED);
            marked = 1;
        }
    }
    // The hold found the reference alive, and no member of a plan destroys
    // it: a destroy from another thread since then is answered as one that
    // came after the vector (the held record stays allocated, its VI kept).
    // The int32 values the steps read, each read once for the vector as
    // the row reads them (a Boolean reads its group's word in the VI record
    // at its own turn). The priority and the execution state are read
    // whether asked or not: fewer steps than the tests (a state other than
    // bad, idle or running asks the reference's run mark, out of line).
    uInt32 values[kPlanValues];
    values[PlanValueIndex(kPlainReservation)] = uInt32(ref->reservation);
    values[PlanValueIndex(kPlainRefnum)] = uInt32(ref->cookie);
    values[PlanValueIndex(kPlainPriority)] = uInt32(PriorityValueOf(QXFlagWord(&vi->viFlags), vi->priority));
    values[PlanValueIndex(kPlainExecState)] = uInt32(PlainValue(kPlainExecState, ref, vi));
    values[PlanValueIndex(kPlainVIType)] = plan->sources >> kPlanVITypeShift;
    // A step lies as far from the plan's last step as its entry from the
    // vector's last: one offset walks both, from the first entry up to the
    // end, where it is 0 (its add is the loop's test). A fitting plan has a
    // step at least (MakePlan plans no empty vector, and the word of an
    // empty slot fits no VI), so the test comes after the first entry.
    const uintptr_t entriesEnd = uintptr_t(vec + count);
    const uintptr_t stepsEnd = uintptr_t(plan->steps + count);
    intptr_t at = -intptr_t(count) * intptr_t(sizeof(QXAttrEntry));
    do {
        QXAttrEntry* e = reinterpret_cast<QXAttrEntry*>(entriesEnd + at);
        const PlanStep* step = reinterpret_cast<const PlanStep*>(stepsEnd + at);
        void* data = e->data;
        if (e->flags != kQXAttrOut || e->id != step->id || !data) {
            plan->admission = kPlanNone;
            return leftAt(count + int32(at / intptr_t(sizeof(QXAttrEntry))), marked != 0);
        }
        const uInt32 from = step->at;
        if (from >= uInt32(kPlanValues))
            WriteBool(data, (PlanGroupWordAt(vi, from) & step->bits) == step->expect);
        else
            WriteI32(data, int32(values[from]));
    } while ((at += sizeof(QXAttrEntry)) != 0);
    // The scope's leave (rule 4).
    if (__builtin_expect(marked != 0, 1)) QXGiveBusyMark(vi);
    CurrentRefOf(vi).store(0, std::memory_order_release);
    if (errOut) *errOut = kMgErrNone;
    if (failIndex) *failIndex = 0;
    return kMgErrNone;
}

// ThisApp, the application object of local references (fixed for the
// life of the process).
AppRefObj* ThisApp() {
    static AppRefObj* const app = ThisAppObj();
    return app;
}

} // namespace

MgErr ThisApp_VIAttrVector(VIRef* ref, int32 count, QXAttrEntry* vec, uInt32 options, MgErr* errOut, int32* failIndex,
                           PStr, int32 classId, AsyncRef** pending) {
    return RunVector(ref, count, vec, options, errOut, failIndex, classId, pending);
}

MgErr ThisApp_MemberAttrVector(VIRef* ref, int32 count, QXAttrEntry* vec, uInt32 options, MgErr* err, int32* failIndex,
                               PStr errText, int32 classId, AsyncRef** pending) {
    if (VIMembersInstalled()) return RunVector(ref, count, vec, options, err, failIndex, classId, pending);
    return kVIServerMemberSeamsLeast.viAttrVector(ref, count, vec, options, err, failIndex, errText, classId, pending);
}

namespace {

// A vector on a held reference without a plan that fits: a plan made now,
// where the vector takes one and ThisApp's members are routed here; else
// ThisApp's members in line when the member table in use is the one that
// routes them here, any other application or table by its call. Kept out
// of line, so that the planned path's frame holds nothing of it.
[[gnu::noinline]] MgErr UnplannedVector(VectorPlan* plan, VIRef* ref, int32 count, QXAttrEntry* vec, uInt32 options,
                                        MgErr* err, int32* failIndex, AsyncRef** pending) {
    // The members' turn is read before what it stands for, so that a change
    // made meanwhile leaves the plan with a turn already past.
    const uInt32 turn = gVIServerMembersTurn.load(std::memory_order_acquire);
    if (ref->app == ThisApp() && gVIServerMemberSeams.Now().viAttrVector == &ThisApp_MemberAttrVector &&
        VIMembersInstalled()) {
        VIRec* vi = ref->vi;
        if (vi && MakePlan(plan, turn, ref->app, vi, vec, count) && PlanFits(plan, vec, count, ref, vi))
            return PlannedVector(
                plan, ref, vi, vec, count,
                [&](int32 start, bool marked) {
                    return PlanLeftAt(ref, marked, start, count, vec, options, err, failIndex);
                },
                err, failIndex);
        return RunVector(ref, count, vec, options, err, failIndex, kQXClassVI, nullptr);
    }
    return ref->app->VIAttrVector(ref, count, vec, options, err, failIndex, nullptr, kQXClassVI, pending);
}

// The options a property node's vector runs with.
uInt32 NodeOptions(const AttrNodeRequest* r) {
    return kVIRefOptLocal | (r->continueOnError ? kVIRefOptContinue : 0);
}

// A node's vector without a plan that fits, out of line: the pending
// reference, where one is answered, goes to the request for the node.
[[gnu::noinline]] MgErr NodeUnplanned(VectorPlan* plan, VIRef* ref, AttrNodeRequest* r) {
    r->err = kMgErrNone;
    r->failIndex = 0;
    AsyncRef* pending = nullptr;
    const MgErr err = UnplannedVector(plan, ref, r->count, r->vec, NodeOptions(r), &r->err, &r->failIndex, &pending);
    if (err == kVIRefErrPending) r->hdr.pending = pending;
    return err;
}

} // namespace

namespace {

// The node's vector on a held reference: by its plan where one fits (the
// entries' error and index answered into the request), else NodeUnplanned.
// kMgErrNone, or the error of the request; the hold is ended by the caller.
[[gnu::always_inline]] inline MgErr NodeOnHeld(VectorPlan* plan, VIRef* held, AttrNodeRequest* r) {
    QXAttrEntry* const vec = r->vec;
    VIRec* vi = held->vi;
    const int32 count = r->count;
    if (vi && PlanFits(plan, vec, count, held, vi)) {
        // The node's options are made only where the vector's loop takes
        // over.
        PlannedVector(
            plan, held, vi, vec, count,
            [r, held](int32 start, bool marked) {
                return PlanLeftAt(held, marked, start, r->count, r->vec, NodeOptions(r), &r->err, &r->failIndex);
            },
            &r->err, &r->failIndex);
        return kMgErrNone;
    }
    return NodeUnplanned(plan, held, r);
}

// The node's answer once the hold has ended: a pending answer is awaited
// by the node.
[[gnu::always_inline]] inline MgErr NodeAnswer(AttrNodeRequest* r, MgErr err) {
    if (!err) [[likely]]
        return r->err;
    if (err == kVIRefErrPending) return AttrNodeAwait(&r->hdr);
    r->err = err;
    r->failIndex = 0;
    return err;
}

// The node's vector on a reference the in-line fast hold did not take, out
// of line: the hold after, of the kind it says.
[[gnu::noinline]] MgErr NodeHeldAfter(VectorPlan* plan, AttrNodeRequest* r, VIRefHold::After after) {
    MgErr err;
    {
        // A refnum not held answers as a bad reference.
        VIRefHold ref(r->refnum, after);
        err = ref ? NodeOnHeld(plan, ref.get(), r) : kVIRefErrBadVIRef;
    }
    return NodeAnswer(r, err);
}

} // namespace

MgErr VIRefNodeAttrVector(AttrNodeRequest* r) {
    VectorPlan* plan = PlanSlotOf(r->vec);
    // The plan's address is made once: the empty asm keeps the compiler from
    // making it again at each use.
    asm("" : "+r"(plan));
    // The hold of the refnum this thread held last is taken in line and
    // kept in this frame's registers; any other hold out of line.
    VIRefHold::After after;
    VIRef* held = VIRefHold::TakeFast(r->refnum, &after);
    if (!held) [[unlikely]]
        return NodeHeldAfter(plan, r, after);
    const MgErr err = NodeOnHeld(plan, held, r);
    VIRefHold::EndFast(held);
    return NodeAnswer(r, err);
}
