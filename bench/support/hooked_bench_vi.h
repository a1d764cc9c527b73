// A VI of the execution system for the VI Server's benchmarks whose run
// calls a hook of the benchmark with its parameter table (the tests' entry
// QX4_Hooked, tests/qxsource/exec/vicall_clumps.S), as a proxy caller runs
// it; the execution system brought up and down on the engine's main thread.
// Header-only; the program links vicall_clumps.S.
#pragma once

#include <cstring>
#include <vector>

#include "qxapi/memory.h"
#include "qxsource/exec/clumploop.h"
#include "qxsource/exec/codeprocs.h"
#include "qxsource/exec/execapp.h"
#include "qxsource/exec/execrecords.h"
#include "qxsource/exec/execsys.h"
#include "qxsource/vi/linkername.h"
#include "qxsource/vi/viobj.h"

extern "C" void QX4_Hooked();

namespace qxbench {

using BenchParamHook = void (*)(ParamTable* pt);

// The execution system on this thread (the main one), no countdown thread.
inline MgErr ExecUpForBench() {
    ExecParams p;
    p.countdown = false;
    ExecSetParams(p);
    return InitExec();
}

// A VI named name with the connector pane pane (native form), not
// reentrant, whose runs call hook; its data space holds the hook after the
// header, where the entry reads it.
inline VIRec* MakeHookedBenchVI(const char* name, const std::vector<uChar>& pane, BenchParamHook hook) {
    static CodeProcTable procs{};
    auto* vi = new VIRec;
    uChar p[256];
    p[0] = uChar(std::strlen(name));
    std::memcpy(p + 1, name, p[0]);
    LinkerNameFindOrCreate(p, &vi->linkerName);
    LinkerNameAddRef(vi->linkerName);
    vi->viType = kVITypeVI;
    vi->priority = 1;
    vi->execSystem = 1;
    vi->eState = kVIStateIdle;
    vi->viFlags3 |= kVIFlag3NeverPurge;
    InsertVIInList(vi);
    UHandle dsh = NewVIDataSpace(vi, nullptr, 64, false);
    QXDataSpaceHeader* ds = DSHeader(dsh);
    uInt8* block = reinterpret_cast<uInt8*>(ds) + kQXDataSpaceHeaderSize;
    std::memset(block, 0, 64);
    ExecInitDataSpace(ds, false);
    ds->procTable = uInt32(uintptr_t(&procs));
    InstallDefaultCodeProcs(ds);
    procs.slot[kCPEntry] = uInt32(uintptr_t(&QX4_Hooked));
    DSB(ds)->esysChoice = 1;
    ds->priority = 1;
    std::memcpy(block + 48, &hook, sizeof hook); // the entry's hook word
    vi->connPane = AZNewHandle(int32(pane.size()));
    std::memcpy(*vi->connPane, pane.data(), pane.size());
    return vi;
}

} // namespace qxbench
