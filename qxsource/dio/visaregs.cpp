// The VISA primitives for register-based resources: single and block
// transfers, device memory, and mapped windows with their peeks and pokes
// (directly when the window may be dereferenced).
#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/threads/thread.h"
#include "qxapi/memory.h"
#include "qxsource/dio/visaint.h"

namespace {

// Read back after a successful map: when this attribute equals kWinAccessDeref, VisaMapAddress
// marks the window as one the process may access through a plain pointer.
constexpr uInt32 kAttrWinAccess = 0x3FFF00C3;
constexpr uInt16 kWinAccessDeref = 3;
constexpr int32 kVisaErrAlloc = int32(0xBFFF0038);

using MapFn = int32(QX_STDCALL*)(uInt32, uInt16, uInt32, uInt32, uInt16, void*, void**);
using UnmapFn = int32(QX_STDCALL*)(uInt32);
using In8Fn = int32(QX_STDCALL*)(uInt32, uInt16, uInt32, uInt8*);
using In16Fn = int32(QX_STDCALL*)(uInt32, uInt16, uInt32, uInt16*);
using In32Fn = int32(QX_STDCALL*)(uInt32, uInt16, uInt32, uInt32*);
using Out8Fn = int32(QX_STDCALL*)(uInt32, uInt16, uInt32, uInt8);
using Out16Fn = int32(QX_STDCALL*)(uInt32, uInt16, uInt32, uInt16);
using Out32Fn = int32(QX_STDCALL*)(uInt32, uInt16, uInt32, uInt32);
using MoveFn = int32(QX_STDCALL*)(uInt32, uInt16, uInt32, uInt32, void*);
using Peek8Fn = void(QX_STDCALL*)(uInt32, const void*, uInt8*);
using Peek16Fn = void(QX_STDCALL*)(uInt32, const void*, uInt16*);
using Peek32Fn = void(QX_STDCALL*)(uInt32, const void*, uInt32*);
using Poke8Fn = void(QX_STDCALL*)(uInt32, void*, uInt8);
using Poke16Fn = void(QX_STDCALL*)(uInt32, void*, uInt16);
using Poke32Fn = void(QX_STDCALL*)(uInt32, void*, uInt32);
using MemAllocFn = int32(QX_STDCALL*)(uInt32, uInt32, uInt32*);
using MemFreeFn = int32(QX_STDCALL*)(uInt32, uInt32);
using ViMoveFn = int32(QX_STDCALL*)(uInt32, uInt16, uInt32, uInt16, uInt16, uInt32, uInt16, uInt32);

// The entry of the width (1, 2, 4) among three consecutive rows.
VisaEntry ByWidth(VisaEntry first, int32 width) {
    // Relies on the entry table keeping the 8, 16 and 32 bit rows of a call next to each other in
    // that order. Reordering them would call an entry through the wrong function type. A width
    // other than 1 or 2 picks the third row, so callers reject width 0 first.
    return VisaEntry(first + (width == 1 ? 0 : width == 2 ? 1 : 2));
}

// offset + width lies within a window of size bytes (no wrap-around).
bool InWindow(uInt32 offset, int32 width, int32 size) {
    // The size test comes first so that the subtraction cannot go negative. With size 16 and width
    // 4 the last valid offset is 12. Offset 0xFFFFFFFE is refused, whereas adding the width to it
    // would wrap to 2 and seem to fit.
    return size >= width && offset <= uInt32(size - width);
}

// The record of a refnum resolved without opening; kVisaErrInvObject when
// there is none.
// *serial: the record's attachment, for VisaStillHeld.
int32 RecordWithoutOpening(RefObj** ref, VisaSession** rec, uInt32* serial) {
    if (!VisaDefaultRM()) {
        if (int32 err = VisaLoadLibrary()) return err;
    }
    // A negative status goes back to the caller unchanged. A positive one, or success without a
    // record, means there is no session to work on and becomes kVisaErrInvObject.
    const int32 status = VisaRefnumToSession(ref, nullptr, rec, true);
    if (status < 0) return status;
    if (status || !*rec) return kVisaErrInvObject;
    // The refnum may have been closed or attached anew since it was resolved, so the record is
    // matched against the refnum under the lock before its serial is read. The lock ends with this
    // function, which is why callers take it again and check VisaStillHeld with that serial.
    ThMutexLock hold(RefObjLock());
    if (!RefObjIsRegistered(*ref, false, nullptr) || (*ref)->session != *rec) return kVisaErrInvObject;
    *serial = (*rec)->serial;
    return 0;
}

// Writes exactly width bytes, so a narrow destination is not overrun. The upper bits are dropped:
// 0x12345678 with width 2 stores 0x5678.
void StoreWidth(void* out, uInt32 v, int32 width) {
    if (width == 1)
        *static_cast<uInt8*>(out) = uInt8(v);
    else if (width == 2)
        *static_cast<uInt16*>(out) = uInt16(v);
    else
        *static_cast<uInt32*>(out) = v;
}

// Widens without sign extension. An absent value counts as 0, so VisaOut and VisaPoke then write a
// zero to the device.
uInt32 LoadWidth(const void* in, int32 width) {
    if (!in) return 0;
    if (width == 1) return *static_cast<const uInt8*>(in);
    if (width == 2) return *static_cast<const uInt16*>(in);
    return *static_cast<const uInt32*>(in);
}

} // namespace

extern "C" {

// Runs the library call without the refnum lock, as it needs only the session number and not the
// record. A type code without a width ends with 0 and leaves value untouched, though the refnum
// has been resolved by then.
int32 VisaIn(RefObj** ref, uInt16 space, uInt32 offset, void* value, int32 typeCode, const TD* td) noexcept {
    uInt32 session = 0;
    if (int32 err = VisaResolve(ref, td, nullptr, &session)) return err;
    const int32 width = VisaWidthOf(typeCode);
    if (!width) return 0;
    void* proc = VisaEntryTable()[ByWidth(kViIn8, width)].proc;
    if (!proc) return kVisaMissingEntry;
    uInt32 v = 0;
    int32 status;
    // The library stores only as many bytes as the entry's width, so each narrow read gets a
    // variable of its own type and is then widened into v.
    if (width == 1) {
        uInt8 x = 0;
        status = reinterpret_cast<In8Fn>(proc)(session, space, offset, &x);
        v = x;
    } else if (width == 2) {
        uInt16 x = 0;
        status = reinterpret_cast<In16Fn>(proc)(session, space, offset, &x);
        v = x;
    } else {
        status = reinterpret_cast<In32Fn>(proc)(session, space, offset, &v);
    }
    // Zero and positive statuses both count as success. After a failure the caller's value keeps
    // its old contents.
    if (status >= 0 && value) StoreWidth(value, v, width);
    return status;
}

int32 VisaOut(RefObj** ref, uInt16 space, uInt32 offset, const void* value, int32 typeCode, const TD* td) noexcept {
    uInt32 session = 0;
    if (int32 err = VisaResolve(ref, td, nullptr, &session)) return err;
    const int32 width = VisaWidthOf(typeCode);
    if (!width) return 0;
    void* proc = VisaEntryTable()[ByWidth(kViOut8, width)].proc;
    if (!proc) return kVisaMissingEntry;
    const uInt32 v = LoadWidth(value, width);
    if (width == 1) return reinterpret_cast<Out8Fn>(proc)(session, space, offset, uInt8(v));
    if (width == 2) return reinterpret_cast<Out16Fn>(proc)(session, space, offset, uInt16(v));
    return reinterpret_cast<Out32Fn>(proc)(session, space, offset, v);
}

// Maps at most one window per record. The lock is held from the check for an existing window until
// the record and the refnum object are filled in, so two concurrent maps cannot both pass the
// check and no peek sees a half-written window.
int32 VisaMapAddress(RefObj** ref, uInt16 space, uInt32 offset, uInt32 size, uInt8 access, void* suggested,
                     const TD* td) noexcept {
    VisaSession* rec = nullptr;
    uInt32 session = 0, serial = 0;
    if (int32 err = VisaResolve(ref, td, &rec, &session, &serial)) return err;
    auto map = VisaProc<MapFn>(kViMapAddress);
    ThMutexLock hold(RefObjLock());
    if (!VisaStillHeld(*ref, rec, serial)) return kVisaErrInvObject;
    if (rec->windowAddress) return kVisaErrWindowMapped;
    if (!map) return kVisaMissingEntry;
    void* address = nullptr;
    const int32 status = map(session, space, offset, size, access, suggested, &address);
    if (status < 0) return status;
    rec->windowAddress = address;
    // The size is kept signed, as InWindow expects, so larger requests are clamped. A size of
    // 0x90000000 is recorded as 0x7FFFFFFF, and peeks and pokes beyond that are out of range.
    rec->windowSize = int32(size > 0x7FFFFFFFu ? 0x7FFFFFFFu : size);
    rec->flags |= kVisaFlagMapped;
    uInt64 winAccess = 0;
    // If the attribute cannot be read, the window is treated as not directly accessible. It stays
    // mapped, but peeks and pokes go through the library and the refnum object exposes no address.
    if (VisaGetAttr64(session, kAttrWinAccess, &winAccess) >= 0 && uInt16(winAccess) == kWinAccessDeref) {
        rec->flags |= kVisaFlagDirect;
        (*ref)->window = address;
        (*ref)->windowSize = rec->windowSize;
    } else {
        (*ref)->window = nullptr;
        (*ref)->windowSize = 0;
    }
    return status;
}

// Holds the lock through the library's unmap, so no VisaPeek or VisaPoke, which access the window
// under the same lock, can be using the address while it goes away.
int32 VisaUnmapAddress(RefObj** ref) noexcept {
    VisaSession* rec = nullptr;
    uInt32 serial = 0;
    if (int32 err = RecordWithoutOpening(ref, &rec, &serial)) return err;
    ThMutexLock hold(RefObjLock());
    if (!VisaStillHeld(*ref, rec, serial)) return kVisaErrInvObject;
    rec->windowAddress = nullptr;
    rec->windowSize = 0;
    (*ref)->window = nullptr;
    (*ref)->windowSize = 0;
    if (!(rec->flags & kVisaFlagMapped)) return kVisaErrWindowNotMapped;
    // The record forgets the window before the library is called, so it counts as unmapped even if
    // that call fails, and a second unmap gets kVisaErrWindowNotMapped.
    rec->flags &= ~(kVisaFlagDirect | kVisaFlagMapped);
    auto unmap = VisaProc<UnmapFn>(kViUnmapAddress);
    return unmap ? unmap(rec->session) : kVisaMissingEntry;
}

int32 VisaPeek(RefObj** ref, uInt32 offset, void* value, int32 typeCode) noexcept {
    VisaSession* rec = nullptr;
    uInt32 serial = 0;
    if (int32 err = RecordWithoutOpening(ref, &rec, &serial)) return err;
    const int32 width = VisaWidthOf(typeCode);
    if (!width) return kMgErrArg;
    // Held to the end, across the access itself: an unmap on another thread must wait until the
    // read from the window is done.
    ThMutexLock hold(RefObjLock());
    if (!VisaStillHeld(*ref, rec, serial)) return kVisaErrInvObject;
    auto* base = static_cast<uInt8*>(rec->windowAddress);
    uInt32 v = 0;
    if (rec->flags & kVisaFlagDirect) {
        if (!InWindow(offset, width, rec->windowSize)) return kVisaErrWindowOffset;
        // Copies just width bytes into the zeroed v, with no alignment demand on the offset.
        // StoreWidth later takes the low bytes of v, which are the ones filled here on a
        // little-endian machine.
        std::memcpy(&v, base + offset, size_t(width));
    } else {
        if (!(rec->flags & kVisaFlagMapped)) return kVisaErrWindowNotMapped;
        // Unlike the direct case, an offset outside the window ends with 0, and value is left as
        // it was.
        if (!InWindow(offset, width, rec->windowSize)) return 0;
        void* proc = VisaEntryTable()[ByWidth(kViPeek8, width)].proc;
        if (!proc) return kVisaErrWindowOffset;
        if (width == 1) {
            uInt8 x = 0;
            reinterpret_cast<Peek8Fn>(proc)(rec->session, base + offset, &x);
            v = x;
        } else if (width == 2) {
            uInt16 x = 0;
            reinterpret_cast<Peek16Fn>(proc)(rec->session, base + offset, &x);
            v = x;
        } else {
            reinterpret_cast<Peek32Fn>(proc)(rec->session, base + offset, &v);
        }
    }
    if (value) StoreWidth(value, v, width);
    return 0;
}

int32 VisaPoke(RefObj** ref, uInt32 offset, const void* value, int32 typeCode) noexcept {
    VisaSession* rec = nullptr;
    uInt32 serial = 0;
    if (int32 err = RecordWithoutOpening(ref, &rec, &serial)) return err;
    const int32 width = VisaWidthOf(typeCode);
    if (!width) return kMgErrArg;
    // Reads the caller's value before taking the lock, since it does not depend on the record.
    const uInt32 v = LoadWidth(value, width);
    ThMutexLock hold(RefObjLock());
    if (!VisaStillHeld(*ref, rec, serial)) return kVisaErrInvObject;
    auto* base = static_cast<uInt8*>(rec->windowAddress);
    if (rec->flags & kVisaFlagDirect) {
        if (!InWindow(offset, width, rec->windowSize)) return kVisaErrWindowOffset;
        std::memcpy(base + offset, &v, size_t(width));
        return 0;
    }
    if (!(rec->flags & kVisaFlagMapped)) return kVisaErrWindowNotMapped;
    if (!InWindow(offset, width, rec->windowSize)) return 0;
    void* proc = VisaEntryTable()[ByWidth(kViPoke8, width)].proc;
    if (!proc) return kVisaErrWindowOffset;
    if (width == 1)
        reinterpret_cast<Poke8Fn>(proc)(rec->session, base + offset, uInt8(v));
    else if (width == 2)
        reinterpret_cast<Poke16Fn>(proc)(rec->session, base + offset, uInt16(v));
    else
        reinterpret_cast<Poke32Fn>(proc)(rec->session, base + offset, v);
    // The library's poke entries return nothing, so 0 here means the value was handed over, not
    // that the device accepted it.
    return 0;
}

int32 VisaMoveIn(RefObj** ref, uInt16 space, uInt32 offset, uInt32 count, UHandle* array, int32 typeCode,
                 const TD* td) noexcept {
    uInt32 session = 0;
    if (int32 err = VisaResolve(ref, td, nullptr, &session)) return err;
    const int32 width = VisaWidthOf(typeCode);
    if (!width) {
        DWarn("Bad data type in VisaMoveInXX");
        return kMgErrArg;
    }
    // Keeps the byte size within int32. For width 4 the limit is 0x1FFFFFFC elements, or
    // 0x7FFFFFF0 bytes, which leaves room for the count in front.
    if (count > uInt32(0x7FFFFFF0 / width)) return kMgErrMemFull;
    UHandle temp = nullptr;
    // Without an output array the transfer still takes place, into a temporary handle disposed of
    // at the end.
    UHandle* arr = array ? array : &temp;
    if (DSSetHandleSizeOrNew(arr, int32(sizeof(int32)) + int32(count) * width) != kMgErrNone) return kMgErrMemFull;
    *reinterpret_cast<int32*>(**arr) = int32(count);
    auto fn = VisaProc<MoveFn>(ByWidth(kViMoveIn8, width));
    int32 status = kVisaMissingEntry;
    if (fn) status = fn(session, space, offset, count, **arr + sizeof(int32));
    // Most failures report an empty array by zeroing the count, while the handle keeps its size.
    // The two statuses excepted here leave the full count in place.
    if (status < 0 && status != kVisaErrAlloc && status != kVisaErrIO) *reinterpret_cast<int32*>(**arr) = 0;
    if (temp) DSDisposeHandle(temp);
    return status;
}

int32 VisaMoveOut(RefObj** ref, uInt16 space, uInt32 offset, UHandle* array, int32 typeCode, const TD* td) noexcept {
    uInt32 session = 0;
    if (int32 err = VisaResolve(ref, td, nullptr, &session)) return err;
    const int32 width = VisaWidthOf(typeCode);
    if (!width) {
        DWarn("Bad data type in VisaMoveOutXX");
        return kMgErrArg;
    }
    if (!array || !*array) return kMgErrMemFull;
    // The count must fit in the handle: never read past its end.
    const int32 n = *reinterpret_cast<int32*>(**array);
    const int32 room = DSGetHandleSize(*array) - int32(sizeof(int32));
    // Dividing the room avoids the overflow that n * width could cause. A 12 byte handle has 8
    // bytes of room, so with width 2 it may claim at most 4 elements.
    if (n < 0 || room < 0 || n > room / width) return kMgErrArg;
    auto fn = VisaProc<MoveFn>(ByWidth(kViMoveOut8, width));
    if (!fn) return kVisaMissingEntry;
    return fn(session, space, offset, uInt32(n), **array + sizeof(int32));
}

int32 VisaMemAlloc(RefObj** ref, uInt32 size, uInt32* offset, const TD* td) noexcept {
    uInt32 session = 0;
    if (int32 err = VisaResolve(ref, td, nullptr, &session)) return err;
    auto fn = VisaProc<MemAllocFn>(kViMemAlloc);
    if (!fn) return kVisaMissingEntry;
    uInt32 local = 0;
    const int32 status = fn(session, size, &local);
    // Written even when the call fails; the result is then 0 unless the library stored something.
    if (offset) *offset = local;
    return status;
}

int32 VisaMemFree(RefObj** ref, uInt32 offset, const TD* td) noexcept {
    uInt32 session = 0;
    if (int32 err = VisaResolve(ref, td, nullptr, &session)) return err;
    auto fn = VisaProc<MemFreeFn>(kViMemFree);
    return fn ? fn(session, offset) : kVisaMissingEntry;
}

// No caller's buffer takes part, so spaces, offsets, widths and count go to the library unchecked,
// and its status is the only verdict on them.
int32 VisaMove(RefObj** ref, uInt16 srcSpace, uInt32 srcOffset, uInt16 srcWidth, uInt16 dstSpace, uInt32 dstOffset,
               uInt16 dstWidth, uInt32 count, const TD* td) noexcept {
    uInt32 session = 0;
    if (int32 err = VisaResolve(ref, td, nullptr, &session)) return err;
    auto fn = VisaProc<ViMoveFn>(kViMove);
    return fn ? fn(session, srcSpace, srcOffset, srcWidth, dstSpace, dstOffset, dstWidth, count) : kVisaMissingEntry;
}

} // extern "C"
