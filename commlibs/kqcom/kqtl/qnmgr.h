// The networking adapter's entry points as the publishing client's
// "sentrel" protocol object calls them ("sentrel", "quillon" and "gridpost"
// URLs are points of the networking library's real-time service).
//
// The protocol object owns the process-wide table g_QnMgr. Its load step (on
// the first connect) fills the five entries from the adapter the application
// installed with KQTLSetQnMgrAdapter, sets m_bLoaded and calls m_pfnInit with
// the publishing lock (once: later connects find the adapter started). The
// publishing client's termination (KQTLTerminateApp) calls m_pfnTerminate
// once for each start; the table stays loaded, and a connect after a restart
// of the client starts the adapter again. Without an installed adapter the
// load step fails with E_NOTIMPL and the connection reports an Error ("Can't
// load plug-in.") instead of waiting for ever.
//
//     // at start-up, in the floor that holds the bridge:
//     QnMgrTable bridge{0, QnMgrSubscribe, QnMgrUnsubscribe, QnMgrWrite, QnMgrInit, QnMgrTerminate};
//     KQTLSetQnMgrAdapter(&bridge);
#pragma once

#include "commlibs/kqcom/flexdata/flexdata.h"
#include "commlibs/kqcom/kqtl/kqtl.h"
#include "kqcom/kqcom.h"

class CKQMutex;

// host and path are the URL's host and its path with the query (narrow
// texts); userSession points at the user-session value the protocol object
// got for the name "quillon"; session receives the subscription (the
// protocol object releases it when it ends); value is the protocol object's
// value container; mode the connection's open mode. True on success, false
// after the adapter reported the failure to the client.
using QnMgrSubscribeFn = bool (*)(const char* host, const char* path, ITesslineProtocolClient* client,
                                  IUnknown** userSession, IUnknown** session, CZPFlex* value, uInt32 mode);
// Ends the subscription of client (userSession and session as above; the
// adapter uses the first two).
using QnMgrUnsubscribeFn = void (*)(ITesslineProtocolClient* client, IUnknown* userSession, IUnknown* session);
// Writes value to the point of client's subscription.
using QnMgrWriteFn = void (*)(ITesslineProtocolClient* client, IUnknown* session, CZPFlex* value);
// Starts the adapter with the publishing lock (does nothing when started).
using QnMgrInitFn = int32 (*)(CKQMutex* publishingLock);
// Stops the adapter (does nothing unless started).
using QnMgrTerminateFn = void (*)();

struct QnMgrTable {
    int32 m_bLoaded;
    QnMgrSubscribeFn m_pfnSubscribe;
    QnMgrUnsubscribeFn m_pfnUnsubscribe;
    QnMgrWriteFn m_pfnWrite;
    QnMgrInitFn m_pfnInit;
    QnMgrTerminateFn m_pfnTerminate;
};

// The table the protocol object calls through; all zero until its first
// connect loads it.
extern QnMgrTable g_QnMgr;

// Installs (or, with null, removes) the adapter whose five entries the load
// step copies; its m_bLoaded is not read. The table is copied. Removing it
// while the adapter is stopped also empties g_QnMgr, so the next connect
// loads whatever is installed then.
void KQTLSetQnMgrAdapter(const QnMgrTable* adapter);
