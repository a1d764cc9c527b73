// The TCP VI Server's message table, header conversion, packet writer and
// payload reader. See tcpmsg.h.

#include "qxsource/conn/tcpmsg.h"

#include <cstring>

#include "mgsource/debug/dbgtools.h"
#include "mgsource/files/pathmgr.h"
#include "qxapi/memory.h"
#include "qxdata/objmgr.h"
#include "qxsource/typeddata/flatten.h"
#include "qxsource/typeddata/tdstandard.h"
#include "qxsource/typeddata/tdvalidate.h"

// Converts TCP VI Server messages between host values and big-endian bytes. A message is built by
// running the same calls twice: the first pass only adds up sizes, AllocBuffer turns the sum into
// a buffer and rewinds, the second pass fills it, and ReleasePacket hands it over only when both
// agree. The reader walks one payload by a single offset, checks the room before it touches bytes,
// and keeps its first error. The table is indexed by message code, so its rows must stay in the
// order of the code enum.
const TSMessageInfo TSMessageTable[kTSMessageCount] = {
    {"kTSClientSaysHeaveno", 10, 0x08},
    {"kTSAppAttrVectorSend", 11, 0x1A},
    {"kTSVIAttrVectorSend", 12, 0x1E},
    {"kTSGetVIRefSend", 13, 0x18},
    {"kTSCallSend", 14, 0x18},
    {"kTSAppDoMethodSend", 15, 0x18},
    {"kTSVIDoMethodSend", 16, 0x1C},
    {"kTSReleaseRef", -1, 0x08},
    {"kTSClientBye", 17, 0x08},
    {"kTSResetDownSend", 19, 0x08},
    {"kTSServerSaysHeaveno", -1, 0x01},
    {"kTSAppAttrVectorReturn", -1, 0x13},
    {"kTSVIAttrVectorReturn", -1, 0x17},
    {"kTSGetVIRefReturn", -1, 0x11},
    {"kTSCallReturn", -1, 0x11},
    {"kTSAppDoMethodReturn", -1, 0x11},
    {"kTSVIDoMethodReturn", -1, 0x15},
    {"kTSServerBye", -1, 0x00},
    {"kTSErrorStopSend", -1, 0x00},
    {"kTSResetDownReturn", -1, 0x01},
    {"kTSGetObjRefSend", 21, 0x18},
    {"kTSGetObjRefReturn", -1, 0x11},
    {"kTSObjAttrVectorSend", 23, 0x1A},
    {"kTSObjAttrVectorReturn", -1, 0x13},
    {"kTSObjDoMethodSend", 25, 0x18},
    {"kTSObjDoMethodReturn", -1, 0x11},
    {"kTSCreateNewVISend", 27, 0x18},
    {"kTSCreateNewVIReturn", -1, 0x11},
    {"kTSCreateNewVIObjSend", 29, 0x18},
    {"kTSCreateNewVIObjReturn", -1, 0x11},
    {"kTSTypeCastObjSend", 31, 0x18},
    {"kTSTypeCastObjReturn", -1, 0x11},
    {"kTSPingSend", 33, 0x08},
    {"kTSPingReturn", -1, 0x01},
    {"kTSReleaseObjRef", -1, 0x08},
    {"kTSUnrecognizedMsgReturn", -1, 0x01},
    {"kTSObjAttrVectorSendForPlugInObject", 37, 0x1A},
    {"kTSObjAttrVectorReturnForPlugInObject", -1, 0x13},
    {"kTSObjDoMethodSendForPlugInObject", 39, 0x18},
    {"kTSObjDoMethodReturnForPlugInObject", -1, 0x11},
};

const char* TSMessageName(int32 code) {
    return code >= 0 && code < kTSMessageCount ? TSMessageTable[code].name : "unknown";
}

// Replies follow no single formula, so they come from the table: kTSCallSend (4) gives 14,
// kTSClientBye (8) gives 17 and kTSPingSend (32) gives 33.
int32 TSReplyCode(int32 code) {
    return code >= 0 && code < kTSMessageCount ? TSMessageTable[code].reply : -1;
}

namespace {

// Assembles the value byte by byte, so neither host order nor alignment matters: 00 00 01 02 gives
// 258. The casts come before the shifts because a promoted int could overflow at << 24.
uInt32 GetBE(const uChar* p) {
    return uInt32(p[0]) << 24 | uInt32(p[1]) << 16 | uInt32(p[2]) << 8 | p[3];
}

void PutBE(uChar* p, uInt32 v) {
    p[0] = uChar(v >> 24);
    p[1] = uChar(v >> 16);
    p[2] = uChar(v >> 8);
    p[3] = uChar(v);
}

} // namespace

TSMsgHeader TSHeaderFromWire(const uChar* b) {
    return {int32(GetBE(b)), int32(GetBE(b + 4)), int32(GetBE(b + 8)), int32(GetBE(b + 12))};
}

void TSHeaderToWire(const TSMsgHeader& h, uChar* b) {
    PutBE(b, uInt32(h.error));
    PutBE(b + 4, uInt32(h.code));
    PutBE(b + 8, uInt32(h.uniqueID));
    PutBE(b + 12, uInt32(h.length));
}

// ---- Writer ---------------------------------------------------------------------

TCPServerPacket::~TCPServerPacket() {
    if (mBuffer) DSDisposePtr(mBuffer);
}

// A null answer has two meanings: the sizing pass, or a failure. Callers therefore test mFailed
// after the call, not the pointer.
uChar* TCPServerPacket::Room(int32 n) {
    // Subtracting from the limit keeps the test free of overflow for a huge n. It also holds in
    // the sizing pass, so an oversized message fails before anything is allocated.
    if (n < 0 || mOffset > kTSMaxPacket - n) {
        Fail();
        return nullptr;
    }
    if (!mAllocated) return nullptr;
    if (mOffset + n > mSize) {
        Fail();
        return nullptr;
    }
    return mBuffer + mOffset;
}

// The offset moves in both passes, but bytes are copied only in the writing pass. Once the packet
// has failed nothing more is added, so a build body may ignore the results of its single Put
// calls.
int32 TCPServerPacket::PutBytes(const void* bytes, int32 n) {
    if (mFailed) return -1;
    uChar* at = Room(n);
    if (mFailed) return -1;
    if (at && n) std::memcpy(at, bytes, size_t(n));
    mOffset += n;
    return n;
}

int32 TCPServerPacket::PutLong(int32 v) {
    uChar b[4];
    PutBE(b, uInt32(v));
    return PutBytes(b, 4);
}

int32 TCPServerPacket::PutWord(int16 v) {
    const uChar b[2] = {uChar(uInt16(v) >> 8), uChar(v)};
    return PutBytes(b, 2);
}

int32 TCPServerPacket::PutTwoWords(const int16 v[2]) {
    // The declarators run left to right, which fixes the order on the wire. A failure in the first
    // also fails the second, since mFailed is sticky.
    const int32 a = PutWord(v[0]), b = PutWord(v[1]);
    return a < 0 || b < 0 ? -1 : a + b;
}

int32 TCPServerPacket::PutTwoLongs(const int32 v[2]) {
    const int32 a = PutLong(v[0]), b = PutLong(v[1]);
    return a < 0 || b < 0 ? -1 : a + b;
}

int32 TCPServerPacket::PutPStr(ConstPStr s) {
    static const uChar kEmpty[1] = {0};
    if (!s) s = kEmpty;
    return PutBytes(s, 1 + s[0]);
}

// A null or empty handle goes out as a bare count of 0, four bytes in all. ReadLStrHandle answers
// null for that, so the two cases look the same to the receiver.
int32 TCPServerPacket::PutLStrHandle(LStrHandle h) {
    const int32 n = h && *h ? (*h)->cnt : 0;
    if (n < 0) {
        Fail();
        return -1;
    }
    const int32 a = PutLong(n);
    const int32 b = PutBytes(n ? (*h)->str : nullptr, n);
    return a < 0 || b < 0 ? -1 : a + b;
}

int32 TCPServerPacket::PutPath(Path path) {
    if (mFailed) return -1;
    const int32 n = FFlattenPath(path, nullptr);
    uChar* at = Room(n);
    if (mFailed) return -1;
    if (at) {
        // The path is measured again by being written; a different count would shift whatever
        // follows it, so the packet fails.
        const int32 written = FFlattenPath(path, at);
        if (written != n) {
            DPrintf("TCPServerPacket::PutPath: FlattenData (%ld) != FlatSize (%ld)", long(written), long(n));
            Fail();
            return -1;
        }
    }
    mOffset += n;
    return n;
}

// Evenness is counted from the packet's start. The 16-byte header is even, so the reader, which
// counts from the payload's start, finds the pad in the same place.
int32 TCPServerPacket::Align2() {
    if (!(mOffset & 1)) return 0;
    const uChar zero = 0;
    return PutBytes(&zero, 1);
}

int32 TCPServerPacket::PutTD(const TD* td) {
    if (mFailed) return -1;
    if (!td) {
        Fail();
        return -1;
    }
    const int32 n = TDSize(td);
    uChar* at = Room(n);
    if (mFailed) return -1;
    if (at) {
        // Copies first and converts the copy, so the caller's descriptor keeps its native form.
        std::memcpy(at, TDBytes(td), size_t(n));
        if (TDStandardize(TDAt(at), 1) != kMgErrNone) {
            Fail();
            return -1;
        }
    }
    mOffset += n;
    return n;
}

int32 TCPServerPacket::PutData(const void* data, const TD* td) {
    if (mFailed) return -1;
    if (!td || !data) {
        Fail();
        return -1;
    }
    // FlatSize runs in both passes, so a value that changed size in between shows up as a total
    // that differs from the buffer's size.
    const int32 n = FlatSize(td, data);
    if (n < 0) {
        Fail();
        return -1;
    }
    uChar* at = Room(n);
    if (mFailed) return -1;
    if (at) {
        const uInt8* end = FlattenData(at, td, data);
        const int32 written = end ? int32(end - at) : -1;
        if (written != n) {
            // A value that grew between the passes has written past its
            // room only if the flattener itself ignored FlatSize; refuse.
            DPrintf("TCPServerPacket::PutData: FlattenData (%ld) != FlatSize (%ld)", long(written), long(n));
            Fail();
            return -1;
        }
    }
    mOffset += n;
    return n;
}

// Ends the sizing pass: the offset reached becomes the size, and the offset returns to 0 for the
// writing pass. An empty sizing pass is refused with the out-of-memory code too. mFailed is not
// cleared here.
MgErr TCPServerPacket::AllocBuffer() {
    if (mBuffer) DSDisposePtr(mBuffer);
    mBuffer = nullptr;
    mAllocated = false;
    if (mOffset <= 0 || mOffset > kTSMaxPacket) return kMgErrMemFull;
    mBuffer = DSNewPClr(mOffset);
    if (!mBuffer) return kMgErrMemFull;
    mSize = mOffset;
    mOffset = 0;
    mAllocated = true;
    return kMgErrNone;
}

// On success the packet forgets the buffer, so the destructor does not free what the caller now
// owns, and a second call answers null. On refusal the buffer stays with the packet until its
// destructor or another AllocBuffer frees it.
UPtr TCPServerPacket::ReleasePacket() {
    if (!mAllocated || mFailed || mOffset != mSize) {
        if (mAllocated && mOffset != mSize)
            DPrintf("TCPServerPacket::ReleasePacket: offset (%ld) != size (%ld)", long(mOffset), long(mSize));
        return nullptr;
    }
    UPtr b = mBuffer;
    mBuffer = nullptr;
    mAllocated = false;
    return b;
}

void TSPutHeader(TCPServerPacket* p, int32 error, int32 code, int32 uniqueID) {
    p->PutLong(error);
    p->PutLong(code);
    p->PutLong(uniqueID);
    // In the writing pass GetSize is the whole packet: a header and two longs make 24 bytes, so
    // the length word is 8. The sizing pass sees a size of 0 and counts -16, which is never
    // stored.
    p->PutLong(p->GetSize() - kTSHeaderSize);
}

TCPServerParamPacket::~TCPServerParamPacket() {
    if (mSizes) DSDisposePtr(reinterpret_cast<UPtr>(mSizes));
}

// Call this before the build, not inside its body: it discards the recorded sizes, and the writing
// pass needs those found by the sizing pass.
MgErr TCPServerParamPacket::SetNumEntries(int32 n) {
    if (mSizes) DSDisposePtr(reinterpret_cast<UPtr>(mSizes));
    mSizes = nullptr;
    mCount = 0;
    if (n <= 0) return kMgErrNone;
    // Keeps the byte count of the multiplication below within int32.
    if (n > kTSMaxPacket / int32(sizeof(int32))) return kMgErrMemFull;
    mSizes = reinterpret_cast<int32*>(DSNewPClr(n * int32(sizeof(int32))));
    if (!mSizes) return kMgErrMemFull;
    mCount = n;
    return kMgErrNone;
}

void TCPServerParamPacket::SetEntrySize(int32 i, int32 size) {
    if (i >= 0 && i < mCount) mSizes[i] = size;
}

int32 TCPServerParamPacket::GetEntrySize(int32 i) const {
    return i >= 0 && i < mCount ? mSizes[i] : 0;
}

// The size word takes four bytes in both passes, so the placeholder 0 does not disturb the sizing.
// There is one mEntryStart, so entries must not nest.
void TCPServerParamPacket::BeginEntry(int32 i) {
    PutLong(Sizing() ? 0 : GetEntrySize(i));
    mEntryStart = mOffset;
}

// An index outside the range records nothing in the sizing pass and reads back as 0, so a
// non-empty entry there fails the writing pass.
void TCPServerParamPacket::EndEntry(int32 i) {
    const int32 n = mOffset - mEntryStart;
    if (Sizing())
        SetEntrySize(i, n);
    else if (n != GetEntrySize(i))
        Fail(); // the entry wrote other bytes than it measured
}

// ---- Reader ---------------------------------------------------------------------

TCPPacketInflateHelper::TCPPacketInflateHelper(uChar* payload, int32 size)
    : mBase(payload), mSize(payload && size > 0 ? size : 0) {}

// The handle is dereferenced once, here. It must not be resized, moved or disposed while the
// reader, or a descriptor read in place, is in use.
TCPPacketInflateHelper::TCPPacketInflateHelper(UHandle payload)
    : mBase(payload ? *payload : nullptr), mSize(payload && *payload ? DSGetHandleSize(payload) : 0) {}

// The gate for the reads: it refuses once an error is set, so a caller may do several reads and
// check Error once.
bool TCPPacketInflateHelper::Need(int32 n, const char* what) {
    if (mErr) return false;
    // Comparing with the bytes left, rather than adding n to the offset, cannot overflow for a
    // huge n from the wire.
    if (n < 0 || n > mSize - mOffset) {
        DPrintf("%s ofst(%d)+%d > size(%d)", what, int(mOffset), int(n), int(mSize));
        mErr = kMgErrGeneric;
        return false;
    }
    return true;
}

void TCPPacketInflateHelper::SetOffset(int32 offset) {
    // An offset equal to the size is allowed: it is the end of the payload, where nothing is left
    // to read.
    if (offset < 0 || offset > mSize)
        SetError(kMgErrGeneric);
    else
        mOffset = offset;
}

void TCPPacketInflateHelper::Skip(int32 n) {
    if (Need(n, "Skip")) mOffset += n;
}

void TCPPacketInflateHelper::Align2() {
    // An odd offset at the very end of the payload is an error, because the pad byte itself must
    // be present.
    if (mOffset & 1) Skip(1);
}

// With advance false this only peeks. A failed read answers 0 just like a real 0; only Error tells
// them apart.
int32 TCPPacketInflateHelper::ReadLong(bool advance) {
    if (!Need(4, "ReadLong")) return 0;
    const int32 v = int32(GetBE(mBase + mOffset));
    if (advance) mOffset += 4;
    return v;
}

int16 TCPPacketInflateHelper::ReadWord(bool advance) {
    if (!Need(2, "ReadWord")) return 0;
    const int16 v = int16(uInt16(mBase[mOffset] << 8 | mBase[mOffset + 1]));
    if (advance) mOffset += 2;
    return v;
}

void TCPPacketInflateHelper::ReadTwoWords(int16 out[2]) {
    out[0] = ReadWord();
    out[1] = ReadWord();
}

void TCPPacketInflateHelper::ReadTwoLongs(int32 out[2]) {
    out[0] = ReadLong();
    out[1] = ReadLong();
}

bool TCPPacketInflateHelper::ReadPStr(uChar* out, bool advance) {
    // Leaves an empty string in out when the read fails.
    out[0] = 0;
    if (!Need(1, "ReadPStr")) return false;
    const int32 n = 1 + mBase[mOffset];
    // The whole string lies in the payload, not only its length byte.
    if (!Need(n, "ReadPStr")) return false;
    std::memcpy(out, mBase + mOffset, size_t(n));
    if (advance) mOffset += n;
    return true;
}

// The path must use up exactly length bytes; one that ends early is disposed and refused. Out of
// memory keeps its own code, while other failures become the generic error.
Path TCPPacketInflateHelper::ReadPath(int32 length, bool advance) {
    if (length <= 0) {
        SetError(kMgErrGeneric);
        return nullptr;
    }
    if (!Need(length, "ReadPath")) return nullptr;
    Path p = nullptr;
    MgErr err = kMgErrNone;
    const int32 used = FUnFlattenPathBounded(mBase + mOffset, &p, length, &err);
    if (err || used != length) {
        if (!err)
            DPrintf("TCPPacketInflateHelper::ReadPath: nBytesEaten (%ld) != size (%ld)", long(used), long(length));
        if (p) DSDisposeHandle(reinterpret_cast<UHandle>(p));
        SetError(err == kMgErrMemFull ? kMgErrMemFull : kMgErrGeneric);
        return nullptr;
    }
    if (advance) mOffset += length;
    return p;
}

LStrHandle TCPPacketInflateHelper::ReadLStrHandle(bool advance) {
    if (!Need(4, "ReadLStrHandle")) return nullptr;
    const int32 n = int32(GetBE(mBase + mOffset));
    // The 4 is the count word, not yet consumed: at offset 2 of 10 bytes a count of 4 fits and 5
    // is refused. This comes before the allocation, so a false count cannot ask for memory.
    if (n < 0 || n > mSize - mOffset - 4) {
        // A negative count never moves the reader back.
        DPrintf("ReadLStrHandle ofst(%d): count %ld beyond size(%d)", int(mOffset), long(n), int(mSize));
        SetError(kMgErrGeneric);
        return nullptr;
    }
    LStrHandle h = nullptr;
    if (n > 0) {
        h = reinterpret_cast<LStrHandle>(DSNewHandle(int32(sizeof(int32)) + n));
        if (!h) {
            SetError(kMgErrMemFull);
            return nullptr;
        }
        (*h)->cnt = n;
        std::memcpy((*h)->str, mBase + mOffset + 4, size_t(n));
    }
    if (advance) mOffset += 4 + n;
    return h;
}

// Overwrites the payload with the native form. After a read with advance false, do not read the
// same descriptor again: it would be validated as standard order although already converted.
const TD* TCPPacketInflateHelper::ReadTypeDescriptorInPlace(bool advance, bool functions) {
    if (!Need(4, "ReadTypeDescriptorInPlace")) return nullptr;
    uChar* at = mBase + mOffset;
    const int32 t = int32(uInt16(at[0] << 8 | at[1]));
    if (t < 4 || !Need(t, "ReadTypeDescriptorInPlace")) {
        SetError(kMgErrGeneric);
        return nullptr;
    }
    TDValidateOpts opts;
    opts.flags = kTDValStandardOrder | (functions ? kTDValAllowFunctions : 0);
    int32 trueSize = 0;
    // The order matters: validation expects standard order and must pass before TDStandardize
    // walks the descriptor.
    if (TDValidate(at, t, opts, &trueSize) != kMgErrNone || trueSize != t || TDStandardize(TDAt(at), 0) != kMgErrNone) {
        SetError(kMgErrGeneric);
        return nullptr;
    }
    if (advance) mOffset += t;
    return TDAt(at);
}

// Works on a copy, so the payload keeps its wire form and the same bytes can be read again.
TD* TCPPacketInflateHelper::ReadTypeDescriptor(bool advance, bool functions) {
    if (!Need(4, "ReadTypeDescriptor")) return nullptr;
    const int32 t = int32(uInt16(mBase[mOffset] << 8 | mBase[mOffset + 1]));
    if (t < 4 || !Need(t, "ReadTypeDescriptor")) {
        SetError(kMgErrGeneric);
        return nullptr;
    }
    UPtr copy = DSNewPClr(t);
    if (!copy) {
        SetError(kMgErrMemFull);
        return nullptr;
    }
    std::memcpy(copy, mBase + mOffset, size_t(t));
    TDValidateOpts opts;
    opts.flags = kTDValStandardOrder | (functions ? kTDValAllowFunctions : 0);
    int32 trueSize = 0;
    if (TDValidate(copy, t, opts, &trueSize) != kMgErrNone || trueSize != t ||
        TDStandardize(TDAt(copy), 0) != kMgErrNone) {
        DSDisposePtr(copy);
        SetError(kMgErrGeneric);
        return nullptr;
    }
    if (advance) mOffset += t;
    return TDAt(copy);
}

// With a budget of 100, a charge of 60 leaves 40, and a charge of 50 is then refused and leaves
// 40. A budget of 0 is still a bound; only a negative one means none. No error is set here, so the
// caller must act on false.
bool TCPPacketInflateHelper::ChargeValueBytes(int64 bytes) {
    if (mValueBudget < 0) return true;
    if (bytes < 0 || bytes > mValueBudget) return false;
    mValueBudget -= bytes;
    return true;
}

void TCPPacketInflateHelper::UnflattenData(const TD* td, void* data, int32 extra, int32 expected, bool advance) {
    if (mErr) return;
    // extra is tested before it is subtracted for expected, so neither comparison can overflow.
    if (!td || !data || extra < 0 || expected <= 0 || extra > mSize - mOffset || expected > mSize - mOffset - extra) {
        DPrintf("UnflattenData (ofst(%d)+extra(%d)) >= size(%d)", int(mOffset), int(extra), int(mSize));
        SetError(kMgErrGeneric);
        return;
    }
    bool over = false;
    MgErr readErr = kMgErrNone;
    // A peer's bytes: they define no class the engine does not know (that
    // refusal is the answer, as it is no fault of the packet's form).
    const int32 used = UnflattenFromBufferWithin(mBase, mOffset + extra, td, data, expected, kFlatFlagFromPeer,
                                                 mValueBudget >= 0 ? &mValueBudget : nullptr, &over, &readErr);
    // Passed on under its own code, before the checks that would turn it into a generic error.
    if (readErr == kMgErrOMNoClass) {
        SetError(readErr);
        return;
    }
    if (over) {
        DPrintf("TCPPacketInflateHelper::UnflattenData: the value takes more than the request may hold");
        SetError(kMgErrMemFull);
        return;
    }
    if (used < 0 || used > expected) {
        SetError(kMgErrGeneric);
        return;
    }
    // Exactly one byte fewer with an odd count: that byte is the pad.
    if (used != expected && !(used == expected - 1 && (used & 1))) {
        DPrintf("TCPPacketInflateHelper::UnflattenData flatAmt=%ld; expected %ld; TypeCode=0x%04lx", long(used),
                long(expected), long(TDCode(td)));
        SetError(kMgErrGeneric);
        return;
    }
    // Moves by the bytes used, not by expected: with 8 expected and 7 used, the pad byte remains
    // for the caller to skip. With 7 expected and 6 used the read has already failed, as 6 is
    // even.
    if (advance) mOffset += extra + used;
}
