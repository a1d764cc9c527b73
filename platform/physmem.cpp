// The RT proxy window as a POSIX shared-memory object.
//
// Owns this instance's window (one mapping, its name and whether this
// instance made it). The controller has real dual-ported memory at 0xD0000;
// we have a shm object named "/qxrt-window.<pid>.<suffix>", created with
// O_EXCL and mode 0600 so that no other user and no earlier instance can
// share it by accident. The suffix is 64 random bits from the kernel
// (getrandom): /dev/shm is writable by every local user, and names that can
// be guessed could all be taken in advance by someone else. A made name is removed at process exit (atexit, registered
// on first creation) or by PhysWindowRelease; an attached one is left alone. A process killed before its exit leaves
// its name behind: each window made first removes those of this user whose process is gone. One mutex
// guards the instance record; the mapping itself needs no lock.

#include "platform/physmem.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/handles.h"
#include "platform/threads.h"

namespace pl {

namespace {

struct Instance {
    std::mutex mLock;
    PhysWindow mWindow;
    bool mAtExitSet = false;
};

// Made on first use: no static constructor.
Instance& Inst() {
    static Instance* inst = new Instance;
    return *inst;
}

// Attempts at a fresh name before giving up: with 64 random bits a name is
// only taken when the randomness itself fails.
constexpr int kNameAttempts = 16;

// A name no one can guess: "/qxrt-window.<pid>.<16 hex digits>". False when
// the kernel gives no random bytes (errno set).
bool RandomName(char* name, size_t size) {
    uint64_t bits = 0;
    size_t got = 0;
    for (int tries = 0; got < sizeof bits && tries < 100; ++tries) {
        ssize_t n = getrandom(reinterpret_cast<char*>(&bits) + got, sizeof bits - got, 0);
        if (n > 0)
            got += size_t(n);
        else if (n < 0 && errno != EINTR)
            return false;
    }
    if (got < sizeof bits) {
        errno = EAGAIN;
        return false;
    }
    snprintf(name, size, "/qxrt-window.%ld.%016llx", long(getpid()), static_cast<unsigned long long>(bits));
    return true;
}

// Removes the name of a window this instance made; the mapping stays (other
// threads may still be running during exit).
void UnlinkAtExit() {
    Instance& inst = Inst();
    std::lock_guard<std::mutex> hold(inst.mLock);
    if (inst.mWindow.base && inst.mWindow.owner) {
        shm_unlink(inst.mWindow.name);
        inst.mWindow.owner = false;
    }
}

// The process number of a window name "qxrt-window.<pid>.<16 hex digits>"
// (as it stands in /dev/shm), or 0 when the name is not of that form.
long WindowNamePid(const char* entry) {
    static const char kPrefix[] = "qxrt-window.";
    if (strncmp(entry, kPrefix, sizeof kPrefix - 1) != 0) return 0;
    const char* p = entry + sizeof kPrefix - 1;
    long pid = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (pid > 100000000) return 0;
        pid = pid * 10 + (*p - '0');
    }
    if (*p != '.' || strlen(p + 1) != 16 || strspn(p + 1, "0123456789abcdef") != 16) return 0;
    return pid;
}

// Removes the window names of this user that a process now gone made (it
// was killed, or crashed, before its exit could remove them). A name whose
// process still runs, or whose number another process took since, stays.
void RemoveLeftWindows() {
    DIR* d = opendir("/dev/shm");
    if (!d) return;
    const uid_t me = geteuid();
    while (const struct dirent* e = readdir(d)) {
        const long pid = WindowNamePid(e->d_name);
        if (pid <= 0 || pid == long(getpid())) continue;
        struct stat st {};
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != me || !S_ISREG(st.st_mode))
            continue;
        if (kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
        char name[sizeof(PhysWindow::name) + 1];
        if (snprintf(name, sizeof name, "/%s", e->d_name) < int(sizeof name)) shm_unlink(name);
    }
    closedir(d);
}

bool MakeWindow(PhysWindow* out) {
    RemoveLeftWindows();
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        char name[sizeof(out->name)];
        if (!RandomName(name, sizeof(name))) {
            SetLastError(detail::Win32ErrorFromErrno(errno));
            return false;
        }
        int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue; // taken (by chance or on purpose): another name
            SetLastError(detail::Win32ErrorFromErrno(errno));
            return false;
        }
        if (ftruncate(fd, kPhysWindowSize) != 0) {
            int err = errno;
            close(fd);
            shm_unlink(name);
            SetLastError(detail::Win32ErrorFromErrno(err));
            return false;
        }
        void* p = mmap(nullptr, kPhysWindowSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        int err = errno;
        close(fd);
        if (p == MAP_FAILED) {
            shm_unlink(name);
            SetLastError(detail::Win32ErrorFromErrno(err));
            return false;
        }
        out->base = p;
        out->size = kPhysWindowSize;
        out->owner = true;
        memcpy(out->name, name, sizeof(name));
        return true;
    }
    SetLastError(ERROR_ALREADY_EXISTS);
    return false;
}

bool AttachWindow(const char* name, PhysWindow* out) {
    if (strlen(name) >= sizeof(out->name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    int fd = shm_open(name, O_RDWR, 0);
    if (fd < 0) {
        SetLastError(detail::Win32ErrorFromErrno(errno));
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_size < off_t(kPhysWindowSize) || uint64_t(st.st_size) > SIZE_MAX / 2) {
        close(fd);
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    size_t size = size_t(st.st_size);
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    int err = errno;
    close(fd);
    if (p == MAP_FAILED) {
        SetLastError(detail::Win32ErrorFromErrno(err));
        return false;
    }
    out->base = p;
    out->size = size;
    out->owner = false;
    snprintf(out->name, sizeof(out->name), "%s", name);
    return true;
}

// The instance window, opened on first use; call with the lock held.
bool EnsureInstance(Instance& inst) {
    if (inst.mWindow.base) return true;
    const char* env = getenv(kPhysWindowEnv);
    bool ok = (env && *env) ? AttachWindow(env, &inst.mWindow) : MakeWindow(&inst.mWindow);
    if (ok && inst.mWindow.owner && !inst.mAtExitSet) {
        inst.mAtExitSet = true;
        atexit(UnlinkAtExit);
    }
    return ok;
}

} // namespace

void* MapPhysical(DWORD addr, DWORD size) {
    if (size == 0) size = 1;
    if (addr < kPhysWindowAddr || size > kPhysWindowSize || addr - kPhysWindowAddr > kPhysWindowSize - size) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return nullptr;
    }
    Instance& inst = Inst();
    std::lock_guard<std::mutex> hold(inst.mLock);
    if (!EnsureInstance(inst)) return nullptr;
    return static_cast<char*>(inst.mWindow.base) + (addr - kPhysWindowAddr);
}

const char* PhysWindowName() {
    Instance& inst = Inst();
    std::lock_guard<std::mutex> hold(inst.mLock);
    if (!EnsureInstance(inst)) return nullptr;
    return inst.mWindow.name;
}

void PhysWindowRelease() {
    Instance& inst = Inst();
    std::lock_guard<std::mutex> hold(inst.mLock);
    PhysWindowClose(&inst.mWindow);
}

bool PhysWindowOpen(const char* name, PhysWindow* out) {
    if (!out) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    *out = PhysWindow{};
    return name ? AttachWindow(name, out) : MakeWindow(out);
}

void PhysWindowClose(PhysWindow* w) {
    if (!w || !w->base) return;
    munmap(w->base, w->size);
    if (w->owner) shm_unlink(w->name);
    *w = PhysWindow{};
}

} // namespace pl
