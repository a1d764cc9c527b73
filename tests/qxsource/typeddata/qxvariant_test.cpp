// Tests of variants: the attribute table against a std::map model, contents
// in and out (conversions, 91 and 8383), comparison, the flattened record
// (round trips with nested attributes, golden bytes, every truncation,
// corrupt lists, nesting), the routines compiled code calls and the
// interface's reference count shared between threads.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/flatten.h"
#include "qxsource/typeddata/gencode.h"
#include "qxsource/typeddata/ikqstr.h"
#include "qxsource/typeddata/qxvariant.h"
#include "qxsource/typeddata/tdvalidate.h"
#include "tests/qxsource/typeddata/value_util.h"

namespace {

using valutil::Bytes;

// gtest runs TearDown after the test body has returned, so a VarPtr local to a test is destroyed
// before UninitQxVariants. Variants held by raw pointer must be released inside the body for the
// same reason.
class VariantTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no test works on variants that did
    // not initialise.
    void SetUp() override { ASSERT_EQ(InitQxVariants(), kMgErrNone); }
    void TearDown() override { UninitQxVariants(); }
};

const TD* Num(int32 code) {
    return BuiltinTD(code);
}
const TD* VarTD() {
    return BuiltinTD(kBTDVariant);
}
// The pointer borrows the string's bytes. With a literal argument the temporary string lives to
// the end of the full expression, so the result may be passed to a call but not kept in a
// variable.
const uChar* U(const std::string& s) {
    return reinterpret_cast<const uChar*>(s.data());
}
int32 L(const std::string& s) {
    return int32(s.size());
}

// Owns one variant for the length of a scope. Do not copy it: both copies would destroy the same
// v. Calls that need the raw pointer take .v and must leave it alive.
struct VarPtr {
    QxVariant* v = NewQxVariant();
    ~VarPtr() { QxVariantDestroy(v); }
    QxVariant* operator->() { return v; }
};

// Returns the names in the order the table keeps them. The handle holds a 32-bit count and then
// 4-byte string handles, so the third name (i = 2) is loaded from offset 12.
std::vector<std::string> Names(const QxVariant* v) {
    UHandle names = nullptr;
    EXPECT_EQ(v->GetAttributeList(&names, nullptr), kMgErrNone);
    std::vector<std::string> out;
    const int32 n = names ? valutil::I32At(*names) : 0;
    for (int32 i = 0; i < n; ++i)
        out.push_back(valutil::Str(valutil::Ld(*names + 4 + 4 * i)));
    // Asking for the list of a null variant clears the handle passed in. This is the only cleanup
    // of names here, and it must come after the loop, which has copied the strings into out.
    QxVariantGetAttrList(nullptr, &names, nullptr);
    EXPECT_EQ(names, nullptr);
    return out;
}

// Applies random sets, deletes and reads to the table and to the model alike, and compares each
// result at once, so a difference shows in the round that caused it.
TEST_F(VariantTest, AttributeTableAgreesWithMapModel) {
    // A fixed seed makes each run draw the same sequence, so a failing round can be reproduced.
    std::mt19937 rng(2828);
    // The pieces share prefixes and lie on both sides of 0x7f, where signed and unsigned byte
    // order differ. One or two pieces give at most 8 + 64 = 72 spellings, so 3000 rounds hit
    // existing names often. "ab" also arises from "a" followed by "b".
    const std::vector<std::string> alphabet = {"a", "b", "\x7f", "\x80", "\xff", "ab", "a\xff", "\xff\x01"};
    VarPtr v;
    std::map<std::string, int32> model; // std::string orders bytes as unsigned, a prefix first
    for (int round = 0; round < 3000; ++round) {
        std::string name = alphabet[rng() % alphabet.size()];
        if (rng() % 2) name += alphabet[rng() % alphabet.size()];
        const int32 value = int32(rng());
        switch (rng() % 3) {
        case 0: {
            // Starts as true so that the call has to write false for a new name.
            bool existed = true;
            ASSERT_EQ(v->SetAttribute(U(name), L(name), Num(kTDI32), &value, &existed), kMgErrNone);
            EXPECT_EQ(existed, model.count(name) == 1);
            model[name] = value;
            break;
        }
        case 1: {
            const MgErr err = v->DeleteAttribute(U(name), L(name));
            // erase returns 1 or 0, so the same expression updates the model and tells which error
            // code to expect.
            EXPECT_EQ(err, model.erase(name) ? kMgErrNone : kMgErrVariantNoAttr);
            break;
        }
        default: {
            int32 got = 0;
            const MgErr err = v->GetAttribute(U(name), L(name), Num(kTDI32), &got);
            auto it = model.find(name);
            // This has to be a fatal check before the value is compared: on a disagreement got
            // would mean nothing.
            ASSERT_EQ(err, it == model.end() ? kMgErrVariantNoAttr : kMgErrNone);
            if (it != model.end()) {
                EXPECT_EQ(got, it->second);
            }
        }
        }
        ASSERT_EQ(v->AttributeCount(), int32(model.size()));
        ASSERT_EQ(v->attrs == nullptr, model.empty()) << "the last deletion releases the list";
        // Walking the whole list is costlier than the count check, so it is done in 30 of the 3000
        // rounds.
        if (round % 100 == 0) {
            std::vector<std::string> expect;
            for (auto& [k, x] : model)
                expect.push_back(k);
            ASSERT_EQ(Names(v.v), expect);
        }
    }
}

TEST_F(VariantTest, AttributeEdgeCases) {
    VarPtr v;
    const int32 x = 1;
    // Inserted out of order on purpose. The length is 1 plus one if a second character exists: "b"
    // gives 1 and "ab" gives 2.
    for (const char* n : {"b", "a", "ab"})
        ASSERT_EQ(v->SetAttribute(U(n), 1 + (n[1] != 0), Num(kTDI32), &x, nullptr), kMgErrNone);
    EXPECT_EQ(Names(v.v), (std::vector<std::string>{"a", "ab", "b"}));
    bool existed = false;
    const double d = 2.5;
    // Overwrites an I32 attribute with a DBL, so the stored type has to change along with the
    // value.
    ASSERT_EQ(v->SetAttribute(U("a"), 1, Num(kTDDBL), &d, &existed), kMgErrNone);
    EXPECT_TRUE(existed);
    double got = 0;
    EXPECT_EQ(v->GetAttribute(U("a"), 1, Num(kTDDBL), &got), kMgErrNone);
    EXPECT_EQ(got, 2.5);
    // With a null destination GetAttribute only answers whether the attribute exists and converts:
    // a DBL does not become an error cluster, but it does become an I32.
    EXPECT_EQ(v->GetAttribute(U("a"), 1, BuiltinTD(kBTDErrorCluster), nullptr), kMgErrVariantNoConvert);
    EXPECT_EQ(v->GetAttribute(U("a"), 1, Num(kTDI32), nullptr), kMgErrNone) << "DBL converts to I32";
    EXPECT_EQ(v->SetAttribute(U(""), 0, Num(kTDI32), &x, nullptr), kMgErrArg) << "empty name";
    // The table is a, ab, b, so "aa" would go in at index 1 and the answer is -1 - 1 = -2. The
    // extra one keeps a miss at position 0 apart from a hit at index 0.
    EXPECT_EQ(v->GetAttributeIndex(U("aa"), 2), -2) << "insertion point between a and ab";
    for (const char* n : {"a", "ab", "b"})
        EXPECT_EQ(v->DeleteAttribute(U(n), int32(std::strlen(n))), kMgErrNone);
    EXPECT_EQ(v->attrs, nullptr);
    EXPECT_EQ(v->GetAttribute(U("a"), 1, Num(kTDI32), &got), kMgErrVariantNoAttr);
}

// One variant is carried through all the steps, so each store also tests replacing what the
// previous step left. Reordering the steps changes what is covered.
TEST_F(VariantTest, ContentsInAndOut) {
    VarPtr v;
    const int32 i = 70000;
    ASSERT_EQ(v->SetContents(&i, Num(kTDI32), false), kMgErrNone);
    // Both pointers are taken before the second store so that reuse shows as identical addresses,
    // not just as an equal value.
    UPtr block = v->data;
    TD* type = v->type;
    const int32 j = 5;
    ASSERT_EQ(v->SetContents(&j, Num(kTDI32), false), kMgErrNone);
    EXPECT_EQ(v->data, block) << "same type reuses the block";
    EXPECT_EQ(v->type, type);
    double d = 0;
    EXPECT_EQ(v->GetContents(&d, Num(kTDDBL)), kMgErrNone);
    EXPECT_EQ(d, 5.0);
    Bytes err(12, 0);
    EXPECT_EQ(v->GetContents(err.data(), BuiltinTD(kBTDErrorCluster)), kMgErrVariantNoConvert);

    // A variant holding a variant holding an I32.
    VarPtr outer;
    QxVariant* inner = v.v;
    // SetContents takes the address of the datum. For a variant type the datum is itself a
    // pointer, hence the address of inner and not inner.
    ASSERT_EQ(outer->SetContents(&inner, VarTD(), false), kMgErrNone);
    int32 got = 0;
    // The request for an I32 passes through the outer variant to the number inside the inner one.
    EXPECT_EQ(outer->GetContents(&got, Num(kTDI32)), kMgErrNone);
    EXPECT_EQ(got, 5);

    // The void type empties; GetTD then answers the built-in void.
    ASSERT_EQ(v->SetContents(nullptr, BuiltinTD(kBTDVoid), false), kMgErrNone);
    EXPECT_EQ(v->GetTD(), BuiltinTD(kBTDVoid));
    EXPECT_EQ(v->GetData(), nullptr);
    EXPECT_TRUE(v->IsEmpty());

    // A bounded string is stored unbounded.
    auto bounded = qxtd::TDImg(qxtd::TDStringOf(kTDString, 8));
    UHandle s = valutil::NewStr("abc");
    ASSERT_EQ(v->SetContents(&s, &bounded.head, false), kMgErrNone);
    EXPECT_EQ(TDStringLimit(v->type), -1);
    EXPECT_EQ(valutil::Str(valutil::Ld(v->data)), "abc");
    // The variant holds its own copy of the string, so the caller still owns s and disposes of it.
    DSDisposeHandle(s);
    // A substring view is stored as a String with its characters.
    const char text[] = "xyzzy";
    // A view is a start pointer, a length and a stride. Starting one character into "xyzzy" with
    // length 3 and stride 1 it covers "yzz".
    struct {
        const char* p;
        int32 len;
        int32 stride;
    } view = {text + 1, 3, 1};
    ASSERT_EQ(v->SetContents(&view, BuiltinTD(kBTDSubString), false), kMgErrNone);
    EXPECT_EQ(TDTypeWord(v->type), kTDString);
    EXPECT_EQ(valutil::Str(valutil::Ld(v->data)), "yzz");
    // The same again over the stored String, then a bounded string over it.
    view.len = 2;
    // The incoming type is a substring while the stored one is already a String, so this covers a
    // store where the two descriptors differ but the stored form stays the same.
    ASSERT_EQ(v->SetContents(&view, BuiltinTD(kBTDSubString), false), kMgErrNone);
    EXPECT_EQ(TDTypeWord(v->type), kTDString);
    EXPECT_EQ(valutil::Str(valutil::Ld(v->data)), "yz");
    UHandle s2 = valutil::NewStr("bounded");
    // "bounded" has 7 characters and fits the limit of 8, so nothing is cut and only the removal
    // of the limit is tested.
    ASSERT_EQ(v->SetContents(&s2, &bounded.head, false), kMgErrNone);
    EXPECT_EQ(TDStringLimit(v->type), -1);
    EXPECT_EQ(valutil::Str(valutil::Ld(v->data)), "bounded");
    DSDisposeHandle(s2);
}

TEST_F(VariantTest, CompareOrders) {
    VarPtr a, b, c, d;
    const int32 one = 1, two = 2;
    a->SetContents(&one, Num(kTDI32), false);
    b->SetContents(&two, Num(kTDI32), false);
    c->SetAttribute(U("k"), 1, Num(kTDI32), &one, nullptr);
    d->SetAttribute(U("k"), 1, Num(kTDI32), &two, nullptr);
    EXPECT_EQ(QxVariant::Compare(a.v, a.v), 0);
    // For two different values only inequality is required. A direction is asserted just for a
    // typed variant against one with attributes alone, and there it is checked both ways round.
    EXPECT_NE(QxVariant::Compare(a.v, b.v), 0);
    EXPECT_LT(QxVariant::Compare(a.v, c.v), 0) << "a typed variant before one with only attributes";
    EXPECT_GT(QxVariant::Compare(c.v, a.v), 0);
    EXPECT_NE(QxVariant::Compare(c.v, d.v), 0) << "empty variants compare by attributes";
    VarPtr e;
    // A null pointer and an empty variant count as equal, which is what lets readers return null
    // for an empty result.
    EXPECT_EQ(QxVariant::Compare(nullptr, e.v), 0);
    EXPECT_TRUE(QxVariantIsDefault(e.v));
}

// ---- The flattened record ------------------------------------------------------------------

Bytes Flat(const QxVariant* v) {
    // Starts null so that FlattenToLStr makes the string. The bytes are copied into out before the
    // handle is disposed of, and the datum passed is the address of v, so a null v is valid input.
    LStrHandle s = nullptr;
    EXPECT_EQ(FlattenToLStr(&s, VarTD(), &v, 0), kMgErrNone);
    Bytes out((*s)->str, (*s)->str + (*s)->cnt);
    DSDisposeHandle(reinterpret_cast<UHandle>(s));
    return out;
}
// Reads a record; the variant (null when empty) or the failure.
MgErr Read(const Bytes& b, QxVariant** out) {
    *out = nullptr;
    // The reader returns the offset after the record, and an offset beyond the input means
    // failure: 12 from a 12-byte buffer is success, 13 is not. Every failure becomes
    // kMgErrCorrupt, so tests built on this cannot tell causes apart.
    const int32 n = UnflattenFromBufferOrFree(b.data(), 0, VarTD(), out, int32(b.size()), 0);
    return n > int32(b.size()) ? kMgErrCorrupt : kMgErrNone;
}
// Appends the most significant byte first: 12 becomes 0, 0, 0, 12.
void Be32(Bytes& b, uInt32 v) {
    for (int sh = 24; sh >= 0; sh -= 8)
        b.push_back(uChar(v >> sh));
}
// Length 12 counting itself, then a descriptor of size 4 with type word 0, then an attribute count
// of 0. The corruption tests patch single bytes by these offsets.
const Bytes kEmptyRecord = {0, 0, 0, 12, 0, 4, 0, 0, 0, 0, 0, 0};
// A record with the void type and the given attribute entries.
Bytes RecordWithAttrs(const std::vector<std::pair<std::string, Bytes>>& attrs) {
    Bytes body = {0, 4, 0, 0};
    Be32(body, uInt32(attrs.size()));
    for (auto& [name, rec] : attrs) {
        // An entry is the name's length, its bytes without padding, and a complete record with its
        // own length. That is what lets records nest.
        Be32(body, uInt32(name.size()));
        body.insert(body.end(), name.begin(), name.end());
        body.insert(body.end(), rec.begin(), rec.end());
    }
    Bytes out;
    // The length covers its own four bytes. With no attributes the body is 8 and the length 12,
    // matching kEmptyRecord; one empty attribute named "a" gives 8 + 4 + 1 + 12 = 25 and a length
    // of 29.
    Be32(out, uInt32(body.size() + 4));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A variant holding many kinds of value with nested attributes.
QxVariant* MakeRich(int depth) {
    // The caller owns the result and must destroy it. Values handed to the setters are copied, so
    // the handles and inner variants made here are released before returning.
    QxVariant* v = NewQxVariant();
    const int32 i = -7;
    const double d = 1.25;
    UHandle s = valutil::NewStr("text\xff");
    v->SetContents(&s, BuiltinTD(kBTDString), false);
    v->SetAttribute(U("i32"), 3, Num(kTDI32), &i, nullptr);
    v->SetAttribute(U("dbl"), 3, Num(kTDDBL), &d, nullptr);
    v->SetAttribute(U("str"), 3, BuiltinTD(kBTDString), &s, nullptr);
    // An array is a 32-bit count followed by its elements: 4 + 3 * 4 = 16 bytes, filled with 0,
    // 100 and 200.
    UHandle arr = DSNewHClr(4 + 3 * 4);
    valutil::St(&arr, arr);
    TDPutI32(*arr, 3);
    for (int32 k = 0; k < 3; ++k)
        TDPutI32(*arr + 4 + 4 * k, k * 100);
    v->SetAttribute(U("arr"), 3, BuiltinTD(kBTDArrayOfI32), &arr, nullptr);
    DSDisposeHandle(arr);
    DSDisposeHandle(s);
    // The lower level goes in twice, once directly as an attribute and once as the contents of
    // holder, so both routes to a nested variant are covered. The flattened size therefore more
    // than doubles with each depth.
    if (depth > 0) {
        QxVariant* inner = MakeRich(depth - 1);
        v->SetAttribute(U("nested"), 6, VarTD(), &inner, nullptr);
        QxVariant* holder = NewQxVariant();
        holder->SetContents(&inner, VarTD(), false);
        v->SetAttribute(U("holder"), 6, VarTD(), &holder, nullptr);
        QxVariantDestroy(holder);
        QxVariantDestroy(inner);
    }
    return v;
}

TEST_F(VariantTest, EmptyRecordIsGolden) {
    EXPECT_EQ(Flat(nullptr), kEmptyRecord);
    VarPtr e;
    EXPECT_EQ(Flat(e.v), kEmptyRecord);
    QxVariant* out = reinterpret_cast<QxVariant*>(1);
    ASSERT_EQ(Read(kEmptyRecord, &out), kMgErrNone);
    EXPECT_EQ(out, nullptr) << "an empty result is normalised";
}

TEST_F(VariantTest, RoundTripsWithNestedAttributes) {
    for (int depth = 0; depth < 3; ++depth) {
        QxVariant* v = MakeRich(depth);
        const Bytes b = Flat(v);
        // The record stores its length big-endian while TDGetU32 reads in host order, so the
        // expected size is byte-swapped.
        EXPECT_EQ(TDGetU32(b.data()), __builtin_bswap32(uInt32(b.size()))) << "length counts the whole record";
        QxVariant* back = nullptr;
        ASSERT_EQ(Read(b, &back), kMgErrNone);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(QxVariant::Compare(v, back), 0) << depth;
        // Flattening the result again must give the same bytes, which also catches differences
        // that Compare might not look at.
        EXPECT_EQ(Flat(back), b);
        QxVariant* copy = nullptr;
        ASSERT_EQ(QxVariantSetFromPtr(v, &copy), kMgErrNone);
        EXPECT_EQ(QxVariant::Compare(copy, back), 0);
        QxVariantDestroy(copy);
        QxVariantDestroy(back);
        QxVariantDestroy(v);
    }
}

TEST_F(VariantTest, EveryTruncationFailsWithoutLeak) {
    QxVariant* v = MakeRich(1);
    const Bytes b = Flat(v);
    QxVariantDestroy(v);
    // Stops one short of the full size, since the whole record is valid. Cutting at each byte ends
    // the input inside every field in turn, including those of nested records.
    for (size_t n = 0; n < b.size(); ++n) {
        // The prefix gets a vector of its own, so a read past the cut leaves that vector instead
        // of landing on the remaining bytes of b.
        Bytes cut(b.begin(), b.begin() + long(n));
        QxVariant* out = nullptr;
        EXPECT_EQ(Read(cut, &out), kMgErrCorrupt) << n;
        EXPECT_EQ(out, nullptr) << n;
    }
}

TEST_F(VariantTest, CorruptAttributeListsAreRefusedOrSorted) {
    QxVariant* out = nullptr;
    // Unsorted: accepted and sorted.
    ASSERT_EQ(Read(RecordWithAttrs({{"b", kEmptyRecord}, {"a", kEmptyRecord}}), &out), kMgErrNone);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(Names(out), (std::vector<std::string>{"a", "b"}));
    EXPECT_GE(out->GetAttributeIndex(U("a"), 1), 0);
    // Read sets out to null on entry, so this variant has to be destroyed before the next call or
    // it would be lost.
    QxVariantDestroy(out);
    // Duplicates and empty names: refused.
    EXPECT_EQ(Read(RecordWithAttrs({{"a", kEmptyRecord}, {"a", kEmptyRecord}}), &out), kMgErrCorrupt);
    EXPECT_EQ(Read(RecordWithAttrs({{"", kEmptyRecord}}), &out), kMgErrCorrupt);
    // A count far beyond the input.
    Bytes big = RecordWithAttrs({});
    // Bytes 8 to 11 are the attribute count, so setting the last two claims 0xFFFF = 65535
    // attributes with no bytes behind them.
    big[11] = 0xFF;
    big[10] = 0xFF;
    EXPECT_EQ(Read(big, &out), kMgErrCorrupt);
    // Length below 4.
    Bytes shortLen = kEmptyRecord;
    // Byte 3 is the low byte of the record length. A length of 3 is less than the length field
    // itself.
    shortLen[3] = 3;
    EXPECT_EQ(Read(shortLen, &out), kMgErrCorrupt);
    // A descriptor the validator refuses (odd size).
    Bytes badTD = kEmptyRecord;
    // Byte 5 is the low byte of the descriptor size, changed from 4 to 5.
    badTD[5] = 5;
    EXPECT_EQ(Read(badTD, &out), kMgErrCorrupt);
    EXPECT_EQ(out, nullptr);
}

TEST_F(VariantTest, NestingIsBounded) {
    auto nest = [](int levels) {
        // Builds from the inside out, each pass wrapping the record so far as the attribute "n" of
        // a new one. A level adds 17 bytes, so 10 levels give 12 + 170 = 182.
        Bytes rec = kEmptyRecord;
        for (int k = 0; k < levels; ++k)
            rec = RecordWithAttrs({{"n", rec}});
        return rec;
    };
    QxVariant* out = nullptr;
    ASSERT_EQ(Read(nest(10), &out), kMgErrNone);
    QxVariantDestroy(out);
    // Goes clearly past the limit, not to its exact edge. The record is otherwise well formed, so
    // depth is the reason for the refusal.
    EXPECT_EQ(Read(nest(kVariantMaxNesting + 5), &out), kMgErrCorrupt);
    EXPECT_EQ(out, nullptr);
}

// A record nested as deep as a reader accepts is written back and released
// with work in proportion to its size: each level is sized once, not once
// more per level above it (which took 2^depth passes).
TEST_F(VariantTest, DeepNestingIsWrittenAndReleasedInLinearWork) {
    Bytes rec = kEmptyRecord;
    for (int k = 0; k < kVariantMaxNesting - 2; ++k)
        rec = RecordWithAttrs({{"n", rec}});
    QxVariant* out = nullptr;
    ASSERT_EQ(Read(rec, &out), kMgErrNone);
    ASSERT_NE(out, nullptr);
    // Every level has a single attribute, so there is nothing to reorder and the output must equal
    // the input byte for byte.
    EXPECT_EQ(Flat(out), rec);
    EXPECT_GE(out->Footprint(), int32(rec.size()));
    QxVariantDestroy(out);
}

// ---- Routines for compiled code and the interface --------------------------------------------

TEST_F(VariantTest, CompiledCodeRoutines) {
    EXPECT_TRUE(GenCodeRoutineAt(528) != nullptr);
    UHandle types = DSNewHandle(4);
    // The handle holds one four-byte descriptor, that of an I32, and serves as the type argument
    // for most routines below.
    std::memcpy(*types, BuiltinTD(kTDI32), 4);
    QxVariant* var = nullptr;
    const int32 x = 42;
    EXPECT_EQ(QxVariantFromData(&x, types, 0, nullptr), kMgErrArg);
    ASSERT_EQ(QxVariantFromData(&x, types, 0, &var), kMgErrNone);
    LStrHandle name = reinterpret_cast<LStrHandle>(valutil::NewStr("k"));
    // Starts as 9, a value no routine is expected to write, so the checks for 0 and 1 prove that
    // the flag was really set.
    Bool8 flag = 9;
    ASSERT_EQ(QxVariantSetAttr(&var, name, const_cast<int32*>(&x), types, 0, &flag), kMgErrNone);
    EXPECT_EQ(flag, 0);
    int32 got = 0;
    EXPECT_EQ(QxVariantGetAttr(&var, name, &got, types, 0, &flag), kMgErrNone);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(got, 42);
    // With no destination and no type the call only looks the name up and succeeds if it is there.
    EXPECT_EQ(QxVariantGetAttr(&var, name, nullptr, nullptr, 0, &flag), kMgErrNone);
    EXPECT_EQ(QxVariantDeleteAttr(&var, nullptr, &flag), kMgErrNone) << "no name removes every attribute";
    EXPECT_EQ(var->attrs, nullptr);
    int32 back = 0;
    // The contents are separate from the attributes, so 42 is still there after all attributes are
    // gone.
    EXPECT_EQ(QxVariantToData(var, &back, types, 0), kMgErrNone);
    EXPECT_EQ(back, 42);
    // Flat data and its type words.
    LStrHandle data = nullptr;
    UHandle typeWords = nullptr;
    ASSERT_EQ(QxVariantToFlatYData(var, &data, &typeWords), kMgErrNone);
    QxVariant* copy = nullptr;
    ASSERT_EQ(QxVariantFromFlatData(data, typeWords, &copy), kMgErrNone);
    EXPECT_EQ(QxVariantCompare(var, copy), 0);
    TDPutI32(*typeWords, 3);
    EXPECT_EQ(QxVariantFromFlatData(data, typeWords, &copy), kMgErrArg) << "count disagrees with the size";
    // An array of variant objects into an array.
    UHandle arr = nullptr;
    // The first argument is the start of a run of variants and the second their number, so a
    // single variant serves as an array of one. The result holds the count at offset 0 and 42 at
    // offset 4.
    ASSERT_EQ(QxVariantArrayToArray(var, 1, &arr), kMgErrNone);
    EXPECT_EQ(valutil::I32At(*arr), 1);
    EXPECT_EQ(valutil::I32At(*arr + 4), 42);
    EXPECT_EQ(QxVariantUnsupported(), kMgErrNotSupported);
    EXPECT_EQ(QxVariantRelease(&copy), kMgErrNone);
    EXPECT_EQ(copy, nullptr);
    QxVariantRelease(&var);
    // Release has set var to null, and a lookup through a null variant reports a missing attribute
    // and clears the flag.
    EXPECT_EQ(QxVariantGetAttr(&var, name, &got, types, 0, &flag), kMgErrVariantNoAttr);
    EXPECT_EQ(flag, 0);
    for (UHandle h : {types, typeWords, arr, reinterpret_cast<UHandle>(name), reinterpret_cast<UHandle>(data)})
        DSDisposeHandle(h);
}

TEST_F(VariantTest, AttributeListAndVariantValuesThroughRoutines) {
    QxVariant* var = nullptr;
    LStrHandle name = reinterpret_cast<LStrHandle>(valutil::NewStr("v"));
    QxVariant* value = nullptr; // an empty variant datum: made, used, normalised
    // var is still null, so the call makes the variant as well as the attribute. Without a type
    // handle the datum is taken as a variant pointer.
    ASSERT_EQ(QxVariantSetAttr(&var, name, &value, nullptr, 0, nullptr), kMgErrNone);
    EXPECT_EQ(value, nullptr);
    QxVariant* got = nullptr;
    Bool8 found = 0;
    ASSERT_EQ(QxVariantGetAttr(&var, name, &got, nullptr, 0, &found), kMgErrNone);
    EXPECT_EQ(found, 1);
    EXPECT_EQ(got, nullptr) << "an empty value is normalised";
    const int32 x = 3;
    ASSERT_EQ(var->SetAttribute(U("w"), 1, Num(kTDI32), &x, nullptr), kMgErrNone);
    UHandle names = nullptr, values = nullptr;
    ASSERT_EQ(QxVariantGetAttrList(var, &names, &values), kMgErrNone);
    ASSERT_EQ(valutil::I32At(*names), 2);
    // Both handles hold a count and then 4-byte entries in the same order. Entry 1, at offset 8,
    // is "w" in names and its value in values.
    EXPECT_EQ(valutil::Str(valutil::Ld(*names + 8)), "w");
    EXPECT_EQ(valutil::Ld(*values + 4), nullptr) << "the empty value normalised";
    // w belongs to the values handle. It must not be destroyed here, nor used after the call below
    // clears the lists.
    QxVariant* w = reinterpret_cast<QxVariant*>(valutil::Ld(*values + 8));
    int32 wv = 0;
    ASSERT_EQ(w->GetContents(&wv, Num(kTDI32)), kMgErrNone);
    EXPECT_EQ(wv, 3);
    ASSERT_EQ(QxVariantGetAttrList(nullptr, &names, &values), kMgErrNone);
    EXPECT_EQ(names, nullptr);
    EXPECT_EQ(values, nullptr);
    QxVariantRelease(&var);
    DSDisposeHandle(reinterpret_cast<UHandle>(name));
}

// Nothing checks F against the table entry. The signature written at the call has to match the
// routine in that slot exactly, and the variant is passed again as its first argument.
template <class F> F Slot(const QxVariant* v, int32 i) {
    return reinterpret_cast<F>(v->iface[i]);
}

TEST_F(VariantTest, InterfaceAccessors) {
    VarPtr inner, outer;
    const int32 big = 70000;
    inner->SetContents(&big, Num(kTDI32), false);
    QxVariant* p = inner.v;
    outer->SetContents(&p, VarTD(), false);
    int32 got = 0;
    // Reads through the outer variant into the inner one. 70000 does not fit in 16 bits, so a
    // narrowed copy would show.
    EXPECT_EQ(Slot<int32 (*)(QxVariant*, int32*)>(outer.v, 8)(outer.v, &got), 0);
    EXPECT_EQ(got, 70000);
    // The contents stay an I32, so 3.7 is rounded to 4 on the way in and the double read back is
    // 4.0.
    EXPECT_EQ(Slot<int32 (*)(QxVariant*, double)>(inner.v, 15)(inner.v, 3.7), 0);
    double d = 0;
    EXPECT_EQ(Slot<int32 (*)(QxVariant*, double*)>(inner.v, 16)(inner.v, &d), 0);
    EXPECT_EQ(d, 4.0) << "stored through I32";
    VarPtr empty;
    EXPECT_EQ(Slot<int32 (*)(QxVariant*, int32*)>(empty.v, 8)(empty.v, &got), kMgErrVariantBadAccess);
    EXPECT_EQ(Slot<int32 (*)(QxVariant*, int32)>(inner.v, 41)(inner.v, 0), -1);
    EXPECT_EQ(Slot<int32 (*)(QxVariant*)>(inner.v, 4)(inner.v), 0);
    EXPECT_EQ(inner->transCount, 0) << "too many ends leave the count at 0";
}

// A string object of the component core, over a std::string.
struct TestStr final : IKQStr {
    std::string s;
    virtual ~TestStr() = default;
    KQResult QueryInterface(const KQGUID&, void**) override { return kIKQNoInterface; }
    // The object lives on the test's stack, so the counts are constants and Release never frees
    // anything.
    uInt32 AddRef() override { return 1; }
    uInt32 Release() override { return 1; }
    const char* GetBuffer() override { return s.c_str(); }
    int32 GetLength() override { return int32(s.size()); }
    char* GetWriteBuffer() override { return s.data(); }
    // Resizing may move the characters, so a pointer from GetWriteBuffer is good only if it was
    // fetched after this call.
    KQResult SetLength(int32 n, int32) override {
        s.resize(size_t(n));
        return 0;
    }
};

TEST_F(VariantTest, InterfaceStrings) {
    VarPtr v;
    UHandle h = valutil::NewStr("old");
    v->SetContents(&h, BuiltinTD(kBTDString), false);
    DSDisposeHandle(h);
    TestStr in, out;
    in.s = "new text";
    using Proc = int32 (*)(QxVariant*, IKQStr*);
    ASSERT_EQ(Slot<Proc>(v.v, 21)(v.v, &in), 0);
    ASSERT_EQ(Slot<Proc>(v.v, 22)(v.v, &out), 0);
    EXPECT_EQ(out.s, "new text");
    in.s.clear();
    ASSERT_EQ(Slot<Proc>(v.v, 21)(v.v, &in), 0);
    EXPECT_EQ(valutil::Ld(v->data), nullptr) << "an empty source frees the handle";
    // Filled beforehand so that reading an empty string has to clear the target; otherwise old
    // text would go unnoticed.
    out.s = "x";
    ASSERT_EQ(Slot<Proc>(v.v, 22)(v.v, &out), 0);
    EXPECT_EQ(out.s, "");
    VarPtr num;
    const int32 x = 1;
    num->SetContents(&x, Num(kTDI32), false);
    // The string getter refuses a number and does not format it as text.
    EXPECT_EQ(Slot<Proc>(num.v, 22)(num.v, &out), kMgErrVariantBadAccess);
}

TEST_F(VariantTest, ReferenceCountSharedBetweenThreads) {
    QxVariant* v = MakeRich(1);
    constexpr int kThreads = 4, kRounds = 2000;
    // All the threads' references are taken before any thread starts, raising the count from 1 to
    // 5. A thread can then release its own without the count reaching zero while others still
    // work.
    for (int t = 0; t < kThreads; ++t)
        QxVariantIfaceAddRef(v);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([v] {
            // The balanced pairs create contention without changing the total; the release after
            // the loop gives back the reference taken for this thread.
            for (int k = 0; k < kRounds; ++k) {
                QxVariantIfaceAddRef(v);
                QxVariantIfaceRelease(v);
            }
            QxVariantIfaceRelease(v);
        });
    for (auto& th : threads)
        th.join();
    // Read only after the joins, when 5 - 4 = 1 must remain. A lost update in any of the 8000
    // pairs would leave another number.
    EXPECT_EQ(v->refCount.load(), 1);
    QxVariantIfaceRelease(v); // the last reference frees everything (checked by the leak checker)
}

} // namespace
