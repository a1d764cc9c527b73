// Tests of the reader of the flattened form against typed data from outside:
// descriptors and values given as the stored bytes a peer would send, read
// through the reader's own entry points (descriptors through ReadTD, values
// through ReadData and the variant record). Each case is a fault the reader
// once had: a write through a null destination, a timestamp of the wrong
// inner layout, the absent element of an empty repeat, a variant's block
// filled with defaults, a handle lost on failure, a size check defeated by an
// overflow, a size that the writer then exceeds, work and memory chosen by
// the input. Leaks are measured with the memory manager's handle-byte count.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mgsource/files/InputBuf.h"
#include "mgsource/memory/memory.h"
#include "qxsource/typeddata/builtintd.h"
#include "qxsource/typeddata/datacompare.h"
#include "qxsource/typeddata/dataops.h"
#include "qxsource/typeddata/flatstream.h"
#include "qxsource/typeddata/flatten.h"
#include "qxsource/typeddata/measuredata.h"
#include "qxsource/typeddata/qxvariant.h"
#include "qxsource/typeddata/tdvalidate.h"
#include "tests/qxsource/typeddata/flat_util.h"

namespace {

using flatutil::Bytes;
using flatutil::Val;
namespace fu = flatutil;

// Bytes from hex digits; blanks are ignored.
Bytes H(const std::string& text) {
    Bytes out;
    std::string digits;
    for (char c : text)
        if (c != ' ') digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(uInt8(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}
// The parts one after another.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A descriptor in its stored form read as the reader reads one: its native
// bytes, or empty when the reader refuses it (the error in *err).
Bytes ReadStoredTD(const Bytes& stored, MgErr* err = nullptr) {
    MemInputBuf in(stored.data(), int32(stored.size()));
    QXDataReader r(&in, TDCurrentVersion(), 0, BigEndianizer());
    TD* td = r.ReadTD();
    if (err) *err = r.GetError();
    if (!td) return {};
    Bytes native(TDBytes(td), TDBytes(td) + TDSize(td));
    DSDisposePtr(reinterpret_cast<UPtr>(td));
    return native;
}

// The stored form of a descriptor built in memory.
Bytes Stored(const Bytes& native) {
    Bytes out(native.size(), 0);
    StaticOutputBuf buf(out.data(), int32(out.size()));
    QXDataWriter w(&buf, TDCurrentVersion(), BigEndianizer());
    EXPECT_EQ(w.WriteTD(fu::T(native)), int32(native.size()));
    return out;
}
// The bytes of a descriptor in memory.
Bytes Of(const TD* td) {
    return Bytes(TDBytes(td), TDBytes(td) + TDSize(td));
}
// A measurement descriptor of a flavour around an inner descriptor.
Bytes Measure(uInt16 flavor, const Bytes& inner) {
    Bytes body;
    fu::PutU16(body, flavor);
    body.insert(body.end(), inner.begin(), inner.end());
    return fu::Desc(kTDMeasure, body);
}

struct Outcome {
    MgErr err;
    int32 consumed;
};
// Reads one value of td from the bytes into dst through a reader of the
// current version.
Outcome Read(const TD* td, const Bytes& stored, void* dst) {
    MemInputBuf in(stored.data(), int32(stored.size()));
    QXDataReader r(&in, TDCurrentVersion(), 0, BigEndianizer());
    const int32 n = r.ReadData(td, dst, 1);
    return {r.GetError(), n};
}

// The variant module's start-up step run, as the engine runs it.
class FlatInputTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(InitQxVariants(), kMgErrNone); }
    void TearDown() override {
        FlatSetReadAllowances(kFlatReserveAllowance, kFlatEmptyEltAllowance);
        UninitQxVariants();
    }
    // Reads a variant record into a variant datum; the datum's value is
    // released at the end of the case. After a refusal the datum is null.
    Outcome ReadVariant(const Bytes& record) {
        Val v(fu::Num(kTDVariant));
        const Outcome o = Read(fu::T(v.td), record, v.data());
        if (o.err) {
            EXPECT_EQ(fu::Ld(v.data()), nullptr) << "a refused record leaves no variant";
        }
        return o;
    }
};

// A fixed 1 x 2 array of I32 whose data claims 2 x 2: the stored row beyond
// the handle's one row is read with no destination and dropped.
TEST_F(FlatInputTest, ReadSubArrayDropsStoredElementsBeyondTheHandle) {
    const Bytes td = ReadStoredTD(H("0012 0040 0002 80000001 80000002 0004 0003"));
    ASSERT_FALSE(td.empty());
    Val v(td);
    ASSERT_EQ(InflateDefData(fu::T(td), v.data()), kMgErrNone);
    const Bytes data = H("00000002 00000002 00000001 00000002 00000003 00000004");
    const Outcome o = Read(fu::T(td), data, v.data());
    EXPECT_EQ(o.err, kMgErrNone);
    EXPECT_EQ(o.consumed, int32(data.size()));
    UHandle h = fu::Ld(v.data());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(fu::I32At(*h), 1);
    EXPECT_EQ(fu::I32At(*h + 4), 2);
    EXPECT_EQ(fu::I32At(*h + 8), 1);
    EXPECT_EQ(fu::I32At(*h + 12), 2);
}

// A measurement descriptor's inner layout is the one its flavour has: the
// readers write a timestamp's 16 bytes and a waveform's t0 and dt by it.
TEST_F(FlatInputTest, ReadTDRefusesFlavoursWithAnotherInnerLayout) {
    const Bytes i32 = fu::Num(kTDI32);
    const Bytes errorCluster = fu::Cluster({fu::Num(kTDBoolean), i32, fu::Str()});
    auto waveform = [&](const Bytes& t0, const Bytes& dt) {
        return Measure(kMDTDBLWaveform,
                       fu::Cluster({t0, dt, fu::Array(fu::Num(kTDDBL), 1), errorCluster, fu::Num(kTDVariant)}));
    };
    const struct {
        const char* what;
        Bytes stored;
    } refused[] = {
        {"timestamp of one I32", H("000a 0054 0006 0004 0003")},
        {"timestamp of three I32", Stored(Measure(kMDTTimestamp, fu::Cluster({i32, i32, i32})))},
        {"timestamp of four DBL", Stored(Measure(kMDTTimestamp, fu::Cluster({fu::Num(kTDDBL), fu::Num(kTDDBL),
                                                                             fu::Num(kTDDBL), fu::Num(kTDDBL)})))},
        {"waveform whose dt is a U8", Stored(waveform(fu::Timestamp(), fu::Num(kTDU8)))},
        {"waveform whose t0 is digital data",
         Stored(waveform(Of(MDTForFlavor(kMDTDigitalData)->valueTD), fu::Num(kTDDBL)))},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        MgErr err = kMgErrNone;
        EXPECT_TRUE(ReadStoredTD(c.stored, &err).empty());
        EXPECT_EQ(err, kMgErrCorrupt);
    }
    EXPECT_FALSE(ReadStoredTD(Stored(waveform(fu::Timestamp(), fu::Num(kTDDBL)))).empty()) << "the sound one";
    // The variant record holding the timestamp of one I32 and 16 data bytes.
    const Bytes record = H("00000022 000a005400060004 0003 00000000000000010000000000000002 00000000");
    EXPECT_EQ(ReadVariant(record).err, kMgErrCorrupt);

    // Every flavour's own descriptor is sound, alone and in an array.
    for (int16 f = 1; f <= 18; ++f) {
        const MeasureDataType* m = MDTForFlavor(f);
        if (!m) continue;
        SCOPED_TRACE(f);
        EXPECT_EQ(TDValidate(m->valueTD, TDSize(m->valueTD)), kMgErrNone);
        if (m->arrayTD) {
            EXPECT_EQ(TDValidate(m->arrayTD, TDSize(m->arrayTD)), kMgErrNone);
        }
    }
}

// A repeat of count 0 has no element descriptor: what follows its count is
// its name (or nothing). Sizing, writing and the word-array form never take
// the name for an element.
TEST_F(FlatInputTest, EmptyRepeatHasNoElement) {
    const Bytes stored = H("000e 4064 0000 06737461747573 00");
    const Bytes td = ReadStoredTD(stored);
    ASSERT_FALSE(td.empty());
    EXPECT_EQ(FlatSize(fu::T(td), nullptr), 0);
    EXPECT_EQ(DataSize(fu::T(td)), 0);
    uInt8 out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(FlattenData(out, fu::T(td), nullptr), out) << "nothing written";
    UHandle types = fu::Handle(td);
    int32 handles = -1;
    EXPECT_EQ(LockFlatCount(types, 0, nullptr, &handles), 0);
    EXPECT_EQ(handles, 0);
    DSDisposeHandle(types);

    // The same through variant records: the repeat itself and an array of it.
    const struct {
        const char* what;
        Bytes record;
    } cases[] = {
        {"repeat", Cat({H("00000016"), stored, H("00000000")})},
        {"array of it", Cat({H("00000024 0018 0040 0001 ffffffff"), stored, H("00000003 00000000")})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Val v(fu::Num(kTDVariant));
        const Outcome o = Read(fu::T(v.td), c.record, v.data());
        ASSERT_EQ(o.err, kMgErrNone);
        EXPECT_EQ(o.consumed, int32(c.record.size()));
        const int32 n = FlatSize(fu::T(v.td), v.data());
        ASSERT_EQ(n, int32(c.record.size()));
        Bytes again(size_t(n), 0);
        FlattenData(again.data(), fu::T(v.td), v.data());
        EXPECT_EQ(again, c.record) << "written back as read";
    }

    // The word-array form leaves the name alone, even one whose third byte
    // reads as a view's code (0x3F).
    Bytes named = ReadStoredTD(H("000a 4064 0000 02 783f 00"));
    ASSERT_FALSE(named.empty());
    const Bytes before = named;
    BastardizeMutateTD(const_cast<TD*>(fu::T(named)), 1);
    BastardizeMutateTD(const_cast<TD*>(fu::T(named)), 0);
    EXPECT_EQ(named, before);

    // From outside, bytes after a descriptor's contents are refused: here
    // they would read as the empty repeat's element.
    MgErr err = kMgErrNone;
    EXPECT_TRUE(ReadStoredTD(H("000a 0064 0000 0004 0003"), &err).empty());
    EXPECT_EQ(err, kMgErrCorrupt);
}

// A variant's contents are read into a zero-filled block: a null path as the
// engine writes it reads back, and a fixed array, which has no room in that
// block, is refused with 74.
TEST_F(FlatInputTest, QxVariantUnflattenReadsIntoAZeroFilledBlock) {
    const Bytes nullPath = H("0000001c 0008 0032 ffffffff 50544830 00000000 00000000 00000000");
    Val v(fu::Num(kTDVariant));
    const Outcome o = Read(fu::T(v.td), nullPath, v.data());
    ASSERT_EQ(o.err, kMgErrNone);
    EXPECT_EQ(o.consumed, int32(nullPath.size()));
    const int32 n = FlatSize(fu::T(v.td), v.data());
    ASSERT_EQ(n, int32(nullPath.size()));
    Bytes again(size_t(n), 0);
    FlattenData(again.data(), fu::T(v.td), v.data());
    EXPECT_EQ(again, nullPath);

    const Bytes fixedArray = H("00000022 000e 0040 0001 80000002 0004 0003 00000002 00000001 00000002 00000000");
    EXPECT_EQ(ReadVariant(fixedArray).err, kMgErrCorrupt);

    // The same through the flat data and type words of compiled code.
    const QxVariant* held = reinterpret_cast<const QxVariant*>(fu::Ld(v.data()));
    ASSERT_NE(held, nullptr);
    LStrHandle flat = nullptr;
    UHandle words = nullptr;
    ASSERT_EQ(QxVariantToFlatYData(held, &flat, &words), kMgErrNone);
    QxVariant* copy = nullptr;
    EXPECT_EQ(QxVariantFromFlatData(flat, words, &copy), kMgErrNone);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(TDCode(copy->GetTD()), kTDPath);
    QxVariantRelease(&copy);
    DSDisposeHandle(reinterpret_cast<UHandle>(flat));
    DSDisposeHandle(words);

    const Bytes fixedTD = H("000e 0040 0001 80000002 0004 0003");
    words = DSNewHClr(4 + int32(fixedTD.size()));
    TDPutI32(*words, int32(fixedTD.size() / 2));
    for (size_t i = 0; i < fixedTD.size(); i += 2)
        TDPutU16(*words + 4 + i, uInt16(fixedTD[i] << 8 | fixedTD[i + 1]));
    flat = reinterpret_cast<LStrHandle>(fu::NewStr(std::string("\0\0\0\2\0\0\0\1\0\0\0\2", 12)));
    EXPECT_EQ(QxVariantFromFlatData(flat, words, &copy), kMgErrCorrupt);
    EXPECT_EQ(copy, nullptr);
    DSDisposeHandle(reinterpret_cast<UHandle>(flat));
    DSDisposeHandle(words);
}

// A raw handle image cut short: the handle the destination held is freed,
// not dropped, by both entry points.
TEST_F(FlatInputTest, UnflattenFromBufferFreesTheHandleOfAShortRawImage) {
    const Bytes td = ReadStoredTD(H("0006 0031 0000"));
    ASSERT_FALSE(td.empty());
    const Bytes data = H("5a");
    for (bool orFree : {false, true}) {
        SCOPED_TRACE(orFree);
        const int64 before = MemHandleBytes();
        for (int i = 0; i < 8; ++i) {
            Val v(td);
            ASSERT_EQ(InflateDefData(fu::T(td), v.data()), kMgErrNone);
            ASSERT_NE(fu::Ld(v.data()), nullptr);
            const int32 n = orFree ? UnflattenFromBufferOrFree(data.data(), 0, fu::T(td), v.data(), 1, 0)
                                   : UnflattenFromBuffer(data.data(), 0, fu::T(td), v.data(), 1, 0);
            EXPECT_EQ(n, 2);
        }
        EXPECT_EQ(MemHandleBytes(), before) << "no handle bytes left behind";
    }
}

// A fixed string of 0x7FFFFFFD bytes flattens to more than an int32 holds:
// the least size of an array of them is never a small or negative number, so
// 16M such elements in 4 input bytes are refused before anything is made.
TEST_F(FlatInputTest, FlatSizeOfAHugeFixedStringDoesNotOverflow) {
    const Bytes elt = ReadStoredTD(H("0008 0030 fffffffd"));
    ASSERT_FALSE(elt.empty());
    EXPECT_GT(FlatSize(fu::T(elt), nullptr), 0);
    const Bytes record = H("0000001e 0012 0040 0001 ffffffff 0008 0030 fffffffd 00ffffff 00000000");
    const int64 before = MemHandleBytes();
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(ReadVariant(record).err, kMgErrFlatDims);
    EXPECT_EQ(MemHandleBytes(), before) << "nothing kept";
}

// An array whose element defaults cannot be made (a bounded array of 1 GiB
// in each, with the allowance raised past it): the handle made for it and
// what its elements got are freed, not lost.
TEST_F(FlatInputTest, ReadArrayFreesTheHandleItCouldNotFill) {
    FlatSetReadAllowances(0x7FFFFFFF, kFlatEmptyEltAllowance);
    const Bytes td = ReadStoredTD(H("001e 0040 0001 ffffffff 0014 0050 0001 000e 0040 0001 08000000 0004 000a"));
    ASSERT_FALSE(td.empty());
    const Bytes data = H("00000001 00000000");
    const int64 before = MemHandleBytes();
    for (int i = 0; i < 4; ++i) {
        Val v(td);
        EXPECT_EQ(Read(fu::T(td), data, v.data()).err, kMgErrCorrupt);
    }
    EXPECT_EQ(MemHandleBytes(), before) << "nothing kept";
}

// A path whose descriptor carries a fixed limit flattens by its value: the
// size FlatSize answers is the size FlattenData writes.
TEST_F(FlatInputTest, FlatSizeOfALimitedPathFollowsItsValue) {
    const Bytes td = ReadStoredTD(H("000e 0064 0001 0008 0032 80000008"));
    ASSERT_FALSE(td.empty());
    const Bytes data = H("50544830 00000009 0001 0002 022e2e 0178");
    Val v(td);
    ASSERT_EQ(Read(fu::T(td), data, v.data()).err, kMgErrNone);
    const int32 n = FlatSize(fu::T(td), v.data());
    EXPECT_EQ(n, int32(data.size()));
    Bytes out(data.size() + 8, 0xEE);
    const uInt8* end = FlattenData(out.data(), fu::T(td), v.data());
    EXPECT_EQ(end - out.data(), n);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + int32(data.size())), data);
}

// Elements that store nothing (clusters of voids) cost no input: how many of
// them a reader takes is bounded by a parameter, across nested arrays too.
TEST_F(FlatInputTest, ReadArrayBoundsElementsThatStoreNothing) {
    const Bytes empties = H("0018 0040 0001 ffffffff 000e 0050 0002 0004 0000 0004 0000");
    const Bytes td = ReadStoredTD(empties);
    ASSERT_FALSE(td.empty());
    const struct {
        const char* what;
        const TD* td;
        Bytes data;
        MgErr err;
    } cases[] = {
        {"2^21 + 1 in 4 bytes", fu::T(td), H("00200001"), kMgErrFlatDims},
        {"1000 in 4 bytes", fu::T(td), H("000003e8"), kMgErrNone},
        {"in a variant record", BuiltinTD(kBTDVariant), Cat({H("00000024"), empties, H("00200001 00000000")}),
         kMgErrFlatDims},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Val v(Of(c.td));
        const Outcome o = Read(c.td, c.data, v.data());
        EXPECT_EQ(o.err, c.err);
        if (!c.err) {
            EXPECT_EQ(o.consumed, int32(c.data.size()));
        }
    }
    // Nested: 4 arrays of 2^19 each, every one within the bound, together past it.
    const Bytes outer = ReadStoredTD(H("0028 0040 0001 ffffffff 001e 0050 0001 0018 0040 0001 ffffffff "
                                       "000e 0050 0002 0004 0000 0004 0000"));
    ASSERT_FALSE(outer.empty());
    Bytes data = H("00000004");
    for (int i = 0; i < 4; ++i)
        data = Cat({data, H("00080000")});
    Val v(outer);
    EXPECT_EQ(Read(fu::T(outer), data, v.data()).err, kMgErrFlatDims);
}

// Memory the input's descriptors ask for beyond the input's own bytes
// (bounded and fixed capacities, element defaults, a variant's block) is
// bounded by a parameter; past it the reader refuses.
TEST_F(FlatInputTest, ReaderBoundsMemoryTheDescriptorsAskFor) {
    const struct {
        const char* what;
        Bytes record;
        MgErr err;
    } cases[] = {
        {"bounded string of 32 MiB", H("00000014 0008 0030 02000000 00000000 00000000"), kMgErrNoStringMemory},
        {"fixed string of 2 GB", H("00000014 0008 0030 fffffff0 00000000 00000000"), kMgErrCorrupt},
        {"4 bounded strings of 8 MiB",
         H("0000002e 0012 0040 0001 ffffffff 0008 0030 00800000 00000004 00000000 00000000 00000000 00000000 "
           "00000000"),
         kMgErrCorrupt},
        {"raw block of 2 GB", H("00000014 0008 0060 7ffffff0 00000000 00000000"), kMgErrCorrupt},
        {"clusters holding a bounded array of 8M I32",
         H("0000002e 001e 0040 0001 ffffffff 0014 0050 0001 000e 0040 0001 00800000 0004 0003 00000001 00000000 "
           "00000000"),
         kMgErrCorrupt},
        {"bounded string of 1 MiB", H("00000014 0008 0030 00100000 00000000 00000000"), kMgErrNone},
    };
    const int64 before = MemHandleBytes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ReadVariant(c.record).err, c.err);
    }
    EXPECT_EQ(MemHandleBytes(), before) << "nothing kept";

    // The bound is a parameter.
    FlatSetReadAllowances(512 * 1024, kFlatEmptyEltAllowance);
    EXPECT_EQ(ReadVariant(cases[5].record).err, kMgErrNoStringMemory);
}

} // namespace

namespace {

// A caller's allowance holds what successive reads take for the capacities
// their descriptors give: each read within it is taken and lowers it, the
// read past it is refused before anything is allocated (and said to be the
// allowance's refusal), leaving the allowance and the destination as they
// were; an input at fault is refused as before, not as the allowance's.
TEST_F(FlatInputTest, ACallersAllowanceHoldsSuccessiveReadsInAll) {
    const Bytes td = ReadStoredTD(H("0008 0030 80060000")); // fixed string of 384 KiB
    ASSERT_FALSE(td.empty());
    const Bytes empty = H("00000000");
    const int64 before = MemHandleBytes();
    int64 allowance = 1 << 20;
    std::vector<std::unique_ptr<Val>> taken;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        taken.push_back(std::make_unique<Val>(td));
        bool over = true;
        const int64 left = allowance;
        const int32 n =
            UnflattenFromBufferWithin(empty.data(), 0, fu::T(td), taken.back()->data(), 4, 0, &allowance, &over);
        if (i < 2) {
            EXPECT_EQ(n, 4);
            EXPECT_FALSE(over);
            EXPECT_LT(allowance, left - (384 << 10) + 64);
        } else {
            EXPECT_EQ(n, 5);
            EXPECT_TRUE(over);
            EXPECT_EQ(allowance, left);
            EXPECT_EQ(fu::Ld(taken.back()->data()), nullptr);
        }
    }
    // A count beyond the input: the input's fault.
    Val v(td);
    bool over = true;
    int64 plenty = 1 << 30;
    EXPECT_EQ(UnflattenFromBufferWithin(H("00000010").data(), 0, fu::T(td), v.data(), 4, 0, &plenty, &over), 5);
    EXPECT_FALSE(over);
    taken.clear();
    EXPECT_EQ(MemHandleBytes(), before) << "nothing kept";
}

} // namespace
