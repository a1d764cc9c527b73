// The kernel's real-time event log, thread enumeration, processor
// identification and the invalid-instruction exception hook.
//
// On the controller the kernel keeps an in-memory log of events (processor
// timestamp, thread, event id, 32-bit arguments) that a host tool reads, and
// calls registered routines on thread events and timer ticks. Here the log
// is a ring of variable-size records in a buffer of the configured size (the
// oldest records make room for new ones); the timer-tick callbacks run on a
// tick thread once per period (1 ms, settable); thread events (kinds 0x8005
// to 0x8007: scheduler events of the real kernel) cannot be observed on
// Linux, so they reach the callbacks only through RaiseKernelThreadEvent.
#pragma once

#include <cstdint>

#include "platform/win32.h"

namespace pl {

// ---- Log buffer -----------------------------------------------------------------
// Sets the buffer to the given size in bytes, dropping every record; 0
// releases it (logging then records nothing).
BOOL EtsInitializeLogBuffer(DWORD bytes);
// Logging on or off; records are kept only while it is on.
void EtsEnableLog(BOOL enable);
BOOL EventLogIsEnabled();
// Flag words the kernel keeps for its own subsystems; passed through.
void EtsSetSubsysLogFlags(DWORD flags);
DWORD EventLogSubsysFlags();
void EtsSetRealtimeEventLogMask(DWORD mask);
DWORD EventLogRealtimeMask();

// Appends a record {id, timestamp, calling thread's id, the arguments};
// safe from any thread and from the callbacks. Ignored while logging is off
// or when the record does not fit the buffer at all.
void EtsLogEvent(DWORD id, DWORD count, const DWORD* args);
// The same with size bytes of data as ceil(size / 4) argument words (the
// last padded with zeros).
void EtsLogEventFromBuff(DWORD id, DWORD size, const void* data);

struct EventLogRecord {
    DWORD id;
    uint64_t timestamp;
    DWORD thread;
    DWORD argCount;
    const DWORD* args; // valid until the next EtsEnumLogEntries call
};
// Walks the records, oldest first: first nonzero restarts at the oldest.
// FALSE when no record is left. Records dropped by the ring while a walk
// runs are skipped.
BOOL EtsEnumLogEntries(BOOL first, EventLogRecord* entry);

// The timestamp counter: the processor's time-stamp counter (RDTSC).
uint64_t ReadTimestampCounter();

// ---- Callbacks --------------------------------------------------------------------
// A routine the kernel calls with the kind of the event and the value given
// at registration; it returns 1.
using KernelCallback = int (*)(DWORD kind, DWORD value);
constexpr DWORD kKernelCallbackTick = 0x8001;
// Registers (reg nonzero) or removes (reg zero: the same kind, routine and
// value) a callback. FALSE with ERROR_INVALID_PARAMETER for a null routine
// or a removal of what is not registered.
BOOL EtsRegisterCallback(DWORD kind, KernelCallback routine, DWORD value, BOOL reg);
// Calls the routines registered for a kind now, on the calling thread.
void RaiseKernelThreadEvent(DWORD kind);
// Period of the tick thread in milliseconds; 0 stops it (tests call
// RaiseKernelThreadEvent(kKernelCallbackTick) instead). Default 1.
void SetKernelTickPeriod(DWORD ms);

// ---- Threads ------------------------------------------------------------------------
struct KernelThreadInfo {
    DWORD id;
    int priority; // kernel priority -15..15
    char name[32];
};
// The process's threads in the kernel's order (ascending ids): up to max
// ids; returns how many exist. Linux: /proc/self/task.
int EtsEnumerateThreads(DWORD* ids, int max);
// A thread's id, name and priority, by id or by handle. The priority is the
// one recorded by SetKernelThreadPriority (or, for the caller, its recorded
// priority); other threads report 0, normal. FALSE for an unknown thread.
BOOL EtsReadThreadInternalInfoId(DWORD id, KernelThreadInfo* out);
BOOL EtsReadThreadInternalInfo(HANDLE thread, KernelThreadInfo* out);
// SetThreadPriority (threads.h) that also records the priority by thread id
// for EtsReadThreadInternalInfoId.
BOOL SetKernelThreadPriority(HANDLE thread, int priority);

// ---- Processor identification ----------------------------------------------------------
// The identification instruction (CPUID) for a leaf.
void CpuId(DWORD leaf, DWORD regs[4]);
// The invalid-instruction exception (6). The handler gets the registers of
// the faulting instruction and may change them (eip to step over it).
struct ExceptionRegs {
    DWORD eax, ebx, ecx, edx, eip;
};
using ExceptionHandlerProc = void (*)(ExceptionRegs* regs);
// Saves the current handler of an exception, sets a new one and restores
// the saved one. Only exception 6 is supported here (SIGILL): others FALSE
// with ERROR_NOT_SUPPORTED.
struct SavedExceptionHandler {
    DWORD exception;
    ExceptionHandlerProc handler;
    bool valid;
};
BOOL EtsSaveExceptionHandler(DWORD exception, SavedExceptionHandler* saved);
BOOL EtsSetExceptionHandler(DWORD exception, ExceptionHandlerProc handler);
BOOL EtsRestoreExceptionHandler(const SavedExceptionHandler* saved);

} // namespace pl
