// Shared set-up of the execution benchmarks: the managers and the execution
// system started once (no countdown thread), and VIs whose data space holds
// a 64-byte benchmark block after the header and four elements after it.
// Header-only.
#pragma once

#include <cstring>

#include "bench/support/bench_util.h"
#include "mgsource/main/eventq.h"
#include "mgsource/memory/memory.h"
#include "mgsource/threads/occurmgr.h"
#include "mgsource/threads/thread.h"
#include "mgsource/time/timemgr.h"
#include "qxsource/exec/clumploop.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/viobj.h"

namespace qxbench {

constexpr int32 kExecBenchData = 64 + 4 * 48;

struct ExecBenchVI {
    VIRec* vi = nullptr;
    QXDataSpaceHeader* ds = nullptr;
    uInt8* block() const { return reinterpret_cast<uInt8*>(ds) + 328; }
    QE* elem(int32 i) const { return &DSB(ds)->elemTable[i]; }
};

// A VI on execution-system choice (255: same as caller) at normal priority.
inline ExecBenchVI MakeExecBenchVI(uInt32 choice) {
    ExecBenchVI b;
    b.vi = new VIRec;
    b.vi->viType = kVITypeVI;
    b.vi->priority = 1;
    b.vi->eState = 1;
    InsertVIInList(b.vi);
    UHandle dsh = NewVIDataSpace(b.vi, nullptr, kExecBenchData, false);
    b.ds = DSHeader(dsh);
    std::memset(b.block(), 0, kExecBenchData);
    ExecInitDataSpace(b.ds, false);
    DSB(b.ds)->esysChoice = uInt8(choice);
    DSB(b.ds)->elemTable = reinterpret_cast<QE*>(b.block() + 64);
    DSB(b.ds)->elemCount = 4;
    DSC(b.ds)->dsSize = 328 + kExecBenchData;
    for (int32 i = 0; i < 4; ++i) {
        QE* q = b.elem(i);
        q->ds = b.ds;
        q->index = uInt32(3 + i);
        q->fireCount = 1;
    }
    DSA(b.ds)->cachedESys = ESysIndexOf(1, choice == 255 ? -1 : int32(choice));
    return b;
}

// Starts the managers and the execution system once.
inline bool StartExecForBench() {
    static bool started = false;
    if (started) return false;
    started = true;
    LeaveSingleThreaded();
    MemInit();
    ThInit();
    TimeMgrInit();
    InitOccurrences();
    WEventQueueInit(1); // the clump loop asks it after every clump, as in the engine
    LinkerNamesInit();
    VIObjInit();
    ExecParams p;
    p.countdown = false;
    ExecSetParams(p);
    InitExec();
    return true;
}

} // namespace qxbench
