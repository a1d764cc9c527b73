// Probes: VIs the host hooks to a signal (wire) of a running data space. A
// plain probe (VI type 1) shows the last value that passed; a custom probe
// (type 2 with probe data) runs each time the value passes while the probed
// node waits for it. See probe.cpp for the locking rules.
#pragma once

#include "qxsource/exec/execrecords.h"
#include "qxtypes.h"

struct TD;

// Byte 2 of a signal's node-debug entry: a probe watches the signal.
constexpr int32 kProbeMarkByte = 2;
// The probed VI's execution flag that leaves signals unmarked.
constexpr uInt32 kExecFlagNoProbeMarks = 0x2000;
// Flag word B of a custom probe without probe data that UnHookProbe ignores.
constexpr uInt32 kVIFlag2ProbeIgnored = 0x80000;
// Signal-table value offsets: flags above the offset.
constexpr uInt32 kSigIndirect = 0x80000000u;
constexpr uInt32 kSigFlag40 = 0x40000000u;
// Error-text codes of queue and notifier refnums shown by probes.
constexpr int32 kProbeTextInvalid = 13000;
constexpr int32 kProbeTextNoRefnum = 13001;
constexpr int32 kProbeTextOther = 13002;

// One signal-table entry (data-space offsets of the value and its type).
struct ProbeSignal {
    uInt32 valueOffset; // with kSigIndirect / kSigFlag40
    int32 typeOffset;
};
static_assert(sizeof(ProbeSignal) == 8);

// Hooks probeVI to signalIndex of the data space dsh. The signal index
// comes from the host and is checked against the node-debug table (1 when
// outside it; index 0 is accepted and never marked).
MgErr HookProbe(VIRec* probeVI, UHandle dsh, int32 signalIndex, int32 value);
// A custom probe: probeData is the probed data space (header).
MgErr HookCustomProbe(VIRec* probeVI, UHandle dsh, int32 signalIndex, int32 value);
void UnhookProbeFromDS(VIRec* probeVI);
void UnHookProbe(VIRec* probeVI);
void SetEQXProbeFlags(VIRec* probeVI);
int32 IsProbeOfTestSetVI(VIRec* vi);
void DisposeProbeVIsOfDS(UHandle dsh);
void ResetCustomProbes(UHandle dsh);

// A node's outputs [firstSignal, firstSignal + count) have values: plain
// probes are updated, custom probes started; true when qe must wait for them.
Bool32 NodeProbeUpdate(int32 firstSignal, int32 count, UHandle dsh, QE* qe);
void ProbeDone(QE* qe);
void UpdateProbe(int32 signalIndex, VIRec* probeVI, UHandle dsh);
int32 RunCustomProbe(int32 signalIndex, VIRec* probeVI, UHandle dsh, QE* qe);

// The probe fields of a VI (false when it is not hooked).
bool ProbeInfo(VIRec* probeVI, UHandle* dsh, int32* signalIndex, int32* value);
// A hooked custom probe: the data space it probes and the signal.
bool ProbeCustomTarget(VIRec* vi, UHandle* probedDS, int32* signalIndex);
int32 ProbeCount(UHandle dsh);
// Running custom probes of an element still awaited (0 when not waiting).
int32 ProbeWaiting(QE* qe);
// A plain probe's value as shown (the bytes written to its first DCO) and
// the text shown for queue and notifier refnums; for checks and the host.
MgErr ProbeShownText(VIRec* probeVI, LStrHandle* out);

// The end of a top-level run (run control): a custom probe's run that an
// element waits for counts it down.
void ProbeRunFinished(QXDataSpaceHeader* ds);

// Start-up and shutdown (shutdown frees what probes still hold).
void ProbeInit();
void ProbeShutdown();
