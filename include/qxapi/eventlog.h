// The event log, as external code calls it.
//
// Real-time event log: switches the kernel's event log on and configures it
// from the preference file, logs the engine's own events (priority changes,
// thread lists, periodic timestamps), lets external code and the trace tool
// log and read back their own events, and measures the timestamp frequency.
#pragma once

#include "qxexport.h"
#include "qxtypes.h"

extern "C" {
QX_EXPORT void EventLoggingEnable(int32 enable);
QX_EXPORT void EventLoggingGetFlags(uInt32* subsysFlags, uInt32* realtimeMask);
QX_EXPORT void EventLoggingSetFlags(uInt32 subsysFlags, uInt32 realtimeMask);
QX_EXPORT void EventLoggingClearLog();
QX_EXPORT int32 EventLoggingEnumLogEntry(int32 first, uInt32 argCapacity, uInt32* id, uInt32* timestamp, uInt32* thread,
                                         uInt32* argCount, uInt32* args);
QX_EXPORT void EventLoggingGetTimestampFreq(uInt32* freq);
QX_EXPORT void EventLoggingGetTimestamp(uInt32* high, uInt32* low);
// count 32-bit arguments follow count (at most 4096 are taken; a larger
// count logs nothing).
QX_EXPORT void EventLoggingLogUserEvent(uInt32 id, uInt32 count, ...);
QX_EXPORT void EventLoggingLogUserBuffer(uInt32 id, uInt32 size, const void* data);
QX_EXPORT int32 QX_STDCALL SetThreadPriority(void* thread, int32 priority);
QX_EXPORT uInt32 GetMicroSecTickCnt32();
}
