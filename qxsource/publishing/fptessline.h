// Front-panel publishing bindings: controls bound to URLs publish their
// values (flag 0x01) or take every value that arrives (flag 0x02) without
// diagram code. Each binding of a VI's table is one FPTessline (a
// TLBaseClass): connected when the VI starts, retried while in error,
// disconnected when the VI goes idle, destroyed with the VI.
//
//     FPTLBindingTableHandle t = nullptr;
//     if (FPTLBindingsLoad(stored, &t) == 0) FPTLBindingsCreate(vi, t);
//     FPTLBindingsSetActive(vi, t, 1);               // the VI starts
//     FPTLPublishValue(t, key, td, &value);          // a control is written
//     FPTLBindingsSetActive(vi, t, 0);               // the VI is idle
//     FPTLBindingsDispose(&t);                       // the VI goes
//
// Everything that touches the VI's front panel runs on the main thread;
// the connection's reports reach it through posted procedures and the
// front-panel update queue (kinds 6 and 5, through FPBindingSeams).

#pragma once

#include "qxdata/td.h"
#include "qxsource/hostproto/fpbindingseams.h"
#include "qxsource/hostproto/updatequeue.h"
#include "qxtypes.h"

class FPTessline;
class VIRec;
struct QXDataSpaceHeader;

enum : int32 {
    kFPTLPublish = 0x01,
    kFPTLSubscribe = 0x02,
    kFPTLEnabled = 0x80,
};

struct FPTLBinding {
    LStrHandle url;
    int32 flags;
    int32 controlKey;  // index in the VI's front-panel data objects; -1 unbound
    int32 secondaryId; // kept, never used
    FPTessline* binding;
};
struct FPTLBindingTable {
    int32 count;
    FPTLBinding entries[1];
};
using FPTLBindingTableHandle = FPTLBindingTable**;

// The stored 'TlEL' form (big-endian: int32 count, then per entry int32 URL
// length, the URL, four 32-bit values) into a new table. 0 when every byte
// is consumed exactly; nonzero (nothing made) for a null out, a stored form
// that ends early, one with bytes left over, or counts beyond its size.
int32 FPTLBindingsLoad(UHandle stored, FPTLBindingTableHandle* out);
// A binding per entry. 1 for a missing VI or table, 2 when one cannot be
// made (later entries stay without), else 0. An entry whose control key
// names no front-panel data object of the VI stays without binding
// (reported).
int32 FPTLBindingsCreate(VIRec* vi, FPTLBindingTableHandle table);
// Activates (active nonzero) or disconnects every enabled, bound entry.
// -1 for a null VI.
int32 FPTLBindingsSetActive(VIRec* vi, FPTLBindingTableHandle table, int32 active);
// Publishes a control's value; skipped (reported) while another publish runs.
void FPTLPublishValue(FPTLBindingTableHandle table, int32 controlKey, const TD* type, const void* data);
// Disconnects and releases every binding, frees the table; *table is null.
void FPTLBindingsDispose(FPTLBindingTableHandle* table);
// The first entry with the key; null for a null table or key -1.
FPTLBinding* FPTLFindBinding(FPTLBindingTableHandle table, int32 controlKey, int32 reserved);

// Shutdown's step for the bindings' pending queue: there is no such queue,
// so it does nothing.
void FPTLPendingQueueDispose();

// Reads the retry interval (configuration token 395; 25000 ms by default)
// and starts hearing the execution system's run-state notes (below);
// FPTesslineUninit stops hearing them. Start-up and shutdown steps.
MgErr FPTesslineInit();
void FPTesslineUninit();
// Retry interval in ms; answers the previous one (tests).
int32 FPTesslineSetRetryInterval(int32 ms);

// The binding's view for checks: state, status text, flags.
int32 FPTesslineState(const FPTessline* b);
int32 FPTesslineSuppressing(const FPTessline* b);
const char* FPTesslineStatusText(const FPTessline* b);

// A binding's status on the main thread goes through gFPTLSeams
// (fptlseams.h), FPTLStatusToHost unless a test watches it.

// The update-queue dispatch of kinds 6 and 5 (install in gFPBindingSeams).
// The VI's table is found through gFPTLSeams (fptlseams.h).
extern const FPBindingSeams kFPTLBindingSeams;

// ---- The connection to VIs ----
//
// The loader's and the VI disposal's calls (install in gVIBindingSeams): the
// VI's stored table into vi->fptlBindings, a binding per entry; a table that
// does not fit its bytes leaves the VI without (reported). The update queue
// finds a VI's table there too unless a test keeps its own (fptlseams.h).
void FPTLVIBindingsLoad(VIRec* vi, const uChar* stored, int32 size);
void FPTLVIBindingsDispose(VIRec* vi);
// While FPTesslineInit is in effect, a VI that starts running activates its
// bindings and publishes the value of every object bound for publishing; a
// VI that becomes idle disconnects them. Heard from the execution system's
// run-state notes, on any thread; the work runs on the main thread.
// A front-panel data object's value changed (the DCO code's publish call):
// publishes the object's current value through its binding, if it has one.
void FPTLPublishDCO(QXDataSpaceHeader* ds, int32 dcoIndex);
// The status sink of the engine: to the host when the VI's data space has a
// host channel (kOpFPTLStatusUpdate: control key, state, result, text);
// otherwise to the VI's front-panel observers, none of which takes a
// binding's status in this engine, so it is dropped.
void FPTLStatusToHost(VIRec* vi, int32 controlKey, int32 state, int32 hr, const char* text);
