// GnrcList and FixedGenericList: every operation against a std::vector
// model, the growth rule, and bad lists answered without touching memory.

#include "mgsource/memory/gnrclist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/memory/memory.h"
#include "mgsource/threads/thread.h"
#include "tests/support/report_capture.h"

namespace {

using Elt = std::vector<uChar>;

// Repeats the four bytes of value, lowest first, until size is filled. With value 0x41, size 3
// gives 41 00 00 and size 8 gives 41 00 00 00 41 00 00 00.
Elt MakeElt(int32 size, uInt32 value) {
    Elt e(size_t(size), 0);
    for (int32 i = 0; i < size; ++i)
        e[size_t(i)] = uChar(value >> (8 * (i % 4)));
    return e;
}

// Zero means a match. The bytes are unsigned, so the difference stays within -255..255 and cannot
// overflow.
int32 FirstByteCmp(const void* element, const void* key) {
    return int32(*static_cast<const uChar*>(element)) - int32(*static_cast<const uChar*>(key));
}

// The parameter is the element size in bytes.
class GnrcListModel : public ::testing::TestWithParam<int32> {};

// Applies the same random step to the list and to a vector, then compares count, capacity and
// contents, so a wrong step fails right where it happens.
TEST_P(GnrcListModel, EveryOperationAgreesWithAVector) {
    const int32 size = GetParam();
    // A seed fixed per element size makes a failing run repeatable.
    std::mt19937 rng(uInt32(size) * 1000003u);
    // Starting with room for 0 to 2 elements forces growth within the first inserts.
    GnrcListHandle h = GenericListNew(int32(rng() % 3), size);
    ASSERT_NE(h, nullptr);
    std::vector<Elt> model;
    int32 capacity = (*h)->capacity;
    Elt out(static_cast<size_t>(size), 0);
    for (int step = 0; step < 2000; ++step) {
        // Gives -4 to 19, so indexes before the start and past the end both turn up.
        int32 index = int32(rng() % 24) - 4;
        Elt e = MakeElt(size, rng() % 12); // few values: searches find duplicates
        switch (rng() % 7) {
        case 0:
        case 1: {
            int32 growBy = int32(rng() % 4) + 1;
            ASSERT_EQ(GenericListInsert(h, e.data(), size, growBy, index), kMgErrNone);
            // Only a full list grows, and by exactly growBy slots. The block is a 12-byte header
            // plus the slots, rounded up to 8: with size 3, two elements and growBy 1, 12 + 9 = 21
            // becomes 24, and (9 + 19) & ~7 is 24 too.
            if (int32(model.size()) == capacity) {
                capacity += growBy;
                EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(h)),
                          (size * (int32(model.size()) + growBy) + 19) & ~7);
            }
            // Insert clamps its index: -4 puts the element first, and 19 in a list of five appends
            // it.
            model.insert(model.begin() + std::clamp(index, 0, int32(model.size())), e);
            break;
        }
        case 2: {
            int32 r = GenericListDelete(h, out.data(), size, index);
            if (model.empty()) {
                EXPECT_EQ(r, 0);
                EXPECT_EQ(out, Elt(size_t(size), 0));
            } else {
                // Delete clamps as well, but to the last element, so on a list that isn't empty it
                // removes something whatever the index.
                int32 at = std::clamp(index, 0, int32(model.size()) - 1);
                EXPECT_EQ(r, 1);
                EXPECT_EQ(out, model[size_t(at)]);
                model.erase(model.begin() + at);
                // The freed last slot is zero-filled.
                const uChar* freed = (*h)->elts + model.size() * size;
                // After the erase, model.size() is the index of the vacated slot. It still lies in
                // the block because deleting does not lower the capacity.
                EXPECT_EQ(Elt(freed, freed + size), Elt(size_t(size), 0));
            }
            break;
        }
        case 3: {
            // Unlike insert and delete, retrieving does not clamp: an index out of range fails.
            bool in = index >= 0 && index < int32(model.size());
            // The 0xAA filler proves that the zeros expected after a failed retrieve were written
            // by the call.
            std::fill(out.begin(), out.end(), 0xAA);
            EXPECT_EQ(GenericListRetrieveElt(h, out.data(), size, index), in ? 1 : 0);
            EXPECT_EQ(out, in ? model[size_t(index)] : Elt(size_t(size), 0));
            auto* p = static_cast<uChar*>(GenericListEltPtr(h, size, index));
            EXPECT_EQ(p != nullptr, in);
            if (p) {
                EXPECT_EQ(Elt(p, p + size), model[size_t(index)]);
            }
            break;
        }
        case 4: {
            auto it = std::find(model.rbegin(), model.rend(), e);
            // Turns a reverse iterator into a forward index. For a match on the last of three
            // elements, rend - it is 3, so the result is 2.
            int32 want = it == model.rend() ? -1 : int32(model.rend() - it) - 1;
            EXPECT_EQ(GenericListSearch(h, e.data(), size), want);
            // Values stay below 12 and fit in the first byte, so comparing that byte alone finds
            // the same element as the full comparison.
            auto it2 = std::find_if(model.rbegin(), model.rend(), [&](const Elt& x) { return x[0] == e[0]; });
            int32 want2 = it2 == model.rend() ? -1 : int32(model.rend() - it2) - 1;
            EXPECT_EQ(GenericListSearchEx(h, e.data(), size, &FirstByteCmp), want2);
            break;
        }
        case 5: {
            auto it = std::find(model.rbegin(), model.rend(), e);
            EXPECT_EQ(GenericListSearchDelete(h, e.data(), size), it == model.rend() ? 0 : 1);
            // base() of a reverse iterator points one past its element, so it is advanced once
            // first to erase the match itself.
            if (it != model.rend()) model.erase(std::next(it).base());
            break;
        }
        default:
            EXPECT_EQ(GenericListNElts(h, size), int32(model.size()));
            break;
        }
        ASSERT_EQ((*h)->nElts, int32(model.size()));
        // The expected capacity changes only in the insert case, so this also checks that deletes
        // never shrink the list.
        ASSERT_EQ((*h)->capacity, capacity);
        for (size_t i = 0; i < model.size(); ++i)
            ASSERT_EQ(Elt((*h)->elts + i * size, (*h)->elts + (i + 1) * size), model[i]) << "element " << i;
    }
    GenericListDispose(h);
}

INSTANTIATE_TEST_SUITE_P(ElementSizes, GnrcListModel, ::testing::Values(1, 3, 4, 8, 12));

TEST(GnrcList, EdgeCasesFromTheRules) {
    GnrcListHandle h = GenericListNew(0, 8);
    Elt a = MakeElt(8, 0x41), b = MakeElt(8, 0x42), out(8);
    // With capacity 0 the list is already full, so the first insert grows it by 4.
    EXPECT_EQ(GenericListInsert(h, a.data(), 8, 4, 0), kMgErrNone);
    EXPECT_EQ((*h)->capacity, 4);
    EXPECT_EQ((*h)->nElts, 1);
    EXPECT_EQ(GenericListInsert(h, b.data(), 8, 4, 99), kMgErrNone); // appends
    EXPECT_EQ(GenericListInsert(h, a.data(), 8, 4, 99), kMgErrNone);
    EXPECT_EQ(GenericListSearch(h, a.data(), 8), 2); // [A, B, A]: the last one
    EXPECT_EQ(GenericListRetrieveElt(h, out.data(), 8, 3), 0);
    // -5 is clamped to 0, which leaves [B, A].
    EXPECT_EQ(GenericListDelete(h, out.data(), 8, -5), 1); // removes element 0
    EXPECT_EQ(out, a);
    EXPECT_EQ(GenericListNElts(h, 8), 2);
    GenericListDispose(h);
    GenericListDispose(nullptr);
    EXPECT_EQ(GenericListNew(-1, 4), nullptr);
    EXPECT_EQ(GenericListNew(4, 0), nullptr);
}

// The source pointer refers to the block that growth may move, so insert must not read it through
// the old address afterwards.
TEST(GnrcList, ElementInsideTheBlockSurvivesGrowth) {
    GnrcListHandle h = GenericListNew(1, 4);
    uInt32 v = 0x11223344;
    ASSERT_EQ(GenericListInsert(h, &v, 4, 1, 0), kMgErrNone);
    // Full: inserting its own element makes the block move.
    ASSERT_EQ(GenericListInsert(h, GenericListEltPtr(h, 4, 0), 4, 1000, 1), kMgErrNone);
    uInt32 got = 0;
    EXPECT_EQ(GenericListRetrieveElt(h, &got, 4, 1), 1);
    EXPECT_EQ(got, v);
    GenericListDispose(h);
}

TEST(GnrcList, BadListsAreReportedAndLeftAlone) {
    qxtest::ReportCapture capture;
    GnrcListHandle h = GenericListNew(2, 4);
    uInt32 v = 7, out = 99;
    // The list was made for 4-byte elements; passing 8 counts as a bogus list.
    EXPECT_EQ(GenericListInsert(h, &v, 8, 1, 0), kMgErrArg);
    EXPECT_EQ(capture.Count("NULL or bogus GnrcList in GenericListInsert()"), 1);
    EXPECT_EQ(GenericListInsert(nullptr, &v, 4, 1, 0), kMgErrArg);
    EXPECT_EQ(GenericListInsert(h, nullptr, 4, 1, 0), kMgErrArg);
    // The count adds up: wrong size, null handle and null element.
    EXPECT_EQ(capture.Count("NULL or bogus GnrcList in GenericListInsert()"), 3);
    EXPECT_EQ(GenericListNElts(h, 2), 0);
    EXPECT_EQ(GenericListSearch(h, nullptr, 4), -1);
    EXPECT_EQ(GenericListRetrieveElt(h, &out, 2, 0), 0);

    (*h)->nElts = 3; // more than the capacity
    EXPECT_EQ(GenericListInsert(h, &v, 4, 1, 0), kMgErrArg);
    EXPECT_EQ(capture.Count("Bad GnrcList nElts in GenericListInsert()"), 1);
    EXPECT_EQ(GenericListDelete(h, &out, 4, 0), 0);
    EXPECT_EQ(out, 0u);

    (*h)->nElts = 0;
    (*h)->capacity = 1000; // more than the block holds
    // nElts is valid again, so only the check of capacity against the real block size can refuse
    // this.
    EXPECT_EQ(GenericListInsert(h, &v, 4, 1, 0), kMgErrArg);
    EXPECT_EQ(GenericListEltPtr(h, 4, 0), nullptr);
    (*h)->capacity = 2;
    // Once the header is repaired the list works, with one element: the refused inserts added
    // nothing.
    EXPECT_EQ(GenericListInsert(h, &v, 4, 1, 0), kMgErrNone);
    EXPECT_EQ(GenericListNElts(h, 4), 1);
    for (const auto& r : capture.Reports())
        EXPECT_EQ(r.severity, kDbgWarn) << r.message;
    GenericListDispose(h);
}

TEST(FixedGenericList, NeverGrowsAndChecksItsBlock) {
    // The caller owns the storage: a 12-byte header and three 2-byte slots. Zero filling also sets
    // nElts to 0, so only capacity and eltSize remain to be set.
    alignas(4) uChar block[12 + 3 * 2] = {};
    auto* p = reinterpret_cast<GnrcListPtr>(block);
    p->capacity = 3;
    p->eltSize = 2;
    uInt16 a = 0x0101, b = 0x0202, out = 0;
    // Index 5 on an empty list is clamped to 0. The next two inserts give [B, A] and then [B, A,
    // A].
    EXPECT_EQ(FixedGenericListInsert(p, &a, 2, 5), kMgErrNone);
    EXPECT_EQ(FixedGenericListInsert(p, &b, 2, 0), kMgErrNone);
    EXPECT_EQ(FixedGenericListInsert(p, &a, 2, 1), kMgErrNone);
    EXPECT_EQ(FixedGenericListInsert(p, &b, 2, 1), kMgErrMemFull); // full
    EXPECT_EQ(FixedGenericListSearch(p, &a, 2), 2);                // [B, A, A]
    EXPECT_EQ(FixedGenericListSearchEx(p, &b, 2, &FirstByteCmp), 0);
    EXPECT_EQ(*static_cast<uInt16*>(FixedGenericListEltPtr(p, 2, 1)), a);
    EXPECT_EQ(FixedGenericListEltPtr(p, 2, 3), nullptr);
    // Removes the last match, leaving [B, A].
    EXPECT_EQ(FixedGenericListSearchDelete(p, &a, 2), 1);
    EXPECT_EQ(FixedGenericListRetrieveElt(p, &out, 2, 1), 1);
    EXPECT_EQ(out, a);
    EXPECT_EQ(FixedGenericListDelete(p, &out, 2, 0), 1);
    EXPECT_EQ(out, b);
    EXPECT_EQ(FixedGenericListDelete(p, &out, 2, 0), 1);
    EXPECT_EQ(FixedGenericListDelete(p, &out, 2, 0), 0);
    // The delete before left A in out, so this zero comes from the delete on the empty list.
    EXPECT_EQ(out, 0);

    qxtest::ReportCapture capture;
    EXPECT_EQ(FixedGenericListInsert(nullptr, &a, 2, 0), kMgErrArg);
    EXPECT_EQ(capture.Count("NULL or bogus FixedGenericList in FixedGenericListInsert()"), 1);
    p->nElts = -1;
    EXPECT_EQ(FixedGenericListInsert(p, &a, 2, 0), kMgErrArg);
    EXPECT_EQ(capture.Count("Bad FixedGenericList nElt in FixedGenericListInsert()"), 1);
    EXPECT_EQ(FixedGenericListDelete(p, &out, 2, 0), 0);
    // This text has no "in" before the function name, unlike the one for insert.
    EXPECT_EQ(capture.Count("Bad FixedGenericList nElt FixedGenericListDelete()"), 1);
}

} // namespace
