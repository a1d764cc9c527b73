// IVI attributes against the fake IVI libraries (tests/support/fakes/ivi.cpp)
// copied into a temporary target root and bound through the engine's
// loader: which binding a description makes, reading and writing the four
// value types through both bindings, the two-call string protocol, the
// driver's texts in error clusters, and switching between the class and the
// specific driver's session.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/extcode/extcode.h"
#include "mgsource/memory/memory.h"
#include "platform/drives.h"
#include "platform/environ.h"
#include "qxapi/memory.h"
#include "qxdata/objmgr.h"
#include "qxsource/dio/ivi.h"
#include "qxsource/dio/iviseams.h"
#include "qxsource/dio/visamgr.h"
#include "qxsource/exec/primsupport.h"
#include "qxsource/server/refobj.h"
#include "qxsource/typeddata/omid.h"
#include "tests/qxsource/server/om_test_util.h"
#include "tests/support/pascal_string.h"
#include "tests/support/seam_scope.h"
#include "tests/support/target_root.h"

// The memory checker's call that empties its quarantine of freed blocks
// (absent without the checker).
extern "C" __attribute__((weak)) void __sanitizer_purge_allocator();

namespace {

using namespace omtest;
using qxtest::PStrBuf;

constexpr int32 kErrAttr = int32(0xBFFA0012);
constexpr uInt32 kSession = 7;

// Driver descriptions: consecutive NUL-terminated strings.
std::string Description(std::initializer_list<const char*> parts) {
    std::string d;
    for (const char* p : parts) {
        d += p;
        d += '\0';
    }
    return d;
}
const std::string kDriver = Description({"qxscope", "qxscope.dll"});
const std::string kEngine = Description({"qxscope", "ivi.dll", "QxIviGetAttribute", "QxIviSetAttribute"});

LStrHandle NewLStr(const std::string& s) {
    auto h = reinterpret_cast<LStrHandle>(DSNewHandle(int32(sizeof(int32) + s.size())));
    (*h)->cnt = int32(s.size());
    if (!s.empty()) std::memcpy((*h)->str, s.data(), s.size());
    return h;
}
std::string Text(LStrHandle h) {
    return h ? std::string(reinterpret_cast<const char*>((*h)->str), size_t((*h)->cnt)) : "<null>";
}

// An error cluster {uint8 status; int32 code; LStrHandle source}, packed.
struct Cluster {
    uChar bytes[12] = {};
    ~Cluster() {
        if (LStrHandle h = Source()) DSDisposeHandle(reinterpret_cast<UHandle>(h));
    }
    bool Status() const { return bytes[0] != 0; }
    int32 Code() const {
        int32 c;
        std::memcpy(&c, bytes + 1, 4);
        return c;
    }
    LStrHandle Source() const {
        LStrHandle h;
        std::memcpy(&h, bytes + 5, sizeof h);
        return h;
    }
    std::string SourceText() const { return Source() ? Text(Source()) : ""; }
};

// The source a node name with its argument number gives (the node's name
// comes from the application's resources).
std::string NodeSource(int32 item) {
    Cluster c;
    SetErrorClusterWithNodeName(c.bytes, 1, 1, kIviNodeName, item + 1, nullptr);
    return c.SourceText();
}

// The class describer of the tests: the class name of the identifier and a
// library named after it ("nospec": the prefix "qxscope" in "nospec.dll").
bool DescribeByName(const TD* td, std::string* name, std::string* path) {
    const void* id = td ? TDGetOMId(td) : nullptr;
    if (!id || !IsIVIOMId(id)) return false;
    ConstPStr cls = OMIdPStrClass(id);
    *name = std::string(reinterpret_cast<const char*>(cls + 1), size_t(cls[0]));
    if (*name == "absent") return false;
    *path = *name + ".dll";
    if (*name == "nospec") *name = "qxscope"; // the driver's prefix in another library
    return true;
}

class Ivi : public ::testing::Test {
protected:
    void SetUp() override {
        pl::SetTargetRoot(mRoot.Dir().c_str());
        pl::ResetEnvironment();
        mSys = mRoot.Host("C/kq-rt/system/");
        std::filesystem::create_directories(mSys);
        ASSERT_EQ(MemInit(), kMgErrNone);
        ExtCodeInit();
        ASSERT_EQ(VisaMgrInit(), kMgErrNone);
        mDescriber.Use({&DescribeByName});
    }
    void TearDown() override {
        mDescriber.Restore();
        EXPECT_EQ(VisaMgrUninit(), kMgErrNone);
        RefObjDisposeAll();
        IviUnloadDrivers();
        if (mFake) UnloadExternalLib(mFake);
        EXPECT_EQ(ExtCodeLoadedCount(), 0);
        pl::ResetEnvironment();
        pl::SetTargetRoot(nullptr);
    }
    // Installs a fake under a name and holds it for its switches.
    void Install(const char* fake, const char* name) {
        std::filesystem::copy_file(fake, mSys + name);
        if (mFake) return;
        ASSERT_EQ(LoadExternalLib(name, &mFake, nullptr), kMgErrNone);
        Fake<void (*)()>("QxIviFake_Reset")();
    }
    template <typename Fn> Fn Fake(const char* name) {
        void* p = nullptr;
        EXPECT_EQ(LoadExternalFunc(name, mFake, &p), kMgErrNone) << name;
        return reinterpret_cast<Fn>(p);
    }
    void Switch(const char* name, int32 value) {
        Fake<void (*)(const char*, int32)>("QxIviFake_SetSwitch")(name, value);
    }
    int32 FakeGet(const char* what) { return Fake<int32 (*)(const char*)>("QxIviFake_Get")(what); }
    // An IVI refnum with an attached session.
    RefObj* Refnum(const std::string& name = "scope1", uInt32 session = kSession) {
        RefObj* out = nullptr;
        EXPECT_EQ(VisaAttachSessionBytes(reinterpret_cast<const uChar*>(name.data()), int32(name.size()), nullptr,
                                         session, &out, AsTD(mIviTD)),
                  0);
        return out;
    }
    static VisaSession* Rec(RefObj* o) { return static_cast<VisaSession*>(o->session); }

    qxtest::TempTargetRoot mRoot;
    std::string mSys;
    pl::HMODULE mFake = nullptr;
    qxtest::SeamOverride<IviClassSeams> mDescriber{gIviClassSeams};
    Bytes mIviTD = RefTD(NameId(kRefIVI, "qxscope"));
};

// ---- Binding ----------------------------------------------------------------------------

// The library name decides the binding: "ivi.dll" exactly is the engine,
// any other spelling a driver; the error entries have two forms; the
// specific-driver entry is optional; every required entry must resolve.
TEST_F(Ivi, DescriptionsMakeTheirBinding) {
    Install(QX_FAKE_IVIENGINE, "ivi.dll");
    std::filesystem::copy_file(QX_FAKE_IVIDRV, mSys + "qxscope.dll");
    std::filesystem::copy_file(QX_FAKE_IVIDRV_ERRINFO, mSys + "errinfo.dll");
    std::filesystem::copy_file(QX_FAKE_IVIDRV_NOSPECIFIC, mSys + "nospec.dll");
    struct Case {
        std::string description;
        bool bound, engine = false, errorQuery = false, specific = false;
    } cases[] = {
        {kEngine, true, true, false, false},
        // The engine's file under another spelling (file names ignore case):
        // a driver binding, which finds no driver entries there.
        {Description({"qxscope", "IVI.DLL", "QxIviGetAttribute", "QxIviSetAttribute"}), false},
        {kDriver, true, false, true, true},
        {Description({"qxscope", "errinfo.dll"}), true, false, false, true},
        {Description({"qxscope", "nospec.dll"}), true, false, true, false},
        {Description({"other", "qxscope.dll"}), false},                                 // no such entries
        {Description({"qxscope", "ivi.dll", "QxIviGetAttribute", "NoSuchSet"}), false}, // engine entry missing
        {Description({"qxscope", "absent.dll"}), false},                                // no library
        {Description({std::string(240, 'p').c_str(), "qxscope.dll"}), false},           // name too long
    };
    int32 n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        RefObj* o = Refnum("scope" + std::to_string(n++));
        ASSERT_NE(o, nullptr);
        const int32 status = IviBindDriver(c.description.c_str(), Rec(o));
        EXPECT_EQ(status == 0, c.bound) << status;
        auto* b = static_cast<IviBinding*>(Rec(o)->iviBinding);
        EXPECT_EQ(b != nullptr, c.bound);
        if (!b) continue;
        EXPECT_EQ(b->engine, c.engine ? 1 : 0);
        EXPECT_EQ(Rec(o)->iviGet != nullptr, c.engine);
        EXPECT_EQ(Rec(o)->iviClearError != nullptr, c.engine);
        EXPECT_EQ(b->getInt32 != nullptr, !c.engine);
        if (c.engine) continue;
        EXPECT_EQ(Rec(o)->iviErrorQuery != nullptr, c.errorQuery);
        EXPECT_EQ(Rec(o)->iviErrorInfo != nullptr, !c.errorQuery);
        EXPECT_EQ(Rec(o)->iviErrorMessage != nullptr, !c.errorQuery);
        EXPECT_EQ(b->specificDriver != nullptr, c.specific);
    }
    // The prefix and suffix that fit 256 bytes bind no more: refused with 1.
    RefObj* o = Refnum("long");
    EXPECT_EQ(IviBindDriver(Description({std::string(240, 'p').c_str(), "qxscope.dll"}).c_str(), Rec(o)), 1);
}

// A driver library that happens to be named "IVI.DLL" binds as a driver.
TEST_F(Ivi, TheEngineNameInCapitalsIsADriver) {
    Install(QX_FAKE_IVIDRV, "IVI.DLL");
    RefObj* o = Refnum();
    ASSERT_EQ(
        IviBindDriver(Description({"qxscope", "IVI.DLL", "QxIviGetAttribute", "QxIviSetAttribute"}).c_str(), Rec(o)),
        0);
    auto* b = static_cast<IviBinding*>(Rec(o)->iviBinding);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->engine, 0);
    EXPECT_NE(b->setInt32, nullptr);
    EXPECT_EQ(Rec(o)->iviSet, nullptr);
}

// Threads reaching an unbound record together bind it once.
TEST_F(Ivi, ConcurrentFirstCallsBindOnce) {
    Install(QX_FAKE_IVIDRV, "qxscope.dll");
    RefObj* o = Refnum();
    std::atomic<int32> failures{0};
    std::vector<std::thread> threads;
    for (int32 t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            int32 v = t;
            if (IVISetAttribute(o, nullptr, kDriver.c_str(), 4001 + t, &v, kIviTypeInt32, nullptr, 0, nullptr, 0))
                ++failures;
        });
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(IviLoadedDriverCount(), 1);
}

// ---- Values -----------------------------------------------------------------------------

// The four value types written and read back through each binding. The
// engine fake knows an attribute's type from its number (10xx Real64, 20xx
// strings, 30xx Booleans, others Int32).
TEST_F(Ivi, FourTypesRoundTripInBothBindings) {
    for (const std::string* description : {&kDriver, &kEngine}) {
        const bool engine = description == &kEngine;
        SCOPED_TRACE(engine ? "engine" : "driver");
        if (engine)
            Install(QX_FAKE_IVIENGINE, "ivi.dll");
        else
            Install(QX_FAKE_IVIDRV, "qxscope.dll");
        RefObj* o = Refnum(engine ? "e" : "d");
        LStrHandle ch = NewLStr("CH1");
        const char* d = description->c_str();
        int32 i = 42;
        double r = 0.125;
        uInt8 b = 7; // any non-zero byte is true
        LStrHandle s = NewLStr("QX scope");
        EXPECT_EQ(IVISetAttribute(o, ch, d, 4001, &i, kIviTypeInt32, nullptr, 0, nullptr, 0), 0);
        EXPECT_EQ(IVISetAttribute(o, ch, d, 1001, &r, kIviTypeReal64, nullptr, 0, nullptr, 0), 0);
        EXPECT_EQ(IVISetAttribute(o, ch, d, 3001, &b, kIviTypeBoolean, nullptr, 0, nullptr, 0), 0);
        EXPECT_EQ(IVISetAttribute(o, ch, d, 2001, &s, kIviTypeString, nullptr, 0, nullptr, 0), 0);
        DSDisposeHandle(reinterpret_cast<UHandle>(s));
        s = nullptr;
        i = 0;
        r = 0;
        b = 0;
        EXPECT_EQ(IVIGetAttribute(o, ch, d, 4001, &i, kIviTypeInt32, nullptr, 0, nullptr, 0), 0);
        EXPECT_EQ(IVIGetAttribute(o, ch, d, 1001, &r, kIviTypeReal64, nullptr, 0, nullptr, 0), 0);
        EXPECT_EQ(IVIGetAttribute(o, ch, d, 3001, &b, kIviTypeBoolean, nullptr, 0, nullptr, 0), 0);
        EXPECT_EQ(IVIGetAttribute(o, ch, d, 2001, &s, kIviTypeString, nullptr, 0, nullptr, 0), 0);
        EXPECT_EQ(i, 42);
        EXPECT_EQ(r, 0.125);
        EXPECT_EQ(b, 1);
        EXPECT_EQ(Text(s), "QX scope");
        // Another channel holds nothing; a null channel is the empty one.
        i = 5;
        EXPECT_EQ(IVIGetAttribute(o, nullptr, d, 4001, &i, kIviTypeInt32, nullptr, 0, nullptr, 0), 0);
        EXPECT_EQ(i, 0);
        if (!engine) {
            // A type the driver binding does not know: 1 and a report.
            Cluster c;
            EXPECT_EQ(IVIGetAttribute(o, ch, d, 4001, &i, 4, c.bytes, 2, nullptr, 0), 1);
            EXPECT_TRUE(c.Status());
            EXPECT_EQ(c.Code(), 1);
            EXPECT_EQ(c.SourceText(), NodeSource(2));
            EXPECT_NE(c.SourceText().find(" (arg 3)"), std::string::npos);
        }
        if (s) DSDisposeHandle(reinterpret_cast<UHandle>(s));
        DSDisposeHandle(reinterpret_cast<UHandle>(ch));
        IviUnloadDrivers();
        UnloadExternalLib(mFake);
        mFake = nullptr;
    }
}

// The size a driver answers decides the string: 0 frees it, 1 empties it,
// more reads the text up to its NUL; sizes whose handle would wrap are
// refused with 2; a failing second call frees the string (driver) or leaves
// it empty (engine).
TEST_F(Ivi, StringSizesFollowTheTwoCallProtocol) {
    Install(QX_FAKE_IVIDRV, "qxscope.dll");
    RefObj* o = Refnum();
    LStrHandle v = NewLStr("0123456789");
    ASSERT_EQ(IVISetAttribute(o, nullptr, kDriver.c_str(), 2001, &v, kIviTypeString, nullptr, 0, nullptr, 0), 0);
    DSDisposeHandle(reinterpret_cast<UHandle>(v));
    struct Case {
        int32 sizeAnswer; // INT32_MIN: the fake's own answer (11)
        int32 status;
        const char* text; // "<null>": no handle
    } cases[] = {
        {INT32_MIN, 0, "0123456789"},   {0, 0, "<null>"},         {1, 0, ""},
        {30, 0, "0123456789"},      // more room than the text: cut at its NUL
        {INT32_MAX, 2, "old text"}, // the handle's size would wrap: nothing is changed
        {INT32_MAX - 3, 2, "old text"}, {kErrAttr, kErrAttr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sizeAnswer);
        Switch("sizeAnswer", c.sizeAnswer);
        LStrHandle s = NewLStr("old text");
        EXPECT_EQ(IVIGetAttribute(o, nullptr, kDriver.c_str(), 2001, &s, kIviTypeString, nullptr, 0, nullptr, 0),
                  c.status);
        EXPECT_EQ(Text(s), c.text);
        if (s) DSDisposeHandle(reinterpret_cast<UHandle>(s));
    }
    // A null handle is made for the answer.
    Switch("sizeAnswer", INT32_MIN);
    LStrHandle s = nullptr;
    EXPECT_EQ(IVIGetAttribute(o, nullptr, kDriver.c_str(), 2001, &s, kIviTypeString, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(Text(s), "0123456789");
    // A driver writing past the size it is told leaves the text intact.
    Switch("overrun", 64);
    EXPECT_EQ(IVIGetAttribute(o, nullptr, kDriver.c_str(), 2001, &s, kIviTypeString, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(Text(s), "0123456789");
    DSDisposeHandle(reinterpret_cast<UHandle>(s));
}

// ---- Error texts ------------------------------------------------------------------------

// Failures and warnings of a driver end up in the cluster: the node's name,
// " <ERR>" and the driver's own texts; the no-report flag leaves the cluster
// alone.
TEST_F(Ivi, DriverTextsAreAppendedToTheSource) {
    struct Case {
        const char* fake;
        const char* name;
        int32 attr, forced, secondary;
        int32 status;
        const char* texts; // after the node name
    } cases[] = {
        {QX_FAKE_IVIDRV, "qxscope.dll", 0, 0, 0, kErrAttr,
         " <ERR>\n\nAttribute ID not supported. attribute 0 is not supported"},
        {QX_FAKE_IVIDRV_ERRINFO, "qxscope.dll", 0, 0, 0, kErrAttr,
         " <ERR>\n\nAttribute ID not supported.\n\nattribute 0 is not supported"},
        {QX_FAKE_IVIDRV_ERRINFO, "qxscope.dll", 0, 0, 5, kErrAttr,
         " <ERR>\n\nAttribute ID not supported.\n\nUnknown error.\n\nattribute 0 is not supported"},
        {QX_FAKE_IVIDRV, "qxscope.dll", 4001, 0x3FFA0001, 0, 0x3FFA0001, " <ERR>\n\nUnknown error. "}, // a warning
        {QX_FAKE_IVIDRV_ERRINFO, "qxscope.dll", 4001, 0x3FFA0001, 0, 0x3FFA0001, " <ERR>\n\nUnknown error."},
    };
    int32 n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        std::filesystem::remove(mSys + c.name);
        Install(c.fake, c.name);
        Switch("status", c.forced);
        Switch("secondary", c.secondary);
        RefObj* o = Refnum("s" + std::to_string(n++));
        int32 v = 1;
        Cluster quiet;
        EXPECT_EQ(IVISetAttribute(o, nullptr, kDriver.c_str(), c.attr, &v, kIviTypeInt32, quiet.bytes, 4, nullptr, 1),
                  c.status);
        EXPECT_FALSE(quiet.Status());
        EXPECT_EQ(quiet.Source(), nullptr);
        Cluster cl;
        EXPECT_EQ(IVISetAttribute(o, nullptr, kDriver.c_str(), c.attr, &v, kIviTypeInt32, cl.bytes, 4, nullptr, 0),
                  c.status);
        EXPECT_TRUE(cl.Status());
        EXPECT_EQ(cl.Code(), c.status);
        EXPECT_EQ(cl.SourceText(), NodeSource(4) + c.texts);
        IviUnloadDrivers();
        UnloadExternalLib(mFake);
        mFake = nullptr;
    }
}

// The engine binding reports its failures without driver texts and clears
// the engine's error information after a negative status.
TEST_F(Ivi, EngineFailuresFillTheClusterAndClearTheError) {
    Install(QX_FAKE_IVIENGINE, "ivi.dll");
    RefObj* o = Refnum();
    int32 v = 1;
    Cluster cl;
    EXPECT_EQ(IVISetAttribute(o, nullptr, kEngine.c_str(), 0, &v, kIviTypeInt32, cl.bytes, 0, nullptr, 0), kErrAttr);
    EXPECT_EQ(cl.Code(), kErrAttr);
    EXPECT_EQ(cl.SourceText(), NodeSource(0));
    EXPECT_EQ(FakeGet("clears"), 1);
    EXPECT_EQ(IVIGetAttribute(o, nullptr, kEngine.c_str(), -4, &v, kIviTypeInt32, nullptr, 0, nullptr, 0), kErrAttr);
    EXPECT_EQ(FakeGet("clears"), 2);
    // The string query and the specific driver need a driver binding.
    LStrHandle s = nullptr;
    EXPECT_EQ(IviGetStringAttribute(Rec(o), "", 2001, &s, nullptr), kVisaErrInvObject);
}

// A refnum without a session record, or an unknown one, ends the call
// before any binding.
TEST_F(Ivi, RefnumsWithoutARecordAreRefused) {
    Install(QX_FAKE_IVIDRV, "qxscope.dll");
    RefObj* bare = nullptr;
    ASSERT_EQ(RefObjFindOrCreate(PStrBuf("bare"), &bare, AsTD(mIviTD)), kMgErrNone);
    int32 v = 0;
    Cluster cl;
    EXPECT_EQ(IVIGetAttribute(bare, nullptr, kDriver.c_str(), 4001, &v, kIviTypeInt32, cl.bytes, 0, nullptr, 0),
              kVisaErrInvObject);
    EXPECT_EQ(IviUseSpecificDriver(bare, AsTD(mIviTD), AsTD(mIviTD)), kVisaErrInvObject);
    EXPECT_EQ(IviUseClassDriver(bare), kVisaErrInvObject);
    EXPECT_EQ(IviLoadedDriverCount(), 0);
}

// ---- Specific and class driver -----------------------------------------------------------

TEST_F(Ivi, SpecificAndClassDriverSessions) {
    Install(QX_FAKE_IVIDRV, "qxscope.dll");
    std::filesystem::copy_file(QX_FAKE_IVIDRV_NOSPECIFIC, mSys + "nospec.dll");
    const Bytes other = RefTD(NameId(kRefIVI, "otherdrv"));
    const Bytes absent = RefTD(NameId(kRefIVI, "absent"));
    const Bytes upper = RefTD(NameId(kRefIVI, "QXSCOPE"));
    const Bytes nospec = RefTD(NameId(kRefIVI, "nospec"));
    EXPECT_EQ(IviUseSpecificDriver(nullptr, AsTD(mIviTD), AsTD(mIviTD)), kIviErrNoSession);

    RefObj* o = Refnum();
    EXPECT_EQ(IviUseSpecificDriver(o, AsTD(other), AsTD(mIviTD)), kIviErrWrongDriver);
    EXPECT_EQ(Rec(o)->secondFlag, 0);
    EXPECT_EQ(IviUseSpecificDriver(o, AsTD(absent), AsTD(mIviTD)), 0); // no such class: nothing changes
    EXPECT_EQ(Rec(o)->secondFlag, 0);
    EXPECT_EQ(IviUseSpecificDriver(o, AsTD(upper), AsTD(mIviTD)), 0); // without regard to case
    EXPECT_EQ(Rec(o)->secondFlag, 1);
    uInt32 vi = 0;
    EXPECT_EQ(VCookieToSesn(o, &vi), 0);
    EXPECT_EQ(vi, kSession + 1000);
    // Calls go to the specific session now.
    int32 v = 9;
    ASSERT_EQ(IVISetAttribute(o, nullptr, kDriver.c_str(), 4001, &v, kIviTypeInt32, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(IviUseClassDriver(o), 0);
    EXPECT_EQ(Rec(o)->secondFlag, 0);
    v = 1;
    EXPECT_EQ(IVIGetAttribute(o, nullptr, kDriver.c_str(), 4001, &v, kIviTypeInt32, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(v, 0);
    // No specific-driver entry: refused after the prefix matched.
    RefObj* n = Refnum("n", 8);
    EXPECT_EQ(IviUseSpecificDriver(n, AsTD(mIviTD), AsTD(nospec)), kVisaErrInvObject);
    EXPECT_NE(Rec(n)->iviBinding, nullptr);
    // A record without a session.
    Rec(n)->session = 0;
    EXPECT_EQ(IviUseClassDriver(n), kIviErrNoSession);
    // A class description past 256 bytes is refused with 1.
    const Bytes longName = RefTD(NameId(kRefIVI, std::string(200, 'c')));
    RefObj* l = Refnum("l", 9);
    EXPECT_EQ(IviUseSpecificDriver(l, AsTD(mIviTD), AsTD(longName)), 1);
    EXPECT_EQ(Rec(l)->iviBinding, nullptr);
}

// A session record freed while a driver call runs without the lock (its
// refnum's record disposed by another clump): the driver's answer and texts
// still reach the caller, and the freed record, whoever owns its memory
// now, is neither read for the error entries nor written with the specific
// driver's session.
TEST_F(Ivi, ARecordFreedDuringADriverCallIsLeftAlone) {
    Install(QX_FAKE_IVIDRV, "qxscope.dll");
    auto hold = Fake<void (*)()>("QxIviFake_Hold");
    auto waitHeld = Fake<int32 (*)(int32)>("QxIviFake_WaitHeld");
    auto release = Fake<void (*)()>("QxIviFake_Release");
    for (bool specific : {false, true}) {
        SCOPED_TRACE(specific ? "specific driver" : "failing set");
        RefObj* o = Refnum(specific ? "race-s" : "race-e", specific ? 21 : 20);
        ASSERT_NE(o, nullptr);
        int32 v = 0;
        ASSERT_EQ(IVIGetAttribute(o, nullptr, kDriver.c_str(), 4001, &v, kIviTypeInt32, nullptr, 0, nullptr, 0), 0);
        Cluster cl;
        hold();
        int32 status = 0;
        std::thread call([&] {
            status = specific
                         ? IviUseSpecificDriver(o, AsTD(mIviTD), AsTD(mIviTD))
                         : IVISetAttribute(o, nullptr, kDriver.c_str(), 0, &v, kIviTypeInt32, cl.bytes, 4, nullptr, 0);
        });
        const bool held = waitHeld(5000) == 1;
        EXPECT_TRUE(held);
        if (held) {
            EXPECT_EQ(VisaDisposeSessionRec(o), 0);
        }
        std::vector<UPtr> owners;
        for (int i = 0; i < 8; ++i)
            owners.push_back(DSNewPClr(int32(sizeof(VisaSession))));
        release();
        call.join();
        if (held && specific) {
            EXPECT_EQ(status, kVisaErrInvObject);
        } else if (held) {
            EXPECT_EQ(status, kErrAttr);
            EXPECT_EQ(cl.Code(), kErrAttr);
            EXPECT_NE(cl.SourceText().find(" <ERR>\n\nAttribute ID not supported."), std::string::npos)
                << cl.SourceText();
        }
        const std::vector<uChar> zeros(sizeof(VisaSession), 0);
        for (UPtr p : owners) {
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(std::memcmp(p, zeros.data(), zeros.size()), 0);
            DSDisposePtr(p);
        }
        EXPECT_EQ(o->session, nullptr);
    }
}

// A record disposed of while the specific-driver call runs, and a new one
// attached to the refnum for the same session at the freed one's address:
// the specific driver's session, which belongs to the binding of the old
// record, does not land in the new one.
TEST_F(Ivi, ARecordMadeAgainAtTheSameAddressTakesNoSpecificSession) {
    Install(QX_FAKE_IVIDRV, "qxscope.dll");
    auto hold = Fake<void (*)()>("QxIviFake_Hold");
    auto waitHeld = Fake<int32 (*)(int32)>("QxIviFake_WaitHeld");
    auto release = Fake<void (*)()>("QxIviFake_Release");
    int32 landed = 0;
    for (int32 attempt = 0; attempt < 50 && landed < 3; ++attempt) {
        RefObj* o = Refnum("again", 21);
        ASSERT_NE(o, nullptr);
        int32 v = 0;
        ASSERT_EQ(IVIGetAttribute(o, nullptr, kDriver.c_str(), 4001, &v, kIviTypeInt32, nullptr, 0, nullptr, 0), 0);
        VisaSession* const first = Rec(o);
        hold();
        int32 status = 0;
        std::thread call([&] { status = IviUseSpecificDriver(o, AsTD(mIviTD), AsTD(mIviTD)); });
        const bool held = waitHeld(5000) == 1;
        EXPECT_TRUE(held);
        bool same = false;
        if (held) {
            EXPECT_EQ(VisaDisposeSessionRec(o), 0);
            // The freed record leaves the memory checker's quarantine, so
            // that the next record of its size may take its address.
            if (__sanitizer_purge_allocator) __sanitizer_purge_allocator();
            EXPECT_EQ(Refnum("again", 21), o);
            same = Rec(o) == first;
        }
        release();
        call.join();
        if (same) {
            ++landed;
            EXPECT_EQ(status, kVisaErrInvObject);
            EXPECT_EQ(Rec(o)->secondFlag, 0);
            EXPECT_EQ(Rec(o)->second, 0u);
        }
        EXPECT_EQ(VisaDisposeSessionRec(o), 0);
        if (!held) break;
    }
    EXPECT_GT(landed, 0) << "no record was made again at a freed one's address";
}

// The default describer reads the object manager's class record: its name,
// and its third name as the library.
TEST_F(Ivi, TheClassRecordDescribesTheDriver) {
    Install(QX_FAKE_IVIDRV, "qxscope.dll");
    qxtest::SeamScope<IviClassSeams> classRecord(gIviClassSeams, nullptr);
    ASSERT_EQ(OMInit(), kMgErrNone);
    ASSERT_EQ(OMDefineClass(mIviTD.data() + 4, PStrBuf("qxscope"), PStrBuf("qxscope.dll"), 0), kMgErrNone);
    RefObj* o = Refnum();
    EXPECT_EQ(IviUseSpecificDriver(o, AsTD(mIviTD), AsTD(mIviTD)), 0);
    EXPECT_EQ(Rec(o)->secondFlag, 1);
    // A class the object manager does not know: nothing changes.
    const Bytes unknown = RefTD(NameId(kRefIVI, "unknown"));
    EXPECT_EQ(IviUseClassDriver(o), 0);
    EXPECT_EQ(IviUseSpecificDriver(o, AsTD(unknown), AsTD(mIviTD)), 0);
    EXPECT_EQ(Rec(o)->secondFlag, 0);
    OMUninit();
}

} // namespace
