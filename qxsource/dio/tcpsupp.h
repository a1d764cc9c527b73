// The TCP, UDP and IrDA routines of compiled code ("covers"): each turns its
// arguments into a call of the NC connection layer (mgsource/network/connect.h).
// A cover either finishes at once and answers an MgErr, or answers 55: the
// calling clump then stays off its run queue until the cover's completion
// routine has written the outcome into the parameter block and handed the
// block's queue element to ScheduleQE.
//
//     TCPReadParams pb{qe, 0, 0, &str};          // in the VI's data space
//     MgErr err = TCPReadCover(conn, 10, 5000, &pb, 0);
//     // 55: the clump gives up its thread; it runs again with pb.status set
//
// Every connection and listener a cover opens gets TCPCloseCleanupProc as a
// cleanup procedure of the calling VI, so that it is closed when the VI
// stops. The blocks belong to the calling data spaces, the connections to
// the NC layer. Between a 55 and the completion the block belongs to the NC
// layer; the queue element field is cleared before the element is
// scheduled, so an element is scheduled once. A VI that stops while an
// operation is pending gives up its block and its strings at once: a
// pending read is taken back from the NC layer, the bytes it had taken
// returned to the connection for its next reader; a completion that comes
// all the same writes nothing into them and schedules nothing, and the NC
// layer reads and writes only buffers of the operation's own (the state
// here: the lock of the pending operations and the thread that looks up the
// peers' host names of finished waits, both made on first use).
#pragma once

#include <cstddef>

#include "qxapi/connect.h"
#include "qxexport.h"
#include "qxsource/typeddata/gencode.h"
#include "qxtypes.h"

struct QE;

// Parameter blocks: compiled code fills them and reads them after the call;
// every field is 32 bits wide, in this order, without gaps.
struct TCPReadParams {
    QE* qe;
    MgErr status;
    uInt32 conn;
    LStrHandle* data; // the handle may be null: it is created
};
struct TCPWriteParams {
    QE* qe;
    MgErr status;
    uInt32 conn;
    int32* count; // bytes to send, replaced by the bytes sent
};
struct TCPOpenParams {
    QE* qe;
    MgErr status;
    uInt32 conn; // written as soon as the connection record exists
};
struct TCPWaitListenParams {
    QE* qe;
    MgErr status;
    uInt32 conn;            // the accepted connection
    int32* connOut;         // optional
    void* remotePort;       // optional: int16 port (TCP) or int32 device id (IrDA)
    LStrHandle* remoteAddr; // optional
    uInt32 listener;
    int32* timeout; // optional: absent waits for ever
    int32 resolve;  // non-zero: the remote address as a host name
};
struct UDPReadParams {
    LStrHandle* data;
    int32* addrOut; // optional
    int16* portOut; // optional
    MgErr status;   // 55 while the read is pending
    QE* qe;
};
static_assert(sizeof(void*) == 4, "the blocks are laid out for 32-bit compiled code");
static_assert(sizeof(TCPReadParams) == 16 && offsetof(TCPReadParams, status) == 4 &&
              offsetof(TCPReadParams, conn) == 8 && offsetof(TCPReadParams, data) == 12);
static_assert(sizeof(TCPWriteParams) == 16 && offsetof(TCPWriteParams, status) == 4 &&
              offsetof(TCPWriteParams, conn) == 8 && offsetof(TCPWriteParams, count) == 12);
static_assert(sizeof(TCPOpenParams) == 12 && offsetof(TCPOpenParams, status) == 4 &&
              offsetof(TCPOpenParams, conn) == 8);
static_assert(sizeof(TCPWaitListenParams) == 36 && offsetof(TCPWaitListenParams, connOut) == 12 &&
              offsetof(TCPWaitListenParams, remotePort) == 16 && offsetof(TCPWaitListenParams, remoteAddr) == 20 &&
              offsetof(TCPWaitListenParams, listener) == 24 && offsetof(TCPWaitListenParams, timeout) == 28 &&
              offsetof(TCPWaitListenParams, resolve) == 32);
static_assert(sizeof(UDPReadParams) == 20 && offsetof(UDPReadParams, addrOut) == 4 &&
              offsetof(UDPReadParams, portOut) == 8 && offsetof(UDPReadParams, status) == 12 &&
              offsetof(UDPReadParams, qe) == 16);

// Longest IrDA service name the covers pass on.
constexpr int32 kTCPIrdaServiceMax = 24;

extern "C" {
// Slots 373 to 383 and 692 to 694 of the run-time routine table.
QX_CALLBACK MgErr TCPWaitListenCover(TCPWaitListenParams* pb) noexcept;
QX_CALLBACK MgErr TCPCloseCover(uInt32 conn) noexcept;
// mode 1 sends the string's image: its 4-byte count (little-endian), then
// the bytes; a null string sends a zero count. Other modes send the bytes.
QX_CALLBACK MgErr TCPWriteCover(uInt32 conn, LStrHandle data, int32 timeout, TCPWriteParams* pb, int32 mode) noexcept;
QX_CALLBACK MgErr TCPOpenConnCover(TCPOpenParams* pb, int32 timeout, int16* localPort, int16* remotePort,
                                   int32* connOut, LStrHandle* host) noexcept;
// A negative size disposes the string (1), 0 too (0); otherwise the string
// holds what was read, also after a time-out or error.
QX_CALLBACK MgErr TCPReadCover(uInt32 conn, int32 size, int32 timeout, TCPReadParams* pb, int32 mode) noexcept;
QX_CALLBACK MgErr TCPCreateListenCover(int16* port, int32* localIP, int32* listenerOut, int16* boundPort) noexcept;
// After a cover answered 55: registers the cleanup procedure for the
// block's connection (a TCPOpenParams or TCPWaitListenParams) when its
// status is 0.
QX_CALLBACK void TCPRegisterConnCleanup(void* pb) noexcept;
QX_CALLBACK MgErr UDPReadCover(UDPReadParams* pb, uInt32 conn, int32 size, int32 timeout) noexcept;
QX_CALLBACK MgErr UDPWriteCover(NCAddr* dest, uInt32 conn, LStrHandle data) noexcept;
QX_CALLBACK MgErr UDPOpenCover(NCAddr* local, int32* connOut) noexcept;
// Not supported on this target: 53.
QX_CALLBACK MgErr UDPOpenMulticastCover(NCAddr* local, int32 a, int32 b, int32* connOut) noexcept;
QX_CALLBACK MgErr IrdaCreateListener(LStrHandle* service, int32* listenerOut) noexcept;
// The device list is a data-space array of {uInt32 id, LStrHandle name}.
QX_CALLBACK MgErr IrdaEnumDevicesCover(int16* countOut, UHandle* list) noexcept;
QX_CALLBACK MgErr IrdaOpenConnCover(TCPOpenParams* pb, int32 timeout, int32* deviceId, int32* connOut,
                                    LStrHandle* service) noexcept;
}

// The cleanup procedure of a connection a cover opened: closes it.
int32 TCPCloseCleanupProc(int32 conn);

// Completions of operations whose VI stopped while they were pending: they
// wrote nothing and scheduled nothing (for checks).
int32 TCPSuppStaleCompletions();
// Tickets of pending operations not yet freed (for checks).
int32 TCPSuppTicketsInUse();
// Finished waits queued for a name look-up not yet begun (for checks).
int32 TCPSuppLookUpsQueued();
// Look-up threads that have not yet left (for checks).
int32 TCPSuppLookUpThreads();
// Ends the look-up thread and destroys the lock of the pending operations
// (both made on first use); at shut-down, when no VI runs. Finished waits
// whose look-up had not begun are dropped: their connections are closed and
// their tickets freed. A look-up thread that does not end within the thread
// manager's wait (a name server that does not answer) is left to finish its
// look-up and leave by itself; the lock stays for it, and the next use of
// the module starts a new thread.
void TCPSuppUninit();

// Completion routines handed to the NC layer (user data: the block); 42
// for a record of another kind, which leaves the block alone.
MgErr TCPOpenCallback(NCEvt* evt, uInt32 conn);
MgErr TCPWaitListenCallback(NCEvt* evt, uInt32 conn);
MgErr TCPReadCallback(NCEvt* evt, uInt32 conn);
MgErr TCPWriteCallback(NCEvt* evt, uInt32 conn);
MgErr UDPReadCallback(NCEvt* evt, uInt32 conn);

// Writes the outputs of a finished wait from the peer's address.
void TCPFillListenOutputs(TCPWaitListenParams* pb, const NCAddr* peer);

// This module's entries of the compiled-code callback table (slots 373 to
// 383 and 692 to 694); the application registers them with the other lists.
const GenCodeEntry* TCPSuppGenCodeList(int32* count);
