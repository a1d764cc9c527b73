// File refnums: an open file together with the path it was opened by, named
// by a cookie of one engine-wide jar; the exported refnum functions, the
// open-by-mode primitive, closing as a VI cleanup, the validity test over
// every refnum kind, and the start-up and shut-down of file I/O.
#pragma once

#include "qxapi/files.h"
#include "qxapi/paths.h"
#include "qxexport.h"
#include "qxtypes.h"

// The record behind one file refnum (an AZ handle of three words, in this
// order): the record's own copy of the path, the open file, and the current
// record of a datalog refnum (0 when made).
struct FileRefNumRec {
    Path path;
    File fd;
    int32 curRecord;
};
static_assert(sizeof(FileRefNumRec) == 12);
using FileRefNumHandle = FileRefNumRec**;

// A file refnum: a cookie of the file-refnum jar (0 is never a refnum).
using FileRefNum = uInt32;

// Refnum kinds that RefNumIsValid knows.
enum : int32 {
    kRefKindUntyped = 0,
    kRefKindDataLog = 1,
    kRefKindByteStream = 2,
    kRefKindDevice = 3,
    kRefKindOccurrence = 4,
    kRefKindTCP = 5,
    kRefKindQXObject = 8,
    kRefKindMenu = 9,
    kRefKindVidra = 11,
    kRefKindTessline = 13,
    kRefKindVISA = 14,
    kRefKindIVI = 15,
    kRefKindUDP = 16,
    kRefKindNotifier = 17,
    kRefKindQueue = 18,
    kRefKindIrda = 19,
    kRefKindGeneric = 20,
    kRefKindGenericTag = 21,
    kRefKindEventReg = 23,
    kRefKindDotNet = 24,
    kRefKindUserEvent = 25,
    kRefKindGenericDeepCopy = 26,
    kRefKindGenericByRefFlatten = 28,
    kRefKindGenericTagByRefFlatten = 29,
};

extern "C" {
// Nonzero when refnum is a live cookie of the file-refnum jar.
QX_EXPORT QX_CALLBACK Bool32 FIsARefNum(FileRefNum refnum) noexcept;
// A refnum for an open file (the path is copied; the file stays the
// caller's until the refnum is closed); 2 when out of memory, nothing then
// being left allocated and *refnum 0.
QX_EXPORT QX_CALLBACK MgErr FNewRefNum(Path path, File fd, FileRefNum* refnum) noexcept;
// Forgets the refnum and frees its record and path; the file stays open.
QX_EXPORT QX_CALLBACK MgErr FDisposeRefNum(FileRefNum refnum) noexcept;
QX_EXPORT QX_CALLBACK MgErr FRefNumToFD(FileRefNum refnum, File* fd) noexcept;
// Copies the refnum's path into path; on failure path becomes not-a-path.
QX_EXPORT QX_CALLBACK MgErr FRefNumToPath(FileRefNum refnum, Path path) noexcept;
// A path from a data-space array of long strings (see RTFileArrayToPath).
QX_EXPORT QX_CALLBACK MgErr FArrToPath(UHandle names, Bool32 relative, Path path) noexcept;
// A path's names into a data-space array of long strings; *relative 0 or 1.
QX_EXPORT QX_CALLBACK MgErr FPathToArr(Path path, Bool32* relative, UHandle names) noexcept;
// The VI library folder: the library folder with "vi.lib" appended.
QX_EXPORT QX_CALLBACK MgErr FPVILib(Path path) noexcept;

// Opens (mode 0), opens or creates (1), opens truncated or creates (2, 3) or
// creates (4) a file with the access 0..3 and deny mode "none", and makes a
// refnum; *refnum is 0 on every failure. Registers no cleanup.
QX_CALLBACK MgErr FOpenRefNumByMode(Path path, uChar mode, uChar access, FileRefNum* refnum) noexcept;
// Closes the file and disposes the refnum; a close error is answered and the
// refnum is then left in place. The VI cleanup of file refnums.
QX_CALLBACK int32 FCloseRefNum(int32 refnum) noexcept;
// Removes the refnum's cleanup from the current VI, then FCloseRefNum.
QX_CALLBACK MgErr RTFileClose(FileRefNum refnum) noexcept;
// Nonzero when a refnum of the kind (and, for object references, of the
// class) is live.
QX_CALLBACK Bool32 RefNumIsValid(uInt32 refnum, int32 kind, int32 refClass) noexcept;
}

// The record of a live refnum (null when it is not live), without holding
// it: a close on another clump may free it at once. Operations use
// FileRefNumUse instead.
FileRefNumHandle FileRefNumRecord(FileRefNum refnum);

// One operation's use of a refnum: while it lasts the record and its file
// stay valid, whatever another clump does with the refnum. A close meanwhile
// removes the refnum at once (new uses fail as for any closed refnum) and
// the last use to end closes the file and frees the record. An exclusive
// use is refused while the refnum has other uses and keeps new ones out
// while it lasts; it may replace the record's file.
class FileRefNumUse {
public:
    enum Kind { kShared, kExclusive };
    explicit FileRefNumUse(FileRefNum refnum, Kind kind = kShared);
    ~FileRefNumUse();
    FileRefNumUse(const FileRefNumUse&) = delete;
    FileRefNumUse& operator=(const FileRefNumUse&) = delete;

    explicit operator bool() const { return mRec != nullptr; }
    // kMgErrArg when the refnum is not live (or another has it exclusively),
    // kMgErrNoPerm when an exclusive use finds others using the refnum.
    MgErr Error() const { return mErr; }
    FileRefNumHandle Record() const { return mRec; }
    File FD() const { return (*mRec)->fd; }

private:
    FileRefNumHandle mRec = nullptr;
    MgErr mErr = kMgErrArg;
    bool mExclusive = false;
};

// Start-up: the posted-record cache and the file-refnum jar; 2 when either
// cannot be made. Idempotent; FileIOUninit undoes a partial start.
MgErr FileIOInit();
// Disposes the jar (records of refnums still open are not closed) and the
// posted-record cache; answers the first error. Idempotent.
MgErr FileIOUninit();
bool FileIOStarted();
