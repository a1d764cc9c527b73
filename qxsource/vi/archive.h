// VI library archives (file type "QXAR", creator "QRVX", extension "qlb").
//
// An archive is a resource file that holds VIs, controls and other files as
// members: a directory resource "ADir" 0 lists them by name, each member's
// bytes are stored compressed ("CPRF") or as they are ("UCRF") under the
// member's id and named after it, with copies of a VI's or control's side
// resources beside them and two palette menus ("PLM2"/"CPST" -1 and -2).
//
//     MCCookie arc;
//     if (OpenArchive(path, &arc, kFMOpenRead, nullptr, nullptr) == kMgErrNone) {
//         uInt32 type; int32 id, version;
//         if (ArchiveLookupEntry(arc, name, &type, &id, &version) == kMgErrNone)
//             ArchiveExtractMember(arc, id, nullptr, &member, type); // a resource file of its own
//         CloseArchive(arc);
//     }
//
// On this target archives open for reading only: OpenArchive answers 53
// for any other mode. The editing calls work on resource files that their
// caller opened for writing itself.
#pragma once

#include "mgsource/files/OutputBuf.h"
#include "mgsource/files/pathmgr.h"
#include "mgsource/memory/cookie.h"
#include "qxapi/archive.h"
#include "qxexport.h"
#include "qxtypes.h"

// ---- Layout ----
constexpr uInt32 kArchiveFileType = FourCC("QXAR");
constexpr uInt32 kArchiveCreator = FourCC("QRVX");
constexpr uInt32 kArchiveDirType = FourCC("ADir");
constexpr uInt32 kArchiveCompressedType = FourCC("CPRF");
constexpr uInt32 kArchiveStoredType = FourCC("UCRF");
constexpr uInt32 kArchiveNameListType = FourCC("STR#");
constexpr uInt32 kArchivePaletteType = FourCC("PLM2");
constexpr uInt32 kArchivePaletteNamesType = FourCC("CPST");
constexpr uInt32 kArchiveVIType = FourCC("QXIN");
constexpr uInt32 kArchiveControlType = FourCC("QXCC");
constexpr uInt32 kArchiveSubLibType = FourCC("QXSB");
constexpr uInt32 kArchiveTemplateVIType = FourCC("sVIN");
constexpr uInt32 kArchiveTemplateControlType = FourCC("sVCC");
constexpr int32 kArchiveDirId = 0;
constexpr int32 kArchivePaletteVI = -1;
constexpr int32 kArchivePaletteOther = -2;

// Directory: 20 header bytes, int32 count, then the entries, each {id, type,
// version, flags, 0, 0, modification time, creation time, name as a short
// string} taking (name length + 36) & ~3 bytes.
constexpr int32 kADirHeaderSize = 20;
constexpr int32 kADirCountOffset = 20;
constexpr int32 kADirFirstEntry = 24;
constexpr int32 kADirEntryId = 0;
constexpr int32 kADirEntryType = 4;
constexpr int32 kADirEntryVersion = 8;
constexpr int32 kADirEntryFlags = 12;
constexpr int32 kADirEntryReserved1 = 16;
constexpr int32 kADirEntryReserved2 = 20;
constexpr int32 kADirEntryModTime = 24;
constexpr int32 kADirEntryCreateTime = 28;
constexpr int32 kADirEntryName = 32;
constexpr int32 kADirEntryMinSize = 36;
constexpr uInt32 kADirFlagTopLevel = 0x10;
constexpr int32 ADirEntrySpan(int32 nameLength) {
    return (nameLength + 36) & ~3;
}

// ArchiveAddMemoryFile flags: store uncompressed ("UCRF"); mark top level.
constexpr uInt32 kArchiveAddStored = 0x1000000;
constexpr uInt32 kArchiveAddTopLevel = 0x10000;

// Compressed form {int32 n big-endian, presence bitmap of (n + 7) / 8 bytes
// (bit i % 8 of byte i / 8 set when byte i is not zero), the non-zero bytes}.
constexpr int32 kArchivePackedHeader = 4;
// Decompressed output goes out in pieces of at most this many bytes; stored
// members in pieces of kArchiveStoredPiece.
constexpr int32 kArchiveUnpackPiece = 1048576;
constexpr int32 kArchiveStoredPiece = 4096;
// The compression chunk and the growth step of its output.
constexpr int32 kArchiveCompressChunk = 51200;
// The largest member this engine unpacks: a declared size above it is a
// corrupt member, never an allocation.
constexpr int32 kArchiveMaxMemberSize = 512 * 1024 * 1024;
// Members smaller than this many bytes open from memory unless the setting
// "maxVISizeForMemoryUncompress" says otherwise.
constexpr int32 kArchiveDefaultMemoryLimit = 4194304;

// What ArchiveGetFileInfo reports.
struct ArchiveFileInfo {
    uInt32 type;
    uInt32 creator; // always "QRVX"
    uInt32 cdate;
    uInt32 mdate;
};

// ---- Inside the engine ----

// Settings and shutdown. ArchiveReadSettings reads
// "maxVISizeForMemoryUncompress" (application start-up; also done on first
// need). CleanUpArchive frees the cache and the compression buffer and
// removes every temporary member file made.
void ArchiveReadSettings();
int32 ArchiveMemoryLimit();
MgErr CleanUpArchive();

// The cache-enable count: the library-file operations raise it for their
// duration; ArchiveCacheCleanup lowers it and flushes the cache at 0.
void ArchiveCacheEnable();
void ArchiveCacheCleanup();

// Directory look-ups: 7 (id -1) when the name is absent; 74 when the
// directory lists it twice, or lists its id twice.
MgErr ArchiveLookupEntry(MCCookie rf, ConstPStr name, uInt32* type, int32* id, int32* version);
MgErr ArchiveEntryForId(MCCookie rf, int32 id, UPtr* entry);

// A member's uncompressed size: the length word of its "CPRF" data, else
// the size of its "UCRF" data, else the resource manager's error.
MgErr ArchiveMemberSize(MCCookie rf, int32 id, int32* size);

// Extraction: with a destination the member's bytes go to a new file there
// (with the entry's times); without one the member opens as a resource file
// of its own, from memory or through a temporary file.
MgErr ArchiveExtractMember(MCCookie rf, int32 id, Path destination, MCCookie* rfOut, uInt32 type);
// memberPath = archive path + member name. pair (optional) becomes -1, -1.
MgErr ArchiveOpenMemberByPath(Path memberPath, Path destination, MCCookie* rfOut, uInt32* type, int16* pair);
MgErr ArchiveGetFileInfo(Path memberPath, ArchiveFileInfo* info);

// Listing: names (int32 count then short strings), {flags, type} and
// {flags, type, id} per member, and a word per member that the listing
// leaves 0; each output optional (AZ handles, made here). Sort modes: 0 as
// stored, 2 top level first, 3 top level last, others by name. Option 0x1
// reports templates by their registered extensions ("sVIN", "sVCC").
MgErr ArchiveListFiles(MCCookie rf, CPStrHandle* names, UHandle* flagsTypes, UHandle* flagsTypesIds, int32 sortMode,
                       UHandle* reserved, int32 options);
// The same over the archive at a path (opened and closed here): its entries
// listed as files.
MgErr ArchiveListDir(Path archive, CPStrHandle* names, UHandle* flagsTypes, UHandle* flagsTypesIds = nullptr,
                     int32 sortMode = 0, UHandle* reserved = nullptr, int32 options = 0);

// Palettes.
MgErr ArchiveSetEntryPalmFlags(MCCookie rf, uInt32 type, ConstPStr name, int32 set, int32 clear, int32* oldFlags);
MgErr ArchiveAddPaletteItem(MCCookie rf, int32 id, uInt32 type, ConstPStr name);
MgErr ArchiveRemovePaletteItem(MCCookie rf, ConstPStr name);

// Creates (or replaces) a file with default permissions and writes n bytes.
MgErr WriteBlockToFile(Path path, const void* buffer, int32 n);

// ---- Compression (archivepack.cpp) ----
// Checks a compressed block against its own size: header, bitmap and the
// count of non-zero bytes must agree exactly, and the declared size must lie
// in 1..kArchiveMaxMemberSize. 13 for a declared size of 0, 74 otherwise.
MgErr ArchiveCheckPacked(ConstUPtr packed, int32 size, int32* unpackedSize);
// Unpacks a block checked by ArchiveCheckPacked into out, in pieces.
MgErr ArchiveUnpack(ConstUPtr packed, int32 size, OutputBuf* out);
// Unpacks into dst, which holds exactly the declared size (for the checked
// block); the core of ArchiveUnpack.
MgErr ArchiveUnpackTo(ConstUPtr packed, int32 size, UPtr dst, int32 dstSize);
// Frees the compression buffer (shutdown).
void ArchiveFreeCompressBuffer();
