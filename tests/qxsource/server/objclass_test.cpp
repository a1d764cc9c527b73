// Tests of the object-class table read back through its lookups: class
// names and order, parents, member ranges, the member flags and help topics
// of the application and VI classes, property paths, and the object-reference
// class table (its size fixed at compile time, lookups from many threads).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qxapi/cintfuncs.h"
#include "qxdata/td.h"
#include "qxsource/conn/objclass.h"
#include "qxsource/conn/panelseams.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/tdimage.h"
#include "tests/support/report_capture.h"

namespace {

using qxtest::ReportCapture;
using namespace qxtd;

// Expected values sit in small local row tables, and each test walks its rows through the public
// lookups and compares what comes back. Names lead to indexes or ids, ids lead back to indexes,
// and a class id with a member id leads to a property or method record, a flag, a help topic or a
// type descriptor. A null pointer or -1 is the usual answer for something absent, so the tests
// probe just past the ends of ranges as well as inside them. Two tests also capture reports, and
// one starts several threads on the same lookup.
int32 IdOf(const char* name) {
    return ClassIdByName(name, int32(std::strlen(name)));
}

// Each row is followed in both directions: index to entry to name and back to the index, then
// index to id and back. A class inserted in the middle of the table shifts the later rows and
// fails here.
TEST(ObjClassTable, NamesAndOrder) {
    struct Row {
        int32 index;
        const char* name;
        const char* parent; // nullptr: none
    };
    static const Row kRows[] = {
        {0, "Generic", nullptr},    {1, "Application", "Generic"},
        {2, "VI", "Generic"},       {3, "GObject", "Generic"},
        {13, "Control", "GObject"}, {57, "VIRefNum", "RefNum"},
        {73, "Diagram", "GObject"}, {103, "SubVI", "Node"},
        {155, "TimedLoop", "Loop"}, {156, "GenClassTagFlatRefConstant", "Constant"},
    };
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.name);
        const QXObjClassEntry* e = ObjClassAt(r.index);
        // Fatal, because the lines below read through the entry.
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->name, r.name);
        EXPECT_EQ(ClassIndexByName(r.name, int32(std::strlen(r.name))), r.index);
        EXPECT_EQ(FindClassIndex(ObjClassIdAt(r.index)), r.index);
        // The parent is held as a table index, and -1 marks the root, which has none.
        if (r.parent)
            EXPECT_STREQ(ObjClassAt(e->parent)->name, r.parent);
        else
            EXPECT_EQ(e->parent, -1);
    }
    // The count itself is the first index past the end; both it and -1 must give null.
    EXPECT_EQ(ObjClassAt(kQXObjClassCount), nullptr);
    EXPECT_EQ(ObjClassAt(-1), nullptr);
    // Exact byte comparison: no case folding, no prefix match.
    EXPECT_EQ(IdOf("vi"), -1);
    // The length argument bounds the name, not a terminating zero: with length 2, "VIRefNumX" is
    // read as "VI". The next line shows the reverse, that six bytes of "Control" do not match the
    // whole name.
    EXPECT_EQ(ClassIndexByName("VIRefNumX", 2), kQXClassVI);
    EXPECT_EQ(ClassIndexByName("Contro", 6), -1);
}

TEST(ObjClassTable, EveryNameUniqueAndSerialGrows) {
    for (int32 i = 0; i < kQXObjClassCount; ++i) {
        const QXObjClassEntry* e = ObjClassAt(i);
        // This also proves the names unique. If two entries shared a name, the lookup could return
        // just one of their indexes and the other round would fail.
        EXPECT_EQ(ClassIndexByName(e->name, int32(std::strlen(e->name))), i) << e->name;
        if (i > 0) {
            // Strictly greater, so serials may skip values but not repeat or go back.
            EXPECT_GT(e->serial, ObjClassAt(i - 1)->serial);
        }
        // An empty range is marked with -1, since 0 is a real first id: the application's
        // properties start there.
        if (e->propCount == 0) {
            EXPECT_EQ(e->firstProp, -1) << e->name;
        }
        if (e->methodCount == 0) {
            EXPECT_EQ(e->firstMethod, -1) << e->name;
        }
        if (e->eventCount == 0) {
            EXPECT_EQ(e->firstEvent, -1) << e->name;
        }
    }
}

// A class's members take consecutive ids from its first one. The VI class has 115 properties from
// 500, so its last is 500 + 115 - 1 = 614, and 77 methods from 1000, so its last is 1076.
TEST(ObjClassTable, MemberRanges) {
    struct Row {
        int32 index;
        int32 props, firstProp, methods, firstMethod, events;
    };
    static const Row kRows[] = {
        {kQXClassApplication, 100, 0, 60, 2000, 3},
        {kQXClassVI, 115, 500, 77, 1000, 18},
    };
    for (const Row& r : kRows) {
        const QXObjClassEntry* e = ObjClassAt(r.index);
        EXPECT_EQ(e->propCount, r.props);
        EXPECT_EQ(e->firstProp, r.firstProp);
        EXPECT_EQ(e->methodCount, r.methods);
        EXPECT_EQ(e->firstMethod, r.firstMethod);
        EXPECT_EQ(e->eventCount, r.events);
    }
    EXPECT_EQ(ObjClassAt(kQXClassGeneric)->propCount, 6);
    EXPECT_EQ(ObjClassAt(kQXClassGeneric)->methodCount, 10);
    EXPECT_EQ(ObjClassAt(kQXClassControl)->methodCount, 14);
    EXPECT_EQ(ObjClassAt(kQXClassControl)->eventCount, 12);
    // The last id of each range is found and the next one is not, which catches a count that is
    // off by one.
    EXPECT_NE(GetClassPropertyRecord(kQXClassVI, 614, nullptr), nullptr);
    EXPECT_EQ(GetClassPropertyRecord(kQXClassVI, 615, nullptr), nullptr);
    EXPECT_NE(GetClassMethodRecord(kQXClassVI, 1076), nullptr);
    EXPECT_EQ(GetClassMethodRecord(kQXClassVI, 1077), nullptr);
    // Members of a parent are found through a child: Generic's methods via Numeric.
    const int32 genericMethod = ObjClassAt(kQXClassGeneric)->firstMethod;
    EXPECT_EQ(GetClassMethodRecord(IdOf("Numeric"), genericMethod),
              GetClassMethodRecord(kQXClassGeneric, genericMethod));
    // Inheritance runs one way: a parent does not see the members of its descendants.
    EXPECT_EQ(GetClassMethodRecord(kQXClassGeneric, ObjClassAt(kQXClassControl)->firstMethod), nullptr);
}

// The member flag lists of the VI and application classes, read back.
struct FlagList {
    int32 classId;
    // Selects the lookup: true asks for methods, false for properties. The two have separate id
    // ranges within a class.
    bool method;
    uInt32 flag;
    // Order does not matter, as the test searches the list for each id.
    std::vector<int32> ids;
    int32 lo, hi; // the range checked: exactly the ids carry the flag
};

class MemberFlagsTest : public ::testing::TestWithParam<FlagList> {};

// Appends lo to hi, both included, to a copy of v, so calls can be nested to join several runs.
// For example, Range({65}, 26, 28) gives 65, 26, 27, 28.
std::vector<int32> Range(std::vector<int32> v, int32 lo, int32 hi) {
    for (int32 i = lo; i <= hi; ++i)
        v.push_back(i);
    return v;
}

// Every id in the range is asked, not just the listed ones, so a flag set on an extra member fails
// as surely as a missing flag.
TEST_P(MemberFlagsTest, ExactlyTheListedMembersCarryTheFlag) {
    const FlagList& f = GetParam();
    for (int32 id = f.lo; id <= f.hi; ++id) {
        const bool want = std::find(f.ids.begin(), f.ids.end(), id) != f.ids.end();
        // The range may hold ids with no record, such as application property 35; for these the
        // answer must simply be false.
        const bool has =
            f.method ? MethodHasFlag(f.classId, id, f.flag) : PropertyHasFlag(f.classId, id, nullptr, f.flag);
        EXPECT_EQ(has, want) << "id " << id;
    }
}

// The bounds span the whole member range of the class: 500 to 614 and 1000 to 1076 for the VI, 0
// to 99 and 2000 to 2059 for the application. A member added to a class needs the bound raised
// here. The VI root-level methods show the nesting: 8 single ids plus runs of 9, 4 and 4 make 25.
INSTANTIATE_TEST_SUITE_P(
    Lists, MemberFlagsTest,
    ::testing::Values(
        FlagList{kQXClassVI, false, kQXMemberRemoteForbidden, {563, 567, 568, 572, 579}, 500, 614},
        FlagList{kQXClassVI, true, kQXMemberRemoteForbidden, {1049, 1070, 1071, 1072, 1073, 1076}, 1000, 1076},
        FlagList{kQXClassVI, false, kQXMemberRootLevel, {504, 535, 554, 565, 567, 568, 572, 573, 579}, 500, 614},
        FlagList{
            kQXClassVI, true, kQXMemberRootLevel,
            Range(Range(Range({1011, 1012, 1050, 1055, 1059, 1062, 1067, 1068}, 1000, 1008), 1016, 1019), 1021, 1024),
            1000, 1076},
        FlagList{kQXClassVI, false, kQXMemberRetainsRefs, {572, 573, 574}, 500, 614},
        FlagList{kQXClassVI, true, kQXMemberRetainsRefs, {1028, 1029, 1047}, 1000, 1076},
        FlagList{kQXClassApplication, false, kQXMemberRemoteForbidden,
                 Range(Range(Range(Range({65, 66, 89, 93, 96}, 26, 28), 30, 32), 36, 40), 42, 53), 0, 99},
        FlagList{kQXClassApplication,
                 true,
                 kQXMemberRemoteForbidden,
                 {2012, 2013, 2018, 2033, 2043, 2048, 2049, 2050, 2051, 2052},
                 2000,
                 2059},
        FlagList{kQXClassApplication, true, kQXMemberRootLevel,
                 Range(Range({2029, 2033, 2035, 2042, 2045, 2050}, 2000, 2018), 2024, 2027), 2000, 2059},
        FlagList{kQXClassApplication, true, kQXMemberRetainsRefs, {2038}, 2000, 2059}));

TEST(ObjClassTable, HelpTopics) {
    struct Row {
        int32 id;
        const char* topic;
    };
    // Methods are looked up by id alone, without a class, which works because the two classes use
    // separate ranges. Ids 999 and 2060 lie just outside those ranges and get a fixed text, not a
    // null pointer.
    static const Row kMethods[] = {
        {1003, "VI_Run_VI.html"},
        {1004, "VI_Abort_VI.html"},
        {1045, "VI_Prnt_Pnl_to_PostScript.html"},
        {1039, "VI_Remove_Tag.html"},
        {1073, "VI_RmtPnlCloseCnctnToClnt.html"},
        {1050, ""},
        {2014, "App_Bring_To_Front.html"},
        {2041, "App_Get_VI_Version.html"},
        {2050, "App_RmtPn_CloseCnctnToSrvr.html"},
        {2038, ""},
        {999, "unknown method selector"},
        {2060, "unknown method selector"},
    };
    for (const Row& r : kMethods)
        EXPECT_STREQ(MethodHelpTopic(r.id), r.topic) << r.id;
    static const Row kAppProps[] = {
        {0, "App_AppName.html"},
        {55, "App_AppVrsn_As_Intgr.html"},
        {94, "Application_Remote_Panel058Is_Supported.html"},
        {99, "Application_Application058Language.html"},
        {89, ""},
        {9, ""},
    };
    for (const Row& r : kAppProps) {
        const QXPropRecord* p = GetClassPropertyRecord(kQXClassApplication, r.id, nullptr);
        ASSERT_NE(p, nullptr) << r.id;
        EXPECT_STREQ(p->helpTopic, r.topic) << r.id;
    }
    // Ids that the application class does not have.
    EXPECT_EQ(GetClassPropertyRecord(kQXClassApplication, 35, nullptr), nullptr);
    // Like 35, this id lies inside 0 to 99. The property count of 100 spans such gaps, so a caller
    // must expect null even for an id in range.
    EXPECT_EQ(GetClassPropertyRecord(kQXClassApplication, 64, nullptr), nullptr);
}

// Both access values occur in both classes, so a lookup that answered with one constant could not
// pass.
TEST(ObjClassTable, PropertyAccess) {
    struct Row {
        int32 classId, id, access;
    };
    static const Row kRows[] = {{kQXClassVI, 500, 1},         {kQXClassVI, 501, 0},        {kQXClassVI, 519, 0},
                                {kQXClassVI, 504, 1},         {kQXClassApplication, 0, 0}, {kQXClassApplication, 26, 1},
                                {kQXClassApplication, 55, 0}, {kQXClassApplication, 63, 1}};
    for (const Row& r : kRows)
        EXPECT_EQ(GetClassPropertyRecord(r.classId, r.id, nullptr)->access, r.access) << r.id;
}

TEST(ObjClassTable, PropertyPathFirstStepMissingIsReported) {
    // Has to exist before the lookup, so that the report is caught and can be counted.
    ReportCapture reports;
    // The first element is the number of steps and the rest are the steps: two here, 12345 and
    // then 500. The first is no property of the VI class, so the valid 500 after it must not
    // rescue the path.
    const int32 path[] = {2, 12345, 500};
    EXPECT_EQ(GetClassPropertyRecord(kQXClassVI, 0, path), nullptr);
    EXPECT_EQ(reports.Count("Property not found for the class"), 1);
    // A one-step path is the id itself.
    const int32 one[] = {1, 500};
    // With a path given, the id argument of 0 plays no part. Comparing pointers shows that both
    // calls reach the same record.
    EXPECT_EQ(GetClassPropertyRecord(kQXClassVI, 0, one), GetClassPropertyRecord(kQXClassVI, 500, nullptr));
}

// FindClassIndex answers every class by its id through the index, and no
// class for ids outside the table.
TEST(ObjClassTable, FindClassIndexOfEveryId) {
    for (int32 i = 0; i < kQXObjClassCount; ++i)
        EXPECT_EQ(FindClassIndex(ObjClassIdAt(i)), i) << i;
    // The values sit on both sides of the table and at the limits of the type, so a check of one
    // bound only, or one that overflows, would show.
    for (int32 id : {-1, kQXObjClassCount, kQXObjClassCount + 1, 9999, INT32_MIN, INT32_MAX})
        EXPECT_EQ(FindClassIndex(id), -1) << id;
}

// The relation follows parents upwards over several steps and includes the class itself. It is not
// symmetric: a Slide is a Control, but a Control is no Slide.
TEST(ObjClassTable, ClassIsA) {
    EXPECT_TRUE(ClassIsA(IdOf("Slide"), IdOf("Numeric")));
    EXPECT_TRUE(ClassIsA(IdOf("Slide"), kQXClassControl));
    EXPECT_TRUE(ClassIsA(IdOf("Slide"), kQXClassGeneric));
    EXPECT_TRUE(ClassIsA(kQXClassVI, kQXClassVI));
    EXPECT_FALSE(ClassIsA(kQXClassControl, IdOf("Slide")));
    EXPECT_FALSE(ClassIsA(kQXClassVI, kQXClassGObject));
    // An unknown class has no ancestors, not even the root.
    EXPECT_FALSE(ClassIsA(9999, kQXClassGeneric));
}

// The size of the object-reference class table is a constant expression: no
// first-use counting that concurrent callers could race on.
static_assert(ObjRefClassCount() == kQXObjRefClassCount);

TEST(ObjRefClassTable, SortedTerminatedAndFound) {
    const QXObjRefClassEntry* t = ObjRefClassTable();
    // The table holds one entry more than its count, and a class id of 0 ends it.
    EXPECT_EQ(t[ObjRefClassCount()].classId, 0);
    for (int32 i = 0; i < ObjRefClassCount(); ++i) {
        if (i) {
            // Equal neighbours are allowed. That is why the lookup below is checked by class id
            // and not by the entry's address.
            EXPECT_LE(t[i - 1].classId, t[i].classId);
        }
        const QXObjRefClassEntry* e = ObjRefClassFind(t[i].classId);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->classId, t[i].classId);
    }
    // 0 is the id of the end entry, which the lookup must not hand out as a match.
    EXPECT_EQ(ObjRefClassFind(0), nullptr);
    EXPECT_EQ(ObjRefClassFind(9999), nullptr);
    EXPECT_TRUE(ObjClassHasTypePart(kQXClassVI));
    EXPECT_TRUE(ObjClassHasTypePart(kQXClassGObject));
    EXPECT_TRUE(ObjClassHasTypePart(IdOf("Slide")));
    EXPECT_FALSE(ObjClassHasTypePart(IdOf("Wire")));
}

// All threads read the same table with no lock of their own, and each must get the right entry on
// every lookup.
TEST(ObjRefClassTable, ConcurrentFirstLookupsAgree) {
    constexpr int kThreads = 8;
    std::atomic<int> wrong{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            // Holds the early threads back until the last one has been created, so that their
            // lookups overlap.
            while (!go.load())
                std::this_thread::yield();
            for (int32 id = 1; id <= kQXObjRefClassCount; ++id) {
                const QXObjRefClassEntry* e = ObjRefClassFind(id);
                // Wrong answers are only counted here and judged once after the joins, so the
                // threads share no more than this atomic.
                if (!e || e->classId != id) wrong.fetch_add(1);
            }
        });
    // Set after all the threads exist; without it they would spin forever and the joins would
    // never return.
    go.store(true);
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(ObjClassTable, ScriptingClassMissing) {
    ReportCapture reports;
    EXPECT_EQ(ScriptingClassMissing(nullptr, nullptr, 0, false), 0);
    EXPECT_EQ(reports.Reports().size(), 0u);
    EXPECT_EQ(ScriptingClassMissing(nullptr, nullptr, 0, true), kQXClassGObject);
    EXPECT_EQ(reports.Count("You have added something new to Quorvex & have not added a scripting class for it!"), 1);
}

// The value types of application and VI members: the layout each member's
// code keeps, for the TCP VI Server and external code to size values by.
TEST(ObjClassTable, MemberValueTypes) {
    // The size is that of the value's own slot, not of what it leads to, so strings, paths and
    // arrays all count 4 whatever their contents.
    struct Row {
        int32 classId;
        int32 id;
        int32 code; // -1: no type
        int32 dataSize;
    };
    // Rows with -1 cover several ways to have no type: an id past the range (1/100), an id that
    // belongs to the other class (2/3 and 1/500), and a member whose value is a record (2/565).
    static const Row kRows[] = {
        {1, 0, kTDString, 4},   {1, 2, kTDString, 4},   {1, 3, kTDI32, 4},      {1, 25, kTDPath, 4},
        {1, 26, kTDArray, 4},   {1, 32, kTDBoolean, 1}, {1, 33, kTDCluster, 8}, {1, 48, kTDU16, 2},
        {1, 63, kTDBoolean, 1}, {1, 93, kTDI32, 4},     {1, 12, -1, 0},         {1, 100, -1, 0},
        {2, 500, kTDString, 4}, {2, 501, kTDPath, 4},   {2, 504, kTDI32, 4},    {2, 534, kTDBoolean, 1},
        {2, 544, kTDArray, 4},  {2, 569, kTDArray, 4},  {2, 565, -1, 0},        {2, 3, -1, 0},
        {3, 0x06030000, -1, 0}, {1, 500, -1, 0},
    };
    for (const Row& r : kRows) {
        SCOPED_TRACE(testing::Message() << r.classId << "/" << r.id);
        const TD* td = GetPropertyTD(r.classId, r.id, nullptr);
        if (r.code < 0) {
            EXPECT_EQ(td, nullptr);
            // No descriptor means there is no code or size left to compare.
            continue;
        }
        ASSERT_NE(td, nullptr);
        EXPECT_EQ(TDCode(td), r.code);
        EXPECT_EQ(DataSize(td), r.dataSize);
    }
    // A one-step path names the property itself; longer paths leave the class.
    const int32 one[] = {1, 3};
    const int32 two[] = {2, 3, 4};
    EXPECT_EQ(GetPropertyTD(1, -1, one), GetPropertyTD(1, 3, nullptr));
    // Step 3 alone has a type, as the line above shows, but with a second step the answer is null.
    EXPECT_EQ(GetPropertyTD(1, -1, two), nullptr);
    // The connector-pane record has no descriptor.
    EXPECT_TRUE(PropertyValueIsRecord(2, 565, nullptr));
    EXPECT_FALSE(PropertyValueIsRecord(2, 500, nullptr));
    // Whether 565 is a record depends on the class as well: the id means this for the VI class
    // only.
    EXPECT_FALSE(PropertyValueIsRecord(1, 565, nullptr));
    // Method parameters: the run method's two Boolean inputs.
    EXPECT_EQ(GetMethodParamTD(2, 1003, 0), nullptr);
    ASSERT_NE(GetMethodParamTD(2, 1003, 1), nullptr);
    EXPECT_EQ(TDCode(GetMethodParamTD(2, 1003, 1)), kTDBoolean);
    EXPECT_EQ(GetMethodParamTD(2, 1003, 3), nullptr);
    EXPECT_EQ(GetMethodParamTD(2, 1003, -1), nullptr);
    EXPECT_EQ(GetMethodParamTD(2, 999, 0), nullptr);
}

// The parameter lists of the application and VI methods: count, directions
// and the layout each handler reads and writes (type code, value size, and
// the element size of arrays of handles or records). A method not listed
// has no parameters.
TEST(ObjClassTable, MethodParameterLists) {
    constexpr int32 kNo = -1; // no fixed type (an error out)
    constexpr int32 kIn = kQXParamIn, kOut = kQXParamOut, kBoth = kQXParamInOut;
    // One expected parameter; its position in the row is the parameter's index. For kNo the size
    // is not compared, and an element size of 0 means that none is checked.
    struct Param {
        int32 code;
        int32 size;
        int32 direction;
        int32 eltSize = 0; // arrays: the element's size
    };
    struct Row {
        int32 classId;
        int32 id;
        std::vector<Param> params;
    };
    const Param err = {kNo, 0, kOut};
    const Param str = {kTDString, 4, kIn}, strOut = {kTDString, 4, kOut};
    const Param path = {kTDPath, 4, kIn}, pathOut = {kTDPath, 4, kOut};
    const Param i32 = {kTDI32, 4, kIn}, i32Out = {kTDI32, 4, kOut};
    const Param boolIn = {kTDBoolean, 1, kIn}, boolOut = {kTDBoolean, 1, kOut};
    const Param variant = {kTDVariant, 4, kIn}, variantOut = {kTDVariant, 4, kOut};
    const Param names = {kTDArray, 4, kIn, 4};
    const Param viRefOut = {kTDRefnum, 4, kOut};
    const Param stamp = {kTDMeasure, 16, kIn}, stampOut = {kTDMeasure, 16, kOut};
    const Param anyIn = {kNo, 0, kIn};          // an object reference of any class
    const Param image = {kTDCluster, 16, kOut}; // depth, width, height, pixel bytes
    // In each row the first parameter is an output, either the method's answer or an error out, so
    // the caller's own arguments start at index 1. Method 1/2040, for example, has the error out
    // at 0, inputs at 1 and 3, and outputs at 2 and 4.
    const std::vector<Row> rows = {
        {1, 2018, {err, str, str, str, strOut, strOut}},
        {1, 2022, {variantOut, str, variant}},
        {1, 2024, {boolOut, str, str, viRefOut}},
        {1, 2025, {boolOut, str, str, path, viRefOut}},
        {1, 2026, {boolOut, str, str}},
        {1, 2027, {i32Out, str, str}},
        {1, 2028, {i32Out, str, str, {kTDU16, 2, kIn}}},
        {1, 2030, {err, stamp, {kTDDBL, 8, kOut}, stampOut}},
        {1, 2034, {err, stamp, {kTDDBL, 8, kOut}, stampOut}},
        {1, 2038, {err, viRefOut, str, path}},
        {1, 2040, {err, i32, i32Out, i32, i32Out}},
        {1, 2041, {strOut, path, {kTDU32, 4, kOut}}},
        {1, 2044, {err, path, pathOut}},
        {1, 2046, {err, anyIn, anyIn, boolOut}},
        {1, 2050, {err, str, str, i32}},
        {1, 2053, {err, path, strOut}},
        {1, 2054, {err, path, strOut}},
        {1, 2056, {err, path, boolOut}},
        {2, 1003, {err, boolIn, boolIn}},
        {2, 1009, {err, str, str, str}},
        {2, 1010, {strOut, str, strOut}},
        {2, 1016, {err, i32, image}},
        {2, 1020, {{kTDArray, 4, kOut, 12}, boolIn}},
        {2, 1021, {{kTDEnumU16, 2, kOut}, boolOut}},
        {2, 1033, {err, names, i32Out}},
        {2, 1034, {err, names, {kTDArray, 4, kIn, 4}, boolIn, i32Out}},
        {2, 1035, {err, names, boolIn, i32Out}},
        {2, 1036, {err, i32Out}},
        {2, 1037, {err, str, variant, boolIn}},
        {2, 1038, {err, str, variantOut, boolOut, boolOut}},
        {2, 1039, {err, str, boolOut}},
        {2, 1041, {err, i32}},
        {2, 1050, {err, {kTDString, 4, kBoth}, i32, i32}},
        {2, 1051, {err, str, variant}},
        {2, 1052, {variantOut, str}},
        {2, 1053, {{kTDArray, 4, kOut, 8}, boolIn}},
        {2, 1057, {err, image, image, image}},
        {2, 1059, {err, i32, image}},
        {2, 1062, {err, i32, image}},
        {2, 1063, {err, boolIn, boolIn, strOut}},
        {2, 1072, {err, {kTDArray, 4, kOut, kFPStatusRecordSize}, i32Out}},
        {2, 1073, {err, str, i32}},
    };
    // Returns null for a method without a row, which the loop below takes as a list of length 0. A
    // new method with parameters therefore fails until it gets a row.
    auto find = [&](int32 classId, int32 id) -> const Row* {
        for (const Row& r : rows)
            if (r.classId == classId && r.id == id) return &r;
        return nullptr;
    };
    for (int32 classId : {1, 2}) {
        const QXObjClassEntry* e = ObjClassAt(classId);
        // Walks the class's own range and not the rows, so methods without a row are checked as
        // well.
        for (int32 id = e->firstMethod; id < e->firstMethod + e->methodCount; ++id) {
            SCOPED_TRACE(testing::Message() << classId << "/" << id);
            const QXMethodRecord* m = GetClassMethodRecord(classId, id);
            // The range may have gaps; an id without a record has no list to compare.
            if (!m) continue;
            const Row* r = find(classId, id);
            const int32 n = r ? int32(r->params.size()) : 0;
            // Fatal, since the loop below uses n to index both the row and the method's
            // parameters.
            ASSERT_EQ(m->paramCount, n);
            EXPECT_EQ(m->secondCount, 0); // every parameter may be left off
            // The list pointer is null exactly when the count is 0, so the count must be looked at
            // before the list is read.
            EXPECT_EQ(m->params != nullptr, n > 0);
            // Index n is the first one past the end; for a method without parameters that is index
            // 0.
            EXPECT_EQ(GetMethodParamTD(classId, id, n), nullptr);
            for (int32 i = 0; i < n; ++i) {
                SCOPED_TRACE(i);
                const Param& want = r->params[size_t(i)];
                EXPECT_EQ(m->params[i].direction, want.direction);
                const TD* td = GetMethodParamTD(classId, id, i);
                // A parameter without a fixed type still has a direction, checked above, but its
                // descriptor must be null.
                if (want.code == kNo) {
                    EXPECT_EQ(td, nullptr);
                    continue;
                }
                ASSERT_NE(td, nullptr);
                EXPECT_EQ(TDCode(td), want.code);
                EXPECT_EQ(DataSize(td), want.size);
                if (want.eltSize) {
                    // The array's own size is 4 whatever it holds, so a wrong element layout would
                    // show only here. The array of method 2/1020, for instance, has elements of 12
                    // bytes.
                    EXPECT_EQ(DataSize(TDArrayElt(td)), want.eltSize);
                }
            }
        }
    }
    // A VI reference is one of the VI class (the retention of references a
    // client receives looks at the class); the lock state names its values.
    const TD* ref = GetMethodParamTD(1, 2038, 1);
    // In an object refnum's descriptor the kind is followed by the class id, a 16-bit value 6
    // bytes in.
    EXPECT_EQ(TDRefnumKind(ref), 8);
    EXPECT_EQ(TDGetU16(TDBytes(ref) + 6), kQXClassVI);
    const TD* lock = GetMethodParamTD(2, 1021, 0);
    // The 16-bit value at offset 4 is the number of names, so the lock state has four.
    EXPECT_EQ(TDGetU16(TDBytes(lock) + 4), 4);
    // Other classes have none of these methods.
    EXPECT_EQ(GetMethodParamTD(kQXClassControl, 1039, 1), nullptr);
}

// External code asks the same types through entries 11 to 14; a zero first
// argument gives none.
TEST(ObjClassTable, ExternalCodeTypeEntries) {
    // The table holds untyped pointers, so the function types declared below must match the
    // entries' real signatures. The compiler cannot check the casts, and a mismatch would be
    // undefined behaviour at the call.
    void* const* t = GetCIntVIServerFuncs();
    using PropFn = const void* (*)(int32, int32);
    using ParamFn = const void* (*)(int32, int32, int32);
    auto app = reinterpret_cast<PropFn>(t[kCIntAppPropType]);
    auto vi = reinterpret_cast<PropFn>(t[kCIntVIPropType]);
    auto appParam = reinterpret_cast<ParamFn>(t[kCIntAppMethodParamType]);
    auto viParam = reinterpret_cast<ParamFn>(t[kCIntVIMethodParamType]);
    EXPECT_EQ(app(1, 3), GetPropertyTD(1, 3, nullptr));
    // Needed beside the equality above, which two null pointers would also satisfy. The other
    // pairs below follow the same pattern.
    EXPECT_NE(app(1, 3), nullptr);
    EXPECT_EQ(app(0, 3), nullptr);
    // Each entry is tied to one class: the application's does not answer for a VI property id, nor
    // the VI's for an application id.
    EXPECT_EQ(app(1, 501), nullptr);
    EXPECT_EQ(vi(1, 501), GetPropertyTD(2, 501, nullptr));
    EXPECT_NE(vi(1, 501), nullptr);
    EXPECT_EQ(vi(1, 3), nullptr);
    EXPECT_EQ(vi(0, 501), nullptr);
    EXPECT_EQ(viParam(1, 1003, 1), GetMethodParamTD(2, 1003, 1));
    EXPECT_NE(viParam(1, 1003, 1), nullptr);
    EXPECT_EQ(viParam(0, 1003, 1), nullptr);
    // Method 1003 belongs to the VI class, so the application's entry finds nothing even with a
    // valid parameter index.
    EXPECT_EQ(appParam(1, 1003, 1), nullptr);
    EXPECT_EQ(appParam(1, 2040, 2), GetMethodParamTD(1, 2040, 2));
    EXPECT_NE(appParam(1, 2040, 2), nullptr);
    EXPECT_EQ(viParam(1, 1039, 2), GetMethodParamTD(2, 1039, 2));
    EXPECT_NE(viParam(1, 1039, 2), nullptr);
    // Method 1039 has three parameters, so index 2 is the last and 3 is past the end.
    EXPECT_EQ(viParam(1, 1039, 3), nullptr);
}

// Each class's refnum type carries its own class id (an object refnum, kind
// 8); an id no class has has none.
TEST(ObjClassTable, ClassRefnumTypes) {
    // The loop goes by index and the type lookup by id, so the id is fetched first and then
    // compared with the one stored in the descriptor.
    for (int32 i = 0; i < kQXObjClassCount; ++i) {
        const int32 id = ObjClassIdAt(i);
        const TD* td = ClassTD(id);
        ASSERT_NE(td, nullptr) << i;
        EXPECT_EQ(TDCode(td), kTDRefnum) << i;
        EXPECT_EQ(TDGetU16(td->hdr + 4), 8) << i;
        // The class id is stored in 16 bits, hence the narrowing of the expected value.
        EXPECT_EQ(TDGetU16(td->hdr + 6), uInt16(id)) << i;
    }
    EXPECT_EQ(ClassTD(-1), nullptr);
    EXPECT_EQ(ClassTD(kQXObjClassCount + 5), nullptr);
}

// Cluster elements by name: index and the offset of the element's type;
// unnamed elements, names that differ in case, and types that are no
// cluster find nothing.
TEST(ObjClassTable, ClusterElementsByName) {
    // The second element is left unnamed on purpose. It still takes a place, so "code" is element
    // 2 and "source" element 3.
    static constexpr auto kErr = TDImg(TDClusterOf(TDNamed(TDScalar(kTDBoolean), "status"), TDScalar(kTDI32),
                                                   TDNamed(TDScalar(kTDI32), "code"), TDNamed(TDStringOf(), "source")));
    const TD* c = &kErr.head;
    // Names are length-prefixed. The literal for "code" is split after \x04 because c is a
    // hexadecimal digit: unsplit, the escape would run on into the letters. "status" and "source"
    // begin with s, which is none, and need no split.
    struct {
        const char* name;
        int32 index;
    } cases[] = {{"\x06status", 0},
                 {"\x04"
                  "code",
                  2},
                 {"\x06source", 3},
                 {"\x04"
                  "Code",
                  -1},
                 {"\x00", -1},
                 {"\x03"
                  "cod",
                  -1}};
    for (const auto& k : cases) {
        // The start value -7 is no valid offset, so it shows whether the call wrote the output.
        int32 offset = -7;
        const int32 i = FindClusterElementByName(c, reinterpret_cast<ConstPStr>(k.name), &offset);
        // The failure message skips the length byte and prints the name itself.
        EXPECT_EQ(i, k.index) << k.name + 1;
        if (k.index >= 0)
            EXPECT_EQ(offset, int32(TDBytes(TDNthElt(c, k.index)) - TDBytes(c))) << k.name + 1;
        else
            EXPECT_EQ(offset, -7) << k.name + 1;
    }
    // The type carries the very name that is asked for, yet it is no cluster, so the name on the
    // outer type must not count as an element.
    static constexpr auto kI32 = TDImg(TDNamed(TDScalar(kTDI32), "code"));
    EXPECT_EQ(FindClusterElementByName(&kI32.head,
                                       reinterpret_cast<ConstPStr>("\x04"
                                                                   "code"),
                                       nullptr),
              -1);
    // A null descriptor is answered with -1 like any other miss, and the offset pointer may be
    // null as well.
    EXPECT_EQ(FindClusterElementByName(nullptr,
                                       reinterpret_cast<ConstPStr>("\x04"
                                                                   "code"),
                                       nullptr),
              -1);
}

} // namespace
