// The flex value iterators and builders: element and attribute walks, edits
// through an element view, clusters from parts, arrays of strings and of
// nested values from nested pointer arrays.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "commlibs/kqcom/flexdata/flexdata.h"
#include "commlibs/kqcom/flexdata/flexformat.h"
#include "tests/commlibs/kqcom/flexio_util.h"
#include "tests/support/flexenc.h"

namespace {

using flexenc::Bytes;
using flexenc::Cat;
using flexenc::Code;

constexpr uInt32 kStrictData = kQXFlexStrict | kQXFlexWithData;

// A container or an interface handed out, released at the end of the scope.
template <class T> class Ref {
public:
    Ref() = default;
    // Takes over the caller's reference without adding one, so a fresh object or a pointer
    // returned with a reference goes in as it is.
    explicit Ref(T* p) : mP(p) {}
    ~Ref() {
        if (mP) mP->Release();
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    // Hands out the raw slot without releasing what it holds, so pass it to a call only while the
    // Ref is still empty; a second use would lose the first reference.
    T** out() { return &mP; }
    T* operator->() const { return mP; }
    T* get() const { return mP; }

private:
    T* mP = nullptr;
};

// Ref can be neither copied nor moved, so a filled one is returned on the heap. Callers keep it in
// a unique_ptr, whose end deletes the Ref, which in turn releases the container; hence the (*f)->
// in the tests.
Ref<CZPFlex>* NewFlex(const Bytes& block) {
    auto* f = new Ref<CZPFlex>(new CZPFlex());
    kqtest::BytesBlob b(block);
    EXPECT_EQ((*f)->SetFromBlob(&b), kS_OK);
    return f;
}

// The validator must answer the full size of the block, so a block with bytes left over after its
// value fails here as well as a malformed one. Tests use this to check the form of a result along
// with its contents.
Bytes OwnedBlock(CZPFlex* f) {
    const Bytes b(f->GetBuffer(), f->GetBuffer() + f->GetSize());
    EXPECT_EQ(QXFlexValidate(b.data(), int32(b.size()), kStrictData), int32(b.size()));
    return b;
}

// Goes through CopyToBlob instead of the container's buffer, so it also serves an element view,
// which yields just its own value as a complete block.
Bytes BlockOf(IFlexData* f) {
    kqtest::BytesBlob b;
    EXPECT_EQ(f->CopyToBlob(&b), kS_OK);
    return b.Contents();
}

std::string StringOf(IFlexData* f) {
    CKQStr s;
    EXPECT_EQ(f->GetString(&s), kS_OK);
    return s.Str();
}

int32 LongOf(IFlexData* f) {
    // Starts at -1, a value the tests do not expect, so a failed read cannot pass for a good one.
    int32 l = -1;
    EXPECT_EQ(f->GetLong(&l), kS_OK);
    return l;
}

Bytes ThreeLongs() {
    return flexenc::Block(flexenc::ArrayDesc(1, Code(0x0300)),
                          Cat({flexenc::I32Data(3), flexenc::I32Data(1), flexenc::I32Data(2), flexenc::I32Data(3)}));
}

TEST(FlexIterators, ElementsOfAnArray) {
    std::unique_ptr<Ref<CZPFlex>> f(NewFlex(ThreeLongs()));
    Ref<IFlexData> it;
    ASSERT_EQ((*f)->CreateElementIterator(it.out()), kS_OK);
    // A new iterator already stands on the first element, so no Next is needed before reading.
    // Next counts from the current position: two steps of 1 reach the third element, and one more
    // fails without leaving it.
    EXPECT_EQ(LongOf(it.get()), 1);
    ASSERT_EQ(it->Next(1), kS_OK);
    EXPECT_EQ(LongOf(it.get()), 2);
    ASSERT_EQ(it->Next(1), kS_OK);
    EXPECT_EQ(LongOf(it.get()), 3);
    EXPECT_EQ(it->Next(1), kE_FAIL);
    EXPECT_EQ(LongOf(it.get()), 3);
    // A negative or huge count fails and keeps the position.
    ASSERT_EQ(it->Reset(), kS_OK);
    ASSERT_EQ(it->Next(1), kS_OK);
    EXPECT_EQ(it->Next(-1), kE_FAIL);
    // From position 1 this count would add up to 0x80000000, which does not fit a signed 32-bit
    // integer; the step must be refused and not wrap to a negative position.
    EXPECT_EQ(it->Next(0x7FFFFFFF), kE_FAIL);
    EXPECT_EQ(LongOf(it.get()), 2);
    ASSERT_EQ(it->Next(0), kS_OK);
    EXPECT_EQ(LongOf(it.get()), 2);
    // The element copies out as a value of its own.
    EXPECT_EQ(BlockOf(it.get()), flexenc::I32(2));
    // Writing through the element changes the array in place.
    ASSERT_EQ(it->SetLong(20), kS_OK);
    // The array is read back through the container, not the iterator, to show that the write
    // reached the shared data and not a copy held by the view.
    int32 longs[3] = {};
    ASSERT_EQ((*f)->GetArrayData(0x0300, sizeof longs, longs, 0, 0), kS_OK);
    EXPECT_EQ(longs[1], 20);
    EXPECT_EQ(it->SetDouble(1.0), kE_FAIL) << "an element keeps its type";

    // Packed 8-bit elements.
    std::unique_ptr<Ref<CZPFlex>> u8(NewFlex(flexenc::kGoldenU8Array));
    Ref<IFlexData> bytes;
    ASSERT_EQ((*u8)->CreateElementIterator(bytes.out()), kS_OK);
    ASSERT_EQ(bytes->Next(2), kS_OK);
    EXPECT_EQ(LongOf(bytes.get()), 3);
    EXPECT_EQ(BlockOf(bytes.get()), flexenc::Block(Code(0x0101), {3}));
}

TEST(FlexIterators, NoIteratorOverAScalarOrAnEmptyArray) {
    for (const Bytes& b :
         {flexenc::kGoldenI32Seven, flexenc::Block(flexenc::ArrayDesc(1, Code(0x0300)), flexenc::I32Data(0))}) {
        std::unique_ptr<Ref<CZPFlex>> f(NewFlex(b));
        Ref<IFlexData> it;
        EXPECT_EQ((*f)->CreateElementIterator(it.out()), kE_FAIL);
        // A failed create still hands out an object, which the Ref must release. Its calls fail
        // too, even Next(0), which succeeds on an iterator that stands on an element.
        ASSERT_NE(it.get(), nullptr);
        int32 l = 0;
        EXPECT_EQ(it->GetLong(&l), kE_FAIL);
        EXPECT_EQ(it->Reset(), kE_FAIL);
        EXPECT_EQ(it->Next(0), kE_FAIL);
    }
}

TEST(FlexIterators, ElementsOfAClusterAndEditsThroughThem) {
    const Bytes desc = flexenc::ClusterDesc({Code(0x0900), Code(0x0402), Code(0x0101)});
    // The text \"abc\" has an odd length and so is followed by one zero byte of padding, as is the
    // single byte 9. The eight bytes between them are the double 1.5.
    std::unique_ptr<Ref<CZPFlex>> f(NewFlex(
        flexenc::Block(desc, Cat({flexenc::StringData("abc"), {0}, Bytes{0, 0, 0, 0, 0, 0, 0xF8, 0x3F}, {9, 0}}))));
    Ref<IFlexData> it, second;
    ASSERT_EQ((*f)->CreateElementIterator(it.out()), kS_OK);
    ASSERT_EQ((*f)->CreateElementIterator(second.out()), kS_OK);
    ASSERT_EQ(second->Next(1), kS_OK);
    EXPECT_EQ(it->GetType(), 0x0900);
    EXPECT_EQ(StringOf(it.get()), "abc");
    // Growing the first element moves the second iterator's element.
    CKQStr longer("a much longer text");
    // The text bytes grow from 4, padding included, to 18, which need no padding, so the double
    // behind them moves by 14 bytes. The second iterator was placed before the edit and must still
    // find it.
    ASSERT_EQ(it->SetString(&longer), kS_OK);
    double d = 0;
    ASSERT_EQ(second->GetDouble(&d), kS_OK);
    EXPECT_EQ(d, 1.5);
    // Stepping to the third element passes over the text at its new length; a step based on the
    // old one would land inside the string.
    ASSERT_EQ(it->Next(2), kS_OK);
    EXPECT_EQ(LongOf(it.get()), 9);
    EXPECT_EQ(OwnedBlock(f->get()),
              flexenc::Block(
                  desc, Cat({flexenc::StringData("a much longer text"), Bytes{0, 0, 0, 0, 0, 0, 0xF8, 0x3F}, {9, 0}})));
    ASSERT_EQ(it->Reset(), kS_OK);
    EXPECT_EQ(StringOf(it.get()), "a much longer text");
}

TEST(FlexIterators, NestedContainersAndVariantElements) {
    // A cluster of an array of two strings and a variant whose value has an
    // attribute.
    const Bytes inner = flexenc::WithAttribute(flexenc::I32(5), "Unit", Code(0x0900), flexenc::StringData("V"));
    const Bytes desc = flexenc::ClusterDesc({flexenc::ArrayDesc(1, Code(0x0900)), Code(0x0902)});
    std::unique_ptr<Ref<CZPFlex>> f(NewFlex(flexenc::Block(
        desc, Cat({flexenc::I32Data(2), flexenc::StringData("x"), {0}, flexenc::StringData("yz"), inner}))));
    Ref<IFlexData> it, strings;
    ASSERT_EQ((*f)->CreateElementIterator(it.out()), kS_OK);
    // An element view can itself be walked: this iterator runs over the inner array while the
    // outer one stays on the cluster's first element.
    ASSERT_EQ(it->CreateElementIterator(strings.out()), kS_OK);
    EXPECT_EQ(StringOf(strings.get()), "x");
    ASSERT_EQ(strings->Next(1), kS_OK);
    EXPECT_EQ(StringOf(strings.get()), "yz");
    // The step must pass the whole inner array, its count and both strings with their padding, to
    // reach the variant.
    ASSERT_EQ(it->Next(1), kS_OK);
    // The attribute was stored as \"Unit\"; finding it by \"unit\" shows that names match without
    // regard to case.
    CKQStr unit("unit");
    Ref<IFlexData> attr;
    ASSERT_EQ(it->GetAttribute(&unit, attr.out()), kS_OK);
    EXPECT_EQ(StringOf(attr.get()), "V");
}

TEST(FlexIterators, Attributes) {
    Ref<CZPFlex> f(new CZPFlex(7));
    Ref<IFlexData> none;
    EXPECT_EQ(f->CreateAttributeIterator(none.out()), kE_FAIL);
    ASSERT_NE(none.get(), nullptr);
    EXPECT_EQ(none->Next(1), kE_FAIL);

    Ref<CZPFlex> one(new CZPFlex(1)), two(new CZPFlex(2));
    CKQStr first("First"), second("Second");
    // The order of these two calls matters below: the walk starts at the attribute set last, so it
    // gives 2 and then 1.
    ASSERT_EQ(f->SetAttribute(&first, one.get()), kS_OK);
    ASSERT_EQ(f->SetAttribute(&second, two.get()), kS_OK);
    Ref<IFlexData> it;
    ASSERT_EQ(f->CreateAttributeIterator(it.out()), kS_OK);
    Ref<IFlexData> name;
    // Entry 3 holds the attribute's name, while the iterator itself reads as the attribute's
    // value.
    ASSERT_EQ(it->GetTaggedEntry(3, name.out()), kS_OK);
    EXPECT_EQ(StringOf(name.get()), "Second");
    EXPECT_EQ(LongOf(it.get()), 2);
    EXPECT_EQ(it->Next(-1), kE_FAIL);
    ASSERT_EQ(it->Next(1), kS_OK);
    EXPECT_EQ(LongOf(it.get()), 1);
    EXPECT_EQ(it->Next(1), kE_FAIL);
    EXPECT_EQ(LongOf(it.get()), 1);
    ASSERT_EQ(it->Reset(), kS_OK);
    EXPECT_EQ(LongOf(it.get()), 2);
    // Two steps from the first of two attributes go one too far. The whole step is refused and the
    // position stays at the first, not at the last one within reach.
    EXPECT_EQ(it->Next(2), kE_FAIL);
    EXPECT_EQ(LongOf(it.get()), 2);
}

TEST(FlexBuilders, ClusterFromCodesAndContainers) {
    Ref<CZPFlex> abc(new CZPFlex());
    CKQStr text("abc");
    ASSERT_EQ(abc->SetString(&text), kS_OK);
    Ref<CZPFlex> target(new CZPFlex());
    // Parts become elements in the order given: a type code brings that type's default, here a
    // 32-bit 0, and a container brings its own type and value.
    ASSERT_EQ(CZPFlexBuildCluster(target.get(), 2, QXFlexPart(0x0300), QXFlexPart(abc.get())), kS_OK);
    EXPECT_EQ(OwnedBlock(target.get()), flexenc::Block(flexenc::ClusterDesc({Code(0x0300), Code(0x0900)}),
                                                       Cat({flexenc::I32Data(0), flexenc::StringData("abc"), {0}})));

    // A target with a value keeps its tags; parts may be its own views.
    Ref<CZPFlex> tagged(new CZPFlex(1));
    CKQStr unit("Unit");
    ASSERT_EQ(tagged->SetAttribute(&unit, abc.get()), kS_OK);
    Ref<IFlexData> view;
    ASSERT_EQ(tagged->GetAttribute(&unit, view.out()), kS_OK);
    // The view reads from the very container being rebuilt, so the builder has to take the part's
    // bytes before it replaces the target's value. The string read back below shows that it did.
    ASSERT_EQ(CZPFlexBuildCluster(tagged.get(), 2, QXFlexPart(static_cast<CZPFlex*>(view.get())), QXFlexPart(0x0902)),
              kS_OK);
    OwnedBlock(tagged.get());
    EXPECT_EQ(tagged->GetNumElements(), 2);
    EXPECT_EQ(tagged->FindAttribute(&unit), kS_OK);
    Ref<IFlexData> it;
    ASSERT_EQ(tagged->CreateElementIterator(it.out()), kS_OK);
    EXPECT_EQ(StringOf(it.get()), "abc");

    // An element part: its description record and data.
    Ref<CZPFlex> fromElement(new CZPFlex());
    // The element came from an attribute, and its description record still carries the name
    // \"Unit\" as tag 3. The new cluster keeps that tag, so the expected description holds it
    // before the string code.
    ASSERT_EQ(CZPFlexBuildCluster(fromElement.get(), 1, QXFlexPart(static_cast<CZPFlex*>(it.get()))), kS_OK);
    EXPECT_EQ(OwnedBlock(fromElement.get()),
              flexenc::Block(flexenc::ClusterDesc({Cat({flexenc::Tag(3, flexenc::String("Unit")), Code(0x0900)})}),
                             Cat({flexenc::StringData("abc"), {0}})));

    // The parts are valid codes, as the first build above shows, so the count of 33 alone causes
    // the refusal.
    std::vector<uintptr_t> many(33, QXFlexPart(0x0300));
    EXPECT_EQ(CZPFlexBuildClusterParts(target.get(), 33, many.data()), kE_INVALIDARG);
    EXPECT_EQ(CZPFlexBuildCluster(target.get(), 1, QXFlexPart(0x0800)), kE_INVALIDARG);
    Ref<CZPFlex> empty(new CZPFlex());
    EXPECT_EQ(CZPFlexBuildCluster(target.get(), 1, QXFlexPart(empty.get())), kE_INVALIDARG);
}

// A type-code part holds the default data SetType gives that code, element
// for element, for every code SetType takes: a nested value's default is the
// nested 16-bit integer 0 in its 8 bytes in both places.
TEST(FlexBuilders, ACodePartHoldsTheDataSetTypeGivesItsCode) {
    const uInt16 codes[] = {0x0000, 0x0100, 0x0101, 0x0102, 0x0200, 0x0201, 0x0202, 0x0300, 0x0301,
                            0x0302, 0x0303, 0x0304, 0x0305, 0x0306, 0x0400, 0x0401, 0x0402, 0x0403,
                            0x0500, 0x0501, 0x0600, 0x0900, 0x0901, 0x0902, 0x0903, 0x0904, 0x0A00};
    for (const uInt16 code : codes) {
        SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << code);
        Ref<CZPFlex> typed(new CZPFlex());
        ASSERT_EQ(typed->SetType(code), kS_OK);
        const Bytes block = OwnedBlock(typed.get());
        ASSERT_GE(block.size(), 6u);
        // The fixed cut of 6 bytes, four for the total and two for the code, holds because these
        // types have a bare code as their description. For 0x0300 the block has 10 bytes, which
        // leaves the 4 bytes of a zero integer.
        const Bytes data(block.begin() + 6, block.end()); // after the total and the code
        Ref<CZPFlex> cluster(new CZPFlex());
        ASSERT_EQ(CZPFlexBuildCluster(cluster.get(), 1, QXFlexPart(int32(code))), kS_OK);
        EXPECT_EQ(OwnedBlock(cluster.get()), flexenc::Block(flexenc::ClusterDesc({Code(code)}), data));
        // The element reads as the typed container does.
        Ref<IFlexData> it;
        ASSERT_EQ(cluster->CreateElementIterator(it.out()), kS_OK);
        EXPECT_EQ(it->GetType(), int32(int16(code)));
        if (code == 0x0902) {
            // Equal bytes do not show that the nested value can be taken out, so both are
            // unwrapped and compared as containers. Each unwrapped pointer is a reference that its
            // Ref releases.
            Ref<CZPFlex> fromCluster(CZPFlexUnwrap(it.get()));
            Ref<CZPFlex> fromTyped(CZPFlexUnwrap(typed.get()));
            ASSERT_NE(fromCluster.get(), nullptr);
            ASSERT_NE(fromTyped.get(), nullptr);
            EXPECT_EQ(fromCluster->GetType(), 0x0200);
            EXPECT_EQ(OwnedBlock(fromCluster.get()), OwnedBlock(fromTyped.get()));
        }
    }
}

TEST(FlexBuilders, StringArrays) {
    const char* row0[] = {"a", "bc"};
    const char* row1[] = {"", nullptr};
    const char* row2[] = {"def", "g"};
    // With two dimensions the argument is an array of row pointers, each leading to that row's
    // strings; the one-dimensional calls below pass the string pointers directly. A null string is
    // stored just as an empty one.
    const void* rows[] = {row0, row1, row2};
    const int32 dims[] = {3, 2};
    Ref<CZPFlex> f(new CZPFlex());
    ASSERT_EQ(f->SetStringArray(0x0900, 2, dims, rows, 0), kS_OK);
    EXPECT_EQ(OwnedBlock(f.get()), flexenc::Block(flexenc::ArrayDesc(2, Code(0x0900)), Cat({flexenc::I32Data(3),
                                                                                            flexenc::I32Data(2),
                                                                                            flexenc::StringData("a"),
                                                                                            {0},
                                                                                            flexenc::StringData("bc"),
                                                                                            flexenc::StringData(""),
                                                                                            flexenc::StringData(""),
                                                                                            flexenc::StringData("def"),
                                                                                            {0},
                                                                                            flexenc::StringData("g"),
                                                                                            {0}})));
    const char16_t* wide[] = {u"h\u00E9", u""};
    const int32 two[] = {2};
    ASSERT_EQ(f->SetStringArray(0x0A00, 1, two, wide, 0), kS_OK);
    // The count is in 16-bit units, not bytes: the two characters give a count of 2 and four bytes
    // of text, with no padding.
    Bytes w = flexenc::I32Data(2);
    flexenc::PutU16(w, 'h');
    flexenc::PutU16(w, 0xE9);
    EXPECT_EQ(OwnedBlock(f.get()),
              flexenc::Block(flexenc::ArrayDesc(1, Code(0x0A00)), Cat({flexenc::I32Data(2), w, flexenc::I32Data(0)})));
    const int32 none[] = {0};
    // No strings are to be read for a count of 0, so a null pointer is accepted here; the same
    // null with a count of 2 answers E_POINTER below.
    ASSERT_EQ(f->SetStringArray(0x0900, 1, none, nullptr, 0), kS_OK);
    EXPECT_EQ(f->GetNumElements(), 0);
    EXPECT_EQ(f->SetStringArray(0x0901, 1, two, wide, 0), kE_INVALIDARG);
    EXPECT_EQ(f->SetStringArray(0x0900, 1, two, nullptr, 0), kE_POINTER);
    // The product is 2^32, which wraps to 0 in 32 bits and would pass for an empty array. The
    // refusal must also come before the strings are read, since rows has just three entries.
    const int32 huge[] = {65536, 65536};
    EXPECT_EQ(f->SetStringArray(0x0900, 2, huge, rows, 0), kE_INVALIDARG);
}

TEST(FlexBuilders, ArraysOfNestedValues) {
    Ref<CZPFlex> a(new CZPFlex(1)), b(new CZPFlex());
    CKQStr text("abc");
    ASSERT_EQ(b->SetString(&text), kS_OK);
    IKQBlob* elems[] = {a->Blob(), b->Blob()};
    const int32 two[] = {2};
    Ref<CZPFlex> f(new CZPFlex());
    ASSERT_EQ(f->SetFlexArray(1, two, elems, 0), kS_OK);
    // Each element is a complete block with its own total and type code, laid end to end after the
    // count, so a nested value has the same bytes as a container of its own.
    EXPECT_EQ(OwnedBlock(f.get()), flexenc::Block(flexenc::ArrayDesc(1, Code(0x0902)),
                                                  Cat({flexenc::I32Data(2), flexenc::I32(1), flexenc::kGoldenAbc})));
    Ref<IFlexData> it;
    ASSERT_EQ(f->CreateElementIterator(it.out()), kS_OK);
    ASSERT_EQ(it->Next(1), kS_OK);
    Ref<CZPFlex> inner(CZPFlexUnwrap(it.get()));
    EXPECT_EQ(StringOf(inner.get()), "abc");

    // The total of 6 agrees with the blob's size, so a check of the length alone would let this
    // block through.
    kqtest::BytesBlob bad(Bytes{6, 0, 0, 0, 0x01, 0x20});
    IKQBlob* badElems[] = {&bad, a->Blob()};
    // The array built above stays in place as the value to protect. The null comes second, after a
    // good element, so a builder that changed the target as it went would be caught by the last
    // comparison.
    const Bytes before = OwnedBlock(f.get());
    EXPECT_EQ(f->SetFlexArray(1, two, badElems, 0), kE_FAIL);
    IKQBlob* nullElems[] = {a->Blob(), nullptr};
    EXPECT_EQ(f->SetFlexArray(1, two, nullElems, 0), kE_POINTER);
    EXPECT_EQ(OwnedBlock(f.get()), before);
}

} // namespace
