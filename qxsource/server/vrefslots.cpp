// The VI Server's entries in the compiled-code callback table.
#include "qxsource/conn/asyncref.h"
#include "qxsource/conn/vrefint.h"
#include "qxsource/conn/vrefobj.h"
#include "qxsource/server/callbyref.h"
#include "qxsource/server/tcpclient.h"
#include "qxsource/typeddata/gencode.h"

#include <cstring>

#include "mgsource/debug/dbgtools.h"

namespace {

extern "C" {
// Lists, by slot number, the native functions that compiled VI code reaches for references to VIs
// and objects, and hands that list out through VIServerGenCodeList.
QX_CALLBACK MgErr VIServerCBReleaseAppRef(int32 appRefnum) noexcept {
    return ReleaseAppRef(appRefnum);
}
// A remote application's reference goes on the main thread (tcpclient.h).
QX_CALLBACK MgErr VIServerCBReleaseVIRef(int32 refnum) noexcept {
    return TSReleaseVIRefOnAnyThread(refnum);
}
}

// The numbers are not in ascending order, as 624 stands last, so an entry's position tells nothing
// about its slot.
const GenCodeEntry kEntries[] = {
    {622, GenCodeProcOf(&GetQXObjRefForDiagram)},  {623, GenCodeProcOf(&VIRefBeginNativeCall)},
    {625, GenCodeProcOf(&VIRefFinishNativeCall)},  {626, GenCodeProcOf(&VIServerCBReleaseAppRef)},
    {627, GenCodeProcOf(&VIServerCBReleaseVIRef)}, {628, GenCodeProcOf(&ReleaseQXObjRef)},
    {629, GenCodeProcOf(&KillQXObjAsyncRef)},      {688, GenCodeProcOf(&VIRefGetVIOrDS)},
    {763, GenCodeProcOf(&OpenThisVIRef)},          {764, GenCodeProcOf(&VIRefDestroyMessage)},
    {624, GenCodeProcOf(&CBRPrepareCall)},
};

} // namespace

// The table is static, so the caller must not free it; count follows the array, 11 with the
// present entries.
const GenCodeEntry* VIServerGenCodeList(int32* count) {
    *count = int32(sizeof(kEntries) / sizeof(kEntries[0]));
    return kEntries;
}
