// The drive mapping: target root, Win32 path text to Linux path, and the
// volume queries.
//
// Resolution first tries the path exactly as written (one stat: the common
// case, since the engine mostly names files as they were created); only when
// that fails does it walk the names and scan each folder for a match that
// ignores ASCII case. ".." is applied to the text before anything touches
// the disk, so it can never leave a drive's folder. The root is a string
// under its own mutex; an explicit SetTargetRoot wins, otherwise QXRT_ROOT is
// consulted at each resolution (a test's temporary root then takes effect
// without a call), falling back to "var/target".

#include "platform/drives.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/fileshared.h"
#include "platform/threads.h"

namespace pl {

namespace {

std::mutex gRootLock;
std::string* gExplicitRoot = nullptr; // set by SetTargetRoot; never freed while used

constexpr const char* kDefaultRoot = "var/target";

std::string StripTrailingSlashes(std::string s) {
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

// The Linux folder of a drive letter: the upper-case folder, else the
// lower-case one; empty when neither exists.
std::string DriveFolder(const std::string& root, char drive) {
    std::string d = root + "/" + drive;
    struct stat st;
    if (::stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return d;
    d.back() = char(drive - 'A' + 'a');
    if (::stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return d;
    return {};
}

bool IsForbiddenChar(unsigned char c, bool wildcards) {
    if (c < 32) return true;
    switch (c) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '|':
        return true;
    case '?':
    case '*':
        return !wildcards;
    default:
        return false;
    }
}

// Checks and trims one name as the kernel does (trailing spaces and dots
// dropped); false with the error for a name that cannot exist.
DWORD CheckName(std::string& name, bool wildcards) {
    if (!wildcards)
        while (!name.empty() && (name.back() == ' ' || name.back() == '.'))
            name.pop_back();
    if (name.empty()) return ERROR_INVALID_NAME;
    if (name.size() > 255) return ERROR_FILENAME_EXCED_RANGE;
    for (unsigned char c : name)
        if (IsForbiddenChar(c, wildcards)) return ERROR_INVALID_NAME;
    if (IsReservedDeviceName(name.data(), name.size())) return ERROR_INVALID_NAME;
    return ERROR_SUCCESS;
}

// Names of scanned folders by their upper-cased form, so that a name
// written in another case is found without a scan each time. An entry is
// only a hint: a hit is checked with a stat of the name it gives, and a miss
// rescans the folder, so a stale entry never hides or invents a file.
struct NameCache {
    std::mutex mLock;
    std::unordered_map<std::string, std::unordered_map<std::string, std::string>> mFolders;
};
constexpr size_t kCachedFolders = 256;

NameCache& Names() {
    static NameCache* cache = new NameCache; // never destroyed: callers may run during exit
    return *cache;
}

std::string Upper(const std::string& s) {
    std::string u(s);
    for (char& c : u)
        c = detail::AsciiUpper(c);
    return u;
}

// The cached spelling of a name in a folder, without touching the disk.
bool CachedName(const std::string& folder, const std::string& name, std::string* out) {
    NameCache& cache = Names();
    std::lock_guard<std::mutex> hold(cache.mLock);
    auto f = cache.mFolders.find(folder);
    if (f == cache.mFolders.end()) return false;
    auto n = f->second.find(Upper(name));
    if (n == f->second.end()) return false;
    *out = n->second;
    return true;
}

// Finds a name in a folder ignoring case; false when none matches.
bool FindNoCase(const std::string& folder, const std::string& name, std::string* found) {
    NameCache& cache = Names();
    const std::string key = Upper(name);
    std::string hint;
    {
        std::lock_guard<std::mutex> hold(cache.mLock);
        auto f = cache.mFolders.find(folder);
        if (f != cache.mFolders.end()) {
            auto n = f->second.find(key);
            if (n != f->second.end()) hint = n->second;
        }
    }
    struct stat st;
    if (!hint.empty() && ::stat((folder + "/" + hint).c_str(), &st) == 0) {
        *found = hint;
        return true;
    }
    DIR* d = ::opendir(folder.c_str());
    if (!d) return false;
    std::unordered_map<std::string, std::string> names;
    while (struct dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
        names.emplace(Upper(e->d_name), e->d_name); // the first of names differing only in case wins
    }
    ::closedir(d);
    auto n = names.find(key);
    bool ok = n != names.end();
    if (ok) *found = n->second;
    std::lock_guard<std::mutex> hold(cache.mLock);
    if (cache.mFolders.size() >= kCachedFolders) cache.mFolders.clear();
    cache.mFolders[folder] = std::move(names);
    return ok;
}

} // namespace

void SetTargetRoot(const char* dir) {
    std::lock_guard<std::mutex> hold(gRootLock);
    if (!dir) {
        delete gExplicitRoot;
        gExplicitRoot = nullptr;
        return;
    }
    if (!gExplicitRoot) gExplicitRoot = new std::string;
    *gExplicitRoot = StripTrailingSlashes(dir);
}

std::string GetTargetRoot() {
    std::lock_guard<std::mutex> hold(gRootLock);
    if (gExplicitRoot) return *gExplicitRoot;
    const char* env = std::getenv("QXRT_ROOT");
    return StripTrailingSlashes(env && *env ? env : kDefaultRoot);
}

bool IsReservedDeviceName(const char* name, size_t len) {
    // The device is named by the part before the first dot, trailing spaces
    // ignored ("nul.txt" and "CON " are devices too).
    size_t base = 0;
    while (base < len && name[base] != '.')
        base++;
    while (base > 0 && name[base - 1] == ' ')
        base--;
    auto is = [&](const char* dev) { return detail::EqualNoCase(name, base, dev, std::strlen(dev)); };
    if (is("CON") || is("PRN") || is("AUX") || is("NUL")) return true;
    if (base == 4 && (detail::EqualNoCase(name, 3, "COM", 3) || detail::EqualNoCase(name, 3, "LPT", 3)))
        return name[3] >= '1' && name[3] <= '9';
    return false;
}

DWORD ResolveDrivePath(const char* path, ResolvedPath* out, unsigned options) {
    if (!path || !*path) return ERROR_PATH_NOT_FOUND;
    size_t len = std::strlen(path);
    if (len > MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;
    const bool wildLeaf = (options & kResolveWildcardLeaf) != 0;

    // Where the text starts: drive letter, rooted, or relative.
    std::vector<std::string> names;
    char drive;
    const char* rest = path;
    const bool needCwd = !(path[0] && path[1] == ':' && detail::IsSeparator(path[2]));
    std::string cwd = needCwd ? detail::CurrentDirectoryText() : std::string(); // "X:\..." when needed
    auto takeCwdNames = [&]() {
        size_t i = 3;
        while (i < cwd.size()) {
            size_t j = cwd.find('\\', i);
            if (j == std::string::npos) j = cwd.size();
            if (j > i) names.emplace_back(cwd, i, j - i);
            i = j + 1;
        }
    };
    if (detail::IsSeparator(path[0]) && detail::IsSeparator(path[1])) return ERROR_BAD_NETPATH;
    if (path[0] && path[1] == ':') {
        char c = detail::AsciiUpper(path[0]);
        if (c < 'A' || c > 'Z') return ERROR_INVALID_NAME;
        drive = c;
        rest = path + 2;
        if (!detail::IsSeparator(*rest) && drive == cwd[0]) takeCwdNames();
    } else {
        drive = cwd[0];
        if (!detail::IsSeparator(*rest)) takeCwdNames();
    }

    // Split, apply "." and "..", check every name.
    for (const char* p = rest; *p;) {
        while (detail::IsSeparator(*p))
            p++;
        const char* e = p;
        while (*e && !detail::IsSeparator(*e))
            e++;
        if (e == p) break;
        std::string name(p, size_t(e - p));
        p = e;
        if (name == ".") continue;
        if (name == "..") {
            if (!names.empty()) names.pop_back(); // a drive root's parent is the root itself
            continue;
        }
        bool leaf = true;
        for (const char* q = p; *q; q++)
            if (!detail::IsSeparator(*q)) {
                leaf = false;
                break;
            }
        if (DWORD err = CheckName(name, wildLeaf && leaf)) return err;
        names.push_back(std::move(name));
    }

    size_t textLen = 3; // "X:\"
    for (size_t i = 0; i < names.size(); i++)
        textLen += names[i].size() + (i ? 1 : 0);
    if (textLen > MAX_PATH) return ERROR_FILENAME_EXCED_RANGE;

    if (drive == 'C' && names.size() == 3 && !wildLeaf &&
        detail::EqualNoCase(names[0].data(), names[0].size(), "kq-rt", 5) &&
        detail::EqualNoCase(names[1].data(), names[1].size(), "system", 6) &&
        detail::EqualNoCase(names[2].data(), names[2].size(), "qxengine.exe", 12)) {
        char exe[4096];
        ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n > 0) {
            exe[n] = 0;
            out->drive = drive;
            out->isDriveRoot = false;
            out->leaf = names[2];
            out->canonical = "C:\\" + names[0] + "\\" + names[1] + "\\" + names[2];
            out->host = exe;
            out->exists = ::stat(exe, &out->st) == 0;
            out->st.st_mode &= ~mode_t(0222);
            out->parentExists = true;
            out->isProgramFile = true;
            return ERROR_SUCCESS;
        }
    }

    // The drive's folder as usually spelled; the first stat below proves it,
    // else DriveFolder looks for it.
    const std::string root = GetTargetRoot();
    std::string folder = root + "/" + drive;

    out->drive = drive;
    out->isDriveRoot = names.empty();
    out->leaf = names.empty() ? std::string() : names.back();
    out->canonical.assign(1, drive);
    out->canonical += ":\\";
    if (names.empty()) {
        out->host = DriveFolder(root, drive);
        if (out->host.empty()) return ERROR_PATH_NOT_FOUND;
        ::stat(out->host.c_str(), &out->st);
        out->exists = out->parentExists = true;
        return ERROR_SUCCESS;
    }

    // Fast path: the names exist exactly as written.
    size_t walk = wildLeaf ? names.size() - 1 : names.size();
    std::string host = folder;
    for (size_t i = 0; i < walk; i++)
        host += "/" + names[i];
    struct stat st;
    if (walk > 0 && ::stat(host.c_str(), &st) == 0) {
        for (size_t i = 0; i < names.size(); i++)
            out->canonical += (i ? "\\" : "") + names[i];
        if (wildLeaf) {
            out->host = host + "/" + names.back();
            out->exists = false;
            out->parentExists = S_ISDIR(st.st_mode);
        } else {
            out->host = host;
            out->st = st;
            out->exists = out->parentExists = true;
        }
        return ERROR_SUCCESS;
    }
    folder = DriveFolder(root, drive);
    if (folder.empty()) return ERROR_PATH_NOT_FOUND;

    // Second try: the spellings the name cache remembers, checked with one
    // stat of the whole path.
    if (!wildLeaf) {
        std::string hinted = folder, spelled, known;
        bool any = false;
        for (size_t i = 0; i < names.size(); i++) {
            const std::string* n = &names[i];
            if (CachedName(hinted, names[i], &known)) {
                n = &known;
                any = true;
            }
            hinted += "/" + *n;
            spelled += (i ? "\\" : "") + *n;
        }
        if (any && ::stat(hinted.c_str(), &st) == 0) {
            out->host = hinted;
            out->st = st;
            out->canonical += spelled;
            out->exists = out->parentExists = true;
            return ERROR_SUCCESS;
        }
    }

    // Slow path: name by name, ignoring case where the exact name is absent.
    host = folder;
    out->exists = false;
    out->parentExists = false;
    bool parentOk = true;
    for (size_t i = 0; i < names.size(); i++) {
        const bool last = i + 1 == names.size();
        std::string name = names[i];
        if (parentOk && last && wildLeaf) {
            out->parentExists = ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        } else if (parentOk) {
            std::string found;
            int err = ::stat((host + "/" + name).c_str(), &st) == 0 ? 0 : errno;
            if (err == 0) {
                if (last) out->exists = out->parentExists = true;
            } else if (err == ENOENT && FindNoCase(host, name, &found)) {
                name = found;
                if (last) out->exists = out->parentExists = ::stat((host + "/" + name).c_str(), &st) == 0;
            } else if (err == ENOENT && last) {
                out->parentExists = true; // a new name in an existing folder
            } else {
                parentOk = false; // a missing folder, or a file where a folder should be
            }
        }
        host += "/" + name;
        out->canonical += (i ? "\\" : "") + name;
    }
    if (out->exists) out->st = st;
    out->host = host;
    return ERROR_SUCCESS;
}

DWORD GetLogicalDrives() {
    std::string root = GetTargetRoot();
    DWORD mask = 0;
    DIR* d = ::opendir(root.c_str());
    if (!d) return 0;
    while (struct dirent* e = ::readdir(d)) {
        if (e->d_name[0] == 0 || e->d_name[1] != 0) continue;
        char c = detail::AsciiUpper(e->d_name[0]);
        if (c < 'A' || c > 'Z') continue;
        struct stat st;
        if (::stat((root + "/" + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) mask |= 1u << (c - 'A');
    }
    ::closedir(d);
    return mask;
}

namespace {

// The drive letter a root text names (null: the current drive); 0 when the
// text names no drive.
char DriveOfRootText(LPCSTR root) {
    if (!root) return detail::CurrentDirectoryText()[0];
    char c = detail::AsciiUpper(root[0]);
    if (c >= 'A' && c <= 'Z' && root[1] == ':') return c;
    if (detail::IsSeparator(root[0]) && !detail::IsSeparator(root[1])) return detail::CurrentDirectoryText()[0];
    return 0;
}

bool DriveStatvfs(LPCSTR root, struct statvfs* vfs) {
    char drive = DriveOfRootText(root);
    if (!drive) {
        SetLastError(root && detail::IsSeparator(root[0]) ? ERROR_BAD_NETPATH : ERROR_INVALID_NAME);
        return false;
    }
    std::string folder = DriveFolder(GetTargetRoot(), drive);
    if (folder.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    if (::statvfs(folder.c_str(), vfs) != 0) {
        SetLastError(detail::Win32ErrorFromErrno(errno));
        return false;
    }
    return true;
}

DWORD Saturate(uint64_t v) {
    return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : DWORD(v);
}

} // namespace

UINT GetDriveTypeA(LPCSTR root) {
    char drive = DriveOfRootText(root);
    if (!drive) return DRIVE_NO_ROOT_DIR;
    return DriveFolder(GetTargetRoot(), drive).empty() ? DRIVE_NO_ROOT_DIR : DRIVE_FIXED;
}

BOOL GetDiskFreeSpaceA(LPCSTR root, DWORD* sectorsPerCluster, DWORD* bytesPerSector, DWORD* freeClusters,
                       DWORD* totalClusters) {
    struct statvfs vfs;
    if (!DriveStatvfs(root, &vfs)) return FALSE;
    uint64_t cluster = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    if (cluster < 512) cluster = 512;
    if (sectorsPerCluster) *sectorsPerCluster = DWORD(cluster / 512);
    if (bytesPerSector) *bytesPerSector = 512;
    uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    if (freeClusters) *freeClusters = Saturate(uint64_t(vfs.f_bavail) * unit / cluster);
    if (totalClusters) *totalClusters = Saturate(uint64_t(vfs.f_blocks) * unit / cluster);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL GetDiskFreeSpaceExA(LPCSTR root, ULARGE_INTEGER* freeToCaller, ULARGE_INTEGER* total, ULARGE_INTEGER* free) {
    struct statvfs vfs;
    if (!DriveStatvfs(root, &vfs)) return FALSE;
    uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
    if (freeToCaller) freeToCaller->QuadPart = uint64_t(vfs.f_bavail) * unit;
    if (total) total->QuadPart = uint64_t(vfs.f_blocks) * unit;
    if (free) free->QuadPart = uint64_t(vfs.f_bfree) * unit;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

} // namespace pl
