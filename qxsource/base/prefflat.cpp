// Flattening of standard typed values: owns the standard descriptors of
// int32, CPStr handles, paths, arrays of paths and the numeric types, and
// their big-endian flattened forms. Every count read from a buffer is
// checked against the bytes that are there before it is used.
//
// Calls the memory manager and the path manager. No state beyond constant
// tables; no locks.
#include "qxsource/base/prefflat.h"

#include <cstring>

#include "mgsource/memory/memory.h"

namespace {

// Converts typed values between their in-memory form and big-endian bytes, choosing the branch by
// the descriptor's code. FlatSize both measures and validates; FlattenData calls it first and then
// writes into a buffer that the caller must have made large enough. UnflattenFromBuffer goes the
// other way: it checks the counts against the bytes at hand and touches the destination variable
// only once the data has passed. CPStrBytes and PathArrayCount guard the in-memory side, giving -1
// for a count that does not fit its handle.
constexpr TypeDesc kInt32{3, nullptr};
constexpr TypeDesc kCPStr{kTDCodeCPStr, nullptr};
constexpr TypeDesc kCPStrText{kTDCodeCPStrText, nullptr};
constexpr TypeDesc kPath{kTDCodePath, nullptr};
constexpr TypeDesc kPathArray{kTDCodeArray, &kPath};

// The index equals the code, which lets StdTDNumeric look up directly; entry 0 only fills the gap
// and is never handed out.
constexpr TypeDesc kNumeric[31] = {
    {0, nullptr},  {1, nullptr},  {2, nullptr},  {3, nullptr},  {4, nullptr},  {5, nullptr},  {6, nullptr},
    {7, nullptr},  {8, nullptr},  {9, nullptr},  {10, nullptr}, {11, nullptr}, {12, nullptr}, {13, nullptr},
    {14, nullptr}, {15, nullptr}, {16, nullptr}, {17, nullptr}, {18, nullptr}, {19, nullptr}, {20, nullptr},
    {21, nullptr}, {22, nullptr}, {23, nullptr}, {24, nullptr}, {25, nullptr}, {26, nullptr}, {27, nullptr},
    {28, nullptr}, {29, nullptr}, {30, nullptr},
};

bool IsNumeric(const TypeDesc* td) {
    return td && td->code >= 1 && td->code <= 30;
}

// Component size and count of a numeric code (low four bits decide); 0 for
// the codes whose stored form needs a conversion this module does not make
// (extended values) or that are no numbers.
void NumericShape(int32 code, int32* size, int32* parts) {
    static constexpr int32 kSize[16] = {0, 1, 2, 4, 8, 1, 2, 4, 8, 4, 8, 0, 4, 8, 0, 0};
    // Code 3 gives 4 bytes in one part, and code 12 gives 4 bytes in two parts, 8 in all. Code 19
    // has the low bits 3 and so the shape of code 3, while 16 has 0 and is refused by the callers.
    const int32 low = code & 15;
    *size = kSize[low];
    *parts = (low == 12 || low == 13) ? 2 : 1;
}

// The bytes of a CPStr handle's strings: the list's short strings walked
// within the handle, or the text's count. -1 when they do not fit.
int32 CPStrBytes(CPStrHandle h, bool text, int32* count) {
    if (!h || !*h) return -1;
    const int32 size = AZGetHandleSize(reinterpret_cast<UHandle>(h));
    if (size < 4) return -1;
    const int32 cnt = (*h)->cnt;
    if (cnt < 0) return -1;
    *count = cnt;
    if (text) return cnt <= size - 4 ? cnt : -1;
    const uChar* p = (*h)->str;
    int32 at = 0;
    // The offset at points to the next length byte and is tested before that byte is read. Strings
    // of 2 and 1 characters move it from 0 to 3 to 5. Bytes left over in the handle are fine, such
    // as the closing zero the reader adds.
    for (int32 i = 0; i < cnt; ++i) {
        if (at >= size - 4) return -1;
        at += 1 + p[at];
        if (at > size - 4) return -1;
    }
    return at;
}

// A null array counts as empty; a count beyond the handle gives -1. A 12-byte handle holds at most
// (12 - 4) / 4 = 2 paths.
int32 PathArrayCount(PathArrayHandle h) {
    if (!h || !*h) return 0;
    const int32 size = DSGetHandleSize(reinterpret_cast<UHandle>(h));
    const int32 n = (*h)->count;
    if (size < 4 || n < 0 || n > (size - 4) / 4) return -1;
    return n;
}

} // namespace

const TypeDesc* StdTDInt32() {
    return &kInt32;
}
const TypeDesc* StdTDCPStrHandle() {
    return &kCPStr;
}
const TypeDesc* StdTDCPStrText() {
    return &kCPStrText;
}
const TypeDesc* StdTDPath() {
    return &kPath;
}
const TypeDesc* StdTDPathArray() {
    return &kPathArray;
}
const TypeDesc* StdTDNumeric(int32 code) {
    return code >= 1 && code <= 30 ? &kNumeric[code] : nullptr;
}

int32 FlatSize(const void* value, const TypeDesc* td) {
    if (!value || !td) return -1;
    if (IsNumeric(td)) {
        int32 size, parts;
        NumericShape(td->code, &size, &parts);
        return size ? size * parts : -1;
    }
    switch (td->code) {
    case kTDCodeCPStr:
    case kTDCodeCPStrText: {
        int32 count = 0;
        const int32 b = CPStrBytes(*static_cast<const CPStrHandle*>(value), td->code == kTDCodeCPStrText, &count);
        return b < 0 ? -1 : 8 + b;
    }
    case kTDCodePath: {
        const Path p = *static_cast<const Path*>(value);
        // A null path passes, as it has a flattened form of its own.
        if (p && !FIsAPathOrNotAPath(p)) return -1;
        return FFlattenPath(p, nullptr);
    }
    case kTDCodeArray: {
        if (td->elem != &kPath) return -1;
        const PathArrayHandle h = *static_cast<const PathArrayHandle*>(value);
        const int32 n = PathArrayCount(h);
        if (n < 0) return -1;
        int32 total = 4;
        for (int32 i = 0; i < n; ++i) {
            const int32 one = FlatSize(&(*h)->elt[i], &kPath);
            // Tested by subtraction so that the sum cannot overflow an int32.
            if (one < 0 || total > 0x7FFFFFFF - one) return -1;
            total += one;
        }
        return total;
    }
    default:
        return -1;
    }
}

uChar* FlattenData(const void* value, const TypeDesc* td, uChar* buf) {
    if (!buf || FlatSize(value, td) < 0) return nullptr;
    if (IsNumeric(td)) {
        int32 size, parts;
        NumericShape(td->code, &size, &parts);
        const uChar* src = static_cast<const uChar*>(value);
        // Reverses the bytes of each part, which supposes a little-endian host: 0x01020304 lies as
        // 04 03 02 01 and goes out as 01 02 03 04. Reversing part by part keeps the two halves of
        // a complex value in order.
        for (int32 part = 0; part < parts; ++part)
            for (int32 i = 0; i < size; ++i)
                *buf++ = src[part * size + size - 1 - i];
        return buf;
    }
    switch (td->code) {
    case kTDCodeCPStr:
    case kTDCodeCPStrText: {
        const CPStrHandle h = *static_cast<const CPStrHandle*>(value);
        int32 count = 0;
        const int32 b = CPStrBytes(h, td->code == kTDCodeCPStrText, &count);
        FlatPutInt32(buf, b);
        FlatPutInt32(buf + 4, count);
        std::memcpy(buf + 8, (*h)->str, size_t(b));
        return buf + 8 + b;
    }
    case kTDCodePath:
        return buf + FFlattenPath(*static_cast<const Path*>(value), buf);
    case kTDCodeArray: {
        const PathArrayHandle h = *static_cast<const PathArrayHandle*>(value);
        const int32 n = PathArrayCount(h);
        FlatPutInt32(buf, n);
        buf += 4;
        for (int32 i = 0; i < n; ++i)
            buf += FFlattenPath((*h)->elt[i], buf);
        return buf;
    }
    default:
        return nullptr;
    }
}

// A handle or path variable at dest must hold null or a live value, as the old one is resized or
// destroyed; an uninitialised one would be followed.
int32 UnflattenFromBuffer(const uChar* buf, int32 offset, const TypeDesc* td, void* dest, int32 size, int32 flags,
                          MgErr* err) {
    (void)flags;
    MgErr localErr = kMgErrNone;
    if (!err) err = &localErr;
    *err = kMgErrNone;
    if (!buf || !td || !dest || offset < 0 || size < offset) {
        *err = kMgErrArg;
        return 0;
    }
    const uChar* p = buf + offset;
    // The size counts from buf, not from the offset: size 40 at offset 16 leaves 24 bytes.
    const int32 avail = size - offset;
    auto fail = [&](MgErr e) {
        *err = e;
        return 0;
    };

    if (IsNumeric(td)) {
        int32 one, parts;
        NumericShape(td->code, &one, &parts);
        if (!one) return fail(kMgErrNotSupported);
        if (avail < one * parts) return fail(kMgErrCorrupt);
        uChar* out = static_cast<uChar*>(dest);
        for (int32 part = 0; part < parts; ++part)
            for (int32 i = 0; i < one; ++i)
                out[part * one + i] = p[part * one + one - 1 - i];
        return one * parts;
    }
    switch (td->code) {
    case kTDCodeCPStr:
    case kTDCodeCPStrText: {
        if (avail < 8) return fail(kMgErrCorrupt);
        const int32 b = FlatGetInt32(p), count = FlatGetInt32(p + 4);
        // Here avail - 8 is at least 0, and the bound it puts on b also keeps b + 5 further down
        // from overflowing.
        if (b < 0 || count < 0 || b > avail - 8) return fail(kMgErrCorrupt);
        const uChar* bytes = p + 8;
        if (td->code == kTDCodeCPStrText) {
            if (count > b) return fail(kMgErrCorrupt);
        } else {
            // The strings must fill the b bytes exactly.
            int32 at = 0;
            // With b = 5, lengths 2 and 1 move the offset through 3 to 5 and pass; with b = 6 they
            // stop short and are refused. Each string takes at least one byte, so a huge count
            // ends early.
            for (int32 i = 0; i < count; ++i) {
                if (at >= b) return fail(kMgErrCorrupt);
                at += 1 + bytes[at];
                if (at > b) return fail(kMgErrCorrupt);
            }
            if (at != b) return fail(kMgErrCorrupt);
        }
        // b bytes, the count before them and a closing zero after them.
        UHandle h = reinterpret_cast<UHandle>(*static_cast<CPStrHandle*>(dest));
        if (h) {
            // Comes after all checks on the data, so bad input leaves the old handle as it was.
            if (AZSetHandleSize(h, b + 5) != kMgErrNone) return fail(kMgErrMemFull);
        } else {
            h = AZNewHandle(b + 5);
            if (!h) return fail(kMgErrMemFull);
        }
        // Clearing all b + 5 bytes matters for a reused handle, whose last byte could otherwise
        // keep old content instead of the closing zero.
        std::memset(*h, 0, size_t(b + 5));
        std::memcpy(*h, &count, 4);
        std::memcpy(*h + 4, bytes, size_t(b));
        *static_cast<CPStrHandle*>(dest) = reinterpret_cast<CPStrHandle>(h);
        return 8 + b;
    }
    case kTDCodePath: {
        // Read into a fresh variable so that the old path lives on until the new one is complete.
        Path fresh = nullptr;
        MgErr e = kMgErrNone;
        const int32 used = FUnFlattenPathBounded(p, &fresh, avail, &e);
        if (used > avail || e != kMgErrNone) {
            FDestroyPath(&fresh);
            return fail(e == kMgErrMemFull ? kMgErrMemFull : kMgErrCorrupt);
        }
        Path* var = static_cast<Path*>(dest);
        FDestroyPath(var);
        *var = fresh;
        return used;
    }
    case kTDCodeArray: {
        if (td->elem != &kPath) return fail(kMgErrNotSupported);
        if (avail < 4) return fail(kMgErrCorrupt);
        const int32 n = FlatGetInt32(p);
        // Every flattened path takes at least its 12-byte null form.
        if (n < 0 || n > (avail - 4) / (kPathFlatHeader + 4)) return fail(kMgErrCorrupt);
        // Cleared, so that after an early stop the slots not reached are null when the cleanup
        // below walks all n.
        auto h = reinterpret_cast<PathArrayHandle>(DSNewHClr(4 + 4 * n));
        if (!h) return fail(kMgErrMemFull);
        int32 at = 4;
        MgErr e = kMgErrNone;
        for (int32 i = 0; i < n && e == kMgErrNone; ++i) {
            Path one = nullptr;
            // Offset and size both count from p, so avail is passed unchanged. Two null paths move
            // the offset from 4 to 16 to 28.
            const int32 used = UnflattenFromBuffer(p, at, &kPath, &one, avail, 0, &e);
            (*h)->elt[i] = one;
            at += used;
        }
        (*h)->count = n;
        if (e != kMgErrNone) {
            for (int32 i = 0; i < n; ++i)
                FDestroyPath(&(*h)->elt[i]);
            DSDisposeHandle(reinterpret_cast<UHandle>(h));
            return fail(e);
        }
        auto* var = static_cast<PathArrayHandle*>(dest);
        if (*var) {
            // Should the old count not fit its handle, PathArrayCount gives -1 and no element is
            // destroyed, only the array itself.
            for (int32 i = 0, m = PathArrayCount(*var); i < m; ++i)
                FDestroyPath(&(**var)->elt[i]);
            DSDisposeHandle(reinterpret_cast<UHandle>(*var));
        }
        *var = h;
        return at;
    }
    default:
        return fail(kMgErrNotSupported);
    }
}
