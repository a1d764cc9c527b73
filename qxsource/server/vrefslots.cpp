// The VI Server's entries in the compiled-code callback table, and the
// member operations ThisApp dispatches to until the VI and application
// property and method handlers are wired in: the VI class's run (1003) and
// abort (1004) methods are served here; other members answer "not
// supported on this target".
#include "qxdata/gencode.h"
#include "qxsource/server/asyncref.h"
#include "qxsource/server/callbyref.h"
#include "qxsource/server/vrefint.h"
#include "qxsource/server/vrefobj.h"

#include <cstring>

#include "mgsource/dbgtools.h"

namespace {

// A Boolean input of a method: the entry's data byte, or its default.
bool BoolInput(int32 count, const QXAttrEntry* vec, int32 index, bool dflt) {
    if (index >= count || !vec || !vec[index].data) return dflt;
    uChar b = 0;
    std::memcpy(&b, vec[index].data, 1);
    return b != 0;
}

MgErr DefaultVIAttrVector(VIRef*, int32 count, QXAttrEntry*, uInt32, MgErr* err, int32* failIndex, PStr, int32,
                          AsyncRef** pending) {
    if (pending) *pending = nullptr;
    if (err) *err = count > 0 ? kVIRefErrUnsupported : kMgErrNone;
    if (failIndex) *failIndex = count > 0 ? 1 : 0;
    return kMgErrNone;
}

MgErr DefaultAppAttrVector(int32 count, QXAttrEntry*, uInt32, MgErr* err, AsyncRef** pending, PStr, int32* failIndex) {
    if (pending) *pending = nullptr;
    if (err) *err = count > 0 ? kVIRefErrUnsupported : kMgErrNone;
    if (failIndex) *failIndex = count > 0 ? 1 : 0;
    return kMgErrNone;
}

MgErr DefaultVIDoMethod(VIRef* ref, int32 methodId, int32 count, QXAttrEntry* vec, PStr, AsyncRef** pending) {
    if (pending) *pending = nullptr;
    if (methodId < 1000 || methodId > 1076) {
        DPrintf("ThisApp_VIDoMethod: bad selector: %ld", long(methodId));
        return kVIRefErrBadSelector;
    }
    if (methodId == 1003)
        return ThisAppRunVI(ref, BoolInput(count, vec, 1, true), BoolInput(count, vec, 2, false), pending);
    if (methodId == 1004) return ThisAppAbortVI(ref);
    return kVIRefErrUnsupported;
}

MgErr DefaultAppDoMethod(int32 methodId, int32, QXAttrEntry*, PStr, AsyncRef** pending) {
    if (pending) *pending = nullptr;
    if (methodId < 2014 || methodId > 2059) return kVIRefErrBadSelector;
    return kVIRefErrUnsupported;
}

extern "C" {
QX_CALLBACK MgErr VIServerCBReleaseAppRef(int32 appRefnum) noexcept {
    return ReleaseAppRef(appRefnum);
}
QX_CALLBACK MgErr VIServerCBReleaseVIRef(int32 refnum) noexcept {
    return ReleaseVIRef(refnum);
}
}

const GenCodeEntry kEntries[] = {
    {622, GenCodeProcOf(&GetQXObjRefForDiagram)},  {623, GenCodeProcOf(&VIRefBeginNativeCall)},
    {625, GenCodeProcOf(&VIRefFinishNativeCall)},  {626, GenCodeProcOf(&VIServerCBReleaseAppRef)},
    {627, GenCodeProcOf(&VIServerCBReleaseVIRef)}, {628, GenCodeProcOf(&ReleaseQXObjRef)},
    {629, GenCodeProcOf(&KillQXObjAsyncRef)},      {688, GenCodeProcOf(&VIRefGetVIOrDS)},
    {763, GenCodeProcOf(&OpenThisVIRef)},          {764, GenCodeProcOf(&VIRefDestroyMessage)},
    {624, GenCodeProcOf(&CBRPrepareCall)},
};

} // namespace

VIServerMemberOps DefaultMemberOps() {
    return {&DefaultVIAttrVector, &DefaultAppAttrVector, &DefaultVIDoMethod, &DefaultAppDoMethod};
}

const GenCodeEntry* VIServerGenCodeList(int32* count) {
    *count = int32(sizeof(kEntries) / sizeof(kEntries[0]));
    return kEntries;
}
