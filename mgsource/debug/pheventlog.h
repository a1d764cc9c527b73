// Real-time event log: switches the kernel's event log on and configures it
// from the preference file, logs the engine's own events (priority changes,
// thread lists, periodic timestamps), lets external code and the trace tool
// log and read back their own events, and measures the timestamp frequency.
#pragma once

#include "platform/win32.h"
#include "qxapi/eventlog.h"
#include "qxexport.h"
#include "qxtypes.h"

// What the processor says of itself, built at event-log start-up.
class ProcessorInfo {
public:
    constexpr ProcessorInfo() = default;
    ~ProcessorInfo();
    ProcessorInfo(const ProcessorInfo&) = delete;
    ProcessorInfo& operator=(const ProcessorInfo&) = delete;

    // Queries every identification leaf and measures the timestamp
    // frequency over measureMs milliseconds (the engine uses 1000).
    void Build(uInt32 measureMs);
    void Clear();

    uInt32 LeafCount() const { return mCount; }
    // The A, B, C, D words of a leaf (zeros outside the count).
    void Leaf(uInt32 leaf, uInt32 out[4]) const;
    // Leaf 1's D word has bit 4: the time-stamp counter exists.
    bool HasTimestampCounter() const;
    uInt32 Frequency() const { return mFrequency; }
    // The current count of the timestamp source.
    uInt64 Timestamp() const;

private:
    uInt32 mCount = 0;
    uInt32* mA = nullptr;
    uInt32* mB = nullptr;
    uInt32* mC = nullptr;
    uInt32* mD = nullptr;
    uInt32 mFrequency = 0;
};

// The frequency from two counter deltas: tsDelta * perfFreq / perfDelta in
// 64-bit arithmetic, saturated at 0xFFFFFFFF (a processor above 4.29 GHz
// reports the largest value, never a wrapped small one). 0 for perfDelta 0.
uInt32 EventLoggingFrequency(uInt64 tsDelta, uInt64 perfFreq, uInt64 perfDelta);

// Start-up and exit, called by the trace tool. Both idempotent.
void EventLoggingInit();
void EventLoggingExit();
bool EventLoggingStarted();
// The frequency measurement's interval (default 1000 ms; tests shorten it).
void EventLoggingSetMeasureInterval(uInt32 ms);
const ProcessorInfo& EventLoggingProcessorInfo();
// Logs the thread list (event 0x80000014) when started with thread tracing.
void EventLoggingLogThreads();
bool EventLoggingThreadTracing();

// Event ids this module logs.
constexpr uInt32 kEvTimestamp = 0x80000000;
constexpr uInt32 kEvThreadSwitch = 0x80000006;
constexpr uInt32 kEvThreadPriority = 0x8000000C;
constexpr uInt32 kEvThreadList = 0x80000014;
constexpr uInt32 kEvUserBase = 0x80000000;
constexpr uInt32 kThreadListBytes = 16384;
