// The TCP VI Server client's own measure (tcpclientcall.cpp): where a finished
// remote call goes. The least table is the real service,
// PxCalleeCallFinished, which reschedules the callee's entry element;
// nothing installs another, a test or bench that watches the calls puts its
// table in for a while (tests/support/seam_scope.h).
#pragma once

#include "qxseams.h"
#include "qxtypes.h"

struct QXDataSpaceHeader;

struct TSClientSeams {
    void (*callFinished)(QXDataSpaceHeader* ds, MgErr err);
};
extern const TSClientSeams kTSClientSeamsLeast;
extern QXSeam<TSClientSeams> gTSClientSeams;
