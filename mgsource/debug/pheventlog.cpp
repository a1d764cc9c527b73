// Real-time event log of the engine.
//
// Owns EventLoggingMutex (present only while the log is started), the
// logging and thread-tracing flags, the periodic-timestamp counter, the
// processor description and the thread-list buffer. Calls the kernel's log,
// callback, thread and identification services (platform/eventlog.h) and
// reads its settings through the preference file (config.h).
//
// Locking: EventLoggingMutex serialises start-up, enable, flag changes,
// clearing, enumeration and the thread list. The logging calls (user
// events, callbacks, SetThreadPriority) take no lock: the kernel's logging
// call is safe from any thread and from its callbacks, and the flags they
// test are atomics.
#include "mgsource/debug/pheventlog.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <new>
#include <vector>

#include "mgsource/settings/config.h"
#include "mgsource/threads/thread.h"
#include "platform/clock.h"
#include "platform/eventlog.h"
#include "platform/threads.h"

using pl::FALSE;
using pl::TRUE;

namespace {

constexpr int32 kDefaultBufferSize = 0x40000;
// With logging on, TickHandler logs one timestamp for this many tick callbacks: 999 that only
// count, then one that logs and resets the count.
constexpr uInt32 kTicksPerTimestamp = 1000;
constexpr uInt32 kMaxUserArgs = 4096;

struct KernelCallback {
    uInt32 kind;
    uInt32 value;
    bool tick;
};
// Start-up registers from this table and exit unregisters from it, so both passes name the same
// pairs. The values 6, 8 and 10 are the ones ThreadHandler switches on, and a new row needs a case
// there.
constexpr KernelCallback kCallbacks[4] = {
    {0x8005, 6, false}, {0x8006, 8, false}, {0x8007, 10, false}, {pl::kKernelCallbackTick, 0, true}};

// A non-null mutex is also what marks the log as started (see Started).
ThMutex gMutex = nullptr; // EventLoggingMutex
std::atomic<int32> gLogging{0};
std::atomic<int32> gThreadTracing{0};
std::atomic<int32> gTickCount{0};
uInt32 gMeasureMs = 1000;
// Kept so that EventLoggingClearLog can ask for the same size again.
int32 gBufferSize = 0; // the size given to the kernel at start-up
ProcessorInfo gProcessor;
uInt8 gThreadList[kThreadListBytes];

bool Started() {
    return gMutex != nullptr;
}

void Log(uInt32 id, std::initializer_list<uInt32> args) {
    pl::EtsLogEvent(id, pl::DWORD(args.size()), args.begin());
}

// Runs as a kernel callback, so it takes no mutex and tests only the atomic flags. Priority
// records follow the layout of SetThreadPriority below: thread id, old priority, new priority. A
// callback knows only one side and fills the other with 0xFFFFFFFF: value 8 on thread 7 at
// priority 15 logs 7, 0xFFFFFFFF, 15, while value 10 logs 7, 15, 0xFFFFFFFF.
int ThreadHandler(pl::DWORD, pl::DWORD value) {
    if (!gLogging.load() || !gThreadTracing.load()) return 1;
    int32 prio = pl::GetThreadPriority(pl::GetCurrentThread());
    uInt32 tid = pl::GetCurrentThreadId();
    switch (value) {
    case 6:
        Log(kEvThreadSwitch, {});
        break;
    case 8:
        Log(kEvThreadPriority, {tid, uInt32(-1), uInt32(prio)});
        break;
    case 10:
        Log(kEvThreadPriority, {tid, uInt32(prio), uInt32(-1)});
        break;
    default:
        break;
    }
    return 1;
}

int TickHandler(pl::DWORD, pl::DWORD) {
    // The first 999 calls only count; while logging is off the count stays
    // at 999 so that the first call after enabling logs at once.
    int32 n = gTickCount.load();
    if (n < int32(kTicksPerTimestamp) - 1) {
        gTickCount.store(n + 1);
        return 1;
    }
    if (!gLogging.load()) return 1;
    uInt64 ts = gProcessor.Timestamp();
    Log(kEvTimestamp, {uInt32(ts >> 32), uInt32(ts)});
    gTickCount.store(0);
    return 1;
}

int32 ReadSetting(const char* key, int32 dflt) {
    int32 v = dflt;
    // A failed read may have touched v, so the default is put back.
    if (CfgRead(kCfgInt32, key, &v) != kMgErrNone) v = dflt;
    return v;
}

void Put32(uInt8* p, uInt32 v) {
    std::memcpy(p, &v, 4); // the kernel's records are little-endian words
}

} // namespace

// ---- ProcessorInfo -------------------------------------------------------------

ProcessorInfo::~ProcessorInfo() {
    Clear();
}

// Leaves the state of a new object, so it can be repeated and can also clean up after a partly
// failed allocation in Build.
void ProcessorInfo::Clear() {
    delete[] mA;
    delete[] mB;
    delete[] mC;
    delete[] mD;
    mA = mB = mC = mD = nullptr;
    mCount = 0;
    mFrequency = 0;
}

namespace {
// Processors without the identification instruction: the faulting
// instruction (2 bytes) is stepped over and answered as a 486 would.
void NoCpuidHandler(pl::ExceptionRegs* r) {
    uInt32 leaf = r->eax;
    // Leaf 0 therefore answers a highest leaf of 0. Build then makes no tables,
    // HasTimestampCounter is false, and the performance counter serves as the timestamp source.
    r->eax = leaf == 1 ? 0x400 : 0;
    r->ebx = r->ecx = r->edx = 0;
    r->eip += 2;
}
} // namespace

// Blocks the caller for about measureMs when there is a time-stamp counter to measure. The handler
// must be in place before the first CpuId, and the previous one is restored only after the last.
void ProcessorInfo::Build(uInt32 measureMs) {
    Clear();
    pl::SavedExceptionHandler saved{};
    if (!pl::EtsSaveExceptionHandler(6, &saved) || !pl::EtsSetExceptionHandler(6, NoCpuidHandler)) return;
    uInt32 r[4];
    pl::CpuId(0, r);
    if (r[0] > 0 && r[0] < 0x10000) { // an absurd highest leaf is not believed
        // Leaves are numbered from 0, so a highest leaf of 2 needs 3 entries.
        uInt32 count = r[0] + 1;
        mA = new (std::nothrow) uInt32[count];
        mB = new (std::nothrow) uInt32[count];
        mC = new (std::nothrow) uInt32[count];
        mD = new (std::nothrow) uInt32[count];
        if (!mA || !mB || !mC || !mD) {
            Clear();
        } else {
            // Set only once all four tables exist, because Leaf and HasTimestampCounter test
            // nothing but the count before they index them.
            mCount = count;
            for (uInt32 i = 0; i < count; i++) {
                pl::CpuId(i, r);
                mA[i] = r[0];
                mB[i] = r[1];
                mC[i] = r[2];
                mD[i] = r[3];
            }
        }
    }
    pl::EtsRestoreExceptionHandler(&saved);

    pl::LARGE_INTEGER pf{};
    pl::QueryPerformanceFrequency(&pf);
    if (!HasTimestampCounter()) {
        // Timestamp reads the performance counter in this case, so its frequency is the matching
        // one and no measurement is needed.
        mFrequency = uInt32(uInt64(pf.QuadPart));
        return;
    }
    int oldPrio = pl::GetThreadPriority(pl::GetCurrentThread());
    // A raised priority makes it less likely that another thread runs between the paired counter
    // reads, which would skew the ratio of the two deltas.
    pl::SetThreadPriority(pl::GetCurrentThread(), 15);
    pl::LARGE_INTEGER p0{}, p1{};
    pl::QueryPerformanceCounter(&p0);
    uInt64 t0 = pl::ReadTimestampCounter();
    pl::Sleep(measureMs);
    pl::QueryPerformanceCounter(&p1);
    uInt64 t1 = pl::ReadTimestampCounter();
    // Skipped when the old priority could not be read, since the error value is not a priority to
    // restore.
    if (oldPrio != pl::THREAD_PRIORITY_ERROR_RETURN) pl::SetThreadPriority(pl::GetCurrentThread(), oldPrio);
    mFrequency = EventLoggingFrequency(t1 - t0, uInt64(pf.QuadPart), uInt64(p1.QuadPart - p0.QuadPart));
}

void ProcessorInfo::Leaf(uInt32 leaf, uInt32 out[4]) const {
    if (leaf >= mCount) {
        out[0] = out[1] = out[2] = out[3] = 0;
        return;
    }
    out[0] = mA[leaf];
    out[1] = mB[leaf];
    out[2] = mC[leaf];
    out[3] = mD[leaf];
}

bool ProcessorInfo::HasTimestampCounter() const {
    // Leaf 1 must exist before its D word is read.
    return mCount > 1 && (mD[1] & 0x10) != 0;
}

// Makes the same choice of source as Build, so that counts and Frequency() belong together. Before
// Build the leaf count is 0 and the performance counter is read.
uInt64 ProcessorInfo::Timestamp() const {
    if (HasTimestampCounter()) return pl::ReadTimestampCounter();
    pl::LARGE_INTEGER c{};
    pl::QueryPerformanceCounter(&c);
    return uInt64(c.QuadPart);
}

// For example, tsDelta 2500, perfFreq 1000 and perfDelta 1000 give q = 2 and r = 500, so whole is
// 2000, frac is 500 and the result 2500. Dropping the remainder part would lose those 500.
uInt32 EventLoggingFrequency(uInt64 tsDelta, uInt64 perfFreq, uInt64 perfDelta) {
    if (perfDelta == 0) return 0;
    // tsDelta * perfFreq / perfDelta without a 128-bit product: the quotient
    // part and the remainder part separately, each checked for overflow.
    uInt64 q = tsDelta / perfDelta, r = tsDelta % perfDelta;
    // The test for q = 0 also keeps the division from dividing by zero. Past this line whole fits
    // in 32 bits.
    if (q != 0 && perfFreq > 0xFFFFFFFFull / q) return 0xFFFFFFFFu;
    uInt64 whole = q * perfFreq;
    long double frac = (long double)r * (long double)perfFreq / (long double)perfDelta;
    long double total = (long double)whole + frac;
    return total >= 4294967295.0L ? 0xFFFFFFFFu : uInt32(total);
}

// ---- Start-up and exit ------------------------------------------------------------

void EventLoggingInit() {
    if (Started()) return;
    ThMutex m = nullptr;
    if (ThMutexCreate(&m, "EventLoggingMutex") != kMgErrNone || !m) return;
    // From here other calls see the log as started, but those that take the mutex wait until
    // start-up has finished.
    gMutex = m;
    ThMutexLock hold(gMutex);
    // Must come before the callbacks are registered, because TickHandler takes its timestamps from
    // gProcessor.
    gProcessor.Build(gMeasureMs);
    gBufferSize = ReadSetting("EventLogging.BufferSize", kDefaultBufferSize);
    pl::EtsInitializeLogBuffer(pl::DWORD(gBufferSize));
    pl::EtsSetSubsysLogFlags(pl::DWORD(ReadSetting("EventLogging.SubsysFlags", 0)));
    pl::EtsSetRealtimeEventLogMask(pl::DWORD(ReadSetting("EventLogging.RealtimeFlags", 0)));
    // Primed to one short of a full period, so the first tick after logging is enabled writes a
    // timestamp. Logging itself stays off until EventLoggingEnable.
    gTickCount.store(int32(kTicksPerTimestamp) - 1);
    for (const KernelCallback& cb : kCallbacks)
        pl::EtsRegisterCallback(cb.kind, cb.tick ? TickHandler : ThreadHandler, cb.value, TRUE);
    if (ReadSetting("EventLogging.EnableThreadTracing", 0) != 0) gThreadTracing.store(1);
}

void EventLoggingExit() {
    if (Started()) {
        {
            // Taking the mutex lets a thread list or enumeration in progress finish before the
            // mutex is destroyed.
            ThMutexLock hold(gMutex);
            gThreadTracing.store(0);
        }
        ThMutexDestroy(gMutex);
        gMutex = nullptr;
    }
    // Runs even when the log was not started, so a repeated exit does the same again. Clearing the
    // flag first keeps callbacks that still arrive from logging while the kernel's log is
    // disabled, its buffer released and the callbacks unregistered.
    gLogging.store(0);
    pl::EtsEnableLog(FALSE);
    pl::EtsInitializeLogBuffer(0);
    for (const KernelCallback& cb : kCallbacks)
        pl::EtsRegisterCallback(cb.kind, cb.tick ? TickHandler : ThreadHandler, cb.value, FALSE);
}

bool EventLoggingStarted() {
    return Started();
}

// Read only by EventLoggingInit, so it must be set before start-up to have an effect.
void EventLoggingSetMeasureInterval(uInt32 ms) {
    gMeasureMs = ms;
}

const ProcessorInfo& EventLoggingProcessorInfo() {
    return gProcessor;
}

bool EventLoggingThreadTracing() {
    return gThreadTracing.load() != 0;
}

// Packs one record per thread into the shared buffer: id, priority, name length, then the name
// padded to a multiple of 4. A 5-character name takes 12 + 8 = 20 bytes. The mutex is held until
// the event is logged, as another caller would overwrite the buffer.
void EventLoggingLogThreads() {
    if (!Started() || !gThreadTracing.load()) return;
    ThMutexLock hold(gMutex);
    // The padding after each name is never written, so clearing keeps bytes of an earlier list out
    // of it.
    std::memset(gThreadList, 0, sizeof gThreadList);
    uInt32 used = 0;
    std::vector<pl::DWORD> ids(2048);
    int n = pl::EtsEnumerateThreads(ids.data(), int(ids.size()));
    // Guards the loop against a count larger than the array of ids.
    if (n > int(ids.size())) n = int(ids.size());
    for (int i = 0; i < n; i++) {
        pl::KernelThreadInfo info{};
        if (!pl::EtsReadThreadInternalInfoId(ids[size_t(i)], &info)) continue; // ended meanwhile
        // The length is bounded by the field, so a name that fills it without a terminator is
        // still read correctly.
        uInt32 nameLen = uInt32(strnlen(info.name, sizeof info.name));
        uInt32 size = 12 + ((nameLen + 3) & ~3u);
        if (used + size >= kThreadListBytes) continue; // later, shorter records may still fit
        uInt8* p = gThreadList + used;
        Put32(p, info.id);
        Put32(p + 4, uInt32(info.priority));
        Put32(p + 8, nameLen);
        std::memcpy(p + 12, info.name, nameLen);
        used += size;
    }
    pl::EtsLogEventFromBuff(kEvThreadList, used, gThreadList);
}

// ---- Exports -----------------------------------------------------------------------

extern "C" {

// Any nonzero value turns logging on. Does nothing before start-up.
void EventLoggingEnable(int32 enable) {
    if (!Started()) return;
    ThMutexLock hold(gMutex);
    pl::EtsEnableLog(enable ? TRUE : FALSE);
    gLogging.store(enable);
}

// Either pointer may be null. Before start-up the answers are zeros rather than left unset.
void EventLoggingGetFlags(uInt32* subsysFlags, uInt32* realtimeMask) {
    if (!Started()) {
        if (subsysFlags) *subsysFlags = 0;
        if (realtimeMask) *realtimeMask = 0;
        return;
    }
    ThMutexLock hold(gMutex);
    if (subsysFlags) *subsysFlags = pl::EventLogSubsysFlags();
    if (realtimeMask) *realtimeMask = pl::EventLogRealtimeMask();
}

void EventLoggingSetFlags(uInt32 subsysFlags, uInt32 realtimeMask) {
    if (!Started()) return;
    ThMutexLock hold(gMutex);
    pl::EtsSetSubsysLogFlags(subsysFlags);
    pl::EtsSetRealtimeEventLogMask(realtimeMask);
}

void EventLoggingClearLog() {
    if (!Started()) return;
    ThMutexLock hold(gMutex);
    // The size in force is kept: size 0 would release the buffer.
    pl::EtsInitializeLogBuffer(pl::DWORD(gBufferSize));
}

// Answers 1 with one entry, or 0 when there is none, the log is not started or logging is still
// on; callers disable logging before reading. Each output pointer may be null.
int32 EventLoggingEnumLogEntry(int32 first, uInt32 argCapacity, uInt32* id, uInt32* timestamp, uInt32* thread,
                               uInt32* argCount, uInt32* args) {
    if (!Started() || gLogging.load()) return 0;
    ThMutexLock hold(gMutex);
    pl::EventLogRecord e{};
    if (!pl::EtsEnumLogEntries(first ? TRUE : FALSE, &e)) return 0;
    if (id) *id = e.id;
    if (timestamp) *timestamp = uInt32(e.timestamp);
    if (thread) *thread = e.thread;
    if (argCount) *argCount = e.argCount;
    // Arguments are copied whole or not at all. With capacity 4 and an entry of 6, args stays
    // untouched while argCount reports 6 and the call still answers 1, so callers must compare the
    // two.
    if (args && e.argCount > 0 && e.argCount <= argCapacity) std::memcpy(args, e.args, e.argCount * 4);
    return 1;
}

// Answers 0 while the log is not started, so callers must check before dividing by it.
void EventLoggingGetTimestampFreq(uInt32* freq) {
    if (freq) *freq = Started() ? gProcessor.Frequency() : 0;
}

// Needs both pointers and writes neither if one is null. A count of 0x123456789 gives high 1 and
// low 0x23456789.
void EventLoggingGetTimestamp(uInt32* high, uInt32* low) {
    if (!high || !low) return;
    uInt64 ts = gProcessor.Timestamp();
    *high = uInt32(ts >> 32);
    *low = uInt32(ts);
}

// Each variable argument must be a 32-bit value. Up to 64 are gathered on the stack without
// allocating, and 65 to 4096 go through the vector. An event with more is dropped whole, not cut
// short. The id is offset by kEvUserBase, so 0x100 is logged as 0x80000100.
void EventLoggingLogUserEvent(uInt32 id, uInt32 count, ...) {
    if (!gLogging.load() || count > kMaxUserArgs) return;
    uInt32 args[kMaxUserArgs > 64 ? 64 : kMaxUserArgs] = {};
    std::vector<uInt32> many;
    uInt32* dst = args;
    if (count > 64) {
        many.resize(count);
        dst = many.data();
    }
    va_list ap;
    va_start(ap, count);
    for (uInt32 i = 0; i < count; i++)
        dst[i] = va_arg(ap, uInt32);
    va_end(ap);
    pl::EtsLogEvent(id + kEvUserBase, count, dst);
}

void EventLoggingLogUserBuffer(uInt32 id, uInt32 size, const void* data) {
    if (!gLogging.load()) return;
    pl::EtsLogEventFromBuff(id + kEvUserBase, size, data);
}

pl::BOOL QX_STDCALL SetThreadPriority(pl::HANDLE thread, int32 priority) {
    pl::KernelThreadInfo info{};
    pl::EtsReadThreadInternalInfo(thread, &info);
    // The old priority has to be read before the change, for the record and for the comparison
    // below.
    int oldPrio = pl::GetThreadPriority(thread);
    pl::BOOL ok = pl::SetKernelThreadPriority(thread, priority);
    int nowPrio = pl::GetThreadPriority(thread);
    // A call that reports failure is still logged if the priority did move.
    if (gLogging.load() && gThreadTracing.load() && (ok || nowPrio != oldPrio))
        Log(kEvThreadPriority, {info.id, uInt32(oldPrio), uInt32(priority)});
    return ok;
}

// Gives the low 32 bits of the raw timestamp count, not scaled by Frequency(). It wraps after 2^32
// counts, about 4.3 seconds at 1 GHz; unsigned subtraction stays right across a single wrap.
uInt32 GetMicroSecTickCnt32() {
    return uInt32(gProcessor.Timestamp());
}

} // extern "C"
