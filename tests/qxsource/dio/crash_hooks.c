/* The crash child's write hooks: every call that changes a file (write,
 * pwrite, ftruncate, rename, unlink) is counted once armed, and the call
 * numbered by crash_die_at is never made: the process kills itself with
 * SIGKILL just before it. The engine's code is linked into the child, so its
 * calls reach these definitions; each then makes the real call (the next
 * definition in the search order). */
#define _GNU_SOURCE 1
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

long crash_die_at = 0; /* 0: never */
long crash_count = 0;  /* calls counted while armed */
int crash_armed = 0;

static void step(void) {
    if (!__atomic_load_n(&crash_armed, __ATOMIC_SEQ_CST)) return;
    long n = __atomic_add_fetch(&crash_count, 1, __ATOMIC_SEQ_CST);
    if (crash_die_at != 0 && n == crash_die_at) syscall(SYS_kill, (long)syscall(SYS_getpid), SIGKILL);
}

typedef ssize_t (*WriteFn)(int, const void*, size_t);
typedef ssize_t (*PwriteFn)(int, const void*, size_t, off64_t);
typedef int (*TruncFn)(int, off64_t);
typedef int (*RenameFn)(int, const char*, int, const char*);
typedef int (*Rename2Fn)(int, const char*, int, const char*, unsigned);
typedef int (*UnlinkFn)(int, const char*, int);

static void* next(const char* name) {
    return dlsym(RTLD_NEXT, name);
}

ssize_t write(int fd, const void* buf, size_t n) {
    static WriteFn real;
    if (!real) real = (WriteFn)next("write");
    step();
    return real(fd, buf, n);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t at) {
    static PwriteFn real;
    if (!real) real = (PwriteFn)next("pwrite64");
    step();
    return real(fd, buf, n, at);
}

int ftruncate64(int fd, off64_t size) {
    static TruncFn real;
    if (!real) real = (TruncFn)next("ftruncate64");
    step();
    return real(fd, size);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
    static RenameFn real;
    if (!real) real = (RenameFn)next("renameat");
    step();
    return real(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
    static Rename2Fn real;
    if (!real) real = (Rename2Fn)next("renameat2");
    step();
    return real(fromDir, from, toDir, to, flags);
}

int unlinkat(int dir, const char* name, int flags) {
    static UnlinkFn real;
    if (!real) real = (UnlinkFn)next("unlinkat");
    step();
    return real(dir, name, flags);
}
