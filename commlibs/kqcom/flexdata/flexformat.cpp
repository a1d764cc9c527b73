// The flex value block: data sizes and the validity test (commlibs/kqcom/flexdata/flexformat.h).
//
// Calls KQTrace for codes it does not know. No state, no locks.
//
// Invariants:
//  1. No byte outside [block, block + avail) is read; every count and length
//     read from the block is widened to 64 bits and compared with the bytes
//     left before it is used.
//  2. Every recursion (element description, tagged value, nested value) goes
//     one level deeper and stops past kFlexMaxDepth, so no walk recurses
//     without bound whatever the bytes say.
//  3. Every loop either advances through the block by at least 2 bytes per
//     turn or is bounded by a 16-bit count; the elements of an array of
//     variable-size elements stop at the first empty one (every following
//     element starts at the same byte and has the same type, so it is empty
//     too).
//  4. Under write length, a length field is stored only after everything it
//     counts has been measured (and rewritten), so the lengths come out right
//     from the innermost outwards.
//  5. The work of one walk is bounded by the bytes it was given: every data
//     measurement and every tag entry stepped over on the way to an element's
//     type is a step, and a walk of more than kQXFlexWalkAllowance steps plus
//     kQXFlexWalkStepsPerByte per byte is refused. An array walks its
//     elements' descriptions once per element, so without this a block could
//     buy the product of two of its counts (clusters of elements that take
//     no data, elements behind many tags) for the price of their sum.
//  6. A walk learns the layout of each type entry it measures data for once
//     (Walker::Layout): whether its data has a size fixed by the description
//     alone (scalars, clusters and dimensionless arrays of such), the type
//     entry of an array's element, and a cluster's members as runs of fixed
//     bytes between the members whose size needs their data. An array of
//     fixed-size elements is then measured in one step, and an element of a
//     cluster costs a step only where its data must be read, so a walk stays
//     within a small constant of steps per byte whatever the description
//     repeats; the budget of invariant 5 still bounds it.
#include "commlibs/kqcom/flexdata/flexformat.h"

#include <atomic>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "commlibs/kqcom/kqcore/kqbytevector.h"
#include "commlibs/kqcom/kqcore/kqservices.h"
#include "commlibs/kqcom/kqcore/kqstream.h"

namespace {

constexpr int64 kBad = -1;

// Every step every walk has taken (QXFlexWalkSteps).
std::atomic<int64> gWalkSteps{0};

// The innermost stop scope of the thread (QXFlexWalkStopScope).
thread_local const QXFlexWalkStopScope* tStopScope = nullptr;

int64 Even(int64 n) {
    return n + (n & 1);
}

int16 GetI16(const uChar* p) {
    return int16(FlexGetU16(p));
}

// The data size of a scalar code below 0x0700 (its size class).
int64 ClassSize(uInt16 code) {
    static constexpr int64 kSizes[7] = {0, 1, 2, 4, 8, 16, 32};
    return kSizes[code >> 8];
}

class Walker {
public:
    // writable: the same bytes as base, to store computed lengths in; null
    // to compare them instead. bytes: what the walk was given, which sets
    // its budget of steps (invariant 5).
    Walker(const uChar* base, uChar* writable, int64 bytes)
        : mBase(base), mWritable(writable),
          mBudget(kQXFlexWalkAllowance + kQXFlexWalkStepsPerByte * (bytes < 0 ? 0 : bytes)), mStop(tStopScope) {}
    ~Walker() { gWalkSteps.fetch_add(mSteps, std::memory_order_relaxed); }
    Walker(const Walker&) = delete;
    Walker& operator=(const Walker&) = delete;

    int64 Value(const uChar* p, const uChar* end, bool withData, int32 depth);
    int64 Desc(const uChar* p, const uChar* end, int32 depth, const uChar** type);
    int64 Data(const uChar* type, const uChar* data, const uChar* end, int32 depth);

private:
    int64 TypeEntry(const uChar* p, const uChar* end, int32 depth);
    int64 Element(const uChar* record, const uChar* end, int32 depth);
    struct Layout;
    // Data with the type's layout when the caller has it (a composite's
    // element or member), which saves looking it up for every element.
    int64 DataOf(const uChar* type, const Layout* known, const uChar* data, const uChar* end, int32 depth);
    int64 Array(const uChar* type, const Layout* l, const uChar* data, const uChar* end, int32 depth);
    int64 Cluster(const uChar* type, const Layout* l, const uChar* data, const uChar* end, int32 depth);
    int64 NestedType(const uChar* data, const uChar* end, int32 depth);

    // One piece of a cluster's data: a run of members whose sizes the
    // description fixes (type null), or one member that needs its data.
    struct Piece {
        int64 fixed;          // a run's bytes
        int64 cost;           // the steps it stands for (a member: its tags)
        const uChar* type;    // a member that needs its data, or null
        const Layout* layout; // and its layout
    };
    // What the walk has learnt of a type entry whose description has passed
    // Desc (invariant 6).
    struct Layout {
        int64 fixed = kBad;          // the data size when the description fixes it
        int64 cost = 0;              // then the steps a measurement stands for
        const uChar* elem = nullptr; // an array's element type entry
        int64 elemTags = 0;          // and the tag entries before it
        std::vector<Piece> pieces;   // a cluster's members, when not fixed
        bool planned = false;        // complete
    };
    // The layout of type, or null when no memory is left for it (the walk
    // then measures member by member).
    const Layout* LayoutOf(const uChar* type);
    void Plan(const uChar* type, Layout* out);

    // One step of the walk; false once the budget is spent.
    bool Step() { return Charge(1); }
    // Steps a layout stands for: a measurement from a layout costs what
    // measuring member by member would, so the budget refuses the same
    // blocks however cheaply they are measured.
    bool Charge(int64 n) {
        mSteps += n;
        if (mStop && mSteps >= mNextStopCheck) {
            mNextStopCheck = mSteps + kQXFlexWalkStopCheck;
            if (mStop->Stopped()) mStopped = true;
        }
        return mSteps <= mBudget && !mStopped;
    }
    // The type entry of a description that has passed Desc, or null when
    // the budget runs out on the way.
    const uChar* SkipTags(const uChar* p) {
        for (;;) {
            const uInt16 code = FlexGetU16(p);
            if ((code & kFlexFlagMask) != kFlexMarkerFlag && (code & kFlexFlagMask) != kFlexHeaderFlag) return p;
            if (!Step()) return nullptr;
            p += (code & kFlexFlagMask) == kFlexMarkerFlag ? 2 : 2 + FlexGetI32(p + 2);
        }
    }
    // The same without steps taken; *tags counts the entries stepped over.
    static const uChar* CountTags(const uChar* p, int64* tags) {
        *tags = 0;
        for (;;) {
            const uInt16 code = FlexGetU16(p);
            if ((code & kFlexFlagMask) != kFlexMarkerFlag && (code & kFlexFlagMask) != kFlexHeaderFlag) return p;
            ++*tags;
            p += (code & kFlexFlagMask) == kFlexMarkerFlag ? 2 : 2 + FlexGetI32(p + 2);
        }
    }

    // Compares the length field at field with computed, or stores it.
    bool Length(const uChar* field, int64 computed) {
        if (mWritable) {
            FlexPutI32(mWritable + (field - mBase), int32(computed));
            return true;
        }
        return FlexGetI32(field) == computed;
    }

    const uChar* mBase;
    uChar* mWritable;
    int64 mSteps = 0;
    const int64 mBudget;
    std::unordered_map<const uChar*, Layout> mLayouts;
    bool mNoLayouts = false; // memory ran out once: measure without them
    const QXFlexWalkStopScope* mStop;
    int64 mNextStopCheck = 0;
    bool mStopped = false;
};

const Walker::Layout* Walker::LayoutOf(const uChar* type) {
    if (mNoLayouts) return nullptr;
    try {
        auto found = mLayouts.find(type);
        if (found != mLayouts.end()) return found->second.planned ? &found->second : nullptr;
        Layout& l = mLayouts[type];
        Plan(type, &l);
        if (mNoLayouts) return nullptr;
        l.planned = true;
        return &l;
    } catch (const std::bad_alloc&) {
        mNoLayouts = true;
        return nullptr;
    }
}

// Plans the layout of a type entry (invariant 6), with the steps measuring
// it member by member would take: Data's own step, the tags stepped over to
// each member's type and each member's measurement. Members are planned
// first, so a description nested n deep is planned in n levels of calls,
// which Desc has bounded by kFlexMaxDepth; each type entry is planned once.
void Walker::Plan(const uChar* type, Layout* out) {
    const uInt16 code = FlexGetU16(type);
    if (QXFlexIsFixedSize(code)) {
        out->fixed = ClassSize(code);
        out->cost = 1;
        return;
    }
    if (code == kFlexArray) {
        out->elem = CountTags(type + 8, &out->elemTags);
        if (GetI16(type + 2) != 0) return; // its dimension sizes are data
        // No dimensions: one element, as Array measures it.
        const uInt16 ec = FlexGetU16(out->elem);
        if (QXFlexIsFixedSize(ec)) {
            const int64 s = ClassSize(ec);
            out->fixed = s == 1 ? 1 : Even(s);
            out->cost = 1 + out->elemTags;
            return;
        }
        const Layout* e = LayoutOf(out->elem);
        if (e && e->fixed >= 0) {
            out->fixed = Even(e->fixed);
            out->cost = 1 + out->elemTags + e->cost;
        }
        return;
    }
    if (code == kFlexCluster) {
        const int32 count = GetI16(type + 2);
        const uChar* record = type + 4;
        int64 run = 0, runCost = 0;
        bool inRun = false, fixed = true;
        for (int32 i = 0; i < count; ++i) {
            int64 tags = 0;
            const uChar* elem = CountTags(record + 4, &tags);
            const Layout* e = LayoutOf(elem);
            if (!e) return;
            if (e->fixed >= 0) {
                run += Even(e->fixed);
                runCost += tags + e->cost;
                inRun = true;
            } else {
                if (inRun) out->pieces.push_back({run, runCost, nullptr, nullptr});
                out->pieces.push_back({0, tags, elem, e});
                run = runCost = 0;
                inRun = false;
                fixed = false;
            }
            record += FlexGetI32(record);
        }
        if (fixed) {
            out->fixed = run;
            out->cost = 1 + runCost;
            out->pieces.clear();
        } else if (inRun) {
            out->pieces.push_back({run, runCost, nullptr, nullptr});
        }
        return;
    }
    if (code == kFlexVariant || code == kFlexNestedType || code == kFlexPath) return;
    const int32 hi = code >> 8;
    if (hi == 0x09 || hi == 0x0A || hi == 0x0B) return;
    KQTrace("Unrecognized Type FlexType [%lx]\n", static_cast<unsigned long>(code));
    out->fixed = 0;
    out->cost = 1;
}

int64 Walker::Value(const uChar* p, const uChar* end, bool withData, int32 depth) {
    if (depth > kFlexMaxDepth || end - p < 4) return kBad;
    const uChar* type = nullptr;
    const int64 desc = Desc(p + 4, end, depth, &type);
    if (desc < 0) return kBad;
    if (!withData) return 4 + desc;
    const int64 data = Data(type, p + 4 + desc, end, depth);
    if (data < 0) return kBad;
    const int64 total = 4 + desc + Even(data);
    if (total > end - p || !Length(p, total)) return kBad;
    return total;
}

int64 Walker::Desc(const uChar* p, const uChar* end, int32 depth, const uChar** type) {
    if (depth > kFlexMaxDepth) return kBad;
    const uChar* q = p;
    for (;;) {
        if (end - q < 2) return kBad;
        const uInt16 code = FlexGetU16(q);
        // Low bits all ones are no type and no id in any position.
        if ((code & kFlexIdMask) == kFlexIdMask) return kBad;
        switch (code & kFlexFlagMask) {
        case kFlexMarkerFlag:
            q += 2;
            break;
        case kFlexHeaderFlag: {
            const int64 n = Value(q + 2, end, true, depth + 1);
            if (n < 0) return kBad;
            q += 2 + n;
            break;
        }
        case 0: {
            const int64 t = TypeEntry(q, end, depth);
            if (t < 0) return kBad;
            if (type) *type = q;
            return q + t - p;
        }
        default:
            return kBad;
        }
    }
}

int64 Walker::TypeEntry(const uChar* p, const uChar* end, int32 depth) {
    const uInt16 code = FlexGetU16(p);
    if (code != kFlexArray && code != kFlexCluster) return 2;
    if (end - p < 4) return kBad;
    const int16 count = GetI16(p + 2);
    if (code == kFlexArray) {
        if (count < 0 || count > kQXFlexMaxDims) return kBad;
        const int64 n = Element(p + 4, end, depth);
        return n < 0 ? kBad : 4 + n;
    }
    if (count < 0) return kBad;
    int64 size = 4;
    for (int32 i = 0; i < count; ++i) {
        const int64 n = Element(p + size, end, depth);
        if (n < 0) return kBad;
        size += n;
    }
    return size;
}

int64 Walker::Element(const uChar* record, const uChar* end, int32 depth) {
    if (end - record < 4) return kBad;
    const uChar* bound = end;
    if (!mWritable) {
        const int64 stored = FlexGetI32(record);
        if (stored < 4 || stored > end - record) return kBad;
        bound = record + stored;
    }
    const int64 desc = Desc(record + 4, bound, depth + 1, nullptr);
    if (desc < 0 || !Length(record, 4 + desc)) return kBad;
    return 4 + desc;
}

int64 Walker::Data(const uChar* type, const uChar* data, const uChar* end, int32 depth) {
    return DataOf(type, nullptr, data, end, depth);
}

int64 Walker::DataOf(const uChar* type, const Layout* l, const uChar* data, const uChar* end, int32 depth) {
    if (depth > kFlexMaxDepth) return kBad;
    const int64 room = end - data;
    const uInt16 code = FlexGetU16(type);
    if (code == kFlexArray || code == kFlexCluster) {
        // A size the description fixes needs none of the data's bytes.
        if (!l) l = LayoutOf(type);
        if (l && l->fixed >= 0) return Charge(l->cost) && l->fixed <= room ? l->fixed : kBad;
    }
    if (!Step()) return kBad;
    if (QXFlexIsFixedSize(code)) {
        const int64 s = ClassSize(code);
        return s <= room ? s : kBad;
    }
    switch (code) {
    case kFlexArray:
        return Array(type, l, data, end, depth);
    case kFlexCluster:
        return Cluster(type, l, data, end, depth);
    case kFlexVariant:
        return Value(data, end, true, depth + 1);
    case kFlexNestedType:
        return NestedType(data, end, depth);
    case kFlexPath: {
        if (room < 4) return kBad;
        const int16 count = GetI16(data + 2);
        if (count < 0) return kBad;
        int64 off = 4;
        for (int32 i = 0; i < count; ++i) {
            if (off >= room) return kBad;
            off += 1 + int64(data[off]);
        }
        return off <= room ? off : kBad;
    }
    default:
        break;
    }
    int64 unit;
    switch (code >> 8) {
    case 0x09:
        unit = 1;
        break;
    case 0x0A:
        unit = 2;
        break;
    case 0x0B:
        unit = 4;
        break;
    default:
        KQTrace("Unrecognized Type FlexType [%lx]\n", static_cast<unsigned long>(code));
        return 0;
    }
    if (room < 4) return kBad;
    const int64 n = FlexGetI32(data);
    if (n < 0) return kBad;
    const int64 size = 4 + unit * n;
    return size <= room ? size : kBad;
}

int64 Walker::Array(const uChar* type, const Layout* l, const uChar* data, const uChar* end, int32 depth) {
    const int64 room = end - data;
    const int32 dims = GetI16(type + 2);
    int64 off = 4 * int64(dims);
    if (off > room) return kBad;
    int32 sizes[kQXFlexMaxDims];
    for (int32 i = 0; i < dims; ++i)
        sizes[i] = FlexGetI32(data + 4 * i);
    int64 count = 0;
    if (!QXFlexElementCount(sizes, dims, &count)) return kBad;
    const uChar* elem = l ? (Charge(l->elemTags) ? l->elem : nullptr) : SkipTags(type + 8);
    if (!elem) return kBad;
    const uInt16 code = FlexGetU16(elem);
    if (QXFlexIsFixedSize(code)) {
        const int64 s = ClassSize(code);
        const int64 bytes = count * (s == 1 ? 1 : Even(s));
        return bytes <= room - off ? off + bytes : kBad;
    }
    // Elements of a size the description fixes: all at once, for the steps
    // the loop below would take (one empty element ends it).
    const Layout* el = l ? LayoutOf(elem) : nullptr;
    if (el && el->fixed >= 0) {
        if (count == 0) return off;
        const int64 measured = el->fixed == 0 ? 1 : count;
        if (el->cost > 0 && measured > (mBudget - mSteps) / el->cost) {
            mSteps = mBudget + 1;
            return kBad;
        }
        if (!Charge(measured * el->cost)) return kBad;
        if (el->fixed == 0) return off;
        const int64 each = Even(el->fixed);
        return count <= (room - off) / each ? off + count * each : kBad;
    }
    for (int64 i = 0; i < count; ++i) {
        const int64 e = DataOf(elem, el, data + off, end, depth + 1);
        if (e < 0 || Even(e) > room - off) return kBad;
        if (e == 0) break;
        off += Even(e);
    }
    return off;
}

int64 Walker::Cluster(const uChar* type, const Layout* l, const uChar* data, const uChar* end, int32 depth) {
    const int64 room = end - data;
    if (l) {
        if (!l->pieces.empty() && depth + 1 > kFlexMaxDepth) return kBad;
        int64 off = 0;
        for (const Piece& piece : l->pieces) {
            if (!Charge(piece.cost)) return kBad;
            if (!piece.type) {
                if (piece.fixed > room - off) return kBad;
                off += piece.fixed;
                continue;
            }
            const int64 e = DataOf(piece.type, piece.layout, data + off, end, depth + 1);
            if (e < 0 || Even(e) > room - off) return kBad;
            off += Even(e);
        }
        return off;
    }
    const int32 count = GetI16(type + 2);
    const uChar* record = type + 4;
    int64 off = 0;
    for (int32 i = 0; i < count; ++i) {
        const uChar* elem = SkipTags(record + 4);
        if (!elem) return kBad;
        const int64 e = Data(elem, data + off, end, depth + 1);
        if (e < 0 || Even(e) > room - off) return kBad;
        off += Even(e);
        record += FlexGetI32(record);
    }
    return off;
}

int64 Walker::NestedType(const uChar* data, const uChar* end, int32 depth) {
    if (end - data < 4) return kBad;
    const uChar* bound = end;
    if (!mWritable) {
        const int64 stored = FlexGetI32(data);
        if (stored < 4 || stored > end - data) return kBad;
        bound = data + stored;
    }
    const int64 desc = Desc(data + 4, bound, depth + 1, nullptr);
    if (desc < 0 || !Length(data, 4 + desc)) return kBad;
    return 4 + desc;
}

int32 Check(const uChar* block, uChar* writable, int32 avail, uInt32 options) {
    if (!block || avail < 4) return -1;
    Walker walker(block, writable, avail);
    const int64 total = walker.Value(block, block + avail, (options & kQXFlexWithData) != 0, 0);
    if (total < 0) return -1;
    if ((options & kQXFlexStrict) && total != avail) return -1;
    return int32(total);
}

} // namespace

bool QXFlexElementCount(const int32* dims, int32 ndims, int64* count) {
    *count = 0;
    if (ndims < 0 || ndims > kQXFlexMaxDims || (ndims > 0 && !dims)) return false;
    int64 n = 1;
    for (int32 i = 0; i < ndims; ++i)
        if (dims[i] <= 0) n = 0;
    for (int32 i = 0; i < ndims && n > 0; ++i) {
        n *= dims[i];
        if (n > kQXFlexMaxElements) return false;
    }
    *count = n;
    return true;
}

int64 QXFlexArrayBytes(uInt16 code, int64 count) {
    const int64 s = QXFlexIsFixedSize(code) ? ClassSize(code) : 0;
    return count * (s == 1 ? 1 : Even(s));
}

int32 QXFlexFixedSize(uInt16 code) {
    if (QXFlexIsFixedSize(code)) return int32(ClassSize(code));
    if (code == kFlexArray || code == kFlexCluster || code == kFlexPath) {
        KQTrace("Why are you asking for size of cluster, array or path?\n");
        return 0;
    }
    if (code == kFlexVariant) return 8;
    if (code == kFlexNestedType) return 6;
    const int32 hi = code >> 8;
    if (hi == 0x09 || hi == 0x0A || hi == 0x0B) return 4;
    KQTrace("Unrecognized Type FlexType [%lx]\n", static_cast<unsigned long>(code));
    return 0;
}

int64 QXFlexWalkSteps() {
    return gWalkSteps.load(std::memory_order_relaxed);
}

QXFlexWalkStopScope::QXFlexWalkStopScope(const std::atomic<uInt32>* counter, uInt32 expected)
    : mCounter(counter), mExpected(expected), mOuter(tStopScope) {
    tStopScope = this;
}

QXFlexWalkStopScope::~QXFlexWalkStopScope() {
    tStopScope = mOuter;
}

const QXFlexWalkStopScope* QXFlexWalkStopScope::Current() {
    return tStopScope;
}

int32 QXFlexValidate(const uChar* block, int32 avail, uInt32 options) {
    if (options & kQXFlexWriteLength) return -1;
    return Check(block, nullptr, avail, options);
}

int32 QXFlexCommitLengths(uChar* block, int32 avail, uInt32 options) {
    return Check(block, block, avail, options | kQXFlexWriteLength);
}

int32 QXFlexDescriptionSize(const uChar* desc, const uChar* end, const uChar** typeEntry) {
    if (!desc || !end || end < desc) return -1;
    Walker walker(desc, nullptr, end - desc);
    return int32(walker.Desc(desc, end, 0, typeEntry));
}

int64 QXFlexDataSize(const uChar* typeEntry, const uChar* descEnd, const uChar* data, const uChar* dataEnd) {
    if (!typeEntry || !descEnd || !data || !dataEnd || dataEnd < data) return -1;
    const uChar* type = nullptr;
    const int64 given = (descEnd > typeEntry ? descEnd - typeEntry : 0) + (dataEnd - data);
    Walker walker(typeEntry, nullptr, given);
    // The type entry is checked before its data is walked.
    if (walker.Desc(typeEntry, descEnd, 0, &type) < 0 || type != typeEntry) return -1;
    return walker.Data(typeEntry, data, dataEnd, 0);
}

int32 QXFlexDefaultDataSize(uInt16 code) {
    if (QXFlexIsFixedSize(code)) return QXFlexFixedSize(code);
    switch (code) {
    case kFlexString:
    case kFlexByteString:
    case kFlexStringKind:
    case kFlexWString:
        return 4;
    case kFlexVariant:
        return 8;
    case kFlexNestedType:
        return 6;
    default:
        return -1;
    }
}

void QXFlexPutDefaultData(uInt16 code, uChar* data) {
    if (code == kFlexVariant) {
        FlexPutI32(data, 8); // total: 4 + the code + 2 bytes of 0
        FlexPutU16(data + 4, kFlexI16);
    } else if (code == kFlexNestedType) {
        FlexPutI32(data, 6); // n: 4 + the code
        FlexPutU16(data + 4, kFlexI16);
    }
}

KQResult QXFlexSetEmptyBlock(KQByteVector* out) {
    const KQResult r = out->SetSize(10);
    if (KQFailed(r)) return r;
    uChar* b = out->Data();
    FlexPutI32(b, 10);
    FlexPutU16(b + 4, kFlexEmpty);
    FlexPutI32(b + 6, 0);
    return kS_OK;
}

KQResult QXFlexReadBlock(ISequentialStream* in, int32 cap, KQByteVector* out) {
    out->Free();
    uChar head[4];
    uInt32 got = 0;
    KQResult r = in->Read(head, 4, &got);
    if (KQFailed(r)) return r;
    if (got != 4) return kE_FAIL;
    const int32 total = FlexGetI32(head);
    // The smallest value is a total and one type code.
    if (total < 6 || (total & 1) || total > cap) return kE_FAIL;
    r = out->SetSize(total);
    if (KQFailed(r)) return r;
    std::memcpy(out->Data(), head, 4);
    const uInt32 rest = uInt32(total - 4);
    got = 0;
    r = in->Read(out->Data() + 4, rest, &got);
    if (KQSucceeded(r) && got != rest) r = kE_FAIL;
    if (KQSucceeded(r) && QXFlexValidate(out->Data(), total, kQXFlexStrict | kQXFlexWithData) != total) r = kE_FAIL;
    if (KQFailed(r)) {
        out->Free();
        return r;
    }
    return kS_OK;
}

KQResult QXFlexWriteBlock(ISequentialStream* out, const uChar* block) {
    const int32 total = FlexGetI32(block);
    if (total < 6) return kE_FAIL;
    return out->Write(block, uInt32(total), nullptr);
}
