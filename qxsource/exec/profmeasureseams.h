// The ProfMeasureSeams table profiler.cpp calls through, apart from its module's header (profiler.h).
#pragma once

#include "qxseams.h"
#include "qxsource/exec/profiler.h"

// What the profiler measures with: the thread CPU clock (ThThreadCPUTime),
// the kernel's thread-time counting switch (always counted here: answers 0),
// the data-size measure of a data space (two results: the bytes of the
// data space plus the bytes of the handles its data holds, and the bytes of
// those handles alone, from its type map) and the wall clock that dates the
// start of profiling and each snapshot (TimeInSecs, seconds since 1904).
// The least table is these real
// measures and nothing installs another; a test that needs exact figures
// puts its own table in for a while (tests/support/seam_scope.h).
struct ProfMeasureSeams {
    void (*clock)(Time64* out);
    MgErr (*counting)(bool on);
    void (*size)(QXDataSpaceHeader* ds, uInt32* size, uInt32* second);
    uInt32 (*seconds)();
};
extern const ProfMeasureSeams kProfMeasureSeamsLeast;
extern QXSeam<ProfMeasureSeams> gProfMeasureSeams;
