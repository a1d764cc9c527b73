// The board: LEDs, switches, memory files and reboot, as external code calls them.
//
// Target services of the board: prefetching host files into the RAM disk,
// into libraries loaded from memory and into memory files; the two user
// LEDs and the switch queries; the processor reset; the program path the
// kernel's start-up code takes as the program's own file name.
#pragma once

#include "qxexport.h"
#include "qxtypes.h"

extern "C" {
// The data of the memory file of that name (compared without regard to
// case, first added first) and its size; null when there is none.
QX_EXPORT void* GetMemoryFileInfo(const char* name, int32* size);
// LED 0 or 1 on (value > 0) or off; 0, or -1 for another LED (or when the
// LED register cannot be reached) and nothing changes.
QX_EXPORT int32 LedOutput(int32 led, int32 value);
// 1 lit, 0 dark, -1 for another LED (or an unreachable register).
QX_EXPORT int32 LedInput(int32 led);
// The board has no switches: -1.
QX_EXPORT int32 SystemSwitchInput();
QX_EXPORT int32 UserSwitchInput();
// Flushes the debug log, then resets the board (on this machine the
// process ends with code 88 or starts again). Does not return.
[[noreturn]] QX_EXPORT void RebootSystem();
// "c:\kq-rt\system\qxengine.exe".
QX_EXPORT const char* ProgramPathHook();
}

// The free and total bytes of a drive ("C", "c:\..." or null for C). An ATA
// drive is measured from its FAT volume; a drive that is a folder of the
// target root from the kernel's volume query. False with last error 3 when
// the drive is missing, cannot be opened or read, or its boot sector does
// not describe a FAT volume.
extern "C" QX_EXPORT Bool8 GetDriveSpace(const char* drive, double* total, double* free);
