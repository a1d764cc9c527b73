// The refnum objects' disposal of a session attached to a VISA or IVI
// refnum (refobj.cpp): the session code, above this floor, frees what it
// attached, so the composition root installs the table. Least table: the
// session is the session code's own to free; nothing is done.
#pragma once

#include "qxseams.h"

struct RefObjSessionSeams {
    void (*dispose)(void* session);
};
extern QXSeam<RefObjSessionSeams> gRefObjSessionSeams;
