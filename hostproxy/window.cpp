// The RT proxy window on the host side: shm_open without O_CREAT, fstat to
// check the size, mmap shared. The engine normally owns the object's life and
// we only map and unmap; a window we made ourselves (Create, for an engine
// that attaches through QXRT_WINDOW) is unlinked when we detach. No lock: a Window belongs to one server.
#include "hostproxy/window.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hostproxy/trace.h"

namespace hostproxy {

std::string Window::Normalise(const std::string& name) {
    if (name.empty() || name[0] == '/') return name;
    return "/" + name;
}

bool Window::Exists(const std::string& name) {
    int fd = shm_open(Normalise(name).c_str(), O_RDONLY, 0);
    if (fd < 0) return errno != ENOENT;
    close(fd);
    return true;
}

Window::~Window() {
    Detach();
}

namespace {

// A POSIX object name is one component after the slash.
bool GoodName(const std::string& shmName) {
    return shmName.size() >= 2 && shmName.find('/', 1) == std::string::npos && shmName.size() <= 255;
}

} // namespace

MgErr Window::Create(const std::string& name, uint32_t size) {
    Detach();
    std::string shmName = Normalise(name);
    if (!GoodName(shmName)) return kMgErrArg;
    int fd = shm_open(shmName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) {
        int e = errno;
        Trace(0, "cannot make window %s (errno %d)\n", shmName.c_str(), e);
        return e == EEXIST ? kMgErrExists : (e == EACCES ? kMgErrNoPerm : kMgErrIO);
    }
    if (ftruncate(fd, off_t(size)) != 0) {
        Trace(0, "cannot size window %s (errno %d)\n", shmName.c_str(), errno);
        close(fd);
        shm_unlink(shmName.c_str());
        return kMgErrIO;
    }
    close(fd);
    MgErr err = Attach(shmName, size);
    if (err != kMgErrNone) {
        shm_unlink(shmName.c_str());
        return err;
    }
    mOwner = true;
    return kMgErrNone;
}

MgErr Window::Attach(const std::string& name, uint32_t size) {
    Detach();
    std::string shmName = Normalise(name);
    if (!GoodName(shmName)) return kMgErrArg;
    int fd = shm_open(shmName.c_str(), O_RDWR, 0);
    if (fd < 0) {
        int e = errno;
        Trace(0, "cannot open window %s (errno %d)\n", shmName.c_str(), e);
        return e == ENOENT ? kMgErrNotFound : (e == EACCES ? kMgErrNoPerm : kMgErrIO);
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size < off_t(size)) {
        Trace(0, "window %s is smaller than %u bytes\n", shmName.c_str(), size);
        close(fd);
        return kMgErrArg;
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd); // the mapping keeps the object
    if (p == MAP_FAILED) {
        Trace(0, "cannot map window %s (errno %d)\n", shmName.c_str(), errno);
        return kMgErrIO;
    }
    mBase = static_cast<uint8_t*>(p);
    mSize = size;
    mName = shmName;
    return kMgErrNone;
}

void Window::Detach() {
    if (mBase) munmap(mBase, mSize);
    if (mOwner) shm_unlink(mName.c_str());
    mOwner = false;
    mBase = nullptr;
    mSize = 0;
    mName.clear();
}

} // namespace hostproxy
