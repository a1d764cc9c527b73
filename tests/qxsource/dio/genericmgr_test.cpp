// Tests of the generic refnum manager against fake session libraries (one
// per callback version, loaded through the engine's own loader by bare name
// along PATH): sessions registered, looked up, copied and closed; the saved
// form written and read back (golden bytes, classes defined from saved
// names, kept bytes, hostile forms, misbehaving libraries); and the
// image-acquisition registry with its attribute calls.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/extcode/extcode.h"
#include "mgsource/files/Endianizer.h"
#include "mgsource/files/InputBuf.h"
#include "mgsource/files/OutputBuf.h"
#include "mgsource/files/filemgr.h"
#include "mgsource/text/support.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "qxapi/memory.h"
#include "qxapi/strings.h"
#include "qxdata/objmgr.h"
#include "qxdata/omgeneric.h"
#include "qxsource/dio/filerefnum.h"
#include "qxsource/dio/genericmgr.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/flatstream.h"
#include "qxsource/typeddata/flatten.h"
#include "qxsource/typeddata/genrefnumseams.h"
#include "qxsource/typeddata/omid.h"
#include "qxsource/typeddata/qxvariant.h"
#include "qxsource/typeddata/refnumseams.h"
#include "qxsource/typeddata/tdstandard.h"
#include "qxsource/vi/appevent.h"
#include "tests/support/report_capture.h"
#include "tests/support/target_root.h"

namespace {

using Bytes = std::vector<uChar>;

// Holds one type descriptor for the length of a scope and disposes of it at the end, also when an
// assertion leaves the test early. A null pointer is allowed.
struct TdHold {
    TD* td;
    explicit TdHold(TD* t) : td(t) {}
    ~TdHold() {
        if (td) DSDisposePtr(reinterpret_cast<UPtr>(td));
    }
    const void* Id() const { return TDGetOMId(td); }
};

// A null handle reads as empty text, so this helper does not tell a missing string from an empty
// one.
std::string Text(LStrHandle h) {
    return h ? std::string(reinterpret_cast<const char*>((*h)->str), size_t(LStrLenH(h))) : std::string();
}

// Appends the high byte first, with shifts of 24, 16, 8 and 0. The cast to unsigned keeps a
// negative value's bit pattern.
void PutBe32(Bytes& b, int32 v) {
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(uChar(uInt32(v) >> s));
}
// The length goes in front and no terminator follows, so text with embedded zero bytes survives.
void PutCounted(Bytes& b, const std::string& s) {
    PutBe32(b, int32(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}
// Builds the expected saved form by hand, independently of the writer: library name, describe
// callback name, version, data block. With all three texts empty it is 16 bytes, the version at
// offset 8 and the data length at offset 12; the damaged forms below rely on these offsets.
Bytes Form(const std::string& lib, const std::string& describe, int32 version, const std::string& data) {
    Bytes b;
    PutCounted(b, lib);
    PutCounted(b, describe);
    PutBe32(b, version);
    PutCounted(b, data);
    return b;
}

template <class R, class... A> using FnPtr = R (*)(A...);

// Sets up a target root with both fake libraries on PATH, and the file and object managers the
// engine needs. The tests act through the engine and then ask the same libraries what they were
// called with.
class GenMgr : public ::testing::Test {
protected:
    void SetUp() override {
        pl::SetTargetRoot(mRoot.Dir().c_str());
        pl::ResetEnvironment();
        std::filesystem::create_directories(mRoot.Host("C/temp"));
        std::filesystem::create_directories(mRoot.Host("C/libs"));
        pl::SetEnvironmentVariableA("TMPDIR", "C:\\temp");
        pl::SetEnvironmentVariableA("PATH", "C:\\libs");
        // The copies lie in the only folder on PATH, which lets the loader find them by bare name.
        for (auto [src, name] : {std::pair{QX_FAKE_GENSESS_V1, "gensess1.dll"}, {QX_FAKE_GENSESS_V2, "gensess2.dll"}})
            std::filesystem::copy_file(src, mRoot.Host(std::string("C/libs/") + name),
                                       std::filesystem::copy_options::overwrite_existing);
        ASSERT_EQ(FMInit(), kMgErrNone);
        ExtCodeInit();
        ASSERT_EQ(OMInit(), kMgErrNone);
        // The load order matters: Lib() takes index 0 for version 1 and index 1 for version 2.
        for (const char* lib : {"gensess1.dll", "gensess2.dll"}) {
            pl::HMODULE h = nullptr;
            char err[256];
            ASSERT_EQ(LoadExternalLib(lib, &h, err), kMgErrNone) << lib;
            mLibs.push_back(h);
            // Clears the counters and modes an earlier test may have left in the library.
            Fn<void>(h, "GenFakeReset")();
        }
    }
    void TearDown() override {
        // Objects go first, since disposing of them can call close callbacks in the libraries. The
        // object manager and the image registry follow, and the libraries are unloaded only when
        // nothing can call into them.
        RefObjDisposeAll();
        OMUninit();
        VidraUninit();
        for (pl::HMODULE h : mLibs)
            UnloadExternalLib(h);
        pl::ResetEnvironment();
        pl::SetTargetRoot(nullptr);
    }
    // The cast is not checked against the library, so R and A must match the exported function
    // exactly, or the call reads and returns nonsense.
    template <class R, class... A> static FnPtr<R, A...> Fn(pl::HMODULE h, const char* name) {
        void* p = nullptr;
        EXPECT_EQ(LoadExternalFunc(name, h, &p), kMgErrNone) << name;
        return reinterpret_cast<R (*)(A...)>(p);
    }
    pl::HMODULE Lib(int32 version) { return mLibs[version == 1 ? 0 : 1]; }
    static const char* LibName(int32 version) { return version == 1 ? "gensess1.dll" : "gensess2.dll"; }
    // Reads one of the library's call counters. The tests use index 4 for copies, 5 for describe
    // calls and 6 for events. They count on while the library is loaded, so a test that is not the
    // first to cause calls compares a difference.
    int32 Calls(int32 version, int32 index) { return Fn<int32, int32>(Lib(version), "GenFakeCalls")(index); }
    // The mode changes how the fake's callbacks behave until it is set again; mode 0 is the normal
    // behaviour that the misbehaving cases return to.
    void SetMode(int32 version, int32 mode) { Fn<void, int32>(Lib(version), "GenFakeSetMode")(mode); }

    // A class with every callback, defined from its library and describe callback.
    TdHold FullClass(const char* cls, int32 version) {
        // Every class in these tests uses the type name "T", so the class name alone tells them
        // apart.
        TdHold td(GenRefnumTypeFromNames(cls, "T"));
        EXPECT_EQ(GenClassFromLibrary(td.Id(), LibName(version), "FakeDescribe", version), kMgErrNone);
        return td;
    }
    // Only the open and close callbacks are named here. A class first met through this call lacks
    // copy, flatten and the others, while one defined by FullClass beforehand has them.
    RefObj* Register(const char* name, int32 session, const char* cls, int32 version) {
        RefObj* ref = nullptr;
        EXPECT_EQ(UDRegisterSesn(name, session, cls, "T", &ref, -1, LibName(version), version, "FakeOpen", "FakeClose"),
                  kMgErrNone);
        return ref;
    }
    // Both passes of the writer; the counted size must match the bytes.
    Bytes Save(const TD* td, RefObj* obj, MgErr* writeErr = nullptr) {
        // The first pass, with false, only counts; the second writes. Owners of a larger flattened
        // block depend on both giving the same size.
        OutputBuf counter;
        QXDataWriter cw(&counter, TDCurrentVersion(), BigEndianizer());
        const int32 counted = GenRefnumSaveData(td, obj, false, &cw);
        EXPECT_EQ(counted, counter.GetSize());
        // The 64 spare bytes let a write pass that exceeds its count show up as a wrong size
        // instead of stopping at the end of the buffer.
        Bytes b(size_t(counted) + 64);
        StaticOutputBuf out(b.data(), int32(b.size()));
        QXDataWriter w(&out, TDCurrentVersion(), BigEndianizer());
        EXPECT_EQ(GenRefnumSaveData(td, obj, true, &w), counted);
        EXPECT_EQ(out.GetSize(), counted) << "both passes agree";
        if (writeErr) *writeErr = w.GetError();
        b.resize(size_t(out.GetSize()));
        return b;
    }
    // The result is the reader's error state, because the registering call itself returns nothing
    // that is looked at. Callers pass a null object to see whether a refused form left one behind.
    MgErr Load(const TD* td, const Bytes& form, RefObj** ref) {
        MemInputBuf in(form.data(), int32(form.size()));
        QXDataReader r(&in, TDCurrentVersion(), 0, BigEndianizer());
        GenRefnumRegisterData(td, ref, &r);
        return r.GetError();
    }
    // A fresh object manager and no refnum objects: a process that never saw the class.
    void Forget() {
        // Objects are disposed of while their classes still exist. The libraries stay loaded, so
        // their counters go on, and every RefObj pointer taken before this call is dead.
        RefObjDisposeAll();
        OMUninit();
        ASSERT_EQ(OMInit(), kMgErrNone);
    }

    qxtest::TempTargetRoot mRoot;
    std::vector<pl::HMODULE> mLibs;
    qxtest::ReportCapture mReports;
};

// Runs its tests once per callback version. The version 2 library cleans its arguments off the
// stack itself and version 1 leaves that to the caller, so the same steps exercise both ways of
// calling.
class GenMgrVersions : public GenMgr, public ::testing::WithParamInterface<int32> {};

// ---- Sessions ----------------------------------------------------------------------

TEST_P(GenMgrVersions, SessionsRegisterLookUpAndCloseThroughTheirVersionsConvention) {
    const int32 v = GetParam();
    RefObj* ref = Register("dev1", 77, "Fake", v);
    ASSERT_NE(ref, nullptr);
    // Preset to a value no session has, so a look-up that writes nothing is noticed.
    int32 session = -1;
    EXPECT_EQ(UDCookieToSesn(&ref, &session), kMgErrNone);
    EXPECT_EQ(session, 77);
    LStrHandle name = nullptr;
    ASSERT_EQ(UDCookieToName(&name, &ref), kMgErrNone);
    EXPECT_EQ(Text(name), "dev1");
    // The name was made for the caller, who disposes of it.
    DSDisposeHandle(reinterpret_cast<UHandle>(name));
    // The same name finds the same object.
    RefObj* again = Register("dev1", 78, "Fake", v);
    // Registering an existing name reuses its object and puts the new session in it, so the
    // look-up below answers 78 and no longer 77.
    EXPECT_EQ(again, ref);
    int32 found = 0;
    EXPECT_EQ(GenCookieToSession(ref, &session, &found), 0);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(session, 78);
    // Closing calls the library's close with the session, then releases it.
    EXPECT_EQ(GenRefnumCloseSession(ref), 0);
    EXPECT_EQ(Fn<int32>(Lib(v), "GenFakeLastClosed")(), 78);
    EXPECT_FALSE(GenRefnumIsValid(ref));
    // The callback took what its convention says off the stack: no report.
    for (const auto& r : mReports.Reports())
        EXPECT_LT(r.severity, 2) << r.message;
}

TEST_P(GenMgrVersions, CopyFillsANewNamelessObjectOutsideTheLockEvenWhenTheLibraryLooksUp) {
    const int32 v = GetParam();
    TdHold td = FullClass("Copier", v);
    RefObj* src = Register("src", 40, "Copier", v);
    // The copy callback asks the engine for the source's session: with the
    // refnum-object lock held this would never return.
    Fn<void, RefObj**>(Lib(v), "GenFakeSetLookup")(&src);
    SetMode(v, 4);
    RefObj* dst = nullptr;
    ASSERT_EQ(GenRefnumCopyData(td.td, &src, &dst), kMgErrNone);
    ASSERT_NE(dst, nullptr);
    EXPECT_NE(dst, src);
    // The callback saw the source's session 40 from inside the copy. The fake answers with the
    // source's number plus one, so the new object holds 41.
    EXPECT_EQ(Fn<int32>(Lib(v), "GenFakeLooked")(), 40);
    int32 session = 0, found = 0;
    GenCookieToSession(dst, &session, &found);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(session, 41);
    // A source without session closes and clears the destination.
    RefObj* none = nullptr;
    ASSERT_EQ(GenRefnumCopyData(td.td, &none, &dst), kMgErrNone);
    EXPECT_EQ(dst, nullptr);
    EXPECT_EQ(Fn<int32>(Lib(v), "GenFakeLastClosed")(), 41);
    // A null pointer in place of the source is an argument error, whereas a pointer to a null
    // refnum above was a valid request to clear.
    EXPECT_EQ(GenRefnumCopyData(td.td, nullptr, &dst), kMgErrArg);
}

INSTANTIATE_TEST_SUITE_P(CallbackVersions, GenMgrVersions, ::testing::Values(1, 2));

TEST_F(GenMgr, ACallbackOfTheOtherConventionIsReportedAndTheStackStaysSound) {
    // The callee-cleanup library declared as version 1.
    RefObj* ref = nullptr;
    ASSERT_EQ(UDRegisterSesn("x", 5, "Wrong", "T", &ref, -1, "gensess2.dll", 1, "FakeOpen", "FakeClose"), kMgErrNone);
    // The first round registers session 5 again on the same object, the next ones 6 and 7. Each
    // round makes exactly one close call with the wrong convention.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(UDRegisterSesn("x", 5 + i, "Wrong", "T", &ref, -1, "gensess2.dll", 1, "FakeOpen", "FakeClose"),
                  kMgErrNone);
        EXPECT_EQ(GenRefnumCloseSession(ref), 0);
    }
    // The last session is 5 + 2 = 7. That it arrived intact shows the argument was still passed
    // correctly although the clean-up did not match.
    EXPECT_EQ(Fn<int32>(Lib(2), "GenFakeLastClosed")(), 7);
    int mismatches = 0;
    for (const auto& r : mReports.Reports())
        if (r.message.find("took 4 bytes") != std::string::npos) ++mismatches;
    // One report per close: the callee took the single four-byte argument that the caller also
    // meant to remove. Registering alone calls nothing and adds no report.
    EXPECT_EQ(mismatches, 3);
}

TEST_F(GenMgr, ArgumentsAndLookUpsWithoutObjects) {
    RefObj* ref = nullptr;
    // Both start at 9 so that the zeros checked below must have been written by the calls.
    int32 session = 9, found = 9;
    // An empty class name, an empty type name and a missing place for the refnum are each refused,
    // in that order.
    EXPECT_EQ(UDRegisterSesn("a", 1, "", "T", &ref, -1, "gensess1.dll", 1, "", ""), kMgErrArg);
    EXPECT_EQ(UDRegisterSesn("a", 1, "C", "", &ref, -1, "gensess1.dll", 1, "", ""), kMgErrArg);
    EXPECT_EQ(UDRegisterSesn("a", 1, "C", "T", nullptr, -1, "gensess1.dll", 1, "", ""), kMgErrArg);
    // A null refnum is an ordinary "not found": result 0, session 0, found 0. Only the missing
    // place for the session in the later call gives result 1.
    EXPECT_EQ(GenCookieToSession(nullptr, &session, &found), 0);
    EXPECT_EQ(session, 0);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(GenCookieToSession(nullptr, nullptr, &found), 1);
    EXPECT_EQ(UDCookieToSesn(&ref, nullptr), kMgErrArg);
    session = 9;
    // The refnum may be missing and then reads as no session, but the place for the session may
    // not, as the call before shows.
    EXPECT_EQ(UDCookieToSesn(nullptr, &session), kMgErrNone);
    EXPECT_EQ(session, 0);
    // An address that is no registered object is never followed.
    RefObj* bogus = reinterpret_cast<RefObj*>(uintptr_t(0x10));
    session = 9;
    EXPECT_EQ(UDCookieToSesn(&bogus, &session), kMgErrNone);
    EXPECT_EQ(session, 0);
    EXPECT_EQ(GenCookieToSession(bogus, &session, &found), 0);
    EXPECT_EQ(found, 0);
}

TEST_F(GenMgr, UnregisteringANamelessSessionDisposesItsObject) {
    // The empty name makes the object nameless: nothing could look it up again once its session is
    // gone.
    RefObj* nameless = Register("", 3, "Fake", 1);
    RefObj* named = Register("keep", 4, "Fake", 1);
    ASSERT_EQ(RefObjListCount(false), 2);
    EXPECT_EQ(UDUnregisterSesn(&nameless), kMgErrNone);
    // The caller's refnum is cleared too, so it can't be used after the object is disposed of.
    EXPECT_EQ(nameless, nullptr);
    EXPECT_EQ(RefObjListCount(false), 1);
    EXPECT_EQ(UDUnregisterSesn(&named), kMgErrNone);
    EXPECT_EQ(RefObjListCount(false), 1); // a named object stays, without session
    // The named object is the only one left, at index 0. It is still registered but not valid,
    // because validity asks for a session.
    EXPECT_FALSE(GenRefnumIsValid(RefObjListGet(0, false)));
}

TEST_F(GenMgr, AttachReleaseAndOpen) {
    TdHold td = FullClass("Opener", 1);
    // Neither name, object nor out pointer: nothing.
    EXPECT_EQ(GenRefnumAttachSession(nullptr, 5, nullptr, nullptr, td.td, -1), kMgErrNone);
    // Without anywhere to put the session, the call succeeds and must not leave an unreachable
    // object.
    EXPECT_EQ(RefObjListCount(false), 0);
    RefObj* obj = nullptr;
    ASSERT_EQ(GenRefnumAttachSession(nullptr, 5, nullptr, &obj, td.td, -1), kMgErrNone);
    EXPECT_TRUE(GenRefnumIsValid(obj));
    EXPECT_EQ(GenRefnumReleaseSession(obj), kMgErrNone); // nameless: the object goes too
    EXPECT_EQ(RefObjListCount(false), 0);
    // Opening through the class's open callback attaches the session it answers.
    RefObj* opened = nullptr;
    ASSERT_EQ(GenRefnumOpenSession("Opener", "T", kRefGeneric, &opened, td.td), kMgErrNone);
    int32 session = 0, found = 0;
    GenCookieToSession(opened, &session, &found);
    EXPECT_EQ(found, 1);
    // The fake's open callback answers numbers above 1000, which no test registers by hand, so the
    // session can only have come from the callback.
    EXPECT_GT(session, 1000);
    // The class is looked up by the name given, not by the descriptor, which still belongs to
    // "Opener". The failure reports once and returns an argument error.
    EXPECT_EQ(GenRefnumOpenSession("Nobody", "T", kRefGeneric, &opened, td.td), kMgErrArg);
    EXPECT_EQ(mReports.Count("There is not enough information to open a session"), 1);
    EXPECT_EQ(GenRefnumOpenSession("Opener", "T", kRefGeneric, nullptr, td.td), kMgErrArg);
}

TEST_F(GenMgr, EventsGoToTheClassesEventCallback) {
    TdHold td = FullClass("Events", 2);
    RefObj* ref = Register("ev", 20, "Events", 2);
    int32 data = 0;
    // The fake records the session plus one when it is given data: 20 + 1 = 21.
    EXPECT_EQ(GenRefnumEventReg(&ref, td.Id(), &data), 0);
    EXPECT_EQ(Fn<int32>(Lib(2), "GenFakeLastEvent")(), 21);
    // This id is of the VISA kind, not a generic one. The call still answers 0, but it reports
    // that events don't apply.
    const uChar visa[] = {uChar(kRefVISA), 0, 1, 'V'};
    EXPECT_EQ(GenRefnumEventReg(&ref, visa, &data), 0);
    EXPECT_EQ(mReports.Count("Events are not valid for this refnum type", 2), 1);
}

// The object manager's generic hooks: a request about a generic refnum is
// the class's event unregistration (no session, the request's data), and the
// manager check holds while the description names a library; without the
// hooks the request is not supported and the check holds.
TEST_F(GenMgr, TheObjectManagersGenericHooksReachTheSessionManager) {
    // Two classes differ only in what matters here: "Hooked" names a library with callbacks, and
    // "Bare" is defined without a library.
    TdHold td = FullClass("Hooked", 2);
    TdHold bare(GenRefnumTypeFromNames("Bare", "T"));
    ASSERT_EQ(GenClassDefine(bare.Id(), nullptr, nullptr, nullptr, -1, 1), kMgErrNone);
    const void* rec[2] = {td.Id(), nullptr};
    int32 data = 0;
    // The cast yields null unless the class is run by the generic class manager, so the assertions
    // below must come before the Query calls.
    auto* hooked = dynamic_cast<OMRCGenClassMgr*>(OMClassMgrFromId(td.Id()));
    auto* nameless = dynamic_cast<OMRCGenClassMgr*>(OMClassMgrFromId(bare.Id()));
    ASSERT_NE(hooked, nullptr);
    ASSERT_NE(nameless, nullptr);
    // This is the state before the hooks are installed: the request is not supported, and Query
    // answers false even for the class without a library.
    EXPECT_EQ(OMGenRefnumQuery(rec, &data), kMgErrNotSupported);
    EXPECT_FALSE(nameless->Query(nullptr));
    // The destructor removes the hooks when the test ends, however it ends, so later tests start
    // without them.
    struct Hooks {
        Hooks() { GenMgrInstallOMHooks(); }
        ~Hooks() { GenMgrRemoveOMHooks(); }
    } hooks;
    // The counter is taken first so that exactly one new event call can be shown, and later that
    // the bare class adds none.
    const int32 before = Calls(2, 6);
    EXPECT_EQ(OMGenRefnumQuery(rec, &data), kMgErrNone);
    EXPECT_EQ(Calls(2, 6), before + 1);
    EXPECT_EQ(Fn<int32>(Lib(2), "GenFakeLastEvent")(), 1); // session 0, with data
    const void* bareRec[2] = {bare.Id(), nullptr};
    EXPECT_EQ(OMGenRefnumQuery(bareRec, nullptr), kMgErrNone); // no event callback: nothing called
    EXPECT_EQ(Calls(2, 6), before + 1);
    EXPECT_FALSE(hooked->Query(nullptr));
    // With the hooks in place the answer depends on the class: false for the one that names a
    // library, true for the one that does not.
    EXPECT_TRUE(nameless->Query(nullptr));
}

TEST_F(GenMgr, RefnumValidityFollowsTheSession) {
    RefObj* ref = Register("v", 8, "Valid", 1);
    // The refnum is the object's address as a 32-bit number. Four bytes further lies no registered
    // object, so that number is refused although it is close to a real one.
    const uInt32 refnum = uInt32(uintptr_t(ref));
    EXPECT_EQ(RefNumIsValid(refnum, kRefKindGenericDeepCopy, 0), 1);
    EXPECT_EQ(RefNumIsValid(refnum + 4, kRefKindGenericDeepCopy, 0), 0);
    GenRefnumCloseSession(ref);
    // The object has a name and outlives its session, but without a session its refnum no longer
    // counts as valid.
    EXPECT_EQ(RefNumIsValid(refnum, kRefKindGeneric, 0), 0);
}

TEST_F(GenMgr, MethodsAreAddedOnceToKnownClasses) {
    TdHold td = FullClass("Methods", 1);
    // Three ways to give an argument's type: a plain type code with a name, -1 with the second
    // field set, and a built-in type code. They must come out as a named I32, code 0x83 and a
    // string.
    const GenMethodElement elts[] = {{int32(kTDI32), 0, "count"}, {-1, 1, nullptr}, {kBTDString, 0, nullptr}};
    const int32 id = int32(0xC0000000u | 77);
    // A class nobody defined is not created by adding a method to it.
    EXPECT_EQ(GenClassAddMethod(kRefGeneric, "Nobody", "T", 3, elts, id), kMgErrOMNoClass);
    ASSERT_EQ(GenClassAddMethod(kRefGeneric, "Methods", "T", 3, elts, id), kMgErrNone);
    // The second call has the same id but only one argument. It succeeds without changing
    // anything, so the method read back below still has three.
    ASSERT_EQ(GenClassAddMethod(kRefGeneric, "Methods", "T", 1, elts, id), kMgErrNone);
    OMClass* cls = OMFindClass(td.Id());
    ASSERT_NE(cls, nullptr);
    EXPECT_EQ(cls->Members().NElts(), 1) << "an existing method is kept";
    // The member is found under the low part of the id, 77, combined with kGenMemberFlag.
    auto* m = dynamic_cast<OMRCGenMember*>(OMFindClassMember(cls, 77 | kGenMemberFlag));
    ASSERT_NE(m, nullptr);
    const TD* args = m->DataTD();
    ASSERT_EQ(TDCode(args), kTDCluster);
    ASSERT_EQ(TDEltCount(args), 3);
    EXPECT_EQ(TDCode(TDNthElt(args, 0)), kTDI32);
    EXPECT_TRUE(TDHasName(TDNthElt(args, 0)));
    EXPECT_EQ(TDCode(TDNthElt(args, 1)), 0x83);
    EXPECT_EQ(TDCode(TDNthElt(args, 2)), kTDString);
    // The code lies beyond the built-in types. The new id 78 makes sure the refusal isn't taken
    // for the case of an existing method, which would answer no error.
    const GenMethodElement bad[] = {{kBuiltinTDCount + 5, 0, nullptr}};
    EXPECT_EQ(GenClassAddMethod(kRefGeneric, "Methods", "T", 1, bad, 78), kMgErrArg);
}

TEST_F(GenMgr, TheWakeUpIsAnInternalEventOfSubKindFiveForTheApplicationWindow) {
    ASSERT_EQ(WEventQueueInit(1), kMgErrNone);
    PostUIWakeup();
    WEventRec got{};
    ASSERT_TRUE(WEventQueueGet(&got));
    // The record is packed: its fields are read by value.
    const int32 kind = got.kind, window = WWindowValue(got.window), subKind = got.data[0], p1 = got.data[1];
    EXPECT_EQ(kind, kAppEvInternal);
    EXPECT_EQ(window, kWAppWindow);
    EXPECT_EQ(subKind, 5);
    EXPECT_EQ(p1, 0);
    // One wake-up posts one event, so the queue is empty after the first is taken.
    EXPECT_FALSE(WEventQueueGet(&got));
    WEventQueueInit(0);
}

// ---- Saved form --------------------------------------------------------------------

TEST_F(GenMgr, SavedFormsWithoutSessionCarryTheNamesVersionAndAnEmptyBlock) {
    // This class was never defined, so there are no names to write. The form is still complete,
    // with version 1 and four zero lengths or fields in their places otherwise.
    TdHold unknown(GenRefnumTypeFromNames("Unknown", "T"));
    EXPECT_EQ(Save(unknown.td, nullptr), Form("", "", 1, ""));
    TdHold td = FullClass("Saver", 2);
    EXPECT_EQ(Save(td.td, nullptr), Form("gensess2.dll", "FakeDescribe", 2, ""));
    // An object without a session saves exactly like no object at all, so the reader cannot tell
    // the two apart.
    RefObj* bare = nullptr;
    ASSERT_EQ(RefObjFindOrCreate(nullptr, &bare, td.td), kMgErrNone);
    EXPECT_EQ(Save(td.td, bare), Form("gensess2.dll", "FakeDescribe", 2, ""));
}

TEST_P(GenMgrVersions, ASavedSessionIsReadBackWhereTheClassIsUnknown) {
    const int32 v = GetParam();
    TdHold td = FullClass("Roundtrip", v);
    RefObj* ref = Register("rt", 42, "Roundtrip", v);
    // The block "S:42" is what the library's flatten callback makes of session 42. The rest of the
    // form is what a reader needs to find that library again.
    const Bytes form = Save(td.td, ref);
    EXPECT_EQ(form, Form(LibName(v), "FakeDescribe", v, "S:42"));
    Forget();
    // Taken after Forget, because defining the class the first time already called describe.
    const int32 described = Calls(v, 5);
    RefObj* back = nullptr;
    ASSERT_EQ(Load(td.td, form, &back), kMgErrNone);
    EXPECT_EQ(Calls(v, 5) - described, 9) << "the describe callback is asked for names 0 to 8";
    int32 session = 0, found = 0;
    GenCookieToSession(back, &session, &found);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(session, 42);
    // The class now has every callback: saving again asks the library.
    EXPECT_EQ(Save(td.td, back), form);
    // A new session brings its own size, even to a writer that did not count first.
    RefObj* same = back;
    // Passing the existing object in the in-out argument attaches the session to it, although the
    // name is empty. The empty callback names leave the class's own callbacks in use, as the save
    // below shows.
    ASSERT_EQ(UDRegisterSesn("", 123456, "Roundtrip", "T", &same, -1, LibName(v), v, "", ""), kMgErrNone);
    ASSERT_EQ(same, back);
    // Only the write pass runs here. "S:123456" needs 8 bytes where "S:42" needed 4, so a size
    // remembered from the earlier session would cut the data. The whole form is 48 bytes and fits
    // in 128.
    Bytes b(128);
    StaticOutputBuf out(b.data(), int32(b.size()));
    QXDataWriter w(&out, TDCurrentVersion(), BigEndianizer());
    GenRefnumSaveData(td.td, back, true, &w);
    EXPECT_EQ(w.GetError(), kMgErrNone);
    b.resize(size_t(out.GetSize()));
    EXPECT_EQ(b, Form(LibName(v), "FakeDescribe", v, "S:123456"));
}

TEST_F(GenMgr, BytesNoLibraryCanTakeAreKeptAndWrittenBackUnchanged) {
    // A class whose library names neither flatten nor unflatten.
    RefObj* ref = Register("k", 1, "Keeper", 1);
    TdHold td(GenRefnumTypeFromNames("Keeper", "T"));
    // The explicit length 12 keeps the zero byte inside the text: 6 + 1 + 5.
    const Bytes form = Form("gensess1.dll", "", 1, std::string("opaque\0bytes", 12));
    RefObj* obj = nullptr;
    ASSERT_EQ(Load(td.td, form, &obj), kMgErrNone);
    EXPECT_NE(obj, ref);
    // The missing function is reported once but is no error for the reader, since the bytes are
    // stored with the new object instead.
    EXPECT_EQ(mReports.Count("Don't have a flatten function", 0), 1);
    EXPECT_EQ(Save(td.td, obj), form);
}

TEST_F(GenMgr, HostileSavedFormsGiveCodes) {
    TdHold td(GenRefnumTypeFromNames("Hostile", "T"));
    auto cut = [](Bytes b, size_t n) {
        b.resize(n);
        return b;
    };
    // Byte 3 is the low byte of the first length. Setting it to 0x7F turns 12 into 127, while the
    // whole form has only 40 bytes.
    Bytes longLib = Form("gensess1.dll", "FakeDescribe", 1, "");
    longLib[3] = 0x7F; // the name's length runs past the data
    Bytes negative = Form("", "", 1, "abc");
    // Offset 12 is the high byte of the data length, after two empty names and the version, so
    // 0xFF there makes the length negative.
    negative[12] = 0xFF; // the data's length reads negative
    // The damaged forms test the lengths: 18 bytes leave 2 of the 6 data bytes, and 9 leave one
    // byte of the version. The others are well formed but name something other than a plain
    // library file, such as a path, dots or the engine itself, and are refused as arguments.
    const struct {
        const char* what;
        Bytes form;
        MgErr err;
    } kCases[] = {
        {"name length past the data", longLib, kMgErrCorrupt},
        {"negative data length", negative, kMgErrCorrupt},
        {"data length past the data", cut(Form("", "", 1, "abcdef"), 18), kMgErrCorrupt},
        {"no version", cut(Form("", "", 1, ""), 9), kMgErrCorrupt},
        {"drive path as library", Form("C:\\libs\\gensess1.dll", "FakeDescribe", 1, "S:1"), kMgErrArg},
        {"relative path as library", Form("../gensess1.dll", "FakeDescribe", 1, "S:1"), kMgErrArg},
        {"folder in library", Form("libs/gensess1.dll", "FakeDescribe", 1, "S:1"), kMgErrArg},
        {"dots in library", Form("..", "FakeDescribe", 1, "S:1"), kMgErrArg},
        {"the engine as library", Form("qxengine.exe", "DSDisposePtr", 1, "S:1"), kMgErrArg},
        {"an engine alias as library", Form("KERNEL32.dll", "ExitProcess", 1, "S:1"), kMgErrArg},
    };
    for (const auto& c : kCases) {
        RefObj* obj = nullptr;
        const MgErr err = Load(td.td, c.form, &obj);
        // Running out of data may show as an end-of-file code or as a corrupt form. Both mean the
        // same here and are counted as one.
        EXPECT_EQ(err == kMgErrEOF ? kMgErrCorrupt : err, c.err) << c.what;
        EXPECT_EQ(obj, nullptr) << c.what;
        // All cases share one class name, so a class left behind by one refused form would also
        // spoil the cases after it.
        EXPECT_EQ(OMClassMgrFromId(td.Id()), nullptr) << c.what << ": no class from a refused form";
    }
}

TEST_F(GenMgr, AMisbehavingFlattenNeverEndsTheEngineAndBothPassesAgree) {
    // Session 12 flattens to "S:12", so the counting pass promises 4 bytes. When the write pass
    // then fails, four zeros fill that space and the sizes still agree. If the size call itself
    // fails, nothing was promised: the block is empty and the writer has no error. The refusing
    // library's own code, 9, reaches the writer.
    const struct {
        const char* what;
        int32 mode;
        MgErr writeErr; // the writer's error after the write pass
        const char* message;
        std::string data; // the block written
    } kCases[] = {
        {"lies about its length", 1, kMgErrGeneric,
         "An error occured in an external library while saving data. Quorvex can't continue", std::string(4, '\0')},
        {"faults", 2, kMgErrGeneric,
         "An exception was thrown while saving data in external library. Quorvex can't continue", std::string(4, '\0')},
        {"throws", 3, kMgErrGeneric,
         "An exception was thrown while saving data in external library. Quorvex can't continue", std::string(4, '\0')},
        {"refuses", 6, 9, "An error occured in an external library while saving data. Quorvex can't continue",
         std::string(4, '\0')},
        {"fails the size", 5, kMgErrNone,
         "An error occurred while saving data in an external library, data will not be saved", ""},
    };
    TdHold td = FullClass("Bad", 1);
    for (const auto& c : kCases) {
        mReports.Clear();
        RefObj* ref = Register("", 12, "Bad", 1);
        // The mode is set only after the session is registered, so the fault strikes during saving
        // and nowhere else.
        SetMode(1, c.mode);
        MgErr err = kMgErrNone;
        EXPECT_EQ(Save(td.td, ref, &err), Form("gensess1.dll", "FakeDescribe", 1, c.data)) << c.what;
        EXPECT_EQ(err, c.writeErr) << c.what;
        EXPECT_EQ(mReports.Count(c.message, 2), 1) << c.what;
        for (const auto& r : mReports.Reports())
            EXPECT_LT(r.severity, 3) << c.what << ": " << r.message;
        // Back to normal before the session is unregistered, so the clean-up does not run in the
        // faulty mode.
        SetMode(1, 0);
        UDUnregisterSesn(&ref);
    }
}

TEST_F(GenMgr, FlattenedDataCarriesTheSessionThroughTheSeam) {
    TdHold td = FullClass("Flat", 2);
    // The same class as a refnum that copies its session deeply (kind 26).
    Bytes deep(reinterpret_cast<const uChar*>(td.td), reinterpret_cast<const uChar*>(td.td) + TDSize(td.td));
    TDPutU16(deep.data() + 4, uInt16(kRefGenericDeepCopy));
    const TD* deepTD = reinterpret_cast<const TD*>(deep.data());
    RefObj* ref = Register("", 64, "Flat", 2);
    const QxGenRefnumFlatSeams* saved = gGenRefnumFlatSeams.Current();
    // The seams are global, so the former table is kept and put back at the end of the test.
    gGenRefnumFlatSeams.Install(GenMgrFlatSeamsTable());
    uChar datum[4];
    // The value being flattened is the four-byte refnum itself.
    std::memcpy(datum, &ref, 4);
    LStrHandle flat = nullptr;
    ASSERT_EQ(FlattenToLStr(&flat, deepTD, datum, 0), kMgErrNone);
    Bytes want(4, 0); // the refnum's (empty) name
    const Bytes form = Form("gensess2.dll", "FakeDescribe", 2, "S:64");
    // The saved form follows the name unchanged, without a length of its own around it.
    want.insert(want.end(), form.begin(), form.end());
    EXPECT_EQ(Bytes((*flat)->str, (*flat)->str + LStrLenH(flat)), want);
    // The original object and its class are gone after this, so the session found below can only
    // come from the flattened bytes.
    Forget();
    uChar back[4] = {};
    // A false result means success here.
    EXPECT_FALSE(UnflattenFromLStr(flat, deepTD, back, 0));
    RefObj* obj = nullptr;
    std::memcpy(&obj, back, 4);
    int32 session = 0, found = 0;
    GenCookieToSession(obj, &session, &found);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(session, 64);
    gGenRefnumFlatSeams.Restore(saved);
    DSDisposeHandle(reinterpret_cast<UHandle>(flat));
}

TEST_F(GenMgr, RefnumsOfAnUnknownClassReadFromFlattenedDataGoWithTheirOwner) {
    // A refnum of kind 28 (by reference) whose class no library defines,
    // flattened without a session and read back: reading registers a new
    // nameless record holding the saved bytes. The refnum's holder closes
    // it like any other; for a deep-copy refnum (kind 26) the value is that
    // holder, and freeing the value closes it.
    const Bytes stored = {0x00, 0x0C, 0x00, 0x70, 0x00, 0x1C, 0x02, 0x61, 0x62, 0x00, 0x01, 0x63};
    for (uInt16 kind : {uInt16(kRefGenericByRefFlatten), uInt16(kRefGenericDeepCopy)}) {
        SCOPED_TRACE(kind);
        Bytes td = stored;
        // In the stored descriptor the kind is a big-endian word at bytes 4 and 5, 0x001C being
        // 28. Both kinds fit in the low byte, so this must be changed before TDStandardize
        // converts the descriptor to native form.
        td[5] = uChar(kind);
        ASSERT_EQ(TDStandardize(reinterpret_cast<TD*>(td.data()), 0), kMgErrNone);
        const TD* t = reinterpret_cast<const TD*>(td.data());
        const int32 before = RefObjListCount(false);
        // Four zero bytes are a null refnum, so the flattened data holds no session.
        uChar none[4] = {};
        LStrHandle flat = nullptr;
        ASSERT_EQ(FlattenToLStr(&flat, t, none, 0), kMgErrNone);
        uChar back[4] = {};
        ASSERT_FALSE(UnflattenFromLStr(flat, t, back, 0));
        DSDisposeHandle(reinterpret_cast<UHandle>(flat));
        RefObj* obj = nullptr;
        std::memcpy(&obj, back, 4);
        ASSERT_NE(obj, nullptr);
        // Reading made exactly one object although the refnum was null when written. This is the
        // record that has to disappear again below.
        EXPECT_EQ(RefObjListCount(false), before + 1);
        if (kind == kRefGenericDeepCopy)
            DeflateValue(t, back);
        else
            GenRefnumCloseSession(obj);
        EXPECT_EQ(RefObjListCount(false), before) << "the record is gone with its session";
        // No library is known to close the session, which is reported once, yet the object is
        // still removed.
        EXPECT_EQ(mReports.Count("There is not enough information to close the session"), 1);
        // Cleared so that the second kind also counts its own report from zero.
        mReports.Clear();
    }
}

namespace seamtest {
// The first three entries are stand-alone stubs: a refnum has no name, and finding one by name
// gives a null refnum. The tests below don't depend on names.
int32 NameLen(const void*) {
    return 0;
}
MgErr Find(LStrHandle, void* refnum, const TD*) {
    std::memset(refnum, 0, 4);
    return kMgErrNone;
}
MgErr GetName(const void*, void*, int32) {
    return kMgErrNone;
}
// Only the name functions are stubs. Copying, disposing and converting between session and refnum
// use the real session manager.
constexpr QxRefnumSeams kTable = {
    &NameLen, &Find, &GetName, &GenMgrSeamCopyData, &GenMgrSeamDisposeData, &GenRefnumFromSession, &GenRefnumToSession};
} // namespace seamtest

TEST_F(GenMgr, CopiedAndDisposedDataCopyAndCloseTheSession) {
    TdHold td = FullClass("Deep", 1);
    Bytes deep(reinterpret_cast<const uChar*>(td.td), reinterpret_cast<const uChar*>(td.td) + TDSize(td.td));
    TDPutU16(deep.data() + 4, uInt16(kRefGenericDeepCopy));
    const TD* deepTD = reinterpret_cast<const TD*>(deep.data());
    const QxRefnumSeams* saved = gRefnumSeams.Current();
    gRefnumSeams.Install(&seamtest::kTable);
    // A session number becomes a refnum and back.
    uChar datum[4] = {};
    // Attaches session 300 to a new nameless object and puts its refnum in datum, which this test
    // owns until it is disposed of at the end.
    ASSERT_EQ(GenRefnumFromSession(300, datum, deepTD), kMgErrNone);
    uInt32 session = 0, second = 9;
    ASSERT_EQ(GenRefnumToSession(datum, &session, &second), kMgErrNone);
    EXPECT_EQ(session, 300u);
    // The second number is overwritten with 0, and a later call shows that it may also be left
    // out.
    EXPECT_EQ(second, 0u);
    // A variant holding it is copied deeply: the library's copy makes a second session.
    QxVariant* a = NewQxVariant();
    QxVariant* b = nullptr;
    // Each variant copies the value it is given, and the fake's copy adds one: 300 in datum, 301
    // in a, 302 in b. The numbers show which holder closes what.
    ASSERT_EQ(a->SetContents(datum, deepTD, false), kMgErrNone);
    ASSERT_EQ(QxVariantSetFromPtr(a, &b), kMgErrNone);
    EXPECT_EQ(Calls(1, 4), 2) << "once into a, once into b";
    uInt32 inB = 0;
    ASSERT_EQ(GenRefnumToSession(b->GetData(), &inB, nullptr), kMgErrNone);
    EXPECT_EQ(inB, 302u);
    // Disposing the data closes the session.
    QxVariantDestroy(b);
    EXPECT_EQ(Fn<int32>(Lib(1), "GenFakeLastClosed")(), 302);
    QxVariantDestroy(a);
    EXPECT_EQ(Fn<int32>(Lib(1), "GenFakeLastClosed")(), 301);
    // The variants never took over datum, so its session is closed separately.
    GenMgrSeamDisposeData(datum);
    EXPECT_EQ(Fn<int32>(Lib(1), "GenFakeLastClosed")(), 300);
    gRefnumSeams.Restore(saved);
}

// ---- Image acquisition ----------------------------------------------------------------

constexpr char kVidraDesc[] = "imaq\0gensess1.dll\0FakeVidraGet\0FakeVidraSet";

TEST_F(GenMgr, ImageAcquisitionSessionsGetCookiesOfTheirOwn) {
    // The name is counted: the first byte is its length, 3.
    const uChar name[] = {3, 'c', 'a', 'm'};
    MCCookie a = 0, b = 0;
    ASSERT_EQ(VidraRegisterNewSesn(name, 0, 11, &a), kMgErrNone);
    ASSERT_EQ(VidraRegisterNewSesn(name, 0, 12, &b), kMgErrNone);
    // Unlike the generic refnums above, the same name twice gives two separate sessions, each with
    // its own cookie.
    EXPECT_NE(a, b);
    int32 session = 0;
    ASSERT_EQ(VidraUnRegisterSesn(&a, &session), kMgErrNone);
    EXPECT_EQ(session, 11);
    EXPECT_EQ(VidraReturnIDs(&b, &session), kMgErrNone);
    EXPECT_EQ(session, 12);
    // Once unregistered, a cookie no longer finds anything, even while another session of the same
    // name lives.
    EXPECT_EQ(VidraReturnIDs(&a, &session), kMgErrArg) << "a dead cookie";
    EXPECT_EQ(VidraUnRegisterSesn(&a, &session), kMgErrArg);
    EXPECT_EQ(VidraUnRegisterSesn(nullptr, &session), kMgErrArg);
    // Session 0 can't be registered, and neither can a session without a place for its cookie.
    EXPECT_EQ(VidraRegisterNewSesn(name, 0, 0, &a), kMgErrArg);
    EXPECT_EQ(VidraRegisterNewSesn(name, 0, 5, nullptr), kMgErrArg);
    MCCookie zero = 0;
    session = 77;
    EXPECT_EQ(VidraReturnIDs(&zero, &session), kMgErrNone);
    // A zero cookie is no error, but it leaves the caller's number as it was, so 77 remains.
    EXPECT_EQ(session, 77);
}

// While the library closes a session (GenRefnumCloseSession: a VI's
// close, its close-on-stop clean-up, the disposal of refnum data), another
// clump closes the same refnum, or attaches a new session to it: the first
// session is closed once, and the new one stays with the refnum, open,
// until it is closed in its turn.
TEST_F(GenMgr, AConcurrentCloseOrAttachMeetsASessionBeingClosed) {
    for (int32 version : {1, 2}) {
        SCOPED_TRACE(version);
        auto hold = Fn<void>(Lib(version), "GenFakeHoldClose");
        auto waitHeld = Fn<int32, int32>(Lib(version), "GenFakeWaitHeld");
        auto release = Fn<void>(Lib(version), "GenFakeReleaseClose");
        auto closed = Fn<int32, int32>(Lib(version), "GenFakeClosedCount");
        // Each version has a class of its own, so each stays tied to its own library.
        const char* cls = version == 1 ? "RaceOne" : "RaceTwo";
        for (bool attach : {false, true}) {
            SCOPED_TRACE(attach ? "attach" : "close");
            // The numbers differ between the two rounds of one library, because its count of
            // closes is kept per session number.
            const int32 first = attach ? 602 : 601, second = 603;
            RefObj* ref = Register(attach ? "dev-a" : "dev-c", first, cls, version);
            ASSERT_NE(ref, nullptr);
            // From here on the close callback waits inside the library until it is released, which
            // fixes the moment at which the second caller comes in.
            hold();
            int32 status = -1;
            // The thread writes status by reference, so it is read only after the join.
            std::thread closer([&] { status = GenRefnumCloseSession(ref); });
            // The wait is bounded. If the callback is never reached, the second caller is skipped
            // but the thread is still released and joined.
            const bool held = waitHeld(5000) == 1;
            EXPECT_TRUE(held);
            if (held && attach) {
                EXPECT_EQ(Register("dev-a", second, cls, version), ref);
            } else if (held) {
                // The second close finds the session already being closed. It must return at once
                // without another call to the library, or it would wait there as well.
                EXPECT_EQ(GenRefnumCloseSession(ref), 0);
            }
            // The release has to come before the join, or the closing thread would never finish.
            release();
            closer.join();
            EXPECT_EQ(status, 0);
            // Exactly one close reached the library for the first session, whoever asked for it.
            EXPECT_EQ(closed(first), 1);
            int32 session = -1;
            EXPECT_EQ(UDCookieToSesn(&ref, &session), kMgErrNone);
            if (!attach) {
                EXPECT_EQ(session, 0);
                continue;
            }
            // The closing thread finished after the new session was attached. It must clear only
            // the session it closed, so 603 is still there.
            EXPECT_EQ(session, second);
            EXPECT_TRUE(GenRefnumIsValid(ref));
            EXPECT_EQ(closed(second), 0);
            EXPECT_EQ(GenRefnumCloseSession(ref), 0);
            EXPECT_EQ(closed(second), 1);
        }
    }
}

TEST_F(GenMgr, ImageAcquisitionRegistryIsMadeOnceFromManyThreads) {
    constexpr int kThreads = 4, kEach = 25;
    // Each thread adds only to its own list, so the test needs no lock, and a failed registration
    // shows later as a short list.
    std::vector<std::vector<MCCookie>> got(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            // The threads wait for each other so that their first registrations meet while no
            // registry exists yet. The limit on the loop keeps the test from hanging if one thread
            // doesn't start.
            for (int spin = 0; ready.load() < kThreads && spin < 10000000; ++spin) {
            }
            for (int i = 0; i < kEach; ++i) {
                MCCookie c = 0;
                // The numbers are unique across the threads and never 0, which would be refused:
                // thread 3 ends with 300 + 24 + 1 = 325.
                if (VidraRegisterNewSesn(nullptr, 0, 100 * t + i + 1, &c) == kMgErrNone) got[size_t(t)].push_back(c);
            }
        });
    for (auto& th : threads)
        th.join();
    std::set<MCCookie> all;
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(got[size_t(t)].size(), size_t(kEach));
        for (int i = 0; i < kEach; ++i) {
            int32 session = 0;
            MCCookie c = got[size_t(t)][size_t(i)];
            // Every cookie must lead back to the session it was given for. Two registries made at
            // once would lose some or mix them up.
            ASSERT_EQ(VidraReturnIDs(&c, &session), kMgErrNone);
            EXPECT_EQ(session, 100 * t + i + 1);
            all.insert(c);
        }
    }
    // The set drops duplicates, so 100 entries mean that no cookie was given out twice.
    EXPECT_EQ(all.size(), size_t(kThreads * kEach));
}

TEST_F(GenMgr, AttributesGoThroughTheLibraryByTypeCode) {
    MCCookie c = 0;
    ASSERT_EQ(VidraRegisterNewSesn(nullptr, 0, 5, &c), kMgErrNone);
    // The description is several texts in a row, each ended by a zero byte: a kind, the library,
    // its get function and its set function. Only the start is passed, without a length.
    const char* desc = kVidraDesc;
    uChar flag = 7;
    // The last argument is the type code that decides how the value is passed and stored: here 33
    // for a Boolean, 10 for a double, 3 for an I32 and 28 for a string.
    EXPECT_EQ(VidraGetAttribute(c, desc, 1, &flag, 33), kMgErrNone);
    // The flag starts at 7, so both this 1 and the 0 after the next call were really written.
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(VidraGetAttribute(c, desc, 2, &flag, 33), kMgErrNone);
    EXPECT_EQ(flag, 0) << "true only for exactly 1";
    double d = 0;
    EXPECT_EQ(VidraGetAttribute(c, desc, 3, &d, 10), kMgErrNone);
    EXPECT_EQ(d, 2.5);
    auto lastAttr = Fn<int32>(Lib(1), "FakeVidraLastAttr");
    auto lastValue = Fn<uInt32>(Lib(1), "FakeVidraLastValue");
    d = 4.25;
    ASSERT_EQ(VidraSetAttribute(c, desc, 10, &d, 10), kMgErrNone);
    // A double takes twice the space of the other values, so it is checked through its own
    // function.
    EXPECT_EQ(Fn<double>(Lib(1), "FakeVidraLastDouble")(), 4.25);
    // Only the byte 1 is passed on as true. A 2 becomes 0, the same rule as when reading.
    const struct {
        uChar byte;
        uInt32 passed;
    } kBools[] = {{1, 1}, {2, 0}, {0, 0}};
    for (const auto& b : kBools) {
        uChar v = b.byte;
        ASSERT_EQ(VidraSetAttribute(c, desc, 33, &v, 33), kMgErrNone);
        EXPECT_EQ(lastValue(), b.passed) << int(b.byte);
    }
    int32 i32 = -9;
    ASSERT_EQ(VidraSetAttribute(c, desc, 3, &i32, 3), kMgErrNone);
    EXPECT_EQ(lastAttr(), 3);
    // The library stores the raw 32 bits as unsigned, and converting them back gives -9.
    EXPECT_EQ(int32(lastValue()), -9);
    LStrHandle empty = nullptr;
    ASSERT_EQ(VidraSetAttribute(c, desc, 28, &empty, 28), kMgErrNone);
    // Attribute 3 is still the last one the library saw, from the I32 call before, so attribute 28
    // never reached it.
    EXPECT_EQ(lastAttr(), 3) << "nothing is called for an empty string";
    LStrHandle s = nullptr;
    ASSERT_EQ(LStrFromPtr(&s, 3, "abc"), kMgErrNone);
    ASSERT_EQ(VidraSetAttribute(c, desc, 28, &s, 28), kMgErrNone);
    // The library receives plain zero-terminated text, not the counted string handle.
    EXPECT_STREQ(Fn<const char*>(Lib(1), "FakeVidraLastText")(), "abc");
    DSDisposeHandle(reinterpret_cast<UHandle>(s));
    // No session was registered under the next cookie, so the call is refused.
    EXPECT_EQ(VidraGetAttribute(c + 1, desc, 1, &flag, 33), kMgErrArg);
}

} // namespace
