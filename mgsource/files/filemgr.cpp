// The file manager, first half: operating-system text of paths and the name
// check, the error maps, open files (open to close), file information and
// access rights, move, copy, remove and new folders.
//
// Calls the path manager for paths, the kernel stand-in (platform/files.h,
// drives.h, environ.h) for every file operation, the memory manager and the
// debug reports. Keeps no per-file state: a File is the kernel's handle. The
// one lock is the file-manager mutex, which guards the reading of the
// process's permission mask; the listings, volumes, extension tables and
// folder paths are in fmlist.cpp.

#include "mgsource/files/filemgr.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/files/savebeside.h"
#include "mgsource/memory/memory.h"
#include "mgsource/text/support.h"
#include "mgsource/threads/thread.h"
#include "platform/clock.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "platform/files.h"
#include "platform/threads.h"

namespace {

// A text of 260 bytes is the longest FPathToOSPath builds. The zero byte is not counted, so a
// caller's buffer has to hold kMaxOSPath + 1 bytes.
constexpr int32 kMaxOSPath = 260;
constexpr uInt32 kUnknownType = FourCC("????");
constexpr uInt32 kCreatorQRVX = FourCC("QRVX");
// The distance from the origin of Windows file times (1601) to 1970, in their unit of 100 ns.
constexpr int64 kFileTimeTo1970 = 116444736000000000LL;

// Exists from a successful FMInit until FMFiniMutex. FGetDefPerm acquires it, so that function
// belongs between the two.
ThMutex gFMMutex = nullptr;
bool gFMInited = false;

pl::HANDLE H(File f) {
    return reinterpret_cast<pl::HANDLE>(f);
}

bool AbsOrUNC(Path p) {
    return FIsAbsPath(p) != 0;
}

// The OS text of a path, or 1.
MgErr OSText(Path p, char* buf) {
    return FPathToOSPath(p, buf, 0);
}

// The high half is widened before the shift, since shifting a 32-bit value by 32 bits is
// undefined.
uInt32 FileTimeValue(const pl::FILETIME& ft) {
    return FSecs1904FromFileTime((uInt64(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

// The reverse of FileTimeValue: the first cast keeps the low 32 bits, the shift brings down the
// high ones.
pl::FILETIME FileTimeOf(uInt32 secs) {
    uInt64 v = FFileTimeFromSecs1904(secs);
    return pl::FILETIME{pl::DWORD(v), pl::DWORD(v >> 32)};
}

// Compares the whole name without regard to case. "nul" and "com1" are reserved, while "com10" is
// not, because its length is 5 and the device test wants exactly 4.
bool IsReserved(const uChar* s, int32 n) {
    auto eq = [&](const char* word) {
        int32 k = int32(std::strlen(word));
        if (k != n) return false;
        for (int32 i = 0; i < n; i++)
            if (QxToUpper(s[i]) != uChar(word[i])) return false;
        return true;
    };
    if (eq("AUX") || eq("CLOCK$") || eq("CON") || eq("NUL") || eq("PRN")) return true;
    if (n == 4 && s[3] >= '0' && s[3] <= '9') {
        uChar a = QxToUpper(s[0]), b = QxToUpper(s[1]), c = QxToUpper(s[2]);
        return (a == 'C' && b == 'O' && c == 'M') || (a == 'L' && b == 'P' && c == 'T');
    }
    return false;
}

// A mode other than the two named gets write access alone. The callers have checked the range
// before, so a stray number does not arrive here.
pl::DWORD AccessOf(int32 openMode) {
    switch (openMode) {
    case kFMOpenReadWrite:
        return pl::GENERIC_READ | pl::GENERIC_WRITE;
    case kFMOpenRead:
        return pl::GENERIC_READ;
    default:
        return pl::GENERIC_WRITE;
    }
}

// Turns what others are denied into what they are still allowed, which is how the kernel wants it:
// denying writers leaves FILE_SHARE_READ, and denying both leaves 0.
pl::DWORD ShareOf(int32 denyMode) {
    switch (denyMode) {
    case kFMDenyReadWrite:
        return 0;
    case kFMDenyWrite:
        return pl::FILE_SHARE_READ;
    default:
        return pl::FILE_SHARE_READ | pl::FILE_SHARE_WRITE;
    }
}

// The path's last component as a short string (empty for none).
void LastName(Path p, uChar* name) {
    // The error code can be dropped because FNewDir refuses an empty name.
    if (FNamePtr(p, name) != kMgErrNone) name[0] = 0;
}

// Both the size of the copy buffer and the length of each read in StubFileCopy, so a read cannot
// overrun the buffer.
constexpr pl::DWORD kCopyChunk = 128;

// A failed close is reported but does not change the outcome of the copy. Closing may overwrite
// the last error, so callers that still need that code save it first and set it again afterwards.
void CloseCopyHandle(pl::HANDLE h) {
    if (h != pl::INVALID_HANDLE_VALUE && !pl::CloseHandle(h))
        DPrintf("FileCopy: close failed (%ld)", long(pl::GetLastError()));
}

} // namespace

// ---- Times ----

uInt32 FSecs1904FromFileTime(uInt64 fileTime) {
    // Zero stands for "no time" and stays zero instead of being clamped as a very early date.
    if (fileTime == 0) return 0;
    // Signed arithmetic lets dates before 1970 come out negative. A file time of
    // 116444736010000000 is 10000000 ticks past 1970, so unix is 1 and the result is
    // kSecs1904To1970 + 1.
    int64 unix = (int64(fileTime) - kFileTimeTo1970) / 10000000;
    int64 secs = unix + kSecs1904To1970;
    // Dates outside the 32-bit range stick to its nearer end; a plain cast would wrap them round
    // to an unrelated date.
    if (secs < 0) return 0;
    if (secs > int64(0xFFFFFFFF)) return 0xFFFFFFFF;
    return uInt32(secs);
}

uInt64 FFileTimeFromSecs1904(uInt32 secs) {
    // Computed in 64 bits, as the number of ticks far exceeds 32. Fractions of a second were
    // dropped on the way in, so a file time that goes through both functions comes back rounded to
    // whole seconds.
    int64 v = (int64(secs) - kSecs1904To1970) * 10000000 + kFileTimeTo1970;
    return v < 0 ? 0 : uInt64(v);
}

// ---- Start and stop ----

MgErr FMInit() {
    // Calls are not counted: however often this ran, a single FMFiniMutex undoes it.
    if (gFMInited) return kMgErrNone;
    // Makes a critical device error, such as a drive without a medium, come back as an error code
    // instead of a system dialog that holds up the process.
    pl::SetErrorMode(pl::SEM_FAILCRITICALERRORS);
    if (MgErr err = ThMutexCreate(&gFMMutex, "FileManager")) return err;
    // Set only once the mutex exists, so a failed start can be tried again.
    gFMInited = true;
    return kMgErrNone;
}

// FMFini is in fmlist.cpp: it also frees the extension tables.
void FMFiniMutex() {
    // Pointer and flag are reset together, so a later FMInit creates a new mutex instead of
    // returning early.
    ThMutexDestroy(gFMMutex);
    gFMMutex = nullptr;
    gFMInited = false;
}

// ---- Names and OS text ----

int32 MBCharNext(const uChar*, int32 index, int32) {
    // Treats each byte as one character. The scan in FNameIsValid steps by this result, so it has
    // to be greater than index or that loop would not end.
    return index + 1;
}

// Returns a set of flags, with 0 for an acceptable name. A null or empty name also gives 0, so
// callers that need a name test for emptiness themselves. Each bad character is appended to the
// text already in badChars, repeats included, so the caller needs room for that text, up to 255
// more characters and the zero byte. "a?b." sets kNameBadChars and kNameTrailingDot and appends
// "?".
int32 FNameIsValid(ConstPStr name, CStr badChars) {
    if (!name) return 0;
    int32 n = name[0];
    const uChar* s = name + 1;
    int32 flags = 0;
    // Windows drops a trailing dot, so such a name would end up meaning a different file.
    if (n > 0 && s[n - 1] == '.') flags |= kNameTrailingDot;
    size_t badLen = badChars ? std::strlen(badChars) : 0;
    for (int32 i = 0; i < n; i = MBCharNext(s, i, 0)) {
        // strchr also finds the terminating zero of its list, so the second test keeps a zero byte
        // in the name from counting as a bad character.
        if (std::strchr(":\"<>|*?/\\", s[i]) && s[i]) {
            flags |= kNameBadChars;
            if (badChars) {
                badChars[badLen++] = char(s[i]);
                badChars[badLen] = 0;
            }
        }
    }
    if (IsReserved(s, n)) flags |= kNameReserved;
    return flags;
}

// Joins the components with backslashes: "C", "dir" and "a.txt" give "C:\dir\a.txt". On failure
// buf is left as an empty string. The flag has no effect.
MgErr FPathToOSPath(Path path, char* buf, int32 flag) {
    (void)flag;
    if (!buf) return kMgErrArg;
    buf[0] = 0;
    int32 type = 0;
    // The depth is tested before component 0 is read, so the empty path, which has no components,
    // is refused here.
    if (!AbsOrUNC(path) || FGetPathType(path, &type) != kMgErrNone || FDepth(path) < 1) return kMgErrArg;
    uChar comp[256];
    FPathComponent(path, 0, comp);
    if (type == kPathAbsolute) {
        // Components are length-prefixed strings: the first byte must be 1 and the one after it a
        // letter, so a volume is exactly one drive letter.
        if (comp[0] != 1 || !((comp[1] >= 'a' && comp[1] <= 'z') || (comp[1] >= 'A' && comp[1] <= 'Z')))
            return kMgErrArg;
    }
    int32 len = comp[0];
    std::memcpy(buf, comp + 1, comp[0]);
    if (type == kPathAbsolute) buf[len++] = ':';
    int32 depth = FDepth(path);
    // To Windows "C:" alone means the current folder of that drive; only "C:\" is its root. Deeper
    // paths get their backslash in the loop. FExists recognises a root by this ending.
    if (depth == 1 && type == kPathAbsolute) buf[len++] = '\\';
    for (int32 i = 1; i < depth; i++) {
        FPathComponent(path, i, comp);
        // An empty (up-level) name or one that fails the check names no file.
        if (comp[0] == 0 || FNameIsValid(comp, nullptr) != 0) {
            buf[0] = 0;
            return kMgErrArg;
        }
        // The 1 is the separator. With len at 250, a name of 9 bytes gives 260 and fits, while one
        // of 10 gives 261 and is refused.
        if (len + 1 + comp[0] > kMaxOSPath) {
            // Too long for the kernel: refused here, with a definite code.
            buf[0] = 0;
            return kMgErrArg;
        }
        buf[len++] = '\\';
        std::memcpy(buf + len, comp + 1, comp[0]);
        len += comp[0];
    }
    buf[len] = 0;
    return kMgErrNone;
}

// ---- Error maps ----

MgErr FErrFromOS() {
    // Reads the thread's last error, so it has to run before another call can change that code.
    // Whatever is not listed, 0 included, becomes kMgErrIO, so a caller on a failure path can
    // return the result without risk of reporting success.
    switch (pl::GetLastError()) {
    case 2:
    case 3:
    case 267:
        return kMgErrNotFound;
    case 5:
    case 32:
    case 33:
        return kMgErrNoPerm;
    case 8:
        return kMgErrMemFull;
    case 80:
    case 183:
        return kMgErrExists;
    case 87:
    case 123:
    case 158:
        return kMgErrArg;
    default:
        return kMgErrIO;
    }
}

// Unlike FErrFromOS, this can return kMgErrNone, when errno is 0. The flag matters for case 2
// alone, where it selects an argument error instead of "not found".
MgErr FErrFromErrno(int32 flag) {
    switch (errno) {
    case 0:
        return kMgErrNone;
    case 2:
        return flag ? kMgErrArg : kMgErrNotFound;
    case 9:
    case 22:
        return kMgErrArg;
    case 12:
        return kMgErrMemFull;
    case 13:
        return kMgErrNoPerm;
    case 17:
        return kMgErrExists;
    case 23:
    case 24:
        return kMgErrTooManyFiles;
    case 28:
        return 9;
    case 29:
        return kMgErrEOF;
    default:
        return kMgErrIO;
    }
}

MgErr FUnsupported() {
    return kMgErrNotSupported;
}

// ---- Open files ----

MgErr FOpenOrCreate(File* out, Path path, int32 permissions, int32 openMode, int32 denyMode, PStr group, int32 replace,
                    uInt32 creator, uInt32 type) {
    (void)permissions;
    (void)group;
    (void)creator;
    (void)type;
    if (!out) return kMgErrArg;
    *out = nullptr;
    // One mode fewer than FMOpen accepts: emptying an existing file is chosen through replace
    // here, not through openMode.
    if (openMode < 0 || openMode > 2 || denyMode < 0 || denyMode > 2) return kMgErrArg;
    // Depth 1 is a volume alone, which cannot be created as a file.
    if (!AbsOrUNC(path) || FDepth(path) < 2) return kMgErrArg;
    char os[kMaxOSPath + 1];
    if (OSText(path, os)) return kMgErrArg;
    // The kernel checks for an existing file and creates the new one in a single step. With
    // replace an existing file is emptied; without it the call fails and the file keeps its
    // contents.
    pl::HANDLE h = pl::CreateFileA(os, AccessOf(openMode), ShareOf(denyMode), nullptr,
                                   replace ? pl::CREATE_ALWAYS : pl::CREATE_NEW, pl::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == pl::INVALID_HANDLE_VALUE) return FErrFromOS();
    *out = reinterpret_cast<File>(h);
    return kMgErrNone;
}

// First half of a save that leaves the old file alone until the new one is written: the caller
// writes through out, then hands temp to FReplaceWith, or to FRemove to give up. Both outputs are
// set only on success, and then the caller has to close the file and destroy the path.
MgErr FCreateBeside(Path path, File* out, Path* temp) {
    if (!out || !temp) return kMgErrArg;
    *out = nullptr;
    *temp = nullptr;
    if (!AbsOrUNC(path) || FDepth(path) < 2) return kMgErrArg;
    char os[kMaxOSPath + 1];
    if (OSText(path, os)) return kMgErrArg;
    QXSaveTarget target;
    if (pl::DWORD err = QXSaveTargetOf(os, &target)) {
        // QXSaveTargetOf returns its code as a value; it is stored as the last error because that
        // is where FErrFromOS looks.
        pl::SetLastError(err);
        return FErrFromOS();
    }
    std::string text;
    pl::HANDLE h = QXCreateSaveTemp(target, &text);
    if (h == pl::INVALID_HANDLE_VALUE) {
        const pl::DWORD err = pl::GetLastError();
        // No name fits beside the file: it is written in place; every name
        // tried taken: as a folder that takes no new file.
        if (err == pl::ERROR_FILENAME_EXCED_RANGE) return kMgErrArg;
        if (err == pl::ERROR_FILE_EXISTS) return kMgErrNoPerm;
        return FErrFromOS();
    }
    Path made = nullptr;
    MgErr err = FTextToPath(reinterpret_cast<const uChar*>(text.data()), int32(text.size()), &made);
    // The caller receives neither output on this route, so the open handle, the file on disk and
    // any path already made are all given up here.
    if (err) {
        pl::CloseHandle(h);
        QXDropSaveTemp(text);
        if (made) FDestroyPath(&made);
        return err;
    }
    *out = reinterpret_cast<File>(h);
    *temp = made;
    return kMgErrNone;
}

// Second half of the save begun by FCreateBeside. The target is worked out again from path, so
// path has to be the same one that was given there.
MgErr FReplaceWith(Path temp, Path path) {
    char from[kMaxOSPath + 1], to[kMaxOSPath + 1];
    if (!AbsOrUNC(temp) || !AbsOrUNC(path) || OSText(temp, from) || OSText(path, to)) return kMgErrArg;
    QXSaveTarget target;
    if (pl::DWORD err = QXSaveTargetOf(to, &target)) {
        pl::SetLastError(err);
        return FErrFromOS();
    }
    return QXCommitSaveTemp(from, target) ? kMgErrNone : FErrFromOS();
}

extern "C" {

// Opens existing files only; neither disposition creates one. Every failure after the first check
// leaves a null file in out.
MgErr FMOpen(File* out, Path path, int32 openMode, int32 denyMode) {
    if (!out) return kMgErrArg;
    *out = nullptr;
    if (!AbsOrUNC(path) || denyMode < 0 || denyMode > 2 || openMode < 0 || openMode > 3) return kMgErrArg;
    // Depth 0, the empty path, is refused by the same test.
    if (FDepth(path) < 2) return kMgErrArg; // a volume alone
    char os[kMaxOSPath + 1];
    if (OSText(path, os)) return kMgErrArg;
    const pl::DWORD disposition = openMode == kFMOpenWriteTruncate ? pl::TRUNCATE_EXISTING : pl::OPEN_EXISTING;
    for (int attempt = 1;; attempt++) {
        pl::HANDLE h = pl::CreateFileA(os, AccessOf(openMode), ShareOf(denyMode), nullptr, disposition,
                                       pl::FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != pl::INVALID_HANDLE_VALUE) {
            *out = reinterpret_cast<File>(h);
            return kMgErrNone;
        }
        // Another open may be about to end: a sharing violation is tried
        // again after 50 ms, three attempts in all.
        if (pl::GetLastError() != pl::ERROR_SHARING_VIOLATION || attempt == 3) return FErrFromOS();
        // Reached after the first and second attempts only, so a file that stays in use holds the
        // calling thread for about 100 ms before the error is returned.
        pl::Sleep(50);
    }
}

// Fails when the file exists, since replace is 0; FCreateAlways passes 1 and empties it instead.
MgErr FCreate(File* out, Path path, int32 permissions, int32 openMode, int32 denyMode, PStr group) {
    return FOpenOrCreate(out, path, permissions, openMode, denyMode, group, 0, 0, 0);
}

MgErr FCreateAlways(File* out, Path path, int32 permissions, int32 openMode, int32 denyMode, PStr group) {
    return FOpenOrCreate(out, path, permissions, openMode, denyMode, group, 1, 0, 0);
}

// The handle is passed by value, so the caller's variable still holds the old number afterwards
// and must not be used again.
MgErr FMClose(File f) {
    if (!f) return kMgErrArg;
    return pl::CloseHandle(H(f)) ? kMgErrNone : FErrFromOS();
}

MgErr FMRead(File f, int32 count, int32* actual, UPtr buf) {
    if (actual) *actual = 0;
    if (!f || count < 0 || (count > 0 && !buf)) return kMgErrArg;
    pl::DWORD done = 0;
    if (!pl::ReadFile(H(f), buf, pl::DWORD(count), &done, nullptr)) return FErrFromOS();
    if (actual) *actual = int32(done);
    // A short read is reported as kMgErrEOF, yet its bytes are valid. Asking for 100 with 30 left
    // fills 30, sets actual to 30 and returns kMgErrEOF, so callers should look at actual before
    // discarding the data.
    return int32(done) < count ? kMgErrEOF : kMgErrNone;
}

MgErr FMWrite(File f, int32 count, int32* actual, ConstUPtr buf) {
    if (actual) *actual = 0;
    if (!f || count < 0) return kMgErrArg;
    // Tested before buf, so writing nothing succeeds even with a null buffer.
    if (count == 0) return kMgErrNone;
    if (!buf) return kMgErrArg;
    pl::DWORD done = 0;
    if (!pl::WriteFile(H(f), buf, pl::DWORD(count), &done, nullptr)) return FErrFromOS();
    if (actual) *actual = int32(done);
    return kMgErrNone;
}

// Keeps the position between 0 and the end of the file. An offset that leads outside moves to the
// nearer end and returns kMgErrEOF, so that code means "moved, but not as far as asked". With size
// 100 and position 90, an offset of 20 gives 110, and the file ends up at 100.
MgErr FMSeek(File f, int32 offset, int32 mode) {
    if (!f) return kMgErrArg;
    if (offset == 0 && mode == kFMFromCurrent) return kMgErrNone;
    pl::DWORD size = pl::GetFileSize(H(f), nullptr);
    // INVALID_FILE_SIZE is also a possible low half of a real size, so the last error has to
    // settle whether the call failed. The pointer calls below need the same double test.
    if (size == pl::INVALID_FILE_SIZE && pl::GetLastError() != pl::ERROR_SUCCESS) return FErrFromOS();
    int64 base;
    if (mode == kFMFromStart) {
        base = 0;
    } else if (mode == kFMFromCurrent) {
        pl::DWORD cur = pl::SetFilePointer(H(f), 0, nullptr, pl::FILE_CURRENT);
        if (cur == pl::INVALID_SET_FILE_POINTER && pl::GetLastError() != pl::ERROR_SUCCESS) return FErrFromOS();
        base = cur;
    } else {
        // Every mode other than start and current counts from the end, so an unknown mode is not
        // refused here.
        base = size;
    }
    int64 target = base + offset;
    MgErr result = kMgErrNone;
    if (target > int64(size)) {
        target = size;
        result = kMgErrEOF;
    } else if (target < 0) {
        target = 0;
        result = kMgErrEOF;
    }
    if (pl::SetFilePointer(H(f), pl::LONG(target), nullptr, pl::FILE_BEGIN) == pl::INVALID_SET_FILE_POINTER &&
        pl::GetLastError() != pl::ERROR_SUCCESS)
        return FErrFromOS();
    return result;
}

MgErr FMTell(File f, int32* position) {
    if (!f || !position) return kMgErrArg;
    // Moving by 0 from the current position returns the position without changing it.
    pl::DWORD cur = pl::SetFilePointer(H(f), 0, nullptr, pl::FILE_CURRENT);
    if (cur == pl::INVALID_SET_FILE_POINTER && pl::GetLastError() != pl::ERROR_SUCCESS) return FErrFromOS();
    *position = int32(cur);
    return kMgErrNone;
}

// A size that does not fit in int32 is reported as 0x7FFFFFFF, so that value means "at least this
// much".
MgErr FGetEOF(File f, int32* size) {
    if (!f || !size) return kMgErrArg;
    pl::DWORD high = 0;
    pl::DWORD low = pl::GetFileSize(H(f), &high);
    if (low == pl::INVALID_FILE_SIZE && pl::GetLastError() != pl::ERROR_SUCCESS) return FErrFromOS();
    *size = high || low > 0x7FFFFFFF ? 0x7FFFFFFF : int32(low);
    return kMgErrNone;
}

// SetEndOfFile cuts or extends at the file pointer, so the pointer is saved, moved to the new size
// and put back. After a cut to 50, a position of 30 is restored, while one of 80 is left at the
// new end, 50.
MgErr FSetEOF(File f, int32 size) {
    if (!f || size < 0) return kMgErrArg;
    pl::DWORD pos = pl::SetFilePointer(H(f), 0, nullptr, pl::FILE_CURRENT);
    if (pos == pl::INVALID_SET_FILE_POINTER && pl::GetLastError() != pl::ERROR_SUCCESS) return FErrFromOS();
    pl::DWORD end = pl::GetFileSize(H(f), nullptr);
    if (end == pl::INVALID_FILE_SIZE && pl::GetLastError() != pl::ERROR_SUCCESS) return FErrFromOS();
    // When the size is already right the file is not touched, and the pointer has not moved
    // either.
    if (end != pl::DWORD(size)) {
        if (pl::SetFilePointer(H(f), size, nullptr, pl::FILE_BEGIN) == pl::INVALID_SET_FILE_POINTER &&
            pl::GetLastError() != pl::ERROR_SUCCESS)
            return FErrFromOS();
        if (!pl::SetEndOfFile(H(f))) return FErrFromOS();
    }
    // Back to the old position when it still lies before the end.
    if (pos < pl::DWORD(size) &&
        pl::SetFilePointer(H(f), pl::LONG(pos), nullptr, pl::FILE_BEGIN) == pl::INVALID_SET_FILE_POINTER &&
        pl::GetLastError() != pl::ERROR_SUCCESS)
        return FErrFromOS();
    return kMgErrNone;
}

MgErr FFlush(File f) {
    if (!f) return kMgErrArg;
    return pl::FlushFileBuffers(H(f)) ? kMgErrNone : FErrFromOS();
}

// Locks or releases count bytes from a position relative to mode. From the current position or the
// end, the start is worked out anew on each call, so an unlock names the locked range only if
// pointer or size has not changed in between; kFMFromStart does not depend on either.
MgErr FLockOrUnlockRange(File f, int32 mode, int32 offset, int32 count, int32 lock) {
    if (!f) return kMgErrArg;
    int64 base;
    if (mode == kFMFromStart) {
        base = 0;
    } else if (mode == kFMFromEnd) {
        pl::DWORD size = pl::GetFileSize(H(f), nullptr);
        if (size == pl::INVALID_FILE_SIZE && pl::GetLastError() != pl::ERROR_SUCCESS) return FErrFromOS();
        base = size;
    } else if (mode == kFMFromCurrent) {
        pl::DWORD cur = pl::SetFilePointer(H(f), 0, nullptr, pl::FILE_CURRENT);
        if (cur == pl::INVALID_SET_FILE_POINTER && pl::GetLastError() != pl::ERROR_SUCCESS) return FErrFromOS();
        base = cur;
    } else {
        // Stricter than FMSeek, which takes an unknown mode as the end.
        return kMgErrArg;
    }
    int64 at = base + offset;
    if (at < 0 || count < 0) return kMgErrArg;
    // The kernel takes the 64-bit start in two halves. The range is not limited to the file's
    // size, so bytes past the end can be locked.
    pl::DWORD lo = pl::DWORD(uInt64(at)), hi = pl::DWORD(uInt64(at) >> 32);
    pl::BOOL ok =
        lock ? pl::LockFile(H(f), lo, hi, pl::DWORD(count), 0) : pl::UnlockFile(H(f), lo, hi, pl::DWORD(count), 0);
    return ok ? kMgErrNone : FErrFromOS();
}

} // extern "C"

MgErr FFlushFile(File f) {
    return FFlush(f);
}

// Reads at a given 64-bit offset instead of the file pointer, so positions beyond the int32 range
// of FMSeek can be reached. A short read gives kMgErrEOF with valid bytes, as in FMRead.
MgErr FMReadAt(File f, int64_t offset, int32 count, int32* actual, UPtr buf) {
    if (actual) *actual = 0;
    if (!f || count < 0 || offset < 0 || (count > 0 && !buf)) return kMgErrArg;
    pl::DWORD done = 0;
    if (!pl::ReadFileAt(H(f), buf, pl::DWORD(count), &done, uint64_t(offset))) return FErrFromOS();
    if (actual) *actual = int32(done);
    return int32(done) < count ? kMgErrEOF : kMgErrNone;
}

MgErr FMWriteAt(File f, int64_t offset, int32 count, int32* actual, ConstUPtr buf, bool move) {
    if (actual) *actual = 0;
    if (!f || count < 0 || offset < 0) return kMgErrArg;
    // Success for an empty write comes after the offset check, so a negative offset is an error
    // even with nothing to write.
    if (count == 0) return kMgErrNone;
    if (!buf) return kMgErrArg;
    pl::DWORD done = 0;
    if (!pl::WriteFileAt(H(f), buf, pl::DWORD(count), &done, uint64_t(offset), move)) return FErrFromOS();
    if (actual) *actual = int32(done);
    return kMgErrNone;
}

// ---- Information ----

MgErr FGetFileModDate(Path path, File f, uInt32* modification, int32* readOnly) {
    if (modification) *modification = 0;
    if (readOnly) *readOnly = 0;
    // An open file takes precedence, and path is then not looked at.
    if (f) {
        pl::BY_HANDLE_FILE_INFORMATION info;
        if (!pl::GetFileInformationByHandle(H(f), &info)) return FErrFromOS();
        if (modification) *modification = FileTimeValue(info.ftLastWriteTime);
        // This is the attribute bit itself, so callers should test for nonzero.
        if (readOnly) *readOnly = int32(info.dwFileAttributes & pl::FILE_ATTRIBUTE_READONLY);
        return kMgErrNone;
    }
    if (!AbsOrUNC(path)) return kMgErrArg;
    // The empty path and a bare volume have no entry to read a date from: success, with both
    // outputs left at 0.
    if (FIsEmptyPath(path) || FDepth(path) == 1) return kMgErrNone;
    char os[kMaxOSPath + 1];
    if (OSText(path, os)) return kMgErrArg;
    pl::WIN32_FIND_DATAA d;
    pl::HANDLE s = pl::FindFirstFileA(os, &d);
    if (s == pl::INVALID_HANDLE_VALUE) return FErrFromOS();
    // One entry is all that is needed. The name check in FPathToOSPath has refused "*" and "?", so
    // the search text cannot match several files.
    pl::FindClose(s);
    if (modification) *modification = FileTimeValue(d.ftLastWriteTime);
    if (readOnly) *readOnly = int32(d.dwFileAttributes & pl::FILE_ATTRIBUTE_READONLY);
    return kMgErrNone;
}

// Handles three cases: the empty path (the set of volumes), a volume's root, and an ordinary file
// or folder. For a folder, size is the number of entries, not bytes. The record is written as the
// work proceeds, so after an error it may be partly filled.
MgErr FGetInfoCore(Path path, FileInfoRecord* info, int32 unused) {
    (void)unused;
    if (!info || !AbsOrUNC(path)) return kMgErrArg;
    info->unused1 = 0;
    info->unused2 = 0;
    info->unused3 = 0;
    info->owner[0] = 0;
    info->group[0] = 0;
    if (FIsEmptyPath(path)) {
        // The set of volumes.
        pl::DWORD drives = pl::GetLogicalDrives();
        int32 n = 0;
        // One bit for each drive letter, starting at A: a mask with bits 2 and 3 set (C and D)
        // counts 2.
        for (int i = 0; i < 26; i++)
            n += (drives >> i) & 1;
        info->type = info->creator = kUnknownType;
        info->permissions = 0;
        info->size = n;
        info->reserved = 0;
        info->cdate = info->mdate = 0;
        info->folder = 1;
        return kMgErrNone;
    }
    char os[kMaxOSPath + 1];
    if (OSText(path, os)) return kMgErrArg;
    Path canon = nullptr;
    // From here on canon belongs to this function, and each way out has to destroy it.
    if (MgErr err = FTextToPath(reinterpret_cast<const uChar*>(os), int32(std::strlen(os)), &canon)) return err;
    MgErr err = kMgErrNone;
    bool root = FDepth(canon) == 1;
    pl::WIN32_FIND_DATAA d{};
    // A root has no directory entry of its own to find. Its d stays zeroed, which is why root is
    // tested again for the folder flag and the dates.
    if (!root) {
        pl::HANDLE s = pl::FindFirstFileA(os, &d);
        if (s == pl::INVALID_HANDLE_VALUE) {
            err = FErrFromOS();
            FDestroyPath(&canon);
            return err;
        }
        pl::FindClose(s);
    }
    bool folder = root || (d.dwFileAttributes & pl::FILE_ATTRIBUTE_DIRECTORY);
    if (!folder) {
        // The type is judged by the path's extension, not by the contents of the file.
        uInt32 type = HasRezExt(canon);
        info->type = type ? type : kUnknownType;
        info->creator = type ? kCreatorQRVX : kUnknownType;
        info->size = d.nFileSizeHigh || d.nFileSizeLow > 0x7FFFFFFF ? 0x7FFFFFFF : int32(d.nFileSizeLow);
    } else {
        info->type = info->creator = kUnknownType;
        // Count the entries; "." and ".." are listed everywhere but at a root.
        char pattern[kMaxOSPath + 8];
        size_t len = std::strlen(os);
        std::memcpy(pattern, os, len);
        // A root's text already ends in a backslash. The longest case is 260 + 1 + 4 bytes, which
        // fits in the 268 of pattern.
        if (len == 0 || pattern[len - 1] != '\\') pattern[len++] = '\\';
        std::memcpy(pattern + len, "*.*", 4);
        int32 n = 0;
        pl::WIN32_FIND_DATAA e;
        pl::HANDLE s = pl::FindFirstFileA(pattern, &e);
        if (s != pl::INVALID_HANDLE_VALUE) {
            do
                n++;
            while (pl::FindNextFileA(s, &e) && n < 0x7FFFFFFF);
            pl::FindClose(s);
            // The first entry came with FindFirstFileA, hence the do loop. Below a root, 5 listed
            // entries mean 3 real ones. If the listing cannot be opened, the size is 0 and no
            // error is returned.
            if (!root) n = n >= 2 ? n - 2 : 0;
        }
        info->size = n;
    }
    info->folder = folder ? 1 : 0;
    uChar owner[256], group[256];
    // An error here is returned only at the end, so the dates are still filled in and canon is
    // destroyed.
    err = FGetAccessRights(canon, owner, group, &info->permissions);
    if (root) {
        info->cdate = info->mdate = 0;
    } else {
        info->mdate = FileTimeValue(d.ftLastWriteTime);
        info->cdate = FileTimeValue(d.ftCreationTime);
        // A file system that keeps no creation time yields 0; the modification time then serves
        // for both.
        if (info->cdate == 0) info->cdate = info->mdate;
    }
    FDestroyPath(&canon);
    return err;
}

extern "C" {

// Returns 0 for nothing there, 1 for a file and 2 for a folder. The empty absolute path, the set
// of volumes, counts as a folder.
int32 FExists(Path path) {
    if (FIsEmptyPath(path) && FIsAbsPath(path)) return 2;
    char os[kMaxOSPath + 1];
    if (!AbsOrUNC(path) || OSText(path, os)) return 0;
    size_t n = std::strlen(os);
    // Only a drive's root gets a closing backslash from FPathToOSPath, so it is answered as a
    // folder without asking the drive.
    if (n > 0 && os[n - 1] == '\\') return 2;
    pl::DWORD a = pl::GetFileAttributesA(os);
    // Any failure to read the attributes gives 0, not just a missing file.
    if (a == pl::INVALID_FILE_ATTRIBUTES) return 0;
    return (a & pl::FILE_ATTRIBUTE_DIRECTORY) ? 2 : 1;
}

MgErr FGetInfo(Path path, FileInfoRecord* info) {
    return FGetInfoCore(path, info, 0);
}

// Applies the two dates and the permissions; the type, creator and size in the record are ignored.
MgErr FSetInfo(Path path, FileInfoRecord* info) {
    if (!info || !AbsOrUNC(path)) return kMgErrArg;
    // The record's own flag decides, not the disk: for a folder nothing is changed and success is
    // returned.
    if (info->folder) return kMgErrNone;
    char os[kMaxOSPath + 1];
    if (OSText(path, os)) return kMgErrArg;
    // The times go first: once the permissions make the file read-only it
    // can no longer be opened for writing, and the times would be lost.
    // A file that is read-only already is made writable for the moment.
    pl::DWORD attrs = pl::GetFileAttributesA(os);
    if (attrs == pl::INVALID_FILE_ATTRIBUTES) return FErrFromOS();
    if ((attrs & pl::FILE_ATTRIBUTE_READONLY) && !pl::SetFileAttributesA(os, pl::FILE_ATTRIBUTE_NORMAL))
        return FErrFromOS();
    // Sharing nothing makes this fail while someone else has the file open for reading or writing.
    pl::HANDLE h =
        pl::CreateFileA(os, pl::GENERIC_WRITE, 0, nullptr, pl::OPEN_EXISTING, pl::FILE_ATTRIBUTE_NORMAL, nullptr);
    MgErr err = kMgErrNone;
    if (h == pl::INVALID_HANDLE_VALUE) {
        err = FErrFromOS();
    } else {
        pl::FILETIME created = FileTimeOf(info->cdate), modified = FileTimeOf(info->mdate);
        // The null in the middle leaves the time of last access alone.
        if (!pl::SetFileTime(h, &created, nullptr, &modified)) err = FErrFromOS();
        pl::CloseHandle(h);
    }
    if (err) {
        // After a failure the read-only mark goes back on. After success info->permissions decides
        // whether the file ends up read-only.
        if (attrs & pl::FILE_ATTRIBUTE_READONLY) pl::SetFileAttributesA(os, pl::FILE_ATTRIBUTE_READONLY);
        return err;
    }
    return FSetAccessRights(path, nullptr, nullptr, &info->permissions);
}

MgErr FGetAccessRights(Path path, PStr owner, PStr group, int32* permissions) {
    if (!owner || !group || !permissions) return kMgErrArg;
    owner[0] = 0;
    group[0] = 0;
    if (!AbsOrUNC(path)) return kMgErrArg;
    if (FIsEmptyPath(path)) {
        *permissions = 0;
        return kMgErrNone;
    }
    char os[kMaxOSPath + 1];
    if (OSText(path, os)) return kMgErrArg;
    pl::DWORD a = pl::GetFileAttributesA(os);
    if (a == pl::INVALID_FILE_ATTRIBUTES) return FErrFromOS();
    // The only permission known is the read-only attribute, from which Unix-style bits are made
    // up: a writable file gives 0666 and a read-only folder 0555. Owner and group are always
    // empty.
    bool ro = a & pl::FILE_ATTRIBUTE_READONLY;
    if (a & pl::FILE_ATTRIBUTE_DIRECTORY)
        *permissions = ro ? 0555 : 0777;
    else
        *permissions = ro ? 0444 : 0666;
    return kMgErrNone;
}

MgErr FSetAccessRights(Path path, PStr owner, PStr group, int32* permissions) {
    if (!owner && !group && !permissions) return kMgErrNone;
    if (!permissions) return kMgErrNone; // owner and group mean nothing here
    char os[kMaxOSPath + 1];
    if (!AbsOrUNC(path) || OSText(path, os)) return kMgErrArg;
    int16 bits;
    std::memcpy(&bits, permissions, sizeof bits); // the low half, as a 16-bit value
    // Cleared first, so a code left by some earlier call cannot be taken for chmod's.
    errno = 0;
    if (pl::chmod(os, bits & 0777) != 0) return FErrFromErrno(0);
    return kMgErrNone;
}

} // extern "C"

// ---- Move, copy, remove, folders ----

MgErr FPrepareMoveOrRemove(Path path) {
    // Windows refuses to move or remove the process's current folder. If that folder is path or
    // lies below it, the process steps up to the parent of path first, and it stays there even if
    // the move or removal then fails.
    Path cwd = nullptr;
    if (MgErr err = FGetCurrentDir(&cwd)) return err;
    int32 depth = FDepth(path);
    int32 cmp = FPathCmp(path, cwd);
    // A result of depth + 1 is taken to mean that all of path's names agree. For path C:\a (depth
    // 2) and current folder C:\a\b (depth 3), cmp is 3 and the current folder is deeper, so it is
    // inside.
    bool inside = cmp == 0 || (cmp == depth + 1 && FDepth(cwd) > depth);
    MgErr err = kMgErrNone;
    if (inside) {
        Path parent = FEmptyPath(nullptr);
        char os[kMaxOSPath + 1];
        if (!parent)
            err = kMgErrMemFull;
        else if (FDirName(path, parent) || OSText(parent, os))
            err = kMgErrArg;
        else if (!pl::SetCurrentDirectoryA(os))
            err = FErrFromOS();
        FDestroyPath(&parent);
    }
    FDestroyPath(&cwd);
    return err;
}

MgErr FMoveCore(Path from, Path to, int32 rename) {
    (void)rename;
    if (!AbsOrUNC(from) || !AbsOrUNC(to) || FDepth(from) < 2 || FDepth(to) < 1) return kMgErrArg;
    char src[kMaxOSPath + 1], dst[kMaxOSPath + 1];
    if (OSText(from, src) || OSText(to, dst)) return kMgErrArg;
    // A failure here is only a warning: the move is tried anyway and its own result is returned.
    // FRemove stops at the same error.
    if (MgErr err = FPrepareMoveOrRemove(from)) DWarnInternal("failed to preprocess move file %s, error %d", src, err);
    // MoveFileA fails when the destination exists, so a move does not overwrite.
    return pl::MoveFileA(src, dst) ? kMgErrNone : FErrFromOS();
}

MgErr FCopyCore(Path from, Path to) {
    if (!AbsOrUNC(from) || !AbsOrUNC(to) || FDepth(from) < 2 || FDepth(to) < 1) return kMgErrArg;
    char src[kMaxOSPath + 1], dst[kMaxOSPath + 1];
    if (OSText(from, src) || OSText(to, dst)) return kMgErrArg;
    // A folder never goes into itself or below itself.
    if (FExists(from) == 2) {
        int32 cmp = FPathCmp(from, to);
        // The comparison goes by whole names: from C:\a, the target C:\a\b is refused, while C:\ab
        // passes this test.
        if (cmp == 0 || (cmp == FDepth(from) + 1 && FDepth(to) > FDepth(from))) return kMgErrArg;
    }
    // TRUE makes an existing destination an error. StubFileCopy leaves its reason as the last
    // error, ready for FErrFromOS.
    return StubFileCopy(src, dst, pl::TRUE) ? kMgErrNone : FErrFromOS();
}

// Creates missing parents first. For C:\a\b\c with only C:\a present, the call for b finds a and
// creates b, and then c is created. Folders already made stay when a later one fails.
MgErr FNewDirRecursive(Path path) {
    int32 e = FExists(path);
    if (e == 2) return kMgErrNone;
    // A file already has this name, so no folder can take it.
    if (e == 1) return kMgErrGeneric;
    if (!AbsOrUNC(path) || FDepth(path) < 2) return kMgErrArg;
    Path parent = FEmptyPath(nullptr);
    if (!parent) return kMgErrMemFull;
    MgErr err = FDirName(path, parent);
    // A parent of depth 1 is a volume, which cannot be created, so the recursion ends there.
    if (!err && FDepth(parent) >= 2) err = FNewDirRecursive(parent);
    // Destroyed before the error is examined, so both ways out release it.
    FDestroyPath(&parent);
    if (err) return err;
    return FNewDir(path, FGetDefPerm(0777));
}

extern "C" {

MgErr FMove(Path from, Path to) {
    return FMoveCore(from, to, 1);
}

MgErr FCopy(Path from, Path to) {
    return FCopyCore(from, to);
}

MgErr FRemove(Path path) {
    if (!AbsOrUNC(path) || FDepth(path) < 2) return kMgErrArg;
    char os[kMaxOSPath + 1];
    if (OSText(path, os)) return kMgErrArg;
    QXForgetSaveTemp(os); // a temporary a failed save gives up
    pl::DWORD a = pl::GetFileAttributesA(os);
    if (a == pl::INVALID_FILE_ATTRIBUTES) return FErrFromOS();
    if (a & pl::FILE_ATTRIBUTE_DIRECTORY) {
        // Needed for folders only, since a file cannot be the current folder.
        if (MgErr err = FPrepareMoveOrRemove(path)) return err;
        // Removes an empty folder only; one with entries makes the call fail, and nothing in it is
        // deleted.
        return pl::RemoveDirectoryA(os) ? kMgErrNone : FErrFromOS();
    }
    return pl::DeleteFileA(os) ? kMgErrNone : FErrFromOS();
}

MgErr FNewDir(Path path, int32 permissions) {
    (void)permissions;
    if (!AbsOrUNC(path) || FDepth(path) < 2) return kMgErrArg;
    uChar name[256];
    LastName(path, name);
    // The empty name needs its own test because FNameIsValid accepts it.
    if (name[0] == 0 || FNameIsValid(name, nullptr) != 0) return kMgErrArg;
    char os[kMaxOSPath + 1];
    if (OSText(path, os)) return kMgErrArg;
    return pl::CreateDirectoryA(os, nullptr) ? kMgErrNone : FErrFromOS();
}

// Takes away the bits set in the process's mask: a request of 0777 under a mask of 022 gives 0755.
int32 FGetDefPerm(int32 requested) {
    ThMutexAcquire(gFMMutex);
    mode_t mask = pl::GetProcessUmask();
    ThMutexRelease(gFMMutex);
    return requested & ~int32(mask);
}

// Makes an empty string: a length of 0 and no text. A handle passed in is resized and returned;
// otherwise a new one is made, which the caller has to dispose of. Null means out of memory, and a
// handle passed in is then not freed here.
LStrHandle FGetDefGroup(LStrHandle group) {
    UHandle h = reinterpret_cast<UHandle>(group);
    if (h) {
        if (AZSetHandleSize(h, int32(sizeof(int32)))) return nullptr;
    } else {
        h = AZNewHandle(int32(sizeof(int32)));
        if (!h) return nullptr;
    }
    int32 zero = 0;
    // The handle is dereferenced only after the resize, which may have moved its block.
    std::memcpy(*h, &zero, sizeof zero);
    return reinterpret_cast<LStrHandle>(h);
}

Bool32 FStrFitsPat(const uChar* pattern, const uChar* name, int32 patternLen, int32 nameLen) {
    if (!pattern || !name) return 0;
    constexpr int32 kMax = 254;
    // Longer texts are cut to 254 bytes, so only their beginnings are compared. The local arrays
    // leave room for the ".*" and "." added below.
    if (patternLen > kMax) patternLen = kMax;
    if (nameLen > kMax) nameLen = kMax;
    // A negative length would become an enormous size_t in the copies.
    if (patternLen < 0 || nameLen < 0) return 0;
    uChar p[kMax + 3], n[kMax + 2];
    std::memcpy(p, pattern, size_t(patternLen));
    std::memcpy(n, name, size_t(nameLen));
    // "*.*" then matches names without an extension too.
    if (!std::memchr(p, '.', size_t(patternLen))) {
        p[patternLen++] = '.';
        p[patternLen++] = '*';
    }
    // With both additions, pattern "*" and name "readme" are compared as "*.*" and "readme.", so
    // the dot in the pattern has something to match.
    if (!std::memchr(n, '.', size_t(nameLen))) n[nameLen++] = '.';
    return StrFitsPattern(p, n, patternLen, nameLen, nullptr, 0, 0);
}

int32 FFindMatchCh(const uChar* text, int32* position, int32 length) {
    // Null text gives -1; position, when supplied, receives the same value as the caller.
    int32 at = text ? FindMatchCh(text, length, 96) : -1;
    if (position) *position = at;
    return at;
}

} // extern "C"

// ---- The Win32 file copy ----------------------------------------------------------

pl::BOOL StubFileCopy(const char* source, const char* destination, pl::BOOL failIfExists) {
    if (!source || !destination) {
        pl::SetLastError(pl::ERROR_INVALID_PARAMETER);
        return pl::FALSE;
    }
    // An early answer that spares opening the source. CREATE_NEW below still decides, in case a
    // file appears after this check.
    if (failIfExists && pl::GetFileAttributesA(destination) != pl::INVALID_FILE_ATTRIBUTES) {
        pl::SetLastError(pl::ERROR_FILE_EXISTS);
        return pl::FALSE;
    }
    // The source first: a missing source must not cost the destination its
    // contents.
    pl::HANDLE src = pl::CreateFileA(source, pl::GENERIC_READ, pl::FILE_SHARE_READ, nullptr, pl::OPEN_EXISTING,
                                     pl::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (src == pl::INVALID_HANDLE_VALUE) return pl::FALSE;
    // A destination that is the source under another spelling would be
    // truncated before the first read: compare the files, not the texts.
    pl::BY_HANDLE_FILE_INFORMATION srcInfo{};
    if (!pl::GetFileInformationByHandle(src, &srcInfo)) {
        // Saved because closing the source may replace the code the caller is to see.
        const pl::DWORD err = pl::GetLastError();
        CloseCopyHandle(src);
        pl::SetLastError(err);
        return pl::FALSE;
    }
    // A destination just found absent is created new, so that it cannot be
    // the source (nor a file that appeared meanwhile, which is refused):
    // only one that may exist is opened and compared first.
    pl::HANDLE probe =
        failIfExists
            ? pl::INVALID_HANDLE_VALUE
            : pl::CreateFileA(destination, 0, pl::FILE_SHARE_READ | pl::FILE_SHARE_WRITE | pl::FILE_SHARE_DELETE,
                              nullptr, pl::OPEN_EXISTING, pl::FILE_ATTRIBUTE_NORMAL, nullptr);
    // A destination that could not be opened for comparison is not an error here; the real open
    // below reports any trouble.
    if (probe != pl::INVALID_HANDLE_VALUE) {
        pl::BY_HANDLE_FILE_INFORMATION dstInfo{};
        // Volume serial number and file index together identify a file, so another spelling or a
        // hard link is recognised too. If the query fails, the two count as different files.
        const bool same = pl::GetFileInformationByHandle(probe, &dstInfo) &&
                          dstInfo.dwVolumeSerialNumber == srcInfo.dwVolumeSerialNumber &&
                          dstInfo.nFileIndexHigh == srcInfo.nFileIndexHigh &&
                          dstInfo.nFileIndexLow == srcInfo.nFileIndexLow;
        CloseCopyHandle(probe);
        if (same) {
            CloseCopyHandle(src);
            pl::SetLastError(pl::ERROR_SHARING_VIOLATION);
            return pl::FALSE;
        }
    }
    pl::HANDLE dst =
        pl::CreateFileA(destination, pl::GENERIC_WRITE, pl::FILE_SHARE_READ, nullptr,
                        failIfExists ? pl::CREATE_NEW : pl::CREATE_ALWAYS, pl::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (dst == pl::INVALID_HANDLE_VALUE) {
        const pl::DWORD err = pl::GetLastError();
        CloseCopyHandle(src);
        pl::SetLastError(err);
        return pl::FALSE;
    }
    char buf[kCopyChunk];
    long total = 0;
    bool failed = false;
    for (;;) {
        pl::DWORD got = 0;
        if (!pl::ReadFile(src, buf, kCopyChunk, &got, nullptr)) {
            DPrintf("%s", "FileCopy: Error reading source file!");
            failed = true;
            break;
        }
        // A read that succeeds with 0 bytes is the end of the file. A source of 300 bytes arrives
        // as 128, 128, 44 and then 0.
        if (got == 0) break;
        pl::DWORD put = 0;
        // A write that takes fewer bytes than were read counts as a failure, since the copy would
        // have a gap.
        if (!pl::WriteFile(dst, buf, got, &put, nullptr) || put != got) {
            DPrintf("%s", "FileCopy: Error writing dest file!");
            failed = true;
            break;
        }
        total += long(got);
    }
    // Taken before the closes and the deletion, any of which could replace it.
    const pl::DWORD err = failed ? pl::GetLastError() : 0;
    CloseCopyHandle(src);
    CloseCopyHandle(dst);
    if (failed) {
        // A partial copy must not pass for the file.
        if (!pl::DeleteFileA(destination)) DPrintf("FileCopy: partial destination not removed");
        // A short write may leave no error code. Putting one in its place keeps a failed copy from
        // being reported with code 0.
        pl::SetLastError(err ? err : pl::ERROR_INVALID_FUNCTION);
        return pl::FALSE;
    }
    DPrintf("%ld bytes ", total);
    return pl::TRUE;
}
