// The editor's programmatic find: nothing to find on a target without an
// editor. External code that imports the entries gets fixed answers.
#pragma once

#include "qxexport.h"
#include "qxtypes.h"

extern "C" {
// Always 0: no results.
QX_EXPORT int32 ProgrammaticFind(void);
// Does nothing.
QX_EXPORT void ProgrammaticFindHiliteResult(void);
}
