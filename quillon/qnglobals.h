// The networking library's small process-wide services: the table of host
// addresses that the process's advertised services are connected to
// (mirrored into a Hosts list), the test whether an address is this
// machine's, and the well-known service names.
#pragma once

#include <cstdint>

#include "platform/win32.h"
#include "quillon/hosts.h"
#include "quillon/qnstring.h"

constexpr uint32_t kQnHostTableSize = 4096;

// One host in use: its address as the socket layer gives it and the number
// of connections to it.
struct QnHostEntry {
    uint32_t address;
    uint16_t uses;
};
struct QnHostTableData {
    uint16_t count;
    QnHostEntry entries[kQnHostTableSize];
};

// Guards the host table and every change of the Hosts list made here.
extern pl::CRITICAL_SECTION QnHostsLock;
// The table, from QnGlobalsStartup to QnGlobalsCleanup (null outside).
extern QnHostTableData* QnHostTable;

// The service names; made with the library's base, null outside it.
extern const AString* QnClassAds;
extern const AString* QnTimeSync;
extern const AString* QnKarnholdServer;

// Makes the host table and the Hosts list; true when made or already there.
bool QnGlobalsStartup();
// Frees both; a later start-up makes them again.
void QnGlobalsCleanup();
// The Hosts list, without a reference (null when not started).
IHosts* QnGetHosts();

// Counts one more use of an address, rebuilding hosts from the table. True
// when the address was not in the table before (also when the table was
// full and it could not be stored).
bool QnAddHostAddress(uint32_t address, IHosts* hosts);
// Counts one use less; the last one removes the entry. True when removed.
bool QnRemoveHostAddress(uint32_t address, IHosts* hosts);
// Refills the library's Hosts list from the table when the counts differ.
void QnSyncHosts();
// True for 127.0.0.1 and for every address this machine's name resolves to.
bool QnIsLocalAddress(uint32_t address);

// Program-start state (the lock and the names), with the library's base.
void QnGlobalsModuleInit();
void QnGlobalsModuleUninit();
// Tests: forget the local address list so that the next use builds it again.
void QnForgetLocalAddressesForTests();
