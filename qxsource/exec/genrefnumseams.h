// What the event registrations ask of the object manager above them: a
// request about a generic refnum (OMGenRefnumQuery, qxdata/omgeneric.h),
// made when a registration of a generic refnum's event is disposed.
//
// Least table: the request answers 53 (the service is absent) and touches
// nothing.
#pragma once

#include "qxseams.h"
#include "qxtypes.h"

struct GenRefnumSeams {
    // The record holds the identifier's address and the event type.
    MgErr (*query)(const void* const* record, void* out);
};

extern QXSeam<GenRefnumSeams> gGenRefnumSeams;
