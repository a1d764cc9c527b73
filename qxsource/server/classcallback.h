// The VI Server's class callback registry: for an object class and a name it
// keeps one VI reference (the callback VI), with the connector-pane check for
// the VIs that may be registered. Also the two mutex entries of the
// compatibility routine table.
//
// The registry takes no lock: the VI Server calls it from its method handler
// only.
#pragma once

#include "qxapi/thread.h"
#include "qxdata/td.h"
#include "qxexport.h"
#include "qxtypes.h"

using ClassCallbackVIRef = uInt32;

// Creates the registry and the class entry as needed. A present name reports
// its old value (*oldValue, 0 when none) and takes the new one (the old
// reference is not released). 2 when out of memory.
MgErr ClassCallbackSet(int32 classKey, const LStr* name, ClassCallbackVIRef viRef, ClassCallbackVIRef* oldValue);
bool ClassCallbackFind(int32 classKey, const LStr* name, ClassCallbackVIRef* value);
// Reports the value, deletes the entry (releasing its VI reference and name)
// and an emptied class entry.
bool ClassCallbackRemove(int32 classKey, const LStr* name, ClassCallbackVIRef* value);
// Removes the name from every class; the number of entries removed.
int32 ClassCallbackRemoveName(const LStr* name);
void ClassCallbackDisposeAll();

// A dropped entry's VI reference is released by the VI Server while it
// runs (qxsource/server/classcallbackseams.h).

// The connector-pane check of a callback VI for an object class: terminals
// "objref" (input; an object reference of that class or a descendant),
// "context in" (input, variant), "context out" (output, variant) and
// "traverse flags" (output, numeric). pane is the VI's connector-pane
// descriptor (0xF0).
bool CallbackVIPaneOK(int32 classKey, const TD* pane);

// Compatibility routine table entries for outside code: acquire and release
// a ThMutex (null is ignored).
extern "C" {
QX_CALLBACK void CompatMutexAcquire(ThMutex m) noexcept;
QX_CALLBACK void CompatMutexRelease(ThMutex m) noexcept;
}
