// The device manager and the countdown thread.
//
// Drivers are code resources of type 'QXSB' in resource files of the same
// name in the engine's system folder (or in the folder of the setting
// "QUORVEXRTDir"). A driver's prepared code carries "DRVR" at byte 8 of its
// header; its main routine, reached through the cell the header's entry field
// points at, returns the driver's routine table {open, dispatch, poll,
// close}. Devices are opened by driver name and unit:
//
//     MgErr err;
//     DevHandle dev = DevOpen(name, 0, &err);      // loads the driver once per name
//     DevRequest req{};
//     int16 r = DevReadWrite(dev, &req, 0, 0, 0);  // synchronous read: polls until done
//     DevClose(dev);                               // the last device unloads the driver
//
// The countdown thread decrements registered countdown words every
// "CDIntervalTicks" milliseconds (55 by default) and calls a tick procedure.
#pragma once

#include <cstddef>

#include "mgsource/extcode/extcode.h"
#include "mgsource/threads/occurmgr.h"
#include "mgsource/threads/thread.h"
#include "qxapi/device.h"
#include "qxapi/events.h"
#include "qxexport.h"
#include "qxtypes.h"

// Errors of the device manager (36, kMgErrUnknownDevice: the device is not open).
constexpr MgErr kMgErrDriverFailed = 37; // driver not loadable, or its open or close failed
constexpr MgErr kMgErrNoRequest = 38;    // no request record

constexpr uInt32 kDrvrResType = FourCC("QXSB");
constexpr uInt32 kDrvrMagic = FourCC("DRVR");
// The value the device manager passes to a driver's open.
constexpr int32 kDrvrOpenMagic = 0x401;
// GetQXAppWindHandle's answer.
constexpr int32 kAppWindHandleResult = 0x402;

// A driver's routines, called with the C convention. open may set the
// device's driverNumber; 0 means success. dispatch starts the request (the
// driver writes its result). poll answers non-zero when a request made
// progress. close answers 0 on success.
using DrvrOpenProc = int32 (*)(DevHandle dev, void* appWindow, int32 magic, int32 unit);
using DrvrDispatchProc = void (*)(DevHandle dev, DevRequest* req);
using DrvrPollProc = int32 (*)(int32 unit);
using DrvrCloseProc = int32 (*)(DevHandle dev, int32 unit);
struct DrvrRoutines {
    DrvrOpenProc open;
    DrvrDispatchProc dispatch;
    DrvrPollProc poll;
    DrvrCloseProc close;
};
static_assert(sizeof(DrvrRoutines) == 16);
// The driver's main routine: its routine table, or null.
using DrvrMainProc = DrvrRoutines* (*)();

// A loaded driver: its prepared code (read-only once prepared, so the
// routine table and use count are kept beside it), shared by every open
// device of its name.
struct DrvrHeader {
    ExtCodeHeader* code;
    DrvrRoutines routines;
    int32 useCount; // devices open on the driver
    uChar name[256];
};

// A device record: a zero-filled AZ handle.
struct DevRecord {
    uChar name[256]; // the driver's name (short string)
    int16 unit;
    int16 driverNumber; // -1 until the driver's open sets it
    DrvrHeader* driver;
    DrvrOpenProc open;
    DrvrCloseProc close;
    DrvrPollProc poll;
    DrvrDispatchProc dispatch;
    DevRequest* pending; // requests the driver still works on, newest first
    ThEvent done;        // signalled at the end of every call
    ThMutex lock;        // held while the driver runs
    int32 calls;         // calls in progress
    int32 closing;       // set by DevClose: new calls see an unknown device
};

// The per-tick procedure of the countdown thread.
using CDTickProc = void (*)();

extern "C" {

// Devices. DevOpen answers the open device of the same name and unit, or
// opens a new one; null with *err 2 (not started, no memory) or 37.
QX_CALLBACK DevHandle DevOpen(ConstPStr name, int16 unit, MgErr* err) noexcept;
// Read (write 0) or write; control (control non-zero) or status. The
// request's result: 36 unknown device, 38 no request, 1 still pending
// (asynchronous only), else the driver's result.
QX_CALLBACK int16 DevReadWrite(DevHandle dev, DevRequest* req, int32 write, int32 async, Occurrence occur) noexcept;
// Cancels one pending request (taken off the pending list, then handed to
// the driver again as a kind-0 request): 36 unknown device, 38 no request,
// else the driver's answer to the kill (0 normally).
QX_CALLBACK MgErr DevKillIO(DevHandle dev, DevRequest* req) noexcept;

} // extern "C"

// ---- Inside the engine ----

// Loads and prepares the driver of that name; null on failure (reported).
DrvrHeader* LoadDRVR(ConstPStr name);
// Frees a driver's code and header.
void DisposeDRVR(DrvrHeader* driver);

// Module start (the empty device list and its lock; 2 when out of memory)
// and end (every device closed, the list and lock freed). Idempotent.
MgErr DevMgrInit();
void DevMgrExit();
// Open devices (for checks).
int32 DevMgrDeviceCount();

// The countdown thread (started by the execution system).
MgErr CDMgrInit();
MgErr CDMgrFinish();
void CDMgrSetCountdownWord(uInt32* word);
void CDMgrSetTickProc(CDTickProc proc);
// The engine's shared countdown word (the first slot; the occurrence
// manager's urgent interrupt firings set it to 0).
uInt32* CDMgrSharedCountdownWord();
// The interval the running thread uses, 0 when none runs (for checks).
int32 CDMgrInterval();
// Countdown threads that have not left yet, a stalled one given up on
// included (for checks).
int32 CDMgrThreadsLeft();
// Whether "useAsyncDeviceCalls" was on at the last CDMgrInit.
bool CDMgrUseAsyncDeviceCalls();

// The application's window, handed to drivers as they open and to
// GetQXAppWindHandle: the window system (which stands above the device
// manager) registers where to read it (WGetAppWindow) as it makes its
// windows; null until then, as the window is before it exists.
using DevAppWindowProc = WindowRef (*)();
void DevSetAppWindowSource(DevAppWindowProc source);
