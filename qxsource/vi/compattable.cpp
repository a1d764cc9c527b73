// The compatibility routine table's routines of its own. Owns the stub of
// the slots this engine does not offer, the guard routine after the last
// slot, the memory and port routines that only the table holds, and the
// withdrawal of the published table at manager exit.
//
// Calls the external-code loader's publication (extcode), the memory manager
// and the platform's port I/O. The table, its lookup and its publication at
// start-up are the composition root's (app/compattable_slots.cpp): the table
// holds routines of every floor. The published address lives in the loader,
// which reads it atomically. It is written on the application thread during
// start-up and manager exit, before and after external code runs, so no lock
// is needed here.
#include "qxsource/vi/compattable.h"

#include "mgsource/debug/dbgtools.h"
#include "mgsource/extcode/extcode.h"
#include "mgsource/memory/memory.h"
#include "platform/ports.h"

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

} // extern "C"

void UnpublishCompatTable() {
    ExtCodeSetQXRTTable(nullptr);
}

void* const* CompatTablePtr() {
    return ExtCodeQXRTTable();
}
