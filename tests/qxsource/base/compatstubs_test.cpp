// Tests of the compatibility stubs for external code: one table over every
// automation, managed-code, wizard and DDE entry with its arguments and
// answer, each also found by name through the engine's export table and
// present among the qxengine program's dynamic symbols (the internal ones
// absent); the automation routines of the compiled-code callback table and
// the error-cluster routine; the ActiveX variant's data operations.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "mgsource/extcode/extcode.h"
#include "mgsource/files/OutputBuf.h"
#include "mgsource/main/appmsg.h"
#include "mgsource/text/ansi.h"
#include "qxsource/DotNet/dotnet.h"
#include "qxsource/base/OrbMgr.h"
#include "qxsource/base/errcluster.h"
#include "qxsource/base/examplefinder.h"
#include "qxsource/base/orbseams.h"
#include "qxsource/base/wizard.h"
#include "qxsource/ole/oleauto.h"
#include "qxsource/ole/olevariant.h"
#include "tests/qxsource/base/engine_exports.h"
#include "tests/support/report_capture.h"
#include "tests/support/seam_scope.h"

namespace {

// Entries without a result have their lambda return this value, so one comparison serves the whole
// table; for them the test shows only that the call comes back.
constexpr int32 kNothing = -12345; // the answer of an entry that returns nothing

// One row for each entry. The call member takes no arguments, so entries with different signatures
// fit one table; its lambdas capture nothing, which lets them convert to a plain function pointer.
struct StubCase {
    const char* name;
    void* address;
    int32 (*call)(); // calls the entry with typical arguments
    int32 expected;
};

// Turns a routine's address into the untyped pointer that the export lookup returns, so the two
// can be compared.
#define QX_ADDR(f) reinterpret_cast<void*>(&f)

// Serves both the parameterised test and the check of the program's exports, so a new row is
// covered by both. The name must be the exact exported name, and it also becomes the test's name,
// so it may hold only letters, digits and underscores.
const StubCase kStubs[] = {
    {"AxCreateEventQueue", QX_ADDR(AxCreateEventQueue),
     [] {
         int32 q = 0;
         return AxCreateEventQueue(&q);
     },
     53},
    {"AxWaitForEvent", QX_ADDR(AxWaitForEvent), [] { return AxWaitForEvent(nullptr, 100, nullptr); }, 53},
    {"AxWaitForEventFromMult", QX_ADDR(AxWaitForEventFromMult),
     [] { return AxWaitForEventFromMult(nullptr, 2, -1, nullptr); }, 53},
    {"AxClearEventData", QX_ADDR(AxClearEventData), [] { return AxClearEventData(nullptr); }, 53},
    {"AxDestroyEventQueue", QX_ADDR(AxDestroyEventQueue), [] { return AxDestroyEventQueue(nullptr); }, 53},
    {"AxAbortEventWait", QX_ADDR(AxAbortEventWait), [] { return AxAbortEventWait(nullptr); }, 53},
    {"AxIsValidEventQueue", QX_ADDR(AxIsValidEventQueue), [] { return AxIsValidEventQueue(nullptr); }, 53},
    {"AxListEventsOfDispatch", QX_ADDR(AxListEventsOfDispatch), [] { return AxListEventsOfDispatch(nullptr, nullptr); },
     53},
    {"AxListEventInfo", QX_ADDR(AxListEventInfo), [] { return AxListEventInfo(nullptr, 4, nullptr); }, 53},
    {"BldDllConvertToQXData", QX_ADDR(BldDllConvertToQXData),
     [] { return BldDllConvertToQXData(nullptr, nullptr, nullptr); }, 53},
    {"BldDllConvertToAXVariant", QX_ADDR(BldDllConvertToAXVariant),
     [] { return BldDllConvertToAXVariant(nullptr, nullptr, nullptr); }, 53},
    {"BldDllConvertToAutoRefnum", QX_ADDR(BldDllConvertToAutoRefnum),
     [] { return BldDllConvertToAutoRefnum(nullptr, nullptr); }, 53},
    {"BldDllConvertToAXDispatchPtr", QX_ADDR(BldDllConvertToAXDispatchPtr),
     [] { return BldDllConvertToAXDispatchPtr(nullptr, nullptr); }, 53},
    {"BSTRToQXStr", QX_ADDR(BSTRToQXStr),
     [] {
         LStrHandle h = nullptr;
         int32 r = BSTRToQXStr(nullptr, &h);
         // A handle made in spite of the failure turns the answer into -1, which cannot equal the
         // expected 53.
         return h ? -1 : r; // nothing made
     },
     53},
    {"OleGetDispatchFromCookie", QX_ADDR(OleGetDispatchFromCookie),
     [] { return OleGetDispatchFromCookie(0x100001, nullptr); }, 53},
    {"ConvertToQXData", QX_ADDR(ConvertToQXData), [] { return ConvertToQXData(nullptr, nullptr, nullptr); }, 53},
    {"DNGetClassInstanceFromCookie", QX_ADDR(DNGetClassInstanceFromCookie),
     [] { return DNGetClassInstanceFromCookie(7, nullptr); }, 53},
    {"DNGetCookieForClassInstance", QX_ADDR(DNGetCookieForClassInstance),
     [] {
         // The starting value 9 is arbitrary; it only has to be recognisable afterwards, so that a
         // stub which writes its output shows up as -1.
         uInt32 c = 9;
         int32 r = DNGetCookieForClassInstance(nullptr, &c);
         return c == 9 ? r : -1; // unchanged
     },
     53},
    {"CINCopyWizardTemplate", QX_ADDR(CINCopyWizardTemplate), [] { return CINCopyWizardTemplate(nullptr, nullptr); },
     53},
    {"CINGetObjType", QX_ADDR(CINGetObjType),
     [] {
         // As with the cookie above, 4 is a marker that must survive the call.
         int32 t = 4;
         int32 r = CINGetObjType(nullptr, &t);
         return t == 4 ? r : -1;
     },
     53},
    {"CINGetWizardData", QX_ADDR(CINGetWizardData), [] { return CINGetWizardData(nullptr, nullptr); }, 53},
    {"CINSetWizardData", QX_ADDR(CINSetWizardData), [] { return CINSetWizardData(nullptr, nullptr); }, 53},
    {"LinkDdeCallback", QX_ADDR(LinkDdeCallback), [] { return LinkDdeCallback(nullptr, 1, nullptr); }, 53},
    {"AxGetErrString", QX_ADDR(AxGetErrString),
     [] {
         // Here 53 is the error code passed in, not an answer; the routine returns nothing.
         AxGetErrString(53, nullptr);
         return kNothing;
     },
     kNothing},
    {"ReleaseQxVariant", QX_ADDR(ReleaseQxVariant),
     [] {
         ReleaseQxVariant(nullptr);
         return kNothing;
     },
     kNothing},
    {"QXStrToBSTR", QX_ADDR(QXStrToBSTR), [] { return int32(reinterpret_cast<intptr_t>(QXStrToBSTR(nullptr))); }, 0},
    {"OleVariantCreateForAutoCall", QX_ADDR(OleVariantCreateForAutoCall),
     [] { return OleVariantCreateForAutoCall(nullptr, nullptr, nullptr); }, 1},
    {"DNReleaseCookie", QX_ADDR(DNReleaseCookie),
     [] {
         DNReleaseCookie(3);
         return kNothing;
     },
     kNothing},
    {"DNGetTopLevelVIAppDomain", QX_ADDR(DNGetTopLevelVIAppDomain),
     [] { return int32(reinterpret_cast<intptr_t>(DNGetTopLevelVIAppDomain(nullptr))); }, 0},
    {"OrbNewDialog", QX_ADDR(OrbNewDialog), [] { return OrbNewDialog(0x00300004, nullptr); }, 0},
};

// Adds no state of its own; it exists so that the rows of kStubs can be fed to TEST_P.
class CompatStub : public ::testing::TestWithParam<StubCase> {};

TEST_P(CompatStub, AnswersAndIsFoundByName) {
    const StubCase& c = GetParam();
    // Both checks are expectations, so a wrong answer does not hide a wrong address.
    EXPECT_EQ(c.call(), c.expected);
    // External code finds the entry by its name in the engine's export table.
    EXPECT_EQ(ExtCodeExportLookup(c.name), c.address);
}

INSTANTIATE_TEST_SUITE_P(Table, CompatStub, ::testing::ValuesIn(kStubs),
                         [](const ::testing::TestParamInfo<StubCase>& info) { return std::string(info.param.name); });

TEST(CompatStubs, EngineProgramExportsExactlyTheExportedNames) {
    std::set<std::string> exported;
    qxtest::ReadEngineExports(&exported);
    // An empty set would let the absence checks below pass without proving anything, so the test
    // stops here.
    ASSERT_FALSE(exported.empty());
    for (const StubCase& c : kStubs)
        EXPECT_TRUE(exported.count(c.name)) << c.name;
    // Exported names that have no row in kStubs and are therefore listed by hand.
    const char* cText[] = {"Abs",     "Min",     "Max",           "IsDigit",        "IsAlpha",
                           "IsPunct", "IsLower", "IsUpper",       "ToLower",        "ToUpper",
                           "StrLen",  "StrCat",  "StrCpy",        "lstrcpyA",       "StrNCpy",
                           "StrCmp",  "StrNCmp", "QXOpenLibRefs", "QXCloseLibRefs", "QXGetInstalledDevices"};
    for (const char* name : cText)
        EXPECT_TRUE(exported.count(name)) << name;
    // Internal routines stay out of the export table.
    const char* internal[] = {"AppMsgNotifyStub", "OleVariantRead", "ExampleLibsCloseAll", "OrbUpdateToCurrentConfig",
                              "PrimSetErrorCluster"};
    // Searched for as part of each symbol, because a C++ routine's symbol carries its name inside
    // a mangled one that an exact look-up would miss.
    for (const char* name : internal)
        for (const std::string& e : exported)
            EXPECT_EQ(e.find(name), std::string::npos) << e;
    // These two are compared as whole names, so a longer symbol that merely contains one does not
    // fail the test.
    EXPECT_FALSE(exported.count("IsNaNDbl"));
    EXPECT_FALSE(exported.count("CStrCaseCmp"));
}

TEST(CompatStubs, Win32NameOfStrCpyIsStdcallAndFoundDecorated) {
    using Fn = char*(QX_STDCALL*)(char*, const char*);
    // The 8 in the decorated name is the byte count of the arguments, two pointers of 4 bytes. The
    // look-up must accept the name with and without the leading underscore.
    void* p = ExtCodeExportLookup("lstrcpyA@8");
    ASSERT_EQ(p, reinterpret_cast<void*>(&lstrcpyA));
    EXPECT_EQ(ExtCodeExportLookup("_lstrcpyA@8"), p);
    char buf[8] = {};
    // The call goes through the stdcall type because caller and routine must agree on who removes
    // the arguments from the stack.
    EXPECT_EQ(reinterpret_cast<Fn>(p)(buf, "abc"), buf);
    EXPECT_STREQ(buf, "abc");
}

TEST(CompatStubs, AutomationCallbackRoutines) {
    // The first two slots hold working stubs that the table above also checks; from slot 2 on,
    // each routine answers that it is not supported.
    EXPECT_EQ(kOleAutoCallbacks[0], reinterpret_cast<void*>(&ConvertToQXData));
    EXPECT_EQ(kOleAutoCallbacks[1], reinterpret_cast<void*>(&OleVariantCreateForAutoCall));
    for (int32 i = 2; i < kOleAutoCallbackCount; ++i) {
        // Stops the test before the next line would call through a null pointer.
        ASSERT_NE(kOleAutoCallbacks[i], nullptr) << i;
        EXPECT_EQ(reinterpret_cast<MgErr (*)()>(kOleAutoCallbacks[i])(), kMgErrNotSupported) << i;
    }
    EXPECT_EQ(OleAutoAnswerZero(), 0);
    EXPECT_EQ(OleAutoAnswerOne(), 1);
}

TEST(CompatStubs, AutomationErrorGoesIntoTheCallersErrorCluster) {
    // A packed cluster between two guard bytes.
    uChar cluster[kErrClusterSize + 2];
    // A known fill shows which bytes were written: status and code must change, while the guards
    // and the source handle must keep 0xAB.
    std::memset(cluster, 0xAB, sizeof cluster);
    EXPECT_EQ(OleAutoReportError(cluster + 1), kMgErrNone);
    uInt8 status = 0;
    MgErr code = 0;
    ErrClusterGet(cluster + 1, &status, &code);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(code, kOleAutoError);
    EXPECT_EQ(cluster[0], 0xAB);
    // The source offset counts from the start of the cluster, which lies one byte into the buffer,
    // hence the added 1.
    EXPECT_EQ(cluster[1 + kErrClusterSource], 0xAB); // the source handle is left alone
    EXPECT_EQ(cluster[kErrClusterSize + 1], 0xAB);

    // The routine stores status 0 or 1 only.
    EXPECT_EQ(PrimSetErrorCluster(cluster + 1, 5, 7), kMgErrNone);
    ErrClusterGet(cluster + 1, &status, &code);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(code, 7);

    // A null cluster is reported once but still answers no error, so callers cannot detect it from
    // the result.
    qxtest::ReportCapture reports;
    EXPECT_EQ(OleAutoReportError(nullptr), kMgErrNone);
    EXPECT_EQ(reports.Count("NULL error cluster"), 1);
}

// The operations get null for every argument, so each answer is a fixed one that needs no variant.
TEST(CompatStubs, ActiveXVariantDataOperations) {
    EXPECT_EQ(OleVariantInflateDef(nullptr, nullptr), 0);
    EXPECT_EQ(OleVariantIsDefault(nullptr, nullptr), 0);
    EXPECT_EQ(OleVariantDeflate(nullptr, nullptr), 0);
    EXPECT_EQ(OleVariantShrink(nullptr, nullptr), 0);
    EXPECT_EQ(OleVariantCopy(nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(OleVariantCopyConvert(nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(OleVariantDataKind(nullptr), 1);
    // The datum takes 4 bytes in memory, whereas its written form below takes 16.
    EXPECT_EQ(OleVariantDataSize(nullptr), 4);

    // 16 zero bytes into a buffer, nothing beyond.
    uChar buf[24];
    std::memset(buf, 0xEE, sizeof buf);
    // Starts as a non-zero value so that the success code must really have been stored.
    MgErr err = -1;
    {
        StaticOutputBuf out(buf, sizeof buf);
        EXPECT_EQ(OleVariantWrite(&out, nullptr, &err), 16);
        EXPECT_EQ(err, kMgErrNone);
        EXPECT_EQ(out.GetSize(), 16);
    }
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(buf[i], 0) << i;
    // Byte 16 is the first one past the written form and must keep its fill, although the writer
    // had room for 24.
    EXPECT_EQ(buf[16], 0xEE);

    // The counting writer counts the 16 bytes.
    OutputBuf counter;
    // The base OutputBuf has no buffer behind it, so the same routine can be used to find the size
    // before writing.
    EXPECT_EQ(OleVariantWrite(&counter, nullptr, &err), 16);
    EXPECT_EQ(counter.GetSize(), 16);

    // A writer that cannot take 16 bytes reports its error.
    {
        // Declared before the writer so that it is destroyed after it and still catches what the
        // writer reports at its end.
        qxtest::ReportCapture reports; // the writer's "finished with" report
        StaticOutputBuf small(buf, 8);
        // Only 8 of the 16 bytes fit. The result is then -1 rather than a partial count, and the
        // reason is in err.
        EXPECT_EQ(OleVariantWrite(&small, nullptr, &err), -1);
        EXPECT_EQ(err, kMgErrCorrupt);
    }
    // A null writer also gives -1, but with the argument error, so err tells the two failures
    // apart.
    EXPECT_EQ(OleVariantWrite(nullptr, nullptr, &err), -1);
    EXPECT_EQ(err, kMgErrArg);

    // No variant can be made from flattened data.
    EXPECT_EQ(OleVariantRead(nullptr, nullptr), kMgErrMemFull);
}

TEST(CompatStubs, OrbNewDialogLooksUpTheReference) {
    // Static because the lambda is stored as a plain function pointer and so cannot capture a
    // local variable.
    static uInt32 sSeen = 0;
    static const OrbDialogSeams kLookup = {[](uInt32 ref) -> void* {
        sSeen = ref;
        return nullptr;
    }};
    qxtest::SeamScope<OrbDialogSeams> lookup(gOrbDialogSeams, &kLookup);
    // The look-up finds nothing, yet the answer is still no error. The recorded value proves that
    // the reference reached the seam unchanged.
    EXPECT_EQ(OrbNewDialog(0x00500002, nullptr), kMgErrNone);
    EXPECT_EQ(sSeen, 0x00500002u);
}

} // namespace
