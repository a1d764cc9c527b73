// The compiled-code entries of the XML form and of the flattened form to a
// string: slots 501, 502, 699 and 700 of the callback table.
//
// Compiled code passes a descriptor as a block of types and a byte offset
// into it; the entries find the descriptor there and call the writer, the
// reader or the flattener. No state; no lock.
#include "qxapi/memory.h"
#include "qxsource/typeddata/flatten.h"
#include "qxsource/typeddata/gencode.h"
#include "qxsource/typeddata/xmlform.h"

namespace {

bool TypeAt(UHandle types, int32 offset, const TD** td) {
    if (!types || !*types || offset < 0) return false;
    *td = TDAt(*types + offset);
    return true;
}

} // namespace

extern "C" MgErr GenFlattenToString(LStrHandle h, UHandle tdBase, int32 tdOffset, const void* data,
                                    int32 flags) noexcept {
    const TD* td = nullptr;
    if (!TypeAt(tdBase, tdOffset, &td)) return kMgErrArg;
    // A given handle is resized in place; without one, a temporary handle
    // is made and freed again (only the result code remains).
    LStrHandle local = h;
    const MgErr err = FlattenToLStr(&local, td, data, flags);
    if (!h && local) DSDisposeHandle(reinterpret_cast<UHandle>(local));
    return err;
}

extern "C" MgErr GenFlattenToStringHandle(LStrHandle* ph, UHandle tdBase, int32 tdOffset, const void* data,
                                          int32 flags) noexcept {
    const TD* td = nullptr;
    if (!TypeAt(tdBase, tdOffset, &td)) return kMgErrArg;
    return FlattenToLStr(ph, td, data, flags);
}

extern "C" MgErr GenFlattenToXML(LStrHandle* ph, UHandle tdBase, int32 tdOffset, const void* data,
                                 int32 flags) noexcept {
    const TD* td = nullptr;
    if (!TypeAt(tdBase, tdOffset, &td)) return kMgErrArg;
    return FlattenToXMLLStr(ph, td, data, flags);
}

extern "C" MgErr GenUnflattenFromXML(LStrHandle xml, UHandle tdBase, int32 tdOffset, void* data, int32 flags) noexcept {
    const TD* td = nullptr;
    if (!TypeAt(tdBase, tdOffset, &td)) return kMgErrArg;
    return UnflattenFromXMLLStr(xml, td, data, uInt32(flags));
}

const GenCodeEntry* XMLGenCodeList(int32* count) {
    static const GenCodeEntry kEntries[] = {
        {501, GenCodeProcOf(&GenFlattenToString)},
        {502, GenCodeProcOf(&GenFlattenToStringHandle)},
        {699, GenCodeProcOf(&GenFlattenToXML)},
        {700, GenCodeProcOf(&GenUnflattenFromXML)},
    };
    *count = int32(sizeof kEntries / sizeof kEntries[0]);
    return kEntries;
}
