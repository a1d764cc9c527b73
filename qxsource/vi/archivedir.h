// Inside the archive code: big-endian field access and the checked walk of
// the directory resource, shared by the reader, the editor and the
// library-file operations.
#pragma once

#include <vector>

#include "mgsource/memory/cookie.h"
#include "qxsource/vi/archive.h"
#include "qxtypes.h"

namespace qxarchive {

inline uInt32 GetBE32(ConstUPtr p) {
    return (uInt32(p[0]) << 24) | (uInt32(p[1]) << 16) | (uInt32(p[2]) << 8) | uInt32(p[3]);
}
inline void PutBE32(UPtr p, uInt32 v) {
    p[0] = uChar(v >> 24);
    p[1] = uChar(v >> 16);
    p[2] = uChar(v >> 8);
    p[3] = uChar(v);
}
inline uInt16 GetBE16(ConstUPtr p) {
    return uInt16((p[0] << 8) | p[1]);
}
inline void PutBE16(UPtr p, uInt16 v) {
    p[0] = uChar(v >> 8);
    p[1] = uChar(v);
}

// One directory entry as read.
struct DirEntry {
    int32 offset; // of the entry inside the directory data
    int32 id;
    uInt32 type;
    uInt32 version;
    uInt32 flags;
    uInt32 mdate;
    uInt32 cdate;
    ConstPStr name; // inside the directory data
};

// The offsets of the entries that lie wholly inside data[0, size): the walk
// stops at the declared count or at the first entry that would run past the
// end (the members after it are absent).
std::vector<int32> DirEntryOffsets(ConstUPtr data, int32 size);
DirEntry DirEntryAt(ConstUPtr data, int32 offset);

// The directory resource of an archive (owned by the file).
MgErr LoadDir(MCCookie rf, UHandle* dir);

// The one entry of a name (without regard to case) or of an id: 7 when
// absent, 74 when the directory lists the name, or the entry's id, twice.
MgErr FindEntryByName(ConstUPtr data, int32 size, ConstPStr name, DirEntry* out);
MgErr FindEntryById(ConstUPtr data, int32 size, int32 id, DirEntry* out);

// The data resource of a member: "CPRF" first, else "UCRF" (the resource
// manager's error when neither), checked: a compressed block must pass
// ArchiveCheckPacked, and a data resource named after another member is
// refused (74).
struct MemberData {
    UHandle handle = nullptr; // owned by the file
    uInt32 kind = 0;
    int32 size = 0; // uncompressed
};
MgErr OpenMemberData(MCCookie rf, const DirEntry& entry, MemberData* out);
MgErr OpenMemberDataNamed(MCCookie rf, ConstPStr name, MemberData* out);
MgErr WriteMemberData(const MemberData& m, OutputBuf* out);

inline bool IsVIKind(uInt32 type) {
    return type == kArchiveVIType || type == kArchiveControlType;
}

} // namespace qxarchive
