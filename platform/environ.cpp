// The private environment and current directory of Win32 callers.
//
// Both live in one table under one mutex; nothing here touches the Linux
// environment or working directory, except TZ, which the C run time's
// local-time conversion reads (setenv + tzset). Those calls run under the
// environment lock (a leaf lock, never held with the table's), which
// drives.cpp also holds while it reads QXRT_ROOT, so a getenv never walks a
// table that setenv is rebuilding. The table is made on first use and lives
// until the process ends.

#include "platform/environ.h"

#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/drives.h"
#include "platform/fileshared.h"
#include "platform/threads.h"

namespace pl {

namespace {

struct EnvTable {
    std::mutex mLock;
    // Keyed by the upper-cased name; the value keeps the name as set.
    std::map<std::string, std::pair<std::string, std::string>> mVars;
    std::string mCwd = "C:\\";
};

EnvTable& Table() {
    static EnvTable* table = new EnvTable; // never destroyed: callers may run during exit
    return *table;
}

std::string UpperKey(const char* name) {
    std::string k(name);
    for (char& c : k)
        c = detail::AsciiUpper(c);
    return k;
}

// Copies text into a Win32 caller's buffer: the length, or the size needed
// including the NUL when it does not fit.
DWORD CopyOut(const std::string& text, LPSTR buf, DWORD size) {
    if (!buf || text.size() + 1 > size) return DWORD(text.size() + 1);
    std::memcpy(buf, text.c_str(), text.size() + 1);
    return DWORD(text.size());
}

} // namespace

namespace detail {

std::mutex& EnvironmentLock() {
    static std::mutex* lock = new std::mutex; // never destroyed: callers may run during exit
    return *lock;
}

std::string CurrentDirectoryText() {
    EnvTable& t = Table();
    std::lock_guard<std::mutex> hold(t.mLock);
    return t.mCwd;
}

} // namespace detail

DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buf, DWORD size) {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    EnvTable& t = Table();
    std::lock_guard<std::mutex> hold(t.mLock);
    auto it = t.mVars.find(UpperKey(name));
    if (it == t.mVars.end()) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    return CopyOut(it->second.second, buf, size);
}

BOOL SetEnvironmentVariableA(LPCSTR name, LPCSTR value) {
    if (!name || !*name || std::strchr(name, '=')) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    EnvTable& t = Table();
    std::string key = UpperKey(name);
    {
        std::lock_guard<std::mutex> hold(t.mLock);
        if (value)
            t.mVars[key] = {name, value};
        else if (t.mVars.erase(key) == 0) {
            SetLastError(ERROR_ENVVAR_NOT_FOUND);
            return FALSE;
        }
    }
    if (key == "TZ") {
        // The run time's localtime reads TZ from the real environment.
        std::lock_guard<std::mutex> env(detail::EnvironmentLock());
        if (value)
            ::setenv("TZ", value, 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    return TRUE;
}

DWORD GetCurrentDirectoryA(DWORD size, LPSTR buf) {
    return CopyOut(detail::CurrentDirectoryText(), buf, size);
}

BOOL SetCurrentDirectoryA(LPCSTR path) {
    ResolvedPath r;
    if (DWORD err = ResolveDrivePath(path, &r)) {
        SetLastError(err);
        return FALSE;
    }
    if (!r.exists) {
        SetLastError(r.parentExists ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    if (!S_ISDIR(r.st.st_mode)) { // the resolution's stat, taken beneath the drive
        SetLastError(ERROR_DIRECTORY);
        return FALSE;
    }
    EnvTable& t = Table();
    std::lock_guard<std::mutex> hold(t.mLock);
    t.mCwd = r.canonical;
    return TRUE;
}

DWORD GetFullPathNameA(LPCSTR path, DWORD size, LPSTR buf, LPSTR* filePart) {
    if (!path || !*path) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    if (detail::IsSeparator(path[0]) && detail::IsSeparator(path[1])) {
        SetLastError(ERROR_BAD_NETPATH);
        return 0;
    }
    std::string cwd = detail::CurrentDirectoryText();
    std::vector<std::string> names;
    auto takeNames = [&names](const std::string& text, size_t from) {
        for (size_t i = from; i < text.size();) {
            while (i < text.size() && detail::IsSeparator(text[i]))
                i++;
            size_t j = i;
            while (j < text.size() && !detail::IsSeparator(text[j]))
                j++;
            if (j == i) break;
            std::string n = text.substr(i, j - i);
            i = j;
            if (n == ".") continue;
            if (n == "..") {
                if (!names.empty()) names.pop_back();
                continue;
            }
            names.push_back(std::move(n));
        }
    };
    std::string text(path);
    char drive;
    size_t from = 0;
    if (text.size() >= 2 && text[1] == ':') {
        drive = detail::AsciiUpper(text[0]);
        from = 2;
        if ((text.size() == 2 || !detail::IsSeparator(text[2])) && drive == cwd[0]) takeNames(cwd, 3);
    } else {
        drive = cwd[0];
        if (!detail::IsSeparator(text[0])) takeNames(cwd, 3);
    }
    takeNames(text, from);
    std::string full(1, drive);
    full += ":\\";
    for (size_t i = 0; i < names.size(); i++)
        full += (i ? "\\" : "") + names[i];
    // A trailing separator stays, as the kernel keeps it.
    if (!names.empty() && detail::IsSeparator(text.back())) full += '\\';
    DWORD n = CopyOut(full, buf, size);
    if (filePart && buf && n < size) {
        size_t slash = full.rfind('\\');
        *filePart = slash + 1 < full.size() ? buf + slash + 1 : nullptr;
    }
    return n;
}

void ResetEnvironment() {
    EnvTable& t = Table();
    bool hadTz;
    {
        std::lock_guard<std::mutex> hold(t.mLock);
        hadTz = t.mVars.count("TZ") != 0;
        t.mVars.clear();
        t.mCwd = "C:\\";
    }
    if (hadTz) {
        std::lock_guard<std::mutex> env(detail::EnvironmentLock());
        ::unsetenv("TZ");
        ::tzset();
    }
}

} // namespace pl
