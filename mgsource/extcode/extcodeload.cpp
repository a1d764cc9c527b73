// The library loader under PharLapLoadLibrary: LoadLibraryA, GetProcAddress
// and FreeLibrary as external code imports them, and the engine's export
// table behind the engine's module aliases.
//
// Owns the list of loaded libraries {dlopen handle, name, host source, load
// count}. A library is found in this order: an image of gDllTable under its
// base name; the file itself (relative names against the system folder, the
// folder the kernel's loader starts from; the process's current directory is
// never changed); the folders of the private PATH; the same with the 8.3
// short form of a long name; finally the host (FetchDLLFromHost). Images in
// memory are opened through a memfd (platform/dynlib.h), so nothing is
// written to disk and unloading never deletes a file it did not write; a file
// is opened when it is found and read and loaded through that descriptor. The
// engine's module handle is the dynamic loader's handle of the program
// (pl::ProgramModule); its names resolve through the seam's and the
// registered name tables first (WinSock entries are not ELF symbols) and then
// the program's own exported symbols, accepted only when they lie in the
// program, so that libc's "accept" never answers for WinSock's. One recursive
// mutex guards the list: a library's DllMain may load another library on the
// same thread.

#include <elf.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/extcode/extcode.h"
#include "mgsource/extcode/extcodeseams.h"
#include "mgsource/extcode/fetchdll.h"
#include "mgsource/files/filemgr.h"
#include "platform/drives.h"
#include "platform/dynlib.h"
#include "platform/environ.h"
#include "platform/sysinfo.h"
#include "platform/threads.h"

namespace {

void* NoExport(const char*) {
    return nullptr;
}
MgErr NoTempDir(Path) {
    return kMgErrNotFound;
}
constexpr ExtCodeSeams kExtCodeLeast{&NoExport, &NoExport, &NoTempDir};

} // namespace

QXSeam<ExtCodeSeams> gExtCodeSeams{&kExtCodeLeast};

namespace {

using pl::HMODULE;

// Names under which the engine answers for itself, as the controller's
// kernel lists them in the engine's header.
constexpr const char* kEngineAliases[] = {
    "qxengine.exe", "KERNEL32.dll", "USER32.dll",  "ADVAPI32.dll", "VERSION.dll", "GDI32.dll",
    "MSVCRT.dll",   "MSVCRTD.dll",  "MSVCR71.dll", "QUORVEX.EXE",  "QUORVEX.DLL", "QXRT.DLL",
};

constexpr int kMaxExportTables = 8;
std::atomic<ExtCodeExportLookupFn> gExportTables[kMaxExportTables];

struct LoadedLib {
    void* mHandle;
    std::string mName; // the module's file name as registered
    std::string mHost; // the Linux file it came from ("" for an image in memory)
    int32 mLoads;
    int mImageFd;             // what it was opened through (an image's memfd, a file's descriptor), open while loaded
    std::vector<void*> mDeps; // libraries loaded for its DT_NEEDED entries
};

struct Loader {
    std::recursive_mutex mLock;
    std::vector<LoadedLib> mLibs;
};

Loader& TheLoader() {
    static Loader* loader = new Loader;
    return *loader;
}

std::atomic<bool> gInited{false};

// A library file read for its dependencies is at most this large.
constexpr size_t kMaxLibraryBytes = 64 << 20;

const char* BaseName(const char* name) {
    const char* base = name;
    for (const char* p = name; *p; p++)
        if (*p == '\\' || *p == '/' || *p == ':') base = p + 1;
    return base;
}

// A base name as module names compare: lower case, ".dll" when it has no
// extension, a trailing dot dropped.
std::string ModuleKey(const char* name) {
    std::string k;
    for (const char* p = BaseName(name); *p; p++)
        k += char(*p >= 'A' && *p <= 'Z' ? *p - 'A' + 'a' : *p);
    if (!k.empty() && k.back() == '.')
        k.pop_back();
    else if (k.find('.') == std::string::npos)
        k += ".dll";
    return k;
}

// The name without a leading "_" and/or a trailing "@N", in the order the
// lookup tries them; the exact name first.
std::vector<std::string> NameForms(const char* name) {
    std::vector<std::string> forms{name};
    std::string s = name;
    bool underscore = !s.empty() && s[0] == '_';
    std::string noUnderscore = underscore ? s.substr(1) : s;
    size_t at = s.rfind('@');
    bool decorated =
        at != std::string::npos && at + 1 < s.size() && s.find_first_not_of("0123456789", at + 1) == std::string::npos;
    if (underscore && !noUnderscore.empty()) forms.push_back(noUnderscore);
    if (decorated && at > 0) forms.push_back(s.substr(0, at));
    if (underscore && decorated && at > 1) forms.push_back(s.substr(1, at - 1));
    return forms;
}

// A library's export: ordinals ("__ord_n") and names in their forms.
void* LibrarySymbol(void* handle, const char* name) {
    const char* object = pl::DynObjectName(handle);
    if (!object) return nullptr;
    for (const std::string& form : NameForms(name))
        if (void* p = pl::DynSymbolIn(handle, form.c_str(), object, nullptr)) return p;
    return nullptr;
}

LoadedLib* FindLib(Loader& l, void* handle) {
    for (LoadedLib& lib : l.mLibs)
        if (lib.mHandle == handle) return &lib;
    return nullptr;
}

LoadedLib* FindLibByName(Loader& l, const char* name) {
    std::string key = ModuleKey(name);
    for (LoadedLib& lib : l.mLibs)
        if (ModuleKey(lib.mName.c_str()) == key) return &lib;
    return nullptr;
}

using DllMainFn = QXDllMainProc;

bool CallDllMain(void* handle, pl::DWORD reason) {
    auto fn = reinterpret_cast<DllMainFn>(LibrarySymbol(handle, "_DllMain@12"));
    if (!fn) return true;
    return fn(handle, reason, nullptr) != 0;
}

// Where a library comes from.
struct Source {
    int32 mTableIndex = -1; // gDllTable image
    std::string mHost;      // a Linux file (for reports)
    std::string mWin32;     // the name it was found under
    pl::HostFd mFd;         // the file, opened where the search found it
};

// The file is opened when it is found: what is read and loaded later is that
// file, through its descriptor, never the path text looked up again (a file
// or folder swapped for a link meanwhile cannot substitute another).
bool FileAt(const std::string& win32, Source* out) {
    pl::ResolvedPath r;
    if (pl::ResolveDrivePath(win32.c_str(), &r) != pl::ERROR_SUCCESS || !r.exists || !S_ISREG(r.st.st_mode))
        return false;
    pl::DWORD err = 0;
    pl::HostFd fd(pl::OpenRegularFile(r, O_RDONLY, 0, &err));
    if (!fd) return false;
    out->mHost = r.host;
    out->mWin32 = r.canonical;
    out->mFd = std::move(fd);
    return true;
}

bool IsAbsoluteText(const char* name) {
    return (name[0] && name[1] == ':') || name[0] == '\\' || name[0] == '/';
}

// The file itself: absolute names as given, relative ones in the system
// folder (where the kernel's loader is started), then the current directory.
bool FileDirect(const std::string& name, Source* out) {
    if (IsAbsoluteText(name.c_str())) return FileAt(name, out);
    return FileAt(std::string(kSystemDirText) + "\\" + name, out) || FileAt(name, out);
}

bool FileAlongPath(const std::string& name, Source* out) {
    char buf[4096];
    pl::DWORD n = pl::GetEnvironmentVariableA("PATH", buf, sizeof buf);
    if (n == 0 || n >= sizeof buf) return false;
    std::string list(buf, n);
    const std::string base = BaseName(name.c_str());
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        std::string dir = list.substr(start, end - start);
        if (!dir.empty()) {
            if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
            if (FileAt(dir + base, out)) return true;
        }
        start = end + 1;
    }
    return false;
}

// The 8.3 form of a base name that is not one: the first 8 characters before
// its first dot, the dot, the first 3 after it. Empty when it already fits.
std::string ShortForm(const std::string& base) {
    size_t dot = base.find('.');
    std::string stem = base.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : base.substr(dot + 1);
    bool fits = stem.size() <= 8 && ext.size() <= 3 && ext.find('.') == std::string::npos && base.size() <= 12;
    if (fits) return "";
    std::string s = stem.substr(0, 8);
    if (dot != std::string::npos) {
        s += '.';
        s += ext.substr(0, 3);
    }
    return s;
}

// Win32 appends ".dll" to a name without an extension (a trailing dot
// means none).
std::string WithDefaultExtension(const char* name) {
    std::string s = name;
    const char* base = BaseName(name);
    if (!std::strchr(base, '.'))
        s += ".dll";
    else if (!s.empty() && s.back() == '.')
        s.pop_back();
    return s;
}

bool FindLibrary(const char* name, Source* out, bool mayFetch = true) {
    std::string full = WithDefaultExtension(name);
    std::string base = BaseName(full.c_str());
    int32 index = DllTableFindImage(base.c_str());
    if (index >= 0) {
        out->mTableIndex = index;
        out->mWin32 = base;
        return true;
    }
    if (FileDirect(full, out) || FileAlongPath(full, out)) return true;
    std::string shortBase = ShortForm(base);
    if (!shortBase.empty()) {
        std::string shortFull = full.substr(0, full.size() - base.size()) + shortBase;
        if (FileDirect(shortFull, out) || FileAlongPath(shortFull, out)) return true;
    }
    if (mayFetch && DllTableExists()) {
        DPrintf("Cannot find \"%s\". Attempting fetch from the host", full.c_str());
        index = FetchDLLFromHost(full.c_str());
        if (index >= 0) {
            out->mTableIndex = index;
            out->mWin32 = base;
            return true;
        }
    }
    return false;
}

// The DT_NEEDED names of a 32-bit little-endian ELF image. The image is
// data from a file or the host: every offset is checked against its size,
// and anything malformed simply yields no names (dlopen then judges it).
std::vector<std::string> NeededNames(const uint8_t* img, size_t size) {
    std::vector<std::string> names;
    Elf32_Ehdr eh;
    if (size < sizeof eh) return names;
    std::memcpy(&eh, img, sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS32 ||
        eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_phentsize != sizeof(Elf32_Phdr))
        return names;
    if (uint64_t(eh.e_phoff) + uint64_t(eh.e_phnum) * sizeof(Elf32_Phdr) > size) return names;
    std::vector<Elf32_Phdr> ph(eh.e_phnum);
    for (size_t i = 0; i < ph.size(); i++)
        std::memcpy(&ph[i], img + eh.e_phoff + i * sizeof(Elf32_Phdr), sizeof(Elf32_Phdr));
    // A virtual address to its file offset through the loaded segments.
    auto fileOffset = [&](uint32_t vaddr, uint64_t* off) {
        for (const Elf32_Phdr& p : ph)
            if (p.p_type == PT_LOAD && vaddr >= p.p_vaddr && vaddr - p.p_vaddr < p.p_filesz) {
                *off = uint64_t(p.p_offset) + (vaddr - p.p_vaddr);
                return *off < size;
            }
        return false;
    };
    for (const Elf32_Phdr& p : ph) {
        if (p.p_type != PT_DYNAMIC) continue;
        if (uint64_t(p.p_offset) + p.p_filesz > size) return names;
        std::vector<uint32_t> needed;
        uint32_t strtab = 0, strsz = 0;
        for (uint32_t at = 0; at + sizeof(Elf32_Dyn) <= p.p_filesz; at += sizeof(Elf32_Dyn)) {
            Elf32_Dyn d;
            std::memcpy(&d, img + p.p_offset + at, sizeof d);
            if (d.d_tag == DT_NULL) break;
            if (d.d_tag == DT_NEEDED) needed.push_back(d.d_un.d_val);
            if (d.d_tag == DT_STRTAB) strtab = d.d_un.d_ptr;
            if (d.d_tag == DT_STRSZ) strsz = d.d_un.d_val;
        }
        uint64_t tableOff = 0;
        if (needed.empty() || !fileOffset(strtab, &tableOff)) return names;
        uint64_t end = std::min<uint64_t>(tableOff + strsz, size);
        for (uint32_t n : needed) {
            if (tableOff + n >= end) continue;
            const char* str = reinterpret_cast<const char*>(img + tableOff + n);
            size_t len = strnlen(str, size_t(end - (tableOff + n)));
            if (tableOff + n + len < end) names.emplace_back(str, len);
        }
        break;
    }
    return names;
}

// An image of gDllTable read as the kernel's loader reads a library: through
// the loader file functions, which serve it from memory and free it at the
// close.
bool ReadTableImage(const char* base, std::vector<uint8_t>* out) {
    pl::HANDLE h = DllLoaderOpen(base, pl::GENERIC_READ, pl::FILE_SHARE_READ, nullptr, pl::OPEN_EXISTING, 0, nullptr);
    if (h == pl::INVALID_HANDLE_VALUE) return false;
    const pl::DWORD size = DllLoaderSeek(h, 0, nullptr, 2);
    bool ok = size != pl::INVALID_SET_FILE_POINTER && size > 0 && size <= kMaxLibraryBytes &&
              DllLoaderSeek(h, 0, nullptr, 0) == 0;
    if (ok) {
        out->resize(size);
        pl::DWORD done = 0;
        ok = DllLoaderRead(h, out->data(), size, &done, nullptr) && done == size;
    }
    DllLoaderClose(h);
    return ok;
}

// dlopen of a file through the descriptor it was found with. The descriptor
// stays open while the library is loaded (as an image's memfd does).
void* OpenFile(Source* src, int* fdOut) {
    void* handle = pl::DynOpenFd(src->mFd.Get());
    if (handle) *fdOut = src->mFd.Release();
    return handle;
}

} // namespace

// ---- Export table -----------------------------------------------------------

bool ExtCodeRegisterExportTable(ExtCodeExportLookupFn lookup) {
    if (!lookup) return false;
    for (auto& slot : gExportTables)
        if (slot.load() == lookup) return true;
    for (auto& slot : gExportTables) {
        ExtCodeExportLookupFn expected = nullptr;
        if (slot.compare_exchange_strong(expected, lookup)) return true;
    }
    return false;
}

void ExtCodeUnregisterExportTable(ExtCodeExportLookupFn lookup) {
    for (auto& slot : gExportTables) {
        ExtCodeExportLookupFn expected = lookup;
        slot.compare_exchange_strong(expected, nullptr);
    }
}

void* ExtCodeExportLookup(const char* name) {
    if (!name || !*name) return nullptr;
    // WinSock first: its names must never fall through to the C library's.
    const ExtCodeSeams& seams = gExtCodeSeams.Now();
    if (void* p = seams.winSockExport(name)) return p;
    if (void* p = seams.stubExport(name)) return p;
    const std::vector<std::string> forms = NameForms(name);
    for (const std::string& form : forms)
        for (auto& slot : gExportTables)
            if (ExtCodeExportLookupFn fn = slot.load())
                if (void* p = fn(form.c_str())) return p;
    for (const std::string& form : forms)
        if (void* p = pl::DynSymbolIn(pl::ProgramModule(), form.c_str(), nullptr, pl::DynProgramBase())) return p;
    return nullptr;
}

bool ExtCodeIsEngineAlias(const char* name) {
    if (!name || !*name) return false;
    std::string key = ModuleKey(name);
    for (const char* alias : kEngineAliases)
        if (ModuleKey(alias) == key) return true;
    return false;
}

MgErr ExtCodeInit() {
    if (gInited.exchange(true)) return kMgErrNone;
    for (const char* alias : kEngineAliases)
        pl::RegisterModule(alias, pl::ProgramModule());
    return kMgErrNone;
}

void ExtCodeExit() {
    gInited.store(false);
}

int32 ExtCodeLoadedCount() {
    Loader& l = TheLoader();
    std::lock_guard<std::recursive_mutex> hold(l.mLock);
    return int32(l.mLibs.size());
}

bool ExtCodeModuleSource(pl::HMODULE module, char* hostPath, size_t size) {
    Loader& l = TheLoader();
    std::lock_guard<std::recursive_mutex> hold(l.mLock);
    LoadedLib* lib = FindLib(l, module);
    if (!lib || !hostPath || size == 0) return false;
    std::snprintf(hostPath, size, "%s", lib->mHost.c_str());
    return true;
}

// ---- Kernel loader entries ---------------------------------------------------

extern "C" {

QX_EXPORT pl::HMODULE QX_STDCALL LoadLibraryA(const char* name) {
    if (!name || !*name) {
        pl::SetLastError(pl::ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    if (ExtCodeIsEngineAlias(name)) return pl::ProgramModule();
    Loader& l = TheLoader();
    std::lock_guard<std::recursive_mutex> hold(l.mLock);
    // A module already loaded under this base name is the one Win32 returns.
    if (LoadedLib* lib = FindLibByName(l, name)) {
        lib->mLoads++;
        return lib->mHandle;
    }
    Source src;
    if (!FindLibrary(name, &src)) {
        pl::SetLastError(pl::ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Its dependencies come through the same search first (table, disks,
    // PATH; no host fetch), so that the dynamic loader finds them already
    // loaded under their names; the rest (the C library) are the dynamic
    // loader's own.
    std::vector<void*> deps;
    {
        std::vector<std::string> needed;
        if (src.mTableIndex >= 0) {
            int32 size = 0;
            const void* image = DllTableImage(src.mTableIndex, &size);
            if (image) needed = NeededNames(static_cast<const uint8_t*>(image), size_t(size));
        } else {
            std::vector<uint8_t> bytes = pl::DynReadFile(src.mFd.Get(), kMaxLibraryBytes);
            needed = NeededNames(bytes.data(), bytes.size());
        }
        for (const std::string& dep : needed) {
            Source depSrc;
            if (ExtCodeIsEngineAlias(dep.c_str())) continue;
            if (!FindLibByName(l, dep.c_str()) && !FindLibrary(dep.c_str(), &depSrc, false)) continue;
            if (depSrc.mTableIndex >= 0 && depSrc.mTableIndex == src.mTableIndex) continue;
            if (void* d = LoadLibraryA(dep.c_str())) deps.push_back(d);
        }
    }
    auto releaseDeps = [&deps] {
        for (void* d : deps)
            FreeLibrary(d);
    };
    void* handle;
    int imageFd = -1;
    if (src.mTableIndex >= 0) {
        std::vector<uint8_t> image;
        handle = ReadTableImage(src.mWin32.c_str(), &image)
                     ? pl::DynOpenImage(src.mWin32.c_str(), image.data(), image.size(), &imageFd)
                     : nullptr;
    } else {
        handle = OpenFile(&src, &imageFd);
    }
    if (!handle) {
        const char* why = pl::DynError();
        DPrintf("LoadLibraryA: %s: %s", src.mWin32.c_str(), why ? why : "not loadable");
        releaseDeps();
        pl::SetLastError(pl::ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    if (LoadedLib* lib = FindLib(l, handle)) { // the same file under another name
        lib->mLoads++;
        pl::DynCloseFd(imageFd);
        releaseDeps();
        return handle;
    }
    try {
        l.mLibs.push_back(LoadedLib{handle, src.mWin32, src.mHost, 1, imageFd, deps});
    } catch (...) {
        pl::DynClose(handle);
        pl::DynCloseFd(imageFd);
        releaseDeps();
        pl::SetLastError(pl::ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    pl::RegisterModule(src.mWin32.c_str(), handle);
    if (!CallDllMain(handle, 1)) {
        pl::UnregisterModule(handle);
        std::erase_if(l.mLibs, [handle](const LoadedLib& lib) { return lib.mHandle == handle; });
        pl::DynClose(handle);
        pl::DynCloseFd(imageFd);
        releaseDeps();
        pl::SetLastError(kErrorDllInitFailed);
        return nullptr;
    }
    return handle;
}

QX_EXPORT void* QX_STDCALL GetProcAddress(pl::HMODULE module, const char* name) {
    // An ordinal arrives as a small integer in place of the name.
    char ordinal[32];
    if (reinterpret_cast<uintptr_t>(name) < 0x10000) {
        std::snprintf(ordinal, sizeof ordinal, "__ord_%u", unsigned(reinterpret_cast<uintptr_t>(name)));
        name = ordinal;
    }
    void* p = nullptr;
    if (!module || module == pl::ProgramModule()) {
        p = ExtCodeExportLookup(name);
    } else {
        Loader& l = TheLoader();
        std::lock_guard<std::recursive_mutex> hold(l.mLock);
        if (!FindLib(l, module)) {
            pl::SetLastError(pl::ERROR_INVALID_HANDLE);
            return nullptr;
        }
        p = LibrarySymbol(module, name);
    }
    if (!p) pl::SetLastError(pl::ERROR_PROC_NOT_FOUND);
    return p;
}

QX_EXPORT pl::BOOL QX_STDCALL FreeLibrary(pl::HMODULE module) {
    if (module == pl::ProgramModule()) return pl::TRUE; // the engine is never unloaded
    Loader& l = TheLoader();
    std::lock_guard<std::recursive_mutex> hold(l.mLock);
    LoadedLib* lib = FindLib(l, module);
    if (!lib) {
        pl::SetLastError(pl::ERROR_INVALID_HANDLE);
        return pl::FALSE;
    }
    if (--lib->mLoads > 0) return pl::TRUE;
    const int imageFd = lib->mImageFd;
    const std::vector<void*> deps = lib->mDeps;
    CallDllMain(module, 0);
    pl::UnregisterModule(module);
    std::erase_if(l.mLibs, [module](const LoadedLib& x) { return x.mHandle == module; });
    // Images came through a memfd and files were opened where they lie: no
    // file is the loader's to delete.
    const int closed = pl::DynClose(module);
    pl::DynCloseFd(imageFd);
    for (void* d : deps)
        FreeLibrary(d);
    if (closed != 0) {
        pl::SetLastError(pl::ERROR_INVALID_HANDLE);
        return pl::FALSE;
    }
    return pl::TRUE;
}

} // extern "C"
