// Programmatic find: the editor's search entries answered for a target that
// has no editor and no diagrams to highlight. No state, no locks.
#include "qxsource/base/progfind.h"

extern "C" {

int32 ProgrammaticFind(void) {
    return 0;
}

void ProgrammaticFindHiliteResult(void) {}

} // extern "C"
