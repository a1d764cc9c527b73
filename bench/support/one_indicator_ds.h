// A data space for front-panel benchmarks: one int32 indicator (DCO 0) in a
// block with the data-space header, its layout record and DCO table, owned
// by a VI whose main data space it is.
#pragma once

#include <cstring>

#include "qxsource/exec/execrecords.h"
#include "qxsource/hostproto/dco.h"
#include "qxsource/hostproto/updatequeue.h"
#include "qxsource/vi/viobj.h"

namespace qxbench {

constexpr int32 kOneLayout = 400;
constexpr int32 kOneTable = kOneLayout + 192;
constexpr int32 kOneState = kOneTable + 60;
constexpr int32 kOneValue = kOneState + 32;
constexpr int32 kOneSlot = kOneValue + 8;
constexpr int32 kOneSize = kOneSlot + 8;

struct OneIndicatorDS {
    alignas(8) uInt8 block[kOneSize] = {};
    uChar* master = block;
    QXDataSpaceHeader* ds = reinterpret_cast<QXDataSpaceHeader*>(block);
    explicit OneIndicatorDS(VIRec* vi) {
        std::memcpy(ds->signature, kQXDataSpaceSignature, 4);
        ds->dsHandle = uInt32(uintptr_t(&master));
        ds->vi = uInt32(uintptr_t(vi));
        ds->multiThreaded = 1;
        vi->mainDS = &master;
        DSB(ds)->layoutOffset = kOneLayout;
        DSC(ds)->dsSize = kOneSize;
        auto* l = reinterpret_cast<DSLayout*>(block + kOneLayout);
        l->w[kLayDCOCount] = 1;
        l->w[kLayDCOTable] = kOneTable;
        auto* e = reinterpret_cast<QXDCOEntry*>(block + kOneTable);
        e->stateOffset = kOneState;
        e->valueOffset = kOneValue;
        e->slotOffset = kOneSlot;
        e->size = 4;
        e->copyProc = 3;
        FPDataSpaceInit(ds);
    }
    OneIndicatorDS(const OneIndicatorDS&) = delete;
    OneIndicatorDS& operator=(const OneIndicatorDS&) = delete;
};

} // namespace qxbench
