// Shared libraries over the dynamic loader (dynlib.h).

#include "platform/dynlib.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pl {

void* DynOpenFd(int fd) {
    char procPath[64];
    std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd);
    return dlopen(procPath, RTLD_NOW | RTLD_LOCAL);
}

void* DynOpenImage(const char* name, const void* image, size_t size, int* fdOut) {
    int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    const char* p = static_cast<const char*>(image);
    size_t left = size;
    while (left > 0) {
        // write may take fewer bytes than asked, so p and left move on by what it accepted: a
        // 10000-byte image of which 4096 go in first needs a second pass for the other 5904. An
        // error or a zero result gives up, and the close frees the anonymous file.
        ssize_t n = write(fd, p, left);
        if (n <= 0) {
            close(fd);
            return nullptr;
        }
        p += n;
        left -= size_t(n);
    }
    void* handle = DynOpenFd(fd);
    // On success the descriptor passes to the caller, who releases it with DynCloseFd after
    // DynClose. On failure *fdOut is left untouched.
    if (handle)
        *fdOut = fd;
    else
        close(fd);
    return handle;
}

int DynClose(void* handle) {
    return dlclose(handle);
}

void DynCloseFd(int fd) {
    if (fd >= 0) close(fd);
}

const char* DynError() {
    return dlerror();
}

void* DynSymbolIn(void* handle, const char* name, const char* objectName, const void* objectBase) {
    // Drops any older error text, so that a DynError after a failed lookup speaks of this one.
    dlerror();
    void* sym = dlsym(handle, name);
    if (!sym) return nullptr;
    // dlsym on a handle also searches the libraries it depends on, so dladdr tells which object
    // really holds the address.
    Dl_info info{};
    if (!dladdr(sym, &info)) return nullptr;
    if (objectBase) return info.dli_fbase == objectBase ? sym : nullptr;
    return info.dli_fname && objectName && !std::strcmp(info.dli_fname, objectName) ? sym : nullptr;
}

const char* DynObjectName(void* handle) {
    link_map* lm = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &lm) != 0 || !lm) return nullptr;
    return lm->l_name;
}

const void* DynProgramBase() {
    // The platform is linked into the program: its own code lies in the
    // program's object.
    static const void* base = [] {
        Dl_info info{};
        return dladdr(reinterpret_cast<void*>(&DynProgramBase), &info) ? info.dli_fbase : nullptr;
    }();
    return base;
}

std::vector<uint8_t> DynReadFile(int fd, size_t maxBytes) {
    std::vector<uint8_t> bytes;
    struct stat st;
    // The sign is tested before the cast, as a negative size would turn into a huge unsigned one.
    // A size equal to maxBytes still passes.
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size <= 0 || uint64_t(st.st_size) > maxBytes) return bytes;
    bytes.resize(size_t(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, off_t(got));
        // A signal cut the call short before it read anything; got is unchanged, so the same
        // offset is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    bytes.resize(got);
    return bytes;
}

} // namespace pl
