// The object-class table's seam for the TCP VI Server's vectors
// (tstypeseams.h).
#include "qxsource/conn/tstypeseams.h"

const TSTypeSeams kTSTypeSeamsLeast = {
    [](int32, int32, const int32*) -> const TD* { return nullptr; },
    [](int32, int32, int32) -> const TD* { return nullptr; },
    [](int32, int32, int32*, int32*) { return false; },
};

QXSeam<TSTypeSeams> gTSTypeSeams{&kTSTypeSeamsLeast};
