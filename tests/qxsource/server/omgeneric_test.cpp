// Tests of generic refnum classes: a generic class manager registered with
// the object manager, class descriptions (OMParse), callbacks resolved by
// name from a fake 32-bit generic library (".*" names, missing library or
// function, no name), generic kinds in the identifier comparison, and event
// firing (nobody registered, and a dispatcher that receives the prepared
// event data).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "mgsource/extcode/extcode.h"
#include "mgsource/files/filemgr.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "qxdata/omgeneric.h"
#include "qxsource/typeddata/tdcompare.h"
#include "tests/qxsource/server/om_test_util.h"
#include "tests/support/pascal_string.h"
#include "tests/support/report_capture.h"
#include "tests/support/target_root.h"

namespace {

using namespace omtest;
using qxtest::PStrBuf;

// Each test starts from a new temporary target root and one registered manager for class "Motor",
// whose description supplies a library path, the name of callback 0 and generic kind 2. A test
// defines types under that class with Define, fills their descriptions through OMParse, which
// takes what they leave out from the manager, and then resolves callbacks, compares identifiers or
// fires events. The hooks handed to the object manager are plain functions, so they exchange data
// with the tests through the globals gCheckHolds and gFired. TearDown clears the event dispatcher,
// but a test that sets the manager check must clear it itself.
class OMGeneric : public OMFixture {
protected:
    void SetUp() override {
        pl::SetTargetRoot(mRoot.Dir().c_str());
        pl::ResetEnvironment();
        // Host directory C/temp under the root is what target code sees as C:\temp, so it must
        // exist for the TMPDIR setting to name a real directory.
        std::filesystem::create_directories(mRoot.Host("C/temp"));
        pl::SetEnvironmentVariableA("TMPDIR", "C:\\temp");
        ASSERT_EQ(FMInit(), kMgErrNone);
        ExtCodeInit();
        OMFixture::SetUp();
        mClassId = GenericId(kRefGenericTag, "Motor", "");
        GenMgrDesc desc;
        desc.SetText(kGDLibrary, "C:\\libs\\qxgen.*");
        desc.SetText(kGDCallback0, "GenOpenSession");
        desc.mInt[kGDGenericKind] = 2;
        mMgr = new OMRCGenClassMgr(mClassId.data(), "Motor", nullptr, nullptr, desc);
        // The manager is registered in spite of this error code: OMClassMgrFromId finds it in the
        // first test.
        ASSERT_EQ(OMAddClassMgr(mMgr), kMgErrNotSupported); // nothing to build
    }
    void TearDown() override {
        OMFixture::TearDown();
        // The dispatcher outlives a test object, and FiringEvents expects to begin with nobody
        // registered.
        OMSetGenEventDispatcher(nullptr);
        pl::ResetEnvironment();
        pl::SetTargetRoot(nullptr);
    }
    // Kept out of SetUp so that MissingLibrary can run without the file. The copy is named
    // qxgen.dll while the manager's description says qxgen.*, so a look-up has to settle the
    // extension.
    void InstallLibrary() {
        std::filesystem::create_directories(mRoot.Host("C/libs"));
        std::filesystem::copy_file(QX_FAKE_GENLIB, mRoot.Host("C/libs/qxgen.dll"),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    // Returns null when no class is found or when the class found is not an OMRCGenClass, as
    // dynamic_cast yields null in both cases. The failed EXPECT does not stop the caller.
    OMRCGenClass* Define(const std::string& type) {
        Bytes id = GenericId(kRefGenericTag, "Motor", type);
        EXPECT_EQ(OMDefineClass(id.data(), PStrBuf("Motor"), PStrBuf("Motor"), 0), kMgErrNone);
        return dynamic_cast<OMRCGenClass*>(OMFindClass(id.data()));
    }

    qxtest::TempTargetRoot mRoot;
    Bytes mClassId;
    OMRCGenClassMgr* mMgr = nullptr;
};

using IntFn = int32 (*)();

TEST_F(OMGeneric, ManagerAcceptsItsClassNameExactly) {
    EXPECT_EQ(OMClassMgrFromId(GenericId(kRefGeneric, "Motor", "x").data()), mMgr);
    EXPECT_EQ(OMClassMgrFromId(GenericId(kRefGeneric, "motor", "x").data()), nullptr);
    EXPECT_EQ(OMClassMgrFromId(GenericId(kRefGeneric, "Motors", "x").data()), nullptr);
    EXPECT_EQ(OMGenClassKind(GenericId(kRefGeneric, "Motor", "x").data()), 2); // the manager's description
    // The same name in a VISA identifier does not reach the Motor manager's kind 2.
    EXPECT_EQ(OMGenClassKind(NameId(kRefVISA, "Motor").data()), 4);
    // Requests about generic refnums go to the generic refnum manager.
    Bytes id = GenericId(kRefGeneric, "Motor", "x");
    Bytes other = GenericId(kRefGeneric, "Pump", "x");
    const void* rec = id.data();
    const void* recOther = other.data();
    const void* recVisa = mClassId.data() + 1; // odd address
    // These two answers tell a class with a manager, which does not support the query, from a
    // class that has no manager at all.
    EXPECT_EQ(OMGenRefnumQuery(&rec, nullptr), kMgErrNotSupported);
    EXPECT_EQ(OMGenRefnumQuery(&recOther, nullptr), kMgErrOMNoClassMgr);
    EXPECT_EQ(OMGenRefnumQuery(&recVisa, nullptr), kMgErrArg);
    EXPECT_EQ(OMGenRefnumQuery(nullptr, nullptr), kMgErrArg);
}

// The fake library's functions return distinct numbers, so calling a resolved address shows which
// one was found: GenOpenSession gives 101, GenCloseSession 102 and GenCopySession 103.
TEST_F(OMGeneric, CallbacksByNameFromTheLibrary) {
    InstallLibrary();
    OMRCGenClass* cls = Define("t");
    ASSERT_NE(cls, nullptr);
    GenMgrDescValues values;
    // Callback 0 is left out on purpose: its name has to come from the manager's description.
    values.text[kGDCallback2] = "GenCopySession";
    values.text[kGDCallback3] = "NoSuchFunction";
    ASSERT_EQ(OMParse(cls, mClassId.data(), values), kMgErrNone);
    void* fn = nullptr;
    ASSERT_EQ(GenMgrGetCallback(&cls->Desc(), 0, &fn), kMgErrNone); // inherited name, ".*" library
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(reinterpret_cast<IntFn>(fn)(), 101);
    void* again = nullptr;
    EXPECT_EQ(GenMgrGetCallback(&cls->Desc(), 0, &again), kMgErrNone);
    EXPECT_EQ(again, fn);
    ASSERT_EQ(GenMgrGetCallback(&cls->Desc(), 2, &fn), kMgErrNone);
    EXPECT_EQ(reinterpret_cast<IntFn>(fn)(), 103);
    qxtest::ReportCapture reports;
    EXPECT_EQ(GenMgrGetCallback(&cls->Desc(), 3, &fn), kMgErrNoMatch); // the loader's error
    // fn still held the address of callback 2, so null here shows that a failed look-up clears the
    // output.
    EXPECT_EQ(fn, nullptr);
    EXPECT_EQ(GenMgrGetCallback(&cls->Desc(), 6, &fn), kMgErrNone); // no name: no address, no error
    EXPECT_EQ(fn, nullptr);
    // Index 6 was accepted without a name and 7 is refused, so callback indexes run from 0 to 6.
    EXPECT_EQ(GenMgrGetCallback(&cls->Desc(), 7, &fn), kMgErrArg);
    // The class's own names replace the library's: set A, then B.
    ASSERT_EQ(GenClassSetCallbacksA(cls, "GenCloseSession", nullptr, 2, 3, "C:\\libs\\qxgen.dll"), kMgErrNone);
    EXPECT_EQ(cls->Desc().mInt[kGDCallbackVersion], 2);
    EXPECT_EQ(cls->Desc().mInt[kGDCleanupMode], 3);
    ASSERT_EQ(GenMgrGetCallback(&cls->Desc(), 0, &fn), kMgErrNone);
    // Callback 0 had already been resolved to the function returning 101. Getting 102 shows that
    // setting new names also drops the address found earlier.
    EXPECT_EQ(reinterpret_cast<IntFn>(fn)(), 102);
    ASSERT_EQ(GenClassSetCallbacksB(cls, nullptr, nullptr, 1, 1, "C:\\libs\\qxgen.dll", "GenOpenSession", nullptr),
              kMgErrNone);
    // Set B's name after the library path lands at callback 4, so GenOpenSession answers there
    // with 101.
    ASSERT_EQ(GenMgrGetCallback(&cls->Desc(), 4, &fn), kMgErrNone);
    EXPECT_EQ(reinterpret_cast<IntFn>(fn)(), 101);
}

TEST_F(OMGeneric, MissingLibrary) {
    OMRCGenClass* cls = Define("t");
    // With empty values the class takes both the library path and the name of callback 0 from the
    // manager, so only the file itself is lacking.
    ASSERT_EQ(OMParse(cls, mClassId.data(), {}), kMgErrNone);
    qxtest::ReportCapture reports;
    // A non-null start value, so that the null check below proves the failing call wrote to fn.
    void* fn = reinterpret_cast<void*>(1);
    EXPECT_EQ(GenMgrGetCallback(&cls->Desc(), 0, &fn), kMgErrNotFound); // file absent
    EXPECT_EQ(fn, nullptr);
    cls->Desc().SetText(kGDLibrary, nullptr);
    // The code is the same as for an absent file, so a caller cannot tell the two failures apart
    // by it.
    EXPECT_EQ(GenMgrGetCallback(&cls->Desc(), 0, &fn), kMgErrNotFound); // no library name
}

TEST_F(OMGeneric, ParseOnceAndOnlyForManagedClasses) {
    OMRCGenClass* cls = Define("t");
    GenMgrDescValues first;
    first.text[kGDText4] = "first";
    first.hasInt[kGDGenericKind] = true;
    first.ints[kGDGenericKind] = 1;
    first.text[kGDText9] = "C:\\motor\\lib";
    ASSERT_EQ(OMParse(cls, mClassId.data(), first), kMgErrNone);
    EXPECT_TRUE(cls->Described());
    EXPECT_NE(cls->ClassPath(), nullptr);
    GenMgrDescValues second;
    second.text[kGDText4] = "second";
    // A second parse reports success yet changes nothing: kGDText4 stays "first". Callers cannot
    // take kMgErrNone as a sign that their values were stored.
    EXPECT_EQ(OMParse(cls, mClassId.data(), second), kMgErrNone);
    EXPECT_STREQ(cls->Desc().Text(kGDText4), "first");
    EXPECT_STREQ(cls->Desc().Text(kGDLibrary), "C:\\libs\\qxgen.*"); // from the manager
    EXPECT_EQ(cls->Desc().mInt[kGDRefnumKind], kRefGenericTag);      // a default

    // Type "u" is itself defined under Motor. The identifier passed to OMParse names Pump, and
    // that argument decides which manager is looked for.
    OMRCGenClass* other = Define("u");
    qxtest::ReportCapture reports;
    EXPECT_EQ(OMParse(other, GenericId(kRefGeneric, "Pump", "").data(), {}), kMgErrGeneric);
    EXPECT_EQ(reports.Count("OMRCGenClass: class does not belong to any generic class manager."), 1);
}

TEST_F(OMGeneric, GenericKindsInTheComparison) {
    OMRCGenClass* a = Define("t1");
    OMRCGenClass* b = Define("t2");
    Bytes ida = GenericId(kRefGenericTag, "Motor", "t1");
    Bytes idb = GenericId(kRefGenericTag, "Motor", "t2");
    GenMgrDescValues kind2;
    kind2.hasInt[kGDGenericKind] = true;
    kind2.ints[kGDGenericKind] = 2;
    ASSERT_EQ(OMParse(a, mClassId.data(), kind2), kMgErrNone);
    ASSERT_EQ(OMParse(b, mClassId.data(), kind2), kMgErrNone);
    // Kind 2: data types differ, related classes are compatible.
    EXPECT_EQ(OMIdCmp(ida.data(), idb.data(), 1), 0x40);
    // Once t1 and t2 are related, mode 1 turns from 0x40 to 0, while identity mode 4 still answers
    // 0x40 because the type names differ.
    ASSERT_EQ(OMAddParent(idb.data(), ida.data(), 0), kMgErrNone);
    EXPECT_EQ(OMIdCmp(ida.data(), idb.data(), 1), 0);
    EXPECT_EQ(OMIdCmp(ida.data(), idb.data(), 4), 0x40);
    // Kind 1: the class names alone decide (except in identity mode).
    Bytes idc = GenericId(kRefGenericTag, "Motor", "t3");
    OMRCGenClass* c = Define("t3");
    GenMgrDescValues kind1;
    kind1.hasInt[kGDGenericKind] = true;
    kind1.ints[kGDGenericKind] = 1;
    ASSERT_EQ(OMParse(c, mClassId.data(), kind1), kMgErrNone);
    // Type "other" is never defined, and "MOTOR" differs from "Motor" in case. The result is still
    // 0, as kind 1 ignores the type and class names compare without regard to case.
    EXPECT_EQ(OMIdCmp(idc.data(), GenericId(kRefGenericTag, "MOTOR", "other").data(), 1), 0);
    EXPECT_EQ(OMIdCmp(idc.data(), GenericId(kRefGenericTag, "Motor", "other").data(), 4), 0x40);
}

bool gCheckHolds = true;
// Takes its answer from a global because the hook is a bare function pointer and cannot carry
// state.
bool Check(OMRCGenClassMgr*) {
    return gCheckHolds;
}

// The type comparison asks the class's manager about two otherwise equal
// generic refnums: "different kinds" when the generic refnum manager's check
// on the manager fails.
TEST_F(OMGeneric, TypeComparisonAsksTheClassManager) {
    Define("t");
    Bytes a = RefTD(GenericId(kRefGenericTag, "Motor", "t"));
    Bytes b = RefTD(GenericId(kRefGenericTag, "MOTOR", "T"));
    EXPECT_EQ(CompareTD(AsTD(a), AsTD(b)), 0);
    gCheckHolds = false;
    OMSetGenMgrCheck(&Check);
    EXPECT_EQ(CompareTD(AsTD(a), AsTD(b)), 0x4000);
    // The fixture does not clear this hook, so leaving it set would reach later tests. Only an
    // EXPECT stands between setting and clearing, so a failure cannot skip this line.
    OMSetGenMgrCheck(nullptr);
    gCheckHolds = true;
    // A class not defined: nothing to ask.
    Bytes c = RefTD(GenericId(kRefGenericTag, "Motor", "u"));
    EXPECT_EQ(CompareTD(AsTD(c), AsTD(c)), 0);
}

// An event member: four head elements, then a C string and an I32.
Bytes EventCluster() {
    Bytes body;
    // The element count has to match what is appended below: four head I32s, one C string and one
    // I32 make 6.
    Put16(body, 6);
    for (int i = 0; i < 4; ++i) {
        Bytes e = I32TD();
        body.insert(body.end(), e.begin(), e.end());
    }
    Bytes cstr = TDBytesOf(kTDHandle34, {});
    body.insert(body.end(), cstr.begin(), cstr.end());
    Bytes i32 = I32TD();
    body.insert(body.end(), i32.begin(), i32.end());
    return TDBytesOf(kTDCluster, body);
}

struct Fired {
    int32 source = 0, type = 0, refnum = 0;
    // A copy of the descriptor's bytes, not a pointer, so the test can compare them after
    // OMEventFired has returned, whatever becomes of the descriptor.
    Bytes td;
};
Fired gFired;

int32 Dispatch(int32 source, int32 type, int32 refnum, const TD* td, void*) {
    gFired.source = source;
    gFired.type = type;
    gFired.refnum = refnum;
    gFired.td.assign(reinterpret_cast<const uChar*>(td), reinterpret_cast<const uChar*>(td) + TDSize(td));
    return 0;
}

TEST_F(OMGeneric, FiringEvents) {
    OMRCGenClass* cls = Define("Moved");
    ASSERT_NE(cls, nullptr);
    Bytes data = EventCluster();
    auto* member = new OMRCGenMember(PStrBuf("Moved"), 7, AsTD(data), nullptr);
    ASSERT_EQ(OMAddMember(cls, member), kMgErrNone);
    // The test gives up its own reference here. The member stays usable below because the class
    // holds another one.
    member->Release();
    EXPECT_EQ(member->Id(), 7 | kGenMemberFlag);

    // A Pascal string with length byte 5. The hex escape ends at "M" because that is no hex digit;
    // a name beginning with A to F would be swallowed by the escape.
    uChar clsName[] = "\x05Motor";
    uChar typName[] = "\x05Moved";
    uChar* pc = clsName;
    uChar* pt = typName;
    int32 payload = 1;
    void* dataPtr = &payload;
    qxtest::ReportCapture reports;
    // The member must be addressed by its full id, 7 with kGenMemberFlag, as Id() returns it. A
    // known member without a dispatcher gives 1, an unknown one -1.
    EXPECT_EQ(OMEventFired(9, &pc, &pt, 7 | kGenMemberFlag, &dataPtr), 1); // nobody registered
    EXPECT_EQ(OMEventFired(9, &pc, &pt, 8, &dataPtr), -1);                 // no such member

    OMSetGenEventDispatcher(&Dispatch);
    EXPECT_EQ(OMEventFired(9, &pc, &pt, 7 | kGenMemberFlag, &dataPtr), 0);
    EXPECT_EQ(gFired.source, kRefGenericTag);
    EXPECT_EQ(gFired.type, 7 | kGenMemberFlag);
    EXPECT_EQ(gFired.refnum, 9);
    // The library's elements, the C string become a long string.
    Bytes want;
    // Of the six elements the four head I32s are dropped, which leaves 2.
    Put16(want, 2);
    Bytes str = TDBytesOf(kTDString, {0xFF, 0xFF, 0xFF, 0xFF});
    want.insert(want.end(), str.begin(), str.end());
    Bytes i32 = I32TD();
    want.insert(want.end(), i32.begin(), i32.end());
    EXPECT_EQ(gFired.td, TDBytesOf(kTDCluster, want));

    // A member without event data cannot fire.
    auto* bare = new OMRCGenMember(PStrBuf("Bare"), 9, nullptr, nullptr);
    ASSERT_EQ(OMAddMember(cls, bare), kMgErrNone);
    bare->Release();
    // The dispatcher is still registered, so this error comes from the member's null event
    // descriptor and not from a lack of listeners.
    EXPECT_EQ(OMEventFired(9, &pc, &pt, 9 | kGenMemberFlag, &dataPtr), kMgErrMemFull);
}

} // namespace
