// The event queue, as external code calls it.
//
// The application event queue: WEventRec records posted by any thread and
// taken, one at a time, by the main loop on the main thread.
//
//     WEventRec ev{};
//     ev.kind = kWEvStart;
//     ev.window = WWindowFromValue(kWAppWindow);
//     WEventQueuePost(&ev, 1 /*merge*/, kWKeyFirst);
//     ...
//     WEventRec got;
//     while (WEventQueueGet(&got)) WSendEvent(&got);   // main thread
//
// Every queued record carries an ordering key that the application's filter
// compares with the main loop's nesting depth, so that an event posted for
// an outer loop is not taken by a nested one.
#pragma once

#include <cstddef>

#include "qxexport.h"
#include "qxtypes.h"

struct WindowRec;

// A window record is an AZ handle; the values -2 (the application window)
// and -1 (the current window) stand in for records in events and calls.
using WindowRef = WindowRec**;

constexpr int32 kWAppWindow = -2;

constexpr int32 kWCurWindow = -1;

// Event kinds used by the manager layer.
enum WEventKind : int32 {
    kWEvNull = 0,         // a purged event
    kWEvEndLaunch = -2,   // end of the launch documents
    kWEvOpenDoc = -18,    // open document
    kWEvQuitReq = -19,    // quit request
    kWEvDestroyed = -134, // a window's destruction, finished by the current window
    kWEvStart = -143,
    kWEvStop = -144,
    kWEvProc = -145, // posted procedure
    kWEvTimer = 32,
    kWEvData8 = 1000, // kinds 1000 and -1000 compare all eight data words
};

// Ordering key modes of a post.
enum WKeyMode : int32 {
    kWKeyLast = 0,  // key 0x7FFF
    kWKeyFirst = 1, // key 1
    kWKeyHeld = 2,  // key 0xFFFF
    kWKeyOuter = 3, // the main loop's depth minus 1, at least 1
};

// The event record (46 bytes, 2-byte packing as external code lays it out).
#pragma pack(push, 2)
struct WEventRec {
    int32 kind;
    WindowRef window; // 0 is stored as -2; -1 may not be posted
    int32 posted;     // -1 when posted with key mode 0, else 0
    int32 data[8];    // kind-specific
    int16 tail;
};

// A queued record: the ordering key, then the event (50 bytes).
struct WEventQueueRec {
    int32 key;
    WEventRec ev;
};
#pragma pack(pop)
static_assert(sizeof(WEventRec) == 46);
static_assert(offsetof(WEventRec, kind) == 0);
static_assert(offsetof(WEventRec, window) == 4);
static_assert(offsetof(WEventRec, posted) == 8);
static_assert(offsetof(WEventRec, data) == 12);
static_assert(offsetof(WEventRec, tail) == 44);
static_assert(sizeof(WEventQueueRec) == 50);

// Data of a posted procedure (kind -145): the procedure in word 0 and its
// four arguments in words 1 to 4.
using WPostedProc = void (*)(int32 a, int32 b, int32 c, int32 d);

// The application's filter: true skips the record for now. It runs with the
// queue lock held and must not post, purge or take events (a post from the
// filter is refused with a DWarn).
using WEventFilterProc = Bool32 (*)(const WEventQueueRec* rec);

// A purge matcher: true purges the event. Called without the queue lock.
using WEventMatchProc = Bool32 (*)(const WEventRec* ev, void* data);

extern "C" {

// Creates (1) or destroys (0) the queue and its lock "WEventQueueRights";
// 2 when out of memory. Creating an existing queue changes nothing.
QX_EXPORT MgErr WEventQueueInit(Bool32 create);
// Sets the posting flag by the key mode (-1 for mode 0, else 0), then posts.
QX_EXPORT MgErr WEventQueueAdd(const WEventRec* ev, Bool32 merge, int32 keyMode);
// Appends a copy of ev; with merge set an equal queued event makes the call
// do nothing. 2 without a queue or when the queue cannot grow.
QX_EXPORT MgErr WEventQueuePost(const WEventRec* ev, Bool32 merge, int32 keyMode);
// Posts kind -145 for the application window: proc(a, b, c, d) runs on the
// main thread when the event is dispatched.
QX_EXPORT MgErr WPostProcEvent(WPostedProc proc, Bool32 merge, int32 keyMode, int32 a, int32 b, int32 c, int32 d);
// Purges the -145 events equal to (proc, a, b, c, d); the count purged.
QX_EXPORT int32 WPurgeProcEvents(WPostedProc proc, int32 a, int32 b, int32 c, int32 d);
// Takes the first event the filter accepts (window -2 resolved to the
// application window); false when none, or while a purge runs.
QX_EXPORT Bool32 WEventQueueGet(WEventRec* out);
// Turns every event the matcher accepts into a null event for the current
// window; the count matched.
QX_EXPORT int32 WEventQueuePurge(WEventMatchProc matcher, void* data);
QX_EXPORT int32 WEventQueuePurgeWindow(WindowRef window);
QX_EXPORT int32 WEventQueuePurgeKind(int32 kind);
// Installs the filter (null removes it).
QX_EXPORT void WEventQueueSetFilter(WEventFilterProc filter);
// The number of records from the first one the filter accepts to the end.
QX_EXPORT int32 WEventQueueCount(void);

} // extern "C"
