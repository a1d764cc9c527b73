// Byte order of remote-panel packets: which header and body fields of each
// opcode are 32-bit or 16-bit numbers, converted between the wire's
// big-endian order and the engine's own. No state, no lock.
//
// Every body field is checked against the body's real size before it is
// touched: the disk-image blocks are walked along lengths that come from the
// wire, so a lying length stops the walk instead of reaching past the body.
#include <algorithm>
#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "qxsource/hostproto/fpconn.h"

namespace {

// Fields are swapped in place, and the opcode picks which ones. FPStandardizeReceived checks the
// announced body size against the bytes read, then hands over to StandardizePacket, which converts
// the words common to all opcodes and then the opcode's own, through one Conv. Conv remembers a
// body field that does not fit, and that turns the result into kMgErrCorrupt. Reversal is its own
// inverse, so direction matters only where a value is also read: the opcode, the tail size and the
// block lengths.
uInt32 Rev32(uInt32 v) {
    return __builtin_bswap32(v);
}

struct Conv {
    FPPacketHeader* h;
    uChar* body;
    int32 len;
    bool bad = false;

    void W(int32 i) { h->w[i] = Rev32(h->w[i]); }
    // Swaps the first two bytes of the word and leaves the other two alone: 12 34 56 78 becomes 34
    // 12 56 78.
    void Half(int32 i) {
        uChar* p = reinterpret_cast<uChar*>(&h->w[i]);
        const uChar t = p[0];
        p[0] = p[1];
        p[1] = t;
    }
    // Body word i; false (and the packet marked bad) when it is not there.
    bool B(int32 i) {
        // The mark is sticky: after one missing field no later body word is touched.
        if (bad) return false;
        // The whole word must fit: word 76 ends at 76 * 4 + 4 = 308, so len must be at least 308.
        if (!body || i < 0 || int64(i) * 4 + 4 > int64(len)) {
            bad = true;
            return false;
        }
        uInt32 v;
        std::memcpy(&v, body + 4 * i, 4);
        v = Rev32(v);
        std::memcpy(body + 4 * i, &v, 4);
        return true;
    }
    // A null body draws a warning but leaves bad clear, so the packet still passes; a body that is
    // too short marks it bad.
    void DiskImage(int32 direction) {
        if (!body) {
            DWarnInternal("StandardizePacket: no disk image info");
            return;
        }
        static constexpr int32 kWords[] = {0, 1, 2, 3, 68, 69, 70, 72, 73, 74, 75, 76};
        for (int32 i : kWords)
            if (!B(i)) return;
        int64 off = 77 * 4;
        for (int32 block = 0; block < 6; block++) {
            if (off + 4 > len) {
                bad = true;
                return;
            }
            uInt32 raw;
            std::memcpy(&raw, body + off, 4);
            // The walk needs the length in native order. Going to the wire it still is; coming
            // from the wire it has to be reversed first.
            const int32 n = int32(direction == kFPToWire ? raw : Rev32(raw));
            // With len 320 and a block at offset 308, n may be at most 320 - 308 - 4 = 8. A zero
            // length is valid and moves on by 4 bytes.
            if (n < 0 || off + 4 + int64(n) > len) {
                bad = true;
                return;
            }
            raw = Rev32(raw);
            std::memcpy(body + off, &raw, 4);
            off += 4 + int64(n);
        }
    }
};

} // namespace

int32 FPWireTailSize(const FPPacketHeader& wireHeader) {
    return int32(Rev32(wireHeader.w[kFPWTail]));
}

MgErr FPStandardizeReceived(FPPacketHeader* wireHeader, uChar* body, int32 capacity) {
    if (!wireHeader) return kMgErrArg;
    const int32 tail = FPWireTailSize(*wireHeader);
    // A negative capacity counts as 0. A tail shorter than the capacity is fine: only tail bytes
    // are passed on as the body.
    if (tail < 0 || tail > std::max<int32>(capacity, 0) || (tail > 0 && !body)) {
        DPrintf("StandardizePacket: body of %ld bytes announced, %ld read", long(tail), long(capacity));
        return kMgErrCorrupt;
    }
    return StandardizePacket(wireHeader, tail > 0 ? body : nullptr, tail, kFPToNative);
}

MgErr StandardizePacket(FPPacketHeader* header, uChar* body, int32 bodyLen, int32 direction) {
    if (!header) return kMgErrArg;
    if (bodyLen < 0) bodyLen = 0;
    Conv c{header, body, bodyLen};
    // Both values are taken in native order here, before the loop below starts converting header
    // words.
    const int32 op = int32(direction == kFPToWire ? header->w[kFPWOpcode] : Rev32(header->w[kFPWOpcode]));
    const int32 tail = int32(direction == kFPToWire ? header->w[kFPWTail] : Rev32(header->w[kFPWTail]));
    for (int32 i : {0, 1, 2, 3, 4, 12})
        c.W(i);
    switch (op) {
    case 0:
        c.W(7), c.W(5), c.W(6);
        break;
    case 22:
    case 26:
    case 35:
    case 47:
    case 48:
    case 57:
    case 30:
        c.W(5), c.W(6);
        break;
    case 7:
    case 8:
    case 20:
    case 23:
    case 25:
        c.W(5), c.W(6), c.W(7);
        break;
    case 9:
    case 19:
    case 24:
    case 58:
        c.W(5);
        break;
    case 15:
        c.W(5);
        if (tail != 0) {
            if (!body)
                DWarnInternal("StandardizePacket: no err msg");
            else
                c.B(0);
        }
        break;
    case 27:
        c.W(5), c.W(6), c.W(7), c.W(8);
        break;
    case 34:
    case 41:
    case 60:
        c.W(6);
        break;
    case 42:
        c.W(6);
        c.DiskImage(direction);
        break;
    case 17:
    case 63:
        c.DiskImage(direction);
        break;
    case 59:
        c.W(6), c.W(5);
        c.DiskImage(direction);
        break;
    case 43:
    case 44:
        if (!body) {
            DWarnInternal("StandardizePacket: no button alert info");
            break;
        }
        c.B(1), c.B(2);
        if (op == 44) c.B(0);
        c.B(4);
        break;
    case 45:
        c.W(6), c.W(5), c.W(7);
        break;
    case 51:
        c.Half(5), c.W(11);
        c.W(6), c.W(7), c.W(8);
        break;
    case 52:
        c.W(6), c.W(7), c.W(8);
        break;
    case 53:
        c.W(7), c.W(6), c.W(10);
        break;
    case 55:
        c.W(6), c.W(7), c.Half(5), c.W(8), c.W(9);
        break;
    default:
        // Opcodes in range without a case, such as 1, quietly get the common words only. The
        // unrecognized ones get a warning, not an error.
        if (op == 32 || op == 36 || op < 0 || op > kFPMaxOpcode)
            DWarnInternal("StandardizePacket: unrecognized op-code.");
        break;
    }
    // By now the header words are converted, and so are the body fields before the one that
    // failed. After kMgErrCorrupt the buffers are therefore in mixed order and must not be
    // converted again.
    if (c.bad) {
        DPrintf("StandardizePacket: body of opcode %ld does not hold its fields (%ld bytes)", long(op), long(bodyLen));
        return kMgErrCorrupt;
    }
    return kMgErrNone;
}
