// Service-port lookup: a peer named "host::target" is reached at the port
// that the service locator of host (HTTP on TCP port 3580) gives for the
// target and service.
//
//     NCAddr a;
//     MgErr err = ResolveServiceAddress(PStr("rig::Line 2"), 3363, &a);  // port filled
//
// The lookup blocks its thread and runs that thread's pending occurrence
// handlers while it waits (the time-outs of the operations it started); the
// completions come from that thread or from the one that runs the network
// layer's poll. Every step is bounded by the budget.
#pragma once

#include "mgsource/network/connect.h"
#include "qxtypes.h"

constexpr uInt16 kQXSServiceLocatorPort = 3580;
constexpr int32 kQXSServiceLookupBudgetMs = 30000;

// Bounds that hold whatever the budget: a step of a lookup without a time
// limit (budget -1) still ends after stepMs, and a reply longer than
// maxReplyBytes is cut (no usable port: 54).
struct QXSServiceLookupParams {
    int32 stepMs = kQXSServiceLookupBudgetMs;
    int32 maxReplyBytes = 65536;
    int32 budgetMs = kQXSServiceLookupBudgetMs; // ResolveServiceAddress's budget
};
void QXSSetServiceLookupParams(const QXSServiceLookupParams& params);
QXSServiceLookupParams QXSGetServiceLookupParams();
// While on, every lookup's waits end at once (56 or the closed connection's
// error): used to end lookups running on their own threads at shutdown.
void QXSCancelServiceLookups(bool on);

MgErr ResolveServiceAddress(ConstPStr address, int32 service, NCAddr* out);
MgErr LookupServicePort(uInt32 address, ConstPStr name, int32 service, uInt16* port, int32 budgetMs);
MgErr QueryServiceLocator(uInt32 address, ConstCStr path, uInt16* port, int32 budgetMs);

// The request path of a target and service: the fixed prefix, the name
// URL-encoded, "/Services/" and the low 16 bits of service in decimal.
void QXSServicePath(ConstPStr name, int32 service, char* out, int32 size);

// Blocking forms of the network layer's asynchronous calls: each waits until
// its operation completes (within timeoutMs, -1 none) and returns its result.
MgErr BlockingConnect(NCAddr* remote, uInt32* conn, int32 timeoutMs);
MgErr BlockingWrite(uInt32 conn, const void* buf, int32 len, int32 timeoutMs);
// One line in the layer's CRLF line mode, at most size - 1 bytes, then NUL.
MgErr BlockingReadLine(uInt32 conn, char* buf, int32 size, int32* got, int32 timeoutMs);

// The completion callbacks of the blocking forms.
void RTProxyBlockingCallback(NCEvt* evt, uInt32 conn);
void RTProxyBlockingReadCallback(NCEvt* evt, uInt32 conn);
