// ATA/IDE block driver: programmed I/O on two controllers with two units
// each, LBA or CHS addressing, single- and multiple-sector transfers, with
// interrupts or by polling; the partitions of a disk become consecutive
// drive letters. Also the volume free-space query of the file manager.
#pragma once

#include "platform/board.h"
#include "qxapi/board.h"
#include "qxexport.h"
#include "qxtypes.h"

// Status codes of the last command of a controller.
enum AtaStatus : int16 {
    kAtaOk = 0,
    kAtaResetFailed = 1,
    kAtaDiagFailed = 2,
    kAtaBadRequest = 3, // also: aborted by a ready device
    kAtaIdentFailed = 4,
    kAtaNotReady = 5, // DRQ missing, or not idle before a command
    kAtaTimeout = 6,
    kAtaTrack0 = 7, // track 0 not found, recalibration failed
    kAtaUncorrectable = 8,
    kAtaBadBlock = 9,
    kAtaDeviceFault = 10,
    kAtaAbortedNotReady = 11,
    kAtaSectorNotFound = 12,
    kAtaOther = 13,
};

// The driver's routines as the kernel's drive table holds them (drive 0 =
// 'A'), and their installation for the configured ATA letters.
extern const pl::BlockDriverRoutines kAtaDriverRoutines;
void AtaInstall();
void AtaUninstall();

pl::BOOL AtaOpen(int drive);
void AtaReprobe(int drive);
void AtaClose(int drive);
pl::BOOL AtaReadWrite(int drive, uInt32 sector, void* buffer, uInt32 count, pl::BOOL write);
int AtaQuery(int drive, int code, void* out);

// The controller's status code after its last command (tests, diagnostics).
int16 AtaLastStatus(int controller);
// What an assigned drive maps to; false for an unassigned one.
struct AtaDriveInfo {
    int controller;
    int unit;
    int openCount;
    uInt32 start;
    uInt32 size;
};
bool AtaGetDriveInfo(int drive, AtaDriveInfo* out);
// The controller's I/O base in use (0 when it has none).
uInt16 AtaControllerBase(int controller);
// The task-file image of the controller's last command: features, sector
// count, sector number, cylinder low, cylinder high, drive/head, command,
// device control.
bool AtaGetTaskFile(int controller, uInt8 out[8]);
// The unit's sectors per multiple block (0: multiple mode off) and LBA flag.
bool AtaGetUnitInfo(int controller, int unit, int* multiple, bool* lba);

// Settings for tests and boards: polling instead of interrupts (the device
// control byte's interrupt-disable bit), and a cap on every command's
// timeout in kernel ticks (0: the built-in 12000 / 5000 ticks).
void AtaSetPolling(bool on);
void AtaSetTimeoutCap(uInt32 ticks);
// Forgets all controller, unit and drive state (tests start from a clean
// board; the next open discovers and initialises again).
void AtaReset();
