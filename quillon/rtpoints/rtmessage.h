// The byte format of the messages between a real-time connection and a
// point server: the header, the message ids, the number forms, the length
// placeholders of entries and the readers of the two flag-driven records
// (point update, queue update). Everything is little-endian.
//
// Readers work on a cursor and an end and never read past the end: a field
// that would pass it fails the read, and the caller drops the entry.
#pragma once

#include <cstdint>

#include "quillon/buffer.h"
#include "quillon/vardata.h"

// Message ids.
enum RealTimeMessageId : uint8_t {
    RTMSG_SUBSCRIBE = 0,
    RTMSG_SUBSCRIBE_ERROR = 1,
    RTMSG_UNSUBSCRIBE = 2,
    RTMSG_SUBSCRIBED = 3,
    RTMSG_MODIFY = 4,
    RTMSG_UPDATE_TBL = 5,
    RTMSG_SET_STATE = 6,
    RTMSG_UPDATE_POINT = 7,
    RTMSG_UPDATE_ATTR = 9,
    RTMSG_UPDATE_TQ = 11,
    RTMSG_BATCH_BEGIN = 129,
    RTMSG_BATCH_END = 131,
    RTMSG_VERSION_OFFER = 253,
    RTMSG_VERSION_SELECT = 254,
};

// Bytes of the header: id, a zero byte, the uint16 entry count.
constexpr uint32_t kRtHeaderSize = 4;
// The version offer the client sends: versions 1 and 2.
constexpr uint8_t kRtVersionOffer[] = {RTMSG_VERSION_OFFER, 2, 1, 2};

// Appends the header of a message of this id with a zero count and returns
// the offset of the count.
uint32_t WriteMessageHeader(Buffer& buffer, uint8_t id);
// Stores an entry count at the offset WriteMessageHeader returned.
void SetMessageCount(Buffer& buffer, uint32_t countOffset, uint16_t count);

// The length field in front of an entry: appended as a zero placeholder of 1
// or 4 bytes; Finish writes the number of bytes appended after it over it,
// or removes it when nothing was appended. The destructor finishes an
// unfinished patch.
class LengthPatch {
public:
    LengthPatch(Buffer& buffer, uint8_t width);
    ~LengthPatch();
    LengthPatch(const LengthPatch&) = delete;
    LengthPatch& operator=(const LengthPatch&) = delete;
    // Returns the length written (0: the placeholder was removed).
    uint32_t Finish();

private:
    Buffer& mBuffer;
    uint32_t mOffset;
    uint8_t mWidth;
    bool mDone = false;
};

// Little-endian writers of the entry fields.
void PutU8(Buffer& b, uint8_t v);
void PutU16(Buffer& b, uint16_t v);
void PutI32(Buffer& b, int32_t v);
void PutI64(Buffer& b, int64_t v);
void PutF32(Buffer& b, float v);
void PutF64(Buffer& b, double v);

// Bounded little-endian readers: false and the cursor unmoved when the field
// would pass end.
bool GetU8(const uint8_t** cursor, const uint8_t* end, uint8_t* out);
bool GetU16(const uint8_t** cursor, const uint8_t* end, uint16_t* out);
bool GetI32(const uint8_t** cursor, const uint8_t* end, int32_t* out);
bool GetI64(const uint8_t** cursor, const uint8_t* end, int64_t* out);
bool GetF32(const uint8_t** cursor, const uint8_t* end, float* out);
bool GetF64(const uint8_t** cursor, const uint8_t* end, double* out);

// The compact signed number (numeric deltas), 1 to 4 bytes by the low bits of
// its first byte. The invalid form (low nibble 1111) and a number that would
// pass end read as 0 and leave the cursor.
int32_t ReadSignedNumber(const uint8_t** cursor, const uint8_t* end);
// Appends v (-0x8000000 <= v < 0x8000000) in its shortest form.
void WriteSignedNumber(Buffer& b, int32_t v);
// The size of a long compact number from its first byte: 1 to 7, 0 when
// invalid (the low seven bits all one).
uint32_t LongNumberSize(uint8_t first);
// The long compact number (time deltas): invalid forms and numbers that would
// pass end read as 0 and leave the cursor.
uint64_t ReadLongNumber(const uint8_t** cursor, const uint8_t* end);
// Appends v (below 2^49) in its shortest form.
void WriteLongNumber(Buffer& b, uint64_t v);

// A delta of a wire float turned into a count of 100-ns units:
// truncation of delta x factor x 5,000,000. False when the product is not a
// finite number that fits a signed 64-bit count (the time is then dropped).
bool DeltaTicks(double delta, float factor, int64_t* out);

// Flags A of a point update.
constexpr uint8_t kUpdStatus = 0x80;
constexpr uint8_t kUpdTime = 0x40;
constexpr uint8_t kUpdRelTime = 0x20;
constexpr uint8_t kUpdValueMask = 0x1C;
constexpr uint8_t kUpdNumeric = 0x18;
constexpr uint8_t kUpdIncrement = 0x02;
constexpr uint8_t kUpdFlagsB = 0x01;
// Flags B.
constexpr uint8_t kUpdRate = 0x80;
constexpr uint8_t kUpdStep = 0x40;
// Queue update flags.
constexpr uint8_t kTqStatus = 0x80;
constexpr uint8_t kTqTime = 0x40;
constexpr uint8_t kTqRelTime = 0x02;
constexpr uint8_t kTqRate = 0x01;

// One point update as read from the wire (after hPM).
struct PointUpdateRecord {
    uint8_t flagsA = 0;
    uint8_t flagsB = 0;
    int32_t status = 0;
    int64_t time = 0;       // absolute time (flags A 0x40 without 0x20)
    uint64_t increment = 0; // time delta (flags A 0x40 with 0x20)
    VarData value;          // kind 0: tag 1
    int32_t count = 0;      // numeric delta (kind 6 with flags A 0x02)
    float rate = 0;
    float step = 0;
};

// One queue update (after hTQ).
struct QueueUpdateRecord {
    uint8_t flags = 0;
    int32_t status = 0;
    int64_t time = 0;
    uint64_t increment = 0;
    float rate = 0;
};

// Read the flag-driven fields at *cursor, never past end: true and the cursor
// past them; false when a field would pass end or a text or byte count is
// malformed (the entry is then dropped).
bool ReadPointUpdate(const uint8_t** cursor, const uint8_t* end, PointUpdateRecord* out);
bool ReadQueueUpdate(const uint8_t** cursor, const uint8_t* end, QueueUpdateRecord* out);
