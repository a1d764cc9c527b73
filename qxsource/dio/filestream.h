// Typed and untyped reads of byte-stream files through file refnums: bytes
// into a long string, text lines, flattened values and arrays of them (cut
// to what the file held), and the read primitive of compiled VIs that also
// reads datalog records.
#pragma once

#include "qxapi/files.h"
#include "qxdata/td.h"
#include "qxsource/dio/filerefnum.h"
#include "qxtypes.h"

constexpr int32 kReadLineChunk = 1024;
constexpr int32 kReadCap = 0x100000;

// count bytes into *out (made when null; no string: the bytes are skipped);
// -1 reads to the end and answers 4; a count above 1 MB is capped at the
// bytes left; a capped or short read answers 4.
MgErr ReadBytes(File f, int32 count, LStrHandle* out);
// One line, its end (CR, LF or CR LF) kept, in chunks of at most 1024 bytes
// (count, when above 0, bounds the chunk and the line); the file is left
// after the line end. 4 when the file ends before a line end.
MgErr ReadLine(File f, int32 count, LStrHandle* out);
// An array of flat elements of arrayTD with the given dimensions (one of
// -1: as many as the file holds) into the array variable *data; fewer
// elements than asked cut the array (see the module) and answer 4.
MgErr ReadArrayElements(File f, const TD* arrayTD, const int32* dims, UHandle* data, int32 flags, bool native = false);

// The parameter block of the read primitive (packed).
#pragma pack(push, 1)
struct FileReadBlockParams {
    FileRefNum refnum;
    UHandle* refTable;
    int32 refOffset;
    int16 mode;
    int32 offset;
    UHandle* dataTable;
    int32 dataOffset;
    int32 eolFlag;
};
#pragma pack(pop)
static_assert(sizeof(FileReadBlockParams) == 30);

extern "C" {
// Reads datalog records, or from a byte stream: untyped text (bytes or, with
// the line flag, a line) or typed values and arrays, after positioning by
// the block's mode and offset. The data type is dataTable/dataOffset when
// given, else the block's.
QX_CALLBACK MgErr RTFileReadBlock(const FileReadBlockParams* block, int32* count, uChar lineFlag, int32* posOut,
                                  void* data, UHandle* dataTable, int32 dataOffset, uInt32 options) noexcept;
// Reads from the current position of a file given by refnum, or by path
// (opened for reading; the refnum goes to *refnumOut, closed at once when
// that is null): one value, or with a count an array (a single dimension of
// -1: everything left), in big-endian order, or native order when byteOrder
// is 0.
QX_CALLBACK MgErr RTFileReadBinary(void* pathOrRefnum, uChar isPath, FileRefNum* refnumOut, int32* count, void* data,
                                   UHandle* dataTable, int32 dataOffset, uChar byteOrder, uInt32 options) noexcept;
}
