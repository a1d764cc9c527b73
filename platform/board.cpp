// The drive table of block drivers, the partition reader, the FAT12/16 free
// count of the kernel's file system, the error display and the reset.
//
// The kernel serialises the calls of its file system: here one recursive
// mutex (the file-system lock) is held around every call through the table,
// recursive because a driver's open reads the partition table through the
// same table. The ATA letter configuration and the routines are guarded by
// a plain mutex of their own and copied out before a call.
#include "platform/board.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/drives.h"
#include "platform/threads.h"

namespace pl {

namespace {

constexpr DWORD kSectorBytes = 512;

// Two locks with separate jobs: mLock covers the fields for short copies, mFsLock is held across
// driver calls. RoutinesFor drops mLock before mFsLock is taken, so a driver may re-enter the
// table without blocking on the non-recursive mLock. A zero mCount means that no letter belongs to
// the block driver.
struct DriveTable {
    std::mutex mLock;
    std::recursive_mutex mFsLock;
    bool mEnvRead = false;
    char mFirst = 0;
    int mCount = 0;
    BlockDriverRoutines mRoutines{};
    bool mInstalled = false;
    std::string mLastError;
};

DriveTable& Table() {
    // Allocated once and never freed, so the table stays usable while static objects are being
    // destroyed at exit.
    static DriveTable* t = new DriveTable;
    return *t;
}

char Upper(char c) {
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

// The caller holds mLock. "C-E" gives first 'C' and count 3, while "D" alone gives count 1.
void ReadEnvLocked(DriveTable& t) {
    if (t.mEnvRead) return;
    // Set before parsing, so a missing or malformed value also counts as read and leaves the
    // letter range empty.
    t.mEnvRead = true;
    const char* v = std::getenv("QXRT_ATA_DRIVES");
    if (!v || !v[0]) return;
    char first = Upper(v[0]);
    char last = first;
    if (v[1] == '-' && v[2]) last = Upper(v[2]);
    if (first < 'A' || first > 'Z' || last < first || last > 'Z') return;
    t.mFirst = first;
    t.mCount = last - first + 1;
}

// The routines of an installed ATA letter, or false.
bool RoutinesFor(char letter, BlockDriverRoutines* out) {
    DriveTable& t = Table();
    std::lock_guard<std::mutex> hold(t.mLock);
    ReadEnvLocked(t);
    letter = Upper(letter);
    // Both conditions are needed: routines installed and the letter inside the range. With first
    // 'C' and count 3, 'E' passes and 'F' does not.
    if (!t.mInstalled || t.mCount == 0 || letter < t.mFirst || letter >= t.mFirst + t.mCount) return false;
    *out = t.mRoutines;
    return true;
}

// Assembles little-endian bytes one at a time, so the on-disk fields may sit at odd offsets such
// as 11.
uint16_t Get16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool PowerOfTwo(uint32_t v) {
    return v && (v & (v - 1)) == 0;
}

// A boot sector whose parameter block describes a FAT volume.
bool LooksLikeFatBootSector(const uint8_t* b) {
    if (b[0] != 0xEB && b[0] != 0xE9) return false;
    uint16_t bps = Get16(b + 11);
    uint8_t spc = b[13];
    // Requiring a power of two also rules out zero sectors per cluster, which
    // KernelGetDiskFreeSpace later divides by.
    return bps >= 512 && bps <= 4096 && PowerOfTwo(bps) && PowerOfTwo(spc) && Get16(b + 14) != 0 && b[16] != 0;
}

} // namespace

void DriveTableSetAtaLetters(char first, int count) {
    DriveTable& t = Table();
    std::lock_guard<std::mutex> hold(t.mLock);
    // An explicit setting wins: marking the environment as read keeps a later lookup from
    // overwriting it.
    t.mEnvRead = true;
    first = Upper(first);
    if (count <= 0 || first < 'A' || first > 'Z') {
        t.mFirst = 0;
        t.mCount = 0;
        return;
    }
    // Cuts the range at 'Z': first 'Y' with count 5 becomes count 2.
    if (first + count - 1 > 'Z') count = 'Z' - first + 1;
    t.mFirst = first;
    t.mCount = count;
}

bool DriveTableGetAtaLetters(char* first, int* count) {
    DriveTable& t = Table();
    std::lock_guard<std::mutex> hold(t.mLock);
    ReadEnvLocked(t);
    if (first) *first = t.mFirst;
    if (count) *count = t.mCount;
    return t.mCount > 0;
}

void DriveTableInstallAta(const BlockDriverRoutines* routines) {
    DriveTable& t = Table();
    std::lock_guard<std::mutex> hold(t.mLock);
    t.mInstalled = routines != nullptr;
    // The routines are copied, so the caller's structure need not outlive the call; null
    // uninstalls them.
    t.mRoutines = routines ? *routines : BlockDriverRoutines{};
}

bool DriveIsBlockDevice(char letter) {
    BlockDriverRoutines r;
    return RoutinesFor(letter, &r);
}

BOOL BlockDriveOpen(char letter) {
    BlockDriverRoutines r;
    if (!RoutinesFor(letter, &r) || !r.open) {
        SetLastError(ERROR_INVALID_DRIVE);
        return FALSE;
    }
    std::lock_guard<std::recursive_mutex> fs(Table().mFsLock);
    // Drivers take a zero-based drive number, so 'A' is 0 and 'C' is 2.
    return r.open(Upper(letter) - 'A');
}

void BlockDriveClose(char letter) {
    BlockDriverRoutines r;
    if (!RoutinesFor(letter, &r) || !r.close) return;
    std::lock_guard<std::recursive_mutex> fs(Table().mFsLock);
    r.close(Upper(letter) - 'A');
}

void BlockDriveReprobe(char letter) {
    BlockDriverRoutines r;
    if (!RoutinesFor(letter, &r) || !r.reprobe) return;
    std::lock_guard<std::recursive_mutex> fs(Table().mFsLock);
    r.reprobe(Upper(letter) - 'A');
}

BOOL BlockDriveReadWrite(char letter, DWORD sector, void* buffer, DWORD count, BOOL write) {
    BlockDriverRoutines r;
    if (!RoutinesFor(letter, &r) || !r.readWrite) {
        SetLastError(ERROR_INVALID_DRIVE);
        return FALSE;
    }
    std::lock_guard<std::recursive_mutex> fs(Table().mFsLock);
    return r.readWrite(Upper(letter) - 'A', sector, buffer, count, write);
}

int BlockDriveQuery(char letter, int code, void* out) {
    BlockDriverRoutines r;
    if (!RoutinesFor(letter, &r) || !r.query) {
        SetLastError(ERROR_INVALID_DRIVE);
        return 0;
    }
    std::lock_guard<std::recursive_mutex> fs(Table().mFsLock);
    return r.query(Upper(letter) - 'A', code, out);
}

// Answers how many volumes were stored; starts and sizes need room for max entries. 0 stands for
// an unreadable sector or missing signature as well as for a table without usable entries.
int ReadPartitionTable(char letter, DWORD diskSectors, int max, DWORD* starts, DWORD* sizes) {
    uint8_t b[kSectorBytes];
    if (max <= 0 || !BlockDriveReadWrite(letter, 0, b, 1, FALSE)) return 0;
    if (b[510] != 0x55 || b[511] != 0xAA) return 0;
    if (LooksLikeFatBootSector(b)) { // no partition table: the volume fills the disk
        starts[0] = 0;
        sizes[0] = diskSectors;
        return 1;
    }
    int n = 0;
    for (int i = 0; i < 4 && n < max; i++) {
        // Four 16-byte entries start at byte 446 and end at 510, right before the signature.
        const uint8_t* e = b + 446 + i * 16;
        uint8_t boot = e[0], type = e[4];
        uint32_t start = Get32(e + 8), size = Get32(e + 12);
        if (type == 0 || (boot != 0 && boot != 0x80) || size == 0 || start == 0) continue;
        if (type == 0x05 || type == 0x0F || type == 0x85) continue; // extended containers hold no volume
        // Added in 64 bits, because a start near 4G plus the size would wrap in 32 bits and pass
        // the check.
        if (uint64_t(start) + size > diskSectors) continue;
        // n advances only for accepted entries, so skipped slots leave no holes in the output.
        starts[n] = start;
        sizes[n] = size;
        n++;
    }
    return n;
}

BOOL KernelGetDiskFreeSpace(LPCSTR root, DWORD* sectorsPerCluster, DWORD* bytesPerSector, DWORD* freeClusters,
                            DWORD* totalClusters) {
    char letter = root && root[0] ? Upper(root[0]) : 'C';
    if (!DriveIsBlockDevice(letter))
        return GetDiskFreeSpaceA(root, sectorsPerCluster, bytesPerSector, freeClusters, totalClusters);
    // Held from open to close so that no other call through the table comes between the reads; the
    // nested calls lock it again, which the recursive mutex allows.
    std::lock_guard<std::recursive_mutex> fs(Table().mFsLock);
    if (!BlockDriveOpen(letter)) return FALSE;
    // Closes the drive on every return below. Being declared after the lock guard, it is destroyed
    // first, so the close still runs under the lock.
    struct Closer {
        char l;
        ~Closer() { BlockDriveClose(l); }
    } closer{letter};
    uint8_t b[kSectorBytes];
    if (!BlockDriveReadWrite(letter, 0, b, 1, FALSE)) {
        SetLastError(kErrReadFault);
        return FALSE;
    }
    if (!LooksLikeFatBootSector(b) || Get16(b + 11) != kSectorBytes) {
        SetLastError(kErrInvalidData);
        return FALSE;
    }
    uint32_t spc = b[13], reserved = Get16(b + 14), fats = b[16], rootEntries = Get16(b + 17);
    // A zero 16-bit field means that the value is in the 32-bit one; the FAT size follows the same
    // pattern.
    uint32_t total = Get16(b + 19) ? Get16(b + 19) : Get32(b + 32);
    uint32_t fatSize = Get16(b + 22) ? Get16(b + 22) : Get32(b + 36);
    // Rounds up to whole sectors: 512 entries of 32 bytes take 32 sectors.
    uint32_t rootSectors = (rootEntries * 32 + kSectorBytes - 1) / kSectorBytes;
    uint64_t overhead = uint64_t(reserved) + uint64_t(fats) * fatSize + rootSectors;
    // Must precede the subtraction below, which would wrap if the overhead exceeded the total.
    if (fatSize == 0 || overhead >= total) {
        SetLastError(kErrInvalidData);
        return FALSE;
    }
    uint32_t clusters = uint32_t((total - overhead) / spc);
    if (clusters >= 65525) { // FAT32: the folder stand-in answers, as before
        return GetDiskFreeSpaceA(root, sectorsPerCluster, bytesPerSector, freeClusters, totalClusters);
    }
    bool fat12 = clusters < 4085;
    // Two reserved entries precede the clusters. The extra FAT12 byte covers the 16-bit read of
    // the last entry: 2847 clusters need 4274 bytes, and entry 2848 reads bytes 4272 and 4273.
    uint64_t needBytes = fat12 ? (uint64_t(clusters) + 2) * 3 / 2 + 1 : (uint64_t(clusters) + 2) * 2;
    if (needBytes > uint64_t(fatSize) * kSectorBytes) {
        SetLastError(kErrInvalidData);
        return FALSE;
    }
    std::vector<uint8_t> fat(size_t(fatSize) * kSectorBytes);
    for (uint32_t s = 0; s < fatSize; s++) {
        // Reads the first FAT copy, which follows the reserved sectors, one sector per call.
        if (!BlockDriveReadWrite(letter, reserved + s, fat.data() + size_t(s) * kSectorBytes, 1, FALSE)) {
            SetLastError(kErrReadFault);
            return FALSE;
        }
    }
    uint32_t freeCount = 0;
    // Cluster numbers start at 2, so the last one is clusters + 1.
    for (uint32_t n = 2; n < clusters + 2; n++) {
        uint32_t entry;
        if (fat12) {
            // Two FAT12 entries share three bytes: entry 2 is the low 12 bits of the word at byte
            // 3, entry 3 the high 12 bits of the word at byte 4.
            uint16_t w = Get16(fat.data() + n * 3 / 2);
            entry = (n & 1) ? w >> 4 : w & 0x0FFF;
        } else {
            entry = Get16(fat.data() + n * 2);
        }
        if (entry == 0) freeCount++;
    }
    if (sectorsPerCluster) *sectorsPerCluster = spc;
    if (bytesPerSector) *bytesPerSector = kSectorBytes;
    if (freeClusters) *freeClusters = freeCount;
    if (totalClusters) *totalClusters = clusters;
    return TRUE;
}

void KernelErrorDisplay(const char* text) {
    DriveTable& t = Table();
    {
        std::lock_guard<std::mutex> hold(t.mLock);
        // Null is stored as an empty text; the lock ends with this block, so writing to stderr
        // does not hold it.
        t.mLastError = text ? text : "";
    }
    std::fprintf(stderr, "%s\n", text ? text : "");
}

std::string KernelLastError() {
    DriveTable& t = Table();
    std::lock_guard<std::mutex> hold(t.mLock);
    return t.mLastError;
}

void BoardReset() {
    // Neither execv nor _exit flushes stdio buffers, so pending output has to be written here.
    std::fflush(nullptr);
    const char* mode = std::getenv("QXRT_REBOOT");
    if (mode && std::strcmp(mode, "exec") == 0) {
        // The same program with the same arguments, read back from the kernel.
        std::vector<char> cmd;
        if (FILE* f = std::fopen("/proc/self/cmdline", "rb")) {
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
                cmd.insert(cmd.end(), buf, buf + n);
            std::fclose(f);
        }
        // The strlen walk below relies on the last argument being terminated.
        if (!cmd.empty() && cmd.back() != '\0') cmd.push_back('\0');
        std::vector<char*> argv;
        // Arguments lie end to end, each with its NUL: "a", "-b" gives pointers to offsets 0 and
        // 2. They point into cmd, which must not be resized from here on.
        for (size_t i = 0; i < cmd.size(); i += std::strlen(&cmd[i]) + 1)
            argv.push_back(&cmd[i]);
        argv.push_back(nullptr);
        // The null terminator is always present, so a size above 1 means at least one argument.
        // execv returns only on failure, and control then falls through to the exit.
        if (argv.size() > 1) execv("/proc/self/exe", argv.data());
    }
    // Ends the process without running atexit handlers or static destructors.
    _exit(kBoardResetExitCode);
}

} // namespace pl
