// Datalog files: typed records after a stored type descriptor, "DTLG"
// header, back-to-back records for types without handles and a 128-way
// index tree of 512-byte blocks for types with handles.
#pragma once

#include "qxapi/files.h"
#include "qxapi/paths.h"
#include "qxdata/td.h"
#include "qxsource/dio/filerefnum.h"
#include "qxsource/typeddata/tdstandard.h"
#include "qxtypes.h"

constexpr int32 kDatalogHeaderSize = 16;
constexpr int32 kDatalogIndexSlots = 128;
constexpr int32 kDatalogIndexBlock = 512;
// The newest version a new file is stamped with.
constexpr FlatVersion kDatalogMaxVersion = 0x7008000;
// Files below this version (or with a type in an older format) must be
// converted before use.
constexpr FlatVersion kDatalogConvertBelow = 0x6002000;

constexpr MgErr kMgErrNotADatalog = 71;
constexpr MgErr kMgErrDatalogTooNew = 1125;
constexpr MgErr kMgErrDatalogTooOld = 1126;

// The version a new file of the type is stamped with; 0 (with a warning)
// for a type holding a code that has no stored form (0x34 to 0x36, 0x80 to
// 0x83, 0xFF), which a datalog cannot record.
FlatVersion DatalogTypeVersion(const TD* type);
// The flat version the records of a file of the given version are in.
FlatVersion DatalogFlatVersion(uInt32 version);
// How many 7-bit shifts x takes to reach 0 after the first (0 below 128).
int32 DatalogIndexLevels(uInt32 x);

// Checks the header of an open file. *status 0 when it is a datalog of a
// usable type (its type, standardised and in the current format, then in
// *storedType when given: an AZ handle the caller frees), else 1; with an
// expected type (typeTable non-null) status 1 or an incompatible stored type
// answer 71. The file position is kept.
MgErr DatalogReadHeader(File f, int32* status, UHandle* typeTable, int32 typeOffset, uInt32* version, int32* mutated,
                        UHandle* storedType = nullptr);
// True when the file is a datalog whose record type is compatible with the
// type at typeOffset in *typeTable.
bool DatalogFileMatchesType(Path path, UHandle* typeTable, int32 typeOffset);

// The record type of a refnum type when it is a datalog's, else null.
const TD* RecordTypeOfRefnum(UHandle* table, int32 offset);

// Start-up and shut-down of the per-refnum append locks (with file I/O).
MgErr DatalogInit();
void DatalogUninit();

FlatVersion DatalogCurrentVersion();

// Creates a file (a datalog with its header and stored type when a record
// type is given) and makes a refnum; *refnum 0 on failure.
MgErr DatalogCreateCore(Path path, int32 deny, LStrHandle group, const int16* permissions, const TD* recordTD,
                        FileRefNum* refnum, bool replace);
// Rewrites an old datalog file in the current format behind the refnum,
// which afterwards names the new file opened with access and deny.
MgErr DatalogConvert(FileRefNum refnum, int32 access, int32 deny);

// Types below are a descriptor table's handle variable and an offset in it,
// as compiled code passes them. A refnum type is a datalog's when it is a
// refnum of kind 1 around a defined record type; any other is a byte stream.
extern "C" {
QX_CALLBACK MgErr RTDatalogCreate(Path path, uChar deny, LStrHandle group, int16* permissions, UHandle* typeTable,
                                  int32 typeOffset, FileRefNum* refnum, uChar replace) noexcept;
// -1: a datalog that needs conversion; the refnum is open, and a second call
// with convert set and that refnum converts it.
QX_CALLBACK MgErr RTDatalogOpen(Path path, uChar access, uChar deny, UHandle* typeTable, int32 typeOffset,
                                FileRefNum* refnum, uChar convert) noexcept;
// Datalog: appends the records (one record, or an array of them) and
// reports the count; byte stream: writes at the position (option bits: 4
// length in front, 1 oldest flattened form).
QX_CALLBACK MgErr RTFileWrite(FileRefNum refnum, UHandle* refTable, int32 refOffset, int16 mode, int32 offset,
                              UHandle* dataTable, int32 dataOffset, const void* data, int32* posOut,
                              int32 options) noexcept;
QX_CALLBACK MgErr RTFileSetPosition(FileRefNum refnum, UHandle* refTable, int32 refOffset, int16 mode, int32 offset,
                                    int32* posOut, int32 flags) noexcept;
QX_CALLBACK MgErr RTFileSize(FileRefNum refnum, UHandle* refTable, int32 refOffset, int16 mode, int32 offset,
                             int32* sizeOut) noexcept;
// Positions, then reads one record into data (count null) or *count records
// into the array whose handle variable data is; 4 at the end, the records
// read staying in the output.
QX_CALLBACK MgErr DatalogReadRecords(FileRefNum refnum, UHandle* refTable, int32 refOffset, int16 mode, int32 offset,
                                     int32* count, void* data, int32* posOut, uInt32 options) noexcept;
}
