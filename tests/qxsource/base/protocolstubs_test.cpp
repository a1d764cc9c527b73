// Tests of the user-interface and Win32 substitutes: every exported stub
// called through the loader's name table with its arguments, checking its
// answer, the last error and its report; the special entries; the file copy
// on real files in a temporary target root; the main-loop entries.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/main/wbackgroundseams.h"
#include "mgsource/memory/memalertseams.h"
#include "mgsource/memory/memory.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "platform/files.h"
#include "platform/physmem.h"
#include "platform/sysinfo.h"
#include "platform/threads.h"
#include "qxsource/base/protocolstubs.h"
#include "qxsource/base/stubalertseams.h"
#include "qxsource/base/stubexports.h"
#include "tests/mgsource/mainloop_fixture.h"
#include "tests/qxsource/base/engine_exports.h"
#include "tests/support/report_capture.h"
#include "tests/support/seam_scope.h"
#include "tests/support/target_root.h"

namespace {

// Drives the substitutes from data: each table row names an entry, says how to call it and what
// must come back, and the table tests look the name up, call the address through Call and compare
// the result. Conv picks the path inside Call, because a stdcall callee removes its own arguments
// while a cdecl caller does so itself. Special rows carry real arguments, and the two loop entries
// are run under the main-loop fixture, since a loop has to be told to quit. The remaining tests
// call entries directly, with their true types, to check values and edge cases that a row of
// 32-bit integers cannot express. Tests that change shared state, such as the seams, the mapped
// LED register or the environment, put it back or release it before they end.
enum Conv { kCdecl, kStd };

// One stub: its calling convention and argument count (stdcall entries must
// be called with exactly their arguments), whether its answer is checked,
// the answer, the last error it leaves (-1: unchanged) and the text it
// reports (null: none).
struct StubCase {
    // The undecorated table name. The test derives the decorated and underscored spellings from
    // it, so a row must not carry them itself.
    const char* name;
    Conv conv;
    // Counts 32-bit slots, not bytes. For stdcall rows it also yields the decoration, at 4 bytes a
    // slot: 4 arguments give "@16". Cdecl rows keep 0 here, whatever the entry takes, because Call
    // ignores the count for them.
    int32 args;
    // When false, the value Call returns is ignored. Calling through an int32 function type always
    // produces some number, even for an entry that sets no result, so comparing it would be
    // meaningless.
    bool checkResult;
    int32 result;
    // A negative value means the sentinel set before the call must survive. Zero is not the same
    // thing: it would demand that the entry set the last error to 0.
    int32 lastError;
    // Compared as the complete text, including parentheses and the final newline. The rows differ
    // in these details and in whether the name ends in "A", so a new row has to copy the entry's
    // output literally.
    const char* report;
};

// The fixed substitutes, by kind: no-op, zero, not supported (53), one,
// minus one, logged failure.
const StubCase kFixedStubs[] = {
    {"GetPharLapCacheStats", kCdecl, 0, false, 0, -1, nullptr},
    {"ResetPharLapCacheStats", kCdecl, 0, false, 0, -1, nullptr},
    {"DisablePharLapFlushThread", kCdecl, 0, false, 0, -1, nullptr},
    {"DumpPharLapCacheLog", kCdecl, 0, false, 0, -1, nullptr},
    {"DCalcHiliteColor", kCdecl, 0, false, 0, -1, nullptr},
    {"DCombineRgn", kCdecl, 0, false, 0, -1, nullptr},
    {"DDestroyPen", kCdecl, 0, false, 0, -1, nullptr},
    {"DFlush", kCdecl, 0, false, 0, -1, nullptr},
    {"DFrameArc", kCdecl, 0, false, 0, -1, nullptr},
    {"DFrameOval", kCdecl, 0, false, 0, -1, nullptr},
    {"DFrameRect", kCdecl, 0, false, 0, -1, nullptr},
    {"DFrameRgn", kCdecl, 0, false, 0, -1, nullptr},
    {"DFrameRoundRect", kCdecl, 0, false, 0, -1, nullptr},
    {"DGetHilites", kCdecl, 0, false, 0, -1, nullptr},
    {"DGrayOutRect", kCdecl, 0, false, 0, -1, nullptr},
    {"DHiliteRect", kCdecl, 0, false, 0, -1, nullptr},
    {"DInsetRgn", kCdecl, 0, false, 0, -1, nullptr},
    {"DInvertRect", kCdecl, 0, false, 0, -1, nullptr},
    {"DLine", kCdecl, 0, false, 0, -1, nullptr},
    {"DLineTo", kCdecl, 0, false, 0, -1, nullptr},
    {"DMHLineTo", kCdecl, 0, false, 0, -1, nullptr},
    {"DMHLine", kCdecl, 0, false, 0, -1, nullptr},
    {"DMove", kCdecl, 0, false, 0, -1, nullptr},
    {"DMoveTo", kCdecl, 0, false, 0, -1, nullptr},
    {"DOffsetRgn", kCdecl, 0, false, 0, -1, nullptr},
    {"DPaintArc", kCdecl, 0, false, 0, -1, nullptr},
    {"DPaintOval", kCdecl, 0, false, 0, -1, nullptr},
    {"DPaintPoly", kCdecl, 0, false, 0, -1, nullptr},
    {"DPaintRect", kCdecl, 0, false, 0, -1, nullptr},
    {"DPaintRgn", kCdecl, 0, false, 0, -1, nullptr},
    {"DPaintRoundRect", kCdecl, 0, false, 0, -1, nullptr},
    {"DPolyLine", kCdecl, 0, false, 0, -1, nullptr},
    {"DScrollRect", kCdecl, 0, false, 0, -1, nullptr},
    {"DSelectNormPen", kCdecl, 0, false, 0, -1, nullptr},
    {"DSelectPen", kCdecl, 0, false, 0, -1, nullptr},
    {"DSetEmptyRgn", kCdecl, 0, false, 0, -1, nullptr},
    {"DSetPixel", kCdecl, 0, false, 0, -1, nullptr},
    {"DSetRectRgn", kCdecl, 0, false, 0, -1, nullptr},
    {"DStartColorAlloc", kCdecl, 0, false, 0, -1, nullptr},
    {"DrawSBar", kCdecl, 0, false, 0, -1, nullptr},
    {"IClose", kCdecl, 0, false, 0, -1, nullptr},
    {"ICopyOffscreen", kCdecl, 0, false, 0, -1, nullptr},
    {"IDraw", kCdecl, 0, false, 0, -1, nullptr},
    {"IGetQXPictBits", kCdecl, 0, false, 0, -1, nullptr},
    {"DlgSetCtrlTitle", kCdecl, 0, false, 0, -1, nullptr},
    {"SetClipImage", kCdecl, 0, false, 0, -1, nullptr},
    {"IOpen", kCdecl, 0, false, 0, -1, nullptr},
    {"ISetCursor", kCdecl, 0, false, 0, -1, nullptr},
    {"TActivate", kCdecl, 0, false, 0, -1, nullptr},
    {"TBox", kCdecl, 0, false, 0, -1, nullptr},
    {"TCopy", kCdecl, 0, false, 0, -1, nullptr},
    {"TCut", kCdecl, 0, false, 0, -1, nullptr},
    {"TDeactivate", kCdecl, 0, false, 0, -1, nullptr},
    {"TDisposeFont", kCdecl, 0, false, 0, -1, nullptr},
    {"TDraw", kCdecl, 0, false, 0, -1, nullptr},
    {"TGetColors", kCdecl, 0, false, 0, -1, nullptr},
    {"TGetFontInfo", kCdecl, 0, false, 0, -1, nullptr},
    {"TGetRect", kCdecl, 0, false, 0, -1, nullptr},
    {"TInsert", kCdecl, 0, false, 0, -1, nullptr},
    {"TOffsetRect", kCdecl, 0, false, 0, -1, nullptr},
    {"TPaste", kCdecl, 0, false, 0, -1, nullptr},
    {"TRecalc", kCdecl, 0, false, 0, -1, nullptr},
    {"TResume", kCdecl, 0, false, 0, -1, nullptr},
    {"TScroll", kCdecl, 0, false, 0, -1, nullptr},
    {"TSelectLine", kCdecl, 0, false, 0, -1, nullptr},
    {"TSelectText", kCdecl, 0, false, 0, -1, nullptr},
    {"TSetColors", kCdecl, 0, false, 0, -1, nullptr},
    {"TSetFont", kCdecl, 0, false, 0, -1, nullptr},
    {"TSetMode", kCdecl, 0, false, 0, -1, nullptr},
    {"TSetRect", kCdecl, 0, false, 0, -1, nullptr},
    {"TSuspend", kCdecl, 0, false, 0, -1, nullptr},
    {"TTextSize", kCdecl, 0, false, 0, -1, nullptr},
    {"UpdateSBar", kCdecl, 0, false, 0, -1, nullptr},
    {"WDrawGrowIcon", kCdecl, 0, false, 0, -1, nullptr},
    {"WGetRect", kCdecl, 0, false, 0, -1, nullptr},
    {"WGetScreenRect", kCdecl, 0, false, 0, -1, nullptr},
    {"WGetShellRect", kCdecl, 0, false, 0, -1, nullptr},
    {"WGetTitle", kCdecl, 0, false, 0, -1, nullptr},
    {"WGetTrackEvent", kCdecl, 0, false, 0, -1, nullptr},
    {"WGlobalToLocal", kCdecl, 0, false, 0, -1, nullptr},
    {"WLimitClip", kCdecl, 0, false, 0, -1, nullptr},
    {"WLocalToGlobal", kCdecl, 0, false, 0, -1, nullptr},
    {"WMove", kCdecl, 0, false, 0, -1, nullptr},
    {"WQuitNestedMainLoop", kCdecl, 0, false, 0, -1, nullptr},
    {"WRestoreClip", kCdecl, 0, false, 0, -1, nullptr},
    {"WSetClipRect", kCdecl, 0, false, 0, -1, nullptr},
    {"WSetCloseable", kCdecl, 0, false, 0, -1, nullptr},
    {"WSetIdleRgn", kCdecl, 0, false, 0, -1, nullptr},
    {"WSetOrigin", kCdecl, 0, false, 0, -1, nullptr},
    {"WSetRefCon", kCdecl, 0, false, 0, -1, nullptr},
    {"WSetTitle", kCdecl, 0, false, 0, -1, nullptr},
    {"WShow", kCdecl, 0, false, 0, -1, nullptr},
    {"WSize", kCdecl, 0, false, 0, -1, nullptr},
    {"WStartTrack", kCdecl, 0, false, 0, -1, nullptr},
    {"WAbortIfTracking", kCdecl, 0, false, 0, -1, nullptr},
    {"WEndTrack", kCdecl, 0, false, 0, -1, nullptr},
    {"hls2rgb", kCdecl, 0, false, 0, -1, nullptr},
    {"rgb2hls", kCdecl, 0, false, 0, -1, nullptr},
    {"DlgDeleteList", kCdecl, 0, false, 0, -1, nullptr},
    {"DlgDeleteListItem", kCdecl, 0, false, 0, -1, nullptr},
    {"DlgEnableListItem", kCdecl, 0, false, 0, -1, nullptr},
    {"DlgGrayControl", kCdecl, 0, false, 0, -1, nullptr},
    {"DlgHideControl", kCdecl, 0, false, 0, -1, nullptr},
    {"DlgInsertListItem", kCdecl, 0, false, 0, -1, nullptr},
    {"DlgMove", kCdecl, 0, false, 0, -1, nullptr},
    {"DlgQuit", kCdecl, 0, false, 0, -1, nullptr},
    {"DlgRefresh", kCdecl, 0, false, 0, -1, nullptr},
    {"DlgReplaceListItem", kCdecl, 0, false, 0, -1, nullptr},
    {"DlgSetBoolText", kCdecl, 0, false, 0, -1, nullptr},
    {"DlgSetData", kCdecl, 0, false, 0, -1, nullptr},
    {"DlgShowControl", kCdecl, 0, false, 0, -1, nullptr},
    {"DlgSize", kCdecl, 0, false, 0, -1, nullptr},
    {"DlgUnload", kCdecl, 0, false, 0, -1, nullptr},
    {"DoFind", kCdecl, 0, false, 0, -1, nullptr},
    {"WSetup", kCdecl, 0, false, 0, -1, nullptr},
    {"WRestore", kCdecl, 0, false, 0, -1, nullptr},
    {"WHide", kCdecl, 0, false, 0, -1, nullptr},
    {"WBringToFront", kCdecl, 0, false, 0, -1, nullptr},
    {"WUpdate", kCdecl, 0, false, 0, -1, nullptr},
    {"WInvalRect", kCdecl, 0, false, 0, -1, nullptr},
    {"Beep", kStd, 2, false, 0, -1, nullptr},
    {"WBeep", kCdecl, 0, false, 0, -1, nullptr},
    {"DDestroyRgn", kCdecl, 0, false, 0, -1, nullptr},
    {"TDispose", kCdecl, 0, false, 0, -1, nullptr},
    {"_initterm", kCdecl, 0, false, 0, -1, nullptr},
    {"UnregisterRebootCallback", kCdecl, 0, false, 0, -1, nullptr},
    {"IssueRebootCallbacks", kCdecl, 0, false, 0, -1, nullptr},
    {"FlushPharLapCache", kCdecl, 0, true, 0, -1, nullptr},
    {"EnablePharLapCache", kCdecl, 0, true, 0, -1, nullptr},
    {"DisablePharLapCache", kCdecl, 0, true, 0, -1, nullptr},
    {"GetPharLapCacheEnable", kCdecl, 0, true, 0, -1, nullptr},
    {"EnablePharLapFlushThread", kCdecl, 0, true, 0, -1, nullptr},
    {"GetPharLapFlushThreadEnabled", kCdecl, 0, true, 0, -1, nullptr},
    {"SetPharLapFlushThreadInterval", kCdecl, 0, true, 0, -1, nullptr},
    {"GetPharLapFlushThreadInterval", kCdecl, 0, true, 0, -1, nullptr},
    {"SetPharLapFlushThreadPriority", kCdecl, 0, true, 0, -1, nullptr},
    {"GetPharLapFlushThreadPriority", kCdecl, 0, true, 0, -1, nullptr},
    {"SetPharLapFlushThreadLinesPerWakeup", kCdecl, 0, true, 0, -1, nullptr},
    {"GetPharLapFlushThreadLinesPerWakeup", kCdecl, 0, true, 0, -1, nullptr},
    {"SetPharLapCacheNumLines", kCdecl, 0, true, 0, -1, nullptr},
    {"GetPharLapCacheNumLines", kCdecl, 0, true, 0, -1, nullptr},
    {"IsWindow", kStd, 1, true, 0, -1, nullptr},
    {"DColorToIndex", kCdecl, 0, true, 0, -1, nullptr},
    {"DEndColorAlloc", kCdecl, 0, true, 0, -1, nullptr},
    {"DIndexToColor", kCdecl, 0, true, 0, -1, nullptr},
    {"DIsBW", kCdecl, 0, true, 0, -1, nullptr},
    {"DNewPen", kCdecl, 0, true, 0, -1, nullptr},
    {"DOvalRgn", kCdecl, 0, true, 0, -1, nullptr},
    {"AutoSetPITool", kCdecl, 0, true, 0, -1, nullptr},
    {"CheckPIMenuItem", kCdecl, 0, true, 0, -1, nullptr},
    {"CreatePIMenu", kCdecl, 0, true, 0, -1, nullptr},
    {"DestroyPIMenu", kCdecl, 0, true, 0, -1, nullptr},
    {"DisablePIMenuItem", kCdecl, 0, true, 0, -1, nullptr},
    {"EnablePIMenuItem", kCdecl, 0, true, 0, -1, nullptr},
    {"FinishPIGlobalColorMenu", kCdecl, 0, true, 0, -1, nullptr},
    {"GetPIClusterPartBounds", kCdecl, 0, true, 0, -1, nullptr},
    {"GetPIDataType", kCdecl, 0, true, 0, -1, nullptr},
    {"GetPIDataPtr", kCdecl, 0, true, 0, -1, nullptr},
    {"GetPIBounds", kCdecl, 0, true, 0, -1, nullptr},
    {"GetPIGraphicsPort", kCdecl, 0, true, 0, -1, nullptr},
    {"IsPIClientPanel", kCdecl, 0, true, 0, -1, nullptr},
    {"IsPIInActiveWindow", kCdecl, 0, true, 0, -1, nullptr},
    {"IsPIClusterPartShown", kCdecl, 0, true, 0, -1, nullptr},
    {"IsPIOwnedBy", kCdecl, 0, true, 0, -1, nullptr},
    {"InsertPIGlobalColorMenu", kCdecl, 0, true, 0, -1, nullptr},
    {"InsertPIMenu", kCdecl, 0, true, 0, -1, nullptr},
    {"InsertPIMenuItem", kCdecl, 0, true, 0, -1, nullptr},
    {"InvalPICtl", kCdecl, 0, true, 0, -1, nullptr},
    {"MoveToPIClusterPart", kCdecl, 0, true, 0, -1, nullptr},
    {"RemovePIMenuItem", kCdecl, 0, true, 0, -1, nullptr},
    {"SetPIMouseCursor", kCdecl, 0, true, 0, -1, nullptr},
    {"ShouldAutoSetPITool", kCdecl, 0, true, 0, -1, nullptr},
    {"ShowHidePIClusterPart", kCdecl, 0, true, 0, -1, nullptr},
    {"ShowHidePIPart", kCdecl, 0, true, 0, -1, nullptr},
    {"DMapRegionToOS", kCdecl, 0, true, 0, -1, nullptr},
    {"DMapRegionToQX", kCdecl, 0, true, 0, -1, nullptr},
    {"DPtInRgn", kCdecl, 0, true, 0, -1, nullptr},
    {"DRectInRgn", kCdecl, 0, true, 0, -1, nullptr},
    {"DRoundRectRgn", kCdecl, 0, true, 0, -1, nullptr},
    {"GetRsrcIDFromName", kCdecl, 0, true, 0, -1, nullptr},
    {"IGetRect", kCdecl, 0, true, 0, -1, nullptr},
    {"DlgGetData", kCdecl, 0, true, 0, -1, nullptr},
    {"DlgNewControl", kCdecl, 0, true, 0, -1, nullptr},
    {"IPtInImage", kCdecl, 0, true, 0, -1, nullptr},
    {"MIndexToDColor", kCdecl, 0, true, 0, -1, nullptr},
    {"TDuplicate", kCdecl, 0, true, 0, -1, nullptr},
    {"TFontCompare", kCdecl, 0, true, 0, -1, nullptr},
    {"TGetFont", kCdecl, 0, true, 0, -1, nullptr},
    {"TGetSelection", kCdecl, 0, true, 0, -1, nullptr},
    {"TGetText", kCdecl, 0, true, 0, -1, nullptr},
    {"TIsBlank", kCdecl, 0, true, 0, -1, nullptr},
    {"TKey", kCdecl, 0, true, 0, -1, nullptr},
    {"TLoadFont", kCdecl, 0, true, 0, -1, nullptr},
    {"TModifyFont", kCdecl, 0, true, 0, -1, nullptr},
    {"TNLines", kCdecl, 0, true, 0, -1, nullptr},
    {"TNewFont", kCdecl, 0, true, 0, -1, nullptr},
    {"TNew", kCdecl, 0, true, 0, -1, nullptr},
    {"TScaleText", kCdecl, 0, true, 0, -1, nullptr},
    {"TrackSBar", kCdecl, 0, true, 0, -1, nullptr},
    {"TrackSBarEvent", kCdecl, 0, true, 0, -1, nullptr},
    {"WGetDepth", kCdecl, 0, true, 0, -1, nullptr},
    {"WGetExternalClipboard", kCdecl, 0, true, 0, -1, nullptr},
    {"WGetRefCon", kCdecl, 0, true, 0, -1, nullptr},
    {"WNeedsDraw", kCdecl, 0, true, 0, -1, nullptr},
    {"DlgCreate", kCdecl, 0, true, 0, -1, nullptr},
    {"DlgFilterVIEvents", kCdecl, 0, true, 0, -1, nullptr},
    {"DlgFindListItem", kCdecl, 0, true, 0, -1, nullptr},
    {"DlgGetDoubleClickListItem", kCdecl, 0, true, 0, -1, nullptr},
    {"DlgGetKbdFocus", kCdecl, 0, true, 0, -1, nullptr},
    {"DlgGetListItemGlyph", kCdecl, 0, true, 0, -1, nullptr},
    {"DlgGetSelectedListItem", kCdecl, 0, true, 0, -1, nullptr},
    {"DlgLoad", kCdecl, 0, true, 0, -1, nullptr},
    {"DlgSetCtrlVal", kCdecl, 0, true, 0, -1, nullptr},
    {"DlgSetKbdFocus", kCdecl, 0, true, 0, -1, nullptr},
    {"DlgSetSelectedListItem", kCdecl, 0, true, 0, -1, nullptr},
    {"WIsVisible", kCdecl, 0, true, 0, -1, nullptr},
    {"WIsActive", kCdecl, 0, true, 0, -1, nullptr},
    {"DRectRgn", kCdecl, 0, true, 0, -1, nullptr},
    {"WActiveDocWind", kCdecl, 0, true, 0, -1, nullptr},
    {"DisableThreadLibraryCalls", kStd, 1, true, 0, -1, nullptr},
    {"ExpandEnvironmentStringsA", kStd, 3, true, 0, -1, nullptr},
    {"GetFileVersionInfoSizeA", kStd, 2, true, 0, -1, nullptr},
    {"GetFileVersionInfoA", kStd, 4, true, 0, -1, nullptr},
    {"FormatMessageA", kStd, 7, true, 0, -1, nullptr},
    {"LoadStringA", kStd, 4, true, 0, -1, nullptr},
    {"SearchPathA", kStd, 6, true, 0, -1, nullptr},
    {"VerQueryValueA", kStd, 4, true, 0, -1, nullptr},
    {"QXImageToJPEG", kCdecl, 0, true, 0, -1, nullptr},
    {"JPEGToQXImagePreflight", kCdecl, 0, true, 0, -1, nullptr},
    {"JPEGToQXImage", kCdecl, 0, true, 0, -1, nullptr},
    {"JPEGToQXImageDataPreflight", kCdecl, 0, true, 0, -1, nullptr},
    {"JPEGToQXImageData", kCdecl, 0, true, 0, -1, nullptr},
    {"QXImageDataToJPEG", kCdecl, 0, true, 0, -1, nullptr},
    {"ExtFileDialog", kCdecl, 0, true, 53, -1, nullptr},
    {"DAllocAppColor", kCdecl, 0, true, 53, -1, nullptr},
    {"DGetPenState", kCdecl, 0, true, 53, -1, nullptr},
    {"DResolveColor", kCdecl, 0, true, 53, -1, nullptr},
    {"PictToPix", kCdecl, 0, true, 53, -1, nullptr},
    {"DisableCursorClick", kCdecl, 0, true, 53, -1, nullptr},
    {"UserSetCursor", kCdecl, 0, true, 53, -1, nullptr},
    {"ReleaseCursor", kCdecl, 0, true, 53, -1, nullptr},
    {"CreateSystemCursor", kCdecl, 0, true, 53, -1, nullptr},
    {"CreatePremadeFileCursor", kCdecl, 0, true, 53, -1, nullptr},
    {"DSetAppColors", kCdecl, 0, true, 53, -1, nullptr},
    {"DSetPenState", kCdecl, 0, true, 53, -1, nullptr},
    {"GetManagerLong", kCdecl, 0, true, 53, -1, nullptr},
    {"IAdd", kCdecl, 0, true, 53, -1, nullptr},
    {"ICreatePict", kCdecl, 0, true, 53, -1, nullptr},
    {"ICreatePixmap", kCdecl, 0, true, 53, -1, nullptr},
    {"ICreateSubImage", kCdecl, 0, true, 53, -1, nullptr},
    {"IDrawOffscreen", kCdecl, 0, true, 53, -1, nullptr},
    {"IGetClipboard", kCdecl, 0, true, 53, -1, nullptr},
    {"IGetFile", kCdecl, 0, true, 53, -1, nullptr},
    {"IGet", kCdecl, 0, true, 53, -1, nullptr},
    {"IGetNamed", kCdecl, 0, true, 53, -1, nullptr},
    {"IGetHostBits", kCdecl, 0, true, 53, -1, nullptr},
    {"DiagBuildQXDLL", kCdecl, 0, true, 53, -1, nullptr},
    {"DiagDefineVIPrototype", kCdecl, 0, true, 53, -1, nullptr},
    {"IsDialogControlFromRef", kCdecl, 0, true, 53, -1, nullptr},
    {"IPutHostBits", kCdecl, 0, true, 53, -1, nullptr},
    {"ISetClipboard", kCdecl, 0, true, 53, -1, nullptr},
    {"ICreatePCMetaFile", kCdecl, 0, true, 53, -1, nullptr},
    {"ISetupToHDC", kCdecl, 0, true, 53, -1, nullptr},
    {"IRestoreFromHDC", kCdecl, 0, true, 53, -1, nullptr},
    {"OpenShowObj", kCdecl, 0, true, 53, -1, nullptr},
    {"SetKeyboardHandlerProc", kCdecl, 0, true, 53, -1, nullptr},
    {"TGetClipboard", kCdecl, 0, true, 53, -1, nullptr},
    {"TGetMode", kCdecl, 0, true, 53, -1, nullptr},
    {"TIdle", kCdecl, 0, true, 53, -1, nullptr},
    {"TLoad", kCdecl, 0, true, 53, -1, nullptr},
    {"TReplaceText", kCdecl, 0, true, 53, -1, nullptr},
    {"TSetClipboard", kCdecl, 0, true, 53, -1, nullptr},
    {"TTrack", kCdecl, 0, true, 53, -1, nullptr},
    {"GetTextRect", kCdecl, 0, true, 53, -1, nullptr},
    {"WSetDocIcon", kCdecl, 0, true, 53, -1, nullptr},
    {"BuildFindVIList", kCdecl, 0, true, 53, -1, nullptr},
    {"DCOIdToDItem", kCdecl, 0, true, 53, -1, nullptr},
    {"DItemToDCOId", kCdecl, 0, true, 53, -1, nullptr},
    {"DlgDefaultProc", kCdecl, 0, true, 53, -1, nullptr},
    {"DlgGetCtrlVal", kCdecl, 0, true, 53, -1, nullptr},
    {"DlgHide", kCdecl, 0, true, 53, -1, nullptr},
    {"DlgReplaceList", kCdecl, 0, true, 53, -1, nullptr},
    {"DlgShow", kCdecl, 0, true, 53, -1, nullptr},
    {"QXSetDefaultPrinter", kCdecl, 0, true, 53, -1, nullptr},
    {"ZPlaneIndexToDItem", kCdecl, 0, true, 53, -1, nullptr},
    {"VIPrintPanelToPrinter", kCdecl, 0, true, 53, -1, nullptr},
    {"PNGToQXImagePreflight", kCdecl, 0, true, 53, -1, nullptr},
    {"QXImageToPNG", kCdecl, 0, true, 53, -1, nullptr},
    {"PNGToQXImage", kCdecl, 0, true, 53, -1, nullptr},
    {"PNGToQXImageData", kCdecl, 0, true, 53, -1, nullptr},
    {"PNGToQXImageDataPreflight", kCdecl, 0, true, 53, -1, nullptr},
    {"QXImageDataToPNG", kCdecl, 0, true, 53, -1, nullptr},
    {"GetObjSizeFromRef", kCdecl, 0, true, 53, -1, nullptr},
    {"ResizeObjFromRef", kCdecl, 0, true, 53, -1, nullptr},
    {"DEmptyRgn", kCdecl, 0, true, 1, -1, nullptr},
    {"IRelease", kCdecl, 0, true, 1, -1, nullptr},
    {"CheckShortNameSize", kCdecl, 0, true, 1, -1, nullptr},
    {"RegisterRebootCallback", kCdecl, 0, true, -1, -1, nullptr},
    {"GetDlgItem", kStd, 2, true, 0, -1, "GetDlgItem WIN32 API called (failure (NULL) returned)\n"},
    {"PostMessageA", kStd, 4, true, 0, -1, "PostMessageA WIN32 API called (failure (FALSE) returned)\n"},
    {"SendMessageA", kStd, 4, true, 0, -1, "SendMessageA WIN32 API called (failure (FALSE) returned)\n"},
    {"SendMessageTimeoutA", kStd, 7, true, 0, -1, "SendMessageTimeoutA WIN32 API called (failure (FALSE) returned)\n"},
    {"CloseServiceHandle", kStd, 1, true, 0, -1, "CloseServiceHandle WIN32 API called (failure (FALSE) returned\n"},
    {"ControlService", kStd, 3, true, 0, -1, "ControlService WIN32 API called (failure (FALSE) returned\n"},
    {"OpenSCManagerA", kStd, 3, true, 0, -1, "OpenSCManagerA WIN32 API called (failure (NULL) returned\n"},
    {"OpenServiceA", kStd, 3, true, 0, -1, "OpenServiceA WIN32 API called (failure (NULL) returned\n"},
    {"QueryServiceStatus", kStd, 2, true, 0, -1, "QueryServiceStatus WIN32 API called (failure (FALSE) returned\n"},
    {"StartServiceA", kStd, 3, true, 0, -1, "StartServiceA WIN32 API called (failure (FALSE) returned\n"},
    {"RegCloseKey", kStd, 1, true, 1, -1, "RegCloseKey WIN32 API called (failure (! ERROR_SUCCESS) returned\n"},
    {"RegOpenKeyExA", kStd, 5, true, 1, -1, "RegOpenKeyExA WIN32 API called (failure (! ERROR_SUCCESS) returned\n"},
    {"RegQueryValueExA", kStd, 6, true, 1, -1,
     "RegQueryValueExA WIN32 API called (failure (! ERROR_SUCCESS) returned\n"},
    {"RegEnumValueA", kStd, 8, true, 1, -1, "RegEnumValue WIN32 API called (failure (! ERROR_SUCCESS) returned\n"},
    {"RegSetValueExA", kStd, 6, true, 1, -1, "RegSetValueEx WIN32 API called (failure (! ERROR_SUCCESS) returned\n"},
    {"RegCreateKeyA", kStd, 3, true, 1, -1, "RegCreateKey WIN32 API called (failure (! ERROR_SUCCESS) returned\n"},
    {"GetSystemDirectoryA", kStd, 2, true, 0, 50, "GetSystemDirectoryA WIN32 API called (failure (zero) returned)\n"},
    {"OpenFileMappingA", kStd, 3, true, 0, -1, "OpenFileMappingA WIN32 API called (failure (NULL) returned)\n"},
    {"OpenProcess", kStd, 3, true, 0, -1, "OpenProcess WIN32 API called (failure (NULL) returned)\n"},
};

// A length-prefixed string: the first byte, 2, is the count and "hi" the text. The hex escape ends
// after "02" because 'h' is not a hexadecimal digit; text starting with a letter from a to f would
// be swallowed into the escape.
uChar gAlertText[] = "\x02hi";
// Writable, with room for the append: "ab" plus "cd" plus the terminator takes 5 of the 16 bytes.
// It has static storage because its address is stored in a table row, both as an argument and as
// the expected answer.
char gCatDst[16] = "ab";
// Defined ahead of the special table because that table's initializer reads this pointer. Within
// one file, initialization runs in order of definition.
const char* const kCatSrc = "cd";

// The special exports, with arguments that make them safe to call here.
struct SpecialCase {
    // A name may appear in more than one row, to try different arguments; RTBoardLEDs does. The
    // table-content test gathers names in a set, so such repeats count once.
    const char* name;
    Conv conv;
    // Pointers are stored here as int32, so an address must fit in 32 bits to survive the trip.
    // The array has ten places because Call reads all ten for a cdecl entry; places a row leaves
    // out are zero, which a pointer parameter sees as null.
    int32 args[10];
    // For stdcall rows this selects the function type in Call and has to equal the entry's real
    // parameter count. For cdecl rows it is informative, since ten values are passed regardless.
    int32 nargs;
    bool checkResult;
    int32 result;
    // Uses the same convention as the fixed rows: -1 asks for the sentinel to be left alone, while
    // CreateProcessA, for instance, must leave 50.
    int32 lastError;
};
// Rows run in this order within one test and share its captured output, so a row that makes an
// entry print changes the text expected at the end. The two LED rows contrast a valid number, 0,
// which answers 0, with an invalid one, 5, which answers 37. The alert rows expect 53, the answer
// given when no host protocol is present.
const SpecialCase kSpecialStubs[] = {
    {"WAlert", kCdecl, {int32(reinterpret_cast<intptr_t>(gAlertText)), 1}, 2, false, 0, -1},
    {"OneButtonAlert", kCdecl, {}, 5, true, 53, -1},
    {"TwoButtonAlert", kCdecl, {}, 7, true, 53, -1},
    {"RTBoardLEDs", kCdecl, {0, 1, 0}, 3, true, 0, -1},
    {"RTBoardLEDs", kCdecl, {5, 1, 0}, 3, true, 37, -1},
    {"DColorToMIndex", kCdecl, {}, 1, false, 0, -1}, // 8-bit: checked below
    {"DMapRectToOS", kCdecl, {}, 2, true, 0, -1},
    {"DMapRectToQX", kCdecl, {}, 2, true, 0, -1},
    {"DMapPtToOS", kCdecl, {}, 1, true, 0, -1},
    {"DMapPtCoordsToOS", kCdecl, {}, 1, true, 0, -1},
    {"DMapPtToQX", kCdecl, {}, 1, true, 0, -1},
    {"DMapPtCoordsToQX", kCdecl, {}, 1, true, 0, -1},
    {"CreateProcessA", kStd, {}, 10, true, 0, 50},
    {"CreateProcessW", kStd, {}, 10, true, 0, 50},
    {"lstrcatA",
     kStd,
     {int32(reinterpret_cast<intptr_t>(gCatDst)), int32(reinterpret_cast<intptr_t>(kCatSrc))},
     2,
     true,
     int32(reinterpret_cast<intptr_t>(gCatDst)),
     -1},
    {"lstrcmpA", kStd, {}, 2, true, 0, -1},
    {"LoadLibraryExA", kStd, {}, 3, true, 0, 2}, // the loader refuses a null name: ERROR_FILE_NOT_FOUND
    {"___p___mb_cur_max", kCdecl, {}, 0, false, 0, -1},
    {"__p___mb_cur_max", kCdecl, {}, 0, false, 0, -1},
    {"__p__pctype", kCdecl, {}, 0, false, 0, -1},
};
// Run the main loop: called in their own tests below.
const char* const kLoopStubs[] = {"DlgBoxLoop", "DlgBoxStep"};

using A = int32;
// Casts the untyped address to a function type that matches the convention and calls it. The array
// must hold ten readable values even when n is smaller, because the cdecl branch passes all ten.
int32 Call(void* fn, Conv conv, const int32* a, int32 n) {
    if (conv == kCdecl) // the caller removes the arguments: passing more is harmless
        return reinterpret_cast<int32 (*)(A, A, A, A, A, A, A, A, A, A)>(fn)(a[0], a[1], a[2], a[3], a[4], a[5], a[6],
                                                                             a[7], a[8], a[9]);
    // A stdcall entry pops as many bytes as it was compiled for, so a wrong count here would leave
    // the stack pointer displaced after the return. That is why each count has its own function
    // type instead of one wide call.
    switch (n) {
    case 1:
        return reinterpret_cast<int32(QX_STDCALL*)(A)>(fn)(a[0]);
    case 2:
        return reinterpret_cast<int32(QX_STDCALL*)(A, A)>(fn)(a[0], a[1]);
    case 3:
        return reinterpret_cast<int32(QX_STDCALL*)(A, A, A)>(fn)(a[0], a[1], a[2]);
    case 4:
        return reinterpret_cast<int32(QX_STDCALL*)(A, A, A, A)>(fn)(a[0], a[1], a[2], a[3]);
    case 5:
        return reinterpret_cast<int32(QX_STDCALL*)(A, A, A, A, A)>(fn)(a[0], a[1], a[2], a[3], a[4]);
    case 6:
        return reinterpret_cast<int32(QX_STDCALL*)(A, A, A, A, A, A)>(fn)(a[0], a[1], a[2], a[3], a[4], a[5]);
    case 7:
        return reinterpret_cast<int32(QX_STDCALL*)(A, A, A, A, A, A, A)>(fn)(a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
    case 8:
        return reinterpret_cast<int32(QX_STDCALL*)(A, A, A, A, A, A, A, A)>(fn)(a[0], a[1], a[2], a[3], a[4], a[5],
                                                                                a[6], a[7]);
    case 10:
        return reinterpret_cast<int32(QX_STDCALL*)(A, A, A, A, A, A, A, A, A, A)>(fn)(a[0], a[1], a[2], a[3], a[4],
                                                                                      a[5], a[6], a[7], a[8], a[9]);
    // Reached for counts that no table row uses, such as 0 or 9. It fails the test without making
    // the call, since guessing a type would upset the stack; a row with a new count needs a new
    // case first.
    default:
        ADD_FAILURE() << "no caller for " << n << " stdcall arguments";
        return 0;
    }
}

// Differs from the error codes the rows expect, 2 and 50, so an entry that leaves the last error
// alone can be told from one that sets it.
constexpr pl::DWORD kSentinelError = 4242;

// Checks each fixed row in three respects, namely its answer, its last error and its report, and
// then tries the other spellings under which the loader must find the same address.
TEST(ProtocolStubs, EveryFixedStubThroughTheTable) {
    // Catches a row lost or added by accident. Changing the table means changing this number and
    // the total of 338 in the table-content test.
    ASSERT_EQ(sizeof kFixedStubs / sizeof kFixedStubs[0], 317u);
    // Ten zeros, to satisfy Call. The entries therefore see null pointers and zero handles, which
    // a fixed substitute has to accept without reading through them.
    const int32 zeros[10] = {};
    for (const StubCase& c : kFixedStubs) {
        SCOPED_TRACE(c.name);
        void* fn = QXStubExportLookup(c.name);
        // Stops the whole test rather than going on, because the next step calls through this
        // address.
        ASSERT_NE(fn, nullptr);
        // Created anew for each row, so the reports counted below belong to this one entry and not
        // to an earlier one.
        qxtest::ReportCapture reports;
        // Set immediately before the call, after the lookup and the capture, so that nothing but
        // the entry itself stands between the sentinel and the check.
        pl::SetLastError(kSentinelError);
        const int32 r = Call(fn, c.conv, zeros, c.args);
        if (c.checkResult) {
            EXPECT_EQ(r, c.result);
        }
        // With -1 in the row the expected value is 4242; with 50, as for GetSystemDirectoryA, it
        // is 50.
        EXPECT_EQ(pl::GetLastError(), c.lastError < 0 ? kSentinelError : pl::DWORD(c.lastError));
        if (c.report) {
            // Both checks are needed: the size shows that there was a single report, and the count
            // shows that this report had the expected text and the kDbgPrintf kind.
            EXPECT_EQ(reports.Reports().size(), 1u);
            EXPECT_EQ(reports.Count(c.report, kDbgPrintf), 1);
        } else {
            // Silence is part of the contract for these rows: a substitute that starts to report
            // must get its text in the table.
            EXPECT_TRUE(reports.Reports().empty());
        }
        // Takes PostMessageA with 4 arguments as an example: "PostMessageA@16" and
        // "_PostMessageA@16" must give the same address, while "PostMessageA@20" must give null.
        // Binding a wrong count would let a caller push a number of bytes the entry does not pop.
        if (c.conv == kStd) {
            // The decorated twin names the same entry; a wrong byte count does not bind.
            const std::string decorated = std::string(c.name) + "@" + std::to_string(4 * c.args);
            EXPECT_EQ(QXStubExportLookup(decorated.c_str()), fn);
            EXPECT_EQ(QXStubExportLookup(("_" + decorated).c_str()), fn);
            EXPECT_EQ(QXStubExportLookup((std::string(c.name) + "@" + std::to_string(4 * c.args + 4)).c_str()),
                      nullptr);
        } else {
            // Cdecl names gain a leading underscore and no byte count. This holds even for a name
            // that already begins with one, so "_initterm" must also be found as "__initterm".
            EXPECT_EQ(QXStubExportLookup((std::string("_") + c.name).c_str()), fn);
        }
    }
}

// Differs from the fixed test in passing each row's own arguments and in gathering the printed
// output of the whole run, which is compared once after the loop.
TEST(ProtocolStubs, EverySpecialStubThroughTheTable) {
    // The concatenation's destination starts as "ab" at every run of the test.
    std::strcpy(gCatDst, "ab");
    // Starts before the first row and ends after the last, so an unexpected line from an entry
    // other than WAlert would also show up in the comparison.
    testing::internal::CaptureStdout();
    for (const SpecialCase& c : kSpecialStubs) {
        SCOPED_TRACE(c.name);
        void* fn = QXStubExportLookup(c.name);
        ASSERT_NE(fn, nullptr);
        // Reset for each row, because an earlier row may have changed it: CreateProcessA leaves
        // 50, which would otherwise be carried into the rows after it.
        pl::SetLastError(kSentinelError);
        const int32 r = Call(fn, c.conv, c.args, c.nargs);
        if (c.checkResult) {
            EXPECT_EQ(r, c.result);
        }
        EXPECT_EQ(pl::GetLastError(), c.lastError < 0 ? kSentinelError : pl::DWORD(c.lastError));
    }
    // The length byte is consumed and not printed: of the three bytes 2, 'h', 'i' just the text
    // follows the prefix, and a newline ends it.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error Message =hi\n");
    // The row has already checked that the destination pointer came back; this checks that the
    // text was really appended in place.
    EXPECT_STREQ(gCatDst, "abcd");
    // The LED row with number 0 works on the mapped physical register, so the window is given up
    // here and not left for later tests.
    pl::PhysWindowRelease();
}

// The table holds exactly the 338 substitutes listed above, each once.
TEST(ProtocolStubs, TableHoldsEverySubstituteOnce) {
    // A set, so that the two RTBoardLEDs rows collapse into one name.
    std::set<std::string> expected;
    for (const StubCase& c : kFixedStubs)
        expected.insert(c.name);
    for (const SpecialCase& c : kSpecialStubs)
        expected.insert(c.name);
    for (const char* n : kLoopStubs)
        expected.insert(n);
    // The sum is 317 fixed names, 19 distinct names from the 20 special rows, and the 2 loop
    // entries. A smaller size would mean that two tables list the same entry.
    EXPECT_EQ(expected.size(), 338u);
    // Equal sizes complete the proof below: if 338 entries have distinct names and each is among
    // the 338 expected ones, no expected name can be absent.
    ASSERT_EQ(QXStubExportCount(), 338);
    std::set<std::string> seen;
    for (int32 i = 0; i < QXStubExportCount(); ++i) {
        const QXStubExport& e = QXStubExportAt(i);
        // The second member of insert's result is false when the name was already there, so a
        // duplicate entry fails on its second appearance.
        EXPECT_TRUE(seen.insert(e.name).second) << e.name;
        EXPECT_TRUE(expected.count(e.name)) << e.name;
        EXPECT_NE(e.address, nullptr) << e.name;
    }
    // Malformed or unknown spellings: nothing at all, a bare underscore, a byte count without a
    // name, a name with an empty or non-numeric count, and one underscore too many. A lookup that
    // stripped decoration too freely would resolve some of these to a real entry.
    for (const char* bad : {"", "NoSuchEntry", "_", "@8", "IGet@", "IGet@x", "PostMessageA@", "__IGet"})
        EXPECT_EQ(QXStubExportLookup(bad), nullptr) << bad;
    // A null name is answered with null like any unknown name, so the lookup has to test the
    // pointer before reading it.
    EXPECT_EQ(QXStubExportLookup(nullptr), nullptr);
    EXPECT_EQ(QXStubExportLookup("IGet@0"), nullptr); // a cdecl entry carries no decoration
    // This name has an underscore of its own. The lookup must match it as it stands and not merely
    // after removing the underscore, which would leave "initterm", a name the table does not hold.
    EXPECT_EQ(QXStubExportLookup("_initterm"), reinterpret_cast<void*>(&_initterm));
}

// Every substitute is a dynamic symbol of the program, where external code
// binds to it (read with the system's nm).
TEST(ProtocolStubs, EverySubstituteIsExportedByTheProgram) {
    // Filled from the built program and not from the stub table, which makes the comparison below
    // independent of what the loader believes it exports.
    std::set<std::string> exported;
    // Stops here if the symbols could not be read; otherwise the loop would fail once for each of
    // the 338 names and hide the real cause.
    ASSERT_TRUE(qxtest::ReadEngineExports(&exported)); // nm ran and succeeded
    for (int32 i = 0; i < QXStubExportCount(); ++i)
        EXPECT_TRUE(exported.count(QXStubExportAt(i).name)) << QXStubExportAt(i).name;
    // An entry that is not in the substitute table, showing that the program also exports names
    // from outside it.
    EXPECT_TRUE(exported.count("TextToAbsTimeFromY"));
}

// Direct calls use the declared types, which matters for results that are not 32 bits wide:
// through the table's int32 type the unused bits of a narrow answer may hold anything.
TEST(ProtocolStubs, SmallRecordsAndTables) {
    EXPECT_EQ(DColorToMIndex(0x123456), 0);
    // Four 16-bit values, 1 to 4, packed into 64 bits. The answer is zero although the input is
    // not, so the mapping does not hand its argument back; the table rows, which pass zeros, could
    // not show that.
    EXPECT_EQ(DMapRectToOS(0x0001000200030004ull), 0u);
    EXPECT_EQ(DMapRectToQX(~0ull), 0u);
    EXPECT_EQ(DMapPtToQX(0x00050006u), 0u);
    // The entry returns the address of the value, hence the dereference. One byte is the longest
    // character here, so no multibyte handling is announced to the caller.
    EXPECT_EQ(*___p___mb_cur_max(), 1);
    // Compares addresses, not values: the two spellings must share one variable, so that a change
    // made through either would be seen through both.
    EXPECT_EQ(__p___mb_cur_max(), ___p___mb_cur_max());
    // The entry yields the address of a pointer to the table, so one dereference gives the pointer
    // that is indexed by character code.
    const uInt16* ct = *__p__pctype();
    // Index -1 is legal because the pointer refers to the second element of the storage. The slot
    // before it serves the end-of-file value, -1, which belongs to no character class.
    EXPECT_EQ(ct[-1], 0);
    EXPECT_EQ(ct['A'], kCTypeUpper | kCTypeHex | kCTypeAlpha);
    // Unlike 'A', this letter lies beyond 'f' and so lacks the hexadecimal flag. It checks where
    // that range ends.
    EXPECT_EQ(ct['g'], kCTypeLower | kCTypeAlpha);
    EXPECT_EQ(ct['5'], kCTypeDigit | kCTypeHex);
    // A tab has three flags, a space two: both are blank and white space, but just the tab is a
    // control character.
    EXPECT_EQ(ct['\t'], kCTypeSpace | kCTypeControl | kCTypeBlank);
    EXPECT_EQ(ct[' '], kCTypeSpace | kCTypeBlank);
    EXPECT_EQ(ct['!'], kCTypePunct);
    EXPECT_EQ(ct[127], kCTypeControl);
    // Codes above 127 carry no flags, yet the table must be long enough to be read there.
    EXPECT_EQ(ct[200], 0);
}

TEST(ProtocolStubs, TextEntries) {
    char buf[16] = "Key";
    // Returns the destination itself, so the comparison is between pointers. The result "Key=1"
    // needs 6 of the 16 bytes.
    EXPECT_EQ(lstrcatA(buf, "=1"), buf);
    EXPECT_STREQ(buf, "Key=1");
    // Null on either side is tolerated: without a destination the answer is null, and without a
    // source it is the destination.
    EXPECT_EQ(lstrcatA(nullptr, "x"), nullptr);
    EXPECT_EQ(lstrcatA(buf, nullptr), buf);
    EXPECT_EQ(lstrcmpA("HeLLo", "hello"), 0);
    // The result is a difference of character codes, not just a sign: the strings first differ at
    // 'c' against 'd' once case is ignored, which gives 99 - 100 = -1.
    EXPECT_EQ(lstrcmpA("abc", "ABD"), 'c' - 'd');
    // The shorter string supplies its terminator, so the difference is 0 - 99 = -99.
    EXPECT_EQ(lstrcmpA("ab", "abc"), -'c');
    // A null string compares equal to an empty one.
    EXPECT_EQ(lstrcmpA(nullptr, ""), 0);
    // Gives 91 - 97 = -6. Folding to upper case would give 91 - 65 = 26 instead, reversing the
    // order of the two, so the direction of folding is observable.
    EXPECT_EQ(lstrcmpA("[", "a"), '[' - 'a'); // both lowered before subtracting
    EXPECT_EQ(StubCharNext("ab"), std::string_view("b"));
    // Held in a variable so that the next check can require the identical address: at the
    // terminator the function must stay put and not step past the end.
    const char* empty = "";
    EXPECT_EQ(StubCharNext(empty), empty);
    EXPECT_EQ(StubCharNext(nullptr), nullptr);
}

TEST(ProtocolStubs, WAlertPrintsLongMessagesWhole) {
    // One length byte plus 255 characters, with no room for a terminator. Printing therefore has
    // to go by the length byte and not search for a zero.
    uChar msg[256];
    // The largest length a byte can hold. Read as a signed character it would become -1, so this
    // also checks that the length is taken as unsigned.
    msg[0] = 255;
    // Fills positions 1 to 255 with a repeating alphabet, starting at 'b' for i = 1 and reaching
    // 'a' at i = 26, so lost or shifted characters would alter the output.
    for (int i = 1; i <= 255; ++i)
        msg[i] = uChar('a' + i % 26);
    testing::internal::CaptureStdout();
    WAlert(msg, 1);
    // A null message still prints the prefix and the newline, with nothing between them.
    WAlert(nullptr, 1);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "Error Message =" + std::string(reinterpret_cast<char*>(msg + 1), 255) + "\nError Message =\n");
}

// The composition root installs WAlert as the memory manager's alert (every
// test program runs with the engine's seams installed).
TEST(ProtocolStubs, WAlertIsTheMemoryManagersAlert) {
    ASSERT_EQ(MemInit(), kMgErrNone);
    // Without an installed alert the check of the output below would fail for a reason unrelated
    // to WAlert, so the test stops here first.
    ASSERT_TRUE(gMemAlertSeams.Installed());
    // Records a failed request of 1 << 30 = 1073741824 bytes without allocating anything; the
    // report requested below then has a failure to tell about.
    MemRecordFailure(1 << 30, 0);
    // Begins after the setup, so that just the output of the report itself is compared.
    testing::internal::CaptureStdout();
    MemReportFailure(0, 1);
    const std::string printed = testing::internal::GetCapturedStdout();
    // The prefix is the one WAlert prints, which is the evidence that the memory manager's message
    // passed through it.
    EXPECT_EQ(printed, "Error Message =Not enough memory to complete this operation.\n");
}

// Keeps the arguments of the latest alert call. Its length, 5 or 7, also shows which of the two
// functions ran.
std::vector<int32> gForwarded;
// Answers 7, and its sibling 8, values distinct from each other and from the 53 given without a
// host. A result can thus be traced to the function that produced it.
int32 OneButton(int32 a, int32 b, int32 c, int32 d, int32 e) {
    gForwarded = {a, b, c, d, e};
    return 7;
}
int32 TwoButton(int32 a, int32 b, int32 c, int32 d, int32 e, int32 f, int32 g) {
    gForwarded = {a, b, c, d, e, f, g};
    return 8;
}

TEST(ProtocolStubs, AlertsAndLibrariesAreForwarded) {
    // The alerts reach whatever table the seam holds, arguments unchanged.
    static constexpr StubAlertSeams kTable{&OneButton, &TwoButton};
    // The table is static, so its address stays valid for as long as the seam refers to it; Remove
    // below undoes this before the later checks.
    gStubAlertSeams.Install(&kTable);
    EXPECT_EQ(OneButtonAlert(1, 2, 3, 4, 5), 7);
    // Distinct numbers make a swapped, dropped or repeated argument visible; the zeros in the
    // table rows could not show this.
    EXPECT_EQ(gForwarded, (std::vector<int32>{1, 2, 3, 4, 5}));
    EXPECT_EQ(TwoButtonAlert(1, 2, 3, 4, 5, 6, 7), 8);
    EXPECT_EQ(gForwarded, (std::vector<int32>{1, 2, 3, 4, 5, 6, 7}));
    gStubAlertSeams.Remove();
    // What was there before answers as without a host protocol (no host
    // services run in this program).
    EXPECT_EQ(OneButtonAlert(1, 2, 3, 4, 5), kMgErrNotSupported);
    EXPECT_EQ(TwoButtonAlert(1, 2, 3, 4, 5, 6, 7), kMgErrNotSupported);
    // Calls the fallback table directly, which confirms that its own functions give the answer and
    // not some other table left in the seam.
    EXPECT_EQ(kStubAlertLeast.oneButtonAlert(1, 2, 3, 4, 5), kMgErrNotSupported);
    EXPECT_EQ(kStubAlertLeast.twoButtonAlert(1, 2, 3, 4, 5, 6, 7), kMgErrNotSupported);
    // LoadLibraryExA is the loader's LoadLibraryA: the engine answers for its
    // own names, a library found nowhere is refused.
    EXPECT_EQ(LoadLibraryExA("KERNEL32.dll", nullptr, 0), pl::ProgramModule());
    // Cleared first, so that the code checked after the failed load has to come from that load.
    pl::SetLastError(0);
    EXPECT_EQ(LoadLibraryExA("qxnosuchlib.dll", nullptr, 0), nullptr);
    // An unknown name and a null name are refused with different codes: here the module is not
    // found, whereas the null name in the special table leaves 2.
    EXPECT_EQ(pl::GetLastError(), pl::ERROR_MOD_NOT_FOUND);
}

// Follows one register value through a series of calls, so the order of the steps matters: each
// expected value builds on the one before.
TEST(ProtocolStubs, BoardLeds) {
    // Maps the two bytes of a 16-bit register. The pointer is volatile because RTBoardLEDs changes
    // the value behind the compiler's back, and each check must read it again.
    auto* reg = static_cast<volatile uInt16*>(pl::MapPhysical(pl::kPhysLedRegister, 2));
    ASSERT_NE(reg, nullptr);
    *reg = 0x8000; // bits other than the two LEDs stay
    // A marker value: it shows both that a successful call writes the output and, further down,
    // that a refused one does not.
    int32 out = 99;
    EXPECT_EQ(RTBoardLEDs(1, 1, &out), kMgErrNone);
    EXPECT_EQ(out, 0);
    // LED 1 is bit 1, so 0x8000 | 0x0002 = 0x8002, with the high bit kept.
    EXPECT_EQ(*reg, 0x8002);
    // A state of 5 switches the LED on just as 1 does, and adds a single bit: 0x8002 | 0x0001 =
    // 0x8003. The output pointer may be null.
    EXPECT_EQ(RTBoardLEDs(0, 5, nullptr), kMgErrNone);
    EXPECT_EQ(*reg, 0x8003);
    EXPECT_EQ(RTBoardLEDs(1, 0, &out), kMgErrNone);
    // Switching LED 1 off clears bit 1 alone, leaving LED 0 lit.
    EXPECT_EQ(*reg, 0x8001);
    // A negative state counts as off, so the test for "on" cannot simply be "not zero".
    EXPECT_EQ(RTBoardLEDs(0, -1, &out), kMgErrNone);
    EXPECT_EQ(*reg, 0x8000);
    out = 99;
    // The numbers on either side of the valid range 0 to 1 are refused with 37. The checks that
    // follow show that a refusal touches neither the output nor the register.
    EXPECT_EQ(RTBoardLEDs(2, 1, &out), 37);
    EXPECT_EQ(RTBoardLEDs(-1, 1, &out), 37);
    EXPECT_EQ(out, 99);
    EXPECT_EQ(*reg, 0x8000);
    pl::PhysWindowRelease();
}

TEST(ProtocolStubs, WindowFunctionTable) {
    // Calls go through the table's own pointers, so these checks cover which function sits in
    // which slot as well as what it answers.
    const StubWindowFunctionTable* t = StubWindowFunctions();
    // Nonzero arguments are used throughout, so an answer of 0 cannot be an argument passed back.
    EXPECT_EQ(t->oneArgument(1), 0);
    EXPECT_EQ(t->loadIcon(1, 2), 0);
    EXPECT_EQ(t->loadCursor(1, 2), 0);
    EXPECT_EQ(t->getStockObject(1), 0);
    EXPECT_EQ(t->registerClass(1), 0);
    EXPECT_EQ(t->unregisterClass(1, 2), 0);
    EXPECT_EQ(t->createWindow(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12), 0);
    EXPECT_EQ(t->defWindowProc(1, 2, 3, 4), 0);
    EXPECT_EQ(t->isWindow(1), 0);
    EXPECT_EQ(t->destroyWindow(1), 0);
    // The two-argument slot answers 1, unlike the one-argument slot's 0; pointing both at one
    // shared function would break one of these checks.
    EXPECT_EQ(t->twoArguments(1, 2), 1);
    {
        // Lives in its own block so that capturing ends before the slots that print to standard
        // output are tried.
        qxtest::ReportCapture reports;
        EXPECT_EQ(t->openFileMapping(1, 2, 3), 0);
        EXPECT_EQ(t->openProcess(1, 2, 3), 0);
        EXPECT_EQ(reports.Count("OpenProcess WIN32 API called (failure (NULL) returned)\n", kDbgPrintf), 1);
    }
    StubSystemInfo info;
    // Fills the record with a recognizable pattern, so a field the function does not write can be
    // told from one it sets to zero: an untouched 16-bit field reads 0xABAB.
    std::memset(&info, 0xAB, sizeof info);
    testing::internal::CaptureStdout();
    t->getSystemInfo(&info);
    EXPECT_EQ(t->mapViewOfFileEx(1, 2, 3, 4, 5, 6), nullptr);
    EXPECT_EQ(t->messageBeep(1), 0);
    EXPECT_EQ(t->virtualQueryEx(1, 2, 3, 4), 0);
    // These four slots announce themselves on standard output instead of through the report
    // channel, one line for each, in the order in which they were called.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "GetSystemInfoStub\nMapViewOfFileExStub\nMessageBeepStub\nVirtualQueryExStub\n");
    EXPECT_EQ(info.processorArchitecture, 0);
    EXPECT_EQ(info.pageSize, 4096u);
    // The mask is written as 0 although one processor is reported; the pattern set earlier proves
    // that the zero was stored and not left over.
    EXPECT_EQ(info.activeProcessorMask, 0u);
    EXPECT_EQ(info.numberOfProcessors, 1u);
    EXPECT_EQ(info.processorType, 586u);
    EXPECT_EQ(info.reserved, 0xABAB);                   // untouched
    EXPECT_EQ(info.allocationGranularity, 0xABABABABu); // untouched
}

TEST(ProtocolStubs, InternalTableStubs) {
    // The file dialog slot answers that the user cancelled, unlike its neighbour, which reports
    // the operation as not supported.
    EXPECT_EQ(FileDialogStub(), kMgErrCancelled);
    EXPECT_EQ(FPLoadPanelStub(), kMgErrNotSupported);
    EXPECT_EQ(WRunStateBeginStub(), 0);
    EXPECT_EQ(BeginBusyStub(), 0);
    EXPECT_EQ(StubAnswerZero(), 0);
    EXPECT_EQ(StubAnswerNotSupported(), kMgErrNotSupported);
    // Has no result to compare. The test shows that the call returns.
    StubDoNothing();
    // Slots that pass arguments reach the same entries.
    EXPECT_EQ(reinterpret_cast<int32 (*)(int32, int32)>(reinterpret_cast<void*>(&StubAnswerNotSupported))(1, 2),
              kMgErrNotSupported);
    // These entries yield nothing to check, so returning normally is what is tested.
    FPUpdateStub();
    ErrorCodeToPStrStub();
    WTitleResetStub();
    FPHeapLinkStub();
    EndBusyStub();
    ShowMessageStub();
}

// ---- The temporary folder and the file dialogs (a temporary target root) ----

class StubFilesTest : public ::testing::Test {
protected:
    // From here on, target paths resolve inside a fresh temporary directory, where drive C is the
    // subfolder "C". The fixture object is created anew for each test, so files do not carry over.
    void SetUp() override { pl::SetTargetRoot(mRoot.Dir().c_str()); }
    // Undoes the changes to TMPDIR, which would otherwise be visible to tests that run later in
    // the same process.
    void TearDown() override { pl::ResetEnvironment(); }
    // As a member it is constructed before SetUp and destroyed after TearDown, so the directory
    // exists for the whole of each test.
    qxtest::TempTargetRoot mRoot;
};

TEST_F(StubFilesTest, TemporaryFolderVariable) {
    char buf[64] = "unchanged";
    // A null value removes the variable, so the first query sees it as missing and must answer 0,
    // whatever was set before.
    pl::SetEnvironmentVariableA("TMPDIR", nullptr);
    EXPECT_EQ(GetTmpDirEnv(sizeof buf, buf), 0u);
    ASSERT_TRUE(pl::SetEnvironmentVariableA("TMPDIR", "C:\\temp"));
    // On success the terminator is not counted: "C:\temp" has 7 characters.
    EXPECT_EQ(GetTmpDirEnv(sizeof buf, buf), 7u);
    EXPECT_STREQ(buf, "C:\\temp");
    // On a short buffer the terminator is counted, giving 7 + 1 = 8. A caller can tell the cases
    // apart because the answer then exceeds the size it passed.
    EXPECT_EQ(GetTmpDirEnv(4, buf), 8u); // too small: the size needed
}

TEST_F(StubFilesTest, FileDialogs) {
    // Written at the host path that the target sees as C:\data\in.txt, the one file the open calls
    // below can find.
    qxtest::WriteFile(mRoot.Host("C/data/in.txt"), "x");
    // Has 32 bytes because the full path copied in later takes 14 characters and a terminator. The
    // record keeps the pointer, so changing the array changes what the dialogs see.
    char name[32] = "in.txt";
    StubOpenFileName rec{};
    rec.structSize = sizeof rec;
    rec.file = name;
    rec.initialDir = "C:\\data";
    // The bare name is looked for in the initial folder, so success depends on joining the two.
    EXPECT_EQ(SelectOpenFile(&rec), pl::TRUE);
    // A folder that already ends in a backslash must work like one that does not.
    rec.initialDir = "C:\\data\\";
    EXPECT_EQ(SelectOpenFile(&rec), pl::TRUE);
    rec.initialDir = "C:\\elsewhere";
    // The file does not exist in this folder, so there is nothing to open.
    EXPECT_EQ(SelectOpenFile(&rec), pl::FALSE);
    // Without an initial folder the name stands alone, which is why it becomes a full path in the
    // next step.
    rec.initialDir = nullptr;
    std::strcpy(name, "C:\\data\\in.txt");
    EXPECT_EQ(SelectOpenFile(&rec), pl::TRUE);
    // Makes a folder path of 3 + 300 = 303 characters, beyond the usual Windows path limit of 260.
    // Opening must refuse it rather than overrun a path buffer.
    std::string longDir = "C:\\" + std::string(300, 'd');
    rec.initialDir = longDir.c_str();
    EXPECT_EQ(SelectOpenFile(&rec), pl::FALSE);
    // Saving accepts the very record that opening has just refused, because it needs a name but
    // neither a usable folder nor an existing file.
    EXPECT_EQ(SelectSaveFile(&rec), pl::TRUE);
    // Emptying the name is the case where saving fails as well; a null name pointer and a null
    // record, tried next, are refused in the same way.
    name[0] = 0;
    EXPECT_EQ(SelectOpenFile(&rec), pl::FALSE);
    EXPECT_EQ(SelectSaveFile(&rec), pl::FALSE);
    rec.file = nullptr;
    EXPECT_EQ(SelectSaveFile(&rec), pl::FALSE);
    EXPECT_EQ(SelectOpenFile(nullptr), pl::FALSE);
    EXPECT_EQ(SelectSaveFile(nullptr), pl::FALSE);
}

// ---- The main-loop entries ----

class StubLoopTest : public qxtest::MainLoopFixture {};

// Atomic, so the count stays correct whichever thread runs the background hook.
std::atomic<int32> gPasses{0};
// Stands in for the background work of a main-loop pass. Testing for exactly 3 requests the quit
// once, and without that request the DlgBoxLoop call below would not return.
void CountPass(int32) {
    if (++gPasses == 3) WQuit();
}

TEST_F(StubLoopTest, DlgBoxStepRunsOnePassAndDlgBoxLoopRunsUntilQuit) {
    // Reset here because the counter outlives the test; a repeated run would otherwise start
    // beyond 3 and never reach the quit.
    gPasses = 0;
    static constexpr WBackgroundSeams kCount{&CountPass, [] { return int32(0); }};
    // Installs the counting hook for the rest of this test and lets the scope's end take it out
    // again, even if an assertion returns early.
    qxtest::SeamScope background(gWBackgroundSeams, &kCount);
    void* step = QXStubExportLookup("DlgBoxStep");
    void* loop = QXStubExportLookup("DlgBoxLoop");
    ASSERT_NE(step, nullptr);
    ASSERT_NE(loop, nullptr);
    const int32 none[10] = {};
    EXPECT_EQ(Call(step, kCdecl, none, 0), 0);
    // One step means one pass: the count moves from 0 to 1, short of the 3 that would request a
    // quit.
    EXPECT_EQ(gPasses.load(), 1);
    EXPECT_EQ(Call(loop, kCdecl, none, 0), 0); // returns once the third pass quits
    // The step accounted for the first pass, so the loop itself ran two, the second and the third.
    EXPECT_EQ(gPasses.load(), 3);
    // The quit request is still visible after the loop has returned, so the loop does not clear it
    // on its way out.
    EXPECT_TRUE(WQuitting());
}

} // namespace
