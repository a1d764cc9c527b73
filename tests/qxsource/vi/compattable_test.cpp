// Tests of the compatibility routine table: the slot list against the
// engine's exports by name, the stub of every other slot, the routines only
// the table holds, the checked lookup and the guard after the last slot, the
// publication by the start-up check of the callback table's end marker, and
// a real 32-bit library (tests/support/fakes/compatuser.cpp) that receives
// the table through the external-code loader and calls a sample of its
// routines by slot.

#include "mgsource/debug/dbgreportseams.h"
#include "qxsource/app/compattable.h"
#include "qxsource/vi/compattable.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/extcode/device.h"
#include "mgsource/extcode/extcode.h"
#include "mgsource/memory/memory.h"
#include "mgsource/threads/thread.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "qxdata/numprims.h"
#include "qxsource/app/appinit.h"
#include "qxsource/typeddata/gencode.h"
#include "tests/qxsource/base/engine_exports.h"
#include "tests/support/report_capture.h"
#include "tests/support/seam_scope.h"
#include "tests/support/target_root.h"

namespace {

// Pairs an index into QXRTTable with the name used both for the export lookup and in failure
// messages. A slot without an entry in the list below is expected to hold the stub, so giving a
// routine to a new slot means adding it there and adjusting the counts in the first test.
struct SlotName {
    int32 slot;
    const char* name;
};

// Every slot that holds a routine, with the routine's name.
const SlotName kSlots[] = {
    // clang-format off
    {0, "SwapWL"}, {1, "SwapBW"}, {2, "RevBL"}, {3, "RevBQ"}, {4, "Abs"}, {5, "Min"}, {6, "Max"}, {7, "IsDigit"},
    {8, "IsAlpha"}, {9, "IsLower"}, {10, "IsUpper"}, {12, "CPStrSize"}, {13, "CPStrCmp"}, {14, "CPStrInsert"},
    {15, "CPStrRemove"}, {16, "CPStrReplace"}, {17, "CPStrIndex"}, {18, "StrLen"}, {19, "StrCat"}, {20, "StrCpy"},
    {21, "StrNCpy"}, {22, "StrCmp"}, {23, "StrNCmp"}, {24, "BlockCmp"}, {25, "PStrCat"}, {26, "PStrCpy"},
    {27, "PStrNCpy"}, {28, "PStrCaseCmp"}, {29, "PPStrCaseCmp"}, {30, "PToCStr"}, {31, "CToPStr"}, {33, "LToPStr"},
    {34, "PToLStr"}, {37, "QSort"}, {38, "FPrintf"}, {40, "SPrintf"}, {41, "SPrintfp"}, {42, "PPrintf"},
    {43, "PPrintfp"}, {62, "ConvertNum"}, {65, "HexChar"}, {66, "BinSearch"}, {69, "Pin"}, {94, "RandomGen"},
    {96, "MilliSecs"}, {97, "TimeInSecs"}, {98, "DateCString"}, {99, "TimeCString"}, {100, "ASCIITime"},
    {101, "SecsToDate"}, {102, "DateToSecs"}, {103, "LStrCmp"}, {105, "StdToT"}, {106, "TToStd"},
    {264, "TrackSBarEvent"}, {265, "TrackSBar"}, {266, "DrawSBar"}, {267, "AZDisposeHandle"}, {268, "AZDisposePtr"},
    {269, "AZGetHandleSize"}, {270, "AZAppendHandToHand"}, {271, "AZHandToHand"}, {272, "AZHLock"},
    {273, "AZHUnlock"}, {274, "AZGetHandleFlags"}, {275, "AZSetHandleFlags"}, {276, "AZHPurge"}, {277, "AZHNoPurge"},
    {278, "AZNewHandle"}, {279, "AZNewHClr"}, {280, "AZNewPtr"}, {281, "AZNewPClr"}, {282, "AZNewHandFromPtr"},
    {283, "AZAppendPtrToHand"}, {284, "AZSetHandFromPtr"}, {285, "AZRecoverHandle"}, {286, "AZSetHandleSize"},
    {287, "AZSetHSzClr"}, {291, "AZHeapCheck"}, {292, "AZCheckHandle"}, {293, "AZCheckPtr"}, {295, "DSDisposePtr"},
    {296, "DSAppendHandToHand"}, {297, "DSNewPtr"}, {298, "DSNewPClr"}, {299, "DSNewHandFromPtr"},
    {300, "DSAppendPtrToHand"}, {301, "DSSetHandFromPtr"}, {302, "DSRecoverHandle"}, {303, "DSSetHSzClr"},
    {307, "DSHeapCheck"}, {308, "DSDisposeHandle"}, {309, "DSGetHandleSize"}, {310, "DSHandToHand"},
    {311, "DSNewHandle"}, {312, "DSNewHClr"}, {313, "DSSetHandleSize"}, {314, "DSCheckHandle"}, {315, "DSCheckPtr"},
    {317, "ClearMem"}, {318, "SwapBlock"}, {319, "MoveBlock"}, {320, "FCreate"}, {321, "FCreateAlways"},
    {322, "FMOpen"}, {324, "FMClose"}, {325, "FMSeek"}, {326, "FMTell"}, {327, "FGetEOF"}, {328, "FSetEOF"},
    {329, "FMRead"}, {330, "FMWrite"}, {331, "FFlush"}, {332, "FGetInfo"}, {333, "FSetInfo"}, {334, "FMove"},
    {335, "FCopy"}, {336, "FRemove"}, {337, "FNewDir"}, {338, "FListDir"}, {339, "FAddPath"}, {340, "FAppendName"},
    {341, "FRelPath"}, {342, "FName"}, {343, "FNamePtr"}, {344, "FDirName"}, {345, "FVolName"}, {346, "FMakePath"},
    {347, "FEmptyPath"}, {348, "FPathToPath"}, {349, "FDisposePath"}, {350, "FUnFlattenPath"}, {351, "FFlattenPath"},
    {352, "FDepth"}, {354, "FNotAPath"}, {355, "FPathCpy"}, {356, "FTextToPath"}, {357, "FLockOrUnlockRange"},
    {358, "FGetVolInfo"}, {360, "FPathToAZString"}, {361, "FPathCmpLexical"}, {362, "FPathCmp"}, {363, "RCreateFile"},
    {364, "ROpenFile"}, {365, "RUpdateFile"}, {366, "RCloseFile"}, {368, "RGet"}, {369, "RGetAttrs"},
    {370, "RGetString"}, {371, "RGetNamed"}, {372, "RCount"}, {373, "RCountTypes"}, {374, "RDetach"},
    {375, "RGetInd"}, {376, "RGetIndType"}, {377, "RLoad"}, {378, "RRelease"}, {379, "RSetAttrs"}, {381, "RSize"},
    {382, "RWrite"}, {383, "RChanged"}, {384, "RRemove"}, {385, "RUniqueID"}, {386, "RGetInfo"},
    {387, "RGetIndString"}, {417, "IClose"}, {420, "ICreatePict"}, {421, "ICreatePixmap"}, {422, "ICreateSubImage"},
    {423, "IDraw"}, {425, "IGet"}, {426, "IGetNamed"}, {427, "IGetRect"}, {428, "IOpen"}, {429, "IPtInImage"},
    {430, "IRelease"}, {431, "IAdd"}, {432, "ISetCursor"}, {433, "ICopyOffscreen"}, {434, "IDrawOffscreen"},
    {445, "CfgRead"}, {447, "DBPrintf"}, {448, "DBAssert"}, {449, "DBMgErr"}, {451, "DevOpen"}, {452, "DevReadWrite"},
    {453, "DevCtrlStat"}, {454, "DevKillRequest"}, {455, "DevClose"}, {456, "Occur"}, {457, "AllocOccur"},
    {458, "DeallocOccur"}, {459, "AllocOccurHdlr"}, {460, "DeallocOccurHdlr"}, {461, "OnOccurrence"},
    {462, "CancelOnOccur"}, {463, "OccurAtTime"}, {653, "HObjListInsert"}, {654, "HObjListDelete"},
    {655, "HObjListSearchDelete"}, {656, "HObjListSearch"}, {657, "HObjListBringToFront"}, {658, "HCompactObjList"},
    {696, "FlattenData"}, {697, "FlatSize"}, {703, "DataSize"}, {713, "FlatArrayResize"}, {714, "FlatArrayResize2"},
    {717, "FlatVectorResize"}, {718, "FlatVectorResize2"}, {731, "SetArraySize"}, {841, "OneButtonAlert"},
    {842, "TwoButtonAlert"}, {855, "FPathToDSString"}, {856, "FStringToPath"}, {857, "FPathToText"},
    {859, "ProdDriver"}, {860, "RTSetCleanupProc"}, {861, "MillisecCmp"}, {866, "_inp"}, {867, "_inpw"},
    {868, "_outp"}, {869, "_outpw"}, {875, "PStrCmp"}, {876, "StrNCaseCmp"}, {877, "PPStrCmp"}, {879, "DPtAndRect"},
    {885, "FIsAPath"}, {887, "NumericArrayResize"}, {895, "FIsEmptyPath"}, {945, "GetManagerLong"},
    {970, "ClassifyFloatNumber"}, {971, "CheckFPStat"}, {975, "AZMaxMem"}, {976, "DSMaxMem"}, {984, "WMainLoop"},
    {986, "WActiveDocWind"}, {987, "WGetStyle"}, {988, "WQuit"}, {989, "WQuitNestedMainLoop"}, {990, "WDrawGrowIcon"},
    {991, "WSetCloseable"}, {992, "WIsAtRootLevel"}, {993, "HasRezExt"}, {994, "PStrHasRezExt"},
    {995, "PStrAppendRezExt"}, {996, "PStrStripRezExt"}, {999, "FGetAccessRights"}, {1000, "FSetAccessRights"},
    {1001, "FGetDefPerm"}, {1002, "FGetDefGroup"}, {1003, "FStrFitsPat"}, {1004, "FFindMatchCh"},
    {1005, "FSetPathType"}, {1006, "FGetPathType"}, {1007, "FIsAPathOrNotAPath"}, {1008, "FIsAPathOfType"},
    {1009, "FAppPath"}, {1025, "UpdateSBar"}, {1032, "IGetQXPictBits"}, {1033, "DSMemStats"}, {1034, "AZMemStats"},
    {1035, "ToUpper"}, {1036, "ToLower"}, {1039, "BindOccurHdlr"}, {1046, "IGetHostBits"}, {1047, "IPutHostBits"},
    {1050, "OnOccurrenceWithTimeout"}, {1051, "HandlerTimedOut"}, {1053, "DCalcHiliteColor"},
    {1056, "GetQXAppWindHandle"}, {1057, "FIsARefNum"}, {1058, "FNewRefNum"}, {1059, "FDisposeRefNum"},
    {1060, "FRefNumToFD"}, {1061, "FRefNumToPath"}, {1062, "FArrToPath"}, {1063, "FPathToArr"}, {1073, "DbgPrintf"},
    {1074, "SetKeyboardHandlerProc"}, {1097, "QXSetDefaultPrinter"}, {1467, "LStrPrintf"}, {1468, "FExists"},
    {1473, "LinkDdeCallback"}, {1499, "GPIBCloseDevOrUnit"}, {1550, "DbgPrintfv"}, {1554, "MCNewJar"},
    {1555, "MCDisposeJar"}, {1556, "MCNewCookie"}, {1557, "MCDisposeCookie"}, {1558, "MCSetCookieInfo"},
    {1559, "MCGetCookieInfo"}, {1560, "MCGetCookieList"}, {1561, "MCIsACookie"}, {1563, "IsPunct"},
    {1564, "MCJarSize"}, {1565, "GetFloat64Time"}, {1566, "InstallQuitNotification"}, {1567, "InstallFDFilter"},
    {1568, "InstallBVTagList"}, {1585, "CallChain"}, {1586, "TDStandardize"}, {1588, "VGetAllOpenSessions"},
    {1590, "DoFind"}, {1591, "BuildFindVIList"}, {1592, "GetRsrcIDFromName"}, {1593, "OpenShowObj"},
    {1594, "FindVIByName"}, {1602, "SetArraySzAndInflateNewElt"}, {1611, "LStrCaseCmp"},
    {1612, "CINCopyWizardTemplate"}, {1613, "CINGetWizardData"}, {1614, "CINSetWizardData"}, {1615, "CINGetObjType"},
    {1641, "FGetOSFolderPath"}, {1644, "FlatHandleResize"}, {1649, "GetSetQXInfo"}, {1676, "InterruptSafeOccur"},
    {1679, "VectorResize"}, {1680, "MCNewBigJar"}, {1681, "MCGetCookieInfoPtr"}, {1682, "ThMutexCreate"},
    {1683, "ThMutexAcquire"}, {1684, "ThMutexRelease"}, {1685, "ThMutexDestroy"}, {1695, "FMGetVolInfo"},
    {1696, "FMGetVolPath"}, {1724, "SesnToCookie"}, {1729, "ICreatePCMetaFile"}, {1730, "ISetupToHDC"},
    {1731, "IRestoreFromHDC"},
    // clang-format on
};

// The table stores plain void pointers, so the stub's address is cast to the same type to be
// compared with its entries.
void* Stub() {
    return reinterpret_cast<void*>(&CompatRoutineStub);
}

// Checks the table from both sides. Listed slots must hold a routine that is neither null nor the
// stub, all remaining slots must hold the stub, and the guard entries behind the last slot must
// hold the past-the-end routine.
TEST(QXRTTable, EveryListedSlotHoldsItsOwnRoutineAndEveryOtherTheStub) {
    // Pins the length of the list, so that an entry dropped by accident is noticed. The totals
    // checked further down depend on it.
    ASSERT_EQ(std::size(kSlots), 331u);
    std::set<int32> listed;
    std::set<void*> routines;
    int32 byName = 0;
    for (const SlotName& s : kSlots) {
        // This is a fatal check because the slot is used as an index right after it.
        ASSERT_TRUE(s.slot >= 0 && s.slot < kQXRTTableSlots) << s.name;
        listed.insert(s.slot);
        void* r = QXRTTable[s.slot];
        EXPECT_NE(r, nullptr) << s.name;
        EXPECT_NE(r, Stub()) << s.name;
        // Collecting the addresses in a set exposes duplicates: two slots with the same routine,
        // or one slot listed twice, would make the set smaller than the list.
        routines.insert(r);
        // Routines the engine exports by name are the very same routine.
        if (void* exported = ExtCodeExportLookup(s.name)) {
            EXPECT_EQ(exported, r) << s.slot << " " << s.name;
            // Names without an export are skipped silently, so the matches are counted. Without
            // the lower bound checked after the loop, a lookup that found nothing would let the
            // comparison pass unexercised.
            ++byName;
        }
    }
    EXPECT_EQ(routines.size(), 331u) << "each listed slot holds a different routine";
    // This is a lower bound and not an exact count because some routines, such as
    // DSSetHandFromPtr, are reachable through the table only.
    EXPECT_GE(byName, 290) << "most routines are exports found by name";
    int32 stubs = 0;
    for (int32 slot = 0; slot < kQXRTTableSlots; ++slot) {
        // The listed slots were checked above; what remains are the gaps in the numbering.
        if (listed.count(slot)) continue;
        EXPECT_EQ(QXRTTable[slot], Stub()) << slot;
        ++stubs;
    }
    // 1732 slots less the 331 listed ones leave 1401 stubs.
    EXPECT_EQ(stubs, 1401);
    // Slot 11 is the gap between IsUpper at 10 and CPStrSize at 12. The lookup test and the last
    // test of the file use it as their unused slot.
    EXPECT_EQ(QXRTTable[11], Stub());
    // The first and the last slot are tied to their exports directly. In the loop above a missing
    // export would only skip the comparison; here it fails, and a table shifted by one entry fails
    // as well.
    EXPECT_EQ(QXRTTable[0], ExtCodeExportLookup("SwapWL"));
    EXPECT_EQ(QXRTTable[1731], ExtCodeExportLookup("IRestoreFromHDC"));
    // The guard routine differs from the stub: calling it reports a warning and returns an error,
    // while calling the stub ends the program. The library tests below exercise both.
    for (int32 i = 0; i < kQXRTTableGuardSlots; ++i)
        EXPECT_EQ(QXRTTable[kQXRTTableSlots + i], reinterpret_cast<void*>(&CompatRoutinePastEnd)) << i;
}

// Compares slots with the functions themselves and not with exports found by name. The slot's name
// and the function's can differ: slot 270 is listed as AZAppendHandToHand and holds
// AZAppendHandle.
TEST(QXRTTable, RoutinesOnlyTheTableHolds) {
    struct Case {
        int32 slot;
        void* routine;
    } cases[] = {
        {270, reinterpret_cast<void*>(&AZAppendHandle)},    {274, reinterpret_cast<void*>(&AZHGetFlags)},
        {275, reinterpret_cast<void*>(&AZHSetFlags)},       {282, reinterpret_cast<void*>(&AZNewHandleFromBytes)},
        {283, reinterpret_cast<void*>(&AZAppendBytes)},     {284, reinterpret_cast<void*>(&AZSetHandFromPtr)},
        {296, reinterpret_cast<void*>(&DSAppendHandle)},    {299, reinterpret_cast<void*>(&DSNewHandleFromBytes)},
        {300, reinterpret_cast<void*>(&DSAppendBytes)},     {301, reinterpret_cast<void*>(&DSSetHandFromPtr)},
        {454, reinterpret_cast<void*>(&DevKillIO)},         {866, reinterpret_cast<void*>(&CompatPortInByte)},
        {867, reinterpret_cast<void*>(&CompatPortInWord)},  {868, reinterpret_cast<void*>(&CompatPortOutByte)},
        {869, reinterpret_cast<void*>(&CompatPortOutWord)}, {1683, reinterpret_cast<void*>(&ThMutexAcquire)},
        {1684, reinterpret_cast<void*>(&ThMutexRelease)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QXRTTable[c.slot], c.routine) << c.slot;
}

// Runs the same steps on slot 284, the AZ routine, and slot 301, its DS counterpart: a null handle
// is refused, an empty handle grows to the data's length, and a length of 0 empties it again.
TEST(QXRTTable, SetHandFromPtrNeedsAHandle) {
    ASSERT_EQ(MemInit(), kMgErrNone);
    using SetFromPtr = MgErr (*)(const void*, UHandle, int32);
    for (int32 slot : {284, 301}) {
        // The table carries no types, so the cast must give the routine's exact signature; a wrong
        // one would compile and fail only when called.
        auto set = reinterpret_cast<SetFromPtr>(QXRTTable[slot]);
        EXPECT_EQ(set("abc", nullptr, 3), kMgErrArg) << slot;
        // The handle is created, measured and disposed of with the family of calls the slot
        // belongs to, since AZ and DS handles are not to be mixed.
        UHandle h = slot == 284 ? AZNewHandle(0) : DSNewHandle(0);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(set("abcdef", h, 6), kMgErrNone);
        EXPECT_EQ(slot == 284 ? AZGetHandleSize(h) : DSGetHandleSize(h), 6);
        EXPECT_EQ(std::memcmp(*h, "abcdef", 6), 0);
        // A null source is accepted when the length is 0. The size check that follows shows that
        // the six bytes stored before are gone.
        EXPECT_EQ(set(nullptr, h, 0), kMgErrNone);
        EXPECT_EQ(slot == 284 ? AZGetHandleSize(h) : DSGetHandleSize(h), 0);
        slot == 284 ? AZDisposeHandle(h) : DSDisposeHandle(h);
    }
}

TEST(QXRTTable, PortRoutinesReachThePlatformPorts) {
    // No emulated device decodes port 0x80: a floating bus reads all ones.
    EXPECT_EQ(reinterpret_cast<int32 (*)(uInt16)>(QXRTTable[866])(0x80), 0xFF);
    // The word read returns an unsigned 16-bit value, so all ones compare equal to 0xFFFF and not
    // to -1.
    EXPECT_EQ(reinterpret_cast<uInt16 (*)(uInt16)>(QXRTTable[867])(0x80), 0xFFFF);
    // The output routines return the value they were given, which is what the test can observe of
    // a write to a port nobody decodes.
    EXPECT_EQ(reinterpret_cast<int32 (*)(uInt16, int32)>(QXRTTable[868])(0x80, 0x5A), 0x5A);
    EXPECT_EQ(reinterpret_cast<uInt16 (*)(uInt16, uInt16)>(QXRTTable[869])(0x80, 0x1234), 0x1234);
}

// Looks up the memory mapping that contains slot 0 and reads its access rights. Only that mapping
// is examined.
TEST(QXRTTable, IsReadOnlyData) {
    // The table is complete before any code runs; its memory is not writable.
    const uintptr_t at = reinterpret_cast<uintptr_t>(&QXRTTable[0]);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    bool found = false;
    while (std::getline(maps, line)) {
        unsigned long lo = 0, hi = 0;
        char perms[8] = {};
        // A mapping line starts with the range in hexadecimal and the rights, such as r--p. Seven
        // characters and the terminator fill perms exactly.
        if (std::sscanf(line.c_str(), "%lx-%lx %7s", &lo, &hi, perms) != 3) continue;
        // The end address of a mapping is exclusive, so an address equal to hi belongs to a later
        // one.
        if (at < lo || at >= hi) continue;
        found = true;
        // The second character of the rights is w for writable memory and a dash otherwise.
        EXPECT_EQ(perms[1], '-') << line;
    }
    // Without this the test would pass when no line matched, having checked nothing.
    EXPECT_TRUE(found);
}

TEST(QXRTTable, TheEngineProgramExportsIt) {
    std::set<std::string> exported;
    // The names come from the engine program's export list and not from this test program, which
    // may link the same code with different visibility.
    ASSERT_TRUE(qxtest::ReadEngineExports(&exported));
    EXPECT_TRUE(exported.count("QXRTTable"));
    EXPECT_TRUE(exported.count("QXRTTableLookup"));
    EXPECT_FALSE(exported.count("CompatRoutineStub"));
    EXPECT_FALSE(exported.count("DSSetHandFromPtr")); // held by the table only
}

// The checked lookup accepts exactly the slots of the table. A successful answer does not mean
// that a real routine is there: slot 11 is accepted and yields the stub.
TEST(QXRTTableLookup, AnswersSlotsOfTheTableAndRefusesOthers) {
    for (int32 slot : {0, 11, 18, 1731}) {
        void* r = nullptr;
        EXPECT_EQ(QXRTTableLookup(slot, &r), kMgErrNone) << slot;
        EXPECT_EQ(r, QXRTTable[slot]) << slot;
    }
    // The second value is the first guard entry. It exists in memory but is still refused, because
    // the guard serves direct calls only. The extreme values would expose an address computed
    // before the range check.
    for (int32 slot : {-1, kQXRTTableSlots, kQXRTTableSlots + kQXRTTableGuardSlots, INT32_MIN, INT32_MAX}) {
        qxtest::ReportCapture reports;
        // The result starts non-null to show that a refused lookup clears it, so a caller that
        // ignores the error is not left with a stale pointer.
        void* r = reinterpret_cast<void*>(1);
        EXPECT_EQ(QXRTTableLookup(slot, &r), kMgErrArg) << slot;
        EXPECT_EQ(r, nullptr) << slot;
        EXPECT_EQ(reports.Count("compatibility table slot " + std::to_string(slot) + " is outside 0..1731", kDbgWarn),
                  1);
    }
    // Slot 0 is valid, so the refusal can only come from the missing place for the result.
    EXPECT_EQ(QXRTTableLookup(0, nullptr), kMgErrArg);
}

TEST(CheckCallbackTable, PublishesTheTableUntilManagerExit) {
    // The published pointer is state of the whole process, and an earlier test may have set it, so
    // the test first brings it to a known value.
    UnpublishCompatTable();
    EXPECT_EQ(CompatTablePtr(), nullptr);
    CheckCallbackTable();
    EXPECT_EQ(CompatTablePtr(), static_cast<void* const*>(QXRTTable));
    EXPECT_EQ(ExtCodeQXRTTable(), static_cast<void* const*>(QXRTTable)); // what the loader hands out
    // A second check must be harmless: the table stays published at the same address.
    CheckCallbackTable();
    EXPECT_EQ(CompatTablePtr(), static_cast<void* const*>(QXRTTable));
    AppRTGlobalsInit(1); // the memory manager's start leaves it alone
    EXPECT_EQ(CompatTablePtr(), static_cast<void* const*>(QXRTTable));
    AppRTGlobalsInit(0); // manager exit
    EXPECT_EQ(CompatTablePtr(), nullptr);
}

TEST(CheckCallbackTableDeathTest, AWrongEndMarkerStopsTheEngine) {
    // In this style the framework starts the test program anew for the child process, so the child
    // does not inherit threads that other tests have started.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [] {
        // EXPECT_EXIT can match only what the child writes to stderr, so the reports are sent
        // there. The struct is static because the seam keeps a pointer to it while it is
        // installed.
        static constexpr DbgReportSeams kToStderr = {
            [](int32, const char*, int32, const char* message, void*) { fprintf(stderr, "[%s]\n", message); }, nullptr};
        qxtest::SeamScope<DbgReportSeams> reports(gDbgReportSeams, &kToStderr);
        // Makes sure that the marker was intact beforehand, so that the exit is caused by the
        // change on the next line. If this fails, run returns and the expected exit does not
        // happen.
        ASSERT_TRUE(GenCodeTableIntact());
        // The end marker sits directly behind the last callback slot. It is overwritten only in
        // the child process, so the parent's table keeps it for later tests.
        GenCodeCallbackTable[kGenCodeSlotCount] = nullptr;
        CheckCallbackTable();
        // This is reached only if the check returned despite the wrong marker; the child then does
        // not end with code 1 and the test fails.
        fprintf(stderr, "published %p\n", static_cast<const void*>(CompatTablePtr()));
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(1), "\\[Callback table is out of sync\\]");
}

// ---- A library that uses the table ------------------------------------------------

struct Sample {
    // The library returns an array of these structs, so the order and types of the fields must
    // match the ones it fills in.
    const char* name;
    int32 value;
};
using PatchCountFn = int32 (*)();
using TableFn = void* const* (*)();
using RunSamplesFn = const Sample* (*)(int32*);
using CallSlotFn = int32 (*)(int32);
using LookupFn = MgErr (*)(int32, void**);

// Gives each test a fresh target root with the library in it and starts with the table
// unpublished. A test then chooses when to publish with CheckCallbackTable and when to call Load;
// that order decides what the library sees when a function is resolved.
class CompatLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(MemInit(), kMgErrNone);
        ASSERT_EQ(ThInit(), kMgErrNone);
        pl::SetTargetRoot(mRoot.Dir().c_str());
        pl::ResetEnvironment();
        std::filesystem::create_directories(mRoot.Host("C/temp"));
        std::filesystem::create_directories(mRoot.Host("C/libs"));
        // The built library is copied under the name Load asks for; C/libs below the temporary
        // root is C:\libs to the engine.
        std::filesystem::copy_file(QX_FAKE_COMPATUSER, mRoot.Host("C/libs/compatuser.dll"));
        pl::SetEnvironmentVariableA("TMPDIR", "C:\\temp");
        ASSERT_EQ(ExtCodeInit(), kMgErrNone);
        // Publication outlives a test, so a table left behind by an earlier one is withdrawn
        // before the body runs.
        UnpublishCompatTable();
    }
    void TearDown() override {
        // The handle is null when the test never loaded the library or the load failed. Unloading
        // comes first, while the target root is still in place.
        if (mLib) UnloadExternalLib(mLib);
        UnpublishCompatTable();
        pl::ResetEnvironment();
        pl::SetTargetRoot(nullptr);
    }
    // A fatal assertion returns only from this function, not from the test that calls it, so the
    // tests wrap the call in ASSERT_NO_FATAL_FAILURE.
    void Load() {
        char errText[256] = {};
        ASSERT_EQ(LoadExternalLib("C:\\libs\\compatuser.dll", &mLib, errText), kMgErrNone) << errText;
    }
    // Resolves a function by name and casts it to F, which must match its real signature.
    // Resolving has a side effect that the tests rely on: the loader hands the published table to
    // the library each time. On failure the result is null, so callers test it before the call.
    template <class F> F Func(const char* name) {
        void* proc = nullptr;
        // A fatal assertion needs a function returning void, and this one returns a value, so the
        // check is non-fatal.
        EXPECT_EQ(LoadExternalFunc(name, mLib, &proc), kMgErrNone) << name;
        return reinterpret_cast<F>(proc);
    }
    qxtest::TempTargetRoot mRoot;
    pl::HMODULE mLib = nullptr;
};

// Loads the library before publication to see both states: first no table at all, then the table
// handed over again with each function resolved.
TEST_F(CompatLibrary, ReceivesTheTableEachTimeAFunctionIsResolved) {
    ASSERT_NO_FATAL_FAILURE(Load());
    auto table = Func<TableFn>("CompatUserTable");
    auto count = Func<PatchCountFn>("CompatUserPatchCount");
    ASSERT_TRUE(table && count);
    EXPECT_EQ(table(), nullptr) << "nothing is handed out before publication";
    // Only differences from this value are tested, so it does not matter how the lookups before
    // publication were counted.
    const int32 before = count();
    CheckCallbackTable();
    auto run = Func<RunSamplesFn>("CompatUserRunSamples");
    ASSERT_TRUE(run);
    // The one lookup since publication accounts for the difference of 1.
    EXPECT_EQ(count(), before + 1);
    EXPECT_EQ(table(), static_cast<void* const*>(QXRTTable));
    // The returned function is not used; the lookup is made only for the hand-over it causes.
    Func<CallSlotFn>("CompatUserCallSlot");
    EXPECT_EQ(count(), before + 2) << "every resolved function, not only the first";
}

TEST_F(CompatLibrary, CallsStringMemoryNumericAndArrayRoutinesBySlot) {
    // Publication comes before the first lookup, so the library has its table by the time run is
    // called.
    CheckCallbackTable();
    ASSERT_NO_FATAL_FAILURE(Load());
    auto run = Func<RunSamplesFn>("CompatUserRunSamples");
    ASSERT_TRUE(run);
    int32 n = 0;
    const Sample* samples = run(&n);
    std::map<std::string, int32> got;
    // emplace refuses a name that is already present, so a sample reported twice fails here and
    // does not hide behind the first value.
    for (int32 i = 0; i < n; ++i)
        EXPECT_TRUE(got.emplace(samples[i].name, samples[i].value).second) << samples[i].name;

    // The expected classes are computed by calling the engine's routine directly on one normal
    // number, both infinities and a NaN. The library must get the same answers through its slot.
    const float64 values[] = {1.5, -__builtin_inf(), __builtin_inf(), __builtin_nan("")};
    const std::map<std::string, int32> expected = {
        // strings
        {"StrLen", 5},
        {"CToPStr.length", 3},
        {"CToPStr.text", 1},
        {"PStrCmp", -1},
        {"StrNCaseCmp", 0},
        {"ToUpper", 'Q'},
        {"IsDigit", 1},
        {"SPrintf.length", 4},
        {"SPrintf.text", 1},
        // memory
        {"DSNewHandle.size", 16},
        {"DSSetHandleSize", 0},
        {"DSSetHandleSize.size", 40},
        {"DSAppendPtrToHand", 0},
        {"DSAppendPtrToHand.size", 44},
        {"DSAppendPtrToHand.tail", 1},
        {"DSSetHandFromPtr", 0},
        {"DSSetHandFromPtr.size", 3},
        {"DSSetHandFromPtr.text", 1},
        {"DSNewHandFromPtr", 0},
        {"DSNewHandFromPtr.size", 5},
        {"DSAppendHandToHand", 0},
        {"DSAppendHandToHand.text", 1},
        {"DSCheckHandle", 0},
        {"DSDisposeHandle", 0},
        {"DSNewPtr", 1},
        {"MoveBlock", 1},
        {"ClearMem", 1},
        {"DSDisposePtr", 0},
        {"AZNewHandle", 1},
        {"AZSetHandFromPtr", 0},
        {"AZSetHandFromPtr.size", 10},
        {"AZHandleFlags", 1},
        {"AZDisposeHandle", 0},
        // numbers
        {"Abs", 7},
        {"Min", 3},
        {"Max", 9},
        {"Pin", 10},
        {"SwapWL", int32(0x33441122)},
        {"RevBL", int32(0x44332211)},
        {"ClassifyFloatNumber.normal", ClassifyFloatNumber(&values[0], 0x0A)},
        {"ClassifyFloatNumber.-inf", ClassifyFloatNumber(&values[1], 0x0A)},
        {"ClassifyFloatNumber.+inf", ClassifyFloatNumber(&values[2], 0x0A)},
        {"ClassifyFloatNumber.nan", ClassifyFloatNumber(&values[3], 0x0A)},
        // arrays
        {"NumericArrayResize", 0},
        {"NumericArrayResize.room", 1},
        {"FlatHandleResize", 0},
        {"FlatHandleResize.room", 1},
        // locks
        {"ThMutexCreate", 0},
        {"ThMutex.cycles", 2},
    };
    // Comparing the complete maps catches missing and unexpected samples as well as wrong values.
    // It has to precede the indexing below, which would add an entry of 0 for a missing name.
    EXPECT_EQ(got, expected);
    // The four classes differ, so the library really reached the routine.
    std::set<int32> classes = {got["ClassifyFloatNumber.normal"], got["ClassifyFloatNumber.-inf"],
                               got["ClassifyFloatNumber.+inf"], got["ClassifyFloatNumber.nan"]};
    // Expected and received classes would also agree if the routine gave one answer for
    // everything; four distinct values rule that out.
    EXPECT_EQ(classes.size(), 4u);
}

// Covers the two ways to a slot outside the table: a direct call, which the guard entries catch,
// and the checked lookup, which refuses first.
TEST_F(CompatLibrary, SlotsOutsideTheTableAreRefused) {
    CheckCallbackTable();
    ASSERT_NO_FATAL_FAILURE(Load());
    auto call = Func<CallSlotFn>("CompatUserCallSlot");
    auto lookup = Func<LookupFn>("CompatUserLookup");
    ASSERT_TRUE(call && lookup);
    // Calls a little past the last slot land on the guard, never on
    // whatever memory follows the table.
    for (int32 slot : {kQXRTTableSlots, kQXRTTableSlots + 100, kQXRTTableSlots + kQXRTTableGuardSlots - 1}) {
        qxtest::ReportCapture reports;
        // The guard routine returns an error to the library, so the program goes on and the loop
        // can test the next slot.
        EXPECT_EQ(call(slot), kMgErrArg) << slot;
        EXPECT_EQ(reports.Count("Called past the end of the compatibility QXRT table (1732 slots)", kDbgWarn), 1);
    }
    // The checked lookup refuses before anything is called.
    for (int32 slot : {-5, kQXRTTableSlots, 100000}) {
        qxtest::ReportCapture reports;
        void* r = reinterpret_cast<void*>(1);
        EXPECT_EQ(lookup(slot, &r), kMgErrArg) << slot;
        EXPECT_EQ(r, nullptr);
        // Exactly one report may appear: the lookup's own warning. A second would mean that the
        // guard or the stub had been called too.
        EXPECT_EQ(reports.Reports().size(), 1u);
    }
    void* r = nullptr;
    EXPECT_EQ(lookup(18, &r), kMgErrNone);
    EXPECT_EQ(r, QXRTTable[18]);
    // Slot 18 is StrLen, so calling the pointer on a four-letter string shows that the lookup
    // returned a working routine and not merely a matching address.
    EXPECT_EQ(reinterpret_cast<int32 (*)(ConstCStr)>(r)(reinterpret_cast<ConstCStr>("four")), 4);
}

// An unused slot inside the table is treated more strictly than one past its end: the stub reports
// twice and ends the program with code 1.
TEST_F(CompatLibrary, CallingAnUnusedSlotReportsAndStopsTheEngine) {
    // The child process runs this test again from its start, so it publishes the table and loads
    // the library for itself.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CheckCallbackTable();
    ASSERT_NO_FATAL_FAILURE(Load());
    auto call = Func<CallSlotFn>("CompatUserCallSlot");
    ASSERT_TRUE(call);
    auto run = [&] {
        // Severity, file and line are printed along with the message, because the expected text
        // pins all of them.
        static constexpr DbgReportSeams kToStderr = {
            [](int32 severity, const char* file, int32 line, const char* message, void*) {
                fprintf(stderr, "[%d %s:%d %s]\n", int(severity), file, int(line), message);
            },
            nullptr};
        qxtest::SeamScope<DbgReportSeams> reports(gDbgReportSeams, &kToStderr);
        // Slot 11 holds the stub, as the first test of the table shows, and the call reaches it
        // from the library's own code.
        call(11);
        fprintf(stderr, "returned\n");
    };
    // The pattern requires the two reports directly after one another, severity 0 first and
    // severity 3 second. The exit code shows that the program stopped there and did not return to
    // the library.
    EXPECT_EXIT(run(), testing::ExitedWithCode(1),
                "\\[0 compatexport:36 Called a routine not in the compatibility QXRT table!!!\\]\n"
                "\\[3 compatexport:37 Called a routine not in the compatibility QXRT table\\]");
}

} // namespace
