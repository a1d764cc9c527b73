// The seam of the identifier layer (omid.h) toward the object manager's class
// knowledge: whether a class is known, descends from another, is a COM class.
#pragma once

#include "qxdata/td.h"
#include "qxseams.h"
#include "qxtypes.h"

struct OMClassSeams {
    bool (*classCheck)(const void* id);               // OMIdClassCheck
    bool (*isCOMClass)(const TD* x, const TD* y);     // OMIdIsCOMClass
    bool (*isAncestor)(const void* a, const void* b); // a's class is an ancestor of b's
    int32 (*genClassKind)(const void* id);            // generic kind of a generic class (0 unknown)
    bool (*areRelated)(const void* a, const void* b); // generic classes related through parents
    bool (*classKnown)(int16 objectClass);            // kind-8 object class table
    bool (*classHasTypePart)(int16 objectClass);      // ObjClassHasTypePart
};
// Least table: an object manager that knows no classes. No class check
// holds, no IVI class is a COM class, no class descends from or is related
// to another, the generic kind is unknown, every object class is accepted,
// and references of every object class other than 1 carry a data-type part.
extern QXSeam<OMClassSeams> gOMClassSeams;
