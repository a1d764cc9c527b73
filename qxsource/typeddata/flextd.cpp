// Flex type descriptions: entry sizes, stepping, header look-up and the
// soundness check of a description and of a whole packet (see
// qxdata/flextd.h). Used by the flex writer and reader of typed data and by
// the data-publishing client's container.
//
// Calls nothing but itself. No state, no locks.
//
// Invariants:
//  1. No routine reads a byte outside [entry, end) (or [packet, packet +
//     avail)); every length is compared with what is left before it is used.
//  2. Every step advances by at least 2 bytes, so every walk ends.
//  3. FlexTDCheck recurses once per element description and never deeper
//     than kFlexMaxDepth.
#include "qxdata/flextd.h"

#include <cstdint>

namespace {

bool OddAddress(const uChar* p) {
    return (reinterpret_cast<uintptr_t>(p) & 1) != 0;
}

// The int32 length at p when it lies before end and is in [least, limit).
bool LengthAt(const uChar* p, const uChar* end, int32 least, int32* len) {
    if (end - p < 4) return false;
    const int32 n = FlexGetI32(p);
    if (n < least || n >= kFlexLengthLimit || (n & 1)) return false;
    *len = n;
    return true;
}

} // namespace

int32 FlexTDEntrySize(const uChar* entry, const uChar* end) {
    if (!entry || !end || end - entry < 2 || OddAddress(entry)) return 0;
    const uInt16 code = FlexGetU16(entry);
    if ((code & kFlexIdMask) == kFlexIdMask) return 0;
    const int64 room = end - entry;
    int64 size = 2;
    switch (code & kFlexFlagMask) {
    case 0:
        if (code == kFlexArray) {
            int32 len;
            // The length counts itself and at least one 2-byte entry.
            if (room < 8 || !LengthAt(entry + 4, end, 6, &len)) return 0;
            size = 4 + int64(len);
        } else if (code == kFlexCluster) {
            if (room < 4) return 0;
            const int32 n = FlexGetU16(entry + 2);
            if (n == 0) return 0;
            size = 4;
            for (int32 i = 0; i < n; ++i) {
                int32 len;
                if (size > room || !LengthAt(entry + size, end, 6, &len)) return 0;
                size += len;
            }
        }
        break;
    case kFlexHeaderFlag: {
        int32 len;
        if (room < 6 || !LengthAt(entry + 2, end, 4, &len)) return 0;
        size = 2 + int64(len);
        break;
    }
    case kFlexMarkerFlag:
        break;
    default:
        return 0;
    }
    if (size > room) return 0;
    return int32(size);
}

const uChar* FlexTDNextEntry(const uChar* entry, const uChar* end, uInt16* nextCode) {
    const int32 size = FlexTDEntrySize(entry, end);
    if (nextCode) *nextCode = 0;
    if (size == 0) return nullptr;
    const uChar* next = entry + size;
    if (nextCode && end - next >= 2) *nextCode = FlexGetU16(next);
    return next;
}

const uChar* FlexTDNext(const uChar* packet, const uChar* end) {
    if (!packet || !end || end - packet < 6) return nullptr;
    const uChar* p = packet + 4;
    while (p && end - p >= 2 && FlexCodeIsFlagged(FlexGetU16(p)))
        p = FlexTDNextEntry(p, end, nullptr);
    return p && end - p >= 2 ? p : nullptr;
}

const uChar* FlexTDFindEntry(const uChar* first, const uChar* end, int32 id) {
    if (id < 0 || id > kFlexIdMask) return nullptr;
    const uInt16 want = FlexTDMakeCode(kFlexHeaderFlag, uInt16(id));
    const uChar* p = first;
    while (p && end && end - p >= 2) {
        const uInt16 code = FlexGetU16(p);
        if (!FlexCodeIsFlagged(code)) return nullptr;
        if (code == want) return FlexTDEntrySize(p, end) ? p : nullptr;
        p = FlexTDNextEntry(p, end, nullptr);
    }
    return nullptr;
}

const uChar* FlexTDFindPayload(const uChar* first, const uChar* end, int32 id) {
    const uChar* e = FlexTDFindEntry(first, end, id);
    return e ? e + 2 : nullptr;
}

MgErr FlexTDCheck(const uChar* desc, const uChar* end, int32 depth, const uChar** typeEntry, const uChar** after) {
    constexpr MgErr kBad = kMgErrCorrupt;
    if (depth < 0 || depth > kFlexMaxDepth) return kBad;
    const uChar* p = desc;
    for (;;) {
        const int32 size = FlexTDEntrySize(p, end);
        if (size == 0) return kBad;
        const uInt16 code = FlexGetU16(p);
        if (FlexCodeIsFlagged(code)) {
            p += size;
            continue;
        }
        // The description's own type entry: its element descriptions must
        // each fill their lengths exactly.
        auto element = [&](const uChar* at, int32 len) {
            const uChar* stop = at + len;
            const uChar* done = nullptr;
            return FlexTDCheck(at + 4, stop, depth + 1, nullptr, &done) == kMgErrNone && done == stop;
        };
        if (code == kFlexArray) {
            if (!element(p + 4, FlexGetI32(p + 4))) return kBad;
        } else if (code == kFlexCluster) {
            const uChar* q = p + 4;
            for (int32 i = 0, n = FlexGetU16(p + 2); i < n; ++i) {
                const int32 len = FlexGetI32(q);
                if (!element(q, len)) return kBad;
                q += len;
            }
        }
        if (typeEntry) *typeEntry = p;
        if (after) *after = p + size;
        return kMgErrNone;
    }
}

MgErr FlexCheckPacket(const uChar* packet, int32 avail, int32 depth, const uChar** typeEntry, const uChar** data) {
    if (!packet || avail < 6 || OddAddress(packet)) return kMgErrCorrupt;
    const int32 total = FlexGetI32(packet);
    if (total < 6 || total > avail || (total & 1)) return kMgErrCorrupt;
    return FlexTDCheck(packet + 4, packet + total, depth, typeEntry, data);
}
