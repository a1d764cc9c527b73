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

#include "qxapi/events.h"
#include "qxexport.h"
#include "qxtypes.h"

struct WindowRec;

inline WindowRef WWindowFromValue(int32 v) {
    return reinterpret_cast<WindowRef>(intptr_t(v));
}
inline int32 WWindowValue(WindowRef w) {
    return int32(reinterpret_cast<intptr_t>(w));
}

// Queue geometry.
constexpr int32 kWQueueHeader = 8; // int32 count, int32 capacity
constexpr int32 kWQueueInitialCapacity = 64;
constexpr int32 kWQueueGrowBy = 16;

// Equality of two events as merging and purging see it.
bool WEventsEqual(const WEventRec& a, const WEventRec& b);
// The ordering key of a key mode (-1 for an unknown mode).
int32 WEventKeyForMode(int32 keyMode);
// For tests and checks: the queue's capacity in records (0 without a queue)
// and its handle size in bytes.
int32 WEventQueueCapacity();
int32 WEventQueueHandleSize();
