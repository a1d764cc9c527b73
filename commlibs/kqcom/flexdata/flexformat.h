// The flex value block: sizes of its type codes and data, and the validity
// test every block from a file, a stream or a peer passes before anything
// walks it.
//
// A block is {int32 total length counting itself, a type description, the
// data padded to even}, little-endian throughout; the entry layout and the
// codes are those of qxdata/flextd.h, whose byte accessors, limits and
// nesting bound (kFlexMaxDepth) this code shares with the typed-data reader.
//
//     std::vector<uChar> bytes = ...;                     // from a peer
//     int32 total = QXFlexValidate(bytes.data(), int32(bytes.size()),
//                                  kQXFlexStrict | kQXFlexWithData);
//     if (total < 0) return kE_FAIL;                     // refused, untouched
//
// All sizes read from a block are computed in 64 bits and compared with the
// bytes left before they are used; nesting of element descriptions, tagged
// values and nested values is bounded by kFlexMaxDepth, and the work of a
// walk by the bytes it was given (kQXFlexWalkAllowance); nothing asserts on
// the bytes. No state; safe from any thread for blocks nobody edits.
#pragma once

#include <atomic>

#include "kqcom/kqcom.h"
#include "qxdata/flextd.h"
#include "qxtypes.h"

// Options of the validity test.
enum : uInt32 {
    kQXFlexStrict = 0x1,      // no byte may follow the value
    kQXFlexWithData = 0x2,    // the data follows the description in the block
    kQXFlexWriteLength = 0x4, // store the computed lengths instead of comparing
};

// The work one walk of a block may do: kQXFlexWalkAllowance steps plus
// kQXFlexWalkStepsPerByte for every byte it was given, a step being one data
// measurement or one tag entry stepped over to reach an element's type. A
// walk past it answers invalid. Values built by the client take a few steps
// per byte at most (one per nesting level for every two bytes of data);
// what goes beyond is a block that repeats work it paid for once, like an
// array of clusters whose elements take no data.
constexpr int64 kQXFlexWalkAllowance = 1 << 20;
constexpr int64 kQXFlexWalkStepsPerByte = 32;

// The steps every walk of this process has taken so far, read for tests and
// measurements of how often a value is walked.
int64 QXFlexWalkSteps();

// A walk that someone may give up: while a QXFlexWalkStopScope lives on a
// thread, every walk on that thread looks at the scope's counter every
// kQXFlexWalkStopCheck steps and answers invalid once it differs from the
// value the scope expects (the owner of the value has abandoned it, say a
// connection that closed while its large value was checked). Scopes nest;
// the innermost counts.
constexpr int64 kQXFlexWalkStopCheck = 1 << 14;
class QXFlexWalkStopScope {
public:
    QXFlexWalkStopScope(const std::atomic<uInt32>* counter, uInt32 expected);
    ~QXFlexWalkStopScope();
    QXFlexWalkStopScope(const QXFlexWalkStopScope&) = delete;
    QXFlexWalkStopScope& operator=(const QXFlexWalkStopScope&) = delete;
    // Whether the counter has moved on (the walk is to stop).
    bool Stopped() const { return mCounter && mCounter->load(std::memory_order_acquire) != mExpected; }
    // The innermost scope of the calling thread, or null.
    static const QXFlexWalkStopScope* Current();

private:
    const std::atomic<uInt32>* mCounter;
    uInt32 mExpected;
    const QXFlexWalkStopScope* mOuter;
};

// Dimensions of an array value and the most elements it may hold.
constexpr int32 kQXFlexMaxDims = 16;
constexpr int64 kQXFlexMaxElements = 0x0FFFFFFF;

// The element count of dimension sizes given by a caller (array setters and
// readers): 0 when any size is 0 or less, 1 without dimensions; false when
// the product exceeds kQXFlexMaxElements or ndims is outside 0..16. The
// product is formed in 64 bits.
bool QXFlexElementCount(const int32* dims, int32 ndims, int64* count);
// The bytes count elements of a scalar code take in an array: 1-byte
// elements packed, larger ones rounded up to even. Never above 2^33.
int64 QXFlexArrayBytes(uInt16 code, int64 count);

// The size class of a code: the data size of a scalar code below 0x0700, the
// header size of a variable-size code (4 for the 0x09xx, 0x0Axx and 0x0Bxx
// kinds, 8 for a nested value, 6 for a nested type), and 0 for an array, a
// cluster, a path (each traced: their size needs the data) or an
// unrecognised code (traced).
int32 QXFlexFixedSize(uInt16 code);
// Whether a code's data size never depends on its data (codes below 0x0700).
constexpr bool QXFlexIsFixedSize(uInt16 code) {
    return code < 0x0700;
}

// The validity test of the value at block, of which avail bytes may be read:
// its description (array dimensions 0..16, no invalid code, every length
// inside the bytes, every tagged value itself valid with its data), with
// kQXFlexWithData its data, its stored total length against the computed one,
// and under kQXFlexStrict nothing after it. Without kQXFlexWithData the data
// is not measured and the stored total is not compared. Answers the value's
// computed total length (without data: 4 + its description), or -1 when the
// block is invalid. kQXFlexWriteLength is refused here (-1): see
// QXFlexCommitLengths.
int32 QXFlexValidate(const uChar* block, int32 avail, uInt32 options);
// The same test with kQXFlexWriteLength: every total-length field and element
// description length in the block is replaced by the computed one, from the
// outside in. On -1 the block may hold some rewritten lengths of its valid
// leading parts; the caller treats it as broken.
int32 QXFlexCommitLengths(uChar* block, int32 avail, uInt32 options);

// The size of the type description at desc (tagged and marker entries up to
// and including its type entry), checked as the validity test checks a
// nested element description; -1 when it is invalid or runs past end.
// *typeEntry (optional) receives its type entry.
int32 QXFlexDescriptionSize(const uChar* desc, const uChar* end, const uChar** typeEntry);
// The data size (not rounded) of the value whose type entry is typeEntry
// (its description ending by descEnd) and whose data starts at data, reading
// no byte at or after dataEnd; -1 when the data does not fit or is invalid.
int64 QXFlexDataSize(const uChar* typeEntry, const uChar* descEnd, const uChar* data, const uChar* dataEnd);

// The default data of a code as SetType makes it, which a cluster built
// from that code's part holds too: zeros of the code's size, the string
// kinds with count 0, a nested value holding the 16-bit integer 0 (8 bytes),
// a nested type holding the code of that integer (6 bytes). Its size, or -1
// for a code SetType does not take.
int32 QXFlexDefaultDataSize(uInt16 code);
// Writes that data at data, whose QXFlexDefaultDataSize(code) bytes the
// caller has zeroed.
void QXFlexPutDefaultData(uInt16 code, uChar* data);

class KQByteVector;
struct ISequentialStream;

// The empty value (code 0x0305, data 0): what a container holds after a
// failed load. E_OUTOFMEMORY leaves out as it was.
KQResult QXFlexSetEmptyBlock(KQByteVector* out);
// Reads one block from in: exactly 4 bytes of total length, then the rest in
// one read that must deliver all of it. A length below 6 or odd, or above
// cap, fails with E_FAIL before anything is allocated; the block read must
// pass the strict validity test with its data (E_FAIL otherwise). A short
// read is E_FAIL, a stream failure is answered as it is. On success out holds
// exactly the block; on failure out is empty.
KQResult QXFlexReadBlock(ISequentialStream* in, int32 cap, KQByteVector* out);
// Writes the block (its stored total length of bytes) in one stream write and
// answers that write's result.
KQResult QXFlexWriteBlock(ISequentialStream* out, const uChar* block);
