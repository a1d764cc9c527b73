// The five access tables of the servers, built at application start-up from
// the preference file and disposed at shutdown:
//
//     QxAccessTablesInit();                                   // once the preference file is readable
//     if (QXSTcpAccessAllowed(QxHostAccessTable(kQxTcpServerHosts), peer, QxTcpServerParanoid())) ...
//     QxAccessTablesUninit();                                 // every table disposed (checks deny)
//
// Each table's list is read from its key; a key that is missing, empty or
// unreadable gives the table's default list. Both calls are idempotent.
#pragma once

#include <string>
#include <vector>

#include "qxsource/conn/access.h"
#include "qxtypes.h"

enum QxAccessTableId : int32 {
    kQxTcpServerHosts = 0, // "server.tcp.access": TCP VI Server peers, only while "server.tcp.enabled"
    kQxViServerVIs,        // "server.vi.access": VIs the VI Server exposes
    kQxEngineHosts,        // "RTTarget.HostAccess": peers of the host protocol and the VI Server
    kQxWebServerHosts,     // "WebServer.TcpAccess": web and remote-panel peers, only while "WebServer.Enabled"
    kQxWebServerVIs,       // "WebServer.ViAccess": VIs of panel images and remote panels
    kQxAccessTableCount,
};

// What a table is built from.
struct QxAccessTableDesc {
    QxAccessTableId id;
    bool host;              // host list (else VI list)
    const char* key;        // the list's key
    const char* enabledKey; // Boolean key the table depends on, null: always built
    bool enabledDefault;    // its value when the key is missing
    const char* dflt;       // default list of one entry; null: "+" and the target's own host name
};
// The descriptor of a table (null for an id out of range).
const QxAccessTableDesc* QxAccessTableDescFor(int32 id);

// Builds every table (an error of a build is returned, the others are still
// built). A second call while built does nothing.
MgErr QxAccessTablesInit();
// Disposes every table: each is built again from a null list. Idempotent.
void QxAccessTablesUninit();

// The current table (null when absent: every check denies). Host ids give a
// null VI table and the other way round.
TcpAccessTable QxHostAccessTable(int32 id);
ViAccessTable QxViAccessTable(int32 id);
// Rebuilds one table from a list (null list: disposes it), as the VI
// Server's properties and the host's preference update do.
MgErr QxAccessTableRespecify(int32 id, CPStrHandle list);

// A CPStr list of the given entries in a new AZ handle (each cut to 255
// bytes); null without memory. The caller disposes it.
CPStrHandle QxNewAccessList(const std::vector<std::string>& entries);

// The strict flag of the TCP VI Server's check ("server.tcp.paranoid",
// default true), as read by the last QxAccessTablesInit.
bool QxTcpServerParanoid();

// The target's own host name for the default TCP VI Server list: the host
// side's name for the target, looked up forward and its address back again.
// Empty when any step fails. The source is gQxOwnNameSeams (ownnameseams.h).
std::string QxOwnHostName();
// The same from the name cache only: empty while a look-up is still on its
// way (it goes on in the background). For callers on the main loop.
std::string QxOwnHostNameNoWait();
