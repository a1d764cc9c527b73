// The socket select thread and the IrDA switch.
//
// The NC layer (connect.h) keeps every socket non-blocking and never waits
// on one. Sockets it opens are registered in gSocketList (64 entries); the
// select thread polls them with a zero time-out select every
// "SelectCallInterval" ms, family by family, and reports what it found to
// the NC layer after releasing the list's lock, a poll's reports together
// (NCNotifyReports).
//
// The IrDA switch binds the optional outside library "irda.dll" and offers
// its thirteen Ir_* entry points to the NC layer as a socket function table
// with the same 19 entries as the WinSock one.
#pragma once

#include "mgsource/network/connect.h"
#include "qxtypes.h"

// gSocketList holds this many sockets; a further registration is refused
// with kMgErrTooManyFiles (so the socket's creation fails).
constexpr int32 kSelectListSize = 64;

// The list is one budget for every server of the engine. A listener may be
// given a share of it for the connections it accepts (SelectListSetShare):
// those entries are kept for that listener alone, and its connections take
// no others. What no share keeps is the free room, taken by listeners, by
// the connections the engine opens itself and by those of listeners without
// a share. While any share is kept, the last kSelectListenerRoom entries of
// the free room are for listeners only, so that a server can still open (or
// re-open) its listener when other connections have taken the rest.
//
//     64 = shares (each its size, or the connections it still has once its
//          listener is gone) + free room (listeners, other connections)
constexpr int32 kSelectListenerRoom = 2;
// Shares kept at once (one per listener that asks).
constexpr int32 kSelectMaxShares = 8;

// Who pays for a new entry (SelectListAdd): the free room, as a connection
// (which leaves the listeners' room alone) or as a listener; or, given a
// listener's socket (>= 0), that listener's share when it has one.
enum : int32 { kSelChargeConnection = -1, kSelChargeListener = -2 };

// Why a connection of a listener with a share was refused: the share is
// full. report is set for the first refusal and then at most once a second
// (the refusals in between are counted in unreported), so that a flood
// does not flood the debug log too.
struct SelectShareRefusal {
    bool full = false;
    bool report = false;
    int32 size = 0;
    int32 unreported = 0;
    char name[40] = {};
};

// Interest bits of a list entry.
enum : uInt32 {
    kSelInterestRead = 0x01 | 0x08 | 0x20,
    kSelInterestWrite = 0x02 | 0x10 | 0x20,
    kSelInterestNC = 0x3B, // what the NC layer registers
    kSelListener = 0x400,
};

// One readiness report: the socket, the event bits in the low 16 bits and a
// socket error in the high 16 bits, and the serial of the socket's listing
// the poll saw (SelectListSerial). The thread delivers its reports after
// releasing the list's lock; a socket closed meanwhile may already have a
// new connection under its number (the proxied WinSock hands out the lowest
// free one), so a report is delivered only while its listing is current.
struct SelectReport {
    int32 socket;
    uInt32 code;
    uInt32 serial;
};

// The serial of the socket's current listing: every new listing gets a new
// one (never 0); 0 when the socket is not listed.
uInt32 SelectListSerial(int32 socket, int32 family);
// Delivers one report of the select thread (connect.cpp): as NCNotify, but
// only to the record whose socket's current listing has that serial (checked
// under the connections lock, which every removal from the list holds);
// dropped when there is none. Serial 0: as NCNotify. A family of 0 (IP) or
// 1 (IrDA) takes only a record of that family; -1 any, an IP one first.
void NCNotifyListed(int32 socket, uInt32 code, uInt32 serial, int32 family = -1);
// Delivers the reports of one poll, in order, each as NCNotifyListed would:
// under one hold of the connections lock (released after each report that
// reaches a direct connection, whose completions are delivered before the
// next report), with one wake of the poll handler for the rest.
void NCNotifyReports(const SelectReport* reports, int32 count, int32 family = -1);
// Tests: called by the select thread after a poll that found reports and
// before it delivers them (null: none). The test's procedure may hold the
// thread there, with no lock of the list or the layer held.
using SelectReportHoldProc = void (*)(const SelectReport* reports, int32 count, void* arg);
void SelectSetReportHold(SelectReportHoldProc proc, void* arg);

// Starts the list's lock and the select thread (NCInit); 0 when running.
MgErr EQXStartup();
// Stops the thread (waits until it has stopped) and destroys the list's lock.
void EQXCleanup();

// Adds (add != 0: interest ORed into an existing entry, family and table
// replaced; a new socket appended) or removes (later entries move down, the
// order is kept) a socket. Family other than 0 or 1 or socket -1: ignored
// (0). A new socket when the list is full: kMgErrTooManyFiles.
MgErr SelectListUpdate(int32 socket, uInt32 interest, const NCSockFuncs* table, int32 family, int32 add);
// The NC layer's reader found the socket empty (or closed, or failing): the
// readability the last poll saw is gone, so the next wait watches it again
// and a thread's wait for that reader ends. Any thread; takes the list lock.
void SelectListNoteDrained(int32 socket, int32 family);
// The select thread's pass: whether the last poll left sockets whose readers
// it awaits (SelectListNoteDrained), and the end of that wait.
bool SelectTakeAwaitingDrain();
// Waits at most ms for the notes of every reader the last poll left awaited;
// true when they came.
bool SelectWaitDrained(int32 ms);
void SelectEndAwaitingDrain();
// Adds a new socket (an existing one: as SelectListUpdate) charged as said
// above. A connection beyond its listener's share is refused with
// kMgErrTooManyFiles and *refusal (may be null) says so; beyond the free
// room, kMgErrTooManyFiles with refusal->full false.
MgErr SelectListAdd(int32 socket, uInt32 interest, const NCSockFuncs* table, int32 family, int32 charge,
                    SelectShareRefusal* refusal = nullptr);
// Keeps size entries for the connections that the listener (a listed
// socket) accepts from now on; name names the share in reports. A share
// is granted at most what the free room has beyond the listeners' room and
// the reservations of others (SelectListReserveShare); the size granted is
// returned (0 also when the listener is not listed). A share granted 0
// stays, empty: its connections are refused as its. Size 0 gives the share
// back. The share lasts while its listener is
// listed; after that it keeps only the entries its connections still hold.
int32 SelectListSetShare(int32 listenerSocket, int32 family, int32 size, const char* name);
// Keeps size entries for the share named name before its listener asks for
// it: no other share is granted them and no other socket takes them, so
// that a server started later still finds its share, whatever the servers
// started before asked; one more entry is kept for the listener itself
// until its share is taken. The listener's share (same name) draws on them
// first. Size 0 drops the reservation. Returns the size kept (0 when all
// kSelectMaxShares reservations are taken). Callable before the network
// starts.
int32 SelectListReserveShare(const char* name, int32 size);
// The size of the listener's share and the entries its connections hold;
// false when it has none.
bool SelectListShareOf(int32 listenerSocket, int32 family, int32* size, int32* used);
// The entries left in the listener's share, -1 when it has none. A share
// found full (0) waits for a place: the first entry its connections give
// back afterwards is announced (SelectListTakeRoomFreed), so that its
// listener takes the clients waiting in its backlog at once. *full (may be
// null) then names the share, and says whether to report it (the first
// time, then at most once a second).
int32 SelectListShareRoom(int32 listenerSocket, int32 family, SelectShareRefusal* full = nullptr);
// Whether a share found full has had an entry given back since the last
// take (any thread, no lock); the take clears it.
bool SelectListRoomFreed();
bool SelectListTakeRoomFreed();
// Entries that a new connection charged to the free room could still take.
int32 SelectListRoomForConnections();
// Clears the entry's "first writability reported" mark, so that the next
// writability is reported as 0x10 (connected) again.
void SelectListResetReported(int32 socket, int32 family);
// ORs kSelListener into the entry; 1 when the socket is not listed or the
// family or socket is invalid.
MgErr SelectListMarkListener(int32 socket, int32 family);
// Number of listed sockets (tests).
int32 SelectListCount();
// The interest bits of a listed socket, 0 when absent (tests).
uInt32 SelectListInterest(int32 socket);

// One poll of one family, as the thread makes it: the reports in list order
// (at most kSelectListSize) into reports, their number into *count. Returns
// the poll's MgErr (the thread ignores it). Does not call NCNotify.
MgErr SelectPollFamily(int32 family, SelectReport* reports, int32* count);
// The select thread's wait before a poll: a select of the IP sockets, bounded
// by ms, over the conditions the last poll did not find (read, write and
// exception sets without the sockets last seen readable, writable or
// exceptional). False when nothing was waited (no IP socket, no select
// entry, ms <= 0, or the select failed): the thread then sleeps ms. With the
// IP set's wakeable select (NCIPSocketSet::waitSelect), an IP socket that
// joins the list meanwhile, and the thread's stop, end the wait at once.
bool SelectWaitForChange(int32 ms);
// The sets of that wait and the family's select entry; returns the number
// of IP entries (tests).
using SelectFn = int32(NC_SOCKAPI*)(int32 nfds, QXFdSet* readfds, QXFdSet* writefds, QXFdSet* exceptfds,
                                    const QXTimeVal* timeout);
int32 SelectWaitSets(QXFdSet* rd, QXFdSet* wr, QXFdSet* ex, SelectFn* select);
// The select thread is running (tests).
bool SelectThreadRunning();
// The select thread's passes (a wait and a poll each) since the process
// started (tests).
int32 SelectThreadPasses();

// IrDA support: start (NCInit) and stop (NCExit). Without "irdaOnPharLapType"
// 0 or 1 the start loads nothing and answers 0: IrDA is simply off.
MgErr IrdaStart();
void IrdaStop();
bool IrdaAvailable();
// Copies the 19-entry IrDA wrapper table into table (0), or clears the table
// and returns 1 when IrDA is not available.
MgErr NCIrdaTable(NCSockFuncs* table);
// The library's device enumeration (Ir_Enum_Device), -1 when IrDA is not
// available.
int32 IrdaEnumDevices(void* buffer);
// The library's last error, -1 when IrDA is not available.
int32 IrdaLastError();

// The name of the IrDA library (tests may point it at a fixture; null
// restores "irda.dll").
void IrdaSetLibraryName(const char* name);
