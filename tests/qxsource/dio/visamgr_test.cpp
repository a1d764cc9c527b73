// The VISA session manager against the fake VISA library
// (tests/support/fakes/visa.cpp) copied into a temporary target root and
// bound through the engine's loader: binding and its statuses, opening,
// numbered duplicates, attaching, looking sessions up both ways, closing and
// shutting down with sessions open.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mgsource/debug/dbgreportseams.h"
#include "mgsource/debug/dbgtools.h"
#include "mgsource/extcode/extcode.h"
#include "mgsource/memory/memory.h"
#include "mgsource/threads/thread.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "qxapi/cintfuncs.h"
#include "qxapi/memory.h"
#include "qxapi/timemgr.h"
#include "qxsource/dio/filerefnum.h"
#include "qxsource/dio/genericmgr.h"
#include "qxsource/dio/visamgr.h"
#include "qxsource/dio/visaprims.h"
#include "qxsource/server/cintseams.h"
#include "qxsource/server/refobj.h"
#include "tests/qxsource/server/om_test_util.h"
#include "tests/support/pascal_string.h"
#include "tests/support/seam_scope.h"
#include "tests/support/target_root.h"

namespace {

using namespace omtest;
using qxtest::PStrBuf;
using U32 = uInt32;

constexpr int32 kRsrcNotFound = int32(0xBFFF0011);

std::string NameOf(RefObj* o) {
    LStrHandle h = RefObjNameHandle(o);
    return h ? std::string(reinterpret_cast<const char*>((*h)->str), size_t((*h)->cnt)) : "<none>";
}

class VisaMgr : public ::testing::Test {
protected:
    void SetUp() override {
        pl::SetTargetRoot(mRoot.Dir().c_str());
        pl::ResetEnvironment();
        mSys = mRoot.Host("C/kq-rt/system/");
        std::filesystem::create_directories(mSys);
        std::filesystem::copy_file(QX_FAKE_INSTRMODEL, mSys + "qxinstr.dll");
        ASSERT_EQ(MemInit(), kMgErrNone);
        ExtCodeInit();
        (void)GetTickCount(); // the fake imports the engine's tick: keep it linked
        ASSERT_EQ(LoadExternalLib("qxinstr.dll", &mModel, nullptr), kMgErrNone);
        Call<void (*)()>(mModel, "QxInstr_Reset")();
        ASSERT_EQ(Call<int32 (*)(int32, int32, const char*)>(mModel, "QxInstr_Add")(0, 5, "QX,MODEL-7,0042,1.0"), 0);
        ASSERT_EQ(Call<int32 (*)(int32, int32, const char*)>(mModel, "QxInstr_Add")(1, 9, "QX,MODEL-9,0007,2.1"), 0);
        ASSERT_EQ(VisaMgrInit(), kMgErrNone);
    }
    void TearDown() override {
        EXPECT_EQ(VisaMgrUninit(), kMgErrNone);
        RefObjDisposeAll();
        if (mVisa) UnloadExternalLib(mVisa);
        if (mModel) UnloadExternalLib(mModel);
        EXPECT_EQ(ExtCodeLoadedCount(), 0);
        pl::ResetEnvironment();
        pl::SetTargetRoot(nullptr);
    }
    // Installs the fake (or its variant) and holds it, so that its switches
    // can be set before the manager binds it.
    void Install(const char* path = QX_FAKE_VISA) {
        std::filesystem::copy_file(path, mSys + "VISA32.DLL");
        ASSERT_EQ(LoadExternalLib("VISA32.DLL", &mVisa, nullptr), kMgErrNone);
        Call<void (*)()>(mVisa, "QxVisaFake_Reset")();
    }
    void Switch(const char* name, int32 value) {
        Call<void (*)(const char*, int32)>(mVisa, "QxVisaFake_SetSwitch")(name, value);
    }
    int32 FakeOpenSessions() { return Call<int32 (*)()>(mVisa, "QxVisaFake_OpenSessions")(); }
    template <typename Fn> Fn Call(pl::HMODULE lib, const char* name) {
        void* p = nullptr;
        EXPECT_EQ(LoadExternalFunc(name, lib, &p), kMgErrNone) << name;
        return reinterpret_cast<Fn>(p);
    }
    RefObj* Obj(const std::string& name, const Bytes& td) {
        RefObj* o = nullptr;
        EXPECT_EQ(RefObjFindOrCreate(PStrBuf(name), &o, AsTD(td)), kMgErrNone) << name;
        return o;
    }
    // Opens the resource as a primitive does: looked up with the lock flag.
    VisaSession* Open(RefObj* o) {
        VisaSession* rec = nullptr;
        RefObj* ref = o;
        EXPECT_EQ(VisaRefnumToSession(&ref, AsTD(mVisaTD), &rec, true), 0) << NameOf(o);
        return rec;
    }
    std::vector<RefObj*> AllOpen() {
        UHandle h = DSNewHandle(4);
        EXPECT_EQ(VGetAllOpenSessions(h), 0);
        auto* w = reinterpret_cast<int32*>(*h);
        std::vector<RefObj*> out;
        for (int32 i = 0; i < w[0]; ++i)
            out.push_back(reinterpret_cast<RefObj*>(uintptr_t(uInt32(w[1 + i]))));
        DSDisposeHandle(h);
        return out;
    }

    qxtest::TempTargetRoot mRoot;
    std::string mSys;
    pl::HMODULE mVisa = nullptr;
    pl::HMODULE mModel = nullptr;
    Bytes mVisaTD = RefTD(NameId(kRefVISA, "Instr"));
    Bytes mIviTD = RefTD(NameId(kRefIVI, "DMM"));
};

// Without the library every call answers 0xBFFF009E and nothing is kept, so
// the first call after the library appears binds it.
TEST_F(VisaMgr, AnAbsentLibraryIsTriedAgainOnEveryCall) {
    U32 rm = 1;
    EXPECT_EQ(VisaLoadLibrary(), kVisaErrLibrary);
    EXPECT_EQ(VisaGetDefaultRM(&rm), kVisaErrLibrary);
    EXPECT_EQ(rm, 0u);
    RefObj* o = Obj("GPIB0::5::INSTR", mVisaTD);
    RefObj* out = nullptr;
    EXPECT_EQ(VisaOpenSession(o, 0, 0, AsTD(mVisaTD), &out, 0), kVisaErrLibrary);
    EXPECT_EQ(VisaClose(o), kVisaErrLibrary);
    EXPECT_EQ(VisaDefaultRM(), 0u);

    Install();
    EXPECT_EQ(VisaGetDefaultRM(&rm), 0);
    EXPECT_NE(rm, 0u);
    EXPECT_EQ(rm, VisaDefaultRM());
    for (int32 i = 0; i < kVisaEntryCount; ++i)
        EXPECT_NE(VisaEntryTable()[i].proc, nullptr) << VisaEntryTable()[i].name;
}

// What viOpenDefaultRM answers becomes the binding's answer: "library not
// found" is 0xBFFF009E, the configuration warning is success.
TEST_F(VisaMgr, DefaultSessionStatusesMapAsTheBindingSays) {
    Install();
    struct Case {
        int32 status, answer;
        bool bound;
    } cases[] = {
        {0, 0, true},
        {kVisaWarnConfigNotLoaded, 0, true},
        {7, kVisaErrLibrary, false},
        {kRsrcNotFound, kRsrcNotFound, false},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(VisaMgrUninit(), kMgErrNone);
        ASSERT_EQ(VisaMgrInit(), kMgErrNone);
        Switch("defaultRMStatus", c.status);
        EXPECT_EQ(VisaLoadLibrary(), c.answer) << c.status;
        EXPECT_EQ(VisaDefaultRM() != 0, c.bound) << c.status;
    }
}

// A library without viFindNext: browsing says so with -2, and the call
// through the missing entry answers 15.
TEST_F(VisaMgr, MissingEntriesAnswer15) {
    Install(QX_FAKE_VISA_NOFINDNEXT);
    U32 rm = 0;
    EXPECT_EQ(VisaGetDefaultRM(&rm), -2);
    EXPECT_NE(rm, 0u);
    EXPECT_EQ(VisaEntryTable()[kViFindNext].proc, nullptr);
    char desc[256] = {};
    EXPECT_EQ(VisaCallFindNext(1, desc), kVisaMissingEntry);
    U32 list = 0, count = 0;
    EXPECT_EQ(VisaCallFindRsrc(rm, "?*INSTR", &list, &count, desc), 0);
    EXPECT_GT(count, 0u);
    EXPECT_EQ(VisaCallClose(list), 0);
}

// Without the asynchronous entries a started transfer runs synchronously,
// and says so.
TEST_F(VisaMgr, WithoutAsynchronousEntriesTransfersAreSynchronous) {
    Install(QX_FAKE_VISA_NOFINDNEXT);
    static std::vector<std::string> sReports;
    sReports.clear();
    static constexpr DbgReportSeams kKeep = {
        [](int32, const char*, int32, const char* message, void*) { sReports.emplace_back(message); }, nullptr};
    std::optional<qxtest::SeamScope<DbgReportSeams>> reports(std::in_place, gDbgReportSeams, &kKeep);
    RefObj* o = Obj("GPIB0::5::INSTR", mVisaTD);
    LStrHandle h = reinterpret_cast<LStrHandle>(DSNewHandle(4 + 6));
    (*h)->cnt = 6;
    std::memcpy((*h)->str, "*IDN?\n", 6);
    VisaIOControl ctl{0, 1, 0, 0};
    U32 n = 0;
    EXPECT_EQ(VisaWrite(&o, &h, &n, &ctl, AsTD(mVisaTD)), 0);
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(ctl.pending, 0);
    ctl = {0, 1, 0, 0};
    EXPECT_EQ(VisaRead(&o, &h, 100, &n, &ctl, AsTD(mVisaTD)), 0);
    EXPECT_EQ(ctl.pending, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>((*h)->str), size_t((*h)->cnt)), "QX,MODEL-7,0042,1.0\n");
    reports.reset();
    DSDisposeHandle(reinterpret_cast<UHandle>(h));
    int32 said = 0;
    for (const std::string& r : sReports)
        said += r == "VISA Read/Write operations will be synchronous.";
    EXPECT_EQ(said, 2);
}

// The lookup with the lock flag opens an unopened VISA refnum (it used to
// wait for itself: opening takes the refnum-object lock), records the GPIB
// board, and leaves the object's name as it was.
TEST_F(VisaMgr, LookupOpensWithTheLockFlagAndRecordsTheBoard) {
    Install();
    for (auto [name, board] : {std::pair<const char*, uInt32>{"GPIB0::5::INSTR", 0}, {"GPIB1::9::INSTR", 1}}) {
        RefObj* o = Obj(name, mVisaTD);
        VisaSession* rec = Open(o);
        ASSERT_NE(rec, nullptr);
        EXPECT_NE(rec->session, 0u);
        EXPECT_TRUE(rec->flags & kVisaFlagGpib) << name;
        EXPECT_EQ(rec->flags >> 24, board) << name;
        EXPECT_EQ(NameOf(o), name);
        EXPECT_EQ(RefObjNameLength(o), int32(std::strlen(name)));
        EXPECT_TRUE(VisaRefnumIsValid(o));
        EXPECT_TRUE(RefNumIsValid(uInt32(uintptr_t(o)), kRefKindVISA, 0));
        U32 vi = 0;
        EXPECT_EQ(VCookieToSesn(o, &vi), 0);
        EXPECT_EQ(vi, rec->session);
        RefObj* ref = o;
        EXPECT_EQ(TSCookieToSesn(&ref, &vi, AsTD(mVisaTD)), 0);
        EXPECT_EQ(vi, rec->session);
        // A second lookup answers the same record.
        EXPECT_EQ(Open(o), rec);
    }
    RefObj* pxi = Obj("PXI0::3::INSTR", mVisaTD);
    EXPECT_FALSE(Open(pxi)->flags & kVisaFlagGpib);
}

// Bad arguments and failed opens each give their code, and an IVI refnum is
// never opened by the lookup.
TEST_F(VisaMgr, LookupAndOpenRefuseBadArguments) {
    Install();
    VisaSession* rec = nullptr;
    RefObj* ref = nullptr;
    EXPECT_EQ(VisaRefnumToSession(nullptr, AsTD(mVisaTD), &rec, true), kVisaErrInvObject);
    EXPECT_EQ(VisaRefnumToSession(&ref, AsTD(mVisaTD), &rec, true), kVisaErrInvObject);
    RefObj stranger{};
    ref = &stranger;
    EXPECT_EQ(VisaRefnumToSession(&ref, AsTD(mVisaTD), &rec, true), kMgErrArg);
    RefObj* ivi = Obj("DMM1", mIviTD);
    ref = ivi;
    EXPECT_EQ(VisaRefnumToSession(&ref, AsTD(mIviTD), &rec, true), kMgErrArg);
    RefObj* unnamed = nullptr;
    ASSERT_EQ(RefObjFindOrCreate(PStrBuf(""), &unnamed, AsTD(mVisaTD)), kMgErrNone);
    RefObj* out = nullptr;
    EXPECT_EQ(VisaOpenSession(unnamed, 0, 0, AsTD(mVisaTD), &out, 0), kVisaErrRsrcName);
    EXPECT_EQ(VisaOpenSession(unnamed, 0, 0, AsTD(mVisaTD), nullptr, 0), kMgErrArg);
    RefObj* absent = Obj("GPIB0::30::INSTR", mVisaTD);
    ref = absent;
    EXPECT_EQ(VisaRefnumToSession(&ref, AsTD(mVisaTD), &rec, true), kRsrcNotFound);
    EXPECT_EQ(rec, nullptr);
    EXPECT_FALSE(VisaRefnumIsValid(absent));
    EXPECT_EQ(VisaClose(absent), 0); // nothing to close
    EXPECT_EQ(VisaDisposeSessionRec(absent), kVisaErrInvObject);
}

// Duplicates of an open resource are numbered " 1", " 2"; closing the first
// frees its number for the next one.
TEST_F(VisaMgr, DuplicatesAreNumberedAndANumberIsReused) {
    Install();
    RefObj* primary = Obj("GPIB0::5::INSTR", mVisaTD);
    ASSERT_NE(Open(primary), nullptr);
    RefObj* dup[3] = {};
    for (RefObj*& d : dup)
        ASSERT_EQ(VisaOpenSession(primary, 0, 0, AsTD(mVisaTD), &d, 1), 0);
    EXPECT_EQ(NameOf(dup[0]), "GPIB0::5::INSTR 1");
    EXPECT_EQ(NameOf(dup[1]), "GPIB0::5::INSTR 2");
    EXPECT_EQ(NameOf(dup[2]), "GPIB0::5::INSTR 3");
    EXPECT_EQ(dup[0]->next, primary);
    EXPECT_EQ(LockedCountGet(&primary->second), 3);
    EXPECT_EQ(AllOpen().size(), 4u);

    EXPECT_EQ(VisaClose(dup[0]), 0);
    EXPECT_EQ(LockedCountGet(&primary->second), 2);
    EXPECT_EQ(dup[0]->next, nullptr);
    EXPECT_EQ(AllOpen().size(), 3u);
    RefObj* again = nullptr;
    ASSERT_EQ(VisaOpenSession(primary, 0, 0, AsTD(mVisaTD), &again, 1), 0);
    EXPECT_EQ(again, dup[0]); // the object of that name, open again
    EXPECT_EQ(NameOf(again), "GPIB0::5::INSTR 1");

    // Without the duplicate flag the open object is the answer.
    RefObj* same = nullptr;
    EXPECT_EQ(VisaOpenSession(primary, 0, 0, AsTD(mVisaTD), &same, 0), 0);
    EXPECT_EQ(same, primary);
    const int32 before = FakeOpenSessions();
    for (RefObj* o : {primary, dup[0], dup[1], dup[2]})
        EXPECT_EQ(VisaClose(o), 0);
    EXPECT_EQ(FakeOpenSessions(), before - 4);
    EXPECT_TRUE(AllOpen().empty());
    EXPECT_FALSE(RefNumIsValid(uInt32(uintptr_t(primary)), kRefKindVISA, 0));
    EXPECT_EQ(primary->owned, nullptr);
}

// A session no refnum object holds gets a temporary object "temp N", N
// rising with every one; a held session answers its object.
TEST_F(VisaMgr, SessionsFindTheirObjectOrATemporaryOne) {
    Install();
    RefObj* o = Obj("GPIB0::5::INSTR", mVisaTD);
    VisaSession* rec = Open(o);
    ASSERT_NE(rec, nullptr);
    RefObj* found = nullptr;
    EXPECT_EQ(SesnToCookie(rec->session, AsTD(mVisaTD), &found), 0);
    EXPECT_EQ(found, o);

    using OpenFn = int32(QX_STDCALL*)(U32, const char*, U32, U32, U32*);
    auto viOpen = Call<OpenFn>(mVisa, "viOpen");
    U32 a = 0, b = 0;
    ASSERT_EQ(viOpen(VisaDefaultRM(), "GPIB1::9::INSTR", 0, 0, &a), 0);
    ASSERT_EQ(viOpen(VisaDefaultRM(), "GPIB1::9::INSTR", 0, 0, &b), 0);
    RefObj* ta = nullptr;
    RefObj* tb = nullptr;
    EXPECT_EQ(TSSesnToCookie(a, AsTD(mVisaTD), &ta), 0);
    EXPECT_EQ(SesnToCookie(b, AsTD(mVisaTD), &tb), 0);
    EXPECT_EQ(NameOf(ta), "temp 0");
    EXPECT_EQ(NameOf(tb), "temp 1");
    RefObj* again = nullptr;
    EXPECT_EQ(SesnToCookie(a, AsTD(mVisaTD), &again), 0);
    EXPECT_EQ(again, ta);
    U32 vi = 0;
    EXPECT_EQ(VCookieToSesn(tb, &vi), 0);
    EXPECT_EQ(vi, b);

    // Not a VISA or IVI refnum, or nowhere to answer.
    EXPECT_EQ(SesnToCookie(a, AsTD(I32TD()), &again), kMgErrArg);
    EXPECT_EQ(SesnToCookie(a, AsTD(mVisaTD), nullptr), kMgErrArg);
    EXPECT_EQ(VCookieToSesn(tb, nullptr), kMgErrArg);

    // An IVI object attached twice with one session stays one object.
    RefObj* ivi = nullptr;
    ASSERT_EQ(VisaAttachSessionBytes(reinterpret_cast<const uChar*>("DMM1"), 4, TDGetOMId(AsTD(mIviTD)), a, &ivi,
                                     AsTD(mIviTD)),
              0);
    RefObj* ivi2 = nullptr;
    EXPECT_EQ(VisaAttachSessionBytes(reinterpret_cast<const uChar*>("DMM1"), 4, TDGetOMId(AsTD(mIviTD)), a, &ivi2,
                                     AsTD(mIviTD)),
              0);
    EXPECT_EQ(ivi2, ivi);
    EXPECT_EQ(VisaSessionsChanged(0, kRefIVI), 1);
    EXPECT_EQ(VisaSessionsChanged(2, kRefIVI), 0);
}

// Generic refnums go to the generic session manager: a session held by an
// object of the descriptor's class answers it, another gets a temporary
// object; the way back answers the session.
TEST_F(VisaMgr, GenericSessionsConvertThroughTheGenericManager) {
    Install();
    TD* cam = GenRefnumTypeFromNames("QXCam", "Session");
    TD* scope = GenRefnumTypeFromNames("QXScope", "Session");
    ASSERT_NE(cam, nullptr);
    ASSERT_NE(scope, nullptr);
    RefObj* o = nullptr;
    ASSERT_EQ(SesnToCookie(77, cam, &o), 0);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(NameOf(o), "temp 0");
    EXPECT_EQ(o->kind, kRefObjGeneric);
    U32 s = 0;
    EXPECT_EQ(TSCookieToSesn(&o, &s, cam), 0);
    EXPECT_EQ(s, 77u);
    RefObj* again = nullptr;
    EXPECT_EQ(TSSesnToCookie(77, cam, &again), 0);
    EXPECT_EQ(again, o);
    RefObj* other = nullptr;
    EXPECT_EQ(SesnToCookie(77, scope, &other), 0); // another class: another object
    EXPECT_NE(other, o);
    EXPECT_EQ(NameOf(other), "temp 1");
    EXPECT_EQ(TSCookieToSesn(&o, nullptr, cam), kMgErrArg);
    DSDisposePtr(reinterpret_cast<UPtr>(cam));
    DSDisposePtr(reinterpret_cast<UPtr>(scope));
}

// Names and objects both ways, as outside libraries ask for them.
TEST_F(VisaMgr, NamesAndObjectsConvertBothWays) {
    Install();
    LStrHandle name = reinterpret_cast<LStrHandle>(DSNewHandle(4 + 15));
    (*name)->cnt = 15;
    std::memcpy((*name)->str, "GPIB0::5::INSTR", 15);
    RefObj* o = nullptr;
    EXPECT_EQ(TSNameToCookie(name, AsTD(mVisaTD), &o), 0);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(TSNameToCookie(nullptr, AsTD(mVisaTD), &o), 0);
    EXPECT_EQ(o, nullptr);
    EXPECT_EQ(TSNameToCookie(name, AsTD(mVisaTD), &o), 0);
    LStrHandle back = nullptr;
    EXPECT_EQ(TSCookieToName(&back, &o), 0);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>((*back)->str), size_t((*back)->cnt)), "GPIB0::5::INSTR");
    RefObj stranger{};
    RefObj* s = &stranger;
    EXPECT_EQ(TSCookieToName(&back, &s), kMgErrArg);
    EXPECT_EQ(TSCookieToName(nullptr, &o), kMgErrArg);
    DSDisposeHandle(reinterpret_cast<UHandle>(back));
    DSDisposeHandle(reinterpret_cast<UHandle>(name));
}

// External code reaches the conversions through the VI Server's function
// table (entries 52-55): the session managers' answers through the table the
// composition root installs (the test environment installs every seam
// step), 53 (absent) through the least table.
TEST_F(VisaMgr, ExternalCodeConvertsSessionsThroughTheFunctionTable) {
    void* const* t = GetCIntVIServerFuncs();
    auto toName = reinterpret_cast<int32 (*)(LStrHandle*, RefObj**)>(t[52]);
    auto toCookie = reinterpret_cast<int32 (*)(LStrHandle, const TD*, RefObj**)>(t[53]);
    auto sesnToCookie = reinterpret_cast<int32 (*)(U32, const TD*, RefObj**)>(t[54]);
    auto toSesn = reinterpret_cast<int32 (*)(RefObj**, U32*, const TD*)>(t[55]);
    const TD* td = AsTD(mVisaTD);

    Install();
    LStrHandle name = reinterpret_cast<LStrHandle>(DSNewHandle(4 + 15));
    (*name)->cnt = 15;
    std::memcpy((*name)->str, "GPIB0::5::INSTR", 15);
    RefObj* o = nullptr;
    LStrHandle back = nullptr;
    U32 vi = 0;
    {
        // Absent: every entry answers 53 and leaves its output alone.
        qxtest::SeamScope<CIntSessionSeams> absent(gCIntSessionSeams, nullptr);
        EXPECT_EQ(toCookie(name, td, &o), 53);
        EXPECT_EQ(o, nullptr);
        EXPECT_EQ(toName(&back, &o), 53);
        EXPECT_EQ(back, nullptr);
        EXPECT_EQ(sesnToCookie(7, td, &o), 53);
        EXPECT_EQ(o, nullptr);
        EXPECT_EQ(toSesn(&o, &vi, td), 53);
    }

    ASSERT_TRUE(gCIntSessionSeams.Installed());
    EXPECT_EQ(toCookie(name, td, &o), 0);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(toName(&back, &o), 0);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>((*back)->str), size_t((*back)->cnt)), "GPIB0::5::INSTR");
    // The opened session's value, and from it the same object again.
    VisaSession* rec = Open(o);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(toSesn(&o, &vi, td), 0);
    EXPECT_EQ(vi, rec->session);
    RefObj* found = nullptr;
    EXPECT_EQ(sesnToCookie(vi, td, &found), 0);
    EXPECT_EQ(found, o);
    // Bad arguments get the managers' own answers.
    RefObj stranger{};
    RefObj* s = &stranger;
    EXPECT_EQ(toName(&back, &s), kMgErrArg);
    EXPECT_EQ(toCookie(name, td, nullptr), kMgErrArg);
    DSDisposeHandle(reinterpret_cast<UHandle>(back));
    DSDisposeHandle(reinterpret_cast<UHandle>(name));
}

// Shutting down with sessions open, GPIB ones among them, closes every
// session and the default one, and frees every record once.
TEST_F(VisaMgr, ShutdownClosesEverySessionItFinds) {
    Install();
    RefObj* gpib = Obj("GPIB0::5::INSTR", mVisaTD);
    RefObj* pxi = Obj("PXI0::3::INSTR", mVisaTD);
    ASSERT_NE(Open(gpib), nullptr);
    ASSERT_NE(Open(pxi), nullptr);
    RefObj* dup = nullptr;
    ASSERT_EQ(VisaOpenSession(gpib, 0, 0, AsTD(mVisaTD), &dup, 1), 0);
    EXPECT_EQ(FakeOpenSessions(), 4);
    EXPECT_EQ(VisaMgrUninit(), kMgErrNone);
    EXPECT_EQ(FakeOpenSessions(), 0);
    EXPECT_EQ(gpib->session, nullptr);
    EXPECT_EQ(dup->session, nullptr);
    EXPECT_EQ(VisaDefaultRM(), 0u);
    EXPECT_EQ(VisaMgrInit(), kMgErrNone);
}

// A refnum object disposed with its session attached takes its record along.
TEST_F(VisaMgr, DisposedObjectsFreeTheirRecords) {
    Install();
    RefObj* o = Obj("GPIB0::5::INSTR", mVisaTD);
    ASSERT_NE(Open(o), nullptr);
    ThMutexLock hold(RefObjLock());
    EXPECT_EQ(RefObjDispose(o), kMgErrNone);
}

} // namespace
