// The compatibility routine table's routines of its own and its
// publication. Owns the stub of the slots this engine does not offer, the
// guard routine after the last slot, the memory and port routines that only
// the table holds, and the start-up step that checks the compiled-code
// callback table and publishes the compatibility table.
//
// Calls the compiled-code callback table's check (gencode), the external-code
// loader's publication setter (extcode), the memory manager and the
// platform's port I/O. The table (compattable_slots.cpp) is constant data;
// the published address lives in the loader, which reads it atomically. It
// is written on the application thread during start-up and manager exit,
// before and after external code runs, so no lock is needed here.
#include "qxsource/vi/compattable.h"

#include "mgsource/dbgtools.h"
#include "mgsource/extcode.h"
#include "mgsource/memory.h"
#include "platform/ports.h"
#include "qxdata/gencode.h"

namespace {

// The source file and lines the stub's two reports name.
constexpr const char* kStubFile = "compatexport";
constexpr int32 kStubFirstLine = 36;
constexpr int32 kStubFatalLine = 37;

MgErr SetHandFromPtr(bool az, const void* bytes, UHandle target, int32 n) {
    // The routine resizes a handle the caller owns; without one there is
    // nothing to resize (a new handle here would be lost to the caller).
    if (!target) return kMgErrArg;
    UHandle h = target;
    return az ? AZSetHandleFromPtr(&h, bytes, n) : DSSetHandleFromPtr(&h, bytes, n);
}

} // namespace

extern "C" {

QX_CALLBACK int32 CompatRoutineStub() noexcept {
    DbgPrintfSite(kStubFile, kStubFirstLine, "", kDbgPrintf)
        .Printf("Called a routine not in the compatibility QXRT table!!!");
    DbgPrintfSite(kStubFile, kStubFatalLine, "", kDbgAbort)
        .Printf("Called a routine not in the compatibility QXRT table");
    return 0;
}

QX_CALLBACK int32 CompatRoutinePastEnd() noexcept {
    DWarn("Called past the end of the compatibility QXRT table (%d slots)", int(kQXRTTableSlots));
    return kMgErrArg;
}

QX_CALLBACK MgErr DSSetHandFromPtr(const void* bytes, UHandle target, int32 n) noexcept {
    return SetHandFromPtr(false, bytes, target, n);
}

QX_CALLBACK MgErr AZSetHandFromPtr(const void* bytes, UHandle target, int32 n) noexcept {
    return SetHandFromPtr(true, bytes, target, n);
}

QX_CALLBACK int32 CompatPortInByte(uInt16 port) noexcept {
    return pl::PortIn8(port);
}

QX_CALLBACK uInt16 CompatPortInWord(uInt16 port) noexcept {
    return pl::PortIn16(port);
}

QX_CALLBACK int32 CompatPortOutByte(uInt16 port, int32 value) noexcept {
    pl::PortOut8(port, uInt8(value));
    return value;
}

QX_CALLBACK uInt16 CompatPortOutWord(uInt16 port, uInt16 value) noexcept {
    pl::PortOut16(port, value);
    return value;
}

MgErr QXRTTableLookup(int32 slot, void** routine) {
    if (!routine) return kMgErrArg;
    *routine = nullptr;
    // External code may compute the slot; an index outside the table is
    // never used to read memory past it.
    if (slot < 0 || slot >= kQXRTTableSlots) {
        DWarn("compatibility table slot %d is outside 0..%d", int(slot), int(kQXRTTableSlots - 1));
        return kMgErrArg;
    }
    *routine = QXRTTable[slot];
    return kMgErrNone;
}

} // extern "C"

MgErr CheckCallbackTable() {
    // A wrong end marker ends the engine at the fatal severity; a table that
    // compiled code cannot trust is never followed by external code.
    if (!GenCodeTableIntact()) return kMgErrGeneric;
    ExtCodeSetQXRTTable(QXRTTable);
    return kMgErrNone;
}

void UnpublishCompatTable() {
    ExtCodeSetQXRTTable(nullptr);
}

void* const* CompatTablePtr() {
    return ExtCodeQXRTTable();
}
