// The VISA primitives that compiled code calls: each resolves its refnum to a
// session through the session manager (opening it on first use) and calls
// the VISA library's entry.
//
// Locks: the library is called without the refnum-object lock (except to
// end a job, and for mapped windows), so another clump may close the
// refnum, freeing its record, during any call. A primitive touches the
// record again only under the lock and after checking that the refnum
// still holds it; a read or write whose session was closed under it ends
// with kVisaErrInvObject, its job gone with the session.
#pragma once

#include "qxapi/paths.h"
#include "qxdata/td.h"
#include "qxexport.h"
#include "qxsource/server/refobj.h"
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
constexpr int32 kVisaErrEventType = int32(0xBFFF0026);
constexpr int32 kVisaErrMechanism = int32(0xBFFF0027);
constexpr int32 kVisaErrHandler = int32(0xBFFF00A4);
constexpr int32 kVisaErrWindowOffset = int32(0xBFFF0051);
constexpr int32 kVisaErrWindowNotMapped = int32(0xBFFF0057);
constexpr int32 kVisaErrWindowMapped = int32(0xBFFF0080);
constexpr uInt32 kVisaEventIOCompletion = 0x3FFF2009;
constexpr uInt32 kVisaEventAllEnabled = 0x3FFF7FFF;

struct GenCodeEntry;
// The compiled-code routines of VISA (slots 304 to 353).
const GenCodeEntry* VisaGenCodeList(int32* count);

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

// Resource search: the names matching the expression (absent: "?*") into an
// array of long strings, their number into count; find mode as the default
// session's find-mode attribute for the search.
QX_CALLBACK int32 VisaFindResource(LStrHandle* expression, UHandle* list, int32* count,
                                   uInt32 findMode) noexcept; // 308
QX_CALLBACK int32 VisaEnableEvent(RefObj** ref, uInt32 type, uInt16 mechanism, uInt32 context,
                                  const TD* td) noexcept;                                                // 313
QX_CALLBACK int32 VisaDisableEvent(RefObj** ref, uInt32 type, uInt16 mechanism, const TD* td) noexcept;  // 314
QX_CALLBACK int32 VisaDiscardEvents(RefObj** ref, uInt32 type, uInt16 mechanism, const TD* td) noexcept; // 315
// The event caught goes to *eventOut as a new event refnum of eventTD when
// both are given (else it is closed).
QX_CALLBACK int32 VisaWaitOnEvent(RefObj** ref, uInt32 type, uInt32 timeout, const TD* eventTD, uInt32* typeOut,
                                  RefObj** eventOut, VisaIOControl* ctl) noexcept;                       // 316
QX_CALLBACK int32 VisaSetAttribute(RefObj** ref, uInt32 attribute, uInt32 value, const TD* td) noexcept; // 310
QX_CALLBACK int32 VisaAssertTrigger(RefObj** ref, uInt16 protocol, const TD* td) noexcept;               // 319
QX_CALLBACK int32 VisaReadSTB(RefObj** ref, uInt16* status, const TD* td) noexcept;                      // 320
QX_CALLBACK int32 VisaClear(RefObj** ref, const TD* td) noexcept;                                        // 321
QX_CALLBACK int32 VisaIn(RefObj** ref, uInt16 space, uInt32 offset, void* value, int32 typeCode,
                         const TD* td) noexcept; // 322
QX_CALLBACK int32 VisaOut(RefObj** ref, uInt16 space, uInt32 offset, const void* value, int32 typeCode,
                          const TD* td) noexcept; // 323
QX_CALLBACK int32 VisaMapAddress(RefObj** ref, uInt16 space, uInt32 offset, uInt32 size, uInt8 access, void* suggested,
                                 const TD* td) noexcept;                                             // 324
QX_CALLBACK int32 VisaUnmapAddress(RefObj** ref) noexcept;                                           // 325
QX_CALLBACK int32 VisaPeek(RefObj** ref, uInt32 offset, void* value, int32 typeCode) noexcept;       // 326
QX_CALLBACK int32 VisaPoke(RefObj** ref, uInt32 offset, const void* value, int32 typeCode) noexcept; // 327
// Arrays are {int32 count, elements} of the type code's width.
QX_CALLBACK int32 VisaMoveIn(RefObj** ref, uInt16 space, uInt32 offset, uInt32 count, UHandle* array, int32 typeCode,
                             const TD* td) noexcept; // 329
QX_CALLBACK int32 VisaMoveOut(RefObj** ref, uInt16 space, uInt32 offset, UHandle* array, int32 typeCode,
                              const TD* td) noexcept; // 330
QX_CALLBACK int32 VisaLock(RefObj** ref, uInt32 timeout, uInt32 lockType, LStrHandle requestedKey,
                           LStrHandle* accessKey, const TD* td) noexcept;                         // 331
QX_CALLBACK int32 VisaUnlock(RefObj** ref, const TD* td) noexcept;                                // 332
QX_CALLBACK int32 VisaMemAlloc(RefObj** ref, uInt32 size, uInt32* offset, const TD* td) noexcept; // 333
QX_CALLBACK int32 VisaMemFree(RefObj** ref, uInt32 offset, const TD* td) noexcept;                // 334
QX_CALLBACK int32 VisaMove(RefObj** ref, uInt16 srcSpace, uInt32 srcOffset, uInt16 srcWidth, uInt16 dstSpace,
                           uInt32 dstOffset, uInt16 dstWidth, uInt32 count, const TD* td) noexcept; // 337
QX_CALLBACK int32 VisaGpibControlREN(RefObj** ref, uInt16 mode, const TD* td) noexcept;             // 338
QX_CALLBACK int32 VisaVxiCommandQuery(RefObj** ref, uInt16 mode, uInt32 command, uInt32* response,
                                      const TD* td) noexcept;                                             // 339
QX_CALLBACK int32 VisaAssertIntrSignal(RefObj** ref, int16 mode, uInt32 statusId, const TD* td) noexcept; // 341
QX_CALLBACK int32 VisaAssertUtilSignal(RefObj** ref, uInt16 line, const TD* td) noexcept;                 // 342
QX_CALLBACK int32 VisaMapTrigger(RefObj** ref, int16 source, int16 destination, uInt16 mode,
                                 const TD* td) noexcept;                                                  // 343
QX_CALLBACK int32 VisaUnmapTrigger(RefObj** ref, int16 source, int16 destination, const TD* td) noexcept; // 344
QX_CALLBACK int32 VisaReadToFile(RefObj** ref, Path path, uInt32 count, uInt32* retCount,
                                 const TD* td) noexcept; // 345
QX_CALLBACK int32 VisaWriteFromFile(RefObj** ref, Path path, uInt32 count, uInt32* retCount,
                                    const TD* td) noexcept;                                                   // 346
QX_CALLBACK int32 VisaGpibCommand(RefObj** ref, LStrHandle data, uInt32* retCount, const TD* td) noexcept;    // 347
QX_CALLBACK int32 VisaGpibControlATN(RefObj** ref, uInt16 mode, const TD* td) noexcept;                       // 348
QX_CALLBACK int32 VisaGpibPassControl(RefObj** ref, uInt16 primary, uInt16 secondary, const TD* td) noexcept; // 349
QX_CALLBACK int32 VisaGpibSendIFC(RefObj** ref, const TD* td) noexcept;                                       // 350
// The U8 array (absent: a temporary) is cut to the count the device returned.
QX_CALLBACK int32 VisaUsbControlIn(RefObj** ref, int16 requestType, int16 request, uInt16 value, uInt16 index,
                                   uInt16 length, UHandle* array, const TD* td) noexcept; // 352
}
