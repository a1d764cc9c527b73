// Module names: GetModuleFileNameA and GetModuleHandleA over a small registry.
//
// Owns the list of (name, module) pairs. The program itself is always there
// as kProgramPath; the external-code loader adds each library it loads (its
// file name first, then any aliases such as "KERNEL32.dll" that answer from
// the program's own exports) and removes them on unload. One mutex guards the
// list; names compare case-insensitively by their last path component, and a
// name without an extension means ".dll", as on Win32.

#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sysinfo.h"
#include "platform/threads.h"

namespace pl {

namespace {

constexpr DWORD kErrorInsufficientBuffer = 122; // Win32 ERROR_INSUFFICIENT_BUFFER

struct ModuleName {
    std::string mName; // as registered (full path or alias)
    HMODULE mModule;
};

struct ModuleRegistry {
    std::mutex mLock;
    std::vector<ModuleName> mNames;
};

// Made on first use: no static constructor.
ModuleRegistry& Registry() {
    static ModuleRegistry* r = new ModuleRegistry;
    return *r;
}

// The last component of a Win32 or Linux path.
const char* BaseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p; p++)
        if (*p == '\\' || *p == '/' || *p == ':') base = p + 1;
    return base;
}

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// The base name as GetModuleHandleA compares it: lower case, ".dll" added
// when there is no extension, a trailing dot (meaning "no extension") dropped.
std::string Key(const char* name) {
    std::string k;
    for (const char* p = BaseName(name); *p; p++)
        k += Lower(*p);
    if (!k.empty() && k.back() == '.')
        k.pop_back();
    else if (k.find('.') == std::string::npos)
        k += ".dll";
    return k;
}

} // namespace

HMODULE ProgramModule() {
    // The dynamic loader's handle of the program: dlsym on it finds the
    // engine's exported API, as a lookup in the program's export table does.
    static HMODULE self = dlopen(nullptr, RTLD_NOW);
    return self;
}

BOOL RegisterModule(LPCSTR name, HMODULE module) {
    if (!name || !*name || !module || std::strlen(name) >= 260) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ModuleRegistry& r = Registry();
    std::lock_guard<std::mutex> hold(r.mLock);
    std::string key = Key(name);
    if (key == Key(kProgramPath)) { // the program's own name is always taken
        if (module == ProgramModule()) return TRUE;
        SetLastError(ERROR_ALREADY_EXISTS);
        return FALSE;
    }
    for (const ModuleName& m : r.mNames)
        if (Key(m.mName.c_str()) == key) {
            if (m.mModule == module) return TRUE;
            SetLastError(ERROR_ALREADY_EXISTS);
            return FALSE;
        }
    try {
        r.mNames.push_back(ModuleName{name, module});
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    return TRUE;
}

BOOL UnregisterModule(HMODULE module) {
    if (!module || module == ProgramModule()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ModuleRegistry& r = Registry();
    std::lock_guard<std::mutex> hold(r.mLock);
    size_t before = r.mNames.size();
    std::erase_if(r.mNames, [module](const ModuleName& m) { return m.mModule == module; });
    if (r.mNames.size() == before) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    return TRUE;
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR buf, DWORD size) {
    std::string name;
    if (!module || module == ProgramModule()) {
        name = kProgramPath;
    } else {
        ModuleRegistry& r = Registry();
        std::lock_guard<std::mutex> hold(r.mLock);
        for (const ModuleName& m : r.mNames)
            if (m.mModule == module) {
                name = m.mName; // the first name registered is the file name
                break;
            }
        if (name.empty()) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
    }
    if (!buf || size == 0) {
        SetLastError(kErrorInsufficientBuffer);
        return 0;
    }
    if (name.size() >= size) {
        std::memcpy(buf, name.data(), size - 1);
        buf[size - 1] = '\0';
        SetLastError(kErrorInsufficientBuffer);
        return size;
    }
    std::memcpy(buf, name.c_str(), name.size() + 1);
    return DWORD(name.size());
}

HMODULE GetModuleHandleA(LPCSTR name) {
    if (!name) return ProgramModule();
    std::string key = Key(name);
    if (key == Key(kProgramPath)) return ProgramModule();
    ModuleRegistry& r = Registry();
    std::lock_guard<std::mutex> hold(r.mLock);
    for (const ModuleName& m : r.mNames)
        if (Key(m.mName.c_str()) == key) return m.mModule;
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

} // namespace pl
