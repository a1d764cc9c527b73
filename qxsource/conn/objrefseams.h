// What the VI Server asks of the protocols that carry object references
// across a connection: reading the peer's answer to a forwarded property
// vector or method call from the connection that carried it, and keeping
// the host protocol's list of object references in step with the VI
// Server's references.
//
//     gConnObjRefSeams.Now().readReply(conn, classId, -1, n, vec, vi, &erri, &ierr);
//
// Installed by the composition root from the host-protocol floor; until
// then there is no such connection: a reply is refused as a bad argument
// and the list is not kept.
#pragma once

#include "qxseams.h"
#include "qxtypes.h"

class ProtocolConnection;
class VIRec;
struct QXAttrEntry;
struct QXObjRef;

struct ConnObjRefSeams {
    // The peer's answer (methodId < 0: a property vector) from conn's
    // current message into vec (see ProtoConnReadReply).
    MgErr (*readReply)(ProtocolConnection* conn, int32 classId, int32 methodId, int32 count, QXAttrEntry* vec,
                       VIRec* vi, int32* erri, MgErr* ierr);
    // A new local reference, and one that is released (any thread).
    void (*noteNewObjRef)(const QXObjRef* ref);
    void (*forgetObjRef)(int32 refnum);
};

extern QXSeam<ConnObjRefSeams> gConnObjRefSeams; // least table: no connection carries references
