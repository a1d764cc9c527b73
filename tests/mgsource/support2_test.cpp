// Sorting (against std::sort), binary search (against std::lower_bound),
// object lists, the random generator (against an exact integer model), byte
// swaps, small helpers and the rectangle and point helpers.

#include "mgsource/text/support2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "mgsource/memory/memory.h"
#include "mgsource/threads/thread.h"
#include "tests/support/report_capture.h"

namespace {

// ---- QSort ------------------------------------------------------------------

// The element size of the sort in hand; the comparisons read it.
thread_local int32 tEltSize = 0;

int32 CompareBytes(const void* a, const void* b) {
    return std::memcmp(a, b, size_t(tEltSize));
}
int32 CompareBytesData(const void* a, const void* b, void* data) {
    ++*static_cast<int*>(data);
    return std::memcmp(a, b, size_t(tEltSize));
}

enum class Shape { kRandom, kSorted, kReversed, kAllEqual, kOrganPipe, kFewKeys };

// count elements of size bytes; the shape is on a per-element key written
// big-endian at the front so that byte order is key order.
std::vector<uChar> MakeInput(Shape shape, int32 count, int32 size, std::mt19937& rng) {
    std::vector<uChar> buf(size_t(count) * size);
    for (int32 i = 0; i < count; ++i) {
        uInt32 key = 0;
        switch (shape) {
        case Shape::kRandom:
            key = rng();
            break;
        case Shape::kSorted:
            key = uInt32(i);
            break;
        case Shape::kReversed:
            key = uInt32(count - i);
            break;
        case Shape::kAllEqual:
            key = 7;
            break;
        case Shape::kOrganPipe:
            key = uInt32(i < count / 2 ? i : count - i);
            break;
        case Shape::kFewKeys:
            key = rng() % 3;
            break;
        }
        uChar* e = buf.data() + size_t(i) * size;
        for (int32 b = 0; b < size; ++b)
            e[b] = uChar(b < 4 ? key >> (8 * (3 - b)) : rng());
        if (size < 4) // short elements: the key's low bytes
            for (int32 b = 0; b < size; ++b)
                e[b] = uChar(key >> (8 * (size - 1 - b)));
    }
    return buf;
}

std::vector<uChar> Reference(const std::vector<uChar>& in, int32 count, int32 size) {
    std::vector<int32> idx(static_cast<size_t>(count));
    std::iota(idx.begin(), idx.end(), 0);
    std::sort(idx.begin(), idx.end(), [&](int32 a, int32 b) {
        return std::memcmp(in.data() + size_t(a) * size, in.data() + size_t(b) * size, size_t(size)) < 0;
    });
    std::vector<uChar> out;
    for (int32 i : idx)
        out.insert(out.end(), in.begin() + i * size, in.begin() + (i + 1) * size);
    return out;
}

struct SortParam {
    int32 size;
    Shape shape;
};

class QSortAgainstStdSort : public ::testing::TestWithParam<SortParam> {};

TEST_P(QSortAgainstStdSort, SameOrderForEveryCount) {
    const SortParam& p = GetParam();
    std::mt19937 rng(uInt32(p.size * 31 + int(p.shape)));
    tEltSize = p.size;
    for (int32 count : {0, 1, 2, 3, 4, 5, 6, 7, 8, 15, 16, 17, 100, 1000, 4099}) {
        SCOPED_TRACE(testing::Message() << "count " << count);
        std::vector<uChar> buf = MakeInput(p.shape, count, p.size, rng);
        std::vector<uChar> want = Reference(buf, count, p.size);
        std::vector<uChar> a = buf, b = buf;
        QSort(a.data(), count, p.size, &CompareBytes);
        ASSERT_EQ(a, want);
        int calls = 0;
        QSortData(b.data(), count, p.size, &CompareBytesData, &calls);
        ASSERT_EQ(b, want);
        if (count < 2) {
            EXPECT_EQ(calls, 0);
        }
    }
}

std::vector<SortParam> AllSortParams() {
    std::vector<SortParam> out;
    std::vector<int32> sizes(32);
    std::iota(sizes.begin(), sizes.end(), 1); // every exchange routine and fixed size
    sizes.push_back(1000);
    for (int32 size : sizes)
        for (Shape s :
             {Shape::kRandom, Shape::kSorted, Shape::kReversed, Shape::kAllEqual, Shape::kOrganPipe, Shape::kFewKeys})
            out.push_back({size, s});
    return out;
}

INSTANTIATE_TEST_SUITE_P(SizesAndShapes, QSortAgainstStdSort, ::testing::ValuesIn(AllSortParams()));

// Large arrays of the sizes the engine sorts most (4-byte keys and 16-byte
// records), with many equal keys, in every shape.
TEST(QSort, LargeArraysOfEveryShape) {
    std::mt19937 rng(5);
    for (int32 size : {4, 16})
        for (Shape s :
             {Shape::kRandom, Shape::kSorted, Shape::kReversed, Shape::kAllEqual, Shape::kOrganPipe, Shape::kFewKeys}) {
            SCOPED_TRACE(testing::Message() << "size " << size << ", shape " << int(s));
            const int32 count = 20000;
            std::vector<uChar> buf = MakeInput(s, count, size, rng);
            std::vector<uChar> want = Reference(buf, count, size);
            tEltSize = size;
            QSort(buf.data(), count, size, &CompareBytes);
            ASSERT_TRUE(buf == want);
        }
}

// Comparisons that are no consistent order, each answering the same
// question the same way every time: a difference that wraps for far-apart
// values (so that answers go round in a circle), one that calls every
// element above every other, one that calls every element below every
// other once the sort has begun, one that answers by a hash of the two keys (equal keys alone
// compare equal) and one that answers at random. Each gets an arrangement of its elements
// in which no scan has left the array: the sanitizers see every element
// read, and the elements are the ones given, each once.
uInt32 KeyOf(const void* p) {
    uInt32 k;
    std::memcpy(&k, p, 4);
    return k;
}
int32 CompareWrapping(const void* a, const void* b) {
    return int32(KeyOf(a) - KeyOf(b));
}
int32 CompareAlwaysAbove(const void*, const void*) {
    return 1;
}
// Above at the first question (so that the input does not look sorted
// already), then below ever after. Counted from each sort's start.
int32 gInconsistentCalls = 0;
int32 CompareBelowAfterTheFirst(const void*, const void*) {
    return gInconsistentCalls++ == 0 ? 1 : -1;
}
// Answers at random: the same question gets another answer the next time.
int32 CompareAtRandom(const void*, const void*) {
    static std::mt19937 answers(5);
    return int32(answers() % 3) - 1;
}
int32 CompareByHash(const void* a, const void* b) {
    const uInt32 x = KeyOf(a), y = KeyOf(b);
    if (x == y) return 0;
    const uInt32 h = (x * 0x9E3779B1u) ^ (y * 0x85EBCA77u);
    return (h >> 13) & 1 ? 1 : -1;
}

TEST(QSort, InconsistentComparisonStaysInsideTheArray) {
    const CompareProcPtr comparisons[] = {&CompareWrapping, &CompareAlwaysAbove, &CompareBelowAfterTheFirst,
                                          &CompareByHash, &CompareAtRandom};
    std::mt19937 rng(11);
    for (size_t c = 0; c < std::size(comparisons); ++c)
        for (int32 count : {4, 5, 17, 100, 1000, 3000}) // always-above takes quadratic time
            for (int32 size : {4, 16}) {
                SCOPED_TRACE(testing::Message() << "comparison " << c << ", count " << count << ", size " << size);
                std::vector<uChar> buf(size_t(count) * size_t(size));
                for (int32 i = 0; i < count; ++i) {
                    // Quarter turns: each value is "above" the one before it,
                    // the first above the last.
                    const uInt32 key = (rng() % 4) << 30 | (rng() % 2);
                    std::memcpy(&buf[size_t(i) * size_t(size)], &key, 4);
                    if (size > 4) std::memcpy(&buf[size_t(i) * size_t(size) + 4], &i, 4); // tells equal keys apart
                }
                std::vector<std::vector<uChar>> before;
                for (int32 i = 0; i < count; ++i)
                    before.emplace_back(buf.begin() + i * size, buf.begin() + (i + 1) * size);
                gInconsistentCalls = 0;
                QSort(buf.data(), count, size, comparisons[c]);
                std::vector<std::vector<uChar>> after;
                for (int32 i = 0; i < count; ++i)
                    after.emplace_back(buf.begin() + i * size, buf.begin() + (i + 1) * size);
                std::sort(before.begin(), before.end());
                std::sort(after.begin(), after.end());
                ASSERT_TRUE(before == after);
            }
}

TEST(QSort2, SortsStridedRecordsSwappingOnlyTheirKeys) {
    // Records of 12 bytes; the sort sees the first 4 (an int32 key) and
    // leaves the remaining 8 bytes of each slot where they are.
    struct Rec {
        int32 key;
        char tail[8];
    };
    std::vector<Rec> recs(50);
    for (int i = 0; i < 50; ++i) {
        recs[i].key = (i * 37) % 50 - 25;
        std::snprintf(recs[i].tail, sizeof recs[i].tail, "s%02d", i);
    }
    QSort2(recs.data(), 50, 4, sizeof(Rec), &CompareInt32);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(recs[i].key, i - 25);
        char want[8];
        std::snprintf(want, sizeof want, "s%02d", i);
        EXPECT_STREQ(recs[i].tail, want);
    }
}

// Strided elements of every exchange routine: the first swapSize bytes of
// each slot are sorted (compared whole), the rest of every slot stays.
TEST(QSort2, SortsTheSwappedPartOfStridedSlotsOfEverySize) {
    std::mt19937 rng(99);
    for (int32 swapSize : {1, 2, 3, 4, 8, 12, 16, 17, 1000})
        for (int32 count : {0, 1, 2, 3, 4, 5, 17, 300}) {
            SCOPED_TRACE(testing::Message() << "swap size " << swapSize << ", count " << count);
            const int32 stride = swapSize + 5;
            std::vector<uChar> buf(size_t(count) * size_t(stride));
            for (uChar& b : buf)
                b = uChar(rng() % 4); // few distinct values: many equal parts
            std::vector<std::vector<uChar>> parts;
            for (int32 i = 0; i < count; ++i)
                parts.emplace_back(buf.begin() + i * stride, buf.begin() + i * stride + swapSize);
            std::sort(parts.begin(), parts.end());
            std::vector<uChar> got = buf;
            tEltSize = swapSize;
            QSort2(got.data(), count, swapSize, stride, &CompareBytes);
            for (int32 i = 0; i < count; ++i) {
                const uChar* slot = got.data() + size_t(i) * size_t(stride);
                ASSERT_TRUE(std::equal(parts[size_t(i)].begin(), parts[size_t(i)].end(), slot)) << "slot " << i;
                ASSERT_TRUE(
                    std::equal(slot + swapSize, slot + stride, buf.data() + size_t(i) * size_t(stride) + swapSize))
                    << "tail of slot " << i;
            }
        }
}

// CompareInt32 through a call of its own: QSort2 takes the path that calls
// the comparison for every pair.
int32 CompareInt32Called(const void* a, const void* b) {
    return CompareInt32(a, b);
}

// Given CompareInt32 itself, QSort2 compares inline; it must leave every byte
// where the called comparison leaves it, equal keys included (the sort is not
// stable, so their order shows the exchanges made).
TEST(QSort2, InlinedIntegerComparisonMakesTheSameExchanges) {
    struct Case {
        int32 swapSize, stride, count;
    };
    const Case cases[] = {{4, 4, 1000}, {4, 12, 500}, {8, 8, 700}, {12, 12, 300}, {4, 4, 3}, {8, 8, 2}};
    std::mt19937 rng(7);
    for (const Case& c : cases) {
        std::vector<uChar> a(size_t(c.stride) * size_t(c.count));
        for (size_t i = 0; i < a.size(); i += 4) {
            const int32 v = (i / 4) % 3 == 0 ? int32(rng() % 16) - 8 : int32(rng()); // many equal keys
            std::memcpy(&a[i], &v, 4);
        }
        std::vector<uChar> b = a;
        QSort2(a.data(), c.count, c.swapSize, c.stride, &CompareInt32);
        QSort2(b.data(), c.count, c.swapSize, c.stride, &CompareInt32Called);
        EXPECT_EQ(a, b) << "swap size " << c.swapSize << ", stride " << c.stride;
        for (int32 i = 1; i < c.count; ++i) {
            int32 x, y;
            std::memcpy(&x, &a[size_t(i - 1) * size_t(c.stride)], 4);
            std::memcpy(&y, &a[size_t(i) * size_t(c.stride)], 4);
            ASSERT_LE(x, y);
        }
    }
}

// ---- QSort's comparison sequence ----------------------------------------------
//
// The sort is fixed comparison by comparison: a first pass that stops at the
// first pair not in strictly ascending order (an ordered array is left after
// it), then quicksort with an explicit stack: two elements one
// compare-and-exchange, three the three steps first/middle, first/last,
// middle/last; larger ranges take the median of first, middle and last by
// the same steps, park it before last, scan up while below it and down while
// above it (staying above first), exchange, put the pivot in place, push the
// larger part and go on with the smaller. The model below does that on
// element indexes; the sort must ask the same comparisons, in the same order,
// and leave every byte where the model does.

// Elements: an int32 key (few distinct values, so equal keys occur), a tag
// naming the element, and filler; compared by key alone.
struct Tagged {
    int32 key;
    uInt32 tag;
    uChar fill[8];
};
static_assert(sizeof(Tagged) == 16);

struct Trace {
    std::vector<std::pair<uInt32, uInt32>> pairs;
};
thread_local Trace* tTrace = nullptr;

int32 CompareTagged(const void* a, const void* b) {
    Tagged x, y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    if (tTrace) tTrace->pairs.emplace_back(x.tag, y.tag);
    return (x.key > y.key) - (x.key < y.key);
}

int32 CompareTaggedData(const void* a, const void* b, void* data) {
    if (data != &tTrace) return 0; // the user data must arrive unchanged
    return CompareTagged(a, b);
}

void ModelSort(std::vector<Tagged>& v, Trace& trace) {
    auto cmp = [&](size_t a, size_t b) {
        trace.pairs.emplace_back(v[a].tag, v[b].tag);
        return (v[a].key > v[b].key) - (v[a].key < v[b].key);
    };
    auto order = [&](size_t a, size_t b) {
        if (cmp(a, b) > 0) std::swap(v[a], v[b]);
    };
    if (v.size() < 2) return;
    size_t p = 0;
    while (p + 1 < v.size() && cmp(p, p + 1) < 0)
        ++p;
    if (p + 1 == v.size()) return;
    std::vector<std::pair<size_t, size_t>> stack;
    size_t first = 0, last = v.size() - 1;
    for (;;) {
        const size_t steps = last - first;
        if (steps == 1) {
            order(first, last);
        } else if (steps == 2) {
            order(first, first + 1);
            order(first, last);
            order(first + 1, last);
        } else {
            const size_t mid = first + steps / 2, pivot = last - 1;
            order(first, mid);
            order(first, last);
            order(mid, last);
            std::swap(v[mid], v[pivot]);
            size_t i = first, j = pivot;
            for (;;) {
                do
                    ++i;
                while (cmp(i, pivot) < 0);
                do
                    --j;
                while (j > first && cmp(j, pivot) > 0);
                if (i >= j) break;
                std::swap(v[i], v[j]);
            }
            if (i != pivot) std::swap(v[i], v[pivot]);
            const size_t nLo = i - first, nHi = last - i;
            std::pair<size_t, size_t> lo{first, i - 1}, hi{i + 1, last};
            const bool loSmall = nLo <= nHi;
            if ((loSmall ? nHi : nLo) >= 2) stack.push_back(loSmall ? hi : lo);
            if ((loSmall ? nLo : nHi) >= 2) {
                std::tie(first, last) = loSmall ? lo : hi;
                continue;
            }
        }
        if (stack.empty()) return;
        std::tie(first, last) = stack.back();
        stack.pop_back();
    }
}

TEST(QSort, AsksTheComparisonsOfItsAlgorithmInOrder) {
    enum Kind { kRandom, kSorted, kReversed, kEqual, kFewKeys, kSortedButLast };
    std::mt19937 rng(2024);
    for (Kind kind : {kRandom, kSorted, kReversed, kEqual, kFewKeys, kSortedButLast})
        for (int32 n : {0, 1, 2, 3, 4, 5, 7, 16, 33, 100, 1000, 5000}) {
            SCOPED_TRACE(testing::Message() << "kind " << kind << ", count " << n);
            std::vector<Tagged> in(static_cast<size_t>(n));
            for (int32 i = 0; i < n; ++i) {
                Tagged& t = in[size_t(i)];
                t.key = kind == kRandom     ? int32(rng() % 1000)
                        : kind == kSorted   ? i
                        : kind == kReversed ? n - i
                        : kind == kEqual    ? 5
                        : kind == kFewKeys  ? int32(rng() % 3)
                                            : (i == n - 1 ? -1 : i);
                t.tag = uInt32(i);
                for (uChar& f : t.fill)
                    f = uChar(rng());
            }
            std::vector<Tagged> want = in;
            Trace model;
            ModelSort(want, model);

            // QSort, QSortData and QSort2 with the record's whole stride.
            for (int way = 0; way < 3; ++way) {
                std::vector<Tagged> got = in;
                Trace trace;
                tTrace = &trace;
                if (way == 0)
                    QSort(got.data(), n, int32(sizeof(Tagged)), &CompareTagged);
                else if (way == 1)
                    QSortData(got.data(), n, int32(sizeof(Tagged)), &CompareTaggedData, &tTrace);
                else
                    QSort2(got.data(), n, int32(sizeof(Tagged)), int32(sizeof(Tagged)), &CompareTagged);
                tTrace = nullptr;
                ASSERT_EQ(trace.pairs.size(), model.pairs.size()) << "way " << way;
                ASSERT_TRUE(trace.pairs == model.pairs) << "way " << way;
                ASSERT_TRUE(n == 0 || std::memcmp(got.data(), want.data(), got.size() * sizeof(Tagged)) == 0)
                    << "way " << way;
            }
        }
}

TEST(QSort, ComparisonCountsOfSmallAndOrderedInputs) {
    struct Case {
        std::vector<int32> keys;
        size_t comparisons;
    };
    const Case cases[] = {
        {{}, 0},           {{1}, 0}, {{1, 2}, 1}, // in order: the first pass alone
        {{2, 1}, 2},                              // the first pass, then one compare-and-exchange
        {{1, 1}, 2},                              // equal is not ascending
        {{3, 1, 2}, 4},                           // one of the first pass, three for the three
        {{1, 2, 3, 4}, 3},                        // n - 1 for an ordered array
        {{7, 7, 7, 7}, 7},                        // 1 + median 3 + one step of each scan + the last two
    };
    for (const Case& c : cases) {
        std::vector<Tagged> v(c.keys.size());
        for (size_t i = 0; i < v.size(); ++i) {
            v[i].key = c.keys[i];
            v[i].tag = uInt32(i);
        }
        Trace trace;
        tTrace = &trace;
        QSort(v.data(), int32(v.size()), int32(sizeof(Tagged)), &CompareTagged);
        tTrace = nullptr;
        EXPECT_EQ(trace.pairs.size(), c.comparisons) << "count " << c.keys.size();
        for (size_t i = 1; i < v.size(); ++i)
            EXPECT_LE(v[i - 1].key, v[i].key);
    }
}

TEST(CompareInt32, NeverWrapsForFarApartValues) {
    const int32 pairs[][3] = {
        {INT32_MIN, INT32_MAX, -1}, {INT32_MAX, INT32_MIN, 1}, {INT32_MIN, 1, -1}, {5, 5, 0}, {-1, 0, -1}, {1, -1, 1},
    };
    for (const auto& p : pairs)
        EXPECT_EQ(CompareInt32(&p[0], &p[1]), p[2]);
    std::vector<int32> v = {INT32_MAX, 0, INT32_MIN, -5, 7, INT32_MIN + 1, INT32_MAX - 1};
    std::vector<int32> want = v;
    std::sort(want.begin(), want.end());
    QSort(v.data(), int32(v.size()), 4, &CompareInt32);
    EXPECT_EQ(v, want);
}

TEST(QSort, SmallCasesFromTheRules) {
    int32 three[] = {3, 1, 2};
    QSort(three, 3, 4, &CompareInt32);
    EXPECT_EQ(three[0], 1);
    EXPECT_EQ(three[2], 3);
    int32 one[] = {9};
    QSort(one, 1, 4, &CompareInt32);
    QSort(nullptr, 0, 4, &CompareInt32);
    EXPECT_EQ(one[0], 9);
    qxtest::ReportCapture capture;
    QSort(three, 3, 0, &CompareInt32); // a bad size is refused, not sorted
    EXPECT_EQ(capture.Reports().size(), 1u);
}

// ---- BinSearch -----------------------------------------------------------------

TEST(BinSearch, AgreesWithLowerBound) {
    std::mt19937 rng(99);
    for (int round = 0; round < 300; ++round) {
        std::vector<int32> v(size_t(rng() % 40));
        for (auto& x : v)
            x = int32(rng() % 30) - 10;
        std::sort(v.begin(), v.end());
        for (int32 key = -12; key <= 21; ++key) {
            int32 r = BinSearch(v.data(), int32(v.size()), 4, &key, &CompareInt32);
            auto lb = std::lower_bound(v.begin(), v.end(), key);
            bool present = lb != v.end() && *lb == key;
            if (present) {
                ASSERT_GE(r, 0);
                ASSERT_EQ(v[size_t(r)], key);
            } else {
                ASSERT_EQ(r, -int32(lb - v.begin()) - 1) << "key " << key;
            }
        }
    }
}

TEST(BinSearch, ExamplesFromTheRules) {
    int32 v[] = {1, 3, 7};
    int32 k5 = 5, k0 = 0, k9 = 9;
    EXPECT_EQ(BinSearch(v, 3, 4, &k5, &CompareInt32), -3);
    EXPECT_EQ(BinSearch(v, 3, 4, &k0, &CompareInt32), -1);
    EXPECT_EQ(BinSearch(v, 3, 4, &k9, &CompareInt32), -4);
    EXPECT_EQ(BinSearch(v, 0, 4, &k9, &CompareInt32), -1);
}

// ---- Object lists ----------------------------------------------------------------

ObjListHandle NewObjList() {
    auto h = reinterpret_cast<ObjListHandle>(AZNewHClr(16));
    return h;
}

void* Obj(uintptr_t n) {
    return reinterpret_cast<void*>(n);
}

std::vector<uintptr_t> Objs(ObjListHandle h) {
    std::vector<uintptr_t> out;
    for (int32 i = 0; i < (*h)->count; ++i)
        out.push_back(reinterpret_cast<uintptr_t>((*h)->objs[i]));
    return out;
}

// Every slot past the count holds 0 and the block is a multiple of 16.
void ExpectTidy(ObjListHandle h) {
    int32 size = AZGetHandleSize(reinterpret_cast<UHandle>(h));
    EXPECT_EQ(size % 16, 0);
    EXPECT_GE(size, 4 * ((*h)->count + 1));
    for (int32 i = (*h)->count; i < size / 4 - 1; ++i)
        EXPECT_EQ((*h)->objs[i], nullptr) << "slot " << i;
}

TEST(HObjList, AgreesWithAVectorModel) {
    ObjListHandle h = NewObjList();
    std::vector<uintptr_t> model;
    std::mt19937 rng(5);
    for (int step = 0; step < 3000; ++step) {
        int op = int(rng() % 4);
        int32 idx = int32(rng() % 40) - 5;
        uintptr_t obj = 1 + rng() % 20;
        if (op <= 1) {
            ASSERT_EQ(HObjListInsert(h, Obj(obj), idx), kMgErrNone);
            int32 at = std::clamp(idx, 0, int32(model.size()));
            model.insert(model.begin() + at, obj);
        } else if (op == 2) {
            void* got = HObjListDelete(h, idx);
            if (model.empty()) {
                EXPECT_EQ(got, nullptr);
            } else {
                int32 at = std::clamp(idx, 0, int32(model.size()) - 1);
                EXPECT_EQ(reinterpret_cast<uintptr_t>(got), model[size_t(at)]);
                model.erase(model.begin() + at);
            }
        } else {
            auto it = std::find(model.rbegin(), model.rend(), obj);
            int32 want = it == model.rend() ? -1 : int32(model.rend() - it) - 1;
            EXPECT_EQ(HObjListSearch(h, Obj(obj)), want);
        }
        ASSERT_EQ(Objs(h), model);
        ExpectTidy(h);
    }
    AZDisposeHandle(reinterpret_cast<UHandle>(h));
}

TEST(HObjList, FrontDeleteAndCompact) {
    ObjListHandle h = NewObjList();
    for (uintptr_t o : {10, 20, 30, 20})
        HObjListInsert(h, Obj(o), 99);
    EXPECT_EQ(HObjListSearch(h, Obj(20)), 3); // the higher index
    EXPECT_EQ(HObjListBringToFront(h, Obj(30)), 1);
    EXPECT_EQ(Objs(h), (std::vector<uintptr_t>{30, 10, 20, 20}));
    EXPECT_EQ(HObjListBringToFront(h, Obj(30)), 0);
    {
        qxtest::ReportCapture capture;
        EXPECT_EQ(HObjListBringToFront(h, Obj(77)), 0);
        EXPECT_EQ(capture.Count("HObjListBringToFront: object not found!!!"), 1);
    }
    EXPECT_EQ(HObjListSearchDelete(h, Obj(20)), 1);
    EXPECT_EQ(HObjListSearchDelete(h, Obj(55)), 0);
    EXPECT_EQ(HObjListDelete(h, 99), Obj(20)); // pinned to the last
    EXPECT_EQ(Objs(h), (std::vector<uintptr_t>{30, 10}));

    ObjListHandle c = NewObjList();
    for (uintptr_t o : {1, 0, 2, 0})
        HObjListInsert(c, Obj(o), 99);
    HCompactObjList(c);
    EXPECT_EQ(Objs(c), (std::vector<uintptr_t>{1, 2}));
    EXPECT_EQ(AZGetHandleSize(reinterpret_cast<UHandle>(c)), 16);
    ExpectTidy(c);

    ObjListHandle e = NewObjList();
    EXPECT_EQ(HObjListDelete(e, 0), nullptr);
    EXPECT_EQ(AZGetHandleSize(reinterpret_cast<UHandle>(e)), 16);
    for (auto x : {h, c, e})
        AZDisposeHandle(reinterpret_cast<UHandle>(x));
}

TEST(HObjListDeathTest, NullHandleIsACallerError) {
    EXPECT_EXIT(HObjListInsert(nullptr, Obj(1), 0), testing::ExitedWithCode(1), "");
}

// ---- Random generator ---------------------------------------------------------------

TEST(RandomGen, FollowsTheIntegerModelExactly) {
    const int32 seeds[][3] = {{1, 2, 3}, {1234, 15790, 12002}, {30268, 30306, 30322}, {16383, 8191, 1}};
    for (const auto& s : seeds) {
        RandomGenSetSeeds(s[0], s[1], s[2]);
        int64 a = s[0], b = s[1], c = s[2];
        for (int i = 0; i < 2000; ++i) {
            a = 171 * a % 30269;
            b = 172 * b % 30307;
            c = 170 * c % 30323;
            double r;
            RandomGen(&r);
            int32 g1, g2, g3;
            RandomGenGetSeeds(&g1, &g2, &g3);
            ASSERT_EQ(g1, a);
            ASSERT_EQ(g2, b);
            ASSERT_EQ(g3, c);
            ASSERT_GE(r, 0.0);
            ASSERT_LT(r, 1.0);
            // The fraction of the sum of the three ratios, within rounding.
            double sum = double(a) / 30269 + double(b) / 30307 + double(c) / 30323;
            ASSERT_NEAR(r, sum - std::floor(sum), 1e-12);
        }
    }
}

TEST(RandomGen, SeedsFromTheClockAtStartUp) {
    RandomGenFinish();
    ASSERT_EQ(RandomGenInit(3 * 16384), kMgErrNone); // a multiple of 16384 reads as 0
    int32 s1, s2, s3;
    RandomGenGetSeeds(&s1, &s2, &s3);
    EXPECT_EQ(s1, 1234);
    EXPECT_EQ(s2, (1234 * 8191) & 0x3FFF);
    EXPECT_EQ(s3, (s2 * 8191) & 0x3FFF);
    EXPECT_EQ(RandomGenInit(5), kMgErrNone); // already started: seeds stay
    RandomGenGetSeeds(&s1, nullptr, nullptr);
    EXPECT_EQ(s1, 1234);
    RandomGenFinish();
    ASSERT_EQ(RandomGenInit(16384 + 77), kMgErrNone);
    RandomGenGetSeeds(&s1, &s2, &s3);
    EXPECT_EQ(s1, 77);
    EXPECT_EQ(s2, (77 * 8191) & 0x3FFF);
    RandomGenFinish();
    RandomGenFinish(); // idempotent
}

TEST(RandomGen, ConcurrentCallersLoseNoSeedUpdate) {
    RandomGenFinish();
    ASSERT_EQ(RandomGenInit(777), kMgErrNone);
    int32 a, b, c;
    RandomGenGetSeeds(&a, &b, &c);
    constexpr int kThreads = 4, kCalls = 20000;
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t)
        pool.emplace_back([] {
            for (int i = 0; i < kCalls; ++i) {
                double r;
                RandomGen(&r);
            }
        });
    for (auto& t : pool)
        t.join();
    // Each call advances every seed by exactly one step of its recurrence.
    int64 m1 = a, m2 = b, m3 = c;
    for (int i = 0; i < kThreads * kCalls; ++i) {
        m1 = 171 * m1 % 30269;
        m2 = 172 * m2 % 30307;
        m3 = 170 * m3 % 30323;
    }
    RandomGenGetSeeds(&a, &b, &c);
    EXPECT_EQ(a, m1);
    EXPECT_EQ(b, m2);
    EXPECT_EQ(c, m3);
    RandomGenFinish();
}

// ---- Small helpers --------------------------------------------------------------------

TEST(ByteSwaps, InPlaceAtAnyAlignment) {
    uChar buf[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    RevBQ(buf + 1);
    EXPECT_EQ(std::vector<uChar>(buf, buf + 9), (std::vector<uChar>{0, 8, 7, 6, 5, 4, 3, 2, 1}));
    uChar l[5] = {9, 1, 2, 3, 4};
    RevBL(l + 1);
    EXPECT_EQ(std::vector<uChar>(l, l + 5), (std::vector<uChar>{9, 4, 3, 2, 1}));
    uChar w[5] = {9, 1, 2, 3, 4};
    SwapWL(w + 1);
    EXPECT_EQ(std::vector<uChar>(w, w + 5), (std::vector<uChar>{9, 3, 4, 1, 2}));
    uChar s[3] = {9, 1, 2};
    SwapBW(s + 1);
    EXPECT_EQ(std::vector<uChar>(s, s + 3), (std::vector<uChar>{9, 2, 1}));
}

TEST(PinAndHexChar, Table) {
    EXPECT_EQ(Pin(5, 10, 1), 10);
    EXPECT_EQ(Pin(-3, 0, 7), 0);
    EXPECT_EQ(Pin(9, 0, 7), 7);
    EXPECT_EQ(Pin(4, 0, 7), 4);
    EXPECT_EQ(Pin(4, 3, 3), 3);
    std::string hex;
    for (int i = 0; i < 16; ++i)
        hex += char(HexChar(i + 0x120));
    EXPECT_EQ(hex, "0123456789ABCDEF");
    EXPECT_EQ(HexChar(-1), 'F');
}

TEST(VersionToPStr, Table) {
    struct Case {
        uInt32 version;
        const char* text;
    } cases[] = {
        {0x08200000, "8.2"},    {0x10504012, "10.5a12"}, {0x08216005, "8.2.1b5"}, {0x01002000, "1.0d"},
        {0x07104010, "7.1a10"}, {0x0810800F, "8.1"},     {0x12345678, "12.3.4"},
    };
    EmptyProc("ignored", 7);
    for (const auto& c : cases) {
        uChar p[256];
        VersionToPStr(c.version, p);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(p) + 1, p[0]), c.text) << std::hex << c.version;
    }
}

// ---- Rectangles and points --------------------------------------------------------------

Rect R(int16 top, int16 left, int16 bottom, int16 right) {
    return Rect{top, left, bottom, right};
}
Point Pt(int16 v, int16 h) {
    return Point{v, h};
}
bool Same(const Rect& a, const Rect& b) {
    return DEqualRect(&a, &b);
}

::testing::AssertionResult RectIs(const Rect& got, const Rect& want) {
    if (Same(got, want)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got (" << got.top << "," << got.left << "," << got.bottom << ","
                                         << got.right << ") want (" << want.top << "," << want.left << ","
                                         << want.bottom << "," << want.right << ")";
}

TEST(Rects, SetSizeInsetOffsetCenter) {
    Rect r;
    EXPECT_EQ(DSetRect(&r, 1, 2, 30, 40), &r);
    EXPECT_TRUE(RectIs(r, R(2, 1, 40, 30)));
    EXPECT_EQ(RectWidth(&r), 29);
    EXPECT_EQ(RectHeight(&r), 38);
    DSetRectCtr(&r, 100, 50, 11, -5);
    EXPECT_TRUE(RectIs(r, R(53, 95, 48, 106))); // -5 >> 1 is -3
    r = R(10, 10, 20, 20);
    DInsetRect(&r, 2, 3);
    EXPECT_TRUE(RectIs(r, R(13, 12, 17, 18)));
    r = R(10000, 10000, 10000, 10000);
    DOffsetRect(&r, 30000, -30000);
    EXPECT_TRUE(RectIs(r, R(-20000, 32767, -20000, 32767)));
    r = R(10, 10, 15, 21);
    CenterRect(&r);
    EXPECT_TRUE(RectIs(r, R(-2, -5, 3, 6)));
    Point c;
    RectCentroid(&r, &c);
    EXPECT_EQ(c.h, 0);
    EXPECT_EQ(c.v, 0);
}

TEST(Rects, SectUnionAndContainment) {
    Rect a = R(0, 0, 10, 10), b = R(5, 5, 20, 20), out;
    EXPECT_TRUE(DSectRect(&a, &b, &out));
    EXPECT_TRUE(RectIs(out, R(5, 5, 10, 10)));
    EXPECT_TRUE(DSectRect(&a, &b, &b)); // out is the second rectangle
    EXPECT_TRUE(RectIs(b, R(5, 5, 10, 10)));
    Rect far = R(50, 60, 70, 80);
    EXPECT_FALSE(DSectRect(&a, &far, &out));
    EXPECT_TRUE(RectIs(out, R(50, 60, 50, 60)));
    EXPECT_FALSE(DSectRect(&a, &far, nullptr));

    Rect u = R(0, 0, 0, 0);
    Rect s = R(1, 2, 3, 4);
    DUnionRect(&s, &u);
    EXPECT_TRUE(RectIs(u, s));
    Rect empty = R(9, 9, 9, 9);
    DUnionRect(&empty, &u);
    EXPECT_TRUE(RectIs(u, s));
    Rect t = R(-5, 3, 2, 10);
    DUnionRect(&t, &u);
    EXPECT_TRUE(RectIs(u, R(-5, 2, 3, 10)));

    EXPECT_TRUE(DEmptyRect(&empty));
    EXPECT_FALSE(DEmptyRect(&s));
    EXPECT_TRUE(DRectInRect(&s, &u));
    EXPECT_TRUE(DRectInRect(&u, &u));
    EXPECT_FALSE(DRectInRect(&u, &s));
}

TEST(Points, InRectPinAndSpan) {
    Rect r = R(0, 0, 10, 20);
    EXPECT_TRUE(DPtInRect(Pt(0, 0), &r));
    EXPECT_FALSE(DPtInRect(Pt(5, 20), &r)); // on the right edge
    EXPECT_FALSE(DPtInRect(Pt(10, 5), &r));
    Point out;
    DPinRect(Pt(99, 99), &r, &out);
    EXPECT_EQ(out.h, 19);
    EXPECT_EQ(out.v, 9);
    DPinRect(Pt(-4, 7), &r, &out);
    EXPECT_EQ(out.h, 7);
    EXPECT_EQ(out.v, 0);
    Rect span;
    DPt2Rect(Pt(8, -3), Pt(2, 6), &span);
    EXPECT_TRUE(RectIs(span, R(2, -3, 8, 6)));
    DPtAndRect(Pt(-1, 30), &r);
    EXPECT_TRUE(RectIs(r, R(-1, 0, 10, 30)));
    Point p = Pt(1, 2);
    DAddPt(Pt(10, 20), &p);
    EXPECT_EQ(p.v, 11);
    EXPECT_EQ(p.h, 22);
    DSubPt(Pt(1, 1), &p);
    EXPECT_EQ(p.v, 10);
    EXPECT_EQ(p.h, 21);
}

TEST(Rects, PinInsideBoundsAndScale) {
    Rect bounds = R(0, 0, 100, 100);
    struct Case {
        Rect in, out;
    } cases[] = {
        {R(-10, -5, 10, 15), R(0, 0, 20, 20)},    {R(90, 95, 110, 115), R(80, 80, 100, 100)},
        {R(10, -50, 20, 150), R(10, 0, 20, 200)}, // wider: the left edge wins
        {R(10, 20, 20, 150), R(10, 0, 20, 130)},  // wider, starting inside: still the left edge
        {R(20, 20, 30, 30), R(20, 20, 30, 30)},
    };
    for (const auto& c : cases) {
        Rect r = c.in;
        PinRectInRect(&bounds, &r);
        EXPECT_TRUE(RectIs(r, c.out));
    }
    Rect a = R(0, 0, 10, 10), b = R(5, -5, 20, 30000), r = R(1, 1, 2, 10000);
    ScaleRect(&a, &b, &r);
    EXPECT_TRUE(RectIs(r, R(6, -4, 12, 32767)));
}

TEST(Rects, MapPointsAndRectangles) {
    Rect src = R(0, 0, 100, 100), dst = R(0, 0, 10, 10);
    Point p = Pt(50, 50);
    DMapPt(&p, &src, &dst);
    EXPECT_EQ(p.v, 5);
    EXPECT_EQ(p.h, 5);
    Rect big = R(0, 0, 30000, 30000);
    p = Pt(90, 10);
    DMapPt(&p, &src, &big);
    EXPECT_EQ(p.v, 15000); // pinned
    EXPECT_EQ(p.h, 3000);
    p = Pt(3, 4);
    DMapPt(&p, &src, nullptr);
    EXPECT_EQ(p.v, 3);

    Rect r = R(0, 0, 5, 0); // height 5, width 0
    DMapRect(&r, &src, &dst);
    EXPECT_TRUE(RectIs(r, R(0, 0, 1, 0))); // shrank to 0, kept at 1; zero stays zero

    // Extreme coordinates do not overflow before the pin.
    Rect wide = R(-32768, -32768, 32767, 32767);
    p = Pt(32767, -32768);
    DMapPt(&p, &src, &wide);
    EXPECT_EQ(p.v, 15000);
    EXPECT_EQ(p.h, -15000);
}

TEST(Rects, ZeroSizeSourceLeavesTheValue) {
    qxtest::ReportCapture capture;
    Rect flat = R(5, 0, 5, 100), dst = R(0, 0, 10, 10);
    Point p = Pt(7, 50);
    DMapPt(&p, &flat, &dst);
    EXPECT_EQ(p.v, 7); // that axis is left as it was
    EXPECT_EQ(p.h, 5);
    Rect r = R(1, 10, 9, 90);
    DMapRect(&r, &flat, &dst);
    EXPECT_TRUE(RectIs(r, R(1, 1, 9, 9)));
    EXPECT_EQ(capture.Reports().size(), 2u);
}

} // namespace
