// Datalog files: typed records after a stored type descriptor, "DTLG"
// header, back-to-back records for types without handles and a 128-way
// index tree of 512-byte blocks for types with handles.
#pragma once

#include "qxapi/files.h"
#include "qxapi/paths.h"
#include "qxdata/td.h"
#include "qxdata/tdstandard.h"
#include "qxsource/dio/filerefnum.h"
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

// The version a new file of the type is stamped with.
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
