// Tests of array sizing and array operations against a straightforward
// model (a std::vector of element ids in row-major order) for 1 to 3
// dimensions and elements of 1, 2, 4, 8, 10 (EXT) and 16 bytes and strings
// (whose handles are freed: no leak under ASan); the size rules and their
// overflow faults; the string primitives against std::string; and calls
// through the callback table by slot from the assembly caller.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "mgsource/memory/memory.h"
#include "qxsource/typeddata/arrays.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/gencode.h"
#include "tests/qxsource/typeddata/gencode_caller.h"
#include "tests/support/report_capture.h"

namespace {

// Handle functions are used throughout the tests, so the memory manager is initialized once before
// the first test runs; a failed MemInit shows up as a failure of the environment and not of a
// single test.
class MemoryEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(MemInit(), kMgErrNone); }
};
// Registered during static initialization, because googletest must know its environments before
// RUN_ALL_TESTS starts. The framework takes ownership of the object and deletes it.
const auto* gEnv = ::testing::AddGlobalTestEnvironment(new MemoryEnvironment);

// ---- Element kinds and their encoding -------------------------------------------------

struct Kind {
    const char* name;
    int32 builtin; // index of the element's built-in descriptor
    int32 esz;
    // True when the element is a 4-byte handle to a counted string instead of flat data. Put, Get
    // and FreeElt then go through the handle, and esz is the size of the handle, not of the text.
    bool string;
};
// Tests pick kinds by position (2 is I32, 3 DBL, 5 CDB, 6 String), so new kinds belong at the end.
const Kind kKinds[] = {{"I8", 1, 1, false},    {"I16", 2, 2, false},   {"I32", 3, 4, false},   {"DBL", 10, 8, false},
                       {"EXT", 11, 10, false}, {"CDB", 13, 16, false}, {"String", 15, 4, true}};

// Ids start at 0, so -1 cannot collide with a real element.
constexpr int kZero = -1; // a zero (or default) element in the model

// Element id k: flat elements hold k + 1 in their first byte(s) and a filler
// derived from k in the rest; strings are "e<k>".
void Put(const Kind& kind, uChar* p, int k) {
    // A string element gets a handle of its own holding a 4-byte length and then the text. Whoever
    // drops the element has to dispose that handle, which is what lets a leak checker notice an
    // array operation that loses one.
    if (kind.string) {
        const std::string text = "e" + std::to_string(k);
        UHandle h = DSNewHandle(int32(text.size()) + 4);
        ASSERT_NE(h, nullptr);
        const int32 n = int32(text.size());
        std::memcpy(*h, &n, 4);
        std::memcpy(*h + 4, text.data(), text.size());
        std::memcpy(p, &h, 4);
        return;
    }
    // Storing k + 1 keeps id 0 distinct from a zeroed element. Id 5 in an I32 becomes the bytes 6,
    // 0, 67, 68: the low and high byte of 6, then 5 * 13 + 2 and 5 * 13 + 3. One-byte elements
    // keep just the low byte, so their ids must stay below 255.
    const uInt32 v = uInt32(k + 1);
    for (int32 b = 0; b < kind.esz; ++b)
        p[b] = b < 2 ? uChar(v >> (8 * b)) : uChar(k * 13 + b);
}
int Get(const Kind& kind, const uChar* p) {
    if (kind.string) {
        UHandle h;
        std::memcpy(&h, p, 4);
        // A null handle is the default value of a string element, so it reads as the model's zero.
        if (!h) return kZero;
        int32 n;
        std::memcpy(&n, *h, 4);
        // Skips the 4-byte length and the leading "e", leaving n - 1 digits. This relies on the
        // text having been written by Put.
        return std::stoi(std::string(reinterpret_cast<char*>(*h + 5), size_t(n - 1)));
    }
    uInt32 v = p[0];
    if (kind.esz > 1) v |= uInt32(p[1]) << 8;
    // Real elements have k + 1 in their first bytes, so zero there means a default element, and
    // then the remaining bytes must be zero too. A partly cleared element gives -1000, which
    // matches no id in a model.
    if (v == 0) {
        for (int32 b = 0; b < kind.esz; ++b)
            if (p[b]) return -1000; // neither zero nor an element
        return kZero;
    }
    const int k = int(v) - 1;
    // Checking the filler catches an element whose first bytes were moved correctly but whose tail
    // came from elsewhere. Elements of 1 and 2 bytes have no filler and skip the loop.
    for (int32 b = 2; b < kind.esz; ++b)
        if (p[b] != uChar(k * 13 + b)) return -1000;
    return k;
}
// Releases what the element owns but leaves the stale handle in the slot, so the slot must be
// discarded or overwritten afterwards.
void FreeElt(const Kind& kind, uChar* p) {
    if (!kind.string) return;
    UHandle h;
    std::memcpy(&h, p, 4);
    if (h) DSDisposeHandle(h);
}

// The expected content of an array. The number of ids must equal the product of dims, because Make
// writes both into the handle without comparing them.
struct Model {
    std::vector<int32> dims;
    std::vector<int> ids; // row-major
};

// Builds the handle layout used by these tests: one 4-byte word per dimension, then the elements
// in row-major order with no padding. A 3 x 4 array of I32 takes 8 + 48 = 56 bytes. The block
// starts out cleared, so kZero elements need no writing. The caller owns the result.
UHandle Make(const Kind& kind, const Model& m) {
    const int32 nd = int32(m.dims.size());
    UHandle h = DSNewHClr(4 * nd + int32(m.ids.size()) * kind.esz);
    for (int32 i = 0; i < nd; ++i)
        std::memcpy(*h + 4 * i, &m.dims[size_t(i)], 4);
    for (size_t i = 0; i < m.ids.size(); ++i)
        if (m.ids[i] != kZero) Put(kind, *h + 4 * nd + i * size_t(kind.esz), m.ids[i]);
    return h;
}
// Turns a handle back into a model so that results can be compared by id. A null handle gives a
// model without dims, which differs from an array whose dimension word is 0; tests that allow a
// null result check for it separately.
Model Read(const Kind& kind, UHandle h, int32 nd) {
    Model m;
    if (!h) return m;
    m.dims.resize(size_t(nd));
    size_t n = 1;
    for (int32 i = 0; i < nd; ++i) {
        std::memcpy(&m.dims[size_t(i)], *h + 4 * i, 4);
        n *= size_t(m.dims[size_t(i)]);
    }
    // The size is compared with "at least" because some resizes round the allocation up beyond
    // what the elements need.
    EXPECT_GE(DSGetHandleSize(h), int32(4 * nd + n * size_t(kind.esz))) << "the handle holds what its dims say";
    for (size_t i = 0; i < n; ++i)
        m.ids.push_back(Get(kind, *h + 4 * nd + i * size_t(kind.esz)));
    return m;
}
// Disposes the elements named by the dimension words, then the handle itself. The words must
// therefore be true at this point: for strings, a count that is too small leaks and one that is
// too large reads past the elements.
void Free(const Kind& kind, UHandle h, int32 nd) {
    if (!h) return;
    size_t n = 1;
    for (int32 i = 0; i < nd; ++i) {
        int32 d;
        std::memcpy(&d, *h + 4 * i, 4);
        n *= size_t(d);
    }
    for (size_t i = 0; i < n; ++i)
        FreeElt(kind, *h + 4 * nd + i * size_t(kind.esz));
    DSDisposeHandle(h);
}

// Gives each element its own consecutive id, so a misplaced element can be identified. Dims {2, 3}
// yield ids 0 to 5, and a zero dimension yields no ids.
Model Ramp(std::vector<int32> dims, int first = 0) {
    Model m{dims, {}};
    size_t n = 1;
    for (int32 d : dims)
        n *= size_t(d);
    for (size_t i = 0; i < n; ++i)
        m.ids.push_back(first + int(i));
    return m;
}

// A type block holding a descriptor at offset 2 (offsets above 0 mark a
// known descriptor).
struct TypeBlock {
    // Owned by the block and disposed in the destructor. Tests pass h together with the offset 2,
    // and pointers taken into the block are valid only while the block lives.
    UHandle h = nullptr;
    explicit TypeBlock(const std::vector<uChar>& td) {
        h = DSNewHClr(int32(td.size()) + 2);
        std::memcpy(*h + 2, td.data(), td.size());
    }
    ~TypeBlock() { DSDisposeHandle(h); }
};
// Copies the descriptor's bytes out of the built-in table so they can be placed in a TypeBlock or
// embedded in a larger descriptor.
std::vector<uChar> EltTD(const Kind& kind) {
    const TD* td = BuiltinTD(kind.builtin);
    return std::vector<uChar>(TDBytes(td), TDBytes(td) + TDSize(td));
}
// Builds an array descriptor by hand: a 2-byte total size with the low byte first, 2 bytes of
// type, a 2-byte dimension count, four 0xFF bytes for each dimension, and the element's descriptor
// inline at the end. With two dimensions the size is 14 plus that of the element's descriptor.
std::vector<uChar> ArrayTD(const Kind& kind, int32 nd) {
    std::vector<uChar> elt = EltTD(kind);
    const uInt16 size = uInt16(6 + 4 * nd + elt.size());
    std::vector<uChar> td = {uChar(size), uChar(size >> 8), 0x40, 0, uChar(nd), 0};
    for (int32 i = 0; i < nd; ++i)
        td.insert(td.end(), {0xFF, 0xFF, 0xFF, 0xFF});
    td.insert(td.end(), elt.begin(), elt.end());
    return td;
}

// Row-major position of a coordinate, folding in one dimension at a time. For dims {2, 3, 4} and
// coordinate {1, 2, 3} the value goes 1, then 1 * 3 + 2 = 5, then 5 * 4 + 3 = 23.
size_t Offset(const std::vector<int32>& dims, const std::vector<int32>& at) {
    size_t o = 0;
    for (size_t i = 0; i < dims.size(); ++i)
        o = o * size_t(dims[i]) + size_t(at[i]);
    return o;
}
// Every coordinate of a shape in row-major order.
template <class F> void ForEach(const std::vector<int32>& dims, F&& f) {
    // A zero dimension makes the count 0, so f is not called for an empty shape.
    size_t n = 1;
    for (int32 d : dims)
        n *= size_t(d);
    std::vector<int32> at(dims.size(), 0);
    for (size_t k = 0; k < n; ++k) {
        f(at);
        // Steps like an odometer with the last coordinate fastest. In a 2 x 3 shape, {0, 2}
        // overflows its last coordinate, resets it to 0 and carries into the first, giving {1, 0}.
        for (size_t i = dims.size(); i-- > 0;) {
            if (++at[i] < dims[i]) break;
            at[i] = 0;
        }
    }
}

// The model of an insertion of count zero slices at index along dim.
Model ModelInsert(const Model& m, int32 dim, int32 index, int32 count) {
    Model r{m.dims, {}};
    r.dims[size_t(dim)] += count;
    size_t n = 1;
    for (int32 d : r.dims)
        n *= size_t(d);
    // Starting from zeros means that the places no old element moves to are exactly the opened
    // slices.
    r.ids.assign(n, kZero);
    ForEach(m.dims, [&](const std::vector<int32>& at) {
        std::vector<int32> to = at;
        // Elements at or after the insertion point move up by count, the others keep their
        // coordinate. With two slices inserted at 3 in a vector of 7, id 3 lands at position 5.
        if (to[size_t(dim)] >= index) to[size_t(dim)] += count;
        r.ids[Offset(r.dims, to)] = m.ids[Offset(m.dims, at)];
    });
    return r;
}
// The model of a deletion: what stays and what leaves (in row-major order).
void ModelDelete(const Model& m, int32 dim, int32 index, int32 count, Model* left, Model* gone) {
    *left = {m.dims, {}};
    left->dims[size_t(dim)] -= count;
    *gone = {m.dims, {}};
    gone->dims[size_t(dim)] = count;
    // Visiting in row-major order lets both results be built by appending. For a 3 x 4 ramp with 2
    // columns deleted at column 2, left gets 0 1 4 5 8 9 and gone gets 2 3 6 7 10 11. The count
    // must already be clipped to the dimension, since it is stored in gone's dims as given.
    ForEach(m.dims, [&](const std::vector<int32>& at) {
        const int32 c = at[size_t(dim)];
        (c >= index && c < index + count ? gone : left)->ids.push_back(m.ids[Offset(m.dims, at)]);
    });
}

// Covers empty arrays, including one with its zero in the middle dimension, dimensions of size 1,
// and 1 to 3 dimensions. The largest has 24 elements, so the ids fit in 1-byte elements.
const std::vector<std::vector<int32>> kShapes = {{0}, {1}, {7}, {3, 4}, {1, 5}, {2, 3, 4}, {3, 0, 2}};

// ---- Rotate, reverse, transpose ----------------------------------------------------------

TEST(ArrayOps, RotateAndReverseMatchTheModel) {
    for (const Kind& kind : kKinds)
        for (int32 n : {0, 1, 2, 5, 12}) {
            // Includes negative shifts and shifts beyond the length, which must wrap around.
            for (int32 shift : {-13, -7, -1, 0, 1, 2, 5, 7, 13}) {
                SCOPED_TRACE(std::string(kind.name) + " n=" + std::to_string(n) + " shift=" + std::to_string(shift));
                Model m = Ramp({n});
                UHandle h = Make(kind, m);
                RotateArray(shift, n, *h + 4, kind.esz);
                if (n > 0) {
                    // The % operator keeps the sign of the dividend, hence the second step: shift
                    // -7 with n = 5 gives -2, then 3. The n > 0 guard avoids a division by zero.
                    const int32 r = ((shift % n) + n) % n;
                    // A positive shift moves elements towards the end, so the last r elements come
                    // to the front: 0 1 2 3 4 shifted by 2 becomes 3 4 0 1 2.
                    std::rotate(m.ids.begin(), m.ids.end() - r, m.ids.end());
                }
                EXPECT_EQ(Read(kind, h, 1).ids, m.ids);
                Free(kind, h, 1);
            }
            Model m = Ramp({n});
            UHandle h = Make(kind, m);
            ReverseArray(n, *h + 4, kind.esz);
            std::reverse(m.ids.begin(), m.ids.end());
            EXPECT_EQ(Read(kind, h, 1).ids, m.ids) << kind.name;
            Free(kind, h, 1);
        }
}

TEST(ArrayOps, RotationsLargerThanTheStackBufferSwapInPlace) {
    // 3000 elements of 16 bytes: both parts exceed 4096 bytes.
    const Kind& kind = kKinds[5];
    std::vector<int> ids(3000);
    for (int i = 0; i < 3000; ++i)
        ids[size_t(i)] = i % 200;
    Model m{{3000}, ids};
    UHandle h = Make(kind, m);
    // A shift of 1234 splits the vector into parts of 1234 * 16 = 19744 and 1766 * 16 = 28256
    // bytes, so neither part fits in a 4096-byte buffer.
    RotateArray(1234, 3000, *h + 4, kind.esz);
    std::rotate(m.ids.begin(), m.ids.end() - 1234, m.ids.end());
    EXPECT_EQ(Read(kind, h, 1).ids, m.ids);
    DSDisposeHandle(h);
}

TEST(ArrayOps, RotateSubArrayThroughStrides) {
    for (const Kind& kind : kKinds)
        for (int32 shift : {-3, 0, 2, 9}) {
            // A view of every other element of a 10-element array.
            Model m = Ramp({10});
            UHandle h = Make(kind, m);
            // The view consists of a data pointer, an element count and a stride in bytes. It
            // points straight into the handle's block, so the handle must not be resized while the
            // view is in use.
            QxSubArray1D view{*h + 4, 5, 2 * kind.esz};
            RotateSubArray(shift, &view, kind.esz);
            std::vector<int> every = {0, 2, 4, 6, 8};
            const int32 r = ((shift % 5) + 5) % 5;
            std::rotate(every.begin(), every.end() - r, every.end());
            // The rotated ids go back to the even positions and the odd ones keep their old ids,
            // so the comparison also shows that the elements between the strides were left alone.
            for (size_t i = 0; i < 5; ++i)
                m.ids[2 * i] = every[i];
            EXPECT_EQ(Read(kind, h, 1).ids, m.ids) << kind.name << " " << shift;
            Free(kind, h, 1);
        }
}

TEST(ArrayOps, TransposeMatchesTheModel) {
    for (const Kind& kind : kKinds)
        for (auto [r, c] : {std::pair{1, 5}, {5, 1}, {3, 4}, {7, 9}, {0, 3}, {5, 5}, {37, 37}}) {
            // Such an array has 37 * 37 = 1369 ids, which 1-byte elements cannot tell apart;
            // elements of 2 bytes and more can.
            if (r * c > 250 && kind.esz == 1) continue; // ids of 1-byte elements stay below 255
            Model m = Ramp({r, c});
            UHandle h = Make(kind, m);
            ASSERT_EQ(TransposeArray2D(&h, kind.esz), kMgErrNone);
            Model want{{c, r}, std::vector<int>(m.ids.size())};
            // Element (i, j) moves to (j, i), whose offset in the c x r result is j * r + i. In a
            // 3 x 4 array, id 6 at (1, 2) moves to offset 2 * 3 + 1 = 7.
            for (int32 i = 0; i < r; ++i)
                for (int32 j = 0; j < c; ++j)
                    want.ids[size_t(j * r + i)] = m.ids[size_t(i * c + j)];
            const Model got = Read(kind, h, 2);
            EXPECT_EQ(got.dims, want.dims);
            EXPECT_EQ(got.ids, want.ids) << kind.name << " " << r << "x" << c;
            Free(kind, h, 2);
        }
    // A null handle counts as an empty array and is accepted.
    UHandle none = nullptr;
    EXPECT_EQ(TransposeArray2D(&none, 8), kMgErrNone);
    // Dimensions that claim more than the handle holds are refused.
    Model m = Ramp({3, 3});
    UHandle h = Make(kKinds[3], m);
    // The header now claims 300 x 3 elements, 7200 bytes, while the handle holds data for 9
    // elements, 72 bytes.
    const int32 lie = 300;
    std::memcpy(*h, &lie, 4);
    EXPECT_EQ(TransposeArray2D(&h, 8), kMgErrArg);
    DSDisposeHandle(h);
}

// ---- Insert and delete ---------------------------------------------------------------------

TEST(ArrayOps, InsertIntoArrayOpensZeroedSlicesAlongEachDimension) {
    for (const Kind& kind : kKinds)
        for (const auto& shape : kShapes) {
            const int32 nd = int32(shape.size());
            for (int32 dim = 0; dim < nd; ++dim)
                for (int32 index : {0, shape[size_t(dim)] / 2, shape[size_t(dim)]})
                    for (int32 count : {1, 2}) {
                        SCOPED_TRACE(std::string(kind.name) + " nd=" + std::to_string(nd) +
                                     " dim=" + std::to_string(dim) + " index=" + std::to_string(index));
                        const Model m = Ramp(shape);
                        UHandle h = Make(kind, m);
                        // The arguments after the handle are the dimension count, element size,
                        // offset of the first element, dimension, index and slice count. An index
                        // equal to the dimension's size appends. Opening one slice along the
                        // middle of {3, 0, 2} creates 6 zero elements, while along the first
                        // dimension the array stays empty.
                        ASSERT_EQ(InsertIntoArray(&h, nd, kind.esz, 4 * nd, dim, index, count), kMgErrNone);
                        const Model want = ModelInsert(m, dim, index, count);
                        const Model got = Read(kind, h, nd);
                        EXPECT_EQ(got.dims, want.dims);
                        EXPECT_EQ(got.ids, want.ids);
                        Free(kind, h, nd);
                    }
        }
}

TEST(ArrayOps, InsertIntoArrayRefusesBadIndexesAndInconsistentHandles) {
    const Kind& kind = kKinds[2];
    Model m = Ramp({3});
    UHandle h = Make(kind, m);
    // With 3 elements the valid insertion points are 0 to 3, so 4 is the first index refused. None
    // of these refused calls may alter h, because the successful insertion below still expects the
    // original three elements.
    EXPECT_EQ(InsertIntoArray(&h, 1, 4, 4, 0, 4, 2), kMgErrArg);
    EXPECT_EQ(InsertIntoArray(&h, 1, 4, 4, 0, -1, 2), kMgErrArg);
    EXPECT_EQ(InsertIntoArray(&h, 1, 4, 4, 0, 1, 0), kMgErrArg);
    EXPECT_EQ(InsertIntoArray(&h, 1, 4, 4, 1, 0, 1), kMgErrArg) << "no such dimension";
    EXPECT_EQ(InsertIntoArray(&h, 1, 4, 0, 0, 0, 1), kMgErrArg) << "header too small for the dims";
    // 1 2 3 with two slots at 1 gives 1 0 0 2 3.
    ASSERT_EQ(InsertIntoArray(&h, 1, 4, 4, 0, 1, 2), kMgErrNone);
    // Ids are one less than the stored values, so the values 1 0 0 2 3 read back as 0, zero, zero,
    // 1, 2.
    EXPECT_EQ(Read(kind, h, 1).ids, (std::vector<int>{0, kZero, kZero, 1, 2}));
    {
        qxtest::ReportCapture reports;
        const int32 lie = 1000;
        // The dimension word claims 1000 elements while the array was sized for 5; the call must
        // compare the claim with the handle's size before moving data.
        std::memcpy(*h, &lie, 4);
        EXPECT_EQ(InsertIntoArray(&h, 1, 4, 4, 0, 0, 1), kMgErrArg);
    }
    DSDisposeHandle(h);
    UHandle none = nullptr;
    // A null handle behaves as a vector of 0 elements: index 1 is past its end, while index 0 is
    // valid and allocates the array.
    EXPECT_EQ(InsertIntoArray(&none, 1, 4, 4, 0, 1, 2), kMgErrArg);
    ASSERT_EQ(InsertIntoArray(&none, 1, 4, 4, 0, 0, 2), kMgErrNone);
    EXPECT_EQ(Read(kind, none, 1).ids, (std::vector<int>{kZero, kZero}));
    DSDisposeHandle(none);
}

TEST(ArrayOps, ADeleteRemovesSlicesAndHandsThemOut) {
    for (const Kind& kind : kKinds)
        for (const auto& shape : kShapes) {
            const int32 nd = int32(shape.size());
            // ADelete is given the descriptor of the whole array here, unlike the reshape and
            // initialize tests, which pass that of the element.
            TypeBlock types(ArrayTD(kind, nd));
            for (int32 dim = 0; dim < nd; ++dim) {
                const int32 along = shape[size_t(dim)];
                for (int32 index : {0, along / 2, along - 1})
                    for (int32 count : {1, 2, 100})
                        for (bool out : {false, true}) {
                            // An empty dimension has no valid index to delete at. The other
                            // dimensions of such a shape are still tested and remove slices that
                            // contain no elements.
                            if (along == 0) continue;
                            SCOPED_TRACE(std::string(kind.name) + " nd=" + std::to_string(nd) +
                                         " dim=" + std::to_string(dim) + " index=" + std::to_string(index) +
                                         " count=" + std::to_string(count) + (out ? " out" : ""));
                            const Model m = Ramp(shape);
                            UHandle h = Make(kind, m);
                            UHandle deleted = nullptr;
                            // A count reaching past the end is cut to what is there: 100 slices
                            // from index 3 of a vector of 7 delete 4.
                            const int32 clipped = std::min(count, along - index);
                            // The second argument packs the source's dimension count into the high
                            // 16 bits and that of the deleted array into the low 16 bits. The
                            // argument after count is the header size of the deleted array; 0
                            // means that the removed slices are not handed out, so ADelete has to
                            // dispose their strings itself.
                            ASSERT_EQ(ADelete(&h, nd << 16 | nd, kind.esz, 4 * nd, dim, index, count, out ? 4 * nd : 0,
                                              &deleted, types.h, 2),
                                      kMgErrNone);
                            Model left, gone;
                            ModelDelete(m, dim, index, clipped, &left, &gone);
                            const Model got = Read(kind, h, nd);
                            if (out && gone.ids.empty()) {
                                // Nothing to hand out: the array is left as it was.
                                EXPECT_EQ(got.dims, m.dims);
                                EXPECT_EQ(deleted, nullptr);
                            } else if (h) {
                                EXPECT_EQ(got.dims, left.dims);
                                EXPECT_EQ(got.ids, left.ids);
                            } else {
                                // The call may give back a null handle, but only if no elements
                                // remain.
                                EXPECT_TRUE(left.ids.empty());
                            }
                            if (out && !gone.ids.empty()) {
                                const Model d = Read(kind, deleted, nd);
                                EXPECT_EQ(d.dims, gone.dims);
                                EXPECT_EQ(d.ids, gone.ids);
                            }
                            // Both arrays dispose their own elements, so a string left in both
                            // would be disposed twice and one left in neither would leak.
                            Free(kind, h, nd);
                            Free(kind, deleted, nd);
                        }
            }
        }
}

TEST(ArrayOps, ADeleteOfARowIntoOneDimensionFewerAndBadArguments) {
    const Kind& kind = kKinds[2];
    Model m = Ramp({3, 4});
    UHandle h = Make(kind, m);
    UHandle row = nullptr;
    // The dimension counts 2 and 1 ask for one row of the matrix as a vector, whose header is 4
    // bytes instead of 8. Row 1 of the 3 x 4 ramp holds ids 4 to 7. No type block is passed for
    // these flat elements.
    ASSERT_EQ(ADelete(&h, 2 << 16 | 1, 4, 8, 0, 1, 1, 4, &row, nullptr, 0), kMgErrNone);
    const Model r = Read(kind, row, 1);
    EXPECT_EQ(r.dims, (std::vector<int32>{4}));
    EXPECT_EQ(r.ids, (std::vector<int>{4, 5, 6, 7}));
    EXPECT_EQ(Read(kind, h, 2).dims, (std::vector<int32>{2, 4}));
    // One row has gone, so the valid row indexes are 0 and 1.
    EXPECT_EQ(ADelete(&h, 2 << 16 | 2, 4, 8, 0, 2, 1, 0, nullptr, nullptr, 0), kMgErrArg) << "index past the end";
    EXPECT_EQ(ADelete(&h, 2 << 16 | 2, 4, 8, 1, 0, 0, 0, nullptr, nullptr, 0), kMgErrArg) << "count below 1";
    UHandle none = nullptr;
    // Deleting from a null handle is refused, in contrast to inserting at index 0, which creates
    // the array.
    EXPECT_EQ(ADelete(&none, 1 << 16 | 1, 4, 4, 0, 0, 1, 0, nullptr, nullptr, 0), kMgErrArg);
    DSDisposeHandle(h);
    DSDisposeHandle(row);
}

// ---- Reshape, initialize, sizing by TD ------------------------------------------------------

TEST(ArrayOps, ReshapeKeepsRowMajorOrderAndDefaultsTheRest) {
    for (const Kind& kind : kKinds) {
        TypeBlock types(EltTD(kind));
        struct Case {
            std::vector<int32> from, to;
            bool inPlace;
        };
        // The cases grow, shrink, keep the element count while changing the number of dimensions,
        // and produce an empty result, both into a separate destination and in place.
        for (const Case& c : {Case{{2, 3}, {4, 2}, false}, Case{{2, 3}, {3}, false}, Case{{2, 3}, {4, 2}, true},
                              Case{{6}, {2, 3}, true}, Case{{2, 3, 2}, {12}, true}, Case{{2, 3}, {0, 5}, false},
                              Case{{5}, {2, 2, 2}, false}}) {
            SCOPED_TRACE(std::string(kind.name) + " to " + std::to_string(c.to.size()) + "d" +
                         (c.inPlace ? " in place" : ""));
            const Model m = Ramp(c.from);
            UHandle src = Make(kind, m);
            // In place, both variables hold the same handle. Otherwise the destination starts with
            // one element, id 100, which the call must replace and, for strings, dispose.
            UHandle dst = c.inPlace ? src : Make(kind, Ramp(std::vector<int32>(c.to.size(), 1), 100));
            std::vector<int32> dims = c.to;
            ASSERT_EQ(ReshapeArray(types.h, 2, &src, &dst, int32(c.from.size()), int32(c.to.size()), dims.data()),
                      kMgErrNone);
            Model want{c.to, {}};
            size_t n = 1;
            for (int32 d : c.to)
                n *= size_t(d);
            // Elements keep their row-major position whatever the shape: {2, 3} to {4, 2} gives
            // ids 0 to 5 and two defaults, and {2, 3} to {3} gives 0 1 2.
            for (size_t i = 0; i < n; ++i)
                want.ids.push_back(i < m.ids.size() ? m.ids[i] : kZero);
            if (n == 0) {
                EXPECT_EQ(dst, nullptr);
            } else {
                const Model got = Read(kind, dst, int32(c.to.size()));
                EXPECT_EQ(got.dims, want.dims);
                EXPECT_EQ(got.ids, want.ids);
            }
            // After an in-place reshape src may be stale and dst owns the elements, so just dst is
            // freed.
            if (!c.inPlace) Free(kind, src, int32(c.from.size()));
            Free(kind, dst, int32(c.to.size()));
        }
    }
}

TEST(ArrayOps, ReshapeSubArrayReadsThroughStridesAndRefusesOverflow) {
    const Kind& kind = kKinds[6];
    TypeBlock types(EltTD(kind));
    Model m = Ramp({3, 4});
    UHandle src = Make(kind, m);
    // The transposed view: 4 x 3 with strides of one element and one row.
    struct {
        void* data;
        // A size and a stride in bytes for each dimension. Stepping the first dimension by one
        // element and the second by a row of four walks the 3 x 4 source column by column, which
        // gives the order 0 4 8, 1 5 9 and so on.
        int32 pairs[4];
    } view{*src + 8, {4, kind.esz, 3, 4 * kind.esz}};
    UHandle dst = nullptr;
    int32 dims[1] = {12};
    ASSERT_EQ(ReshapeSubArray(types.h, 2, &view, &dst, 2, 1, dims), kMgErrNone);
    EXPECT_EQ(Read(kind, dst, 1).ids, (std::vector<int>{0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11}));
    // 32768 * 32768 is 2^30 elements. The refusal must leave dst as it was, since it is freed
    // below as the vector made by the first call.
    int32 huge[2] = {32768, 32768};
    EXPECT_EQ(ReshapeSubArray(types.h, 2, &view, &dst, 2, 2, huge), kMgErrMemFull);
    {
        qxtest::ReportCapture reports;
        EXPECT_EQ(ReshapeSubArray(types.h, 2, nullptr, &dst, 2, 1, dims), kMgErrArg);
    }
    // Source and destination are both freed with their strings, so the reshape must have copied
    // the text and not shared the handles.
    Free(kind, dst, 1);
    Free(kind, src, 2);
}

TEST(ArrayOps, InitializeArrayFillsEveryElement) {
    for (const Kind& kind : kKinds) {
        TypeBlock types(EltTD(kind));
        std::vector<uChar> value(size_t(kind.esz));
        // For strings this value is a handle that the test keeps and frees at the end of the loop.
        // Each array element must be a separate copy, because Free disposes them one by one.
        Put(kind, value.data(), 42);
        for (const auto& shape : kShapes) {
            UHandle dst = Make(kind, Ramp({3}));
            // The old destination must have the same number of dimensions as the requested shape,
            // since its header is read that way. Other shapes start from a null handle.
            if (shape.size() != 1) {
                Free(kind, dst, 1);
                dst = nullptr;
            }
            ASSERT_EQ(InitializeArray(types.h, 2, value.data(), &dst, int32(shape.size()), shape.data()), kMgErrNone);
            Model want{shape, {}};
            size_t n = 1;
            for (int32 d : shape)
                n *= size_t(d);
            want.ids.assign(n, 42);
            if (dst) {
                const Model got = Read(kind, dst, int32(shape.size()));
                EXPECT_EQ(got.ids, want.ids) << kind.name;
            } else {
                EXPECT_EQ(n, 0u);
            }
            Free(kind, dst, int32(shape.size()));
        }
        FreeElt(kind, value.data());
    }
    // Negative sizes count as 0 and are stored as 0; products that need 31
    // bits are refused.
    TypeBlock types(EltTD(kKinds[2]));
    const int32 v = 7;
    UHandle dst = nullptr;
    // The -3 is stored as 0, but the size 4 is still worth keeping, so a handle with just the
    // header is expected although there are no elements.
    const int32 neg[2] = {-3, 4};
    ASSERT_EQ(InitializeArray(types.h, 2, &v, &dst, 2, neg), kMgErrNone);
    ASSERT_NE(dst, nullptr);
    EXPECT_EQ(Read(kKinds[2], dst, 2).dims, (std::vector<int32>{0, 4}));
    // The product is 2^32, which wraps to 0 in 32 bits and would look like an empty array if the
    // multiplication were not checked.
    const int32 huge[2] = {65536, 65536};
    EXPECT_EQ(InitializeArray(types.h, 2, &v, &dst, 2, huge), kMgErrMemFull);
    DSDisposeHandle(dst);
}

TEST(ArraySizing, SetArraySizeFamilyGrowsShrinksAndFreesDroppedElements) {
    for (const Kind& kind : kKinds) {
        TypeBlock types(EltTD(kind));
        const TD* elt = TDAt(*types.h + 2);
        UHandle h = Make(kind, Ramp({5}));
        // The three dropped elements must be disposed by the resize; for strings the test has no
        // other reference to them.
        ASSERT_EQ(SetArraySize1DFromTDPtr(elt, &h, 2), kMgErrNone);
        EXPECT_EQ(Read(kind, h, 1).ids, (std::vector<int>{0, 1}));
        ASSERT_EQ(SetArraySize1DFromTDPtr(elt, &h, 4), kMgErrNone);
        EXPECT_EQ(Read(kind, h, 1).ids, (std::vector<int>{0, 1, kZero, kZero}));
        ASSERT_EQ(SetArraySzAndInflateNewElt(types.h, 2, 1, &h, 6), kMgErrNone);
        const int32 six = 6; // this resize leaves the dimension words to the caller
        std::memcpy(*h, &six, 4);
        EXPECT_EQ(Read(kind, h, 1).ids, (std::vector<int>{0, 1, kZero, kZero, kZero, kZero}));
        int32 count = 1;
        // VectorResize takes the new count through a handle to an int32 and not by value.
        UHandle countH = reinterpret_cast<UHandle>(DSNewHandle(4));
        std::memcpy(*countH, &count, 4);
        ASSERT_EQ(VectorResize(elt, &h, countH), kMgErrNone);
        EXPECT_EQ(Read(kind, h, 1).ids, (std::vector<int>{0}));
        DSDisposeHandle(countH);
        // Resizing an existing handle to 0 keeps it and stores 0 in the dimension word.
        ASSERT_EQ(SetArraySize(types.h, 2, 1, &h, 0), kMgErrNone);
        EXPECT_EQ(Read(kind, h, 1).dims, (std::vector<int32>{0}));
        Free(kind, h, 1);
        // Sizes at or above 2^30 bytes are refused before anything changes.
        UHandle none = nullptr;
        // The limit applies to the whole block, header included. For EXT, 2^30 / 10 rounds down to
        // 107374182 elements or 1073741820 bytes, and the 4-byte header brings that to exactly
        // 2^30.
        EXPECT_EQ(SetArraySizeFromTDPtr(elt, 1, &none, kArrayByteLimit / kind.esz), kMgErrMemFull);
        EXPECT_EQ(SetArraySizeFromTDPtr(elt, 1, &none, -2), kMgErrMemFull);
        EXPECT_EQ(none, nullptr);
    }
}

TEST(ArraySizing, HeaderRulesForNoElements) {
    const TD* i32 = BuiltinTD(3);
    UHandle h = Make(kKinds[2], Model{{0, 7}, {}});
    // A count of -1 means no elements but leaves the dimension words alone, so the 7 survives. A
    // count of 0 clears both words, and on a null handle it allocates nothing.
    ASSERT_EQ(SetArraySizeFromTDPtr(i32, 2, &h, -1), kMgErrNone);
    EXPECT_EQ(Read(kKinds[2], h, 2).dims, (std::vector<int32>{0, 7}));
    ASSERT_EQ(SetArraySizeFromTDPtr(i32, 2, &h, 0), kMgErrNone);
    EXPECT_EQ(Read(kKinds[2], h, 2).dims, (std::vector<int32>{0, 0}));
    DSDisposeHandle(h);
    UHandle none = nullptr;
    ASSERT_EQ(SetArraySizeFromTDPtr(i32, 1, &none, 0), kMgErrNone);
    EXPECT_EQ(none, nullptr);
    int32 dims[2] = {0, 7};
    // The sizes are passed as the address of a pointer, which is why dp is pointed at the next
    // array before the later call.
    int32* dp = dims;
    ASSERT_EQ(SetArraySizeFromDims(i32, 2, &none, &dp), kMgErrNone);
    ASSERT_NE(none, nullptr) << "a zero product with a non-zero size keeps the shape";
    EXPECT_EQ(Read(kKinds[2], none, 2).dims, (std::vector<int32>{0, 7}));
    int32 huge[2] = {32768, 32768};
    dp = huge;
    EXPECT_EQ(SetArraySizeFromDims(i32, 2, &none, &dp), kMgErrMemFull);
    DSDisposeHandle(none);
    {
        qxtest::ReportCapture reports;
        const TD* arrayOfI32 = BuiltinTD(kBTDArrayOfI32);
        UHandle x = nullptr;
        // Arrays cannot be nested directly, so a descriptor that is itself an array is refused as
        // an element type and the refusal is reported.
        EXPECT_EQ(SetArraySizeFromTDPtr(arrayOfI32, 1, &x, 3), kMgErrArg);
        EXPECT_EQ(reports.Count("SetArraySizeFromTDPtr: array element cannot be an array"), 1);
    }
}

TEST(ArraySizing, CountsRoundingAndNumericResize) {
    // 16384 * 16384 is 2^28 and is accepted, while 32768 * 32768 is 2^30 and gives -1, as does a
    // negative size. A zero size gives 0.
    const int32 a[] = {16384, 16384}, b[] = {32768, 32768}, c[] = {3, -1}, d[] = {0, 5};
    EXPECT_EQ(ComputeNumElts(2, a), 268435456);
    EXPECT_EQ(ComputeNumElts(2, b), -1);
    EXPECT_EQ(ComputeNumElts(2, c), -1);
    EXPECT_EQ(ComputeNumElts(2, d), 0);
    // With no dimensions the empty product is 1.
    EXPECT_EQ(ComputeNumElts(0, nullptr), 1);
    // Pairs of size and stride. The sizes alone are multiplied, so the strides 8 and 4 do not
    // affect the count.
    const int32 strided[] = {16384, 8, 16384, 4}, stridedBad[] = {32768, 1, 32768, 1};
    EXPECT_EQ(ComputeNumEltsStrided(2, strided), 268435456);
    EXPECT_EQ(ComputeNumEltsStrided(2, stridedBad), -1);
    const int32 bools[] = {3, 20}, boolsNeg[] = {3, -20};
    EXPECT_EQ(ComputeNumEltsPackedBool(2, bools), 6);
    EXPECT_EQ(ComputeNumEltsPackedBool(2, boolsNeg), -1);
    struct Round {
        int32 n, esz, want;
    };
    // The rounding gets finer as elements get larger: 5 elements of 4 bytes become 32 and 33 of 1
    // byte become 64, but one of 4096 bytes becomes 4 and 5 of 5000 bytes stay 5. Zero stays zero.
    for (Round r : {Round{5, 4, 32}, Round{5, 100, 8}, Round{5, 1000, 8}, Round{5, 5000, 5}, Round{0, 4, 0},
                    Round{33, 1, 64}, Round{9, 128, 16}, Round{1, 4096, 4}})
        EXPECT_EQ(RoundUpArrayEltNum(r.n, r.esz), r.want) << r.n << " " << r.esz;

    UHandle h = nullptr;
    EXPECT_EQ(NumericArrayResize(0, 1, &h, 3), kMgErrArg);
    EXPECT_EQ(NumericArrayResize(0x1F, 1, &h, 3), kMgErrArg);
    EXPECT_EQ(NumericArrayResize(10, 0, &h, 3), kMgErrArg);
    EXPECT_EQ(NumericArrayResize(0x10, 1, &h, 3), kMgErrArg) << "a code that names no numeric";
    // Unlike SetArraySizeFromTDPtr, which leaves a null handle null for a count of 0, this resize
    // allocates the 4-byte header.
    ASSERT_EQ(NumericArrayResize(10, 1, &h, 0), kMgErrNone);
    ASSERT_NE(h, nullptr) << "a null handle gets a zeroed header";
    EXPECT_EQ(DSGetHandleSize(h), 4);
    // Numeric resizes allocate exactly what is asked for: 4 bytes of header and 3 * 8 of data,
    // without the rounding of the flat resizes.
    ASSERT_EQ(NumericArrayResize(0x1A, 1, &h, 3), kMgErrNone); // DBL with a unit
    EXPECT_EQ(DSGetHandleSize(h), 4 + 24);
    ASSERT_EQ(NumericArrayResize(0x16, 2, &h, 5), kMgErrNone); // an enum of U16
    EXPECT_EQ(DSGetHandleSize(h), 8 + 10);
    EXPECT_EQ(NumericArrayResize(11, 1, &h, kArrayByteLimit / 10), kMgErrMemFull);
    DSDisposeHandle(h);
}

TEST(ArraySizing, FlatResizesRoundGrowthAndRefuseOverflow) {
    // A 10-element vector of 8-byte elements resized to 3.
    UHandle h = nullptr;
    int32 n = 10;
    int32* np = &n;
    // The arguments are element size, header size, the handle and a pointer to the count's
    // pointer. Ten elements are rounded up to 32, so the block takes 4 + 256 bytes.
    ASSERT_EQ(FlatVectorResize(8, 4, &h, &np), kMgErrNone);
    EXPECT_EQ(DSGetHandleSize(h), 4 + 32 * 8);
    // Marks the ten live elements so that old data left behind by the shrink can be detected.
    std::memset(*h + 4, 0xAB, 80);
    n = 3;
    ASSERT_EQ(FlatVectorResize(8, 4, &h, &np), kMgErrNone);
    // Shrinking to 3 still rounds up to 32 elements, so the block keeps its size. The bytes after
    // the third element, from offset 28 on, must have been cleared.
    EXPECT_EQ(DSGetHandleSize(h), 4 + 32 * 8);
    int32 count;
    std::memcpy(&count, *h, 4);
    EXPECT_EQ(count, 3);
    for (int32 i = 4 + 24; i < 4 + 32 * 8; ++i)
        ASSERT_EQ((*h)[i], 0) << i;
    // The two-count form takes the smaller count, here 3 of 3 and 5.
    int32 other = 5;
    int32* op = &other;
    ASSERT_EQ(FlatVectorResize2(8, 4, &h, &np, &op), kMgErrNone);
    std::memcpy(&count, *h, 4);
    EXPECT_EQ(count, 3);
    n = 0;
    ASSERT_EQ(FlatVectorResize(8, 4, &h, &np), kMgErrNone);
    EXPECT_EQ(h, nullptr);
    n = kArrayByteLimit / 8;
    EXPECT_EQ(FlatVectorResize(8, 4, &h, &np), kMgErrMemFull);

    // Flat arrays: overflowing dimension products are refused (never a short block).
    int32 big[2] = {32768, 32768};
    int32* bp = big;
    EXPECT_EQ(FlatArrayResize(1, 8, 2, &h, &bp), kMgErrMemFull);
    EXPECT_EQ(h, nullptr);
    int32 dims[2] = {3, 5};
    int32* dp = dims;
    // 3 * 5 = 15 elements are rounded up to 32, so the block takes the 8-byte header and 32 * 2
    // bytes.
    ASSERT_EQ(FlatArrayResize(2, 8, 2, &h, &dp), kMgErrNone);
    EXPECT_EQ(DSGetHandleSize(h), 8 + 32 * 2);
    // The smaller size is chosen separately for each dimension: {3, 5} and {4, 2} give {3, 2},
    // which is neither of the inputs.
    int32 dimsB[2] = {4, 2};
    int32* dbp = dimsB;
    ASSERT_EQ(FlatArrayResize2(2, 8, 2, &h, &dp, &dbp), kMgErrNone);
    int32 got[2];
    std::memcpy(got, *h, 8);
    EXPECT_EQ(got[0], 3);
    EXPECT_EQ(got[1], 2);
    int32 zero[2] = {0, 0};
    int32* zp = zero;
    ASSERT_EQ(FlatArrayResize(2, 8, 2, &h, &zp), kMgErrNone);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(FlatArrayResize(2, 4, 2, &h, &dp), kMgErrArg) << "header smaller than the dimension words";

    // Handles: -1 keeps an empty handle, 0 frees, overflow refused.
    ASSERT_EQ(FlatHandleResize(4, 0, &h, 10), kMgErrNone);
    EXPECT_EQ(DSGetHandleSize(h), 40);
    ASSERT_EQ(FlatHandleResize(4, 0, &h, -1), kMgErrNone);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(DSGetHandleSize(h), 0);
    EXPECT_EQ(FlatHandleResize(4, 0, &h, kArrayByteLimit / 4), kMgErrMemFull);
    EXPECT_EQ(FlatHandleResize(4, 0, &h, -5), kMgErrMemFull);
    ASSERT_EQ(FlatHandleResize(4, 0, &h, 0), kMgErrNone);
    EXPECT_EQ(h, nullptr);

    // Starting from the null handle left above, the string is allocated and its length word is set
    // as well.
    ASSERT_EQ(LStrResizeBytes(&h, 5), kMgErrNone);
    std::memcpy(&count, *h, 4);
    EXPECT_EQ(count, 5);
    DSDisposeHandle(h);
}

TEST(ArraySizing, CINSetArraySizeSizesArrayAndStringParameters) {
    // A parameter cluster {I8, string, array of I32}, packed.
    const TD* str = BuiltinTD(kBTDString);
    const TD* arr = BuiltinTD(kBTDArrayOfI32);
    const TD* i8 = BuiltinTD(1);
    std::vector<uChar> cl = {0, 0, 0x50, 0, 3, 0};
    for (const TD* t : {i8, str, arr})
        cl.insert(cl.end(), TDBytes(t), TDBytes(t) + TDSize(t));
    // The total size is filled in once the element descriptors have been appended. Only the low
    // byte is written, so the descriptor must stay under 256 bytes.
    cl[0] = uChar(cl.size());
    // Packed data has no padding: the I8 is at offset 0, the string handle at 1 and the array
    // handle at 5, which makes 9 bytes.
    UHandle data = DSNewHClr(9);
    // Elements are numbered from 0, so 2 is the array; its 4 elements need 4 + 16 bytes. Both
    // handles in the cluster start out null and are allocated by the calls.
    ASSERT_EQ(CINSetArraySize(data, TDAt(cl.data()), 2, 4), kMgErrNone);
    UHandle a = nullptr;
    std::memcpy(&a, *data + 5, 4);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(DSGetHandleSize(a), 4 + 16);
    ASSERT_EQ(CINSetArraySize(data, TDAt(cl.data()), 1, 10), kMgErrNone);
    UHandle s;
    std::memcpy(&s, *data + 1, 4);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(DSGetHandleSize(s), 14);
    {
        // The two refusals have different reasons: element 3 is past the cluster's last element,
        // and element 0 exists but is an I8, which has no array size to set.
        qxtest::ReportCapture reports;
        EXPECT_EQ(CINSetArraySize(data, TDAt(cl.data()), 3, 1), kMgErrArg);
        EXPECT_EQ(CINSetArraySize(data, TDAt(cl.data()), 0, 1), kMgErrArg);
        EXPECT_EQ(reports.Count("CINSetArraySize: elmtNum 3 out of range 0 <= elmtNum < 3"), 1);
        EXPECT_EQ(reports.Count("CINSetArraySize: non-array detected, type=0x1"), 1);
    }
    DSDisposeHandle(a);
    DSDisposeHandle(s);
    DSDisposeHandle(data);
}

// ---- Element swap and strings ------------------------------------------------------------

TEST(ArrayOps, SwapArrayElementInRangeOnly) {
    int32 a[5] = {1, 2, 3, 4, 5}, buf = 9, index = 2;
    SwapArrayElement(a, 4, 4, 5, &index, &buf);
    EXPECT_EQ(a[2], 9);
    EXPECT_EQ(buf, 3);
    // An index equal to the length is the first one out of range. The call signals this by
    // overwriting the caller's index with -1, so the index has to be set again before the next
    // call.
    index = 5;
    SwapArrayElement(a, 4, 4, 5, &index, &buf);
    EXPECT_EQ(index, -1);
    index = -2;
    SwapArrayElement(a, 4, 4, 5, &index, &buf);
    EXPECT_EQ(index, -1);
}

// An empty string becomes a null handle, and Text turns a null handle back into an empty string,
// so the two forms compare equal in the cases below.
LStrHandle Str(const std::string& s) {
    if (s.empty()) return nullptr;
    LStrHandle h = reinterpret_cast<LStrHandle>(DSNewHandle(int32(s.size()) + 4));
    (*h)->cnt = int32(s.size());
    std::memcpy((*h)->str, s.data(), s.size());
    return h;
}
std::string Text(LStrHandle h) {
    return h ? std::string(reinterpret_cast<char*>((*h)->str), size_t((*h)->cnt)) : std::string();
}
void FreeStr(LStrHandle h) {
    if (h) DSDisposeHandle(reinterpret_cast<UHandle>(h));
}

TEST(StringOps, SearchReplaceAgainstTheModel) {
    struct Case {
        std::string s, search, repl;
        int32 offset, all;
        std::string want;
        // Expected position just after the last replacement, counted in the resulting string, or
        // -1 when nothing was replaced. Replacing "bc" in "abcabc" from offset 2 finds the match
        // at 4 and inserts 4 characters, giving 8.
        int32 past;
    };
    // Matches do not overlap, so "aaaa" with "aa" replaced by "b" becomes "bb". An empty search
    // string matches nothing, a negative offset starts at 0, and an offset past the end leaves the
    // string as it is.
    for (const Case& c : {Case{"abcabc", "bc", "X", 0, 1, "aXaX", 4}, Case{"abcabc", "bc", "X", 0, 0, "aXabc", 2},
                          Case{"abcabc", "zz", "X", 0, 1, "abcabc", -1},
                          Case{"abcabc", "bc", "XYZW", 2, 1, "abcaXYZW", 8}, Case{"aaaa", "aa", "b", 0, 1, "bb", 2},
                          Case{"abc", "abc", "", 0, 1, "", 0}, Case{"abc", "c", "cc", 10, 1, "abc", -1},
                          Case{"abc", "c", "cc", 2, 1, "abcc", 4}, Case{"abc", "", "x", 0, 1, "abc", -1},
                          Case{"", "a", "b", 0, 1, "", -1}, Case{"xyxy", "xy", "ab", -5, 1, "abab", 4}}) {
        LStrHandle s = Str(c.s);
        // Starts at a value that no case expects, so a call that fails to write the position is
        // noticed.
        int32 past = 99;
        ASSERT_EQ(SearchReplaceString(&s, reinterpret_cast<const uChar*>(c.search.data()), int32(c.search.size()),
                                      reinterpret_cast<const uChar*>(c.repl.data()), int32(c.repl.size()), c.offset,
                                      c.all, &past),
                  kMgErrNone);
        EXPECT_EQ(Text(s), c.want) << c.s << " " << c.search << "->" << c.repl;
        EXPECT_EQ(past, c.past) << c.s << " " << c.search << "->" << c.repl;
        if (c.want.empty() && c.past >= 0) {
            EXPECT_EQ(s, nullptr) << "an emptied string is freed";
        }
        FreeStr(s);
    }
    EXPECT_EQ(SearchReplaceString(nullptr, nullptr, 0, nullptr, 0, 0, 0, nullptr), kMgErrArg);
}

TEST(StringOps, ReplaceSubstringAgainstTheModel) {
    struct Case {
        std::string s, with;
        int32 offset, length;
        std::string want, replaced;
    };
    // An offset equal to the length appends, while one beyond it changes nothing. A length past
    // the end is clipped, and a negative length removes nothing, which makes the call a pure
    // insertion.
    for (const Case& c :
         {Case{"hello world", "there", 6, 5, "hello there", "world"}, Case{"hello", "J", 0, 1, "Jello", "h"},
          Case{"hello", "!!", 5, 3, "hello!!", ""}, Case{"hello", "", 1, 3, "ho", "ell"},
          Case{"hello", "x", 6, 1, "hello", ""}, Case{"abc", "", 0, 99, "", "abc"}, Case{"", "new", 0, 0, "new", ""},
          Case{"hello", "XYZ", 2, -4, "heXYZllo", ""}}) {
        LStrHandle s = Str(c.s);
        // Starts out non-empty so that the cases expecting an empty replaced text show that the
        // old content was discarded.
        LStrHandle replaced = Str("old");
        ASSERT_EQ(ReplaceSubstring(&s, reinterpret_cast<const uChar*>(c.with.data()), int32(c.with.size()), c.offset,
                                   c.length, &replaced),
                  kMgErrNone);
        EXPECT_EQ(Text(s), c.want) << c.s;
        EXPECT_EQ(Text(replaced), c.replaced) << c.s;
        FreeStr(s);
        FreeStr(replaced);
    }
    // Text taken from the string itself survives the string's resizing.
    LStrHandle s = Str("abcdef");
    // The source pointer lies inside the block that has to grow from 6 to 12 characters, so the
    // text must be saved or located again before the block moves.
    ASSERT_EQ(ReplaceSubstring(&s, (*s)->str, 6, 0, 0, nullptr), kMgErrNone);
    EXPECT_EQ(Text(s), "abcdefabcdef");
    FreeStr(s);
    EXPECT_EQ(ReplaceSubstring(nullptr, nullptr, 0, 0, 0, nullptr), kMgErrArg);
}

// ---- The callback table -------------------------------------------------------------------

TEST(ArrayOps, CalledThroughTheCallbackTableBySlot) {
    // The table has to be filled before a slot can be called.
    ASSERT_EQ(InitGenCode(1), kMgErrNone);
    for (int32 slot :
         {505, 506, 507, 508, 509, 510, 541, 542, 543, 544, 545, 546, 547, 548, 551, 552, 553, 577, 578, 675, 703})
        EXPECT_TRUE(GenCodeSlotFilled(slot)) << slot;
    using qxtest::CallSlot;
    using qxtest::Word;
    int32 kept = 0;
    const Kind& kind = kKinds[2];
    UHandle h = Make(kind, Ramp({5}));
    // Arguments are passed as plain machine words in the order of the C++ parameters, with
    // pointers converted by Word. The calls that follow build on each other's result in h.
    CallSlot(543, {2, 5, Word(*h + 4), 4}, &kept); // RotateArray
    EXPECT_EQ(Read(kind, h, 1).ids, (std::vector<int>{3, 4, 0, 1, 2}));
    EXPECT_EQ(CallSlot(552, {Word(&h), 1, 4, 4, 0, 1, 2}, &kept), kMgErrNone); // InsertIntoArray
    EXPECT_EQ(Read(kind, h, 1).ids, (std::vector<int>{3, kZero, kZero, 4, 0, 1, 2}));
    UHandle deleted = nullptr;
    // Deletes the two slots that the previous call opened, which brings back the rotated order and
    // hands out two zero elements.
    EXPECT_EQ(CallSlot(553, {Word(&h), 1 << 16 | 1, 4, 4, 0, 1, 2, 4, Word(&deleted), 0, 0}, &kept), kMgErrNone);
    EXPECT_EQ(Read(kind, h, 1).ids, (std::vector<int>{3, 4, 0, 1, 2}));
    EXPECT_EQ(Read(kind, deleted, 1).ids, (std::vector<int>{kZero, kZero}));
    const int32 dims[2] = {16384, 16384};
    EXPECT_EQ(CallSlot(541, {2, Word(dims)}, &kept), 268435456);
    TypeBlock types(EltTD(kind));
    EXPECT_EQ(CallSlot(510, {Word(types.h), 2, 1, Word(&h), 2}, &kept), kMgErrNone); // SetArraySize
    EXPECT_EQ(DSGetHandleSize(h), 4 + 8);
    LStrHandle s = Str("abcabc");
    int32 past = 0;
    EXPECT_EQ(CallSlot(578, {Word(&s), Word("bc"), 2, Word("X"), 1, 0, 1, Word(&past)}, &kept), kMgErrNone);
    EXPECT_EQ(Text(s), "aXaX");
    EXPECT_EQ(past, 4);
    EXPECT_EQ(kept, 1);
    FreeStr(s);
    DSDisposeHandle(h);
    DSDisposeHandle(deleted);
}

} // namespace

namespace {

TEST(ArraySizing, ElementDescriptorFormsOfTheResizeAndTheCount) {
    const TD* arr = BuiltinTD(kBTDArrayOfI32);
    const TD* elt = TDArrayEltTD(arr);
    ASSERT_EQ(elt, TDArrayElt(arr));
    UHandle h = nullptr;
    // A null handle is an array without elements, not an error.
    EXPECT_EQ(ComputeNumElts(arr, h), 0);
    // The element size must be the element's own.
    EXPECT_EQ(SetArraySzAndInflateNewEltTD(elt, DataSize(elt) + 1, 1, &h, 3), kMgErrArg);
    EXPECT_EQ(h, nullptr);
    ASSERT_EQ(SetArraySzAndInflateNewEltTD(elt, DataSize(elt), 1, &h, 3), kMgErrNone);
    ASSERT_NE(h, nullptr);
    // This resize does not write the dimension word, so the count must be stored before the array
    // can be counted.
    TDPutI32(*h, 3);
    EXPECT_EQ(ComputeNumElts(arr, h), 3);
    for (int32 i = 0; i < 3; ++i)
        EXPECT_EQ(TDGetI32(*h + 4 + 4 * i), 0);
    // A negative dimension is reported as -1, which keeps a damaged header distinct from an empty
    // array.
    TDPutI32(*h, -1);
    EXPECT_EQ(ComputeNumElts(arr, h), -1);
    // A handle too short for its dimension words.
    UHandle tiny = DSNewHandle(2);
    EXPECT_EQ(ComputeNumElts(arr, tiny), -1);
    EXPECT_EQ(ComputeNumElts(nullptr, h), -1);
    DSDisposeHandle(tiny);
    DSDisposeHandle(h);
}

} // namespace
