// The seam of the data operations toward refnum objects (named refnums) and
// the generic refnums of external libraries: their names in copies, tests
// and flattened data, and the sessions behind generic refnums.
//
// The least table stands for a system in which no refnum object or session
// has been registered: a name finds nothing, an object's name is empty, a
// generic refnum that is not null cannot have come from it and is reported
// and refused (1), never followed.
#pragma once

#include "qxdata/td.h"
#include "qxseams.h"
#include "qxtypes.h"

struct QxRefnumSeams {
    // Length of the name of the refnum object the cookie designates (0: none).
    int32 (*objNameLen)(const void* refnum);
    // Finds a registered object by name and the TD's class; stores its cookie.
    MgErr (*objFind)(LStrHandle name, void* refnum, const TD* refTD);
    // The object's name into a long-string variable, respecting the bound word.
    MgErr (*objGetName)(const void* refnum, void* strVar, int32 bound);
    // Generic refnums of external libraries: deep copy, dispose, from and to
    // the library's session number.
    MgErr (*genCopyData)(const TD* refTD, const void* src, void* dst);
    void (*genDisposeData)(void* refnum);
    MgErr (*genFromSession)(uInt32 session, void* refnum, const TD* refTD);
    MgErr (*genToSession)(const void* refnum, uInt32* session, uInt32* second);
};
// Least table: no object or session registered; no module installs another yet.
extern QXSeam<QxRefnumSeams> gRefnumSeams;
