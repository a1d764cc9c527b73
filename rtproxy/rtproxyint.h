// State the RT proxy client's files share (rtproxy.cpp, rtproxysend.cpp,
// rtproxyreply.cpp, rtproxyreset.cpp): which thread is which, the socket
// table's doorbell, and tick arithmetic. Not part of any exported contract.
#pragma once

#include "platform/clock.h"
#include "qxdoorbell.h"
#include "qxtypes.h"
#include "rtproxy/rtproxy.h"

namespace rtproxyint {

// The client whose wake, service or send thread this is (null on any other
// thread): its waits for the socket table's lock end at the client's abort.
extern thread_local constinit const RTProxyClient* tOwnThreadOf;
// Set while a waiting call's own thread writes its batch (Expedite): it
// reads the replies next itself, or another reader is inside its wait.
extern thread_local constinit bool tCallerReadsNext;
// Set once that thread has counted itself as the reading caller before it
// handed its request on (CountCallerAsReader); ReadForCaller takes it from
// there.
extern thread_local constinit bool tCallerCounted;

// The socket table's doorbell (RTProxyTableTicket).
QxDoorbell TableBell();

// Milliseconds from then to now (tick counts wrap).
inline pl::DWORD Since(pl::DWORD then) {
    return pl::GetTickCount() - then;
}

} // namespace rtproxyint
