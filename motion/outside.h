// The outside libraries the motion library works through, bound at process
// attach through the engine's loader entries (LoadLibraryA, GetProcAddress),
// as the controller's kernel binds a DLL's imports when it loads the DLL:
//
//   "KQMtnCom.dll"   the board-communication class CKQMotionLegacyHW; its
//                    constructor, destructor and members by their symbol
//                    names; the library allocates the object itself;
//   "KQMCInit.dll"   the per-axis configuration store, ordinals 4 (integer
//                    attribute) and 6 (real attribute);
//   the clock        timeGetTime, Sleep and GetLocalTime from the engine's
//                    exports (module "KERNEL32.dll"), which answer for the
//                    controller's WINMM timer as for its kernel.
//
// An entry that cannot be bound stays null: the board link then has no
// communication object (its Initialize answers E_FAIL), the store and clock
// entries answer their failure results. Bind and unbind run on the loading
// thread, inside the loader's lock.
#pragma once

#include <cstddef>

#include "qxexport.h"
#include "qxtypes.h"

// Storage the library reserves for one communication object; the outside
// library's object must fit in it.
constexpr size_t kQXLegacyHWBytes = 64;

// The host's local time as GetLocalTime writes it: eight 16-bit fields.
struct QXMotionLocalTime {
    uInt16 mYear;
    uInt16 mMonth; // 1-12
    uInt16 mDayOfWeek;
    uInt16 mDay;
    uInt16 mHour;
    uInt16 mMinute;
    uInt16 mSecond;
    uInt16 mMilliseconds;
};
static_assert(sizeof(QXMotionLocalTime) == 16);

// The members of CKQMotionLegacyHW are called with the object as the first
// argument (the target compiler's convention for member functions).
struct QXMotionOutside {
    void (*mHWConstruct)(void* self);
    void (*mHWDestruct)(void* self);
    int32 (*mHWInitialize)(void* self);
    int32 (*mHWGetInfo)(void* self, uInt32 board, uInt32 item, uInt32* value);
    int32 (*mHWGetPerifs)(void* self, uInt32 board, uInt32 item, uInt32* value);
    int32 (*mHWSendPacket)(void* self, uInt32 board, uInt16* words, uInt8 count);
    int32 (*mHWSendRead)(void* self, uInt32 board, uInt16* words, uInt32 count, uInt16* reply, uInt32 capacity,
                         uInt32* received);
    int32 (*mHWSendReadLong)(void* self, uInt32 board, uInt16* words, uInt32 count, uInt16* reply, uInt32 capacity,
                             uInt32* received);
    int32 (*mHWSetHostThrottle)(void* self, uInt32 board, uInt32 value);
    int32 (*mHWReadCSR)(void* self, uInt32 board, uInt16* status);
    int32 (*mHWReadMCS)(void* self, uInt32 board, uInt16* status);

    int32(QX_STDCALL* mIntAttribute)(uInt32 board, uInt32 resource, uInt32 attribute, uInt32* value);
    int32(QX_STDCALL* mRealAttribute)(uInt32 board, uInt32 resource, uInt32 attribute, float64* value);

    uInt32(QX_STDCALL* mTimeGetTime)();
    void(QX_STDCALL* mSleep)(uInt32 ms);
    void(QX_STDCALL* mGetLocalTime)(QXMotionLocalTime* time);
};

// Binds every entry it can (idempotent) / drops the bindings and frees the
// libraries. Whatever holds an object of an outside library (the board
// links) must be gone before the unbinding (motionframe.h orders it).
void QXMotionBindOutside();
void QXMotionUnbindOutside();
// The bound entries; all null before binding.
const QXMotionOutside& QXMotionImports();
// True when the whole communication class is bound.
bool QXMotionHWBound();
