// Inside the component core: the class table and the module state that
// KQComInit and KQComUninit set up and take down.
#pragma once

#include "kqcom/kqcom.h"

// One row of the class table: a class index and its creator, null while the
// class is not part of this build.
struct KQClassTableEntry {
    uInt32 index;
    KQComCreatorFn creator;
};
// The table (constant data, no registration at run time) and its length.
const KQClassTableEntry* KQComClassTable(int32* count);

// The core services' state: their lock, the trace lock and setting, the
// engine's thread object. Called by KQComInit and KQComUninit only.
MgErr KQServicesInit();
void KQServicesUninit();
