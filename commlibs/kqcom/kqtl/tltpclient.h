// The client of the "tltp" scheme: reads and writes a server's named items
// over one shared TCP connection per server (always port 3015), each message
// a cluster carried as a flexpacket. A publishing connection opened on
// "tltp://host/item" makes the scheme's protocol object (class 21), which
// joins the item shared by every connection on that server and item name.
//
// Lock order: the publishing lock, then the socket lock, then the request
// list's lock. Socket reports reach the client with the publishing lock
// taken first (debug builds assert it).
#pragma once

#include "kqcom/kqcom.h"

// Pending writes age by the clock of KQTLTLTPClockSeams (tltpclockseams.h).
// How old an unanswered acknowledged write may grow before it is dropped
// (seconds, default 15). Answers the previous value.
int32 KQTLSetTLTPWriteExpiry(int32 seconds);
// The write counter new connections start from (0..31999; checks set it
// near the wrap).
void KQTLSetTLTPWriteCounterStart(uInt32 value);
// Hands the connections of host a report of their transport, as their
// socket connection would (checks of codes no loopback peer produces).
void KQTLTLTPReportTransportStatus(const char* host, int32 state, KQResult hr, const char* text);
// Connections listed and pending writes held over all of them (checks).
int32 KQTLTLTPConnectionCount();
int32 KQTLTLTPPendingWriteCount();
// Server URLs the client keeps a socket connection or its attachment note
// for (checks: none once every connection to them is gone).
int32 KQTLTLTPSocketURLCount();
// Ends the client: stops the request thread, then closes and releases every
// socket connection and drops the listed connections. Called by
// KQTLTerminateApp, without the publishing lock held. Idempotent.
void KQTLTLTPTerminate();
