// Threads, thread-local storage, the per-thread last error and handles.
//
// The controller's kernel keeps real-time threads with priorities -15..15;
// here each is a pthread. Priorities are recorded and reported back; real-time
// scheduling (SCHED_FIFO) is used only when QXRT_RT=1, never in tests.
#pragma once

#include <cstdint>

#include "platform/win32.h"

namespace pl {

// Smallest stack a thread gets; smaller requests are raised to it. The default
// (size 0) is small so that the table of 2048 threads fits a 32-bit space.
constexpr DWORD kMinThreadStack = 64 * 1024;
constexpr DWORD kDefaultThreadStack = 256 * 1024;

// CREATE_SUSPENDED for CreateThread's flags.
constexpr DWORD CREATE_SUSPENDED = 4;

// Win32: starts proc(arg) on a new thread; returns its handle or null, the id
// in *id (id may be null). Null with ERROR_INVALID_PARAMETER for a null proc,
// ERROR_NOT_ENOUGH_MEMORY when no thread or handle can be made. Linux:
// pthread_create with a stack of max(size, minimum) (size 0: the default),
// detached; returns once the thread has reported its id; the thread object
// keeps the exit code and is signalled when the thread ends.
HANDLE CreateThread(void* security, DWORD stackSize, LPTHREAD_START_ROUTINE proc, LPVOID arg, DWORD flags, DWORD* id);
// Win32: resumes a thread created suspended; the previous suspend count (1,
// then 0) or 0xFFFFFFFF with ERROR_INVALID_HANDLE. Linux: opens the start gate
// of a thread made with CREATE_SUSPENDED.
DWORD ResumeThread(HANDLE thread);
// Win32: the pseudo handle (HANDLE)-2 of the calling thread.
HANDLE GetCurrentThread();
// Win32: the calling thread's id (never 0). Linux: gettid().
DWORD GetCurrentThreadId();
// Win32 (Vista on): the id of the thread a handle names (the pseudo handle:
// the caller's); 0 with ERROR_INVALID_HANDLE for anything else, 0 for a
// thread that has not reported its id yet.
DWORD GetThreadId(HANDLE thread);
// Win32: exit code of a thread, STILL_ACTIVE (259) while it runs. FALSE with
// ERROR_INVALID_HANDLE for anything that is not a thread handle.
BOOL GetExitCodeThread(HANDLE thread, DWORD* code);
// Win32 would kill the thread. The stand-in refuses: FALSE,
// ERROR_NOT_SUPPORTED (a pthread cannot be killed safely).
BOOL TerminateThread(HANDLE thread, DWORD code);
// Win32: ends the calling thread with a code. Linux: pthread_exit after
// recording the code; the thread object is signalled at thread exit.
[[noreturn]] void ExitThread(DWORD code);
// Win32: kernel priority of a thread. Recorded per thread; applied only under
// QXRT_RT=1, as SCHED_FIFO priority + 16 (1..31), a refusal mapped from errno
// (EPERM: ERROR_ACCESS_DENIED). FALSE/ERROR_INVALID_PARAMETER outside -15..15.
BOOL SetThreadPriority(HANDLE thread, int priority);
// Win32: the recorded priority; THREAD_PRIORITY_ERROR_RETURN for a bad handle.
int GetThreadPriority(HANDLE thread);
// Win32: creation, exit, kernel and user times as FILETIMEs. Linux: the
// thread's CPU clock (pthread_getcpuclockid) as user time, kernel time 0 for
// other threads; getrusage(RUSAGE_THREAD) for the caller.
BOOL GetThreadTimes(HANDLE thread, FILETIME* creation, FILETIME* exit, FILETIME* kernel, FILETIME* user);

// Win32: suspends the caller for ms milliseconds (0 yields, INFINITE never
// returns). Linux: clock_nanosleep to a CLOCK_MONOTONIC deadline, sched_yield.
void Sleep(DWORD ms);

// Win32: duplicates a handle (the pseudo thread handle becomes a real one
// naming the calling thread). Only same-process duplication: other process
// handles give ERROR_INVALID_HANDLE, the process pseudo handle as source
// ERROR_NOT_SUPPORTED. DUPLICATE_CLOSE_SOURCE closes src even on failure.
BOOL DuplicateHandle(HANDLE srcProcess, HANDLE src, HANDLE dstProcess, HANDLE* dst, DWORD access, BOOL inherit,
                     DWORD options);
// Win32: the pseudo handle (HANDLE)-1 of this process.
HANDLE GetCurrentProcess();
// Win32: closes any handle of the table; FALSE/ERROR_INVALID_HANDLE when it
// is not open (also INVALID_HANDLE_VALUE, alias of the process pseudo handle);
// the thread pseudo handle closes as a no-op (TRUE). The object goes away
// with its last handle (a running thread and a blocked wait keep their own
// references). Handle values are not reused soon after a close.
BOOL CloseHandle(HANDLE h);

// Win32: the calling thread's last error. Linux: a thread_local word.
DWORD GetLastError();
void SetLastError(DWORD err);

// Win32 TLS: 128 slots holding a pointer per thread, 0 initially and after
// each TlsAlloc. TlsAlloc: TLS_OUT_OF_INDEXES with ERROR_NO_MORE_ITEMS (259)
// when all are taken. TlsGetValue sets the last error to 0 on success (a
// stored 0 is then told from a failure). Bad or free slots:
// ERROR_INVALID_PARAMETER. Linux: a thread_local array with a generation per
// slot.
DWORD TlsAlloc();
BOOL TlsFree(DWORD slot);
LPVOID TlsGetValue(DWORD slot);
BOOL TlsSetValue(DWORD slot, LPVOID value);

// The calling thread's stack: its lowest address and the address just above
// it; false (both 0) when the kernel cannot tell. Looked up once per thread.
// Linux: pthread_getattr_np and pthread_attr_getstack (which read
// /proc/self/maps for the main thread), kept in a thread_local.
bool ThreadStackBounds(uintptr_t* low, uintptr_t* high);

// A full memory barrier on every thread of the process: each running thread
// passes one before this returns, and a thread not running passed one when
// it was switched out. False when the kernel offers none. Costly (it
// interrupts the processors running the process's threads): for rare paths
// only. Linux: the expedited private membarrier, registered at first use.
bool BarrierOnAllThreads();

} // namespace pl
