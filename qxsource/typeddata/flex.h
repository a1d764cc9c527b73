// The flex form of typed data: a typed value written as a flex packet (the
// data-publishing client's self-describing form, qxdata/flextd.h) and read
// back, the variant operations built on it, and the export that turns a
// publishing container into a long string.
//
//     int32 n = FlexWritePacket(td, data, nullptr, 0);     // measure
//     std::vector<uChar> buf(n);
//     FlexWritePacket(td, data, buf.data(), n);             // write
//     QxVariant* v = NewQxVariant();
//     MgErr err = v->SetFromFlexBytes(buf.data(), n);       // read back
//
// Layout of the data (machine order; an extended value in its 16-byte
// big-endian standard form): scalars as they are, 1-byte values followed by a
// pad byte except as direct array elements; strings {int32 n, bytes}, paths
// {int16 type, int16 count, short strings} and arrays {int32 per dimension,
// elements} each padded to even; clusters their elements in order; a variant
// datum either its contents' data alone (its type then written in the
// description) or a nested packet (where the description says only 0x902).
// Measurement data other than timestamps is described by the "_KQ_MDT"
// attribute record followed by its inner cluster, and carries that cluster's
// data.
//
// The reader treats every packet as outside input: the packet is checked
// (FlexCheckPacket) before its description is walked, every count and length
// is compared with the bytes left before anything is allocated, nesting is
// bounded by kFlexMaxDepth, and a bad packet is an error (42 from the
// variant operations), never a crash.
#pragma once

#include "qxdata/flextd.h"
#include "qxdata/td.h"
#include "qxexport.h"
#include "qxsource/typeddata/flexblob.h"
#include "qxtypes.h"

struct QxVariant;

// Flags of WriteFlex.
enum : int32 {
    kFlexWriteTypes = 0x8000,  // write the type description
    kFlexWriteData = 0x4000,   // write the data
    kFlexPadBytes = 0x2000,    // 1-byte values are followed by a pad byte
    kFlexInAggregate = 0x0100, // inside the description of an array or cluster
};
// Flags of UnflattenFromVIFlexData.
enum : int32 {
    kFlexReadPadded = 0x2000,        // 1-byte values outside arrays are padded
    kFlexReadNoMeasureData = 0x0080, // "_KQ_MDT" records are plain attributes
};

// The "_KQ_MDT" record of a measurement-data flavour: 52 bytes.
constexpr int32 kFlexMDTRecordSize = 52;

// Writes (out given: at most room bytes from out) or measures (out null) the
// flex form of the value of td at data: its type description with
// kFlexWriteTypes, then its data with kFlexWriteData. The bytes written or
// measured, or -1 for a type without a flex form, missing data, a value nested
// too deeply, an inconsistent value (a count beyond its handle) or a room too
// small.
int32 WriteFlex(const TD* td, const void* data, uChar* out, int32 room, int32 flags);
// A whole packet (total length, description, data, flags 0xE000): its size,
// or -1 (as WriteFlex).
int32 FlexWritePacket(const TD* td, const void* data, uChar* out, int32 room);

// Reads the packet at packet (at most avail bytes there) into a new
// descriptor (DS pointer) and a new zero-filled data block of its DataSize
// holding the value; the top-level attribute records become attributes of
// attrs when given. 42 for a bad packet, a type that cannot be read or data
// that does not end exactly at the packet's end; 2 when memory is short.
// Nothing is handed out on failure.
MgErr UnflattenFromVIFlexData(const uChar* packet, int32 avail, QxVariant* attrs, TD** td, UPtr* data, int32 flags);

// The flex type code of a contents type code (the variant's GetFlexType);
// 0 for codes without one.
uInt16 FlexTypeOfCode(int32 code);

// The variant interface operations of the flex form (slots 29, 30, 34).
extern "C" {
QX_CALLBACK int32 SetFromFlex(QxVariant* v, IKQBlob* src) noexcept;
QX_CALLBACK int32 FlattenToFlex(QxVariant* v, IKQBlob* dst) noexcept;
QX_CALLBACK int32 GetFlexType(QxVariant* v) noexcept;

// Exported for external code: *out becomes the container's flex packet and
// attribute bag; on failure *out is left as it was.
QX_EXPORT QX_CALLBACK void FlattenToVIFlexDataDLL(IFlexData** flex, LStrHandle* out) noexcept;
}
