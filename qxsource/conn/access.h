// Access lists: which network peers may use a server (host lists) and which
// VIs a server may expose (VI lists). A list of short entries (a CPStr) is
// compiled into a table; the servers ask the table for each peer or VI.
//
//     TcpAccessTable t = nullptr;
//     QXSSpecifyTcpAccess(&t, list);                  // "+10.1.*", "c+*", "-*.lab.example", ...
//     if (QXSTcpAccessAllowed(t, peerAddr, strict)) ...
//     QXSSpecifyTcpAccess(&t, nullptr);               // disposes
//
// The last matching entry in list order decides; no match and a null table
// deny. Host-name and domain entries use the name cache (accessnames.h): a
// check never waits on the network, a name not known yet counts as
// unresolvable, and QXSTcpAccessDecide tells a caller that may wait for it.
#pragma once

struct PathRec;
using Path = PathRec**;

#include "qxexport.h"
#include "qxtypes.h"

// Entry flags: kind in bits 0-3; allow; control (host lists, "c+" only).
enum : int32 {
    kQXSAccessKindMask = 0xF,
    kQXSAccessInvalid = 1,
    kQXSAccessAny = 2,
    kQXSAccessExact = 3,        // host: dotted address; VI: name
    kQXSAccessName = 4,         // host: host name; VI: path
    kQXSAccessPrefix = 5,       // host: address prefix; VI: name pattern
    kQXSAccessDomain = 6,       // host: "*." domain; VI: path pattern
    kQXSAccessNoName = 0x10000, // check context: the peer has no (confirmed) name
    kQXSAccessAllow = 0x20000,
    kQXSAccessControl = 0x40000,
};

struct TcpAccessEntry {
    int32 flags;
    uInt32 mask;
    uInt32 address; // first dotted component in the most significant byte
    uChar name[256];
};
struct ViAccessEntry {
    int32 flags;
    uChar pattern[256];
    int32 limit;
};

// AZ handles: int32 count, then count entries back to back.
struct TcpAccessTableRec;
struct ViAccessTableRec;
using TcpAccessTable = TcpAccessTableRec**;
using ViAccessTable = ViAccessTableRec**;

int32 TcpAccessCount(TcpAccessTable t);
const TcpAccessEntry* TcpAccessEntryAt(TcpAccessTable t, int32 i);
int32 ViAccessCount(ViAccessTable t);
const ViAccessEntry* ViAccessEntryAt(ViAccessTable t, int32 i);

// Entry parsers: true for a valid entry. An invalid one gets flags 1 and the
// whole entry text.
bool ParseTcpAccessEntry(ConstPStr entry, TcpAccessEntry* out);
bool ParseViAccessEntry(ConstPStr entry, ViAccessEntry* out);

// The limit of a VI entry without a numeric prefix: the remote-panel
// server's default control time (300 s until it sets another).
void QXSSetDefaultControlTime(int32 seconds);

// Answer of QXSTcpAccessDecide.
enum : int32 { kQXSDenied = 0, kQXSAllowed = 1, kQXSUndecided = -1 };

extern "C" {

// Compiles list into *table. The new table is built aside and put in place
// under the module's lock, so checks on other threads see the old or the new
// one, never a half-built one; on failure (no memory, a malformed list
// handle) the old table stays and the error is returned. A null list
// disposes the table and sets it to null (only once no server uses it).
QX_EXPORT MgErr QXSSpecifyTcpAccess(TcpAccessTable* table, CPStrHandle list);
QX_EXPORT int32 QXSTcpAccessAllowed(TcpAccessTable table, uInt32 address, int32 strict);
QX_EXPORT int32 QXSTcpControlAllowed(TcpAccessTable table, uInt32 address, int32 strict);
QX_EXPORT MgErr QXSSpecifyViAccess(ViAccessTable* table, CPStrHandle list);
QX_EXPORT int32 QXSViAccessAllowed(ViAccessTable table, ConstPStr name, Path path);
QX_EXPORT int32 QXSViAccessLimit(ViAccessTable table, ConstPStr name, Path path);

} // extern "C"

// As QXSTcpAccessAllowed (control: as QXSTcpControlAllowed), but
// kQXSUndecided when a name answer the check needed is still on its way
// (QxAccessNamesWaitAnswer, then ask again).
int32 QXSTcpAccessDecide(TcpAccessTable table, uInt32 address, int32 strict, bool control);
