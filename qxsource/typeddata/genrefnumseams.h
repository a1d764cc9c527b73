// The seam of the flattened form toward the refnum manager of external
// libraries: the session data that generic refnums of kinds 26, 28 and 29
// carry in flattened data.
#pragma once

#include "qxdata/td.h"
#include "qxseams.h"

class QXDataReader;
class QXDataWriter;

struct QxGenRefnumFlatSeams {
    // Writes the session record of the refnum.
    void (*save)(const TD* td, const void* refnum, QXDataWriter* w);
    // Reads one session record and registers it for the refnum.
    void (*registerData)(const TD* td, void* refnum, QXDataReader* r);
};
// Least table: no session was ever registered. It writes the record of no
// session (two empty strings, version 0, an empty block: 16 zero bytes) and
// reads a record by its counts and drops it. No module installs another yet.
extern QXSeam<QxGenRefnumFlatSeams> gGenRefnumFlatSeams;
