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
class RTEmbConnection;
class VIRec;
struct ConnObjRefOps;

// The host connection's visitor (its GetProxifyVisitor, through the handler
// seam).
void* RQXHostProxifyVisitor(RTEmbConnection* conn);
struct QXAttrEntry;
struct QXObjRef;

// The host protocol's mapping operations (key: the host's identity, value:
// the local reference).
const ConnObjRefOps* RQXHostObjRefOps();

// Walks data of type td with conn's visitor for references owned by vi.
// 0 when the connection hands out no visitor; the walk's error otherwise
// (slots already replaced stay replaced).
MgErr ProtoConnProxifyValue(ProtocolConnection* conn, const TD* td, void* data, VIRec* vi);

// The peer's answer to a property vector (methodId < 0) or a method call
// forwarded over conn, from conn's current message: the reply vector is the
// body up to the offset of its second part (the whole body when it has
// none). Its count must be the request's (else 1); each entry's access,
// property id or path and type must be the request entry's (else 42). Get
// entries (outputs) receive their values; then the object references in
// values of members that carry them become local ones through conn's
// visitor, owned by vi. An empty reply leaves the entries as they are.
// erri and ierr (may be null) receive a property reply's failing entry and
// its error.
MgErr ProtoConnReadReply(ProtocolConnection* conn, int32 classId, int32 methodId, int32 count, QXAttrEntry* vec,
                         VIRec* vi, int32* erri, MgErr* ierr);

// The host protocol's list of object references learns of a new local
// reference (made while a host is connected), and forgets one that is
// released. Either may be called from any thread: the list is the main
// thread's, other threads post the change to it.
void RQXNoteNewObjectRef(const QXObjRef* ref);
void RQXForgetObjectRef(int32 refnum);
// The main loop's host step, each pass (main thread): the changes another
// thread could not post, in their order.
void RQXLookAtOwedObjectRefs();
// Changes dropped because the owed list was full (a warning each).
int32 RQXOwedObjectRefsDropped();
// The host closes a VI: every entry of the host protocol's list that belongs
// to the VI's data space goes (main thread).
void RQXForgetObjectRefsOfDataSpace(UHandle dataSpace);
