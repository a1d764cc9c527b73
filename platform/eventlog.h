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
// Linux, so they reach the callbacks only through EtsRaiseThreadEvent.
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
BOOL EtsLogEnabled();
// Flag words the kernel keeps for its own subsystems; passed through.
void EtsSetSubsysLogFlags(DWORD flags);
DWORD EtsGetSubsysLogFlags();
void EtsSetRealtimeEventLogMask(DWORD mask);
DWORD EtsGetRealtimeEventLogMask();

// Appends a record {id, timestamp, calling thread's id, the arguments};
// safe from any thread and from the callbacks. Ignored while logging is off
// or when the record does not fit the buffer at all.
void EtsLogEvent(DWORD id, DWORD count, const DWORD* args);
// The same with size bytes of data as ceil(size / 4) argument words (the
// last padded with zeros).
void EtsLogEventFromBuff(DWORD id, DWORD size, const void* data);

struct EtsLogEntry {
    DWORD id;
    uint64_t timestamp;
    DWORD thread;
    DWORD argCount;
    const DWORD* args; // valid until the next EtsEnumLogEntries call
};
// Walks the records, oldest first: first nonzero restarts at the oldest.
// FALSE when no record is left. Records dropped by the ring while a walk
// runs are skipped.
BOOL EtsEnumLogEntries(BOOL first, EtsLogEntry* entry);

// The timestamp counter: the processor's time-stamp counter (RDTSC).
uint64_t EtsReadTimestamp();

// ---- Callbacks --------------------------------------------------------------------
// A routine the kernel calls with the kind of the event and the value given
// at registration; it returns 1.
using EtsCallback = int (*)(DWORD kind, DWORD value);
constexpr DWORD kEtsCallbackTick = 0x8001;
// Registers (reg nonzero) or removes (reg zero: the same kind, routine and
// value) a callback. FALSE with ERROR_INVALID_PARAMETER for a null routine
// or a removal of what is not registered.
BOOL EtsRegisterCallback(DWORD kind, EtsCallback routine, DWORD value, BOOL reg);
// Calls the routines registered for a kind now, on the calling thread.
void EtsRaiseThreadEvent(DWORD kind);
// Period of the tick thread in milliseconds; 0 stops it (tests call
// EtsRaiseThreadEvent(kEtsCallbackTick) instead). Default 1.
void EtsSetTickPeriod(DWORD ms);

// ---- Threads ------------------------------------------------------------------------
struct EtsThreadInfo {
    DWORD id;
    int priority; // kernel priority -15..15
    char name[32];
};
// The process's threads in the kernel's order (ascending ids): up to max
// ids; returns how many exist. Linux: /proc/self/task.
int EtsEnumerateThreads(DWORD* ids, int max);
// A thread's id, name and priority, by id or by handle. The priority is the
// one recorded by EtsSetThreadPriority (or, for the caller, its recorded
// priority); other threads report 0, normal. FALSE for an unknown thread.
BOOL EtsReadThreadInternalInfoId(DWORD id, EtsThreadInfo* out);
BOOL EtsReadThreadInternalInfo(HANDLE thread, EtsThreadInfo* out);
// SetThreadPriority (threads.h) that also records the priority by thread id
// for EtsReadThreadInternalInfoId.
BOOL EtsSetThreadPriority(HANDLE thread, int priority);

// ---- Processor identification ----------------------------------------------------------
// The identification instruction (CPUID) for a leaf.
void EtsCpuid(DWORD leaf, DWORD regs[4]);
// The invalid-instruction exception (6). The handler gets the registers of
// the faulting instruction and may change them (eip to step over it).
struct EtsExceptionRegs {
    DWORD eax, ebx, ecx, edx, eip;
};
using EtsExceptionHandler = void (*)(EtsExceptionRegs* regs);
// Saves the current handler of an exception, sets a new one and restores
// the saved one. Only exception 6 is supported here (SIGILL): others FALSE
// with ERROR_NOT_SUPPORTED.
struct EtsSavedHandler {
    DWORD exception;
    EtsExceptionHandler handler;
    bool valid;
};
BOOL EtsSaveExceptionHandler(DWORD exception, EtsSavedHandler* saved);
BOOL EtsSetExceptionHandler(DWORD exception, EtsExceptionHandler handler);
BOOL EtsRestoreExceptionHandler(const EtsSavedHandler* saved);

} // namespace pl
