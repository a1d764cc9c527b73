// The board and the kernel's block-device layer: the drive table with its
// block-driver routines, the partition reader, the volume free-space query
// of block drives, the kernel's error display and the processor reset.
//
// On the controller the kernel's FAT file system reaches each drive letter
// through five routines that a block driver registers in the drive table.
// Here drive letters are folders of the target root (drives.h) unless they
// are configured as ATA drives: those reach a disk image through the ATA
// driver's routines and the emulated controllers of ports.h. The file calls
// of drives.h keep using the folders; only the raw block calls and the
// free-space query below use the images.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win32.h"

namespace pl {

// Win32 error codes of the block layer.
constexpr DWORD kErrInvalidData = 13; // ERROR_INVALID_DATA
constexpr DWORD kErrReadFault = 30;   // ERROR_READ_FAULT

// ---- Drive table ----------------------------------------------------------------
// The routines a block driver registers per drive (drive 0 = 'A').
struct BlockDriverRoutines {
    BOOL (*open)(int drive);
    void (*reprobe)(int drive);
    void (*close)(int drive);
    BOOL (*readWrite)(int drive, DWORD sector, void* buffer, DWORD count, BOOL write);
    int (*query)(int drive, int code, void* out);
};

// The drive letters configured as ATA drives: count letters from first.
// Default: none, or QXRT_ATA_DRIVES="D" / "D-G" read at first use.
void DriveTableSetAtaLetters(char first, int count);
// False when no letter is configured.
bool DriveTableGetAtaLetters(char* first, int* count);
// Installs a driver's routines for every configured ATA letter (null
// removes them). The kernel's drive set-up does this at start.
void DriveTableInstallAta(const BlockDriverRoutines* routines);
// True when the letter is an ATA drive with routines installed.
bool DriveIsBlockDevice(char letter);

// The kernel's calls through the table; each is serialised by the kernel's
// file-system lock (recursive: a driver's open may read through the table).
// FALSE / 0 with ERROR_INVALID_DRIVE for a letter without routines.
BOOL BlockDriveOpen(char letter);
void BlockDriveClose(char letter);
void BlockDriveReprobe(char letter);
BOOL BlockDriveReadWrite(char letter, DWORD sector, void* buffer, DWORD count, BOOL write);
int BlockDriveQuery(char letter, int code, void* out);

// The partition reader: reads sector 0 of the drive through the table. A FAT
// boot sector there (a disk without a partition table) is one partition
// covering the whole drive (size given by the caller); otherwise the primary
// entries of a master boot record with a nonzero type, a valid boot flag and
// a range inside the disk, in table order. Returns how many were found (at
// most max), filling starts and sizes; 0 when none or the read fails.
int ReadPartitionTable(char letter, DWORD diskSectors, int max, DWORD* starts, DWORD* sizes);

// The kernel's GetDiskFreeSpaceA: for an ATA drive its FAT12 or FAT16 volume
// is read through the table (boot sector and the first FAT) and its free
// clusters counted; FAT32 volumes and other drives go to GetDiskFreeSpaceA
// of drives.h. FALSE with kErrInvalidData for a boot sector that does not
// describe a FAT volume, kErrReadFault when a sector cannot be read.
BOOL KernelGetDiskFreeSpace(LPCSTR root, DWORD* sectorsPerCluster, DWORD* bytesPerSector, DWORD* freeClusters,
                            DWORD* totalClusters);

// ---- Error display and reset ---------------------------------------------------------
// The kernel's error display: the text on stderr; the last one is kept for
// tests.
void KernelErrorDisplay(const char* text);
std::string KernelLastError();

// Controller: the processor resets and the board boots again. Here the
// process ends with kBoardResetExitCode, or, with QXRT_REBOOT=exec, the
// program is started again in its place with the same arguments (falling
// back to the exit when that fails).
constexpr int kBoardResetExitCode = 88;
[[noreturn]] void BoardReset();

} // namespace pl
