// Queue and notifier routines of compiled code (callback slots 661-684, not
// 675) and the arming of a waiter's time-out.
#pragma once

#include "qxsource/exec/relaunch.h"
#include "qxtypes.h"

struct GenCodeEntry;

// Shares the MgErr type although it reports success. It is not zero, so a caller that only tests
// for a nonzero result would take a finished operation for a failed one.
constexpr MgErr kMechCompleted = 1170; // the operation completed without waiting

MgErr MechWaitArm(int32 pending, uInt8 abortMark, Occurrence occurrence, OccurHdlr handler, int32 timeout);
// The next notification sequence number (never 0).
int32 MechNextSequence();

extern "C" {
// C linkage leaves the parameter types out of these names, so a caller with a different argument
// list still links: change a signature and its callers together. An exception that got out of a
// noexcept function would end the program, so failures have to travel as return values.
QX_CALLBACK MgErr NotifierObtain(LStrHandle* name, UHandle typeTable, int32 typeOffset, uInt8 create, uInt8* createdOut,
                                 int32* refnumOut) noexcept;
QX_CALLBACK MgErr NotifierRelease(int32 refnum, uInt8 force, void* destination, UHandle typeTable, int32 typeOffset,
                                  LStrHandle* nameOut) noexcept;
QX_CALLBACK MgErr NotifierGetStatus(int32 refnum, LStrHandle* nameOut, int32* waitersOut, UHandle typeTable,
                                    int32 typeOffset, void* destination) noexcept;
QX_CALLBACK MgErr NotifierSend(int32 refnum, void* element, UHandle typeTable, int32 typeOffset) noexcept;
QX_CALLBACK MgErr NotifierGetSequence(int32 refnum, int32* sequenceOut) noexcept;
// The sequence arguments follow MechFactory::Remove: a notification whose number is not later than
// *lastSequence counts as already seen, and waitForNew passes over a stored one whatever its
// number.
QX_CALLBACK MgErr NotifierWait(int32 refnum, void* destination, int32 timeout, RelaunchData* rd, QE* qe, int32 copy,
                               uInt8 waitForNew, int32* lastSequence) noexcept;
QX_CALLBACK MgErr NotifierWaitMultiple(const int32* refnums, int32 count, QE* qe, int32 timeout, UHandle typeTable,
                                       int32 typeOffset, UHandle* notificationsOut, RelaunchData* rd, uInt8 waitForNew,
                                       int32* lastSequence, UHandle* refnumList, UHandle* statusOut) noexcept;
QX_CALLBACK MgErr NotifierCancel(int32 refnum, UHandle typeTable, int32 typeOffset, void* destination) noexcept;
QX_CALLBACK MgErr NotifierCancelWait(RelaunchData* rd) noexcept;
QX_CALLBACK MgErr NotifierCancelWaitOn(int32 refnum, int32 identity) noexcept;
QX_CALLBACK MgErr QueueObtain(LStrHandle* name, UHandle typeTable, int32 typeOffset, uInt8 create, uInt8* createdOut,
                              int32* refnumOut, int32 maximum) noexcept;
// The destination is a handle reference where NotifierRelease has an untyped pointer:
// QueueUnit::GetElements gives back an array of elements, NotifierUnit::GetElements a single value
// of the element type.
QX_CALLBACK MgErr QueueRelease(int32 refnum, uInt8 force, UHandle* destination, UHandle typeTable, int32 typeOffset,
                               LStrHandle* nameOut) noexcept;
QX_CALLBACK MgErr QueueGetStatus(int32 refnum, LStrHandle* nameOut, int32* removersOut, int32* insertersOut,
                                 int32* countOut, int32* maximumOut, UHandle typeTable, int32 typeOffset,
                                 UHandle* destination, uInt8 withElements) noexcept;
QX_CALLBACK MgErr QueueEnqueue(int32 refnum, QE* qe, int32 tag, void* element, int32 timeout,
                               RelaunchData* rd) noexcept;
QX_CALLBACK MgErr QueueDequeue(int32 refnum, void* destination, int32 timeout, RelaunchData* rd, QE* qe,
                               int32 copy) noexcept;
QX_CALLBACK MgErr QueueDequeueAlt(int32 refnum, void* destination, int32 timeout, RelaunchData* rd, QE* qe,
                                  int32 copy) noexcept;
QX_CALLBACK MgErr QueueFlush(int32 refnum, UHandle typeTable, int32 typeOffset, UHandle* destination) noexcept;
QX_CALLBACK MgErr QueueCancelRemoveWait(RelaunchData* rd) noexcept;
QX_CALLBACK MgErr QueueCancelInsertWait(RelaunchData* rd) noexcept;
// Takes nothing but a refnum because MechFactory::Obtain registers a cleanup procedure together
// with one refnum, and Release withdraws the registration by the same pair.
QX_CALLBACK int32 NotifierCleanupProc(int32 refnum) noexcept;
QX_CALLBACK int32 QueueCleanupProc(int32 refnum) noexcept;
}

const GenCodeEntry* MechGenCodeList(int32* count);
