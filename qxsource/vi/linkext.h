// Patching and removal for the link classes of external code and panels:
// external subroutine records ("QXSB"), script-node function tables
// ("SFTB"), external functions ("XFun") and their shared libraries ("XLib"),
// and the flag words of front-panel heaps ("FPHP" holders).
//
// Main thread only (linking and unlinking).
#pragma once

#include "qxtypes.h"

struct LinkInfo;
struct LinkRef;
struct ExtCodeHeader;

// Owners of the publics:
//   "XFun"  a DS handle of two words; the second holds the function address
//           (1 until the library link fills it)
//   "XLib"  a DS handle of one word: the library handle
//   "SFTB"  a 96-byte table; word 0 bit 0 marks it incomplete, word 1 holds
//           the server library's handle
//   "QXSB"  the external code record (ExtCodeHeader)
constexpr int32 kExtFuncHandleSize = 8;
constexpr int32 kExtLibHandleSize = 4;
constexpr int32 kScriptTableSize = 96;

// Patch and unpatch of references whose target is of these classes, and of
// VI references held by front-panel heaps; index -1 means every offset.
void LinkExtPatch(LinkRef* ref, LinkInfo* target, int32 lo, int32 hi);
void LinkExtUnPatch(LinkRef* ref, int32 lo, int32 hi);
void LinkPanelPatchVI(LinkRef* ref, LinkInfo* target, int32 lo, int32 hi);

// The class-specific part of RemovePublic; false for the other classes.
bool LinkExtRemovePublic(LinkInfo* pub);

// The byte size of an external code record, so that a subroutine patched
// into another is never written outside it (0: unknown, nothing written).
void LinkExtSetRecordSize(const ExtCodeHeader* record, int32 size);
int32 LinkExtRecordSize(const ExtCodeHeader* record);

// "library:function" split at its last colon; false without one.
bool SplitExtFuncLinkerName(const uChar* name, char* library, size_t librarySize, char* function, size_t functionSize);
