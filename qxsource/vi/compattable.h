// The compatibility routine table inside the engine: the routines that only
// the table holds, and the withdrawal of its publication.
//
// The table itself (QXRTTable, qxapi/compattable.h) is constant data built
// with the program, in the composition root (app/compattable.h), which
// publishes it at start-up: publication hands its address to the
// external-code loader, which gives it to every library through
// PatchQXRTGlobal and to every code resource it prepares:
//
//     InitGenCode(1);          // the compiled-code callback table
//     CheckCallbackTable();    // its end marker; then the compatibility table is published
//     ...
//     UnpublishCompatTable();  // manager exit
#pragma once

#include "qxapi/compattable.h"
#include "qxexport.h"
#include "qxtypes.h"

// Clears the published address again (the manager layer's exit).
void UnpublishCompatTable();
// The published address: null before CheckCallbackTable and after
// UnpublishCompatTable, else QXRTTable.
void* const* CompatTablePtr();

extern "C" {

// The routine of every slot this engine does not offer: reports "Called a
// routine not in the compatibility QXRT table!!!" (severity 0) and then
// "Called a routine not in the compatibility QXRT table" at the fatal
// severity, both from "compatexport". Reads no arguments; never returns.
QX_CALLBACK int32 CompatRoutineStub() noexcept;

// The routine of every guard entry after the last slot: reports the call
// (severity 2) and answers 1. Reads no arguments.
QX_CALLBACK int32 CompatRoutinePastEnd() noexcept;

// Memory routines that only the table holds (the engine does not export
// them by name). The DS ones work in the DS zone, the AZ ones in the AZ
// zone; each answers an MgErr.
//   ...AppendHandToHand (source, target): appends the whole of source.
//   ...AppendPtrToHand (bytes, target, n): appends n bytes.
//   ...NewHandFromPtr (bytes, out, n): clears *out, then a new handle
//       holding a copy of the n bytes (2 when memory runs out).
//   ...SetHandFromPtr (bytes, target, n): target resized to n bytes holding
//       a copy of them (target must be a live handle of the zone).
QX_CALLBACK MgErr DSSetHandFromPtr(const void* bytes, UHandle target, int32 n) noexcept;
QX_CALLBACK MgErr AZSetHandFromPtr(const void* bytes, UHandle target, int32 n) noexcept;

// Processor port input and output of a byte and a 16-bit word, as the
// run-time library's _inp, _inpw, _outp and _outpw (slots 866-869): the
// output routines answer the value written.
QX_CALLBACK int32 CompatPortInByte(uInt16 port) noexcept;
QX_CALLBACK uInt16 CompatPortInWord(uInt16 port) noexcept;
QX_CALLBACK int32 CompatPortOutByte(uInt16 port, int32 value) noexcept;
QX_CALLBACK uInt16 CompatPortOutWord(uInt16 port, uInt16 value) noexcept;

} // extern "C"
