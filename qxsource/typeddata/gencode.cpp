// The compiled-code callback table registry and the code-generator options
// record.
//
// Owns `GenCodeCallbackTable` (772 routines and the sentinel) and the options
// record. Each slot's empty routine is an instance of one template, so the
// routine itself knows the slot it stands in and reports it when compiled
// code calls it. Modules hand in their routines through registration lists
// that InitGenCode (1) runs: typed data's own, then those of the higher
// floors (gencodeseams.h); a module whose slots are not yet given keeps the
// empty routines.
//
// Invariants:
//  1. Once filled, every slot holds a routine: its empty routine, the
//     not-supported routine (630-632) or a registered one; never null.
//  2. The sentinel holds the table's own address once the table is filled.
// No lock: the table and the record are written during application start-up
// and shutdown only, on the main thread, before and after compiled code runs.
#include "qxsource/typeddata/gencode.h"

#include <array>
#include <cstring>
#include <utility>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/settings/config.h"
#include "qxdata/numprims.h"
#include "qxdata/timestamp.h"
#include "qxsource/typeddata/arrays.h"
#include "qxsource/typeddata/flatten.h"
#include "qxsource/typeddata/formatstr.h"
#include "qxsource/typeddata/gencodeseams.h"
#include "qxsource/typeddata/measuredata.h"
#include "qxsource/typeddata/numformat.h"
#include "qxsource/typeddata/qxvariant.h"
#include "qxsource/typeddata/scanstr.h"
#include "qxsource/typeddata/strroutines.h"
#include "qxsource/typeddata/typecast.h"
#include "qxsource/typeddata/xmlform.h"

namespace {

constexpr int32 kNotSupportedFirst = 630;
constexpr int32 kNotSupportedLast = 632;

[[noreturn]] void ReportEmptySlot(int32 slot) {
    DPrintf("Call to non existant Quorvex routine!!!");
    DPrintf("compiled code called empty callback slot %d", int(slot));
    DAbort("Call to non existant Quorvex routine");
    __builtin_unreachable();
}

template <size_t N> QX_CALLBACK int32 EmptySlot() noexcept {
    ReportEmptySlot(int32(N));
}

// Slots 630-632: operations this target does not have.
QX_CALLBACK int32 NotSupportedSlot() noexcept {
    return kMgErrNotSupported;
}

template <size_t... I> std::array<GenCodeProc, sizeof...(I)> MakeEmptySlots(std::index_sequence<I...>) {
    return {{reinterpret_cast<GenCodeProc>(&EmptySlot<I>)...}};
}

GenCodeProc DefaultRoutine(int32 slot);

// Function pointers of different types are not constant-convertible, so the
// empty routines are taken at first use rather than in a constexpr table.
const std::array<GenCodeProc, kGenCodeSlotCount>& EmptySlots() {
    static const std::array<GenCodeProc, kGenCodeSlotCount> slots =
        MakeEmptySlots(std::make_index_sequence<kGenCodeSlotCount>());
    return slots;
}

GenCodeProc DefaultRoutine(int32 slot) {
    if (slot >= kNotSupportedFirst && slot <= kNotSupportedLast)
        return reinterpret_cast<GenCodeProc>(&NotSupportedSlot);
    return EmptySlots()[size_t(slot)];
}

bool gTableFilled = false;

void FillDefaults() {
    for (int32 i = 0; i < kGenCodeSlotCount; ++i)
        GenCodeCallbackTable[i] = DefaultRoutine(i);
    GenCodeCallbackTable[kGenCodeSlotCount] = reinterpret_cast<GenCodeProc>(GenCodeCallbackTable);
    gTableFilled = true;
}

void EnsureFilled() {
    if (!gTableFilled) FillDefaults();
}

constinit GenCodeOptions gOptions = {1, 0, kGenCodeDefaultCacheAlign, {'i', '3', '8', '6'}, 0, 0, 0};
bool gOptionsMade = false;

// Registration lists of typed data's modules whose slots are given; the
// higher floors' lists follow them (gGenCodeSeams).
constexpr std::array<GenCodeListProc, 14> kModuleLists = {
    &NumPrimsGenCodeList,    &TimestampGenCodeList, &ArraysGenCodeList,  &FlattenGenCodeList,
    &NumFormatGenCodeList,   &FormatStrGenCodeList, &ScanStrGenCodeList, &VariantGenCodeList,
    &MeasureDataGenCodeList, &TypeCastGenCodeList,  &PatternGenCodeList, &SpreadsheetGenCodeList,
    &StrRoutinesGenCodeList, &XMLGenCodeList};

const GenCodeListProc* NoUpperLists(int32* count) {
    *count = 0;
    return nullptr;
}
constexpr GenCodeSeams kGenCodeLeast = {&NoUpperLists};

MgErr RegisterLists(const GenCodeListProc* lists, int32 n) {
    for (int32 i = 0; i < n; ++i) {
        int32 count = 0;
        const GenCodeEntry* entries = lists[i](&count);
        MgErr err = GenCodeRegisterList(entries, count);
        if (err) return err;
    }
    return kMgErrNone;
}

} // namespace

QXSeam<GenCodeSeams> gGenCodeSeams{&kGenCodeLeast};

extern "C" {
GenCodeProc GenCodeCallbackTable[kGenCodeSlotCount + 1];
}

MgErr GenCodeRegister(int32 slot, GenCodeProc proc) {
    if (slot < 0 || slot >= kGenCodeSlotCount || !proc) return kMgErrArg;
    EnsureFilled();
    GenCodeProc cur = GenCodeCallbackTable[slot];
    if (cur != DefaultRoutine(slot) && cur != proc) {
        DWarn("callback slot %d is already filled", int(slot));
        return kMgErrGeneric;
    }
    GenCodeCallbackTable[slot] = proc;
    return kMgErrNone;
}

MgErr GenCodeRegisterList(const GenCodeEntry* entries, int32 count) {
    if (count > 0 && !entries) return kMgErrArg;
    for (int32 i = 0; i < count; ++i) {
        MgErr err = GenCodeRegister(entries[i].slot, entries[i].proc);
        if (err) return err;
    }
    return kMgErrNone;
}

GenCodeProc GenCodeRoutineAt(int32 slot) {
    if (slot < 0 || slot >= kGenCodeSlotCount) return nullptr;
    EnsureFilled();
    return GenCodeCallbackTable[slot];
}

bool GenCodeSlotFilled(int32 slot) {
    if (slot < 0 || slot >= kGenCodeSlotCount) return false;
    EnsureFilled();
    return GenCodeCallbackTable[slot] != DefaultRoutine(slot);
}

GenCodeProc GenCodeEmptySlotRoutine(int32 slot) {
    if (slot < 0 || slot >= kGenCodeSlotCount) return nullptr;
    return EmptySlots()[size_t(slot)];
}

const GenCodeOptions& GenCodeOptionsRec() {
    return gOptions;
}

void GenCodeSetLayout(int16 alignment, int32 layoutMode) {
    gOptions.alignment = alignment;
    gOptions.layoutMode = layoutMode;
}

void GenCodeSetErrorFlags(int32 flags) {
    gOptions.errorFlags = flags;
}

MgErr InitGenCode(int32 start) {
    if (!start) {
        FillDefaults();
        gOptionsMade = false;
        return kMgErrNone;
    }
    if (!gOptionsMade) {
        int32 cacheAlign = kGenCodeDefaultCacheAlign;
        // A value that is not a power of two up to a page would misplace
        // every data-space block; such a setting keeps the default.
        if (CfgRead(kCfgInt32, "i386_CacheAlign", &cacheAlign) != kMgErrNone || cacheAlign < 1 || cacheAlign > 4096 ||
            (cacheAlign & (cacheAlign - 1)) != 0)
            cacheAlign = kGenCodeDefaultCacheAlign;
        gOptions = {1, 0, cacheAlign, {'i', '3', '8', '6'}, 0, 0, 0};
        gOptionsMade = true;
    }
    FillDefaults();
    if (MgErr err = RegisterLists(kModuleLists.data(), int32(kModuleLists.size()))) return err;
    int32 upper = 0;
    const GenCodeListProc* lists = gGenCodeSeams.Now().upperLists(&upper);
    return lists ? RegisterLists(lists, upper) : kMgErrNone;
}

bool GenCodeTableIntact() {
    EnsureFilled();
    if (GenCodeCallbackTable[kGenCodeSlotCount] != reinterpret_cast<GenCodeProc>(GenCodeCallbackTable)) {
        DAbort("Callback table is out of sync");
        return false;
    }
    return true;
}
