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
#include "qxsource/hostproto/updatequeue.h"
#include "qxtypes.h"

class FPTessline;
struct VIRec;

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

// Reads the retry interval (configuration token 395; 25000 ms by default).
MgErr FPTesslineInit();
// Retry interval in ms; answers the previous one (tests).
int32 FPTesslineSetRetryInterval(int32 ms);

// The binding's view for checks: state, status text, flags.
int32 FPTesslineState(const FPTessline* b);
int32 FPTesslineSuppressing(const FPTessline* b);
const char* FPTesslineStatusText(const FPTessline* b);

// Where a binding's status goes on the main thread (the host or the VI's
// observers): null drops it. Answers the previous sink.
using FPTLStatusSink = void (*)(VIRec* vi, int32 controlKey, int32 state, int32 hr, const char* text);
FPTLStatusSink FPTLSetStatusSink(FPTLStatusSink sink);

// The update-queue dispatch of kinds 6 and 5 (install in gFPBindingSeams).
// The VI's table is found through the finder given here.
using FPTLTableOfVI = FPTLBindingTableHandle (*)(VIRec* vi);
void FPTLSetTableFinder(FPTLTableOfVI finder);
extern const FPBindingSeams kFPTLBindingSeams;
