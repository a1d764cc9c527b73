// The flex value container: its blocks against the independent encoder,
// typed setters and converting getters, copies, blobs and streams, arrays,
// attributes and the views that follow the owner's block through edits.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "commlibs/kqcom/flexdata/flexdata.h"
#include "commlibs/kqcom/flexdata/flexformat.h"
#include "commlibs/kqcom/kqcore/kqbytevectorseams.h"
#include "tests/commlibs/kqcom/flexio_util.h"
#include "tests/support/flexenc.h"
#include "tests/support/seam_scope.h"

namespace {

using flexenc::Bytes;
using flexenc::Cat;
using flexenc::Code;
using kqtest::MemoryStream;

// Flags for QXFlexValidate in this file: the strict rules, applied to a block that carries its
// data and not just a description.
constexpr uInt32 kStrictData = kQXFlexStrict | kQXFlexWithData;

// A container made with new, released at the end of the scope.
class Flex {
public:
    // A new container already holds one reference, which belongs to this wrapper; nothing here
    // calls AddRef.
    Flex() : mF(new CZPFlex()) {}
    explicit Flex(int32 v) : mF(new CZPFlex(v)) {}
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow. A refused block therefore marks the test as failed but lets it run on.
    explicit Flex(const Bytes& block) : mF(new CZPFlex()) {
        kqtest::BytesBlob b(block);
        EXPECT_EQ(mF->SetFromBlob(&b), kS_OK);
    }
    ~Flex() { mF->Release(); }
    // A copy would hold the same pointer without a reference of its own, and the two destructors
    // would release it twice.
    Flex(const Flex&) = delete;
    Flex& operator=(const Flex&) = delete;
    CZPFlex* operator->() const { return mF; }
    CZPFlex* get() const { return mF; }

private:
    CZPFlex* mF;
};

// A view handed out by the container, released at the end of the scope.
class View {
public:
    // Starts with no view, so the destructor must test for null: the call that was to fill it may
    // have failed or never run.
    View() = default;
    ~View() {
        if (mF) mF->Release();
    }
    View(const View&) = delete;
    View& operator=(const View&) = delete;
    // Gives the address of the raw pointer and does not release what it already holds. Each View
    // is therefore to be filled once only; a second use would lose the first reference.
    IFlexData** out() { return &mF; }
    IFlexData* operator->() const { return mF; }
    IFlexData* get() const { return mF; }

private:
    IFlexData* mF = nullptr;
};

// The owner's whole block, which must pass the strict validity test.
Bytes OwnedBlock(CZPFlex* f) {
    // The bytes are copied out, so a result can be kept and compared after later edits that move
    // or replace the container's buffer. The validator answers the number of bytes it accepted,
    // which must be the whole block.
    const Bytes b(f->GetBuffer(), f->GetBuffer() + f->GetSize());
    EXPECT_EQ(QXFlexValidate(b.data(), int32(b.size()), kStrictData), int32(b.size()));
    return b;
}

std::string StringOf(IFlexData* f) {
    CKQStr s;
    EXPECT_EQ(f->GetString(&s), kS_OK);
    return s.Str();
}

// ---- Construction and the base interface ----

TEST(FlexData, ConstructorsAndTheBaseInterface) {
    // A container built from 0 holds an int32 value, while the default one holds no value at all.
    // The second answers type 0 and fails its getters, which differs from holding a zero.
    Flex zero(0);
    EXPECT_EQ(OwnedBlock(zero.get()), flexenc::I32(0));
    EXPECT_EQ(zero->GetType(), 0x0300);

    // Without a value every getter fails.
    Flex none;
    int32 l = 7;
    double d = 0;
    CKQStr s;
    EXPECT_EQ(none->GetLong(&l), kE_FAIL);
    EXPECT_EQ(none->GetDouble(&d), kE_FAIL);
    EXPECT_EQ(none->GetString(&s), kE_FAIL);
    EXPECT_EQ(none->GetType(), 0);
    EXPECT_EQ(none->GetNumElements(), 0);
    kqtest::BytesBlob blob;
    EXPECT_EQ(none->CopyToBlob(&blob), kE_FAIL);
    MemoryStream out({});
    EXPECT_EQ(none->Save(&out), kE_FAIL);

    // IUnknown and IFlexData with a reference; nothing else.
    void* p = nullptr;
    ASSERT_EQ(zero->QueryInterface(kIIDFlexData, &p), kS_OK);
    EXPECT_EQ(p, static_cast<IFlexData*>(zero.get()));
    // QueryInterface added a reference, so dropping it leaves the wrapper's own one and the answer
    // is 1.
    EXPECT_EQ(zero->Release(), 1u);
    // Any address other than null will do here: it makes the later null check prove that a refused
    // interface request clears the output.
    p = &p;
    EXPECT_EQ(zero->QueryInterface(kIIDKQStr, &p), kE_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(zero->Reserved3(), kE_FAIL);
    EXPECT_EQ(zero->Reserved35(), kE_FAIL);
    EXPECT_EQ(zero->Reserved59(), kE_NOTIMPL);
    EXPECT_EQ(zero->Reset(), kE_FAIL);
    EXPECT_EQ(zero->Next(1), kE_FAIL);
}

// The interface slots as compiled code calls them: by index in the table.
template <class Fn> Fn Slot(IFlexData* f, int index) {
    // The first word of the object is taken as the pointer to its function table. Callers pass the
    // object again as the explicit first argument, in the place of the hidden this pointer. The
    // memcpy turns a table entry into a function pointer without a cast between object and
    // function pointers.
    void** table = *reinterpret_cast<void***>(f);
    Fn fn;
    std::memcpy(&fn, &table[index], sizeof fn);
    return fn;
}

// Each index is called with one method's signature and judged by that method's effect, so
// inserting or reordering virtual methods in the interface breaks this test even when all named
// calls still compile and work.
TEST(FlexData, SlotsInTheirOrder) {
    Flex f;
    IFlexData* i = f.get();
    ASSERT_EQ(Slot<KQResult (*)(IFlexData*, int32)>(i, 7)(i, 41), kS_OK);
    int32 l = 0;
    ASSERT_EQ(Slot<KQResult (*)(IFlexData*, int32*)>(i, 8)(i, &l), kS_OK);
    EXPECT_EQ(l, 41);
    EXPECT_EQ(Slot<int32 (*)(IFlexData*)>(i, 34)(i), 0x0300);
    kqtest::BytesBlob blob;
    ASSERT_EQ(Slot<KQResult (*)(IFlexData*, IKQBlob*)>(i, 30)(i, &blob), kS_OK);
    EXPECT_EQ(blob.Contents(), flexenc::I32(41));
    Flex unit(1);
    CKQStr name("Unit");
    ASSERT_EQ(Slot<KQResult (*)(IFlexData*, IKQStr*, IFlexData*)>(i, 44)(i, &name, unit.get()), kS_OK);
    EXPECT_EQ(Slot<KQResult (*)(IFlexData*, IKQStr*)>(i, 45)(i, &name), kS_OK);
    // The type afterwards tells which setter sat in the slot: -1 stored as an 8-bit integer gives
    // 0x0100, while the int32 setter of slot 7 would have left 0x0300.
    ASSERT_EQ(Slot<KQResult (*)(IFlexData*, int32)>(i, 53)(i, -1), kS_OK);
    EXPECT_EQ(f->GetType(), 0x0100);
    EXPECT_EQ(Slot<KQResult (*)(IFlexData*)>(i, 62)(i), kE_NOTIMPL);
    // The byte block's slots 3..6.
    IKQBlob* b = f->Blob();
    // The byte block has a table of its own, separate from the container's, and its size function
    // is expected at index 4.
    void** table = *reinterpret_cast<void***>(b);
    int32 (*getSize)(IKQBlob*) = nullptr;
    std::memcpy(&getSize, &table[4], sizeof getSize);
    EXPECT_EQ(getSize(b), f->GetSize());
}

// ---- Typed setters ----

TEST(FlexData, SettersStoreTheirCodeAndBytes) {
    // A row holds the setter as a callable, so that it can be run on several containers, and the
    // exact block it must leave.
    struct Case {
        const char* name;
        std::function<KQResult(CZPFlex*)> set;
        Bytes block;
    };
    // The length in front of wide text counts 16-bit units, not bytes: two units, h and U+20AC,
    // make four bytes of text after a length of 2.
    Bytes wide;
    flexenc::PutI32(wide, 2);
    flexenc::PutU16(wide, 'h');
    flexenc::PutU16(wide, 0x20AC);
    // The expected bytes are written out by hand in little-endian order, so they do not depend on
    // the code under test. For example -300 is 0xFED4 and is stored as D4 FE, and the Boolean
    // 0x102 keeps 02.
    const Case cases[] = {
        {"boolean keeps the low byte", [](CZPFlex* f) { return f->SetBoolean(0x102); },
         flexenc::Block(Code(0x0102), {0x02})},
        {"i8", [](CZPFlex* f) { return f->SetI8(-2); }, flexenc::Block(Code(0x0100), {0xFE})},
        {"u8", [](CZPFlex* f) { return f->SetU8(200); }, flexenc::Block(Code(0x0101), {200})},
        {"i16", [](CZPFlex* f) { return f->SetI16(-300); }, flexenc::Block(Code(0x0200), {0xD4, 0xFE})},
        {"u16", [](CZPFlex* f) { return f->SetU16(65535); }, flexenc::Block(Code(0x0201), {0xFF, 0xFF})},
        {"long 7", [](CZPFlex* f) { return f->SetLong(7); }, flexenc::kGoldenI32Seven},
        {"ulong", [](CZPFlex* f) { return f->SetULong(0x80000000u); },
         flexenc::Block(Code(0x0301), {0, 0, 0, 0x80})},
        {"int64", [](CZPFlex* f) { return f->SetInt64(-2); },
         flexenc::Block(Code(0x0400), {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"uint64", [](CZPFlex* f) { return f->SetUInt64(uInt64(1) << 32); },
         flexenc::Block(Code(0x0401), {0, 0, 0, 0, 1, 0, 0, 0})},
        {"double 1.5", [](CZPFlex* f) { return f->SetDouble(1.5); },
         flexenc::Block(Code(0x0402), {0, 0, 0, 0, 0, 0, 0xF8, 0x3F})},
        {"complex single", [](CZPFlex* f) { return f->SetComplexSingle(1.0f, -2.0f); },
         flexenc::Block(Code(0x0403), {0, 0, 0x80, 0x3F, 0, 0, 0, 0xC0})},
        {"complex double", [](CZPFlex* f) { return f->SetComplexDouble(1.5, 0); },
         flexenc::Block(Code(0x0501), {0, 0, 0, 0, 0, 0, 0xF8, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"empty string",
         [](CZPFlex* f) {
             CKQStr s;
             return f->SetString(&s);
         },
         flexenc::kGoldenEmptyString},
        {"abc",
         [](CZPFlex* f) {
             CKQStr s("abc");
             return f->SetString(&s);
         },
         flexenc::kGoldenAbc},
        {"wide",
         [](CZPFlex* f) {
             CKQWStr s(u"h\u20AC");
             return f->SetWString(&s);
         },
         flexenc::Block(Code(0x0A00), wide)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // From no value, from another kind, and over the same kind.
        Flex fresh;
        ASSERT_EQ(c.set(fresh.get()), kS_OK);
        EXPECT_EQ(OwnedBlock(fresh.get()), c.block);
        // This container goes from an int32 to a long string before the setter runs, so the block
        // must shrink and no byte of the old text may remain. The second call then covers
        // replacing a value of the same kind.
        Flex other(0);
        CKQStr long_text("a longer text than any value here");
        ASSERT_EQ(other->SetString(&long_text), kS_OK);
        ASSERT_EQ(c.set(other.get()), kS_OK);
        EXPECT_EQ(OwnedBlock(other.get()), c.block);
        ASSERT_EQ(c.set(other.get()), kS_OK);
        EXPECT_EQ(OwnedBlock(other.get()), c.block);
    }
}

// Replacing the value changes its code and length while the attribute stored in the same block has
// to survive. The value goes from int32 to a string and then to a double, so both parts of the
// block move.
TEST(FlexData, SettersKeepTheAttributes) {
    Flex f(0);
    Flex unit;
    CKQStr v("V"), name("Unit");
    ASSERT_EQ(unit->SetString(&v), kS_OK);
    ASSERT_EQ(f->SetLong(5), kS_OK);
    ASSERT_EQ(f->SetAttribute(&name, unit.get()), kS_OK);
    CKQStr five("abcde");
    ASSERT_EQ(f->SetString(&five), kS_OK);
    EXPECT_EQ(OwnedBlock(f.get()),
              flexenc::WithAttribute(flexenc::String("abcde"), "Unit", Code(0x0900), flexenc::StringData("V")));
    ASSERT_EQ(f->SetDouble(2.5), kS_OK);
    EXPECT_EQ(f->GetType(), 0x0402);
    EXPECT_EQ(f->FindAttribute(&name), kS_OK);
    double d = 0;
    ASSERT_EQ(f->GetDouble(&d), kS_OK);
    EXPECT_EQ(d, 2.5);
}

TEST(FlexData, SetTypeGivesTheDefaultValue) {
    struct Case {
        int32 code;
        KQResult result;
        Bytes block;
    };
    // The nested kind 0x0902 gets a whole inner block as its default, an int16 zero. 0x10300 must
    // fail because it does not fit in 16 bits; cut down to 0x0300 it would wrongly pass as an
    // int32.
    const Case cases[] = {
        {0x0300, kS_OK, flexenc::I32(0)},
        {0x0101, kS_OK, flexenc::Block(Code(0x0101), {0})},
        {0x0600, kS_OK, flexenc::Block(Code(0x0600), Bytes(32))},
        {0x0900, kS_OK, flexenc::kGoldenEmptyString},
        {0x0A00, kS_OK, flexenc::Block(Code(0x0A00), Bytes(4))},
        {0x0902, kS_OK, flexenc::Block(Code(0x0902), flexenc::Block(Code(0x0200), {0, 0}))},
        {0x0903, kS_OK, flexenc::Block(Code(0x0903), Cat({flexenc::I32Data(6), Code(0x0200)}))},
        {0x0800, kE_FAIL, {}},
        {0x0905, kE_FAIL, {}},
        {0x0B00, kE_FAIL, {}},
        {0x2001, kE_FAIL, {}},
        {0x10300, kE_FAIL, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // The 9 tells a refused code from an accepted one: a failure must leave it in place, while
        // a success with 0x0300 replaces it with 0.
        Flex f(9);
        EXPECT_EQ(f->SetType(c.code), c.result);
        EXPECT_EQ(OwnedBlock(f.get()), c.result == kS_OK ? c.block : flexenc::I32(9));
    }
}

// ---- Converting getters through the container ----

TEST(FlexData, GettersConvertWithTheOverflowAndMismatchResults) {
    Flex f;
    int32 l = 0;
    uInt32 ul = 0;
    uInt64 ull = 0;
    double d = 0;
    // 2^31 is one more than the largest int32, so the signed getter overflows and clears its
    // output while the unsigned ones succeed. The stored type stays 0x0301, as reading does not
    // convert the value in place.
    ASSERT_EQ(f->SetULong(0x80000000u), kS_OK);
    EXPECT_EQ(f->GetLong(&l), kDISP_E_OVERFLOW);
    EXPECT_EQ(l, 0);
    EXPECT_EQ(f->GetULong(&ul), kS_OK);
    EXPECT_EQ(ul, 0x80000000u);
    EXPECT_EQ(f->GetUInt64(&ull), kS_OK);
    EXPECT_EQ(ull, 0x80000000u);
    EXPECT_EQ(f->GetType(), 0x0301);

    struct Case {
        double in;
        KQResult r;
        int32 out;
    };
    // Fractions are cut toward zero, so -3.9 gives -3 and not -4. The output starts at 77 to show
    // that the overflow for 1e10 writes 0.
    for (const Case& c : {Case{3.9, kS_OK, 3}, Case{-3.9, kS_OK, -3}, Case{1e10, kDISP_E_OVERFLOW, 0}}) {
        ASSERT_EQ(f->SetDouble(c.in), kS_OK);
        l = 77;
        EXPECT_EQ(f->GetLong(&l), c.r) << c.in;
        EXPECT_EQ(l, c.out) << c.in;
    }
    ASSERT_EQ(f->SetUInt64(uInt64(1) << 32), kS_OK);
    ASSERT_EQ(f->GetDouble(&d), kS_OK);
    EXPECT_EQ(d, 4294967296.0);

    // Both outputs start at 9, so the zero imaginary part is shown to be written for a real value.
    double re = 9, im = 9;
    ASSERT_EQ(f->SetDouble(1.5), kS_OK);
    ASSERT_EQ(f->GetComplexDouble(&re, &im), kS_OK);
    EXPECT_EQ(re, 1.5);
    EXPECT_EQ(im, 0.0);
    int32 b = 5;
    EXPECT_EQ(f->GetBoolean(&b), kDISP_E_TYPEMISMATCH);
    EXPECT_EQ(b, 0);
    // A mismatch leaves the value as it was.
    EXPECT_EQ(OwnedBlock(f.get()), flexenc::Block(Code(0x0402), {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}));
}

// A text whose set-length fails.
class FullText final : public IKQStr {
public:
    KQResult QueryInterface(const KQGUID&, void** out) override {
        *out = nullptr;
        return kE_NOINTERFACE;
    }
    // The object lives on the stack, so the counts are constants and Release never deletes.
    uInt32 AddRef() override { return 1; }
    uInt32 Release() override { return 1; }
    const char* GetBuffer() override { return ""; }
    int32 GetLength() override { return 0; }
    char* GetWriteBuffer() override { return nullptr; }
    KQResult SetLength(int32, int32) override { return kE_OUTOFMEMORY; }
    virtual ~FullText() = default;
};

TEST(FlexData, StringGetters) {
    Flex f;
    CKQStr abc("abc");
    ASSERT_EQ(f->SetString(&abc), kS_OK);
    CKQWStr w;
    // Narrow text can be read through the wide getter, but the byte-string getter refuses it:
    // 0x0900 and 0x0901 are separate kinds.
    ASSERT_EQ(f->GetWString(&w), kS_OK);
    EXPECT_EQ(w.Str(), u"abc");
    kqtest::ByteText bytes;
    EXPECT_EQ(f->GetByteString(&bytes), kDISP_E_TYPEMISMATCH);
    FullText full;
    // The source value is fine here; the error comes from the target text and has to reach the
    // caller unchanged.
    EXPECT_EQ(f->GetString(&full), kE_OUTOFMEMORY);

    // U+00E9 becomes the single byte E9 when wide text is read as narrow text.
    CKQWStr wide(u"h\u00E9");
    ASSERT_EQ(f->SetWString(&wide), kS_OK);
    EXPECT_EQ(StringOf(f.get()), "h\xE9");

    ASSERT_EQ(f->SetLong(3), kS_OK);
    // The text getter leaves its target alone on a mismatch. The numeric getters differ: they
    // write 0.
    CKQStr s("kept");
    EXPECT_EQ(f->GetString(&s), kDISP_E_TYPEMISMATCH);
    EXPECT_EQ(s.Str(), "kept");

    // The leading zero byte shows that the stored length decides the size; code that stopped at a
    // terminator would store nothing.
    const uChar raw[] = {0, 1, 2};
    kqtest::ByteText in(raw, 3);
    ASSERT_EQ(f->SetByteString(&in), kS_OK);
    EXPECT_EQ(OwnedBlock(f.get()), flexenc::Block(Code(0x0901), Cat({flexenc::I32Data(3), Bytes{0, 1, 2}})));
    ASSERT_EQ(f->GetByteString(&bytes), kS_OK);
    EXPECT_EQ(bytes.Units(), Bytes({0, 1, 2}));
}

// ---- Copies, blobs and streams ----

TEST(FlexData, CopiesAreIndependentOwners) {
    const Bytes composite = flexenc::Composite();
    Flex src(composite);
    EXPECT_EQ(OwnedBlock(src.get()), composite);
    EXPECT_EQ(src->GetSize(), int32(composite.size()));
    // For a container that owns its block the owned buffer and the value's buffer are the same
    // address.
    EXPECT_EQ(src->GetOwnedBuffer(), src->GetBuffer());

    Flex a(1), b;
    ASSERT_EQ(a->CopyFrom(src.get()), kS_OK);
    ASSERT_EQ(src->CopyTo(b.get()), kS_OK); // a default container becomes an owner too
    EXPECT_EQ(OwnedBlock(a.get()), composite);
    EXPECT_EQ(OwnedBlock(b.get()), composite);
    // Editing a copy must not reach the source, which would happen if the two shared one block.
    ASSERT_EQ(a->SetLong(4), kS_OK);
    EXPECT_EQ(OwnedBlock(src.get()), composite);

    // From a view of its own block: the value is taken before the block goes.
    CKQStr unit("unit");
    View attr;
    ASSERT_EQ(src->GetAttribute(&unit, attr.out()), kS_OK);
    // The source of this copy lies inside the block that the copy replaces. Freeing the old block
    // first would leave the bytes to be copied dangling. Afterwards the attribute is gone from the
    // owner, so its view is left without a value.
    ASSERT_EQ(src->CopyFrom(attr.get()), kS_OK);
    EXPECT_EQ(StringOf(src.get()), "V");
    EXPECT_FALSE(static_cast<CZPFlex*>(attr.get())->HasValue());
    // A view cannot become an owner.
    Flex owner(composite);
    View v;
    ASSERT_EQ(owner->GetAttribute(&unit, v.out()), kS_OK);
    // The view keeps its tie to the owner's block, so copying a whole container into it is
    // refused.
    EXPECT_EQ(v->CopyFrom(a.get()), kE_FAIL);
}

// A value of a block known valid is copied without a second walk, from the
// owner or from an element iterator's view; the last element of a cluster
// takes its size from the cluster's end. A committed edit keeps the block
// known valid. Every copy holds exactly the value's bytes.
TEST(FlexData, CopiesOfACheckedValueAreNotWalkedAgain) {
    // Enough elements that one walk of the array dwarfs the few steps the copies may take, which
    // makes the limit of a tenth below a clear one.
    constexpr int32 kElements = 5000;
    const Bytes valueDesc = flexenc::ArrayDesc(1, flexenc::ClusterDesc({Code(0x0900), Code(0x0300)}));
    Bytes valueData = flexenc::I32Data(kElements);
    for (int32 i = 0; i < kElements; ++i)
        flexenc::Append(valueData, Cat({flexenc::StringData("xy"), flexenc::I32Data(i)}));
    const Bytes value = flexenc::Block(valueDesc, valueData);
    // A message {I32, string, the value} with the value last.
    const Bytes message = flexenc::Block(flexenc::ClusterDesc({Code(0x0300), Code(0x0900), valueDesc}),
                                         Cat({flexenc::I32Data(6), flexenc::StringData("ab"), valueData}));
    // The walk counter only matters as a difference: it is read before and after the work. The
    // size measured here for one full validation is the yardstick for the copies.
    int64 at = QXFlexWalkSteps();
    ASSERT_EQ(QXFlexValidate(value.data(), int32(value.size()), kStrictData), int32(value.size()));
    const int64 oneWalk = QXFlexWalkSteps() - at;
    ASSERT_GE(oneWalk, kElements);

    Flex loaded(message);
    View it;
    ASSERT_EQ(loaded->CreateElementIterator(it.out()), kS_OK);
    // The counter is read again after the message was loaded, since loading validates it and would
    // use up the whole allowance.
    at = QXFlexWalkSteps();
    // Moves the iterator's view to the array at the end of the cluster, where no later element
    // marks its end.
    ASSERT_EQ(it->Next(2), kS_OK);
    Flex a(1), b(1);
    ASSERT_EQ(a->CopyFrom(it.get()), kS_OK);
    ASSERT_EQ(b->CopyFrom(a.get()), kS_OK);
    // The allowance covers the move and both copies together. One repeated validation of the array
    // would alone exceed it tenfold.
    EXPECT_LT(QXFlexWalkSteps() - at, oneWalk / 10);
    EXPECT_EQ(OwnedBlock(a.get()), value);
    EXPECT_EQ(OwnedBlock(b.get()), value);

    // An edit is committed (walked once); what it leaves is copied as is.
    CKQStr unit("unit");
    // The attribute edit happens before the counter is read, so its own walk is not charged to the
    // copy that follows.
    Flex u(3);
    ASSERT_EQ(b->SetAttribute(&unit, u.get()), kS_OK);
    at = QXFlexWalkSteps();
    Flex c(1);
    ASSERT_EQ(c->CopyFrom(b.get()), kS_OK);
    EXPECT_LT(QXFlexWalkSteps() - at, oneWalk / 10);
    EXPECT_EQ(OwnedBlock(c.get()), OwnedBlock(b.get()));
    EXPECT_EQ(c->FindAttribute(&unit), kS_OK);
}

TEST(FlexData, BlobsAreValidatedAndSizedToTheValue) {
    Flex f(5);
    const Bytes before = OwnedBlock(f.get());
    // Only the stored total is altered, so the bytes present no longer agree with it.
    Bytes wrongTotal = flexenc::kGoldenAbc;
    wrongTotal[0] = 16;
    // The refused blobs are an empty one, a total and int32 code with no data, a false total, a
    // valid block with two bytes after it, and the code 0x2001. Each must leave the old value of 5
    // in place.
    for (const Bytes& bad : {Bytes{}, Bytes{6, 0, 0, 0, 0, 3}, wrongTotal, Cat({flexenc::kGoldenAbc, {0, 0}}),
                             flexenc::Block(Code(0x2001), {})}) {
        kqtest::BytesBlob blob(bad);
        EXPECT_EQ(f->SetFromBlob(&blob), kE_FAIL);
        EXPECT_EQ(OwnedBlock(f.get()), before);
    }
    // The int32 block takes 10 bytes: 4 for the total, 2 for the code and 4 for the data. A limit
    // of 8 cannot hold it, and the target's failure comes back.
    kqtest::BytesBlob small({}, 8);
    EXPECT_EQ(f->CopyToBlob(&small), kE_OUTOFMEMORY);
    // The target starts with 100 bytes and must end with exactly 10, so copying also shrinks a
    // blob that is too long.
    kqtest::BytesBlob big(Bytes(100, 0xEE));
    ASSERT_EQ(f->CopyToBlob(&big), kS_OK);
    EXPECT_EQ(big.Contents(), flexenc::I32(5));

    // Set-size only without a value.
    EXPECT_EQ(f->SetSize(10, 0), kE_FAIL);
    Flex empty;
    // On a container without a value the size is also written into the first four bytes of the
    // buffer, where a block keeps its total.
    ASSERT_EQ(empty->SetSize(12, 0), kS_OK);
    EXPECT_EQ(empty->GetSize(), 12);
    EXPECT_EQ(FlexGetI32(empty->GetBuffer()), 12);
}

TEST(FlexData, LoadAndSave) {
    const Bytes composite = flexenc::Composite();
    Flex f;
    // Two blocks lie back to back in one stream. The second Load finds its start only if the first
    // consumed exactly the bytes of its own block.
    MemoryStream in(Cat({composite, flexenc::kGoldenAbc}));
    ASSERT_EQ(f->Load(&in), kS_OK);
    EXPECT_EQ(OwnedBlock(f.get()), composite);
    ASSERT_EQ(f->Load(&in), kS_OK);
    EXPECT_EQ(StringOf(f.get()), "abc");
    MemoryStream out({});
    ASSERT_EQ(f->Save(&out), kS_OK);
    EXPECT_EQ(out.Contents(), flexenc::kGoldenAbc);

    // Failures leave the empty value and answer the failure.
    Bytes wrongTotal = flexenc::kGoldenI32Seven;
    wrongTotal[0] = 12;
    wrongTotal.insert(wrongTotal.end(), {0, 0});
    // A failAt of -1 means the stream does not fail by itself; the one row with 8 makes it answer
    // kE_ABORT part of the way through, and Load must pass that code on instead of its own
    // kE_FAIL.
    struct Case {
        const char* name;
        Bytes bytes;
        int64 failAt;
        int32 cap;
        KQResult want;
    };
    // The huge total arrives with nothing behind it, and the cap row sets the limit two bytes
    // below the real size. The short body has a true total but lacks the last two bytes.
    const Case cases[] = {
        {"total 7", Cat({flexenc::I32Data(7), Bytes(8)}), -1, CZPFlex::kDefaultLoadCap, kE_FAIL},
        {"total above the cap", composite, -1, int32(composite.size()) - 2, kE_FAIL},
        {"huge total", flexenc::I32Data(0x7FFFFFFE), -1, CZPFlex::kDefaultLoadCap, kE_FAIL},
        {"short body", Bytes(composite.begin(), composite.end() - 2), -1, CZPFlex::kDefaultLoadCap, kE_FAIL},
        {"stream failure", composite, 8, CZPFlex::kDefaultLoadCap, kE_ABORT},
        {"wrong stored total", wrongTotal, -1, CZPFlex::kDefaultLoadCap, kE_FAIL},
        {"invalid inside", flexenc::Block(Code(0x0800), Cat({Bytes{17, 0}, flexenc::I32Data(6), Code(0x0300)})), -1,
         CZPFlex::kDefaultLoadCap, kE_FAIL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The container starts with 3, so the check shows that a failed Load drops the old value.
        // A failed SetFromBlob, in contrast, keeps it.
        Flex g(3);
        g->SetLoadCap(c.cap);
        MemoryStream s(c.bytes, 0xFFFFFFFF, c.failAt);
        EXPECT_EQ(g->Load(&s), c.want);
        // The empty value is itself a valid block: a total of 10, the code 0x0305 and four zero
        // bytes.
        EXPECT_EQ(OwnedBlock(g.get()), (Bytes{10, 0, 0, 0, 0x05, 0x03, 0, 0, 0, 0}));
    }
}

TEST(FlexData, EveryTruncationAndMutationLoadsOrFailsCleanly) {
    const Bytes composite = flexenc::Composite();
    // Tries every proper prefix, from no bytes to one byte short. None may load, and each must
    // leave the empty value of code 0x0305 and not the 1 it began with.
    for (size_t n = 0; n < composite.size(); ++n) {
        Flex f(1);
        MemoryStream s(Bytes(composite.begin(), composite.begin() + long(n)));
        EXPECT_NE(f->Load(&s), kS_OK) << n;
        EXPECT_EQ(f->GetType(), 0x0305) << n;
    }
    // A fixed seed repeats the same mutations on every run, so a failure can be reproduced. The
    // arithmetic is unsigned and wraps at 2^32; callers shift the result because the low bits of
    // such a generator repeat after a short period.
    uint32_t seed = 12345;
    const auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    for (int i = 0; i < 3000; ++i) {
        // Each round starts from the intact block and writes up to three different places, since
        // the random positions may coincide.
        Bytes m = composite;
        for (int k = 0; k < 3; ++k)
            m[(next() >> 8) % m.size()] = uChar(next() >> 16);
        kqtest::BytesBlob blob(m);
        Flex f;
        // A mutated block may be taken or refused; both are fine. What is tested is that any
        // accepted block can be read, searched and sampled without leaving its bounds, so these
        // calls have no expected answers.
        if (f->SetFromBlob(&blob) == kS_OK) {
            // Whatever was taken walks safely.
            f->GetNumElements();
            CKQStr unit("Unit");
            View v;
            f->GetAttribute(&unit, v.out());
            Flex sample;
            CopyTypeSample(f.get(), sample.get());
        }
    }
}

// ---- Arrays ----

TEST(FlexData, ArraysAndTheirData) {
    Flex f;
    const int32 three[] = {3};
    const uChar u8[] = {1, 2, 3};
    // The arguments give the element code, the number of dimensions, their sizes, and the data
    // with its length in bytes.
    ASSERT_EQ(f->SetArray(0x0101, 1, three, 3, u8, 0, 0), kS_OK);
    EXPECT_EQ(OwnedBlock(f.get()), flexenc::kGoldenU8Array);
    EXPECT_EQ(f->GetNumDims(), 1);
    // An index outside the dimensions, too high or negative, answers 0 and not an error.
    EXPECT_EQ(f->GetDim(0), 3);
    EXPECT_EQ(f->GetDim(1), 0);
    EXPECT_EQ(f->GetDim(-1), 0);
    EXPECT_EQ(f->GetNumElements(), 3);

    int32 longs[3] = {};
    // The elements are converted one by one into the requested type, so three stored bytes fill
    // twelve bytes of int32.
    ASSERT_EQ(f->GetArrayData(0x0300, sizeof longs, longs, 0, 0), kS_OK);
    EXPECT_EQ(longs[2], 3);
    double doubles[3] = {};
    ASSERT_EQ(f->GetArrayData(0x0402, sizeof doubles, doubles, 0, 0), kS_OK);
    EXPECT_EQ(doubles[1], 2.0);
    uChar same[3] = {};
    ASSERT_EQ(f->GetArrayData(0x0101, 3, same, 0, 0), kS_OK);
    EXPECT_EQ(same[2], 3);
    // Three int32 elements need 12 bytes, so 11 is refused, as is a negative size.
    EXPECT_EQ(f->GetArrayData(0x0300, 11, longs, 0, 0), kE_FAIL);
    EXPECT_EQ(f->GetArrayData(0x0300, -1, longs, 0, 0), kE_FAIL);
    EXPECT_EQ(f->GetArrayData(0x0201, 100, longs, 0, 0), kDISP_E_TYPEMISMATCH);

    // Two dimensions of doubles narrowed to floats.
    const int32 twoByTwo[] = {2, 2};
    // Narrowing 1e300 to float gives infinity and still answers S_OK, the same rule the complex
    // getters follow.
    const double d[] = {1.5, -2.5, 1e300, 4};
    ASSERT_EQ(f->SetArray(0x0402, 2, twoByTwo, 32, d, 0, 0), kS_OK);
    EXPECT_EQ(f->GetNumElements(), 4);
    float floats[4] = {};
    ASSERT_EQ(f->GetArrayData(0x0302, sizeof floats, floats, 0, 0), kS_OK);
    EXPECT_EQ(floats[1], -2.5f);
    EXPECT_TRUE(floats[2] > 3e38f);
    EXPECT_EQ(f->GetArrayData(0x0300, sizeof longs * 2, longs, 0, 0), kDISP_E_OVERFLOW);

    // Dimension products in 64 bits; any size of 0 or less means no elements.
    struct Case {
        std::vector<int32> dims;
        KQResult r;
        int32 count;
    };
    // 65536 times 65536 is 2^32, which would wrap to 0 in 32 bits and pass as an empty array.
    // Seventeen dimensions are refused although their product is 1. No dimensions at all gives the
    // empty product, one element.
    const Case cases[] = {
        {{65536, 65536}, kE_INVALIDARG, 0},
        {{0x10000000}, kE_INVALIDARG, 0},
        {{0x7FFFFFFF, -5}, kS_OK, 0},
        {{-3}, kS_OK, 0},
        {std::vector<int32>(17, 1), kE_INVALIDARG, 0},
        {{}, kS_OK, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.dims));
        // The scalar 7 stays in place when SetArray refuses its arguments, and a scalar has 0
        // elements, which is why the failing rows expect 0.
        Flex g(7);
        const int32 one = 42;
        EXPECT_EQ(g->SetArray(0x0300, int32(c.dims.size()), c.dims.data(), 4, &one, 0, 0), c.r);
        EXPECT_EQ(g->GetNumElements(), c.r == kS_OK ? c.count : 0);
        OwnedBlock(g.get());
    }
    // The code 0x0900 is refused as an element type here, even with no data bytes given.
    EXPECT_EQ(f->SetArray(0x0900, 1, three, 0, u8, 0, 0), kE_INVALIDARG);
    // A cluster answers one dimension of its element count.
    Flex cluster(flexenc::kGoldenCluster);
    EXPECT_EQ(cluster->GetNumDims(), 1);
    EXPECT_EQ(cluster->GetDim(0), 2);
    EXPECT_EQ(cluster->GetNumElements(), 2);
}

// ---- Attributes and views ----

// A text that answers a negative length.
class BadLengthText final : public IKQStr {
public:
    KQResult QueryInterface(const KQGUID&, void** out) override {
        *out = nullptr;
        return kE_NOINTERFACE;
    }
    uInt32 AddRef() override { return 1; }
    uInt32 Release() override { return 1; }
    const char* GetBuffer() override { return "name"; }
    // The buffer above is usable, so the length of -4 is the only thing wrong with this name.
    int32 GetLength() override { return -4; }
    char* GetWriteBuffer() override { return nullptr; }
    KQResult SetLength(int32, int32) override { return kE_FAIL; }
    virtual ~BadLengthText() = default;
};

TEST(FlexData, AttributesNewestFirstWithoutRegardToCase) {
    Flex f(7);
    Flex unit, scale(2);
    CKQStr v("V"), unitName("Unit"), scaleName("Scale");
    ASSERT_EQ(unit->SetString(&v), kS_OK);
    ASSERT_EQ(f->SetAttribute(&unitName, unit.get()), kS_OK);
    EXPECT_EQ(OwnedBlock(f.get()),
              flexenc::WithAttribute(flexenc::I32(7), "Unit", Code(0x0900), flexenc::StringData("V")));
    ASSERT_EQ(f->SetAttribute(&scaleName, scale.get()), kS_OK);
    // The later attribute is wrapped around the earlier one, so Scale stands in front of Unit in
    // the block.
    EXPECT_EQ(OwnedBlock(f.get()), flexenc::WithAttribute(flexenc::WithAttribute(flexenc::I32(7), "Unit", Code(0x0900),
                                                                                 flexenc::StringData("V")),
                                                          "Scale", Code(0x0300), flexenc::I32Data(2)));
    // Units shares its first four letters with the stored name, so a match on the prefix alone
    // would be caught.
    CKQStr lower("unit"), longer("Units"), missing("x");
    EXPECT_EQ(f->FindAttribute(&lower), kS_OK);
    EXPECT_EQ(f->FindAttribute(&longer), kS_FALSE);
    View a, tagged, name;
    ASSERT_EQ(f->GetAttribute(&lower, a.out()), kS_OK);
    EXPECT_EQ(StringOf(a.get()), "V");
    // An attribute's view can itself be asked for tagged entries: entry 3 is its name. On the
    // owner, entry 2 is the newest attribute.
    ASSERT_EQ(a->GetTaggedEntry(3, name.out()), kS_OK);
    EXPECT_EQ(StringOf(name.get()), "Unit");
    EXPECT_EQ(f->GetTaggedEntry(2, tagged.out()), kS_OK); // the newest
    int32 l = 0;
    ASSERT_EQ(tagged->GetLong(&l), kS_OK);
    EXPECT_EQ(l, 2);
    View none;
    // A missing name still hands out a view, one without a value, together with kS_FALSE. The
    // caller therefore has a reference to release in this case too.
    EXPECT_EQ(f->GetAttribute(&missing, none.out()), kS_FALSE);
    ASSERT_NE(none.get(), nullptr);
    EXPECT_EQ(none->GetLong(&l), kE_FAIL);

    // Reserved names are never found through GetAttribute.
    CKQStr hidden("_hidden");
    // FindAttribute sees the name with the leading underscore, and only GetAttribute hides it, so
    // the two answers differ for the same entry.
    ASSERT_EQ(f->SetAttribute(&hidden, scale.get()), kS_OK);
    EXPECT_EQ(f->FindAttribute(&hidden), kS_OK);
    View h;
    EXPECT_EQ(f->GetAttribute(&hidden, h.out()), kS_FALSE);

    // Replacing keeps one entry; removing deletes it; removing all leaves
    // the plain value.
    Flex three(3);
    ASSERT_EQ(f->SetAttribute(&scaleName, three.get()), kS_OK);
    View s2;
    ASSERT_EQ(f->GetAttribute(&scaleName, s2.out()), kS_OK);
    ASSERT_EQ(s2->GetLong(&l), kS_OK);
    EXPECT_EQ(l, 3);
    EXPECT_EQ(f->RemoveAttribute(&hidden), kS_OK);
    // Removing a name that is already gone is not an error.
    EXPECT_EQ(f->RemoveAttribute(&hidden), kS_OK);
    EXPECT_EQ(OwnedBlock(f.get()), flexenc::WithAttribute(flexenc::WithAttribute(flexenc::I32(7), "Unit", Code(0x0900),
                                                                                 flexenc::StringData("V")),
                                                          "Scale", Code(0x0300), flexenc::I32Data(3)));
    ASSERT_EQ(f->RemoveAllAttributes(), kS_OK);
    EXPECT_EQ(OwnedBlock(f.get()), flexenc::I32(7));
    EXPECT_EQ(f->SetAttribute(nullptr, scale.get()), kE_POINTER);
    // A container without a value has nothing to store as an attribute, so it is refused before
    // the block is changed.
    Flex empty;
    EXPECT_EQ(f->SetAttribute(&unitName, empty.get()), kE_FAIL);
    // A name text that answers a negative length changes nothing.
    const Bytes before = OwnedBlock(f.get());
    BadLengthText bad;
    // The bad length has to be caught before it enters any size sum; the block is compared to show
    // that nothing was written.
    EXPECT_EQ(f->SetAttribute(&bad, scale.get()), kE_INVALIDARG);
    EXPECT_EQ(OwnedBlock(f.get()), before);
}

TEST(FlexData, ViewsFollowTheOwnersBlock) {
    Flex f(7);
    Flex one(1), two(2);
    CKQStr first("First"), second("Second");
    ASSERT_EQ(f->SetAttribute(&first, one.get()), kS_OK);
    ASSERT_EQ(f->SetAttribute(&second, two.get()), kS_OK); // in front of First
    // Both views point into the one block that belongs to f, so an edit through either can move
    // the bytes the other reads.
    View front, back;
    ASSERT_EQ(f->GetAttribute(&second, front.out()), kS_OK);
    ASSERT_EQ(f->GetAttribute(&first, back.out()), kS_OK);

    // Growing the front attribute's value moves the later one.
    CKQStr text("a text long enough to move the block");
    // The int32 turns into long text in the middle of the owner's block. The owner must grow the
    // block and update the position of each other view, or back would read text bytes as its
    // number.
    ASSERT_EQ(front->SetString(&text), kS_OK);
    EXPECT_EQ(StringOf(front.get()), text.Str());
    int32 l = 0;
    ASSERT_EQ(back->GetLong(&l), kS_OK);
    EXPECT_EQ(l, 1);
    ASSERT_EQ(f->GetLong(&l), kS_OK);
    EXPECT_EQ(l, 7);
    View again;
    ASSERT_EQ(f->GetAttribute(&second, again.out()), kS_OK);
    EXPECT_EQ(StringOf(again.get()), text.Str());
    // The stored total at the front of the block has to follow an edit made through a view as
    // well.
    const Bytes block = OwnedBlock(f.get());
    EXPECT_EQ(FlexGetI32(block.data()), int32(block.size()));

    // Shrinking it back, then setting the back one through its view.
    CKQStr shortText("s");
    ASSERT_EQ(front->SetString(&shortText), kS_OK);
    // This edit changes the kind and the size of the attribute lying behind the one just shrunk,
    // so it relies on the position already corrected by that edit.
    ASSERT_EQ(back->SetDouble(0.5), kS_OK);
    double d = 0;
    ASSERT_EQ(back->GetDouble(&d), kS_OK);
    EXPECT_EQ(d, 0.5);
    EXPECT_EQ(StringOf(front.get()), "s");
    OwnedBlock(f.get());

    // Removing an attribute resets its view only.
    ASSERT_EQ(f->RemoveAttribute(&second), kS_OK);
    EXPECT_EQ(front->GetLong(&l), kE_FAIL);
    EXPECT_EQ(again->GetType(), 0);
    ASSERT_EQ(back->GetDouble(&d), kS_OK);
    EXPECT_EQ(d, 0.5);

    // Saving a view writes its value alone.
    MemoryStream out({});
    // Save and CopyToBlob on a view must agree: each gives the attribute's value as a block of its
    // own and not the owner's block around it.
    ASSERT_EQ(static_cast<CZPFlex*>(back.get())->Save(&out), kS_OK);
    kqtest::BytesBlob copy;
    ASSERT_EQ(back->CopyToBlob(&copy), kS_OK);
    EXPECT_EQ(out.Contents(), copy.Contents());

    // Ending the owner resets its views.
    {
        // A raw pointer is used so that the owner can end before its view, which the wrapper's
        // scope would not allow. The view object lives on through its own reference but must no
        // longer point into the freed block.
        CZPFlex* owner = new CZPFlex(5);
        ASSERT_EQ(owner->SetAttribute(&first, one.get()), kS_OK);
        View v;
        ASSERT_EQ(owner->GetAttribute(&first, v.out()), kS_OK);
        owner->Release();
        EXPECT_EQ(v->GetLong(&l), kE_FAIL);
    }
}

// A realloc that fails for blocks from gFailFrom bytes on.
size_t gFailFrom = 0;
// Answers null without touching the old block, as realloc does, so the caller still owns valid
// memory after the failure.
void* FailLarge(void* block, size_t size) {
    if (size >= gFailFrom) return nullptr;
    return std::realloc(block, size);
}

TEST(FlexData, AnEditThatCannotGrowLeavesTheBlock) {
    Flex f(7);
    Flex value(1);
    CKQStr name("Name");
    ASSERT_EQ(f->SetAttribute(&name, value.get()), kS_OK);
    const Bytes before = OwnedBlock(f.get());
    View v;
    ASSERT_EQ(f->GetAttribute(&name, v.out()), kS_OK);
    CKQStr other("Other"), text("a text longer than the whole block is now");
    // One byte more than the present block is already too much, so every edit that needs to grow
    // it fails while requests up to the present size still work.
    gFailFrom = before.size() + 1;
    KQResult attr, str, arr;
    {
        // The results are kept in variables and checked after this scope, when the replaced
        // realloc is no longer in force, so the checks can build their own containers and buffers.
        static const KQByteVectorSeams kFailLarge = {&FailLarge};
        qxtest::SeamScope<KQByteVectorSeams> failing(gKQByteVectorSeams, &kFailLarge);
        // Three ways to grow the block: a new attribute on the owner, longer text through a view,
        // and a larger value of 100 int32 elements, 400 bytes.
        attr = f->SetAttribute(&other, value.get());
        str = v->SetString(&text);
        arr = f->SetArray(0x0300, 1, std::vector<int32>{100}.data(), 400, Bytes(400).data(), 0, 0);
    }
    EXPECT_EQ(attr, kE_OUTOFMEMORY);
    EXPECT_EQ(str, kE_OUTOFMEMORY);
    EXPECT_EQ(arr, kE_OUTOFMEMORY);
    EXPECT_EQ(OwnedBlock(f.get()), before);
    int32 l = 0;
    // The view must still find its value, so a failed edit may not leave positions half updated.
    ASSERT_EQ(v->GetLong(&l), kS_OK);
    EXPECT_EQ(l, 1);
}

// ---- Flattened values, unwrapping, samples ----

TEST(FlexData, SetFromFlattened) {
    Flex f(1);
    // Data in the block, followed by other bytes.
    const Bytes abc = Cat({flexenc::kGoldenAbc, {0xEE, 0xEE}});
    ASSERT_EQ(f->SetFromFlattened(abc.data(), int32(abc.size()), nullptr, 0), kS_OK);
    EXPECT_EQ(OwnedBlock(f.get()), flexenc::kGoldenAbc);
    // A description alone with the data given apart.
    const Bytes desc = Cat({flexenc::I32Data(6), Code(0x0900)});
    const Bytes data = flexenc::StringData("xy");
    ASSERT_EQ(f->SetFromFlattened(desc.data(), int32(desc.size()), data.data(), int32(data.size())), kS_OK);
    EXPECT_EQ(OwnedBlock(f.get()), flexenc::String("xy"));
    // Without data: the default data.
    const Bytes arr = Cat({flexenc::I32Data(0), flexenc::ArrayDesc(2, Code(0x0300))});
    ASSERT_EQ(f->SetFromFlattened(arr.data(), int32(arr.size()), nullptr, 0), kS_OK);
    EXPECT_EQ(f->GetNumElements(), 1);
    // Invalid: the container stays as it was.
    const Bytes before = OwnedBlock(f.get());
    const Bytes bad = Cat({flexenc::I32Data(6), Code(0x2001)});
    EXPECT_EQ(f->SetFromFlattened(bad.data(), int32(bad.size()), nullptr, 0), kE_FAIL);
    // Five bytes cut the string's data short, and in the next call five bytes cannot hold even the
    // total and the code.
    EXPECT_EQ(f->SetFromFlattened(desc.data(), int32(desc.size()), data.data(), 5), kE_FAIL);
    EXPECT_EQ(f->SetFromFlattened(abc.data(), 5, nullptr, 0), kE_FAIL);
    EXPECT_EQ(OwnedBlock(f.get()), before);
}

TEST(FlexData, UnwrapTakesTheNestedValue) {
    Flex variant(flexenc::Block(Code(0x0902), flexenc::kGoldenAbc));
    // The result is a new container whose reference belongs to the caller, so it must be released
    // by hand. A value that is not nested comes back as a full copy, and null gives null.
    CZPFlex* inner = CZPFlexUnwrap(variant.get());
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(OwnedBlock(inner), flexenc::kGoldenAbc);
    inner->Release();
    Flex plain(flexenc::kGoldenCluster);
    CZPFlex* copy = CZPFlexUnwrap(plain.get());
    EXPECT_EQ(OwnedBlock(copy), flexenc::kGoldenCluster);
    copy->Release();
    EXPECT_EQ(CZPFlexUnwrap(nullptr), nullptr);
}

TEST(FlexData, TypeSamples) {
    // The source array is 2 by 3 with the elements 1 to 6, so a sample that keeps only the first
    // element must hold 1.
    Bytes dims = flexenc::I32Data(2);
    flexenc::Append(dims, flexenc::I32Data(3));
    Bytes six;
    for (int i = 1; i <= 6; ++i)
        flexenc::Append(six, flexenc::I32Data(i));
    struct Case {
        const char* name;
        Bytes source;
        Bytes sample;
    };
    const Bytes arrDesc = flexenc::ArrayDesc(2, Code(0x0300));
    const Bytes emptyU8 = flexenc::ArrayDesc(1, Code(0x0101));
    // The cluster puts an array of bytes between a string and an int8, so a wrong length for the
    // array's sample would misplace the last element.
    const Bytes cl = flexenc::ClusterDesc({Code(0x0900), emptyU8, Code(0x0100)});
    // A sample keeps the type but little data: strings become empty, array dimensions become 1 and
    // scalars keep their value. In the cluster row the empty array gets a count of 1 and a zero
    // element, followed by a zero byte before the 0x7F.
    const Case cases[] = {
        {"scalar", flexenc::kGoldenI32Seven, flexenc::kGoldenI32Seven},
        {"string", flexenc::kGoldenAbc, flexenc::kGoldenEmptyString},
        {"array: dimensions 1, the first element", flexenc::Block(arrDesc, Cat({dims, six})),
         flexenc::Block(arrDesc, Cat({flexenc::I32Data(1), flexenc::I32Data(1), flexenc::I32Data(1)}))},
        {"cluster: elements one by one, an empty array gets a default element",
         flexenc::Block(cl, Cat({flexenc::StringData("ab"), flexenc::I32Data(0), Bytes{0x7F, 0}})),
         flexenc::Block(cl, Cat({flexenc::I32Data(0), flexenc::I32Data(1), Bytes{0, 0}, Bytes{0x7F, 0}}))},
        {"nested value", flexenc::Block(Code(0x0902), flexenc::kGoldenAbc),
         flexenc::Block(Code(0x0902), flexenc::kGoldenEmptyString)},
        {"attributes kept", flexenc::Composite(), Bytes{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Flex src(c.source), dst(4);
        ASSERT_EQ(CopyTypeSample(src.get(), dst.get()), kS_OK);
        const Bytes got = OwnedBlock(dst.get());
        // An empty expected sample means the bytes are not compared. The composite row uses it and
        // is checked by its attribute and element count after the loop.
        if (!c.sample.empty()) {
            EXPECT_EQ(got, c.sample);
        }
    }
    // The destination starts without a value, so sampling must also work into a default container.
    // The attribute's text arrives whole, although a string that is the value itself would be
    // emptied.
    Flex comp(flexenc::Composite()), dst;
    ASSERT_EQ(CopyTypeSample(comp.get(), dst.get()), kS_OK);
    CKQStr unit("Unit");
    View u;
    ASSERT_EQ(dst->GetAttribute(&unit, u.out()), kS_OK);
    EXPECT_EQ(StringOf(u.get()), "V");
    EXPECT_EQ(dst->GetNumElements(), 5);
    Flex none;
    EXPECT_EQ(CopyTypeSample(none.get(), dst.get()), kE_FAIL);
}

} // namespace
