// Events, semaphores, waits and critical sections.
//
// Semantics the engine relies on: an auto-reset event set while no one waits
// stays set and releases exactly one later wait; a manual-reset event stays
// set until reset; waits answer WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED.
// Linux: object states under one dispatcher mutex, a condition variable per
// blocked wait, deadlines on CLOCK_MONOTONIC; a signal is handed to the
// waits blocked on the object in arrival order.
#pragma once

#include "platform/win32.h"

namespace pl {

// Win32: a new event, auto-reset unless manualReset; the name is ignored
// (no named objects are shared between processes here). Null with
// ERROR_NOT_ENOUGH_MEMORY when no object or handle can be made. Set, reset
// and pulse answer FALSE/ERROR_INVALID_HANDLE for anything but an event.
HANDLE CreateEventA(void* security, BOOL manualReset, BOOL initialState, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
// Win32: releases the waits blocked now (every one for a manual-reset event,
// one for an auto-reset event) and leaves the event reset.
BOOL PulseEvent(HANDLE event);

// Win32: a counting semaphore; null with ERROR_INVALID_PARAMETER unless
// 0 <= initial <= maximum and maximum > 0. ReleaseSemaphore beyond the maximum
// fails with ERROR_TOO_MANY_POSTS and changes nothing; count <= 0 gives
// ERROR_INVALID_PARAMETER; *previous (may be null) gets the count before.
HANDLE CreateSemaphoreA(void* security, LONG initial, LONG maximum, LPCSTR name);
BOOL ReleaseSemaphore(HANDLE sem, LONG count, LONG* previous);

// Win32: waits for an event, a semaphore or a thread's end. ms = INFINITE
// waits without end. WAIT_FAILED with ERROR_INVALID_HANDLE for a bad handle
// (also the process pseudo handle, which nothing here can signal).
DWORD WaitForSingleObject(HANDLE h, DWORD ms);
// Win32: waits for one (waitAll false) or all of up to 64 objects; the
// result is WAIT_OBJECT_0 + index of the object that ended the wait (the
// lowest signalled index; 0 for waitAll). A wait-all consumes its objects only
// when all are signalled at once. WAIT_FAILED with ERROR_INVALID_PARAMETER for
// a count of 0 or above 64 or one object twice in a wait-all.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms);

// Win32 critical sections: recursive locks. Linux: a recursive pthread mutex
// placed in the opaque storage. Misuse that corrupts a Win32 section
// (leaving one the caller does not hold, deleting one another thread holds)
// ends the process with a message instead. The holder may delete its own.
void InitializeCriticalSection(CRITICAL_SECTION* cs);
void DeleteCriticalSection(CRITICAL_SECTION* cs);
void EnterCriticalSection(CRITICAL_SECTION* cs);
BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs);
void LeaveCriticalSection(CRITICAL_SECTION* cs);
// True when the calling thread holds cs (for asserts only). Linux: an owner
// word kept beside the mutex.
bool CriticalSectionHeldByMe(CRITICAL_SECTION* cs);

} // namespace pl
