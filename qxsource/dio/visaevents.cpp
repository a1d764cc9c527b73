// The VISA primitives for finding resources and for events: enabling,
// disabling and discarding them (with the session's enabled-event list) and
// waiting for one, which may hand it out as an event refnum.
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/threads/thread.h"
#include "qxapi/memory.h"
#include "qxapi/timemgr.h"
#include "qxsource/dio/visaint.h"

namespace {

constexpr uInt32 kAttrFindMode = 0x3FFF0190;
constexpr int32 kVisaErrRsrcNotFound = int32(0xBFFF0011);
constexpr uInt16 kQueueMechanism = 1, kAllMechanisms = 0xFFFF;
// As a time-out, this value means no deadline: a stepped wait then stores -1 as its deadline.
constexpr uInt32 kInfinite = 0xFFFFFFFFu;

using GetAttrFn = int32(QX_STDCALL*)(uInt32, uInt32, void*);
using SetAttrFn = int32(QX_STDCALL*)(uInt32, uInt32, uInt32);
using FindRsrcFn = int32(QX_STDCALL*)(uInt32, const char*, uInt32*, uInt32*, char*);
using FindNextFn = int32(QX_STDCALL*)(uInt32, char*);
using CloseFn = int32(QX_STDCALL*)(uInt32);
using EnableEventFn = int32(QX_STDCALL*)(uInt32, uInt32, uInt16, uInt32);
using EventFn = int32(QX_STDCALL*)(uInt32, uInt32, uInt16);
using WaitOnEventFn = int32(QX_STDCALL*)(uInt32, uInt32, uInt32, uInt32*, uInt32*);

// A 1-D array of long strings: {int32 count, LStrHandle elements[count]}.
int32 ArrayCount(UHandle h) {
    return h ? *reinterpret_cast<int32*>(*h) : 0;
}
// The array handle must not be null here. The pointer leads into the handle's block, so it is
// fetched again after each resize, which may move the block.
LStrHandle* ArrayElements(UHandle h) {
    return reinterpret_cast<LStrHandle*>(*h + sizeof(int32));
}

// Resizes the array to n elements, disposing those dropped and clearing new
// ones. A count the caller's handle does not hold is not trusted.
MgErr SizeStringArray(UHandle* arr, int32 n) {
    // The old count bounds both loops below: slots from n up to it are disposed, slots from it up
    // to n are cleared. For example, going from 5 to 2 disposes slots 2 to 4, and going from 2 to
    // 5 clears slots 2 to 4.
    int32 old = *arr ? ArrayCount(*arr) : 0;
    if (*arr) {
        // The number of handles that fit behind the 4-byte count. With 4-byte handles, a block of
        // 20 bytes has room for 4, so a stored count of 9 is cut to 4 and the loops stay inside
        // the block.
        const int32 room = (DSGetHandleSize(*arr) - int32(sizeof(int32))) / int32(sizeof(LStrHandle));
        if (old < 0 || room < 0 || old > room) old = room < 0 ? 0 : room;
    }
    for (int32 i = n; i < old; ++i)
        if (LStrHandle e = ArrayElements(*arr)[i]) DSDisposeHandle(reinterpret_cast<UHandle>(e));
    // The smaller count is stored before the resize, so that if the resize fails the array no
    // longer counts the strings just disposed.
    if (*arr && n < old) *reinterpret_cast<int32*>(**arr) = n;
    if (DSSetHandleSizeOrNew(arr, int32(sizeof(int32)) + n * int32(sizeof(LStrHandle))) != kMgErrNone)
        return kMgErrMemFull;
    // New slots must be null, because a later resize of such a slot takes null as the request to
    // create the string.
    for (int32 i = old; i < n; ++i)
        ArrayElements(*arr)[i] = nullptr;
    *reinterpret_cast<int32*>(**arr) = n;
    return kMgErrNone;
}

// The record is still the object's, in the attachment serial (a close may
// have freed it meanwhile, and an open made another at its address). Under
// the refnum-object lock.
bool StillHeld(RefObj* obj, VisaSession* rec, uInt32 serial) {
    return VisaStillHeld(obj, rec, serial);
}

// The event types of the record's list, copied under the refnum-object lock.
std::vector<uInt32> EnabledEvents(RefObj* obj, VisaSession* rec, uInt32 serial) {
    // Callers get a copy, so they can go through the types and call the VISA library without
    // holding this lock. The copy is empty both when the record is gone and when no event is
    // enabled.
    ThMutexLock hold(RefObjLock());
    std::vector<uInt32> types;
    if (StillHeld(obj, rec, serial) && rec->events) {
        const int32 n = *reinterpret_cast<int32*>(*rec->events);
        const auto* t = reinterpret_cast<const uInt32*>(*rec->events) + 1;
        types.assign(t, t + (n > 0 ? n : 0));
    }
    return types;
}

void FreeEventList(RefObj* obj, VisaSession* rec, uInt32 serial) {
    ThMutexLock hold(RefObjLock());
    // After a close there is nothing to free here: the record pointer may be dangling or belong to
    // a newer session, so it must not be touched.
    if (!StillHeld(obj, rec, serial)) return;
    if (rec->events) DSDisposeHandle(rec->events);
    rec->events = nullptr;
}

// Takes type out of the list: the last entry moves into its slot.
void ForgetEvent(RefObj* obj, VisaSession* rec, uInt32 serial, uInt32 type) {
    ThMutexLock hold(RefObjLock());
    if (!StillHeld(obj, rec, serial)) return;
    // A null list counts as zero entries. The search then ends at once with at equal to n, and the
    // type is reported as not found.
    const int32 n = rec->events ? *reinterpret_cast<int32*>(*rec->events) : 0;
    auto* t = n ? reinterpret_cast<uInt32*>(*rec->events) + 1 : nullptr;
    int32 at = 0;
    while (at < n && t[at] != type)
        ++at;
    if (at == n) {
        DWarn("event type at %d does not match passed in event of %d", int(at), int(type));
        return;
    }
    // An empty list is kept as a null handle, not as a block with count 0.
    if (n == 1) {
        DSDisposeHandle(rec->events);
        rec->events = nullptr;
        return;
    }
    // Order does not matter in the list, so one move closes the gap: removing B from A, B, C, D
    // leaves A, D, C. Only the count shrinks, the block keeps its size. When the type is the last
    // entry, it is copied onto itself.
    t[at] = t[n - 1];
    *reinterpret_cast<int32*>(*rec->events) = n - 1;
}

// Shared by disabling and discarding, which accept the queue or all mechanisms at once; enabling
// has its own, narrower check. The mechanism is tested first, so its error wins when both
// arguments are bad.
int32 CheckMechanism(uInt32 type, uInt16 mechanism) {
    if (mechanism != kQueueMechanism && mechanism != kAllMechanisms) return kVisaErrMechanism;
    if (type == kVisaEventIOCompletion) return kVisaErrEventType;
    return 0;
}

// One wait for type on the session; for all enabled events, one pass over
// the list with time-out 0.
int32 WaitOnce(uInt32 session, uInt32 type, uInt32 timeout, const std::vector<uInt32>& all, uInt32* outType,
               uInt32* event) {
    auto wait = VisaProc<WaitOnEventFn>(kViWaitOnEvent);
    if (!wait) return kVisaMissingEntry;
    if (type != kVisaEventAllEnabled) return wait(session, type, timeout, outType, event);
    // This start value is the answer for an empty list, so that it looks like a wait in which
    // nothing arrived.
    int32 status = kVisaErrTimeout;
    for (uInt32 t : all) {
        status = wait(session, t, 0, outType, event);
        // The first type with an event ends the pass, so earlier entries are served first. Zero
        // and positive statuses both count as caught, since VISA reports warnings as positive
        // values. If nothing is caught, the status of the last entry is the answer.
        if (status >= 0) return status;
    }
    return status;
}

} // namespace

extern "C" {

int32 VisaFindResource(LStrHandle* expression, UHandle* list, int32* count, uInt32 findMode) noexcept {
    // With neither output wanted there is nothing to report, so the library is not even loaded.
    if (!list && !count) return 0;
    if (count) *count = 0;
    if (!VisaDefaultRM()) {
        if (int32 err = VisaLoadLibrary()) {
            // The caller's array is emptied on this path, so names from an earlier search do not
            // pass for results of this one.
            if (list) SizeStringArray(list, 0);
            return err;
        }
    }
    auto find = VisaProc<FindRsrcFn>(kViFindRsrc);
    auto next = VisaProc<FindNextFn>(kViFindNext);
    auto get = VisaProc<GetAttrFn>(kViGetAttribute);
    auto set = VisaProc<SetAttrFn>(kViSetAttribute);
    if (!find) return kVisaMissingEntry;
    // This VISA expression matches every resource; it stands in for a missing or empty one.
    std::string expr = "?*";
    if (expression && *expression && (**expression)->cnt > 0)
        expr.assign(reinterpret_cast<const char*>((**expression)->str), size_t((**expression)->cnt));
    char* desc = new (std::nothrow) char[kVisaTextRoom]();
    if (!desc) return kMgErrMemFull;
    const uInt32 rm = VisaDefaultRM();
    std::vector<std::string> names;
    int32 status;
    {
        // The find mode is an attribute of the resource manager session, which all searches share.
        // Setting it, searching and putting the old value back therefore happen under one lock, or
        // a second search could run with the wrong mode or save the temporary one as the old one.
        ThMutexLock hold(RefObjLock());
        uInt64 savedMode = 0;
        const bool saved = get && VisaGetAttr64(rm, kAttrFindMode, &savedMode) >= 0;
        if (set) set(rm, kAttrFindMode, findMode);
        uInt32 findList = 0, found = 0;
        status = find(rm, expr.c_str(), &findList, &found, desc);
        if (status < 0) found = 0;
        // The list grows with the names that arrive, never by the count alone.
        for (uInt32 i = 0; i < found; ++i) {
            // Guarantees a terminator inside the buffer before its length is taken.
            desc[kVisaTextRoom - 1] = 0;
            const size_t len = strnlen(desc, kVisaTextRoom);
            if (len > 255) {
                DWarn("VISA resource name longer than 255 bytes");
                status = kVisaErrIO;
                break;
            }
            names.emplace_back(desc, len);
            // The search itself delivers the first name and each further call one more, so 3
            // matches need only 2 calls. Leaving here avoids asking past the end.
            if (i + 1 == found) break;
            const int32 st = next ? next(findList, desc) : kVisaMissingEntry;
            if (st < 0) {
                DWarn("VISA resource search answered %u names, %u announced", unsigned(names.size()), unsigned(found));
                break;
            }
        }
        if (auto close = VisaProc<CloseFn>(kViClose); close && findList) close(findList);
        if (saved && set) set(rm, kAttrFindMode, uInt32(uInt16(savedMode)));
    }
    delete[] desc;
    // No match is a normal outcome for the caller: an empty list, a count of 0 and no error.
    if (status == kVisaErrRsrcNotFound) status = 0;
    if (list) {
        if (SizeStringArray(list, int32(names.size())) != kMgErrNone) return kMgErrMemFull;
        for (size_t i = 0; i < names.size(); ++i) {
            LStrHandle& e = ArrayElements(*list)[i];
            // A string left from the caller's earlier array is resized and reused, a null slot
            // gets a new handle. The size is the 4-byte count plus the text without a terminator,
            // so a 12-byte name takes 16 bytes.
            if (DSSetHandleSizeOrNew(reinterpret_cast<UHandle*>(&e), int32(sizeof(int32) + names[i].size())) !=
                kMgErrNone)
                return kMgErrMemFull;
            (*e)->cnt = int32(names[i].size());
            std::memcpy((*e)->str, names[i].data(), names[i].size());
        }
    }
    if (count) *count = int32(names.size());
    return status;
}

int32 VisaEnableEvent(RefObj** ref, uInt32 type, uInt16 mechanism, uInt32 context, const TD* td) noexcept {
    (void)context; // not passed on
    VisaSession* rec = nullptr;
    uInt32 session = 0, serial = 0;
    if (int32 err = VisaResolve(ref, td, &rec, &session, &serial)) return err;
    if (type == kVisaEventIOCompletion) return kVisaErrEventType;
    // Mechanisms 2 and 4 get the handler error, other values than the queue the general mechanism
    // error.
    if (mechanism == 2 || mechanism == 4) return kVisaErrHandler;
    if (mechanism != kQueueMechanism) return kVisaErrMechanism;
    auto fn = VisaProc<EnableEventFn>(kViEnableEvent);
    if (!fn) return kVisaMissingEntry;
    const int32 status = fn(session, type, kQueueMechanism, 0);
    // Only events the library accepted enter the record's list, which is what the calls for all
    // enabled events later go through. Warnings are positive and count as accepted.
    if (status >= 0) {
        if (int32 err = VisaRecordEnabledEvent(*ref, rec, serial, type)) return err;
    }
    return status;
}

int32 VisaDisableEvent(RefObj** ref, uInt32 type, uInt16 mechanism, const TD* td) noexcept {
    VisaSession* rec = nullptr;
    uInt32 session = 0, serial = 0;
    if (int32 err = VisaResolve(ref, td, &rec, &session, &serial)) return err;
    if (int32 err = CheckMechanism(type, mechanism)) return err;
    auto fn = VisaProc<EventFn>(kViDisableEvent);
    if (!fn) return kVisaMissingEntry;
    if (type == kVisaEventAllEnabled) {
        int32 first = 0, last = 0;
        for (uInt32 t : EnabledEvents(*ref, rec, serial)) {
            last = fn(session, t, mechanism);
            // A failure does not stop the loop, so each type gets its call, and the first error is
            // the one reported. Statuses 0, -5, 3 answer -5; without an error the last status is
            // the answer, and an empty list answers 0.
            if (last < 0 && first == 0) first = last;
        }
        FreeEventList(*ref, rec, serial);
        return first ? first : last;
    }
    const int32 status = fn(session, type, mechanism);
    if (status >= 0) ForgetEvent(*ref, rec, serial, type);
    return status;
}

int32 VisaDiscardEvents(RefObj** ref, uInt32 type, uInt16 mechanism, const TD* td) noexcept {
    VisaSession* rec = nullptr;
    uInt32 session = 0, serial = 0;
    if (int32 err = VisaResolve(ref, td, &rec, &session, &serial)) return err;
    if (int32 err = CheckMechanism(type, mechanism)) return err;
    auto fn = VisaProc<EventFn>(kViDiscardEvents);
    if (!fn) return kVisaMissingEntry;
    if (type != kVisaEventAllEnabled) return fn(session, type, mechanism);
    int32 status = 0;
    for (uInt32 t : EnabledEvents(*ref, rec, serial)) {
        status = fn(session, t, mechanism);
        // Unlike disabling, discarding stops at the first error. The list stays as it is, because
        // the events remain enabled.
        if (status < 0) break;
    }
    return status;
}

int32 VisaWaitOnEvent(RefObj** ref, uInt32 type, uInt32 timeout, const TD* eventTD, uInt32* typeOut, RefObj** eventOut,
                      VisaIOControl* ctl) noexcept {
    if (typeOut) *typeOut = 0;
    VisaSession* rec = nullptr;
    uInt32 session = 0, serial = 0;
    if (!VisaDefaultRM()) {
        if (int32 err = VisaLoadLibrary()) return err;
    }
    {
        const int32 st = VisaRefnumToSession(ref, nullptr, &rec, true);
        if (st < 0) return st;
        if (st || !rec) return kVisaErrEventType;
        ThMutexLock hold(RefObjLock());
        // The refnum may have been closed since it was resolved, so it is checked again under the
        // lock before the record is read. The serial taken here lets later steps detect a close
        // during the wait.
        if (!RefObjIsRegistered(*ref, false, nullptr) || (*ref)->session != rec) return kVisaErrEventType;
        session = rec->session;
        serial = rec->serial;
    }
    if (type == kVisaEventIOCompletion) return kVisaErrEventType;
    std::vector<uInt32> all;
    if (type == kVisaEventAllEnabled) {
        all = EnabledEvents(*ref, rec, serial);
        // Without an enabled event no wait could ever succeed, so the call fails at once instead
        // of running out its time-out.
        if (all.empty()) return kVisaErrEventType;
    }
    VisaIOControl localCtl{0, 0, 0, 0};
    // Without a control block the local one, with step 0, selects the wait that finishes within
    // this call.
    if (!ctl) ctl = &localCtl;
    const int32 step = ctl->step;
    uInt32 caughtType = 0, event = 0;
    int32 status;
    if (step == 0) {
        // All enabled events: passes of polls until one is caught or the
        // time-out has passed since the start (0 and -1 make one pass).
        const uInt32 start = GetTickCount();
        for (;;) {
            status = WaitOnce(session, type, timeout, all, &caughtType, &event);
            // A single type leaves here after one call, since the library itself has waited for
            // the full time-out.
            if (status >= 0 || type != kVisaEventAllEnabled || timeout == 0 || timeout == kInfinite) break;
            // The unsigned difference stays right when the tick counter wraps: a start of
            // 0xFFFFFFF0 and a present count of 0x10 give 32 ms.
            if (status != kVisaErrTimeout || GetTickCount() - start >= timeout) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ctl->pending = 0;
    } else {
        // A stepped wait never blocks: each call polls once with time-out 0, and the caller
        // repeats it while pending is 1.
        status = WaitOnce(session, type, 0, all, &caughtType, &event);
        if (status >= 0) {
            ctl->pending = 0;
        } else {
            // The deadline is fixed on step 1 only and kept in the control block, so repeated
            // calls do not extend it.
            if (step == 1) ctl->deadline = timeout == kInfinite ? -1 : int32(GetTickCount() + timeout);
            // The signed difference orders ticks across a wrap: with the deadline at 0x10 and the
            // count at 0x05 it is -11, so time is left.
            const bool before = ctl->deadline == -1 || int32(GetTickCount() - uInt32(ctl->deadline)) < 0;
            // Only a time-out before the deadline keeps the wait pending. Another error ends it at
            // once, and step 3 ends it after this last poll whatever time is left.
            if (status == kVisaErrTimeout && before && step != 3) {
                ctl->pending = 1;
                ctl->status = 0;
                return 0;
            }
            ctl->pending = 0;
        }
    }
    ctl->status = status;
    if (status < 0) return status;
    if (typeOut) *typeOut = caughtType;
    if (eventOut && eventTD) {
        std::string rsrc;
        {
            // The session may have been closed during the wait. The name is copied only if the
            // record is still the same one; otherwise the refnum is made with an empty name.
            ThMutexLock hold(RefObjLock());
            if (StillHeld(*ref, rec, serial) && rec->name && (*rec->name)->cnt > 0)
                rsrc.assign(reinterpret_cast<const char*>((*rec->name)->str), size_t((*rec->name)->cnt));
        }
        RefObj* obj = nullptr;
        if (int32 err = VisaNewEventRefnum(reinterpret_cast<const uChar*>(rsrc.data()), int32(rsrc.size()), event,
                                           eventTD, &obj)) {
            // No refnum took over the event, so it is closed here, or its VISA handle would leak.
            if (auto close = VisaProc<CloseFn>(kViClose)) close(event);
            ctl->status = err;
            return err;
        }
        *eventOut = obj;
    } else if (auto close = VisaProc<CloseFn>(kViClose)) {
        close(event); // nobody asked for it
    }
    return status;
}

} // extern "C"
