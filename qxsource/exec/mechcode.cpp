// Queue and notifier routines for compiled code: thin adapters from a
// diagram operation to the factory operations (mechfactory.h), with the
// waiting protocol:
//   1. drop the record's stale listings (a wait that ended by its time-out,
//      or a multiple wait woken through another notifier, may still be
//      listed), then lock the record and re-arm it;
//   2. call the factory, which completes the operation or lists the record
//      and sets pending;
//   3. MechWaitArm: 1170 when nothing is pending, else arm the time-out and
//      answer 0 (the clump gives its thread up); unlock. A wait pending for
//      an element that compiled code marked waiting while its data space is
//      reset (or was since the routine was called) is not armed: the reset
//      requeues the element, so the record ends as done without data
//      (RelaunchDataArm) and the answer is 0 all the same.
// Step 1 runs before the record is locked: a waker holds a unit mutex while
// it locks listed records, so a waiter must never hold its record while it
// takes a unit mutex where the record is still listed.
//
// The notification sequence counter is the only global state changed outside
// a lock (locked atomic add). Calls mechfactory, relaunch, occurrences.

#include "qxsource/exec/mechcode.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/debug/qxexcept.h"
#include "qxapi/memory.h"
#include "qxapi/timemgr.h"
#include "qxdata/td.h"
#include "qxsource/exec/eventrt.h"
#include "qxsource/exec/mechfactory.h"
#include "qxsource/typeddata/arrays.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/gencode.h"

namespace {

// Resolves a type descriptor by its byte offset in the type table, and answers null for an offset
// that cannot hold one. At least four bytes must remain: in a 12-byte table offset 8 passes and 9
// does not, and a table under four bytes refuses offset 0 too, as size - 4 is then negative.
// Callers hand the null on to the factory unchecked.
const TD* TypeAt(UHandle table, int32 offset) {
    if (offset < 0 || !table || !*table) return nullptr;
    const int32 size = DSGetHandleSize(table);
    if (offset > size - 4) return nullptr;
    return TDAt(*table + offset);
}

// The refnums listed in an int32-counted list handle.
std::vector<int32> ListedRefnums(UHandle* list) {
    std::vector<int32> out;
    // The list comes as the address of a handle, so all three levels are tested; a missing list
    // counts as an empty one.
    if (!list || !*list || !**list) return out;
    UHandle h = *list;
    const int32 size = DSGetHandleSize(h);
    if (size < 4) return out;
    int32 n = 0;
    std::memcpy(&n, *h, 4);
    // The stored count is held to what the handle can contain: a 16-byte handle has room for (16 -
    // 4) / 4 = 3 refnums, so a count of 10 or of -1 is read as 3.
    if (n < 0 || n > (size - 4) / 4) n = (size - 4) / 4;
    out.resize(size_t(n));
    if (n) std::memcpy(out.data(), *h + 4, size_t(n) * 4);
    return out;
}

// Step 1 of the waiting protocol.
void DropStaleListings(RelaunchData* rd, MechFactory* f) {
    // The list is tested apart from pending, because a multiple wait that one notifier has
    // completed is no longer pending but can still be listed at the others. The factories know a
    // waiter by its occurrence, not by the record's address.
    if (!f || (!rd->pending && !rd->refnumList)) return;
    const int32 id = int32(rd->occurrence);
    if (rd->refnumList) {
        for (int32 r : ListedRefnums(rd->refnumList))
            f->DropWaiter(r, id);
    }
    if (rd->refnum) f->DropWaiter(rd->refnum, id);
    rd->pending = 0;
}

// Gives the outputs of a failed status request fixed values: counts 0, maximum -1, and the name
// freed and nulled so that the caller holds no stale handle. Each output is optional.
void StatusFailed(LStrHandle* nameOut, int32* a, int32* b, int32* c, int32* maxOut) {
    if (a) *a = 0;
    if (b) *b = 0;
    if (c) *c = 0;
    if (maxOut) *maxOut = -1;
    if (nameOut && *nameOut) {
        DSDisposeHandle(UHandle(*nameOut));
        *nameOut = nullptr;
    }
}

// Common part of NotifierObtain and QueueObtain; missing is the warning text for an absent
// factory, in which case the outputs stay untouched. Only a create of exactly 1 asks for creation.
MgErr Obtain(MechFactory* f, const char* missing, LStrHandle* name, UHandle typeTable, int32 typeOffset, uInt8 create,
             uInt8* createdOut, int32* refnumOut, CleanupProc cleanup, int32 maximum, int32 lossy) {
    if (!f) {
        DWarn("%s", missing);
        return kMgErrGeneric;
    }
    // Both start at 0, so when the factory fails without writing them the caller still receives
    // refnum 0, which the other routines here refuse.
    int32 created = 0, refnum = 0;
    MgErr err =
        f->Obtain(name, TypeAt(typeTable, typeOffset), create == 1 ? 1 : 0, &created, &refnum, cleanup, maximum, lossy);
    if (createdOut) *createdOut = uInt8(created);
    if (refnumOut) *refnumOut = refnum;
    return err;
}

// Sequence numbers are ordered by MillisecCmp on the unsigned words, not by a signed compare;
// equal numbers count as "at least".
bool SeqAtLeast(int32 a, int32 b) {
    return MillisecCmp(uInt32(a), uInt32(b)) >= 0;
}

// Step 3 of the waiting protocol, with the record locked; mark is what the
// routine noted of its element when it was called.
MgErr ArmWait(RelaunchData* rd, const RelaunchWaitMark& mark, int32 timeout) {
    // Returns kMechCompleted when the factory finished the operation at once, and 0 when the
    // element has to wait. A nonzero RelaunchDataArm means the record was ended for a data space
    // reset, so no timer is set; otherwise abortMark carries its finding on to MechWaitArm.
    if (!rd->pending) return kMechCompleted;
    uInt8 abortMark = 0;
    if (RelaunchDataArm(rd, mark, &abortMark)) return kMgErrNone;
    return MechWaitArm(1, abortMark, rd->occurrence, rd->handler, timeout);
}

} // namespace

// Returns the number after the increment, so concurrent callers get different ones. Zero is never
// handed out: with the counter at -1 the first add gives 0 and the second gives 1.
int32 MechNextSequence() {
    std::atomic_ref<int32> counter(*MechSequenceCounter());
    int32 v = counter.fetch_add(1) + 1;
    if (v == 0) v = counter.fetch_add(1) + 1;
    return v;
}

MgErr MechWaitArm(int32 pending, uInt8 abortMark, Occurrence occurrence, OccurHdlr handler, int32 timeout) {
    if (!pending) return kMechCompleted;
    // The handler is switched on before anything can fire it, whether the immediate firing or the
    // timer below.
    MgErr err = OnOccurrence(handler, 1);
    if (!err) {
        // An abort mark takes precedence over the time-out. A negative timeout sets no timer, so
        // the wait then ends only through the occurrence. The deadline is an unsigned sum that
        // wraps: at tick 4294967290 a timeout of 20 gives 14.
        if (abortMark)
            err = OccurHdlrFireNow(handler);
        else if (timeout >= 0)
            err = OccurAtTime(occurrence, MilliSecs() + uInt32(timeout));
    }
    if (err) DAbort("Occurrence or Occurrence Handler has been stomped");
    return kMgErrNone;
}

// ---- Notifiers ------------------------------------------------------------------------------

MgErr NotifierObtain(LStrHandle* name, UHandle typeTable, int32 typeOffset, uInt8 create, uInt8* createdOut,
                     int32* refnumOut) noexcept {
    // The final 1, 1 are the maximum and the lossy flag: a notifier is a factory object holding
    // one element, where a queue passes its caller's maximum and lossy 0.
    return Obtain(TheNotifierFactory(), "notifiermechfactory not initialized. Why?", name, typeTable, typeOffset,
                  create, createdOut, refnumOut, NotifierCleanupProc, 1, 1);
}

MgErr NotifierRelease(int32 refnum, uInt8 force, void* destination, UHandle typeTable, int32 typeOffset,
                      LStrHandle* nameOut) noexcept {
    MechFactory* f = TheNotifierFactory();
    if (!refnum || !f) return kMgErrArg;
    // Any nonzero force counts here, unlike create in Obtain, which must be exactly 1.
    return f->Release(refnum, force != 0, TypeAt(typeTable, typeOffset), destination, nameOut, NotifierCleanupProc);
}

MgErr NotifierGetStatus(int32 refnum, LStrHandle* nameOut, int32* waitersOut, UHandle typeTable, int32 typeOffset,
                        void* destination) noexcept {
    MechFactory* f = TheNotifierFactory();
    // The three nulls stand for inserters, count and maximum, which are not reported for a
    // notifier. The error for a zero refnum or absent factory also goes through StatusFailed, so
    // the outputs are set on that path too.
    MgErr err = (!refnum || !f) ? kMgErrArg
                                : f->GetStatus(refnum, nameOut, waitersOut, nullptr, nullptr, nullptr,
                                               TypeAt(typeTable, typeOffset), destination, 1);
    if (err) StatusFailed(nameOut, waitersOut, nullptr, nullptr, nullptr);
    return err;
}

MgErr NotifierSend(int32 refnum, void* element, UHandle typeTable, int32 typeOffset) noexcept {
    // The number is drawn before the refnum is checked, so a failed send uses one up and the
    // sequence can have gaps.
    const int32 sequence = MechNextSequence();
    MechFactory* f = TheNotifierFactory();
    // A null record means that a send never waits.
    const MgErr err = refnum && f ? f->Insert(refnum, sequence, element, nullptr) : kMgErrArg;
    // Whether or not the send succeeded, a registration for notifier events
    // receives a copy of the value.
    if (SendNotifierEvent(refnum, TypeAt(typeTable, typeOffset), element) == kMgErrMemFull) return kMgErrMemFull;
    // The insertion's own error is the result; of the event's errors only memory full replaces it,
    // and others are dropped.
    return err;
}

MgErr NotifierGetSequence(int32 refnum, int32* sequenceOut) noexcept {
    MechFactory* f = TheNotifierFactory();
    if (!refnum || !f) return kMgErrArg;
    return f->GetSequence(refnum, sequenceOut);
}

MgErr NotifierWait(int32 refnum, void* destination, int32 timeout, RelaunchData* rd, QE* qe, int32 copy,
                   uInt8 waitForNew, int32* lastSequence) noexcept {
    MechFactory* f = TheNotifierFactory();
    if (!rd) return kMgErrArg;
    // The mark is taken first, before listings are dropped or locks awaited, so that a reset of
    // the data space during those steps is still noticed by ArmWait.
    const RelaunchWaitMark mark = RelaunchMarkOf(qe);
    DropStaleListings(rd, f);
    RelaunchDataLock(rd);
    SynchRecInitWaiter(rd, qe, refnum, copy, destination, nullptr);
    MgErr result;
    if (!lastSequence || !refnum || !f) {
        // Bad arguments are answered only after the record is re-armed, so this path leaves
        // through the same unlock as the others.
        result = kMgErrArg;
    } else {
        result = f->Remove(refnum, destination, rd, waitForNew != 0, lastSequence);
        if (!result) result = ArmWait(rd, mark, timeout);
    }
    // The record stays locked from its listing until the timer is set; a waker, which locks the
    // record, cannot complete it between the two.
    RelaunchDataUnlock(rd);
    return result;
}

// Waits on several notifiers with one record. Each is tried in turn: values already there are
// packed into the array, and the record is listed at the rest. One value or one error ends the
// whole wait; only when every notifier has nothing to give is the time-out armed.
MgErr NotifierWaitMultiple(const int32* refnums, int32 count, QE* qe, int32 timeout, UHandle typeTable,
                           int32 typeOffset, UHandle* notificationsOut, RelaunchData* rd, uInt8 waitForNew,
                           int32* lastSequence, UHandle* refnumList, UHandle* statusOut) noexcept {
    MechFactory* f = TheNotifierFactory();
    if (!rd) return kMgErrArg;
    rd->pending = 0;
    if (!lastSequence) return kMgErrMemFull;
    // A count from compiled code: negative is a bad argument, one whose
    // status list would not fit an int32 size is out of memory.
    if (count < 0 || (count > 0 && !refnums)) return kMgErrArg;
    // The largest count accepted is 536870909, whose list takes 536870909 * 4 + 8 = 2147483644
    // bytes.
    if (count > (0x7FFFFFFF - 8) / 4) return kMgErrMemFull;
    if (!f) return kMgErrArg;
    const RelaunchWaitMark mark = RelaunchMarkOf(qe);
    DropStaleListings(rd, f);
    RelaunchDataLock(rd);
    // The record gets refnum 0 and the refnum list instead, which is what a later
    // DropStaleListings walks to find every listing.
    SynchRecInitWaiter(rd, qe, 0, 1, rd->buffer, refnumList);
    // A count word, one word for each refnum and one spare: 20 bytes for three refnums.
    const int32 statusSize = count * 4 + 8;
    UHandle failures = nullptr;
    if (statusOut) {
        MgErr err = *statusOut ? DSSetHSzClr(*statusOut, statusSize) : kMgErrNone;
        if (!*statusOut) {
            *statusOut = DSNewHClr(statusSize);
            if (!*statusOut) err = kMgErrMemFull;
        } else if (!err) {
            // A reused list is zeroed whole, so that no count or refnum of an earlier call shows
            // through.
            std::memset(**statusOut, 0, size_t(statusSize));
        }
        // The failure list is as large as the status list since every refnum may fail. Both are
        // made before the first Remove, so running out of memory here consumes no notification and
        // leaves no listing behind.
        if (!err) failures = DSNewHClr(statusSize);
        if (err || !failures) {
            RelaunchDataUnlock(rd);
            return kMgErrMemFull;
        }
    }
    const TD* arrayTd = TypeAt(typeTable, typeOffset);
    const TD* elt = arrayTd ? TDArrayElt(arrayTd) : nullptr;
    const int32 esz = elt ? DataSize(elt) : 0;
    UHandle notes = nullptr;
    int32 hdr = 0;
    if (notificationsOut && elt) {
        // The caller's old array is detached before it is freed, so an early return leaves a null
        // output and not a dangling handle.
        UHandle old = *notificationsOut;
        *notificationsOut = nullptr;
        if (old) {
            DeflateValue(arrayTd, &old);
        }
        // Sized for all refnums, as the number of values is known only after the loop; it is cut
        // to got afterwards.
        if (SetArraySize1DFromTDPtr(elt, &notes, count) != kMgErrNone || (count && !notes)) {
            if (failures) DSDisposeHandle(failures);
            RelaunchDataUnlock(rd);
            return kMgErrMemFull;
        }
        // Elements follow the int32 length word at the element type's alignment, so a type aligned
        // to 8 would start at byte 8, not 4.
        hdr = TDAlignedOffset(elt, 4);
    }
    int32 got = 0, something = 0, waiting = 0;
    MgErr lastError = kMgErrNone;
    for (int32 i = 0; i < count; ++i) {
        const int32 refnum = refnums[i];
        // Each notifier is compared with the caller's original number through a fresh copy, so a
        // newer value from one does not hide an older unseen one from the next.
        int32 seen = *lastSequence;
        // Indexed by got, not i: a refnum without a value leaves no gap, and the next value takes
        // its slot. The product is 64-bit, so a large array does not overflow it.
        void* pos = notes ? *notes + hdr + int64(got) * esz : nullptr;
        MgErr r = refnum ? f->Remove(refnum, pos, rd, waitForNew != 0, &seen) : kMgErrArg;
        if (r == kMgErrNone && !rd->pending) {
            if (SeqAtLeast(seen, rd->sequence)) rd->sequence = seen;
            ++got;
            if (statusOut) {
                // Word 0 is the running count and word got the refnum. With refnums 7, 0, 9, where
                // 7 and 9 have values, the status list ends as 2, 7, 9 and the failure list as 1,
                // 0.
                TDPutI32(**statusOut, got);
                TDPutI32(**statusOut + 4 * got, refnum);
            }
            something = 1;
        } else if (r == kMgErrNone) {
            waiting = 1;
            rd->refnum = refnum;
        } else {
            if (failures) {
                const int32 n = TDGetI32(*failures) + 1;
                TDPutI32(*failures, n);
                TDPutI32(*failures + 4 * n, refnum);
            }
            lastError = r;
            // An error also counts as an outcome, so the record is not left waiting on the
            // remaining notifiers.
            something = 1;
        }
    }
    if (notificationsOut && elt) {
        // After any error the values gathered are thrown away and the output stays null, even when
        // other notifiers delivered.
        if (!lastError) {
            SetArraySize1DFromTDPtr(elt, &notes, got);
            *notificationsOut = notes;
        } else if (notes) {
            DeflateValue(arrayTd, &notes);
        }
    }
    // The caller's number moves only when no refnum failed, and not to an earlier one.
    if (!lastError && SeqAtLeast(rd->sequence, *lastSequence)) *lastSequence = rd->sequence;
    if (statusOut) {
        // On failure the caller's list names the refnums that failed, otherwise those that
        // delivered; the list not handed out is freed here.
        if (TDGetI32(*failures) > 0) {
            DSDisposeHandle(*statusOut);
            *statusOut = failures;
        } else {
            DSDisposeHandle(failures);
        }
    }
    // Settles the record for the wait as a whole, overriding what single Remove calls left in it:
    // one outcome means nothing is pending, and ArmWait then answers kMechCompleted.
    rd->done = something;
    rd->pending = !something;
    MgErr result = kMgErrNone;
    if (!lastError) result = ArmWait(rd, mark, timeout);
    RelaunchDataUnlock(rd);
    // Some notifiers still list the finished record. They are cancelled only after the unlock,
    // because cancelling while holding the record could deadlock with a waker that holds a unit
    // mutex and wants the record. Cancelling a refnum that never listed it, or a 0, has its error
    // ignored.
    if (something && waiting) {
        for (int32 i = 0; i < count; ++i)
            NotifierCancelWaitOn(refnums[i], int32(rd->occurrence));
    }
    return lastError ? lastError : result;
}

MgErr NotifierCancel(int32 refnum, UHandle typeTable, int32 typeOffset, void* destination) noexcept {
    MechFactory* f = TheNotifierFactory();
    if (!refnum || !f) return kMgErrArg;
    return f->Flush(refnum, TypeAt(typeTable, typeOffset), destination);
}

MgErr NotifierCancelWait(RelaunchData* rd) noexcept {
    MechFactory* f = TheNotifierFactory();
    // The record names just one refnum, for a multiple wait the last that listed it, so other
    // listings need NotifierCancelWaitOn with the occurrence as identity.
    if (!rd || !rd->refnum || !f) return kMgErrArg;
    return f->CancelRemoveWait(rd->refnum, int32(rd->occurrence));
}

MgErr NotifierCancelWaitOn(int32 refnum, int32 identity) noexcept {
    MechFactory* f = TheNotifierFactory();
    if (!refnum || !f) return kMgErrArg;
    return f->CancelRemoveWait(refnum, identity);
}

// ---- Queues -------------------------------------------------------------------------------

MgErr QueueObtain(LStrHandle* name, UHandle typeTable, int32 typeOffset, uInt8 create, uInt8* createdOut,
                  int32* refnumOut, int32 maximum) noexcept {
    return Obtain(TheQueueFactory(), "queuemechfactory not initialized. Why?", name, typeTable, typeOffset, create,
                  createdOut, refnumOut, QueueCleanupProc, maximum, 0);
}

MgErr QueueRelease(int32 refnum, uInt8 force, UHandle* destination, UHandle typeTable, int32 typeOffset,
                   LStrHandle* nameOut) noexcept {
    MechFactory* f = TheQueueFactory();
    if (!refnum || !f) return kMgErrArg;
    return f->Release(refnum, force != 0, TypeAt(typeTable, typeOffset), destination, nameOut, QueueCleanupProc);
}

MgErr QueueGetStatus(int32 refnum, LStrHandle* nameOut, int32* removersOut, int32* insertersOut, int32* countOut,
                     int32* maximumOut, UHandle typeTable, int32 typeOffset, UHandle* destination,
                     uInt8 withElements) noexcept {
    MechFactory* f = TheQueueFactory();
    // Elements are copied out only for a withElements of exactly 1; NotifierGetStatus always asks
    // for its value.
    MgErr err = (!refnum || !f) ? kMgErrArg
                                : f->GetStatus(refnum, nameOut, removersOut, insertersOut, countOut, maximumOut,
                                               TypeAt(typeTable, typeOffset), destination, withElements == 1);
    if (err) StatusFailed(nameOut, removersOut, insertersOut, countOut, maximumOut);
    return err;
}

MgErr QueueEnqueue(int32 refnum, QE* qe, int32 tag, void* element, int32 timeout, RelaunchData* rd) noexcept {
    MechFactory* f = TheQueueFactory();
    if (!rd) return kMgErrArg;
    const RelaunchWaitMark mark = RelaunchMarkOf(qe);
    DropStaleListings(rd, f);
    RelaunchDataLock(rd);
    SynchRecInitWaiter(rd, qe, refnum, 0, element, nullptr);
    // Passing the record lets the insertion wait, unlike NotifierSend. The tag takes the argument
    // where a notifier passes its sequence number.
    MgErr result = (!refnum || !f) ? kMgErrArg : f->Insert(refnum, tag, element, rd);
    if (!result) result = ArmWait(rd, mark, timeout);
    RelaunchDataUnlock(rd);
    return result;
}

MgErr QueueDequeue(int32 refnum, void* destination, int32 timeout, RelaunchData* rd, QE* qe, int32 copy) noexcept {
    MechFactory* f = TheQueueFactory();
    if (!rd) return kMgErrArg;
    const RelaunchWaitMark mark = RelaunchMarkOf(qe);
    DropStaleListings(rd, f);
    RelaunchDataLock(rd);
    SynchRecInitWaiter(rd, qe, refnum, copy, destination, nullptr);
    // The 0 and null are waitForNew and the last sequence, which only notifier waits use.
    MgErr result = (!refnum || !f) ? kMgErrArg : f->Remove(refnum, destination, rd, 0, nullptr);
    if (!result) result = ArmWait(rd, mark, timeout);
    RelaunchDataUnlock(rd);
    return result;
}

MgErr QueueDequeueAlt(int32 refnum, void* destination, int32 timeout, RelaunchData* rd, QE* qe, int32 copy) noexcept {
    // Identical to QueueDequeue, but compiled code reaches it by an index of its own (681 beside
    // 680).
    return QueueDequeue(refnum, destination, timeout, rd, qe, copy);
}

MgErr QueueFlush(int32 refnum, UHandle typeTable, int32 typeOffset, UHandle* destination) noexcept {
    MechFactory* f = TheQueueFactory();
    if (!refnum || !f) return kMgErrArg;
    return f->Flush(refnum, TypeAt(typeTable, typeOffset), destination);
}

MgErr QueueCancelRemoveWait(RelaunchData* rd) noexcept {
    MechFactory* f = TheQueueFactory();
    if (!rd || !rd->refnum || !f) return kMgErrArg;
    return f->CancelRemoveWait(rd->refnum, int32(rd->occurrence));
}

MgErr QueueCancelInsertWait(RelaunchData* rd) noexcept {
    MechFactory* f = TheQueueFactory();
    if (!rd || !rd->refnum || !f) return kMgErrArg;
    // Differs from QueueCancelRemoveWait only in the kind of wait it ends: an element waiting to
    // insert, not one waiting to remove.
    return f->CancelInsertWait(rd->refnum, int32(rd->occurrence));
}

// Handed to the factory by both NotifierObtain and NotifierRelease, so the two name the same
// procedure; QueueCleanupProc does the same for queues.
int32 NotifierCleanupProc(int32 refnum) noexcept {
    MechFactory* f = TheNotifierFactory();
    if (!refnum || !f) return kMgErrArg;
    f->ReleaseRefnum(refnum);
    return kMgErrNone;
}

int32 QueueCleanupProc(int32 refnum) noexcept {
    MechFactory* f = TheQueueFactory();
    if (!refnum || !f) return kMgErrArg;
    f->ReleaseRefnum(refnum);
    return kMgErrNone;
}

// Lists the routines compiled code calls by number. Each number is bound to a routine's exact
// signature, so neither may change alone; 675 is not in this list. The table is static, so the
// returned pointer stays valid, and the count (23) follows from its size.
const GenCodeEntry* MechGenCodeList(int32* count) {
    static const GenCodeEntry kEntries[] = {
        {661, GenCodeProcOf(&RelaunchDataInit)},
        {662, GenCodeProcOf(&RelaunchDataLock)},
        {663, GenCodeProcOf(&RelaunchDataUnlock)},
        {664, GenCodeProcOf(&RelaunchDataDispose)},
        {665, GenCodeProcOf(&NotifierObtain)},
        {666, GenCodeProcOf(&NotifierRelease)},
        {667, GenCodeProcOf(&NotifierGetStatus)},
        {668, GenCodeProcOf(&NotifierSend)},
        {669, GenCodeProcOf(&NotifierGetSequence)},
        {670, GenCodeProcOf(&NotifierWait)},
        {671, GenCodeProcOf(&NotifierWaitMultiple)},
        {672, GenCodeProcOf(&NotifierCancel)},
        {673, GenCodeProcOf(&NotifierCancelWait)},
        {674, GenCodeProcOf(&NotifierCancelWaitOn)},
        {676, GenCodeProcOf(&QueueObtain)},
        {677, GenCodeProcOf(&QueueRelease)},
        {678, GenCodeProcOf(&QueueGetStatus)},
        {679, GenCodeProcOf(&QueueEnqueue)},
        {680, GenCodeProcOf(&QueueDequeue)},
        {681, GenCodeProcOf(&QueueDequeueAlt)},
        {682, GenCodeProcOf(&QueueFlush)},
        {683, GenCodeProcOf(&QueueCancelRemoveWait)},
        {684, GenCodeProcOf(&QueueCancelInsertWait)},
    };
    *count = int32(sizeof kEntries / sizeof kEntries[0]);
    return kEntries;
}
