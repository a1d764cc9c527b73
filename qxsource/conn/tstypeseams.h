// What the TCP VI Server's vectors ask of the object classes' refnum types
// (the servers' floor, qxsource/server/objclasstypes.cpp): the type the server
// expects for a property or a method's parameter, and a method's parameter
// counts. The server's request code reads the counts here too, so that the
// types and counts of one class always come from one table (a test's classes
// replace all three together).
//
//     const TD* td = gTSTypeSeams.Now().propertyTD(classId, propId, path);
//
// Installed by the composition root from the servers' floor; until then it
// answers as an engine without a class table: no type known (the client's
// type is taken, tcpvector.h) and no method (1036).
#pragma once

#include "qxseams.h"
#include "qxtypes.h"

struct TD;

struct TSTypeSeams {
    // The type of a property (path: count then ids, or null), or null to
    // take the type the client sends.
    const TD* (*propertyTD)(int32 classId, int32 propId, const int32* path);
    // The type of a method's parameter i, or null to take the client's.
    const TD* (*methodParamTD)(int32 classId, int32 methodId, int32 index);
    // A method's parameter count and how many of them may be left off; false
    // for an unknown method (1036).
    bool (*methodCounts)(int32 classId, int32 methodId, int32* count, int32* optional);
};

extern const TSTypeSeams kTSTypeSeamsLeast;
extern QXSeam<TSTypeSeams> gTSTypeSeams;
