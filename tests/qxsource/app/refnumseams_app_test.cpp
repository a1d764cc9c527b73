// The data operations' refnum seam as the application installs it: a string
// converted into a VISA, IVI or generic tag refnum finds the registered
// refnum object of that name and class, the refnum converts back into its
// name, and the flattened form carries the name across.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qxapi/memory.h"
#include "qxapi/strings.h"
#include "qxsource/server/refobj.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/copyconv.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/flatten.h"
#include "qxsource/typeddata/refnumseams.h"
#include "tests/qxsource/server/om_test_util.h"
#include "tests/support/pascal_string.h"

namespace {

using namespace omtest;

struct StrHold {
    LStrHandle h = nullptr;
    StrHold() = default;
    explicit StrHold(const std::string& s) {
        h = reinterpret_cast<LStrHandle>(DSNewHClr(int32(4 + s.size())));
        (*h)->cnt = int32(s.size());
        std::memcpy((*h)->str, s.data(), s.size());
    }
    ~StrHold() {
        if (h) DSDisposeHandle(reinterpret_cast<UHandle>(h));
    }
    StrHold(const StrHold&) = delete;
    StrHold& operator=(const StrHold&) = delete;
    std::string Text() const {
        return h ? std::string(reinterpret_cast<const char*>((*h)->str), size_t((*h)->cnt)) : "";
    }
};

RefObj* ObjOf(const uChar datum[4]) {
    RefObj* o = nullptr;
    std::memcpy(&o, datum, sizeof o);
    return o;
}

class RefnumSeamsApp : public ::testing::Test {
protected:
    void TearDown() override { RefObjDisposeAll(); }
    const TD* Str() const { return BuiltinTD(kBTDString); }
};

struct NamedKind {
    const char* what;
    Bytes td;
    const char* name;
};

TEST_F(RefnumSeamsApp, StringsBecomeNamedRefnumsAndBack) {
    ASSERT_TRUE(gRefnumSeams.Installed());
    const std::vector<NamedKind> kinds = {
        {"VISA", RefTD(NameId(kRefVISA, "Instr")), "GPIB0::5::INSTR"},
        {"IVI", RefTD(NameId(kRefIVI, "DMM")), "MyDMM"},
        {"generic tag", RefTD(GenericId(kRefGenericTag, "QXTagClass", "QXTagType")), "Line/Tank1"},
        {"generic tag by reference", RefTD(GenericId(kRefGenericTagByRefFlatten, "QXTagClass", "QXTagType")),
         "Line/Tank2"},
    };
    for (const NamedKind& k : kinds) {
        SCOPED_TRACE(k.what);
        StrHold name(k.name);
        uChar datum[4] = {};
        ASSERT_EQ(CopyDataConvert(Str(), AsTD(k.td), &name.h, datum, 0), kMgErrNone);
        RefObj* obj = ObjOf(datum);
        ASSERT_NE(obj, nullptr);
        EXPECT_TRUE(RefObjIsRegistered(obj, true, nullptr));
        // The same name finds the same object.
        RefObj* again = nullptr;
        ASSERT_EQ(RefObjFind(qxtest::PStrBuf(k.name), &again, AsTD(k.td)), kMgErrNone);
        EXPECT_EQ(again, obj);
        // Back into a string: the object's name.
        StrHold back;
        ASSERT_EQ(CopyDataConvert(AsTD(k.td), Str(), datum, &back.h, 0), kMgErrNone);
        EXPECT_EQ(back.Text(), k.name);
        // The flattened form starts with the name (a by-reference generic
        // refnum's session follows it); read back it names the same object.
        StrHold flat;
        ASSERT_EQ(FlattenToLStr(&flat.h, AsTD(k.td), datum, 0), kMgErrNone);
        const std::string f = flat.Text();
        const size_t n = std::strlen(k.name);
        ASSERT_GE(f.size(), 4 + n);
        EXPECT_EQ(f.substr(0, 4), std::string({0, 0, 0, char(n)}));
        EXPECT_EQ(f.substr(4, n), k.name);
        uChar read[4] = {};
        EXPECT_FALSE(UnflattenFromLStr(flat.h, AsTD(k.td), read, 0));
        EXPECT_EQ(ObjOf(read), obj);
    }
}

TEST_F(RefnumSeamsApp, EmptyNamesAndForeignDataNameNoObject) {
    const Bytes visa = RefTD(NameId(kRefVISA, "Instr"));
    struct Case {
        const char* what;
        uInt32 datum;
    };
    // An empty string is no object (a null string leaves the refnum alone).
    StrHold empty("");
    uChar datum[4] = {1, 2, 3, 4};
    ASSERT_EQ(CopyDataConvert(Str(), AsTD(visa), &empty.h, datum, 0), kMgErrNone);
    EXPECT_EQ(ObjOf(datum), nullptr);
    // A datum that holds no registered object (none, or bytes cast into a
    // refnum) has an empty name and is never followed.
    for (const Case& c : {Case{"null", 0u}, Case{"cast bytes", 0x00001000u}, Case{"odd", 0xFFFFFFF1u}}) {
        SCOPED_TRACE(c.what);
        uChar d[4];
        std::memcpy(d, &c.datum, 4);
        StrHold out("stale");
        ASSERT_EQ(CopyDataConvert(AsTD(visa), Str(), d, &out.h, 0), kMgErrNone);
        EXPECT_EQ(out.Text(), "");
        StrHold flat;
        ASSERT_EQ(FlattenToLStr(&flat.h, AsTD(visa), d, 0), kMgErrNone);
        EXPECT_EQ(flat.Text(), std::string(4, '\0'));
    }
    // A name longer than a short string can hold is refused, never cut.
    StrHold longName(std::string(300, 'x'));
    uChar d[4] = {};
    EXPECT_EQ(CopyDataConvert(Str(), AsTD(visa), &longName.h, d, 0), kMgErrArg);
    EXPECT_EQ(ObjOf(d), nullptr);
}

} // namespace
