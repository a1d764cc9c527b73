// Whole-file saves beside the file saved (savebeside.h). Calls the kernel
// stand-in's file calls only. One lock (gHeldLock, a leaf) guards the list
// of temporary files this process holds; it is held from a temporary
// file's creation to its entry in the list, and from a leftover's check to
// its removal, so that no save's file is ever taken for a leftover.
#include "mgsource/files/savebeside.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "platform/files.h"
#include "platform/sysinfo.h"
#include "platform/threads.h"

namespace {

constexpr const char* kPrefix = "~QX";
constexpr size_t kLeafLength = 3 + 8 + 8 + 4; // "~QX", process, random, ".tmp"
// A random name is taken only by chance or by someone who guesses: a few
// attempts, then the save falls back as its caller decides.
constexpr int kAttempts = 16;
constexpr size_t kCopyChunk = 64 * 1024;

std::mutex gHeldLock;
std::vector<std::string>* gHeld = nullptr; // drive texts of this process's temporary files

bool IsHeld(const std::string& temp) {
    return gHeld && std::find(gHeld->begin(), gHeld->end(), temp) != gHeld->end();
}

void Forget(const std::string& temp) {
    if (!gHeld) return;
    auto it = std::find(gHeld->begin(), gHeld->end(), temp);
    if (it != gHeld->end()) gHeld->erase(it);
}

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// The folder part of a drive text, with its final separator.
std::string FolderOf(const std::string& path) {
    const size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

// Copies the temporary file's bytes over the target in place, then puts
// the target on the disk.
bool CopyInPlace(const std::string& temp, const std::string& target) {
    pl::HANDLE from = pl::CreateFileA(temp.c_str(), pl::GENERIC_READ, pl::FILE_SHARE_READ | pl::FILE_SHARE_WRITE,
                                      nullptr, pl::OPEN_EXISTING, pl::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (from == pl::INVALID_HANDLE_VALUE) return false;
    pl::HANDLE to = pl::CreateFileA(target.c_str(), pl::GENERIC_WRITE, pl::FILE_SHARE_READ | pl::FILE_SHARE_WRITE,
                                    nullptr, pl::OPEN_EXISTING, pl::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (to == pl::INVALID_HANDLE_VALUE) {
        const pl::DWORD err = pl::GetLastError();
        pl::CloseHandle(from);
        pl::SetLastError(err);
        return false;
    }
    std::vector<char> buf;
    bool ok = true;
    try {
        buf.resize(kCopyChunk);
    } catch (const std::bad_alloc&) {
        pl::SetLastError(pl::ERROR_NOT_ENOUGH_MEMORY);
        ok = false;
    }
    while (ok) {
        pl::DWORD got = 0, put = 0;
        ok = pl::ReadFile(from, buf.data(), pl::DWORD(buf.size()), &got, nullptr) != 0;
        if (!ok || got == 0) break;
        ok = pl::WriteFile(to, buf.data(), got, &put, nullptr) != 0;
        if (ok && put != got) {
            pl::SetLastError(pl::ERROR_DISK_FULL);
            ok = false;
        }
    }
    if (ok) ok = pl::SetEndOfFile(to) != 0 && pl::FlushFileBuffers(to) != 0;
    const pl::DWORD err = pl::GetLastError();
    pl::CloseHandle(to);
    pl::CloseHandle(from);
    pl::SetLastError(err);
    return ok;
}

} // namespace

bool QXIsSaveTempName(const char* leaf) {
    if (!leaf || std::strlen(leaf) != kLeafLength) return false;
    if (leaf[0] != '~' || (leaf[1] | 0x20) != 'q' || (leaf[2] | 0x20) != 'x') return false;
    for (size_t i = 3; i < 19; ++i)
        if (!IsHex(leaf[i])) return false;
    const char* ext = leaf + 19;
    return ext[0] == '.' && (ext[1] | 0x20) == 't' && (ext[2] | 0x20) == 'm' && (ext[3] | 0x20) == 'p';
}

pl::DWORD QXSaveTargetOf(const char* name, QXSaveTarget* out) {
    *out = QXSaveTarget{};
    pl::FinalName fin;
    if (pl::DWORD err = pl::ResolveFinalName(name, &fin)) return err;
    out->path = fin.path;
    out->exists = fin.exists;
    out->severalNames = fin.exists && fin.links > 1;
    out->mode = fin.mode;
    return pl::ERROR_SUCCESS;
}

pl::HANDLE QXCreateSaveTemp(const QXSaveTarget& target, std::string* temp) {
    temp->clear();
    const std::string folder = FolderOf(target.path);
    if (folder.empty() || folder.size() + kLeafLength > pl::MAX_PATH) {
        pl::SetLastError(pl::ERROR_FILENAME_EXCED_RANGE);
        return pl::INVALID_HANDLE_VALUE;
    }
    // The copy is never readable by more than the file it replaces.
    const pl::DWORD mode = target.exists ? ((target.mode & 0777) | 0600) : 0666;
    const unsigned pid = unsigned(pl::CurrentProcessNumber());
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        uInt32 bits = 0;
        if (!pl::GenerateRandomBytes(&bits, sizeof bits)) return pl::INVALID_HANDLE_VALUE;
        char leaf[32];
        std::snprintf(leaf, sizeof leaf, "%s%08X%08X.tmp", kPrefix, pid, unsigned(bits));
        std::string name = folder + leaf;
        std::lock_guard<std::mutex> hold(gHeldLock);
        pl::HANDLE h = pl::CreateNewFileA(name.c_str(), pl::GENERIC_READ | pl::GENERIC_WRITE,
                                          pl::FILE_SHARE_READ | pl::FILE_SHARE_WRITE, mode);
        if (h == pl::INVALID_HANDLE_VALUE) {
            if (pl::GetLastError() == pl::ERROR_FILE_EXISTS) continue; // taken: another name
            return h;
        }
        try {
            if (!gHeld) gHeld = new std::vector<std::string>();
            gHeld->push_back(name);
        } catch (const std::bad_alloc&) {
            // Unlisted, it could be taken for a leftover: not used.
            pl::CloseHandle(h);
            pl::DeleteFileA(name.c_str());
            pl::SetLastError(pl::ERROR_NOT_ENOUGH_MEMORY);
            return pl::INVALID_HANDLE_VALUE;
        }
        *temp = std::move(name);
        return h;
    }
    pl::SetLastError(pl::ERROR_FILE_EXISTS);
    return pl::INVALID_HANDLE_VALUE;
}

bool QXCommitSaveTemp(const std::string& temp, const QXSaveTarget& target) {
    const char* to = target.path.c_str();
    if (target.severalNames) {
        // A rename would give the new file one name and leave the others on
        // the old one: the complete copy, on the disk, goes over it in place.
        if (!CopyInPlace(temp, target.path)) return false;
        QXDropSaveTemp(temp);
    } else {
        bool done = target.exists &&
                    pl::ReplaceFileA(to, temp.c_str(), nullptr, pl::REPLACEFILE_WRITE_THROUGH, nullptr, nullptr);
        if (!done) {
            if (target.exists && pl::GetLastError() != pl::ERROR_FILE_NOT_FOUND) return false;
            // Nothing to replace (or it went meanwhile): the new file takes the name.
            constexpr pl::DWORD kReplace = pl::MOVEFILE_REPLACE_EXISTING | pl::MOVEFILE_WRITE_THROUGH;
            if (!pl::MoveFileExA(temp.c_str(), to, kReplace)) return false;
        }
        QXForgetSaveTemp(temp);
    }
    QXReclaimSaveTemps(target.path);
    pl::SetLastError(pl::ERROR_SUCCESS);
    return true;
}

void QXDropSaveTemp(const std::string& temp) {
    std::lock_guard<std::mutex> hold(gHeldLock);
    if (!IsHeld(temp)) return; // never another's file
    pl::DeleteFileA(temp.c_str());
    Forget(temp);
}

void QXForgetSaveTemp(const std::string& temp) {
    std::lock_guard<std::mutex> hold(gHeldLock);
    Forget(temp);
}

void QXReclaimSaveTemps(const std::string& pathInFolder) {
    const std::string folder = FolderOf(pathInFolder);
    if (folder.empty()) return;
    const std::string pattern = folder + kPrefix + "*.tmp";
    pl::WIN32_FIND_DATAA data;
    pl::HANDLE search = pl::FindFirstFileA(pattern.c_str(), &data);
    if (search == pl::INVALID_HANDLE_VALUE) return;
    const unsigned me = unsigned(pl::CurrentProcessNumber());
    std::vector<std::string> names;
    do {
        if (!(data.dwFileAttributes & pl::FILE_ATTRIBUTE_DIRECTORY) && QXIsSaveTempName(data.cFileName))
            names.emplace_back(data.cFileName);
    } while (pl::FindNextFileA(search, &data));
    pl::FindClose(search);
    for (const std::string& leaf : names) {
        char pidText[9] = {};
        std::memcpy(pidText, leaf.data() + 3, 8);
        const unsigned pid = unsigned(std::strtoul(pidText, nullptr, 16));
        const std::string name = folder + leaf;
        std::lock_guard<std::mutex> hold(gHeldLock);
        const bool left = pid == me ? !IsHeld(name) : pl::ProcessIsGone(pid) != 0;
        if (left && pl::DeleteFileA(name.c_str()))
            DPrintf("A temporary file a save left was removed: %s", name.c_str());
    }
}
