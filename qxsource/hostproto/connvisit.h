// Object references in values that cross the host connection or a
// remote-panel connection: each connection hands out its visitor
// (GetProxifyVisitor), which replaces every object refnum of the peer by a
// local stand-in and keeps the pair in the connection's mapping (the host
// protocol's global mapping, or the remote-panel connection's own).
//
//     ProtoConnProxifyValue(conn, td, data, vi);   // a value from the peer, for vi
//
// Main thread: the mappings belong to the connections.
#pragma once

#include "qxdata/td.h"
#include "qxtypes.h"

class ProtocolConnection;
class VIRec;
struct ConnObjRefOps;

// The host protocol's mapping operations (key: the host's identity, value:
// the local reference).
const ConnObjRefOps* RQXHostObjRefOps();

// Walks data of type td with conn's visitor for references owned by vi.
// 0 when the connection hands out no visitor; the walk's error otherwise
// (slots already replaced stay replaced).
MgErr ProtoConnProxifyValue(ProtocolConnection* conn, const TD* td, void* data, VIRec* vi);
