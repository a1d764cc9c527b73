// The seam of the text formatting and scanning routines toward the file
// refnums of diagram file I/O, a higher floor. The file routines reach files
// only through it (and the byte stream's refnum resolver).
#pragma once

#include "qxseams.h"
#include "qxtypes.h"

struct QxTextFileSeams {
    bool (*isARefNum)(int32 refnum);
    // mode 0 open an existing file, 1 open or create; access 0 read and
    // write, 1 read only.
    MgErr (*openByMode)(Path path, int32 mode, int32 access, int32* refnum);
    MgErr (*closeRefNum)(int32 refnum);
};
// Least table: no refnum is known and none can be opened (53). No module
// installs another until diagram file I/O exists.
extern QXSeam<QxTextFileSeams> gTextFileSeams;
