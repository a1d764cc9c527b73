// The VI Server of a benchmark's engine thread: up with every VI open to
// remote callers ("+*"), and down again with the references still open and
// the seams the benchmark installed.
#pragma once

#include "qxapi/memory.h"
#include "qxsource/server/accesstables.h"
#include "qxsource/server/vref.h"
#include "qxsource/server/vrefseams.h"
#include "qxsource/vi/viobj.h"

namespace qxbench {

inline MgErr VIServerUpForBench() {
    VIObjInit();
    const MgErr err = VIServerInit(true);
    VIServerSetSettings({true, true, true, false});
    CPStrHandle list = QxNewAccessList({"+*"});
    VIServerSpecifyViAccess(list);
    AZDisposeHandle(reinterpret_cast<UHandle>(list));
    return err;
}

inline void VIServerDownForBench() {
    for (VIRec* vi = VIListHead(); vi; vi = vi->nextVI)
        DisposeVIRefList(vi);
    VIServerSetMemberOps(nullptr);
    VIServerSetSeams(nullptr);
    VIServerInit(false);
    VIObjUninit();
}

} // namespace qxbench
