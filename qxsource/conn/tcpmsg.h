// The wire format of the TCP VI Server protocol: the 16-byte big-endian
// message header, the table of the 40 messages (reply codes and direction
// flags), the packet writer and the payload reader.
//
//     TCPServerPacket p;                      // the writer runs a build twice:
//     MgErr err = TSBuildPacket(&p, [&](TCPServerPacket& w) {
//         TSPutHeader(&w, 0, kTSGetVIRefReturn, uid);
//         w.PutLong(ref); w.PutLong(reentrant);
//     });                                     // sizing pass, buffer, writing pass
//     UPtr bytes = p.ReleasePacket();         // the caller owns the DS pointer
//
//     TCPPacketInflateHelper r(payload, size);  // reads never leave the payload
//     int32 n = r.ReadLong(); ... if (r.Error()) ...
//
// The reader treats every byte as outside input: every element must lie
// inside the payload, every count is bounded by the bytes left, every type
// descriptor passes TDValidate before anything walks it. A failed read sets
// a sticky error (42; 2 when out of memory) and answers 0 or nothing; later
// reads keep failing, so a request's parsing ends with that error.
//
// No locks: a packet or a reader belongs to the one thread using it.
#pragma once

#include "qxapi/paths.h"
#include "qxdata/td.h"
#include "qxtypes.h"

// Message codes.
enum : int32 {
    kTSClientSaysHeaveno = 0,
    kTSAppAttrVectorSend = 1,
    kTSVIAttrVectorSend = 2,
    kTSGetVIRefSend = 3,
    kTSCallSend = 4,
    kTSAppDoMethodSend = 5,
    kTSVIDoMethodSend = 6,
    kTSReleaseRef = 7,
    kTSClientBye = 8,
    kTSResetDownSend = 9,
    kTSServerSaysHeaveno = 10,
    kTSAppAttrVectorReturn = 11,
    kTSVIAttrVectorReturn = 12,
    kTSGetVIRefReturn = 13,
    kTSCallReturn = 14,
    kTSAppDoMethodReturn = 15,
    kTSVIDoMethodReturn = 16,
    kTSServerBye = 17,
    kTSErrorStopSend = 18,
    kTSResetDownReturn = 19,
    kTSGetObjRefSend = 20,
    kTSGetObjRefReturn = 21,
    kTSObjAttrVectorSend = 22,
    kTSObjAttrVectorReturn = 23,
    kTSObjDoMethodSend = 24,
    kTSObjDoMethodReturn = 25,
    kTSCreateNewVISend = 26,
    kTSCreateNewVIReturn = 27,
    kTSCreateNewVIObjSend = 28,
    kTSCreateNewVIObjReturn = 29,
    kTSTypeCastObjSend = 30,
    kTSTypeCastObjReturn = 31,
    kTSPingSend = 32,
    kTSPingReturn = 33,
    kTSReleaseObjRef = 34,
    kTSUnrecognizedMsgReturn = 35,
    kTSObjAttrVectorSendForPlugInObject = 36,
    kTSObjAttrVectorReturnForPlugInObject = 37,
    kTSObjDoMethodSendForPlugInObject = 38,
    kTSObjDoMethodReturnForPlugInObject = 39,
};
constexpr int32 kTSMessageCount = 40;
constexpr int32 kTSHeaderSize = 16;

// Protocol version a client sends in its greeting; 5 is accepted too.
constexpr int32 kTSProtocolVersion = 6;
constexpr int32 kTSProtocolVersionOld = 5;

// Errors of the protocol.
constexpr MgErr kTSErrBadVersion = 1037;
constexpr MgErr kTSErrUnrecognized = 1091;
constexpr MgErr kTSErrCheckTimeout = 1130;

// Message flags.
enum : int32 {
    kTSFlagFromServer = 0x01,
    kTSFlagAttrVector = 0x02,
    kTSFlagVIMember = 0x04,
    kTSFlagFromClient = 0x08,
    kTSFlagRequest = 0x10,
};

struct TSMessageInfo {
    const char* name;
    int32 reply; // -1: none
    int32 flags;
};
extern const TSMessageInfo TSMessageTable[kTSMessageCount];
// The message's name; "unknown" outside 0..39.
const char* TSMessageName(int32 code);
// The reply code of a message; -1 for none or outside the table.
int32 TSReplyCode(int32 code);

struct TSMsgHeader {
    int32 error;
    int32 code;
    int32 uniqueID;
    int32 length;
};
static_assert(sizeof(TSMsgHeader) == kTSHeaderSize);
// Between the wire (big-endian) and host order.
TSMsgHeader TSHeaderFromWire(const uChar* bytes);
void TSHeaderToWire(const TSMsgHeader& h, uChar* bytes);

// Most bytes one packet of this server may take (a reply bigger than this is
// not built: 2).
constexpr int32 kTSMaxPacket = 0x10000000;

// The writer. Without a buffer (the sizing pass) the Put operations only add
// their sizes; after AllocBuffer they write. Each answers the bytes it adds,
// or -1 when the buffer has no room (the packet then counts as failed).
class TCPServerPacket {
public:
    TCPServerPacket() = default;
    virtual ~TCPServerPacket(); // frees an unreleased buffer
    TCPServerPacket(const TCPServerPacket&) = delete;
    TCPServerPacket& operator=(const TCPServerPacket&) = delete;

    int32 PutLong(int32 v);
    int32 PutWord(int16 v);
    int32 PutTwoWords(const int16 v[2]);
    int32 PutTwoLongs(const int32 v[2]);
    int32 PutPStr(ConstPStr s); // null: an empty string
    int32 PutLStrHandle(LStrHandle h);
    // The flattened path only (its length word is the caller's).
    int32 PutPath(Path path);
    int32 Align2();
    int32 PutTD(const TD* td); // in standard form
    int32 PutData(const void* data, const TD* td);
    int32 PutBytes(const void* bytes, int32 n);

    MgErr AllocBuffer();
    int32 GetSize() const { return mSize; }
    int32 Offset() const { return mOffset; }
    bool Sizing() const { return mBuffer == nullptr; }
    // Set when an operation failed or the two passes differ.
    bool Failed() const { return mFailed; }
    // The buffer to the caller (null when the packet failed, the passes
    // differ or nothing was allocated; the buffer is then freed here).
    UPtr ReleasePacket();

protected:
    uChar* Room(int32 n); // null in the sizing pass or when n bytes do not fit
    void Fail() { mFailed = true; }

    UPtr mBuffer = nullptr;
    int32 mOffset = 0;
    int32 mSize = 0;
    bool mFailed = false;
    bool mAllocated = false;
};

// A packet whose entries carry size words found in the sizing pass.
class TCPServerParamPacket : public TCPServerPacket {
public:
    ~TCPServerParamPacket() override;
    MgErr SetNumEntries(int32 n);
    void SetEntrySize(int32 i, int32 size);
    int32 GetEntrySize(int32 i) const; // 0 outside the range

    // Around one entry: BeginEntry writes the size word (the size found in
    // the sizing pass), EndEntry records the bytes written after it.
    void BeginEntry(int32 i);
    void EndEntry(int32 i);

private:
    int32 mCount = 0;
    int32* mSizes = nullptr;
    int32 mEntryStart = 0;
};

// Error, code and uniqueID, then the payload size (meaningless in the
// sizing pass).
void TSPutHeader(TCPServerPacket* p, int32 error, int32 code, int32 uniqueID);

// Runs body twice around AllocBuffer. 0 with the packet ready for
// ReleasePacket; 2 without memory (or a packet beyond kTSMaxPacket); 42 when
// the two passes disagree or an element could not be written.
template <typename Body> MgErr TSBuildPacket(TCPServerPacket* p, Body&& body) {
    body(*p);
    if (p->Failed()) return kMgErrGeneric;
    if (MgErr err = p->AllocBuffer()) return err;
    body(*p);
    if (p->Failed() || p->Offset() != p->GetSize()) return kMgErrGeneric;
    return kMgErrNone;
}

// The reader over one payload (not owned).
class TCPPacketInflateHelper {
public:
    TCPPacketInflateHelper(uChar* payload, int32 size);
    TCPPacketInflateHelper(UHandle payload); // the handle's whole contents

    int32 ReadLong(bool advance = true);
    int16 ReadWord(bool advance = true);
    void ReadTwoWords(int16 out[2]);
    void ReadTwoLongs(int32 out[2]);
    // The short string into out (256 bytes); false when it does not lie
    // inside the payload.
    bool ReadPStr(uChar* out, bool advance = true);
    // length bytes of flattened path; null on failure.
    Path ReadPath(int32 length, bool advance = true);
    // A counted string; null for a count of 0 (and on failure: see Error).
    LStrHandle ReadLStrHandle(bool advance = true);
    // The descriptor at the offset converted in place to native form; a
    // pointer into the payload (valid as long as it). functions allows a
    // connector pane.
    const TD* ReadTypeDescriptorInPlace(bool advance = true, bool functions = false);
    // The same into a new DS pointer (the caller frees it).
    TD* ReadTypeDescriptor(bool advance = true, bool functions = false);
    // A value of td into data from offset + extra, expected bytes long (an
    // odd value may leave its pad byte unread). The offset moves by what was
    // consumed when advancing.
    void UnflattenData(const TD* td, void* data, int32 extra, int32 expected, bool advance = true);
    // What the values read from here may take in memory beyond the payload's
    // own bytes (negative: no bound): the value buffers the caller charges
    // (ChargeValueBytes: false, and nothing charged, past the bound) and what
    // UnflattenData takes for the capacities a type gives, counted before it
    // is allocated; a value past the bound fails the read with 2.
    void SetValueBudget(int64 bytes) { mValueBudget = bytes; }
    int64 ValueBudget() const { return mValueBudget; }
    bool ChargeValueBytes(int64 bytes);
    void Align2();
    void Skip(int32 n); // fails beyond the payload

    int32 Offset() const { return mOffset; }
    void SetOffset(int32 offset);
    int32 Size() const { return mSize; }
    int32 Left() const { return mSize - mOffset; }
    MgErr Error() const { return mErr; }
    void SetError(MgErr err) {
        if (!mErr) mErr = err;
    }

private:
    bool Need(int32 n, const char* what);

    uChar* mBase;
    int32 mOffset = 0;
    int32 mSize;
    MgErr mErr = kMgErrNone;
    int64 mValueBudget = -1;
};
