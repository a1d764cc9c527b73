// The component object core: identifiers, the class table, the interface-map
// walk of CKQComObject, creators, the engine's classes (through the
// installed creator and through the engine's own export table), code
// conversion, module start and end, and the asserted preconditions.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "commlibs/kqcom/kqcore/kqcomobj.h"
#include "commlibs/kqcom/kqcore/kqservices.h"
#include "kqcom/kqcom.h"
#include "qxapi/loader.h"
#include "qxsource/vi/appclassseams.h"
#include "qxsource/vi/appquit.h"
#include "tests/commlibs/kqcom/kqassert_util.h"
#include "tests/support/seam_scope.h"
#include "tests/support/target_root.h"

namespace {

// ---- Test classes ----

struct IAlpha : IUnknown {
    virtual int32 Alpha() = 0;
};
struct IBeta : IUnknown {
    virtual int32 Beta() = 0;
};
constexpr KQGUID kIIDAlpha = KQComMakeId(1900);
constexpr KQGUID kIIDBeta = KQComMakeId(1901);
constexpr KQGUID kIIDViaFunc = KQComMakeId(1902);
constexpr KQGUID kIIDRefused = KQComMakeId(1903);

std::atomic<int32> gLive{0};

class CTwo : public CKQComObjectRootEx<CKQComMultiThreadModelNoCS>, public IAlpha, public IBeta {
public:
    CTwo() { gLive++; }
    virtual ~CTwo() { gLive--; }
    int32 Alpha() override { return 1; }
    int32 Beta() override { return 2; }
    static const KQComMapRow* GetInterfaceMap() {
        static constexpr KQComMapRow kMap[] = {KQComPlainRow<CTwo, IAlpha>(&kIIDAlpha),
                                               KQComPlainRow<CTwo, IBeta>(&kIIDBeta), KQComEndRow()};
        return kMap;
    }
};

// Function rows: one with an identifier that answers through Beta, one with
// an identifier that refuses, and one without an identifier that lets the
// walk go on (a success code other than S_OK) before the terminating row.
KQResult Refuse(void*, const KQGUID&, void**, uintptr_t) {
    return kE_ABORT;
}
std::atomic<int32> gWildcardCalls{0};
KQResult PassOn(void*, const KQGUID&, void** out, uintptr_t) {
    gWildcardCalls++;
    *out = reinterpret_cast<void*>(uintptr_t(0x1234)); // must not leak out
    return 1;
}

class CRows : public CKQComObjectRootEx<CKQComMultiThreadModelNoCS>, public IAlpha, public IBeta {
public:
    CRows() { gLive++; }
    virtual ~CRows() { gLive--; }
    int32 Alpha() override { return 10; }
    int32 Beta() override { return 20; }
    static constexpr uintptr_t kDatum = 7;
    static KQResult AnswerBeta(void* object, const KQGUID&, void** out, uintptr_t datum) {
        if (datum != kDatum) return kE_FAIL;
        IBeta* beta = static_cast<CRows*>(object);
        beta->AddRef();
        *out = beta;
        return kS_OK;
    }
    static const KQComMapRow* GetInterfaceMap() {
        static constexpr KQComMapRow kMap[] = {
            KQComPlainRow<CRows, IAlpha>(&kIIDAlpha), KQComFuncRow(&kIIDViaFunc, &AnswerBeta, kDatum),
            KQComFuncRow(&kIIDRefused, &Refuse, 0), KQComFuncRow(nullptr, &PassOn, 0), KQComEndRow()};
        return kMap;
    }
};

// Takes and drops a reference to itself during its clean-up, which must
// not end it a second time.
class CSelfRelease : public CKQComObjectRootEx<CKQComMultiThreadModelNoCS>, public IAlpha {
public:
    CSelfRelease() { gLive++; }
    virtual ~CSelfRelease() { gLive--; }
    void FinalRelease() {
        IAlpha* self = this;
        self->AddRef();
        self->Release();
    }
    int32 Alpha() override { return 3; }
    static const KQComMapRow* GetInterfaceMap() {
        static constexpr KQComMapRow kMap[] = {KQComPlainRow<CSelfRelease, IAlpha>(&kIIDAlpha), KQComEndRow()};
        return kMap;
    }
};

class KQComTest : public ::testing::Test {
protected:
    void SetUp() override {
        KQComUninit();
        ASSERT_EQ(KQComInit(), kMgErrNone);
        gLive = 0;
    }
    void TearDown() override {
        KQComUninit();
        mClasses.Restore();
        EXPECT_EQ(gLive.load(), 0) << "an object outlived its last reference";
    }
    // The engine's exported class maker a test puts in place.
    qxtest::SeamOverride<AppClassSeams> mClasses{gAppClassSeams};
};

std::vector<uChar> Bytes(const KQGUID& id) {
    std::vector<uChar> b(16);
    std::memcpy(b.data(), &id, 16);
    return b;
}

// ---- Identifiers ----

TEST(KQComIds, StoredBytes) {
    struct Case {
        KQGUID id;
        std::vector<uChar> bytes;
    };
    const Case cases[] = {
        {kIIDUnknown, {0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0xC0, 0, 0, 0, 0, 0, 0x46}},
        {kIIDKQStr, {0xE8, 0x03, 0xDF, 0x55, 0x32, 0xAE, 0xD3, 0x11, 0xAD, 0x4D, 0x00, 0x50, 0x04, 0x16, 0x95, 0x9D}},
        {KQComMakeId(kKQClassTessline),
         {0x01, 0x00, 0xDF, 0x55, 0x32, 0xAE, 0xD3, 0x11, 0xAD, 0x4D, 0x00, 0x50, 0x04, 0x16, 0x95, 0x9D}},
        {kIIDSequentialStream,
         {0x30, 0x3A, 0x73, 0x0C, 0x1C, 0x2A, 0xCE, 0x11, 0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Bytes(c.id), c.bytes);
    uInt32 n = 0;
    EXPECT_TRUE(KQComIsFrameworkId(kIIDKQAsyncSocketCallback, &n));
    EXPECT_EQ(n, 1041u);
    EXPECT_FALSE(KQComIsFrameworkId(kIIDUnknown, &n));
}

// ---- The class table ----

TEST_F(KQComTest, CreateInstanceAnswersEveryIndex) {
    // The classes of the table arrive with their own modules; until then a
    // listed index answers E_NOTIMPL, any other E_FAIL, and *out stays null.
    // The connection, the test-scheme protocol and the TLTP browser are
    // built and refuse (E_FAIL) while the publishing client is not started;
    // the parsers, the peek stream, the file, TLTP, networking-adapter,
    // TCP/IP and demo protocols and the asynchronous socket are built and
    // answer S_OK. No listed class is still missing.
    const std::vector<uInt32> listed;
    const uInt32 built[] = {2, 10, 11, 12, 13, 14, 15, 16, 21, 22, 26, 28, 29};
    for (uInt32 index = 0; index < 1100; ++index) {
        bool isListed = std::find(std::begin(listed), std::end(listed), index) != std::end(listed);
        bool isBuilt = std::find(std::begin(built), std::end(built), index) != std::end(built);
        void* out = nullptr;
        const KQResult hr = KQComCreateInstance(index, kIIDUnknown, &out);
        if (isBuilt) {
            EXPECT_EQ(hr, kS_OK) << index;
            ASSERT_NE(out, nullptr) << index;
            static_cast<IUnknown*>(out)->Release();
            continue;
        }
        EXPECT_EQ(hr, isListed ? kE_NOTIMPL : kE_FAIL) << index;
        EXPECT_EQ(out, nullptr) << index;
    }
    void* out = nullptr;
    EXPECT_EQ(KQComFindClass(kIIDUnknown, kIIDUnknown, &out), kE_FAIL);
    EXPECT_EQ(KQComCreateInstance(1, kIIDUnknown, nullptr), kE_POINTER);
}

// ---- Classes registered beside the table ----

// Registered during static initialisation, as a module's class does.
constexpr uInt32 kRegisteredIndex = 1500;
KQComClassEntry gStaticEntry{};
KQComClassEntry* const gStaticRegistered = KQComRegisterClass(&gStaticEntry, &KQComCreator<CTwo>, kRegisteredIndex);

TEST_F(KQComTest, RegisteredClassesAnswerLatestFirstBesideTheTable) {
    ASSERT_EQ(gStaticRegistered, &gStaticEntry);
    EXPECT_EQ(gStaticEntry.index, kRegisteredIndex);
    void* out = nullptr;
    ASSERT_EQ(KQComFindClass(KQComMakeId(kRegisteredIndex), kIIDBeta, &out), kS_OK);
    EXPECT_EQ(static_cast<IBeta*>(out)->Beta(), 2);
    static_cast<IBeta*>(out)->Release();
    out = nullptr;
    EXPECT_EQ(KQComFindClass(KQComMakeId(kRegisteredIndex + 1), kIIDUnknown, &out), kE_FAIL);

    // Registrations from several threads at once all arrive; for one index
    // the latest registration answers. Entries are never removed: a
    // repeated run of the test registers nothing again.
    static KQComClassEntry entries[8];
    static KQComClassEntry first, latest;
    static std::once_flag registered;
    std::call_once(registered, [] {
        std::vector<std::thread> threads;
        for (uInt32 i = 0; i < 8; ++i)
            threads.emplace_back(
                [i] { KQComRegisterClass(&entries[i], &KQComCreator<CRows>, kRegisteredIndex + 10 + i); });
        for (std::thread& t : threads)
            t.join();
        EXPECT_EQ(KQComRegisterClass(&first, &KQComCreator<CTwo>, kRegisteredIndex + 20), &first);
        EXPECT_EQ(KQComRegisterClass(&latest, &KQComCreator<CRows>, kRegisteredIndex + 20), &latest);
    });
    for (uInt32 i = 0; i < 8; ++i) {
        out = nullptr;
        EXPECT_EQ(KQComFindClass(KQComMakeId(kRegisteredIndex + 10 + i), kIIDRefused, &out), kE_ABORT) << i;
        EXPECT_EQ(out, nullptr);
    }
    out = nullptr;
    EXPECT_EQ(KQComFindClass(KQComMakeId(kRegisteredIndex + 20), kIIDRefused, &out), kE_ABORT);
    EXPECT_EQ(out, nullptr);
    // The table's classes are still answered.
    ASSERT_EQ(KQComCreateInstance(kKQClassPeekStream, kIIDUnknown, &out), kS_OK);
    static_cast<IUnknown*>(out)->Release();
    EXPECT_EQ(KQComRegisterClass(nullptr, &KQComCreator<CTwo>, 1), nullptr);
}

// An entry registered again moves to the head with its new creator and
// index, its old place gone: its old index falls to the registration
// before it, and a look-up of an index nobody registered still ends.
TEST_F(KQComTest, AnEntryRegisteredAgainAnswersAsTheLatestOnly) {
    static KQComClassEntry a, b;
    constexpr uInt32 kIndex = kRegisteredIndex + 30;
    EXPECT_EQ(KQComRegisterClass(&a, &KQComCreator<CTwo>, kIndex), &a);
    EXPECT_EQ(KQComRegisterClass(&b, &KQComCreator<CRows>, kIndex), &b);
    EXPECT_EQ(KQComRegisterClass(&a, &KQComCreator<CTwo>, kIndex), &a);
    void* out = nullptr;
    ASSERT_EQ(KQComFindClass(KQComMakeId(kIndex), kIIDBeta, &out), kS_OK);
    EXPECT_EQ(static_cast<IBeta*>(out)->Beta(), 2);
    static_cast<IBeta*>(out)->Release();
    EXPECT_EQ(KQComRegisterClass(&a, &KQComCreator<CTwo>, kIndex + 1), &a);
    struct Case {
        uInt32 index;
        KQResult result; // with the refused interface: E_ABORT from CRows, E_NOINTERFACE from CTwo
    } cases[] = {{kIndex, kE_ABORT}, {kIndex + 1, kE_NOINTERFACE}, {kIndex + 2, kE_FAIL}};
    for (const Case& c : cases) {
        out = nullptr;
        EXPECT_EQ(KQComFindClass(KQComMakeId(c.index), kIIDRefused, &out), c.result) << c.index;
        EXPECT_EQ(out, nullptr);
    }
}

// ---- Interface maps ----

TEST_F(KQComTest, QueryInterfaceFollowsTheMap) {
    void* made = nullptr;
    ASSERT_EQ(KQComCreator<CRows>(nullptr, kIIDAlpha, &made), kS_OK);
    auto* alpha = static_cast<IAlpha*>(made);
    auto* object = static_cast<CRows*>(alpha);
    IBeta* beta = object;
    struct Case {
        const char* name;
        KQGUID iid;
        KQResult hr;
        void* answer;
        int32 wildcardCalls;
    };
    const Case cases[] = {
        {"base", kIIDUnknown, kS_OK, static_cast<IUnknown*>(alpha), 0},
        {"plain row", kIIDAlpha, kS_OK, static_cast<IUnknown*>(alpha), 0},
        {"function row", kIIDViaFunc, kS_OK, static_cast<IUnknown*>(beta), 0},
        {"refusing row ends the walk", kIIDRefused, kE_ABORT, nullptr, 0},
        {"wildcard row passes on", kIIDBeta, kE_NOINTERFACE, nullptr, 1},
        {"unknown", kIIDTessline, kE_NOINTERFACE, nullptr, 1},
    };
    for (const Case& c : cases) {
        gWildcardCalls = 0;
        void* out = reinterpret_cast<void*>(uintptr_t(0x5555));
        EXPECT_EQ(alpha->QueryInterface(c.iid, &out), c.hr) << c.name;
        EXPECT_EQ(out, c.answer) << c.name;
        EXPECT_EQ(gWildcardCalls.load(), c.wildcardCalls) << c.name;
        if (out) static_cast<IUnknown*>(out)->Release();
    }
    EXPECT_EQ(object->RefCount(), 1);
    EXPECT_EQ(alpha->QueryInterface(kIIDAlpha, nullptr), kE_POINTER);
    alpha->Release();
}

TEST_F(KQComTest, BaseInterfaceIsOneIdentityThroughEveryInterface) {
    void* made = nullptr;
    ASSERT_EQ(KQComCreator<CTwo>(nullptr, kIIDBeta, &made), kS_OK);
    auto* beta = static_cast<IBeta*>(made);
    void* alphaOut = nullptr;
    ASSERT_EQ(beta->QueryInterface(kIIDAlpha, &alphaOut), kS_OK);
    auto* alpha = static_cast<IAlpha*>(alphaOut);
    EXPECT_NE(static_cast<void*>(alpha), static_cast<void*>(beta)); // two tables of one object
    EXPECT_EQ(alpha->Alpha(), 1);
    EXPECT_EQ(beta->Beta(), 2);
    void* viaAlpha = nullptr;
    void* viaBeta = nullptr;
    ASSERT_EQ(alpha->QueryInterface(kIIDUnknown, &viaAlpha), kS_OK);
    ASSERT_EQ(beta->QueryInterface(kIIDUnknown, &viaBeta), kS_OK);
    EXPECT_EQ(viaAlpha, viaBeta);
    EXPECT_EQ(viaAlpha, static_cast<void*>(static_cast<IUnknown*>(alpha))); // the first row's interface
    EXPECT_EQ(static_cast<CTwo*>(alpha)->RefCount(), 4);
    for (IUnknown* p : {static_cast<IUnknown*>(viaAlpha), static_cast<IUnknown*>(viaBeta),
                        static_cast<IUnknown*>(alpha), static_cast<IUnknown*>(beta)})
        p->Release();
    EXPECT_EQ(gLive.load(), 0);
}

// ---- Creators ----

TEST_F(KQComTest, RefusingCreatorFreesItsObject) {
    void* out = nullptr;
    EXPECT_EQ(KQComCreator<CTwo>(nullptr, kIIDTessline, &out), kE_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(gLive.load(), 0);
    EXPECT_EQ(KQComCreator<CRows>(nullptr, kIIDRefused, &out), kE_ABORT);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(gLive.load(), 0);
}

TEST_F(KQComTest, CreatorRefusesAggregationAndNullOut) {
    void* made = nullptr;
    ASSERT_EQ(KQComCreator<CTwo>(nullptr, kIIDAlpha, &made), kS_OK);
    void* out = nullptr;
    EXPECT_EQ(KQComCreator<CTwo>(static_cast<IAlpha*>(made), kIIDAlpha, &out), kE_INVALIDARG);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(KQComCreator<CTwo>(nullptr, kIIDAlpha, nullptr), kE_POINTER);
    static_cast<IAlpha*>(made)->Release();
}

TEST_F(KQComTest, CleanupReleaseDoesNotEndTheObjectTwice) {
    void* made = nullptr;
    ASSERT_EQ(KQComCreator<CSelfRelease>(nullptr, kIIDAlpha, &made), kS_OK);
    EXPECT_EQ(gLive.load(), 1);
    EXPECT_EQ(static_cast<IAlpha*>(made)->Release(), 0u);
    EXPECT_EQ(gLive.load(), 0);
}

TEST_F(KQComTest, CountsHoldAcrossThreads) {
    void* made = nullptr;
    ASSERT_EQ(KQComCreator<CTwo>(nullptr, kIIDAlpha, &made), kS_OK);
    auto* alpha = static_cast<IAlpha*>(made);
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([alpha] {
            for (int i = 0; i < kRounds; ++i) {
                void* b = nullptr;
                if (alpha->QueryInterface(kIIDBeta, &b) == kS_OK) static_cast<IBeta*>(b)->Release();
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(static_cast<CTwo*>(alpha)->RefCount(), 1);
    EXPECT_EQ(gLive.load(), 1);
    alpha->Release();
    EXPECT_EQ(gLive.load(), 0);
}

// ---- The engine's classes ----

std::atomic<int32> gHostCalls{0};
IAlpha* gHostObject = nullptr;

void* HostCreator(int32 classId) {
    gHostCalls++;
    return classId == kQXClassThreadObject || classId == kQXClassAsyncSocket ? gHostObject : nullptr;
}
void* NullCreator(int32) {
    gHostCalls++;
    return nullptr;
}
std::atomic<int32> gExportCalls{0};
void* ExportMaker(int32 classId, void*) {
    gExportCalls++;
    return classId == kQXClassAsyncSocket ? gHostObject : nullptr;
}

class KQComHostTest : public KQComTest {
protected:
    void SetUp() override {
        KQComTest::SetUp();
        void* made = nullptr;
        ASSERT_EQ(KQComCreator<CTwo>(nullptr, kIIDAlpha, &made), kS_OK);
        gHostObject = static_cast<IAlpha*>(made);
        gHostCalls = 0;
        gExportCalls = 0;
    }
    void TearDown() override {
        gHostObject->Release();
        gHostObject = nullptr;
        KQComTest::TearDown();
    }
};

TEST_F(KQComHostTest, OtherClassesGoThroughTheInstalledCreator) {
    void* const kUntouched = reinterpret_cast<void*>(uintptr_t(0x77));
    struct Step {
        const char* name;
        KQHostClassCreatorFn install; // installed before the call when set
        int32 classId;
        KQResult hr;
        bool answered;
    };
    const Step steps[] = {
        {"before any creator", nullptr, kQXClassThreadObject, kKQNoHostCreator, false},
        {"creator answers null", &NullCreator, kQXClassThreadObject, kKQHostCreateFailed, false},
        {"creator answers", &HostCreator, kQXClassThreadObject, kS_OK, true},
        {"creator has no such class", nullptr, kQXClassWaveformA, kKQHostCreateFailed, false},
    };
    for (const Step& s : steps) {
        if (s.install) {
            EXPECT_EQ(KQSetQXClassCreator(s.install), kS_OK);
        }
        void* out = kUntouched;
        EXPECT_EQ(KQComCreateQXClass(s.classId, &out), s.hr) << s.name;
        void* expected = s.answered ? static_cast<void*>(gHostObject) : nullptr;
        EXPECT_EQ(out, s.hr == kKQNoHostCreator ? kUntouched : expected) << s.name;
    }
}

TEST_F(KQComHostTest, AsyncSocketComesFromTheEnginesExport) {
    // No creator installed: the engine's own exported creator, found once
    // through its export table, makes class 1.
    mClasses.Use({&ExportMaker});
    void* out = nullptr;
    EXPECT_EQ(KQComCreateQXClass(kQXClassAsyncSocket, &out), kS_OK);
    EXPECT_EQ(out, static_cast<void*>(gHostObject));
    EXPECT_EQ(gExportCalls.load(), 1);
    // The export answering null is a failure.
    mClasses.Restore();
    EXPECT_EQ(KQComCreateQXClass(kQXClassAsyncSocket, &out), kE_FAIL);
    EXPECT_EQ(out, nullptr);
    // An installed creator takes over.
    mClasses.Use({&ExportMaker});
    KQSetQXClassCreator(&HostCreator);
    EXPECT_EQ(KQComCreateQXClass(kQXClassAsyncSocket, &out), kS_OK);
    EXPECT_EQ(gHostCalls.load(), 1);
    EXPECT_EQ(gExportCalls.load(), 1);
    // With the module ended the record is disabled: no creator is used.
    KQComUninit();
    EXPECT_EQ(KQComCreateQXClass(kQXClassAsyncSocket, &out), kE_FAIL);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(KQComCreateQXClass(kQXClassThreadObject, &out), kKQNoHostCreator);
    EXPECT_EQ(gExportCalls.load(), 1);
    EXPECT_EQ(gHostCalls.load(), 1);
    // Started again, the export serves once more.
    ASSERT_EQ(KQComInit(), kMgErrNone);
    EXPECT_EQ(KQComCreateQXClass(kQXClassAsyncSocket, &out), kS_OK);
    EXPECT_EQ(gExportCalls.load(), 2);
}

TEST_F(KQComTest, ModuleInfoAndCodes) {
    // As outside code reaches them: through the engine's export table.
    using InfoFn = KQResult (*)(int32, void*);
    using SetFn = KQResult (*)(KQHostClassCreatorFn);
    auto info = reinterpret_cast<InfoFn>(GetProcAddress(nullptr, "KQGetModuleInfo"));
    auto set = reinterpret_cast<SetFn>(GetProcAddress(nullptr, "KQSetQXClassCreator"));
    ASSERT_NE(info, nullptr);
    ASSERT_NE(set, nullptr);
    int32 untouched = 0x5A5A;
    EXPECT_EQ(info(1, &untouched), kS_OK);
    EXPECT_EQ(info(2, &untouched), kE_FAIL);
    EXPECT_EQ(info(0, &untouched), kE_FAIL);
    EXPECT_EQ(untouched, 0x5A5A);
    EXPECT_EQ(set(nullptr), kS_OK);
    const struct {
        MgErr err;
        uInt32 hr;
    } cases[] = {{-42, 0x800A002Au}, {0, 0}, {7, 0}, {-1, 0x800A0001u}, {-0xFFFF, 0x800AFFFFu}};
    for (const auto& c : cases)
        EXPECT_EQ(uInt32(KQErrorToHResult(c.err)), c.hr) << c.err;
}

TEST_F(KQComTest, TablesServeBeforeTheModuleStarts) {
    // Nothing is registered at run time: the class table answers as soon as
    // the program is loaded, and an unstarted module refuses the engine's
    // classes instead of failing.
    KQComUninit();
    void* out = nullptr;
    ASSERT_EQ(KQComCreateInstance(kKQClassSentrelProtocol, kIIDUnknown, &out), kS_OK);
    static_cast<IUnknown*>(out)->Release();
    out = nullptr;
    EXPECT_EQ(KQComCreateInstance(3, kIIDUnknown, &out), kE_FAIL);
    EXPECT_EQ(KQComCreateQXClass(kQXClassAsyncSocket, &out), kE_FAIL);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(KQComCreateQXClass(kQXClassThreadObject, &out), kKQNoHostCreator);
}

TEST_F(KQComTest, InitAndUninitAreIdempotent) {
    EXPECT_EQ(KQComInit(), kMgErrNone);
    EXPECT_EQ(KQComInit(), kMgErrNone);
    EXPECT_TRUE(KQComIsInitialized());
    KQComUninit();
    KQComUninit();
    EXPECT_FALSE(KQComIsInitialized());
    EXPECT_EQ(KQComInit(), kMgErrNone);
    EXPECT_TRUE(KQComIsInitialized());
}

// ---- Asserted preconditions ----

class KQComDeathTest : public KQComTest {
protected:
    qxtest::TempTargetRoot mRoot; // the failure log lands in the temporary root
};

TEST_F(KQComDeathTest, CreatorWithFilledOutPointer) {
    void* out = reinterpret_cast<void*>(uintptr_t(0x10));
    EXPECT_EXIT(KQComCreator<CTwo>(nullptr, kIIDAlpha, &out), KQAssertEnded, "");
    EXPECT_EXIT(KQComCreateInstance(16, kIIDAlpha, &out), KQAssertEnded, "");
}

TEST_F(KQComDeathTest, ReleaseBelowZero) {
    EXPECT_EXIT(
        {
            auto* object = new CKQComObject<CTwo>();
            static_cast<IAlpha*>(object)->Release();
        },
        KQAssertEnded, "");
}

TEST_F(KQComDeathTest, MapWithoutBaseRow) {
    static const KQComMapRow kBad[] = {KQComFuncRow(&kIIDAlpha, &Refuse, 0), KQComEndRow()};
    void* out = nullptr;
    EXPECT_EXIT(KQComMapQuery(nullptr, kBad, kIIDAlpha, &out), KQAssertEnded, "");
}

} // namespace
