// Automation refnums: the ActiveX and .NET identifier parts, their
// comparison and byte order, and the compiled-code entries of automation,
// which answer that automation is not available on this target.
//
// Owns the automation cookie jar and list (made once by AutoMgrInit, on the
// main thread at start-up; no lock). Called by the identifier layer
// (comparison, sizes) and by compiled code through the callback table.
#include "qxsource/typeddata/automgr.h"

#include <cstring>
#include <utility>

#include "mgsource/debug/dbgtools.h"
#include "qxapi/cookie.h"
#include "qxapi/memory.h"
#include "qxapi/strings.h"
#include "qxsource/typeddata/gencode.h"
#include "qxsource/typeddata/omid.h"

namespace {

MCCookieJar gJar = nullptr;
UHandle gList = nullptr;

inline int32 PaddedPStrSize(const uChar* p) {
    return (int32(p[0]) + 2) & ~1;
}

// The flag byte of an ActiveX identifier: the byte after the automation
// type's length byte (0 when the type is empty).
uChar ActiveXFlags(const uChar* id) {
    return id[2] ? id[3] : 0;
}

// The flag byte of a .NET identifier: the low byte of the flag word.
uChar DotNetFlags(const uChar* id) {
    return uChar(TDGetU16(id + 2) & 0xFF);
}

bool ActiveXDescribed(const TD* td) {
    const uChar* id = static_cast<const uChar*>(TDGetOMId(td));
    return OMIdKind(id) == kRefActiveX && ActiveXFlags(id) > 15;
}

} // namespace

MgErr AutoMgrInit() {
    if (gJar) return kMgErrNone;
    MCCookieJar jar = MCNewJar();
    UHandle list = jar ? AZNewHClr(4) : nullptr;
    if (!jar || !list) {
        if (jar) MCDisposeJar(jar);
        return kMgErrMemFull;
    }
    gJar = jar;
    gList = list;
    return kMgErrNone;
}

void AutoMgrUninit() {
    if (gList) AZDisposeHandle(gList);
    if (gJar) MCDisposeJar(gJar);
    gList = nullptr;
    gJar = nullptr;
}

bool AutoMgrInitialised() {
    return gJar != nullptr;
}

int32 AutoClassKind(const void* idp, const void* end) {
    const uChar* id = static_cast<const uChar*>(idp);
    switch (OMIdKind(id)) {
    case kRefIVI:
        return OMIdIVIHasUnitEntry(id, end) ? 1 : 0;
    case kRefActiveX:
        return (ActiveXFlags(id) & 0x11) == 0x11 ? 1 : 0;
    case kRefDotNet:
        return DotNetFlags(id) ? 2 : 0;
    default:
        return 0;
    }
}

int32 AutoClassKindOfTD(const TD* td) {
    td = TDSkipWrapper(td);
    if (TDCode(td) != kTDRefnum) return 0;
    return AutoClassKind(TDGetOMId(td), TDBytes(td) + TDSize(td));
}

int32 AutoIdCmp(const void* ap, const void* bp) {
    const uChar* a = static_cast<const uChar*>(ap);
    const uChar* b = static_cast<const uChar*>(bp);
    if (OMIdKind(a) != kRefActiveX || OMIdKind(b) != kRefActiveX) return 1;
    // ActiveX identifiers carry no IVI entries: their end does not matter.
    int32 ka = AutoClassKind(a, a), kb = AutoClassKind(b, b);
    if (ka != kb) return ka - kb;
    if (ka != 1) return 1;
    int32 sa = OMIdAnySize(a), sb = OMIdAnySize(b);
    return sa == sb && std::memcmp(a, b, size_t(sa)) == 0 ? 0 : 1;
}

int32 AutoNetIdCmp(const void* ap, const void* bp) {
    const uChar* a = static_cast<const uChar*>(ap);
    const uChar* b = static_cast<const uChar*>(bp);
    if (OMIdKind(a) != kRefDotNet || OMIdKind(b) != kRefDotNet) return 0x40;
    uChar fa = DotNetFlags(a);
    if (fa != DotNetFlags(b)) return 0x40;
    if (fa < 16) return 0;
    ConstPStr sa = a + 4, sb = b + 4;
    if (PStrCmp(sa, sb) != 0) return 0x40;
    return PStrCmp(sa + PaddedPStrSize(sa), sb + PaddedPStrSize(sb)) != 0 ? 0x40 : 0;
}

int32 AutoNetPartSize(const void* idp) {
    const uChar* id = static_cast<const uChar*>(idp);
    uInt16 flags = TDGetU16(id + 2);
    if ((flags & 0xFF) < 16) return 2;
    if (!(flags & 0x300)) DWarn("Error");
    int32 size = 2 + PaddedPStrSize(id + 4);
    return size + PaddedPStrSize(id + 2 + size);
}

void AutoNetStandardize(void* idp) {
    uChar* id = static_cast<uChar*>(idp);
    std::swap(id[2], id[3]);
}

extern "C" {

QX_CALLBACK int32 AutoOpenRefnum(const TD* td, void* /*refnum*/) noexcept {
    if (!td) return kMgErrArg;
    if (!ActiveXDescribed(td) && !TDIsIVICOMRefNum(td)) return kMgErrArg;
    return kMgErrAutomationUnavailable;
}

QX_CALLBACK int32 AutoClose(const TD* td, void* /*refnum*/) noexcept {
    if (!td) {
        DAbort("Null TDP in AutoClose");
        return kMgErrArg;
    }
    const TD* t = TDSkipWrapper(td);
    if (TDCode(t) == kTDRefnum && TDRefnumKind(t) == kRefDotNet && DotNetFlags(static_cast<const uChar*>(TDGetOMId(t))))
        return kMgErrDotNetClassRefnum;
    if (!ActiveXDescribed(td) && !TDIsIVICOMRefNum(td)) return kMgErrNone;
    // A class-kind-1 refnum would first withdraw its cleanup entry (through
    // its VISA session for IVI-COM); no such refnum can be opened here.
    return kMgErrAutomationUnavailable;
}

QX_CALLBACK int32 AutoUnavailable() noexcept {
    return kMgErrAutomationUnavailable;
}

} // extern "C"

const GenCodeEntry* AutoMgrGenCodeList(int32* count) {
    static const GenCodeEntry kEntries[] = {
        {633, GenCodeProcOf(&AutoOpenRefnum)},  {634, GenCodeProcOf(&AutoClose)},
        {648, GenCodeProcOf(&AutoUnavailable)}, {649, GenCodeProcOf(&AutoUnavailable)},
        {660, GenCodeProcOf(&AutoUnavailable)},
    };
    *count = int32(sizeof kEntries / sizeof kEntries[0]);
    return kEntries;
}
