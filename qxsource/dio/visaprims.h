// The VISA primitives that compiled code calls: each resolves its refnum to a
// session through the session manager (opening it on first use) and calls
// the VISA library's entry.
#pragma once

#include "qxdata/refobj.h"
#include "qxdata/td.h"
#include "qxexport.h"
#include "qxtypes.h"

// Control block of a read, write or event wait in the caller's data space.
struct VisaIOControl {
    int32 status;
    int32 step; // 0 synchronous, 1 start, 2 wait for completion, 3 abort
    int32 pending;
    int32 deadline; // millisecond tick, -1 for none
};

constexpr int32 kVisaErrTimeout = int32(0xBFFF0015);
constexpr int32 kVisaErrAbort = int32(0xBFFF0030);
constexpr int32 kVisaErrIO = int32(0xBFFF003E);
constexpr int32 kVisaErrBufMask = int32(0xBFFF003D);
constexpr int32 kVisaErrUsbLength = int32(0xBFFF0083);
constexpr uInt32 kVisaEventIOCompletion = 0x3FFF2009;

extern "C" {
QX_CALLBACK int32 VisaRead(RefObj** ref, LStrHandle* data, uInt32 count, uInt32* retCount, VisaIOControl* ctl,
                           const TD* td) noexcept; // 317
QX_CALLBACK int32 VisaWrite(RefObj** ref, LStrHandle* data, uInt32* retCount, VisaIOControl* ctl,
                            const TD* td) noexcept; // 318
QX_CALLBACK int32 VisaGetAttribute(RefObj** ref, uInt32 attribute, void* value, int32 typeCode,
                                   const TD* td) noexcept;                                   // 311
QX_CALLBACK int32 VisaSetBuf(RefObj** ref, uInt16 mask, uInt32 size, const TD* td) noexcept; // 335
QX_CALLBACK int32 VisaStatusDescription(RefObj** ref, const void* errorCluster, LStrHandle* description,
                                        const TD* td) noexcept; // 312
QX_CALLBACK int32 VisaUsbControlOut(RefObj** ref, int16 requestType, int16 request, uInt16 value, uInt16 index,
                                    LStrHandle data, const TD* td) noexcept; // 353
// The interrupt data of a USB interrupt event into a U8 array handle.
QX_EXPORT QX_CALLBACK int32 VisaGetUSBIntData(uInt32 event, UHandle* array) noexcept;
QX_CALLBACK int32 VisaFlush(RefObj** ref, uInt16 mask, const TD* td) noexcept; // 336
}
