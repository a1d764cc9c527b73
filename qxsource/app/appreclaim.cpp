// The memory reclaimer (appreclaim.h).
//
// Owns the host-owns-panels procedure. Calls typed data (ShrinkData), the VI
// list and the execution states, the memory manager's failure record and the
// alert. Main thread (it walks the VI list).
#include "qxsource/app/appreclaim.h"

#include "qxsource/app/appreclaimseams.h"

#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/files/pathmgr.h"
#include "qxapi/compat.h"
#include "qxapi/memory.h"
#include "qxapi/resource.h"
#include "qxsource/exec/execrecords.h"
#include "qxsource/exec/vistate.h"
#include "qxsource/typeddata/alignedds.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/vi/appresfile.h"
#include "qxsource/vi/viobj.h"

namespace {

constexpr int32 kVIWalkMax = 1000000;
constexpr int32 kAlertList = 317;
constexpr const char kAlertBuiltin[] = "Not enough memory to complete this operation.";

bool NoHostOwnsPanels() {
    return false;
}
const AppReclaimSeams kAppReclaimSeamsLeast = {&NoHostOwnsPanels};

// The handles held in one data space's data, freed by its type map; a data
// space reserved for a run keeps its data.
int32 ShrinkDataSpace(UHandle dsh) {
    QXDataSpaceHeader* ds = DSHeader(dsh);
    if (!ds || !ds->typeMap || DSB(ds)->reservation) return 0;
    auto tm = reinterpret_cast<UHandle>(uintptr_t(ds->typeMap));
    if (!*tm) return 0;
    uChar* start = *dsh;
    return ShrinkData(TDAt(*tm), start, start + AlignedDSPtrSize(dsh), 0);
}

void AlertOutOfMemory() {
    uChar text[256] = {};
    if (!AppResFile() || RGetIndString(AppResFile(), text, kAlertList, 2) != kMgErrNone || text[0] == 0) {
        text[0] = uChar(sizeof(kAlertBuiltin) - 1);
        std::memcpy(text + 1, kAlertBuiltin, text[0]);
    }
    WAlert(text, 1);
}

} // namespace

constinit QXSeam<AppReclaimSeams> gAppReclaimSeams{&kAppReclaimSeamsLeast};

int32 ReclaimMemory(int32 size, int32 mode) {
    // The user-interface shims hold no memory to give back on this target.
    const int32 tag = MemGetFailureTag();
    AZScheduleIdleCheck();
    int32 freed = 0;
    if (!gAppReclaimSeams.Now().hostOwnsPanels()) {
        int32 guard = 0;
        QXCloneLock clones; // the clone chains, then the list (lock order)
        QXVIListHold hold;
        for (VIRec* vi = VIListHead(); vi && guard < kVIWalkMax; vi = vi->nextVI, ++guard) {
            if (GetVIEState(vi) != kVIStateIdle || !vi->mainDS) continue;
            // The main data space, then each parallel clone.
            UHandle dsh = vi->mainDS;
            for (int32 n = 0; dsh && n < kVIWalkMax; ++n) {
                freed += ShrinkDataSpace(dsh);
                QXDataSpaceHeader* ds = DSHeader(dsh);
                dsh = ds ? reinterpret_cast<UHandle>(uintptr_t(ds->nextClone)) : nullptr;
            }
        }
    }
    if (freed == 0) {
        if (mode == 1) AlertOutOfMemory();
        MemRecordFailure(size, tag);
    }
    return freed;
}
