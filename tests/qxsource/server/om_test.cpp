// Tests of the object manager's registry and its fixed class managers:
// unknown identifiers, parents (twice, through another class, cycles), member
// search order and insertion, class names from the application resource file
// and without it, classes made on demand (cached and typed classes), the
// simple and refnum-kind managers, the exported entries, the built-in
// manager's retry after a failed build, lookups from several threads, and
// the identifier comparison with the object manager's answers.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "mgsource/files/filemgr.h"
#include "mgsource/memory/memory.h"
#include "mgsource/resources/resource.h"
#include "platform/drives.h"
#include "qxapi/memory.h"
#include "qxapi/resource.h"
#include "tests/qxsource/server/om_test_util.h"
#include "tests/support/pascal_string.h"
#include "tests/support/report_capture.h"
#include "tests/support/target_root.h"
#include "tests/support/test_path.h"

namespace {

using namespace omtest;
using qxtest::PStrBuf;

class TestMember : public OMMember {
public:
    TestMember(const std::string& name, int32 id) : OMMember(PStrBuf(name), 0, id) {}
};

// Members are handed over: the class's list holds its own reference.
MgErr AddMember(OMClass* cls, const std::string& name, int32 id, OMMember** out = nullptr) {
    auto* m = new TestMember(name, id);
    MgErr err = OMAddMember(cls, m);
    if (out) *out = m;
    m->Release();
    return err;
}

class OMRegistry : public OMFixture {
protected:
    // Vidra classes: defined on request, never made on demand.
    OMClass* Define(const std::string& name) {
        Bytes id = NameId(kRefVidra, name);
        EXPECT_EQ(OMDefineClass(id.data(), PStrBuf(name), PStrBuf(name), 0), kMgErrNone);
        return OMFindClass(id.data());
    }
    MgErr Parent(const std::string& cls, const std::string& parent) {
        return OMAddParent(NameId(kRefVidra, cls).data(), NameId(kRefVidra, parent).data(), 0);
    }
    bool Ancestor(const std::string& anc, const std::string& cls) {
        return OMIsAncestor(NameId(kRefVidra, anc).data(), NameId(kRefVidra, cls).data());
    }
};

TEST_F(OMRegistry, UnknownIdentifierHasNoClassAndNoManager) {
    Bytes tcp = NameId(kRefTCP, "");
    EXPECT_EQ(OMClassMgrFromId(nullptr), nullptr);
    EXPECT_EQ(OMClassFromId(tcp.data()), nullptr);
    EXPECT_EQ(OMDefineClass(tcp.data(), PStrBuf("x"), PStrBuf("x"), 0), kMgErrOMNoClassMgr);
    EXPECT_EQ(OMAddParent(tcp.data(), tcp.data(), 0), kMgErrOMNoClassMgr);
    EXPECT_EQ(OMGetClassNames(tcp.data(), nullptr, nullptr), kMgErrOMNoClassMgr);
    EXPECT_FALSE(OMIsAncestor(tcp.data(), tcp.data()));
    // A VISA identifier has a manager but no class until one is defined.
    EXPECT_EQ(OMClassFromId(NameId(kRefVISA, "GPIB").data()), nullptr);
    EXPECT_EQ(OMGetClassNames(NameId(kRefVISA, "GPIB").data(), nullptr, nullptr), kMgErrOMNoClass);
}

TEST_F(OMRegistry, ParentAddedOnceAndNotThroughAnotherClass) {
    OMClass* a = Define("A");
    Define("B");
    Define("C");
    EXPECT_EQ(Parent("A", "B"), kMgErrNone);
    EXPECT_EQ(Parent("A", "B"), kMgErrNone);
    EXPECT_EQ(a->Parents().NElts(), 1);
    EXPECT_EQ(Parent("B", "C"), kMgErrNone);
    EXPECT_EQ(Parent("A", "C"), kMgErrNone); // C is already an ancestor of A through B
    EXPECT_EQ(a->Parents().NElts(), 1);
    EXPECT_TRUE(Ancestor("C", "A"));
    EXPECT_FALSE(Ancestor("A", "C"));
    EXPECT_TRUE(OMAreRelated(NameId(kRefVidra, "C").data(), NameId(kRefVidra, "A").data()));
    EXPECT_EQ(Parent("A", "Missing"), kMgErrArg);
}

TEST_F(OMRegistry, CyclesAndSelfParentsAreRefused) {
    Define("A");
    Define("B");
    Define("C");
    ASSERT_EQ(Parent("A", "B"), kMgErrNone);
    ASSERT_EQ(Parent("B", "C"), kMgErrNone);
    qxtest::ReportCapture reports;
    EXPECT_EQ(Parent("C", "A"), kMgErrArg); // A descends from C
    EXPECT_EQ(Parent("B", "A"), kMgErrArg);
    EXPECT_EQ(Parent("A", "A"), kMgErrArg); // not a fatal stop
    // Every walk over parents still ends.
    EXPECT_FALSE(Ancestor("A", "C"));
    EXPECT_EQ(OMFindMember(NameId(kRefVidra, "A").data(), 7), nullptr);
    EXPECT_FALSE(OMAreRelated(NameId(kRefVidra, "A").data(), NameId(kRefVidra, "Missing").data()));
}

TEST_F(OMRegistry, ParentMembersComeFirstAndMembersStaySortedByName) {
    OMClass* a = Define("A");
    OMClass* b = Define("B");
    ASSERT_EQ(Parent("A", "B"), kMgErrNone);
    OMMember* own = nullptr;
    OMMember* inherited = nullptr;
    ASSERT_EQ(AddMember(a, "Value", 5, &own), kMgErrNone);
    ASSERT_EQ(AddMember(b, "Value", 5, &inherited), kMgErrNone);
    ASSERT_EQ(AddMember(a, "Only", 6), kMgErrNone);
    EXPECT_EQ(OMFindMember(NameId(kRefVidra, "A").data(), 5), inherited);
    EXPECT_EQ(OMFindMember(NameId(kRefVidra, "A").data(), 6)->Id(), 6);
    EXPECT_EQ(OMFindMember(NameId(kRefVidra, "B").data(), 6), nullptr);
    EXPECT_EQ(OMAddMember(a, nullptr), kMgErrArg);

    // Interface links are not searched.
    OMClass* c = Define("C");
    ASSERT_EQ(OMAddParent(NameId(kRefVidra, "C").data(), NameId(kRefVidra, "B").data(), kOMInterfaceLink), kMgErrNone);
    EXPECT_EQ(OMFindClassMember(c, 5), nullptr);

    OMMember* first = nullptr;
    OMMember* second = nullptr;
    ASSERT_EQ(AddMember(c, "b", 1), kMgErrNone);
    ASSERT_EQ(AddMember(c, "a", 2), kMgErrNone);
    ASSERT_EQ(AddMember(c, "m", 3, &first), kMgErrNone);
    ASSERT_EQ(AddMember(c, "m", 4, &second), kMgErrNone);
    std::vector<int32> order;
    for (int32 i = 0; i < c->Members().NElts(); ++i)
        order.push_back(c->Members().At(i)->Id());
    EXPECT_EQ(order, (std::vector<int32>{2, 1, 3, 4})); // equal names keep their order
}

TEST_F(OMRegistry, SimpleAndRefnumKindManagers) {
    Bytes tess = {13, 0};
    EXPECT_EQ(OMClassFromId(tess.data()), nullptr); // none is made on demand
    ASSERT_EQ(OMDefineClass(tess.data(), nullptr, PStrBuf("Tessline"), 0), kMgErrNone);
    OMClass* cls = OMClassFromId(tess.data());
    ASSERT_NE(cls, nullptr);
    EXPECT_EQ(Str(cls->Name()), "Tessline"); // a missing name takes the short name

    Bytes eventReg = {23, 0, 4, 0, 0, 0};
    uChar name[256], shortName[256];
    ASSERT_EQ(OMGetClassNames(eventReg.data(), name, shortName), kMgErrNone);
    EXPECT_EQ(Str(name), "EventRegister");
    EXPECT_EQ(Str(shortName), "EventReg");

    // A manager refuses to define a class for an identifier it does not accept.
    OMClassMgr* visa = OMClassMgrFromId(NameId(kRefVISA, "x").data());
    ASSERT_NE(visa, nullptr);
    EXPECT_EQ(visa->DefineClass(NameId(kRefIVI, "x").data(), PStrBuf("x"), PStrBuf("x"), 0), kMgErrArg);
}

TEST(OMExports, EventFiredAndPropListIds) {
    qxtest::ReportCapture reports;
    uChar cls[] = "\x03"
                  "Cls";
    uChar* clsPtr = cls;
    void* value = &clsPtr;
    EXPECT_EQ(OMEventFired(1, nullptr, &clsPtr, 1, &value), -1);
    EXPECT_EQ(OMEventFired(0, &clsPtr, &clsPtr, 1, &value), -1);
    uChar* nullMaster = nullptr;
    EXPECT_EQ(OMEventFired(1, &nullMaster, &clsPtr, 1, &value), -1);
    void* nullValue = nullptr;
    EXPECT_EQ(OMEventFired(1, &clsPtr, &clsPtr, 1, &nullValue), -1);
    EXPECT_EQ(reports.Count("OMEventFired was called."), 4);
    // No object manager: no class for the event.
    EXPECT_EQ(OMEventFired(1, &clsPtr, &clsPtr, 1, &value), -1);
    EXPECT_EQ(OMGetClassPropListIds(nullptr, nullptr, nullptr), kMgErrNotSupported);
}

// ---- Built-in object classes -------------------------------------------------------------

class OMBuiltin : public ::testing::Test {
protected:
    void SetUp() override { mTable.Install(); }
    void TearDown() override {
        OMUninit();
        OMSetAppResFile(0);
    }
    std::string Name(const Bytes& id, bool shortName = false) {
        uChar name[256], sn[256];
        if (OMGetClassNames(id.data(), name, sn)) return "<none>";
        return Str(shortName ? sn : name);
    }
    ClassTable mTable;
};

TEST_F(OMBuiltin, NamesWithoutResourceFile) {
    ASSERT_EQ(OMInit(), kMgErrNone);
    EXPECT_EQ(Name(ObjId(1)), "QXObj0");
    EXPECT_EQ(Name(ObjId(4), true), "QXObj3");
    // Parent links from the table, a parent listed after its child included.
    EXPECT_TRUE(OMIsAncestor(ObjId(4).data(), ObjId(3).data()));
    EXPECT_TRUE(OMIsAncestor(ObjId(4).data(), ObjId(2).data()));
    EXPECT_FALSE(OMIsAncestor(ObjId(2).data(), ObjId(4).data()));
}

TEST_F(OMBuiltin, CachedVIClassesAndTypedClasses) {
    ASSERT_EQ(OMInit(), kMgErrNone);
    Bytes pane1 = ObjId(2, Pane({{0, I32TD(), "x"}}));
    Bytes pane2 = ObjId(2, Pane({{0x100, I32TD(), "y"}}));
    OMClass* c1 = OMClassFromId(pane1.data());
    ASSERT_NE(c1, nullptr);
    EXPECT_EQ(Str(c1->Name()), "cached class 0");
    EXPECT_EQ(OMClassFromId(pane1.data()), c1);
    OMClass* c2 = OMClassFromId(pane2.data());
    ASSERT_NE(c2, nullptr);
    EXPECT_EQ(Str(c2->Name()), "cached class 1");
    EXPECT_TRUE(OMIsAncestor(ObjId(2).data(), pane1.data()));
    // The plain VI class answers for untyped VI references.
    EXPECT_EQ(Name(ObjId(2)), "QXObj1");

    // A class whose references carry a data type: a typed class per type.
    Bytes typed = ObjId(3, I32TD());
    OMClass* t = OMClassFromId(typed.data());
    ASSERT_NE(t, nullptr);
    EXPECT_NE(t, OMClassFromId(ObjId(3).data()));
    EXPECT_EQ(Str(t->Name()), "QXObj2");
    EXPECT_TRUE(OMIsAncestor(ObjId(3).data(), typed.data()));
    // A class without a data type answers whatever type an identifier carries.
    EXPECT_EQ(OMClassFromId(ObjId(4, I32TD()).data()), OMClassFromId(ObjId(4).data()));
}

TEST_F(OMBuiltin, NamesFromTheApplicationResourceFile) {
    qxtest::TempTargetRoot root;
    pl::SetTargetRoot(root.Dir().c_str());
    ASSERT_EQ(FMInit(), kMgErrNone);
    ASSERT_EQ(RInitResourceMgr(), kMgErrNone);
    {
        qxtest::TestPath path("C:\\qxapp.rsc");
        ASSERT_EQ(RCreateFile(path, 1, FourCC("QRVX"), FourCC("QXRS"), 0666), kMgErrNone);
        MCCookie ref = 0;
        ASSERT_EQ(ROpenFile(path, kFMOpenReadWrite, &ref, nullptr, nullptr), kMgErrNone);
        // "STR#": a big-endian count, then short strings. Entry d is named by
        // items 2d+1 and 2d+2; entry 3 has no items.
        auto strList = [](const std::vector<std::string>& items) {
            Bytes b = {0, uChar(items.size())};
            for (auto& s : items)
                PutPStr(b, s, false);
            UHandle h = AZNewHandle(int32(b.size()));
            std::memcpy(*h, b.data(), b.size());
            return h;
        };
        ASSERT_EQ(RAdd(strList({"Application", "App", "VI", "VI", "Control", "Ctl"}), ref, FourCC("STR#"), 20000,
                       PStrBuf("")),
                  kMgErrNone);
        ASSERT_EQ(RAdd(strList({" (strict)"}), ref, FourCC("STR#"), 19100, PStrBuf("")), kMgErrNone);
        OMSetAppResFile(ref);
        ASSERT_EQ(OMInit(), kMgErrNone);
        EXPECT_EQ(Name(ObjId(1)), "Application");
        EXPECT_EQ(Name(ObjId(1), true), "App");
        EXPECT_EQ(Name(ObjId(3), true), "Ctl");
        EXPECT_EQ(Name(ObjId(4)), "QXObj3");
        EXPECT_EQ(Name(ObjId(3, I32TD())), "Control (strict)");
        EXPECT_EQ(Name(ObjId(3, I32TD()), true), "Ctl (strict)");
        OMUninit();
        RCloseFile(ref);
    }
    RFiniResourceMgr();
    pl::SetTargetRoot(nullptr);
}

// A table whose second entry cannot be read at first (as when memory runs
// out while building): the build fails, and the next look-up builds again.
TEST_F(OMBuiltin, FailedBuildIsRetried) {
    static bool sFail = true;
    static const OMObjClassTable kFlaky = {4, [](int32 i) -> const OMObjClassEntry* {
                                               if (i == 1 && sFail) return nullptr;
                                               return ClassTable::Entry(i);
                                           }};
    OMSetObjClassTable(&kFlaky);
    sFail = true;
    ASSERT_EQ(OMInit(), kMgErrNone); // a manager's failed build is reported, not fatal
    sFail = false;
    EXPECT_NE(OMClassFromId(ObjId(4).data()), nullptr);
    EXPECT_TRUE(OMIsAncestor(ObjId(4).data(), ObjId(3).data()));
}

TEST_F(OMBuiltin, ComparisonUsesClassDescent) {
    ASSERT_EQ(OMInit(), kMgErrNone);
    // Class 3 descends from class 4: acceptable where 4 is expected in the
    // modes that let descendants convert.
    EXPECT_EQ(OMIdCmp(ObjId(4).data(), ObjId(3).data(), 3), 0x10);
    EXPECT_EQ(OMIdCmp(ObjId(4).data(), ObjId(3).data(), 1), 0x40);
    EXPECT_EQ(OMIdCmp(ObjId(3).data(), ObjId(4).data(), 3), 0x40);
    // A class number the table does not know.
    qxtest::ReportCapture reports;
    EXPECT_EQ(OMIdCmp(ObjId(9).data(), ObjId(9).data(), 1), 0x40);
    EXPECT_EQ(reports.Count("OMIdCmp: unrecognized OMIdQXClass 0x9"), 1);
    // Typed classes: untyped against typed converts; types that differ do not.
    EXPECT_EQ(OMIdCmp(ObjId(3).data(), ObjId(3, I32TD()).data(), 1), 0x10);
    EXPECT_EQ(OMIdCmp(ObjId(3, I32TD()).data(), ObjId(3, VoidTD()).data(), 1), 0x40);
}

TEST_F(OMBuiltin, ClassesFromSeveralThreads) {
    ASSERT_EQ(OMInit(), kMgErrNone);
    constexpr int kThreads = 4;
    constexpr int kPanes = 8;
    std::vector<Bytes> ids;
    for (int i = 0; i < kPanes; ++i) {
        // Panes differ by their terminal counts (names do not count).
        std::vector<Terminal> terms(size_t(i + 1), Terminal{0, I32TD(), "t"});
        ids.push_back(ObjId(2, Pane(terms)));
    }
    std::vector<std::vector<OMClass*>> seen(kThreads, std::vector<OMClass*>(kPanes));
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            for (int i = 0; i < kPanes; ++i)
                seen[size_t(t)][size_t(i)] = OMClassFromId(ids[size_t((i + t) % kPanes)].data());
        });
    }
    for (auto& th : threads)
        th.join();
    // One class per pane, whichever thread made it.
    for (int i = 0; i < kPanes; ++i) {
        OMClass* c = seen[0][size_t(i)];
        ASSERT_NE(c, nullptr);
        for (int t = 1; t < kThreads; ++t)
            EXPECT_EQ(seen[size_t(t)][size_t((i - t + kPanes) % kPanes)], c);
    }
    OMClassMgr* mgr = OMClassMgrFromId(ObjId(1).data());
    EXPECT_EQ(mgr->Classes().NElts(), 4 + kPanes);
}

// OMClassFromId answers from a cache of identifier bytes without the registry
// lock: the answers are the registry's own, identifiers too long for the
// cache are still found, and nothing survives OMUninit.
TEST_F(OMBuiltin, OMClassFromIdAnswersFromItsCacheAsTheRegistryDoes) {
    ASSERT_EQ(OMInit(), kMgErrNone);
    std::vector<Terminal> many(12, Terminal{0, I32TD(), "t"});
    const std::vector<Bytes> ids = {
        ObjId(1), ObjId(2), ObjId(3), ObjId(4), ObjId(3, I32TD()), ObjId(2, Pane(many)), ObjId(4, I32TD())};
    ASSERT_GT(ids[5].size(), 32u); // beyond the cache
    std::vector<OMClass*> first;
    for (const Bytes& id : ids) {
        OMClass* c = OMClassFromId(id.data());
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(OMClassFromId(id.data()), c); // from the cache (or not, when long)
        EXPECT_EQ(OMFindClass(id.data()), c);
        first.push_back(c);
    }
    EXPECT_EQ(first[6], first[3]); // a class without a data type answers a typed identifier
    OMUninit();
    for (const Bytes& id : ids)
        EXPECT_EQ(OMClassFromId(id.data()), nullptr); // no registry, no stale answer
    ASSERT_EQ(OMInit(), kMgErrNone);
    for (const Bytes& id : ids) {
        OMClass* c = OMClassFromId(id.data()); // made on demand again where it was
        EXPECT_NE(c, nullptr);
        EXPECT_EQ(OMFindClass(id.data()), c);
    }
}

// Readers find cached classes while another thread makes classes on demand,
// which writes entries and empties the cache again and again.
TEST_F(OMBuiltin, OMClassFromIdCacheReadersWhileClassesAreMade) {
    ASSERT_EQ(OMInit(), kMgErrNone);
    const std::vector<Bytes> ids = {ObjId(1), ObjId(2), ObjId(3), ObjId(4), ObjId(3, I32TD())};
    std::vector<OMClass*> want;
    for (const Bytes& id : ids)
        want.push_back(OMClassFromId(id.data()));
    constexpr int kReaders = 2;
    constexpr int kRounds = 2000;
    std::atomic<int> wrong{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t)
        readers.emplace_back([&] {
            for (int r = 0; r < kRounds && !stop.load(); ++r)
                for (size_t i = 0; i < ids.size(); ++i)
                    if (OMClassFromId(ids[i].data()) != want[i]) wrong.fetch_add(1);
        });
    std::thread maker([&] {
        for (int i = 0; i < 40; ++i) {
            std::vector<Terminal> terms(size_t(i + 1), Terminal{0, I32TD(), "m"}); // a new class each time
            OMClassFromId(ObjId(2, Pane(terms)).data());
        }
    });
    maker.join();
    stop.store(true);
    for (auto& th : readers)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
