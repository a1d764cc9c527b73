// Devices and their drivers, as external code calls them: the request
// record a caller fills, control and status requests, closing, polling and
// the application window handle a driver asks for.
#pragma once

#include <cstddef>

#include "qxapi/occur.h"
#include "qxexport.h"
#include "qxtypes.h"

struct DevRecord;
using DevHandle = DevRecord**;

// Request kinds.
enum DevRequestKind : int32 {
    kDevKill = 0,
    kDevRead = 2,
    kDevWrite = 3,
    kDevControl = 4,
    kDevStatus = 5,
};
// A request's result while the driver works on it.
constexpr int16 kDevInProgress = 1;

// A request record: filled by the device manager at each call, completed by
// the driver. The driver writes the result: 1 while in progress (completed
// later, when a poll reports progress), anything else when done.
struct DevRequest {
    uInt32 reserved; // cleared at each call
    int16 unit;
    int16 window;     // low half of the application window handle
    DevRequest* link; // the device's pending list
    Occurrence occur; // fired when a pending request completes (0: none)
    int32 kind;       // DevRequestKind
    int16 result;
    int16 pad;
};
static_assert(offsetof(DevRequest, unit) == 4 && offsetof(DevRequest, window) == 6);
static_assert(offsetof(DevRequest, link) == 8 && offsetof(DevRequest, occur) == 12);
static_assert(offsetof(DevRequest, kind) == 16 && offsetof(DevRequest, result) == 20);
static_assert(sizeof(DevRequest) == 24);

extern "C" {

// Control (control non-zero) or status. The request's result: 36 unknown
// device, 38 no request, 1 still pending (asynchronous only), else the
// driver's result.
QX_EXPORT QX_CALLBACK int16 DevCtrlStat(DevHandle dev, DevRequest* req, int32 control, int32 async,
                                        Occurrence occur) noexcept;
// 36 unknown device, 37 the driver's close failed, else 0.
QX_EXPORT QX_CALLBACK MgErr DevClose(DevHandle dev) noexcept;
// Polls the device's driver once.
QX_EXPORT QX_CALLBACK void ProdDriver(DevHandle dev) noexcept;
// Writes the application window handle; answers 0x402.
QX_EXPORT QX_CALLBACK int32 GetQXAppWindHandle(void** handle) noexcept;

} // extern "C"
