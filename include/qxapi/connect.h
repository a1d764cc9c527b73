// Network connections, as external code calls them.
//
// The network-connection (NC) layer: the engine's only way to open TCP, UDP
// and IrDA connections.
//
// Connections and listeners are records behind cookies of the connection jar;
// every slow operation (connect, accept wait, read, write, datagram receive)
// runs on a non-blocking socket and, when it cannot finish at once, answers
// 55 and completes later through the caller's callback:
//
//     void Done(NCEvt* evt, uInt32 conn) { ... evt->what, evt->err ... }
//     uInt32 conn = 0;
//     NCAddr remote; NCHostToAddr(host, &remote); NCAddrSetPort(&remote, 80);
//     MgErr err = NCConnect2(nullptr, &remote, Done, 0, 5000, &conn, 0);
//     // 0: connected now; 55: Done gets what 1 later (from gPoll's handler)
//
// Readiness comes from the socket select thread (wsocswch.h) through
// NCNotify; completions of ordinary connections run from the poll
// occurrence's handler (the occurrence dispatch step of the thread that ran
// NCPollInit), those of connections opened with the direct flag on the select
// thread itself. A callback must not block.
#pragma once

#include <cstddef>

#include "qxexport.h"
#include "qxtypes.h"

struct NCRec;

// Network errors of this layer.
enum : MgErr {
    kNCErrAddr = 54,          // bad address, name not found
    kNCErrPending = 55,       // pending: the callback brings the answer
    kNCErrTimeout = 56,       // timed out (or would wait with time-out 0)
    kNCErrBusy = 57,          // a read, write or connect is already pending
    kNCErrAddrFamily = 58,    // protocol or address family not supported
    kNCErrNetUnreach = 59,    // network down or unreachable
    kNCErrInUse = 60,         // address in use; a wait already armed
    kNCErrNoBuffers = 61,     // no buffer space
    kNCErrAborted = 62,       // connection aborted
    kNCErrRefused = 63,       // connection refused
    kNCErrNotConn = 64,       // not connected
    kNCErrIsConn = 65,        // already connected
    kNCErrClosed = 66,        // connection closed (by either end)
    kNCErrMulticast = 108,    // multicast destination on a plain datagram connection
    kNCErrNotMulticast = 109, // plain destination on a multicast writer
    kNCErrDgModeWrite = 111,  // datagram mode that cannot send
    kNCErrDgModeRead = 112,   // datagram mode that cannot receive
    kNCErrMsgSize = 113,      // datagram too large
};

// Address families of NCAddr.
constexpr int32 kNCFamilyIP = 0;

constexpr int32 kNCFamilyIrda = 1;

// The address record of every NC operation (72 bytes).
struct NCAddr {
    int32 family;      // 0 IP, 1 IrDA
    uInt32 addr;       // IP address in host byte order, or the IrDA device id
    uChar data[32];    // IP: uint16 port in host order, then zeros; IrDA: device name (22 bytes)
    char service[25];  // IrDA service name, NUL-terminated (zeros for IP)
    uChar reserved[7]; // zero
};
static_assert(sizeof(NCAddr) == 72 && offsetof(NCAddr, data) == 8 && offsetof(NCAddr, service) == 40);

// Completion codes (NCEvt::what).
enum : int32 {
    kNCConnectDone = 1,
    kNCAcceptDone = 2,
    kNCReadDone = 3,
    kNCWriteDone = 4,
    kNCNotification = 5,
    kNCDatagramDone = 6,
};

// The completion record handed to a callback (88 bytes, built on the stack).
struct NCEvt {
    int32 what;
    MgErr err;
    int32 userData;
    union {
        struct {
            NCAddr peer;
            uInt32 newConn; // 0 when the wait failed or timed out
        } accept;           // what 2
        struct {
            int32 reqLen;
            int32 done;
            UPtr buffer;
        } io; // what 3 and 4
        struct {
            NCAddr from;
            int32 count;
        } dgram; // what 6
    } u;
};
static_assert(sizeof(NCEvt) == 88);

// The callback of an operation: the completion and the connection's cookie.
using NCCallback = void (*)(NCEvt* evt, uInt32 conn);

// Per-connection notify procedure (data arriving while no read is pending).
using NCNotifyProc = NCCallback;

extern "C" {

QX_EXPORT MgErr NCCreateListener2(NCAddr* local, uInt32* listenerOut, int32 direct, uInt16* portOut);
QX_EXPORT MgErr NCWaitOnListen(uInt32 listener, int32 timeout, NCCallback callback, int32 userData, uInt32* newConn,
                               NCAddr* peer);
QX_EXPORT MgErr NCConnect2(NCAddr* local, NCAddr* remote, NCCallback callback, int32 userData, int32 timeout,
                           uInt32* connOut, int32 direct);
QX_EXPORT MgErr NCRead2(uInt32 conn, UPtr buffer, int32* len, int32 timeout, NCCallback callback, int32 userData,
                        int32 mode);
QX_EXPORT MgErr NCWrite2(uInt32 conn, UPtr buffer, int32* len, int32 timeout, NCCallback callback, int32 userData);
QX_EXPORT MgErr NCReadFrom(uInt32 conn, UPtr buffer, int32* len, int32 timeout, NCCallback callback, int32 userData,
                           NCAddr* from);
QX_EXPORT MgErr NCWriteTo(uInt32 conn, UPtr buffer, int32 len, int32 timeout, int32 ignored1, int32 ignored2,
                          NCAddr* to);
QX_EXPORT MgErr NCClose(uInt32 conn);
QX_EXPORT MgErr NCCloseConn(uInt32 conn);
QX_EXPORT MgErr NCSetOption(uInt32 conn, int32 option, int32* value);
QX_EXPORT MgErr NCIrdaEnumDevices(UHandle* list);
QX_EXPORT MgErr NCStrToIPArray(ConstPStr host, uInt32* ip, UHandle* ips);
QX_EXPORT MgErr NCHostToIP(ConstPStr host, uInt32* ip);
QX_EXPORT MgErr NCHostToAddr(ConstPStr host, NCAddr* addr);
QX_EXPORT MgErr NCIrdaNameToAddr(ConstPStr name, NCAddr* addr);
QX_EXPORT MgErr NCIPToStr2(uInt32 ip, PStr out, int32 numericOnly);
QX_EXPORT MgErr NCAddrToStr(const NCAddr* addr, PStr out, int32 numericOnly);
QX_EXPORT Bool32 NCSplitAddress(ConstPStr s, PStr first, PStr second);
QX_EXPORT Bool32 NCIsConn(uInt32 value);
QX_EXPORT NCRec* NConnInfo(uInt32 cookie);
QX_EXPORT void NCNotify(int32 socket, uInt32 code);
QX_EXPORT MgErr SockToMgErr(int32 wsaErr);

// Retired entries: each prints its illegal-entry message and returns 53.
QX_EXPORT MgErr NCCreateListener(void);
QX_EXPORT MgErr NCAbortListener(void);
QX_EXPORT MgErr NCConnect(void);
QX_EXPORT MgErr NCConnectTo(void);
QX_EXPORT MgErr NCRead(void);
QX_EXPORT MgErr NCWrite(void);
QX_EXPORT MgErr NCStrToIP(void);
QX_EXPORT MgErr NCIPToStr(void);
QX_EXPORT MgErr NCOpenMulticast(void);
QX_EXPORT int32 NCMTU(void);

} // extern "C"
