// Automation refnums (ActiveX, kind 7; .NET, kind 24). Automation itself is
// not available on this target: the identifiers can be sized, compared and
// converted, and every automation operation of a VI answers with an error.
#pragma once

#include "qxdata/td.h"
#include "qxexport.h"
#include "qxtypes.h"

constexpr MgErr kMgErrAutomationUnavailable = 3001;
constexpr MgErr kMgErrDotNetClassRefnum = 1043;

// Once: the automation refnums' cookie jar and list. 2 when out of memory
// (nothing is kept).
MgErr AutoMgrInit();
void AutoMgrUninit();
bool AutoMgrInitialised();

// 1 for an IVI identifier with a unit entry that ends before end, or an
// ActiveX identifier whose flag byte has 0x11 set; 2 for a .NET identifier
// whose flag byte is not 0; else 0.
int32 AutoClassKind(const void* id, const void* end);
int32 AutoClassKindOfTD(const TD* refnumTD);

// ActiveX identifiers: 0 when equal. 1 unless both are kind 7; the class
// kinds' difference when they differ; class kind 1: equal sizes and bytes;
// any other class kind is never equal (1).
int32 AutoIdCmp(const void* a, const void* b);
// .NET identifiers: 0 or 0x40. Both kind 24 with the same flag byte; flag
// bytes below 16 are equal whatever follows; else both names equal
// (case-sensitive).
int32 AutoNetIdCmp(const void* a, const void* b);
// Part size of a .NET identifier: 2 below flag byte 16, else 2 + both
// padded names.
int32 AutoNetPartSize(const void* id);
// Swaps the .NET part's flag word (the kind word is the caller's).
void AutoNetStandardize(void* id);

// Registration of the compiled-code entries (slots 633, 634, 648, 649, 660).
struct GenCodeEntry;
const GenCodeEntry* AutoMgrGenCodeList(int32* count);

// The entries themselves (compiled-code convention).
extern "C" {
QX_CALLBACK int32 AutoOpenRefnum(const TD* td, void* refnum) noexcept;
QX_CALLBACK int32 AutoClose(const TD* td, void* refnum) noexcept;
QX_CALLBACK int32 AutoUnavailable() noexcept;
}
