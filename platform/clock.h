// Clocks.
//
// The controller's tick runs from boot and wraps after 49.7 days. Ours runs
// from CLOCK_MONOTONIC plus an offset that tests set to reach the wrap.
// Setting the clock moves a platform offset, never the machine's clock.
#pragma once

#include "platform/win32.h"

namespace pl {

// Win32: milliseconds since start, as uint32 (wraps). Linux:
// CLOCK_MONOTONIC in ms plus the tick offset.
DWORD GetTickCount();
// Sets the tick's signed offset in milliseconds from CLOCK_MONOTONIC (tests
// reach the wrap; 0 restores the plain clock). GetTickOffset reads it.
void SetTickOffset(int64_t ms);
int64_t GetTickOffset();

// Win32: a monotonic counter and its frequency; FALSE for a null pointer.
// Linux: CLOCK_MONOTONIC in nanoseconds, frequency 1e9.
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* freq);

// Win32: current UTC time as a FILETIME. Linux: CLOCK_REALTIME plus the
// clock offset.
void GetSystemTimeAsFileTime(FILETIME* ft);
// Setting the system time changes this offset (in 100-ns units).
void SetClockOffset(int64_t hundredNs);
int64_t GetClockOffset();

// 100-ns units between 1601-01-01 and 1970-01-01.
constexpr int64_t kFileTimeUnixEpoch = 116444736000000000LL;

} // namespace pl
